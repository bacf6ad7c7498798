#pragma once
// Test support: temporary folders, the real server as a child process, a small HTTP client and
// command runs of zelta-server.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

struct HttpAntwort {
    int status = 0;
    std::map<std::string, std::string> kopf; // names in lower case; the last of repeated headers
    std::vector<std::pair<std::string, std::string>> alle_kopf; // every header in order
    std::string koerper;
};

// Reads a server-sent event stream (chunked) on its own connection.
class StromLeser {
  public:
    StromLeser(uint16_t port, const std::string& ziel,
               const std::vector<std::pair<std::string, std::string>>& kopf);
    ~StromLeser();
    int status() const { return status_; }
    const std::map<std::string, std::string>& kopf() const { return kopf_; }
    // The next frame (text up to and including the empty line), or nullopt after the wait.
    std::optional<std::string> naechster_rahmen(std::chrono::milliseconds warten);

  private:
    bool lesen(std::chrono::milliseconds warten);
    int fd_ = -1;
    int status_ = 0;
    std::map<std::string, std::string> kopf_;
    std::string roh_;     // bytes received, not yet decoded
    std::string koerper_; // decoded body, not yet handed out
};

// One HTTP/1.1 request on a new connection to 127.0.0.1:port ("Connection: close").
HttpAntwort anfrage(uint16_t port, const std::string& methode, const std::string& ziel,
                    const std::string& koerper = "",
                    const std::vector<std::pair<std::string, std::string>>& kopf = {});

uint16_t freier_port();

// The body of an answer that was sent chunked, joined; any other body as it came.
std::string entstuecken(const HttpAntwort& antwort);

// One statement on the database file through a connection of its own (busy wait 5 s), beside a
// running server.
void sql_ausfuehren(const std::string& db_pfad, const std::string& text);
// The first column of the first row as text: "<keine Zeile>" without a row, "<NULL>" for NULL.
std::string sql_wert(const std::string& db_pfad, const std::string& abfrage);

using Umgebung = std::vector<std::pair<std::string, std::string>>;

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

  private:
    TempOrdner protokolle_;
    int pid_ = -1;
    std::optional<int> code_;
};

std::string datei_lesen(const std::filesystem::path& pfad);
void datei_schreiben(const std::filesystem::path& pfad, const std::string& inhalt);

} // namespace test
