#pragma once
// Artefacts: the named pages and files of an account (table `artefakte`): the row record and its
// query, who may use and manage one, version labels, content types, and the title, meta tags and
// group read from a page.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "http/http.hpp"

namespace ereignisse {
class ServerZustand;
}

namespace modelle {
struct ModellZugang;
}

namespace sitzung {
struct Angemeldet;
struct Konto;
} // namespace sitzung

namespace artefakte {

struct Artefakt {
    std::string id, name, titel, konto_id;
    int64_t fassung = 0;
    std::string beschreibung, gruppe, geaendert_at, art;
    std::optional<std::string> projekt_id;
};

// The one lookup of an artefact by name, mapped by artefakt_abfragen.
inline constexpr const char* ARTEFAKT_SQL =
    "SELECT id, name, titel, konto_id, fassung, beschreibung, gruppe, "
    "geaendert_at, art, projekt_id FROM artefakte WHERE name=?1";
// Runs the statement (its one text parameter bound to `wert`) and maps the first row, whose columns
// are id, name, titel, konto_id, fassung, beschreibung, gruppe, geaendert_at, art, projekt_id.
// Nothing without a row; database errors propagate as SQLite exceptions.
std::optional<Artefakt> artefakt_abfragen(SQLite::Statement& s, const std::string& wert);

// A signed 64-bit decimal number with an optional "+" or "-" and nothing around it.
std::optional<int64_t> ganzzahl_lesen(std::string_view text);
// 1 to 64 bytes of a-z, 0-9 and "-", not beginning with "-".
bool name_gueltig(std::string_view name);
// The staff main user, the owner, or an account holding a share row; a failing share lookup
// counts as no share. The caller holds the lock.
bool darf_nutzen(db::Datenbank::Sperre& db, const Artefakt& a, const sitzung::Konto& konto);
// The owner or the staff main user.
bool darf_verwalten(const Artefakt& a, const sitzung::Konto& konto);
// The artefact by name when the account may use it; throws 404 nicht_gefunden for a missing and
// for a hidden one alike, the database error otherwise. The caller holds the lock.
Artefakt artefakt_laden(db::Datenbank::Sperre& db, const std::string& name, const sitzung::Angemeldet& wer);

// The artefacts folder of the configuration, "artefakte" when none is set.
std::filesystem::path artefakt_ordner(const ereignisse::ServerZustand& zustand);
// Deletes the artefact row (its versions, shares and documents go with it), ends its live demo,
// then removes its folder and writes the audit entry. Who asks is the callers' business. The
// German error text, nothing on success.
std::optional<std::string> artefakt_loeschen(ereignisse::ServerZustand& zustand, const std::string& name);
// What ends a page's public demo before its row goes (under the lock, with the page's id and its
// owner); the demo pages sit above this folder and hand it in at start.
using DemoEnde = void (*)(const ereignisse::ServerZustand&, SQLite::Database&, const std::string& artefakt_id,
                          const std::string& konto_id);
void demo_ende_setzen(DemoEnde ende);
// The artefact when the account may manage its shares; 404 as artefakt_laden, 403 verboten for an
// account that may only use it. The caller holds the lock.
Artefakt teilen_pruefen(db::Datenbank::Sperre& db, const std::string& name, const sitzung::Angemeldet& wer);
// The stored e-mail addresses of the accounts holding a share, in text order.
std::vector<std::string> freigaben_lesen(db::Datenbank::Sperre& db, const Artefakt& a);
// The artefact API: list, detail, deletion, shares and the data store.
http::Router router();
// The routes of the data store, registered into the table of router().
void daten_routen(http::Router& r);
// The rows of sammlung, doc_id, wert, email, geaendert_at as {at, id, sammlung, von, wert}; wert
// null when not JSON, unreadable rows left out, a failing step ends the list.
nlohmann::json daten_zeilen(SQLite::Statement& s);
// For the command line, without access check: {daten, fassung, name} of the artefact, or the
// error text ("Artefakt nicht gefunden", a database error's text).
std::variant<nlohmann::json, std::string> daten_json(db::Datenbank& datenbank, const std::string& name);
// The names of the statement's rows (one text column) that begin with the prefix, in order.
std::vector<std::string> namen_mit_praefix(SQLite::Statement& s, std::string_view praefix);
// The command line's writes, without access check; each holds the lock for its whole work and
// answers the German error text or nothing.
// The artefact by name, or "Artefakt nicht gefunden" or the database error's text.
std::variant<Artefakt, std::string> artefakt_nach_name(db::Datenbank::Sperre& db, const std::string& name);
// Adds (insert-or-ignore) or removes the share of the account with that e-mail address.
std::optional<std::string> freigabe_setzen(db::Datenbank& datenbank, const std::string& name,
                                           const std::string& email, bool an);
// Writes one document under the artefact's owner, the value as compact JSON with sorted members;
// an existing document gets the new value, owner and time. No size cap on this path.
std::optional<std::string> daten_setzen(db::Datenbank& datenbank, const std::string& name,
                                        const std::string& sammlung, const std::string& doc,
                                        const std::string& json_text);
// The group, stored trimmed; "unter:<haupt>" needs an existing other page <haupt>.
std::optional<std::string> gruppe_setzen(db::Datenbank& datenbank, const std::string& name,
                                         const std::string& gruppe);
// Attaches the page to a project of its owner (nothing detaches it) and writes the audit entry.
std::optional<std::string> projekt_setzen(db::Datenbank& datenbank, const std::string& name,
                                          const std::optional<std::string>& projekt);
// Every artefact name beginning with the prefix (bytes compared), in name order; or the error text.
std::variant<std::vector<std::string>, std::string> namen_liste(db::Datenbank& datenbank,
                                                                std::string_view praefix);
// The comparison route, registered into the table of router().
void vergleich_routen(http::Router& r);

// One line of a comparison: '=' in both, '-' only in the older, '+' only in the newer version.
struct Vergleichszeile {
    char art;
    std::string text;
};
// The version's index.html as UTF-8 text; the empty text for every failure.
std::string einstieg_lesen(const ereignisse::ServerZustand& zustand, const std::string& name, int64_t nr);
// Lines end at LF (a CR right before it goes too); no empty line after a final line end.
std::vector<std::string> zeilen_teilen(std::string_view text);
// Longest-common-subsequence line diff; on ties a removal comes before an addition.
std::vector<Vergleichszeile> zeilen_vergleichen(const std::vector<std::string>& alt,
                                                const std::vector<std::string>& neu);

// ---------------------------------------------------------------- sandbox links
// A purpose key under the server key: HMAC-SHA-256 over one fixed derivation label followed by the
// purpose text. The office's WOPI tokens and the sandbox links each sign with their own purpose,
// never with the server key itself. Deterministic; keys are derived again on each use.
std::array<unsigned char, 32> hmac_zeichen(const std::array<unsigned char, 32>& schluessel,
                                           std::string_view zweck);

// "<expiry>.<32 hex>.<h|d>": valid 24 hours for this name and version; the letter is the
// account's theme and lies outside the MAC.
std::string sandkasten_zeichen(const ereignisse::ServerZustand& zustand, std::string_view name, int64_t nr,
                               const sitzung::Angemeldet& wer);
// The token without its theme suffix, valid now for name and version.
bool sandkasten_pruefen(const ereignisse::ServerZustand& zustand, std::string_view name, int64_t nr,
                        std::string_view token);
// The same two at a given Unix time in seconds.
std::string sandkasten_zeichen_zu(const ereignisse::ServerZustand& zustand, std::string_view name, int64_t nr,
                                  std::string_view thema, int64_t jetzt);
bool sandkasten_pruefen_zu(const ereignisse::ServerZustand& zustand, std::string_view name, int64_t nr,
                           std::string_view token, int64_t jetzt);
// HMAC-SHA-256 under the sandbox key over "name|nr|ablauf".
std::array<unsigned char, 32> sandkasten_mac(const std::array<unsigned char, 32>& schluessel,
                                             std::string_view name, int64_t nr, int64_t ablauf);

// ---------------------------------------------------------------- version files

// Every byte but A-Z a-z 0-9 - . _ ~ as "%XX" with upper-case hex.
std::string prozent_kodieren(std::string_view text);
// A regular file read whole; none for a missing one, a folder or a failed read.
std::optional<std::string> ganz_lesen(const std::filesystem::path& pfad);
// The file at the request's (percent-encoded) relative path inside the folder: decoded once, no
// root, drive, "..", leading "." or ":"; "/" and "\" both separate; the resolved file must lie
// inside the canonical folder. Nothing when refused.
std::optional<std::filesystem::path> datei_im_ordner(const std::filesystem::path& ordner,
                                                     std::string_view pfad);
// The theme line (when given) and the data script tag after <head>, else after the <html> tag,
// else at the start; invalid UTF-8 replaced.
std::string html_anreichern(std::string_view html, const std::optional<std::string>& thema);
// One file of a page version; `sandkasten_thema` set ("hell"/"dunkel") for sandbox mode with its
// headers. 404 for a refused path or an unreadable file.
http::Antwort datei_ausliefern(const ereignisse::ServerZustand& zustand, const Artefakt& a, int64_t nr,
                               std::string dateipfad, const std::optional<std::string>& sandkasten_thema);
// The stored file of a file artefact's version, inline (`ansehen`, PDF and images but SVG) or as
// attachment.
http::Antwort datei_ergebnis_ausliefern(ereignisse::ServerZustand& zustand, const Artefakt& a, int64_t nr,
                                        bool ansehen);
// A page version's index.html as download "<name>-fassung-<nr>.html".
http::Antwort seite_herunterladen(const ereignisse::ServerZustand& zustand, const Artefakt& a, int64_t nr);

// ---------------------------------------------------------------- frame and pages host

// Whether the version runs in the browser sandbox: every page of another account; of an own page
// all but status pages and, in the deployment "lokal", command-line versions without a chat. An
// unreadable version row counts as sandbox.
bool ist_fremd(ereignisse::ServerZustand& zustand, const Artefakt& a, int64_t nr,
               const sitzung::Konto& konto);
// The origin test of an own page's version on the locked connection.
bool fassung_fremd(db::Datenbank::Sperre& db, const std::string& artefakt_id, int64_t nr, bool lokal);
// The frame page of a version: top bar, panels and the content iframe.
http::Antwort rahmen_seite(ereignisse::ServerZustand& zustand, const sitzung::Angemeldet& wer,
                           const Artefakt& a, int64_t nr, std::string_view haupt_host,
                           std::string_view schema);
// The page of a file artefact's version (one of its 50 newest, else 404).
http::Antwort datei_seite(ereignisse::ServerZustand& zustand, const sitzung::Angemeldet& wer,
                          const Artefakt& a, int64_t nr, std::string_view haupt_host,
                          std::string_view schema);
// The kind of a file by its extension in the reader's language ("PDF-Dokument", "GZ-Datei").
std::string typ_bezeichnung(std::string_view sprache, std::string_view datei);
// Every occurrence of the placeholder replaced, left to right; the inserted text is not searched.
void platzhalter_ersetzen(std::string& text, std::string_view platz, std::string_view wert);
// A server-rendered page: 200, HTML, no-cache, same-origin framing only, no sniffing.
http::Antwort seiten_antwort(std::string seite);
// The logo of the server-rendered pages, one line of SVG and a line break.
const std::string& logo_svg();
// The page data script served as /_zelta/daten.js.
std::string_view daten_skript();

// Pages of the pages host that live in folders above this one; the program hands them in. One not
// set answers 404.
struct SeitenDienste {
    std::function<int64_t(SQLite::Database&, const std::string& konto_id, int64_t vorgabe_tage)>
        sitzung_stunden_lesen;
    std::function<http::Antwort(ereignisse::ServerZustand&, const sitzung::Angemeldet&,
                                const std::string& abfrage)>
        plan_seite;
    std::function<http::Antwort(ereignisse::ServerZustand&, const sitzung::Angemeldet&,
                                const std::string& haupt, const std::string& schema)>
        uebersicht_seite;
    std::function<http::Antwort(ereignisse::ServerZustand&, const sitzung::Angemeldet&,
                                const std::string& abfrage, const std::string& haupt,
                                const std::string& schema)>
        mein_plan_seite;
    // GET /_zelta/uebersicht.json after the session check.
    std::function<http::Antwort(ereignisse::ServerZustand&, const sitzung::Angemeldet&, const http::Anfrage&)>
        uebersicht_daten;
    // The plan page's client script, served as /_zelta/mein-plan.js.
    std::function<std::string_view()> mein_plan_skript;
};
void dienste_setzen(SeitenDienste d);

// The main host (port included) when the Host header is visible ASCII beginning with exactly
// "af."; nothing for every other host. The one test of which requests the pages host answers.
std::optional<std::string> seiten_host(const http::Anfrage& anfrage);
// The overview page's live script, served as /_zelta/uebersicht.js.
std::string_view uebersicht_skript();
// A cross-site fetch that is no navigation.
bool fremder_abruf(const http::Anfrage& anfrage);
// The pages host in front of every route: requests for other hosts go on unchanged.
http::Antwort seiten_weiche(ereignisse::ServerZustand& zustand, http::Anfrage& anfrage,
                            const http::Weiter& weiter);
// The same as a request layer of the root router.
http::Schicht seiten_schicht(ereignisse::ServerZustand& zustand);
// GET /api/v1/artefakte/anmelden?ziel=…: on the app host, a one-time code (60 s, single use, bound
// to the caller's session) handed to the pages host, which sets its own host-only cookie.
http::Antwort anmelden(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);

// GET /api/v1/engine-status: karten, modell, modellStand, spiel, waechter and zeit of the engine's
// status, asked within 3 s; 503 engine_aus when it cannot be reached.
http::Antwort engine_status(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);

// ---------------------------------------------------------------- page questions

// The owner's access to the provider of page questions, chosen on the locked connection; throws
// lib::Fehler when the account cannot reach it. Handed in from above, where the chat dispatch's
// choice lives.
using FragenZugang = std::function<modelle::ModellZugang(
    db::Datenbank::Sperre& db, const std::string& konto_id, const std::string& anbieter)>;
void fragen_zugang_setzen(FragenZugang waehlen);
// Answers the question document (collection "ki-fragen") in the background when it is "offen";
// nobody waits for it.
void fragen_beantworten(const ereignisse::ServerZustand& zustand, std::string name, std::string doc);
// At server start: questions a stop left "laeuft" are open again, and every open one is answered.
void offene_fragen_aufnehmen(const ereignisse::ServerZustand& zustand);
// The owner's tokens of today after adding `tokens`; the count starts at 0 each UTC day.
int64_t ki_tokens_zaehlen(const std::string& konto_id, int64_t tokens);
// What a model gets of a page: script and style elements gone, tags as blanks, white space folded,
// the first 8000 characters.
std::string seitentext(std::string html);

// ---------------------------------------------------------------- attempt counter

// Attempts under the key younger than the window (older ones are dropped for good); 0 for an
// unknown key, which counting does not add. Above 50000 keys, stale keys are pruned first.
uint64_t versuche_zaehlen(const std::string& schluessel, std::chrono::seconds fenster);
// Records one attempt under the key now.
void versuch_merken(const std::string& schluessel);
// Below the maximum within the window: records one attempt and answers true; else records nothing.
bool versuch_erlaubt(const std::string& schluessel, uint64_t hoechstens, std::chrono::seconds fenster);
// The first two at a given time point of the monotonic clock, and the number of keys held.
uint64_t versuche_zaehlen_zu(const std::string& schluessel, std::chrono::seconds fenster,
                             std::chrono::steady_clock::time_point jetzt);
void versuch_merken_zu(const std::string& schluessel, std::chrono::steady_clock::time_point jetzt);
size_t versuche_schluessel();

// ---------------------------------------------------------------- change watch

// One pass: every artefact whose stamp is new or changed since `gesehen` is announced to its owner
// and its share holders, a vanished one once to the main user; the first pass only fills the table.
void aenderungen_pruefen(ereignisse::ServerZustand& zustand,
                         std::unordered_map<std::string, std::string>& gesehen, bool erster);
// The passes every 3 seconds for the life of the process.
void daten_schleife(ereignisse::ServerZustand zustand);

// ---------------------------------------------------------------- version labels

// How a version came about in the reader's language, with the chat or run it came from (the run
// wins) when `mit_quelle`; the parts joined by " · ".
std::string herkunft_text(std::string_view sprache, std::string_view herkunft,
                          const std::optional<std::string>& chat_titel,
                          const std::optional<std::string>& lauf_auftrag, bool mit_quelle);
// At most 80 characters: longer texts keep 79, lose trailing blanks and get "…".
std::string titel_kuerzen(std::string_view text);
// One row of nr, notiz, dateien, groesse, erstellt_at, herkunft, chat title, run order as the
// version entry {nr, notiz, dateien, groesse, at, herkunft}.
nlohmann::json fassung_eintrag(SQLite::Statement& s, std::string_view sprache, bool mit_quelle);

struct DateiFassung {
    int64_t nr = 0;
    std::string datei, typ;
    int64_t groesse = 0;
    std::string erstellt_at, herkunft;
};
// One row of nr, datei, typ, groesse, erstellt_at, herkunft, chat title, run order.
DateiFassung datei_fassung_lesen(SQLite::Statement& s, std::string_view sprache, bool mit_quelle);
// The list item of one version on a file page; the shown version is marked current.
std::string fassung_listenpunkt(int64_t gezeigt, const Artefakt& a, std::string_view sprache,
                                const DateiFassung& f);

// The content type for the lower-cased extension; "application/octet-stream" otherwise.
std::string mime_typ(std::string_view dateiname);
// The given title; else the trimmed text of the first <title>…</title> of `ordner`/index.html
// (valid UTF-8 only); nothing when empty or missing.
std::optional<std::string> titel_aus_seite(const std::optional<std::string>& titel,
                                           const std::filesystem::path& ordner);
// The content attribute of the first <meta> tag whose name attribute equals `name` (ASCII case
// ignored), the four basic entities decoded once and trimmed; nothing when that tag has no
// content or it is empty.
std::optional<std::string> meta_inhalt(std::string_view html, std::string_view name);
// The quoted value after the first `name="` (else `name='`) in the tag, ASCII case of the name
// ignored; the name may end a longer attribute name. Nothing unquoted.
std::optional<std::string> attribut_wert(std::string_view tag, std::string_view name);
// The given description, else the page's meta "description".
std::optional<std::string> beschreibung_aus_seite(const std::optional<std::string>& gegeben,
                                                  std::string_view html);
// The given group, else the page's meta "zelta-gruppe".
std::optional<std::string> gruppe_aus_seite(const std::optional<std::string>& gegeben, std::string_view html);
// The text of the first element "<tag…>…</tag>" (a prefix match on the tag name), markup dropped
// and white space folded; nothing when empty or equal to `ausser`. `klein_html` is the ASCII
// lower-case copy of `html`.
std::optional<std::string> erstes_element_text(std::string_view klein_html, std::string_view html,
                                               std::string_view ausser, std::string_view tag);
// A short description of a stored page file (its first 64 KiB, invalid UTF-8 replaced): the meta
// "description", else the text of its first h1, else of its first p, neither equal to the title;
// nothing for a missing or unreadable file.
std::optional<std::string> seiten_beschreibung(const std::string& pfad, std::string_view titel);
// "Plan" for "gesamtplan", "Messungen" for names holding "vergleich" or "mess", else "Weitere".
std::string gruppe_aus_name(std::string_view name);

} // namespace artefakte
