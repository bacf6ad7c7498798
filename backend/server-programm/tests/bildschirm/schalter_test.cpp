// The per-account switches of the device tools through the server's own router.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bildschirm/bildschirm.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;

class Schalter : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", programm::konfig_vorgabe());
    http::Router routen = programm::router_bauen(zustand);
    std::string token, token2;

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "k"});
        test::konto_anlegen(zustand, {.id = "k2"});
        token = test::sitzung_anlegen(zustand, {.konto = "k"});
        token2 = test::sitzung_anlegen(zustand, {.konto = "k2"});
    }
    json uebersicht(const std::string& t) {
        auto a = test::aufrufen(routen, zustand, "GET", "/api/v1/werkzeuge-standard", {.token = t});
        EXPECT_EQ(a.status, 200) << a.koerper;
        return json::parse(a.koerper);
    }
    http::Antwort schalten(const std::string& id, const std::string& koerper,
                           const std::string& typ = "application/json") {
        return test::aufrufen(routen, zustand, "POST", "/api/v1/werkzeuge-standard/" + id,
                              {.token = token, .koerper = koerper, .typ = typ});
    }
    std::optional<std::string> zeile(const std::string& schluessel) {
        auto db = zustand.db();
        return db::einstellung_lesen(db.verbindung(), schluessel);
    }
};

TEST_F(Schalter, UebersichtUndSchalterJeKonto) {
    const json neu = uebersicht(token);
    EXPECT_EQ(neu["plattform"], "linux");
    EXPECT_EQ(neu["ort"], "server");
    std::vector<std::string> ids;
    for (const auto& w : neu["werkzeuge"]) {
        ids.push_back(w["id"]);
        EXPECT_EQ(w["an"], true);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"browser", "bildschirm", "konsole", "rdp"}));
    EXPECT_EQ(
        neu["werkzeuge"][1],
        json::parse(R"({"an":true,"faehigkeiten":["bild","ton","maus","tastatur","fenster","programme"],)"
                    R"("id":"bildschirm","name":"bildschirm","zustand":"nur_desktop"})"));

    for (int i = 0; i < 2; ++i) {
        auto a = schalten("konsole", R"({"an":false})");
        ASSERT_EQ(a.status, 200) << a.koerper;
        EXPECT_EQ(json::parse(a.koerper), (json{{"an", false}, {"id", "konsole"}}));
    }
    EXPECT_EQ(zeile("werkzeug_aus:k:konsole"), "1");
    EXPECT_EQ(uebersicht(token)["werkzeuge"][2]["an"], false);
    EXPECT_EQ(uebersicht(token2)["werkzeuge"][2]["an"], true);
    // Any stored value means off; the array form and further keys are accepted.
    {
        auto db = zustand.db();
        db::einstellung_setzen(db.verbindung(), "werkzeug_aus:k:rdp", "0");
    }
    EXPECT_EQ(uebersicht(token)["werkzeuge"][3]["an"], false);
    EXPECT_EQ(schalten("rdp", "[true]").status, 200);
    EXPECT_EQ(schalten("konsole", R"({"an":true,"x":1})").status, 200);
    EXPECT_EQ(zeile("werkzeug_aus:k:konsole"), std::nullopt);
    EXPECT_EQ(zeile("werkzeug_aus:k:rdp"), std::nullopt);

    const std::tuple<std::string, std::string, std::string, int> faelle[] = {
        {"konsole", R"({"an":"false"})", "application/json", 422},
        {"konsole", "{}", "application/json", 422},
        {"Browser", R"({"an":false})", "application/json", 404},
        {"browser_steuern", R"({"an":false})", "application/json", 404},
        {"gibtsnicht", "kein json", "application/json", 400},
        {"gibtsnicht", R"({"an":false})", "text/plain", 415},
    };
    for (const auto& [id, koerper, typ, status] : faelle)
        EXPECT_EQ(schalten(id, koerper, typ).status, status) << id << " " << koerper;
    EXPECT_EQ(
        test::aufrufen(routen, zustand, "GET", "/api/v1/werkzeuge-standard", {.token = "falsch"}).status,
        401);
}

} // namespace
