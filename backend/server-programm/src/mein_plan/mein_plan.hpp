#pragma once
// The owner's dashboard: usage figures read from the database (start view, time series, run list,
// one run, figures per model), their routes under /api/v1/artefakte/_os/, the plan page of the
// pages host and the mein-plan command; the project overview of the pages host (its figures, its
// page and data), the plan summary with its key figure, and the commit times of the git mirror
// (`git_blick`). Every reader only reads.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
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
class Statement;
} // namespace SQLite

namespace ereignisse {
class ServerZustand;
}
namespace sitzung {
struct Angemeldet;
struct Konto;
} // namespace sitzung

namespace mein_plan {

using Zeitpunkt = std::chrono::sys_time<std::chrono::milliseconds>;

// The query of the dashboard routes; a field the route does not read is ignored.
struct PlanAbfrage {
    std::optional<std::string> zeitraum{}, alle{}, konto{}, projekt{}, gruppe{}, mass{}, sort{}, ergebnis{},
        modell{};
    std::optional<int64_t> limit{};
};

// Whose figures: one account id, or all accounts (none).
struct KontoBereich {
    std::optional<std::string> konto;
    bool alle() const { return !konto; }
};

// The signed-in viewer as the start view names it.
struct Betrachter {
    std::string email;
    bool owner = false;
    std::string konto_id{};
};
Betrachter betrachter(const sitzung::Angemeldet& wer);

struct Tag {
    int jahr = 0;
    unsigned monat = 0, tag = 0;
    auto operator<=>(const Tag&) const = default;
};
std::string tag_text(const Tag& tag);

struct Zeitraum {
    std::vector<Tag> tage;
    std::string art; // "heute", "7" or "30"
    Zeitpunkt ab;
};

// The seven sums of a group of counted answers.
struct Summen {
    int64_t antworten = 0, neu = 0, cache = 0, aus = 0, dauer_ms = 0, versch_tokens = 0, versch_dauer = 0;
    Summen& operator+=(const Summen& s);
};

struct ProjektZeile {
    std::string id, name, konto_id, art;
    std::optional<std::string> eltern_id;
};

using Namen = std::unordered_map<std::string, std::string>;

// ---------------------------------------------------------------- frame

// The Europe/Berlin calendar day of an hour key ("YYYY-MM-DDTHH"); a key that is no hour gives the
// date of its first ten bytes unshifted, else nothing.
std::optional<Tag> lokaler_tag(std::string_view stunde);
// The day of an instant in Europe/Berlin.
Tag berliner_tag(Zeitpunkt zeit);
// The n Berlin days ending with today's, oldest first.
std::vector<Tag> letzte_tage(int64_t n, Zeitpunkt jetzt);
// The instant a Berlin calendar day begins; a midnight the clock skips counts as UTC midnight.
Zeitpunkt berliner_mitternacht(const Tag& tag);
// "heute", "7" or "30" (trimmed; absent or blank is "7"); else 400 zeitraum_ungueltig.
Zeitraum zeitraum_bestimmen(const std::optional<std::string>& zeitraum, Zeitpunkt jetzt);
nlohmann::json zeitraum_json(const Zeitraum& z);
// The instant as stored: 2025-01-02T03:04:05.678Z.
std::string zeit_text(Zeitpunkt zeit);

// 404 when the scope's one account does not exist.
void konto_pruefen(SQLite::Database& db, const KontoBereich& bereich);
// "<spalte> = ?1" for one account, "?1 IS NULL" for all.
std::string konto_bedingung(const KontoBereich& bereich, std::string_view spalte);
// The first non-blank line, trimmed, cut to n characters with " …" behind.
std::string erste_zeile(std::string_view text, size_t n);
nlohmann::json id_name_json(const Namen& namen, const std::optional<std::string>& id);
void nutzer_anhaengen(nlohmann::json& zeile, const KontoBereich& bereich, const Namen& emails,
                      const std::string& konto_id);
nlohmann::json summen_json(const Summen& s);

// The scope's projects in display order, parents kept only one level deep.
std::vector<ProjektZeile> projekte_lesen(SQLite::Database& db, const KontoBereich& bereich);
Namen projekt_namen(const std::vector<ProjektZeile>& projekte);
Namen konto_emails(SQLite::Database& db, const KontoBereich& bereich);
int64_t projekte_zaehlen(const std::vector<ProjektZeile>& projekte);

// ---------------------------------------------------------------- start view and its sections

// What runs now: role runs, answers, tasks and plan steps, oldest first.
nlohmann::json jetzt_lesen(SQLite::Database& db, const KontoBereich& bereich, const Namen& projekte,
                           const Namen& emails);
// The plan tile of a project, null without a plan head in the scope.
nlohmann::json projekt_kacheln(SQLite::Database& db, const KontoBereich& bereich, const std::string& projekt);

// A start view read under the lock: the page files whose descriptions it still needs are read by
// `beschreibungen_einsetzen` afterwards, without the lock.
struct StartTeil {
    nlohmann::json wert;
    // artefact name -> (index.html path, display title)
    std::map<std::string, std::pair<std::string, std::string>> offene_seiten;
};
StartTeil start_sammeln(SQLite::Database& db, const Betrachter& ich, const KontoBereich& bereich,
                        const PlanAbfrage& abfrage, Zeitpunkt jetzt, const std::string& artefakte_ordner);
void beschreibungen_einsetzen(StartTeil& teil);
// Both steps at once (the command, which holds no shared lock).
nlohmann::json start_lesen(SQLite::Database& db, const Betrachter& ich, const KontoBereich& bereich,
                           const PlanAbfrage& abfrage, Zeitpunkt jetzt, const std::string& artefakte_ordner);

// ---------------------------------------------------------------- further readers

nlohmann::json modelle_lesen(SQLite::Database& db, const KontoBereich& bereich, const PlanAbfrage& abfrage,
                             Zeitpunkt jetzt);
nlohmann::json zeitreihe_lesen(SQLite::Database& db, const KontoBereich& bereich, const PlanAbfrage& abfrage,
                               Zeitpunkt jetzt);
nlohmann::json laeufe_lesen(SQLite::Database& db, const KontoBereich& bereich, const PlanAbfrage& abfrage,
                            Zeitpunkt jetzt);
nlohmann::json lauf_lesen(SQLite::Database& db, const KontoBereich& bereich, const std::string& art,
                          const std::string& id, Zeitpunkt jetzt);

struct LaufZahlen {
    int64_t runden = 0, werkzeuge = 0, werkzeug_fehler = 0, versuch = 1;
};
LaufZahlen lauf_zaehlen(SQLite::Database& db, const std::string& art, const std::string& id,
                        const std::optional<std::string>& aufgabe_id, const std::string& start_at);
std::string antwort_auftrag(SQLite::Database& db, const std::string& id);
// The answers matching a fixed condition on v with one parameter, each with rounds and tool calls.
nlohmann::json antworten_lesen(SQLite::Database& db, std::string_view bedingung, const std::string& wert);

// ---------------------------------------------------------------- routes, page, command

// 403 abruf_verboten for a fetch that is no same-origin data request, 403 kopf_fehlt for a cookie
// session without x-zelta.
void abruf_pruefen(const http::Anfrage& anfrage);
// The scope the signed-in account may read; 403 verboten beyond its own account for all but the
// owner (staff with the main-user flag).
KontoBereich sicht_pruefen(const sitzung::Konto& konto, bool alle,
                           const std::optional<std::string>& konto_id);
bool ist_owner(const sitzung::Konto& konto);

// GET /api/v1/artefakte/_os/{start,zeitreihe,laeufe,lauf/{art}/{id},modelle}, all blocking.
http::Router routen();

// The page /_mein-plan/ of the pages host.
http::Antwort plan_seite(ereignisse::ServerZustand& zustand, const sitzung::Angemeldet& wer,
                         const std::string& abfrage, const std::string& haupt, const std::string& schema);
// Its client script, served as /_zelta/mein-plan.js.
std::string_view plan_skript();

struct BefehlErgebnis {
    bool ok = false;
    std::string text;
};
// zelta-server mein-plan <email> …: the arguments after the command word; opens the database
// read-only and never creates it.
BefehlErgebnis befehl_ausfuehren(const std::string& db_pfad, const std::vector<std::string>& argumente,
                                 Zeitpunkt jetzt);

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
