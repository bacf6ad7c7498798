#pragma once
// Small services of the chat module that the model side leans on: the assistant's system text,
// the token estimate of a conversation, the user text of a failed model call and the book of
// model rounds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "modelle/modelle.hpp"

namespace chats {

// The fixed system text of the plain chat assistant; English only for the language code "en".
std::string assistent_systemtext(std::string_view sprache, bool mit_werkzeugen, bool mit_websuche);
// The short base text of lean runs; English only for "en".
std::string grundtext_kurz(std::string_view sprache);

// Token estimate of a conversation: its characters (content texts, tool-call names and arguments as
// compact JSON) divided by 3.5, rounded up.
uint32_t tokens_schaetzen(const std::vector<modelle::ModellNachricht>& nachrichten);
// The characters one message adds to that estimate.
uint64_t nachricht_zeichen(const modelle::ModellNachricht& nachricht);
// Characters / 3.5 rounded up, within 0..4294967295.
uint32_t tokens_aus_zeichen(uint64_t zeichen);

// The one sentence a user sees for a failed model call. Writes the raw failure, secrets blacked
// out, to standard error. A text that fits no rule comes back unchanged.
std::string anbieter_fehler_erklaeren(std::string_view anbieter, std::string_view code, std::string_view text,
                                      std::string_view sprache);

// One model round of an answer: a call of the tool loop ("api"), a step of a command-line program
// ("befehlszeile") or the answer check ("pruefer").
struct Runde {
    int64_t runde = 0;
    int64_t schritt = 0;
    std::string quelle;
    std::string ergebnis; // "text", "werkzeug", "fehler", "grenze" or "abgebrochen"
    // Absent: the answer message's own value.
    std::optional<std::string> anbieter, modell, abo_id;
    int64_t tokens_ein = 0, tokens_aus = 0, tokens_cache = 0, tokens_cache_neu = 0;
    std::optional<int64_t> kontext;
    std::string start_at;
    std::optional<int64_t> dauer_ms;
    int64_t werkzeuge = 0;
};

// Inserts one modell_runden row for the answer; chat, account, project and place come from the answer
// message and its chat. A missing message writes nothing; a database failure goes to standard error
// as "modell_runden: {}" and never reaches the caller.
void modell_runde_eintragen(db::Datenbank::Sperre& db, const std::string& nachricht_id, const Runde& runde);

} // namespace chats
