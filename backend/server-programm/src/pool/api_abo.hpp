#pragma once
// The chat-completions side of the subscription relay: reading an outside program's request into
// the system's model request, the relay's messages and its answers in chat-completions form (whole
// and streamed), tool calls written as marked text for accesses that cannot take tools in the call,
// and the error answer of these routes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/http.hpp"
#include "modelle/modelle.hpp"

namespace api_abo {

// A refused request: a fixed code and a German message; the caller picks the status.
struct LeseFehler {
    std::string code;
    std::string meldung;
};
using Gelesen = std::variant<modelle::ModellAnfrage, LeseFehler>;

// Reads a chat-completions body into a model request for `modell` (copied unchanged). Reads only
// "tools", "messages", "max_completion_tokens", "max_tokens" and "reasoning_effort"; touches nothing
// outside. The first failure ends the read and nothing partial is returned.
Gelesen anfrage_lesen(const nlohmann::json& koerper, std::string_view modell);

// {"completion_tokens", "prompt_tokens", "total_tokens"}.
nlohmann::json nutzung_json(int64_t prompt, int64_t completion);
// {"function": {"arguments": <compact JSON text of args>, "name"}, "id", "type": "function"}.
nlohmann::json werkzeug_aufruf_json(std::string_view id, std::string_view name, const nlohmann::json& args);
// {"error": {"code", "message" (secrets masked), "type": "server_error"}}; a status outside
// 100…999 answers 502.
http::Antwort openai_fehler(uint16_t status, std::string_view code, std::string_view meldung);

// What a relay job sends to the request's handler, in order; after Fertig or Fehler nothing follows.
struct RelayNachricht {
    struct Text {
        std::string text;
    };
    struct Werkzeugaufruf {
        modelle::WerkzeugAnfrage aufruf;
    };
    struct Fertig {
        uint64_t tokens_ein = 0;
        uint64_t tokens_aus = 0;
        bool werkzeugaufrufe = false;
    };
    struct Fehler {
        uint16_t status = 502;
        std::string code;
        std::string text;
    };
    std::variant<Text, Werkzeugaufruf, Fertig, Fehler> wert;
};

// The only way a Fehler is built: the text masked, then cut to 400 characters, so that neither a
// secret nor a whole provider page reaches the caller; the code unchanged.
RelayNachricht relay_fehler_nachricht(uint16_t status, std::string_view code, std::string_view text);

// The whole answer, one "chat.completion" object; "created" is read from the clock now.
nlohmann::json relay_antwort(std::string_view id, std::string_view modell, std::string_view text,
                             const std::vector<nlohmann::json>& aufrufe, int64_t prompt, int64_t completion);

// One stream event: "data: " + the compact "chat.completion.chunk" object + two line feeds.
std::string relay_streamen(std::string_view id, std::string_view modell, const nlohmann::json& delta,
                           const std::optional<std::string>& grund,
                           const std::optional<nlohmann::json>& nutzung);

// What a streamed answer has sent so far: the tool calls count from 0 and decide the finish reason.
struct RelayStrom {
    std::string id;
    std::string modell;
    size_t aufrufe = 0;
    bool beendet = false;
};
// The body piece for the next message; nullptr is the end of the channel. Fertig, Fehler and the
// end close the stream with "data: [DONE]"; after that every call gives the empty text.
std::string relay_strom_schritt(RelayStrom& strom, const RelayNachricht* nachricht);

// The offered tools as four lines of instructions for a model that cannot take them in the call.
std::string werkzeuge_als_text(const std::vector<modelle::WerkzeugDefinition>& werkzeuge);

struct GeleseneAufrufe {
    std::string text;
    std::vector<modelle::WerkzeugAnfrage> aufrufe;
};
// Takes the marked tool-call blocks out of a model's answer; a block that is no call stays in the
// text with its markers, an unclosed one and everything after it stay unread. Never fails.
GeleseneAufrufe werkzeugaufrufe_lesen(std::string_view antwort);

} // namespace api_abo
