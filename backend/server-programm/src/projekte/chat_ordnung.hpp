#pragma once
// The order of chats: run chats under their manager's chat, every chat in a project, loose chats of
// one topic gathered into the oldest. One-time steps bring stored data into that order when the
// database is opened; afterwards the trigger and the planner's gathering keep it.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <SQLiteCpp/Database.h>

namespace ereignisse {
struct ServerZustand;
}

namespace projekt_liste {

// What the project guess of an account knows: names and folder keys of its projects.
struct ProjektIndex {
    std::map<std::string, std::string> namen;  // lower-cased name -> id
    std::map<std::string, std::string> ordner; // folder key -> id
    std::set<std::string> ids;                 // ids a guess may give
};

// The last segment of a folder path, lower-cased, backslashes read as slashes.
std::string ordner_schluessel(std::string_view pfad);
// The account's index from its projects (id -> name, art); collecting projects are never guessed.
ProjektIndex projekt_index(SQLite::Database& v, const std::string& konto_id,
                           const std::map<std::string, std::pair<std::string, std::string>>& projekte);
// The project one chat most likely belongs to; throws the database error.
std::optional<std::string> projekt_raten(const ProjektIndex& index, SQLite::Database& v,
                                         const std::string& chat_id);
// The first 600 characters of the chat's earliest user message; throws the database error.
std::optional<std::string> erste_nutzer_nachricht(SQLite::Database& v, const std::string& chat_id);
std::optional<std::string> stichwort_projekt_text(std::string text, const ProjektIndex& index);

} // namespace projekt_liste

namespace chat_ordnung {

// A project name (lower case) and the keywords that point to it, in table order.
struct Stichworte {
    std::string_view projekt;
    std::span<const std::string_view> woerter;
};
// The installation's keyword table; this build carries none.
extern const std::span<const Stichworte> PROJEKT_STICHWORTE;
// The project of the first table row one of whose keywords the text holds (short keywords as whole
// words only).
std::optional<std::string> stichwort_projekt(std::string_view text, const projekt_liste::ProjektIndex& index,
                                             std::span<const Stichworte> tabelle = PROJEKT_STICHWORTE);
std::optional<std::string> stichwort_projekt_text(std::string text, const projekt_liste::ProjektIndex& index);

// The member of a JSON object when it is a text; none for anything else.
std::optional<std::string> text_glied(const nlohmann::json& objekt, const char* name);

// One row of chat_ordnung_log with the current time; a failing insert is dropped.
void log_schreiben(SQLite::Database& v, const std::string& schritt, const std::optional<std::string>& chat_id,
                   const std::optional<std::string>& nachricht_id, const std::optional<std::string>& alt,
                   const std::optional<std::string>& neu, const std::optional<std::string>& info);

// The trigger and the five one-time steps, with the backup before the first pending one. Reports on
// standard error and never fails the open.
void einmal_ordnen(SQLite::Database& v, const std::string& pfad);

// ---------------------------------------------------------------- managers of run chats

struct ManagerWahl {
    std::string id, chat_id;
    std::string grund; // agent, rollen, lauf, titel, main
};
using Manager = std::pair<std::string, std::string>; // agent id, its chat

std::optional<Manager> manager_nach_name(SQLite::Database& v, const std::string& konto_id,
                                         const std::string& name);
std::optional<Manager> manager_nach_projekt(SQLite::Database& v, const std::string& konto_id,
                                            const std::string& projekt_id);
std::optional<Manager> main_manager(SQLite::Database& v, const std::string& konto_id);
// The manager that answers for a run chat; lookup failures only move on to the next evidence.
std::optional<ManagerWahl> manager_waehlen(SQLite::Database& v, const std::string& konto_id,
                                           const std::optional<std::string>& agent_id,
                                           const std::string& titel, const nlohmann::json& lauf);
// Places the chat under the manager the rule chooses; it replaces an earlier manager. False for a
// missing chat, no manager or a failing statement. The caller holds the lock.
bool chat_unterordnen(SQLite::Database& v, const std::string& chat_id);

// ---------------------------------------------------------------- the steps (each throws the database error)

std::string schritt_eltern(SQLite::Database& v);
std::string projekte_zuordnen(SQLite::Database& v);
std::string schritt_themen(SQLite::Database& v);
std::string schritt_loeschen(SQLite::Database& v);
std::string unterprojekt_setzen(SQLite::Database& v);

// The chats released for deletion (removed only while empty) and messages whose chat is gone.
std::string freigegebene_loeschen(SQLite::Database& v, std::span<const std::string> chats,
                                  std::span<const std::string> nachrichten);
// The account's "Sonstiges", created as a collecting project when missing.
std::string sonstiges_projekt(SQLite::Database& v, const std::string& konto_id);
// The first 400 characters of the chat's earliest user message.
std::optional<std::string> erste_nutzer_nachricht(SQLite::Database& v, const std::string& chat_id);

// ---------------------------------------------------------------- topics

struct Zusammenfuehrung {
    std::string ziel;
    std::vector<std::string> verschoben;
    int64_t nachrichten_zahl = 0;
};
// Gathers the loose chats of one topic into the oldest; with `pruefen` a group with a running answer
// or a message younger than 120 s (before `jetzt_ms`) waits. Throws the database error.
std::optional<Zusammenfuehrung> thema_zusammenfuehren(SQLite::Database& v, const std::string& konto_id,
                                                      const std::string& thema, bool pruefen,
                                                      int64_t jetzt_ms);

// The planner's gathering: at most once a minute, 20 groups a pass, then {"art":"chats"} to every
// account it changed. `letzter_lauf_s` is the time of the last pass (seconds, 0 at the start).
void themen_buendeln(ereignisse::ServerZustand& zustand, int64_t& letzter_lauf_s, int64_t jetzt_ms);
// The same with the process's own last pass and the current time.
void themen_buendeln(ereignisse::ServerZustand& zustand);

} // namespace chat_ordnung
