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
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/db.hpp"
#include "ereignisse/zustand.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"

namespace ereignisse {

struct Ereignis {
    std::string konto_id;
    std::shared_ptr<const nlohmann::json> inhalt;
    // The event as a server-sent event frame, rendered once for all of the account's streams.
    std::shared_ptr<const std::string> rahmen;
};

// The server-sent event frame of an event: its "art" as the event name ("ereignis" when it has
// none or one that would break the line), the compact JSON as data.
std::string ereignis_rahmen(const nlohmann::json& inhalt);

class EreignisStrom;

// The event bus: one broadcast channel of fixed capacity per account with open receivers, so an
// event wakes only its own account's streams and a busy account cannot push another one's events
// out. A receiver that falls behind skips what it missed. Events for an account without
// receivers are dropped.
class EreignisSender {
  public:
    using Ring = lib::Rundfunk<Ereignis>;
    explicit EreignisSender(size_t kapazitaet = 512) : kapazitaet_(kapazitaet) {}
    void senden(const std::string& konto_id, nlohmann::json inhalt);

    class Empfaenger {
      public:
        // The next event, or nullopt after the wait. `verpasst` counts skipped events.
        std::optional<Ereignis> empfangen(std::chrono::milliseconds warten, uint64_t* verpasst = nullptr);
        // Without waiting; zeit_um when nothing is there yet.
        Ring::Ergebnis versuchen(Ereignis& ziel, uint64_t* verpasst = nullptr) {
            return e_.versuchen(ziel, verpasst);
        }
        // Hands the next event to `lesen` in place (see Rundfunk::Empfaenger::ansehen).
        template <class F> Ring::Ergebnis ansehen(F&& lesen) { return e_.ansehen(std::forward<F>(lesen)); }
        void wecken_bei(std::function<void()> wecker) { e_.wecken_bei(std::move(wecker)); }

      private:
        friend class EreignisSender;
        explicit Empfaenger(Ring::Empfaenger e) : e_(std::move(e)) {}
        Ring::Empfaenger e_;
    };
    // A receiver of one account's events, starting with the next one sent.
    Empfaenger abonnieren(const std::string& konto_id);

    // Open event streams by session, so that signing out ends them.
    void strom_eintragen(const std::string& sitzung_id, const std::shared_ptr<EreignisStrom>& strom);
    // Ends the open event streams of these sessions.
    void sitzungen_beenden(const std::vector<std::string>& sitzung_ids);
    // The sessions that have open event streams, each once.
    std::vector<std::string> offene_sitzungen();
    // Brings the end of every open stream of the account forward to `ablauf_ms` where it is later.
    void ablauf_kuerzen(const std::string& konto_id, int64_t ablauf_ms);
    // Open event streams known to the bus (ended ones are dropped as they are found).
    size_t offene_stroeme();

  private:
    size_t kapazitaet_;
    std::shared_mutex mutex_;
    std::unordered_map<std::string, Ring> ringe_;
    size_t ringe_nach_aufraeumen_ = 0;
    std::mutex stroeme_mutex_;
    std::unordered_multimap<std::string, std::weak_ptr<EreignisStrom>> stroeme_;
    size_t stroeme_nach_aufraeumen_ = 0;
};

// Publishes an event for one account; never fails and never waits. A derived in-app
// notification follows its source event.
void senden(const ServerZustand& zustand, const std::string& konto_id, nlohmann::json ereignis);
// The Web Push delivery, handed in from above: offered every event as published, before the bus
// gets it. It must return at once (its work goes to the worker pool).
using PushHaken = void (*)(const ServerZustand& zustand, const std::string& konto_id,
                           const nlohmann::json& ereignis);
void push_haken_setzen(PushHaken haken);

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
    // The session: signing out ends the stream, and so does its expiry (checked at each
    // keep-alive).
    std::string sitzung_id;
    std::optional<int64_t> ablauf_ms;
};
// GET /api/v1/ereignisse: the account's events as server-sent events, with a comment line after
// each quiet interval of the configured keep-alive length.
http::Antwort ereignisse_streamen(ServerZustand& zustand, const StromKonto& konto);

// Ends the open event streams whose session no longer holds: deleted, over, or of a locked
// account. Sign-out in this process ends its streams at once; this catches what another process
// (a command-line sub-command) changed in the database. Returns the number of sessions ended.
size_t verwaiste_stroeme_beenden(ServerZustand& zustand);
// Runs verwaiste_stroeme_beenden every `takt` on a thread of its own for the life of the process.
void stroeme_waechter_starten(ServerZustand zustand, std::chrono::milliseconds takt);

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
