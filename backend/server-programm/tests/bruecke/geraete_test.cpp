// The registry of connected desktop apps: the device choice by name, the short names, and the
// WebSocket link of real clients on loopback (hello, status table, main PC, replacement, end).
#include "bruecke/bruecke.hpp"
#include "db/db.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <regex>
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
    std::string token, token_b, app_token, app_token_b;
    void SetUp() override {
        SQLite::Database db = db::oeffnen(db_pfad);
        test::konto_anlegen(db, {.id = "a", .rolle = "staff", .hauptnutzer = true});
        test::konto_anlegen(db, {.id = "b"});
        token = test::sitzung_anlegen(db, {.konto = "a", .id = "s"});
        token_b = test::sitzung_anlegen(db, {.konto = "b", .id = "sb"});
        app_token = test::programm_token_anlegen(db, {.konto = "a"});
        app_token_b = test::programm_token_anlegen(db, {.konto = "b"});
        starten();
    }
    test::HttpAntwort koppeln(const json& koerper, const test::Aufruf& wer) {
        test::Aufruf a = wer;
        a.koerper = koerper.dump();
        if (!a.cookie.empty())
            a.kopf.emplace_back("x-zelta", "1");
        return test::anfrage(port, "POST", "/api/v1/bedienen/geraet/koppeln", a);
    }
    json status_route(const std::string& mit) {
        auto a = test::anfrage(port, "GET", "/api/v1/bedienen/geraet/status", {.token = mit});
        EXPECT_EQ(a.status, 200) << a.koerper;
        return json::parse(a.koerper, nullptr, false);
    }
    // The "geraet" events of the account's bus, as many as come within the wait.
    static std::vector<json> geraet_ereignisse(test::StromLeser& bus, size_t mindestens) {
        std::vector<json> liste;
        test::warten_bis([&] {
            if (auto r = bus.naechster_rahmen(std::chrono::milliseconds(300))) {
                auto d = r->find("data: ");
                if (d != std::string::npos) {
                    auto j = json::parse(r->substr(d + 6), nullptr, false);
                    if (j.is_object() && j.value("art", "") == "geraet")
                        liste.push_back(j);
                }
            }
            return liste.size() >= mindestens;
        });
        return liste;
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
    test::AppVerbindung app(port, app_token);
    app.senden({{"typ", "hallo"}, {"geraet_id", "pc 1/x"}, {"pc", "Buero PC"}, {"plattform", "linux"}});
    ASSERT_TRUE(test::warten_bis([&] { return status("pc1x") == "1|Buero PC|linux|1"; })) << status("pc1x");
    // The main user's first device with an id becomes the main PC.
    EXPECT_EQ(wert("SELECT wert FROM einstellungen WHERE schluessel='harness.haupt_pc.a'"), "pc1x");

    // A second PC of the main user greets: connected, not the main PC.
    {
        test::AppVerbindung zweite(port, app_token);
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
    auto ereignisse = geraet_ereignisse(bus, 3);
    ASSERT_GE(ereignisse.size(), 3u);
    EXPECT_EQ(ereignisse[0], (json{{"art", "geraet"}, {"verbunden", true}, {"name", "Buero PC"}}));
    EXPECT_EQ(ereignisse[2],
              (json{{"art", "geraet"}, {"verbunden", true}, {"name", "Laptop"}, {"getrennt", true}}));
}

TEST_F(BrueckeVerbindung, NeueVerbindungDesselbenGeraetsErsetztDieAlte) {
    test::StromLeser bus(port, "/api/v1/ereignisse", {.token = token});
    ASSERT_EQ(bus.status(), 200);
    test::AppVerbindung alt(port, app_token);
    alt.senden({{"typ", "hallo"}, {"geraet_id", "pc1"}, {"pc", "Buero PC"}});
    ASSERT_TRUE(test::warten_bis([&] { return status("pc1") == "1|Buero PC||1"; }));
    // A second PC of the account is not touched by the replacement.
    test::AppVerbindung anderer(port, app_token);
    anderer.senden({{"typ", "hallo"}, {"geraet_id", "pc2"}, {"pc", "Laptop"}, {"fremd", true}});
    ASSERT_TRUE(test::warten_bis([&] { return status("pc2") == "1|Laptop||0"; }));
    test::AppVerbindung neu(port, app_token);
    neu.senden({{"typ", "hallo"}, {"geraet_id", "pc1"}, {"pc", "Buero PC"}});
    // The old link is closed by the server; the device stays connected through the new one.
    ASSERT_TRUE(test::warten_bis([&] {
        alt.lesen(std::chrono::milliseconds(100));
        return alt.geschlossen();
    }));
    ASSERT_TRUE(alt.schluss());
    auto ereignisse = geraet_ereignisse(bus, 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(status("pc1"), "1|Buero PC||1");
    // Three greetings and nothing else: the replaced link ends without a "getrennt" event.
    while (auto r = bus.naechster_rahmen(std::chrono::milliseconds(500)))
        if (r->find("\"art\":\"geraet\"") != std::string::npos)
            ereignisse.push_back(json::parse(r->substr(r->find("data: ") + 6)));
    ASSERT_EQ(ereignisse.size(), 3u) << json(ereignisse).dump();
    for (const auto& e : ereignisse)
        EXPECT_FALSE(e.contains("getrennt")) << e.dump();
    EXPECT_EQ(status_route(token)["geraete"],
              (json{{{"geraet", "pc2"}, {"haupt", false}, {"kurz", "laptop"}, {"name", "Laptop"}},
                    {{"geraet", "pc1"}, {"haupt", true}, {"kurz", "pc"}, {"name", "Buero PC"}}}));
}

TEST_F(BrueckeVerbindung, FremdWirdNieHauptPcUndAnmeldungIstPflicht) {
    test::AppVerbindung app(port, app_token_b);
    app.senden({{"typ", "hallo"}, {"geraet_id", "x"}, {"fremd", true}});
    ASSERT_TRUE(test::warten_bis([&] {
        return wert("SELECT haupt || name FROM geraete_status_geraet WHERE konto_id='b'") == "0Desktop-App";
    }));
    EXPECT_EQ(wert("SELECT COUNT(*) FROM einstellungen WHERE schluessel LIKE 'harness.haupt_pc.%'"), "0");
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/bedienen/geraet").status, 401);
    // Only the pairing token opens the link: a signed-in session, also one sent as the bearer, does not.
    auto mit_cookie = test::anfrage(port, "GET", "/api/v1/bedienen/geraet", {.cookie = token});
    EXPECT_EQ(mit_cookie.status, 403);
    EXPECT_EQ(json::parse(mit_cookie.koerper)["fehler"], "verboten");
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/bedienen/geraet", {.token = token}).status, 403);
    EXPECT_THROW(test::AppVerbindung(port, "/api/v1/bedienen/geraet",
                                     {{"cookie", "zelta_sitzung=" + token}, {"origin", "http://127.0.0.1"}}),
                 std::exception);
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/bedienen/geraet", {.token = app_token}).status, 400);
    EXPECT_THROW(test::AppVerbindung(port, "falsch"), std::exception);
    // A program token of another scope is refused by the session check.
    SQLite::Database db = db::oeffnen(db_pfad);
    auto heimnetz = test::programm_token_anlegen(db, {.konto = "a", .bereich = "/api/v1/heimnetz/"});
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/bedienen/geraet", {.token = heimnetz}).status, 403);
}

TEST_F(BrueckeVerbindung, KoppelnGibtEinTokenNurFuerDieBruecke) {
    auto erst = koppeln({{"name", "  Büro PC "}}, {.cookie = token});
    ASSERT_EQ(erst.status, 200) << erst.koerper;
    auto e = json::parse(erst.koerper);
    const std::string t1 = e["token"];
    EXPECT_TRUE(std::regex_match(t1, std::regex("zxpr_[0-9a-f]{64}"))) << t1;
    EXPECT_TRUE(std::regex_match(e["id"].get<std::string>(), std::regex("[0-9a-f]{20}")));
    EXPECT_EQ(wert("SELECT name || '|' || bereich || '|' || (widerrufen_at IS NULL) || '|' || "
                   "(token_hash = '" +
                   lib::sha256_hex(t1) + "') FROM programm_tokens WHERE id='" + e["id"].get<std::string>() +
                   "'"),
              "Bedien-Brücke Büro PC|/api/v1/bedienen/geraet|1|1");

    // Status before and after the greeting of the paired app.
    EXPECT_EQ(status_route(t1), (json{{"geraete", json::array()}, {"name", nullptr}, {"verbunden", false}}));
    {
        test::AppVerbindung app(port, t1);
        ASSERT_TRUE(test::warten_bis([&] { return !status_route(token)["geraete"].empty(); }));
        EXPECT_EQ(status_route(t1),
                  (json{{"geraete",
                         {{{"geraet", ""}, {"haupt", false}, {"kurz", "desktop"}, {"name", "Desktop-App"}}}},
                        {"name", "Desktop-App"},
                        {"verbunden", true}}));
        app.senden({{"typ", "hallo"}, {"geraet_id", "abc1"}, {"pc", "Büro PC"}});
        ASSERT_TRUE(test::warten_bis([&] { return status("abc1").rfind("1|", 0) == 0; }));
        EXPECT_EQ(
            status_route(token),
            (json{{"geraete", {{{"geraet", "abc1"}, {"haupt", true}, {"kurz", "pc"}, {"name", "Büro PC"}}}},
                  {"name", "Büro PC"},
                  {"verbunden", true}}));
        // The main PC learns that no server run waits for it.
        auto liste = app.warten_auf("lauf.liste", std::chrono::seconds(5));
        ASSERT_TRUE(liste);
        EXPECT_EQ((*liste)["laeufe"], json::array());

        // Pairing the same PC again (the name trimmed the same) revokes the first token: its next
        // link is refused, the open one stays.
        auto zweit = koppeln({{"name", "Büro PC"}}, {.token = token});
        ASSERT_EQ(zweit.status, 200) << zweit.koerper;
        const std::string t2 = json::parse(zweit.koerper)["token"];
        EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/bedienen/geraet", {.token = t1}).status, 401);
        EXPECT_THROW(test::AppVerbindung(port, t1), std::exception);
        EXPECT_NO_THROW(test::AppVerbindung(port, t2));
        EXPECT_EQ(zahl("SELECT COUNT(*) FROM programm_tokens WHERE name='Bedien-Brücke Büro PC' AND "
                       "widerrufen_at IS NULL"),
                  1);
        app.senden({{"typ", "ping"}});
        EXPECT_FALSE(app.lesen(std::chrono::milliseconds(200)).has_value());
        EXPECT_FALSE(app.geschlossen());

        // A pairing token cannot pair, not even with a valid body.
        auto mit_token = koppeln({{"name", "Anderer"}}, {.token = t2});
        EXPECT_EQ(mit_token.status, 403);
        EXPECT_EQ(
            json::parse(mit_token.koerper),
            (json{{"fehler", "token_bereich"}, {"meldung", "Mit einem Programm-Token nicht möglich."}}));
    }

    std::string sechzig;
    for (int i = 0; i < 60; ++i)
        sechzig += "ä";
    struct Fall {
        json koerper;
        int status;
    };
    for (const auto& f : std::vector<Fall>{{{{"name", sechzig}}, 200},
                                           {{{"name", sechzig + "a"}}, 400},
                                           {{{"name", "   "}}, 400},
                                           {json::array({"Array-PC"}), 200},
                                           {{{"name", "X"}, {"mehr", 1}}, 200},
                                           {{{"name", 5}}, 422},
                                           {json::object(), 422}}) {
        auto a = koppeln(f.koerper, {.token = token});
        EXPECT_EQ(a.status, f.status) << f.koerper.dump() << a.koerper;
        if (f.status == 400) {
            EXPECT_EQ(json::parse(a.koerper),
                      (json{{"fehler", "bruecke_name"}, {"meldung", "PC-Name fehlt oder ist zu lang."}}));
        }
    }
    EXPECT_EQ(wert("SELECT COUNT(*) FROM programm_tokens WHERE name='Bedien-Brücke Array-PC'"), "1");
    EXPECT_EQ(test::anfrage(port, "POST", "/api/v1/bedienen/geraet/koppeln",
                            {.koerper = json{{"name", "X"}}.dump()})
                  .status,
              401);
}

} // namespace
