// The chat template of the served model family (ChatML turns, tools in the system turn, tool calls as
// <tool_call> blocks, tool results in <tool_response>, a <think> block) and the parser that splits the
// model's output back into reasoning, content and tool calls.
#pragma once

#include "json_js.hpp"

#include <optional>
#include <string>
#include <vector>

namespace engine::chat_vorlage {

using json_js::JsWert;

struct WerkzeugAufruf {
    std::string name;
    std::string argumente;
};

struct ZerlegteAntwort {
    std::string inhalt;
    std::vector<WerkzeugAufruf> werkzeug_aufrufe;
    std::optional<std::string> denken;
};

// A prompt text or the error text.
struct Prompt {
    std::string text;
    std::string fehler;
    bool ok() const { return fehler.empty(); }
};

Prompt prompt_bauen(const JsWert& nachrichten, const JsWert* werkzeuge, bool denken);
Prompt einfach_prompt_bauen(const JsWert& nachrichten);
ZerlegteAntwort antwort_zerlegen(const std::string& text, bool denken);
std::string inhalt_text(const JsWert* inhalt);
std::vector<std::string> werkzeuge_texte(const std::vector<JsWert>& werkzeuge);
std::string als_text(const JsWert* w);
std::string argumente_text(const JsWert* w);
std::string trimmen(const std::string& s);
std::string vorn_trimmen(const std::string& s);

} // namespace engine::chat_vorlage
