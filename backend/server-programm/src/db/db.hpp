#pragma once
// The one SQLite database of the process: opening with migrations and one-time steps, the
// shared connection behind its mutex with a statement cache, and the write transaction helper.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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

// The steps of higher folders (the Main set-up, the chat ordering): they run right after the
// agent-name step and before the node steps. The program sets them once, before it opens a database.
void weitere_schritte_setzen(std::vector<Schritt> schritte);

// How long the shared connection waits while another process holds the database's write lock.
// Every request queues behind the process mutex meanwhile, so the wait is short, and it is one
// wait for the whole stretch in which the database stays locked, not one per statement: the
// statements that meet the lock after it has run out fail at once (SQLITE_BUSY; the router
// answers 503 "datenbank_belegt").
inline constexpr std::chrono::milliseconds BELEGT_WARTEN{2000};
// A statement that meets the lock less than this after the last one still belongs to its stretch.
inline constexpr std::chrono::milliseconds BELEGT_LUECKE{250};
// A command-line sub-command serves no one else while it waits, so it waits much longer.
inline constexpr std::chrono::milliseconds BELEGT_WARTEN_BEFEHL{30000};

// Marks the work the current thread does from now until the object is gone as a long piece of work
// begun at `seit`, one that takes several holds of the shared connection in turn (a chat send up to
// its first token). Waiting holds without a mark (single short reads and writes) go first, in the
// order they asked; marked ones after them, oldest work first. So parallel sends finish one after
// the other instead of advancing in lock step, where each would wait for nearly the whole queue,
// and a short request does not queue behind all of them. Nested marks keep the older start.
class Vorrang {
  public:
    explicit Vorrang(std::chrono::steady_clock::time_point seit);
    ~Vorrang();
    Vorrang(const Vorrang&) = delete;
    Vorrang& operator=(const Vorrang&) = delete;
    // The current thread's mark, if any.
    static std::optional<std::chrono::steady_clock::time_point> aktuell();

  private:
    int64_t vorher_;
};

// The mutex of the shared connection: a released lock goes straight to the next waiter in the order
// above, not to whichever thread comes first.
class VorrangMutex {
  public:
    void lock();
    bool try_lock();
    void unlock();
    // How many threads wait for the lock now.
    size_t wartend();

  private:
    struct Wartend;
    std::mutex zustand_;
    bool belegt_ = false;
    std::vector<Wartend*> wartende_;
};

// The shared connection. Lock it for one short piece of SQL, never across a wait.
//
// Reads beside it: a few read-only connections on the same file, each hold on one of them a
// snapshot of the committed state (one read transaction), so lists and pages are read on every
// core at once while the one writer keeps the order of all writes. A read hold sees every commit
// that ended before it began; what the caller wrote itself in a transaction still open, it does not.
//
// Group commit: on a write-ahead-log database the connection commits without syncing
// (synchronous=NORMAL), so no disk wait happens under the mutex. A hold that committed anything
// waits, after releasing the mutex, until the log file has been flushed past its commit; one of
// the waiting holders flushes for all of them. So a commit is durable when the hold's lock object
// is gone, as with a synced commit, while concurrent writers share one flush.
class Datenbank {
  public:
    // Installs the busy wait above on the connection in place of its busy time-out.
    explicit Datenbank(SQLite::Database verbindung);
    ~Datenbank();
    Datenbank(const Datenbank&) = delete;
    Datenbank& operator=(const Datenbank&) = delete;
    // The wait of one locked stretch (BELEGT_WARTEN unless set); set before the connection is shared.
    void belegt_warten_setzen(std::chrono::milliseconds warten) { belegt_warten_ = warten; }

    // A hold's commits made durable later: the hold returns at once, and the flush runs where the
    // caller waits for it, at the point where the commits must be durable, while the work in
    // between goes on elsewhere (no thread is woken for it: on a virtual machine waking an idle one
    // costs the waker a tenth of a millisecond). Empty (nothing to wait for) when the hold committed
    // nothing; a flush not waited for runs when the object ends.
    class Sicherung {
      public:
        Sicherung() = default;
        Sicherung(const Sicherung&) = delete;
        Sicherung& operator=(const Sicherung&) = delete;
        // Takes the flush over: the other one has nothing left to wait for.
        Sicherung(Sicherung&& andere) noexcept
            : db_(std::exchange(andere.db_, nullptr)), nummer_(andere.nummer_) {}
        ~Sicherung() { warten(); }
        // Returns once the hold's commits are durable; flushes the log itself when no one else is.
        void warten();

      private:
        friend class Datenbank;
        Datenbank* db_ = nullptr;
        uint64_t nummer_ = 0;
    };

  private:
    struct Eintrag {
        std::unique_ptr<SQLite::Statement> anweisung;
        // The hold in which `sql` last handed it out, and whether an Anweisung has it now.
        uint64_t halt = 0;
        bool verliehen = false;
    };
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };
    // One connection with its statement cache.
    struct Platz {
        explicit Platz(SQLite::Database v) : verbindung(std::move(v)) {}
        SQLite::Database verbindung;
        // Declared after the connection, so its statements are finalized before the connection closes.
        std::unordered_map<std::string, Eintrag, TextHash, std::equal_to<>> cache;
        // Counts the holds; the number of the current one while it is held.
        uint64_t halt = 0;
    };
    friend class Anweisung;
    static thread_local std::array<Platz*, 4> gehalten;
    static void halt_eintragen(Platz* platz);
    static void halt_austragen(Platz* platz);

  public:
    class Sperre {
      public:
        // Releases the mutex; then, if anything was committed during the hold, waits until it is
        // durable (see above). A read hold ends its snapshot and gives its connection back.
        ~Sperre();
        Sperre(Sperre&&) noexcept;
        SQLite::Database& operator*() { return platz_->verbindung; }
        SQLite::Database* operator->() { return &platz_->verbindung; }
        SQLite::Database& verbindung() { return platz_->verbindung; }
        // Whether this is a hold of a read-only connection.
        bool lesend() const { return leser_ != nullptr; }
        // A prepared statement from the cache, reset and without bindings. The same text must not
        // be asked twice while the first one is still being stepped. Statements handed out are
        // reset when the lock is released, so no read snapshot outlives it.
        SQLite::Statement& sql(const std::string& text);
        // The commits of this hold need not be durable when it ends: it returns without waiting for
        // the flush, and the next hold that waits (or a checkpoint) makes them durable too. For
        // copies that only guard against a crash of the process, which keeps unsynced writes.
        void ohne_warten() { warten_ = false; }
        // The commits of this hold are made durable when `ziel` (which must outlive the hold) waits.
        void spaeter_sichern(Sicherung& ziel) {
            warten_ = false;
            sicherung_ = &ziel;
        }

      private:
        friend class Datenbank;
        explicit Sperre(Datenbank& db);
        Sperre(Datenbank& db, std::unique_ptr<Platz> leser);
        Datenbank* db_;
        Platz* platz_;
        std::unique_lock<VorrangMutex> sperre_;
        std::unique_ptr<Platz> leser_; // a read hold's connection, back to the pool at the end
        std::vector<SQLite::Statement*> benutzt_;
        // The log's commit mark when the hold began; a different mark at its end means a commit.
        std::array<uint32_t, 4> marke_{};
        bool warten_ = true;
        Sicherung* sicherung_ = nullptr;
    };

    Sperre sperren() { return Sperre(*this); }
    // A hold for reads outside a write transaction: on one of the read-only connections, or on the
    // shared one for a database that has none (no write-ahead log, in memory). Writing through it
    // fails. Waits only while every read connection is taken.
    Sperre lesen();
    // How many read-only connections may be open at once; set before the connection is shared.
    void leser_max_setzen(size_t anzahl) { leser_max_ = anzahl; }
    // The database file's path as opened; fixed for the connection's life, so read without the lock.
    const std::string& datei() const { return schreiber_.verbindung.getFilename(); }

    // A mark of the committed state, read without the mutex: it changes with every commit of any
    // connection, in this process or another (the commit counter, last frame and salts of the
    // write-ahead log's shared index). nullopt for a database without that index. A value cached
    // together with the mark it was read under is current as long as the mark is the same.
    std::optional<std::array<uint32_t, 4>> stand_marke() const;

    // Group commit's counters: commits handed to the flush so far, and how many of them are durable
    // (a commit counts as the n-th when the hold that made it ended as the n-th writing hold).
    // Without a log of its own to flush (no write-ahead log) both stay 0 and every commit syncs.
    uint64_t commits_gezaehlt() const { return commits_.load(std::memory_order_acquire); }
    uint64_t commits_gesichert() const;
    // How many flushes of the log have run.
    uint64_t flushes() const { return flushes_.load(std::memory_order_relaxed); }

  private:
    // Waits until commit number `nummer` is durable; flushes the log itself when no one else is.
    void sichern_bis(uint64_t nummer);
    std::array<uint32_t, 4> marke_lesen() const;

    // SQLite's busy handler; runs with the mutex held.
    static int belegt(void* datenbank, int versuch);
    // A free read connection, a new one while fewer than leser_max_ are open, else waits for one.
    std::unique_ptr<Platz> leser_nehmen();
    void leser_zurueck(std::unique_ptr<Platz> leser);

    VorrangMutex mutex_;
    Platz schreiber_;
    // The current stretch of a locked database: its start and the end of the last wait in it.
    std::chrono::steady_clock::time_point belegt_seit_{}, belegt_zuletzt_{};
    std::chrono::milliseconds belegt_warten_ = BELEGT_WARTEN;
    // The connection's mapping of its shared index "<file>-shm"; null when there is none.
    const unsigned char* wal_index_ = nullptr;
    size_t wal_index_laenge_ = 0;

    // Descriptor of the "<file>-wal" log, opened for flushing only (SQLite holds no locks on that
    // file, so closing it drops none); -1 when commits sync themselves.
    int wal_datei_ = -1;
    std::atomic<uint64_t> commits_{0};
    std::atomic<uint64_t> flushes_{0};
    mutable std::mutex sicherung_mutex_;
    std::condition_variable sicherung_cv_;
    uint64_t gesichert_ = 0;
    bool sichert_gerade_ = false;

    // The read-only connections: free ones last used first (their caches are warm), and how many
    // are open; none at all when the file has no shared index to read beside the writer.
    bool leser_moeglich_ = false;
    size_t leser_max_ = 2;
    std::mutex leser_mutex_;
    std::condition_variable leser_cv_;
    std::vector<std::unique_ptr<Platz>> leser_frei_;
    size_t leser_offen_ = 0;
};

// A statement for one use, for helpers that take a plain connection: on the connection of a
// Datenbank whose hold this thread has, the hold's cached statement of the text (prepared once per
// connection); otherwise one prepared for this use: on any other connection, without a hold, and
// when the cached one is still out in this hold (asked through `Sperre::sql`, or by an enclosing
// Anweisung of the same text). Reset when it ends, so it must end within the hold: keep it a local
// of the function that steps it.
class Anweisung {
  public:
    Anweisung(SQLite::Database& verbindung, std::string_view text);
    ~Anweisung();
    Anweisung(const Anweisung&) = delete;
    Anweisung& operator=(const Anweisung&) = delete;
    SQLite::Statement& operator*() { return *anweisung_; }
    SQLite::Statement* operator->() { return anweisung_; }
    bool aus_dem_cache() const { return eintrag_ != nullptr; }

  private:
    std::optional<SQLite::Statement> eigen_;
    SQLite::Statement* anweisung_ = nullptr;
    Datenbank::Eintrag* eintrag_ = nullptr;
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

namespace ablage {
// The summary of an import that found nothing to move.
inline constexpr std::string_view NICHTS_IMPORTIERT =
    "Ablage-Import: 0 Fragen, 0 Meldungen, 0 unlesbare Zeilen";
// Moves owner-fragen.md and lauf-meldungen.jsonl of the folder into their tables, once per
// database (marker "ablage_dateien_import_1"); the summary line, or "" when there was nothing to do
// or the import failed (then reported on standard error and tried again at the next open).
std::string dateien_importieren(SQLite::Database& verbindung, const std::filesystem::path& ordner);
} // namespace ablage
