#include "test_hilfen.hpp"

#include "lib/lib.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace test {

namespace fs = std::filesystem;

TempOrdner::TempOrdner() {
    pfad_ = fs::temp_directory_path() / ("zelta-test-" + lib::zufall_kennung(8));
    fs::create_directories(pfad_);
}

TempOrdner::~TempOrdner() {
    std::error_code fehler;
    fs::remove_all(pfad_, fehler);
}

std::string datei_lesen(const fs::path& pfad) {
    std::ifstream ein(pfad, std::ios::binary);
    std::stringstream s;
    s << ein.rdbuf();
    return s.str();
}

void datei_schreiben(const fs::path& pfad, const std::string& inhalt) {
    std::ofstream aus(pfad, std::ios::binary);
    aus << inhalt;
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
        ::close(fd);
        throw std::runtime_error("Verbindung zu Port " + std::to_string(port) + " fehlgeschlagen");
    }
    return fd;
}
} // namespace

uint16_t freier_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in adr{};
    adr.sin_family = AF_INET;
    adr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    adr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&adr), sizeof adr);
    socklen_t laenge = sizeof adr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&adr), &laenge);
    ::close(fd);
    return ntohs(adr.sin_port);
}

HttpAntwort anfrage(uint16_t port, const std::string& methode, const std::string& ziel,
                    const std::string& koerper,
                    const std::vector<std::pair<std::string, std::string>>& kopf) {
    int fd = verbinden(port);
    timeval frist{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &frist, sizeof frist);
    std::string text = methode + " " + ziel + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& [n, w] : kopf)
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
        if (n <= 0)
            break;
        roh.append(puffer, static_cast<size_t>(n));
    }
    ::close(fd);
    HttpAntwort a;
    size_t ende = roh.find("\r\n\r\n");
    if (ende == std::string::npos)
        return a;
    std::istringstream kopfzeilen(roh.substr(0, ende));
    std::string zeile;
    std::getline(kopfzeilen, zeile);
    if (zeile.size() >= 12)
        a.status = std::stoi(zeile.substr(9, 3));
    while (std::getline(kopfzeilen, zeile)) {
        if (!zeile.empty() && zeile.back() == '\r')
            zeile.pop_back();
        size_t d = zeile.find(':');
        if (d == std::string::npos)
            continue;
        std::string name = zeile.substr(0, d);
        for (auto& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        a.kopf[name] = std::string(lib::trimmen(zeile.substr(d + 1)));
        a.alle_kopf.emplace_back(name, a.kopf[name]);
    }
    a.koerper = roh.substr(ende + 4);
    return a;
}

StromLeser::StromLeser(uint16_t port, const std::string& ziel,
                       const std::vector<std::pair<std::string, std::string>>& kopf) {
    fd_ = verbinden(port);
    std::string text = "GET " + ziel + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [n, w] : kopf)
        text += n + ": " + w + "\r\n";
    text += "\r\n";
    ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
    auto ende = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    size_t kopf_ende;
    while ((kopf_ende = roh_.find("\r\n\r\n")) == std::string::npos) {
        if (std::chrono::steady_clock::now() > ende || !lesen(std::chrono::milliseconds(200)))
            if (std::chrono::steady_clock::now() > ende)
                return;
    }
    std::istringstream zeilen(roh_.substr(0, kopf_ende));
    std::string zeile;
    std::getline(zeilen, zeile);
    if (zeile.size() >= 12)
        status_ = std::stoi(zeile.substr(9, 3));
    while (std::getline(zeilen, zeile)) {
        if (!zeile.empty() && zeile.back() == '\r')
            zeile.pop_back();
        size_t d = zeile.find(':');
        if (d == std::string::npos)
            continue;
        std::string name = zeile.substr(0, d);
        for (auto& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        kopf_[name] = std::string(lib::trimmen(zeile.substr(d + 1)));
    }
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
        if (rest.count() <= 0)
            return std::nullopt;
        lesen(rest);
    }
}

namespace {

std::vector<std::string> umgebung_bauen(const Umgebung& umgebung) {
    // A clean environment: only what a server needs from the machine, plus the test's variables.
    std::vector<std::string> liste;
    for (const char* name : {"PATH", "LANG", "TMPDIR"})
        if (const char* w = std::getenv(name))
            liste.push_back(std::string(name) + "=" + w);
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

std::optional<int> warten(int pid, std::chrono::milliseconds grenze) {
    auto ende = std::chrono::steady_clock::now() + grenze;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() > ende)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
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
    auto ende = std::chrono::steady_clock::now() + grenze;
    while (std::chrono::steady_clock::now() < ende) {
        if (ausgabe().find(text) != std::string::npos)
            return true;
        if (!code_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return ausgabe().find(text) != std::string::npos;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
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

} // namespace test
