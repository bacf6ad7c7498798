#pragma once
// Ledger lines of model calls, the usage reports of subscriptions and the cost overview route.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "chats/chats.hpp"

namespace chats {

// What one model call consumed, as it goes into the ledger.
struct Buchung {
    std::string nutzer_id;
    std::string abo_id;
    std::string vorgang; // the answer message id (or what else the call belongs to)
    int64_t wert_mikro = 0;
    std::optional<std::string> modell{}, denk{};
    std::optional<int64_t> tokens_ein{}, tokens_aus{}, tokens_cache{}, tokens_cache_neu{},
        tokens_denk_extra{};
};

// Own subscription: one "eigen" line without money; another account's: a "pool" debit for the
// user and (unless the shared free plan) a "fremd" credit for the owner, all with one time; then
// the subscription is touched. The caller holds the lock and, to keep a debit never apart from its
// credit, a transaction. Throws on a database error or an unknown subscription.
void verbrauch_buchen(Sperre& db, const Buchung& buchung);

struct AboAuslastung {
    std::optional<double> auslastung_5h{}, auslastung_7d{};
    std::optional<std::string> reset_5h_at{}, reset_7d_at{};
};
// Stores a provider's usage report and rate limits of a subscription; never fails.
void abo_auslastung_speichern(Sperre& db, const std::string& abo_id,
                              const std::optional<AboAuslastung>& bericht,
                              const std::optional<nlohmann::json>& grenzen);

// What a model call's outcome says about the subscription's sign-in and access marks: an expired
// sign-in or a refused access is marked (the first expiry told to the owner), a finished call
// clears both. Never fails.
void abo_zustand_melden(const ereignisse::ServerZustand& zustand, Sperre& db, const std::string& abo_id,
                        const std::optional<std::string>& kennung, const std::string& ausgang);

// Thinking tokens a provider did not count: (characters of thinking and answer) / 3.5 less the
// reported output tokens; 0 without thinking text.
int64_t denk_tokens_extra(std::string_view denken, std::string_view text, std::optional<int64_t> tokens_aus);

// GET /api/v1/kosten/uebersicht
http::Antwort kosten_uebersicht(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);

} // namespace chats
