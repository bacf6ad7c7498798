// The engine tunnel over a real WebSocket link on loopback: the request as the app gets it, the
// head and pieces of its answer as an HTTP answer, and the stop sent when the caller hangs up.
#include "bruecke/bruecke.hpp"
#include "bruecke_lauscher.hpp"
#include "ereignisse/ereignisse.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A chunked body as it came over the wire, joined.
std::string entchunken(std::string_view roh) {
    std::string aus;
    while (true) {
        auto zeile = roh.find("\r\n");
        if (zeile == std::string_view::npos)
            return aus + "(abgeschnitten)";
        size_t laenge = std::stoul(std::string(roh.substr(0, zeile)), nullptr, 16);
        if (laenge == 0)
            return aus;
        aus += roh.substr(zeile + 2, laenge);
        roh.remove_prefix(zeile + 2 + laenge + 2);
    }
}

class BrueckeTunnel : public test::BrueckeLauscher {
  protected:
    void SetUp() override {
        // A caller of the tunnel as the model API is one: its answer is the engine's, streamed.
        router.route("POST", "/test/engine",
                     [](http::Anfrage& anfrage, ereignisse::ServerZustand&) {
                         auto aus = bruecke::engine_anfrage_senden(
                             {{"content-type", "text/plain"},
                              {"Accept", "text/event-stream"},
                              {"content-type", "application/json"}},
                             "k", "engine", "POST", "/v1/chat/completions?x=1", anfrage.koerper);
                         if (aus.index() == 1)
                             return http::Antwort::json({{"fehler", std::get<1>(aus)}}, 502);
                         auto& a = std::get<0>(aus);
                         http::Antwort antwort;
                         antwort.status = a.status;
                         for (auto& [name, wert] : a.kopf)
                             antwort.kopf_setzen(name, wert);
                         antwort.strom = bruecke::als_http_strom(std::move(a.body));
                         return antwort;
                     },
                     {.blockierend = true});
        // The owner: only the owner's app keeps the capability "engine" as announced.
        starten({.id = "k", .rolle = "staff", .hauptnutzer = true});
    }
    std::unique_ptr<test::AppVerbindung> app(json faehigkeiten) {
        auto a = std::make_unique<test::AppVerbindung>(lauscher.port(), token);
        a->senden(
            {{"typ", "hallo"}, {"geraet_id", "pc1"}, {"pc", "Buero PC"}, {"faehigkeiten", faehigkeiten}});
        EXPECT_TRUE(test::warten_bis([] { return bruecke::geraet_name("k", std::nullopt) == "Buero PC"; }));
        return a;
    }
    static json teil(const json& anfrage, std::string_view bytes) {
        return {{"typ", "engine.teil"}, {"id", anfrage["id"]}, {"daten", geheim::base64(bytes)}};
    }
    // The messages the app gets within the wait, engine.abbruch among them or not.
    static std::vector<json> noch(test::AppVerbindung& a, std::chrono::milliseconds warten) {
        std::vector<json> liste;
        while (auto n = a.lesen(warten))
            liste.push_back(*n);
        return liste;
    }
};

TEST_F(BrueckeTunnel, KopfTeileUndEndeWerdenZurHttpAntwort) {
    auto a = app({"pc_dateien", "engine"});
    auto antwort = std::async(std::launch::async, [this] {
        return test::anfrage(lauscher.port(), "POST", "/test/engine", {.koerper = R"({"x":1})"});
    });
    auto anfrage = a->warten_auf("engine.anfrage", 5s);
    ASSERT_TRUE(anfrage);
    EXPECT_EQ(*anfrage,
              (json{{"typ", "engine.anfrage"},
                    {"id", (*anfrage)["id"]},
                    {"methode", "POST"},
                    {"pfad", "/v1/chat/completions?x=1"},
                    {"kopf", {{"Accept", "text/event-stream"}, {"content-type", "application/json"}}},
                    {"body", geheim::base64(R"({"x":1})")}}));
    EXPECT_EQ((*anfrage)["id"].get<std::string>().size(), 16u);
    // A piece before the head is dropped; header values that are no text are left out.
    a->senden(teil(*anfrage, "verloren"));
    a->senden({{"typ", "engine.kopf"},
               {"id", (*anfrage)["id"]},
               {"status", 200},
               {"kopf", {{"X-Zahl", 5}, {"Content-Type", "text/plain"}, {"x-b", "b"}}}});
    a->senden(teil(*anfrage, "Hallo "));
    a->senden(teil(*anfrage, ""));
    a->senden(teil(*anfrage, "Welt"));
    a->senden({{"typ", "engine.ende"}, {"id", (*anfrage)["id"]}});
    ASSERT_EQ(antwort.wait_for(10s), std::future_status::ready);
    auto http = antwort.get();
    EXPECT_EQ(http.status, 200);
    EXPECT_EQ(http.kopf["transfer-encoding"], "chunked");
    EXPECT_EQ(entchunken(http.koerper), "Hallo Welt");
    EXPECT_EQ(http.kopf["content-type"], "text/plain");
    EXPECT_EQ(http.kopf["x-b"], "b");
    EXPECT_FALSE(http.kopf.contains("x-zahl"));
    // After the end nothing is cancelled, and a late piece of that id goes nowhere.
    a->senden(teil(*anfrage, "spaet"));
    for (const auto& n : noch(*a, 500ms))
        EXPECT_NE(n.value("typ", ""), "engine.abbruch") << n.dump();
}

TEST_F(BrueckeTunnel, AufgelegterAufruferBrichtAbUndFehlerGehenDurch) {
    auto a = app({"engine"});
    {
        // The app answers with the head and one piece, then keeps the request open.
        auto app_seite = std::async(std::launch::async, [&] {
            auto anfrage = a->warten_auf("engine.anfrage", 5s);
            if (!anfrage)
                return false;
            a->senden({{"typ", "engine.kopf"},
                       {"id", (*anfrage)["id"]},
                       {"status", 200},
                       {"kopf", json::object()}});
            a->senden(teil(*anfrage, "data: eins\n\n"));
            return true;
        });
        test::StromLeser leser(lauscher.port(), "/test/engine", {.koerper = "{}"});
        ASSERT_TRUE(app_seite.get());
        EXPECT_EQ(leser.status(), 200);
        auto rahmen = leser.naechster_rahmen(5s);
        ASSERT_TRUE(rahmen);
        EXPECT_EQ(*rahmen, "data: eins\n\n");
        // The caller hangs up here.
    }
    auto abbruch = a->warten_auf("engine.abbruch", 5s);
    ASSERT_TRUE(abbruch);

    // An error before the head goes to the caller, and the app is told to stop.
    auto antwort = std::async(std::launch::async, [this] {
        return test::anfrage(lauscher.port(), "POST", "/test/engine", {.koerper = "{}"});
    });
    auto anfrage = a->warten_auf("engine.anfrage", 5s);
    ASSERT_TRUE(anfrage);
    a->senden({{"typ", "engine.fehler"}, {"id", (*anfrage)["id"]}});
    ASSERT_EQ(antwort.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(json::parse(antwort.get().koerper)["fehler"], "Engine meldet einen Fehler.");
    auto zweiter = a->warten_auf("engine.abbruch", 5s);
    ASSERT_TRUE(zweiter);
    EXPECT_EQ(*zweiter, (json{{"id", (*anfrage)["id"]}, {"typ", "engine.abbruch"}}));
}

TEST_F(BrueckeTunnel, OhneEngineUndAbgebrochenerLink) {
    auto fehler = [](const std::variant<bruecke::EngineAntwort, std::string>& e) {
        return e.index() == 1 ? std::get<1>(e) : "(Antwort)";
    };
    EXPECT_EQ(fehler(bruecke::engine_aufrufen("k", "GET", "/v1/status", {}, "")),
              "Keine Desktop-App verbunden.");
    {
        auto ohne = app({"pc_dateien"});
        EXPECT_EQ(fehler(bruecke::engine_aufrufen("k", "GET", "/v1/status", {}, "")),
                  "Die Desktop-App bietet keine Engine an.");
        EXPECT_EQ(fehler(bruecke::engine_anfrage_senden({}, "k", "Engine", "GET", "/", "")),
                  "Die Desktop-App bietet keine Engine an.");
    }
    ASSERT_TRUE(test::warten_bis([] { return bruecke::geraete_liste("k").empty(); }));

    // The link ends while the head is awaited, and while the body streams.
    auto a = app({"engine"});
    auto kopf = std::async(std::launch::async,
                           [&fehler] { return fehler(bruecke::engine_aufrufen("k", "GET", "/a", {}, "")); });
    ASSERT_TRUE(a->warten_auf("engine.anfrage", 5s));
    a.reset();
    ASSERT_EQ(kopf.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(kopf.get(),
              "Die Verbindung zur Desktop-App ist abgebrochen, bevor die Engine geantwortet hat.");

    ASSERT_TRUE(test::warten_bis([] { return bruecke::geraete_liste("k").empty(); }));
    a = app({"engine"});
    auto lauf =
        std::async(std::launch::async, [] { return bruecke::engine_aufrufen("k", "GET", "/b", {}, ""); });
    auto anfrage = a->warten_auf("engine.anfrage", 5s);
    ASSERT_TRUE(anfrage);
    a->senden({{"typ", "engine.kopf"}, {"id", (*anfrage)["id"]}, {"status", "200"}});
    a->senden({{"typ", "engine.teil"}, {"id", (*anfrage)["id"]}, {"daten", "AAE"}});
    ASSERT_EQ(lauf.wait_for(5s), std::future_status::ready);
    auto ergebnis = lauf.get();
    ASSERT_EQ(ergebnis.index(), 0u);
    auto& antwort = std::get<0>(ergebnis);
    EXPECT_EQ(antwort.status, 502);
    std::string stueck;
    // Unpadded base64 is unreadable; nothing follows the error item.
    EXPECT_EQ(antwort.body->naechstes(stueck, 5s), bruecke::EngineStrom::Stand::fehler);
    EXPECT_EQ(stueck, "Teil der Engine-Antwort unlesbar.");
    EXPECT_EQ(antwort.body->naechstes(stueck, 100ms), bruecke::EngineStrom::Stand::ende);

    auto noch_einer =
        std::async(std::launch::async, [] { return bruecke::engine_aufrufen("k", "GET", "/c", {}, ""); });
    anfrage = a->warten_auf("engine.anfrage", 5s);
    ASSERT_TRUE(anfrage);
    a->senden({{"typ", "engine.kopf"}, {"id", (*anfrage)["id"]}, {"status", 404}});
    a->senden(teil(*anfrage, "ab"));
    ASSERT_EQ(noch_einer.wait_for(5s), std::future_status::ready);
    auto zweite = noch_einer.get();
    ASSERT_EQ(zweite.index(), 0u);
    auto& strom = *std::get<0>(zweite).body;
    EXPECT_EQ(std::get<0>(zweite).status, 404);
    EXPECT_EQ(strom.naechstes(stueck, 5s), bruecke::EngineStrom::Stand::teil);
    EXPECT_EQ(stueck, "ab");
    a.reset();
    EXPECT_EQ(strom.naechstes(stueck, 5s), bruecke::EngineStrom::Stand::fehler);
    EXPECT_EQ(stueck, "Die Verbindung zur Desktop-App ist abgebrochen, bevor die Antwort fertig war.");
}

} // namespace

namespace {

TEST_F(BrueckeTunnel, ModellClientUeberDieBruecke) {
    auto mb = bruecke::modell_bruecke();
    EXPECT_TRUE(mb->geraet_erlaubt("k", "k"));
    EXPECT_FALSE(mb->geraet_erlaubt("k", "fremd"));
    auto a = app({"engine"});
    // The account's PC serves once its engine reports itself running inside the app.
    EXPECT_FALSE(mb->engine_staende("k"));
    a->senden({{"typ", "engine.status"}, {"kern", "bibliothek"}, {"online", false}});
    EXPECT_TRUE(test::warten_bis([&] { return mb->engine_staende("k") == "k"; }));
    EXPECT_FALSE(mb->engine_staende("anderes"));

    std::string fehler;
    auto gesendet = std::async(std::launch::async, [&] {
        return mb->engine_anfrage_senden({"k", "engine", "POST", "/v1/chat/completions", {}, "{}"}, fehler,
                                         {});
    });
    auto anfrage = a->warten_auf("engine.anfrage", 5s);
    ASSERT_TRUE(anfrage);
    a->senden({{"typ", "engine.kopf"}, {"id", (*anfrage)["id"]}, {"status", 200}});
    a->senden(teil(*anfrage, "data: x\n\n"));
    a->senden({{"typ", "engine.ende"}, {"id", (*anfrage)["id"]}});
    ASSERT_EQ(gesendet.wait_for(5s), std::future_status::ready);
    auto antwort = gesendet.get();
    ASSERT_TRUE(antwort) << fehler;
    EXPECT_EQ(antwort->status(), 200);
    std::string stueck;
    using Lesen = modelle::openai::Bruecke::Lesen;
    EXPECT_EQ(antwort->naechstes(5s, stueck), Lesen::stueck);
    EXPECT_EQ(stueck, "data: x\n\n");
    EXPECT_EQ(antwort->naechstes(5s, stueck), Lesen::ende);

    // A stopped answer gives the request up while the head is awaited; the app is told.
    std::stop_source stopp;
    auto wartend = std::async(std::launch::async, [&] {
        return mb->engine_anfrage_senden({"k", "engine", "GET", "/v1/status", {}, ""}, fehler,
                                         stopp.get_token());
    });
    anfrage = a->warten_auf("engine.anfrage", 5s);
    ASSERT_TRUE(anfrage);
    stopp.request_stop();
    ASSERT_EQ(wartend.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(wartend.get());
    EXPECT_EQ(fehler, bruecke::GESTOPPT);
    auto abbruch = a->warten_auf("engine.abbruch", 5s);
    ASSERT_TRUE(abbruch);
    EXPECT_EQ((*abbruch)["id"], (*anfrage)["id"]);
}

} // namespace
