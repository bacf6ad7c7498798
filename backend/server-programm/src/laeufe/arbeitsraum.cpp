// The owner sets an account's workspace on the worker: the folders its runs see and the processor
// cores they may use. The setting is stored first; the core limit then goes to the VM host, and a
// refusal there is reported in the answer without undoing the setting.
#include "laeufe/laeufe.hpp"
#include "laeufe/lauf_vm.hpp"

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"
#include "verwaltung/verwaltung.hpp"
#include "werkzeuge/werkzeuge.hpp"
#include "zugang/zugang.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace lauf_vm {

namespace {

using nlohmann::json;

lib::TextFehler koerper_fehler(const std::string& text) {
    return lib::TextFehler(422, "Ungültiger JSON-Inhalt: " + text);
}

// The request body: `pfade` (texts or {"pfad", "schreiben"}; a folder is writable unless it says
// otherwise) and an optional whole `kerne`.
ArbeitsraumSetzen koerper_lesen(const json& koerper) {
    if (!koerper.is_object() || !koerper.contains("pfade"))
        throw koerper_fehler("„pfade“ fehlt.");
    const json& pfade = koerper["pfade"];
    if (!pfade.is_array())
        throw koerper_fehler("„pfade“: Liste erwartet.");
    ArbeitsraumSetzen s;
    for (const auto& e : pfade) {
        if (e.is_string()) {
            s.pfade.push_back({e.get<std::string>(), true});
            continue;
        }
        if (!e.is_object() || !e.contains("pfad") || !e["pfad"].is_string())
            throw koerper_fehler("„pfade“: Text oder {\"pfad\": …} erwartet.");
        const auto schreiben = e.find("schreiben");
        if (schreiben != e.end() && !schreiben->is_boolean() && !schreiben->is_null())
            throw koerper_fehler("„schreiben“: true oder false erwartet.");
        s.pfade.push_back({e["pfad"].get<std::string>(),
                           schreiben == e.end() || !schreiben->is_boolean() || schreiben->get<bool>()});
    }
    if (auto k = koerper.find("kerne"); k != koerper.end() && !k->is_null()) {
        if (!k->is_number_unsigned() || k->get<uint64_t>() > UINT32_MAX)
            throw koerper_fehler("„kerne“: ganze Zahl von 0 bis 4294967295 erwartet.");
        s.kerne = k->get<uint32_t>();
    }
    return s;
}

http::Antwort arbeitsraum_setzen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::staff_pruefen(anfrage, zustand);
    const std::string ziel = anfrage.param("id");
    const ArbeitsraumSetzen setzen = koerper_lesen(http::json_koerper(anfrage));
    if (!wer.konto.hauptnutzer)
        throw lib::fehler_verboten();
    ArbeitsraumSetzen gespeichert;
    {
        auto db = zustand.db();
        verwaltung::ziel_konto(db.verbindung(), ziel);
        auto ergebnis = arbeitsraum_speichern(db.verbindung(), ziel, setzen);
        if (auto* fehler = std::get_if<std::string>(&ergebnis))
            throw lib::fehler_ungueltig("arbeitsraum_ungueltig", *fehler);
        gespeichert = std::get<ArbeitsraumSetzen>(std::move(ergebnis));
        verwaltung::protokollieren(db.verbindung(), ziel, wer.konto.id, "arbeitsraum_gesetzt",
                                   fmt::format("{} Pfade, Kerne {}", gespeichert.pfade.size(),
                                               gespeichert.kerne.value_or(KERNE_STANDARD)),
                                   std::nullopt);
    }
    json antwort;
    {
        auto db = zustand.db();
        antwort = arbeitsraum_json(db.verbindung(), ziel);
    }
    if (auto fehler = kern_grenze_setzen(zustand, ziel, gespeichert.kerne.value_or(KERNE_STANDARD)))
        antwort["vm_fehler"] = *fehler;
    return http::Antwort::json(antwort);
}

// GET /api/v1/verwaltung/konten/{id}/arbeitsraum (staff).
http::Antwort arbeitsraum_zeigen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    sitzung::staff_pruefen(anfrage, zustand);
    const std::string ziel = anfrage.param("id");
    auto db = zustand.lesen();
    verwaltung::ziel_konto(db.verbindung(), ziel);
    return http::Antwort::json(arbeitsraum_json(db.verbindung(), ziel));
}

} // namespace

nlohmann::json arbeitsraum_json(SQLite::Database& verbindung, const std::string& konto_id) {
    const auto raum = werkzeuge::node::konto_arbeitsraum_lesen(verbindung, konto_id);
    json pfade = json::array();
    for (const auto& f : raum.freigaben)
        pfade.push_back({{"pfad", f.pfad}, {"schreiben", f.schreiben}});
    uint32_t kerne = KERNE_STANDARD;
    if (auto wert = db::einstellung_lesen(verbindung, werkzeuge::node::arbeitsraum_schluessel(konto_id))) {
        const auto gespeichert = json::parse(*wert, nullptr, false);
        if (gespeichert.is_object() && gespeichert.contains("kerne") &&
            gespeichert["kerne"].is_number_unsigned())
            kerne = gespeichert["kerne"].get<uint32_t>();
    }
    return {{"wurzel", raum.wurzel},
            {"pfade", std::move(pfade)},
            {"kerne", kerne},
            {"kerne_standard", KERNE_STANDARD},
            {"kerne_obergrenze", KERNE_OBERGRENZE}};
}

std::optional<std::string> kern_grenze_setzen(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                              uint32_t kerne) {
    const std::optional<VmEinstellungen> vm = bereite_vm(zustand);
    if (!vm)
        return std::nullopt;
    const std::string kennung = konto_schluessel(konto_id);
    if (kennung.empty())
        return std::string("Konto-Kennung ungültig.");
    auto r = werkzeuge::node::vm_ausfuehren(std::nullopt, *vm, {"kerne", kennung, std::to_string(kerne)},
                                            KERN_ZEITLIMIT_S);
    if (auto* fehler = std::get_if<std::string>(&r))
        return std::move(*fehler);
    const auto& aus = std::get<werkzeuge::node::SshErgebnis>(r);
    if (aus.code == 0)
        return std::nullopt;
    return fmt::format("VM-Host lehnt die Kern-Grenze ab ({}): {}", aus.code,
                       lib::trimmen_unicode(aus.fehlerausgabe));
}

http::Router arbeitsraum_routen() {
    http::Router r;
    r.route("GET", "/api/v1/verwaltung/konten/{id}/arbeitsraum", arbeitsraum_zeigen);
    r.route("PUT", "/api/v1/verwaltung/konten/{id}/arbeitsraum", arbeitsraum_setzen, {.blockierend = true});
    return r;
}

} // namespace lauf_vm
