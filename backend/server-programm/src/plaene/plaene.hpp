#pragma once
// Plans: plan artefacts (artefacts with a document "kopf" in their collection "plan") and their
// steps (collection "schritte"): reading and writing them, the plan of a project, a step's status,
// the plans' short status for compactions and the completion of a step from a helper's result.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "http/http.hpp"

namespace ereignisse {
class ServerZustand;
struct ServerKonfig;
} // namespace ereignisse
namespace sitzung {
struct Angemeldet;
}
namespace modelle {
struct ModellZugang;
}

namespace plaene {

// The names of the plan artefacts the account may see (its own, those shared with it, all for the
// owner), in byte order; empty on a database error. Takes the lock itself.
std::vector<std::string> plaene_auflisten(db::Datenbank& datenbank, const std::string& konto_id);

struct Artefakt {
    std::string id, konto_id;
};
// The artefact of the name, or the German error text. Takes the lock itself.
std::variant<Artefakt, std::string> artefakt_nach_name(db::Datenbank& datenbank, const std::string& name);

struct DatenEintrag {
    std::string doc_id;
    nlohmann::json wert; // null when the stored text is not JSON
};
// The documents of one collection in doc_id order; empty on a database error. Takes the lock itself.
std::vector<DatenEintrag> sammlung_lesen(db::Datenbank& datenbank, const std::string& artefakt_id,
                                         const std::string& sammlung);

// A result text, or the German error text when `ok` is false.
struct Antwort {
    bool ok = false;
    std::string text;
};

// Writes one document (compact JSON, at most 256 KiB) under the artefact's owner; an existing row
// keeps its owner. The error text, or nothing. Takes the lock itself.
std::optional<std::string> daten_schreiben(db::Datenbank& datenbank, const std::string& artefakt_id,
                                           const std::string& konto_id, const std::string& sammlung,
                                           const std::string& doc_id, const nlohmann::json& wert);
// "Plan {} nicht gefunden" unless the name is one of the account's plans.
std::optional<std::string> plan_pruefen(db::Datenbank& datenbank, const std::string& konto_id,
                                        const std::string& name);
// The name of the project's plan artefact (the oldest of art "plan"), created when the project has
// none. Account by id or e-mail, project by id or name (an id wins). Holds the lock throughout.
Antwort plan_anlegen(db::Datenbank& datenbank, const std::string& konto, const std::string& projekt);
// Sets a step's status ("offen", "laeuft", "fertig", "blockiert"; "fertig" only with evidence),
// `von` and `zeit`; an empty `beleg` keeps the earlier one. Answers "{plan}/{schritt}: {status}".
Antwort schritt_setzen(db::Datenbank& datenbank, const std::string& plan, const std::string& schritt,
                       const std::string& status, const std::string& beleg, const std::string& von);

// Whether an artefact of that name exists; the database's error text when the query fails.
std::variant<bool, std::string> name_vergeben(db::Datenbank& datenbank, const std::string& name);
// The plan the account may see under that name, or "Plan {} nicht gefunden": the one check, so that
// a write goes to the artefact the check found.
std::variant<Artefakt, std::string> plan_finden(db::Datenbank& datenbank, const std::string& konto_id,
                                                const std::string& name);
// Loads a plan file (JSON with the header `kopf` and the list `schritte`) into the plan: steps in
// file order with their position as `nr`, recorded progress kept unless `ersetzen` (a file's
// "fertig" wins), steps the file no longer lists deleted, the header replaced. Answers
// "{name}: {n} Schritte geladen". Not one transaction: a failing step leaves the ones before it.
Antwort plan_laden(db::Datenbank& datenbank, const std::string& name, const std::filesystem::path& datei,
                   bool ersetzen);
// The same status change on the artefact a check already found.
Antwort schritt_setzen(db::Datenbank& datenbank, const Artefakt& artefakt, const std::string& plan,
                       const std::string& schritt, const std::string& status, const std::string& beleg,
                       const std::string& von);

// The one German text agents work from: head, working rules with the report command, the steps that
// can start now, the owner's questions and one block per step ("\n---\n## [id] ..."); with
// `nur_offen` without the blocks of finished steps. Reads only; no access check.
Antwort plan_text(db::Datenbank& datenbank, const std::string& name, bool nur_offen);
// The plan text for a tool: one step alone, the whole text when it is short, or a page of about
// 16,000 characters cut at step boundaries with a footer naming the next page.
Antwort plan_anzeigen(db::Datenbank& datenbank, const std::string& name, bool nur_offen,
                      const std::optional<std::string>& schritt, const std::optional<int64_t>& seite);
// The tool `plan_lesen` of a chat's account: the plan's name from `name`, `plan`, `id`, `plan_name`
// or `plan_id` (the first text not blank), then `schritt`, `seite` and `nur_offen`.
Antwort plan_lesen_werkzeug(db::Datenbank& datenbank, const std::string& konto_id,
                            const nlohmann::json& args);
// The tool `plan_setzen`: the plan's name as for plan_lesen but without `id`, which names the step;
// `status` and `beleg` as given. The step change is marked "os-agent (<e-mail>)".
Antwort plan_setzen_werkzeug(db::Datenbank& datenbank, const std::string& konto_id,
                             const nlohmann::json& args);
// The plan sub-commands of `zelta-server artefakt` (the words after "artefakt"): plan-laden,
// plan-projekt, plan-setzen and plan; `umgebung` reads ZELTA_KONTO and ZELTA_AGENT. Nothing for
// words that are no plan command in its right form (the caller answers with the usage text).
std::optional<Antwort>
artefakt_befehl(db::Datenbank& datenbank, const std::vector<std::string>& woerter,
                const std::function<std::optional<std::string>(const char*)>& umgebung);

// The items of a list value: a non-empty text is one item, an array one per element (texts as they
// are, anything else as compact JSON); every other value none.
std::vector<std::string> liste_lesen(const nlohmann::json& wert);
// The words of a title joined by single blanks, lower case: the key that finds a step by its title.
std::string titel_normalisieren(std::string_view titel);

// ---------------------------------------------------------------- steps added by managers

// Appends new steps (a list of titles or step objects, or a text holding such a list, at most 30)
// to the plan: numbered after the existing steps, titles already there skipped with a note,
// `erst_nach` resolved by id or title, all "offen" with `von`. Answers the new ids. The caller must
// not hold the lock.
Antwort schritte_anhaengen(db::Datenbank& datenbank, const std::string& plan, const nlohmann::json& schritte,
                           const std::string& von);
// A manager agent's tool: finds the plan by name or artefact id, else the project's plan (created,
// with a header, when the project has none), and appends the steps of `args`. Only a manager of the
// account may. The caller must not hold the lock.
Antwort plan_erweitern(db::Datenbank& datenbank, const std::string& konto_id, const std::string& agent_id,
                       const nlohmann::json& args);

// ---------------------------------------------------------------- steps finished by helpers

// The commit a text reports: the hex token after a word starting with "commit", else the first hex
// token of 7 to 40 characters with a digit and a letter; lower case.
std::optional<std::string> commit_finden(std::string_view text);
// Whether the id stands in the text as a whole token (no letter, digit, "-" or "_" next to it).
bool kennung_im_text(std::string_view text, std::string_view id);
// The first word of the list that says work is unfinished which the lower-cased text contains.
std::optional<std::string> blockadewort(std::string_view text);

struct Einordnung {
    enum Art { keine, fertig, offen } art = keine;
    std::string commit, wort;
};
// A result that names the step in its first non-blank line and reports a commit is finished, or
// stays open when it holds a word of unfinished work; anything else is neither.
Einordnung helfer_ergebnis_einordnen(std::string_view text, std::string_view schritt);

// After a helper's result for a plan step: sets the step to "fertig" with the commit as evidence,
// or says why it stays open. The note for the manager, or nothing (also on every failure). The plan
// is the given one, else the project's plan. The caller must not hold the lock.
std::optional<std::string> schritt_auto_fertig(db::Datenbank& datenbank, const std::string& konto_id,
                                               const std::optional<std::string>& projekt_id,
                                               const std::string& plan, const std::string& schritt,
                                               const std::string& helfer, const std::string& ergebnis);
// The delegation's hook for a finished helper task: with a step id, the manager's account and
// project decide the plan, and a note is appended to the result after a blank line. The caller
// must not hold the lock.
std::string helfer_schritt_nachtragen(db::Datenbank& datenbank, const std::string& manager_id,
                                      const std::string& plan, const std::string& schritt,
                                      const std::string& helfer, std::string ergebnis);

// The short status of every plan that concerns an agent: with plan areas the steps of those areas,
// without them the plans whose name (3 characters or more) its instruction mentions; per plan the
// done count and up to `offen_max` open steps. Nothing when no plan qualifies. The caller must not
// hold the lock.
std::optional<std::string> plan_kurzstand(db::Datenbank& datenbank, const std::string& konto_id,
                                          const std::vector<std::string>& bereiche,
                                          const std::string& auftrag, size_t offen_max);

} // namespace plaene

// Code reviews: a model reads a diff file by file in two passes (find, then filter) and the
// findings that survive are kept in the review's row.
namespace review {

// The access of the account to the review's provider, chosen on the caller's locked connection;
// throws lib::Fehler when the account cannot reach the provider. Handed in from above, where the
// chat dispatch's choice lives.
using ZugangWaehlen = std::function<modelle::ModellZugang(
    db::Datenbank::Sperre& db, const std::string& konto_id, const std::string& anbieter)>;

// What a run does around its model calls when its access uses a subscription, handed in once from
// above, where the token store lives: put a renewed token into the access (the failure text ends
// the run), and afterwards take back what a command-line program renewed (given the access text the
// run started with). Unset: nothing happens.
struct ZugangPflege {
    std::function<std::optional<std::string>(const ereignisse::ServerZustand&, modelle::ModellZugang&)>
        erneuern;
    std::function<void(const ereignisse::ServerZustand&, const modelle::ModellZugang&,
                       const std::optional<std::string>& start)>
        abgleichen;
};
void zugang_pflege_setzen(ZugangPflege pflege);

// One file of a diff: its path in the new state and its lines numbered by the new file.
struct DiffDatei {
    std::string name;
    std::string text;
};
// The files of a diff in git's form, in its order; files without an added line are left out.
std::vector<DiffDatei> diff_aufteilen(std::string_view diff);
// The JSON array from the first "[" to the last "]" of a model answer; none when there is none.
std::optional<nlohmann::json> json_liste_finden(std::string_view antwort);
// The stored finding of a candidate the model proposed; none when its text is blank.
std::optional<nlohmann::json> meldung_bauen(const std::string& datei, const nlohmann::json& kandidat,
                                            uint64_t nummer);
// SHA-256 (hex) of "datei|text" with the text lowercased and its white space folded.
std::string ignorier_schluessel(const nlohmann::json& meldung);

// The candidates of the first pass as the second pass sees them: `nr` from 0, `zeile`, `stufe` and
// `text` as the model gave them (null when missing).
nlohmann::json kandidaten_nummerieren(const std::vector<nlohmann::json>& kandidaten);
// Whether the account ignored a finding with this key; a database error counts as not ignored. The
// caller holds the lock.
bool ignoriert_pruefen(SQLite::Database& verbindung, const std::string& konto_id,
                       const std::string& schluessel);

// Inserts the review in state "laeuft" and starts its run without waiting; the review id. The diff
// is masked before it is stored or sent. Throws lib::Fehler: 400 diff_leer, 400 modell_ungueltig,
// the access choice's refusal, 500 intern.
std::string review_starten(const ereignisse::ServerZustand& zustand, const ZugangWaehlen& waehlen,
                           const std::string& konto_id, const std::optional<std::string>& projekt_id,
                           const std::string& quelle, const std::optional<std::string>& bezug,
                           const std::string& anbieter, const std::string& modell, std::string_view diff);
// The automatic review of a new commit, when the project still asks for one with provider and
// model; failures go to standard error.
void review_nach_commit(const ereignisse::ServerZustand& zustand, const ZugangWaehlen& waehlen,
                        const std::string& konto_id, const std::string& projekt_id,
                        const std::filesystem::path& projekt_ordner, const std::string& commit);

// ---------------------------------------------------------------- git of the machine

// git's output, or its failure text (ok false).
struct GitText {
    bool ok = false;
    std::string text;
};
// The machine's git in the folder with "-c core.autocrlf=false -c core.quotepath=false", prompts,
// hooks, fsmonitor, external diffs and text conversion off, no program from the repository's
// configuration, a time limit. Success: standard output; failure: standard error trimmed, or
// "Git fehlt? ..." when git cannot start.
GitText git_ausfuehren(const std::filesystem::path& ordner, const std::vector<std::string>& argumente);
// The same on another index file.
GitText git_mit_index(const std::filesystem::path& ordner, const std::filesystem::path& index,
                      const std::vector<std::string>& argumente);
// The changes of one commit, the commit read as a revision only.
GitText commit_diff(const std::filesystem::path& ordner, const std::string& commit);
// Tracked changes and new untracked files against the last commit (the empty tree without one),
// through ".git/zelta-pruef-index", removed before and after; the repository's index is untouched.
GitText arbeitsstand_diff(const std::filesystem::path& ordner);

// ---------------------------------------------------------------- reading and the routes

// The review object of a row of "r.id, r.projekt_id, r.quelle, r.bezug, r.anbieter, r.modell,
// r.zustand, r.diff, r.meldungen, r.fehler, r.start_at, r.ende_at, p.name", with `hoch` and
// `offen`, and `diff` when asked.
nlohmann::json review_json(SQLite::Statement& zeile, bool mit_diff);
// The account's review with its diff. Throws lib::Fehler 404, 500. The caller holds the lock.
nlohmann::json review_laden(SQLite::Database& verbindung, const std::string& konto_id,
                            const std::string& review_id);
// The summary (id, zustand, hoch, offen, quelle) of the project's newest review; none also on errors.
std::optional<nlohmann::json> reviews_auflisten(SQLite::Database& verbindung, const std::string& projekt_id);
// Replaces the finding's `lauf`, or sets `zustand` in it; the finding as stored. Throws lib::Fehler
// 404 (review or finding missing), 500. The caller holds the lock.
nlohmann::json meldung_lauf_setzen(SQLite::Database& verbindung, const std::string& konto_id,
                                   const std::string& review_id, const std::string& meldung_id,
                                   const nlohmann::json& lauf);
nlohmann::json lauf_zustand_setzen(SQLite::Database& verbindung, const std::string& konto_id,
                                   const std::string& review_id, const std::string& meldung_id,
                                   const std::string& zustand);

// What the fix of a finding needs from above this folder: a branch of the project (its id and
// worktree folder), a helper chat working in it, and the send of an order with the wait for the
// answer's end (its end state: fertig, budget, gestoppt or fehler). The first two throw lib::Fehler.
struct BehebenDienste {
    std::function<std::pair<std::string, std::filesystem::path>(
        ereignisse::ServerZustand&, const std::string& konto_id, const std::string& projekt_id,
        const std::string& quelle, const std::string& quelle_id, const std::string& titel)>
        zweig_anlegen;
    std::function<std::string(ereignisse::ServerZustand&, const std::string& konto_id,
                              const std::string& marke, const std::string& titel, const std::string& anbieter,
                              const std::string& modell, const std::string& system,
                              const std::filesystem::path& ordner,
                              const std::optional<std::string>& projekt_id)>
        helfer_chat_anlegen;
    std::function<std::string(ereignisse::ServerZustand&, const std::string& konto_id,
                              const std::string& chat_id, const std::string& text)>
        senden_und_abwarten;
};
struct Dienste {
    ZugangWaehlen waehlen;
    BehebenDienste beheben;
};
// The fix run of one finding: posts the order, waits for the answer's end, records its end state in
// the finding's `lauf` and tells the account's browsers. Never fails.
void behebung_ausfuehren(ereignisse::ServerZustand zustand, const BehebenDienste& dienste,
                         const std::string& konto_id, const std::string& chat_id, const std::string& text,
                         const std::string& review_id, const std::string& meldung_id);

// GET/POST /api/v1/reviews, GET /api/v1/reviews/{id}, POST .../meldungen/{mid}/ignorieren and
// .../beheben, PATCH /api/v1/projekte/{id}/review.
http::Router routen(Dienste dienste);

} // namespace review

// The owner's overall plan built into the program, read through three strict records, and its page.
namespace plan {

struct Zeile {
    std::string nr, bereich, fertig, haengt, parallel, owner;
};
struct Projekt {
    std::string name;
    std::vector<Zeile> zeilen;
    std::optional<std::string> grenze, manager;
};
struct Plan {
    std::vector<Projekt> projekte;
};
// Reads the whole text: records as objects (unknown keys skipped, a key twice, a missing or
// mistyped field refused) or as arrays of their values in key order; nesting deeper than 128
// refused. The first failure as text.
std::variant<Plan, std::string> owner_plan_lesen(std::string_view text);
// The document the page shows.
std::string_view eingebautes_dokument();
// One table row of the page.
std::string zeile_html(const Zeile& zeile);
// The page: a card per project with its manager's live state, then the rows of every project.
// Theme from "thema=hell|dunkel" in the query, else the account's.
http::Antwort owner_plan_seite(ereignisse::ServerZustand& zustand, const sitzung::Angemeldet& angemeldet,
                               std::string_view abfrage);

} // namespace plan

// Acceptance steps of a local installation: screenshots per step and the user's verdicts as files.
namespace abnahme {

struct Schritt {
    std::string schluessel, titel;
};
// The steps in their fixed order.
const std::vector<Schritt>& SCHRITTE();

struct SchrittKontext {
    std::filesystem::path bilder_ordner, abnahmen_ordner;
    std::string titel;
};
// Throws 404 nicht_gefunden unless the peer is loopback, the Host header names the local machine
// ("localhost" or "127.0.0.1", with or without a port), both folders are configured and the step
// is in the table.
SchrittKontext schritt_kontext(const ereignisse::ServerKonfig& konfig, const http::Anfrage& anfrage,
                               const std::string& schritt);
// The non-empty regular ".png" files with UTF-8 names directly in the folder, in byte order; empty
// when it cannot be read.
std::vector<std::string> bilder_auflisten(const std::filesystem::path& ordner);
// GET/POST /api/v1/abnahmen/{schritt}, GET /api/v1/abnahmen/{schritt}/bild/{name}.
http::Router routen();

} // namespace abnahme
