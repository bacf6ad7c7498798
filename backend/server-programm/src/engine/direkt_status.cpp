// The engine's status in any of its dialects (German or English names, nested groups or flat fields,
// numbers or texts with a decimal comma) read into one summary, the MoE placement, the free cards,
// and the engine status object of the direct mode built on them.
#include "engine/direkt_modus.hpp"

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "modelle/modelle.hpp"

#include <cmath>
#include <initializer_list>

#include <fmt/format.h>

namespace direkt_modus {

namespace {

using nlohmann::json;

const json& leer() {
    static const json nichts;
    return nichts;
}

// The member, or null when the value is no object or lacks it.
const json& unter(const json& objekt, const char* name) {
    if (!objekt.is_object())
        return leer();
    auto it = objekt.find(name);
    return it == objekt.end() ? leer() : *it;
}

// The first name that is present and reads as a number; an unreadable one does not stop the search.
std::optional<double> erste_zahl(const json& objekt, std::initializer_list<const char*> namen) {
    if (!objekt.is_object())
        return std::nullopt;
    for (const char* name : namen)
        if (auto it = objekt.find(name); it != objekt.end())
            if (auto zahl = lib::zahl_aus_wert(*it))
                return zahl;
    return std::nullopt;
}

// Always a float; not finite or absent as null.
json zahl_json(std::optional<double> zahl) {
    if (!zahl || !std::isfinite(*zahl))
        return nullptr;
    return *zahl;
}

// The compact JSON of the value without its surrounding double quotes.
std::string kennung_text(const json& wert) {
    std::string text = wert.dump(-1, ' ', false, json::error_handler_t::replace);
    size_t anfang = text.find_first_not_of('"');
    if (anfang == std::string::npos)
        return {};
    size_t ende = text.find_last_not_of('"');
    return text.substr(anfang, ende - anfang + 1);
}

json karte_lesen(const json& karte, size_t position) {
    std::string id = std::to_string(position);
    json name = nullptr;
    std::optional<double> gesamt, belegt, frei, last, temp;
    if (karte.is_object()) {
        if (auto bus = karte.find("bus"); bus != karte.end())
            id = kennung_text(*bus);
        else if (auto nr = karte.find("nr"); nr != karte.end())
            id = kennung_text(*nr);
        if (auto n = karte.find("name"); n != karte.end() && n->is_string())
            name = *n;
        gesamt = erste_zahl(karte, {"gesamtGB", "gesamt_gb", "vramGB"});
        belegt = erste_zahl(karte, {"belegtGB", "belegt_gb"});
        frei = erste_zahl(karte, {"freiGB", "frei_gb"});
        if (!frei && gesamt && belegt)
            frei = std::max(0.0, *gesamt - *belegt);
        last = erste_zahl(karte, {"last", "lastProzent", "auslastung", "util"});
        temp = erste_zahl(karte, {"tempC", "temperatur"});
    }
    return {{"belegt_gb", zahl_json(belegt)}, {"frei_gb", zahl_json(frei)},
            {"gesamt_gb", zahl_json(gesamt)}, {"id", std::move(id)},
            {"last", zahl_json(last)},        {"name", std::move(name)},
            {"temp_c", zahl_json(temp)}};
}

json fehler_liste(const json& fehler) {
    json liste = json::array();
    if (fehler.is_array()) {
        for (const auto& f : fehler)
            if (f.is_string())
                liste.push_back(f);
    } else if (fehler.is_string() && !lib::trimmen_unicode(fehler.get_ref<const std::string&>()).empty()) {
        liste.push_back(fehler);
    }
    return liste;
}

} // namespace

json karten_lesen(const json& karten) {
    json liste = json::array();
    if (!karten.is_array())
        return liste;
    for (size_t i = 0; i < karten.size(); ++i)
        liste.push_back(karte_lesen(karten[i], i));
    return liste;
}

json status_zusammenfassen(const json& status) {
    json karten = karten_lesen(unter(status, "karten"));

    const json& tok = unter(status, "tokS");
    auto vorlesen = erste_zahl(tok, {"vorlesen", "pp"});
    if (!vorlesen)
        vorlesen = erste_zahl(status, {"ppTokS"});
    auto schreiben = erste_zahl(tok, {"schreiben", "tg"});
    if (!schreiben)
        schreiben = erste_zahl(status, {"tgTokS"});
    auto warteschlange = erste_zahl(status, {"warteschlange", "wartend", "queue"});
    auto laufend = erste_zahl(status, {"laufend", "aktiv", "running"});
    auto treffer = erste_zahl(unter(status, "mtp"), {"trefferquote"});
    if (!treffer)
        treffer = erste_zahl(status, {"mtpTreffer"});
    if (!treffer)
        treffer = erste_zahl(status, {"mtpTrefferquote"});

    const json& kontext = unter(status, "kontext");
    auto belegt = erste_zahl(kontext, {"belegt"});
    auto max = erste_zahl(kontext, {"max"});
    std::optional<double> fuellung;
    if (belegt && max && *max > 0)
        fuellung = std::clamp(*belegt / *max * 100.0, 0.0, 100.0);

    json nicht_gemeldet = json::array();
    if (karten.empty())
        nicht_gemeldet.push_back("karten");
    if (!vorlesen && !schreiben)
        nicht_gemeldet.push_back("tok_s");
    if (!warteschlange)
        nicht_gemeldet.push_back("warteschlange");
    if (!laufend)
        nicht_gemeldet.push_back("laufend");
    if (!treffer)
        nicht_gemeldet.push_back("mtp");
    if (!belegt || !max)
        nicht_gemeldet.push_back("kontext");

    const json& modell = unter(status, "modell");
    return {{"fehler", fehler_liste(unter(status, "fehler"))},
            {"karten", std::move(karten)},
            {"kontext",
             {{"belegt", zahl_json(belegt)}, {"fuellung", zahl_json(fuellung)}, {"max", zahl_json(max)}}},
            {"laufend", zahl_json(laufend)},
            {"modell", modell.is_string() ? modell : json(nullptr)},
            {"mtp_trefferquote", zahl_json(treffer)},
            {"nicht_gemeldet", std::move(nicht_gemeldet)},
            {"tok_s", {{"schreiben", zahl_json(schreiben)}, {"vorlesen", zahl_json(vorlesen)}}},
            {"warteschlange", zahl_json(warteschlange)}};
}

json moe_stand(const json& status) {
    const json& moe = unter(status, "moe");
    const json& aktiv = unter(moe, "aktiv");
    json karten = json::array();
    if (const json& liste = unter(moe, "karten"); liste.is_array())
        for (const auto& k : liste)
            karten.push_back(kennung_text(k));
    return {{"aktiv", aktiv.is_boolean() && aktiv.get<bool>()}, {"karten", std::move(karten)}};
}

std::vector<std::string> freie_karten(const json& status) {
    const json moe = moe_stand(status);
    const json zusammen = status_zusammenfassen(status);
    const bool moe_aktiv = moe["aktiv"].get<bool>();
    const json& moe_karten = moe["karten"];
    std::vector<std::string> frei;
    for (const auto& karte : zusammen["karten"]) {
        const json& id = karte["id"];
        if (!id.is_string())
            continue;
        if (moe_aktiv) {
            // An active placement that names no cards blocks every card.
            if (moe_karten.empty() || std::find(moe_karten.begin(), moe_karten.end(), id) != moe_karten.end())
                continue;
        }
        const json& belegt = karte["belegt_gb"];
        if (belegt.is_number() && belegt.get<double>() > 1.0)
            continue;
        frei.push_back(id.get<std::string>());
    }
    return frei;
}

std::optional<std::string> nicht_verbunden_grund(const std::optional<EngineAntwort>& antwort) {
    if (!antwort)
        return "Keine Engine verbunden (PC aus oder Engine nicht gestartet).";
    const json& wert = antwort->wert;
    if (antwort->status == 200 && wert.is_object())
        if (auto v = wert.find("verbunden"); v != wert.end() && *v == false) {
            auto g = wert.find("grund");
            return g != wert.end() && g->is_string() ? g->get<std::string>() : "Keine Engine verbunden.";
        }
    if (antwort->status < 200 || antwort->status > 299)
        return fmt::format("Die Engine antwortet mit {}.", antwort->status);
    return std::nullopt;
}

json engine_stand(const ereignisse::ServerZustand& zustand, const std::string& konto_id) {
    std::vector<std::string> liste;
    {
        auto db = zustand.db();
        liste = modelle::modelle_fuer_anbieter(db.verbindung(), "engine");
    }
    auto nicht_verbunden = [](std::string grund) {
        return json{{"verbunden", false},       {"grund", std::move(grund)}, {"modell", nullptr},
                    {"modelle", json::array()}, {"karten", json::array()},   {"moe", nullptr},
                    {"laden", nullptr}};
    };
    auto antwort =
        engine_anfrage(zustand, std::chrono::seconds(3), konto_id, "/v1/status", false, std::nullopt);
    if (auto grund = nicht_verbunden_grund(antwort))
        return nicht_verbunden(std::move(*grund));
    const json& wert = antwort->wert;
    json zusammen = status_zusammenfassen(wert);
    json modelle = json::array();
    if (const json& gemeldet = unter(wert, "modelle"); gemeldet.is_array() && !gemeldet.empty()) {
        for (const auto& m : gemeldet)
            if (m.is_string())
                modelle.push_back(m);
    } else {
        modelle = liste;
    }
    json laden = nullptr;
    auto bericht =
        engine_anfrage(zustand, std::chrono::seconds(2), konto_id, "/v1/laden", false, std::nullopt);
    if (bericht && bericht->status >= 200 && bericht->status <= 299) {
        laden = std::move(bericht->wert);
        if (auto kontext = modelle::engine_kontext_lesen(laden))
            modelle::engine_kontext_setzen(*kontext);
    }
    return {{"verbunden", true},
            {"grund", nullptr},
            {"modell", zusammen["modell"]},
            {"modelle", std::move(modelle)},
            {"karten", zusammen["karten"]},
            {"moe", moe_stand(wert)},
            {"laden", std::move(laden)}};
}

} // namespace direkt_modus
