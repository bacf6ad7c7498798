#pragma once
// Folding one project of an account into another: every row that names the source moves to the
// target, found in the database's catalogue at run time, and the totals of answers and tokens are
// compared before and after to prove that nothing was lost or counted twice.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include <SQLiteCpp/Database.h>

namespace ereignisse {
struct ServerZustand;
}

namespace projekt_zusammen {

// Rows per statement when references are moved.
inline constexpr int64_t STAPEL = 500;

// A column that holds project ids: its name contains "projekt" (any case), in any table but
// `projekte` and `lokal_runden` (which names projects by name).
struct VerweisSpalte {
    std::string tabelle, spalte;
};

// Each function below throws the database error; the caller holds the lock for one call.
std::vector<VerweisSpalte> verweis_spalten_finden(SQLite::Database& v);
// Moves the column's references in batches; rows that cannot take the new id (a unique key already
// held by the target) are deleted. Gives (moved, deleted).
std::pair<int64_t, int64_t> spalte_umhaengen(SQLite::Database& v, const std::string& tabelle,
                                             const std::string& spalte, const std::string& von_id,
                                             const std::string& nach_id);
// Rows of all reference columns and chats whose run description still name the project.
int64_t verweise_zaehlen(SQLite::Database& v, const std::vector<VerweisSpalte>& spalten,
                         const std::string& von_id);
// (answers, tokens) of the account's counted answers under the condition (bound value ?2).
std::pair<int64_t, int64_t> antworten_summieren(SQLite::Database& v, const std::string& konto_id,
                                                const char* bedingung, const std::string& wert);
// {"gesamt": {antworten, runden_tokens, tokens}, "nach": {antworten, tokens}, "von": {...}}
nlohmann::json summen_lesen(SQLite::Database& v, const std::string& konto_id, const std::string& von_id,
                            const std::string& nach_id);

// The merge (with `trocken` only its report), taking the lock step by step; the answer or the
// German failure text (index 1).
std::variant<nlohmann::json, std::string> zusammenlegen(ereignisse::ServerZustand& zustand,
                                                        const std::string& email, const std::string& von,
                                                        const std::string& nach, const std::string& bereich,
                                                        bool trocken);

} // namespace projekt_zusammen
