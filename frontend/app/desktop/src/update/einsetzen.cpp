// Putting a verified package in place beside the running program: item folders and the program file
// are moved aside as fallbacks first, the new program is probe-started before it takes the running
// one's name, and a failure moves the fallbacks back. Also the restart and the leftovers at start.
#include "update/selbst.hpp"

#include "basis/basis.hpp"
#include "datei_schritt.hpp"
#include "einrichten/zip_datei.hpp"
#include "geraet.hpp"
#include "lib/lib.hpp"
#include "ordner.hpp"
#include "update/protokoll.hpp"
#include "werkzeug_katalog.hpp"
#include "win/win.hpp"
#include "win32/bekannte_ordner.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <unistd.h>

#include <fmt/format.h>

namespace desktop::update {

namespace fs = std::filesystem;
namespace datei = geraet::datei;

namespace {

// The name of the program file inside a package and beside the program.
constexpr std::string_view PROGRAMM_NAME = "zelta-os";
constexpr const char* STAGING = ".zelta-update";

fs::path start_pfad_lesen() {
    return win32::programm_datei().value_or(fs::path());
}

// Read once at load, before an update can rename the running file (the system then names the
// fallback as the program file).
const fs::path START_PFAD = start_pfad_lesen();

std::pair<std::string, std::string> stamm_und_endung(const fs::path& programm) {
    std::string name = programm.filename().string();
    size_t punkt = name.rfind('.');
    if (punkt == std::string::npos || punkt == 0)
        return {name, ""};
    return {name.substr(0, punkt), name.substr(punkt)};
}

// Up to five attempts, one pause after each failed one but the last.
std::error_code mit_versuchen(const std::function<std::error_code()>& schritt) {
    std::error_code f;
    for (int versuch = 1; versuch <= 5; ++versuch) {
        f = schritt();
        if (!f)
            return f;
        if (versuch < 5)
            datei::pausieren();
    }
    return f;
}

std::string text(const std::error_code& f) {
    return f.message();
}

} // namespace

fs::path programm_pfad() {
    return START_PFAD.empty() ? start_pfad_lesen() : START_PFAD;
}

fs::path neu_pfad(const fs::path& programm) {
    auto [stamm, endung] = stamm_und_endung(programm);
    return programm.parent_path() / fmt::format("{}.neu{}", stamm, endung);
}

fs::path alt_pfad(const fs::path& programm) {
    auto [stamm, endung] = stamm_und_endung(programm);
    return programm.parent_path() / fmt::format("{}.alt{}", stamm, endung);
}

Fehltext probe_starten(const fs::path& pfad, std::string_view version) {
    basis::ProzessAuftrag auftrag;
    auftrag.programm = pfad.string();
    auftrag.argumente = {"--probe"};
    auftrag.umgebung = basis::umgebung_uebernehmen({"PATH", "HOME", "LANG", "TMPDIR"});
    auftrag.fehler_fd = STDERR_FILENO;
    auftrag.zeitlimit = std::chrono::seconds(20);
    auftrag.behalten_max = 64 * 1024;
    basis::ProzessErgebnis r = basis::prozess_ausfuehren(auftrag);
    if (r.ende == basis::ProzessEnde::nicht_gestartet)
        return fmt::format("Probe-Start: {}", r.fehler.message());
    if (r.ende == basis::ProzessEnde::zeitlimit)
        return "Probe-Start haengt";
    // Output that is no UTF-8 text counts as empty.
    std::string ausgabe(lib::utf8_gueltig(r.ausgabe) ? basis::trimmen(r.ausgabe) : std::string_view());
    if (r.ende == basis::ProzessEnde::beendet && r.signal == 0 && r.exit_code == 0 &&
        ausgabe == fmt::format("zelta-os {}", version))
        return std::nullopt;
    return fmt::format("Probe-Start meldet „{}“", ausgabe);
}

Fehltext programm_tauschen(const fs::path& programm, std::string_view version, const fs::path& quelle) {
    fs::path neu = neu_pfad(programm), alt = alt_pfad(programm);
    if (auto f = datei::datei_kopieren(quelle, neu))
        return fmt::format("Schreiben: {}", text(f));
    std::error_code f;
    fs::permissions(neu,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    f);
    auto neu_weg = [&] { datei::entfernen(neu); };
    if (auto probe = probe_starten(neu, version)) {
        neu_weg();
        return probe;
    }
    const std::string alt_name = basis::ascii_klein(alt.filename().string());
    for (int versuch = 1; versuch <= 5; ++versuch) {
        f = datei::vorhanden(alt) ? datei::entfernen(alt) : std::error_code();
        if (!f)
            break;
        if (versuch < 5) {
            win::prozesse_beenden(alt_name);
            datei::pausieren();
        }
    }
    if (f) {
        neu_weg();
        return fmt::format("Alte Rueckweg-Datei ist belegt: {}", text(f));
    }
    if ((f = mit_versuchen([&] { return datei::umbenennen(programm, alt); }))) {
        neu_weg();
        return fmt::format("Alte Fassung beiseitelegen: {}", text(f));
    }
    if (!(f = mit_versuchen([&] { return datei::umbenennen(neu, programm); })))
        return std::nullopt;
    // The fallback stays where it is when it cannot be moved back: the next start restores it.
    mit_versuchen([&] { return datei::umbenennen(alt, programm); });
    neu_weg();
    protokoll_schreiben(fmt::format("Update zurueckgenommen: {}", text(f)));
    return fmt::format("Neue Fassung einsetzen: {}", text(f));
}

Fehltext einsetzen(std::string_view version, const fs::path& paket) {
    fs::path programm = programm_pfad();
    if (programm.empty())
        return "Programmpfad nicht lesbar";
    return einsetzen_bei(programm, version, paket);
}

Fehltext einsetzen_bei(const fs::path& programm, std::string_view version, const fs::path& paket) {
    std::string kopf(2, '\0');
    {
        std::ifstream ein(paket, std::ios::binary);
        if (!ein)
            return fmt::format("{}: nicht lesbar", paket.string());
        ein.read(kopf.data(), 2);
        kopf.resize(static_cast<size_t>(ein.gcount()));
    }
    if (kopf != "PK")
        return programm_tauschen(programm, version, paket);

    fs::path d = programm.parent_path();
    if (d.empty())
        return "exe ohne Ordner";
    fs::path staging = d / STAGING;
    datei::alles_entfernen(staging);
    std::error_code f;
    fs::create_directories(staging, f);
    if (f)
        return text(f);
    auto staging_weg = [&] { datei::alles_entfernen(staging); };
    {
        einrichten::Abbild abbild(paket);
        std::string fehler = abbild.fehler();
        if (abbild.offen()) {
            auto entpackt = werkzeug_katalog::zip_entpacken(abbild.daten(), staging);
            if (entpackt.index() == 1)
                fehler = std::get<1>(entpackt);
        }
        if (!fehler.empty()) {
            staging_weg();
            return fmt::format("Entpacken: {}", fehler);
        }
    }
    fs::path neues_programm = staging / PROGRAMM_NAME;
    if (fs::symlink_status(neues_programm, f).type() != fs::file_type::regular) {
        staging_weg();
        return fmt::format("Im Paket fehlt {}", PROGRAMM_NAME);
    }
    std::vector<std::pair<fs::path, fs::path>> rueckweg;
    auto zuruecknehmen = [&] {
        for (auto it = rueckweg.rbegin(); it != rueckweg.rend(); ++it) {
            datei::alles_entfernen(it->first);
            datei::umbenennen(it->second, it->first);
        }
    };
    for (const char* name : {"oberflaeche", "design-tokens", "werkzeuge-paket"}) {
        fs::path quelle = staging / name;
        if (!datei::vorhanden(quelle))
            continue;
        fs::path ziel = d / name;
        fs::path alt = d / (std::string(name) + ".alt");
        datei::alles_entfernen(alt);
        if (datei::vorhanden(ziel)) {
            if ((f = mit_versuchen([&] { return datei::umbenennen(ziel, alt); }))) {
                zuruecknehmen();
                staging_weg();
                return fmt::format("{} beiseitelegen: {}", ziel.string(), text(f));
            }
        }
        rueckweg.emplace_back(ziel, alt);
        if ((f = mit_versuchen([&] { return datei::umbenennen(quelle, ziel); }))) {
            zuruecknehmen();
            staging_weg();
            return fmt::format("{} einsetzen: {}", ziel.string(), text(f));
        }
    }
    if (auto tausch = programm_tauschen(programm, version, neues_programm)) {
        zuruecknehmen();
        staging_weg();
        return tausch;
    }
    staging_weg();
    werkzeug_katalog::busybox_entfernen(d, ordner::werkzeug_ordner());
    datei::entfernen(d / "busybox.alt");
    return std::nullopt;
}

std::vector<std::string> neustart_argumente(const std::vector<std::string>& argumente, int pid) {
    std::vector<std::string> neu;
    for (size_t i = 0; i < argumente.size(); ++i) {
        if (argumente[i] == "--nach-update") {
            ++i;
            continue;
        }
        neu.push_back(argumente[i]);
    }
    neu.push_back("--nach-update");
    neu.push_back(std::to_string(pid));
    return neu;
}

void neu_starten(const std::vector<std::string>& argumente) {
    fs::path programm = programm_pfad();
    if (programm.empty())
        return;
    basis::ProzessAuftrag befehl = geraet::befehl_neu(programm.string());
    befehl.argumente = neustart_argumente(argumente, static_cast<int>(::getpid()));
    std::erase_if(befehl.umgebung, [](const std::string& e) { return e.starts_with("ZELTA_NACH_UPDATE="); });
    befehl.umgebung.emplace_back("ZELTA_NACH_UPDATE=1");
    geraet::befehl_starten(befehl);
}

void neu_starten() {
    // The app's own arguments, as the system keeps them for this process.
    std::ifstream ein("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> argumente;
    for (std::string teil; std::getline(ein, teil, '\0');)
        argumente.push_back(teil);
    if (!argumente.empty())
        argumente.erase(argumente.begin());
    neu_starten(argumente);
}

void reste_entfernen() {
    fs::path programm = programm_pfad();
    if (!programm.empty())
        reste_entfernen_bei(programm);
}

void reste_entfernen_bei(const fs::path& programm) {
    fs::path d = programm.parent_path();
    datei::entfernen(neu_pfad(programm));
    datei::alles_entfernen(d / STAGING);
    datei::entfernen(d / ".zelta-paket");
    // A swap whose move back failed left the program only at its fallback name: started from there
    // (or from its own name when the fallback lies beside it), the program takes its name back.
    std::string name = programm.filename().string();
    fs::path eigentlich = programm;
    if (name.ends_with(".alt"))
        eigentlich = d / name.substr(0, name.size() - 4);
    else if (size_t punkt = name.rfind(".alt."); punkt != std::string::npos && punkt + 5 + 0 <= name.size() &&
                                                 name.find('.', punkt + 5) == std::string::npos)
        eigentlich = d / (name.substr(0, punkt) + name.substr(punkt + 4));
    fs::path alt = alt_pfad(eigentlich);
    if (!datei::vorhanden(eigentlich) && datei::vorhanden(alt))
        datei::umbenennen(alt, eigentlich);
}

} // namespace desktop::update
