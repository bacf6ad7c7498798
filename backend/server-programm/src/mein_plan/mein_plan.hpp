#pragma once
// The owner's dashboard: usage figures read from the database (start view, time series, run list,
// one run, figures per model), their routes under /api/v1/artefakte/_os/, the plan page of the
// pages host and the mein-plan command. Every reader only reads.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
};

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

} // namespace mein_plan
