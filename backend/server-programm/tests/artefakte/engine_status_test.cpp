// The engine status route: straight to the engine service at its address, or through the caller's
// own desktop app (the suite's fake app forwarding to a small fake engine service), never through
// another account's PC.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "artefakte/artefakte.hpp"
#include "bruecke_lauscher.hpp"
#include "fake_anbieter.hpp"
#include "fake_app.hpp"
#include "lib/lib.hpp"
#include "modelle/modelle.hpp"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* NULLEN =
    R"({"karten":null,"modell":null,"modellStand":null,"spiel":null,"waechter":null,"zeit":null})";
constexpr const char* AUS = R"({"fehler":"engine_aus","meldung":"Engine nicht erreichbar"})";

class EngineStatus : public test::BrueckeLauscher {
  protected:
    test::FakeAnbieter engine; // the engine service, speaking plain JSON
    std::string k_sitzung, n_sitzung;
    std::optional<test::UmgebungSetzen> adresse;

    void SetUp() override {
        router.einbinden(artefakte::router());
        modelle::openai::bruecke_setzen(bruecke::modell_bruecke());
        starten({.id = "k", .rolle = "staff", .hauptnutzer = true});
        test::konto_anlegen(zustand, {.id = "n"});
        k_sitzung = test::sitzung_anlegen(zustand, {.konto = "k", .id = "sk"});
        n_sitzung = test::sitzung_anlegen(zustand, {.konto = "n", .id = "sn"});
        adresse_setzen("http://127.0.0.1:" + std::to_string(engine.port()));
    }
    void adresse_setzen(const std::string& a) {
        adresse.reset();
        adresse.emplace("ZELTA_ENGINE_ADRESSE", a);
    }
    test::HttpAntwort status(const std::string& sitzung) {
        return test::anfrage(lauscher.port(), "GET", "/api/v1/engine-status", {.token = sitzung, .typ = ""});
    }
    // The fake app of "k" with a ready engine; a tunnelled request goes on to the fake engine
    // service unless `roh` gives the body it answers with itself.
    std::unique_ptr<test::FakeApp> app(std::optional<std::string> roh = std::nullopt) {
        const uint16_t dienst = engine.port();
        auto a = std::make_unique<test::FakeApp>(
            lauscher.port(), token,
            json{{"typ", "hallo"}, {"geraet_id", "pc1"}, {"pc", "Buero PC"}, {"faehigkeiten", {"engine"}}},
            [dienst, roh](const json& b) -> std::optional<json> {
                if (b["typ"] != "engine.anfrage")
                    return std::nullopt;
                test::HttpAntwort antwort{200, {}, {}, roh.value_or("")};
                if (!roh) {
                    modelle::HttpAnfrage weiter;
                    weiter.methode = b["methode"];
                    weiter.url = "http://127.0.0.1:" + std::to_string(dienst) + b["pfad"].get<std::string>();
                    const auto h = modelle::http_holen(weiter, 5s);
                    antwort.status = static_cast<int>(h.status);
                    antwort.koerper = h.koerper;
                }
                return json::array(
                    {{{"typ", "engine.kopf"},
                      {"id", b["id"]},
                      {"status", antwort.status},
                      {"kopf", json::object()}},
                     {{"typ", "engine.teil"}, {"id", b["id"]}, {"daten", geheim::base64(antwort.koerper)}},
                     {{"typ", "engine.ende"}, {"id", b["id"]}}});
            });
        EXPECT_TRUE(
            test::warten_bis([] { return bruecke::geraet_mit_faehigkeit("k", "engine").has_value(); }));
        const json stand{{"typ", "engine.status"}, {"kern", "bibliothek"}, {"online", true}};
        a->senden(stand);
        EXPECT_TRUE(test::warten_bis([&] {
            auto g = bruecke::geraet_mit_faehigkeit("k", "engine");
            return g && g->engine_stand == stand;
        }));
        return a;
    }
    static size_t tunnel_anfragen(const test::FakeApp& a) {
        size_t n = 0;
        for (const auto& m : a.empfangen())
            n += m.value("typ", "") == "engine.anfrage";
        return n;
    }
};

TEST_F(EngineStatus, DirekterWeg) {
    struct Fall {
        int status;
        std::string koerper;
        int erwartet_status;
        std::string erwartet;
    };
    const std::vector<Fall> faelle{
        {200, R"({"zeit":"12:00","karten":[{"id":0}],"mehr":1})", 200,
         R"({"karten":[{"id":0}],"modell":null,"modellStand":null,"spiel":null,"waechter":null,"zeit":"12:00"})"},
        {200, R"({"karten":1,"modell":"m","modellStand":{"a":1},"spiel":false,"waechter":[],"zeit":0})", 200,
         R"({"karten":1,"modell":"m","modellStand":{"a":1},"spiel":false,"waechter":[],"zeit":0})"},
        {200, "[1,2]", 200, NULLEN},
        {500, R"({"zeit":"x"})", 503, AUS},
        {200, "kein json", 503, AUS},
    };
    for (const auto& f : faelle) {
        engine.antworten({test::json_skript(f.status, f.koerper)});
        const auto a = status(n_sitzung);
        EXPECT_EQ(a.status, f.erwartet_status) << f.koerper;
        EXPECT_EQ(a.koerper, f.erwartet) << f.koerper;
    }
    // The address is used as given: a trailing slash stays in front of the path.
    adresse_setzen("http://127.0.0.1:" + std::to_string(engine.port()) + "/");
    status(n_sitzung);
    ASSERT_EQ(engine.anfragen().size(), faelle.size() + 1);
    EXPECT_EQ(engine.anfragen().back().methode + " " + engine.anfragen().back().ziel, "GET //v1/status");
    // Nothing listening.
    test::ZuPort zu;
    adresse_setzen("http://" + zu.adresse());
    const auto aus = status(n_sitzung);
    EXPECT_EQ(aus.status, 503);
    EXPECT_EQ(aus.koerper, AUS);
    EXPECT_EQ(status("").status, 401);
}

TEST_F(EngineStatus, UeberDenEigenenPc) {
    auto a = app();
    engine.antworten({test::json_skript(200, R"({"zeit":"pc","spiel":3,"fremd":true})")});
    // The direct address leads nowhere: the answer can only have come through the app.
    test::ZuPort zu;
    adresse_setzen("http://" + zu.adresse());
    const auto ja = status(k_sitzung);
    EXPECT_EQ(ja.status, 200);
    EXPECT_EQ(ja.koerper,
              R"({"karten":null,"modell":null,"modellStand":null,"spiel":3,"waechter":null,"zeit":"pc"})");
    EXPECT_EQ(tunnel_anfragen(*a), 1u);
    ASSERT_EQ(engine.anfragen().size(), 1u);
    EXPECT_EQ(engine.anfragen()[0].ziel, "/v1/status");
    // A 5xx of the PC engine is no status.
    engine.antworten({test::json_skript(500, R"({"zeit":"pc"})")});
    EXPECT_EQ(status(k_sitzung).koerper, AUS);

    // Another account is never answered by k's PC: it goes to the (dead) direct address.
    const auto fremd = status(n_sitzung);
    EXPECT_EQ(fremd.status, 503);
    EXPECT_EQ(fremd.koerper, AUS);
    EXPECT_EQ(tunnel_anfragen(*a), 2u);
}

TEST_F(EngineStatus, PcOhneJsonGibtNullen) {
    auto a = app(std::string("kein json"));
    test::ZuPort zu;
    adresse_setzen("http://" + zu.adresse());
    const auto antwort = status(k_sitzung);
    EXPECT_EQ(antwort.status, 200);
    EXPECT_EQ(antwort.koerper, NULLEN);
}

} // namespace
