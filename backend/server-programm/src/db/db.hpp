#pragma once
// The one SQLite database of the process: opening with migrations and one-time steps, the
// shared connection behind its mutex with a statement cache, and the write transaction helper.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace db {

struct Migration {
    std::string_view name;
    std::string_view sql;
};

// The built-in migration list in run order (generated from the .sql files at build time).
std::span<const Migration> migrationen();

// Opens the file, runs the due migrations, the column guard and the one-time steps.
// Throws SQLite::Exception (or std::runtime_error) on failure; nothing is printed here.
SQLite::Database oeffnen(const std::string& pfad);

// Runs the migrations of the list that are not yet recorded in schema_stand.
void migrieren(SQLite::Database& verbindung, std::span<const Migration> liste);

bool schritt_erledigt(SQLite::Database& verbindung, const std::string& name);
void schritt_merken(SQLite::Database& verbindung, const std::string& name);

// One-time step: agent names unique per account and project instead of per account.
void agenten_name_je_projekt(SQLite::Database& verbindung);

// A one-time step of the opener: label for its failure line, and the work.
struct Schritt {
    const char* bezeichnung;
    std::function<void(SQLite::Database&, const std::string& pfad)> ausfuehren;
};

// The shared connection. Lock it for one short piece of SQL, never across a wait.
class Datenbank {
  public:
    explicit Datenbank(SQLite::Database verbindung);

    class Sperre {
      public:
        ~Sperre();
        Sperre(Sperre&&) noexcept;
        SQLite::Database& operator*() { return db_->verbindung_; }
        SQLite::Database* operator->() { return &db_->verbindung_; }
        SQLite::Database& verbindung() { return db_->verbindung_; }
        // A prepared statement from the cache, reset and without bindings. The same text must not
        // be asked twice while the first one is still being stepped. Statements handed out are
        // reset when the lock is released, so no read snapshot outlives it.
        SQLite::Statement& sql(const std::string& text);

      private:
        friend class Datenbank;
        explicit Sperre(Datenbank& db);
        Datenbank* db_;
        std::unique_lock<std::mutex> sperre_;
        std::vector<SQLite::Statement*> benutzt_;
    };

    Sperre sperren() { return Sperre(*this); }

  private:
    std::mutex mutex_;
    SQLite::Database verbindung_;
    std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> cache_;
};

// A nullable text column: nullopt for NULL.
inline std::optional<std::string> optional_text(const SQLite::Column& spalte) {
    if (spalte.isNull())
        return std::nullopt;
    return spalte.getString();
}

// Binds the value, or NULL when there is none.
template <class T> void binden(SQLite::Statement& s, int stelle, const std::optional<T>& wert) {
    if (wert)
        s.bind(stelle, *wert);
    else
        s.bind(stelle);
}

// Value of a setting; nothing when there is no row, the value is NULL or the query fails.
std::optional<std::string> einstellung_lesen(SQLite::Database& verbindung, const std::string& schluessel);
// Inserts or replaces a setting; throws on a database error.
void einstellung_setzen(SQLite::Database& verbindung, const std::string& schluessel, const std::string& wert);

// BEGIN IMMEDIATE ... COMMIT; rolls back when not committed.
class Transaktion {
  public:
    explicit Transaktion(SQLite::Database& verbindung);
    ~Transaktion();
    Transaktion(const Transaktion&) = delete;
    Transaktion& operator=(const Transaktion&) = delete;
    void commit();

  private:
    SQLite::Database& verbindung_;
    bool offen_ = true;
};

} // namespace db
