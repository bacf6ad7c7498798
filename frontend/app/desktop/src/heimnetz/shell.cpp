// The shell job of the home network: one command line in the built-in shell, for the device's owner,
// only while the PC's user has switched it on, below the work folder "zelta-arbeit". Every decision
// once the command is known goes to heimnetz-protokoll.log.
#include "heimnetz/auftrag.hpp"
#include "heimnetz/befehl.hpp"
#include "heimnetz/heimnetz.hpp"

#include "basis/basis.hpp"
#include "eigen_sh/mod.hpp"
#include "lib/lib.hpp"
#include "ordner.hpp"
#include "pc_dateien/pc_dateien.hpp"
#include "werkzeug_katalog.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace desktop::heimnetz {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr uint64_t ZEITLIMIT_S = 90;

bool ordner_erlaubt(const std::string& ordner) {
    if (ordner.starts_with('/') || ordner.starts_with('\\') || ordner.find(':') != std::string::npos)
        return false;
    size_t anfang = 0;
    for (size_t i = 0; i <= ordner.size(); ++i)
        if (i == ordner.size() || ordner[i] == '/' || ordner[i] == '\\') {
            if (ordner.compare(anfang, i - anfang, "..") == 0 && i - anfang == 2)
                return false;
            anfang = i + 1;
        }
    return true;
}

fs::path arbeitswurzel() {
    for (const char* name : {"HOME", "USERPROFILE"})
        if (auto wert = lib::umgebung_lesen(name))
            return fs::path(*wert) / "zelta-arbeit";
    return "zelta-arbeit";
}

} // namespace

Ausgang shell_ausfuehren(const json& auftrag) {
    const json einstellungen = einstellungen_lesen();
    const fs::path wurzel = arbeitswurzel();
    const fs::path protokoll = ordner::app_ordner() / "heimnetz-protokoll.log";
    auto eintragen = [&](const char* ausgang, const std::string& befehl, const std::string& text) {
        pc_dateien::protokoll_zeile(protokoll, ausgang, befehl, text);
    };

    auto befehl = lib::text_getrimmt(auftrag, "befehl");
    if (!befehl)
        return misserfolg("befehl fehlt");
    if (!wahr(auftrag, "owner")) {
        const std::string text = "Shell nur fuer den Owner dieses Geraets – abgewiesen.";
        eintragen("abgewiesen", *befehl, text);
        return misserfolg(text);
    }
    if (!wahr(einstellungen, "shell_an")) {
        const std::string text = "Shell ist auf diesem PC ausgeschaltet (Standard: aus).";
        eintragen("abgelehnt", *befehl, text);
        return misserfolg(text);
    }
    const bool lesend = ist_harmloser_befehl(*befehl);
    if (!lesend && !wahr(einstellungen, "shell_schreiben")) {
        const std::string text = "Schreibender Befehl ohne Freigabe am PC – abgelehnt.";
        eintragen("abgelehnt", *befehl, text);
        return misserfolg(text);
    }
    fs::path ordner = wurzel;
    if (auto unter = lib::text_getrimmt(auftrag, "ordner")) {
        if (!ordner_erlaubt(*unter)) {
            const std::string text =
                "ordner muss ein Unterordner von zelta-arbeit sein (kein .., kein absoluter Pfad).";
            eintragen("abgelehnt", *befehl, text);
            return misserfolg(text);
        }
        ordner /= *unter;
    }
    const char* einstufung = lesend ? "lesend" : "freigegeben";
    Ausgang ausgang;
    std::error_code fehler;
    fs::create_directories(ordner, fehler);
    if (fehler) {
        ausgang = misserfolg(fehler.message());
    } else {
        // The job's command sees what an agent's tool shell sees, not the app's own environment.
        eigen_sh::ShellOptionen optionen;
        optionen.umgebung = basis::umgebung_uebernehmen({"PATH", "HOME", "LANG", "TMPDIR"});
        optionen.zeitlimit_s = ZEITLIMIT_S;
        const auto e = werkzeug_katalog::shell_mit_werkzeugen(*befehl, ordner, std::move(optionen));
        const std::string ausgabe = utf8_ersetzt(e.ausgabe) + utf8_ersetzt(e.fehler);
        if (e.zeitlimit)
            ausgang = misserfolg(
                text_kuerzen(fmt::format("Zeitlimit ({} s) – abgebrochen.\n{}", ZEITLIMIT_S, ausgabe)));
        else
            ausgang = {e.code == 0, text_kuerzen(fmt::format("Exit {}\n{}", e.code, ausgabe))};
    }
    eintragen(ausgang.first ? "gelaufen" : "fehler", *befehl,
              fmt::format("{}: {}", einstufung, ausgang.second));
    return ausgang;
}

} // namespace desktop::heimnetz
