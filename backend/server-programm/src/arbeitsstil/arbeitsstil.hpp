#pragma once
// Role-based team runs. So far the run summary that the chat history shows, the model choice of a
// role, the register of running team runs and what the members' team tools do to a run's tables.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json_fwd.hpp>

#include "db/db.hpp"
#include "http/http.hpp"
#include "laufzeit/laufzeit.hpp"

namespace ereignisse {
class ServerZustand;
}

namespace arbeitsstil {

// A role's model choice: provider, model and thinking setting. A project's role setting holds one
// per role and a ladder of them; a manager's helper ladder is a list of them too.
struct Wahl {
    std::string anbieter, modell, denk;
};
// {"anbieter", "modell", "denk"}, so `nlohmann::json(wahl)` writes a choice.
void to_json(nlohmann::json& ziel, const Wahl& wahl);

// The default helper ladder: eight steps over two models, each one level higher.
std::vector<Wahl> leiter_standard();
// The default ascent list of the makers: three models, each stronger.
std::vector<Wahl> aufstieg_standard();
// A text read as a non-empty JSON array of choices; none otherwise.
std::optional<std::vector<Wahl>> wahl_liste_aus_text(const std::string& text);
// The setting as a non-empty list of choices; none when absent, unreadable or empty.
std::optional<std::vector<Wahl>> wahl_liste_lesen(SQLite::Database& verbindung,
                                                  const std::string& schluessel);
// The general ladder: the first 8 steps of "helfer.leiter", else the default.
std::vector<Wahl> allgemeine_leiter(SQLite::Database& verbindung);
// The manager's own ladder (its first 8 steps); none when it follows the general one, when the
// column cannot be read or the agent is unknown.
std::optional<std::vector<Wahl>> helfer_leiter_lesen(SQLite::Database& verbindung,
                                                     const std::string& agent_id);

// Summary of a role run (id, zustand, stand, tokens, kosten_mikro, start_at, ende_at, auftrag);
// nullopt when the row is missing or cannot be read.
std::optional<nlohmann::json> rollenlauf_uebersicht(SQLite::Database& verbindung, const std::string& id);

// The process-wide register of running team runs, keyed by the role run's id. The run's maker loop
// waits while a mark is set; a stuck report sets the first one so the leader looks again.
struct TeamLaufEintrag {
    std::string text;
    bool angestossen = false;
    bool angehalten = false;
};
// Enters the run with its planner's chat (the text), both marks cleared, replacing an older entry.
void team_lauf_eintragen(const std::string& lauf_id, const std::string& planer_chat = {});
void team_lauf_austragen(const std::string& lauf_id);
std::optional<TeamLaufEintrag> team_lauf_eintrag(const std::string& lauf_id);
// Sets the first mark of the run's entry; a run not in the register is left alone.
void lauf_markieren(const std::string& lauf_id);
// Takes a raised call for the leader: clears the first mark, sets the second and gives the planner's
// chat; none when no call is raised or one is already served.
std::optional<std::string> leitung_nehmen(const std::string& lauf_id);
// The served call is done: clears the second mark.
void leitung_fertig(const std::string& lauf_id);
// Whether a call for the leader is raised or being served; false for a run not in the register. An
// idle maker keeps waiting meanwhile: the planner may split a step and so make new work.
bool leitung_aktiv(const std::string& lauf_id);

// The process-wide registry of running role runs: the run's stop flag and its member chats whose
// answers a stop ends.
struct LaufendeRolle {
    std::shared_ptr<std::atomic<bool>> stopp = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::string> chats;
};
void rollenlauf_anmelden(const std::string& lauf_id, LaufendeRolle eintrag);
void rollenlauf_abmelden(const std::string& lauf_id);
// Stops the running role run of the task: sets its stop flag and ends its chats' running answers.
// Whether the task had a running role run.
bool rollenlauf_laeuft(ereignisse::ServerZustand& zustand, const std::string& aufgabe_id);

// The state of the work run of the account's task `lauf_id`: {"auftrag", "lauf_id",
// "letzte_aktivitaet", "seit", "stand", "zustand"}; "lauf_id unbekannt" for a task of no such id in
// the account.
std::variant<nlohmann::json, std::string>
arbeit_stand(ereignisse::ServerZustand& zustand, const std::string& konto_id, const std::string& lauf_id);
// Stops the agent's running task `lauf_id` with its role run; none on success, else the text for the
// model ("lauf_id unbekannt", "Diese Arbeit läuft nicht (mehr).").
std::optional<std::string> arbeit_stoppen(ereignisse::ServerZustand& zustand, const std::string& agent_id,
                                          const std::string& lauf_id);

// ---------------------------------------------------------------- services from above

struct RollenDienste {
    // Posts the order into a role chat and starts its answer; the refusal text otherwise.
    std::function<std::variant<laufzeit::Gestartet, std::string>(
        ereignisse::ServerZustand&, const std::string& konto_id, const std::string& chat_id,
        const std::string& text)>
        senden;
    // The account's subscription of that provider by id or name: index 0 its id, index 1 the refusal.
    std::function<std::variant<std::string, std::string>(
        ereignisse::ServerZustand&, const std::string& konto_id, const std::string& anbieter,
        const std::string& name)>
        abo_nach_name;
    // The account's work root on this server; a project's folder lies below it.
    std::function<std::filesystem::path(const ereignisse::ServerZustand&, const std::string& konto_id)>
        arbeitswurzel;
    // For the manager's follow-up task and the start of its next task.
    laufzeit::Dienste laufzeit;
    // The context window in tokens of a provider's model, as the agent runs count it.
    std::function<int64_t(const std::string& anbieter, const std::string& modell)> kontext_groesse;
    // Stores a run message when a member other than the sender is addressed: its id, or the refusal.
    std::function<std::variant<int64_t, std::string>(
        db::Datenbank::Sperre&, const std::string& lauf_id, const std::optional<std::string>& von_chat,
        const std::string& von_wer, std::string_view an, std::string_view text)>
        nachricht_an;
    // The local engine's first listed model while the engine counts as live (seen online less
    // than 300 s ago, with a model list); none otherwise.
    std::function<std::optional<std::string>()> engine_modell;
    // Records an event for the keeper of the agent's decision book; the caller holds the lock.
    std::function<void(db::Datenbank::Sperre&, const std::string& agent_id, const std::string& art,
                       std::string_view text, int64_t jetzt_ms)>
        pfleger_melden;
};
void dienste_setzen(RollenDienste dienste);
// None until the program has set them: then no team run can start.
std::shared_ptr<const RollenDienste> dienste_holen();

struct WerkzeugAntwort {
    std::string text;
    bool fehler = false;
};
// The routes of role settings, runs, their team view and run messages.
http::Router routen();

// The manager tool that hands an order to the project's team: the new task id, or the refusal.
WerkzeugAntwort arbeit_vergeben(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                const std::string& agent_id, const std::string& chat_id,
                                const std::optional<std::string>& nachricht_id, const std::string& auftrag,
                                const std::vector<std::string>& dateien,
                                const std::optional<std::string>& abo,
                                const std::optional<int64_t>& macher_max);
// Stops the task's run and starts the same order again (with the manager's note): the new task id,
// or the refusal.
WerkzeugAntwort arbeit_neustarten(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                  const std::string& agent_id, const std::string& chat_id,
                                  const std::string& lauf_id, const std::string& hinweis);

} // namespace arbeitsstil

// What the members' team tools do to the tables of their run. Every operation runs on a connection
// whose lock the caller holds; a failing statement comes back as its error text.
namespace team {

// A team tool that could not do its work: `text` is either the database's own message of the
// statement that failed or a refusal the step list demands ("Höchstens 60 Schritte je Lauf – nichts
// angelegt."). Nothing is thrown: the caller hands the text to the model as the tool's failed answer
// and the run goes on. A file claim is one transaction and leaves nothing behind; the operations of
// several statements (split, stuck report, new step) may have written their first statements before
// a later one failed, so a caller must not assume the step list unchanged.
struct DbFehler {
    std::string text;
};

// Claims all the files for the calling chat or none: the text for the model ("beansprucht: …",
// "belegt von: … – nichts beansprucht. …" or "Keine Dateien angegeben: nichts beansprucht.").
std::variant<std::string, DbFehler> team_beanspruchen(SQLite::Database& verbindung,
                                                      const std::string& lauf_id, const std::string& chat_id,
                                                      const std::string& wer,
                                                      const std::vector<std::string>& dateien);
// The run's newest 200 messages, oldest first: [{"id", "von", "an", "text", "seit", "zugestellt"}].
std::variant<nlohmann::json, DbFehler> lauf_nachrichten_lesen(SQLite::Database& verbindung,
                                                              const std::string& lauf_id);
// Who holds which files of the run: {"lauf_id", "macher": [{"wer", "dateien", "eigen"}]}.
std::variant<nlohmann::json, DbFehler> team_stand(SQLite::Database& verbindung, const std::string& lauf_id,
                                                  const std::string& chat_id);
// Splits a waiting step: it keeps its number under `titel_a`, a new step `titel_b` waits for it and
// takes over every step that waited for it. The new number; none for a missing title or no waiting
// step `nr`.
std::variant<std::optional<int64_t>, DbFehler> schritt_teilen(SQLite::Database& verbindung,
                                                              const std::string& lauf_id, int64_t nr,
                                                              std::string_view titel_a,
                                                              std::string_view titel_b);
// Gives the chat's claimed step back (to another maker the first time, as failed the second) and
// tells the planner. The step's number; none when the chat holds no claimed step.
std::variant<std::optional<int64_t>, DbFehler> haenge_fest(SQLite::Database& verbindung,
                                                           const std::string& lauf_id,
                                                           const std::string& chat_id,
                                                           std::string_view grund);
// Appends a step behind the chat's claimed step and tells the planner. The new number; none for an
// empty title or when the chat holds no claimed step.
std::variant<std::optional<int64_t>, DbFehler>
neuer_schritt(SQLite::Database& verbindung, const std::string& lauf_id, const std::string& chat_id,
              std::string_view titel, const std::vector<int64_t>& erst_nach, const nlohmann::json& details);

} // namespace team
