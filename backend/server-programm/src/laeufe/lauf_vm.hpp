#pragma once
// Runs in the account's VM: the VM settings and readiness, the VM host's state and stop, the
// account's VM workspace, the five workspace tools in the run folder of a chat, the tool endpoint
// and the harness routes, and the places of VM runs (directly on the VM host's server, or relayed
// to the cloud by a local install).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include <SQLiteCpp/Database.h>

#include "werkzeuge/werkzeuge.hpp"

namespace ereignisse {
class ServerZustand;
}
namespace http {
class Router;
}

namespace lauf_vm {

using werkzeuge::node::VmEinstellungen;
// The result of the shell tool: standard output, exit code, standard error.
using ShellAusgabe = werkzeuge::BefehlErgebnis;

// ---------------------------------------------------------------- settings and readiness
// The caller holds the database lock for all of these but `cloud_bereit_merken`.

// The setting trimmed of white space; none when missing, unreadable or empty after trimming.
std::optional<std::string> einstellung_text(SQLite::Database& verbindung, const std::string& schluessel);
// The connection to the VM host; none when "vm.adresse" is not set (the VM is not set up).
// "vm.adresse" "lokal" gives an empty address: the VM host script runs on this machine.
std::optional<VmEinstellungen> vm_einstellungen_lesen(SQLite::Database& verbindung);
// Set up and not switched off by "vm.aktiv" ("0", "aus", "false" in any letter case).
bool vm_bereit(SQLite::Database& verbindung);
// The connection when the VM is ready; takes the lock itself and releases it before the caller
// calls the VM host.
std::optional<VmEinstellungen> bereite_vm(const ereignisse::ServerZustand& zustand);
// Remembers on a local install whether the cloud's VM was usable; takes the lock itself.
void cloud_bereit_merken(ereignisse::ServerZustand& zustand, bool bereit);
// Whether the main PC counts as a foreign machine: "geraet.fremd_test" "ja"/"nein", else the device
// test.
bool fremd_pruefen(SQLite::Database& verbindung);

// ---------------------------------------------------------------- the VM host's state

// The account id as the VM host knows it: its ASCII letters, digits, "_" and "-", at most 64; may
// be empty.
std::string konto_schluessel(std::string_view konto_id);
// {"zustand":"fehler","fehler":text,"kerne_max":4}
nlohmann::json fehler_zustand(std::string text);
// Cores in use since the account's previous sample, to two decimals; 0 for the first sample, for
// samples less than half a second apart and for a counter that went back. Every call moves the
// account's baseline.
double kerne_aktuell_messen(const std::string& schluessel, uint64_t zaehler,
                            std::chrono::steady_clock::time_point jetzt = std::chrono::steady_clock::now());
// The VM state object of the account from the VM host script's "stand"; every failure is a state.
nlohmann::json vm_zustand(ereignisse::ServerZustand& zustand, const std::string& konto_id);

// ---------------------------------------------------------------- workspace

// Cores of an account's VM runs: the default (stored as none) and the most one account may get;
// the VM host applies a new limit within this time.
inline constexpr uint32_t KERNE_STANDARD = 4;
inline constexpr uint32_t KERNE_OBERGRENZE = 32;
inline constexpr uint64_t KERN_ZEITLIMIT_S = 20;
struct Pfad {
    std::string pfad;
    bool schreiben = false; // mounted read-only unless asked for
};
struct ArbeitsraumSetzen {
    std::vector<Pfad> pfade;
    std::optional<uint32_t> kerne;
};
// The record from its JSON form (object, or its fields by position); a path entry may also be a
// plain text. The reader's error text otherwise.
std::variant<ArbeitsraumSetzen, std::string> arbeitsraum_aus_json(const nlohmann::json& wert);
// The cleaned path (trimmed, trailing "/" removed) when it is a project folder below "/srv/kvt/"
// or lies in the account folders; the German/English refusal otherwise.
std::variant<std::string, std::string> vm_angaben_pruefen(std::string_view pfad);
// Tests the paths (also: only the account's own folder and folders of its own projects), drops
// repeated ones, checks count and cores and stores the workspace under
// "arbeitsraum.konto.<safe name>". The stored record or the refusal text. The caller holds the lock.
std::variant<ArbeitsraumSetzen, std::string> arbeitsraum_speichern(SQLite::Database& verbindung,
                                                                   const std::string& konto_id,
                                                                   const ArbeitsraumSetzen& satz);
// The stored compact JSON text: {"pfade":[{"pfad":…,"schreiben":…}…],"kerne":number or null}.
std::string arbeitsraum_text(const ArbeitsraumSetzen& satz);

// ---------------------------------------------------------------- target and tool paths

struct VmZiel {
    VmEinstellungen einstellungen;
    std::string konto;  // the account key, never empty
    std::string ordner; // <accounts root>/<key>/live/vm/<chat name>
};
// The target of an account's chat; "Konto-Kennung ungültig." when the account id holds no safe
// character.
std::variant<VmZiel, std::string> konto_kennung_pruefen(const VmEinstellungen& einstellungen,
                                                        const std::string& konto_id,
                                                        const std::string& chat_id);
std::optional<std::string> vm_ordner(const std::string& konto_id, const std::string& chat_id);
// "pfad" of the tool arguments, normalised; 400 ausserhalb_arbeitsordner otherwise.
std::string pfad_argument(const nlohmann::json& argumente);
// The decoded bytes; 400 daten_ungueltig for a failed decoding.
std::string daten_pruefen(const std::optional<std::string>& dekodiert);

// ---------------------------------------------------------------- tool commands
// Each runs the VM host script's "lauf" in the target's run folder; the error text otherwise.

std::variant<std::string, std::string> vm_befehl(const VmZiel& ziel, const std::string& befehl,
                                                 const std::optional<std::string>& eingabe);
std::variant<std::string, std::string> vm_lesen(const VmZiel& ziel, const std::string& pfad);
std::variant<std::vector<std::string>, std::string> vm_liste(const VmZiel& ziel, const std::string& pfad);
std::variant<std::vector<std::string>, std::string> vm_dateien(const VmZiel& ziel);
std::optional<std::string> vm_schreiben(const VmZiel& ziel, const std::string& pfad,
                                        const std::string& daten);
std::variant<ShellAusgabe, std::string> vm_shell(const VmZiel& ziel, const std::string& befehl,
                                                 uint64_t sekunden);
// The lines of a listing (LF ends a line, a CR before it goes, empty lines dropped).
std::vector<std::string> zeilen(std::string_view ausgabe);

// ---------------------------------------------------------------- places of VM runs

// The relay of a local install: one tool call at the cloud's VM tool endpoint.
struct CloudZugang {
    std::string basis;
    std::string token;
    std::string chat;
};
std::variant<nlohmann::json, std::string> cloud_werkzeug(const CloudZugang& zugang, std::string_view name,
                                                         const nlohmann::json& argumente, uint64_t sekunden);
// "Cloud antwortet mit Status 502 Bad Gateway."
std::string cloud_status_text(long status);
// The place of a VM run in direct mode (on the VM host's server) or in cloud mode.
std::shared_ptr<const werkzeuge::Werkzeugort> vm_ort(VmZiel ziel);
std::shared_ptr<const werkzeuge::Werkzeugort> vm_ort(CloudZugang zugang);
// The place that answers every tool with the message.
std::shared_ptr<const werkzeuge::Werkzeugort> vm_nicht_bereit(std::string meldung);
// The place of a VM run of the account's chat, or why there is none.
std::variant<std::shared_ptr<const werkzeuge::Werkzeugort>, std::string>
vm_ort_bauen(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
             const std::string& chat_id);
// The same, with a "[vm_nicht_bereit] …" place in place of the reason: the run stays in the VM.
std::shared_ptr<const werkzeuge::Werkzeugort> vm_nicht_bereit_melden(const ereignisse::ServerZustand& zustand,
                                                                     const std::string& konto_id,
                                                                     const std::string& chat_id);

// ---------------------------------------------------------------- routes

// GET /api/v1/harness, GET /api/v1/harness/vm, POST /api/v1/harness/vm/stopp and
// POST /api/v1/harness/vm/werkzeug.
http::Router routen();

} // namespace lauf_vm
