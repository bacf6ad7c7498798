#include "engine_api/dienst.hpp"

#include "bruecke/bruecke.hpp"
#include "engine_api/api.hpp"
#include "engine_api/start.hpp"
#include "engine_kern/ki_ordner.hpp"
#include "utf8.hpp"

#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

namespace desktop::engine_api {

std::atomic<bool> KI_STOPP{false};
std::atomic<bool> KI_DIENST_GESTARTET{false};
std::atomic<uint32_t> KI_NEUSTARTS{0};

namespace {

constexpr std::chrono::milliseconds PRUEFGRENZE{300};

std::mutex EINZELKARTE_SPERRE;

bool vorhanden(const std::filesystem::path& p) {
    std::error_code f;
    return std::filesystem::exists(p, f);
}

} // namespace

bool warten_bis_bereit(const std::string& adresse) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        if (antwortet(adresse, PRUEFGRENZE))
            return true;
        // The end step has killed what might still come up.
        if (KI_STOPP)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
}

DienstStart dienst_starten(const std::string& adresse, const std::filesystem::path& ki) {
    if (antwortet(adresse, PRUEFGRENZE))
        return NichtsZuTun{};
    if (!vorhanden(ki / "lader" / "api-dienst.cjs"))
        return NichtsZuTun{};
    auto kind = kind_starten(ki, {"lader/api-dienst.cjs"});
    if (auto* fehler = std::get_if<std::string>(&kind))
        return *fehler;
    if (!warten_bis_bereit(adresse))
        return std::string("Engine antwortet nicht.");
    return std::get<KiKind>(kind);
}

std::optional<std::string> dienste_starten() {
    if (bibliothek_gewaehlt() || !ki_eingeschaltet() || KI_DIENST_GESTARTET.exchange(true))
        return std::nullopt;
    KI_STOPP = false;
    (void)::bruecke::ki_stand_abgleichen();
    const std::filesystem::path ki = ki_ordner();
    const std::filesystem::path skript = ki / "lader" / "api-dienst.cjs";
    if (!vorhanden(skript)) {
        KI_DIENST_GESTARTET = false;
        return "KI-Ordner unvollstaendig: " + skript.string();
    }
    // A started child runs on inside the list; only an error is kept.
    std::optional<std::string> ergebnis;
    const DienstStart start = dienst_starten(dienst_adresse(), ki);
    if (auto* fehler = std::get_if<std::string>(&start))
        ergebnis = *fehler;
    if (vorhanden(ki / "lader" / "ram-waechter.cjs")) {
        auto waechter = kind_starten(ki, {"lader/ram-waechter.cjs", "--lauf"});
        if (auto* fehler = std::get_if<std::string>(&waechter))
            std::fprintf(stderr, "ki: RAM-Waechter: %s\n", fehler->c_str());
    }
    std::thread([ki] { neustart_waechter(ki); }).detach();
    return ergebnis;
}

void neustart_waechter(std::filesystem::path ki, std::chrono::milliseconds takt) {
    int fehlschlaege = 0;
    while (true) {
        if (KI_STOPP)
            return;
        std::this_thread::sleep_for(takt);
        if (KI_STOPP)
            return;
        if (antwortet(dienst_adresse(), PRUEFGRENZE)) {
            fehlschlaege = 0;
            continue;
        }
        ++fehlschlaege;
        if (fehlschlaege < 2 || KI_NEUSTARTS.load() > 4)
            continue;
        ++KI_NEUSTARTS;
        const DienstStart start = dienst_starten(dienst_adresse(), ki);
        if (auto* fehler = std::get_if<std::string>(&start))
            std::fprintf(stderr, "ki: API-Dienst Neustart: %s\n", fehler->c_str());
        fehlschlaege = 0;
    }
}

void einzelkarte_sichern(const std::string& adresse) {
    if (!ki_eingeschaltet() || KI_STOPP)
        return;
    if (antwortet(adresse, PRUEFGRENZE))
        return;
    const size_t doppelpunkt = adresse.find(':');
    if (doppelpunkt == std::string::npos || adresse.substr(0, doppelpunkt) != "127.0.0.1")
        return;
    const std::string port = adresse.substr(doppelpunkt + 1);
    std::lock_guard sperre(EINZELKARTE_SPERRE);
    if (antwortet(adresse, PRUEFGRENZE))
        return;
    const std::filesystem::path ki = ki_ordner();
    const std::filesystem::path schluessel = schluessel_ordner() / "api.txt";
    if (!vorhanden(ki / "lader" / "einzelkarte-api.cjs") || !vorhanden(schluessel))
        return;
    auto kind =
        kind_starten(ki, {"lader/einzelkarte-api.cjs", "--port", port, "--host", "127.0.0.1", "--schluessel",
                          engine::utf8::ersetzen(schluessel.string()), "--ctx", "16384", "--abstand", "60"});
    if (auto* fehler = std::get_if<std::string>(&kind)) {
        std::fprintf(stderr, "ki: Einzelkarten-API: %s\n", fehler->c_str());
        return;
    }
    (void)warten_bis_bereit(adresse);
}

} // namespace desktop::engine_api

namespace desktop::main {

void ki_beenden() {
    using namespace desktop::engine_api;
    if (!KI_DIENST_GESTARTET && !ki_job_vorhanden())
        return;
    KI_STOPP = true;
    const std::filesystem::path pause = moe_pause_datei();
    std::error_code f;
    if (pause.has_parent_path())
        std::filesystem::create_directories(pause.parent_path(), f);
    const auto jetzt = std::chrono::system_clock::now().time_since_epoch();
    const long long sekunden =
        jetzt.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(jetzt).count();
    {
        std::ofstream aus(pause, std::ios::binary | std::ios::trunc);
        aus << "App beendet " << sekunden << "\n";
    }
    ki_job_schliessen();
    KI_DIENST_GESTARTET = false;
}

} // namespace desktop::main
