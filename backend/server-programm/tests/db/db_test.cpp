// The database opener: the migration runner on small lists of its own, the column guard, the
// ":memory:" path and the one-time step that makes agent names unique per project.
#include "db/db.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using test::TempOrdner;

// A plain connection with the marker table, as the opener prepares it before the migrations.
SQLite::Database roh_oeffnen(const std::string& pfad) {
    SQLite::Database v(pfad, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    v.exec("PRAGMA foreign_keys=ON; "
           "CREATE TABLE IF NOT EXISTS schema_stand (name TEXT PRIMARY KEY, at TEXT NOT NULL);");
    return v;
}

std::vector<std::string> spalte_lesen(SQLite::Database& v, const std::string& sql) {
    SQLite::Statement q(v, sql);
    std::vector<std::string> werte;
    while (q.executeStep())
        werte.push_back(q.getColumn(0).isNull() ? "<NULL>" : q.getColumn(0).getString());
    return werte;
}

// Every row of the query as one text per row, columns separated by '|'.
std::vector<std::string> zeilen_lesen(SQLite::Database& v, const std::string& sql) {
    SQLite::Statement q(v, sql);
    std::vector<std::string> zeilen;
    while (q.executeStep()) {
        std::string z;
        for (int i = 0; i < q.getColumnCount(); ++i) {
            if (i)
                z += '|';
            z += q.getColumn(i).isNull() ? "<NULL>" : q.getColumn(i).getString();
        }
        zeilen.push_back(z);
    }
    return zeilen;
}

bool tabelle_da(SQLite::Database& v, const std::string& name) {
    SQLite::Statement q(v, "SELECT 1 FROM sqlite_master WHERE name=?1");
    q.bind(1, name);
    return q.executeStep();
}

std::vector<std::string> stand_namen(SQLite::Database& v) {
    return spalte_lesen(v, "SELECT name FROM schema_stand ORDER BY name");
}

// ---------------------------------------------------------------- migration runner

TEST(DbMigration, FehlschlagendeMigrationHinterlaesstNichtsUndFruehereBleiben) {
    TempOrdner ordner;
    const std::string pfad = ordner / "a.db";
    const db::Migration kaputt[] = {
        {"001_eins", "CREATE TABLE eins (x TEXT); INSERT INTO eins VALUES ('da');"},
        {"002_zwei",
         "CREATE TABLE zwei (y TEXT); CREATE TABLE drei (z TEXT); INSERT INTO gibt_es_nicht VALUES (1);"},
        {"003_vier", "CREATE TABLE vier (w TEXT);"},
    };
    {
        auto v = roh_oeffnen(pfad);
        EXPECT_THROW(db::migrieren(v, kaputt), SQLite::Exception);
    }
    // What a later process finds in the file.
    {
        auto v = roh_oeffnen(pfad);
        EXPECT_EQ(stand_namen(v), std::vector<std::string>{"001_eins"});
        EXPECT_EQ(spalte_lesen(v, "SELECT x FROM eins"), std::vector<std::string>{"da"});
        EXPECT_FALSE(tabelle_da(v, "zwei"));
        EXPECT_FALSE(tabelle_da(v, "drei"));
        EXPECT_FALSE(tabelle_da(v, "vier"));

        // Once the migration is repaired, the same database takes it and the one after it.
        const db::Migration heil[] = {
            kaputt[0],
            {"002_zwei", "CREATE TABLE zwei (y TEXT); CREATE TABLE drei (z TEXT);"},
            kaputt[2],
        };
        db::migrieren(v, heil);
        EXPECT_EQ(stand_namen(v), (std::vector<std::string>{"001_eins", "002_zwei", "003_vier"}));
        EXPECT_TRUE(tabelle_da(v, "drei"));
        EXPECT_TRUE(tabelle_da(v, "vier"));
        EXPECT_EQ(spalte_lesen(v, "SELECT x FROM eins"), std::vector<std::string>{"da"});
    }
}

TEST(DbMigration, NurDieNeueLetzteMigrationLaeuft) {
    TempOrdner ordner;
    auto v = roh_oeffnen(ordner / "a.db");
    // Every migration leaves a row, so a second run of any of them shows as a duplicate.
    const db::Migration liste[] = {
        {"001_spur", "CREATE TABLE spur (name TEXT); INSERT INTO spur VALUES ('001');"},
        {"002_mehr", "INSERT INTO spur VALUES ('002');"},
        {"003_neu", "INSERT INTO spur VALUES ('003');"},
    };
    db::migrieren(v, std::span(liste).first(2));
    // A name written by a newer program version is not in the list and must not disturb the run.
    v.exec("INSERT INTO schema_stand(name, at) VALUES ('999_zukunft', '2030-01-01T00:00:00.000Z')");

    db::migrieren(v, liste);

    EXPECT_EQ(spalte_lesen(v, "SELECT name FROM spur ORDER BY rowid"),
              (std::vector<std::string>{"001", "002", "003"}));
    EXPECT_EQ(stand_namen(v), (std::vector<std::string>{"001_spur", "002_mehr", "003_neu", "999_zukunft"}));

    db::migrieren(v, liste);
    EXPECT_EQ(spalte_lesen(v, "SELECT count(*) FROM spur"), std::vector<std::string>{"3"});
}

TEST(DbMigration, OhneEintragBleibtAuchDieMigrationAus) {
    TempOrdner ordner;
    const std::string pfad = ordner / "a.db";
    // The migration itself succeeds, but its marker cannot be written.
    const db::Migration liste[] = {
        {"001_sperre",
         "CREATE TABLE neu (x TEXT); "
         "CREATE TRIGGER keine_marke BEFORE INSERT ON schema_stand BEGIN SELECT RAISE(ABORT, 'nein'); END;"},
    };
    {
        auto v = roh_oeffnen(pfad);
        EXPECT_THROW(db::migrieren(v, liste), SQLite::Exception);
    }
    // Applied and recorded go together: a later start runs the migration again from a clean state.
    auto v = roh_oeffnen(pfad);
    EXPECT_TRUE(stand_namen(v).empty());
    EXPECT_FALSE(tabelle_da(v, "neu"));
    EXPECT_FALSE(tabelle_da(v, "keine_marke"));
}

TEST(DbMigration, LaeuftInListenfolgeNichtNachNummern) {
    TempOrdner ordner;
    auto v = roh_oeffnen(ordner / "a.db");
    // The second entry has the smaller number and needs the table of the first.
    const db::Migration liste[] = {
        {"165_grund", "CREATE TABLE grund (x TEXT);"},
        {"156_danach", "INSERT INTO grund VALUES ('156');"},
    };
    ASSERT_NO_THROW(db::migrieren(v, liste));
    EXPECT_EQ(spalte_lesen(v, "SELECT x FROM grund"), std::vector<std::string>{"156"});
}

TEST(DbMigration, SchreibbaresSchemaHebtDieSchemaVersionUmEins) {
    TempOrdner ordner;
    const std::string pfad = ordner / "a.db";
    auto v = roh_oeffnen(pfad);
    const db::Migration liste[] = {
        {"001_tabelle", "CREATE TABLE t (x TEXT CHECK (x IN ('a')));"},
        {"002_breiter", "PRAGMA writable_schema=ON; "
                        "UPDATE sqlite_master SET sql=replace(sql, '(''a'')', '(''a'', ''b'')') "
                        "WHERE type='table' AND name='t'; "
                        "PRAGMA writable_schema=OFF;"},
    };
    db::migrieren(v, std::span(liste).first(1));

    // A second connection that has already read the schema: it must see the widened CHECK too.
    SQLite::Database andere(pfad, SQLite::OPEN_READWRITE);
    andere.exec("INSERT INTO t VALUES ('a')");

    const int vorher = v.execAndGet("PRAGMA schema_version").getInt();
    db::migrieren(v, liste);
    EXPECT_EQ(v.execAndGet("PRAGMA schema_version").getInt(), vorher + 1);

    EXPECT_NO_THROW(andere.exec("INSERT INTO t VALUES ('b')"));
    EXPECT_NO_THROW(v.exec("INSERT INTO t VALUES ('b')"));
    EXPECT_THROW(v.exec("INSERT INTO t VALUES ('c')"), SQLite::Exception);
    EXPECT_EQ(v.execAndGet("PRAGMA integrity_check").getString(), "ok");
}

// ---------------------------------------------------------------- opener

TEST(DbOeffnen, SpaltenwaechterFuegtFehlendeSpalteEinmalHinzu) {
    TempOrdner ordner;
    const std::string pfad = ordner / "zelta.db";
    { db::oeffnen(pfad); }
    {
        SQLite::Database v(pfad, SQLite::OPEN_READWRITE);
        v.exec("ALTER TABLE aufgaben DROP COLUMN wartet_bis");
        ASSERT_TRUE(spalte_lesen(v, "SELECT name FROM pragma_table_info('aufgaben') WHERE name='wartet_bis'")
                        .empty());
    }
    std::string tabelle_nach_erstem;
    {
        auto v = db::oeffnen(pfad);
        EXPECT_EQ(spalte_lesen(v, "SELECT type FROM pragma_table_info('aufgaben') WHERE name='wartet_bis'"),
                  std::vector<std::string>{"TEXT"});
        tabelle_nach_erstem = v.execAndGet("SELECT sql FROM sqlite_master WHERE name='aufgaben'").getString();
    }
    {
        auto v = db::oeffnen(pfad);
        EXPECT_EQ(v.execAndGet("SELECT sql FROM sqlite_master WHERE name='aufgaben'").getString(),
                  tabelle_nach_erstem);
        EXPECT_EQ(
            spalte_lesen(v, "SELECT count(*) FROM pragma_table_info('aufgaben') WHERE name='wartet_bis'"),
            std::vector<std::string>{"1"});
    }
}

TEST(DbOeffnen, VerbindungIstFuerDenBetriebEingestellt) {
    TempOrdner ordner;
    auto v = db::oeffnen(ordner / "zelta.db");
    EXPECT_EQ(v.execAndGet("PRAGMA journal_mode").getString(), "wal");
    EXPECT_EQ(v.execAndGet("PRAGMA foreign_keys").getInt(), 1);
    // Ten minutes only while opening; afterwards a locked database fails after 5 s.
    EXPECT_EQ(v.execAndGet("PRAGMA busy_timeout").getInt(), 5000);
}

TEST(DbOeffnen, SpeicherPfadOeffnetMitAllenMigrationen) {
    TempOrdner ordner;
    const fs::path vorher = fs::current_path();
    fs::current_path(ordner.pfad());
    std::vector<std::string> namen;
    try {
        auto v = db::oeffnen(":memory:");
        namen = stand_namen(v);
    } catch (...) {
        fs::current_path(vorher);
        throw;
    }
    fs::current_path(vorher);

    for (const auto& m : db::migrationen())
        EXPECT_TRUE(std::find(namen.begin(), namen.end(), std::string(m.name)) != namen.end()) << m.name;
    EXPECT_TRUE(std::find(namen.begin(), namen.end(), "prog_agenten_name_je_projekt") != namen.end());
    // The special name is no file name.
    EXPECT_TRUE(fs::is_empty(ordner.pfad()));
}

// ---------------------------------------------------------------- agent names per project

// A migrated database on which the one-time step has not run yet.
SQLite::Database migriert_ohne_schritt(const std::string& pfad) {
    auto v = roh_oeffnen(pfad);
    db::migrieren(v, db::migrationen());
    return v;
}

void agenten_grundlage(SQLite::Database& v) {
    const std::string zeit = "2026-01-01T00:00:00.000Z";
    for (auto [konto, email, chat] : {std::tuple{"k1", "a@x", "c1"}, std::tuple{"k2", "b@x", "c2"}}) {
        test::konto_anlegen(v, {.id = konto, .email = email, .zeit = zeit});
        test::chat_anlegen(
            v, {.id = chat, .konto = konto, .titel = "C", .erstellt_at = zeit, .geaendert_at = zeit});
    }
    v.exec("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES "
           "('p1', 'k1', 'Eins', '/x/1', '2026-01-01T00:00:00.000Z'), "
           "('p2', 'k1', 'Zwei', '/x/2', '2026-01-01T00:00:00.000Z');");
}

void agent_einfuegen(SQLite::Database& v, const std::string& id, const std::string& konto,
                     const std::string& name, const char* projekt, const char* eltern = nullptr) {
    SQLite::Statement s(
        v, "INSERT INTO agenten(id, konto_id, art, name, eltern_id, projekt_id, chat_id, erstellt_at) "
           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, '2026-01-01T00:00:00.000Z')");
    s.bind(1, id);
    s.bind(2, konto);
    s.bind(3, eltern ? "helfer" : "manager");
    s.bind(4, name);
    if (eltern)
        s.bind(5, eltern);
    if (projekt)
        s.bind(6, projekt);
    s.bind(7, konto == "k1" ? "c1" : "c2");
    s.exec();
}

TEST(DbAgentenNameJeProjekt, NamenJeProjektEindeutigUndAlleBezuegeBleiben) {
    TempOrdner ordner;
    auto v = migriert_ohne_schritt(ordner / "zelta.db");
    agenten_grundlage(v);
    agent_einfuegen(v, "m1", "k1", "Chef", "p1");
    agent_einfuegen(v, "h1", "k1", "Helfer", "p1", "m1");
    agent_einfuegen(v, "m2", "k1", "Ohne", nullptr);
    v.exec("CREATE INDEX agenten_je_chat ON agenten(chat_id);"
           "INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at) VALUES "
           "('a1', 'k1', 'm1', 'hand', 't', 'wartet', '2026-01-01T00:00:00.000Z'), "
           "('a2', 'k1', 'h1', 'manager', 't', 'wartet', '2026-01-01T00:00:00.000Z');"
           "INSERT INTO zeitplaene(id, konto_id, agent_id, name, text, art, ausdruck, erstellt_at) VALUES "
           "('z1', 'k1', 'm1', 'morgens', 't', 'taeglich', '08:00', '2026-01-01T00:00:00.000Z');");
    const auto agenten_vorher = zeilen_lesen(v, "SELECT * FROM agenten ORDER BY id");
    const auto aufgaben_vorher = zeilen_lesen(v, "SELECT * FROM aufgaben ORDER BY id");
    const auto zeitplaene_vorher = zeilen_lesen(v, "SELECT * FROM zeitplaene ORDER BY id");

    db::agenten_name_je_projekt(v);

    EXPECT_EQ(zeilen_lesen(v, "SELECT * FROM agenten ORDER BY id"), agenten_vorher);
    EXPECT_EQ(zeilen_lesen(v, "SELECT * FROM aufgaben ORDER BY id"), aufgaben_vorher);
    EXPECT_EQ(zeilen_lesen(v, "SELECT * FROM zeitplaene ORDER BY id"), zeitplaene_vorher);
    EXPECT_TRUE(tabelle_da(v, "agenten_je_chat"));
    EXPECT_TRUE(tabelle_da(v, "agenten_name_je_projekt"));
    EXPECT_FALSE(tabelle_da(v, "agenten_neu"));
    EXPECT_TRUE(db::schritt_erledigt(v, "prog_agenten_name_je_projekt"));
    EXPECT_TRUE(zeilen_lesen(v, "PRAGMA foreign_key_check").empty());

    struct Fall {
        const char* id;
        const char* konto;
        const char* name;
        const char* projekt;
        bool erlaubt;
    };
    const Fall faelle[] = {
        {"n1", "k1", "Chef", "p2", true},     // same name, other project
        {"n2", "k1", "Chef", "p1", false},    // same name, same project
        {"n3", "k1", "Ohne", nullptr, false}, // second one without a project
        {"n4", "k1", "Chef", nullptr, true},  // no project is a project of its own
        {"n5", "k2", "Ohne", nullptr, true},  // other account
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.id);
        if (f.erlaubt)
            EXPECT_NO_THROW(agent_einfuegen(v, f.id, f.konto, f.name, f.projekt));
        else
            EXPECT_THROW(agent_einfuegen(v, f.id, f.konto, f.name, f.projekt), SQLite::Exception);
    }

    // The references still act: deleting the manager takes its helper, tasks and schedules along.
    v.exec("DELETE FROM agenten WHERE id='m1'");
    EXPECT_EQ(spalte_lesen(v, "SELECT count(*) FROM agenten WHERE id='h1'"), std::vector<std::string>{"0"});
    EXPECT_EQ(spalte_lesen(v, "SELECT count(*) FROM aufgaben"), std::vector<std::string>{"0"});
    EXPECT_EQ(spalte_lesen(v, "SELECT count(*) FROM zeitplaene"), std::vector<std::string>{"0"});
}

TEST(DbAgentenNameJeProjekt, BedingungInJederSchreibweiseWirdEntfernt) {
    const char* schreibweisen[] = {
        ", UNIQUE (konto_id, name)",
        ",UNIQUE(konto_id,name)",
        ",\n    UNIQUE\t(\n konto_id ,\r\n name\f)",
    };
    for (const char* bedingung : schreibweisen) {
        SCOPED_TRACE(bedingung);
        TempOrdner ordner;
        auto v = roh_oeffnen(ordner / "a.db");
        v.exec(std::string(
                   "CREATE TABLE agenten (id TEXT PRIMARY KEY, konto_id TEXT NOT NULL, name TEXT NOT NULL, "
                   "projekt_id TEXT") +
               bedingung + ")");
        v.exec("INSERT INTO agenten VALUES ('a1', 'k1', 'Chef', 'p1')");

        db::agenten_name_je_projekt(v);

        EXPECT_NO_THROW(v.exec("INSERT INTO agenten VALUES ('a2', 'k1', 'Chef', 'p2')"));
        EXPECT_THROW(v.exec("INSERT INTO agenten VALUES ('a3', 'k1', 'Chef', 'p1')"), SQLite::Exception);
        EXPECT_EQ(spalte_lesen(v, "SELECT id FROM agenten ORDER BY id"),
                  (std::vector<std::string>{"a1", "a2"}));
        EXPECT_TRUE(db::schritt_erledigt(v, "prog_agenten_name_je_projekt"));
    }
}

TEST(DbAgentenNameJeProjekt, TabelleOhneBedingungBekommtNurIndexUndMarke) {
    TempOrdner ordner;
    auto v = roh_oeffnen(ordner / "a.db");
    v.exec("CREATE TABLE agenten (id TEXT PRIMARY KEY, konto_id TEXT NOT NULL, name TEXT NOT NULL, "
           "projekt_id TEXT);"
           "INSERT INTO agenten VALUES ('a1', 'k1', 'Chef', NULL);");
    const std::string text_vorher =
        v.execAndGet("SELECT sql FROM sqlite_master WHERE name='agenten'").getString();
    const int version_vorher = v.execAndGet("PRAGMA schema_version").getInt();

    db::agenten_name_je_projekt(v);

    EXPECT_EQ(v.execAndGet("SELECT sql FROM sqlite_master WHERE name='agenten'").getString(), text_vorher);
    EXPECT_TRUE(tabelle_da(v, "agenten_name_je_projekt"));
    EXPECT_TRUE(db::schritt_erledigt(v, "prog_agenten_name_je_projekt"));
    // The index is the only schema change.
    EXPECT_EQ(v.execAndGet("PRAGMA schema_version").getInt(), version_vorher + 1);
    EXPECT_THROW(v.exec("INSERT INTO agenten VALUES ('a2', 'k1', 'Chef', NULL)"), SQLite::Exception);
}

TEST(DbAgentenNameJeProjekt, MitMarkeGeschiehtNichts) {
    TempOrdner ordner;
    auto v = roh_oeffnen(ordner / "a.db");
    v.exec("CREATE TABLE agenten (id TEXT PRIMARY KEY, konto_id TEXT NOT NULL, name TEXT NOT NULL, "
           "projekt_id TEXT, "
           "UNIQUE (konto_id, name))");
    db::schritt_merken(v, "prog_agenten_name_je_projekt");
    const std::string text_vorher =
        v.execAndGet("SELECT sql FROM sqlite_master WHERE name='agenten'").getString();

    db::agenten_name_je_projekt(v);

    EXPECT_EQ(v.execAndGet("SELECT sql FROM sqlite_master WHERE name='agenten'").getString(), text_vorher);
    EXPECT_FALSE(tabelle_da(v, "agenten_name_je_projekt"));
}

TEST(DbAgentenNameJeProjekt, OhneTabelleKeineMarke) {
    TempOrdner ordner;
    auto v = roh_oeffnen(ordner / "a.db");
    db::agenten_name_je_projekt(v);
    EXPECT_FALSE(db::schritt_erledigt(v, "prog_agenten_name_je_projekt"));
}

TEST(DbOeffnen, FehlschlagenderSchrittWirdGemeldetUndDasOeffnenGehtWeiter) {
    TempOrdner ordner;
    const std::string pfad = ordner / "zelta.db";
    std::string text_vorher;
    {
        auto v = migriert_ohne_schritt(pfad);
        agenten_grundlage(v);
        agent_einfuegen(v, "m1", "k1", "Chef", "p1");
        // A view on the table makes the rename inside the rebuild fail.
        v.exec("CREATE VIEW agenten_namen AS SELECT name FROM agenten");
        text_vorher = v.execAndGet("SELECT sql FROM sqlite_master WHERE name='agenten'").getString();
    }

    testing::internal::CaptureStderr();
    std::optional<SQLite::Database> v;
    EXPECT_NO_THROW(v.emplace(db::oeffnen(pfad)));
    const std::string fehlerausgabe = test::ohne_chat_ordnung(testing::internal::GetCapturedStderr());
    ASSERT_TRUE(v);

    EXPECT_EQ(fehlerausgabe.rfind("agenten_name_je_projekt: ", 0), 0u) << fehlerausgabe;
    EXPECT_EQ(fehlerausgabe.find('\n'), fehlerausgabe.size() - 1) << fehlerausgabe;
    EXPECT_FALSE(db::schritt_erledigt(*v, "prog_agenten_name_je_projekt"));
    // Rolled back: the old table with its rows, nothing half-built, foreign keys in force again.
    EXPECT_EQ(v->execAndGet("SELECT sql FROM sqlite_master WHERE name='agenten'").getString(), text_vorher);
    EXPECT_FALSE(tabelle_da(*v, "agenten_neu"));
    EXPECT_EQ(spalte_lesen(*v, "SELECT id FROM agenten"), std::vector<std::string>{"m1"});
    EXPECT_THROW(agent_einfuegen(*v, "x", "k1", "Fremd", "gibt_es_nicht"), SQLite::Exception);
}

// ---------------------------------------------------------------- collected tasks

TEST(DbMigration, GesammeltBehaeltGespeicherteAufgabenUndNimmtDenNeuenZustand) {
    TempOrdner ordner;
    const std::string pfad = ordner / "zelta.db";
    const auto alle = db::migrationen();
    const auto stelle = std::find_if(
        alle.begin(), alle.end(), [](const db::Migration& m) { return m.name == "186_aufgaben_gesammelt"; });
    ASSERT_NE(stelle, alle.end());
    std::vector<std::string> vorher;
    {
        auto v = roh_oeffnen(pfad);
        db::migrieren(v, std::span(alle.begin(), stelle));
        agenten_grundlage(v);
        agent_einfuegen(v, "m1", "k1", "Chef", "p1");
        v.exec("INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at, versuche) "
               "VALUES ('a1', 'k1', 'm1', 'hand', 'eins', 'wartet', '2026-01-01T00:00:00.000Z', 2), "
               "('a2', 'k1', 'm1', 'os-waechter', 'zwei', 'fertig', '2026-01-02T00:00:00.000Z', 0)");
        EXPECT_THROW(v.exec("UPDATE aufgaben SET zustand = 'gesammelt' WHERE id = 'a1'"), SQLite::Exception);
        vorher = zeilen_lesen(v, "SELECT rowid, * FROM aufgaben ORDER BY id");
        db::migrieren(v, alle);
    }
    // A fresh connection reads the edited table text.
    SQLite::Database v(pfad, SQLite::OPEN_READWRITE);
    auto nachher = zeilen_lesen(v, "SELECT rowid, * FROM aufgaben ORDER BY id");
    ASSERT_EQ(nachher.size(), vorher.size());
    for (size_t i = 0; i < nachher.size(); ++i) {
        EXPECT_EQ(nachher[i], vorher[i] + "|<NULL>") << "the old row with the new empty column wahl";
    }
    v.exec("UPDATE aufgaben SET zustand = 'gesammelt', wahl = 'ja' WHERE id = 'a1'");
    EXPECT_EQ(spalte_lesen(v, "SELECT zustand || wahl FROM aufgaben WHERE id = 'a1'"),
              std::vector<std::string>{"gesammeltja"});
    EXPECT_THROW(v.exec("UPDATE aufgaben SET zustand = 'irgendwas' WHERE id = 'a1'"), SQLite::Exception);
    EXPECT_EQ(spalte_lesen(v, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// The commit mark lets a reader keep a value while nothing was committed: it must change with every
// commit, of this connection or of another one (a command-line process), and with nothing else.
TEST(DbStandMarke, AendertSichMitJedemCommitUndSonstNicht) {
    TempOrdner t;
    db::Datenbank datenbank(db::oeffnen(t / "zelta.db"));
    auto vorher = datenbank.stand_marke();
    ASSERT_TRUE(vorher);
    // Reads, here and elsewhere, leave it as it is.
    datenbank.sperren()->execAndGet("SELECT count(*) FROM konten");
    EXPECT_EQ(test::sql_wert(t / "zelta.db", "SELECT count(*) FROM konten"), "0");
    EXPECT_EQ(datenbank.stand_marke(), vorher);

    struct Fall {
        const char* name;
        std::function<void()> schreiben;
    };
    const Fall faelle[] = {
        {"eigene Verbindung",
         [&] { db::einstellung_setzen(datenbank.sperren().verbindung(), "registrieren", "offen"); }},
        {"andere Verbindung",
         [&] {
             test::sql_ausfuehren(t / "zelta.db",
                                  "UPDATE einstellungen SET wert='zu' WHERE schluessel='registrieren'");
         }},
        {"nach einem Checkpoint",
         [&] {
             datenbank.sperren()->exec("PRAGMA wal_checkpoint(TRUNCATE)");
             test::sql_ausfuehren(t / "zelta.db",
                                  "UPDATE einstellungen SET wert='auf' WHERE schluessel='registrieren'");
         }},
    };
    for (const auto& fall : faelle) {
        SCOPED_TRACE(fall.name);
        auto alt = datenbank.stand_marke();
        fall.schreiben();
        auto neu = datenbank.stand_marke();
        ASSERT_TRUE(neu);
        EXPECT_NE(neu, alt);
        EXPECT_EQ(datenbank.stand_marke(), neu);
    }
    // A database without a write-ahead log has no mark: readers always ask it.
    EXPECT_FALSE(db::Datenbank(SQLite::Database(":memory:", SQLite::OPEN_READWRITE)).stand_marke());
}

// Commits do not sync under the mutex; a hold that committed returns only once the log has been
// flushed past its commit, and one flush serves every holder waiting at that moment.
TEST(DbGruppenCommit, SchreibenderHaltEndetErstNachDemFlush) {
    TempOrdner t;
    db::Datenbank datenbank(db::oeffnen(t / "zelta.db"));
    EXPECT_EQ(datenbank.sperren()->execAndGet("PRAGMA synchronous").getInt(), 1);
    datenbank.sperren()->exec("CREATE TABLE proben (n INTEGER)");
    ASSERT_EQ(datenbank.commits_gesichert(), datenbank.commits_gezaehlt());
    ASSERT_GE(datenbank.flushes(), 1u);

    struct Fall {
        const char* name;
        std::function<void(SQLite::Database&)> arbeit;
        bool commit;
    };
    const Fall faelle[] = {
        {"nur lesen", [](SQLite::Database& v) { v.execAndGet("SELECT count(*) FROM proben"); }, false},
        {"Einzelbefehl", [](SQLite::Database& v) { v.exec("INSERT INTO proben VALUES (1)"); }, true},
        {"Transaktion",
         [](SQLite::Database& v) {
             db::Transaktion tr(v);
             v.exec("INSERT INTO proben VALUES (2)");
             v.exec("INSERT INTO proben VALUES (3)");
             tr.commit();
         },
         true},
        {"zurueckgerollt",
         [](SQLite::Database& v) {
             db::Transaktion tr(v);
             v.exec("INSERT INTO proben VALUES (4)");
         },
         false},
        {"Aenderung ohne Zeile", [](SQLite::Database& v) { v.exec("UPDATE proben SET n=0 WHERE n<0"); },
         false},
    };
    for (const auto& fall : faelle) {
        SCOPED_TRACE(fall.name);
        const uint64_t commits = datenbank.commits_gezaehlt(), flushes = datenbank.flushes();
        fall.arbeit(datenbank.sperren().verbindung());
        EXPECT_EQ(datenbank.commits_gezaehlt(), commits + (fall.commit ? 1 : 0));
        EXPECT_EQ(datenbank.flushes(), flushes + (fall.commit ? 1 : 0));
        EXPECT_EQ(datenbank.commits_gesichert(), datenbank.commits_gezaehlt());
    }

    // A hold that need not wait leaves its commit to the next flush.
    const uint64_t flushes = datenbank.flushes();
    {
        auto db = datenbank.sperren();
        db.ohne_warten();
        db->exec("INSERT INTO proben VALUES (5)");
    }
    EXPECT_EQ(datenbank.flushes(), flushes);
    EXPECT_EQ(datenbank.commits_gesichert() + 1, datenbank.commits_gezaehlt());
    datenbank.sperren()->exec("INSERT INTO proben VALUES (6)");
    EXPECT_EQ(datenbank.commits_gesichert(), datenbank.commits_gezaehlt());
    EXPECT_EQ(test::sql_wert(t / "zelta.db", "SELECT group_concat(n) FROM proben"), "1,2,3,5,6");

    // A hold flushed later returns before its flush; the wait makes it durable, and so does a later
    // waiting hold's flush, which covers every commit before it.
    db::Datenbank::Sicherung sicherung;
    const uint64_t flushes_vorher = datenbank.flushes();
    {
        auto db = datenbank.sperren();
        db.spaeter_sichern(sicherung);
        db->exec("INSERT INTO proben VALUES (7)");
    }
    const uint64_t meine = datenbank.commits_gezaehlt();
    EXPECT_LT(datenbank.commits_gesichert(), meine);
    EXPECT_EQ(datenbank.flushes(), flushes_vorher);
    sicherung.warten();
    EXPECT_EQ(datenbank.commits_gesichert(), datenbank.commits_gezaehlt());
    EXPECT_EQ(datenbank.flushes(), flushes_vorher + 1);
    {
        db::Datenbank::Sicherung vergessen;
        {
            auto db = datenbank.sperren();
            db.spaeter_sichern(vergessen);
            db->exec("INSERT INTO proben VALUES (8)");
        }
        EXPECT_LT(datenbank.commits_gesichert(), datenbank.commits_gezaehlt());
    }
    // Not waited for, it is flushed when it ends.
    EXPECT_EQ(datenbank.commits_gesichert(), datenbank.commits_gezaehlt());
    datenbank.sperren()->exec("DELETE FROM proben WHERE n=8");
    // A hold that committed nothing leaves nothing to wait for.
    db::Datenbank::Sicherung leer;
    {
        auto db = datenbank.sperren();
        db.spaeter_sichern(leer);
        db->execAndGet("SELECT count(*) FROM proben");
    }
    EXPECT_EQ(datenbank.commits_gezaehlt(), meine + 2);
    leer.warten();
    EXPECT_EQ(test::sql_wert(t / "zelta.db", "SELECT group_concat(n) FROM proben"), "1,2,3,5,6,7");

    // Without a log of its own nothing is counted or waited for: commits sync themselves.
    db::Datenbank ohne_log(SQLite::Database(":memory:", SQLite::OPEN_READWRITE));
    ohne_log.sperren()->exec("CREATE TABLE x (n INTEGER); INSERT INTO x VALUES (1)");
    EXPECT_EQ(ohne_log.commits_gezaehlt(), 0u);
    EXPECT_EQ(ohne_log.flushes(), 0u);
}

// Many writers at once: each hold returns with its own commit durable (its number is known under
// the mutex, since numbers are given out there in commit order), and no commit is lost.
TEST(DbGruppenCommit, GleichzeitigeSchreiberWartenJeAufIhrenEigenenCommit) {
    TempOrdner t;
    db::Datenbank datenbank(db::oeffnen(t / "zelta.db"));
    datenbank.sperren()->exec("CREATE TABLE proben (faden INTEGER, n INTEGER)");
    constexpr int FAEDEN = 8, JE = 40;
    const uint64_t commits_vorher = datenbank.commits_gezaehlt(), flushes_vorher = datenbank.flushes();
    std::atomic<int> zu_frueh{0};
    std::vector<std::thread> faeden;
    for (int f = 0; f < FAEDEN; ++f)
        faeden.emplace_back([&, f] {
            for (int i = 0; i < JE; ++i) {
                uint64_t meine = 0;
                {
                    auto db = datenbank.sperren();
                    auto& s = db.sql("INSERT INTO proben VALUES (?1, ?2)");
                    s.bind(1, f);
                    s.bind(2, i);
                    s.exec();
                    meine = datenbank.commits_gezaehlt() + 1;
                }
                if (datenbank.commits_gesichert() < meine)
                    ++zu_frueh;
            }
        });
    for (auto& f : faeden)
        f.join();
    EXPECT_EQ(zu_frueh.load(), 0);
    EXPECT_EQ(datenbank.commits_gezaehlt() - commits_vorher, uint64_t{FAEDEN * JE});
    EXPECT_EQ(datenbank.commits_gesichert(), datenbank.commits_gezaehlt());
    EXPECT_LE(datenbank.flushes() - flushes_vorher, uint64_t{FAEDEN * JE});
    EXPECT_EQ(test::sql_wert(t / "zelta.db", "SELECT count(DISTINCT faden || '/' || n) FROM proben"),
              std::to_string(FAEDEN * JE));
}

TEST(DbVorrang, FreigabeGehtAnKurzeHalteDannAnDieAeltesteArbeit) {
    using Uhr = std::chrono::steady_clock;
    const Uhr::time_point t0 = Uhr::now();
    db::VorrangMutex m;
    m.lock();
    // The waiters arrive in this order; the release order must not follow it.
    struct Wer {
        std::string name;
        std::optional<Uhr::duration> seit;
    };
    const std::vector<Wer> reihe = {{"spaet", std::chrono::seconds(3)},
                                    {"frueh", std::chrono::seconds(1)},
                                    {"kurz1", std::nullopt},
                                    {"mitte", std::chrono::seconds(2)},
                                    {"kurz2", std::nullopt},
                                    {"frueh_zweiter", std::chrono::seconds(1)}};
    std::mutex liste_m;
    std::vector<std::string> folge;
    std::vector<std::thread> faeden;
    for (size_t i = 0; i < reihe.size(); ++i) {
        faeden.emplace_back([&, i] {
            std::optional<db::Vorrang> v;
            if (reihe[i].seit)
                v.emplace(t0 + *reihe[i].seit);
            m.lock();
            {
                std::lock_guard g(liste_m);
                folge.push_back(reihe[i].name);
            }
            m.unlock();
        });
        ASSERT_TRUE(test::warten_bis([&] { return m.wartend() == i + 1; }));
    }
    // try_lock does not jump the queue while the lock is handed on.
    EXPECT_FALSE(m.try_lock());
    m.unlock();
    for (auto& f : faeden)
        f.join();
    EXPECT_EQ(folge,
              (std::vector<std::string>{"kurz1", "kurz2", "frueh", "frueh_zweiter", "mitte", "spaet"}));
    EXPECT_EQ(m.wartend(), 0u);
    ASSERT_TRUE(m.try_lock());
    m.unlock();
}

TEST(DbVorrang, MarkenSchachtelnUndGeltenJeThread) {
    using Uhr = std::chrono::steady_clock;
    const Uhr::time_point t0 = Uhr::now();
    EXPECT_FALSE(db::Vorrang::aktuell());
    {
        db::Vorrang aussen(t0);
        {
            // A later inner start keeps the outer one; an earlier one counts while it lasts.
            db::Vorrang spaeter(t0 + std::chrono::seconds(5));
            EXPECT_EQ(db::Vorrang::aktuell(), t0);
            {
                db::Vorrang frueher(t0 - std::chrono::seconds(5));
                EXPECT_EQ(db::Vorrang::aktuell(), t0 - std::chrono::seconds(5));
            }
            EXPECT_EQ(db::Vorrang::aktuell(), t0);
        }
        std::optional<Uhr::time_point> anderer = t0;
        std::thread([&] { anderer = db::Vorrang::aktuell(); }).join();
        EXPECT_FALSE(anderer);
        EXPECT_EQ(db::Vorrang::aktuell(), t0);
    }
    EXPECT_FALSE(db::Vorrang::aktuell());
}

TEST(DbVorrang, GegenseitigerAusschlussUnterLast) {
    // Marked and unmarked holders, some by try_lock, on one counter that is not atomic. Now and then
    // a hold outlasts the spin of the waiter woken ahead of it, which then sleeps again.
    db::VorrangMutex m;
    int64_t zaehler = 0;
    constexpr int FAEDEN = 8, JE = 3000;
    std::vector<std::thread> faeden;
    for (int f = 0; f < FAEDEN; ++f)
        faeden.emplace_back([&, f] {
            std::optional<db::Vorrang> v;
            if (f % 2)
                v.emplace(std::chrono::steady_clock::now() - std::chrono::milliseconds(f));
            for (int i = 0; i < JE; ++i) {
                if (i % 5 != 0 || !m.try_lock())
                    m.lock();
                const int64_t alt = zaehler;
                if (i % 97 == 0)
                    std::this_thread::yield();
                if (i % 600 == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(3));
                zaehler = alt + 1;
                m.unlock();
            }
        });
    for (auto& f : faeden)
        f.join();
    EXPECT_EQ(zaehler, int64_t(FAEDEN) * JE);
    EXPECT_EQ(m.wartend(), 0u);
}

} // namespace

// Helpers that take a plain connection share the hold's statement cache only where that is safe:
// on the Datenbank's own connection, on the thread that holds it, during the hold, and not while the
// cached statement of that text is still out.
TEST(DbAnweisung, AusDemCacheNurUnterDemEigenenHalt) {
    TempOrdner t;
    db::Datenbank datenbank(db::oeffnen(t / "zelta.db"));
    db::Datenbank zweite(SQLite::Database(":memory:", SQLite::OPEN_READWRITE));
    SQLite::Database andere(t / "zelta.db", SQLite::OPEN_READWRITE);
    SQLite::Database* eigene = nullptr;
    SQLite::Database* der_zweiten = nullptr;
    {
        auto s = datenbank.sperren();
        eigene = &s.verbindung();
    }
    {
        auto s = zweite.sperren();
        der_zweiten = &s.verbindung();
    }
    const std::string text = "SELECT ?1";
    auto cache = [&](SQLite::Database& v) { return db::Anweisung(v, text).aus_dem_cache(); };

    EXPECT_FALSE(cache(*eigene)) << "ohne Halt";
    SQLite::Statement* gecacht = nullptr;
    {
        auto s = datenbank.sperren();
        struct Fall {
            const char* name;
            SQLite::Database* verbindung;
            bool erwartet;
        } faelle[] = {{"eigene Verbindung", eigene, true},
                      {"zweite Verbindung derselben Datei", &andere, false},
                      {"Verbindung einer nicht gehaltenen Datenbank", der_zweiten, false}};
        for (const auto& f : faelle)
            EXPECT_EQ(cache(*f.verbindung), f.erwartet) << f.name;
        bool anderer_faden = true;
        std::thread([&] { anderer_faden = cache(*eigene); }).join();
        EXPECT_FALSE(anderer_faden) << "anderer Thread während des Halts";

        db::Anweisung erste(*eigene, text);
        gecacht = &*erste;
    }
    EXPECT_FALSE(cache(*eigene)) << "nach dem Halt";
    {
        auto s = datenbank.sperren();
        db::Anweisung wieder(*eigene, text);
        EXPECT_TRUE(wieder.aus_dem_cache());
        EXPECT_EQ(&*wieder, gecacht) << "einmal vorbereitet je Verbindung";
    }
}

// The same text asked again while the first is still being stepped gets a statement of its own,
// so neither the outer rows nor its bindings are lost; and a use that ends keeps no read snapshot.
TEST(DbAnweisung, VerschachtelteGleicheAbfrageStoertDieAeussereNicht) {
    TempOrdner t;
    db::Datenbank datenbank(db::oeffnen(t / "zelta.db"));
    SQLite::Database andere(t / "zelta.db", SQLite::OPEN_READWRITE);
    {
        auto s = datenbank.sperren();
        s->exec("CREATE TABLE t(k TEXT); INSERT INTO t VALUES ('a'), ('b'), ('c')");
    }
    const std::string alle = "SELECT k FROM t WHERE k>=?1 ORDER BY k";
    auto innen = [&](SQLite::Database& v, const std::string& ab) {
        db::Anweisung a(v, alle);
        a->bind(1, ab);
        std::string zeilen;
        while (a->executeStep())
            zeilen += a->getColumn(0).getString();
        return std::pair{zeilen, a.aus_dem_cache()};
    };
    auto s = datenbank.sperren();
    auto& v = s.verbindung();
    for (bool ueber_sql : {false, true}) {
        std::optional<db::Anweisung> eigen;
        SQLite::Statement* aussen = nullptr;
        if (ueber_sql) {
            aussen = &s.sql(alle);
        } else {
            eigen.emplace(v, alle);
            aussen = &**eigen;
        }
        aussen->bind(1, "a");
        std::string gesehen;
        std::vector<std::string> innere;
        // Bounded, since an outer statement reset by the inner use would start over for ever.
        while (gesehen.size() < 10 && aussen->executeStep()) {
            gesehen += aussen->getColumn(0).getString();
            auto [zeilen, gecacht] = innen(v, "b");
            EXPECT_FALSE(gecacht) << "der gleiche Text ist noch draußen";
            innere.push_back(zeilen);
        }
        EXPECT_EQ(gesehen, "abc") << (ueber_sql ? "Sperre::sql" : "Anweisung");
        EXPECT_EQ(innere, (std::vector<std::string>{"bc", "bc", "bc"}));
        EXPECT_TRUE(db::Anweisung(v, "SELECT 1").aus_dem_cache()) << "ein anderer Text schon";
    }

    // One row of three read, then the use ends: a row committed meanwhile elsewhere is seen by the
    // next use in the same hold, which a statement left open on its old snapshot would hide.
    {
        db::Anweisung erste(v, "SELECT count(*) FROM t WHERE k<>?1");
        erste->bind(1, "");
        ASSERT_TRUE(erste->executeStep());
        EXPECT_EQ(erste->getColumn(0).getInt(), 3);
    }
    andere.exec("INSERT INTO t VALUES ('d')");
    db::Anweisung zweite(v, "SELECT count(*) FROM t WHERE k>?1");
    EXPECT_TRUE(zweite.aus_dem_cache());
    zweite->bind(1, "");
    ASSERT_TRUE(zweite->executeStep());
    EXPECT_EQ(zweite->getColumn(0).getInt(), 4);
}

namespace {
std::string werte(db::Datenbank::Sperre& s) {
    std::string aus;
    auto& abfrage = s.sql("SELECT k FROM t ORDER BY k");
    while (abfrage.executeStep())
        aus += abfrage.getColumn(0).getString();
    return aus;
}
} // namespace

// Read holds beside the writer: each on a connection of its own with one snapshot for the whole
// hold, while another read and the writer are held; a commit is seen by every read hold begun after
// it; writing through a read hold fails; a database without a log of its own reads on the writer.
TEST(DbLesen, LeseHalteNebeneinanderUndNebenDemSchreiber) {
    TempOrdner t;
    db::Datenbank datenbank(db::oeffnen(t / "zelta.db"));
    {
        auto s = datenbank.sperren();
        s->exec("CREATE TABLE t(k TEXT); INSERT INTO t VALUES ('a')");
    }
    auto erste = datenbank.lesen();
    ASSERT_TRUE(erste.lesend());
    EXPECT_EQ(werte(erste), "a");
    {
        // The writer in a transaction not yet committed: no read waits for it, none sees its row.
        auto schreiber = datenbank.sperren();
        schreiber->exec("BEGIN IMMEDIATE; INSERT INTO t VALUES ('b')");
        auto zweite = std::async(std::launch::async, [&] {
            auto s = datenbank.lesen();
            return std::pair{werte(s), &s.verbindung()};
        });
        bool rechtzeitig = zweite.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        schreiber->exec("COMMIT");
        ASSERT_TRUE(rechtzeitig) << "ein Lesehalt wartet auf den anderen oder auf den Schreiber";
        auto [gelesen, verbindung] = zweite.get();
        EXPECT_EQ(gelesen, "a");
        EXPECT_NE(verbindung, &erste.verbindung());
        EXPECT_NE(verbindung, &schreiber.verbindung());
    }
    EXPECT_EQ(werte(erste), "a") << "ein Halt liest einen Stand";
    {
        auto danach = datenbank.lesen();
        EXPECT_EQ(werte(danach), "ab") << "der Commit vor dem Halt ist zu sehen";
        EXPECT_THROW(danach->exec("INSERT INTO t VALUES ('c')"), SQLite::Exception);
    }
    {
        auto wieder = datenbank.lesen();
        EXPECT_EQ(werte(wieder), "ab") << "die Verbindung nach dem Fehler liest weiter";
    }

    db::Datenbank im_speicher(SQLite::Database(":memory:", SQLite::OPEN_READWRITE));
    auto s = im_speicher.lesen();
    EXPECT_FALSE(s.lesend());
    s->exec("CREATE TABLE t(k TEXT)");
}
