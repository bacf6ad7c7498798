// Start and stop of a preview and its supervision: the registry of running previews, the
// development server as a child in a session of its own run through the built-in shell with an
// allowlisted environment, the wait until it opens its port, its log, the notice of its end and of
// changed project files, and the end of its whole process tree.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "lib/lib.hpp"
#include "vorschau/innen.hpp"
#include "werkzeuge/werkzeuge.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace vorschau {

Zeiten& zeiten() {
    static Zeiten z;
    return z;
}

// ---------------------------------------------------------------- registry

Register& LAUFENDE_VORSCHAUEN() {
    static Register r;
    return r;
}

Eintrag Register::nach_projekt(const std::string& projekt_id) {
    std::lock_guard s(sperre_);
    auto it = eintraege_.find(projekt_id);
    return it == eintraege_.end() ? nullptr : it->second;
}

Eintrag Register::nach_geheimnis(std::string_view geheimnis) {
    std::lock_guard s(sperre_);
    for (const auto& [_, e] : eintraege_)
        if (e->geheimnis.size() == geheimnis.size() && e->geheimnis == geheimnis)
            return e;
    return nullptr;
}

void Register::einsetzen(Eintrag eintrag) {
    std::lock_guard s(sperre_);
    const std::string id = eintrag->projekt_id;
    eintraege_[id] = std::move(eintrag);
}

Eintrag Register::entfernen(const std::string& projekt_id) {
    std::lock_guard s(sperre_);
    auto it = eintraege_.find(projekt_id);
    if (it == eintraege_.end())
        return nullptr;
    Eintrag e = std::move(it->second);
    eintraege_.erase(it);
    return e;
}

std::vector<Eintrag> Register::alle_entfernen() {
    std::lock_guard s(sperre_);
    std::vector<Eintrag> aus;
    for (auto& [_, e] : eintraege_)
        aus.push_back(std::move(e));
    eintraege_.clear();
    return aus;
}

std::optional<json> Register::stand_von(const std::string& projekt_id) {
    std::lock_guard s(sperre_);
    auto it = eintraege_.find(projekt_id);
    if (it == eintraege_.end())
        return std::nullopt;
    return stand_json(*it->second);
}

// ---------------------------------------------------------------- child process

namespace {

int pidfd_oeffnen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
void pidfd_signal(int fd, int sig) {
    ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
}

// Every process below `wurzel`, by the parent ids in /proc.
std::vector<pid_t> nachkommen(pid_t wurzel) {
    std::unordered_multimap<pid_t, pid_t> kinder;
    DIR* d = ::opendir("/proc");
    if (!d)
        return {};
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        char pfad[300];
        std::snprintf(pfad, sizeof pfad, "/proc/%s/stat", e->d_name);
        const int fd = ::open(pfad, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char puffer[512];
        const ssize_t n = ::read(fd, puffer, sizeof puffer - 1);
        ::close(fd);
        if (n <= 0)
            continue;
        puffer[n] = 0;
        // "pid (name) state ppid ...": the name may hold blanks and parentheses, the last ")" ends it.
        const char* zu = std::strrchr(puffer, ')');
        if (!zu || zu[1] != ' ' || !zu[2] || zu[3] != ' ')
            continue;
        const pid_t eltern = static_cast<pid_t>(std::atol(zu + 4));
        kinder.emplace(eltern, static_cast<pid_t>(std::atol(e->d_name)));
    }
    ::closedir(d);
    std::vector<pid_t> aus;
    std::vector<pid_t> offen{wurzel};
    while (!offen.empty()) {
        const pid_t p = offen.back();
        offen.pop_back();
        auto [a, b] = kinder.equal_range(p);
        for (auto it = a; it != b; ++it) {
            aus.push_back(it->second);
            offen.push_back(it->second);
        }
    }
    return aus;
}

// Waits until every descriptor reports its process's end or the time is up; the still running.
std::vector<int> warten_auf_ende(std::vector<int> fds, std::chrono::milliseconds grenze) {
    const auto ende = std::chrono::steady_clock::now() + grenze;
    while (!fds.empty()) {
        std::vector<pollfd> p;
        for (int fd : fds)
            p.push_back({fd, POLLIN, 0});
        const auto rest =
            std::chrono::duration_cast<std::chrono::milliseconds>(ende - std::chrono::steady_clock::now());
        if (rest.count() <= 0)
            break;
        if (::poll(p.data(), p.size(), static_cast<int>(rest.count())) <= 0)
            continue;
        std::vector<int> noch;
        for (size_t i = 0; i < p.size(); ++i) {
            if (p[i].revents & (POLLIN | POLLHUP | POLLERR))
                ::close(p[i].fd);
            else
                noch.push_back(p[i].fd);
        }
        fds = std::move(noch);
    }
    return fds;
}

} // namespace

std::string ende_text(int code, bool signal) {
    if (signal)
        return "signal: " + std::to_string(code);
    const auto u = static_cast<uint32_t>(code);
    if (u & 0x80000000u)
        return fmt::format("exit code: 0x{:x}", u);
    return "exit code: " + std::to_string(code);
}

std::variant<std::unique_ptr<Kind>, std::string> Kind::starten(const Auftrag& a) {
    int aus[2], err[2];
    if (::pipe2(aus, O_CLOEXEC) != 0)
        return std::string(std::strerror(errno));
    if (::pipe2(err, O_CLOEXEC) != 0) {
        const int f = errno;
        ::close(aus[0]);
        ::close(aus[1]);
        return std::string(std::strerror(f));
    }
    posix_spawn_file_actions_t aktionen;
    posix_spawn_file_actions_init(&aktionen);
    posix_spawn_file_actions_addopen(&aktionen, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&aktionen, aus[1], 1);
    posix_spawn_file_actions_adddup2(&aktionen, err[1], 2);
    if (!a.ordner.empty())
        posix_spawn_file_actions_addchdir_np(&aktionen, a.ordner.c_str());
    posix_spawnattr_t attribute;
    posix_spawnattr_init(&attribute);
    sigset_t leer, standard;
    sigemptyset(&leer);
    sigemptyset(&standard);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD})
        sigaddset(&standard, s);
    posix_spawnattr_setsigmask(&attribute, &leer);
    posix_spawnattr_setsigdefault(&attribute, &standard);
    // A session of its own makes it the leader of a new group, so the stop reaches everything in it.
    posix_spawnattr_setflags(&attribute, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const std::string programm = a.programm.string();
    std::vector<char*> argv{const_cast<char*>(programm.c_str())};
    for (const auto& w : a.argumente)
        argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& u : a.umgebung)
        envp.push_back(const_cast<char*>(u.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, programm.c_str(), &aktionen, &attribute, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&aktionen);
    posix_spawnattr_destroy(&attribute);
    ::close(aus[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(aus[0]);
        ::close(err[0]);
        return std::string(std::strerror(rc));
    }
    std::unique_ptr<Kind> k(new Kind());
    k->pid_ = pid;
    k->pidfd_ = pidfd_oeffnen(pid);
    k->aus_ = aus[0];
    k->err_ = err[0];
    return k;
}

Kind::~Kind() {
    baum_beenden();
    for (int fd : {aus_, err_, pidfd_})
        if (fd >= 0)
            ::close(fd);
}

std::optional<std::string> Kind::ende_pruefen() {
    if (ende_ || pidfd_ < 0)
        return ende_;
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info,
                 WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid == 0)
        return std::nullopt;
    ende_ = ende_text(info.si_status, info.si_code != CLD_EXITED);
    return ende_;
}

void Kind::baum_beenden() {
    if (geerntet_ || pid_ <= 0)
        return;
    geerntet_ = true;
    // The child is not reaped before this point, so its id (also its group's) is still ours. The
    // processes below it are held by descriptors before any signal goes out.
    std::vector<int> baum;
    for (pid_t p : nachkommen(pid_))
        if (int fd = pidfd_oeffnen(p); fd >= 0)
            baum.push_back(fd);
    ::kill(-pid_, SIGTERM);
    for (int fd : baum)
        pidfd_signal(fd, SIGTERM);
    if (pidfd_ >= 0)
        baum.push_back(::dup(pidfd_));
    auto uebrig = warten_auf_ende(std::move(baum), 3s);
    if (!uebrig.empty()) {
        ::kill(-pid_, SIGKILL);
        for (int fd : uebrig)
            pidfd_signal(fd, SIGKILL);
        for (int fd : warten_auf_ende(std::move(uebrig), 2s))
            ::close(fd);
    }
    if (pidfd_ >= 0) {
        siginfo_t info{};
        ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED);
    } else {
        ::waitpid(pid_, nullptr, 0);
    }
}

// ---------------------------------------------------------------- supervision

namespace {

constexpr size_t PROTOKOLL_ZEILEN = 200;
constexpr size_t ZEILE_ZEICHEN = 400;

void melden(const ereignisse::ServerZustand& zustand, const LaufendeVorschau& e, uint64_t stand) {
    ereignisse::senden(zustand, e.konto_id,
                       json{{"art", "vorschau"}, {"projekt", e.projekt_id}, {"stand", stand}});
}

// One output stream of the development server, read line by line into the log.
struct Leser {
    int fd = -1;
    std::string rest;

    // False once the stream has ended (or broke, or sent a line that is not UTF-8).
    bool lesen(LaufendeVorschau& e) {
        char puffer[8192];
        const ssize_t n = ::read(fd, puffer, sizeof puffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return true;
        if (n <= 0) {
            const bool gut = rest.empty() || zeile(e, rest);
            (void)gut;
            return false;
        }
        rest.append(puffer, static_cast<size_t>(n));
        size_t anfang = 0;
        for (size_t nl; (nl = rest.find('\n', anfang)) != std::string::npos; anfang = nl + 1) {
            std::string_view z(rest.data() + anfang, nl - anfang);
            if (!z.empty() && z.back() == '\r')
                z.remove_suffix(1);
            if (!zeile(e, z))
                return false;
        }
        rest.erase(0, anfang);
        return true;
    }
    static bool zeile(LaufendeVorschau& e, std::string_view z) {
        if (!lib::utf8_gueltig(z))
            return false;
        std::string text = lib::zeichen_anfang(z, ZEILE_ZEICHEN);
        std::lock_guard s(e.protokoll_sperre);
        e.protokoll.push_back(std::move(text));
        while (e.protokoll.size() > PROTOKOLL_ZEILEN)
            e.protokoll.pop_front();
        return true;
    }
};

// The log readers and, once the start is over, the passes of the supervision: the end of the
// development server and changed project files, until the entry leaves the registry.
void waechter(Eintrag e, ereignisse::ServerZustand zustand, int aus, int err) {
    Leser leser[2] = {{aus, {}}, {err, {}}};
    bool laeuft = false;
    uint64_t letzter = 0;
    auto naechster = std::chrono::steady_clock::now();
    for (;;) {
        if (!laeuft && e->ueberwacht.load()) {
            laeuft = true;
            letzter = ordner_fingerabdruck(e->ordner);
            naechster = std::chrono::steady_clock::now() + zeiten().ueberwachung;
        }
        const auto jetzt = std::chrono::steady_clock::now();
        int warten = 100;
        if (laeuft)
            warten = static_cast<int>(std::max<int64_t>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(naechster - jetzt).count()));
        pollfd p[2];
        nfds_t n = 0;
        size_t welche[2];
        for (size_t i = 0; i < 2; ++i)
            if (leser[i].fd >= 0) {
                p[n] = {leser[i].fd, POLLIN, 0};
                welche[n++] = i;
            }
        if (::poll(p, n, warten) > 0)
            for (nfds_t i = 0; i < n; ++i)
                if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    Leser& l = leser[welche[i]];
                    if (!l.lesen(*e)) {
                        ::close(l.fd);
                        l.fd = -1;
                    }
                }
        if (!laeuft || std::chrono::steady_clock::now() < naechster)
            continue;
        if (LAUFENDE_VORSCHAUEN().nach_projekt(e->projekt_id) != e)
            break;
        std::optional<std::string> ende;
        {
            std::lock_guard s(e->prozess_sperre);
            if (e->prozess)
                ende = e->prozess->ende_pruefen();
        }
        if (ende) {
            bool neu = false;
            {
                std::lock_guard s(e->zustand_sperre);
                if (e->zustand == "laeuft") {
                    {
                        std::lock_guard p2(e->protokoll_sperre);
                        e->protokoll.push_back("[Ende: " + *ende + "]");
                    }
                    e->zustand = "fehler";
                    e->kennung = "vorschau_beendet";
                    neu = true;
                }
            }
            if (neu)
                melden(zustand, *e, e->stand.load());
        }
        const uint64_t jetzt_abdruck = ordner_fingerabdruck(e->ordner);
        if (jetzt_abdruck != letzter) {
            letzter = jetzt_abdruck;
            melden(zustand, *e, e->stand.fetch_add(1) + 1);
        }
        naechster = std::chrono::steady_clock::now() + zeiten().ueberwachung;
    }
    for (auto& l : leser)
        if (l.fd >= 0)
            ::close(l.fd);
}

bool verbindet(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

bool nur_leerraum(std::string_view text) {
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r')
            return false;
    return true;
}

// The request record of a start: one optional text member "start".
std::optional<std::string> start_lesen(std::string_view koerper) {
    if (nur_leerraum(koerper))
        return std::nullopt;
    json j;
    try {
        j = lib::json_lesen(koerper);
    } catch (const lib::TextFehler& f) {
        throw lib::Fehler(400, "format", f.text);
    }
    if (!j.is_object())
        throw lib::Fehler(400, "format",
                          std::string("invalid type: ") + j.type_name() + ", expected struct Start");
    auto it = j.find("start");
    if (it == j.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw lib::Fehler(400, "format",
                          std::string("start: invalid type: ") + it->type_name() + ", expected a string");
    return it->get<std::string>();
}

void protokoll_anhaengen(LaufendeVorschau& e, std::string zeile) {
    std::lock_guard s(e.protokoll_sperre);
    e.protokoll.push_back(std::move(zeile));
}

void zustand_setzen(LaufendeVorschau& e, const char* zustand, std::optional<std::string> kennung) {
    std::lock_guard s(e.zustand_sperre);
    e.zustand = zustand;
    e.kennung = std::move(kennung);
}

// Waits until the development server answers on its port, ends, or the limit passes.
void bereit_warten(LaufendeVorschau& e) {
    const auto frist = std::chrono::steady_clock::now() + zeiten().bereit;
    for (;;) {
        if (verbindet(*e.port)) {
            zustand_setzen(e, "laeuft", std::nullopt);
            return;
        }
        std::optional<std::string> ende;
        {
            std::lock_guard s(e.prozess_sperre);
            if (e.prozess)
                ende = e.prozess->ende_pruefen();
        }
        if (ende) {
            // The log readers take in the last output first.
            std::this_thread::sleep_for(200ms);
            protokoll_anhaengen(e, "[Ende: " + *ende + "]");
            zustand_setzen(e, "fehler", "vorschau_beendet");
            return;
        }
        if (std::chrono::steady_clock::now() > frist) {
            zustand_setzen(e, "fehler", "vorschau_zeit");
            return;
        }
        std::this_thread::sleep_for(250ms);
    }
}

} // namespace

std::optional<uint16_t> freier_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    std::optional<uint16_t> port;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

bool darf_prozesse(const ereignisse::ServerZustand& zustand, const sitzung::Angemeldet& wer) {
    return zustand.konfig().art == "lokal" || wer.konto.rolle == "staff";
}

json starten(const ereignisse::ServerZustand& zustand, const sitzung::Angemeldet& wer,
             const std::string& projekt_id, std::string_view koerper) {
    const fs::path ordner = projekt_ordner(zustand, wer, projekt_id);
    const auto start = start_lesen(koerper);
    const bool darf = darf_prozesse(zustand, wer);
    if (start) {
        const std::string befehl = lib::trimmen_unicode(*start);
        if (!befehl.empty()) {
            if (!darf)
                throw lib::Fehler(403, "vorschau_nur_statisch",
                                  "Eigener Server der App geht nur auf dem eigenen PC oder für Staff.");
            start_befehl_speichern(ordner, befehl);
        }
    }
    stoppen(projekt_id);
    auto art = art_ermitteln(ordner);
    if (!art)
        throw lib::fehler_ungueltig("vorschau_nichts",
                                    "Im Projekt gibt es keine Web-App (index.html oder Start-Befehl).");
    auto e = std::make_shared<LaufendeVorschau>();
    if (std::holds_alternative<Prozess>(*art) && !darf) {
        auto ersatz = statisch_ersatz(ordner);
        if (!ersatz)
            throw lib::Fehler(403, "vorschau_nur_statisch",
                              "Eigener Server der App geht nur auf dem eigenen PC oder für Staff.");
        art = Statisch{std::move(*ersatz)};
        e->hinweis = "vorschau.hinweis_statisch";
    }
    e->geheimnis = lib::zufall_kennung(16);
    e->konto_id = wer.konto.id;
    e->projekt_id = projekt_id;
    e->ordner = ordner;
    e->art = *art;
    int aus = -1, err = -1;
    if (const auto* p = std::get_if<Prozess>(&*art)) {
        const auto port = freier_port();
        if (!port)
            throw lib::Fehler(500, "vorschau_port", "Kein freier Port.");
        const auto shell = werkzeuge::eingebaute_shell(p->start);
        Kind::Auftrag auftrag{shell.programm, shell.argumente, werkzeuge::shell_umgebung(), ordner};
        auftrag.umgebung.push_back("PORT=" + std::to_string(*port));
        auftrag.umgebung.push_back("HOST=127.0.0.1");
        auftrag.umgebung.push_back("ZELTA_VORSCHAU_PFAD=/vorschau/" + e->geheimnis + "/");
        auto kind = Kind::starten(auftrag);
        if (auto* f = std::get_if<std::string>(&kind))
            throw lib::fehler_ungueltig("vorschau_start", "Start fehlgeschlagen: " + *f);
        auto& k = std::get<std::unique_ptr<Kind>>(kind);
        e->pid = static_cast<uint32_t>(k->pid());
        e->port = *port;
        e->zustand = "startet";
        aus = k->aus_nehmen();
        err = k->err_nehmen();
        std::lock_guard s(e->prozess_sperre);
        e->prozess = std::move(k);
    } else {
        e->zustand = "laeuft";
    }
    std::thread(waechter, e, zustand, aus, err).detach();
    LAUFENDE_VORSCHAUEN().einsetzen(e);
    if (e->port) {
        bereit_warten(*e);
        melden(zustand, *e, e->stand.load());
    }
    e->ueberwacht = true;
    return stand_json(*e);
}

bool stoppen(const std::string& projekt_id) {
    Eintrag e = LAUFENDE_VORSCHAUEN().entfernen(projekt_id);
    if (!e)
        return false;
    std::unique_ptr<Kind> k;
    {
        std::lock_guard s(e->prozess_sperre);
        k = std::move(e->prozess);
    }
    if (k)
        k->baum_beenden();
    return true;
}

void alle_beenden() {
    std::vector<std::thread> faeden;
    for (auto& e : LAUFENDE_VORSCHAUEN().alle_entfernen()) {
        std::unique_ptr<Kind> k;
        {
            std::lock_guard s(e->prozess_sperre);
            k = std::move(e->prozess);
        }
        if (k)
            faeden.emplace_back([k = std::move(k)] { k->baum_beenden(); });
    }
    for (auto& f : faeden)
        f.join();
}

} // namespace vorschau
