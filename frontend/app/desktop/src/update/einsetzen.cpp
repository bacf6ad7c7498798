// Putting a verified package in place beside the running program: item folders and the program file
// are moved aside as fallbacks first, the new program is probe-started before it takes the running
// one's name, and a failure moves the fallbacks back. Also the restart and the leftovers at start.
#include "update/selbst.hpp"

#include "basis/basis.hpp"
#include "datei_schritt.hpp"
#include "einrichten/zip_datei.hpp"
#include "update/protokoll.hpp"
#include "werkzeug_katalog.hpp"
#include "ordner.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <csignal>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace desktop::update {

namespace fs = std::filesystem;
namespace datei = geraet::datei;

namespace {

// The name of the program file inside a package and beside the program.
constexpr std::string_view PROGRAMM_NAME = "zelta-os";
constexpr const char* STAGING = ".zelta-update";

fs::path start_pfad_lesen() {
    std::error_code f;
    fs::path p = fs::read_symlink("/proc/self/exe", f);
    return f ? fs::path() : p;
}

// Read once at load, before an update can rename the running file.
const fs::path START_PFAD = start_pfad_lesen();

bool existiert(const fs::path& p) {
    std::error_code f;
    return fs::symlink_status(p, f).type() != fs::file_type::not_found && !f;
}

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

// Ends this user's processes that run from a program file of that name (a previous version may still
// run from its fallback file).
void prozesse_mit_namen_beenden(const std::string& name) {
    std::error_code f;
    uid_t ich = ::getuid();
    for (const auto& e : fs::directory_iterator("/proc", f)) {
        std::string pid = e.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (std::stol(pid) == ::getpid())
            continue;
        std::error_code g;
        fs::path exe = fs::read_symlink(e.path() / "exe", g);
        if (g)
            continue;
        std::string exe_name = exe.filename().string();
        const std::string geloescht = " (deleted)";
        if (exe_name.size() > geloescht.size() && exe_name.ends_with(geloescht))
            exe_name.resize(exe_name.size() - geloescht.size());
        struct stat st {};
        if (::stat(e.path().c_str(), &st) != 0 || st.st_uid != ich)
            continue;
        if (basis::ascii_klein(exe_name) == name)
            ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
    }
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
    std::string ausgabe(basis::trimmen(r.ausgabe));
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
    fs::permissions(neu, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec,
                    f);
    auto neu_weg = [&] { datei::entfernen(neu); };
    if (auto probe = probe_starten(neu, version)) {
        neu_weg();
        return probe;
    }
    const std::string alt_name = basis::ascii_klein(alt.filename().string());
    for (int versuch = 1; versuch <= 5; ++versuch) {
        f = existiert(alt) ? datei::entfernen(alt) : std::error_code();
        if (!f)
            break;
        if (versuch < 5) {
            prozesse_mit_namen_beenden(alt_name);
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
        if (!existiert(quelle))
            continue;
        fs::path ziel = d / name;
        fs::path alt = d / (std::string(name) + ".alt");
        datei::alles_entfernen(alt);
        if (existiert(ziel)) {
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
    std::vector<std::string> teile = neustart_argumente(argumente, static_cast<int>(::getpid()));
    std::vector<char*> argv;
    std::string name = programm.string();
    argv.push_back(name.data());
    for (auto& t : teile)
        argv.push_back(t.data());
    argv.push_back(nullptr);
    std::vector<std::string> umgebung;
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind("ZELTA_NACH_UPDATE=", 0) != 0)
            umgebung.emplace_back(*e);
    umgebung.emplace_back("ZELTA_NACH_UPDATE=1");
    std::vector<char*> envp;
    for (auto& u : umgebung)
        envp.push_back(u.data());
    envp.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    posix_spawn(&pid, name.c_str(), nullptr, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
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
    if (!existiert(eigentlich) && existiert(alt))
        datei::umbenennen(alt, eigentlich);
}

} // namespace desktop::update
