// The dispatcher of the server's commands, the screen-control run record and the relay to the
// browser extension through the app's local server.
#include "bruecke/felder.hpp"
#include "bruecke/http.hpp"
#include "bruecke/link.hpp"
#include "engine_api/tunnel.hpp"
#include "lokale_engine/download.hpp"

#include "lauf_pc/lauf_pc.hpp"
#include "lokal/lokal.hpp"
#include "main/ereignis.hpp"
#include "pc_dateien/pc_dateien.hpp"

#include "basis/basis.hpp"
#include "bildschirm_aktionen.hpp"
#include "ordner.hpp"

#include <algorithm>
#include <mutex>

namespace desktop::bruecke {

namespace {

using nlohmann::json;

struct BedienLauf {
    std::mutex mutex;
    std::string lauf, zustand;
} bedien_lauf;

json feld_oder_null(const json& n, const char* name) {
    if (!n.is_object())
        return nullptr;
    auto it = n.find(name);
    return it != n.end() ? *it : json(nullptr);
}

json ki_stand_antwort(const json& id) {
    auto ausgang = ki_stand::aktualisieren();
    if (auto* fehler = std::get_if<std::string>(&ausgang))
        return antwort_bauen(id, *fehler);
    if (std::holds_alternative<ki_stand::KeinCheckout>(ausgang))
        return antwort_bauen(
            id, json{{"commit", nullptr}, {"hinweis", "kein Git-Checkout zelta-os im workspace"}});
    const auto& e = std::get<ki_stand::KiStandErgebnis>(ausgang);
    return antwort_bauen(id, json{{"commit", e.commit},
                                  {"fehler", e.fehler},
                                  {"geloescht", e.geloescht},
                                  {"geschrieben", e.geschrieben},
                                  {"neu", e.neu}});
}

} // namespace

json antwort_bauen(const json& id, const Ergebnis& ergebnis) {
    if (auto* fehler = std::get_if<std::string>(&ergebnis))
        return {{"fehler", *fehler}, {"id", id}, {"ok", false}, {"typ", "antwort"}};
    json aus = std::get<json>(ergebnis);
    if (!aus.is_object())
        aus = json::object();
    aus["typ"] = "antwort";
    aus["id"] = id;
    aus["ok"] = true;
    return aus;
}

std::optional<std::string> bedienen_pruefen(const std::string& lauf) {
    if (not_aus.load())
        return std::string("Not-Aus in der App ist gedrückt.");
    std::lock_guard l(bedien_lauf.mutex);
    if (!lauf.empty() && lauf == bedien_lauf.lauf && bedien_lauf.zustand == "laeuft")
        return std::nullopt;
    return std::string("Lauf ist nicht freigegeben.");
}

void bedien_lauf_leeren() {
    std::lock_guard l(bedien_lauf.mutex);
    bedien_lauf.lauf.clear();
    bedien_lauf.zustand.clear();
}

json monitore_liste() {
    json liste = json::array();
    auto monitore = geraet::monitore_lesen();
    if (auto* l = std::get_if<std::vector<geraet::MonitorInfo>>(&monitore))
        for (const auto& m : *l)
            liste.push_back(geraet::monitor_json(m));
    return liste;
}

Ergebnis bildschirm_foto(const json& nachricht) {
    // The asked area; else the monitor on which the app's window stands; else the whole screen.
    std::optional<geraet::Bereich> bereich;
    // An area of width or height 0 asks for nothing to photograph: it counts as no area.
    if (nachricht.is_object() && nachricht.contains("bereich")) {
        const json& b = nachricht["bereich"];
        bereich = geraet::bereich_lesen(b);
        if (bereich && !(b[2].is_number_integer() && b[2].get<int64_t>() >= 1 && b[3].is_number_integer() &&
                         b[3].get<int64_t>() >= 1))
            bereich.reset();
    }
    if (!bereich)
        if (const auto m = desktop::main::monitor_holen(); m.breite > 0 && m.hoehe > 0)
            bereich = geraet::Bereich{m.links, m.oben, static_cast<uint32_t>(m.breite),
                                      static_cast<uint32_t>(m.hoehe)};
    auto foto = geraet::bildschirm_aufnehmen(bereich);
    if (auto* f = std::get_if<std::string>(&foto))
        return *f;
    auto& f = std::get<geraet::Foto>(foto);
    return json{{"bereich", geraet::bereich_json(f.bereich)}, {"png", basis::base64(f.png)}};
}

Ergebnis erweiterung_weiterreichen(const json& objekt, uint64_t sekunden) {
    const std::string koerper = objekt.dump(-1, ' ', false, json::error_handler_t::replace);
    // The local server knows the app by the install's secret in this header; the relay never
    // leaves this PC, so no proxy of the environment may carry it.
    http::Anfrage anfrage{
        "http://" + desktop::main::lokale_adresse() + "/api/v1/erweiterung/relay",
        {"x-zelta-app: " + ordner::app_geheimnis().value_or(""), "content-type: application/json"},
        &koerper,
        static_cast<long>(std::clamp<uint64_t>(sekunden, 1, 86400)),
        false,
        64u << 20};
    anfrage.ohne_proxy = true;
    const auto a = http::ausfuehren(anfrage);
    if (!a.verbunden)
        return "Der lokale Server der Zelta-App antwortet nicht: " + a.fehler;
    if (a.status < 200 || a.status > 299)
        return "Der lokale Server der Zelta-App lehnt ab (" + std::to_string(a.status) + ").";
    json wert = json::parse(a.koerper, nullptr, false);
    if (wert.is_discarded())
        return std::string("Antwort des lokalen Servers unlesbar: kein JSON");
    return wert;
}

std::optional<json> befehl_ausfuehren(const json& nachricht) {
    if (!nachricht.is_object() || !nachricht.contains("typ") || !nachricht["typ"].is_string())
        return std::nullopt;
    const std::string typ = nachricht["typ"].get<std::string>();
    const json id = feld_oder_null(nachricht, "id");
    const std::string lauf = felder::text(nachricht, "lauf");

    if (typ == "ki.stand")
        return ki_stand_antwort(id);
    if (typ == "pc.lesen" || typ == "pc.liste" || typ == "pc.suchen")
        return antwort_bauen(id, pc_dateien::befehl_ausfuehren(typ, nachricht));
    if (typ == "lauf.start") {
        lauf_pc::lauf_starten(lauf);
        return std::nullopt;
    }
    if (typ == "lauf.ende") {
        lauf_beenden(lauf);
        return std::nullopt;
    }
    if (typ == "lauf.liste") {
        std::vector<std::string> laeufe;
        if (auto it = nachricht.find("laeufe"); it != nachricht.end() && it->is_array())
            for (const auto& e : *it)
                if (e.is_string())
                    laeufe.push_back(e.get<std::string>());
        laeufe_abgleichen(laeufe);
        return std::nullopt;
    }
    if (typ == "lauf.werkzeug")
        return lauf_pc::ergebnis_melden(id, lauf_pc::werkzeug_befehl(nachricht));
    if (typ == "bedienen.lauf") {
        const std::string zustand = felder::text(nachricht, "zustand");
        // The emergency stop stays pressed: only the person at the PC releases it in the app window,
        // never an announcement of the server.
        std::lock_guard l(bedien_lauf.mutex);
        bedien_lauf.lauf = lauf;
        bedien_lauf.zustand = zustand;
        return std::nullopt;
    }
    if (typ == "bedienen.foto") {
        if (auto f = bedienen_pruefen(lauf))
            return antwort_bauen(id, *f);
        return antwort_bauen(id, bildschirm_foto(nachricht));
    }
    if (typ == "bedienen.aktion") {
        if (auto f = bedienen_pruefen(lauf))
            return antwort_bauen(id, *f);
        const json aktion = nachricht.contains("aktion") ? nachricht["aktion"] : json(nullptr);
        auto ergebnis = geraet::aktion_ausfuehren(aktion);
        if (auto* f = std::get_if<std::string>(&ergebnis))
            return antwort_bauen(id, *f);
        return antwort_bauen(id, std::get<json>(std::move(ergebnis)));
    }
    if (typ == "engine.anfrage") {
        engine_api::anfrage_weiterleiten(nachricht, senden);
        return std::nullopt;
    }
    if (typ == "engine.abbruch") {
        engine_api::abbrechen(felder::text(nachricht, "id"));
        return std::nullopt;
    }
    if (typ == "browser.status") {
        auto antwort = erweiterung_weiterreichen(json{{"status", true}}, 3);
        if (auto* f = std::get_if<std::string>(&antwort))
            return antwort_bauen(id, json{{"fehler", *f}, {"zustand", "fehler"}});
        const json& a = std::get<json>(antwort);
        return antwort_bauen(id, json{{"browser", feld_oder_null(a, "browser")},
                                      {"fehler", feld_oder_null(a, "fehler")},
                                      {"version", feld_oder_null(a, "version")},
                                      {"zustand", feld_oder_null(a, "zustand")}});
    }
    if (typ == "browser.befehl") {
        if (not_aus.load())
            return antwort_bauen(id, std::string("Not-Aus in der App ist gedrückt."));
        auto antwort = erweiterung_weiterreichen(json{{"befehl", feld_oder_null(nachricht, "befehl")}}, 45);
        if (auto* f = std::get_if<std::string>(&antwort))
            return antwort_bauen(id, *f);
        const json& a = std::get<json>(antwort);
        if (a.is_object() && a.contains("ok") && a["ok"] == json(true))
            return antwort_bauen(id, json{{"ergebnis", feld_oder_null(a, "ergebnis")}});
        if (a.is_object() && a.contains("fehler") && a["fehler"].is_string())
            return antwort_bauen(id, a["fehler"].get<std::string>());
        return antwort_bauen(id, std::string("Fehler in der Browser-Erweiterung"));
    }
    if (typ == "lokale_engine.herunterladen") {
        // The effect shows in the next local engine state report; no answer goes back.
        const std::string modell = felder::text(nachricht, "modell");
        lokale_engine::herunterladen_starten(modell.empty() ? std::nullopt : std::optional(modell));
        return std::nullopt;
    }
    if (typ == "lokale_engine.abbrechen") {
        lokale_engine::DOWNLOAD_ABBRECHEN.store(true);
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace desktop::bruecke
