#pragma once
// Subscription labels as an account may see them, the pool's amounts, and the thinking level that a
// subscription's plan and load allow.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "db/db.hpp"

namespace chats {

// "Subscription pool" for an account whose language begins with "en", else "Abo-Pool".
std::string pool_bezeichnung(db::Datenbank::Sperre& db, const std::string& konto_id);
// True when the subscription belongs to another account and the account is neither staff nor the
// main user (also when the account's rights cannot be read).
bool fremdes_abo_verbergen(db::Datenbank::Sperre& db, const std::string& konto_id,
                           const std::optional<std::string>& abo_id);
std::string abo_bezeichnung_fuer_konto(db::Datenbank::Sperre& db, const std::string& konto_id,
                                       const std::optional<std::string>& abo_id, const std::string& text);
// (message value, weekly shared cap) in millionths; 30000 and 2000000 by default.
std::pair<int64_t, int64_t> pool_werte_lesen(db::Datenbank::Sperre& db);

struct DenkWahl {
    std::string modell;
    std::string stufe;
    std::optional<std::string> hinweis;
};
// Backup plans think low, large plans are turned down as their 7-day load rises; every other
// subscription keeps the level in effect. Never fails.
DenkWahl denkstufe_waehlen(db::Datenbank::Sperre& db, const std::optional<std::string>& abo_id,
                           const std::string& modell, const std::optional<std::string>& angefragt,
                           const std::string& chat_stufe, const std::string& wirksam);

} // namespace chats
