// The device bridge's services as far as the desktop start and the main window use them. The link to
// the server itself and the engine reports are started by the bridge's own threads.
#include "bruecke/bruecke.hpp"

#include "main/ereignis.hpp"
#include "main/seiten.hpp"
#include "ordner.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

nlohmann::json json_datei(const fs::path& datei) {
    std::ifstream ein(datei);
    if (!ein)
        return nlohmann::json::object();
    std::stringstream text;
    text << ein.rdbuf();
    auto wert = nlohmann::json::parse(text.str(), nullptr, false);
    return wert.is_discarded() ? nlohmann::json::object() : wert;
}

} // namespace

namespace bruecke {

std::string ki_stand_abgleichen() {
    const char* quelle = std::getenv("ZELTA_KI_QUELLE");
    if (!quelle || !*quelle)
        return "keine Engine-Quelle eingestellt";
    std::string stand;
    if (const char* s = std::getenv("ZELTA_KI_STAND"); s && *s)
        stand = s;
    else {
        std::ifstream ein(ordner::app_ordner() / "ki-stand.txt");
        std::getline(ein, stand);
    }
    if (stand.empty())
        return "kein Engine-Stand genannt";
    return "Abgleich der Engine-Quelle auf " + stand + " ist noch nicht verfügbar";
}

void heimnetz_verbindung() {
    // The settings are read every 3 s so that a pairing from the page takes effect without a restart;
    // the link itself comes with the home-network relay.
    while (true) {
        (void)json_datei(ordner::app_ordner() / "heimnetz.json");
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }
}

void dienste_starten() {
    // The bridge connection thread and the engine reports are started by the bridge link; nothing of
    // them is part of this build yet.
}

} // namespace bruecke

namespace pc_dateien {

nlohmann::json stand() {
    const auto datei = json_datei(ordner::app_ordner() / "pc-freigaben.json");
    nlohmann::json freigaben = nlohmann::json::array();
    if (datei.is_object() && datei.contains("freigaben") && datei["freigaben"].is_array())
        freigaben = datei["freigaben"];
    else if (datei.is_array())
        freigaben = datei;
    return {{"freigaben", freigaben}};
}

} // namespace pc_dateien

namespace lauf_pc {

FreigabeErgebnis freigabe_fragen(const FreigabeFrage& frage) {
    using desktop::main::Antwort;
    const auto proxy = desktop::main::proxy_holen();
    if (!proxy)
        return FreigabeErgebnis::nein;
    desktop::main::freigabe_stellen(frage.id, frage.art);
    const auto skript = [&](const char* zustand, int64_t rest) {
        desktop::main::AppEreignis e{desktop::main::Art::Skript};
        e.text = desktop::main::freigabe_skript(frage.id, frage.befehl, frage.art, zustand, rest);
        e.welt = desktop::main::FREIGABE_WELT;
        proxy->senden(std::move(e));
    };
    proxy->senden({desktop::main::Art::Zeigen});
    skript("offen", frage.sekunden);
    const auto ende = std::chrono::steady_clock::now() + std::chrono::seconds(frage.sekunden);
    std::optional<Antwort> antwort;
    while (!(antwort = desktop::main::freigabe_antwort_lesen(frage.id)) &&
           std::chrono::steady_clock::now() < ende)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    desktop::main::freigabe_leeren();
    FreigabeErgebnis ergebnis = FreigabeErgebnis::zeit;
    const char* zustand = "zeit";
    if (antwort == Antwort::ja) {
        ergebnis = FreigabeErgebnis::ja;
        zustand = "erlaubt";
    } else if (antwort == Antwort::immer) {
        ergebnis = FreigabeErgebnis::immer;
        zustand = "immer";
    } else if (antwort == Antwort::nein) {
        ergebnis = FreigabeErgebnis::nein;
        zustand = "abgelehnt";
    }
    skript(zustand, 0);
    return ergebnis;
}

} // namespace lauf_pc

namespace desktop::lauf_pc {

namespace {
std::mutex laeufe_sperre;
std::set<std::string> laeufe;
} // namespace

size_t laeufe_anzahl() {
    std::lock_guard sperre(laeufe_sperre);
    return laeufe.size();
}

void lauf_anmelden(const std::string& id) {
    std::lock_guard sperre(laeufe_sperre);
    laeufe.insert(id);
}

void lauf_abmelden(const std::string& id) {
    std::lock_guard sperre(laeufe_sperre);
    laeufe.erase(id);
}

} // namespace desktop::lauf_pc
