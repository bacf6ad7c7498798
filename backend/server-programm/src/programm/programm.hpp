#pragma once
// The server program's entry: configuration, server start and the command line.
#include "ereignisse/ereignisse.hpp"
#include "seiten/seiten.hpp"
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace db {
class Datenbank;
}
namespace SQLite {
class Database;
}

namespace ereignisse {
class ServerZustand;
}
namespace http {
class Router;
}

namespace programm {

// The root router: every module's routes, the static folders and the request layers.
http::Router router_bauen(ereignisse::ServerZustand& zustand);

ereignisse::ServerKonfig konfig_vorgabe();
std::string datenbank_pfad_vorgabe();
std::filesystem::path artefakte_ordner(const std::string& datenbank_pfad);
std::string update_schluessel_pfad();
// The commands update-schluessel [<pfad>] and update-ablegen <plattform> <version> <paket> [notiz].
int befehl_update_schluessel(const std::vector<std::string>& argumente);
int befehl_update_ablegen(const std::vector<std::string>& argumente);
// The folder of the database file; the bare relative name when the path has no parent.
std::filesystem::path datenbank_ordner(const std::string& datenbank_pfad);

// Configuration of a server start from the ZELTA_ variables (also creates the database folder).
struct StartWerte {
    std::string adresse;
    std::string datenbank;
    ereignisse::ServerKonfig konfig;
};
StartWerte start_werte_lesen();

// The hang guard's target from the listen address: 127.0.0.1 with the port after the last ":".
std::optional<info::HaengeZiel> haenge_ziel(std::string_view adresse);
// Starts the detached thread "haenge-schutz"; nothing without a port in the address.
void haenge_schutz_starten(const std::string& db_pfad, std::string_view adresse);

// The author of a change from the command line: trimmed, 1 to 40 characters; else the error text.
std::variant<std::string, std::string> rolle_pruefen(std::string_view rolle);
// Stores a provider key (trimmed, sealed) as the main user's API subscription of that label:
// the existing one of the label is updated, else one is made. The subscription id, or the reason.
std::variant<std::string, std::string> server_abo_setzen(ereignisse::ServerZustand& zustand,
                                                         const std::string& anbieter,
                                                         const std::string& bezeichnung,
                                                         const std::string& schluessel);
// Whether an API subscription with this id exists. Throws on a database error.
bool api_abo_vorhanden(SQLite::Database& verbindung, const std::string& abo_id);

// The --server entry: runs hauptprogramm and returns its exit code.
int server_starten(const std::vector<std::string>& argumente);
// Without a command word the server starts; otherwise the command runs. Returns the exit code.
int hauptprogramm(const std::vector<std::string>& argumente);

// The shared command-line routines.
std::optional<std::string> cloud_adresse(std::string_view art, const std::optional<std::string>& zelta_cloud);

// The built-in address of the maker's cloud server, used by a local installation when
// ZELTA_CLOUD is not set.
inline constexpr const char* CLOUD_VORGABE = "https://cloud.zelta-os.de";

bool enthaelt_owner_kennung(std::string_view text);

// Output renderers of the command line.
// Writes the text to the stream and flushes it, so output and exit code reach a caller in order.
void ausgabe(FILE* ziel, const std::string& text);
std::string zeilen_verbinden(const std::vector<std::string>& zeilen);
// JSON text indented with two blanks per level.
std::string json_schoen(const nlohmann::json& wert);
// One line per owner question: id · ts · manager · text [erledigt].
std::string owner_fragen_zeilen(const nlohmann::json& fragen);
// One compact JSON line per list item.
std::string listen_zeilen(const nlohmann::json& liste);

// The first main user of an empty database (also run at server start from ZELTA_ERSTER_STAFF).
// Returns the new account id in `ergebnis`, or the reason it failed.
bool hauptnutzer_einrichten(db::Datenbank& datenbank, std::string_view email, std::string_view name,
                            std::string_view passwort, std::string& ergebnis);

// Runs a command word; the exit code.
int befehl_ausfuehren(const std::vector<std::string>& argumente);
std::string hilfe_text();

} // namespace programm

namespace haenge {
// Turns the hang guard on or off (setting `waechter.haenge`) with an audit row; the reply or the
// error text.
std::variant<std::string, std::string> schalter_setzen(SQLite::Database& verbindung, bool an,
                                                       std::string_view rolle);
} // namespace haenge

namespace umzug_zaehlen {
// The fourteen (table, count query) pairs; every query binds the account id as ?1.
std::vector<std::pair<std::string, std::string>> zaehl_abfragen();
// Bytes below the path; links are not followed, unreadable entries count 0.
uint64_t ordner_groesse(const std::filesystem::path& pfad);
// One object per account (email order): email, konto, ordner_bytes, tabellen; or the message.
std::variant<nlohmann::json, std::string> zaehlen(ereignisse::ServerZustand& zustand,
                                                  const std::optional<std::string>& email);
// The tab-separated table with its header line.
std::string als_text(const nlohmann::json& liste);
} // namespace umzug_zaehlen
