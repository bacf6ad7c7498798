// server-abo and api-admin-schluessel: provider keys from standard input, sealed in the database.
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

namespace {

class ServerAbo : public ::testing::Test {
  protected:
    test::TempOrdner t;
    std::string db = t / "zelta.db";
    test::Umgebung umgebung = {{"ZELTA_DB", db}, {"HOME", t.pfad().string()}};

    void SetUp() override { ereignisse::zustand_anlegen(db, ereignisse::ServerKonfig{}); }
    std::string wert(const std::string& abfrage) { return test::sql_wert(db, abfrage); }
    // The key as the server opens it again.
    std::optional<std::string> geoeffnet(const std::string& versiegelt) {
        auto zustand = ereignisse::zustand_anlegen(db, ereignisse::ServerKonfig{});
        return geheim::oeffnen(*zustand.schluessel, versiegelt);
    }
};

TEST_F(ServerAbo, ZweimalEineZeile) {
    auto ohne = test::befehl({"server-abo", "claude", "Server"}, umgebung, "sk-1\n");
    EXPECT_EQ(ohne.code, 1);
    EXPECT_EQ(ohne.fehler, "Fehler: kein Hauptnutzer\n");
    test::konto_anlegen(db, {.id = "haupt", .hauptnutzer = true});

    auto aufruf = test::befehl({"server-abo", "claude"}, umgebung, "sk-1");
    EXPECT_EQ(aufruf.code, 2);
    EXPECT_EQ(aufruf.fehler, "Aufruf: zelta-server server-abo <anbieter> <bezeichnung> < schluessel-datei\n");

    auto erst = test::befehl({"server-abo", "claude", "Server"}, umgebung, "sk-eins\n");
    ASSERT_EQ(erst.code, 0) << erst.fehler;
    std::string id = wert("SELECT id FROM abos");
    EXPECT_EQ(erst.aus, "Server-Abo gesetzt: claude \"Server\" (" + id + ")\n");
    test::sql_ausfuehren(db, "UPDATE abos SET aktiv=0");
    auto zweit = test::befehl({"server-abo", "claude", "Server"}, umgebung, "  sk-zwei\n");
    ASSERT_EQ(zweit.code, 0) << zweit.fehler;
    EXPECT_EQ(zweit.aus, erst.aus);
    EXPECT_EQ(
        wert("SELECT COUNT(*) || '|' || MIN(aktiv) || '|' || MIN(art) || '|' || MIN(konto_id) FROM abos"),
        "1|1|api|haupt");
    EXPECT_EQ(geoeffnet(wert("SELECT zugang FROM abos")), std::optional<std::string>("sk-zwei"));
    EXPECT_EQ(wert("SELECT COUNT(*) FROM protokoll WHERE aktion='server_abo' AND ziel='" + id + "'"), "2");

    for (const auto& [anbieter, bezeichnung, schluessel] :
         {std::tuple{"Claude", "S", "k"}, std::tuple{"lokal", "S", "k"}, std::tuple{"claude", "  ", "k"},
          std::tuple{"claude", "S", " \n "}}) {
        auto e = test::befehl({"server-abo", anbieter, bezeichnung}, umgebung, schluessel);
        EXPECT_EQ(e.code, 1) << anbieter;
        EXPECT_EQ(e.fehler, "Fehler: Anbieter unbekannt, Bezeichnung oder Schluessel leer\n");
    }
    EXPECT_EQ(wert("SELECT COUNT(*) FROM abos"), "1");
}

TEST_F(ServerAbo, AdminSchluessel) {
    test::konto_anlegen(db, {.id = "haupt", .hauptnutzer = true});
    ASSERT_EQ(test::befehl({"server-abo", "claude", "Api"}, umgebung, "sk-x").code, 0);
    std::string id = wert("SELECT id FROM abos");
    test::sql_ausfuehren(
        db, "INSERT INTO einstellungen(schluessel, wert) VALUES ('api.verbrauch.zuletzt', '{\"x\":1}')");

    auto falsch = test::befehl({"api-admin-schluessel", id}, umgebung, "sk-ant-api-123456");
    EXPECT_EQ(falsch.code, 1);
    auto fremd = test::befehl({"api-admin-schluessel", "nichtda"}, umgebung, "sk-ant-admin01-abc");
    EXPECT_EQ(fremd.code, 1);
    EXPECT_EQ(fremd.fehler, "API-Zugang nichtda nicht gefunden\n");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM einstellungen WHERE schluessel LIKE 'api.admin.%'"), "0");

    auto gut = test::befehl({"api-admin-schluessel", id}, umgebung, " sk-ant-admin01-abc\n");
    ASSERT_EQ(gut.code, 0) << gut.fehler;
    EXPECT_EQ(gut.aus, "gespeichert (verschluesselt) fuer " + id + "\n");
    std::string gespeichert = wert("SELECT wert FROM einstellungen WHERE schluessel='api.admin." + id + "'");
    EXPECT_EQ(gespeichert.find("sk-ant"), std::string::npos);
    EXPECT_EQ(geoeffnet(gespeichert), std::optional<std::string>("sk-ant-admin01-abc"));
    EXPECT_EQ(wert("SELECT wert FROM einstellungen WHERE schluessel='api.verbrauch.zuletzt'"), "");
}

} // namespace

namespace {

TEST_F(ServerAbo, AboAnmelden) {
    test::konto_anlegen(db, {.id = "k"});
    test::sql_ausfuehren(
        db, "INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, erstellt_at, geaendert_at) "
            "VALUES ('c1','k','claude','abo','A1','t','t'), ('o1','k','openai','abo','O1','t','t')");
    auto a = test::befehl({"abo-anmelden", "A1"}, umgebung);
    ASSERT_EQ(a.code, 0) << a.fehler;
    std::string vorgang = wert("SELECT id FROM abo_anmeldungen WHERE abo_id='c1'");
    EXPECT_EQ(vorgang.size(), 48u);
    // The id, then the attempt page under the server's own address.
    EXPECT_EQ(a.aus.rfind("Abo c1: Anmeldung " + vorgang + "\nhttp://", 0), 0u) << a.aus;
    EXPECT_TRUE(a.aus.ends_with(":3040/abo-anmeldung.html?v=" + vorgang + "\n")) << a.aus;
    EXPECT_EQ(test::befehl({"abo-anmelden", "c1"}, umgebung).code, 0);
    EXPECT_EQ(wert("SELECT COUNT(*) FROM abo_anmeldungen"), "2");

    auto openai = test::befehl({"abo-anmelden", "O1"}, umgebung);
    EXPECT_EQ(openai.code, 1);
    EXPECT_EQ(openai.fehler, "Fehler: Neu anmelden gibt es nur für Claude-Abos.\n");
    auto fehlt = test::befehl({"abo-anmelden", "X"}, umgebung);
    EXPECT_EQ(fehlt.code, 1);
    EXPECT_EQ(fehlt.fehler, "Fehler: Abo X nicht gefunden\n");
    EXPECT_EQ(test::befehl({"abo-anmelden"}, umgebung).code, 2);
}

} // namespace
