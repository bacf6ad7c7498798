// The per-user model endpoint over real HTTP on 127.0.0.1, driven by the official OpenAI client
// (node, pinned) that reaches api.localhost through its own name lookup: keys from the page, the
// fake engine behind the fake desktop app ("app") and behind the engine address ("tunnel"), the
// request log, refusals in OpenAI form, the pool way through the relay and the fake provider, the
// public model lists, the engine state and the key command of the command line.
#include "api_zugang/api_zugang.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "fake_anbieter.hpp"
#include "fake_app.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string KLIENT = ZELTA_API_KLIENT;

// The fake engine: a model list, a card status, and chat completions whole and streamed.
test::Skript engine_antwort(const test::AufgezeichneteAnfrage& a) {
    if (a.methode == "GET" && a.ziel == "/v1/models")
        return test::json_skript(
            200,
            R"({"object":"list","data":[{"id":"lokal-7b","object":"model","geladen":true,"kontext":8192},)"
            R"({"id":"geheim-3b","object":"model"}]})");
    if (a.methode == "GET" && a.ziel == "/v1/status")
        return test::json_skript(200, R"({"karten":[{"id":0,"name":"gfx1100"}]})");
    if (a.methode == "POST" && a.ziel == "/v1/chat/completions") {
        json k = json::parse(a.koerper, nullptr, false);
        if (k.is_object() && k.value("stream", false)) {
            test::Skript s;
            s.kopf = {{"Content-Type", "text/event-stream"}};
            auto chunk = [](json delta) {
                return test::sse_openai({{{"id", "e1"},
                                          {"object", "chat.completion.chunk"},
                                          {"created", 1},
                                          {"model", "lokal-7b"},
                                          {"choices", json::array({{{"index", 0}, {"delta", delta}}})}}},
                                        false);
            };
            s.stuecke = {
                chunk({{"role", "assistant"}, {"content", "Hal"}}), chunk({{"content", "lo"}}),
                test::sse_openai(
                    {{{"id", "e1"},
                      {"object", "chat.completion.chunk"},
                      {"created", 1},
                      {"model", "lokal-7b"},
                      {"choices", json::array()},
                      {"usage", {{"prompt_tokens", 7}, {"completion_tokens", 2}, {"total_tokens", 9}}}}})};
            return s;
        }
        return test::json_skript(
            200, json{{"id", "e2"},
                      {"object", "chat.completion"},
                      {"created", 1},
                      {"model", "lokal-7b"},
                      {"choices", json::array({{{"index", 0},
                                                {"finish_reason", "stop"},
                                                {"message", {{"role", "assistant"}, {"content", "Ganz"}}}}})},
                      {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 1}, {"total_tokens", 4}}}}
                     .dump());
    }
    return test::json_skript(404, R"({"error":{"message":"gibt es nicht"}})");
}

json nachrichten() {
    return json::array({{{"role", "user"}, {"content", "Hallo?"}}});
}

class Endpunkt : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    http::Lauscher lauscher = std::get<http::Lauscher>(http::Lauscher::binden("127.0.0.1:0"));
    uint16_t port = lauscher.port();
    ereignisse::ServerZustand zustand = ereignisse::zustand_anlegen(ordner / "zelta.db", konfig());
    http::Router router = programm::router_bauen(zustand);
    std::thread dienst;
    test::FakeAnbieter engine;
    std::string sitzung;
    std::mutex app_mutex;
    std::vector<json> app_anfragen; // what the fake app was asked to pass to the engine

    ereignisse::ServerKonfig konfig() {
        auto c = programm::konfig_vorgabe();
        c.arbeit = ordner / "arbeit";
        c.art = "cloud";
        return c;
    }
    void SetUp() override {
        engine.antworten_mit(engine_antwort);
        dienst = std::thread([this] { lauscher.bedienen(router, zustand, 4); });
        test::konto_anlegen(zustand,
                            {.id = "k", .anzeigename = "Team7", .rolle = "staff", .hauptnutzer = true});
        test::konto_anlegen(zustand, {.id = "b", .anzeigename = "Bea"});
        sitzung = test::sitzung_anlegen(zustand, {.konto = "k"});
        einstellung("api.engine_basis", engine.basis() + "/v1");
        einstellung("engine.token", "aus");
    }
    void TearDown() override {
        EXPECT_TRUE(test::warten_bis([] { return bruecke::geraete_liste("k").empty(); }));
        lauscher.beenden();
        dienst.join();
    }
    void einstellung(const std::string& name, const std::string& wert) {
        auto db = zustand.db();
        db::einstellung_setzen(db.verbindung(), name, wert);
    }
    std::string wert(const std::string& abfrage) { return test::sql_wert(ordner / "zelta.db", abfrage); }

    test::HttpAntwort seite(const std::string& methode, const std::string& ziel,
                            const json& koerper = nullptr, const std::string& token = "") {
        return test::anfrage(port, methode, ziel,
                             {.token = token.empty() ? sitzung : token,
                              .koerper = koerper.is_null() ? std::string() : koerper.dump()});
    }
    std::string schluessel_anlegen(const json& koerper = {{"name", "Bot"}}, const std::string& token = "") {
        auto a = seite("POST", "/api/v1/api-zugang/schluessel", koerper, token);
        EXPECT_EQ(a.status, 200) << a.koerper;
        return json::parse(a.koerper, nullptr, false).value("schluessel", "");
    }
    // The OpenAI client's calls in order; one result per call.
    json klient(const std::string& schluessel, const json& auftraege, const std::string& benutzer = "team7") {
        lib::ProzessAuftrag a;
        a.programm = "node";
        a.argumente = {KLIENT, std::to_string(port), benutzer, schluessel, auftraege.dump()};
        a.umgebung = lib::umgebung_uebernehmen({"PATH", "HOME"});
        a.zeitlimit = 180s;
        std::string aus;
        auto e = lib::prozess_ausfuehren(a,
                                         [&](std::string_view z) {
                                             aus += z;
                                             return true;
                                         },
                                         {});
        json j = json::parse(aus, nullptr, false);
        EXPECT_TRUE(j.is_array()) << aus << "\n" << e.fehler << e.fehlerausgabe;
        return j.is_array() ? j : json::array();
    }
    json eins(const std::string& schluessel, const json& auftrag, const std::string& benutzer = "team7") {
        json j = klient(schluessel, json::array({auftrag}), benutzer);
        return j.empty() ? json::object() : j[0];
    }
    // The desktop app of "k" offering the engine: it passes every tunnelled request to the fake
    // engine and sends back its whole answer.
    // `antwort` replaces the pass-through.
    std::unique_ptr<test::FakeApp> app(std::function<std::optional<json>(const json&)> antwort = {}) {
        auto programm_token = test::programm_token_anlegen(zustand, {.konto = "k"});
        auto a = std::make_unique<test::FakeApp>(
            port, programm_token,
            json{{"typ", "hallo"}, {"geraet_id", "pc1"}, {"pc", "Buero PC"}, {"faehigkeiten", {"engine"}}},
            antwort ? std::move(antwort) : [this](const json& b) -> std::optional<json> {
                if (b.value("typ", "") != "engine.anfrage")
                    return std::nullopt;
                {
                    std::lock_guard sperre(app_mutex);
                    app_anfragen.push_back(b);
                }
                const auto id = b["id"];
                const std::string body = geheim::base64_lesen(b.value("body", "")).value_or("");
                auto h = test::anfrage(engine.port(), b.value("methode", "GET"), b.value("pfad", "/"),
                                       {.koerper = body});
                return json::array(
                    {{{"typ", "engine.kopf"},
                      {"id", id},
                      {"status", h.status},
                      {"kopf", {{"content-type", h.kopf["content-type"]}}}},
                     {{"typ", "engine.teil"}, {"id", id}, {"daten", geheim::base64(test::entstuecken(h))}},
                     {{"typ", "engine.ende"}, {"id", id}}});
            });
        EXPECT_TRUE(
            test::warten_bis([] { return bruecke::geraet_mit_faehigkeit("k", "engine").has_value(); }));
        return a;
    }
    json letzte_zeile() {
        auto db = zustand.db();
        auto& s =
            db.sql("SELECT weg, stream, status, tokens_ein, tokens_aus, erster_ms, dauer_ms, modell, pfad, "
                   "COALESCE(fehler,'') FROM api_anfragen ORDER BY rowid DESC LIMIT 1");
        if (!s.executeStep())
            return nullptr;
        auto zahl = [&](int i) {
            return s.getColumn(i).isNull() ? json(nullptr) : json(s.getColumn(i).getInt64());
        };
        return {{"weg", s.getColumn(0).getString()},
                {"stream", zahl(1)},
                {"status", zahl(2)},
                {"ein", zahl(3)},
                {"aus", zahl(4)},
                {"erster", zahl(5)},
                {"dauer", zahl(6)},
                {"modell", s.getColumn(7).getString()},
                {"pfad", s.getColumn(8).getString()},
                {"fehler", s.getColumn(9).getString()}};
    }
    size_t zeilen() { return std::stoul(wert("SELECT count(*) FROM api_anfragen")); }
    bool zeilen_abwarten(size_t n) {
        return test::warten_bis([&] { return zeilen() >= n; });
    }
};

json strom_auftrag(json mehr = json::object()) {
    json k = {{"model", "lokal-7b"}, {"messages", nachrichten()}, {"stream", true}, {"temperatur", 0.25}};
    k.update(mehr);
    return {{"art", "chat"}, {"koerper", k}};
}

std::string strom_text(const json& ergebnis) {
    std::string text;
    for (const auto& s : ergebnis.value("stuecke", json::array()))
        if (!s["choices"].empty())
            text += s["choices"][0]["delta"].value("content", "");
    return text;
}

TEST_F(Endpunkt, OpenaiKlientStreamtUeberAppUndTunnelMitProtokoll) {
    const std::string schluessel = schluessel_anlegen();
    EXPECT_TRUE(std::regex_match(schluessel, std::regex("zxapi_[0-9a-f]{48}"))) << schluessel;
    EXPECT_EQ(wert("SELECT schluessel_hash FROM api_schluessel"), lib::sha256_hex(schluessel));
    EXPECT_EQ(wert("SELECT vorschau FROM api_schluessel"), schluessel.substr(50));
    EXPECT_EQ(wert("SELECT aktion || ':' || konto_id || ':' || wer FROM protokoll WHERE aktion LIKE 'api_%'"),
              "api_schluessel_neu:k:k");

    // Way "app": the account's desktop app carries the request to the engine.
    {
        auto a = app();
        json strom = eins(schluessel, strom_auftrag());
        ASSERT_TRUE(strom.value("ok", false)) << strom;
        EXPECT_EQ(strom_text(strom), "Hallo");
        EXPECT_EQ(strom["kopf"]["x-accel-buffering"], "no");
        ASSERT_TRUE(zeilen_abwarten(1));
        json z = letzte_zeile();
        EXPECT_EQ(z["weg"], "app");
        EXPECT_EQ(z["stream"], 1);
        EXPECT_EQ(z["status"], 200);
        EXPECT_EQ(z["ein"], 7);
        EXPECT_EQ(z["aus"], 2);
        EXPECT_EQ(z["modell"], "lokal-7b");
        EXPECT_EQ(z["pfad"], "/v1/chat/completions");
        EXPECT_GE(z["erster"].get<int64_t>(), 0);
        EXPECT_LE(z["erster"].get<int64_t>(), z["dauer"].get<int64_t>());
        std::lock_guard sperre(app_mutex);
        ASSERT_EQ(app_anfragen.size(), 1u);
        EXPECT_FALSE(app_anfragen[0]["kopf"].contains("authorization")) << app_anfragen[0]["kopf"];
    }
    // The engine got the sampling word in its own spelling.
    {
        auto anfragen = engine.anfragen();
        ASSERT_FALSE(anfragen.empty());
        json k = json::parse(anfragen.back().koerper);
        EXPECT_EQ(k["temperature"], 0.25) << k;
        EXPECT_FALSE(k.contains("temperatur")) << k;
    }

    // Way "tunnel": the owner without an app reaches the engine at its address; neither the key nor
    // a cookie nor the server's own headers go along.
    ASSERT_TRUE(test::warten_bis([] { return !bruecke::geraet_mit_faehigkeit("k", "engine").has_value(); }));
    const size_t vorher = engine.anfragen().size();
    json auftrag = strom_auftrag();
    auftrag["kopf"] = {{"cookie", "zelta_sitzung=" + sitzung}, {"x-zelta-konto", "b"}, {"x-eigen", "1"}};
    json strom = eins(schluessel, auftrag);
    ASSERT_TRUE(strom.value("ok", false)) << strom;
    EXPECT_EQ(strom_text(strom), "Hallo");
    ASSERT_TRUE(zeilen_abwarten(2));
    EXPECT_EQ(letzte_zeile()["weg"], "tunnel");
    auto anfragen = engine.anfragen();
    ASSERT_EQ(anfragen.size(), vorher + 1);
    const auto& kopf = anfragen.back().kopf;
    EXPECT_FALSE(kopf.contains("authorization"));
    EXPECT_FALSE(kopf.contains("cookie"));
    EXPECT_FALSE(kopf.contains("x-zelta-konto"));
    EXPECT_EQ(kopf.count("x-eigen") ? kopf.at("x-eigen") : "", "1");
    for (const auto& [name, wert] : kopf)
        EXPECT_EQ(wert.find(schluessel), std::string::npos) << name;

    // A whole answer: its usage is logged too; the page sums today's tokens per key.
    json ganz = eins(schluessel,
                     {{"art", "chat"}, {"koerper", {{"model", "lokal-7b"}, {"messages", nachrichten()}}}});
    ASSERT_TRUE(ganz.value("ok", false)) << ganz;
    EXPECT_EQ(ganz["daten"]["choices"][0]["message"]["content"], "Ganz");
    ASSERT_TRUE(zeilen_abwarten(3));
    EXPECT_EQ(letzte_zeile()["ein"], 3);
    auto ueberblick = seite("GET", "/api/v1/api-zugang");
    ASSERT_EQ(ueberblick.status, 200) << ueberblick.koerper;
    json u = json::parse(ueberblick.koerper);
    ASSERT_EQ(u["schluessel"].size(), 1u) << u;
    EXPECT_EQ(u["schluessel"][0]["heute_tokens"], 9 + 9 + 4);
    EXPECT_EQ(u["schluessel"][0]["heute_tokens"].get<int64_t>(),
              std::stoll(wert("SELECT sum(tokens_ein + tokens_aus) FROM api_anfragen")));
    EXPECT_EQ(u["anfragen"].size(), 3u);
    EXPECT_EQ(u["anfragen"][0]["weg"], "tunnel");

    // Without "api." the ordinary router answers the same path.
    auto normal = test::anfrage(port, "GET", "/team7/v1/models", {.token = schluessel});
    EXPECT_FALSE(json::parse(normal.koerper, nullptr, false).contains("error")) << normal.koerper;
    auto gross = test::anfrage(port, "GET", "/team7/v1/models",
                               {.token = schluessel, .kopf = {{"Host", "API.Beispiel"}}});
    EXPECT_EQ(gross.status, 200) << gross.koerper;
    EXPECT_EQ(json::parse(gross.koerper)["object"], "list");
}

TEST_F(Endpunkt, AblehnungenInOpenaiFormFuerDenKlient) {
    const std::string schluessel = schluessel_anlegen();
    const std::string sitzung_b = test::sitzung_anlegen(zustand, {.konto = "b"});
    const std::string fremd = schluessel_anlegen({{"name", "Fremd"}}, sitzung_b);
    const std::string begrenzt = schluessel_anlegen({{"name", "Knapp"}, {"tageslimit_tokens", 4}});
    ASSERT_FALSE(schluessel.empty());
    // Model releases and the engine mode are changed on the page, and audited.
    ASSERT_EQ(
        seite("PUT", "/api/v1/api-zugang/modelle", {{"modell", "geheim-3b"}, {"freigegeben", false}}).status,
        200);
    EXPECT_EQ(wert("SELECT count(*) FROM protokoll WHERE aktion='api_modell_entzogen' AND ziel='geheim-3b'"),
              "1");

    const json chat = {{"art", "chat"}, {"koerper", {{"model", "lokal-7b"}, {"messages", nachrichten()}}}};
    // The daily limit: one whole answer of 4 tokens spends the key's 4 for today.
    json erst = eins(begrenzt, chat);
    ASSERT_TRUE(erst.value("ok", false)) << erst;
    ASSERT_TRUE(zeilen_abwarten(1));
    json zweit = eins(begrenzt, chat);
    EXPECT_EQ(zweit["status"], 429) << zweit;
    EXPECT_EQ(zweit["code"], "tageslimit");
    EXPECT_EQ(zweit["type"], "rate_limit_error");
    EXPECT_EQ(zweit["message"],
              "Tageslimit dieses Schluessels erreicht (4 Token). Es gilt ab 00:00 Uhr UTC neu.");

    struct Fall {
        const char* name;
        std::string schluessel;
        json auftrag;
        int status;
        std::string code, typ;
    };
    const std::vector<Fall> faelle{
        {"ohne Schluessel", "", chat, 401, "kein_schluessel", "invalid_request_error"},
        {"fremder Schluessel", fremd, chat, 401, "falscher_schluessel", "invalid_request_error"},
        {"49 MiB",
         schluessel,
         {{"art", "chat"}, {"gross", 49 * 1024 * 1024}, {"koerper", {{"model", "lokal-7b"}}}},
         413,
         "zu_gross",
         "invalid_request_error"},
        {"entzogenes Modell",
         schluessel,
         {{"art", "chat"}, {"koerper", {{"model", "geheim-3b"}, {"messages", nachrichten()}}}},
         403,
         "modell_nicht_erlaubt",
         "invalid_request_error"},
        {"Engine-Steuerung",
         schluessel,
         {{"art", "post"}, {"pfad", "/engine/laden"}, {"koerper", {{"model", "lokal-7b"}}}},
         404,
         "nicht_gefunden",
         "invalid_request_error"},
    };
    const size_t engine_vorher = engine.anfragen().size();
    for (const auto& f : faelle) {
        json e = eins(f.schluessel, f.auftrag);
        EXPECT_FALSE(e.value("ok", true)) << f.name << ": " << e;
        EXPECT_EQ(e["status"], f.status) << f.name << ": " << e;
        EXPECT_EQ(e["code"], f.code) << f.name << ": " << e;
        EXPECT_EQ(e["type"], f.typ) << f.name << ": " << e;
        if (f.status == 401) {
            EXPECT_EQ(e["kopf"]["www-authenticate"], "Bearer") << f.name;
        }
    }
    EXPECT_EQ(engine.anfragen().size(), engine_vorher) << "the engine saw a refused request";
    EXPECT_EQ(wert("SELECT status || ':' || COALESCE(modell,'') FROM api_anfragen WHERE status=413"), "413:");

    // The failure window counts per client address (the foreign key above was the first failure,
    // the missing key counts none); a right key from there still passes.
    json versuche = klient(fremd, json::array({{{"art", "modelle"}, {"wiederholen", 30}}}));
    ASSERT_EQ(versuche.size(), 30u);
    EXPECT_EQ(versuche[28]["code"], "falscher_schluessel") << versuche[28];
    EXPECT_EQ(versuche[29]["status"], 429) << versuche[29];
    EXPECT_EQ(versuche[29]["code"], "zu_viele_versuche");
    EXPECT_EQ(versuche[29]["type"], "rate_limit_error");
    json liste = eins(schluessel, {{"art", "modelle"}});
    ASSERT_TRUE(liste.value("ok", false)) << liste;
    // The key's list: the engine's models without the withdrawn one, then the pool's (none here).
    ASSERT_EQ(liste["daten"].size(), 1u) << liste;
    EXPECT_EQ(liste["daten"][0]["id"], "lokal-7b");

    // Engine mode "os": the engine is not offered to the endpoint.
    ASSERT_EQ(seite("PUT", "/api/v1/api-zugang/modus", {{"modus", "os"}}).status, 200);
    json os = eins(schluessel, chat);
    EXPECT_EQ(os["status"], 403) << os;
    EXPECT_EQ(os["code"], "direkt_modus_aus");
    ASSERT_EQ(seite("PUT", "/api/v1/api-zugang/modus", {{"modus", "beides"}}).status, 200);

    // No request per minute allowed.
    einstellung("api.limit_pro_minute", "0");
    json minute = eins(schluessel, chat);
    EXPECT_EQ(minute["status"], 429) << minute;
    EXPECT_EQ(minute["code"], "mengenbegrenzung");
    EXPECT_EQ(minute["message"], "Mehr als 0 Anfragen in der Minute.");
}

TEST_F(Endpunkt, AbgebrochenerStromBrichtDieEngineAbUndSchreibtSeineZeile) {
    const std::string schluessel = schluessel_anlegen();
    engine.antworten_mit([](const test::AufgezeichneteAnfrage&) {
        test::Skript s;
        s.kopf = {{"Content-Type", "text/event-stream"}};
        s.stuecke = {test::sse_openai(
            {{{"choices", json::array({{{"index", 0}, {"delta", {{"content", "A"}}}}})}}}, false)};
        s.offen_halten = true;
        return s;
    });
    json k = {{"model", "lokal-7b"}, {"messages", nachrichten()}, {"stream", true}};
    {
        test::StromLeser leser(
            port, "/team7/v1/chat/completions",
            {.token = schluessel, .koerper = k.dump(), .kopf = {{"Host", "api.localhost"}}});
        ASSERT_EQ(leser.status(), 200);
        auto rahmen = leser.naechster_rahmen(10s);
        ASSERT_TRUE(rahmen) << "no first piece";
        EXPECT_NE(rahmen->find("\"A\""), std::string::npos) << *rahmen;
        EXPECT_EQ(engine.offen(), 1);
    }
    // The caller went away: the engine's request is given up and the row is written.
    EXPECT_TRUE(test::warten_bis([&] { return engine.offen() == 0; }));
    ASSERT_TRUE(zeilen_abwarten(1));
    json z = letzte_zeile();
    EXPECT_EQ(z["status"], 200);
    EXPECT_EQ(z["stream"], 1);
    EXPECT_EQ(z["weg"], "tunnel");
    EXPECT_TRUE(z["erster"].is_number()) << z;
}

// An engine body that breaks off after the head: the caller's stream breaks off too (no last
// chunk, so no client takes it for a complete answer) and the row carries the error, on both ways.
TEST_F(Endpunkt, AbgebrochenerEngineKoerperBrichtDenStromAbUndSteht) {
    const std::string schluessel = schluessel_anlegen();
    const std::string stueck = test::sse_openai(
        {{{"choices", json::array({{{"index", 0}, {"delta", {{"content", "A"}}}}})}}}, false);
    engine.antworten_mit([&](const test::AufgezeichneteAnfrage&) {
        test::Skript s;
        s.kopf = {{"Content-Type", "text/event-stream"}};
        s.stuecke = {stueck};
        s.abbrechen = true;
        return s;
    });
    const json k = {{"model", "lokal-7b"}, {"messages", nachrichten()}, {"stream", true}};
    auto rufen = [&] {
        return test::anfrage(port, "POST", "/team7/v1/chat/completions",
                             {.token = schluessel, .koerper = k.dump(), .kopf = {{"Host", "api.localhost"}}});
    };
    // Way "tunnel".
    auto a = rufen();
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.koerper.find("\"A\""), std::string::npos) << a.koerper;
    EXPECT_FALSE(a.koerper.ends_with("0\r\n\r\n")) << a.koerper;
    ASSERT_TRUE(zeilen_abwarten(1));
    json z = letzte_zeile();
    EXPECT_EQ(z["weg"], "tunnel");
    EXPECT_EQ(z["status"], 200);
    EXPECT_FALSE(z["fehler"].get<std::string>().empty()) << z;

    // Way "app": the app reports the engine's failure after the first piece.
    {
        auto app_ = app([&](const json& b) -> std::optional<json> {
            if (b.value("typ", "") != "engine.anfrage")
                return std::nullopt;
            const auto id = b["id"];
            return json::array({{{"typ", "engine.kopf"},
                                 {"id", id},
                                 {"status", 200},
                                 {"kopf", {{"content-type", "text/event-stream"}}}},
                                {{"typ", "engine.teil"}, {"id", id}, {"daten", geheim::base64(stueck)}},
                                {{"typ", "engine.fehler"}, {"id", id}, {"text", "Karte abgestürzt"}}});
        });
        a = rufen();
        EXPECT_EQ(a.status, 200);
        EXPECT_NE(a.koerper.find("\"A\""), std::string::npos) << a.koerper;
        EXPECT_FALSE(a.koerper.ends_with("0\r\n\r\n")) << a.koerper;
        ASSERT_TRUE(zeilen_abwarten(2));
        z = letzte_zeile();
        EXPECT_EQ(z["weg"], "app");
        EXPECT_EQ(z["fehler"], "Karte abgestürzt");
    }
    // A whole answer still ends with its last chunk.
    ASSERT_TRUE(test::warten_bis([] { return !bruecke::geraet_mit_faehigkeit("k", "engine").has_value(); }));
    engine.antworten_mit(engine_antwort);
    a = rufen();
    EXPECT_TRUE(a.koerper.ends_with("0\r\n\r\n")) << a.koerper;
}

TEST_F(Endpunkt, PoolWegUeberRelayUndFakeAnbieter) {
    test::FakeAnbieter anbieter;
    {
        auto db = zustand.db();
        auto& s = db.sql("INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, zugang, erstellt_at, "
                         "geaendert_at) VALUES ('o1','k','openai','api','Eigen',?1,'t','t')");
        s.bind(1, geheim::versiegeln(*zustand.schluessel, "sk-test"));
        s.exec();
        db::einstellung_setzen(db.verbindung(), "modell.basis.openai", anbieter.basis() + "/v1");
    }
    const std::string schluessel = schluessel_anlegen();
    anbieter.antworten({test::text_strom("Hallo Pool", 10, 5)});
    json strom =
        eins(schluessel,
             {{"art", "chat"},
              {"koerper", {{"model", "openai/gpt-x"}, {"messages", nachrichten()}, {"stream", true}}}});
    ASSERT_TRUE(strom.value("ok", false)) << strom;
    const auto& st = strom["stuecke"];
    ASSERT_GE(st.size(), 3u) << strom;
    EXPECT_EQ(st[0]["choices"][0]["delta"], json({{"role", "assistant"}}));
    EXPECT_EQ(strom_text(strom), "Hallo Pool");
    const json& ende = st.back();
    EXPECT_EQ(ende["choices"][0]["finish_reason"], "stop") << ende;
    EXPECT_EQ(ende["usage"]["total_tokens"], 15);
    EXPECT_EQ(ende["model"], "gpt-x");
    EXPECT_EQ(json::parse(anbieter.anfragen().back().koerper)["model"], "gpt-x");
    ASSERT_TRUE(zeilen_abwarten(1));
    EXPECT_EQ(letzte_zeile()["weg"], "abo");
    EXPECT_EQ(letzte_zeile()["ein"], 10);

    // Two tool calls keep their order and indexes.
    anbieter.antworten({test::aufrufe_strom({{"lesen", {{"pfad", "a"}}}, {"schreiben", {{"pfad", "b"}}}})});
    json werkzeuge = {{"type", "function"},
                      {"function", {{"name", "lesen"}, {"parameters", {{"type", "object"}}}}}};
    json werkzeuge2 = {{"type", "function"},
                       {"function", {{"name", "schreiben"}, {"parameters", {{"type", "object"}}}}}};
    json aufrufe = eins(schluessel, {{"art", "chat"},
                                     {"koerper",
                                      {{"model", "openai/gpt-x"},
                                       {"messages", nachrichten()},
                                       {"tools", {werkzeuge, werkzeuge2}},
                                       {"stream", true}}}});
    ASSERT_TRUE(aufrufe.value("ok", false)) << aufrufe;
    std::vector<int> indexe;
    std::string grund;
    for (const auto& s : aufrufe["stuecke"]) {
        if (s["choices"].empty())
            continue;
        for (const auto& a : s["choices"][0]["delta"].value("tool_calls", json::array()))
            indexe.push_back(a["index"].get<int>());
        if (s["choices"][0]["finish_reason"].is_string())
            grund = s["choices"][0]["finish_reason"];
    }
    EXPECT_EQ(indexe, (std::vector<int>{0, 1})) << aufrufe;
    EXPECT_EQ(grund, "tool_calls");

    // A provider at its limit: the error keeps its kind.
    anbieter.antworten({test::json_skript(429, R"({"error":{"message":"zu viel","type":"rate_limit"}})")});
    json voll = eins(
        schluessel, {{"art", "chat"}, {"koerper", {{"model", "openai/gpt-x"}, {"messages", nachrichten()}}}});
    EXPECT_EQ(voll["status"], 429) << voll;
    EXPECT_EQ(voll["type"], "rate_limit_error") << voll;

    // A run whose channel closes before any event.
    class Zu : public api_zugang::AboKanal {
      public:
        Stand versuchen(api_zugang::AboEreignis&) override { return Stand::zu; }
        bool warten(api_zugang::AboEreignis&) override { return false; }
        void wecken_bei(std::function<void()> w) override { w(); }
    };
    api_zugang::Dienste d;
    d.nutzbare_anbieter = [](db::Datenbank::Sperre&, const std::string&) {
        return std::vector<std::string>{"openai"};
    };
    d.abo_starten = [](auto&&...)
        -> std::variant<std::unique_ptr<api_zugang::AboKanal>, std::pair<std::string, std::string>> {
        return std::make_unique<Zu>();
    };
    api_zugang::dienste_setzen(d);
    for (bool stream : {false, true}) {
        json zu =
            eins(schluessel,
                 {{"art", "chat"},
                  {"koerper", {{"model", "openai/gpt-x"}, {"messages", nachrichten()}, {"stream", stream}}}});
        EXPECT_EQ(zu["status"], 502) << zu;
        EXPECT_EQ(zu["code"], "abo_abgebrochen") << zu;
        EXPECT_EQ(zu["message"], "Der Lauf wurde abgebrochen.") << zu;
    }
    EXPECT_EQ(letzte_zeile()["status"], 502);
}

TEST_F(Endpunkt, OeffentlicheListenOhneSchluessel) {
    test::ZuPort zu;
    einstellung("api.engine_basis", "http://" + zu.adresse() + "/v1");
    auto api = [&](const std::string& ziel) {
        return test::anfrage(port, "GET", ziel, {.kopf = {{"Host", "api.localhost"}}});
    };
    auto html = api("/team7/models");
    EXPECT_EQ(html.status, 503);
    EXPECT_EQ(html.kopf["content-type"], "text/html; charset=utf-8");
    EXPECT_NE(html.koerper.find("<title>Engine nicht erreichbar</title>"), std::string::npos) << html.koerper;
    auto unbekannt = api("/nobody/v1/models");
    EXPECT_EQ(unbekannt.status, 404);
    EXPECT_EQ(json::parse(unbekannt.koerper)["error"]["message"], "Benutzer unbekannt.");

    // With the engine up, the withdrawn model is taken out of its list; the caller's query stays home.
    einstellung("api.engine_basis", engine.basis());
    {
        auto db = zustand.db();
        db.verbindung().exec(
            "INSERT INTO api_modelle(konto_id, modell, freigegeben) VALUES ('k','geheim-3b',0)");
    }
    auto liste = api("/Team7/v1/models/?geheim=1");
    ASSERT_EQ(liste.status, 200) << liste.koerper;
    json daten = json::parse(liste.koerper)["data"];
    ASSERT_EQ(daten.size(), 1u) << liste.koerper;
    EXPECT_EQ(daten[0]["id"], "lokal-7b");
    EXPECT_EQ(engine.anfragen().back().ziel, "/v1/models");
    EXPECT_FALSE(engine.anfragen().back().kopf.contains("host") &&
                 engine.anfragen().back().kopf.at("host").starts_with("api."));

    // Up to 60 in the minute pass, the 61st is refused; none of them is logged.
    for (int i = 0; i < 56; ++i)
        api("/nobody/v1");
    EXPECT_EQ(api("/nobody/v1/").status, 404);
    auto voll = api("/nobody/v1/models");
    EXPECT_EQ(voll.status, 429);
    EXPECT_EQ(json::parse(voll.koerper)["error"]["code"], "zu_viele_anfragen");
    EXPECT_EQ(zeilen(), 0u);
}

TEST_F(Endpunkt, EngineStandImUeberblick) {
    auto ueberblick = [&] {
        auto a = seite("GET", "/api/v1/api-zugang");
        EXPECT_EQ(a.status, 200) << a.koerper;
        return json::parse(a.koerper, nullptr, false);
    };
    json u = ueberblick();
    EXPECT_EQ(u["engine"]["weg"], "tunnel");
    EXPECT_EQ(u["engine"]["geraet"], "Tunnel zum Owner-PC");
    EXPECT_EQ(u["engine"]["online"], true);
    EXPECT_EQ(u["engine"]["karten"], json::parse(R"([{"id":0,"name":"gfx1100"}])"));
    ASSERT_EQ(u["modelle"].size(), 2u) << u;
    EXPECT_EQ(u["modelle"][0]["geladen"], true);
    EXPECT_EQ(u["modelle"][0]["freigegeben"], true);

    // An engine that never answers: after the 3 s limit the state says so.
    test::FakeAnbieter stumm;
    stumm.antworten({test::json_skript(200, "{}", true)});
    einstellung("api.engine_basis", stumm.basis() + "/v1/");
    const auto start = std::chrono::steady_clock::now();
    u = ueberblick();
    const auto dauer = std::chrono::steady_clock::now() - start;
    stumm.freigeben();
    EXPECT_EQ(u["engine"]["weg"], "keiner");
    EXPECT_EQ(u["engine"]["grund"], "Keine Verbindung zur Engine.");
    EXPECT_LT(dauer, 5s);
    EXPECT_GE(dauer, 2500ms);

    {
        auto db = zustand.db();
        db.verbindung().exec("UPDATE konten SET anzeigename='Team Nord' WHERE id='k'");
        db::einstellung_setzen(db.verbindung(), "api.adresse", "https://api.x/");
    }
    einstellung("api.engine_basis", engine.basis());
    u = ueberblick();
    EXPECT_EQ(u["benutzer"], "team nord");
    EXPECT_EQ(u["adresse"], "https://api.x/team%20nord/v1");
}

TEST_F(Endpunkt, SchluesselAendernUndWiderrufen) {
    const std::string schluessel = schluessel_anlegen();
    const std::string id = wert("SELECT id FROM api_schluessel");
    auto a = seite("PATCH", "/api/v1/api-zugang/schluessel/" + id,
                   {{"name", "  Neu  "}, {"modelle", {"lokal-7b", 3}}, {"tageslimit_tokens", 0}});
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(
        wert("SELECT name || '|' || modelle || '|' || COALESCE(tageslimit_tokens,'-') FROM api_schluessel"),
        "Neu|[\"lokal-7b\"]|-");
    EXPECT_EQ(wert("SELECT count(*) FROM protokoll WHERE aktion='api_schluessel_geaendert'"), "1");
    auto falsch = seite("PATCH", "/api/v1/api-zugang/schluessel/" + id, {{"name", "Gut"}, {"modelle", "x"}});
    EXPECT_EQ(falsch.status, 400);
    EXPECT_EQ(json::parse(falsch.koerper)["fehler"], "api_modelle");
    EXPECT_EQ(wert("SELECT name FROM api_schluessel"), "Gut");
    // Another account's key looks missing.
    const std::string sitzung_b = test::sitzung_anlegen(zustand, {.konto = "b"});
    auto fremd = seite("DELETE", "/api/v1/api-zugang/schluessel/" + id, nullptr, sitzung_b);
    EXPECT_EQ(fremd.status, 404);
    ASSERT_EQ(seite("DELETE", "/api/v1/api-zugang/schluessel/" + id).status, 200);
    json e = eins(schluessel, {{"art", "modelle"}});
    EXPECT_EQ(e["code"], "falscher_schluessel") << e;
}

TEST(ApiSchluesselBefehl, NeuListeWiderrufen) {
    test::TempOrdner ordner;
    const std::string db_pfad = ordner / "zelta.db";
    {
        auto zustand = ereignisse::zustand_anlegen(db_pfad, programm::konfig_vorgabe());
        test::konto_anlegen(zustand, {.id = "k", .anzeigename = "Team7"});
        test::konto_anlegen(zustand, {.id = "g", .anzeigename = "Zu", .gesperrt_at = "t"});
    }
    const test::Umgebung u = {{"ZELTA_DB", db_pfad}, {"HOME", ordner.pfad().string()}};
    auto neu = test::befehl({"api-schluessel", "neu", "TEAM7"}, u);
    ASSERT_EQ(neu.code, 0) << neu.fehler;
    EXPECT_TRUE(std::regex_match(neu.aus, std::regex("zxapi_[0-9a-f]{48}\n"))) << neu.aus;
    EXPECT_EQ(test::befehl({"api-schluessel", "neu", "--name", "x"}, u).fehler, "Benutzer fehlt\n");
    EXPECT_EQ(test::befehl({"api-schluessel", "neu", "Zu"}, u).fehler, "Benutzer „Zu“ nicht gefunden\n");
    const std::string id = test::sql_wert(db_pfad, "SELECT id FROM api_schluessel");
    EXPECT_EQ(test::befehl({"api-schluessel", "widerrufen", id}, u).aus, "widerrufen: " + id + "\n");
    auto zweimal = test::befehl({"api-schluessel", "widerrufen", id}, u);
    EXPECT_EQ(zweimal.code, 1);
    EXPECT_EQ(zweimal.fehler, "nicht gefunden\n");
    auto liste = test::befehl({"api-schluessel", "liste"}, u);
    EXPECT_TRUE(
        std::regex_match(liste.aus, std::regex(id + "  Team7    …[0-9a-f]{4}  \\S+  zuletzt -  \\S+Z\n")))
        << liste.aus;
    EXPECT_EQ(test::befehl({"api-schluessel"}, u).fehler,
              "Aufruf: zelta-server api-schluessel neu <benutzer> [--name <n>] | liste | widerrufen <id>\n");
}

} // namespace
