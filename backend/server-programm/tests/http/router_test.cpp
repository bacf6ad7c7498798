#include "ereignisse/ereignisse.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"
#include "test_hilfen.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

http::Handler meldet(std::string name) {
    return [name](http::Anfrage& a, ereignisse::ServerZustand&) {
        std::string text = name;
        for (const auto& [k, v] : std::map<std::string, std::string>(a.parameter.begin(), a.parameter.end()))
            text += " " + k + "=" + v;
        return http::Antwort::text(200, text);
    };
}

struct Fall {
    const char* methode;
    const char* pfad;
    int status;
    const char* koerper;
};

TEST(Router, LiteralVorParameterUndMethoden) {
    http::Router r;
    r.route("GET", "/api/v1/chats/{id}", meldet("chat"));
    r.route("GET", "/api/v1/chats/suche", meldet("suche"));
    r.route("POST,DELETE", "/api/v1/chats/{id}/nachrichten", meldet("nachrichten"));
    r.route("GET", "/vorschau/{geheimnis}/{*rest}", meldet("vorschau"));
    r.route("GET", "/app/", meldet("app-schraeg"));
    ereignisse::ServerZustand z;
    const Fall faelle[] = {
        {"GET", "/api/v1/chats/suche", 200, "suche"},
        {"GET", "/api/v1/chats/abc", 200, "chat id=abc"},
        {"HEAD", "/api/v1/chats/abc", 200, "chat id=abc"},
        {"GET", "/api/v1/chats/a%20b", 200, "chat id=a b"},
        {"PUT", "/api/v1/chats/abc", 405, ""},
        {"POST", "/api/v1/chats/x1/nachrichten", 200, "nachrichten id=x1"},
        {"GET", "/api/v1/chats/x1/nachrichten", 405, ""},
        {"GET", "/vorschau/g/a/b%2Fc/d", 200, "vorschau geheimnis=g rest=a/b/c/d"},
        {"GET", "/app/", 200, "app-schraeg"},
        {"GET", "/app", 404, ""},
        {"GET", "/api/v1/chats/", 404, ""},
        {"GET", "/api/v1/chats/%zz", 404, ""},
    };
    for (const auto& f : faelle) {
        auto antwort = test::aufrufen(r, z, f.methode, f.pfad);
        EXPECT_EQ(antwort.status, f.status) << f.methode << " " << f.pfad;
        EXPECT_EQ(antwort.koerper, f.koerper) << f.methode << " " << f.pfad;
    }
}

TEST(Router, DoppelteRouteIstProgrammierfehler) {
    http::Router a, b;
    a.route("GET", "/x/{id}", meldet("a"));
    b.route("GET", "/x/{name}", meldet("b"));
    EXPECT_THROW(a.einbinden(std::move(b)), std::logic_error);
}

TEST(Router, FehlerWerdenZuAntworten) {
    http::Router r;
    r.route("GET", "/f", [](http::Anfrage&, ereignisse::ServerZustand&) -> http::Antwort {
        throw lib::fehler_ungueltig("text_fehlt", "");
    });
    r.route("GET", "/v", [](http::Anfrage&, ereignisse::ServerZustand&) -> http::Antwort {
        throw lib::fehler_verboten();
    });
    r.route("GET", "/t", [](http::Anfrage&, ereignisse::ServerZustand&) -> http::Antwort {
        throw lib::TextFehler(415, "Erwartet JSON");
    });
    r.route("GET", "/db", [](http::Anfrage&, ereignisse::ServerZustand&) -> http::Antwort {
        SQLite::Database d(":memory:");
        d.exec("SELECT * FROM gibt_es_nicht");
        return http::Antwort::leer(200);
    });
    ereignisse::ServerZustand z;
    auto rufen = [&](const char* pfad) { return test::aufrufen(r, z, "GET", pfad); };
    auto f = rufen("/f");
    EXPECT_EQ(f.status, 400);
    EXPECT_EQ(f.koerper, R"({"fehler":"text_fehlt","meldung":""})");
    auto v = rufen("/v");
    EXPECT_EQ(v.status, 403);
    // Umlauts go out as UTF-8, not as escapes.
    EXPECT_EQ(v.koerper, "{\"fehler\":\"verboten\",\"meldung\":\"Dafür fehlt dir das Recht.\"}");
    EXPECT_EQ(*v.kopf("content-type"), "application/json");
    auto t = rufen("/t");
    EXPECT_EQ(t.status, 415);
    EXPECT_EQ(t.koerper, "Erwartet JSON");
    testing::internal::CaptureStderr();
    auto d = rufen("/db");
    std::string fehler = testing::internal::GetCapturedStderr();
    EXPECT_EQ(d.status, 500);
    EXPECT_EQ(d.koerper, R"({"fehler":"intern","meldung":"Interner Fehler (Datenbank)."})");
    EXPECT_EQ(fehler.rfind("datenbank: ", 0), 0u) << fehler;
    EXPECT_EQ(std::count(fehler.begin(), fehler.end(), '\n'), 1);
}

TEST(Router, SchichtenInUmgekehrterReihenfolge) {
    http::Router r;
    std::string spur;
    r.route("GET", "/x", [&](http::Anfrage&, ereignisse::ServerZustand&) {
        spur += "route;";
        return http::Antwort::leer(200);
    });
    r.schicht([&](http::Anfrage& a, const http::Weiter& w) {
        spur += "innen;";
        return w(a);
    });
    r.schicht([&](http::Anfrage& a, const http::Weiter& w) {
        spur += "aussen;";
        return w(a);
    });
    ereignisse::ServerZustand z;
    test::aufrufen(r, z, "GET", "/x");
    EXPECT_EQ(spur, "aussen;innen;route;");
}

// A route's follow-up work runs once its answer is on the way: a blocking route's on the worker that
// ran the route, another route's on the pool. The client has its answer while that work still runs.
TEST(Verbindung, DanachLaeuftNachDerAntwort) {
    auto gebunden = http::Lauscher::binden("127.0.0.1:0");
    ASSERT_TRUE(std::holds_alternative<http::Lauscher>(gebunden));
    auto& lauscher = std::get<http::Lauscher>(gebunden);
    std::mutex m;
    std::condition_variable cv;
    std::map<std::string, std::thread::id> route_faden, danach_faden;
    std::set<std::string> beantwortet, fertig;
    auto route = [&](std::string name) -> http::Handler {
        return [&, name](http::Anfrage&, ereignisse::ServerZustand&) {
            {
                std::lock_guard sperre(m);
                route_faden[name] = std::this_thread::get_id();
            }
            auto antwort = http::Antwort::text(200, name);
            antwort.danach = [&, name] {
                std::unique_lock sperre(m);
                danach_faden[name] = std::this_thread::get_id();
                // Ran before the answer went out, this would hold the answer back for the whole wait.
                cv.wait_for(sperre, std::chrono::seconds(10), [&] { return beantwortet.count(name) > 0; });
                fertig.insert(name);
                cv.notify_all();
            };
            return antwort;
        };
    };
    http::Router router;
    router.route("GET", "/blockierend", route("blockierend"), {.blockierend = true});
    router.route("GET", "/kurz", route("kurz"));
    ereignisse::ServerZustand zustand;
    std::thread dienst([&] { lauscher.bedienen(router, zustand, 2); });
    for (const std::string name : {"blockierend", "kurz"}) {
        auto a = test::anfrage(lauscher.port(), "GET", "/" + name);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.koerper, name);
        std::unique_lock sperre(m);
        EXPECT_EQ(fertig.count(name), 0u) << name;
        beantwortet.insert(name);
        cv.notify_all();
        EXPECT_TRUE(cv.wait_for(sperre, std::chrono::seconds(10), [&] { return fertig.count(name) > 0; }))
            << name;
    }
    EXPECT_EQ(danach_faden["blockierend"], route_faden["blockierend"]);
    EXPECT_NE(danach_faden["kurz"], route_faden["kurz"]);
    lauscher.beenden();
    dienst.join();
}

TEST(Lib, FehlerDebugText) {
    EXPECT_EQ(lib::fehler_debug(lib::Fehler(409, "abo_belegt", "Schon \"belegt\".")),
              R"(Fehler { status: 409, kennung: "abo_belegt", meldung: "Schon \"belegt\"." })");
}

} // namespace

namespace {

// A link whose partner queues more than its limit before anything can go out.
class Vorrat : public http::WsPartner {
  public:
    std::vector<bool> angenommen;
    void offen(std::shared_ptr<http::WsAusgang> ausgang) override {
        for (const char* text : {"12345678", "abc", "ab", "c"})
            angenommen.push_back(ausgang->senden(text));
    }
    void text(std::string) override {}
    void ende() override {}
    size_t ausgang_max() const override { return 10; }
};

} // namespace

// Bytes queued for one link are bounded: a send past the bound fails as on an ended link, and what
// was queued still goes out in order.
TEST(Verbindung, WebSocketAusgangIstBegrenzt) {
    auto gebunden = http::Lauscher::binden("127.0.0.1:0");
    ASSERT_TRUE(std::holds_alternative<http::Lauscher>(gebunden));
    auto& lauscher = std::get<http::Lauscher>(gebunden);
    auto partner = std::make_shared<Vorrat>();
    http::Router router;
    router.route("GET", "/ws", [&](http::Anfrage&, ereignisse::ServerZustand&) {
        http::Antwort a;
        a.status = 101;
        a.websocket = partner;
        return a;
    });
    ereignisse::ServerZustand zustand;
    std::thread dienst([&] { lauscher.bedienen(router, zustand, 2); });
    {
        test::AppVerbindung v(lauscher.port(), "/ws", {});
        EXPECT_EQ(v.lesen_roh(std::chrono::seconds(5)), "12345678");
        EXPECT_EQ(v.lesen_roh(std::chrono::seconds(5)), "ab");
        EXPECT_FALSE(v.lesen_roh(std::chrono::milliseconds(200)));
        EXPECT_EQ(partner->angenommen, (std::vector<bool>{true, false, true, false}));
    }
    lauscher.beenden();
    dienst.join();
}
