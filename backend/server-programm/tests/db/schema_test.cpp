// Independent check of the database schema: a fresh file is opened through db::oeffnen and what
// SQLite reports about it (columns, named indexes, views, triggers, applied migrations) is compared
// with the expected schema kept in tests/daten/schema_erwartet.json. That file is kept apart from the
// migrations and never generated from them, so a migration that drifts (a column in the wrong place,
// a lost DEFAULT, a unique index without its WHERE) fails here instead of in production data.
#include "db/db.hpp"
#include "test_hilfen.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef ZELTA_TESTDATEN
#error "ZELTA_TESTDATEN must name the folder tests/daten"
#endif

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using test::TempOrdner;

json erwartet_lesen() {
    std::ifstream ein(ZELTA_TESTDATEN "/schema_erwartet.json");
    if (!ein) {
        throw std::runtime_error("schema_erwartet.json not readable");
    }
    return json::parse(ein);
}

std::vector<std::string> migrationsliste_lesen() {
    std::ifstream ein(ZELTA_TESTDATEN "/../../src/db/migrationen/reihenfolge.txt");
    if (!ein) {
        throw std::runtime_error("reihenfolge.txt not readable");
    }
    std::vector<std::string> namen;
    std::string zeile;
    while (std::getline(ein, zeile)) {
        while (!zeile.empty() && (zeile.back() == '\r' || zeile.back() == ' ')) {
            zeile.pop_back();
        }
        if (!zeile.empty()) {
            namen.push_back(zeile);
        }
    }
    return namen;
}

json text_oder_null(const SQLite::Column& spalte) {
    return spalte.isNull() ? json(nullptr) : json(spalte.getString());
}

// The columns of a table or view as pragma_table_info reports them, in the fixture's shape.
json spalten_lesen(SQLite::Database& db, const std::string& tabelle) {
    SQLite::Statement q(db, R"(SELECT name, type, "notnull", dflt_value, pk FROM pragma_table_info(?))");
    q.bind(1, tabelle);
    json spalten = json::array();
    while (q.executeStep()) {
        spalten.push_back({{"name", q.getColumn(0).getString()},
                           {"typ", q.getColumn(1).getString()},
                           {"notnull", q.getColumn(2).getInt()},
                           {"vorgabe", text_oder_null(q.getColumn(3))},
                           {"pk", q.getColumn(4).getInt()}});
    }
    return spalten;
}

std::set<std::string> namen_lesen(SQLite::Database& db, const std::string& sql) {
    SQLite::Statement q(db, sql);
    std::set<std::string> namen;
    while (q.executeStep()) {
        namen.insert(q.getColumn(0).getString());
    }
    return namen;
}

// One line per table whose columns differ: the first differing position, counted from 1.
std::vector<std::string> spalten_abweichungen(SQLite::Database& db, const json& tabellen) {
    std::vector<std::string> abw;
    for (const auto& [tabelle, soll] : tabellen.items()) {
        const json ist = spalten_lesen(db, tabelle);
        if (ist.empty()) {
            abw.push_back(tabelle + ": table missing");
            continue;
        }
        const size_t n = std::max(ist.size(), soll.size());
        for (size_t i = 0; i < n; ++i) {
            const json a = i < ist.size() ? ist[i] : json(nullptr);
            const json b = i < soll.size() ? soll[i] : json(nullptr);
            if (a != b) {
                abw.push_back(tabelle + " column " + std::to_string(i + 1) + ": expected " + b.dump() +
                              ", found " + a.dump());
                break;
            }
        }
    }
    return abw;
}

std::vector<std::string> index_abweichungen(SQLite::Database& db, const json& indizes) {
    std::vector<std::string> abw;
    for (const auto& [name, soll] : indizes.items()) {
        const std::string tabelle = soll.at("tabelle");
        SQLite::Statement liste(db, R"(SELECT "unique", partial FROM pragma_index_list(?) WHERE name = ?)");
        liste.bind(1, tabelle);
        liste.bind(2, name);
        if (!liste.executeStep()) {
            abw.push_back("index " + name + " missing on " + tabelle);
            continue;
        }
        // Expression parts of an index (COALESCE(projekt_id, '')) have no column name: null.
        SQLite::Statement teile(db, "SELECT name FROM pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno");
        teile.bind(1, name);
        json spalten = json::array();
        while (teile.executeStep()) {
            spalten.push_back(text_oder_null(teile.getColumn(0)));
        }
        const json ist = {{"tabelle", tabelle},
                          {"eindeutig", liste.getColumn(0).getInt()},
                          {"teilweise", liste.getColumn(1).getInt()},
                          {"spalten", spalten}};
        if (ist != soll) {
            abw.push_back("index " + name + ": expected " + soll.dump() + ", found " + ist.dump());
        }
    }
    // Every named index belongs in the fixture; automatic ones of PRIMARY KEY/UNIQUE carry no SQL.
    for (const auto& name :
         namen_lesen(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL")) {
        if (!indizes.contains(name)) {
            abw.push_back("index " + name + " not expected");
        }
    }
    return abw;
}

std::string zeilen(const std::vector<std::string>& abw) {
    std::string text;
    for (const auto& zeile : abw) {
        text += "\n  " + zeile;
    }
    return text;
}

// Entries of one set missing from the other, one line each: "- x" only in soll, "+ x" only in ist.
std::vector<std::string> mengen_unterschied(const std::set<std::string>& soll,
                                            const std::set<std::string>& ist) {
    std::vector<std::string> abw;
    for (const auto& x : soll) {
        if (!ist.contains(x)) {
            abw.push_back("- " + x);
        }
    }
    for (const auto& x : ist) {
        if (!soll.contains(x)) {
            abw.push_back("+ " + x);
        }
    }
    return abw;
}

// Everything a second opening could change: the stored schema texts and the applied steps.
std::set<std::string> schemabild(SQLite::Database& db) {
    std::set<std::string> bild;
    SQLite::Statement schema(db,
                             "SELECT type || ' ' || name || ' on ' || tbl_name || ': ' || COALESCE(sql, '') "
                             "FROM sqlite_master");
    while (schema.executeStep()) {
        bild.insert(schema.getColumn(0).getString());
    }
    SQLite::Statement stand(db, "SELECT 'schema_stand ' || name || ' at ' || at FROM schema_stand");
    while (stand.executeStep()) {
        bild.insert(stand.getColumn(0).getString());
    }
    return bild;
}

TEST(DbSchema, NeueDateiHatDasErwarteteSchema) {
    const json erwartet = erwartet_lesen();
    const TempOrdner ordner;
    SQLite::Database db = db::oeffnen((ordner / "zelta.db"));

    const auto spalten = spalten_abweichungen(db, erwartet.at("tabellen"));
    EXPECT_TRUE(spalten.empty()) << spalten.size() << " table(s) differ:" << zeilen(spalten);

    std::vector<std::string> fremd;
    for (const auto& name : namen_lesen(db, "SELECT name FROM sqlite_master WHERE type = 'table' "
                                            "AND name NOT LIKE 'sqlite_%' AND name <> 'schema_stand'")) {
        if (!erwartet.at("tabellen").contains(name)) {
            fremd.push_back(name);
        }
    }
    EXPECT_TRUE(fremd.empty()) << "tables not expected:" << zeilen(fremd);

    const auto indizes = index_abweichungen(db, erwartet.at("indizes"));
    EXPECT_TRUE(indizes.empty()) << zeilen(indizes);

    const auto sichten = namen_lesen(db, "SELECT name FROM sqlite_master WHERE type = 'view'");
    for (const auto& sicht : erwartet.at("sichten")) {
        const std::string name = sicht.get<std::string>();
        if (!sichten.contains(name)) {
            ADD_FAILURE() << "view " << name << " missing";
            continue;
        }
        json ist = json::array();
        for (const auto& spalte : spalten_lesen(db, name)) {
            ist.push_back(spalte.at("name"));
        }
        EXPECT_EQ(ist, erwartet.at("sichten_spalten").at(name)) << "columns of view " << name;
    }
    const auto trigger = namen_lesen(db, "SELECT name FROM sqlite_master WHERE type = 'trigger'");
    for (const auto& t : erwartet.at("trigger")) {
        EXPECT_TRUE(trigger.contains(t.get<std::string>())) << "trigger " << t << " missing";
    }

    // One-time steps keep their markers in schema_stand too; their names never start with
    // three digits and an underscore, so the migration rows are exactly the run list.
    const auto liste = migrationsliste_lesen();
    const std::set<std::string> soll(liste.begin(), liste.end());
    ASSERT_EQ(liste.size(), 110u);
    ASSERT_EQ(soll.size(), liste.size()) << "reihenfolge.txt names a migration twice";
    const auto ist = namen_lesen(db, "SELECT name FROM schema_stand WHERE name GLOB '[0-9][0-9][0-9]_*'");
    const auto stand = mengen_unterschied(soll, ist);
    EXPECT_TRUE(stand.empty()) << "migrations in schema_stand (- missing, + not in the list):"
                               << zeilen(stand);
    SQLite::Statement falsche_zeit(
        db, "SELECT count(*) FROM schema_stand WHERE at NOT GLOB "
            "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z'");
    ASSERT_TRUE(falsche_zeit.executeStep());
    EXPECT_EQ(falsche_zeit.getColumn(0).getInt(), 0) << "schema_stand.at not in UTC millisecond form";
}

TEST(DbSchema, ZweiterStartAendertNichts) {
    const TempOrdner ordner;
    const std::string pfad = (ordner / "zelta.db");
    std::set<std::string> vorher;
    {
        SQLite::Database db = db::oeffnen(pfad);
        vorher = schemabild(db);
    }
    ASSERT_FALSE(vorher.empty());
    SQLite::Database db = db::oeffnen(pfad);
    const auto abw = mengen_unterschied(vorher, schemabild(db));
    EXPECT_TRUE(abw.empty()) << "the second opening changed (- gone, + new):" << zeilen(abw);
}

} // namespace
