#include "db/db.hpp"
#include "db/node_konten.hpp"

#include "lib/lib.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <SQLiteCpp/Exception.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

namespace db {

// ---------------------------------------------------------------- shared connection

Datenbank::Datenbank(SQLite::Database verbindung) : schreiber_(std::move(verbindung)) {
    auto& sv = schreiber_.verbindung;
    sqlite3_busy_handler(sv.getHandle(), &Datenbank::belegt, this);
    // About one read connection per core: more would only wait for a core.
    leser_max_ = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 16);
    // The connection's own mapping of the shared index "<file>-shm", asked through its file's
    // methods: opening that file a second time would be wrong, since closing any descriptor of a
    // file drops every lock this process holds on it, SQLite's included.
    try {
        if (sv.execAndGet("PRAGMA journal_mode").getString() != "wal")
            return;
        sqlite3_file* datei = nullptr;
        if (sqlite3_file_control(sv.getHandle(), "main", SQLITE_FCNTL_FILE_POINTER, &datei) != SQLITE_OK ||
            !datei || !datei->pMethods || datei->pMethods->iVersion < 2 || !datei->pMethods->xShmMap)
            return;
        void volatile* region = nullptr;
        if (datei->pMethods->xShmMap(datei, 0, 32768, 0, &region) == SQLITE_OK && region)
            wal_index_ = static_cast<const unsigned char*>(const_cast<void*>(region));
    } catch (const std::exception&) {
        // Without the mark every reader asks the database.
    }
    if (!wal_index_)
        return;
    // Readers beside the writer need a file of their own to open (not a database in memory).
    const std::string& pfad = sv.getFilename();
    leser_moeglich_ = !pfad.empty() && pfad != ":memory:";
    // Group commit needs the log's own descriptor; without it commits stay synced. The log exists
    // as long as this connection is open (only the last connection to close removes it).
    std::filesystem::path log = sv.getFilename() + "-wal";
    int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    try {
        sv.exec("PRAGMA synchronous=NORMAL");
    } catch (const std::exception&) {
        ::close(fd);
        return;
    }
    // The log's directory entry, which unsynced commits never flush, is made durable once here.
    int ordner = ::open(log.parent_path().empty() ? "." : log.parent_path().c_str(), O_RDONLY | O_CLOEXEC);
    if (ordner >= 0) {
        ::fsync(ordner);
        ::close(ordner);
    }
    wal_datei_ = fd;
}

// The index belongs to the connection, which unmaps it when it closes.
Datenbank::~Datenbank() {
    if (wal_datei_ >= 0)
        ::close(wal_datei_);
}

uint64_t Datenbank::commits_gesichert() const {
    std::lock_guard sperre(sicherung_mutex_);
    return gesichert_;
}

void Datenbank::sichern_bis(uint64_t nummer) {
    std::unique_lock sperre(sicherung_mutex_);
    while (gesichert_ < nummer) {
        if (sichert_gerade_) {
            sicherung_cv_.wait(sperre);
            continue;
        }
        // Every commit counted so far was written to the log before it was counted, so this one
        // flush covers all of them, the commits of other holders that are waiting included.
        sichert_gerade_ = true;
        const uint64_t ziel = commits_.load(std::memory_order_acquire);
        sperre.unlock();
        int rc;
        do
            rc = ::fdatasync(wal_datei_);
        while (rc != 0 && errno == EINTR);
        const int fehler = rc != 0 ? errno : 0;
        flushes_.fetch_add(1, std::memory_order_relaxed);
        if (fehler) {
            // The commit stands, but may not survive a power loss; nothing better can be done here
            // than to say so where the operator looks.
            std::string zeile =
                fmt::format("Datenbank: Sichern des Protokolls fehlgeschlagen: {}\n", std::strerror(fehler));
            std::fwrite(zeile.data(), 1, zeile.size(), stderr);
        }
        sperre.lock();
        sichert_gerade_ = false;
        gesichert_ = std::max(gesichert_, ziel);
        sicherung_cv_.notify_all();
    }
}

void Datenbank::Sicherung::warten() {
    if (db_)
        db_->sichern_bis(nummer_);
}

std::array<uint32_t, 4> Datenbank::marke_lesen() const {
    // The first copy of the index header, which a committing writer updates last (the file format
    // of SQLite's write-ahead log): iChange at byte 8, mxFrame at 16, the two salts at 32 and 36.
    // A torn read only gives a mark that differs, which makes the reader ask the database.
    auto feld = [this](size_t stelle) {
        return __atomic_load_n(reinterpret_cast<const uint32_t*>(wal_index_ + stelle), __ATOMIC_ACQUIRE);
    };
    return std::array<uint32_t, 4>{feld(8), feld(16), feld(32), feld(36)};
}

std::optional<std::array<uint32_t, 4>> Datenbank::stand_marke() const {
    if (!wal_index_)
        return std::nullopt;
    return marke_lesen();
}

namespace {

// The start of the current thread's marked work in nanoseconds of the steady clock; 0: none.
thread_local int64_t vorrang_seit = 0;

int64_t als_zahl(std::chrono::steady_clock::time_point t) {
    return std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

} // namespace

Vorrang::Vorrang(std::chrono::steady_clock::time_point seit) : vorher_(vorrang_seit) {
    const int64_t neu = als_zahl(seit);
    if (vorrang_seit == 0 || neu < vorrang_seit)
        vorrang_seit = neu;
}

Vorrang::~Vorrang() {
    vorrang_seit = vorher_;
}

std::optional<std::chrono::steady_clock::time_point> Vorrang::aktuell() {
    if (vorrang_seit == 0)
        return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(vorrang_seit));
}

// Lives on the waiting thread's stack. The releasing thread hands the lock over by setting `dran`
// while it holds `zustand_`. A sleeping waiter cannot leave before the hand-over is complete (it
// needs `zustand_` to wake); a spinning one may leave at once, so the releasing thread touches it
// no more after setting the flag.
struct VorrangMutex::Wartend {
    int64_t seit = 0;
    std::atomic<bool> dran{false};
    // Under `zustand_`: woken early to spin because it comes next; spinning outside `zustand_` now.
    bool vorgewarnt = false;
    bool spinnt = false;
    std::condition_variable cv;
};

namespace {
// How long a waiter woken early spins for the lock before it sleeps again: longer than most holds,
// short enough that a waiter passed over by more urgent work soon gives its core back.
constexpr auto SPINNEN_HOECHSTENS = std::chrono::microseconds(1500);

inline void kurz_warten() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}
} // namespace

void VorrangMutex::lock() {
    std::unique_lock zustand(zustand_);
    if (!belegt_) {
        belegt_ = true;
        return;
    }
    Wartend ich;
    ich.seit = vorrang_seit;
    wartende_.push_back(&ich);
    for (;;) {
        ich.cv.wait(zustand, [&] { return ich.dran.load(std::memory_order_relaxed) || ich.vorgewarnt; });
        if (ich.dran.load(std::memory_order_relaxed))
            return;
        // Woken ahead of the hand-over: a sleeping thread takes far longer to get going again than
        // most holds last, and the lock would stand idle meanwhile.
        ich.vorgewarnt = false;
        ich.spinnt = true;
        zustand.unlock();
        const auto ende = std::chrono::steady_clock::now() + SPINNEN_HOECHSTENS;
        for (int i = 1;; ++i) {
            if (ich.dran.load(std::memory_order_acquire))
                return;
            if (i % 64 == 0 && std::chrono::steady_clock::now() >= ende)
                break;
            kurz_warten();
        }
        zustand.lock();
        ich.spinnt = false;
        if (ich.dran.load(std::memory_order_relaxed))
            return;
    }
}

bool VorrangMutex::try_lock() {
    std::lock_guard zustand(zustand_);
    if (belegt_)
        return false;
    belegt_ = true;
    return true;
}

size_t VorrangMutex::wartend() {
    std::lock_guard zustand(zustand_);
    return wartende_.size();
}

void VorrangMutex::unlock() {
    std::lock_guard zustand(zustand_);
    if (wartende_.empty()) {
        belegt_ = false;
        return;
    }
    // Unmarked holds (0) first, then the oldest work; among equals the one that asked first.
    const auto vorher = [](const Wartend* a, const Wartend* b) { return a->seit < b->seit; };
    auto naechster = std::min_element(wartende_.begin(), wartende_.end(), vorher);
    Wartend* w = *naechster;
    wartende_.erase(naechster);
    // The one after it is woken now, so that it is running when this hand-over's hold ends.
    if (!wartende_.empty()) {
        Wartend* danach = *std::min_element(wartende_.begin(), wartende_.end(), vorher);
        if (!danach->spinnt && !danach->vorgewarnt) {
            danach->vorgewarnt = true;
            danach->cv.notify_one();
        }
    }
    if (w->spinnt) {
        w->dran.store(true, std::memory_order_release);
        return;
    }
    w->dran.store(true, std::memory_order_relaxed);
    w->cv.notify_one();
}

int Datenbank::belegt(void* zeiger, int versuch) {
    // The pauses of SQLite's own busy time-out: short at first, then at most 100 ms.
    static constexpr int pausen_ms[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    auto& db = *static_cast<Datenbank*>(zeiger);
    auto jetzt = std::chrono::steady_clock::now();
    if (versuch == 0 && jetzt - db.belegt_zuletzt_ > BELEGT_LUECKE)
        db.belegt_seit_ = jetzt;
    db.belegt_zuletzt_ = jetzt;
    auto rest = db.belegt_warten_ - (jetzt - db.belegt_seit_);
    if (rest <= std::chrono::steady_clock::duration::zero())
        return 0;
    const int n = static_cast<int>(std::size(pausen_ms));
    std::chrono::steady_clock::duration pause =
        std::chrono::milliseconds(pausen_ms[std::min(versuch, n - 1)]);
    std::this_thread::sleep_for(std::min(pause, rest));
    db.belegt_zuletzt_ = std::chrono::steady_clock::now();
    return 1;
}

// The connections this thread holds: an Anweisung takes from a cache only through them, so never
// on another thread's hold nor after the hold. Rarely more than one; a thread holding more than fit
// here gets prepared statements there, which is still correct.
thread_local std::array<Datenbank::Platz*, 4> Datenbank::gehalten{};

void Datenbank::halt_eintragen(Platz* platz) {
    for (auto& p : gehalten)
        if (!p) {
            p = platz;
            return;
        }
}

void Datenbank::halt_austragen(Platz* platz) {
    for (auto& p : gehalten)
        if (p == platz) {
            p = nullptr;
            return;
        }
}

Datenbank::Sperre::Sperre(Datenbank& db) : db_(&db), platz_(&db.schreiber_), sperre_(db.mutex_) {
    ++platz_->halt;
    halt_eintragen(platz_);
    if (db.wal_datei_ >= 0)
        marke_ = db.marke_lesen();
}

Datenbank::Sperre::Sperre(Datenbank& db, std::unique_ptr<Platz> leser)
    : db_(&db), platz_(leser.get()), leser_(std::move(leser)) {
    ++platz_->halt;
    halt_eintragen(platz_);
    warten_ = false;
    // One snapshot for the whole hold: its statements read the same committed state.
    try {
        sql("BEGIN").exec();
    } catch (...) {
        halt_austragen(platz_);
        db.leser_zurueck(std::move(leser_));
        throw;
    }
}

Datenbank::Sperre::Sperre(Sperre&& andere) noexcept
    : db_(andere.db_), platz_(andere.platz_), sperre_(std::move(andere.sperre_)),
      leser_(std::move(andere.leser_)), benutzt_(std::move(andere.benutzt_)), marke_(andere.marke_),
      warten_(andere.warten_), sicherung_(andere.sicherung_) {}

Datenbank::Sperre::~Sperre() {
    if (!sperre_.owns_lock() && !leser_)
        return;
    halt_austragen(platz_);
    for (auto* anweisung : benutzt_) {
        try {
            anweisung->reset();
        } catch (...) {
        }
    }
    if (leser_) {
        // Ends the snapshot; a connection left inside a transaction is not handed out again.
        try {
            SQLite::Statement& ende = sql("COMMIT");
            ende.exec();
            ende.reset();
        } catch (...) {
        }
        if (sqlite3_get_autocommit(leser_->verbindung.getHandle()))
            db_->leser_zurueck(std::move(leser_));
        else
            db_->leser_zurueck(nullptr);
        return;
    }
    // Counted while the mutex is still held, so the numbers follow the order of the commits.
    uint64_t nummer = 0;
    if (db_->wal_datei_ >= 0 && db_->marke_lesen() != marke_)
        nummer = db_->commits_.fetch_add(1, std::memory_order_acq_rel) + 1;
    sperre_.unlock();
    if (nummer && sicherung_) {
        sicherung_->db_ = db_;
        sicherung_->nummer_ = nummer;
    } else if (nummer && warten_) {
        db_->sichern_bis(nummer);
    }
}

namespace {
// Makes a cached statement ready for its next use.
void zuruecksetzen(SQLite::Statement& anweisung) {
    try {
        anweisung.reset();
    } catch (...) {
        // reset reports the error of the last step; the statement itself is usable again.
    }
    anweisung.clearBindings();
}
} // namespace

SQLite::Statement& Datenbank::Sperre::sql(const std::string& text) {
    auto& eintrag = platz_->cache[text];
    auto& anweisung = eintrag.anweisung;
    if (!anweisung)
        anweisung = std::make_unique<SQLite::Statement>(platz_->verbindung, text);
    else
        zuruecksetzen(*anweisung);
    eintrag.halt = platz_->halt;
    benutzt_.push_back(anweisung.get());
    return *anweisung;
}

Datenbank::Sperre Datenbank::lesen() {
    if (!leser_moeglich_ || leser_max_ == 0)
        return sperren();
    return Sperre(*this, leser_nehmen());
}

std::unique_ptr<Datenbank::Platz> Datenbank::leser_nehmen() {
    {
        std::unique_lock sperre(leser_mutex_);
        leser_cv_.wait(sperre, [&] { return !leser_frei_.empty() || leser_offen_ < leser_max_; });
        if (!leser_frei_.empty()) {
            auto leser = std::move(leser_frei_.back());
            leser_frei_.pop_back();
            return leser;
        }
        ++leser_offen_;
    }
    // Opened outside the pool's lock: opening reads the schema from the file.
    try {
        SQLite::Database verbindung(datei(), SQLite::OPEN_READONLY | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX,
                                    static_cast<int>(BELEGT_WARTEN.count()));
        return std::make_unique<Platz>(std::move(verbindung));
    } catch (...) {
        leser_zurueck(nullptr);
        throw;
    }
}

// Null for a connection that is not handed out again (it is closed, and its place freed).
void Datenbank::leser_zurueck(std::unique_ptr<Platz> leser) {
    {
        std::lock_guard sperre(leser_mutex_);
        if (leser)
            leser_frei_.push_back(std::move(leser));
        else
            --leser_offen_;
    }
    leser_cv_.notify_one();
}

Anweisung::Anweisung(SQLite::Database& verbindung, std::string_view text) {
    for (Datenbank::Platz* platz : Datenbank::gehalten) {
        if (!platz || &platz->verbindung != &verbindung)
            continue;
        auto stelle = platz->cache.find(text);
        if (stelle == platz->cache.end())
            stelle = platz->cache.emplace(std::string(text), Datenbank::Eintrag{}).first;
        auto& eintrag = stelle->second;
        if (eintrag.verliehen || (eintrag.anweisung && eintrag.halt == platz->halt))
            break;
        if (!eintrag.anweisung)
            eintrag.anweisung = std::make_unique<SQLite::Statement>(verbindung, std::string(text));
        else
            zuruecksetzen(*eintrag.anweisung);
        eintrag.verliehen = true;
        eintrag_ = &eintrag;
        anweisung_ = eintrag.anweisung.get();
        return;
    }
    anweisung_ = &eigen_.emplace(verbindung, std::string(text));
}

Anweisung::~Anweisung() {
    if (!eintrag_)
        return;
    // No read snapshot of this use reaches past its end, as with a statement finalized here.
    try {
        anweisung_->reset();
    } catch (...) {
    }
    eintrag_->verliehen = false;
}

Transaktion::Transaktion(SQLite::Database& verbindung) : verbindung_(verbindung) {
    verbindung_.exec("BEGIN IMMEDIATE");
}

Transaktion::~Transaktion() {
    if (offen_) {
        try {
            verbindung_.exec("ROLLBACK");
        } catch (...) {
        }
    }
}

void Transaktion::commit() {
    verbindung_.exec("COMMIT");
    offen_ = false;
}

// ---------------------------------------------------------------- markers

bool schritt_erledigt(SQLite::Database& verbindung, const std::string& name) {
    SQLite::Statement abfrage(verbindung, "SELECT EXISTS(SELECT 1 FROM schema_stand WHERE name=?1)");
    abfrage.bind(1, name);
    abfrage.executeStep();
    return abfrage.getColumn(0).getInt() != 0;
}

void schritt_merken(SQLite::Database& verbindung, const std::string& name) {
    SQLite::Statement einfuegen(verbindung, "INSERT OR IGNORE INTO schema_stand(name, at) VALUES (?1, ?2)");
    einfuegen.bind(1, name);
    einfuegen.bind(2, lib::jetzt_text());
    einfuegen.exec();
}

// ---------------------------------------------------------------- migrations

void migrieren(SQLite::Database& verbindung, std::span<const Migration> liste) {
    SQLite::Statement angewendet(verbindung, "SELECT name FROM schema_stand WHERE name=?1");
    for (const Migration& m : liste) {
        angewendet.reset();
        angewendet.bind(1, std::string(m.name));
        if (angewendet.executeStep())
            continue;
        angewendet.reset();

        // Foreign keys are off while a migration runs, so that a table rebuild (drop and rename)
        // never deletes child rows through ON DELETE CASCADE. The pragma has no effect inside a
        // transaction, so it is switched around it.
        verbindung.exec("PRAGMA foreign_keys=OFF");
        try {
            Transaktion t(verbindung);
            verbindung.exec(std::string(m.sql));
            // The marker is written in the same transaction: an interrupted start never leaves a
            // migration applied but unrecorded, which would make every later start fail on it.
            SQLite::Statement merken(verbindung, "INSERT INTO schema_stand(name, at) VALUES (?1, ?2)");
            merken.bind(1, std::string(m.name));
            merken.bind(2, lib::jetzt_text());
            merken.exec();
            t.commit();
        } catch (...) {
            try {
                verbindung.exec("PRAGMA foreign_keys=ON");
            } catch (...) {
            }
            throw;
        }
        verbindung.exec("PRAGMA foreign_keys=ON");

        if (m.sql.find("writable_schema") != std::string_view::npos) {
            // The CHECK was widened by editing the stored CREATE text; a higher schema version
            // makes every connection read the new text.
            int version = verbindung.execAndGet("PRAGMA schema_version").getInt();
            verbindung.exec(fmt::format("PRAGMA schema_version={}", version + 1));
        }
    }
}

namespace {

void spalten_waechter(SQLite::Database& verbindung) {
    struct Spalte {
        const char* tabelle;
        const char* spalte;
        const char* typ;
    };
    static constexpr Spalte spalten[] = {{"aufgaben", "wartet_bis", "TEXT"}, {"chats", "projekt_id", "TEXT"}};
    for (const auto& s : spalten) {
        SQLite::Statement probe(verbindung, fmt::format("SELECT EXISTS(SELECT 1 FROM pragma_table_info('{}') "
                                                        "WHERE name=?1)",
                                                        s.tabelle));
        probe.bind(1, s.spalte);
        probe.executeStep();
        if (probe.getColumn(0).getInt() == 0)
            verbindung.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {};", s.tabelle, s.spalte, s.typ));
    }
}

// The one-time steps in their order. Steps of further subsystems join this list with them.
const std::vector<Schritt>& schritte() {
    static const std::vector<Schritt> liste = {
        {"agenten_name_je_projekt",
         [](SQLite::Database& v, const std::string&) { agenten_name_je_projekt(v); }},
        {"node_konten",
         [](SQLite::Database& v, const std::string&) {
             auto [einstellungen, orte, ordner, auftraege] = node_konten::arbeitsorte_umziehen(v);
             if (einstellungen || orte || ordner || auftraege) {
                 std::string zeile =
                     fmt::format("node_konten: {} Einstellungen, {} Ergebnis-Orte, {} Projekt-Ordner, "
                                 "{} Auftragstexte umgeschrieben\n",
                                 einstellungen, orte, ordner, auftraege);
                 std::fwrite(zeile.data(), 1, zeile.size(), stderr);
             }
         }},
        {"node_konten os_auf_pc",
         [](SQLite::Database& v, const std::string&) {
             if (int64_t n = node_konten::os_auf_pc_umstellen(v)) {
                 std::string zeile = fmt::format("node_konten: Zelta OS auf dem PC, {} Aenderungen\n", n);
                 std::fwrite(zeile.data(), 1, zeile.size(), stderr);
             }
         }},
        {"ablage",
         [](SQLite::Database& v, const std::string& pfad) {
             if (pfad.empty() || pfad == ":memory:")
                 return;
             std::string bericht = ablage::dateien_importieren(v, std::filesystem::path(pfad).parent_path());
             // A database that never had the two files stays quiet: commands keep a clean
             // standard error on success.
             if (!bericht.empty() && bericht != ablage::NICHTS_IMPORTIERT) {
                 bericht += "\n";
                 std::fwrite(bericht.data(), 1, bericht.size(), stderr);
             }
         }},
    };
    return liste;
}

std::vector<Schritt>& weitere_schritte() {
    static std::vector<Schritt> liste;
    return liste;
}

void schritt_ausfuehren(const Schritt& schritt, SQLite::Database& verbindung, const std::string& pfad) {
    try {
        schritt.ausfuehren(verbindung, pfad);
    } catch (const std::exception& e) {
        std::string zeile = fmt::format("{}: {}\n", schritt.bezeichnung, e.what());
        std::fwrite(zeile.data(), 1, zeile.size(), stderr);
    }
}

} // namespace

void weitere_schritte_setzen(std::vector<Schritt> schritte) {
    weitere_schritte() = std::move(schritte);
}

namespace {
// Before SQLite's first use in the process: no page cache reserves a block of pages up front. Every
// IN list and trigger step opens a short-lived temporary table with a cache of its own, and on a
// thread's fresh heap touching that block cost dozens of page faults per statement, inside the hold.
void sqlite_einrichten() {
    static std::once_flag einmal;
    std::call_once(einmal, [] { sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0); });
}
} // namespace

SQLite::Database oeffnen(const std::string& pfad) {
    sqlite_einrichten();
    // read-write, create, URI file names, no SQLite-internal mutex: the process guards the
    // connection with its own mutex.
    const int flaggen =
        SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX;
    SQLite::Database verbindung(pfad, flaggen, 600000);
    verbindung.exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; "
                    "CREATE TABLE IF NOT EXISTS schema_stand (name TEXT PRIMARY KEY, at TEXT NOT NULL);");
    migrieren(verbindung, migrationen());
    spalten_waechter(verbindung);
    const auto& eigene = schritte();
    for (size_t i = 0; i < eigene.size(); ++i) {
        schritt_ausfuehren(eigene[i], verbindung, pfad);
        if (i == 0)
            for (const auto& weiterer : weitere_schritte())
                schritt_ausfuehren(weiterer, verbindung, pfad);
    }
    verbindung.setBusyTimeout(5000);
    return verbindung;
}

// ---------------------------------------------------------------- agent names per project

namespace {

// Finds ", UNIQUE (konto_id, name)" with any white space between the parts.
// Returns the position and length of the first match.
std::optional<std::pair<size_t, size_t>> eindeutig_finden(const std::string& text) {
    auto leer = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    for (size_t start = 0; start < text.size(); ++start) {
        if (text[start] != ',')
            continue;
        size_t i = start + 1;
        bool passt = true;
        for (std::string_view wort : {"UNIQUE", "(", "konto_id", ",", "name", ")"}) {
            while (i < text.size() && leer(text[i]))
                ++i;
            if (text.compare(i, wort.size(), wort) != 0) {
                passt = false;
                break;
            }
            i += wort.size();
        }
        if (passt)
            return std::make_pair(start, i - start);
    }
    return std::nullopt;
}

} // namespace

void agenten_name_je_projekt(SQLite::Database& verbindung) {
    const std::string marker = "prog_agenten_name_je_projekt";
    if (schritt_erledigt(verbindung, marker))
        return;
    std::string tabelle;
    {
        SQLite::Statement abfrage(verbindung,
                                  "SELECT sql FROM sqlite_master WHERE type='table' AND name='agenten'");
        if (!abfrage.executeStep() || abfrage.getColumn(0).isNull())
            return; // runs again at the next start
        tabelle = abfrage.getColumn(0).getString();
    }
    if (auto treffer = eindeutig_finden(tabelle)) {
        tabelle.erase(treffer->first, treffer->second);
        const std::string alt = "CREATE TABLE agenten";
        size_t pos = tabelle.find(alt);
        if (pos != std::string::npos)
            tabelle.replace(pos, alt.size(), "CREATE TABLE agenten_neu");
        std::vector<std::string> indizes;
        {
            SQLite::Statement abfrage(verbindung, "SELECT sql FROM sqlite_master WHERE type='index' AND "
                                                  "tbl_name='agenten' AND sql IS NOT NULL");
            while (abfrage.executeStep())
                indizes.push_back(abfrage.getColumn(0).getString());
        }
        // Without foreign keys, dropping the old table deletes nothing in the tables that
        // reference it.
        verbindung.exec("PRAGMA foreign_keys=OFF;");
        std::string stapel = "BEGIN IMMEDIATE; " + tabelle +
                             "; INSERT INTO agenten_neu SELECT * FROM agenten; DROP TABLE agenten; "
                             "ALTER TABLE agenten_neu RENAME TO agenten; ";
        for (const auto& index : indizes)
            stapel += index + ";";
        stapel += " COMMIT;";
        std::exception_ptr fehler;
        try {
            verbindung.exec(stapel);
        } catch (...) {
            fehler = std::current_exception();
            try {
                verbindung.exec("ROLLBACK;");
            } catch (...) {
            }
        }
        verbindung.exec("PRAGMA foreign_keys=ON;");
        if (fehler)
            std::rethrow_exception(fehler);
    }
    verbindung.exec("CREATE UNIQUE INDEX IF NOT EXISTS agenten_name_je_projekt ON agenten(konto_id, name, "
                    "COALESCE(projekt_id, ''));");
    schritt_merken(verbindung, marker);
}

} // namespace db
