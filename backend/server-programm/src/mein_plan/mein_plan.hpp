#pragma once
// The owner's dashboard: the project overview of the pages host (its figures, its page and script),
// the plan summary with its key figure, the readers of projects, accounts, running work and plan
// tiles the figures are built from, and the commit times of the git mirror (`git_blick`).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/http.hpp"

namespace SQLite {
class Database;
}
namespace ereignisse {
class ServerZustand;
}
namespace sitzung {
struct Angemeldet;
}

namespace mein_plan {

// ---------------------------------------------------------------- readers

// One account id, or none for all accounts.
using KontoBereich = std::optional<std::string>;

struct ProjektZeile {
    std::string id, name, konto_id, art;
    // Kept only when the parent is a top-level entry of the same list.
    std::optional<std::string> eltern_id;
};
// The projects of the scope in display order (kind projekt, then bereich, then others; parents
// before their children). Throws lib::Fehler 500 intern.
std::vector<ProjektZeile> projekte_lesen(SQLite::Database& v, const KontoBereich& bereich);
std::unordered_map<std::string, std::string> projekt_namen(const std::vector<ProjektZeile>& projekte);
// Account id → e-mail of the scope. Throws lib::Fehler 500 intern.
std::unordered_map<std::string, std::string> konto_emails(SQLite::Database& v, const KontoBereich& bereich);
// What runs now (team runs, answers, tasks, plan steps), oldest first. Throws lib::Fehler 500 intern.
nlohmann::json jetzt_lesen(SQLite::Database& v, const KontoBereich& bereich,
                           const std::unordered_map<std::string, std::string>& namen,
                           const std::unordered_map<std::string, std::string>& emails);
// The plan of a project (head members, counts, next steps, every step), JSON null without a plan.
// Throws lib::Fehler 500 intern.
nlohmann::json projekt_kacheln(SQLite::Database& v, const KontoBereich& bereich,
                               const std::string& projekt_id);
// The first line that is not blank, trimmed; longer than n characters: its first n and " …".
std::string erste_zeile(std::string_view text, size_t n);
// The Berlin calendar date ("YYYY-MM-DD") of an hour key "YYYY-MM-DDTHH" in UTC.
std::optional<std::string> lokaler_tag(std::string_view stunde);
// The fetch guard of the board data: only a fetch of the page itself; a cookie needs x-zelta.
// Throws lib::Fehler 403.
void abruf_pruefen(const http::Anfrage& anfrage);

// ---------------------------------------------------------------- plan summary

struct Kennzahl {
    std::optional<std::string> text;
    std::optional<double> anteil;
};
// The number a text holds, with a decimal comma or point; nothing when it holds none.
std::optional<double> zahl_lesen(std::string_view text);
Kennzahl kennzahl_lesen(const nlohmann::json& plan);
// {bereich, status, titel, zeit} of a step, null where it lacks one.
nlohmann::json schritt_kurz(const nlohmann::json& schritt);
// The summary of a plan; null for a null plan.
nlohmann::json plan_zusammenfassen(const nlohmann::json& plan);
// The rows of the project's sub-projects: id, name, stand, anteil, prozent, aktuell.
nlohmann::json unterprojekt_zeilen(SQLite::Database& v, const KontoBereich& bereich,
                                   const std::vector<ProjektZeile>& projekte, const std::string& projekt_id);

// ---------------------------------------------------------------- project overview

struct Betrachter {
    std::string konto_id, email;
    bool owner = false; // staff with the main-user flag
};
Betrachter betrachter(const sitzung::Angemeldet& wer);

// The day grid of a period: n days ending today in Berlin.
struct Zeitraster {
    int64_t n = 7;
    std::vector<std::string> tage; // YYYY-MM-DD, day 0 first
    std::string start;             // Berlin midnight of day 0 in UTC, with milliseconds
};
// 30 and 90 stay, every other request gives 7.
Zeitraster zeitraster(int64_t tage, int64_t jetzt_ms);

// What the git mirror says for a period: read before the database is locked.
struct GitStand {
    // Per repository: commit times since the start, the newest commit time, the last hour's
    // commit objects.
    std::unordered_map<std::string, std::vector<std::string>> zeiten;
    std::unordered_map<std::string, std::string> letzte;
    std::unordered_map<std::string, std::vector<nlohmann::json>> stunde;
};
// Runs git for every repository of the mirror's table (blocks while git runs).
GitStand git_stand_lesen(const std::string& start);

int64_t offene_fragen_zaehlen(SQLite::Database& v);
// The overview document of the viewer. Throws lib::Fehler 500 intern.
nlohmann::json uebersicht_lesen(SQLite::Database& v, const Betrachter& wer, const Zeitraster& raster,
                                const GitStand& git, int64_t jetzt_ms);
// The open owner questions in ascending time (the reader lives in a folder above).
using FragenLesen = std::function<nlohmann::json(SQLite::Database&)>;
void fragen_lesen_setzen(FragenLesen lesen);

// The period of the data request: the first "tage=" of the raw query, 7 for anything else.
int64_t tage_aus_abfrage(std::string_view abfrage);
// The whole overview of a signed-in account: git first, then the figures under a read lock.
nlohmann::json uebersicht_fuer(ereignisse::ServerZustand& zustand, const sitzung::Angemeldet& wer,
                               int64_t tage);
// GET /_zelta/uebersicht.json of the pages host.
http::Antwort uebersicht_daten(ereignisse::ServerZustand& zustand, const sitzung::Angemeldet& wer,
                               const http::Anfrage& anfrage);
// The overview page "/" of the pages host with the 7-day document embedded.
http::Antwort uebersicht_seite(ereignisse::ServerZustand& zustand, const sitzung::Angemeldet& wer,
                               const std::string& haupt, const std::string& schema);
// The page's script /_zelta/uebersicht.js.
std::string_view uebersicht_skript();

} // namespace mein_plan

// The commits of the mirrored git repositories.
namespace git_blick {

// ZELTA_GIT_SPIEGEL, else /srv/git-spiegel.
std::string spiegel_ordner();
// A key that names a project inside a project name, and its repositories.
struct ProjektRepos {
    std::string schluessel;
    std::vector<std::string> repos;
};
const std::vector<ProjektRepos>& projekt_repos();
std::vector<std::string> repos_fuer(std::string_view text);
std::vector<std::string> alle_repos();

// Whether the last git run of this thread ended at its time limit.
bool zeitlimit_erreicht_zuletzt();
// The committer time of the newest commit of any ref; not cached.
std::optional<std::string> letzte_commit_zeit(const std::string& repo);
// The committer times since `seit` (passed to git unchanged), cached for 60 s.
std::vector<std::string> commit_zeiten(const std::string& repo, const std::string& seit);
// All names' times concatenated, and the newest commit over all as UTC with milliseconds.
std::pair<std::vector<std::string>, std::optional<std::string>>
commit_zeiten_sammeln(const std::vector<std::string>& repos, const std::string& seit);
// {commit, repo, titel, zeit} of one line "zeit<TAB>hash<TAB>subject".
std::optional<nlohmann::json> zeile_lesen(std::string_view zeile, const std::string& repo);
// At most 20 commits of the last hours, cached for 60 s.
std::vector<nlohmann::json> commits_lesen(const std::string& repo, int64_t stunden);
// {zahl, neueste}: the last hour's commits of the given commit lists, the three newest.
nlohmann::json zusammenfassen(std::vector<nlohmann::json> commits);
// The summary of a project's repositories.
nlohmann::json kurzblick(std::string_view name);

} // namespace git_blick
