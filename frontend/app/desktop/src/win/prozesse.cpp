// Processes through /proc: a pidfd is opened before a process is checked, so the signal reaches the
// process that was checked even when its id is taken again meanwhile.
#include "win/win.hpp"

#include "ordner.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <poll.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace desktop::win {

namespace {

int pidfd_oeffnen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool pidfd_signal(int pidfd, int signal) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
}

// Waits on the pidfd; true when the process has ended.
bool pidfd_warten(int pidfd, std::chrono::milliseconds frist) {
    pollfd p{pidfd, POLLIN, 0};
    const auto ende = std::chrono::steady_clock::now() + frist;
    while (true) {
        const auto rest =
            std::chrono::duration_cast<std::chrono::milliseconds>(ende - std::chrono::steady_clock::now());
        const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(rest.count(), 0)));
        if (n > 0)
            return true;
        if (n == 0)
            return false;
        if (errno != EINTR)
            return false;
    }
}

std::vector<pid_t> alle_prozesse() {
    std::vector<pid_t> ergebnis;
    std::error_code fehler;
    for (fs::directory_iterator it("/proc", fehler), ende; !fehler && it != ende; it.increment(fehler)) {
        const std::string name = it->path().filename().string();
        if (name.empty() ||
            !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        ergebnis.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return ergebnis;
}

std::string klein(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Ends one checked process: opens its pidfd, asks `passt` (user and program checked after the open),
// signals and waits up to 5 s. True when it was signalled.
template <typename Passt> bool pruefen_und_beenden(pid_t pid, Passt passt) {
    const int pidfd = pidfd_oeffnen(pid);
    if (pidfd < 0)
        return false;
    bool beendet = false;
    if (passt() && pidfd_signal(pidfd, SIGKILL)) {
        pidfd_warten(pidfd, std::chrono::milliseconds(5000));
        beendet = true;
    }
    ::close(pidfd);
    return beendet;
}

} // namespace

std::optional<uint32_t> prozess_benutzer(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string zeile;
    while (std::getline(status, zeile)) {
        if (zeile.rfind("Uid:", 0) == 0) {
            try {
                return static_cast<uint32_t>(std::stoul(zeile.substr(4)));
            } catch (...) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

std::optional<fs::path> prozess_programm(pid_t pid) {
    std::error_code fehler;
    std::string pfad = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", fehler).string();
    if (fehler || pfad.empty())
        return std::nullopt;
    constexpr std::string_view geloescht = " (deleted)";
    if (pfad.size() > geloescht.size() &&
        pfad.compare(pfad.size() - geloescht.size(), geloescht.size(), geloescht) == 0)
        pfad.resize(pfad.size() - geloescht.size());
    return fs::path(pfad);
}

size_t prozesse_beenden(std::string_view name_klein) {
    const pid_t selbst = ::getpid();
    const auto benutzer = prozess_benutzer(selbst);
    if (!benutzer)
        return 0;
    size_t anzahl = 0;
    for (pid_t pid : alle_prozesse()) {
        if (pid == 0 || pid == selbst)
            continue;
        if (pruefen_und_beenden(pid, [&] {
                const auto programm = prozess_programm(pid);
                return programm && prozess_benutzer(pid) == benutzer &&
                       klein(programm->filename().string()) == name_klein;
            }))
            ++anzahl;
    }
    return anzahl;
}

void prozesse_im_ordner_beenden(const fs::path& ordner) {
    std::error_code fehler;
    if (!fs::exists(ordner / "zelta-os", fehler))
        return;
    const pid_t selbst = ::getpid();
    const auto benutzer = prozess_benutzer(selbst);
    if (!benutzer)
        return;
    size_t anzahl = 0;
    for (pid_t pid : alle_prozesse()) {
        if (pid == 0 || pid == selbst)
            continue;
        if (pruefen_und_beenden(pid, [&] {
                const auto programm = prozess_programm(pid);
                return programm && prozess_benutzer(pid) == benutzer &&
                       ordner::gleicher_pfad(programm->parent_path(), ordner);
            }))
            ++anzahl;
    }
    if (anzahl > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

std::vector<std::string> prozess_pfade_lesen() {
    std::vector<std::string> pfade;
    for (pid_t pid : alle_prozesse())
        if (auto programm = prozess_programm(pid))
            pfade.push_back(programm->string());
    return pfade;
}

bool prozess_warten(pid_t pid, std::chrono::milliseconds frist) {
    const int pidfd = pidfd_oeffnen(pid);
    if (pidfd < 0)
        return true;
    const bool ende = pidfd_warten(pidfd, frist);
    ::close(pidfd);
    return ende;
}

bool prozess_beenden(pid_t pid, std::chrono::milliseconds frist) {
    const int pidfd = pidfd_oeffnen(pid);
    if (pidfd < 0)
        return true;
    pidfd_signal(pidfd, SIGKILL);
    const bool ende = pidfd_warten(pidfd, frist);
    ::close(pidfd);
    return ende;
}

} // namespace desktop::win
