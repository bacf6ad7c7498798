// The voice relays over real HTTP on 127.0.0.1, with fake dictation, speech and omni services that
// record what the server sends them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "fake_anbieter.hpp"
#include "push/push.hpp"
#include "push_hilfen.hpp"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class Diktat : public test::ImProzessTest {
  protected:
    test::FakeAnbieter dienst_fake;

    Diktat() {
        for (const char* name : {"diktat.adresse", "stimme.adresse", "omni.adresse"})
            einstellung(name, dienst_fake.basis());
    }
    test::HttpAntwort roh(const std::string& ziel, std::string koerper,
                          const std::string& typ = "audio/webm") {
        return test::anfrage(port, "POST", ziel, {.token = anna, .koerper = std::move(koerper), .typ = typ});
    }
    std::vector<test::AufgezeichneteAnfrage> an(const std::string& ziel) {
        std::vector<test::AufgezeichneteAnfrage> aus;
        for (auto& a : dienst_fake.anfragen())
            if (a.ziel == ziel)
                aus.push_back(a);
        return aus;
    }
};

TEST_F(Diktat, KurzeAufnahmeGehtNichtHinaus) {
    dienst_fake.antworten({test::json_skript(200, "{\"text\":\"  Hallo Welt\\n \"}")});
    auto kurz = roh("/api/v1/diktat", std::string(3199, 'a'));
    EXPECT_EQ(kurz.status, 200);
    EXPECT_EQ(kurz.koerper, R"({"text":""})");
    EXPECT_TRUE(dienst_fake.anfragen().empty());

    auto genug = roh("/api/v1/diktat", std::string(3200, 'b'));
    EXPECT_EQ(genug.status, 200);
    EXPECT_EQ(genug.koerper, R"({"text":"Hallo Welt"})");
    auto a = an("/diktat");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].methode, "POST");
    EXPECT_EQ(a[0].koerper, std::string(3200, 'b'));

    auto omni_kurz = roh("/api/v1/omni", std::string(3199, 'a'));
    EXPECT_EQ(omni_kurz.status, 400);
    EXPECT_EQ(omni_kurz.koerper, R"({"fehler":"omni_leer","meldung":"Die Aufnahme ist zu kurz."})");
    EXPECT_EQ(test::anfrage(port, "POST", "/api/v1/diktat", {.koerper = std::string(3200, 'a')}).status, 401);
}

TEST_F(Diktat, DiktatAntwortenDesDienstes) {
    struct Fall {
        test::Skript skript;
        int status;
        std::string koerper; // empty: only the status and code are checked
        std::string fehler;
    };
    const std::vector<Fall> faelle = {
        {test::json_skript(200, R"({"anders":1})"), 200, R"({"text":""})", ""},
        {test::json_skript(200, R"({"text":5})"), 200, R"({"text":""})", ""},
        {test::json_skript(404, R"({"text":"x"})"), 502,
         R"({"fehler":"diktat_fehler","meldung":"Diktat-Dienst antwortet mit 404 Not Found"})", ""},
        {test::json_skript(500, ""), 502,
         R"({"fehler":"diktat_fehler","meldung":"Diktat-Dienst antwortet mit 500 Internal Server Error"})",
         ""},
        {test::json_skript(200, "kein json"), 502, "", "diktat_fehler"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.status);
        // a service of its own per case: no connection kept from the case before
        test::FakeAnbieter fake;
        einstellung("diktat.adresse", fake.basis());
        fake.antworten({f.skript});
        auto a = roh("/api/v1/diktat", std::string(4000, 'x'));
        EXPECT_EQ(a.status, f.status);
        if (!f.koerper.empty()) {
            EXPECT_EQ(a.koerper, f.koerper);
        } else {
            EXPECT_EQ(json::parse(a.koerper)["fehler"], f.fehler);
        }
    }
}

// A stopped service: the work routes answer 503, and readiness is false, also within its 3 s when
// the service takes the connection and never answers.
TEST_F(Diktat, DienstAus) {
    test::ZuPort zu;
    for (const char* name : {"diktat.adresse", "stimme.adresse", "omni.adresse"})
        einstellung(name, "http://" + zu.adresse());
    struct Fall {
        const char* ziel;
        std::string koerper;
        std::string typ;
        std::string antwort;
    };
    const Fall faelle[] = {
        {"/api/v1/diktat", std::string(3200, 'a'), "audio/webm",
         R"({"fehler":"diktat_aus","meldung":"Der Diktat-Dienst läuft nicht."})"},
        {"/api/v1/stimme", R"({"text":"Hallo"})", "application/json",
         R"({"fehler":"stimme_aus","meldung":"Der Stimm-Dienst läuft nicht."})"},
        {"/api/v1/omni", std::string(3200, 'a'), "audio/webm",
         R"({"fehler":"omni_aus","meldung":"Das Omni-Modell läuft nicht."})"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.ziel);
        auto a = roh(f.ziel, f.koerper, f.typ);
        EXPECT_EQ(a.status, 503);
        EXPECT_EQ(a.koerper, f.antwort);
        EXPECT_EQ(rufen("GET", std::string(f.ziel) + "/bereit").koerper, R"({"bereit":false})");
    }
    einstellung("diktat.adresse", dienst_fake.basis());
    dienst_fake.antworten({test::json_skript(200, R"({"bereit":true})", true)});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rufen("GET", "/api/v1/diktat/bereit").koerper, R"({"bereit":false})");
    const auto dauer = std::chrono::steady_clock::now() - start;
    EXPECT_GE(dauer, 2500ms);
    EXPECT_LT(dauer, 5s);
    dienst_fake.freigeben();
}

// Each service is ready only with its own member being the boolean true.
TEST_F(Diktat, Bereitschaft) {
    struct Fall {
        const char* ziel;
        test::Skript antwort;
        bool bereit;
    };
    const std::vector<Fall> faelle = {
        {"/api/v1/diktat/bereit", test::json_skript(200, R"({"bereit":true})"), true},
        {"/api/v1/diktat/bereit", test::json_skript(200, R"({"ok":true})"), false},
        {"/api/v1/diktat/bereit", test::json_skript(200, R"({"bereit":"true"})"), false},
        {"/api/v1/diktat/bereit", test::json_skript(500, R"({"bereit":true})"), false},
        {"/api/v1/stimme/bereit", test::json_skript(200, R"({"ok":true})"), true},
        {"/api/v1/stimme/bereit", test::json_skript(200, R"({"bereit":true})"), false},
        {"/api/v1/omni/bereit", test::json_skript(200, R"({"omni":true,"ok":false})"), true},
        {"/api/v1/omni/bereit", test::json_skript(200, R"({"omni":false})"), false},
        // last: the fake sends a chunked body even with 204, which spoils its kept connection
        {"/api/v1/diktat/bereit", test::json_skript(204, ""), false},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.ziel);
        dienst_fake.antworten({f.antwort});
        EXPECT_EQ(rufen("GET", f.ziel).koerper, f.bereit ? R"({"bereit":true})" : R"({"bereit":false})");
        EXPECT_EQ(dienst_fake.anfragen().back().ziel, "/gesundheit");
    }
}

// Setting before variable before default; an empty variable is ignored, an empty setting counts;
// every trailing "/" goes.
TEST_F(Diktat, Adressen) {
    test::UmgebungSetzen var("ZELTA_DIKTAT", "http://127.0.0.1:1//");
    EXPECT_EQ(diktat::dienst_adresse(zustand, "diktat.adresse", "ZELTA_DIKTAT", "http://127.0.0.1:47811"),
              dienst_fake.basis());
    einstellung("diktat.adresse", dienst_fake.basis() + "//");
    EXPECT_EQ(diktat::dienst_adresse(zustand, "diktat.adresse", "ZELTA_DIKTAT", "x"), dienst_fake.basis());
    einstellung("diktat.adresse", std::nullopt);
    EXPECT_EQ(diktat::dienst_adresse(zustand, "diktat.adresse", "ZELTA_DIKTAT", "x"), "http://127.0.0.1:1");
    {
        test::UmgebungSetzen leer("ZELTA_DIKTAT", "");
        EXPECT_EQ(diktat::dienst_adresse(zustand, "diktat.adresse", "ZELTA_DIKTAT", "http://v:2/"),
                  "http://v:2");
    }
    einstellung("diktat.adresse", "");
    EXPECT_EQ(diktat::dienst_adresse(zustand, "diktat.adresse", "ZELTA_DIKTAT", "x"), "");
    EXPECT_EQ(rufen("GET", "/api/v1/diktat/bereit").koerper, R"({"bereit":false})");
    EXPECT_EQ(roh("/api/v1/diktat", std::string(3200, 'a')).status, 503);
}

TEST_F(Diktat, StimmeAnfrageUndAntwort) {
    test::Skript ton;
    ton.kopf = {{"Content-Type", "application/octet-stream"}};
    ton.stuecke = {std::string("\x01\x02", 2), std::string("\x03\x00\x04", 3)};
    dienst_fake.antworten({ton});
    auto a = rufen("POST", "/api/v1/stimme", {{"text", " \n Guten Tag \n"}, {"sprache", "en"}});
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(a.kopf["content-type"], "audio/pcm");
    EXPECT_EQ(a.kopf["x-abtastrate"], "24000");
    EXPECT_EQ(a.kopf["cache-control"], "no-store");
    EXPECT_EQ(test::entstuecken(a), std::string("\x01\x02\x03\x00\x04", 5));
    auto g = an("/sprechen-strom");
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].kopf["content-type"], "application/json");
    EXPECT_EQ(json::parse(g[0].koerper), json({{"text", "Guten Tag"},
                                               {"modell", "klein"},
                                               {"geraet", "cpu"},
                                               {"sprache", "English"},
                                               {"tempo", "zuegig"}}));

    // The service's own rate passes; the language is English only for exactly "en"; a stored voice
    // goes along.
    ton.kopf.emplace_back("x-abtastrate", "16000");
    dienst_fake.antworten({ton});
    einstellung("stimme.stimme", "Kerstin");
    for (json sprache : {json("EN"), json("en-US"), json(nullptr), json(1)}) {
        SCOPED_TRACE(sprache.dump());
        json k = {{"text", "Hallo"}};
        if (!sprache.is_null())
            k["sprache"] = sprache;
        auto b = rufen("POST", "/api/v1/stimme", k);
        EXPECT_EQ(b.kopf["x-abtastrate"], "16000");
        json gesendet = json::parse(an("/sprechen-strom").back().koerper);
        EXPECT_EQ(gesendet["sprache"], "German");
        EXPECT_EQ(gesendet["stimme"], "Kerstin");
    }
    einstellung("stimme.stimme", "");
    rufen("POST", "/api/v1/stimme", {{"text", "Hallo"}});
    EXPECT_FALSE(json::parse(an("/sprechen-strom").back().koerper).contains("stimme"));
    dienst_fake.antworten({test::json_skript(503, "")});
    EXPECT_EQ(rufen("POST", "/api/v1/stimme", {{"text", "Hallo"}}).koerper,
              R"({"fehler":"stimme_fehler","meldung":"Stimm-Dienst antwortet mit 503 Service Unavailable"})");
}

TEST_F(Diktat, StimmeTextGrenzen) {
    dienst_fake.antworten({test::json_skript(200, "ton")});
    const std::string FEHLT = R"({"fehler":"stimme_text","meldung":"Text fehlt oder ist zu lang."})";
    std::string ae2000;
    for (int i = 0; i < 2000; ++i)
        ae2000 += "ä";
    struct Fall {
        json koerper;
        int status;
    };
    const std::vector<Fall> faelle = {
        {{{"text", ae2000}}, 200},
        {{{"text", " " + ae2000 + "\n"}}, 200},
        {{{"text", ae2000 + "a"}}, 400},
        {{{"text", ""}}, 400},
        {{{"text", " \n \n"}}, 400},
        {json::object(), 400},
        {{{"text", 5}}, 400},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.koerper.dump().substr(0, 40));
        auto a = rufen("POST", "/api/v1/stimme", f.koerper);
        EXPECT_EQ(a.status, f.status);
        if (f.status == 400) {
            EXPECT_EQ(a.koerper, FEHLT);
        }
    }
    EXPECT_EQ(roh("/api/v1/stimme", R"({"text":"x"})", "text/plain").status, 415);
}

TEST_F(Diktat, OmniStrom) {
    test::Skript zeilen;
    zeilen.stuecke = {"{\"a\":1}\n", "{\"b\":2}\n"};
    zeilen.pause = 200ms;
    dienst_fake.antworten({zeilen});
    auto a = roh("/api/v1/omni", std::string(3200, 'o'));
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(a.kopf["content-type"], "application/x-ndjson");
    EXPECT_EQ(a.kopf["cache-control"], "no-store");
    EXPECT_EQ(test::entstuecken(a), "{\"a\":1}\n{\"b\":2}\n");
    auto g = an("/v1/omni");
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].kopf["content-type"], "application/octet-stream");
    EXPECT_EQ(g[0].koerper, std::string(3200, 'o'));
    dienst_fake.antworten({test::json_skript(404, "")});
    EXPECT_EQ(roh("/api/v1/omni", std::string(3200, 'o')).koerper,
              R"({"fehler":"omni_fehler","meldung":"Omni-Dienst antwortet mit 404 Not Found"})");
}

} // namespace
