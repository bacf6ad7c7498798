// The model-compatible requests as the system reads them: model naming, the Anthropic and OpenAI
// conversation forms, tools, the error answers and the token estimate.
#include "aussen/aussen.hpp"

#include "lib/lib.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace kompat {

using nlohmann::json;

namespace {

constexpr std::string_view ANBIETER_WOERTER[] = {"xai",    "lokal",  "claude",     "openai",
                                                 "gemini", "engine", "openrouter", "duvavazudi"};

struct Anfang {
    std::string_view anfang, anbieter;
};
constexpr Anfang ANFAENGE[] = {{"claude", "claude"}, {"gpt", "openai"},    {"o1", "openai"},
                               {"o3", "openai"},     {"o4", "openai"},     {"codex", "openai"},
                               {"grok", "xai"},      {"gemini", "gemini"}, {"qwen", "engine"}};

const std::string* text_von(const json& objekt, const char* name) {
    if (!objekt.is_object())
        return nullptr;
    auto it = objekt.find(name);
    return it != objekt.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

} // namespace

ModellWahl modell_zerlegen(std::string_view t) {
    if (size_t s = t.find('/'); s != std::string_view::npos) {
        const std::string_view wort = t.substr(0, s);
        for (auto w : ANBIETER_WOERTER)
            if (wort == w)
                return std::make_pair(std::string(w), std::string(t.substr(s + 1)));
    }
    const std::string klein = lib::klein_unicode(t);
    for (const auto& a : ANFAENGE)
        if (std::string_view(klein).starts_with(a.anfang))
            return std::make_pair(std::string(a.anbieter), std::string(t));
    return std::nullopt;
}

ModellWahl modell_bestimmen(std::string_view text) {
    std::string t = lib::klein_unicode(lib::trimmen_unicode(text));
    if (size_t k = t.find('['); k != std::string::npos)
        t.resize(k);
    if (t == "sonnet" || t == "haiku" || t == "opus")
        return std::make_pair(std::string("claude"), "claude-" + t + "-5-5");
    return modell_zerlegen(t);
}

std::optional<std::string> inhalt_text(const json& wert) {
    if (wert.is_string())
        return wert.get<std::string>();
    if (!wert.is_array())
        return std::nullopt;
    std::string aus;
    bool erstes = true;
    for (const auto& e : wert)
        if (const auto* t = text_von(e, "text")) {
            if (!erstes)
                aus += '\n';
            aus += *t;
            erstes = false;
        }
    return aus;
}

std::variant<std::vector<modelle::WerkzeugDefinition>, std::string>
werkzeuge_umwandeln(const json& elemente, std::string_view dialekt) {
    std::vector<modelle::WerkzeugDefinition> aus;
    const bool anthropic = dialekt == "anthropic";
    for (const auto& e : elemente) {
        if (anthropic && e.is_object()) {
            const auto* typ = text_von(e, "type");
            if (typ && *typ != "custom")
                continue;
        }
        const auto* name = text_von(e, "name");
        if (!name)
            return std::string("Werkzeug ohne name");
        auto schema = e.find(anthropic ? "input_schema" : "parameters");
        if (schema == e.end() || !schema->is_object())
            return fmt::format("Werkzeug {}: Schema fehlt", *name);
        const auto* beschreibung = text_von(e, "description");
        aus.push_back({*name, beschreibung ? *beschreibung : "", modelle::Schema(*schema), false});
    }
    return aus;
}

std::variant<Umgewandelt, std::string> nachrichten_umwandeln(const json& koerper) {
    Umgewandelt u;
    auto m = koerper.is_object() ? koerper.find("messages") : koerper.end();
    if (!koerper.is_object() || m == koerper.end() || !m->is_array())
        return std::string("messages fehlt oder ist keine Liste");
    if (m->empty())
        return std::string("messages ist leer");
    if (auto s = koerper.find("system"); s != koerper.end() && !s->is_null()) {
        auto text = inhalt_text(*s);
        if (!text)
            return std::string("system muss Text oder Liste sein");
        u.system = std::move(*text);
    }
    for (const auto& element : *m) {
        const auto* rolle = text_von(element, "role");
        if (!rolle)
            return std::string("role fehlt");
        auto c = element.find("content");
        const json& inhalt = c == element.end() ? json() : *c;
        const bool nutzer = *rolle == "user";
        if (nutzer)
            u.bilder.clear();
        if ((nutzer || *rolle == "assistant") && inhalt.is_string()) {
            if (nutzer)
                u.nachrichten.emplace_back(modelle::Nutzer{inhalt.get<std::string>()});
            else
                u.nachrichten.emplace_back(modelle::Assistent{inhalt.get<std::string>(), {}});
            continue;
        }
        if ((!nutzer && *rolle != "assistant") || !inhalt.is_array())
            return fmt::format("role „{}“ oder content ungueltig", *rolle);
        std::string text;
        std::vector<modelle::WerkzeugAnfrage> aufrufe;
        for (const auto& block : inhalt) {
            const auto* typ = text_von(block, "type");
            if (!typ)
                return fmt::format("Block ohne type in {}", *rolle);
            if (*typ == "text") {
                const auto* t = text_von(block, "text");
                if (!t)
                    return std::string("text-Block ohne text");
                text += *t;
            } else if (*typ == "image" && nutzer) {
                auto q = block.find("source");
                if (q == block.end() || !q->is_object())
                    continue;
                const auto* art = text_von(*q, "type");
                if (!art || *art != "base64")
                    continue;
                const auto* mime = text_von(*q, "media_type");
                const auto* daten = text_von(*q, "data");
                u.bilder.push_back({mime ? *mime : "image/png", daten ? *daten : ""});
            } else if (*typ == "tool_use" && !nutzer) {
                const auto* name = text_von(block, "name");
                if (!name)
                    return std::string("tool_use ohne name");
                const auto* id = text_von(block, "id");
                auto eingabe = block.find("input");
                aufrufe.push_back({id ? *id : "", *name, eingabe == block.end() ? json() : *eingabe});
            } else if (*typ == "tool_result" && nutzer) {
                const auto* id = text_von(block, "tool_use_id");
                if (!id)
                    return std::string("tool_result ohne tool_use_id");
                auto ci = block.find("content");
                auto t = ci == block.end() ? std::nullopt : inhalt_text(*ci);
                auto f = block.find("is_error");
                u.nachrichten.emplace_back(
                    modelle::Ergebnis{*id, "", t.value_or(""), f != block.end() && *f == true});
            }
        }
        if (!nutzer)
            u.nachrichten.emplace_back(modelle::Assistent{std::move(text), std::move(aufrufe)});
        else if (!text.empty())
            u.nachrichten.emplace_back(modelle::Nutzer{std::move(text)});
    }
    return u;
}

std::variant<std::pair<std::string, std::vector<modelle::ModellNachricht>>, std::string>
eingabe_umwandeln(const json& koerper) {
    std::string system;
    if (const auto* i = text_von(koerper, "instructions"))
        system = *i;
    std::vector<modelle::ModellNachricht> nachrichten;
    auto e = koerper.find("input");
    if (e != koerper.end() && e->is_string()) {
        const std::string& t = e->get_ref<const std::string&>();
        if (lib::trimmen_unicode(t).empty())
            return std::string("input fehlt oder ist leer");
        nachrichten.emplace_back(modelle::Nutzer{t});
        return std::make_pair(std::move(system), std::move(nachrichten));
    }
    if (e == koerper.end() || !e->is_array() || e->empty())
        return std::string("input fehlt oder ist leer");
    for (const auto& item : *e) {
        const auto* typ = text_von(item, "type");
        const std::string art = typ ? *typ : "message";
        if (art == "message") {
            auto c = item.is_object() ? item.find("content") : item.end();
            if (!item.is_object() || c == item.end() || (!c->is_string() && !c->is_array()))
                return std::string("content fehlt");
            const auto* rolle = text_von(item, "role");
            if (!rolle ||
                (*rolle != "user" && *rolle != "system" && *rolle != "developer" && *rolle != "assistant"))
                return std::string("role ungueltig");
            std::string text = inhalt_text(*c).value_or("");
            if (*rolle == "assistant")
                nachrichten.emplace_back(modelle::Assistent{std::move(text), {}});
            else
                nachrichten.emplace_back(modelle::Nutzer{std::move(text)});
        } else if (art == "function_call") {
            const auto* args = text_von(item, "arguments");
            json werte = lib::json_fremd_lesen(args ? *args : "{}", 64);
            if (werte.is_discarded())
                return std::string("arguments ist kein JSON");
            const auto* name = text_von(item, "name");
            if (!name)
                return std::string("function_call ohne name");
            const auto* id = text_von(item, "call_id");
            modelle::Assistent a;
            a.aufrufe.push_back({id ? *id : "", *name, std::move(werte)});
            nachrichten.emplace_back(std::move(a));
        } else if (art == "function_call_output") {
            const auto* id = text_von(item, "call_id");
            if (!id)
                return std::string("function_call_output ohne call_id");
            const auto* aus = text_von(item, "output");
            nachrichten.emplace_back(modelle::Ergebnis{*id, "", aus ? *aus : "", false});
        } else {
            return fmt::format("input-Typ „{}“ unbekannt", art);
        }
    }
    return std::make_pair(std::move(system), std::move(nachrichten));
}

http::Antwort pruef_fehler(std::string_view dialekt, const std::string& text) {
    if (dialekt == "anthropic")
        return http::Antwort::json(
            {{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"message", text}}}}, 422);
    return http::Antwort::json(
        {{"error", {{"type", "invalid_request_error"}, {"message", text}, {"code", "schema"}}}}, 422);
}

http::Antwort fehler_antwort(std::string_view dialekt, uint16_t status, const std::string& art,
                             const std::string& text) {
    json fehler = {{"type", art}, {"message", text}};
    if (dialekt == "anthropic")
        return http::Antwort::json({{"type", "error"}, {"error", std::move(fehler)}}, status);
    return http::Antwort::json({{"error", std::move(fehler)}}, status);
}

void zeichen_zaehlen(const json& wert, uint64_t& zeichen, uint64_t& bilder) {
    switch (wert.type()) {
    case json::value_t::string:
        zeichen += lib::zeichen_zaehlen(wert.get_ref<const std::string&>());
        return;
    case json::value_t::array:
        for (const auto& e : wert)
            zeichen_zaehlen(e, zeichen, bilder);
        return;
    case json::value_t::object: {
        if (const auto* typ = text_von(wert, "type"); typ && *typ == "image") {
            ++bilder;
            return;
        }
        for (const auto& [name, w] : wert.items()) {
            if (name == "cache_control")
                continue;
            zeichen += name.size();
            zeichen_zaehlen(w, zeichen, bilder);
        }
        return;
    }
    default:
        zeichen += 1;
    }
}

int64_t tokens_schaetzen(const json& koerper) {
    uint64_t c = 0, b = 0;
    for (const char* name : {"system", "messages", "tools"}) {
        auto it = koerper.find(name);
        zeichen_zaehlen(it == koerper.end() ? json() : *it, c, b);
    }
    const double t = std::ceil(static_cast<double>(c) / 3.5);
    constexpr auto MAX = std::numeric_limits<int64_t>::max();
    const int64_t tokens = t >= static_cast<double>(MAX) ? MAX : static_cast<int64_t>(t);
    const int64_t bild_tokens = b > static_cast<uint64_t>(MAX / 1600) ? MAX : static_cast<int64_t>(b) * 1600;
    const int64_t basis = std::max<int64_t>(tokens, 1);
    return basis > MAX - bild_tokens ? MAX : basis + bild_tokens;
}

void verbrauch_lesen(const json& usage, int64_t& ein, int64_t& aus) {
    if (!usage.is_object())
        return;
    auto ganz = [&](const char* name) -> std::optional<int64_t> {
        auto it = usage.find(name);
        if (it == usage.end())
            return std::nullopt;
        if (it->is_number_integer() && !it->is_number_unsigned())
            return it->get<int64_t>();
        if (it->is_number_unsigned() &&
            it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return static_cast<int64_t>(it->get<uint64_t>());
        return std::nullopt;
    };
    for (const char* name : {"input_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"})
        if (auto n = ganz(name))
            ein += *n;
    if (auto n = ganz("output_tokens"))
        aus = *n;
}

} // namespace kompat
