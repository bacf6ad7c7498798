// The one launcher of child programs: posix_spawn, pipes with close-on-exec, one poll loop on the
// calling thread that writes standard input, reads both outputs and watches the child, the clock and
// the stop.
#include "basis/basis.hpp"
#include "basis/pipe_sperre.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

namespace basis {

namespace {

using Uhr = std::chrono::steady_clock;

// How often a halt function is asked while nothing else wakes the loop.
constexpr std::chrono::milliseconds HALT_TAKT{50};
// How often the child is looked at when the kernel gives no process descriptor to wait on.
constexpr std::chrono::milliseconds KIND_TAKT{20};

std::error_code errno_fehler(int nr = errno) {
    return {nr, std::generic_category()};
}

struct Fd {
    int fd = -1;
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { schliessen(); }
    void schliessen() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

// Both ends close on exec, so a child started meanwhile by another thread inherits neither.
bool rohr(Fd& lesen, Fd& schreiben) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    lesen.fd = p[0];
    schreiben.fd = p[1];
    return true;
}

// The child's end of a pipe is blocking, as programs expect of their standard streams.
void blockierend(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
}

struct Wecker {
    int fd;
    void operator()() const noexcept {
        char b = 1;
        [[maybe_unused]] auto n = ::write(fd, &b, 1);
    }
};

class Lauf {
  public:
    Lauf(const ProzessAuftrag& auftrag, ProzessErgebnis& ergebnis) : a_(auftrag), e_(ergebnis) {}
    ~Lauf();
    Lauf(const Lauf&) = delete;
    Lauf& operator=(const Lauf&) = delete;

    bool starten();
    void begleiten();
    void abschliessen();

  private:
    bool rohre_anlegen();
    bool abholen(bool warten);
    void gruppe_toeten();
    int wartezeit(Uhr::time_point jetzt, std::optional<Uhr::time_point> frist,
                  std::optional<Uhr::time_point> nachlauf_ende) const;
    void eingabe_schreiben();
    void lesen(Fd& fd, const DatenEmpfang& empfang, std::string& behalten, bool& zu_ende, size_t* rest);

    const ProzessAuftrag& a_;
    ProzessErgebnis& e_;
    Fd ein_l_, ein_s_, aus_l_, aus_s_, err_l_, err_s_, weck_l_, weck_s_, pidfd_;
    pid_t pid_ = -1;
    bool abgeholt_ = false;
    bool status_gueltig_ = false;
    bool kind_pruefen_ = true;
    int status_ = 0;
    size_t geschrieben_ = 0;
    size_t ausgabe_rest_ = SIZE_MAX;
    std::optional<ProzessEnde> abbruch_;
};

Lauf::~Lauf() {
    // Only reached with the child unreaped when a receiver or halt function threw.
    if (pid_ > 0 && !abgeholt_) {
        gruppe_toeten();
        abholen(true);
    }
}

bool Lauf::rohre_anlegen() {
    if (a_.eingabe == Eingabe::text && !rohr(ein_l_, ein_s_))
        return false;
    if (a_.ausgabe_fd < 0 && !rohr(aus_l_, aus_s_))
        return false;
    if (a_.fehler_fd < 0 && !rohr(err_l_, err_s_))
        return false;
    if (a_.stopp.stop_possible() && !rohr(weck_l_, weck_s_))
        return false;
    for (int fd : {ein_l_.fd, aus_s_.fd, err_s_.fd})
        if (fd >= 0)
            blockierend(fd);
    return true;
}

bool Lauf::starten() {
    ausgabe_rest_ = a_.ausgabe_max;
    if (!rohre_anlegen()) {
        e_.ende = ProzessEnde::nicht_gestartet;
        e_.fehler = errno_fehler();
        return false;
    }
    posix_spawn_file_actions_t aktionen;
    posix_spawn_file_actions_init(&aktionen);
    // A refused action (a bad descriptor of the caller) must not leave the child with ours instead.
    int rc = 0;
    auto pruefen = [&rc](int r) {
        if (rc == 0)
            rc = r;
    };
    if (a_.eingabe == Eingabe::text)
        pruefen(posix_spawn_file_actions_adddup2(&aktionen, ein_l_.fd, 0));
    else if (a_.eingabe == Eingabe::fd)
        pruefen(posix_spawn_file_actions_adddup2(&aktionen, a_.eingabe_fd, 0));
    else
        pruefen(posix_spawn_file_actions_addopen(&aktionen, 0, "/dev/null", O_RDONLY, 0));
    pruefen(posix_spawn_file_actions_adddup2(&aktionen, a_.ausgabe_fd >= 0 ? a_.ausgabe_fd : aus_s_.fd, 1));
    pruefen(posix_spawn_file_actions_adddup2(&aktionen, a_.fehler_fd >= 0 ? a_.fehler_fd : err_s_.fd, 2));
    if (!a_.ordner.empty())
        pruefen(posix_spawn_file_actions_addchdir_np(&aktionen, a_.ordner.c_str()));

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
    argv.reserve(a_.argumente.size() + 2);
    argv.push_back(const_cast<char*>(a_.programm.c_str()));
    for (const auto& w : a_.argumente)
        argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(a_.umgebung.size() + 1);
    for (const auto& u : a_.umgebung)
        envp.push_back(const_cast<char*>(u.c_str()));
    envp.push_back(nullptr);

    bool suchen = a_.programm.find('/') == std::string::npos;
    if (rc == 0)
        rc = (suchen ? ::posix_spawnp : ::posix_spawn)(&pid_, a_.programm.c_str(), &aktionen, &attribute,
                                                       argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&aktionen);
    posix_spawnattr_destroy(&attribute);
    ein_l_.schliessen();
    aus_s_.schliessen();
    err_s_.schliessen();
    if (rc != 0) {
        pid_ = -1;
        e_.ende = ProzessEnde::nicht_gestartet;
        e_.fehler = errno_fehler(rc);
        return false;
    }
    // Waiting on the process descriptor wakes the loop the moment the child ends; without one the
    // loop looks at the child every KIND_TAKT.
    // Called directly: the C library's own declaration lacks C linkage in some versions.
    pidfd_.fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (a_.eingabe == Eingabe::text && a_.eingabe_text.empty())
        ein_s_.schliessen();
    return true;
}

bool Lauf::abholen(bool warten) {
    for (;;) {
        pid_t w = ::waitpid(pid_, &status_, warten ? 0 : WNOHANG);
        if (w == pid_) {
            abgeholt_ = status_gueltig_ = true;
            return true;
        }
        if (w == 0)
            return false;
        if (errno == EINTR)
            continue;
        // Reaped elsewhere (SIGCHLD ignored by the process): its status is lost.
        e_.fehler = errno_fehler();
        abgeholt_ = true;
        return true;
    }
}

void Lauf::gruppe_toeten() {
    ::kill(-pid_, SIGKILL);
    // A child that left its group is still ours to end, as long as its pid is not yet free again.
    if (!abgeholt_)
        ::kill(pid_, SIGKILL);
}

int Lauf::wartezeit(Uhr::time_point jetzt, std::optional<Uhr::time_point> frist,
                    std::optional<Uhr::time_point> nachlauf_ende) const {
    std::optional<Uhr::time_point> bis;
    auto frueher = [&](Uhr::time_point t) { bis = bis ? std::min(*bis, t) : t; };
    if (frist)
        frueher(*frist);
    if (nachlauf_ende)
        frueher(*nachlauf_ende);
    if (a_.halt)
        frueher(jetzt + HALT_TAKT);
    if (!abgeholt_ && pidfd_.fd < 0)
        frueher(jetzt + KIND_TAKT);
    if (!bis)
        return -1;
    // Rounded up, so that the loop does not spin through the last fraction of a millisecond.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*bis - jetzt).count();
    return static_cast<int>(std::clamp<int64_t>(ms, 0, 1 << 30));
}

void Lauf::eingabe_schreiben() {
    std::string_view rest = a_.eingabe_text.substr(geschrieben_);
    ssize_t n = ::write(ein_s_.fd, rest.data(), rest.size());
    if (n > 0)
        geschrieben_ += static_cast<size_t>(n);
    // A child that closed its input (EPIPE) gets no more of it; that is no failure of the run.
    if ((n < 0 && errno != EAGAIN && errno != EINTR) || geschrieben_ == a_.eingabe_text.size())
        ein_s_.schliessen();
}

void Lauf::lesen(Fd& fd, const DatenEmpfang& empfang, std::string& behalten, bool& zu_ende, size_t* rest) {
    char puffer[65536];
    size_t wunsch = sizeof puffer;
    if (rest)
        wunsch = std::min(wunsch, std::max<size_t>(*rest, 1));
    ssize_t n = ::read(fd.fd, puffer, wunsch);
    if (n > 0 && rest && *rest == 0) {
        // One byte past the bound: the reader goes away, the child's next write meets a closed pipe.
        fd.schliessen();
        return;
    }
    if (n > 0) {
        std::string_view d(puffer, static_cast<size_t>(n));
        if (rest)
            *rest -= d.size();
        if (empfang)
            empfang(d);
        else if (behalten.size() < a_.behalten_max)
            behalten.append(d.substr(0, a_.behalten_max - behalten.size()));
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    zu_ende = n == 0;
    fd.schliessen();
}

void Lauf::begleiten() {
    std::optional<PipeSperre> sperre;
    if (ein_s_.fd >= 0)
        sperre.emplace();
    std::optional<std::stop_callback<Wecker>> wecker;
    if (weck_s_.fd >= 0)
        wecker.emplace(a_.stopp, Wecker{weck_s_.fd});

    std::optional<Uhr::time_point> frist, nachlauf_ende;
    if (a_.zeitlimit.count() > 0)
        frist = Uhr::now() + a_.zeitlimit;
    for (;;) {
        if (!abgeholt_ && kind_pruefen_ && abholen(false) && a_.nachlauf)
            nachlauf_ende = Uhr::now() + *a_.nachlauf;
        // With a process descriptor the next look at the child waits until it reports its end.
        kind_pruefen_ = pidfd_.fd < 0;
        if (abgeholt_ && aus_l_.fd < 0 && err_l_.fd < 0)
            break;
        auto jetzt = Uhr::now();
        if (nachlauf_ende && jetzt >= *nachlauf_ende)
            break;
        if (a_.stopp.stop_requested() || (a_.halt && a_.halt())) {
            abbruch_ = ProzessEnde::gestoppt;
            break;
        }
        if (frist && jetzt >= *frist) {
            abbruch_ = ProzessEnde::zeitlimit;
            break;
        }

        pollfd fds[5];
        int n = 0, i_ein = -1, i_aus = -1, i_err = -1;
        if (ein_s_.fd >= 0)
            fds[i_ein = n++] = {ein_s_.fd, POLLOUT, 0};
        if (aus_l_.fd >= 0)
            fds[i_aus = n++] = {aus_l_.fd, POLLIN, 0};
        if (err_l_.fd >= 0)
            fds[i_err = n++] = {err_l_.fd, POLLIN, 0};
        if (weck_l_.fd >= 0)
            fds[n++] = {weck_l_.fd, POLLIN, 0};
        int i_kind = -1;
        if (!abgeholt_ && pidfd_.fd >= 0)
            fds[i_kind = n++] = {pidfd_.fd, POLLIN, 0};
        int r = ::poll(fds, static_cast<nfds_t>(n), wartezeit(jetzt, frist, nachlauf_ende));
        if (r < 0 && errno != EINTR) {
            e_.fehler = errno_fehler();
            abbruch_ = ProzessEnde::gestoppt;
            break;
        }
        if (r <= 0)
            continue;
        if (i_kind >= 0 && fds[i_kind].revents)
            kind_pruefen_ = true;
        if (i_ein >= 0 && fds[i_ein].revents)
            eingabe_schreiben();
        if (i_aus >= 0 && fds[i_aus].revents)
            lesen(aus_l_, a_.ausgabe_empfang, e_.ausgabe, e_.ausgabe_zu_ende,
                  a_.ausgabe_max == SIZE_MAX ? nullptr : &ausgabe_rest_);
        if (i_err >= 0 && fds[i_err].revents)
            lesen(err_l_, a_.fehler_empfang, e_.fehlerausgabe, e_.fehler_zu_ende, nullptr);
    }
    ein_s_.schliessen();
}

void Lauf::abschliessen() {
    // On a stop or time-out the whole group goes; after a bounded grace, whatever the child left.
    if (abbruch_ || a_.nachlauf)
        gruppe_toeten();
    if (!abgeholt_)
        abholen(true);
    if (abbruch_)
        e_.ende = *abbruch_;
    if (status_gueltig_ && WIFEXITED(status_))
        e_.exit_code = WEXITSTATUS(status_);
    if (status_gueltig_ && WIFSIGNALED(status_))
        e_.signal = WTERMSIG(status_);
}

} // namespace

ProzessErgebnis prozess_ausfuehren(const ProzessAuftrag& auftrag) {
    ProzessErgebnis ergebnis;
    Lauf lauf(auftrag, ergebnis);
    if (!lauf.starten())
        return ergebnis;
    lauf.begleiten();
    lauf.abschliessen();
    return ergebnis;
}

std::vector<std::string> umgebung_uebernehmen(std::initializer_list<std::string_view> namen) {
    std::vector<std::string> aus;
    aus.reserve(namen.size());
    for (auto name : namen) {
        std::string eintrag(name);
        if (const char* wert = std::getenv(eintrag.c_str())) {
            eintrag += '=';
            eintrag += wert;
            aus.push_back(std::move(eintrag));
        }
    }
    return aus;
}

} // namespace basis
