#pragma once
// Usage limits of a subscription as a provider's error reports them, and their record on the
// subscription so that the choice skips it until the window resets.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.hpp"

namespace pool {

struct Limit {
    std::string fenster;              // "anmeldung", "5h" or "7d"
    std::optional<std::string> reset; // RFC 3339, when the error named one
};

// The limit an error code and text stand for, or none (an overloaded provider is no limit).
std::optional<Limit> limit_erkennen(std::string_view code, std::string_view text,
                                    std::chrono::system_clock::time_point jetzt);

// Records the limit on the subscription: the window at 100 with its reset time, or the sign-in as
// expired. Returns the reset time it recorded. The caller holds the lock; failures are dropped.
std::optional<std::string> limit_vermerken(db::Datenbank::Sperre& db, const std::string& abo_id,
                                           const Limit& limit, std::chrono::system_clock::time_point jetzt);

} // namespace pool
