#pragma once
// The thinking level of a chat answer: the check of a requested level, the time-limited release of
// the level "max", the level stored for a manager agent, the automatic level from the chat's recent
// failures, the top-tier test of a subscription and the fitting of a level to the model family.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "modelle/modelle.hpp"

namespace chats {

// Checks the level sent with a message. Nothing means "choose automatically"; a refused level throws
// lib::Fehler (400 denk_unbekannt, 400 denk_max_freigabe, 403 denk_max_gesperrt). A release that
// has run out turns "max" into "high" without an error.
std::optional<std::string> denkstufe_pruefen(bool ohne_agent, bool mitglied_auf_fremdem_abo, bool freigabe_da,
                                             int64_t freigabe_ms_uebrig,
                                             const std::optional<std::string>& angefragt);

// Releases "max" for the account for ten minutes from now (milliseconds since 1970), replacing an
// earlier release.
void max_freigabe_setzen(const std::string& konto_id, int64_t jetzt_ms);

struct MaxFreigabe {
    bool da = false;
    int64_t ms_uebrig = 0; // never below 0; meaningful only when da is set
};
MaxFreigabe max_freigabe_lesen(const std::string& konto_id, int64_t jetzt_ms);

// The level stored for a manager agent, when it is one of low, medium, high, xhigh. Database
// failures read as nothing.
std::optional<std::string> manager_denkstufe_lesen(db::Datenbank::Sperre& db, const std::string& agent_id);

// Whether the level is one of low, medium, high, max: such a level stands as it is.
bool denkstufe_genannt(const std::optional<std::string>& stufe);

// An explicit low, medium, high or max as it is; otherwise low for a manager chat, else low, medium
// or high by the number of failed or stopped answers among the chat's last two finished ones.
std::string denkstufe_automatisch(db::Datenbank::Sperre& db, const std::string& chat_id,
                                  const std::optional<std::string>& explizit);

// True when the subscription's plan is in the top tier (x20, ultra); API keys never are.
bool abo_hoechste_stufe(db::Datenbank::Sperre& db, const std::string& abo_id);

// Fitting a level to the model family lives with the model names, below the pool's request reader.
using modelle::denkstufe_bestimmen;

} // namespace chats
