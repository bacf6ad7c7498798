// Uninstall: removes what the registration created, then leaves the deletion of the program folder to
// a copy of the program in the temporary folder, which waits for the uninstalling process to end.
// Only the program folder goes; the data, workspace, models and tools beside it stay.
#include "einrichten/einrichten.hpp"

#include "datei_schritt.hpp"
#include "geraet.hpp"
#include "ordner.hpp"
#include "win/win.hpp"
#include "win32/bekannte_ordner.hpp"

#include <charconv>
#include <cstdio>
#include <thread>

#include <fmt/format.h>
#include <unistd.h>

namespace desktop::einrichten {

namespace fs = std::filesystem;

namespace {

// The process id of the remover's command line: decimal digits with an optional leading "+", at
// most 32 bits.
std::optional<uint32_t> pid_lesen(std::string_view text) {
    if (text.starts_with("+"))
        text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    uint32_t wert = 0;
    auto [ende, fehler] = std::from_chars(text.data(), text.data() + text.size(), wert);
    if (fehler != std::errc() || ende != text.data() + text.size())
        return std::nullopt;
    return wert;
}

int abbrechen(bool still, const std::string& grund) {
    if (still)
        std::fputs(fmt::format("Deinstallation nicht möglich: {}\n", grund).c_str(), stderr);
    return 1;
}

} // namespace

int deinstallieren_modus(const std::vector<std::string>& argumente) {
    bool still = false;
    for (size_t i = 1; i < argumente.size(); ++i)
        still = still || argumente[i] == "--still";
    autostart_setzen(false);
    for (auto welcher : {win::BekannterOrdner::programme, win::BekannterOrdner::desktop})
        if (auto ordner = win::bekannter_ordner(welcher))
            geraet::datei::entfernen(*ordner / "zelta-os.desktop");
    win::reg_schluessel_loeschen(win::Hive::aktueller_benutzer,
                                 fmt::format("{}\\Zelta OS", win::UNINSTALL_SCHLUESSEL));
    // Only a program folder is handed to the remover: the one the program runs from when that is a
    // folder "Programm" holding zelta-os, else the install folder's.
    fs::path g = ordner::install_ordner() / "Programm";
    if (auto f = ordner::programm_ordner();
        f && f->filename() == "Programm" && geraet::datei::vorhanden(*f / "zelta-os"))
        g = *f;
    fs::path zwischen = ordner::zwischen_ordner();
    std::error_code f;
    fs::create_directories(zwischen, f);
    const fs::path r = zwischen / "zelta-os-entfernen";
    auto programm = win32::programm_datei();
    if (!programm)
        return abbrechen(still, "Programmpfad nicht lesbar");
    // A remover of an earlier uninstall may still run from that name: the copy replaces the name,
    // not the running file.
    geraet::datei::entfernen(r);
    if (auto k = geraet::datei::datei_kopieren(*programm, r))
        return abbrechen(still, fmt::format("{}: {}", r.string(), k.message()));
    basis::ProzessAuftrag befehl = geraet::befehl_neu(r.string());
    befehl.argumente = {"--ordner-entfernen", g.string(), std::to_string(::getpid())};
    auto gestartet = geraet::befehl_starten(befehl);
    if (auto* fehler = std::get_if<std::error_code>(&gestartet))
        return abbrechen(still, fmt::format("{}: {}", r.string(), fehler->message()));
    return 0;
}

int ordner_entfernen_modus(const std::vector<std::string>& a) {
    if (a.size() < 2)
        return 0;
    auto pid = pid_lesen(a[1]);
    if (!pid)
        return 0;
    const fs::path g = a[0];
    if (!geraet::datei::vorhanden(g / "zelta-os") && !geraet::datei::vorhanden(g / "zelta-os.alt"))
        return 0;
    // A folder that holds the app's data is never deleted, whatever program files lie in it.
    for (const char* daten : {"daten", "live", "workspace"})
        if (geraet::datei::vorhanden(g / daten))
            return 0;
    if (*pid > 0 && *pid <= static_cast<uint32_t>(std::numeric_limits<pid_t>::max()))
        win::prozess_warten(static_cast<pid_t>(*pid), std::chrono::seconds(30));
    for (int versuch = 1; versuch <= 10; ++versuch) {
        if (!geraet::datei::alles_entfernen(g) || !geraet::datei::vorhanden(g))
            break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return 0;
}

} // namespace desktop::einrichten
