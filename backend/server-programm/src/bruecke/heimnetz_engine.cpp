// The inference engine on a PC of the home network: the load job checked from the web page's
// options, and the forwarding of an engine job whose JSON answer, relayed by the PC app, becomes
// the HTTP answer.
#include "bruecke/bruecke.hpp"
#include "lib/lib.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace heimnetz {

namespace {

using nlohmann::json;

bool zeichen_passen(std::string_view text, size_t hoechstens, bool (*erlaubt)(char)) {
    return !text.empty() && text.size() <= hoechstens && std::all_of(text.begin(), text.end(), erlaubt);
}

bool ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool ganz_ohne_vorzeichen(const json& wert, uint64_t hoechstens) {
    if (wert.is_number_unsigned())
        return wert.get<uint64_t>() <= hoechstens;
    return wert.is_number_integer() && wert.get<int64_t>() >= 0 &&
           static_cast<uint64_t>(wert.get<int64_t>()) <= hoechstens;
}

// An unsigned whole number of the body within `hoechstens`; anything else is the body's type fault.
std::optional<uint64_t> ohne_vorzeichen(const json& koerper, std::string_view name, uint64_t hoechstens) {
    auto it = koerper.find(name);
    if (it == koerper.end() || it->is_null())
        return std::nullopt;
    if (!ganz_ohne_vorzeichen(*it, hoechstens))
        throw lib::TextFehler(422, "Ungültiger JSON-Inhalt: Feld „" + std::string(name) +
                                       "“: ganze Zahl ohne Vorzeichen erwartet.");
    return it->get<uint64_t>();
}

} // namespace

json engine_auftrag_bauen(const json& koerper_roh) {
    const json& koerper = lib::json_objekt(koerper_roh);
    auto modell = lib::text_feld_opt(koerper, "modell");
    auto qstufe = lib::text_feld_opt(koerper, "qstufe");
    auto kv_k = lib::text_feld_opt(koerper, "kv_k");
    auto kv_v = lib::text_feld_opt(koerper, "kv_v");
    auto kontext = ohne_vorzeichen(koerper, "kontext", UINT64_MAX);
    std::optional<std::vector<uint64_t>> karten;
    if (auto it = koerper.find("karten"); it != koerper.end() && !it->is_null()) {
        if (!it->is_array())
            throw lib::TextFehler(422, "Ungültiger JSON-Inhalt: Feld „karten“: Liste erwartet.");
        karten.emplace();
        for (const auto& k : *it) {
            if (!ganz_ohne_vorzeichen(k, UINT32_MAX))
                throw lib::TextFehler(
                    422, "Ungültiger JSON-Inhalt: Feld „karten“: ganze Zahlen ohne Vorzeichen erwartet.");
            karten->push_back(k.get<uint64_t>());
        }
    }

    if (!modell || !zeichen_passen(*modell, 120,
                                   [](char c) { return ascii_alnum(c) || c == '.' || c == '_' || c == '-'; }))
        throw lib::Fehler(400, "engine_modell",
                          "Modellname ungültig (1–120 Zeichen: Buchstaben, Ziffern, . _ -).");
    if (qstufe && !zeichen_passen(*qstufe, 12, [](char c) { return ascii_alnum(c) || c == '_'; }))
        throw lib::Fehler(400, "engine_qstufe", "Qstufe ungültig (1–12 Zeichen).");
    if (karten && std::any_of(karten->begin(), karten->end(), [](uint64_t k) { return k > 15; }))
        throw lib::Fehler(400, "engine_karten", "Karten: nur Nummern 0–15.");
    auto kv_passt = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; };
    for (const auto& kv : {kv_k, kv_v})
        if (kv && !zeichen_passen(*kv, 12, kv_passt))
            throw lib::Fehler(400, "engine_kv", "KV-Typ ungültig (1–12 Zeichen: a–z, 0–9, _).");
    if (kontext && (*kontext < 1 || *kontext > 1000000))
        throw lib::Fehler(400, "engine_kontext", "Kontext: 1 bis 1000000.");

    json auftrag = {{"aktion", "engine_laden"}, {"modell", *modell}};
    if (qstufe)
        auftrag["qstufe"] = *qstufe;
    if (karten)
        auftrag["karten"] = *karten;
    if (kv_k)
        auftrag["kv_k"] = *kv_k;
    if (kv_v)
        auftrag["kv_v"] = *kv_v;
    if (kontext)
        auftrag["kontext"] = *kontext;
    return auftrag;
}

http::Antwort engine_weiterleiten(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                  json auftrag, const std::optional<std::string>& wunsch) {
    auftrag["owner"] = true;
    auto gesendet = auftrag_senden(zustand, konto_id, std::move(auftrag), wunsch);
    if (gesendet.index() == 1) {
        const std::string& text = std::get<1>(gesendet);
        if (text == "PC-App nicht verbunden – Heimnetz nicht erreichbar")
            throw lib::Fehler(409, "app_nicht_verbunden", text);
        if (text.starts_with("Mehrere PCs verbunden") || text.ends_with("ist nicht verbunden."))
            throw lib::Fehler(409, "pc_waehlen", text);
        throw lib::Fehler(409, "heimnetz_aus", text);
    }
    auto& g = std::get<0>(gesendet);
    if (!g.ergebnis)
        throw lib::Fehler(504, "zeitlimit", "Die PC-App hat nicht rechtzeitig geantwortet.");
    if (!g.ergebnis->ok)
        throw lib::Fehler(502, "engine_fehler", g.ergebnis->text);
    json antwort = lib::json_fremd_lesen(g.ergebnis->text);
    if (antwort.is_discarded())
        throw lib::Fehler(502, "engine_antwort", "Die Engine-Antwort ist kein gültiges JSON.");
    return http::Antwort::json(antwort);
}

} // namespace heimnetz
