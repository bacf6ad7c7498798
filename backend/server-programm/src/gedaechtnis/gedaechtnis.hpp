#pragma once
// The user memory store: remembered facts of an account with every write and its checks, the
// selection a chat message gets, the agents' chat search, and the memory routes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "http/http.hpp"

namespace ereignisse {
class ServerZustand;
}

namespace gedaechtnis {

// The most facts an account keeps, and the longest fact and topic (in characters).
inline constexpr int64_t MAX_EINTRAEGE = 200;
inline constexpr size_t MAX_TEXT = 500;
inline constexpr size_t MAX_THEMA = 60;

// The answer of a store operation: a success or a refusal, both German sentences.
struct Antwort {
    bool ok = false;
    std::string text;
};

// --- the store (every function works inside the caller's hold of the database lock)

// Adds a fact, or recognises it as known or very similar to a stored one.
Antwort merken(db::Datenbank::Sperre& db, const std::string& konto_id,
               const std::optional<std::string>& projekt_id, std::string_view text, const std::string& quelle,
               const std::optional<std::string>& thema, const std::optional<std::string>& chat_id);
// Changes text and/or topic of one fact; nothing, or the refusal. Neither update checks the row.
std::optional<std::string> aendern(db::Datenbank::Sperre& db, const std::string& konto_id,
                                   const std::string& id, const std::optional<std::string>& text,
                                   const std::optional<std::string>& thema);
// "Vergessen." or "Eintrag „…“ gibt es nicht.".
Antwort loeschen(db::Datenbank::Sperre& db, const std::string& konto_id, const std::string& id);
// The account's facts as JSON objects (id, text, projekt_id, projekt, quelle, erstellt_at, thema,
// chat_titel, nicht_erwaehnen), newest first: `alle` every fact, else the visible ones that are
// account-wide or of the project. A failed query gives none.
std::vector<nlohmann::json> eintraege_lesen(db::Datenbank::Sperre& db, const std::string& konto_id,
                                            const std::optional<std::string>& projekt, bool alle);
// A topic trimmed (none when blank), or the refusal of one that is too long.
std::pair<std::optional<std::string>, std::optional<std::string>>
thema_pruefen(const std::optional<std::string>& thema);
// The built-in secret test or one of the installation's own patterns finds a secret.
bool ist_geheimnis(db::Datenbank::Sperre& db, std::string_view text);
// The installation's own secret patterns ("gedaechtnis.geheim_muster"): one a line, trimmed and
// lower-cased, at least 3 characters, at most 200.
std::vector<std::string> geheim_muster(db::Datenbank::Sperre& db);
// A trimmed, lower-cased pattern of 3 to 80 characters without line feed.
bool muster_gueltig(std::string_view muster);
// The "[[id]]" references of a text (1 to 32 of ASCII letters, digits, "-", "_"), in order.
std::vector<std::string> verweise_lesen(std::string_view text);
// The built-in secret words, in their order.
const std::vector<std::string>& geheim_woerter();
// Entries with exactly this text (a missing project matches only entries without one). Database
// errors propagate.
int64_t gleiche_zaehlen(db::Datenbank::Sperre& db, const std::string& konto_id,
                        const std::optional<std::string>& projekt_id, const std::string& text);

// --- the selection of a chat message

struct GedaechtnisAuswahl {
    std::string text;
    std::vector<std::string> ids;
    uint64_t weggelassen = 0;
};

// Memory paused for the account, or off for the chat.
bool gedaechtnis_aus(db::Datenbank::Sperre& db, const std::string& konto_id,
                     const std::optional<std::string>& chat_id);
// The setting "gedaechtnis.tokens": digits with an optional leading "+", else 800.
uint64_t token_budget(db::Datenbank::Sperre& db);
// The fitting entries as plain lines for the notes of a request, and their ids.
std::pair<std::string, std::vector<std::string>>
gedaechtnis_hinweis(db::Datenbank::Sperre& db, const std::string& konto_id,
                    const std::optional<std::string>& projekt, std::string_view text,
                    const std::optional<std::string>& chat_id);
// The memory block: fitting and referenced entries in full, the others as an index.
GedaechtnisAuswahl gedaechtnis_block(db::Datenbank::Sperre& db, const std::string& konto_id,
                                     const std::optional<std::string>& projekt, std::string_view sprache,
                                     std::string_view text, const std::optional<std::string>& chat_id);
struct Umfang {
    uint64_t zeichen = 0, tokens = 0, weggelassen = 0;
};
// The size of the block a chat of the account (and project) gets without message words.
Umfang umfang_schaetzen(db::Datenbank::Sperre& db, const std::string& konto_id,
                        const std::optional<std::string>& projekt_id);
// Writes the ids of the facts an answer got onto its message; nothing for an empty list. The
// database error's text, if any.
std::optional<std::string> ids_vermerken(db::Datenbank::Sperre& db, const std::string& nachricht_id,
                                         const std::vector<std::string>& ids);

// --- words

// The lower-cased words of at least four characters, split at everything but letters and digits.
std::vector<std::string> anfrage_woerter(std::string_view text);
// A small German suffix stripper over the lower-cased word with umlauts folded.
std::string wortstamm(std::string_view wort);
// A query word inside the lower-cased text, or a word of it of the same or a close stem.
bool eintrag_passt(std::string_view text_klein, const std::vector<std::string>& woerter);
// The words of a text: maximal runs of letters and digits of any script, in order, repeats kept.
std::vector<std::string> woerter_teilen(std::string_view text);
// A secret by the shared masking (it changes the text) or one of the built-in words, anywhere.
bool geheimnis_erkennen(std::string_view text);
// The same numbers and at least 80 per cent shared stems of the words of three characters or more.
bool sehr_aehnlich(std::string_view a, std::string_view b);

// --- the agents' chat search

// Searches the newest 2000 visible messages of the account's own chats; the rows are read under
// the lock, the matching runs after it.
Antwort chats_durchsuchen(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                          std::string_view suche);

// --- routes

// GET/POST/DELETE /api/v1/gedaechtnis, GET …/download, PUT …/steuerung, PUT …/geheim-muster,
// DELETE/PATCH …/{id}, PUT …/{id}/nicht-erwaehnen.
http::Router router();

} // namespace gedaechtnis
