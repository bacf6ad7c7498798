#pragma once
// Provider subscription pool. So far: the choice among the account's own subscriptions (and the
// shared duvavazudi ones), the lookup of a named subscription, the pool load summary, the
// main-user test and the process-wide table of running uses and latest choices.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"
#include "modelle/modelle.hpp"
#include "pool/pool_tokens.hpp"

namespace SQLite {
class Statement;
}

namespace ereignisse {
class ServerZustand;
}

namespace main_agent {
struct PoolDienste;
}

namespace pool {

struct AboWahl {
    std::string abo_id;
    bool eigen = true;
};

// ---------------------------------------------------------------- choice

// The subscription a request without a named subscription runs on: duvavazudi by least use; staff
// and the main user draw on the whole pool first; every other account on its own subscriptions,
// then (with `pool_erlaubt`) on the other members' pooled ones within its allowance. Throws
// lib::Fehler with the coded refusal (kein_abo, pool_anbieter_aus, pool_gesperrt, pool_abo_noetig,
// pool_limit, pool_voll, zugang_abgelehnt) or 500 intern.
AboWahl abo_waehlen(db::Datenbank::Sperre& db, const std::string& konto_id, const std::string& anbieter,
                    bool pool_erlaubt);
// The same choice, but the refusal kein_abo of an account without a subscription of its own where
// the pool is not allowed (the usual case on a server that runs on keys or local models, asked on
// every send) comes back as nullopt instead of being thrown; every other refusal is still thrown.
std::optional<AboWahl> abo_suchen(db::Datenbank::Sperre& db, const std::string& konto_id,
                                  const std::string& anbieter, bool pool_erlaubt);
// The refusal abo_waehlen throws where abo_suchen gives nullopt.
lib::Fehler kein_abo_fehler();
AboWahl duvavazudi_abo_waehlen(db::Datenbank::Sperre& db, const std::string& anbieter);

struct PoolKandidat {
    std::string id;
    std::string bezeichnung;
    double rest = 0;
    std::optional<int64_t> reset_tag; // days since 1970 (UTC)
};
// Stable order: earlier 7-day reset day first, then more rest, then the position of the label in
// `reihenfolge` (ASCII case ignored), then the id.
void kandidaten_sortieren(std::vector<PoolKandidat>& kandidaten, const std::vector<std::string>& reihenfolge);

struct AboRest {
    std::optional<int64_t> naechster_reset_ms;
    double rest = 0; // percent of the window left; USD of the month for an API key
};
AboRest abo_rest_berechnen(db::Datenbank::Sperre& db, const std::string& abo_id, const std::string& anbieter,
                           const std::string& art, std::optional<double> last,
                           const std::optional<std::string>& reset, int64_t jetzt_ms);

// "pool.reihenfolge" split at commas, trimmed, empty pieces dropped.
std::vector<std::string> reihenfolge_lesen(db::Datenbank::Sperre& db);
namespace start_stand {
// Position of the trimmed name in the list, ASCII case ignored; the list's length when absent. The
// one ordering of subscriptions by preference.
size_t rang_in_liste(const std::vector<std::string>& liste, std::string_view name);
} // namespace start_stand
// Splits at every comma, trims each piece (Unicode white space), drops empty ones.
std::vector<std::string> liste_zerlegen(std::string_view text);

// The refusal for a pool without free subscription: 409 pool_voll "<Anbieter>-Pool gerade leer – …".
lib::Fehler pool_leer_fehler(db::Datenbank::Sperre& db, const std::string& anbieter,
                             const std::optional<std::string>& konto_id);
// Wait until an RFC 3339 time: "1 min", "1:02 h" or "1 T 1 h" (short), "1 h 2 min" (long).
std::string dauer_bis_kurz(std::string_view zeit);
std::string dauer_bis_lang(std::string_view zeit);

// ---------------------------------------------------------------- allowance

// "owner" (lends an active pooled subscription), "shared" (main user's grant) or "keins".
std::string zugangsgrund(db::Datenbank::Sperre& db, const std::string& konto_id);
// Monday 00:00:00.000 UTC of the current week.
std::string wochenbeginn();
// The account's allowance for the provider's pool with its use, as the JSON object `FreigabeStand`
// (anbieter, stufe, art, wert, zeitraum, verbraucht, erreicht, frei_ab, erreicht_haupt,
// frei_ab_zeit, wert_5h, verbraucht_5h, erreicht_5h, frei_ab_5h). Throws lib::Fehler 500.
nlohmann::json freigabe_pruefen(db::Datenbank::Sperre& db, const std::string& konto_id,
                                const std::string& anbieter);
// Whether an allowance grants the pool at all: false exactly when its "art" is the text "kein".
bool freigabe_erlaubt(const nlohmann::json& freigabe);
// Pool consumption of the account over all providers since Monday, in micro-USD.
int64_t pool_verbrauch_woche(db::Datenbank::Sperre& db, const std::string& konto_id);
bool irgendein_pool_zugang(db::Datenbank::Sperre& db, const std::string& konto_id);

// The 402 pool_limit refusal for a used-up allowance, with the wait its figures give.
lib::Fehler pool_limit_fehler(const nlohmann::json& freigabe, const std::string& anbieter);

// The pool's readers for the Main agent's subscriptions overview.
main_agent::PoolDienste main_dienste();

// ---------------------------------------------------------------- lookups

// Exactly the subscription a run names by id or label, or a lib::Fehler; never another one.
AboWahl abo_nach_name(const ereignisse::ServerZustand& zustand, db::Datenbank::Sperre& db,
                      const std::string& konto_id, const std::string& anbieter,
                      const std::string& name_oder_id);
// The providers the account reaches (claude, openai, xai, gemini, openrouter, duvavazudi in that
// order). Never fails.
std::vector<std::string> nutzbare_anbieter_ermitteln(db::Datenbank::Sperre& db, const std::string& konto_id);
// Whether the account may draw on the provider's pool; never fails.
bool pool_nutzbar(db::Datenbank::Sperre& db, const std::string& konto_id, const std::string& anbieter);
// "claude", "xai", then the other providers with active pooled subscriptions.
std::vector<std::string> pool_anbieter_auflisten(db::Datenbank::Sperre& db);
// The refusal to answer: 409 pool_voll naming the time the pool frees up, or the given one.
lib::Fehler pool_voll_pruefen(db::Datenbank::Sperre& db, const std::string& anbieter, lib::Fehler fehler);
// Load summary of the provider's pooled subscriptions, optionally without one account's own.
// Throws lib::Fehler 500 intern on a database error.
nlohmann::json pool_auslastung_lesen(db::Datenbank::Sperre& db, const std::string& anbieter,
                                     const std::optional<std::string>& ohne_konto);
// "SELECT hauptnutzer=1 FROM konten WHERE id=?1"; a missing row or NULL is false, a database
// error throws lib::Fehler 500 intern.
bool ist_hauptnutzer(db::Datenbank::Sperre& db, const std::string& konto_id);
using modelle::anbieter_anzeigename;
// Whether this machine is signed in to the provider command line (ZELTA_MASCHINE_ANGEMELDET, else
// the credentials file in the home folder).
bool maschine_angemeldet();
// In the cloud a subscription without stored access runs on the machine's own command-line login:
// allowed only for the main user and only while the machine is signed in.
bool ohne_zugang_erlaubt(db::Datenbank::Sperre& db, const std::string& konto_id);

// ---------------------------------------------------------------- routes and views

// The routes of the pool: the account's subscriptions, the current choice, the ledger and the
// administration.
http::Router router();
void verwaltung_routen(http::Router& router);

// GET /api/v1/kurs: US dollars per euro from the reference feed, cached for 12 hours.
http::Antwort kurs_lesen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
// The text between the first pair of single quotes after the first `marke` (up to the next one).
std::optional<std::string> wert_nach(std::string_view text, std::string_view marke);

// Records a usage report of the subscription as a capacity measurement, before the caller stores
// the report; the first report and a report that moved nothing make no row. Never fails.
void messung_schreiben(db::Datenbank::Sperre& db, const std::string& abo_id, std::optional<double> h5_neu,
                       std::optional<double> d7_neu, const std::optional<std::string>& reset_5h_neu,
                       const std::optional<std::string>& reset_7d_neu);
// Messages and tokens per percent of each window, per plan. Throws SQLite::Exception.
nlohmann::json messung_auswerten(db::Datenbank::Sperre& db);
// GET /api/v1/abos/kapazitaet (main user).
http::Antwort kapazitaet_anzeigen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);

// GET /api/v1/abos/gesamt: the capacity overview of the signed-in account.
http::Antwort abos_gesamt(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
// (credit use in percent, period end) of an xAI credits answer; nothing when it holds neither.
using XaiGuthaben = std::optional<std::pair<double, std::optional<std::string>>>;
XaiGuthaben xai_guthaben_lesen(const nlohmann::json& antwort);
// An OpenRouter key's data under this system's names (limit, rest, verbrauch, reset, ...).
nlohmann::json guthaben_abbilden(const nlohmann::json& daten);
// GET <basis>/key with the key: its data object or the error code; kept 60 s per subscription.
std::pair<std::string, std::variant<nlohmann::json, std::string>>
schluessel_stand_abfragen(const std::string& abo_id, const std::string& basis, const std::string& schluessel);

// One row of the overview listing (loads and 5-hour reset absent for plan "ultra").
struct AboUebersichtZeile {
    std::string id;
    bool eigen = false;
    std::string anbieter, art, bezeichnung;
    std::optional<std::string> plan;
    std::optional<double> h5, d7;
    std::optional<std::string> reset5, reset7, at, grenzen, grenzen_at;
    bool zugang = false;
    bool im_pool = false;
    std::optional<std::string> besitzer; // display name of the owning account
};
using ProbenErgebnis = std::variant<nlohmann::json, std::string>;
// The overview entry of one row: stored figures, "nicht_angemeldet" for an own row without access,
// the spend view of a Claude API key, the answer token sums and the OpenRouter credit (or its
// failure code).
nlohmann::json abo_eintrag_bauen(const ereignisse::ServerZustand& zustand, const AboUebersichtZeile& zeile,
                                 const std::set<std::string>& ohne_zugang,
                                 const std::unordered_map<std::string, nlohmann::json>& api_tokens,
                                 const std::unordered_map<std::string, ProbenErgebnis>& openrouter);
// How the overview learns whether the engine is online (set by the program at start; without it
// the engine counts as offline).
void engine_pruefung_setzen(std::function<bool(const ereignisse::ServerZustand&)> pruefen);

// Columns of a subscription entry, in the order `abo_eintrag` reads them.
extern const char* const ABO_SPALTEN;
// The entry of one row read with ABO_SPALTEN; the sealed access is never put into it.
nlohmann::json abo_eintrag(SQLite::Statement& zeile);
// Totals of the account's bookings per kind (eigen, pool, fremd, korrektur), duvavazudi left out.
nlohmann::json summen_je_art(db::Datenbank::Sperre& db, const std::string& konto_id);
// "(<spalte> IS NULL OR <spalte> NOT IN ('duvavazudi'))": providers never served by the pool.
std::string anbieter_bedingung(std::string_view spalte);
// One page (at most 100, newest first) of the account's ledger below the cursor `vor`.
nlohmann::json buchungen_lesen(db::Datenbank::Sperre& db, const std::string& konto_id,
                               const std::optional<int64_t>& vor, const std::optional<std::string>& nutzer,
                               const std::optional<std::string>& von, const std::optional<std::string>& bis,
                               const std::optional<std::string>& modell,
                               const std::optional<std::string>& abo);
// The users, models and subscriptions the ledger's filters offer.
nlohmann::json filterwerte_lesen(db::Datenbank::Sperre& db, const std::string& konto_id);
// (high, low) thinking thresholds in percent; (30, 50) when unreadable or crossed.
std::pair<double, double> denk_schwellen_lesen(db::Datenbank::Sperre& db);
// The subscription that pays now, as {id, bezeichnung, denk, hinweis}; null for none.
nlohmann::json zahler_eintrag(db::Datenbank::Sperre& db, const std::optional<std::string>& abo_id);
bool abo_eingebracht(db::Datenbank::Sperre& db, const std::string& konto_id);
// The account's allowance per provider with an allowance row: claude, xai, then the others.
nlohmann::json freigaben_je_anbieter(db::Datenbank::Sperre& db, const std::string& konto_id);
// The list without the allowance objects of kind "kein".
void freigaben_ohne_kein(nlohmann::json& liste);

} // namespace pool

namespace pool_tokens {
// The weights in force per model class and token kind, with their price-list start values.
nlohmann::json gewichte_json(const PoolGewichte& gewichte);
// Weights, the newest fit per subscription and window, the last 30 runs and the last 40 checks.
// Throws SQLite::Exception when a statement cannot be prepared.
nlohmann::json kalibrierung_ansicht(SQLite::Database& verbindung);
// GET /api/v1/pool/kalibrierung (main user, cloud only).
http::Antwort kalibrierung_zeigen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
// POST /api/v1/pool/kalibrierung/neu: the checks of the last three hours, a manual calibration, the
// view with the run's result under "ergebnis".
http::Antwort kalibrierung_neu(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
// One calibration run ("manuell", "taeglich" or "abweichung"): inputs under the database lock, the
// fit without it, the records in one transaction; one run at a time. Throws SQLite::Exception.
nlohmann::json kalibrieren(ereignisse::ServerZustand& zustand, const std::string& anlass);
// One hourly pass: checks, clean-up, recalibration and the report to the main users.
void mess_lauf(ereignisse::ServerZustand& zustand);
// Starts the hourly passes (the first 20 seconds after the start), each on the worker pool.
void mess_schleife_starten(ereignisse::ServerZustand& zustand);
} // namespace pool_tokens

// Day totals of tokens spent by coding assistants outside the system, reported by a program.
namespace tokens_aussen {
struct TagesSumme {
    std::string tag, projekt;
    int64_t ein = 0, aus = 0, cache_lesen = 0, cache_schreiben = 0;
};
// The member when it is a text, trimmed and cut to 60 characters; the default when that is empty.
std::string text_feld(const nlohmann::json& koerper, const char* name, const std::string& vorgabe);
// Replaces the reported days of the account's device and source in one transaction; every day is
// checked first. {"tage", "zeilen"}, or lib::Fehler (400 tokens_form / tokens_tag, 500 intern).
nlohmann::json speichern(SQLite::Database& verbindung, const std::string& konto_id,
                         const nlohmann::json& koerper);
// Sums per day and project from the first day on. Throws lib::Fehler 500 intern.
std::vector<TagesSumme> summen_lesen(SQLite::Database& verbindung, const std::string& konto_id,
                                     const std::string& erster_tag);
// POST /v1/zelta/tokens-aussen (program tokens only).
http::Antwort meldung_annehmen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
} // namespace tokens_aussen

namespace pool {

// ---------------------------------------------------------------- running uses and latest choices

// Gives the subscription the next sequence number without counting a running use.
void zuletzt_genutzt_vermerken(const std::string& abo_id);
// One running use more, and the next sequence number as its latest choice.
void belegung_beginnen(const std::string& abo_id);
// One running use less, never below 0; an unknown id is left alone.
void belegung_loesen(const std::string& abo_id);
struct Belegung {
    uint64_t laufend = 0;
    uint64_t zuletzt = 0; // 0: never chosen
};
Belegung belegung_lesen(const std::string& abo_id);

} // namespace pool

// Subscription sign-in folders and API credit.
#include "pool/abo_anmeldung.hpp"
#include "pool/abo_stufe.hpp"
#include "pool/abo_takt.hpp"
#include "pool/api_abo.hpp"
#include "pool/api_guthaben.hpp"
#include "pool/oauth.hpp"
