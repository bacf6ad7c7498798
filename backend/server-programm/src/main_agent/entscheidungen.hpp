#pragma once
// The decision book of an agent (tables `entscheidungen` and `entscheidungen_log`), its clean-up,
// the short status lists of a project (`projekt_stand`) and the rules by which the book keeper's
// model answers change both. Every operation on the connection expects the caller to hold the lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/db.hpp"

namespace entscheidungen {

// The steps that stamp or age entries take the time from the caller (the server state's clock, so
// jobs and tests share one).

// ---------------------------------------------------------------- entries

// The text as one line: split at Unicode white space, joined by single blanks, its first 300
// characters. Never fails.
std::string eintragstext_kuerzen(std::string_view text);
inline std::string kurztext(std::string_view text) {
    return eintragstext_kuerzen(text);
}
// The step ids (s-12) of the text, lower case, each once in the order of its first match.
std::vector<std::string> schritte_finden(std::string_view text);

// The new entry's id, or the reason why nothing was written.
struct Eingetragen {
    std::optional<std::string> id;
    std::string fehler;
};

// Records an entry with status 'gilt' in the agent's book (secrets masked, one line of at most 300
// characters, an entry from "owner" in any case marked as the owner's), then cleans the book up.
Eingetragen eintragen(db::Datenbank::Sperre& db, const std::string& agent_id, const std::string& von,
                      const std::string& an, const std::string& text, int64_t jetzt_ms);
// Changes an entry's status with a log row; the German reason on refusal, none when done.
std::optional<std::string> status_setzen(db::Datenbank::Sperre& db, const std::string& agent_id,
                                         const std::string& id, const std::string& neu,
                                         const std::string& grund,
                                         const std::optional<std::string>& ersetzt_von, int64_t jetzt_ms);

struct Entscheidung {
    int64_t rowid = 0;
    std::string id, ts, von, an, schritte, text, status;
    bool owner = false;
};

// The agent's entries matching `bedingung` (a condition fixed in the code), newest first; empty
// on any error.
std::vector<Entscheidung> eintraege_lesen(db::Datenbank::Sperre& db, const std::string& agent_id,
                                          std::string_view bedingung, size_t limit);
// The newest "wichtig" entries, filled up with the newest "gilt" ones, newest row first.
std::vector<Entscheidung> gueltige_eintraege(db::Datenbank::Sperre& db, const std::string& agent_id,
                                             size_t limit);
// A stored time in the server's local zone as "%Y-%m-%d %H:%M"; an unreadable text unchanged.
std::string zeit_lokal(const std::string& ts);
// "- {local time} · von {} · an {}[ · steps][ · WICHTIG] · {text}"
std::string eintrag_zeile(const Entscheidung& e);
// The lines of the agent's valid entries (at most 40), joined by line feeds; empty without any.
std::string buch_text(db::Datenbank::Sperre& db, const std::string& agent_id);

// ---------------------------------------------------------------- clean-up

// Deletes done and replaced entries 7 days after their last change and folds the oldest ordinary
// entries into summaries while the book holds more than 200. Gives the number of entries it took
// out of the book (deleted ones, and per fold the folded ones less the summary).
size_t aufraeumen(db::Datenbank::Sperre& db, const std::string& agent_id, int64_t jetzt_ms);

// ---------------------------------------------------------------- project status

// The string elements of a JSON array as single-line items of at most 160 characters.
std::vector<std::string> liste_aus_json(const nlohmann::json& werte);
// Replaces the key's three lists; a done item keeps the time it was first recorded. Errors are
// dropped.
void stand_speichern(db::Datenbank::Sperre& db, const std::string& schluessel,
                     const std::vector<std::string>& offen, const std::vector<std::string>& laeuft,
                     const std::vector<std::string>& erledigt, int64_t jetzt_ms);
// "## {titel}" and the items as "- {}" lines.
std::string stand_abschnitt(std::string_view titel, const std::vector<std::string>& items);
// "# Stand {name}" with the open, running and (last seven days') done items, at most 36 together;
// empty without a row or items.
std::string stand_text(db::Datenbank::Sperre& db, const std::string& schluessel, const std::string& name,
                       int64_t jetzt_ms);

// ---------------------------------------------------------------- book keeper's answers

// The system text of the book keeper's model.
extern const char* const PFLEGER_PROMPT;
// The system text of the one question the keeper may put to the agent's manager.
std::string pfleger_rollentext(const std::string& name, const std::string& auftrag);

// The model's input: the new events (kind, text), the active entries, the project status and, on
// the second round, the question and the manager's reply. Never fails.
std::string pfleger_eingabe_bauen(db::Datenbank::Sperre& db, const std::string& agent_id,
                                  const std::string& schluessel,
                                  const std::vector<std::pair<std::string, std::string>>& ereignisse,
                                  const std::optional<std::pair<std::string, std::string>>& rueckfrage,
                                  int64_t jetzt_ms);

struct PflegerAntwort {
    struct Neu {
        std::string status, text;
    };
    struct Aendern {
        std::string id, status, grund;
        std::optional<std::string> durch;
    };
    struct Doppelt {
        std::vector<std::string> ids;
        std::string behalte;
    };
    struct Stand {
        std::vector<std::string> offen, laeuft, erledigt;
    };
    std::vector<Neu> neu;
    std::vector<Aendern> aendern;
    std::vector<Doppelt> doppelt;
    std::optional<Stand> stand;
    std::optional<std::string> frage;
};

// The answer between its first "{" and its last "}"; the error text when there is no readable
// JSON object.
struct GeleseneAntwort {
    std::optional<PflegerAntwort> antwort;
    std::string fehler;
};
GeleseneAntwort pfleger_antwort_lesen(std::string_view text);

struct Angewendet {
    uint64_t neu = 0, geaendert = 0, abgelehnt = 0;
};
// Applies the answer change by change (a refused one is counted and the next follows), writes the
// project status when the answer has one and cleans the book up.
Angewendet pfleger_antwort_anwenden(db::Datenbank::Sperre& db, const std::string& agent_id,
                                    const std::string& name, const std::string& schluessel,
                                    const PflegerAntwort& antwort, int64_t jetzt_ms);

} // namespace entscheidungen
