// The built-in shell mode of the program's own executable: "--sh -c <befehl>" or "--sh <datei>".
// The tools start their commands through it, so no system shell is needed. The run takes the
// account's shell rules from its environment and ends every process it started when it ends.
#include "eigen_git/mod.hpp"
#include "eigen_sh/mod.hpp"
#include "kontrolle/kontrolle.hpp"
#include "lib/lib.hpp"
#include "programm/programm.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace programm {

namespace {

// The account's shell rules, handed in by the tools as a JSON list of patterns; taken out of the
// environment so the programs of the run do not see them.
std::shared_ptr<const eigen_sh::BefehlPruefung> regel_pruefung() {
    const char* text = std::getenv("ZELTA_SHELL_VERBOTE");
    if (!text)
        return nullptr;
    auto liste = nlohmann::json::parse(text, nullptr, false);
    ::unsetenv("ZELTA_SHELL_VERBOTE");
    std::vector<std::string> muster;
    if (liste.is_array())
        for (const auto& m : liste)
            if (m.is_string())
                muster.push_back(m.get<std::string>());
    if (muster.empty())
        return nullptr;
    return std::make_shared<const eigen_sh::BefehlPruefung>(
        [muster = std::move(muster)](const std::vector<std::string>& woerter) -> std::optional<std::string> {
            if (auto m = kontrolle::shell_verbot_finden(muster, woerter))
                return "Durch Regel verboten: " + *m;
            return std::nullopt;
        });
}

int skript_laufen(const std::vector<std::string>& argumente) {
    const size_t n = argumente.size();
    if (n == 2 || (argumente[2] == "-c" && n == 3)) {
        std::fputs("Aufruf: --sh -c <befehl>\n", stderr);
        return 2;
    }
    std::string skript;
    if (argumente[2] == "-c") {
        skript = argumente[3];
    } else {
        auto bytes = lib::datei_lesen(argumente[2]);
        if (!bytes) {
            const std::error_code ec(errno, std::generic_category());
            lib::alles_schreiben(2, "sh: " + argumente[2] + ": " + eigen_sh::fehler_text(ec) + "\n");
            return 127;
        }
        skript = eigen_sh::text_aus_bytes(*bytes);
    }
    eigen_sh::ShellOptionen optionen;
    if (!::isatty(0)) {
        std::string eingabe;
        lib::alles_lesen(0, eingabe);
        optionen.eingabe = std::move(eingabe);
    } else {
        optionen.eingabe = std::string();
    }
    optionen.zeitlimit_s = 604800;
    optionen.pruefung = regel_pruefung();
    // git anywhere in the script is the built-in git, as a one-command git line of the tools is;
    // what it declines goes to a real git with hooks and helpers off.
    eigen_sh::eigenes_programm_setzen("git", [](eigen_sh::ShellZustand& z, const std::vector<std::string>& a,
                                                eigen_sh::ShellEingabe&, eigen_sh::Puffer& aus,
                                                eigen_sh::Puffer& err) {
        eigen_git::GitAusgabe g = eigen_git::git_befehl(a, z.ordner);
        aus += g.aus;
        err += g.err;
        return g.code;
    });
    std::error_code ec;
    std::filesystem::path ordner = std::filesystem::current_path(ec);
    if (ec)
        ordner = std::filesystem::temp_directory_path(ec);
    eigen_sh::ShellErgebnis e = eigen_sh::ausfuehren(skript, ordner, std::move(optionen));
    lib::alles_schreiben(1, e.ausgabe);
    lib::alles_schreiben(2, e.fehler);
    return e.code;
}

// A list of decimal process ids separated by blanks.
std::vector<pid_t> pids_lesen(const std::string& text) {
    std::vector<pid_t> aus;
    const char* p = text.data();
    const char* ende = p + text.size();
    while (p < ende) {
        pid_t pid = 0;
        auto r = std::from_chars(p, ende, pid);
        if (r.ec == std::errc() && pid > 0)
            aus.push_back(pid);
        p = r.ptr == p ? p + 1 : r.ptr;
    }
    return aus;
}

std::optional<std::string> proc_lesen(const std::string& pfad) {
    int fd = ::open(pfad.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    lib::alles_lesen(fd, text);
    ::close(fd);
    return text;
}

// The children of this (single-threaded) process: those it started and the orphans it took in.
// The kernel's list of them when it keeps one, else a look at every process's parent.
std::vector<pid_t> kinder() {
    const std::string ich = std::to_string(::getpid());
    if (auto liste = proc_lesen("/proc/" + ich + "/task/" + ich + "/children"))
        return pids_lesen(*liste);
    std::vector<pid_t> aus;
    DIR* d = ::opendir("/proc");
    if (!d)
        return aus;
    while (dirent* e = ::readdir(d)) {
        auto stat = proc_lesen("/proc/" + std::string(e->d_name) + "/stat");
        // "pid (name) state ppid ...": the name may hold blanks and parentheses, the last ")" ends it.
        size_t zu = stat ? stat->rfind(')') : std::string::npos;
        if (zu == std::string::npos || zu + 4 >= stat->size())
            continue;
        auto felder = pids_lesen(stat->substr(zu + 4));
        if (!felder.empty() && std::to_string(felder[0]) == ich)
            if (auto pid = pids_lesen(e->d_name); !pid.empty())
                aus.push_back(pid[0]);
    }
    ::closedir(d);
    return aus;
}

// Kills every child until none is left: an orphan of a killed child comes to this process (it is
// the subreaper of the run) and goes in the next round. The list may miss a child that is just
// being made, so the rounds go on until the kernel says there is none.
void nachkommen_beenden() {
    for (;;) {
        for (pid_t p : kinder())
            ::kill(p, SIGKILL);
        bool geerntet = false;
        pid_t w = 0;
        while ((w = ::waitpid(-1, nullptr, WNOHANG)) > 0)
            geerntet = true;
        if (w < 0 && errno == ECHILD)
            return;
        if (!geerntet)
            ::usleep(2000);
    }
}

// Watches the run: waits for the script's process while the caller lives, then ends what is left.
// Returns the exit code of the script, or 128 plus the signal that ended it.
int laeufe_bewachen(pid_t eltern, pid_t skript, const sigset_t& signale) {
    int code = -1;
    for (bool laeuft = true; laeuft;) {
        timespec takt{0, 200'000'000};
        int sig = ::sigtimedwait(&signale, nullptr, &takt);
        if (sig == SIGTERM || ::getppid() != eltern)
            break;
        for (;;) {
            int st = 0;
            pid_t w = ::waitpid(-1, &st, WNOHANG);
            if (w <= 0)
                break;
            if (w == skript) {
                code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                laeuft = false;
            }
        }
    }
    nachkommen_beenden();
    return code;
}

} // namespace

int sh_modus(const std::vector<std::string>& argumente) {
    // The caller ends this process and its group at a time limit; programs that left the group (a
    // new session, say) would live on. So the script runs in a grandchild, watched by a child in a
    // session of its own that outlives this process, takes in every orphan of the run and, when the
    // script ends or this process goes, kills whatever is left.
    const pid_t ich = ::getpid();
    sigset_t signale, alt;
    sigemptyset(&signale);
    sigaddset(&signale, SIGTERM);
    sigaddset(&signale, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &signale, &alt);
    pid_t waechter = ::fork();
    if (waechter < 0) {
        ::sigprocmask(SIG_SETMASK, &alt, nullptr);
        return skript_laufen(argumente);
    }
    if (waechter == 0) {
        ::setsid();
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        pid_t skript = ::getppid() == ich ? ::fork() : -1;
        if (skript == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::sigprocmask(SIG_SETMASK, &alt, nullptr);
            int code = skript_laufen(argumente);
            std::fflush(nullptr);
            std::_Exit(code);
        }
        // Only the script holds the caller's pipes: their end is the script's end.
        int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        for (int fd = 0; fd <= 2 && null >= 0; ++fd)
            ::dup2(null, fd);
        int code = skript > 0 ? laeufe_bewachen(ich, skript, signale) : 127;
        std::_Exit(code);
    }
    ::sigprocmask(SIG_SETMASK, &alt, nullptr);
    // The script's input and output pass through the grandchild; this process only waits.
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd <= 2 && null >= 0; ++fd)
        ::dup2(null, fd);
    int st = 0;
    while (::waitpid(waechter, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

} // namespace programm
