#pragma once
// Process-wide knowledge about models that every model call shares: the context maxima learned or
// measured, refused one-million windows, live model lists, the local model server found last, and
// the base address of each provider.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"

namespace modelle {

uint32_t kontext_max_bestimmen(const std::string& anbieter, const std::string& modell);
// "gemessen", "gemeldet" or "vorgabe".
const char* kontext_quelle(const std::string& anbieter, const std::string& modell);
void kontext_gemessen_uebernehmen(const std::string& anbieter, const std::string& modell, uint32_t wert);
std::optional<uint32_t> zahl_lesen(const std::optional<std::string>& text);
void kontext_max_setzen(const std::string& anbieter, const std::string& modell, uint32_t wert);
void kontext_max_merken(const std::string& anbieter, const std::string& modell, uint32_t wert);
void eine_million_abgelehnt_merken(const std::string& modell);
bool kontext_plausibel(const std::string& anbieter, const std::string& modell, uint32_t wert);
void live_modelle_setzen(const std::string& anbieter, std::vector<std::string> namen);
std::optional<std::vector<std::string>> live_modelle_lesen(const std::string& anbieter);
struct LokalerServer {
    std::string adresse;
    std::string name;
    std::vector<std::string> modelle;
};
void lokaler_server_setzen(LokalerServer server);
std::optional<LokalerServer> lokaler_server_lesen();

// Drops every "/" at the end of an address.
std::string ohne_schraegstriche_am_ende(std::string text);
// The built-in base address of a provider; every text without one of its own gets the engine's.
std::string anbieter_standardbasis(std::string_view anbieter);
// The provider's base address: setting "modell.basis.<anbieter>", for the engine ZELTA_ENGINE_URL,
// for "lokal" the local server found last, else the built-in one; never ends with "/".
std::string anbieter_basis(db::Datenbank::Sperre& db, const std::string& anbieter);

} // namespace modelle
