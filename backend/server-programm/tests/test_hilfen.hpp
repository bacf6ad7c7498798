#pragma once
// Test support: temporary folders, waiting for a condition, requests to handlers in process and to
// the real server on loopback, the real server as a child process (also as a test fixture) and
// command runs of zelta-server.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ereignisse/ereignisse.hpp"
#include "http/http.hpp"

namespace test {

class TempOrdner {
  public:
    TempOrdner();
    ~TempOrdner();
    const std::filesystem::path& pfad() const { return pfad_; }
    std::string operator/(const std::string& name) const { return (pfad_ / name).string(); }

  private:
    std::filesystem::path pfad_;
};

// Asks the condition every few milliseconds until it holds or the time is up; whether it held.
bool warten_bis(const std::function<bool()>& bedingung,
                std::chrono::milliseconds frist = std::chrono::seconds(10));

// Sets or removes (nullopt) an environment variable for one test and puts the old value back.
class UmgebungSetzen {
  public:
    UmgebungSetzen(const char* name, const std::optional<std::string>& wert);
    // nullptr removes the variable.
    UmgebungSetzen(const char* name, const char* wert)
        : UmgebungSetzen(name, wert ? std::optional<std::string>(wert) : std::nullopt) {}
    ~UmgebungSetzen();
    UmgebungSetzen(const UmgebungSetzen&) = delete;
    UmgebungSetzen& operator=(const UmgebungSetzen&) = delete;

  private:
    const char* name_;
    std::optional<std::string> alt_;
};

// What a test request carries besides method and target, for the real server as for a handler
// called in process.
struct Aufruf {
    std::string token{};  // session or program token, sent as "Authorization: Bearer <token>"
    std::string cookie{}; // session token, sent as the cookie zelta_sitzung
    std::string koerper{};
    std::string typ = "application/json"; // content type of a body that is not empty; empty: none
    std::vector<std::pair<std::string, std::string>> kopf{}; // further headers, after the ones above
    // Only in process: the path parameters the router would fill in, and the socket's peer.
    std::unordered_map<std::string, std::string> parameter{};
    std::string peer{};
};

struct HttpAntwort {
    int status = 0;
    std::map<std::string, std::string> kopf; // names in lower case; the last of repeated headers
    std::vector<std::pair<std::string, std::string>> alle_kopf; // every header in order
    std::string koerper;
};

// One HTTP/1.1 request on a new connection to 127.0.0.1:port ("Connection: close").
HttpAntwort anfrage(uint16_t port, const std::string& methode, const std::string& ziel,
                    const Aufruf& aufruf = {});

// The request as the listener hands it to the router: query split off, header names in lower case.
http::Anfrage anfrage_bauen(const std::string& methode, const std::string& ziel, const Aufruf& aufruf = {});
// Calls the handler the way the router does: an error it throws becomes its answer.
http::Antwort aufrufen(const http::Handler& handler, ereignisse::ServerZustand& zustand,
                       const std::string& methode, const std::string& ziel, const Aufruf& aufruf = {});
// The request through the router, with its layers and route matching.
http::Antwort aufrufen(const http::Router& router, ereignisse::ServerZustand& zustand,
                       const std::string& methode, const std::string& ziel, const Aufruf& aufruf = {});

// Reads a server-sent event stream (chunked) on its own connection.
class StromLeser {
  public:
    // A GET, or with a body a POST (a chat send and its answer stream).
    StromLeser(uint16_t port, const std::string& ziel, const Aufruf& aufruf = {});
    ~StromLeser();
    int status() const { return status_; }
    const std::map<std::string, std::string>& kopf() const { return kopf_; }
    // The next frame (text up to and including the empty line), or nullopt after the wait or
    // once the server has closed the stream.
    std::optional<std::string> naechster_rahmen(std::chrono::milliseconds warten);
    // Whether the server has closed the connection (seen by the last read).
    bool geschlossen() const { return zu_; }

  private:
    bool lesen(std::chrono::milliseconds warten);
    int fd_ = -1;
    int status_ = 0;
    std::map<std::string, std::string> kopf_;
    std::string roh_;     // bytes received, not yet decoded
    std::string koerper_; // decoded body, not yet handed out
    bool zu_ = false;
};

// A desktop app over loopback: the WebSocket link of GET /api/v1/bedienen/geraet with a token.
class AppVerbindung {
  public:
    // Throws when the connection or the upgrade fails.
    AppVerbindung(uint16_t port, const std::string& token);
    // Any WebSocket link on loopback: the target (path and query) and the request's headers.
    AppVerbindung(uint16_t port, const std::string& ziel,
                  const std::vector<std::pair<std::string, std::string>>& kopf);
    ~AppVerbindung();
    AppVerbindung(const AppVerbindung&) = delete;
    AppVerbindung& operator=(const AppVerbindung&) = delete;
    void senden(const nlohmann::json& nachricht);
    // The next text frame as JSON, or none within the time (also once the link has ended).
    std::optional<nlohmann::json> lesen(std::chrono::milliseconds warten);
    // The same as the frame's text, as it came.
    std::optional<std::string> lesen_roh(std::chrono::milliseconds warten);
    // The next message of that `typ`, skipping others.
    std::optional<nlohmann::json> warten_auf(std::string_view typ, std::chrono::milliseconds warten);
    // Whether the server closed the link (seen by the last read).
    bool geschlossen() const;
    // The code and reason of the server's close frame, once one was read.
    std::optional<std::pair<uint16_t, std::string>> schluss() const;

  private:
    struct Innen;
    std::unique_ptr<Innen> innen_;
};

// A loopback port that refuses connections: bound to 127.0.0.1 with a port the system chose, but
// not listening, so no other process takes it while the test holds it. `teilbar`: bound with
// SO_REUSEPORT, so a server of the test's own user can bind and listen on the same port (and the
// port refuses again once that server is gone).
class ZuPort {
  public:
    explicit ZuPort(bool teilbar = false);
    ~ZuPort();
    ZuPort(const ZuPort&) = delete;
    ZuPort& operator=(const ZuPort&) = delete;
    uint16_t port() const { return port_; }
    std::string adresse() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A listening socket on 127.0.0.1 with a port the system chose (the descriptor, its port); the
// test fails when there is none.
std::pair<int, uint16_t> lauschen();

// A service of the tests on 127.0.0.1 with a port the system chose: every connection goes to a new
// child started from `argumente`, in a process group of its own, with the connection as its
// standard input and output (the inetd way of sshd and git daemon). The children end with it.
class InetdDienst {
  public:
    explicit InetdDienst(std::vector<std::string> argumente);
    ~InetdDienst();
    InetdDienst(const InetdDienst&) = delete;
    InetdDienst& operator=(const InetdDienst&) = delete;
    uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread annehmer_;
    std::mutex mutex_;
    std::vector<pid_t> kinder_;
};
// The value of a field of /proc/<pid>/status ("VmRSS:", "Threads:" ...) as written there, or "?".
std::string prozess_status(int pid, const char* name);

// Opens the account's event stream on a new non-blocking connection to 127.0.0.1:port without
// reading anything; the socket, or -1 when connecting or sending failed.
int ereignisstrom_oeffnen(uint16_t port, const std::string& token);

// Drives a streamed body on this thread as a connection does: the ready pieces go to `schreiben`
// one by one (it returns false once the client has left), and after the stream's quiet interval a
// comment line. Returns when the stream ends or the client has left.
void strom_treiben(http::Strom& strom, const std::function<bool(std::string)>& schreiben);

// The body of an answer that was sent chunked, joined; any other body as it came.
std::string entstuecken(const HttpAntwort& antwort);
// The "data: " values of an event stream answer, in order (a value that is no JSON is discarded).
std::vector<nlohmann::json> strom_werte(const HttpAntwort& antwort);

// One statement on the database file through a connection of its own (busy wait 5 s), beside a
// running server.
void sql_ausfuehren(const std::string& db_pfad, const std::string& text);
// The first column of the first row as text: "<keine Zeile>" without a row, "<NULL>" for NULL.
std::string sql_wert(const std::string& db_pfad, const std::string& abfrage);

using Umgebung = std::vector<std::pair<std::string, std::string>>;

// What a server on 127.0.0.1:port needs (address, database, HOME), then `mehr`; a name given
// again replaces the value before it. Port 0: the server binds a port the system chooses and
// announces it (Server::port()).
Umgebung server_umgebung(uint16_t port, const std::string& db_pfad, const std::string& home,
                         const Umgebung& mehr = {});

struct Ergebnis {
    int code = -1;
    std::string aus;
    std::string fehler;
};

// Runs zelta-server with the arguments and a clean environment plus the given variables.
Ergebnis befehl(const std::vector<std::string>& argumente, const Umgebung& umgebung,
                const std::string& eingabe = "");

// The server as a child process; ended with SIGKILL at destruction when still running.
class Server {
  public:
    Server(const Umgebung& umgebung, std::vector<std::string> argumente = {});
    ~Server();
    // Waits until standard output holds the text; false after the time limit or when the child ended.
    bool warten_auf(const std::string& text, std::chrono::milliseconds grenze = std::chrono::seconds(30));
    // Sends the signal and waits for the exit code (nullopt after the time limit).
    std::optional<int> signal_und_warten(int signal,
                                         std::chrono::milliseconds grenze = std::chrono::seconds(10));
    std::optional<int> warten_auf_ende(std::chrono::milliseconds grenze = std::chrono::seconds(10));
    std::string ausgabe() const;
    std::string fehlerausgabe() const;
    int pid() const { return pid_; }
    // The port the server announced in its start line (0 before it); a server started on port 0
    // is reached through it.
    uint16_t port() const;

  private:
    TempOrdner protokolle_;
    int pid_ = -1;
    std::optional<int> code_;
};

// A fixture around the real server on a loopback port the system chooses at each start, with its
// database file and HOME in a temporary folder. Fill the database (db_pfad) first, then
// starten(); `port` is known from then on and changes with a restart.
class ServerTest : public ::testing::Test {
  protected:
    TempOrdner ordner;
    uint16_t port = 0;
    std::string db_pfad = ordner / "zelta.db";
    std::optional<Server> server;
    Umgebung grund_umgebung; // what every start of this fixture adds to the server's variables

    // A failed test shows what the server wrote and whether it still ran.
    ~ServerTest() override;
    // Ends a running server and starts a new one with `mehr` on top; the test fails when it does
    // not come up.
    void starten(const Umgebung& mehr = {});
    void sql(const std::string& text) { sql_ausfuehren(db_pfad, text); }
    std::string wert(const std::string& abfrage) { return sql_wert(db_pfad, abfrage); }
    int64_t zahl(const std::string& abfrage) { return std::stoll(wert(abfrage)); }
};

// A real SMTP server on 127.0.0.1 (Debian's python3-aiosmtpd, installed by scripts/setup) that keeps
// every accepted mail as it came over the wire. It can be stopped and started again on its port.
class SmtpServer {
  public:
    struct Mail {
        std::string von; // MAIL FROM
        std::string an;  // RCPT TO
        std::string roh; // the message after DATA, CR LF line ends
    };
    SmtpServer();
    ~SmtpServer();
    SmtpServer(const SmtpServer&) = delete;
    SmtpServer& operator=(const SmtpServer&) = delete;
    void starten();
    void stoppen();
    uint16_t port() const { return port_; }
    std::string adresse() const { return "127.0.0.1:" + std::to_string(port_); }
    // The mails received so far, in order.
    std::vector<Mail> mails() const;

  private:
    TempOrdner ordner_;
    ZuPort platz_{true}; // holds the port while the server is down, so a restart gets it back
    uint16_t port_;
    int pid_ = -1;
};

std::string datei_lesen(const std::filesystem::path& pfad);
// A server's standard output without the planner's takeover line, which its own thread writes at
// some moment after the start line.
std::string ohne_uebernahme(const std::string& ausgabe);
// The output without the lines of the chat ordering, which a new database's first open prints.
std::string ohne_chat_ordnung(const std::string& ausgabe);
// Makes the missing folders above the file first.
void datei_schreiben(const std::filesystem::path& pfad, const std::string& inhalt);
// The machine's git in the folder with a fixed author and no signing; the test fails unless it ends
// with 0.
void git(const std::filesystem::path& ordner, const std::vector<std::string>& argumente);
// What an agent's file tool could write into a repository's git configuration so that the machine's
// git runs a program creating `marke`: a filter with its attribute line, and signing with a key
// command. `zusatz` goes at the end of .git/config, `attribute` into .gitattributes; `schluessel`
// is the key a refusal names.
struct GitProgrammFall {
    std::string zusatz, attribute, schluessel;
};
std::vector<GitProgrammFall> git_programm_faelle(const std::filesystem::path& marke);

} // namespace test
