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

namespace ereignisse {
class ServerZustand;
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

// Inserts the review in state "laeuft" and starts its run without waiting; the review id. Throws
// lib::Fehler: 400 diff_leer, 400 modell_ungueltig, the access choice's refusal, 500 intern.
std::string review_starten(const ereignisse::ServerZustand& zustand, const ZugangWaehlen& waehlen,
                           const std::string& konto_id, const std::optional<std::string>& projekt_id,
                           const std::string& quelle, const std::optional<std::string>& bezug,
                           const std::string& anbieter, const std::string& modell, std::string_view diff);
// The automatic review of a new commit, when the project still asks for one; failures go to
// standard error.
void auto_review_starten(const ereignisse::ServerZustand& zustand, const ZugangWaehlen& waehlen,
                         const std::string& konto_id, const std::string& projekt_id,
                         const std::filesystem::path& projekt_ordner, const std::string& commit);

} // namespace review
