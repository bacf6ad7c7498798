#pragma once
// The Main agent's own tools: the search in its chat, the state of the account's other managers and
// their dispatch by name.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"

namespace main_agent {

// The words of the text joined by single blanks, cut to n characters with " …".
std::string einzeilig_kuerzen(std::string_view text, size_t n);

// The 20 newest messages of Main's chat (owner's and answers) holding q, optionally between two
// times ("bis" as a date covers that day), each with an excerpt around the match; or the failure
// text. The caller holds the lock.
std::variant<nlohmann::json, std::string> verlauf_suchen(db::Datenbank::Sperre& db,
                                                         const std::string& main_id, std::string_view q,
                                                         std::string_view von, std::string_view bis);

// The editor history mirrored into a chat as one context block: the newest 200 owner messages with
// the answers among them, oldest first, at most 120000 characters, each text at most 1500. Nothing
// without such lines or when the query fails. The caller holds the lock.
std::optional<std::string> vscode_verlauf_text(db::Datenbank::Sperre& db, const std::string& chat_id);

// The account's other managers (paused, running, waiting or free, with their running task and last
// answer) and the runs started from outside that are answering. Throws on a database failure; the
// caller holds the lock.
nlohmann::json agenten_stand(db::Datenbank::Sperre& db, const std::string& konto_id,
                             const std::string& main_id);

// The subscription of the account named by id or label for provider "claude": its id, or the
// refusal text. Handed in by the caller, since the pool lies above this module.
using AboAufloesen = std::function<std::variant<std::string, std::string>(const std::string& name_oder_id)>;

// Main's message to a task or an outside run of the account: the success or the failure text.
std::pair<std::string, bool> nachricht_zustellen(ereignisse::ServerZustand& zustand,
                                                 const std::string& konto_id, std::string_view id,
                                                 std::string_view text);

// Main's order to a project agent as a new task (or, with "lauf", into a running one): the task, agent,
// chat and choice, or the failure text. Nothing is written when it fails.
std::variant<nlohmann::json, std::string>
agent_beauftragen(ereignisse::ServerZustand& zustand, const std::string& konto_id, const std::string& main_id,
                  const nlohmann::json& args, const AboAufloesen& abo_aufloesen);

// The pool's readers the subscriptions overview needs, handed in from above since the pool lies
// above this module. `abo_waehlen` gives the subscription the account's next request would use
// (pool included) and `freigabe_pruefen` the pool allowance; both throw on a refusal.
struct PoolDienste {
    std::function<std::vector<std::string>(db::Datenbank::Sperre&)> reihenfolge_lesen;
    std::function<std::pair<std::optional<int64_t>, double>(
        db::Datenbank::Sperre&, const std::string& abo_id, const std::string& anbieter,
        const std::string& art, std::optional<double> auslastung_7d,
        const std::optional<std::string>& reset_7d_at, int64_t jetzt_ms)>
        reset_und_rest;
    std::function<std::optional<std::string>(db::Datenbank::Sperre&, const std::string& konto_id,
                                             const std::string& anbieter)>
        abo_waehlen;
    std::function<nlohmann::json(db::Datenbank::Sperre&, const std::string& konto_id,
                                 const std::string& anbieter)>
        freigabe_pruefen;
    std::function<nlohmann::json(db::Datenbank::Sperre&, const std::string& abo_id,
                                 std::chrono::system_clock::time_point jetzt)>
        verbrauch_ermitteln;
    std::function<size_t(const std::vector<std::string>&, std::string_view)> rang_in_liste;
};

// The two lower-case label fragments of the owner's own private subscriptions, used first.
inline constexpr std::string_view ABO_VORRANG_ERSTE = "privat-1";
inline constexpr std::string_view ABO_VORRANG_ZWEITE = "privat-2";

// The subscriptions and API accesses the account may draw on, per provider in order of use, with
// the one used now and the reading rule. Throws on a database failure; the caller holds the lock.
nlohmann::json abos_stand(db::Datenbank::Sperre& db, const std::string& konto_id, const PoolDienste& pool);

// The steps of the account's open-points list "os-offen", ordered by "nr"; never fails.
std::vector<nlohmann::json> os_offen_schritte(db::Datenbank::Sperre& db, const std::string& konto_id);
// The block of the next (at most 3) open steps of the area, with its rule sentence; never fails.
std::string offene_punkte_text(const std::vector<nlohmann::json>& schritte, std::string_view bereich);

struct Projektordner {
    std::string name, ordner;
};
// The account's projects by name; throws on a database failure. The caller holds the lock.
std::vector<Projektordner> projekte_lesen(db::Datenbank::Sperre& db, const std::string& konto_id);
// The last three commits of every project, "(keine Projekte)" without any; runs git and so must be
// called without the lock. Never fails.
std::string commits_stand(const std::vector<Projektordner>& projekte,
                          const std::filesystem::path& arbeitsordner);

// The whole overview as text: other managers, outside runs, subscriptions, Main's queue, open points,
// commits. Rows are read under the lock and git runs after it is released; the failure text of the
// managers or subscriptions reading ends it.
std::pair<std::string, bool> stand_alle(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                        const std::string& main_id,
                                        const std::filesystem::path& arbeitsordner, const PoolDienste& pool);

// Runs one of the Main tools this module carries out: the result text and whether it failed;
// nothing for any other name. Without `abo_aufloesen` an order naming a subscription is refused.
std::optional<std::pair<std::string, bool>>
werkzeug_ausfuehren(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                    const std::string& main_id, const std::string& name, const nlohmann::json& args,
                    const AboAufloesen& abo_aufloesen = {}, const PoolDienste* pool = nullptr);

} // namespace main_agent
