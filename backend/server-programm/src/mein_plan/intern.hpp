#pragma once
// What the dashboard's readers share inside the folder: bound values, typed column reads and the
// common SQL frame over the counted answers.
#include "mein_plan/mein_plan.hpp"

#include "db/db.hpp"
#include "lib/lib.hpp"

#include <variant>

namespace mein_plan::intern {

using Wert = std::variant<std::monostate, std::string, int64_t>;
using Werte = std::vector<Wert>;

inline Wert text_oder_null(const std::optional<std::string>& t) {
    return t ? Wert(*t) : Wert();
}

// Binds by position; a count that does not match the statement's parameters is a database error.
void binden(SQLite::Statement& s, const Werte& werte);

// Column reads: required text / integer, optional text / integer. Another storage type (or NULL
// where a value is required) is a database error.
std::string text(SQLite::Statement& s, int i);
std::optional<std::string> otext(SQLite::Statement& s, int i);
int64_t zahl(SQLite::Statement& s, int i);
std::optional<int64_t> ozahl(SQLite::Statement& s, int i);
// Never fails: NULL and other types give JSON null.
nlohmann::json json_spalte(SQLite::Statement& s, int i);

// Runs the body; a database exception becomes the 500 answer (and the line on standard error).
template <class F> auto sicher(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.getErrorStr(), e.getErrorCode());
    }
}

// ?3 of the frame: NULL (all), '' (only without project) or the project id.
struct ProjektFilter {
    enum class Art { alle, ohne, projekt } art = Art::alle;
    std::string id;
};
ProjektFilter projekt_filter(SQLite::Database& db, const KontoBereich& bereich,
                             const std::optional<std::string>& projekt);

extern const char* const ERGEBNIS_ANTWORT;
extern const char* const SUMMEN_SPALTEN;
// "WITH rl AS MATERIALIZED (…), a AS (…)"; the caller appends " SELECT …" or ", …".
std::string basis_sql(const KontoBereich& bereich);
Werte basis_parameter(const KontoBereich& bereich, const Zeitraum& z, const ProjektFilter& f,
                      const std::optional<std::string>& modell);
Summen summen_lesen(SQLite::Statement& s, int k);

// Compact JSON that cannot end the script element it stands in.
std::string skript_json(const nlohmann::json& wert);
// Puts the data in place of the page's one "{{DATEN}}" (behind the page when it has none).
void daten_einsetzen(std::string& seite, const nlohmann::json& daten);

// A trimmed value; absent or blank gives nothing.
std::optional<std::string> getrimmt(const std::optional<std::string>& wert);

// Accumulation by key and local day.
using StundenSummen = std::map<std::string, std::map<Tag, Summen>>;

// The result classes counted per run.
struct ErgebnisZaehler {
    int64_t ok = 0, fehler = 0, gestoppt = 0, abgebrochen = 0, laeuft = 0;
};

// An artefact group of the start view.
struct ErgebnisGruppe {
    nlohmann::json eintraege = nlohmann::json::array();
    int64_t anzahl = 0;
};
std::map<std::string, ErgebnisGruppe>
ergebnisse_lesen(SQLite::Database& db, const KontoBereich& bereich, const Namen& projekte,
                 const Namen& eltern, const std::string& artefakte_ordner,
                 std::map<std::string, std::pair<std::string, std::string>>& offene_seiten);

} // namespace mein_plan::intern
