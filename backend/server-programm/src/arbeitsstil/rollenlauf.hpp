#pragma once
// Team runs from the order to the end: a project's role setting, the plan a planner writes, the step
// list the makers work off in their role chats, the reviewer's verdict, the closing report, and the
// start, restart and run task that tie them together. The chat send and the other services above
// this folder come in through `RollenDienste`, which the program sets when it builds its router.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include "arbeitsstil/arbeitsstil.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"

namespace arbeitsstil {

// ---------------------------------------------------------------- role setting

struct Rollen {
    bool an = false;
    Wahl planer, macher, pruefer;
    uint64_t macher_max = 3;
    std::optional<std::vector<Wahl>> leiter;
    // The makers' ascent list; never stored, filled when a manager's run is put together.
    std::vector<Wahl> aufstieg;
};
Rollen rollen_standard();
// The stored form (object, or array in field order); none for anything unreadable.
std::optional<Rollen> rollen_aus_json(const nlohmann::json& wert);
// The project's setting; the default for a missing, empty or damaged one. The caller holds the lock.
Rollen rollen_lesen(SQLite::Database& verbindung, const std::string& projekt_id);
// The refusal of a role choice a role chat cannot run with; none when it is usable.
std::optional<std::string> wahl_pruefen(const Wahl& wahl);

struct Arbeitsstil {
    std::string projekt_id, ordner;
    Rollen rollen;
};
// The agent's project with its setting switched on; else "Dieses Projekt hat keinen Arbeitsstil –
// baue selbst.". Takes the database lock itself.
std::variant<Arbeitsstil, std::string> arbeitsstil_laden(ereignisse::ServerZustand& zustand,
                                                         const std::string& agent_id);
// The agent's project with its completed setting; none without project or folder, with the
// setting switched off, or on a database error. The caller holds the lock.
std::optional<Arbeitsstil> arbeitsstil_lesen(SQLite::Database& verbindung, const std::string& agent_id);
// One stage setting per ladder step (at most 8): planner, makers and reviewer all take that step's
// choice, everything else stays.
std::vector<Rollen> stufen_besetzen(const Rollen& rollen);
// The run's base stages: those of the ladder when it has steps, else the setting itself.
std::vector<Rollen> stufen_bilden(const Rollen& rollen);
// The run's stages: the base stages, and in front of them a stage whose makers work on the local
// engine's `engine_modell` (planner and reviewer those of the first base stage) when a model is
// given and the setting has a ladder.
std::vector<Rollen> laufstufen(const Rollen& rollen, const std::optional<std::string>& engine_modell);

// Completes a manager's setting: its own ladder replaces the project's, otherwise the project's
// ladder length takes the general ladder's first steps; the ascent list from "helfer.aufstieg".
// The number of ladder steps set. The caller holds the database lock.
size_t leiter_einsetzen(SQLite::Database& verbindung, const std::string& agent_id, Rollen& rollen);
// Whether a saved ladder is the general ladder's first steps; the refusal otherwise.
std::optional<lib::Fehler> leiter_pruefen(const std::vector<Wahl>& leiter,
                                          const std::vector<Wahl>& allgemein);

// ---------------------------------------------------------------- plan, verdict, report

struct Schritt {
    std::string titel;
    std::vector<std::string> dateien;
    std::string pruefung, fertig_wenn;
    std::vector<int64_t> erst_nach;
    std::string groesse;
};
// One step of the planner's JSON (object or array form); none when unreadable.
std::optional<Schritt> schritt_aus_json(const nlohmann::json& wert);
nlohmann::json schritt_json(const Schritt& schritt);
// The planner's answer as 1 to `maximum` clean steps; an unusable answer gives one step of the order.
std::vector<Schritt> plan_auswerten(std::string_view antwort, std::string_view auftrag, size_t maximum);

struct Befund {
    bool ok = false;
    std::map<size_t, std::vector<std::string>> maengel;
    std::string details;
};
Befund befund_auswerten(std::string_view antwort, size_t n);

// The result of one role turn.
struct ZugErgebnis {
    std::string text;
    std::vector<std::string> shell_ergebnisse;
    std::vector<std::string> werkzeug_ergebnisse;
    std::vector<std::string> geaenderte_dateien;
    std::optional<std::string> fehler;
    int64_t tokens_ein = 0, tokens_aus = 0, tokens_cache = 0, kosten_mikro = 0;
    double sek = 0;
    int64_t kontext = 0;
    bool fertig = false;
};
Befund runde_beurteilen(const ZugErgebnis& zug, size_t n,
                        const std::vector<std::pair<size_t, std::string>>& fehlgeschlagen);

// The closing report of a stage: done and open steps, one line per step.
std::string abschluss_text(const std::vector<Schritt>& schritte, const std::vector<std::string>& saetze,
                           const std::map<size_t, std::vector<std::string>>& maengel, size_t runde);
// The order a maker gets for step index i of the list.
std::string macher_auftrag(const std::string& gesamt, size_t i, const std::vector<Schritt>& liste,
                           const std::string& hinweis);

// ---------------------------------------------------------------- runs

// The id of a run row, role chat, message or task of a team run: 10 random characters.
std::string neue_kennung();

// Creates the manager's task of the order ('laeuft'); its id.
std::string auftrag_anlegen(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                            const std::string& agent_id, const std::string& text);

struct AboWahl {
    std::optional<std::string> abo;
    std::optional<std::string> fehler;
};
// The subscription to pin for the run: none without a text; refused when the roles use several
// providers or the account has no such subscription of the one they use.
AboWahl abo_fuer_lauf(ereignisse::ServerZustand& zustand, const std::string& konto_id, const Rollen& rollen,
                      const std::optional<std::string>& abo);

struct LaufStart {
    std::string konto_id, agent_id, chat_id, aufgabe_id, auftrag;
    std::string projekt_id, ordner;
    Rollen rollen;
    nlohmann::json anhaenge = nlohmann::json::array();
    std::optional<std::string> abo;
};
// Writes the order and the answer into the manager's chat, the run row and the task, and starts the
// run task detached. The run id; on failure the error text, with the task set to 'fehler'.
std::variant<std::string, std::string> rollenlauf_starten(ereignisse::ServerZustand& zustand,
                                                          const LaufStart& start);

// Runs `starten` once the old task has left 'laeuft', checking every 250 ms on the server's clock
// without holding a thread. After 30 minutes it gives up: the new task becomes 'fehler' with "Die
// alte Arbeit endet nicht – Neustart abgebrochen.".
void neustart_abwarten(ereignisse::ServerZustand zustand, std::string alt_id, std::string neu_id,
                       std::function<void()> starten);

using PflegerMelden = decltype(RollenDienste::pfleger_melden);
// The maintainer's report of a run's end: a "lauf_ende" event "[{task word}] {text}" for the keeper
// of the decision book of the task's manager. Nothing for an unknown task; failures are dropped.
// The caller holds the lock.
void lauf_ende_melden(db::Datenbank::Sperre& db, const std::string& aufgabe_id, const std::string& wort,
                      const std::string& text, const PflegerMelden& melden, int64_t jetzt_ms);

// Adds the chat to the running run's chats, whose answers a stop ends.
void lauf_chat_merken(const std::string& lauf_id, const std::string& chat_id);

// ---------------------------------------------------------------- live state

// What every record of a team run shares with its live state: the names the event carries, the
// state behind its own lock and the four usage counters behind theirs.
struct StandLauf {
    std::string id, konto_id, chat_id, nachricht_id, auftrag, aufgabe_id, sprache;
    ereignisse::ServerZustand zustand;
    std::mutex stand_mutex;
    nlohmann::json stand = nlohmann::json::object();
    std::mutex mutex; // the counters (and the makers' closing sentences of a run)
    int64_t tokens_ein = 0, tokens_aus = 0, tokens_cache = 0, kosten_mikro = 0;
    // The throttle of the streamed live view; shared with its timer, which may outlive the record.
    std::shared_ptr<struct LiveVersand> live_versand;
    StandLauf();
};

enum class StandForm {
    voll,       // change, cache entry, row write, event
    live,       // as voll without the row write; the event thinned out to one per 100 ms
    nur_aendern // the change in memory only
};
// The one change operation of the live state: the change runs under the state lock; the copy goes to
// the cache, the row and the account's event stream after the lock is released.
void stand_aendern(StandLauf& l, const std::function<void(nlohmann::json&)>& aenderung,
                   StandForm form = StandForm::voll);
// Puts the copy into the cache under the record's task, with the time of now.
void stand_merken(const StandLauf& l, nlohmann::json kopie);
// The cache entry of a task: the time of its last change and the state then.
std::optional<std::pair<std::string, nlohmann::json>> stand_nachsehen(const std::string& aufgabe_id);
// The task's run has ended: its cache entry goes an hour later (measured on the server's clock).
void stand_lauf_vorbei(const ereignisse::ServerZustand& zustand, const std::string& aufgabe_id);

// The named updates of the live state; each is one application of `stand_aendern`.
void stand_lauf_beginnt(StandLauf& l, const Rollen& rollen, size_t nr, size_t von, const std::string& name);
void stand_lauf_endet(StandLauf& l, const std::string& ergebnis, const std::string& text);
void stand_planer_beginnt(StandLauf& l, const Rollen& rollen);
void stand_plan_fertig(StandLauf& l, const ZugErgebnis& zug, const Rollen& rollen,
                       const std::vector<Schritt>& plan);
void stand_planer_fehler(StandLauf& l, const std::optional<std::string>& fehler, const Rollen& rollen);
void stand_pruefer_beginnt(StandLauf& l, size_t r, const Rollen& rollen);
void stand_pruefung_fertig(StandLauf& l, const ZugErgebnis& zug, const Rollen& rollen, const Befund& befund,
                           size_t r, size_t schritt_anzahl);
void stand_nacharbeit_beginnt(StandLauf& l);
// Appends an entry for every plan step the state lacks; existing entries stay.
void stand_schritte_ergaenzen(StandLauf& l, const std::vector<Schritt>& plan);
void stand_schritt_belegt(StandLauf& l, size_t i, int64_t nr, int64_t platz, const std::string& modell,
                          int64_t kontext_grenze);
void stand_schritt_fehler(StandLauf& l, size_t i, const std::string& fehler);
void stand_schritt_uebergabe(StandLauf& l, size_t i);
void stand_schritt_zug_ende(StandLauf& l, size_t i, const ZugErgebnis& zug, const Wahl& wahl,
                            const std::string& wort, const std::string& satz, int64_t nr, int64_t platz,
                            size_t runde);
void stand_schritt_haengt(StandLauf& l, size_t i);
// The live word of a step row's state: "fertig", "fehler", "laeuft" (claimed) or "wartet".
std::string stand_wort(const std::string& zeilen_zustand);
// Copies the step rows' states (and notes of failed and waiting rows) into the state.
void stand_schritte_abgleichen(StandLauf& l, const std::vector<Schritt>& plan);

// Runs one maker slot's loop. A loop that ends abnormally gives the slot's claimed steps up as
// failed ("Macher abgebrochen: …"): left claimed, they would keep the round's other makers waiting
// for ever.
void macher_ausfuehren(StandLauf& l, int64_t platz, const std::function<void()>& schleife);

// One pass of the stall watch: marks every running step without a sign of life for 600 s, tells the
// planner in a run message and raises the leadership call.
void haenger_pruefen(StandLauf& l);
// The stall watch of a round: a pass every 30 s on the server's clock until the end flag is set.
// It holds no thread while it waits.
void haenger_wache(std::shared_ptr<StandLauf> l, std::shared_ptr<std::atomic<bool>> ende);

// The live view of one running role turn: the sign of life of its step, its streamed text (at most
// one publication per 300 ms) and its latest usage figures. One turn's events come one by one.
struct LiveSicht {
    std::optional<size_t> schritt; // a maker's step index
    std::string rolle;             // "planer" or "pruefer" for a turn without a step
    std::string text;
    int64_t tokens_ein = 0, tokens_aus = 0, kontext = 0;
    std::chrono::steady_clock::time_point zuletzt = std::chrono::steady_clock::now();
    static LiveSicht fuer_rolle(std::string rolle) {
        LiveSicht s;
        s.rolle = std::move(rolle);
        return s;
    }
    static LiveSicht fuer_schritt(size_t i) {
        LiveSicht s;
        s.schritt = i;
        return s;
    }
    void ereignis(StandLauf& l, const nlohmann::json& wert);

  private:
    void veroeffentlichen(StandLauf& l);
};

// Builders of the state's objects.
nlohmann::json rolle_zug_stand(const Wahl& wahl, const ZugErgebnis& zug);
nlohmann::json schritt_als_stand(const std::vector<Schritt>& schritte);
nlohmann::json rollen_json(const Rollen& rollen);
// Seconds with one decimal, halves away from zero; null when not finite.
nlohmann::json sek_runden(double sek);
// The last non-empty line of an answer, trimmed, at most 300 characters.
std::string letzte_zeile(std::string_view text);

} // namespace arbeitsstil

namespace team {

struct PlanZeile {
    std::string titel, groesse;
    std::vector<int64_t> erst_nach;
};
struct LaufSchritt {
    int64_t nr = 0;
    std::string titel, groesse;
    std::vector<int64_t> erst_nach;
    std::string zustand, hinweis;
    nlohmann::json details;
};
struct Belegt {
    int64_t nr = 0;
    std::string titel, groesse, erst_nach, hinweis;
};
// Replaces the run's steps by the plan, numbered from 1. Throws SQLite::Exception.
void schritte_anlegen(SQLite::Database& verbindung, const std::string& lauf_id,
                      const std::vector<PlanZeile>& plan);
// Claims the first ready waiting step for the maker slot in one immediate transaction; none when
// nothing is ready. Throws SQLite::Exception (rolled back).
std::optional<Belegt> schritt_belegen(SQLite::Database& verbindung, const std::string& lauf_id,
                                      int64_t platz);
std::vector<LaufSchritt> schritte_lesen(SQLite::Database& verbindung, const std::string& lauf_id);
int schritt_zurueckgeben(SQLite::Database& verbindung, const std::string& lauf_id, int64_t nr,
                         const std::string& hinweis);

} // namespace team
