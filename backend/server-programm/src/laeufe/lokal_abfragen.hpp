#pragma once
// The reads of the local-run mirror: each step runs one prepared statement of the mirror with its
// parameters (bound as ?1, ?2, ?3) and reads its columns; a missing row or a column of another type
// comes back as the database layer's exception, which the mirror turns into its answer.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/Statement.h>

namespace lokal_laeufe {

// One row of the rounds query, in its column order.
struct RundeZeile {
    std::string msg_id, lauf;
    std::optional<std::string> projekt;
    std::string start_at, ende_at; // the end is the start when none is stored
    int64_t dauer_ms = 0, spanne_ms = 0;
    std::string modell;
    int64_t tokens_ein = 0, tokens_cache = 0, tokens_cache_neu = 0, tokens_aus = 0;
    int64_t werkzeuge = 0;
    std::string ergebnis;
};

struct LaufStand {
    std::string zustand;
    std::optional<std::string> fehler;
};

inline constexpr const char* RUNDEN_ABFRAGE =
    "SELECT msg_id, lauf, projekt, start_at, COALESCE(ende_at, start_at), COALESCE(dauer_ms,0), "
    "COALESCE(spanne_ms,0), COALESCE(modell,''), tokens_ein, tokens_cache, tokens_cache_neu, tokens_aus, "
    "werkzeuge, ergebnis FROM lokal_runden WHERE konto_id=?1 AND sitzung=?2 AND agent=?3 "
    "ORDER BY start_at, msg_id";

// "SELECT name FROM programm_tokens WHERE id=?1 AND konto_id=?2"
std::string token_name_lesen(SQLite::Statement& s, const std::string& token_id, const std::string& konto_id);
// "SELECT titel FROM lokal_sitzungen WHERE konto_id=?1 AND sitzung=?2 AND agent=''"
std::string sitzung_titel_lesen(SQLite::Statement& s, const std::string& konto_id,
                                const std::string& sitzung);
// "SELECT geraet, titel FROM lokal_sitzungen WHERE konto_id=?1 AND sitzung=?2 AND agent=?3"
std::pair<std::string, std::string> sitzung_lesen(SQLite::Statement& s, const std::string& konto_id,
                                                  const std::string& sitzung, const std::string& agent);
// "SELECT sitzung, agent FROM lokal_runden WHERE konto_id=?1 AND msg_id=?2"
std::pair<std::string, std::string> runde_zuordnen(SQLite::Statement& s, const std::string& konto_id,
                                                   const std::string& msg_id);
// Whether the chat has no project or sits in a collecting project ("art" 'sammel').
bool chat_ohne_projekt(SQLite::Statement& s, const std::string& chat_id);
// The rows of RUNDEN_ABFRAGE in query order.
std::vector<RundeZeile> runden_abfragen(SQLite::Statement& s, const std::string& konto_id,
                                        const std::string& sitzung, const std::string& agent);
// "SELECT lauf, zustand, fehler FROM lokal_laeufe WHERE konto_id=?1 AND sitzung=?2 AND agent=?3",
// folded by run id (a later row replaces an earlier one).
std::map<std::string, LaufStand> lauf_staende_abfragen(SQLite::Statement& s, const std::string& konto_id,
                                                       const std::string& sitzung, const std::string& agent);

// From the rows of "SELECT id, name FROM projekte WHERE konto_id=?1": the lower-cased name to the id;
// of two names that differ only in letter case the one read later wins.
std::map<std::string, std::string> projekt_karte(SQLite::Statement& s, const std::string& konto_id);
// The name looked up as given (no case folding here): (name, project id, count) or nothing.
struct ProjektTreffer {
    std::string name, projekt_id;
    int64_t anzahl = 0;
};
std::optional<ProjektTreffer> projekt_treffer(const std::map<std::string, std::string>& karte,
                                              const std::string& name, int64_t anzahl);
// The greatest end time of the rounds (RundeZeile or records derived from it), starting from
// `anfang` (byte order; a later equal one wins).
template <class Runden> std::string letztes_ende(const Runden& runden, std::string anfang) {
    for (const RundeZeile& r : runden)
        if (r.ende_at >= anfang)
            anfang = r.ende_at;
    return anfang;
}

} // namespace lokal_laeufe
