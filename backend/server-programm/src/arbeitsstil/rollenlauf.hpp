#pragma once
// Team runs from the order to the end: a project's role setting, the plan a planner writes, the step
// list the makers work off in their role chats, the reviewer's verdict, the closing report, and the
// start, restart and run task that tie them together. The chat send and the other services above
// this folder come in through `RollenDienste`, which the program sets when it builds its router.
#include <atomic>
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

namespace arbeitsstil {

// ---------------------------------------------------------------- role setting

struct Rollen {
    bool an = false;
    Wahl planer, macher, pruefer;
    uint64_t macher_max = 3;
    std::optional<std::vector<Wahl>> leiter;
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
// The run's stages: one per ladder step (at most 8), else the setting itself.
std::vector<Rollen> stufen_bilden(const Rollen& rollen);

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

// Adds the chat to the running run's chats, whose answers a stop ends.
void lauf_chat_merken(const std::string& lauf_id, const std::string& chat_id);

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
