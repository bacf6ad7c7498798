// The engine of the model API by the direct way: the address from the settings, the headers and
// the key it carries, the streamed answer, and the two fixed texts when no engine answers.
#include "api_zugang/api_zugang.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "fake_anbieter.hpp"
#include "lib/lib.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <future>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

class ApiEngine : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", programm::konfig_vorgabe());
    test::FakeAnbieter fake;

    void SetUp() override { test::konto_anlegen(zustand, {.id = "k"}); }
    void einstellung(const std::string& name, const std::string& wert) {
        auto db = zustand.db();
        db::einstellung_setzen(db.verbindung(), name, wert);
    }
    std::variant<api_zugang::EngineAntwort, std::string>
    senden(std::string_view methode, std::string_view pfad,
           const std::optional<std::string>& zusatz = std::nullopt, std::string body = "",
           bool direkt = true) {
        return api_zugang::engine_weiterleiten(zustand, "k", methode, pfad, zusatz,
                                               {{"authorization", "Bearer des-aufrufers"},
                                                {"content-type", "application/json"},
                                                {"accept", "text/ä"},
                                                {"accept", "text/zweit"}},
                                               std::move(body), direkt);
    }
    // The whole streamed body.
    static std::string lesen(http::Strom& strom) {
        std::string alles, teil;
        while (true) {
            auto stand = strom.naechstes(teil);
            if (stand == http::Strom::Stand::ende)
                return alles;
            if (stand == http::Strom::Stand::teil) {
                alles += teil;
                continue;
            }
            std::promise<void> geweckt;
            auto f = geweckt.get_future();
            strom.wecken([&geweckt] { geweckt.set_value(); });
            if (f.wait_for(10s) != std::future_status::ready)
                return alles + "(haengt)";
        }
    }
    static std::string fehler(const std::variant<api_zugang::EngineAntwort, std::string>& e) {
        return e.index() == 1 ? std::get<1>(e) : "(Antwort)";
    }
};

TEST_F(ApiEngine, DirekterWegMitAdresseKopfUndSchluessel) {
    fake.antworten({{.status = 404, .kopf = {{"X-Engine", "e1"}}, .stuecke = {"kein ", "Modell"}}});
    // Trailing "/" and "/v1" twice make the same address as none: "/v1" stands once.
    einstellung("api.engine_basis", fake.basis() + "/v1/v1//");
    einstellung("api.engine_token", " api-tok ");
    auto antwort = senden("GET", "/v1/models", std::nullopt, "nicht mit GET");
    ASSERT_EQ(antwort.index(), 0u) << fehler(antwort);
    auto& a = std::get<0>(antwort);
    EXPECT_EQ(a.status, 404);
    EXPECT_NE(std::find(a.kopf.begin(), a.kopf.end(), std::pair<std::string, std::string>{"x-engine", "e1"}),
              a.kopf.end());
    EXPECT_EQ(lesen(*a.body), "kein Modell");
    auto anfragen = fake.anfragen();
    ASSERT_EQ(anfragen.size(), 1u);
    EXPECT_EQ(anfragen[0].methode, "GET");
    EXPECT_EQ(anfragen[0].ziel, "/v1/models");
    EXPECT_EQ(anfragen[0].koerper, "");
    EXPECT_EQ(anfragen[0].kopf["authorization"], "Bearer api-tok");
    EXPECT_EQ(anfragen[0].kopf["content-type"], "application/json");
    // An accept value outside visible ASCII is not forwarded, and the second one is not looked at:
    // the HTTP client's own default goes out.
    EXPECT_EQ(anfragen[0].kopf["accept"], "*/*");
    // The plain key was sealed in place on its first read.
    {
        auto db = zustand.db();
        auto gespeichert = db::einstellung_lesen(db.verbindung(), "api.engine_token").value_or("");
        EXPECT_EQ(gespeichert.rfind("v1:", 0), 0u) << gespeichert;
    }

    // POST carries its body and the extra text; a blank key setting falls back to the engine key.
    fake.antworten({{.status = 200, .kopf = {}, .stuecke = {"{}"}}});
    einstellung("api.engine_token", "   ");
    einstellung("engine.token", "eigen-tok");
    auto post = senden("POST", "/v1/chat/completions", "?stream=1", R"({"a":1})");
    ASSERT_EQ(post.index(), 0u) << fehler(post);
    EXPECT_EQ(lesen(*std::get<0>(post).body), "{}");
    anfragen = fake.anfragen();
    ASSERT_EQ(anfragen.size(), 2u);
    EXPECT_EQ(anfragen[1].ziel, "/v1/chat/completions?stream=1");
    EXPECT_EQ(anfragen[1].koerper, R"({"a":1})");
    EXPECT_EQ(anfragen[1].kopf["authorization"], "Bearer eigen-tok");

    // No key at all: no authorization header.
    einstellung("engine.token", "aus");
    ASSERT_EQ(senden("GET", "/v1/models").index(), 0u);
    EXPECT_FALSE(fake.anfragen().back().kopf.contains("authorization"));
}

TEST_F(ApiEngine, OhneEngineDieFestenTexte) {
    EXPECT_EQ(fehler(senden("GET", "/v1/models", std::nullopt, "", false)), api_zugang::KEINE_ENGINE);
    test::ZuPort zu;
    struct Fall {
        std::string basis, pfad;
    };
    for (const auto& f : std::vector<Fall>{{"http://" + zu.adresse() + "/v1", "/v1/models"},
                                           {"", "/v1/models"},
                                           {"kein url", "/v1/models"},
                                           {"ftp://127.0.0.1/v1", "/v1/models"},
                                           {fake.basis(), "@127.0.0.2/v1/models"},
                                           {fake.basis(), "v1/models"}}) {
        einstellung("api.engine_basis", f.basis);
        EXPECT_EQ(fehler(senden("GET", f.pfad)), api_zugang::NICHT_ERREICHBAR) << f.basis << " " << f.pfad;
    }
    EXPECT_TRUE(fake.anfragen().empty());
}

TEST_F(ApiEngine, BasisAdresseAusEinstellungUmgebungOderVorgabe) {
    auto basis = [this] {
        auto db = zustand.db();
        return bruecke::engine_basis_lesen(db);
    };
    {
        test::UmgebungSetzen u("ZELTA_API_ENGINE_URL", nullptr);
        EXPECT_EQ(basis(), "http://127.0.0.1:8095/v1");
    }
    {
        test::UmgebungSetzen u("ZELTA_API_ENGINE_URL", "http://pc:9000/v1///");
        EXPECT_EQ(basis(), "http://pc:9000/v1");
        // A stored empty base address is used as it stands, the variable not consulted.
        einstellung("api.engine_basis", "");
        EXPECT_EQ(basis(), "");
    }
}

} // namespace
