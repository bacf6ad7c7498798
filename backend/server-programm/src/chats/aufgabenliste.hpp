#pragma once
// The task list of a chat: stored tasks, the merge of newly extracted ones (done only with evidence
// found in the history), the block at the end of every system text and the Markdown list under a
// summary, the reading of the extraction model's answer, and the extraction before a compaction.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "modelle/modelle.hpp"

namespace chats {
struct Verdichtungsplan;
}

namespace chat_aufgaben {

struct ChatAufgabe {
    std::string id, text, quelle, zustand, beleg;
    bool operator==(const ChatAufgabe&) const = default;
};

// The chat's tasks in the order they were first stored. Throws on a database error.
std::vector<ChatAufgabe> laden(db::Datenbank::Sperre& db, const std::string& chat_id);
// Writes every task in one transaction (new ones inserted, known ones updated in state, evidence
// and source); nothing of the list on failure. Throws on a database error.
void speichern(db::Datenbank::Sperre& db, const std::string& chat_id, const std::vector<ChatAufgabe>& liste);

// Lower case, split at everything that is neither letter nor digit, joined with single blanks.
std::string vergleichstext(std::string_view text);
// Whether the evidence of a done task is found in the evidence text (a commit hash in it, or a
// fragment of at least ten characters in comparison form).
bool beleg_pruefen(std::string_view beleg, std::string_view belegtext);
// Stored tasks stay; reported ones are matched by id, then by comparison form, or appended; a
// state only rises, and "erledigt" needs accepted evidence.
std::vector<ChatAufgabe> zusammenfuehren(std::vector<ChatAufgabe> liste, const std::vector<ChatAufgabe>& neu,
                                         std::string_view belegtext);

// The text, or its first `vorn` and last `hinten` characters joined by " […] ".
std::string kuerzen(std::string_view text, size_t vorn, size_t hinten);
std::string zeile_schreiben(const ChatAufgabe& aufgabe);
// The bounded block between <aufgabenliste> tags; none for an empty list.
std::optional<std::string> liste_schreiben(const std::vector<ChatAufgabe>& liste, bool englisch);
// The whole list in Markdown for a summary.
std::string liste_als_text(const std::vector<ChatAufgabe>& liste);
// The text without its first block, and the new block at its end after a blank line.
std::string liste_ersetzen(std::string_view text, std::string_view block);

// Puts the block of the chat's stored list, read with `laden`, at the end of the system text
// (nothing for an empty list, or none when it could not be read).
void block_anhaengen(const std::optional<std::vector<ChatAufgabe>>& liste, bool englisch,
                     std::string& system);

// The tasks an extraction answer reports (lines "zustand | id | text | quelle | beleg", or one JSON
// array), or the reading error.
std::variant<std::vector<ChatAufgabe>, std::string> antwort_lesen(std::string_view antwort);
std::optional<ChatAufgabe> zeile_lesen(std::string_view zeile);

// The history as numbered text entries, one per message.
std::vector<std::string> verlauf_als_text(const std::vector<modelle::ModellNachricht>& nachrichten);
// The texts of answers and tool results, where evidence must be found.
std::string belegtext_bauen(const std::vector<modelle::ModellNachricht>& nachrichten);
std::string liste_fuer_auftrag(const std::vector<ChatAufgabe>& liste);
modelle::ModellAnfrage auftrag_bauen(const std::string& chunk, const std::vector<ChatAufgabe>& liste,
                                     const std::string& modell, bool wiederholung);
std::optional<ChatAufgabe> notfall_aufgabe(size_t nummer, const modelle::ModellNachricht& nachricht);
std::vector<ChatAufgabe> notfall_liste(const std::vector<modelle::ModellNachricht>& aelter,
                                       const std::vector<ChatAufgabe>& gespeichert);

// Extracts the tasks of the plan's older part with the model, merges and stores them and puts
// their Markdown into the plan; without a usable model the last user requests are kept as open.
// The error text only for a database failure.
std::variant<std::vector<ChatAufgabe>, std::string>
aufgaben_sichern(ereignisse::ServerZustand& zustand, const std::string& chat_id, const std::string& modell,
                 chats::Verdichtungsplan& plan, const std::optional<modelle::ModellZugang>& zugang,
                 uint32_t fenster);

} // namespace chat_aufgaben
