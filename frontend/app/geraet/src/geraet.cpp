#include "geraet.hpp"

#include "eigen_sh/mod.hpp"
#include "win32/registry.hpp"

#include <cerrno>
#include <cstring>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace geraet {

namespace {
// The shells of this system and their scripts: no program the device library starts is one.
bool ist_posix_shell(const std::string& programm) {
    std::string name = basis::ascii_klein(programm.substr(programm.find_last_of('/') + 1));
    return name == "sh" || name == "bash" || name == "dash" || name == "zsh" || name.ends_with(".sh");
}
} // namespace

basis::ProzessAuftrag befehl_neu(const std::string& programm) {
    basis::ProzessAuftrag befehl;
    befehl.programm = programm;
    if (eigen_sh::ist_windows_shell(programm) || ist_posix_shell(programm)) {
        std::string name = programm;
        for (char& c : name)
            if (c == '\\' || c == '/' || c == ':')
                c = '_';
        befehl.programm = "ZELTA-OS-startet-kein-" + name;
    }
    for (char** e = environ; e && *e; ++e)
        befehl.umgebung.emplace_back(*e);
    // What the user set with umgebung reaches every program started from here.
    befehl.umgebung = win32::umgebung_mit_benutzer(std::move(befehl.umgebung));
    return befehl;
}

std::variant<pid_t, std::error_code> befehl_starten(const basis::ProzessAuftrag& befehl) {
    std::vector<std::string> argumente{befehl.programm};
    argumente.insert(argumente.end(), befehl.argumente.begin(), befehl.argumente.end());
    std::vector<char*> argv, envp;
    for (auto& a : argumente)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> umgebung = befehl.umgebung;
    for (auto& u : umgebung)
        envp.push_back(u.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t aktionen;
    posix_spawn_file_actions_init(&aktionen);
    if (!befehl.ordner.empty())
        posix_spawn_file_actions_addchdir_np(&aktionen, befehl.ordner.c_str());
    posix_spawnattr_t attribute;
    posix_spawnattr_init(&attribute);
    // Default signal handling in the child, whatever this process ignores.
    sigset_t alle;
    sigfillset(&alle);
    posix_spawnattr_setsigdefault(&attribute, &alle);
    sigset_t keine;
    sigemptyset(&keine);
    posix_spawnattr_setsigmask(&attribute, &keine);
    posix_spawnattr_setflags(&attribute, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const bool mit_pfad = befehl.programm.find('/') != std::string::npos;
    const int fehler =
        mit_pfad
            ? posix_spawn(&pid, befehl.programm.c_str(), &aktionen, &attribute, argv.data(), envp.data())
            : posix_spawnp(&pid, befehl.programm.c_str(), &aktionen, &attribute, argv.data(), envp.data());
    posix_spawnattr_destroy(&attribute);
    posix_spawn_file_actions_destroy(&aktionen);
    if (fehler != 0)
        return std::error_code(fehler, std::generic_category());
    return pid;
}

bool ist_fremde_sitzung() {
    const char* test = std::getenv("ZELTA_GERAET_FREMD_TEST");
    if (test && std::string(test) == "ja")
        return true;
    if (test && std::string(test) == "nein")
        return false;
    const char* ssh = std::getenv("SSH_CONNECTION");
    if (ssh && *ssh)
        return true;
    return in_virtueller_maschine();
}

bool in_virtueller_maschine() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 31)))
        return false;
    __cpuid(0x40000000, a, b, c, d);
    char hersteller[13] = {};
    std::memcpy(hersteller, &b, 4);
    std::memcpy(hersteller + 4, &c, 4);
    std::memcpy(hersteller + 8, &d, 4);
    const std::string name(basis::trimmen(std::string_view(hersteller, std::strlen(hersteller))));
    return !name.empty() && name != "Microsoft Hv";
#else
    return false;
#endif
}

} // namespace geraet
