#pragma once
// The server program's entry: configuration, server start and the command line.
#include "ereignisse/ereignisse.hpp"
#include "laufzeit/laufzeit.hpp"
#include "pool/pool.hpp"
#include "seiten/seiten.hpp"
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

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
// The owner's model access of page questions, chosen as for a chat; set by the root router and
// before the start-up step of the questions, which runs before the router exists.
void fragen_zugang_setzen(const ereignisse::ServerZustand& zustand);
// What the runtime folder needs of the folders above it: sign-in, model tables, the chat send.
laufzeit::Dienste laufzeit_dienste();
// What the usage poll of the pool needs of the chat layer.
abo_takt::Dienste abo_takt_dienste();
// Attaches an agent and its chat to a project of the account and, when given, records the project's
// folder on the PC. Success text or error text.
std::variant<std::string, std::string> projekt_umhaengen(db::Datenbank::Sperre& db, const std::string& email,
                                                         const std::string& projekt,
                                                         const std::string& manager,
                                                         const std::optional<std::string>& lokal);

// The start of a workflow run that the change watch asks for (account, project, workflow, source
// word, input): the error text of a failed start.
using WorkflowStart = std::function<std::optional<std::string>(
    const std::string&, const std::string&, const std::string&, std::string_view, const std::string&)>;
// Starts the workflow interval loop with that run start on a thread of its own; it ends once the
// server's stop has begun (or the given flag, when one is given, is set).
std::thread workflow_takt_starten(const ereignisse::ServerZustand& zustand, WorkflowStart starten,
                                  const std::atomic<bool>* stopp = nullptr);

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
// The server's own address for links and callbacks: "http://" and the listen address, with
// 0.0.0.0 read as 127.0.0.1.
std::string eigene_adresse(std::string adresse);
// After binding a listen address with port 0: the port the system chose, in the address and in
// the server's own address.
void gebundenen_port_eintragen(StartWerte& werte, uint16_t port);

// The hang guard's target from the listen address: 127.0.0.1 with the port after the last ":".
std::optional<info::HaengeZiel> haenge_ziel(std::string_view adresse);
// Starts the detached thread "haenge-schutz"; nothing without a port in the address.
void haenge_schutz_starten(const std::string& db_pfad, std::string_view adresse);

// The author of a change from the command line: trimmed, 1 to 40 characters; else the error text.
std::variant<std::string, std::string> rolle_pruefen(std::string_view rolle);
// The owner's account id: the one unlocked staff main user; with ZELTA_OWNER its e-mail must match
// (ASCII case ignored). Else "kein Owner-Konto" or the mismatch text.
std::variant<std::string, std::string> owner_konto_finden(SQLite::Database& verbindung);
// Closes the open question of that number: whether one changed, or the database's error.
std::variant<bool, std::string> owner_frage_erledigen(SQLite::Database& verbindung, int64_t nr);
// Switches the watchdog on or off with its audit row; on also removes the older pause switch and
// warns about what still keeps it from working.
std::variant<std::string, std::string> waechter_schalten(SQLite::Database& verbindung, bool an,
                                                         std::string_view rolle);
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
// The built-in shell mode ("--sh -c <befehl>" or "--sh <datei>"): the exit code of the script.
int sh_modus(const std::vector<std::string>& argumente);
// Without a command word the server starts; otherwise the command runs. Returns the exit code.
int hauptprogramm(const std::vector<std::string>& argumente);

// The shared command-line routines.
std::optional<std::string> cloud_adresse(std::string_view art, const std::optional<std::string>& zelta_cloud);

// The built-in address of the maker's cloud server, used by a local installation when
// ZELTA_CLOUD is not set.
inline constexpr const char* CLOUD_VORGABE = "https://cloud.zelta-os.de";

bool enthaelt_owner_kennung(std::string_view text);

// Hands the database opener the one-time steps of the higher folders (Main set-up, chat ordering)
// and the runtime the chat ordering's placing of new run chats.
void oeffnungs_schritte_setzen();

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

namespace uebernahme {
// Counts of one takeover of an older installation, in the order they are printed.
struct Bericht {
    uint64_t konten_alt = 0, konten_neu = 0, konten_schon_da = 0;
    std::vector<std::string> konten_ausgelassen;
    uint64_t zweifaktor_neu = 0, abos_alt = 0, abos_neu = 0, zugaenge_entschluesselt = 0,
             zugaenge_fehlgeschlagen = 0, pool_rechte_neu = 0, chats_alt = 0, chats_neu = 0,
             nachrichten_alt = 0, nachrichten_neu = 0, nachrichten_system_ausgelassen = 0, verbrauch_alt = 0,
             buchungen_neu = 0, ohne_konto_ausgelassen = 0;
};
// Accounts, provider accounts, chats, messages and usage of the older file, all in one
// transaction; rows already present stay as they are. The key text is the older key file's content.
std::variant<Bericht, std::string> uebernehmen(ereignisse::ServerZustand& zustand,
                                               const std::string& alt_pfad,
                                               const std::optional<std::string>& schluessel_text);
// The report as JSON, two blanks per level, members in the order of the record.
std::string bericht_json(const Bericht& bericht);
// A text sealed by the older installation ("v1.<nonce>.<tag>.<ciphertext>", URL-safe Base64);
// nothing when it is malformed, altered or sealed under another key.
std::optional<std::string> alt_oeffnen(const std::array<unsigned char, 32>& schluessel,
                                       std::string_view versiegelt);
std::string anbieter_fuer_modell(std::string_view modell);
std::optional<std::string> plan_umsetzen(const std::optional<std::string>& plan);
// The opened access with "ablauf_ms" set when it is a JSON object and the older row had an expiry.
std::string zugang_mit_ablauf(std::string_view zugang, std::optional<int64_t> ablauf_ms);
// The part before the first "@", the whole text without one.
std::string email_vorname(std::string_view email);
// Whether the account exists; a database failure counts as no.
bool konto_da(SQLite::Database& verbindung, const std::string& konto_id);
} // namespace uebernahme

namespace umzug {
// One table of the move: name, row filter (?1 the account, "{APP}" the app-chat selection) and the
// SQL expression of a row's key.
struct Tabelle {
    std::string name, filter, schluessel;
};
// The eleven tables in the order the local side pulls them.
const std::vector<Tabelle>& tabellen();
const Tabelle* tabelle_finden(std::string_view name);
// Cloud side: the count record of the account (per table "anzahl" and "sha" of the sorted keys).
nlohmann::json zaehlung_bilden(SQLite::Database& verbindung, const std::string& konto);
// Cloud side: up to `groesse` rows after the rowid `nach`; throws 400 tabelle_unbekannt.
nlohmann::json seite_lesen(SQLite::Database& verbindung, const std::string& konto, const std::string& tabelle,
                           int64_t nach, int64_t groesse);
// Cloud side: marks the app chats as moved when the counts equal a fresh count (else 409
// umzug_ungleich); the number of chats marked now.
int64_t abschliessen(SQLite::Database& verbindung, const std::string& konto, const nlohmann::json& gemeldet);
// Local side: the count record of the keys taken over so far.
nlohmann::json zaehlung_lokal(SQLite::Database& verbindung, const std::string& konto);
// Sum of the "anzahl" members over the table list (0 for a member that is no 64-bit integer).
int64_t gesamt_zaehlen(const nlohmann::json& zaehlung);
// Local side: checks one page and writes its rows for the account in one transaction; the number
// of rows in the page or the error text. The caller holds the database lock.
std::variant<int64_t, std::string> seite_einspielen(SQLite::Database& verbindung, const std::string& konto,
                                                    const std::string& tabelle, const std::string& zeilen,
                                                    const std::string& sha);
void zeilen_einfuegen(SQLite::Database& verbindung, const std::string& konto, const Tabelle& tabelle,
                      const nlohmann::json& zeilen, const std::vector<std::string>& spalten);
struct CloudHolen {
    std::optional<nlohmann::json> wert;
    std::string fehler;
};
// A GET to the cloud with the account's token: the JSON answer or the error text.
CloudHolen cloud_holen(const std::string& adresse, const std::string& pfad, const std::string& token);
// Starts the pull of the account's app chats in the background unless one runs or it is done.
void starten(ereignisse::ServerZustand& zustand, const std::string& konto);
// Runs one pull to its end and leaves the outcome in the progress entry.
void laden(ereignisse::ServerZustand zustand, const std::string& konto);
// The five routes of the move (three served by a cloud, two by a local install).
http::Router routen();
} // namespace umzug
