// The server's one engine request path: through a linked desktop app whose fresh engine status says
// ready, else straight to the engine address (a fake engine on loopback), and whose app serves an
// account without one of its own.
#include "bruecke/bruecke.hpp"
#include "bruecke/register.hpp"
#include "bruecke_lauscher.hpp"
#include "db/db.hpp"
#include "engine/engine.hpp"
#include "fake_anbieter.hpp"
#include "lib/lib.hpp"

#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class EngineWeg : public test::BrueckeLauscher {
  protected:
    test::FakeAnbieter engine;

    void SetUp() override {
        engine.antworten({{.status = 200,
                           .kopf = {{"Content-Type", "application/json"}},
                           .stuecke = {R"({"verbunden":true,"von":"direkt"})"}}});
        starten({.id = "k", .rolle = "staff", .hauptnutzer = true});
        test::konto_anlegen(zustand, {.id = "n"});
        auto db = zustand.db();
        // Trailing "/" and "/v1" endings of the base address are not part of the engine's root.
        db::einstellung_setzen(db.verbindung(), "modell.basis.engine", engine.basis() + "/v1/v1/");
    }
    std::unique_ptr<test::AppVerbindung> app() {
        auto a = std::make_unique<test::AppVerbindung>(lauscher.port(), token);
        a->senden({{"typ", "hallo"}, {"geraet_id", "pc1"}, {"pc", "Buero PC"}, {"faehigkeiten", {"engine"}}});
        EXPECT_TRUE(
            test::warten_bis([] { return bruecke::geraet_mit_faehigkeit("k", "engine").has_value(); }));
        return a;
    }
    static void melden(test::AppVerbindung& a, const json& stand) {
        a.senden(stand);
        EXPECT_TRUE(test::warten_bis([&] {
            auto g = bruecke::geraet_mit_faehigkeit("k", "engine");
            return g && g->engine_stand == stand;
        }));
    }
    std::future<std::optional<direkt_modus::EngineAntwort>>
    anfragen(std::optional<std::string> konto, bool post = false, std::optional<json> koerper = std::nullopt,
             std::chrono::milliseconds grenze = 5s) {
        return std::async(std::launch::async, [=, this] {
            return direkt_modus::engine_anfrage(zustand, grenze, konto, "/v1/status", post, koerper);
        });
    }
    // The app answers one tunnelled request with the head and the body in two pieces.
    static json beantworten(test::AppVerbindung& a, int status, const std::string& body) {
        auto anfrage = a.warten_auf("engine.anfrage", 5s);
        if (!anfrage)
            return json();
        const auto id = (*anfrage)["id"];
        a.senden({{"typ", "engine.kopf"}, {"id", id}, {"status", status}, {"kopf", json::object()}});
        const auto mitte = body.size() / 2;
        for (const auto& teil : {body.substr(0, mitte), body.substr(mitte)})
            a.senden({{"typ", "engine.teil"}, {"id", id}, {"daten", geheim::base64(teil)}});
        a.senden({{"typ", "engine.ende"}, {"id", id}});
        return *anfrage;
    }
};

TEST_F(EngineWeg, BrueckeNurMitFrischemBereitemStand) {
    auto a = app();
    struct Fall {
        json stand; // null: none reported
        bool veraltet;
        bool bruecke;
    };
    const std::vector<Fall> faelle{
        {nullptr, false, false},
        {{{"typ", "engine.status"}, {"online", false}}, false, false},
        {{{"typ", "engine.status"}, {"online", "true"}}, false, false},
        {{{"typ", "engine.status"}, {"online", true}}, true, false},
        {{{"typ", "engine.status"}, {"kern", "bibliothek"}, {"online", false}}, true, false},
        {{{"typ", "engine.status"}, {"kern", "bibliothek"}, {"online", false}}, false, true},
        {{{"typ", "engine.status"}, {"kern", "dienst"}, {"online", true}}, false, true},
    };
    size_t direkt = 0;
    for (const auto& fall : faelle) {
        const std::string name = fall.stand.dump() + (fall.veraltet ? " veraltet" : "");
        if (!fall.stand.is_null())
            melden(*a, fall.stand);
        if (fall.veraltet) {
            auto sperre = bruecke::register_sperren();
            for (auto& [kennung, m] : bruecke::reg().engine_meldungen)
                m.empfangen -= 61s;
        }
        // With the account and without it (any ready PC engine serves then).
        for (const auto& konto : {std::optional<std::string>("k"), std::optional<std::string>()}) {
            auto zukunft = anfragen(konto);
            if (fall.bruecke) {
                json anfrage = beantworten(*a, 200, R"({"verbunden":true,"von":"pc"})");
                EXPECT_EQ(anfrage["methode"], "GET") << name;
                EXPECT_EQ(anfrage["pfad"], "/v1/status") << name;
                EXPECT_EQ(anfrage["kopf"], (json{{"content-type", "application/json"}})) << name;
            }
            ASSERT_EQ(zukunft.wait_for(10s), std::future_status::ready) << name;
            auto antwort = zukunft.get();
            ASSERT_TRUE(antwort) << name;
            EXPECT_EQ(antwort->status, 200) << name;
            EXPECT_EQ(antwort->wert["von"], fall.bruecke ? "pc" : "direkt") << name;
            if (!fall.bruecke)
                ++direkt;
        }
    }
    const auto anfragen = engine.anfragen();
    ASSERT_EQ(anfragen.size(), direkt);
    EXPECT_EQ(anfragen[0].methode, "GET");
    EXPECT_EQ(anfragen[0].ziel, "/v1/status");
}

TEST_F(EngineWeg, FremdesKontoErreichtDenPcDesHauptnutzers) {
    auto a = app();
    melden(*a, {{"typ", "engine.status"}, {"kern", "bibliothek"}, {"online", true}});
    EXPECT_EQ(direkt_modus::hauptnutzer(zustand, "n"), "k");
    EXPECT_EQ(direkt_modus::hauptnutzer(zustand, "k"), "k");
    auto zukunft = anfragen("n", true, json{{"modell", "klein-q8_0"}, {"kontext", 4096}});
    json anfrage = beantworten(*a, 200, R"({"ok":true})");
    EXPECT_EQ(anfrage["methode"], "POST");
    EXPECT_EQ(geheim::base64_lesen(anfrage["body"].get<std::string>()).value_or(""),
              R"({"kontext":4096,"modell":"klein-q8_0"})");
    ASSERT_EQ(zukunft.wait_for(10s), std::future_status::ready);
    auto antwort = zukunft.get();
    ASSERT_TRUE(antwort);
    EXPECT_EQ(antwort->wert, (json{{"ok", true}}));

    // A locked main user's PC serves nobody else: the request goes to the engine address.
    {
        auto db = zustand.db();
        db.verbindung().exec("UPDATE konten SET gesperrt_at='t' WHERE id='k'");
    }
    EXPECT_EQ(direkt_modus::hauptnutzer(zustand, "n"), "n");
    auto direkt = anfragen("n");
    ASSERT_EQ(direkt.wait_for(10s), std::future_status::ready);
    auto d = direkt.get();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->wert["von"], "direkt");
}

TEST_F(EngineWeg, SpaeterKopfKeineAntwortUnd503Unveraendert) {
    auto a = app();
    melden(*a, {{"typ", "engine.status"}, {"kern", "bibliothek"}, {"online", true}});
    // The app takes the request but never answers: no answer, soon after the limit.
    const auto start = std::chrono::steady_clock::now();
    auto zukunft = anfragen("k", false, std::nullopt, 1s);
    ASSERT_TRUE(a->warten_auf("engine.anfrage", 5s));
    ASSERT_EQ(zukunft.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(zukunft.get());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);

    const std::string fehler = R"({"error":{"message":"Engine nimmt gerade keine Anfragen an."}})";
    auto z503 = anfragen("k");
    beantworten(*a, 503, fehler);
    ASSERT_EQ(z503.wait_for(10s), std::future_status::ready);
    auto antwort = z503.get();
    ASSERT_TRUE(antwort);
    EXPECT_EQ(antwort->status, 503);
    EXPECT_EQ(antwort->wert, json::parse(fehler));

    // An empty body keeps the head's status with null.
    auto leer = anfragen("k");
    beantworten(*a, 204, "");
    ASSERT_EQ(leer.wait_for(10s), std::future_status::ready);
    auto l = leer.get();
    ASSERT_TRUE(l);
    EXPECT_EQ(l->status, 204);
    EXPECT_TRUE(l->wert.is_null());
}

TEST_F(EngineWeg, StatusProbenDesDirektenWegs) {
    struct Fall {
        int status;
        std::string body;
        bool geholt;
        bool verbunden;
    };
    for (const Fall& f : std::vector<Fall>{{200, R"({"verbunden":true})", true, true},
                                           {200, R"({"karten":[]})", true, true},
                                           {200, R"({"verbunden":false})", false, false},
                                           {200, "kein json", true, true},
                                           {500, R"({"verbunden":true})", false, false}}) {
        engine.antworten(
            {{.status = f.status, .kopf = {{"Content-Type", "application/json"}}, .stuecke = {f.body}}});
        auto geholt = direkt_modus::engine_status_holen(zustand, std::nullopt);
        EXPECT_EQ(geholt.has_value(), f.geholt) << f.status << " " << f.body;
        // A body that is not JSON is kept as null.
        json erwartet = json::parse(f.body, nullptr, false);
        if (erwartet.is_discarded())
            erwartet = nullptr;
        if (geholt) {
            EXPECT_EQ(*geholt, erwartet);
        }
        EXPECT_EQ(direkt_modus::engine_verbunden(zustand, std::nullopt), f.verbunden)
            << f.status << " " << f.body;
    }
}

TEST(EngineWurzel, EndungenFallenWeg) {
    for (const auto& [basis, wurzel] : std::vector<std::pair<std::string, std::string>>{
             {"http://127.0.0.1:7750/v1", "http://127.0.0.1:7750"},
             {"http://h:1/", "http://h:1"},
             {"http://h:1/v1/", "http://h:1"},
             {"http://h:1/v1/v1", "http://h:1"},
             {"http://h:1/v10", "http://h:1/v10"},
             {"/v1", ""}})
        EXPECT_EQ(direkt_modus::engine_wurzel(basis), wurzel) << basis;
}

} // namespace
