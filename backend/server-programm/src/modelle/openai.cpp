// The chat-completions request body of the OpenAI-compatible client.
#include "modelle/openai.hpp"

#include <mutex>

#include "lib/lib.hpp"
#include "modelle/namen.hpp"

namespace modelle::openai {

using nlohmann::json;

json werkzeug_aufrufe_bauen(const std::vector<WerkzeugAnfrage>& aufrufe) {
    json liste = json::array();
    for (const auto& a : aufrufe)
        liste.push_back({{"id", a.id},
                         {"type", "function"},
                         {"function", {{"name", a.name}, {"arguments", a.args.dump()}}}});
    return liste;
}

namespace {

json nachricht_bauen(const ModellNachricht& nachricht) {
    if (const auto* n = std::get_if<Nutzer>(&nachricht))
        return {{"role", "user"}, {"content", n->text}};
    if (const auto* a = std::get_if<Assistent>(&nachricht)) {
        if (a->aufrufe.empty())
            return {{"role", "assistant"}, {"content", a->text}};
        return {{"role", "assistant"},
                {"content", a->text.empty() ? json(nullptr) : json(a->text)},
                {"tool_calls", werkzeug_aufrufe_bauen(a->aufrufe)}};
    }
    const auto& e = std::get<Ergebnis>(nachricht);
    return {{"role", "tool"}, {"tool_call_id", e.id}, {"content", e.inhalt}};
}

} // namespace

json nachrichten_bauen(const ModellAnfrage& anfrage) {
    json nachrichten = json::array();
    nachrichten.push_back({{"role", "system"}, {"content", anfrage.system}});
    for (const auto& n : anfrage.nachrichten)
        nachrichten.push_back(nachricht_bauen(n));

    if (!anfrage.anhang_teile.empty()) {
        // The latest user message carries the attachments; the system message never does.
        for (size_t i = nachrichten.size(); i-- > 1;) {
            json& n = nachrichten[i];
            if (n["role"] != "user")
                continue;
            json teile = json::array();
            teile.push_back({{"type", "text"}, {"text", n["content"]}});
            for (const auto& anhang : anfrage.anhang_teile) {
                std::string adresse = "data:" + anhang.mime + ";base64," + anhang.daten;
                if (anhang.mime == "application/pdf")
                    teile.push_back(
                        {{"type", "file"},
                         {"file", {{"filename", "anhang.pdf"}, {"file_data", std::move(adresse)}}}});
                else
                    teile.push_back({{"type", "image_url"}, {"image_url", {{"url", std::move(adresse)}}}});
            }
            n["content"] = std::move(teile);
            break;
        }
    }

    json koerper = {{"model", anfrage.modell},
                    {"messages", std::move(nachrichten)},
                    {"stream", true},
                    {"stream_options", {{"include_usage", true}}},
                    {"max_tokens", anfrage.max_tokens}};
    return koerper;
}

std::string werkzeug_text(const std::vector<WerkzeugDefinition>& werkzeuge) {
    // Some 50 KB for the full catalogue: one allocation, not a dozen that copy it over and over.
    size_t laenge = 2;
    for (const auto& w : werkzeuge)
        laenge += w.beschreibung.size() + w.name.size() + w.parameter.text().size() + 64;
    std::string text;
    text.reserve(laenge);
    text += '[';
    for (const auto& w : werkzeuge) {
        if (text.size() > 1)
            text += ',';
        text += R"({"function":{"description":)";
        lib::json_text_anhaengen(text, w.beschreibung);
        text += R"(,"name":)";
        lib::json_text_anhaengen(text, w.name);
        text += R"(,"parameters":)";
        text += w.parameter.text();
        text += R"(},"type":"function"})";
    }
    text += ']';
    return text;
}

std::string Koerper::text() const {
    std::string t = lib::json_schreiben(json);
    if (werkzeuge.empty() || t.size() < 2 || t.back() != '}')
        return t;
    // No other key of the body sorts after "tools", so this is the text of the whole value.
    t.pop_back();
    if (t.size() > 1)
        t += ',';
    t += R"("tools":)";
    t += werkzeuge;
    t += '}';
    return t;
}

nlohmann::json Koerper::voll() const {
    nlohmann::json ganz = json;
    if (!werkzeuge.empty())
        ganz["tools"] = nlohmann::json::parse(werkzeuge);
    return ganz;
}

json werkzeug_liste(const std::vector<WerkzeugDefinition>& werkzeuge) {
    json liste = json::array();
    for (const auto& w : werkzeuge)
        liste.push_back(
            {{"type", "function"},
             {"function",
              {{"name", w.name}, {"description", w.beschreibung}, {"parameters", *w.parameter}}}});
    return liste;
}

namespace {
std::mutex engine_mutex;
std::optional<std::string> engine_stufe;
} // namespace

EngineStand engine_stand_lesen() {
    EngineStand stand;
    {
        std::lock_guard sperre(engine_mutex);
        stand.stufe = engine_stufe;
    }
    stand.kontext = engine_kontext();
    return stand;
}

void engine_stand_setzen(std::optional<std::string> stufe, uint32_t kontext) {
    {
        std::lock_guard sperre(engine_mutex);
        engine_stufe = std::move(stufe);
    }
    engine_kontext_setzen(kontext);
}

void denkstufe_setzen(json& koerper, const ModellAnfrage& anfrage) {
    if (anfrage.denkstufe == "engine_aus") {
        koerper["enable_thinking"] = false;
        koerper["denken"] = "aus";
        koerper.erase("reasoning_effort");
    }
}

void denkstufe_aus_modell(json& koerper, std::string_view anbieter) {
    if (anbieter != "duvavazudi")
        return;
    auto modell = koerper.find("model");
    if (modell == koerper.end() || !modell->is_string())
        return;
    const std::string name = modell->get<std::string>();
    auto doppelpunkt = name.rfind(':');
    if (doppelpunkt == std::string::npos)
        return;
    std::string stufe = name.substr(doppelpunkt + 1);
    if (stufe != "low" && stufe != "medium" && stufe != "high" && stufe != "xhigh")
        return;
    koerper["model"] = name.substr(0, doppelpunkt);
    koerper["reasoning_effort"] = std::move(stufe);
}

void denk_vorlage_setzen(json& koerper, std::string_view anbieter, const ModellAnfrage& anfrage) {
    if (anbieter == "duvavazudi" && anfrage.denkstufe == "aus")
        koerper["chat_template_kwargs"] = {{"enable_thinking", false}, {"thinking", false}};
}

Koerper koerper_bauen(const ModellAnfrage& anfrage, std::string_view anbieter) {
    Koerper k{nachrichten_bauen(anfrage), false, {}};
    if (!anfrage.werkzeuge.empty())
        k.werkzeuge = werkzeug_text(anfrage.werkzeuge);
    if (anbieter == "engine") {
        EngineStand stand = engine_stand_lesen();
        if (stand.stufe)
            k.json["stufe"] = *stand.stufe;
        if (stand.kontext != 0)
            k.json["kontext"] = stand.kontext;
        k.json["enable_thinking"] = true;
        k.json["reasoning_effort"] = anfrage.denkstufe == "high" ? "high" : "xhigh";
        denkstufe_setzen(k.json, anfrage);
    } else if ((anbieter == "openai" || anbieter == "xai") && anfrage.denkstufe) {
        k.json["reasoning_effort"] = *anfrage.denkstufe == "aus" ? std::string("low") : *anfrage.denkstufe;
        k.mit_denkstufe = true;
    }
    denkstufe_aus_modell(k.json, anbieter);
    denk_vorlage_setzen(k.json, anbieter, anfrage);
    return k;
}

} // namespace modelle::openai
