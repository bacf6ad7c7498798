#pragma once
// Context sizes of the agent loop (the window of a model and the share of it a run may fill) and
// the root of the work folders.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/lauf.hpp"
#include "agent/schritt.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace http {
class Router;
}

namespace agent {

// POST "/mcp/{schluessel}" of the per-run endpoint; GET there answers 405.
http::Router mcp_routen();

// Context window in tokens: 100000 for Haiku models, else the model's known maximum.
uint32_t kontext_groesse(const std::string& anbieter, const std::string& modell);
// Share of the window a run may fill, from the setting "kontext.anteil.lokal" or
// "kontext.anteil.cloud"; 0.9 unless the setting is a number above 0 and at most 1.
double kontext_anteil(db::Datenbank::Sperre& db, std::string_view art);

// Whether the account's home-network switch is on: on without a row, off for any value but 1 and
// when it cannot be read.
bool heimnetz_an(db::Datenbank::Sperre& db, const std::string& konto_id);
// The identifier of the account's main PC, from the setting "harness.haupt_pc.{konto}".
std::optional<std::string> haupt_pc_lesen(db::Datenbank::Sperre& db, const std::string& konto_id);

// The root of the work folders: the local path on a local install when one is given, else the
// configured work folder, else "zelta-arbeit" in the temporary folder. Never fails.
std::filesystem::path arbeitsordner_wurzel(const ereignisse::ServerKonfig& konfig,
                                           const std::optional<std::filesystem::path>& lokal);

// Runs in the VM: where their tools run and whether the VM is ready on this server. The VM run
// module above hands both in once at start; unset, there is no VM place and the VM is not ready.
struct VmDienste {
    std::function<std::shared_ptr<const werkzeuge::Werkzeugort>(
        const ereignisse::ServerZustand&, const std::string& konto_id, const std::string& chat_id)>
        ort;
    std::function<bool(SQLite::Database&)> bereit;
};
void vm_dienste_setzen(VmDienste dienste);
// The place of the chat's VM run (a place that refuses every tool when the VM cannot serve it).
std::shared_ptr<const werkzeuge::Werkzeugort> vm_ort(const ereignisse::ServerZustand& zustand,
                                                     const std::string& konto_id, const std::string& chat_id);
// The caller holds the database lock.
bool vm_bereit(SQLite::Database& verbindung);

// --- Tool names as models write them ---

// One row of the alias table: catalogue name, German alias, English alias, group key.
struct WerkzeugAlias {
    std::string_view name;
    std::string_view deutsch;
    std::string_view englisch;
    std::string_view gruppe;
};
// A group of tools with its German and English display names; `sonst` holds tools without a row.
struct WerkzeugGruppe {
    std::string_view schluessel;
    std::string_view deutsch;
    std::string_view englisch;
};
std::span<const WerkzeugAlias> werkzeug_aliase();
std::span<const WerkzeugGruppe> werkzeug_gruppen();

// The catalogue name a model's tool name stands for (name, German or English alias, German alias
// with umlauts); an unknown name comes back as written.
std::string werkzeug_name_aufloesen(std::string_view name);
// `name` with every whole "_"-separated word of the umlaut table in its umlaut form.
std::string umlaut_schreibweise(std::string_view name);

// --- Tools offered to a chat turn ---

// The seven tools of the Main agent alone.
bool ist_main_werkzeug(std::string_view name);
// Whether a catalogue entry is offered in a chat of this tool mode, place and manager flag.
bool werkzeug_angeboten(const werkzeuge::WerkzeugEintrag& eintrag, std::string_view modus,
                        std::string_view ort, bool manager);
// The names offered, in catalogue order.
std::vector<std::string> werkzeuge_auswaehlen(std::string_view modus, std::string_view ort, bool manager);

} // namespace agent
