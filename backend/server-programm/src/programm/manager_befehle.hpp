#pragma once
// `manager-modell` and `helfer-leiter` with the ladder routines other commands reuse.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "arbeitsstil/arbeitsstil.hpp"
#include "db/db.hpp"

namespace programm {

// One step of a helper ladder; `denk` is empty in the ascent list.
using LeiterStufe = arbeitsstil::Wahl;

struct ManagerModellZeile {
    std::string id, name, anbieter, modell;
    std::optional<std::string> denk, helfer_leiter;
};

// A command's outcome: its success text, or the failure text.
struct Befund {
    bool ok = false;
    std::string text;
};

// "modell:denk,…" into steps, or the refusal (index 1).
std::variant<std::vector<LeiterStufe>, std::string> leiter_lesen(std::string_view text);
// "modell:denk" for Claude, "anbieter/modell:denk" else, joined with ", ".
std::string leiter_text(const std::vector<LeiterStufe>& leiter);
// The manager's own ladder, as the team runs read it.
using arbeitsstil::helfer_leiter_lesen;
// The account's managers with their chat's model, by name; throws the database error.
std::vector<ManagerModellZeile> manager_modelle_lesen(SQLite::Database& v, const std::string& konto_id);
// "{anbieter}/{modell} · Denk {denk or wie bisher}"
std::string modell_text(const std::string& anbieter, const std::string& modell,
                        const std::optional<std::string>& denk);
// "haiku", "sonnet", "opus" or "unbekannt".
std::string modell_familie(std::string_view modell);

Befund manager_modell_setzen(db::Datenbank::Sperre& db, const std::string& konto_id,
                             const std::vector<std::string>& argumente);
std::string manager_modell_zeigen(SQLite::Database& v, const std::string& konto_id);
std::string helfer_leiter_zeigen(SQLite::Database& v, const std::string& konto_id);
Befund helfer_leiter_setzen(db::Datenbank::Sperre& db, const std::string& konto_id, const std::string& ziel,
                            const std::string& leiter_eingabe, const std::string& rolle_eingabe);

// The whole command lines (the words from the program name on), for the owner account.
Befund manager_modell_befehl(db::Datenbank::Sperre& db, const std::vector<std::string>& argumente);
Befund helfer_leiter_befehl(db::Datenbank::Sperre& db, const std::vector<std::string>& argumente);

// `auftrag` and `melden`: an order as a waiting task, a report as a finished message in the agent's chat.
Befund auftrag_oder_melden(db::Datenbank::Sperre& db, const std::vector<std::string>& argumente);
// The per-task model preset of an order; none when nothing is given. The refusal as text.
std::variant<std::optional<nlohmann::json>, std::string>
auftrag_vorgabe(SQLite::Database& v, const std::string& agent_id, const std::optional<std::string>& modell,
                const std::optional<std::string>& denk);
} // namespace programm
