#pragma once
// The shared application state, its two constructors, the key file, the restart repair and
// the in-process event bus.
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

#include "db.hpp"
#include "geheim.hpp"
#include "http.hpp"
#include "programm.hpp"

namespace werkzeuge {
struct Werkzeugumgebung;
}
namespace lauf_nachricht {
struct Nachschubschlange;
}

namespace ereignisse {

using Schluessel = geheim::Schluessel;

// Partial output of a running answer, read when the run is interrupted.
struct Teilausgabe {
    std::mutex mutex;
    std::string text;
    std::string denken;
};

template <class Wert> struct Geschuetzt {
    std::mutex mutex;
    Wert wert;
};

// One running answer in the registry, keyed by chat id.
struct LaufEintrag {
    std::string nachricht_id;
    std::shared_ptr<std::atomic<bool>> stopp = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Teilausgabe> teil = std::make_shared<Teilausgabe>();
    // Ends the answer's task without waiting for it.
    std::function<void()> abbrechen;
    // Books the token usage so far.
    std::function<void()> tokens_uebertragen;
    // Sends an event on the answer's live channel.
    std::function<void(const nlohmann::json&)> kanal_senden;
    // Work folder of the run: follow-up attachments are copied there.
    std::string ordner;
    // Follow-up messages typed while the answer runs; the answer takes them in queue order.
    std::shared_ptr<lauf_nachricht::Nachschubschlange> nachschub;
    // Shared with the answer task; created with both texts empty.
    std::shared_ptr<Geschuetzt<std::pair<std::string, std::string>>> steuerung;
};

struct Ereignis {
    std::string konto_id;
    std::shared_ptr<const nlohmann::json> inhalt;
};

// Broadcast channel of fixed capacity. A receiver that falls behind skips what it missed.
class EreignisSender {
  public:
    struct Kanal;
    explicit EreignisSender(size_t kapazitaet = 512);
    void senden(std::string konto_id, nlohmann::json inhalt);

    class Empfaenger {
      public:
        // The next event, or nullopt after the wait. `verpasst` counts skipped events.
        std::optional<Ereignis> empfangen(std::chrono::milliseconds warten, uint64_t* verpasst = nullptr);

      private:
        friend class EreignisSender;
        std::shared_ptr<Kanal> kanal_;
        uint64_t naechste_ = 0;
    };
    Empfaenger abonnieren();

  private:
    std::shared_ptr<Kanal> kanal_;
};


// Shared by every handler and task; copying copies the handles, never the data.
class ServerZustand {
  public:
    std::shared_ptr<db::Datenbank> datenbank;
    std::shared_ptr<const programm::ServerKonfig> konfig_zeiger;
    std::shared_ptr<const Schluessel> schluessel;
    std::shared_ptr<Geschuetzt<std::unordered_map<std::string, LaufEintrag>>> laeufe;
    std::shared_ptr<Geschuetzt<std::unordered_map<std::string, std::shared_ptr<werkzeuge::Werkzeugumgebung>>>>
        mcp_laeufe;
    std::shared_ptr<EreignisSender> ereignisse;
    std::shared_ptr<std::atomic<bool>> laeuft_aus;

    db::Datenbank::Sperre db() const { return datenbank->sperren(); }
    const programm::ServerKonfig& konfig() const { return *konfig_zeiger; }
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

// GET /api/v1/ereignisse: the account's events as server-sent events.
http::Antwort ereignisse_streamen(http::Anfrage& anfrage, ServerZustand& zustand);

// Constructor of the server: also seals clear two-factor secrets and repairs what a crash left.
ServerZustand zustand_starten(const std::string& datenbank_pfad, programm::ServerKonfig konfig);
// Constructor for command-line sub-commands: no repair.
ServerZustand zustand_anlegen(const std::string& datenbank_pfad, programm::ServerKonfig konfig);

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
