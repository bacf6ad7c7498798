// The push routes and the delivery of events over real HTTP on 127.0.0.1, against the fake push
// service that checks each token with node's crypto.verify and decrypts each body with http_ece.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"
#include "programm/programm.hpp"
#include "push/push.hpp"
#include "push_hilfen.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class PushRouten : public test::ImProzessTest {
  protected:
    test::PushDienst push;

    // The fake service is on loopback: only the switch for local services lets it be reached.
    PushRouten() { einstellung("push.http_erlaubt", "1"); }
    json abo(const std::string& endpunkt, json keys = nullptr) {
        return {{"endpoint", endpunkt}, {"keys", keys.is_null() ? push.schluessel() : keys}};
    }
};

TEST_F(PushRouten, SchluesselAboUndProbe) {
    auto s = rufen("GET", "/api/v1/push/schluessel");
    ASSERT_EQ(s.status, 200) << s.koerper;
    const std::string schluessel = json::parse(s.koerper)["schluessel"];
    EXPECT_EQ(schluessel.size(), 87u);
    EXPECT_EQ(json::parse(rufen("GET", "/api/v1/push/schluessel").koerper)["schluessel"], schluessel);

    auto a = rufen("POST", "/api/v1/push/abo", abo(push.endpunkt(201)));
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(a.koerper, R"({"geraete":1,"ok":true})");
    einstellung("push.kontakt", "mailto:betrieb@beispiel.de");

    const int64_t vorher =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    auto p = rufen("POST", "/api/v1/push/probe");
    ASSERT_EQ(p.status, 200);
    EXPECT_EQ(p.koerper, R"({"zugestellt":1})");

    auto e = push.empfangen();
    ASSERT_EQ(e.size(), 1u) << e.dump();
    const json& r = e[0];
    EXPECT_TRUE(r["entschluesselt"].get<bool>()) << r["text"];
    EXPECT_EQ(r["text"], R"({"text":"Push ist an.","titel":"Zelta OS","ziel":"#"})");
    // The five headers in their order.
    std::vector<std::pair<std::string, std::string>> kopf;
    for (size_t i = 0; i + 1 < r["kopf"].size(); i += 2)
        kopf.emplace_back(lib::klein_unicode(r["kopf"][i].get<std::string>()), r["kopf"][i + 1]);
    std::vector<std::string> reihe;
    for (const auto& [n, w] : kopf)
        if (n == "ttl" || n == "urgency" || n == "content-encoding" || n == "content-type" ||
            n == "authorization")
            reihe.push_back(n + ": " + (n == "authorization" ? w.substr(0, 8) : w));
    EXPECT_EQ(reihe, (std::vector<std::string>{"ttl: 86400", "urgency: high", "content-encoding: aes128gcm",
                                               "content-type: application/octet-stream",
                                               "authorization: vapid t="}));
    // The token verifies under the key the key route hands out.
    const json& v = r["vapid"];
    EXPECT_TRUE(v["gueltig"].get<bool>()) << v.dump();
    EXPECT_EQ(v["k"], schluessel);
    EXPECT_EQ(v["kopf"], R"({"typ":"JWT","alg":"ES256"})");
    json anspruch = json::parse(v["anspruch"].get<std::string>());
    EXPECT_EQ(anspruch["aud"],
              "http://127.0.0.1:" + push.endpunkt(201).substr(17, push.endpunkt(201).find('/', 17) - 17));
    EXPECT_EQ(anspruch["sub"], "mailto:betrieb@beispiel.de");
    const int64_t exp = anspruch["exp"];
    EXPECT_GE(exp, vorher + 43200);
    EXPECT_LE(exp, vorher + 43200 + 30);
    // The sealed key is in the settings, never in clear.
    const std::string gespeichert = wert("SELECT wert FROM einstellungen WHERE schluessel='push.vapid'");
    EXPECT_TRUE(gespeichert.starts_with("v1:"));
}

TEST_F(PushRouten, OhneAboKeinSchluessel) {
    EXPECT_EQ(rufen("POST", "/api/v1/push/probe").koerper, R"({"zugestellt":0})");
    push::an_konto_senden(zustand, "k", json{{"art", "freigabe"}, {"kurz", "x"}});
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM einstellungen WHERE schluessel='push.vapid'"), 0);
    EXPECT_EQ(test::anfrage(port, "POST", "/api/v1/push/probe").status, 401);
}

// 2xx counts, 404 and 410 delete the row, anything else keeps it; the next test no longer tries
// the gone ones.
TEST_F(PushRouten, AntwortenDesDienstes) {
    for (int status : {201, 410, 404, 429, 500})
        ASSERT_EQ(rufen("POST", "/api/v1/push/abo", abo(push.endpunkt(status))).status, 200);
    EXPECT_EQ(rufen("POST", "/api/v1/push/probe").koerper, R"({"zugestellt":1})");
    EXPECT_EQ(push.empfangen().size(), 5u);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM push_abos"), 3);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM push_abos WHERE endpunkt LIKE '%/410' OR endpunkt LIKE '%/404'"), 0);
    EXPECT_EQ(rufen("POST", "/api/v1/push/probe").koerper, R"({"zugestellt":1})");
    EXPECT_EQ(push.empfangen().size(), 8u);
}

// A service that never answers costs the delivery's 10 s and is not counted; the gone one is
// deleted, and the one after them is still served.
TEST_F(PushRouten, StummerDienstKostetSeineFrist) {
    for (const std::string& e : {push.endpunkt(410), push.endpunkt(201, 30000), push.endpunkt(202)})
        ASSERT_EQ(rufen("POST", "/api/v1/push/abo", abo(e)).status, 200);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rufen("POST", "/api/v1/push/probe").koerper, R"({"zugestellt":1})");
    const auto dauer = std::chrono::steady_clock::now() - start;
    EXPECT_GE(dauer, 9500ms);
    EXPECT_LT(dauer, 20s);
    EXPECT_EQ(push.empfangen().size(), 3u);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM push_abos"), 2);
}

TEST_F(PushRouten, AboPruefungen) {
    const json k = push.schluessel();
    const std::string p = k["p256dh"];
    std::string standard = p;
    for (char& c : standard)
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    ASSERT_NE(standard, p) << "der Testschlüssel hat kein - oder _";
    std::string neben = p;
    neben[40] = neben[40] == 'A' ? 'B' : 'A';
    const std::string lang = "https://x.de/" + std::string(2000 - 13, 'a');
    struct Fall {
        json koerper;
        int status;
        std::string antwort; // the body of a 400, or "" for 200
    };
    const std::string UNVOLLSTAENDIG = R"({"fehler":"push_abo","meldung":"Push-Abo unvollständig."})";
    const std::string UNGUELTIG = R"({"fehler":"push_abo","meldung":"Push-Schlüssel ungültig."})";
    const std::vector<Fall> faelle = {
        {abo("https://push.beispiel.de/a", {{"p256dh", standard}, {"auth", k["auth"]}}), 400, UNGUELTIG},
        {abo("https://push.beispiel.de/a", {{"p256dh", neben}, {"auth", k["auth"]}}), 400, UNGUELTIG},
        {abo("https://push.beispiel.de/a", {{"p256dh", p + "="}, {"auth", "kein base64url!"}}), 200, ""},
        {abo("HTTPS://push.beispiel.de/b"), 400, UNVOLLSTAENDIG},
        {abo("ftp://push.beispiel.de/b"), 400, UNVOLLSTAENDIG},
        {{{"endpoint", "https://x.de/c"}}, 400, UNVOLLSTAENDIG},
        {{{"endpoint", "https://x.de/c"}, {"keys", json::array()}}, 400, UNVOLLSTAENDIG},
        {{{"endpoint", "https://x.de/c"}, {"keys", {{"p256dh", 5}, {"auth", "x"}}}}, 400, UNVOLLSTAENDIG},
        {{{"endpoint", "https://x.de/c"}, {"keys", {{"p256dh", p}, {"auth", ""}}}}, 400, UNVOLLSTAENDIG},
        {abo(lang), 200, ""},
        {abo(lang + "a"), 400, UNVOLLSTAENDIG},
        {{{"keys", k}}, 422, ""},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.koerper.dump().substr(0, 120));
        auto a = rufen("POST", "/api/v1/push/abo", f.koerper);
        EXPECT_EQ(a.status, f.status) << a.koerper;
        if (f.status == 400) {
            EXPECT_EQ(a.koerper, f.antwort);
        }
    }
    // The padded key is stored as sent.
    EXPECT_EQ(wert("SELECT p256dh FROM push_abos WHERE endpunkt='https://push.beispiel.de/a'"), p + "=");
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM push_abos"), 2);
    // plain http only with the switch at exactly "1"
    for (const char* wert : {"0", "true"}) {
        einstellung("push.http_erlaubt", wert);
        EXPECT_EQ(rufen("POST", "/api/v1/push/abo", abo("http://push.beispiel.de/d")).koerper,
                  UNVOLLSTAENDIG);
    }
    EXPECT_EQ(test::anfrage(port, "DELETE", "/api/v1/push/abo", {.token = anna, .koerper = R"({"keys":{}})"})
                  .status,
              422);
}

// An endpoint stored by another account moves to the caller with its row; withdrawing someone
// else's endpoint removes nothing.
TEST_F(PushRouten, EndpunktWechseltZumAufrufer) {
    const std::string e = push.endpunkt(201);
    ASSERT_EQ(rufen("POST", "/api/v1/push/abo", abo(e), bert).koerper, R"({"geraete":1,"ok":true})");
    ASSERT_EQ(rufen("POST", "/api/v1/push/abo", abo(push.endpunkt(202)), bert).status, 200);
    const std::string id = wert("SELECT id FROM push_abos WHERE endpunkt='" + e + "'");
    const std::string seit = wert("SELECT erstellt_at FROM push_abos WHERE endpunkt='" + e + "'");
    EXPECT_EQ(id.size(), 20u);

    EXPECT_EQ(rufen("DELETE", "/api/v1/push/abo", {{"endpoint", e}}).koerper, R"({"ok":true})");
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM push_abos"), 2);

    EXPECT_EQ(rufen("POST", "/api/v1/push/abo", abo(e)).koerper, R"({"geraete":1,"ok":true})");
    auto zeile = test::zeile_lesen(
        zustand, "SELECT id, konto_id, erstellt_at FROM push_abos WHERE endpunkt='" + e + "'");
    EXPECT_EQ(zeile, (json{{"erstellt_at", seit}, {"id", id}, {"konto_id", "k"}}));
    EXPECT_EQ(rufen("POST", "/api/v1/push/probe", nullptr, bert).koerper, R"({"zugestellt":1})");
    EXPECT_EQ(push.empfangen().back()["pfad"], "/push/202");
    EXPECT_EQ(rufen("POST", "/api/v1/push/probe").koerper, R"({"zugestellt":1})");
    EXPECT_EQ(push.empfangen().back()["pfad"], "/push/201");

    EXPECT_EQ(rufen("DELETE", "/api/v1/push/abo", {{"endpoint", e}}).koerper, R"({"ok":true})");
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM push_abos WHERE konto_id='k'"), 0);
}

// The service on 127.0.0.2 is reached only with the switch for local services; without it the
// connection is dropped before the request goes out.
TEST_F(PushRouten, LokaleZieleNurMitSchalter) {
    ASSERT_EQ(rufen("POST", "/api/v1/push/abo", abo(push.endpunkt(201, 0, true))).status, 200);
    einstellung("push.http_erlaubt", std::nullopt);
    EXPECT_EQ(rufen("POST", "/api/v1/push/probe").koerper, R"({"zugestellt":0})");
    EXPECT_TRUE(push.empfangen().empty());
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM push_abos"), 1);
    einstellung("push.http_erlaubt", "1");
    EXPECT_EQ(rufen("POST", "/api/v1/push/probe").koerper, R"({"zugestellt":1})");
    EXPECT_EQ(push.empfangen().size(), 1u);
}

// Events worth a push reach the browser with their texts; others send nothing. The publisher and
// the event stream never wait for a slow push service.
TEST_F(PushRouten, EreignissePushen) {
    ASSERT_EQ(rufen("POST", "/api/v1/push/abo", abo(push.endpunkt(201, 3000))).status, 200);
    test::StromLeser strom(port, "/api/v1/ereignisse", {.token = anna});
    ASSERT_EQ(strom.status(), 200);
    // The stream's frame of the event, within the time given.
    auto rahmen_von = [&](const std::string& art, std::chrono::milliseconds grenze) {
        const auto ende = std::chrono::steady_clock::now() + grenze;
        while (std::chrono::steady_clock::now() < ende)
            if (auto r = strom.naechster_rahmen(100ms);
                r && r->find("event: " + art + "\n") != std::string::npos)
                return true;
        return false;
    };

    const auto start = std::chrono::steady_clock::now();
    ereignisse::senden(zustand, "k", json{{"art", "freigabe"}, {"name", "shell"}, {"kurz", "rm x"}});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_TRUE(rahmen_von("freigabe", 1s));
    ereignisse::senden(zustand, "k", json{{"art", "meldung"}, {"titel", "x"}});
    EXPECT_TRUE(rahmen_von("meldung", 1s));
    // while the push service still holds the first push
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);

    ASSERT_TRUE(test::warten_bis([&] { return !push.empfangen().empty(); }, 20s));
    std::this_thread::sleep_for(2s); // a push of the meldung would have arrived by now
    auto e = push.empfangen();
    ASSERT_EQ(e.size(), 1u) << e.dump();
    EXPECT_EQ(e[0]["text"], R"({"text":"shell rm x","titel":"Braucht dich: Freigabe","ziel":"#cowork"})");
    EXPECT_TRUE(e[0]["vapid"]["gueltig"].get<bool>());
}

// The end of a manager's run names the manager; a helper's or an unknown agent's sends nothing.
TEST_F(PushRouten, LaufendeNenntDenManager) {
    ASSERT_EQ(rufen("POST", "/api/v1/push/abo", abo(push.endpunkt(201))).status, 200);
    const std::string chat = test::chat_anlegen(zustand, {.konto = "k"});
    einstellung("push.kontakt", std::nullopt);
    {
        auto db = zustand.db();
        db.verbindung().exec(
            "INSERT INTO agenten(id, konto_id, art, name, eltern_id, chat_id, erstellt_at) VALUES "
            "('m1','k','manager','Ada',NULL,'" +
            chat +
            "','t'),"
            "('h1','k','helfer','Hilfe','m1','" +
            chat + "','t')");
    }
    for (const char* agent : {"h1", "unbekannt", "m1"})
        push::an_konto_senden(
            zustand, "k",
            json{{"art", "laufzeit"}, {"agent", agent}, {"teil", {{"art", "ende"}, {"zustand", "fertig"}}}});
    auto e = push.empfangen();
    ASSERT_EQ(e.size(), 1u) << e.dump();
    EXPECT_EQ(e[0]["text"], R"({"text":"","titel":"Ada ist fertig","ziel":"#cowork"})");
    EXPECT_EQ(json::parse(e[0]["vapid"]["anspruch"].get<std::string>())["sub"], "https://zelta-os.de");
}

TEST(PushText, Tabelle) {
    struct Fall {
        json ereignis;
        std::string name;
        bool wuerdig;
        std::optional<std::pair<std::string, std::string>> text;
    };
    const std::string f200 = std::string(139, 'a') + "ä" + std::string(60, 'b');
    const std::vector<Fall> faelle = {
        {{{"art", "freigabe"}}, "", true, {{"Braucht dich: Freigabe", ""}}},
        {{{"art", "freigabe"}, {"kurz", "rm x"}}, "", true, {{"Braucht dich: Freigabe", "rm x"}}},
        {{{"art", "freigabe"}, {"rueckfrage", true}, {"name", "n"}, {"kurz", "Welche?"}},
         "",
         true,
         {{"Frage an dich", "Welche?"}}},
        {{{"art", "freigabe"}, {"rueckfrage", "ja"}, {"name", "n"}},
         "",
         true,
         {{"Braucht dich: Freigabe", "n"}}},
        {{{"art", "meldung_abo"}},
         "",
         true,
         {{"Abo-Fenster leer", "Der Agent wartet, bis das Abo wieder frei ist."}}},
        {{{"art", "pool_rechnung"}, {"text", ""}}, "", true, {{"Pool-Rechnung weicht ab", ""}}},
        {{{"art", "pool_rechnung"}, {"text", 3}},
         "",
         true,
         {{"Pool-Rechnung weicht ab", "Die Pool-Rechnung weicht von der echten Abo-Auslastung ab."}}},
        {{{"art", "abo_abgelaufen"}},
         "",
         true,
         {{"Abo neu anmelden", "Claude-Abo: Anmeldung abgelaufen – der Pool überspringt es, bis du es unter "
                               "Abos neu anmeldest."}}},
        {{{"art", "laufzeit"}, {"teil", {{"art", "ende"}, {"zustand", "fertig"}}}},
         "Ada",
         true,
         {{"Ada ist fertig", ""}}},
        {{{"art", "laufzeit"}, {"teil", {{"art", "ende"}, {"zustand", "fehler"}, {"fehler", f200}}}},
         "Ada",
         true,
         {{"Ada: Fehler", std::string(139, 'a') + "ä"}}},
        {{{"art", "laufzeit"}, {"teil", {{"art", "ende"}, {"zustand", "braucht_dich"}}}},
         "Ada",
         true,
         {{"Ada braucht dich", ""}}},
        {{{"art", "laufzeit"}, {"teil", {{"art", "ende"}, {"zustand", "fertig"}}}}, "", true, std::nullopt},
        {{{"art", "laufzeit"}, {"teil", {{"art", "ende"}, {"zustand", "laeuft"}}}},
         "Ada",
         true,
         std::nullopt},
        {{{"art", "laufzeit"}, {"teil", {{"art", "schritt"}}}}, "Ada", false, std::nullopt},
        {{{"art", "meldung"}}, "", false, std::nullopt},
        {{{"art", "Freigabe"}}, "", false, std::nullopt},
        {json::array({"freigabe"}), "", false, std::nullopt},
        {{{"kurz", "x"}}, "", false, std::nullopt},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.ereignis.dump());
        EXPECT_EQ(push::push_wuerdig(f.ereignis), f.wuerdig);
        if (!f.wuerdig)
            continue;
        auto t = push::push_text(f.ereignis, f.name);
        ASSERT_EQ(t.has_value(), f.text.has_value());
        if (t) {
            EXPECT_EQ(t->titel, f.text->first);
            EXPECT_EQ(t->text, f.text->second);
        }
    }
}

} // namespace
