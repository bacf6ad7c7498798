#pragma once
// The client of the MCP servers that accounts configure (a child program over standard input and
// output, or a streamable-HTTP address), the process-wide table of their connections, the server
// registry with its routes, the server test, the tool lookup and the tools offered to chats.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "http/http.hpp"

namespace mcp {

// The time and size bounds of every exchange, one record for the process; tests shorten them. The
// texts keep naming the usual 20 and 120 seconds.
struct Grenzen {
    std::chrono::milliseconds kurz{20000};  // initialize, tools/list, resources/list
    std::chrono::milliseconds lang{120000}; // tools/call and one HTTP request
    size_t bytes_max = 8u << 20;            // a stdio line, an HTTP body, an SSE buffer, a tool text
};
Grenzen& grenzen();

using Paare = std::vector<std::pair<std::string, std::string>>;

// The connection data of one server.
struct StdioDaten {
    std::vector<std::string> befehl;
    Paare umgebung;
    std::optional<std::filesystem::path> ordner;
};
struct HttpDaten {
    std::string adresse;
    Paare umgebung; // request headers
    // Whether addresses of the own machine and of internal networks may be reached.
    bool intern_erlaubt = false;
};
struct McpVerbindung {
    std::variant<StdioDaten, HttpDaten> daten;
};
bool operator==(const McpVerbindung& a, const McpVerbindung& b);

// An outcome: the value, or a German failure text.
template <class T> struct Ausgang {
    std::optional<T> wert;
    std::string fehler;
    bool ok() const { return wert.has_value(); }
    static Ausgang gut(T w) { return Ausgang{std::move(w), {}}; }
    static Ausgang schlecht(std::string f) { return Ausgang{std::nullopt, std::move(f)}; }
};
struct Nichts {};

// Asked while a call waits: true once the caller no longer wants the answer (its answer was
// stopped). Empty: the call is never given up.
using Abbruch = std::function<bool()>;

struct StdioTeil;
struct HttpTeil;

// One open connection.
struct McpKanal {
    std::string name;
    McpVerbindung verbindung;
    nlohmann::json capabilities;
    nlohmann::json server_info;
    uint64_t zaehler = 0;
    std::unique_ptr<StdioTeil> stdio;
    std::unique_ptr<HttpTeil> http;

    McpKanal();
    ~McpKanal();
    McpKanal(McpKanal&&) noexcept;
    McpKanal& operator=(McpKanal&&) noexcept;
};

// A slot of the connection table: a first-come-first-served lock around at most one connection.
class Slot {
  public:
    class Halter {
      public:
        explicit Halter(Slot& slot);
        ~Halter();
        Halter(const Halter&) = delete;
        Halter& operator=(const Halter&) = delete;
        std::optional<McpKanal>& kanal() { return slot_.kanal_; }

      private:
        Slot& slot_;
    };

  private:
    std::mutex mutex_;
    std::condition_variable frei_;
    uint64_t naechste_karte_ = 0, dran_ = 0;
    std::optional<McpKanal> kanal_;
};

// --- client ---

std::shared_ptr<Slot> verbindung_holen(const std::string& server_id);
void verbindung_vergessen(const std::string& server_id);
// Reuses the slot's connection when its data match and it is alive, else connects anew.
Ausgang<McpKanal*> verbindung_sichern(std::optional<McpKanal>& slot, const std::string& name,
                                      const McpVerbindung& verbindung);
Ausgang<McpKanal> verbinden(const std::string& name, const McpVerbindung& verbindung);
// One request under a time limit; `sekunden` is the limit named in the timeout text. A request
// given up by `abbruch` is withdrawn at the server (notifications/cancelled).
Ausgang<nlohmann::json> rpc_anfrage(McpKanal& kanal, const std::string& methode, const nlohmann::json& params,
                                    std::chrono::milliseconds limit, int sekunden,
                                    const Abbruch& abbruch = {});
Ausgang<std::string> werkzeug_aufrufen(const std::string& server_id, const std::string& name,
                                       const McpVerbindung& verbindung, const std::string& werkzeug,
                                       const nlohmann::json& argumente, const Abbruch& abbruch = {});
struct ErgebnisText {
    std::string text;
    bool fehler = false;
};
ErgebnisText werkzeug_ergebnis_als_text(const nlohmann::json& ergebnis);

// The trimmed text, or "… " and its last n characters.
std::string ende_kuerzen(std::string_view text, size_t n);

// --- stdio ---

struct Befehl {
    std::string programm;
    std::vector<std::string> argumente;
    std::optional<std::string> pfad; // PATH for the child
};
// The child of a stdio server: one plain program call through the tool catalogue's plan (the
// installed tools first on PATH, which the child then gets too); npx and npm also from their
// Windows names. A program the plan does not find is started as given.
Ausgang<Befehl> stdio_befehl_bauen(const std::vector<std::string>& befehl);
// Whether the connection may be used again (a stdio child still runs).
bool verbindung_lebt(McpKanal& kanal);
// The names of the server's own environment a child inherits.
std::vector<std::string> erbe_umgebung();

// --- http ---

// Whether an address may be connected without the setting for internal targets.
bool adresse_oeffentlich(const std::string& ip);
// The SSE data lines of one event.
std::vector<std::string> sse_daten_sammeln(std::string_view ereignis);
void nachricht_anfuegen(std::vector<nlohmann::json>& liste, nlohmann::json wert);

// --- registry ---

struct McpWerkzeug {
    std::string name;
    std::string beschreibung;
    nlohmann::json schema;
    bool lesend = false;
};

struct McpAnlage {
    std::vector<std::string> befehl;
    std::optional<std::string> adresse;
    std::optional<std::string> projekt_id;
    std::optional<std::string> plugin_id;
    std::optional<std::string> ordner;
    std::string name;
    std::string art;
    std::map<std::string, nlohmann::json> umgebung;
};

http::Router router();
// Checks and stores a new server under the caller's lock; the new id, or throws lib::Fehler.
std::string server_anlegen(const ereignisse::ServerZustand& zustand, db::Datenbank::Sperre& db,
                           const std::string& konto_id, const McpAnlage& anlage);
std::vector<std::string> befehl_zerlegen(const nlohmann::json& wert);
// Tests a server and stores the outcome; nothing when it passed, else the failure text.
std::optional<std::string> server_pruefen(const ereignisse::ServerZustand& zustand,
                                          const std::string& konto_id, const std::string& server_id);
std::optional<McpWerkzeug> werkzeug_lesen(const nlohmann::json& eintrag);
nlohmann::json werkzeug_als_json(const McpWerkzeug& werkzeug);
std::optional<McpWerkzeug> werkzeug_aus_json(const nlohmann::json& wert);
std::string werkzeug_name_bauen(std::string_view server, std::string_view werkzeug);

// Lookup under the caller's lock: nothing when the tool may be called, else the failure text.
std::optional<std::string> server_werkzeug_suchen(db::Datenbank::Sperre& db, const std::string& konto_id,
                                                  const std::string& server_id, const std::string& werkzeug);
Ausgang<std::pair<std::string, McpVerbindung>>
server_verbindung_laden(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                        const std::string& server_id);

struct McpChatWerkzeug {
    std::string server_id;
    std::string server_name;
    McpWerkzeug werkzeug;
};
std::vector<McpChatWerkzeug> werkzeuge_fuer_chat(db::Datenbank::Sperre& db, const std::string& konto_id,
                                                 const std::optional<std::string>& projekt_id);

// The MCP branch of the extension tool executor: (failed, text); never throws.
std::pair<bool, std::string> werkzeug_ausfuehren(const ereignisse::ServerZustand& zustand,
                                                 const std::string& konto_id, const std::string& server_id,
                                                 const std::string& werkzeug, const nlohmann::json& argumente,
                                                 const Abbruch& abbruch = {});

} // namespace mcp
