// Project access grants: the operations the agent tools call, and the list and revoke routes through
// the real server on loopback.
#include "db/db.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"
#include "zugang/zugriff.hpp"

#include <ctime>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

void projekte_anlegen(SQLite::Database& db) {
    test::konto_anlegen(db, {.id = "a", .rolle = "staff", .email_bestaetigt_at = "t"});
    test::konto_anlegen(db, {.id = "b", .email_bestaetigt_at = "t"});
    db.exec("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES "
            "('p1', 'a', 'Web', 'web', 't'), ('p2', 'a', 'Daten', '/daten/', 't'), "
            "('p3', 'a', 'Leer', '/', 't'), ('q1', 'b', 'Fremd', 'fremd', 't')");
}

class ZugriffOps : public test::DatenbankTest {
  protected:
    db::Datenbank::Sperre sperre = datenbank->sperren();
    SQLite::Database& v() { return sperre.verbindung(); }
    void SetUp() override { projekte_anlegen(v()); }
};

TEST_F(ZugriffOps, ErteilenPruefenErsetzenEntziehen) {
    const int64_t t = 1738311300; // 2025-01-31T08:15:00Z
    struct Fall {
        std::string von, auf, recht;
        int64_t stunden;
        std::string text;
    };
    for (const auto& f : std::vector<Fall>{
             {"Web", "Daten", "Lesen", 1,
              "recht muss „lesen“ oder „schreiben“ sein. / recht must be lesen or schreiben."},
             {"Web", "Daten", "lesen", 0, "stunden: 1 bis 24. / hours: 1 to 24."},
             {"Web", "Daten", "lesen", 25, "stunden: 1 bis 24. / hours: 1 to 24."},
             {" Nix ", "Daten", "lesen", 1,
              "Projekt „ Nix “ gibt es nicht. / Project „ Nix “ does not exist."},
             {"Web", "Fremd", "lesen", 1, "Projekt „Fremd“ gibt es nicht. / Project „Fremd“ does not exist."},
             {"Web", "p1", "lesen", 1,
              "Das Projekt hat auf sich selbst ohnehin Zugriff. / A project always has access to itself."},
             {"Web", "Leer", "lesen", 1,
              "Projekt „Leer“ hat keinen Ordner. / Project „Leer“ has no folder."}}) {
        auto e = zugriff::freigabe_erteilen(v(), "a", f.von, f.auf, f.recht, f.stunden, t);
        EXPECT_FALSE(e.ok) << f.text;
        EXPECT_EQ(e.text, f.text);
    }
    EXPECT_EQ(v().execAndGet("SELECT count(*) FROM zugriff_freigaben").getInt(), 0);

    auto e = zugriff::freigabe_erteilen(v(), "a", " web ", "DATEN", "lesen", 1, t);
    EXPECT_TRUE(e.ok);
    EXPECT_EQ(e.text, "Web darf 1 h lang auf Daten zugreifen (lesen). Ordner des Projekts: daten");
    // A second grant of the pair replaces the first at once.
    EXPECT_TRUE(zugriff::freigabe_erteilen(v(), "a", "p1", "p2", "schreiben", 2, t).ok);
    auto liste = zugriff::aktive_freigaben(v(), "a", "p1", t);
    ASSERT_EQ(liste.size(), 1u);
    EXPECT_EQ(liste[0].recht, "schreiben");
    EXPECT_EQ(v().execAndGet("SELECT count(*) FROM zugriff_freigaben WHERE entzogen_at IS NOT NULL").getInt(),
              1);
    // Listed until its end, not at its end second.
    EXPECT_EQ(zugriff::aktive_freigaben(v(), "a", "p1", t + 7199).size(), 1u);
    EXPECT_EQ(zugriff::aktive_freigaben(v(), "a", "p1", t + 7200).size(), 0u);
    EXPECT_EQ(zugriff::aktive_freigaben(v(), "b", "p1", t).size(), 0u);

    auto eintrag = zugriff::freigabe_json({"i", "p2", "Daten", "daten", "lesen", t});
    EXPECT_EQ(eintrag, json({{"id", "i"},
                             {"auf_projekt", "p2"},
                             {"name", "Daten"},
                             {"recht", "lesen"},
                             {"bis_at", t},
                             {"bis", "2025-01-31T08:15:00+00:00"}}));
    EXPECT_EQ(zugriff::freigabe_json({"i", "p2", "D", "d", "lesen", INT64_MAX})["bis"], nullptr);

    EXPECT_EQ(zugriff::freigabe_entziehen(v(), "a", "Web", "Daten").text,
              "Zugriff von Web auf Daten entzogen.");
    auto nochmal = zugriff::freigabe_entziehen(v(), "a", "Web", "Daten");
    EXPECT_FALSE(nochmal.ok);
    EXPECT_EQ(nochmal.text, "Web hatte keine Freigabe auf Daten. / Web had no access to Daten.");
}

class ZugriffRouten : public test::ServerTest {
  protected:
    std::string token_a = lib::zufall_kennung(32), token_b = lib::zufall_kennung(32);
    void SetUp() override {
        SQLite::Database db = db::oeffnen(db_pfad);
        projekte_anlegen(db);
        test::sitzung_anlegen(db, {.konto = "a", .token = token_a});
        test::sitzung_anlegen(db, {.konto = "b", .token = token_b});
        auto jetzt = static_cast<int64_t>(std::time(nullptr));
        db.exec(fmt::format(
            "INSERT INTO zugriff_freigaben(id, konto_id, von_projekt, auf_projekt, recht, bis_at, "
            "erstellt_at, entzogen_at) VALUES ('f1', 'a', 'p1', 'p2', 'lesen', {0}, 't', NULL), "
            "('f0', 'a', 'p1', 'p3', 'lesen', {1}, 't', NULL), "
            "('f9', 'a', 'p1', 'p3', 'lesen', {0}, 't', 't')",
            jetzt + 3600, jetzt - 1));
    }
};

TEST_F(ZugriffRouten, AuflistenUndWiderrufen) {
    starten();
    auto liste = test::anfrage(port, "GET", "/api/v1/projekte/p1/zugriff", {.token = token_a});
    ASSERT_EQ(liste.status, 200) << liste.koerper;
    auto f = json::parse(liste.koerper)["freigaben"];
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0]["id"], "f1");
    EXPECT_EQ(f[0]["name"], "Daten");
    EXPECT_EQ(f[0].count("ordner"), 0u);
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/projekte/p2/zugriff", {.token = token_a}).koerper,
              R"({"freigaben":[]})");
    const std::string nicht_gefunden = R"({"fehler":"nicht_gefunden","meldung":"Nicht gefunden."})";
    // Another account neither sees nor ends the grant.
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/projekte/p1/zugriff", {.token = token_b}).koerper,
              nicht_gefunden);
    EXPECT_EQ(test::anfrage(port, "DELETE", "/api/v1/zugriff/f1", {.token = token_b}).status, 403);
    sql("UPDATE konten SET rolle='staff' WHERE id='b'");
    EXPECT_EQ(test::anfrage(port, "DELETE", "/api/v1/zugriff/f1", {.token = token_b}).koerper,
              nicht_gefunden);
    EXPECT_EQ(wert("SELECT entzogen_at FROM zugriff_freigaben WHERE id='f1'"), "<NULL>");

    EXPECT_EQ(test::anfrage(port, "DELETE", "/api/v1/zugriff/f1", {.token = token_a}).koerper,
              R"({"ok":true})");
    EXPECT_EQ(test::anfrage(port, "DELETE", "/api/v1/zugriff/f1", {.token = token_a}).koerper,
              nicht_gefunden);
    // An expired grant not yet ended can still be ended.
    EXPECT_EQ(test::anfrage(port, "DELETE", "/api/v1/zugriff/f0", {.token = token_a}).status, 200);
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/projekte/p1/zugriff", {.token = token_a}).koerper,
              R"({"freigaben":[]})");
}

} // namespace
