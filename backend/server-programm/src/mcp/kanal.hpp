#pragma once
// The transport parts of a connection and the exchange over either kind (inner header of mcp/).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>

#include "mcp/mcp.hpp"

namespace mcp {

using Uhr = std::chrono::steady_clock;

// What the thread that runs the child shares with the connection.
struct StdioStand {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::string> zeilen; // complete lines of standard output not yet read
    std::string teil;               // the line still being written
    size_t gepuffert = 0;
    bool gestartet = false;
    bool beendet = false;
    bool zu_gross = false;
    std::string start_fehler; // set when the start failed
    std::string code;         // exit code or "signal: N", once beendet
    std::string fehlerausgabe;
    std::string fehler_teil;
};

struct StdioTeil {
    std::shared_ptr<StdioStand> stand;
    int eingabe = -1; // writing end of the child's standard input (non-blocking)
    std::atomic<int> lese_ende{-1};
    std::stop_source stopp;
    std::thread faden;
    ~StdioTeil();
};

struct HttpTeil {
    std::string adresse;
    Paare umgebung;
    bool intern_erlaubt = false;
    std::optional<std::string> sitzung_id;
    std::optional<std::string> protokoll;
};

// Result of one exchange: the answer, a failure text, or the deadline passed first, or the caller
// gave it up.
struct Austausch {
    std::optional<nlohmann::json> antwort;
    std::string fehler;
    bool zeit_um = false;
    bool zu_gross = false;
    bool abgebrochen = false;
};

// How often a wait asks its `Abbruch`.
constexpr std::chrono::milliseconds ABBRUCH_TAKT{50};

Ausgang<std::unique_ptr<StdioTeil>> stdio_starten(const std::string& name, const StdioDaten& daten);
Austausch anfrage_senden(McpKanal& kanal, const nlohmann::json& anfrage, uint64_t id, Uhr::time_point frist,
                         const Abbruch& abbruch = {});
Austausch benachrichtigen(McpKanal& kanal, const nlohmann::json& nachricht, Uhr::time_point frist);
std::string absturz_text_bauen(StdioTeil& teil, const std::string& name);
// The initialize handshake on a connection whose transport is open: initialize, the results it
// keeps, notifications/initialized.
Ausgang<Nichts> handschlag(McpKanal& kanal);

// One POST; the messages of the answer.
struct HttpErgebnis {
    std::vector<nlohmann::json> nachrichten;
    std::string fehler;
    bool ok = false;
    bool zeit_um = false;
    bool zu_gross = false;
    bool abgebrochen = false;
    // 404 to a POST that named a session: the server no longer knows it (it restarted).
    bool sitzung_weg = false;
};
HttpErgebnis http_senden(HttpTeil& teil, const std::string& name, const nlohmann::json& nachricht,
                         Uhr::time_point frist, const Abbruch& abbruch = {});

std::string zu_gross_text(const std::string& name);

} // namespace mcp
