#pragma once
// Process-wide knowledge about models that every model call shares: the context maxima learned or
// measured, refused one-million windows, live model lists, the local model server found last, and
// the base address of each provider.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/db.hpp"

namespace modelle {

uint32_t kontext_max_bestimmen(const std::string& anbieter, const std::string& modell);
// "gemessen", "gemeldet" or "vorgabe".
const char* kontext_quelle(const std::string& anbieter, const std::string& modell);
void kontext_gemessen_uebernehmen(const std::string& anbieter, const std::string& modell, uint32_t wert);
std::optional<uint32_t> zahl_lesen(const std::optional<std::string>& text);
// Stores a reported size for the pair (provider "*" stands for any provider); 0 does nothing.
void kontext_merken(const std::string& anbieter, const std::string& modell, uint32_t wert);
// Stores a measured size and marks the pair as measured (also for 0, which stores no size).
void kontext_max_merken(const std::string& anbieter, const std::string& modell, uint32_t wert);
void eine_million_abgelehnt_merken(const std::string& modell);
bool kontext_plausibel(const std::string& anbieter, const std::string& modell, uint32_t wert);
// The provider's live list, replacing list and stamp.
void live_modelle_merken(const std::string& anbieter, std::vector<std::string> namen);
// A copy of the provider's live list (also an empty one); none without an entry.
std::optional<std::vector<std::string>> live_modelle_lesen(const std::string& anbieter);
// Whether a background renewal of the provider's live list is due (none for 3600 s); a due answer
// moves the stamp to now, so of simultaneous callers only one is told.
bool live_abruf_faellig(const std::string& anbieter);
struct ModellEintrag;
// A non-empty engine list becomes the engine's live list and replaces the engine name table; an
// empty one changes nothing.
void engine_modelle_merken(const std::vector<ModellEintrag>& eintraege);
// {name: display name} for every distinct name; a name without a table entry maps to itself.
nlohmann::json engine_namen(const std::vector<std::string>& namen);
// The quantisation level of the last accepted engine load ("Q2" to "Q6"); other texts are ignored.
void engine_stufe_merken(std::string_view stufe);
std::optional<std::string> engine_stufe_lesen();

struct LokalerServer {
    std::string adresse;
    std::string name;
    std::vector<std::string> modelle;
};
// The result of a local server search (none: nothing found), stamped now.
void lokaler_server_setzen(std::optional<LokalerServer> server);
// The last search's server whatever its age; none before any search or when it found nothing.
std::optional<LokalerServer> lokaler_server_lesen();
// The last search's result when it is younger than the given age (outer none: no such result).
std::optional<std::optional<LokalerServer>> lokaler_server_frisch(std::chrono::seconds alter);

// Drops every "/" at the end of an address.
std::string ohne_schraegstriche_am_ende(std::string text);
// The built-in base address of a provider; every text without one of its own gets the engine's.
std::string anbieter_standardbasis(std::string_view anbieter);
// The provider's base address: setting "modell.basis.<anbieter>", for the engine ZELTA_ENGINE_URL,
// for "lokal" the local server found last, else the built-in one; never ends with "/".
std::string anbieter_basis(db::Datenbank::Sperre& db, const std::string& anbieter);

} // namespace modelle
