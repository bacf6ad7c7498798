// The registry of connected desktop apps: the device choice by name, the short names, and the
// WebSocket link of real clients on loopback (hello, status table, main PC, replacement, end).
#include "bruecke/bruecke.hpp"
#include "db/db.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

bruecke::VerbundenesGeraet geraet(std::string name, bool haupt, std::string id = "", bool angemeldet = true) {
    bruecke::VerbundenesGeraet g;
    g.kennung = name;
    g.name = std::move(name);
    g.haupt = haupt;
    g.geraet_id = std::move(id);
    g.angemeldet = angemeldet;
    return g;
}

std::string gewaehlt(const std::vector<bruecke::VerbundenesGeraet>& liste,
                     std::optional<std::string> wunsch) {
    const auto* g = bruecke::geraet_finden(liste, wunsch);
    return g ? g->name : "-";
}

TEST(BrueckeWahl, NachNameWortUndHauptPc) {
    const std::vector<bruecke::VerbundenesGeraet> zwei = {geraet("Buero PC", true, "a1b2"),
                                                          geraet("Laptop Anna", false)};
    const std::vector<bruecke::VerbundenesGeraet> ohne_haupt = {geraet("PC Buero", false),
                                                                geraet("PC Wohnzimmer", false)};
    const std::vector<bruecke::VerbundenesGeraet> zwei_haupt = {geraet("Alt", true), geraet("Neu", true)};
    const std::vector<bruecke::VerbundenesGeraet> ungegruesst = {geraet("Desktop-App", false, "", false),
                                                                 geraet("Desktop-App 2", false, "", false)};
    const std::vector<bruecke::VerbundenesGeraet> einer_gegruesst = {geraet("X", false, "", false),
                                                                     geraet("Y", false)};
    struct Fall {
        const std::vector<bruecke::VerbundenesGeraet>* liste;
        std::optional<std::string> wunsch;
        std::string erwartet;
    };
    for (const auto& f : std::vector<Fall>{
             {&zwei, "laptop", "Laptop Anna"},
             {&zwei, "pc", "Buero PC"},
             {&zwei, "Buero", "Buero PC"},
             {&zwei, "LAPTOP ANNA", "Laptop Anna"},
             {&zwei, " A1B2 ", "Buero PC"},
             {&zwei, "   ", "Buero PC"},
             {&zwei, std::nullopt, "Buero PC"},
             {&ohne_haupt, "pc", "-"},
             {&ohne_haupt, "Wohnzimmer", "PC Wohnzimmer"},
             {&ohne_haupt, std::nullopt, "-"},
             {&zwei_haupt, std::nullopt, "Neu"},
             {&zwei_haupt, "pc", "Neu"},
             {&ungegruesst, std::nullopt, "Desktop-App 2"},
             {&einer_gegruesst, std::nullopt, "-"},
         })
        EXPECT_EQ(gewaehlt(*f.liste, f.wunsch), f.erwartet) << f.wunsch.value_or("(keiner)");
    EXPECT_EQ(gewaehlt({}, std::nullopt), "-");
}

TEST(BrueckeWahl, Kurzname) {
    for (const auto& [name, kurz] :
         std::vector<std::pair<std::string, std::string>>{{"Buero-PC", "pc"},
                                                          {"PC Buero", "pc"},
                                                          {"Mein Laptop", "laptop"},
                                                          {"Desktop Wohnzimmer", "desktop"},
                                                          {"Rechner", "rechner"},
                                                          {"---", "---"},
                                                          {" Über Straße ", "straße"}})
        EXPECT_EQ(bruecke::kurzname(name), kurz) << name;
}

class BrueckeVerbindung : public test::ServerTest {
  protected:
    void TearDown() override {
        if (HasFailure() && server)
            std::cerr << "SERVER:" << server->fehlerausgabe() << server->ausgabe() << "\n";
    }
    std::string token, token_b;
    void SetUp() override {
        SQLite::Database db = db::oeffnen(db_pfad);
        test::konto_anlegen(db, {.id = "a", .rolle = "staff", .hauptnutzer = true});
        test::konto_anlegen(db, {.id = "b"});
        token = test::sitzung_anlegen(db, {.konto = "a", .id = "s"});
        token_b = test::sitzung_anlegen(db, {.konto = "b", .id = "sb"});
        starten();
    }
    std::string status(const std::string& geraet) {
        return wert(
            "SELECT verbunden || '|' || name || '|' || plattform || '|' || haupt FROM geraete_status_geraet "
            "WHERE konto_id='a' AND geraet='" +
            geraet + "'");
    }
};

TEST_F(BrueckeVerbindung, HalloTraegtEinUndEndeTraegtAus) {
    test::StromLeser bus(port, "/api/v1/ereignisse", {.token = token});
    ASSERT_EQ(bus.status(), 200);
    test::AppVerbindung app(port, token);
    app.senden({{"typ", "hallo"}, {"geraet_id", "pc 1/x"}, {"pc", "Buero PC"}, {"plattform", "linux"}});
    ASSERT_TRUE(test::warten_bis([&] { return status("pc1x") == "1|Buero PC|linux|1"; })) << status("pc1x");
    // The main user's first device with an id becomes the main PC.
    EXPECT_EQ(wert("SELECT wert FROM einstellungen WHERE schluessel='harness.haupt_pc.a'"), "pc1x");

    // A second PC of the main user greets: connected, not the main PC.
    {
        test::AppVerbindung zweite(port, token);
        zweite.senden({{"typ", "hallo"}, {"geraet_id", "pc2"}, {"pc", "Laptop"}});
        ASSERT_TRUE(test::warten_bis([&] { return status("pc2") == "1|Laptop||0"; })) << status("pc2");
        // Malformed messages change nothing and keep the link.
        zweite.senden("kein json");
        zweite.senden({{"typ", 5}});
        zweite.senden({{"typ", "unbekannt"}});
    }
    ASSERT_TRUE(test::warten_bis([&] { return status("pc2").rfind("0|", 0) == 0; })) << status("pc2");
    EXPECT_EQ(status("pc1x"), "1|Buero PC|linux|1");
    EXPECT_EQ(wert("SELECT getrennt_at IS NOT NULL FROM geraete_status_geraet WHERE geraet='pc2'"), "1");

    // The web interface heard of both: the hello and the end with the first PC still connected.
    std::vector<json> ereignisse;
    test::warten_bis([&] {
        if (auto r = bus.naechster_rahmen(std::chrono::milliseconds(300))) {
            auto d = r->find("data: ");
            if (d != std::string::npos) {
                auto j = json::parse(r->substr(d + 6), nullptr, false);
                if (j.is_object() && j.value("art", "") == "geraet")
                    ereignisse.push_back(j);
            }
        }
        return ereignisse.size() >= 3;
    });
    ASSERT_GE(ereignisse.size(), 3u);
    EXPECT_EQ(ereignisse[0], (json{{"art", "geraet"}, {"verbunden", true}, {"name", "Buero PC"}}));
    EXPECT_EQ(ereignisse[2],
              (json{{"art", "geraet"}, {"verbunden", true}, {"name", "Laptop"}, {"getrennt", true}}));
}

TEST_F(BrueckeVerbindung, NeueVerbindungDesselbenGeraetsErsetztDieAlte) {
    test::AppVerbindung alt(port, token);
    alt.senden({{"typ", "hallo"}, {"geraet_id", "pc1"}, {"pc", "Buero PC"}});
    ASSERT_TRUE(test::warten_bis([&] { return status("pc1") == "1|Buero PC||1"; }));
    test::AppVerbindung neu(port, token);
    neu.senden({{"typ", "hallo"}, {"geraet_id", "pc1"}, {"pc", "Buero PC"}});
    // The old link is closed by the server; the device stays connected through the new one.
    ASSERT_TRUE(test::warten_bis([&] {
        alt.lesen(std::chrono::milliseconds(100));
        return alt.geschlossen();
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(status("pc1"), "1|Buero PC||1");
}

TEST_F(BrueckeVerbindung, FremdWirdNieHauptPcUndAnmeldungIstPflicht) {
    test::AppVerbindung app(port, token_b);
    app.senden({{"typ", "hallo"}, {"geraet_id", "x"}, {"fremd", true}});
    ASSERT_TRUE(test::warten_bis([&] {
        return wert("SELECT haupt || name FROM geraete_status_geraet WHERE konto_id='b'") == "0Desktop-App";
    }));
    EXPECT_EQ(wert("SELECT COUNT(*) FROM einstellungen WHERE schluessel LIKE 'harness.haupt_pc.%'"), "0");
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/bedienen/geraet").status, 401);
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/bedienen/geraet", {.token = token}).status, 400);
    EXPECT_THROW(test::AppVerbindung(port, "falsch"), std::exception);
}

} // namespace
