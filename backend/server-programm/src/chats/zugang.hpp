#pragma once
// How one model call reaches its provider: base addresses, command lines, the access of a
// subscription, the choice of access for an account, the running uses of subscriptions and the
// engine checks (reachability memory, model list refresh, learned context size).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/db.hpp"
#include "lib/lib.hpp"
#include "modelle/modelle.hpp"

namespace ereignisse {
class ServerZustand;
}

namespace chats {

// ---------------------------------------------------------------- addresses and command lines

// Setting "modell.befehl.<name>" when it holds a non-empty JSON array of texts, else the default.
std::vector<std::string> befehl_lesen(db::Datenbank::Sperre& db, const std::string& name,
                                      std::vector<std::string> vorgabe);
// Setting "container.claude.pfad" when it names an existing file, else "claude".
std::string claude_programm_pfad(db::Datenbank::Sperre& db);
// The access record of a provider and kind of account ("abo" or anything else); never fails.
// `server_schluessel` opens the sealed engine key.
modelle::ModellZugang zugang_bauen(db::Datenbank::Sperre& db, const geheim::Schluessel& server_schluessel,
                                   const std::string& anbieter, std::string_view art,
                                   std::optional<std::string> schluessel);

// ---------------------------------------------------------------- access of a model call

// Whether the account's `hauptnutzer` is exactly 1; throws SQLite::Exception for a missing row or
// NULL.
bool hauptnutzer_abfragen(db::Datenbank::Sperre& db, const std::string& konto_id);
// (art, sealed access) of a subscription; throws SQLite::Exception for a missing row.
std::pair<std::string, std::optional<std::string>> abo_art_zugang_abfragen(db::Datenbank::Sperre& db,
                                                                           const std::string& abo_id);

struct ZugangsWahl {
    modelle::ModellZugang zugang;
    std::optional<std::string> abo_id; // chosen subscription, when the access comes from one
    bool eigen = false;                // the subscription is the account's own
};

// The access of one account to one provider, optionally through a named subscription. Runs on
// the caller's locked connection. Throws lib::Fehler (engine refusals, the pool's refusals, 500
// intern for an unreadable subscription row).
ZugangsWahl modell_zugang_waehlen(const ereignisse::ServerZustand& zustand, db::Datenbank::Sperre& db,
                                  const std::string& konto_id, const std::string& anbieter,
                                  const std::optional<std::string>& abo_name);
// The access stored with one subscription; 500 intern when its row cannot be read.
modelle::ModellZugang abo_zugang_lesen(const ereignisse::ServerZustand& zustand, db::Datenbank::Sperre& db,
                                       const std::string& anbieter, const std::string& abo_id);
// Access through the subscription relay of the cloud account this local install is signed in
// to; none when any condition fails.
std::optional<modelle::ModellZugang> cloud_relay_zugang(const ereignisse::ServerZustand& zustand,
                                                        db::Datenbank::Sperre& db,
                                                        const std::string& konto_id,
                                                        const std::string& anbieter);
// One running use of a subscription by an answer task.
struct AboNutzung {
    std::string abo_id;
    bool aktiv = true;
};
AboNutzung abo_nutzung_beginnen(const std::string& abo_id);
// Releases once; a second call does nothing.
void abo_nutzung_freigeben(AboNutzung& nutzung);

// ---------------------------------------------------------------- access way and relay

struct Zugangsweg {
    bool verfuegbar = false;
    std::string zugang; // the way when available, else the refusal's code
};
// How the account reaches the provider now, for the catalogue; never fails.
Zugangsweg zugangsweg_waehlen(const ereignisse::ServerZustand& zustand, db::Datenbank::Sperre& db,
                              const std::string& konto_id, const std::string& anbieter);
struct RelayAnbieter {
    std::string anbieter;
    std::vector<std::string> modelle;
};
// The account's stored relay list; empty when absent or unreadable.
std::vector<RelayAnbieter> cloud_relay_lesen(db::Datenbank::Sperre& db, const std::string& konto_id);
// The session token at the cloud server may go only to https or to this machine.
bool cloud_adresse_sicher(std::string_view adresse);
// Asks the cloud server for the providers of its relay and stores the list; silent on failure.
void relay_anbieter_holen(const ereignisse::ServerZustand& zustand, const std::string& konto_id);

// ---------------------------------------------------------------- engine checks

// The last live model list of "engine" exists and is not empty.
bool engine_hat_modelle();
// The last engine check found it connected less than 60 s ago (chat API).
bool engine_eben_verbunden();
// The last engine check found it connected less than 300 s ago (sending).
bool engine_kuerzlich_verbunden();
// The last engine check found it offline less than 60 s ago.
bool engine_kuerzlich_aus();
// Records the outcome of an engine check.
void engine_stand_merken(std::string basis, std::chrono::steady_clock::time_point geprueft, bool online);

// Whether the engine answers its model list; refreshes the engine's live list on the way. A check
// of the same base address less than 20 s ago stands.
bool engine_verbunden(const ereignisse::ServerZustand& zustand);
// Asks the engine what it has loaded and keeps the context size it reports. Meant to run detached.
void engine_kontext_holen(ereignisse::ServerZustand zustand);
using modelle::engine_kontext_lesen;

} // namespace chats
