#pragma once
// The in-process event bus and its event stream, the two constructors of the shared state, the key
// file and the restart repair. The shared state itself is in zustand.hpp.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "db/db.hpp"
#include "ereignisse/zustand.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"

namespace ereignisse {

struct Ereignis {
    std::string konto_id;
    std::shared_ptr<const nlohmann::json> inhalt;
};

// The event bus: a broadcast channel of fixed capacity. A receiver that falls behind skips what it
// missed.
class EreignisSender {
  public:
    explicit EreignisSender(size_t kapazitaet = 512) : ring_(kapazitaet) {}
    void senden(std::string konto_id, nlohmann::json inhalt);

    class Empfaenger {
      public:
        // The next event, or nullopt after the wait. `verpasst` counts skipped events.
        std::optional<Ereignis> empfangen(std::chrono::milliseconds warten, uint64_t* verpasst = nullptr);

      private:
        friend class EreignisSender;
        explicit Empfaenger(lib::Rundfunk<Ereignis>::Empfaenger e) : e_(std::move(e)) {}
        lib::Rundfunk<Ereignis>::Empfaenger e_;
    };
    Empfaenger abonnieren() { return Empfaenger(ring_.abonnieren()); }

  private:
    lib::Rundfunk<Ereignis> ring_;
};

// Publishes an event for one account; never fails and never waits. A derived in-app
// notification follows its source event.
void senden(const ServerZustand& zustand, const std::string& konto_id, nlohmann::json ereignis);

struct AppMeldung {
    std::string titel;
    std::optional<std::string> chat;
    const char* kennung; // "frage" or "fertig"
};
std::optional<AppMeldung> meldung_ableiten(const nlohmann::json& ereignis);
nlohmann::json meldung_ereignis(const AppMeldung& meldung);

// The signed-in account whose events a stream carries; the caller has checked the session.
struct StromKonto {
    std::string konto_id;
    std::string sprache;
    std::string thema;
};
// GET /api/v1/ereignisse: the account's events as server-sent events, with a comment line after
// each quiet interval of the configured keep-alive length.
http::Antwort ereignisse_streamen(ServerZustand& zustand, const StromKonto& konto);

// Constructor of the server: also seals clear two-factor secrets and repairs what a crash left.
ServerZustand zustand_starten(const std::string& datenbank_pfad, ereignisse::ServerKonfig konfig);
// Constructor for command-line sub-commands: no repair.
ServerZustand zustand_anlegen(const std::string& datenbank_pfad, ereignisse::ServerKonfig konfig);

// Reads the 32-byte key file, or creates it (mode 0600, atomically) when it does not exist.
// Throws std::runtime_error with the German reason.
Schluessel schluessel_laden(const std::string& pfad);

// The restart repair.
inline constexpr const char* WERKZEUG_ABGEBROCHEN =
    "Abgebrochen – die Antwort endete, bevor das Werkzeug fertig war.";
extern const char* const DAUER_BIS_LETZTE_SPUR;

bool neustart_aufraeumen_an();
int64_t totp_geheimnisse_versiegeln(const Schluessel& schluessel, SQLite::Database& verbindung);
int64_t offene_werkzeuge_abbrechen(SQLite::Database& verbindung,
                                   const std::optional<std::string>& nachricht_id);
int64_t helfer_warten_beenden(SQLite::Database& verbindung);
int64_t freigaben_nach_neustart_schliessen(SQLite::Database& verbindung);
void neustart_aufraeumen(SQLite::Database& verbindung);
// Whether another live process holds the planner lease on this database.
bool fremder_planer_lebt(SQLite::Database& verbindung);

} // namespace ereignisse
