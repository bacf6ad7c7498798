#pragma once
// Provider subscription pool. So far: the choice among the account's own subscriptions (and the
// shared duvavazudi ones), the lookup of a named subscription, the pool load summary, the
// main-user test and the process-wide table of running uses and latest choices.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "db/db.hpp"
#include "lib/lib.hpp"

namespace ereignisse {
class ServerZustand;
}

namespace pool {

struct AboWahl {
    std::string abo_id;
    bool eigen = true;
};

// The subscription a request without a named subscription runs on. Throws lib::Fehler
// (409 kein_abo, 409 zugang_abgelehnt, 500 intern).
AboWahl abo_waehlen(db::Datenbank::Sperre& db, const std::string& konto_id, const std::string& anbieter,
                    bool pool_erlaubt);
// Exactly the subscription a run names by id or label, or a lib::Fehler; never another one.
AboWahl abo_nach_name(const ereignisse::ServerZustand& zustand, db::Datenbank::Sperre& db,
                      const std::string& konto_id, const std::string& anbieter,
                      const std::string& name_oder_id);
// The refusal to answer: 409 pool_voll naming the time the pool frees up, or the given one.
lib::Fehler pool_voll_pruefen(db::Datenbank::Sperre& db, const std::string& anbieter, lib::Fehler fehler);
// Load summary of the provider's pooled subscriptions, optionally without one account's own.
// Throws lib::Fehler 500 intern on a database error.
nlohmann::json pool_auslastung_lesen(db::Datenbank::Sperre& db, const std::string& anbieter,
                                     const std::optional<std::string>& ohne_konto);
// "SELECT hauptnutzer=1 FROM konten WHERE id=?1"; a missing row or NULL is false, a database
// error throws lib::Fehler 500 intern.
bool ist_hauptnutzer(db::Datenbank::Sperre& db, const std::string& konto_id);
// Display name of a provider key ("xai" → "Grok"); other keys come back unchanged.
std::string anbieter_anzeigename(std::string_view anbieter);
// Whether this machine is signed in to the provider command line (ZELTA_MASCHINE_ANGEMELDET, else
// the credentials file in the home folder).
bool maschine_angemeldet();

// ---------------------------------------------------------------- running uses and latest choices

// Gives the subscription the next sequence number without counting a running use.
void abo_gewaehlt_merken(const std::string& abo_id);
// One running use more, and the next sequence number as its latest choice.
void belegung_beginnen(const std::string& abo_id);
// One running use less, never below 0; an unknown id is left alone.
void belegung_loesen(const std::string& abo_id);
struct Belegung {
    uint64_t laufend = 0;
    uint64_t zuletzt = 0; // 0: never chosen
};
Belegung belegung_lesen(const std::string& abo_id);

} // namespace pool

// Subscription sign-in folders and API credit.
#include "pool/abo_anmeldung.hpp"
#include "pool/api_guthaben.hpp"
#include "pool/limit.hpp"
