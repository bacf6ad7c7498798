#pragma once
// The memory entries that fit a message: the word matching, the on-demand hint and the block.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace gedaechtnis {

// The account's entries (newest first): without `alle` only those to mention whose project is none
// or the given one. Each {"id", "text", "projekt_id"}; a database error gives none.
std::vector<nlohmann::json> eintraege_lesen(db::Datenbank::Sperre& db, const std::string& konto_id,
                                            const std::optional<std::string>& projekt, bool alle);
// The setting "gedaechtnis.tokens", 800 when absent or no whole number.
int64_t token_budget(db::Datenbank::Sperre& db);
// The "[[id]]" references of a text (1 to 32 of ASCII letters, digits, "-", "_"), in order.
std::vector<std::string> verweise_lesen(std::string_view text);

// The installation's own secret patterns ("gedaechtnis.geheim_muster"): one a line, trimmed and
// lower-cased, at least 3 characters, at most 200.
std::vector<std::string> geheim_muster_lesen(db::Datenbank::Sperre& db);
// The built-in secret test or one of the own patterns finds a secret in a memory text.
bool geheimnis_pruefen(db::Datenbank::Sperre& db, std::string_view text);

} // namespace gedaechtnis

namespace chats {

struct GedaechtnisAuswahl {
    std::string text;
    std::vector<std::string> ids;
    uint64_t weggelassen = 0;
};

bool gedaechtnis_aus(db::Datenbank::Sperre& db, const std::string& konto_id,
                     const std::optional<std::string>& chat_id);
// The lower-cased words of at least four characters, split at everything but letters and digits.
std::vector<std::string> anfrage_woerter(std::string_view text);
// A small German suffix stripper over the lower-cased word with umlauts folded.
std::string wortstamm(std::string_view wort);
bool eintrag_passt(std::string_view text_klein, const std::vector<std::string>& woerter);
// The fitting entries as plain lines for the notes of a request, and their ids.
std::pair<std::string, std::vector<std::string>>
gedaechtnis_hinweis(db::Datenbank::Sperre& db, const std::string& konto_id,
                    const std::optional<std::string>& projekt, std::string_view text,
                    const std::optional<std::string>& chat_id);
// The memory block: fitting and referenced entries in full, the others as an index.
GedaechtnisAuswahl gedaechtnis_block(db::Datenbank::Sperre& db, const std::string& konto_id,
                                     const std::optional<std::string>& projekt, std::string_view sprache,
                                     std::string_view text, const std::optional<std::string>& chat_id);

// The words of a text: maximal runs of letters and digits of any script, in order, repeats kept.
std::vector<std::string> woerter_teilen(std::string_view text);
// A secret by the shared masking (it changes the text) or one of the built-in phrases, anywhere.
bool geheimnis_erkennen(std::string_view text);
// Entries with exactly this text (a missing project matches only entries without one). Database
// errors propagate.
int64_t gedaechtnis_gleich_zaehlen(db::Datenbank::Sperre& db, const std::string& konto_id,
                                   const std::optional<std::string>& projekt_id, const std::string& text);
// The same numbers and at least 80 per cent shared stems of the words of three characters or more.
bool sehr_aehnlich(std::string_view a, std::string_view b);

} // namespace chats
