#include "lib/prozess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace lib {

namespace {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        schliessen();
        fd = std::exchange(o.fd, -1);
        return *this;
    }
    ~Fd() { schliessen(); }
    void schliessen() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

bool rohr(Fd& lesen, Fd& schreiben) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0)
        return false;
    lesen = Fd(p[0]);
    schreiben = Fd(p[1]);
    return true;
}

// Cuts a stream into lines and hands them to a receiver until it declines.
struct Zeilen {
    const ZeilenEmpfang* empfang;
    size_t max;
    std::string puffer;
    bool aktiv = true;
    bool zu_lang = false;

    void daten(std::string_view d) {
        if (!aktiv || !empfang || !*empfang)
            return;
        puffer.append(d);
        size_t anfang = 0;
        while (aktiv) {
            auto lf = puffer.find('\n', anfang);
            if (lf == std::string::npos)
                break;
            if (!(*empfang)(std::string_view(puffer).substr(anfang, lf - anfang)))
                aktiv = false;
            anfang = lf + 1;
        }
        puffer.erase(0, anfang);
        if (puffer.size() > max) {
            aktiv = false;
            zu_lang = true;
        }
        if (!aktiv)
            puffer.clear();
    }
    void ende() {
        if (aktiv && empfang && *empfang && !puffer.empty())
            (*empfang)(puffer);
        puffer.clear();
    }
};

} // namespace

std::vector<std::string> umgebung_uebernehmen(std::initializer_list<std::string_view> namen) {
    std::vector<std::string> aus;
    for (auto name : namen) {
        std::string n(name);
        if (const char* wert = std::getenv(n.c_str()))
            aus.push_back(n + "=" + wert);
    }
    return aus;
}

ProzessErgebnis prozess_ausfuehren(const ProzessAuftrag& auftrag, const ZeilenEmpfang& ausgabe,
                                   std::stop_token stopp, const ZeilenEmpfang& fehler_zeilen) {
    ProzessErgebnis ergebnis;
    Fd ein_l, ein_s, aus_l, aus_s, err_l, err_s, weck_l, weck_s;
    if (!rohr(ein_l, ein_s) || !rohr(aus_l, aus_s) || !rohr(err_l, err_s) || !rohr(weck_l, weck_s)) {
        ergebnis.ende = ProzessEnde::nicht_gestartet;
        ergebnis.fehler = std::strerror(errno);
        return ergebnis;
    }

    posix_spawn_file_actions_t aktionen;
    posix_spawn_file_actions_init(&aktionen);
    posix_spawn_file_actions_adddup2(&aktionen, ein_l.fd, 0);
    posix_spawn_file_actions_adddup2(&aktionen, aus_s.fd, 1);
    posix_spawn_file_actions_adddup2(&aktionen, err_s.fd, 2);
    if (!auftrag.ordner.empty())
        posix_spawn_file_actions_addchdir_np(&aktionen, auftrag.ordner.c_str());

    posix_spawnattr_t attribute;
    posix_spawnattr_init(&attribute);
    sigset_t leer, standard;
    sigemptyset(&leer);
    sigemptyset(&standard);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD})
        sigaddset(&standard, s);
    posix_spawnattr_setsigmask(&attribute, &leer);
    posix_spawnattr_setsigdefault(&attribute, &standard);
    posix_spawnattr_setpgroup(&attribute, 0); // its own group, so a stop reaches its children too
    posix_spawnattr_setflags(&attribute,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(auftrag.programm.c_str()));
    for (const auto& a : auftrag.argumente)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : auftrag.umgebung)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, auftrag.programm.c_str(), &aktionen, &attribute, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&aktionen);
    posix_spawnattr_destroy(&attribute);
    if (rc != 0) {
        ergebnis.ende = ProzessEnde::nicht_gestartet;
        ergebnis.fehler = std::strerror(rc);
        return ergebnis;
    }
    ein_l.schliessen();
    aus_s.schliessen();
    err_s.schliessen();
    for (int fd : {ein_s.fd, aus_l.fd, err_l.fd, weck_l.fd})
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    // A broken standard input must not raise SIGPIPE in the server.
    sigset_t pipe_set, alt;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &alt);

    int weck_fd = weck_s.fd;
    std::stop_callback wecker(stopp, [weck_fd] {
        char b = 1;
        [[maybe_unused]] auto n = ::write(weck_fd, &b, 1);
    });

    auto start = std::chrono::steady_clock::now();
    auto rest_ms = [&]() -> int {
        if (auftrag.zeitlimit.count() <= 0)
            return -1;
        auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(start + auftrag.zeitlimit -
                                                                          std::chrono::steady_clock::now());
        return rest.count() < 0 ? 0 : static_cast<int>(std::min<int64_t>(rest.count(), 1 << 30));
    };

    Zeilen aus{&ausgabe, auftrag.zeile_max, {}, true, false};
    Zeilen err{&fehler_zeilen, auftrag.zeile_max, {}, true, false};
    size_t geschrieben = 0;
    if (auftrag.eingabe.empty())
        ein_s.schliessen();
    std::optional<ProzessEnde> abbruch;
    char puffer[8192];
    int status = 0;
    // Once the child has ended, helpers it left behind may hold its pipes open: what they write
    // within a short grace is still read, then the group goes.
    bool kind_beendet = false;
    std::chrono::steady_clock::time_point nachlauf_ende;
    constexpr auto NACHLAUF = std::chrono::milliseconds(500);

    while ((aus_l.fd >= 0 || err_l.fd >= 0) && !abbruch) {
        pollfd fds[4];
        int n = 0;
        int i_aus = -1, i_err = -1, i_ein = -1;
        if (aus_l.fd >= 0)
            fds[i_aus = n++] = {aus_l.fd, POLLIN, 0};
        if (err_l.fd >= 0)
            fds[i_err = n++] = {err_l.fd, POLLIN, 0};
        if (ein_s.fd >= 0)
            fds[i_ein = n++] = {ein_s.fd, POLLOUT, 0};
        fds[n++] = {weck_l.fd, POLLIN, 0};
        int warten = rest_ms();
        int r = ::poll(fds, n, warten < 0 ? 200 : std::min(warten, 200));
        if (r < 0 && errno != EINTR)
            break;
        if (!kind_beendet && ::waitpid(pid, &status, WNOHANG) == pid) {
            kind_beendet = true;
            nachlauf_ende = std::chrono::steady_clock::now() + NACHLAUF;
        }
        if (kind_beendet && std::chrono::steady_clock::now() > nachlauf_ende)
            break;
        if (stopp.stop_requested())
            abbruch = ProzessEnde::gestoppt;
        else if (warten == 0 || (warten > 0 && rest_ms() == 0))
            abbruch = ProzessEnde::zeitlimit;
        if (abbruch || r <= 0)
            continue;

        if (i_ein >= 0 && fds[i_ein].revents) {
            ssize_t w =
                ::write(ein_s.fd, auftrag.eingabe.data() + geschrieben, auftrag.eingabe.size() - geschrieben);
            if (w > 0)
                geschrieben += static_cast<size_t>(w);
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || geschrieben == auftrag.eingabe.size())
                ein_s.schliessen();
        }
        for (auto [index, fd, zeilen] : {std::tuple{i_aus, &aus_l, &aus}, std::tuple{i_err, &err_l, &err}}) {
            if (index < 0 || !fds[index].revents)
                continue;
            ssize_t gelesen = ::read(fd->fd, puffer, sizeof puffer);
            if (gelesen > 0) {
                std::string_view d(puffer, static_cast<size_t>(gelesen));
                zeilen->daten(d);
                if (zeilen == &err) {
                    ergebnis.fehlerausgabe.append(d);
                    if (ergebnis.fehlerausgabe.size() > auftrag.fehler_behalten)
                        ergebnis.fehlerausgabe.erase(0,
                                                     ergebnis.fehlerausgabe.size() - auftrag.fehler_behalten);
                }
            } else if (gelesen == 0 || (errno != EAGAIN && errno != EINTR)) {
                zeilen->ende();
                fd->schliessen();
            }
        }
    }
    ein_s.schliessen();

    while (!abbruch && !kind_beendet) {
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid)
            break;
        if (w < 0 && errno != EINTR) {
            ergebnis.fehler = std::strerror(errno);
            break;
        }
        pollfd f{weck_l.fd, POLLIN, 0};
        int warten = rest_ms();
        ::poll(&f, 1, warten < 0 ? 50 : std::min(warten, 50));
        if (stopp.stop_requested())
            abbruch = ProzessEnde::gestoppt;
        else if (warten >= 0 && rest_ms() == 0)
            abbruch = ProzessEnde::zeitlimit;
    }
    // Whatever is left of the group (the child on a stop, its helpers after its end) goes now.
    ::kill(-pid, SIGKILL);
    if (abbruch && !kind_beendet) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (abbruch)
        ergebnis.ende = *abbruch;
    if (WIFEXITED(status))
        ergebnis.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        ergebnis.signal = WTERMSIG(status);
    ergebnis.zeile_zu_lang = aus.zu_lang || err.zu_lang;

    // Swallow a SIGPIPE raised by the standard-input writer before restoring the mask.
    timespec null{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &null) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &alt, nullptr);
    return ergebnis;
}

} // namespace lib
