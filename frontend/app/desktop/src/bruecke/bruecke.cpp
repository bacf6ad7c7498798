// The device bridge's services as far as the desktop start and the main window use them.
#include "bruecke/bruecke.hpp"

#include "bruecke/link.hpp"
#include "engine_api/status.hpp"
#include "heimnetz/heimnetz.hpp"
#include "lauf_pc/lauf_pc.hpp"
#include "lokale_engine/stand.hpp"
#include "main/frage.hpp"
#include "pc_dateien/pc_dateien.hpp"

#include <thread>

namespace bruecke {

std::string ki_stand_abgleichen() {
    auto a = desktop::ki_stand::aktualisieren();
    if (auto* f = std::get_if<std::string>(&a))
        return *f;
    if (std::holds_alternative<desktop::ki_stand::KeinCheckout>(a))
        return "kein Git-Checkout zelta-os im workspace";
    return "Stand " + std::get<desktop::ki_stand::KiStandErgebnis>(a).commit;
}

void heimnetz_verbindung() {
    desktop::heimnetz::abholschleife();
    // Without an HTTP client no job is ever fetched; the thread stays so its start need not care.
    while (true)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

void dienste_starten() {
    desktop::lokale_engine::stand_faden_starten();
    std::thread(desktop::bruecke::verbindung_halten).detach();
    std::thread(desktop::engine_api::status_schleife, desktop::bruecke::ist_verbunden,
                desktop::bruecke::engine_verfuegbar, desktop::bruecke::senden)
        .detach();
}

} // namespace bruecke

namespace pc_dateien {

nlohmann::json stand() {
    return desktop::pc_dateien::oberflaeche_stand();
}

} // namespace pc_dateien

namespace lauf_pc {

FreigabeErgebnis freigabe_fragen(const FreigabeFrage& frage) {
    const std::string a =
        desktop::main::freigabe_fragen_mit(frage.id, frage.befehl, frage.art, frage.sekunden);
    if (a == "erlaubt")
        return FreigabeErgebnis::ja;
    if (a == "immer")
        return FreigabeErgebnis::immer;
    if (a == "zeit")
        return FreigabeErgebnis::zeit;
    return FreigabeErgebnis::nein;
}

} // namespace lauf_pc

namespace desktop::lauf_pc {

size_t laeufe_anzahl() {
    return angemeldete().size();
}

void lauf_anmelden(const std::string& id) {
    lauf_starten(id);
}

void lauf_abmelden(const std::string& id) {
    desktop::bruecke::lauf_beenden(id);
}

} // namespace desktop::lauf_pc
