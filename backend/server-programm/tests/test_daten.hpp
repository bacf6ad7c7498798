#pragma once
// Fixture rows for the server's tests: accounts, devices, sessions, chats and messages. Each row
// has the defaults most tests need; a test names only the fields its checks depend on. Columns a
// test leaves unset keep the schema's default.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "test_hilfen.hpp"

namespace test {

// Where the rows go: an open connection, the shared connection (locked for the one call; a test
// that holds the lock already passes its Sperre), or a database file beside a running server
// (a connection of its own with a busy wait).
class DbZiel {
  public:
    DbZiel(SQLite::Database& verbindung) : verbindung_(&verbindung) {}
    DbZiel(db::Datenbank::Sperre& sperre) : verbindung_(&sperre.verbindung()) {}
    DbZiel(db::Datenbank& datenbank);
    DbZiel(ereignisse::ServerZustand& zustand);
    DbZiel(const std::string& db_pfad);
    DbZiel(const DbZiel&) = delete;
    DbZiel& operator=(const DbZiel&) = delete;
    SQLite::Database& verbindung() const { return *verbindung_; }

  private:
    std::optional<SQLite::Database> eigene_;
    std::optional<db::Datenbank::Sperre> sperre_;
    SQLite::Database* verbindung_;
};

// A fixture with a migrated database file in a temporary folder behind the shared connection, as
// the server holds it.
class DatenbankTest : public ::testing::Test {
  protected:
    TempOrdner ordner;
    std::unique_ptr<db::Datenbank> datenbank =
        std::make_unique<db::Datenbank>(db::oeffnen(ordner / "zelta.db"));

    void exec(const std::string& sql) { datenbank->sperren()->exec(sql); }
};

struct KontoZeile {
    std::string id = "a";
    std::string email{};       // empty: "<id>@x.de"; email_norm is its lower-case form
    std::string anzeigename{}; // empty: the id
    std::string passwort_hash = "h";
    std::string rolle = "mitglied";
    bool hauptnutzer = false;
    std::string sprache = "de";
    std::string thema = "system";
    std::optional<std::string> email_bestaetigt_at{};
    std::optional<std::string> gesperrt_at{};
    std::optional<std::string> totp_geheimnis{};
    std::string zeit = "t"; // erstellt_at and geaendert_at
};
// Returns the id.
std::string konto_anlegen(DbZiel ziel, const KontoZeile& zeile = {});

struct GeraetZeile {
    std::string id{}; // empty: "g<konto>"
    std::string konto = "a";
    std::string kennung = "k";
    std::string name = "n";
    std::string art = "web";
    std::optional<std::string> plattform{};
    std::string erstellt_at = "t";
    std::string zuletzt_at = "t";
};
// Returns the id.
std::string geraet_anlegen(DbZiel ziel, const GeraetZeile& zeile = {});

// A session of the account on a device; the device row is written too unless it exists.
struct SitzungZeile {
    std::string konto = "a";
    std::string id{};          // empty: "s<konto>"
    std::string geraet{};      // empty: "g<konto>"
    std::string kennung = "k"; // of a new device
    std::string art = "web";   // of a new device
    std::optional<std::string> plattform{};
    std::string token{}; // empty: 32 random bytes as hex; only its SHA-256 is stored
    std::string ablauf_at = "9999";
    std::string zeit = "t";       // erstellt_at of the session and of a new device
    std::string zuletzt_at = "t"; // of the session and of a new device
};
// Returns the token.
std::string sitzung_anlegen(DbZiel ziel, const SitzungZeile& zeile = {});

// A program token of the account, as pairing stores it (only its SHA-256 is kept).
struct ProgrammTokenZeile {
    std::string konto = "a";
    std::string id{}; // empty: a random one
    std::string name = "Bedien-Brücke Test";
    std::string bereich = "/api/v1/bedienen/geraet";
};
// Returns the token ("zxpr_" and 64 hex digits).
std::string programm_token_anlegen(DbZiel ziel, const ProgrammTokenZeile& zeile = {});

struct ChatZeile {
    std::string id = "c";
    std::string konto = "a";
    std::string titel = "T";
    std::string anbieter = "claude";
    std::string modell = "m";
    std::string erstellt_at = "t";
    std::string geaendert_at = "t";
    std::optional<std::string> modus{};
    std::optional<std::string> agent_id{};
    std::optional<std::string> lauf{};
    std::optional<std::string> thema{};
    std::optional<std::string> projekt_id{};
    std::optional<std::string> eltern_chat_id{};
    std::optional<std::string> aufgegangen_in{};
    std::optional<std::string> umgezogen_at{};
    std::optional<int64_t> wahrheit{};
    std::optional<int64_t> angeheftet{};
};
// Returns the id.
std::string chat_anlegen(DbZiel ziel, const ChatZeile& zeile = {});

struct NachrichtZeile {
    std::string id{}; // empty: a random one
    std::string chat = "c";
    std::string rolle = "nutzer";
    std::string text{};
    std::string zustand = "fertig";
    std::string ts = "t";
    std::optional<std::string> denken{};
    std::optional<std::string> fehler{};
    std::optional<std::string> anbieter{};
    std::optional<std::string> modell{};
    std::optional<std::string> abo_id{};
    std::optional<std::string> projekt_id{};
    std::optional<std::string> ort{};
    std::optional<std::string> anhaenge{};
    std::optional<std::string> pruefung{};
    std::optional<std::string> zweig_von{};
    std::optional<std::string> gedaechtnis_ids{};
    std::optional<std::string> rollenlauf{};
    std::optional<int64_t> tokens_ein{};
    std::optional<int64_t> tokens_aus{};
    std::optional<int64_t> dauer_ms{};
    std::optional<int64_t> ausgeblendet{};
};
// Returns the id.
std::string nachricht_anlegen(DbZiel ziel, const NachrichtZeile& zeile = {});

// The first row of the query as {column: value}, NULL as null; throws without a row.
nlohmann::json zeile_lesen(DbZiel ziel, const std::string& abfrage);
// Every row of the query in that form.
std::vector<nlohmann::json> zeilen_lesen(DbZiel ziel, const std::string& abfrage);

// One line of the golden tool catalogue (daten/werkzeugkatalog.tsv), written from the tool tables:
// name, reading flag, description and the compact schema text.
struct GoldenWerkzeug {
    std::string name;
    bool lesend = false;
    std::string beschreibung;
    std::string schema;
};
// The golden catalogue in its order; the file as it is, byte for byte.
std::string golden_katalog_text();
std::vector<GoldenWerkzeug> golden_katalog();

} // namespace test
