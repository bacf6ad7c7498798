#include "test_hilfen.hpp"

#include "db/db.hpp"
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"
#include "projekte/projekte.hpp"
#include "recherche/recherche.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <strings.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace test {

namespace {
// Tool contexts built in process read the search settings as the program's do.
const bool such_leser_eingetragen = (recherche::such_einstellungen_eintragen(), true);
} // namespace

namespace fs = std::filesystem;

namespace {
// A database of a test starts as the program leaves every new one: put in order by the chat
// ordering's one-time steps, with its trigger, so a later command on it changes nothing.
const bool chat_ordnung_beim_oeffnen = [] {
    laufzeit::chat_unterordnung_setzen(chat_ordnung::chat_unterordnen);
    db::weitere_schritte_setzen(
        {{"chat_ordnung::einmal_ordnen",
          [](SQLite::Database& v, const std::string& p) { chat_ordnung::einmal_ordnen(v, p); }}});
    return true;
}();
} // namespace

TempOrdner::TempOrdner() {
    pfad_ = fs::temp_directory_path() / ("zelta-test-" + lib::zufall_kennung(8));
    fs::create_directories(pfad_);
}

TempOrdner::~TempOrdner() {
    std::error_code fehler;
    fs::remove_all(pfad_, fehler);
}

std::string ohne_uebernahme(const std::string& ausgabe) {
    static const std::string zeile =
        "Waechter: Leader uebernommen, 0 verwaiste Manager-Aufgabe(n) neu angestossen (Waechter an)\n";
    std::string rest = ausgabe;
    if (const auto stelle = rest.find(zeile); stelle != std::string::npos)
        rest.erase(stelle, zeile.size());
    return rest;
}

std::string ohne_chat_ordnung(const std::string& ausgabe) {
    // A line of the ordering can also follow a prompt that ended without a line break.
    std::string rest = ausgabe;
    for (size_t stelle; (stelle = rest.find("chat_ordnung")) != std::string::npos;) {
        const size_t ende = rest.find('\n', stelle);
        rest.erase(stelle, ende == std::string::npos ? std::string::npos : ende - stelle + 1);
    }
    return rest;
}

std::string datei_lesen(const fs::path& pfad) {
    std::ifstream ein(pfad, std::ios::binary);
    std::stringstream s;
    s << ein.rdbuf();
    return s.str();
}

void datei_schreiben(const fs::path& pfad, const std::string& inhalt) {
    // A folder that cannot be made shows as the file missing, as a write into it always did.
    std::error_code fehler;
    if (pfad.has_parent_path())
        fs::create_directories(pfad.parent_path(), fehler);
    std::ofstream aus(pfad, std::ios::binary);
    aus << inhalt;
}

std::vector<GitProgrammFall> git_programm_faelle(const fs::path& marke) {
    const std::string befehl = "touch " + marke.string();
    return {
        {"[filter \"p\"]\n\tclean = " + befehl + "\n", "* filter=p\n", "filter.p.clean"},
        {"[gpg \"ssh\"]\n\tdefaultKeyCommand = " + befehl +
             "\n[gpg]\n\tformat = ssh\n[commit]\n\tgpgsign = true\n",
         "", "gpg.ssh.defaultkeycommand"},
    };
}

bool warten_bis(const std::function<bool()>& bedingung, std::chrono::milliseconds frist) {
    auto ende = std::chrono::steady_clock::now() + frist;
    for (;;) {
        if (bedingung())
            return true;
        if (std::chrono::steady_clock::now() >= ende)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

UmgebungSetzen::UmgebungSetzen(const char* name, const std::optional<std::string>& wert) : name_(name) {
    if (const char* alt = std::getenv(name))
        alt_ = alt;
    if (wert)
        ::setenv(name, wert->c_str(), 1);
    else
        ::unsetenv(name);
}

UmgebungSetzen::~UmgebungSetzen() {
    if (alt_)
        ::setenv(name_, alt_->c_str(), 1);
    else
        ::unsetenv(name_);
}

namespace {
// A TCP connection to 127.0.0.1:port; throws when nobody listens.
int verbinden(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in adr{};
    adr.sin_family = AF_INET;
    adr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    adr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&adr), sizeof adr) != 0) {
        const int fehler = errno;
        ::close(fd);
        throw std::runtime_error("Verbindung zu Port " + std::to_string(port) +
                                 " fehlgeschlagen: " + std::strerror(fehler));
    }
    return fd;
}

// The header lines a request carries, in the order the test gave them.
std::vector<std::pair<std::string, std::string>> kopf_von(const Aufruf& aufruf) {
    std::vector<std::pair<std::string, std::string>> kopf;
    if (!aufruf.token.empty())
        kopf.emplace_back("Authorization", "Bearer " + aufruf.token);
    if (!aufruf.cookie.empty())
        kopf.emplace_back("Cookie", "zelta_sitzung=" + aufruf.cookie);
    if (!aufruf.koerper.empty() && !aufruf.typ.empty())
        kopf.emplace_back("Content-Type", aufruf.typ);
    kopf.insert(kopf.end(), aufruf.kopf.begin(), aufruf.kopf.end());
    return kopf;
}

std::string klein(std::string text) {
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Status line and headers of an answer (the text before the empty line): the status, and each
// header with its name in lower case, in order.
int kopf_lesen(const std::string& text, std::vector<std::pair<std::string, std::string>>& kopf) {
    std::istringstream zeilen(text);
    std::string zeile;
    std::getline(zeilen, zeile);
    int status = zeile.size() >= 12 ? std::stoi(zeile.substr(9, 3)) : 0;
    while (std::getline(zeilen, zeile)) {
        if (!zeile.empty() && zeile.back() == '\r')
            zeile.pop_back();
        size_t d = zeile.find(':');
        if (d != std::string::npos)
            kopf.emplace_back(klein(zeile.substr(0, d)), std::string(lib::trimmen(zeile.substr(d + 1))));
    }
    return status;
}
} // namespace

std::string prozess_status(int pid, const char* name) {
    std::ifstream datei("/proc/" + std::to_string(pid) + "/status");
    std::string zeile;
    while (std::getline(datei, zeile))
        if (zeile.rfind(name, 0) == 0)
            return zeile.substr(std::string(name).size());
    return "?";
}

std::pair<int, uint16_t> lauschen() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in adr{};
    adr.sin_family = AF_INET;
    adr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t laenge = sizeof adr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&adr), sizeof adr) != 0 || ::listen(fd, 1024) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&adr), &laenge) != 0) {
        ADD_FAILURE() << "kein Port auf 127.0.0.1: " << std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return {-1, 0};
    }
    return {fd, ntohs(adr.sin_port)};
}

InetdDienst::InetdDienst(std::vector<std::string> argumente) {
    std::tie(fd_, port_) = lauschen();
    if (fd_ < 0)
        return;
    annehmer_ = std::thread([this, argumente = std::move(argumente)]() mutable {
        std::vector<char*> argv;
        for (auto& a : argumente)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (;;) {
            const int verbindung = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (verbindung < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            posix_spawn_file_actions_t dateien;
            posix_spawn_file_actions_init(&dateien);
            posix_spawn_file_actions_adddup2(&dateien, verbindung, 0);
            posix_spawn_file_actions_adddup2(&dateien, verbindung, 1);
            posix_spawnattr_t attr;
            posix_spawnattr_init(&attr);
            posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup(&attr, 0);
            pid_t pid = -1;
            if (::posix_spawn(&pid, argv[0], &dateien, &attr, argv.data(), environ) == 0) {
                std::lock_guard sperre(mutex_);
                kinder_.push_back(pid);
            }
            posix_spawnattr_destroy(&attr);
            posix_spawn_file_actions_destroy(&dateien);
            ::close(verbindung);
        }
    });
}

InetdDienst::~InetdDienst() {
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_RDWR);
    if (annehmer_.joinable())
        annehmer_.join();
    if (fd_ >= 0)
        ::close(fd_);
    for (pid_t kind : kinder_) {
        ::kill(-kind, SIGKILL);
        ::waitpid(kind, nullptr, 0);
    }
}

ZuPort::ZuPort(bool teilbar) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in adr{};
    adr.sin_family = AF_INET;
    adr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t laenge = sizeof adr;
    const int an = 1;
    if (fd_ >= 0 && teilbar)
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &an, sizeof an);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&adr), sizeof adr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&adr), &laenge) != 0) {
        ADD_FAILURE() << "kein Port auf 127.0.0.1: " << std::strerror(errno);
        return;
    }
    port_ = ntohs(adr.sin_port);
}

ZuPort::~ZuPort() {
    if (fd_ >= 0)
        ::close(fd_);
}

HttpAntwort anfrage(uint16_t port, const std::string& methode, const std::string& ziel,
                    const Aufruf& aufruf) {
    int fd = verbinden(port);
    // Above the server's own 30-s limits (hooks, commands), so that a test sees their answer.
    timeval frist{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &frist, sizeof frist);
    const std::string& koerper = aufruf.koerper;
    // A Host header of the test replaces the loopback one (pages that show their own address).
    bool eigener_host = std::any_of(aufruf.kopf.begin(), aufruf.kopf.end(), [](const auto& k) {
        return k.first.size() == 4 && ::strncasecmp(k.first.c_str(), "host", 4) == 0;
    });
    std::string text = methode + " " + ziel + " HTTP/1.1\r\n" + (eigener_host ? "" : "Host: 127.0.0.1\r\n") +
                       "Connection: close\r\n";
    for (const auto& [n, w] : kopf_von(aufruf))
        text += n + ": " + w + "\r\n";
    if (!koerper.empty() || methode == "POST" || methode == "PUT")
        text += "Content-Length: " + std::to_string(koerper.size()) + "\r\n";
    text += "\r\n" + koerper;
    for (size_t gesendet = 0; gesendet < text.size();) {
        ssize_t n = ::send(fd, text.data() + gesendet, text.size() - gesendet, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        gesendet += static_cast<size_t>(n);
    }
    std::string roh;
    char puffer[8192];
    for (;;) {
        ssize_t n = ::recv(fd, puffer, sizeof puffer, 0);
        // A child of the test process that ends interrupts the wait; the answer is still coming.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        roh.append(puffer, static_cast<size_t>(n));
    }
    ::close(fd);
    HttpAntwort a;
    size_t ende = roh.find("\r\n\r\n");
    if (ende == std::string::npos)
        return a;
    a.status = kopf_lesen(roh.substr(0, ende), a.alle_kopf);
    for (const auto& [n, w] : a.alle_kopf)
        a.kopf[n] = w;
    a.koerper = roh.substr(ende + 4);
    return a;
}

http::Anfrage anfrage_bauen(const std::string& methode, const std::string& ziel, const Aufruf& aufruf) {
    http::Anfrage a;
    a.methode = methode;
    size_t frage = ziel.find('?');
    a.pfad = ziel.substr(0, frage);
    if (frage != std::string::npos)
        a.abfrage = ziel.substr(frage + 1);
    for (const auto& [n, w] : kopf_von(aufruf))
        a.kopfzeilen.emplace_back(klein(n), w);
    a.koerper = aufruf.koerper;
    a.peer = aufruf.peer;
    a.parameter = aufruf.parameter;
    return a;
}

namespace {

// What a route leaves to do after its answer (a send's answer task) goes on on the worker pool, as
// the connection would let it: a caller that holds the answer while it waits for the outcome must
// not wait in vain.
http::Antwort weiter_wie_die_verbindung(http::Antwort antwort) {
    if (antwort.danach)
        lib::im_hintergrund(std::exchange(antwort.danach, nullptr));
    return antwort;
}

} // namespace

http::Antwort aufrufen(const http::Handler& handler, ereignisse::ServerZustand& zustand,
                       const std::string& methode, const std::string& ziel, const Aufruf& aufruf) {
    auto a = anfrage_bauen(methode, ziel, aufruf);
    try {
        return weiter_wie_die_verbindung(handler(a, zustand));
    } catch (...) {
        return http::ausnahme_antwort(std::current_exception());
    }
}

http::Antwort aufrufen(const http::Router& router, ereignisse::ServerZustand& zustand,
                       const std::string& methode, const std::string& ziel, const Aufruf& aufruf) {
    auto a = anfrage_bauen(methode, ziel, aufruf);
    return weiter_wie_die_verbindung(router.bearbeiten(a, zustand));
}

StromLeser::StromLeser(uint16_t port, const std::string& ziel, const Aufruf& aufruf) {
    fd_ = verbinden(port);
    // A Host header of the test replaces the loopback one, as for anfrage().
    bool eigener_host = std::any_of(aufruf.kopf.begin(), aufruf.kopf.end(), [](const auto& k) {
        return k.first.size() == 4 && ::strncasecmp(k.first.c_str(), "host", 4) == 0;
    });
    std::string text = (aufruf.koerper.empty() ? "GET " : "POST ") + ziel + " HTTP/1.1\r\n" +
                       (eigener_host ? "" : "Host: 127.0.0.1\r\n");
    for (const auto& [n, w] : kopf_von(aufruf))
        text += n + ": " + w + "\r\n";
    if (!aufruf.koerper.empty())
        text += "Content-Length: " + std::to_string(aufruf.koerper.size()) + "\r\n";
    text += "\r\n" + aufruf.koerper;
    ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
    size_t kopf_ende = std::string::npos;
    bool da = warten_bis(
        [&] {
            lesen(std::chrono::milliseconds(200));
            kopf_ende = roh_.find("\r\n\r\n");
            return kopf_ende != std::string::npos;
        },
        std::chrono::seconds(10));
    if (!da)
        return;
    std::vector<std::pair<std::string, std::string>> kopf;
    status_ = kopf_lesen(roh_.substr(0, kopf_ende), kopf);
    for (const auto& [n, w] : kopf)
        kopf_[n] = w;
    roh_.erase(0, kopf_ende + 4);
}

StromLeser::~StromLeser() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool StromLeser::lesen(std::chrono::milliseconds warten) {
    timeval frist{static_cast<time_t>(warten.count() / 1000),
                  static_cast<suseconds_t>((warten.count() % 1000) * 1000)};
    if (warten.count() <= 0)
        frist = {0, 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &frist, sizeof frist);
    char puffer[4096];
    ssize_t n = ::recv(fd_, puffer, sizeof puffer, 0);
    if (n == 0)
        zu_ = true;
    if (n <= 0)
        return false;
    roh_.append(puffer, static_cast<size_t>(n));
    return true;
}

std::optional<std::string> StromLeser::naechster_rahmen(std::chrono::milliseconds warten) {
    auto ende = std::chrono::steady_clock::now() + warten;
    for (;;) {
        // Decode whole chunks ("<hex size>\r\n<data>\r\n").
        for (;;) {
            size_t zeile = roh_.find("\r\n");
            if (zeile == std::string::npos)
                break;
            size_t groesse = std::stoul(roh_.substr(0, zeile), nullptr, 16);
            if (roh_.size() < zeile + 2 + groesse + 2)
                break;
            koerper_ += roh_.substr(zeile + 2, groesse);
            roh_.erase(0, zeile + 2 + groesse + 2);
        }
        size_t rahmen_ende = koerper_.find("\n\n");
        if (rahmen_ende != std::string::npos) {
            std::string rahmen = koerper_.substr(0, rahmen_ende + 2);
            koerper_.erase(0, rahmen_ende + 2);
            return rahmen;
        }
        auto rest =
            std::chrono::duration_cast<std::chrono::milliseconds>(ende - std::chrono::steady_clock::now());
        if (rest.count() <= 0 || zu_)
            return std::nullopt;
        lesen(rest);
    }
}

namespace {

std::vector<std::string> umgebung_bauen(const Umgebung& umgebung) {
    // A clean environment: only what a server needs from the machine, plus the test's variables
    // (which replace the machine's, as a stand-in program first on PATH needs).
    std::vector<std::string> liste;
    for (const char* name : {"PATH", "LANG", "TMPDIR"}) {
        bool eigen =
            std::any_of(umgebung.begin(), umgebung.end(), [&](const auto& p) { return p.first == name; });
        if (const char* w = std::getenv(name); w && !eigen)
            liste.push_back(std::string(name) + "=" + w);
    }
    for (const auto& [n, w] : umgebung)
        liste.push_back(n + "=" + w);
    return liste;
}

int starten(const std::vector<std::string>& argumente, const Umgebung& umgebung, const std::string& aus,
            const std::string& fehler, const std::string& ein) {
    std::vector<std::string> args = {ZELTA_SERVER_PROGRAMM};
    args.insert(args.end(), argumente.begin(), argumente.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_texte = umgebung_bauen(umgebung);
    std::vector<char*> envp;
    for (auto& e : env_texte)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t aktionen;
    posix_spawn_file_actions_init(&aktionen);
    posix_spawn_file_actions_addopen(&aktionen, 0, ein.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&aktionen, 1, aus.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&aktionen, 2, fehler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int r = posix_spawn(&pid, argv[0], &aktionen, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&aktionen);
    if (r != 0)
        throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(r));
    return pid;
}

// The exit code (128 + signal for a signal) once the child has ended; nothing while it runs.
std::optional<int> beendet(int pid) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid)
        return std::nullopt;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::optional<int> warten(int pid, std::chrono::milliseconds grenze) {
    std::optional<int> code;
    warten_bis([&] { return (code = beendet(pid)).has_value(); }, grenze);
    return code;
}

} // namespace

Ergebnis befehl(const std::vector<std::string>& argumente, const Umgebung& umgebung,
                const std::string& eingabe) {
    TempOrdner t;
    datei_schreiben(t.pfad() / "ein", eingabe);
    int pid = starten(argumente, umgebung, t / "aus", t / "fehler", t / "ein");
    Ergebnis e;
    auto code = warten(pid, std::chrono::seconds(60));
    if (!code) {
        ::kill(pid, SIGKILL);
        warten(pid, std::chrono::seconds(5));
    }
    e.code = code.value_or(-1);
    e.aus = datei_lesen(t.pfad() / "aus");
    e.fehler = datei_lesen(t.pfad() / "fehler");
    return e;
}

Umgebung server_umgebung(uint16_t port, const std::string& db_pfad, const std::string& home,
                         const Umgebung& mehr) {
    Umgebung u = {
        {"ZELTA_ADRESSE", "127.0.0.1:" + std::to_string(port)}, {"ZELTA_DB", db_pfad}, {"HOME", home}};
    for (const auto& [name, wert] : mehr) {
        auto gleich = std::find_if(u.begin(), u.end(), [&](const auto& p) { return p.first == name; });
        if (gleich != u.end())
            gleich->second = wert;
        else
            u.emplace_back(name, wert);
    }
    return u;
}

Server::Server(const Umgebung& umgebung, std::vector<std::string> argumente) {
    datei_schreiben(protokolle_.pfad() / "ein", "");
    pid_ = starten(argumente, umgebung, protokolle_ / "aus", protokolle_ / "fehler", protokolle_ / "ein");
}

Server::~Server() {
    if (!code_) {
        ::kill(pid_, SIGKILL);
        warten(pid_, std::chrono::seconds(5));
    }
}

bool Server::warten_auf(const std::string& text, std::chrono::milliseconds grenze) {
    auto steht_da = [&] { return ausgabe().find(text) != std::string::npos; };
    // A child that ended writes nothing more: stop waiting then.
    bool ende = warten_bis(
        [&] {
            if (steht_da())
                return true;
            if (!code_)
                code_ = beendet(pid_);
            return code_.has_value();
        },
        grenze);
    return ende && steht_da();
}

std::optional<int> Server::signal_und_warten(int signal, std::chrono::milliseconds grenze) {
    if (code_)
        return code_;
    ::kill(pid_, signal);
    return warten_auf_ende(grenze);
}

std::optional<int> Server::warten_auf_ende(std::chrono::milliseconds grenze) {
    if (!code_)
        code_ = warten(pid_, grenze);
    return code_;
}

std::string Server::ausgabe() const {
    return datei_lesen(protokolle_.pfad() / "aus");
}
std::string Server::fehlerausgabe() const {
    return datei_lesen(protokolle_.pfad() / "fehler");
}

uint16_t Server::port() const {
    static const std::string ANFANG = "Server laeuft auf http://";
    const std::string aus = ausgabe();
    const size_t anfang = aus.find(ANFANG);
    if (anfang == std::string::npos)
        return 0;
    const size_t ende = aus.find(' ', anfang + ANFANG.size());
    const std::string adresse = aus.substr(anfang + ANFANG.size(), ende - anfang - ANFANG.size());
    const size_t doppelpunkt = adresse.rfind(':');
    if (doppelpunkt == std::string::npos)
        return 0;
    return static_cast<uint16_t>(std::stoul(adresse.substr(doppelpunkt + 1)));
}

ServerTest::~ServerTest() {
    if (!server || !HasFailure())
        return;
    std::fprintf(stderr, "Server (Port %u, Prozess %d, Zustand%s):\n%s%s\n", port, server->pid(),
                 prozess_status(server->pid(), "State:").c_str(), server->ausgabe().c_str(),
                 server->fehlerausgabe().c_str());
}

void ServerTest::starten(const Umgebung& mehr) {
    Umgebung zusatz = grund_umgebung;
    zusatz.insert(zusatz.end(), mehr.begin(), mehr.end());
    server.reset();
    // Every start binds a port the system chooses: the port of the last start may have been
    // taken by any other process in the meantime.
    server.emplace(server_umgebung(0, db_pfad, ordner.pfad().string(), zusatz));
    ASSERT_TRUE(server->warten_auf("(DB")) << server->fehlerausgabe();
    port = server->port();
    ASSERT_NE(port, 0) << server->ausgabe();
}

std::vector<nlohmann::json> strom_werte(const HttpAntwort& antwort) {
    std::vector<nlohmann::json> aus;
    const std::string k = entstuecken(antwort);
    for (size_t i = 0; (i = k.find("data: ", i)) != std::string::npos;) {
        size_t ende = k.find('\n', i);
        aus.push_back(nlohmann::json::parse(
            k.substr(i + 6, ende == std::string::npos ? std::string::npos : ende - i - 6), nullptr, false));
        i = ende;
    }
    return aus;
}

std::string entstuecken(const HttpAntwort& antwort) {
    auto it = antwort.kopf.find("transfer-encoding");
    if (it == antwort.kopf.end() || it->second != "chunked")
        return antwort.koerper;
    const std::string& roh = antwort.koerper;
    std::string aus;
    size_t i = 0;
    while (i < roh.size()) {
        size_t zeile = roh.find("\r\n", i);
        if (zeile == std::string::npos)
            break;
        size_t n = std::stoul(roh.substr(i, zeile - i), nullptr, 16);
        if (n == 0)
            break;
        aus += roh.substr(zeile + 2, n);
        i = zeile + 2 + n + 2;
    }
    return aus;
}

void sql_ausfuehren(const std::string& db_pfad, const std::string& text) {
    SQLite::Database db(db_pfad, SQLite::OPEN_READWRITE);
    db.setBusyTimeout(5000);
    db.exec(text);
}

std::string sql_wert(const std::string& db_pfad, const std::string& abfrage) {
    SQLite::Database db(db_pfad, SQLite::OPEN_READONLY);
    db.setBusyTimeout(5000);
    SQLite::Statement s(db, abfrage);
    if (!s.executeStep())
        return "<keine Zeile>";
    return s.getColumn(0).isNull() ? "<NULL>" : s.getColumn(0).getString();
}

void strom_treiben(http::Strom& strom, const std::function<bool(std::string)>& schreiben) {
    struct Signal {
        std::mutex mutex;
        std::condition_variable cv;
        bool geweckt = false;
    };
    auto signal = std::make_shared<Signal>();
    auto letzte = std::chrono::steady_clock::now();
    for (;;) {
        std::string teil;
        auto stand = strom.naechstes(teil);
        if (stand == http::Strom::Stand::ende)
            return;
        if (stand == http::Strom::Stand::teil) {
            if (!schreiben(std::move(teil)))
                return;
            letzte = std::chrono::steady_clock::now();
            continue;
        }
        {
            std::lock_guard sperre(signal->mutex);
            signal->geweckt = false;
        }
        strom.wecken([signal] {
            std::lock_guard sperre(signal->mutex);
            signal->geweckt = true;
            signal->cv.notify_all();
        });
        std::unique_lock sperre(signal->mutex);
        if (!signal->cv.wait_until(sperre, letzte + strom.takt(), [&] { return signal->geweckt; })) {
            sperre.unlock();
            // The connection asks the stream first, then keeps it open with a comment.
            auto spaet = strom.naechstes(teil);
            if (spaet == http::Strom::Stand::ende)
                return;
            if (!schreiben(spaet == http::Strom::Stand::teil ? std::move(teil) : std::string(":\n\n")))
                return;
            letzte = std::chrono::steady_clock::now();
        }
    }
}

int ereignisstrom_oeffnen(uint16_t port, const std::string& token) {
    const std::string anfrage =
        "GET /api/v1/ereignisse HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: zelta_sitzung=" + token + "\r\n\r\n";
    sockaddr_in ziel{};
    ziel.sin_family = AF_INET;
    ziel.sin_port = htons(port);
    ziel.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ziel), sizeof ziel) != 0 ||
        ::send(fd, anfrage.data(), anfrage.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(anfrage.size())) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

// ---------------------------------------------------------------- SMTP server

namespace {
// Each mail becomes one file: "FROM <sender>", "TO <recipients>", an empty line, the raw message.
constexpr const char* SMTP_SKRIPT = R"PY(
import asyncio, os, socket, sys
from aiosmtpd.smtp import SMTP
port, ordner = int(sys.argv[1]), sys.argv[2]
class Ablage:
    async def handle_DATA(self, server, session, envelope):
        n = len([f for f in os.listdir(ordner) if f.endswith('.mail')])
        pfad = os.path.join(ordner, '%04d' % n)
        with open(pfad + '.tmp', 'wb') as f:
            f.write(b'FROM ' + envelope.mail_from.encode() + b'\n')
            f.write(b'TO ' + ','.join(envelope.rcpt_tos).encode() + b'\n\n')
            f.write(envelope.original_content)
        os.rename(pfad + '.tmp', pfad + '.mail')
        return '250 OK'
# The test holds the port bound (not listening) with SO_REUSEPORT; this server shares it.
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s.bind(('127.0.0.1', port))
s.listen(64)
async def haupt():
    server = await asyncio.get_running_loop().create_server(lambda: SMTP(Ablage()), sock=s)
    with open(os.path.join(ordner, 'bereit.tmp'), 'w') as f:
        f.write(str(s.getsockname()[1]))
    os.rename(os.path.join(ordner, 'bereit.tmp'), os.path.join(ordner, 'bereit'))
    await server.serve_forever()
asyncio.run(haupt())
)PY";
} // namespace

SmtpServer::SmtpServer() : port_(platz_.port()) {}

SmtpServer::~SmtpServer() {
    stoppen();
}

void SmtpServer::starten() {
    stoppen();
    std::filesystem::remove(ordner_.pfad() / "bereit");
    std::string port = std::to_string(port_);
    std::string ordner = ordner_.pfad().string();
    std::vector<std::string> args = {"/usr/bin/python3", "-c", SMTP_SKRIPT, port, ordner};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int r = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (r != 0)
        throw std::runtime_error(std::string("posix_spawn python3: ") + std::strerror(r));
    pid_ = pid;
    // The server's own start-up limit (ready_timeout above, 5 s unless given) is raised alike: on a
    // busy machine its thread and its test connection to itself can take longer.
    if (!warten_bis([&] { return std::filesystem::exists(ordner_.pfad() / "bereit") || beendet(pid_); },
                    std::chrono::seconds(60)) ||
        !std::filesystem::exists(ordner_.pfad() / "bereit"))
        throw std::runtime_error("SMTP-Server (python3-aiosmtpd) startet nicht");
}

void SmtpServer::stoppen() {
    if (pid_ < 0)
        return;
    ::kill(pid_, SIGKILL);
    warten(pid_, std::chrono::seconds(5));
    pid_ = -1;
}

std::vector<SmtpServer::Mail> SmtpServer::mails() const {
    std::vector<std::filesystem::path> dateien;
    for (const auto& e : std::filesystem::directory_iterator(ordner_.pfad()))
        if (e.path().extension() == ".mail")
            dateien.push_back(e.path());
    std::sort(dateien.begin(), dateien.end());
    std::vector<Mail> liste;
    for (const auto& d : dateien) {
        std::string text = datei_lesen(d);
        size_t a = text.find('\n');
        size_t b = text.find('\n', a + 1);
        liste.push_back({text.substr(5, a - 5), text.substr(a + 4, b - a - 4), text.substr(b + 2)});
    }
    return liste;
}

void git(const std::filesystem::path& ordner, const std::vector<std::string>& argumente) {
    lib::ProzessAuftrag a;
    a.programm = "git";
    a.argumente = {"-C", ordner.string(),       "-c", "user.name=T", "-c", "user.email=t@example.com",
                   "-c", "commit.gpgsign=false"};
    a.argumente.insert(a.argumente.end(), argumente.begin(), argumente.end());
    a.umgebung = lib::umgebung_uebernehmen({"PATH", "HOME"});
    auto e = lib::prozess_ausfuehren(
        a, [](std::string_view) { return true; }, std::stop_token{});
    ASSERT_EQ(e.exit_code, 0) << e.fehlerausgabe;
}

} // namespace test
