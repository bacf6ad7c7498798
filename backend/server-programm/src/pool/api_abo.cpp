#include "pool/api_abo.hpp"

#include "lib/lib.hpp"

#include <map>

namespace api_abo {

namespace {

using json = nlohmann::json;

constexpr std::string_view AUF = "<werkzeug_aufruf>";
constexpr std::string_view ZU = "</werkzeug_aufruf>";

// Model texts and tool arguments come from outside; one bad byte must not break the answer.
std::string kompakt(const json& wert) {
    return wert.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A key looked up in something that is not an object counts as missing.
const json* feld(const json& wert, const char* name) {
    if (!wert.is_object())
        return nullptr;
    auto it = wert.find(name);
    return it == wert.end() ? nullptr : &*it;
}

const json* text_von(const json& wert, const char* name) {
    const json* f = feld(wert, name);
    return f && f->is_string() ? f : nullptr;
}

std::string text_oder_leer(const json& wert, const char* name) {
    const json* f = text_von(wert, name);
    return f ? f->get<std::string>() : std::string();
}

// Arguments sent as a JSON text; anything that is not a readable text gives the empty object.
json argumente_aus_text(const json* wert) {
    if (!wert || !wert->is_string())
        return json::object();
    json gelesen = lib::json_fremd_lesen(wert->get_ref<const std::string&>());
    return gelesen.is_discarded() ? json::object() : gelesen;
}

std::string inhalt_text(const json& nachricht) {
    const json* inhalt = feld(nachricht, "content");
    if (!inhalt)
        return {};
    if (inhalt->is_string())
        return inhalt->get<std::string>();
    std::string text;
    if (inhalt->is_array()) {
        bool erster = true;
        for (const json& teil : *inhalt) {
            const json* t = text_von(teil, "text");
            if (!t)
                continue;
            if (!erster)
                text += '\n';
            text += t->get_ref<const std::string&>();
            erster = false;
        }
    }
    return text;
}

std::vector<modelle::AnhangTeil> bilder_lesen(const json& nachricht) {
    std::vector<modelle::AnhangTeil> bilder;
    const json* inhalt = feld(nachricht, "content");
    if (!inhalt || !inhalt->is_array())
        return bilder;
    for (const json& teil : *inhalt) {
        const json* bild = feld(teil, "image_url");
        if (!bild)
            continue;
        const json* adresse = text_von(*bild, "url");
        if (!adresse && bild->is_string())
            adresse = bild;
        if (!adresse)
            continue;
        std::string_view a = adresse->get_ref<const std::string&>();
        if (!a.starts_with("data:"))
            continue;
        a.remove_prefix(5);
        size_t trenner = a.find(";base64,");
        if (trenner == std::string_view::npos)
            continue;
        bilder.push_back({std::string(a.substr(0, trenner)), std::string(a.substr(trenner + 8))});
    }
    return bilder;
}

// A non-negative whole number as written; fractions, exponents and negatives count as missing.
std::optional<uint64_t> ganze_zahl(const json& koerper, const char* name) {
    const json* f = feld(koerper, name);
    if (f && f->is_number_unsigned())
        return f->get<uint64_t>();
    if (f && f->is_number_integer() && f->get<int64_t>() >= 0)
        return static_cast<uint64_t>(f->get<int64_t>());
    return std::nullopt;
}

LeseFehler fehler(const char* code, const char* meldung) {
    return LeseFehler{code, meldung};
}

int64_t als_zahl(uint64_t n) {
    return n > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(n);
}

json strom_aufruf(const modelle::WerkzeugAnfrage& aufruf, size_t index) {
    json eintrag = werkzeug_aufruf_json(aufruf.id, aufruf.name, aufruf.args);
    eintrag["index"] = index;
    return eintrag;
}

std::string block_saeubern(std::string_view roh) {
    std::string s = lib::trimmen_unicode(roh);
    std::string_view v = s;
    while (v.starts_with("```json"))
        v.remove_prefix(7);
    while (v.starts_with("```"))
        v.remove_prefix(3);
    while (v.ends_with("```"))
        v.remove_suffix(3);
    return lib::trimmen_unicode(v);
}

} // namespace

Gelesen anfrage_lesen(const json& koerper, std::string_view modell) {
    modelle::ModellAnfrage anfrage;
    anfrage.modell = std::string(modell);

    if (const json* werkzeuge = feld(koerper, "tools"); werkzeuge && werkzeuge->is_array()) {
        for (const json& w : *werkzeuge) {
            const json* funktion = feld(w, "function");
            const json* name = funktion && funktion->is_object() ? text_von(*funktion, "name") : nullptr;
            if (!name || name->get_ref<const std::string&>().empty())
                return fehler("tools_ungueltig", "Jedes Werkzeug braucht function.name.");
            modelle::WerkzeugDefinition d;
            d.name = name->get<std::string>();
            d.beschreibung = text_oder_leer(*funktion, "description");
            const json* parameter = feld(*funktion, "parameters");
            d.parameter = parameter && parameter->is_object()
                              ? *parameter
                              : json{{"type", "object"}, {"properties", json::object()}};
            anfrage.werkzeuge.push_back(std::move(d));
        }
    }

    const json* nachrichten = feld(koerper, "messages");
    if (!nachrichten || !nachrichten->is_array())
        return fehler("messages_fehlt", "Feld „messages“ fehlt.");

    std::vector<std::string> system;
    std::map<std::string, std::string> aufruf_namen;
    for (const json& n : *nachrichten) {
        std::string text = inhalt_text(n);
        const json* rolle_feld = text_von(n, "role");
        const std::string rolle = rolle_feld ? rolle_feld->get<std::string>() : "user";
        if (rolle == "system" || rolle == "developer") {
            system.push_back(std::move(text));
        } else if (rolle == "user") {
            anfrage.nachrichten.emplace_back(modelle::Nutzer{std::move(text)});
            // Only the images of the last user message reach the model.
            anfrage.anhang_teile = bilder_lesen(n);
        } else if (rolle == "assistant") {
            modelle::Assistent a{std::move(text), {}};
            if (const json* aufrufe = feld(n, "tool_calls"); aufrufe && aufrufe->is_array()) {
                for (const json& aufruf : *aufrufe) {
                    const json* funktion = feld(aufruf, "function");
                    modelle::WerkzeugAnfrage w;
                    w.id = text_oder_leer(aufruf, "id");
                    w.name = funktion ? text_oder_leer(*funktion, "name") : std::string();
                    w.args = argumente_aus_text(funktion ? feld(*funktion, "arguments") : nullptr);
                    aufruf_namen[w.id] = w.name;
                    a.aufrufe.push_back(std::move(w));
                }
            }
            anfrage.nachrichten.emplace_back(std::move(a));
        } else if (rolle == "tool") {
            std::string id = text_oder_leer(n, "tool_call_id");
            auto it = aufruf_namen.find(id);
            std::string name = it == aufruf_namen.end() ? std::string() : it->second;
            anfrage.nachrichten.emplace_back(
                modelle::Ergebnis{std::move(id), std::move(name), std::move(text), false});
        } else {
            return fehler("rolle_nicht_unterstuetzt", "Rollen: system, user, assistant, tool.");
        }
    }
    if (anfrage.nachrichten.empty() || std::holds_alternative<modelle::Assistent>(anfrage.nachrichten.back()))
        return fehler("messages_ungueltig",
                      "Die letzte Nachricht muss vom Nutzer oder ein Werkzeug-Ergebnis sein.");

    uint64_t grenze = ganze_zahl(koerper, "max_completion_tokens")
                          .value_or(ganze_zahl(koerper, "max_tokens").value_or(4096));
    anfrage.max_tokens = static_cast<uint32_t>(std::clamp<uint64_t>(grenze, 1, 64000));

    if (const json* stufe = text_von(koerper, "reasoning_effort"))
        anfrage.denkstufe = modelle::denkstufe_bestimmen(modell, stufe->get_ref<const std::string&>());

    for (size_t i = 0; i < system.size(); ++i) {
        if (i > 0)
            anfrage.system += "\n\n";
        anfrage.system += system[i];
    }
    return anfrage;
}

json nutzung_json(int64_t prompt, int64_t completion) {
    return {
        {"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", prompt + completion}};
}

json werkzeug_aufruf_json(std::string_view id, std::string_view name, const json& args) {
    return {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", kompakt(args)}}}};
}

http::Antwort openai_fehler(uint16_t status, std::string_view code, std::string_view meldung) {
    json koerper = {
        {"error",
         {{"message", geheim::geheimnisse_schwaerzen(meldung)}, {"type", "server_error"}, {"code", code}}}};
    return http::Antwort::json(koerper, status >= 100 && status <= 999 ? status : 502);
}

RelayNachricht relay_fehler_nachricht(uint16_t status, std::string_view code, std::string_view text) {
    return {RelayNachricht::Fehler{status, std::string(code),
                                   lib::zeichen_anfang(geheim::geheimnisse_schwaerzen(text), 400)}};
}

json relay_antwort(std::string_view id, std::string_view modell, std::string_view text,
                   const std::vector<json>& aufrufe, int64_t prompt, int64_t completion) {
    json nachricht = {{"role", "assistant"}};
    nachricht["content"] = text.empty() && !aufrufe.empty() ? json(nullptr) : json(text);
    if (!aufrufe.empty())
        nachricht["tool_calls"] = aufrufe;
    json wahl = {
        {"finish_reason", aufrufe.empty() ? "stop" : "tool_calls"}, {"index", 0}, {"message", nachricht}};
    return {{"choices", json::array({wahl})},
            {"created", lib::jetzt_ms() / 1000},
            {"id", id},
            {"model", modell},
            {"object", "chat.completion"},
            {"usage", nutzung_json(prompt, completion)}};
}

std::string relay_streamen(std::string_view id, std::string_view modell, const json& delta,
                           const std::optional<std::string>& grund, const std::optional<json>& nutzung) {
    json wahl = {{"delta", delta}, {"finish_reason", grund ? json(*grund) : json(nullptr)}, {"index", 0}};
    json stueck = {{"choices", json::array({wahl})},
                   {"created", lib::jetzt_ms() / 1000},
                   {"id", id},
                   {"model", modell},
                   {"object", "chat.completion.chunk"}};
    if (nutzung)
        stueck["usage"] = *nutzung;
    return "data: " + kompakt(stueck) + "\n\n";
}

std::string relay_strom_schritt(RelayStrom& strom, const RelayNachricht* nachricht) {
    static constexpr std::string_view ENDE = "data: [DONE]\n\n";
    if (strom.beendet)
        return {};
    if (!nachricht) {
        strom.beendet = true;
        return std::string(ENDE);
    }
    if (const auto* t = std::get_if<RelayNachricht::Text>(&nachricht->wert))
        return relay_streamen(strom.id, strom.modell, {{"content", t->text}}, std::nullopt, std::nullopt);
    if (const auto* w = std::get_if<RelayNachricht::Werkzeugaufruf>(&nachricht->wert)) {
        json delta = {{"tool_calls", json::array({strom_aufruf(w->aufruf, strom.aufrufe)})}};
        ++strom.aufrufe;
        return relay_streamen(strom.id, strom.modell, delta, std::nullopt, std::nullopt);
    }
    strom.beendet = true;
    if (const auto* f = std::get_if<RelayNachricht::Fertig>(&nachricht->wert)) {
        const bool aufrufe = f->werkzeugaufrufe || strom.aufrufe > 0;
        return relay_streamen(strom.id, strom.modell, json::object(), aufrufe ? "tool_calls" : "stop",
                              nutzung_json(als_zahl(f->tokens_ein), als_zahl(f->tokens_aus))) +
               std::string(ENDE);
    }
    const auto& f = std::get<RelayNachricht::Fehler>(nachricht->wert);
    json fehler = {
        {"error", {{"code", f.code}, {"message", f.text}, {"status", f.status}, {"type", "server_error"}}}};
    return "data: " + kompakt(fehler) + "\n\n" + std::string(ENDE);
}

std::string werkzeuge_als_text(const std::vector<modelle::WerkzeugDefinition>& werkzeuge) {
    json liste = json::array();
    for (const auto& w : werkzeuge)
        liste.push_back({{"description", w.beschreibung}, {"name", w.name}, {"parameters", *w.parameter}});
    std::string text = "Du hast Werkzeuge. Um eines aufzurufen, schreibe GENAU so (je Aufruf ein Block):\n";
    text += AUF;
    text += R"({"name": "<werkzeug>", "arguments": {...}})";
    text += ZU;
    text +=
        "\nNach den Aufrufen hoere auf; die Ergebnisse kommen in der naechsten Nachricht als [Werkzeug … → "
        "Ergebnis: …]. Erfinde nie Ergebnisse. Ohne Werkzeug antworte normal.\nWerkzeuge: ";
    text += kompakt(liste);
    return text;
}

GeleseneAufrufe werkzeugaufrufe_lesen(std::string_view antwort) {
    GeleseneAufrufe ergebnis;
    std::string behalten;
    std::string_view rest = antwort;
    for (;;) {
        size_t auf = rest.find(AUF);
        if (auf == std::string_view::npos)
            break;
        size_t zu = rest.find(ZU, auf + AUF.size());
        if (zu == std::string_view::npos)
            break;
        json block =
            lib::json_fremd_lesen(block_saeubern(rest.substr(auf + AUF.size(), zu - auf - AUF.size())));
        const json* name = block.is_discarded() ? nullptr : text_von(block, "name");
        if (name && !name->get_ref<const std::string&>().empty()) {
            behalten += rest.substr(0, auf);
            const json* argumente = feld(block, "arguments");
            json args = argumente && argumente->is_object() ? *argumente : argumente_aus_text(argumente);
            ergebnis.aufrufe.push_back(
                {"call_" + lib::zufall_kennung(8), name->get<std::string>(), std::move(args)});
        } else {
            behalten += rest.substr(0, zu + ZU.size());
        }
        rest.remove_prefix(zu + ZU.size());
    }
    behalten += rest;
    ergebnis.text = lib::trimmen_unicode(behalten);
    return ergebnis;
}

} // namespace api_abo
