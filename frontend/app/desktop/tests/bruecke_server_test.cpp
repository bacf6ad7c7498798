// The real desktop app and the real server together: the account pairs the app on the server, the app
// started with that pairing links by itself, greets as this PC and shows up in the server's status.
#include "db/db.hpp"
#include "hilfen.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class BrueckeEchterServer : public test::ServerTest {
  protected:
    desktop_test::Xvfb x;
    std::string sitzung;

    void SetUp() override {
        SQLite::Database db = db::oeffnen(db_pfad);
        test::konto_anlegen(db, {.id = "a", .rolle = "staff", .hauptnutzer = true});
        sitzung = test::sitzung_anlegen(db, {.konto = "a", .id = "s"});
        starten();
    }
    json status() {
        const auto a = test::anfrage(port, "GET", "/api/v1/bedienen/geraet/status", {.token = sitzung});
        EXPECT_EQ(a.status, 200) << a.koerper;
        return json::parse(a.koerper, nullptr, false);
    }
};

std::string maschinen_kennung() {
    std::ifstream ein("/etc/machine-id");
    std::string kennung;
    std::getline(ein, kennung);
    return kennung;
}

TEST_F(BrueckeEchterServer, GekoppelteAppVerbindetSichUndIstDerHauptPc) {
    ASSERT_FALSE(x.anzeige().empty());
    const std::string token = desktop_test::app_koppeln(port, sitzung, ordner.pfad() / "app");
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(status(), (json{{"geraete", json::array()}, {"name", nullptr}, {"verbunden", false}}));

    auto u = desktop_test::app_am_server(ordner.pfad() / "app", x.anzeige(), port);
    desktop_test::setzen(u, "COMPUTERNAME", "Büro PC");
    const fs::path daten = ordner.pfad() / "app" / "install" / "daten";
    desktop_test::Lauf app(ZELTA_OS_PROGRAMM, {}, u);

    json stand;
    ASSERT_TRUE(test::warten_bis(
        [&] {
            stand = status();
            return stand.value("verbunden", false) && !stand["geraete"].empty() &&
                   stand["geraete"][0].value("geraet", "") != "";
        },
        std::chrono::seconds(30)))
        << stand.dump() << "\n"
        << app.fehlerausgabe();
    EXPECT_EQ(
        stand,
        (json{{"geraete",
               {{{"geraet", maschinen_kennung()}, {"haupt", true}, {"kurz", "pc"}, {"name", "Büro PC"}}}},
              {"name", "Büro PC"},
              {"verbunden", true}}));
    // The app writes its log line after the link stands, so the server may see the link first.
    EXPECT_TRUE(test::warten_bis(
        [&] {
            return desktop_test::lesen(daten / "update-protokoll.log").find("bruecke: verbunden") !=
                   std::string::npos;
        },
        std::chrono::seconds(10)))
        << desktop_test::lesen(daten / "update-protokoll.log");
    // The token is the app's secret: it never reaches the desktop log.
    EXPECT_EQ(desktop_test::lesen(daten / "update-protokoll.log").find(token), std::string::npos);

    // The app ends: the server sees the link go.
    app.beenden();
    EXPECT_TRUE(
        test::warten_bis([&] { return !status().value("verbunden", true); }, std::chrono::seconds(90)))
        << status().dump();
}

} // namespace
