// The owner's engine jobs of the home network and their one road to this PC's engine: inside the app
// (library way) or the older engine service on 127.0.0.1:7750 (service way), with the checks of the
// job parameters and the model lists the jobs answer with.
#include "heimnetz/auftrag.hpp"

#include "engine_api/start.hpp"
#include "engine_kern/ki_ordner.hpp"
#include "lib/lib.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace desktop::heimnetz {

namespace {

using nlohmann::json;

constexpr const char* DIENST = "http://127.0.0.1:7750";
constexpr size_t DIENST_KOERPER_MAX = 1'000'000;
constexpr size_t ID_ZEICHEN = 200, IDS_MAX = 200;

std::string kompakt(const json& wert) {
    return wert.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The engine inside the app serves its load state and load under "/v1/laden" and takes the model
// and the context there; it answers a started load with 200 where the service says 202.
engine_kern::EngineAntwort bibliothek(const std::string& methode, const std::string& pfad,
                                      const json* koerper) {
    if (pfad != "/laden")
        return engine_kern::anfrage_bearbeiten(methode, pfad, koerper ? kompakt(*koerper) : "");
    if (methode == "GET")
        return engine_kern::anfrage_bearbeiten("GET", "/v1/laden", "");
    json laden = json::object();
    if (koerper && koerper->is_object()) {
        if (auto m = koerper->find("modell"); m != koerper->end())
            laden["modell"] = *m;
        if (auto k = koerper->find("ctx"); k != koerper->end())
            laden["kontext"] = *k;
    }
    engine_kern::EngineAntwort a = engine_kern::anfrage_bearbeiten("POST", "/v1/laden", kompakt(laden));
    if (a.status == 200)
        a.status = 202;
    return a;
}

std::string als_liste(const std::vector<std::string>& ids) {
    return kompakt(json(ids));
}

// The text `id` of an object entry, cut to its first 200 characters.
void id_nehmen(std::vector<std::string>& ids, const json& eintrag) {
    if (auto id = eintrag.find("id"); id != eintrag.end() && id->is_string())
        ids.push_back(lib::zeichen_anfang(id->get<std::string>(), ID_ZEICHEN));
}

} // namespace

bool ist_modell_zeichen(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}
bool ist_wort_zeichen(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
bool ist_klein_zeichen(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

Parameter text_parameter(const json& auftrag, const char* name, size_t laenge, bool (*zeichen)(char)) {
    if (!auftrag.is_object())
        return {};
    auto it = auftrag.find(name);
    if (it == auftrag.end() || it->is_null())
        return {};
    if (it->is_string()) {
        const std::string& t = it->get_ref<const std::string&>();
        if (!t.empty() && t.size() <= laenge && std::all_of(t.begin(), t.end(), zeichen))
            return {t, std::nullopt};
    }
    return {std::nullopt, fmt::format("{} ungültig.", name)};
}

std::variant<std::vector<uint64_t>, std::string> karten_lesen(const json& liste) {
    std::vector<uint64_t> karten;
    for (const json& k : liste) {
        if (!k.is_number_unsigned() || k.get<uint64_t>() > 15)
            return std::string("karten: nur ganze Zahlen 0–15.");
        karten.push_back(k.get<uint64_t>());
    }
    return karten;
}

std::vector<std::string> modell_ids(const json& liste) {
    std::vector<std::string> ids;
    if (!liste.is_array())
        return ids;
    for (const json& e : liste) {
        if (ids.size() == IDS_MAX)
            break;
        if (e.is_string())
            ids.push_back(lib::zeichen_anfang(e.get<std::string>(), ID_ZEICHEN));
        else if (e.is_object())
            id_nehmen(ids, e);
    }
    return ids;
}

std::vector<std::string> modell_ids_mit_merkmal(const json& liste, const char* merkmal, bool vorgabe) {
    std::vector<std::string> ids;
    if (!liste.is_array())
        return ids;
    for (const json& e : liste) {
        if (ids.size() == IDS_MAX)
            break;
        if (!e.is_object())
            continue;
        auto f = e.find(merkmal);
        if (f != e.end() && f->is_boolean() ? f->get<bool>() : vorgabe)
            id_nehmen(ids, e);
    }
    return ids;
}

std::variant<engine_kern::EngineAntwort, std::string>
engine_anfrage(const std::string& methode, const std::string& pfad, const json* koerper) {
    if (methode != "GET" && methode != "POST")
        return "Methode " + methode + " nicht erlaubt";
    if (engine_api::bibliothek_gewaehlt())
        return bibliothek(methode, pfad, koerper);
    const std::string text = koerper ? kompakt(*koerper) : std::string();
    auto antwort = http_holen(std::string(DIENST) + pfad, methode == "POST" ? &text : nullptr, 10,
                              DIENST_KOERPER_MAX, "application/json");
    if (auto* f = std::get_if<std::string>(&antwort))
        return "Engine nicht erreichbar: " + *f;
    auto& a = std::get<HttpErgebnis>(antwort);
    const std::string koerper_text = utf8_ersetzt(a.koerper);
    json wert = json::parse(koerper_text, nullptr, false);
    if (wert.is_discarded())
        wert = json{{"text", text_kuerzen(koerper_text)}};
    return engine_kern::EngineAntwort{static_cast<uint16_t>(a.status), std::move(wert)};
}

std::variant<std::string, std::string> engine_stand() {
    using Aus = std::variant<std::string, std::string>;
    auto antwort = engine_anfrage("GET", "/laden", nullptr);
    if (auto* f = std::get_if<std::string>(&antwort))
        return Aus(std::in_place_index<1>, std::move(*f));
    const auto& a = std::get<engine_kern::EngineAntwort>(antwort);
    if (a.status != 200)
        return Aus(std::in_place_index<1>, fmt::format("Engine meldet HTTP {} beim Stand.", a.status));
    json stand = json::object();
    if (a.koerper.is_object())
        for (const char* name : {"zustand", "modell", "qstufe", "weg", "seit", "grund"})
            if (auto it = a.koerper.find(name); it != a.koerper.end())
                stand[name] = *it;
    return Aus(std::in_place_index<0>, kompakt(stand));
}

std::variant<std::string, std::string> engine_starten() {
    using Aus = std::variant<std::string, std::string>;
    if (auto fehler = engine_api::engine_starten())
        return Aus(std::in_place_index<1>, std::move(*fehler));
    return Aus(std::in_place_index<0>, R"({"laeuft":true})");
}

std::string fehlertext_lesen(const json& wert) {
    if (wert.is_object()) {
        if (auto f = wert.find("fehler"); f != wert.end()) {
            if (f->is_string())
                return f->get<std::string>();
            if (f->is_array() && !f->empty() && (*f)[0].is_string())
                return (*f)[0].get<std::string>();
        }
        if (auto t = wert.find("text"); t != wert.end() && t->is_string())
            return t->get<std::string>();
    }
    return "unbekannt";
}

Ausgang engine_auftrag(const std::string& aktion, const json& auftrag) {
    if (!wahr(auftrag, "owner"))
        return misserfolg("Engine-Aktionen nur für den Owner.");
    auto aus_variante = [](std::variant<std::string, std::string> v) {
        return v.index() == 0 ? erfolg(std::get<0>(std::move(v))) : misserfolg(std::get<1>(std::move(v)));
    };
    if (aktion == "engine_stand")
        return aus_variante(engine_stand());
    if (aktion == "engine_starten")
        return aus_variante(engine_starten());
    if (aktion == "engine_modelle") {
        auto antwort = engine_anfrage("GET", "/v1/models", nullptr);
        if (auto* f = std::get_if<std::string>(&antwort))
            return misserfolg(std::move(*f));
        const json& a = std::get<engine_kern::EngineAntwort>(antwort).koerper;
        if (std::get<engine_kern::EngineAntwort>(antwort).status != 200)
            return misserfolg(fmt::format("Engine meldet HTTP {} bei den Modellen.",
                                          std::get<engine_kern::EngineAntwort>(antwort).status));
        const json leer = json::array();
        const json& daten = a.is_object() && a.contains("data") && a["data"].is_array() ? a["data"] : leer;
        auto liste = [&](const char* name, bool vorgabe) {
            if (a.is_object() && a.contains(name) && a[name].is_array())
                return modell_ids(a[name]);
            return modell_ids_mit_merkmal(daten, name, vorgabe);
        };
        return erfolg(fmt::format(R"({{"geladen":{},"ladbar":{}}})", als_liste(liste("geladen", false)),
                                  als_liste(liste("ladbar", true))));
    }
    // engine_laden
    Parameter modell = text_parameter(auftrag, "modell", 120, ist_modell_zeichen);
    if (modell.fehler)
        return misserfolg(*modell.fehler);
    if (!modell.wert)
        return misserfolg("modell fehlt (Pflicht).");
    Parameter qstufe = text_parameter(auftrag, "qstufe", 12, ist_wort_zeichen);
    if (qstufe.fehler)
        return misserfolg(*qstufe.fehler);
    std::vector<uint64_t> karten;
    if (auto k = auftrag.find("karten"); k != auftrag.end() && !k->is_null()) {
        if (!k->is_array())
            return misserfolg("karten muss eine Liste sein.");
        auto gelesen = karten_lesen(*k);
        if (auto* f = std::get_if<std::string>(&gelesen))
            return misserfolg(std::move(*f));
        karten = std::get<std::vector<uint64_t>>(std::move(gelesen));
    }
    Parameter kv_k = text_parameter(auftrag, "kv_k", 12, ist_klein_zeichen);
    if (kv_k.fehler)
        return misserfolg(*kv_k.fehler);
    Parameter kv_v = text_parameter(auftrag, "kv_v", 12, ist_klein_zeichen);
    if (kv_v.fehler)
        return misserfolg(*kv_v.fehler);
    std::optional<uint64_t> kontext;
    if (auto k = auftrag.find("kontext"); k != auftrag.end() && !k->is_null()) {
        if (!k->is_number_unsigned() || k->get<uint64_t>() < 1 || k->get<uint64_t>() > 1000000)
            return misserfolg("kontext: ganze Zahl 1–1000000.");
        kontext = k->get<uint64_t>();
    }
    json laden = {
        {"modell", *modell.wert}, {"weg", karten.empty() ? "cpu" : "gpu"}, {"kartenSubsys", karten}};
    if (qstufe.wert)
        laden["qstufe"] = *qstufe.wert;
    if (kv_k.wert && kv_v.wert && *kv_k.wert == *kv_v.wert)
        laden["kv"] = *kv_k.wert;
    if (kv_k.wert)
        laden["kvK"] = *kv_k.wert;
    if (kv_v.wert)
        laden["kvV"] = *kv_v.wert;
    if (kontext)
        laden["ctx"] = *kontext;
    auto antwort = engine_anfrage("POST", "/laden", &laden);
    if (auto* f = std::get_if<std::string>(&antwort))
        return misserfolg(std::move(*f));
    const auto& a = std::get<engine_kern::EngineAntwort>(antwort);
    if (a.status == 202)
        return erfolg(R"({"zustand":"laedt"})");
    return misserfolg(
        fmt::format("Engine lehnt das Laden ab (HTTP {}): {}", a.status, fehlertext_lesen(a.koerper)));
}

} // namespace desktop::heimnetz
