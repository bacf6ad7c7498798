// Signing a Claude subscription in again against a scripted OAuth server on 127.0.0.1 (token and
// profile endpoints), the test playing the browser, and the stand-in claude program for the probe.
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "fake_anbieter.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"
#include "pool/pool.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string STUB = std::string(ZELTA_TESTDATEN) + "/../modelle/stub_claude.mjs";

std::string lesen(const std::filesystem::path& pfad) {
    std::ifstream f(pfad, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

test::Skript antwort(int status, const json& koerper, bool halten = false) {
    test::Skript s;
    s.status = status;
    s.kopf = {{"content-type", "application/json"}};
    s.stuecke = {koerper.dump()};
    s.halten = halten;
    return s;
}

// URL-safe Base64 without padding of the SHA-256 of a text, worked out here on its own.
std::string challenge(const std::string& pruefer) {
    std::string hex = lib::sha256_hex(pruefer), roh;
    for (size_t i = 0; i < hex.size(); i += 2)
        roh.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    static const char* ZEICHEN = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string aus;
    for (size_t i = 0; i < roh.size(); i += 3) {
        uint32_t n = static_cast<unsigned char>(roh[i]) << 16;
        if (i + 1 < roh.size())
            n |= static_cast<unsigned char>(roh[i + 1]) << 8;
        if (i + 2 < roh.size())
            n |= static_cast<unsigned char>(roh[i + 2]);
        for (size_t k = 0; k < 4 && i * 4 / 3 + k < (roh.size() * 4 + 2) / 3; ++k)
            aus.push_back(ZEICHEN[(n >> (18 - 6 * k)) & 63]);
    }
    return aus;
}

class Anmeldung : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand = ereignisse::zustand_anlegen(ordner / "zelta.db", konfig());
    test::FakeAnbieter fake;
    http::Router router;
    std::string token_a, token_b;

    static ereignisse::ServerKonfig konfig() {
        ereignisse::ServerKonfig k;
        k.art = "lokal";
        return k;
    }
    void SetUp() override {
        abo_anmeldung::routen(router, programm::abo_takt_dienste());
        test::konto_anlegen(zustand, {.id = "a"});
        test::konto_anlegen(zustand, {.id = "b"});
        token_a = test::sitzung_anlegen(zustand, {.konto = "a"});
        token_b = test::sitzung_anlegen(zustand, {.konto = "b"});
        abo("a1", "a", "claude", "A1", json{{"access_token", "alt"}, {"refresh_token", "r-alt"}});
        abo("a2", "a", "claude", "A2",
            json{{"access_token", "x"}, {"refresh_token", "y"}, {"konto", "dup@y.de"}});
        abo("b1", "b", "claude", "B1",
            json{{"access_token", "x"}, {"refresh_token", "y"}, {"konto", "z@y.de"}});
        abo("o1", "a", "openai", "O1", json{{"access_token", "x"}});
        auto db = zustand.db();
        db->exec("UPDATE abos SET anmeldung_abgelaufen_at='2026-01-01T00:00:00.000Z' WHERE id='a1'");
        db::einstellung_setzen(db.verbindung(), "oauth.claude.token", fake.basis() + "/v1/oauth/token");
        db::einstellung_setzen(db.verbindung(), "oauth.claude.profil", fake.basis() + "/api/oauth/profile");
        db::einstellung_setzen(db.verbindung(), "modell.befehl.claude",
                               json::array({"node", STUB, "--ordner", ordner.pfad().string()}).dump());
    }
    void abo(const std::string& id, const std::string& konto, const std::string& anbieter,
             const std::string& name, const json& zugang) {
        auto db = zustand.db();
        auto& s = db.sql("INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, zugang, erstellt_at, "
                         "geaendert_at) VALUES (?1,?2,?3,'abo',?4,?5,'t','t')");
        s.bind(1, id);
        s.bind(2, konto);
        s.bind(3, anbieter);
        s.bind(4, name);
        s.bind(5, geheim::versiegeln(*zustand.schluessel, zugang.dump()));
        s.exec();
    }
    json gespeichert(const std::string& id) {
        auto db = zustand.db();
        auto& s = db.sql("SELECT zugang FROM abos WHERE id=?1");
        s.bind(1, id);
        s.executeStep();
        return json::parse(*geheim::oeffnen(*zustand.schluessel, s.getColumn(0).getString()));
    }
    std::string wert(const std::string& abfrage) {
        auto db = zustand.db();
        SQLite::Statement s(db.verbindung(), abfrage);
        if (!s.executeStep())
            return "<keine Zeile>";
        return s.getColumn(0).isNull() ? "<NULL>" : s.getColumn(0).getString();
    }
    http::Antwort rufen(const std::string& methode, const std::string& ziel, test::Aufruf aufruf) {
        return test::aufrufen(router, zustand, methode, ziel, aufruf);
    }
    std::string starten(const std::string& abo_id = "a1") {
        auto a = rufen("POST", "/api/v1/abos/" + abo_id + "/anmelden", {.token = token_a});
        EXPECT_EQ(a.status, 200) << a.koerper;
        return json::parse(a.koerper)["vorgang"];
    }
    json ansicht(const std::string& vorgang, const std::string& host = "127.0.0.1:3040") {
        auto a =
            rufen("GET", "/api/v1/abo-anmeldung/" + vorgang, {.token = token_a, .kopf = {{"Host", host}}});
        EXPECT_EQ(a.status, 200) << a.koerper;
        return json::parse(a.koerper);
    }
    void probe_skript(const std::string& abo_id, const std::string& text) {
        std::ofstream(ordner / ("skript-" + abo_id + ".txt")) << text;
    }
    std::vector<test::AufgezeichneteAnfrage> token_anfragen() {
        std::vector<test::AufgezeichneteAnfrage> aus;
        for (auto& a : fake.anfragen())
            if (a.ziel == "/v1/oauth/token")
                aus.push_back(a);
        return aus;
    }
    bool fertig(const std::string& vorgang) {
        return test::warten_bis([&] {
            auto z = wert("SELECT zustand FROM abo_anmeldungen WHERE id='" + vorgang + "'");
            return z == "ok" || z == "fehler";
        });
    }
    static std::string ok_skript() {
        return R"({"type":"stream_event","event":{"delta":{"type":"text_delta","text":"ok"}}})"
               "\n"
               R"({"type":"result","is_error":false,"result":"ok"})"
               "\n";
    }
};

TEST_F(Anmeldung, StartUndZustandsansicht) {
    std::string v = starten();
    EXPECT_EQ(v.size(), 48u);
    EXPECT_EQ(v.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(wert("SELECT zustand || '|' || ifnull(meldung,'-') || '|' || ifnull(fertig_at,'-') FROM "
                   "abo_anmeldungen WHERE id='" +
                   v + "'"),
              "wartet|-|-");
    std::string pruefer = wert("SELECT pruefer FROM abo_anmeldungen WHERE id='" + v + "'");
    EXPECT_EQ(pruefer.size(), 86u);
    EXPECT_EQ(pruefer.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(wert("SELECT aktion || '|' || wer || '|' || ziel FROM protokoll"), "abo_anmelden|a|a1");

    json lokal = ansicht(v);
    EXPECT_EQ(lokal["abo"], "A1");
    EXPECT_EQ(lokal["zustand"], "wartet");
    EXPECT_EQ(lokal["weg"], "rueckweg");
    EXPECT_TRUE(lokal["meldung"].is_null());
    const std::string scope =
        "org%3Acreate_api_key+user%3Aprofile+user%3Ainference+user%3Asessions%3Aclaude_code+"
        "user%3Amcp_servers+user%3Afile_upload+user%3Aplugins";
    EXPECT_EQ(lokal["adresse"], "https://claude.ai/cai/oauth/authorize?code=true&client_id="
                                "00000000-0000-4000-8000-000000000000&response_type=code&redirect_uri="
                                "http%3A%2F%2Flocalhost%3A3040%2Fcallback&scope=" +
                                    scope + "&code_challenge=" + challenge(pruefer) +
                                    "&code_challenge_method=S256&state=" + v);
    EXPECT_EQ(challenge(pruefer).size(), 43u);
    json anders = ansicht(v, "zelta.example.org");
    EXPECT_EQ(anders["weg"], "code");
    EXPECT_NE(anders["adresse"].get<std::string>().find(
                  "&redirect_uri=https%3A%2F%2Fconsole.anthropic.com%2Foauth%2Fcode%2Fcallback&"),
              std::string::npos);

    // Another account does not see the attempt; nor does it start one on this subscription.
    EXPECT_EQ(rufen("GET", "/api/v1/abo-anmeldung/" + v, {.token = token_b}).status, 404);
    EXPECT_EQ(rufen("POST", "/api/v1/abos/a1/anmelden", {.token = token_b}).status, 404);
    auto openai = rufen("POST", "/api/v1/abos/o1/anmelden", {.token = token_a});
    EXPECT_EQ(openai.status, 400);
    EXPECT_EQ(json::parse(openai.koerper)["fehler"], "nur_claude_abo");
    EXPECT_EQ(wert("SELECT count(*) FROM protokoll"), "1");

    // 30 minutes 59 seconds is still waiting, 31 minutes is expired.
    for (auto [sekunden, zustand_text] :
         std::vector<std::pair<int, const char*>>{{1859, "wartet"}, {1860, "abgelaufen"}}) {
        zustand.db()->exec("UPDATE abo_anmeldungen SET erstellt_at='" +
                           lib::zeit_text_aus_ms(lib::jetzt_ms() - sekunden * 1000LL) + "' WHERE id='" + v +
                           "'");
        json a = ansicht(v);
        EXPECT_EQ(a["zustand"], zustand_text);
        EXPECT_EQ(a["adresse"].is_null(), std::string(zustand_text) == "abgelaufen");
    }
    abo_anmeldung::zustand_setzen(zustand, v, "fehler", "fehler", {{"grund", "x"}});
    json f = ansicht(v);
    EXPECT_EQ(f["zustand"], "fehler");
    EXPECT_EQ(f["meldung"], "Anmeldung fehlgeschlagen: x");
    EXPECT_EQ(f["meldung_k"], "anmeldung_abo.m.fehler");
    EXPECT_EQ(f["meldung_w"], (json{{"grund", "x"}}));
}

TEST_F(Anmeldung, RueckrufTauschtUndPrueft) {
    fake.antworten({antwort(200, {{"access_token", "a2"}, {"refresh_token", "r2"}, {"expires_in", 28800}}),
                    antwort(200, {{"account", {{"email_address", "x@y.de"}}}})});
    probe_skript("a1", ok_skript());
    auto ordner_a1 = abo_anmeldung::zugang_ordner(zustand, "a1");
    std::filesystem::create_directories(ordner_a1);
    std::ofstream(ordner_a1 / ".credentials.json") << "{}";
    std::string v = starten();
    std::string pruefer = wert("SELECT pruefer FROM abo_anmeldungen WHERE id='" + v + "'");

    // Another session, then an unknown attempt: nothing is exchanged.
    EXPECT_EQ(rufen("GET", "/callback?code=c1&state=" + v, {.cookie = token_b}).status, 404);
    EXPECT_EQ(rufen("GET", "/callback?code=c1&state=" + v, {}).status, 404);
    EXPECT_EQ(rufen("GET", "/callback?code=c1", {.cookie = token_a}).status, 400);
    EXPECT_TRUE(token_anfragen().empty());

    const int64_t vorher = lib::jetzt_ms();
    auto a = rufen("GET", "/callback?code=c1%23frag&state=" + v, {.cookie = token_a});
    EXPECT_EQ(a.status, 303);
    EXPECT_EQ(*a.kopf("Location"), "/abo-anmeldung.html?v=" + v);
    auto anfragen = fake.anfragen();
    ASSERT_EQ(anfragen.size(), 2u);
    EXPECT_EQ(anfragen[0].methode, "POST");
    EXPECT_EQ(anfragen[0].ziel, "/v1/oauth/token");
    EXPECT_EQ(anfragen[0].kopf["content-type"], "application/json");
    EXPECT_EQ(json::parse(anfragen[0].koerper), (json{{"grant_type", "authorization_code"},
                                                      {"code", "c1"},
                                                      {"redirect_uri", "http://localhost:3040/callback"},
                                                      {"client_id", "00000000-0000-4000-8000-000000000000"},
                                                      {"code_verifier", pruefer},
                                                      {"state", v}}));
    EXPECT_EQ(anfragen[1].methode, "GET");
    EXPECT_EQ(anfragen[1].ziel, "/api/oauth/profile");
    EXPECT_EQ(anfragen[1].kopf["authorization"], "Bearer a2");
    EXPECT_EQ(anfragen[1].kopf["anthropic-beta"], "oauth-2025-04-20");

    json z = gespeichert("a1");
    EXPECT_EQ(z["access_token"], "a2");
    EXPECT_EQ(z["refresh_token"], "r2");
    EXPECT_EQ(z["konto"], "x@y.de");
    EXPECT_GE(z["ablauf_ms"].get<int64_t>(), vorher + 28800000 - 1000);
    EXPECT_EQ(wert("SELECT ifnull(anmeldung_abgelaufen_at,'-') FROM abos WHERE id='a1'"), "-");
    EXPECT_EQ(wert("SELECT count(*) FROM protokoll WHERE aktion='abo_angemeldet' AND ziel='a1'"), "1");

    ASSERT_TRUE(fertig(v));
    json e = ansicht(v);
    EXPECT_EQ(e["zustand"], "ok");
    EXPECT_EQ(e["meldung"], "Angemeldet als x@y.de, Probe-Chat ok (Antwort: ok)");
    // The probe's run wrote the new tokens into the credentials file.
    EXPECT_NE(lesen(ordner_a1 / ".credentials.json").find("\"refreshToken\":\"r2\""), std::string::npos);

    // A repeated callback changes nothing.
    EXPECT_EQ(rufen("GET", "/callback?code=c2&state=" + v, {.cookie = token_a}).status, 303);
    EXPECT_EQ(token_anfragen().size(), 1u);
}

TEST_F(Anmeldung, CodeUndRueckrufZugleichTauschenEinmal) {
    fake.antworten(
        {antwort(200, {{"access_token", "a2"}, {"refresh_token", "r2"}}, true), antwort(404, json())});
    probe_skript("a1", ok_skript());
    std::string v = starten();
    std::thread code([&] {
        rufen("POST", "/api/v1/abo-anmeldung/" + v + "/code",
              {.token = token_a, .koerper = json{{"code", "c1#" + v}}.dump()});
    });
    std::thread rueck([&] { rufen("GET", "/callback?code=c2&state=" + v, {.cookie = token_a}); });
    ASSERT_TRUE(test::warten_bis([&] { return fake.offen() == 1; }));
    std::this_thread::sleep_for(300ms);
    fake.freigeben();
    code.join();
    rueck.join();
    EXPECT_EQ(token_anfragen().size(), 1u);
    ASSERT_TRUE(fertig(v));
}

TEST_F(Anmeldung, CodeRoute) {
    fake.antworten({antwort(400, {{"error", "invalid_grant"}, {"error_description", "Code abgelaufen"}})});
    std::string v = starten();
    auto senden = [&](const std::string& text, const std::string& token) {
        return rufen("POST", "/api/v1/abo-anmeldung/" + v + "/code",
                     {.token = token, .koerper = json{{"code", text}}.dump()});
    };
    for (const std::string& text :
         {"c1 # " + std::string(48, 'f'), std::string("c1#"), "#" + v, std::string(" \n ")}) {
        SCOPED_TRACE(text);
        auto a = senden(text, token_a);
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(json::parse(a.koerper)["meldung"],
                  "Der Code passt nicht. Bitte den ganzen Code von der Claude-Seite einfügen.");
    }
    EXPECT_EQ(senden("c1", token_b).status, 404);
    EXPECT_TRUE(token_anfragen().empty());

    auto a = senden("  c1  #  " + v + " ", token_a);
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(json::parse(a.koerper)["zustand"], "fehler");
    EXPECT_EQ(json::parse(a.koerper)["meldung"],
              "Anmeldung fehlgeschlagen: Token-Tausch abgelehnt (400 Bad Request): Code abgelaufen");
    auto anfragen = token_anfragen();
    ASSERT_EQ(anfragen.size(), 1u);
    EXPECT_EQ(json::parse(anfragen[0].koerper)["code"], "c1");
    EXPECT_EQ(json::parse(anfragen[0].koerper)["redirect_uri"],
              "https://console.anthropic.com/oauth/code/callback");
    EXPECT_EQ(gespeichert("a1")["access_token"], "alt");

    // No longer waiting, or expired: 409.
    auto wieder = senden("c1", token_a);
    EXPECT_EQ(wieder.status, 409);
    EXPECT_EQ(json::parse(wieder.koerper)["fehler"], "vorgang_abgelaufen");
    std::string alt = starten();
    zustand.db()->exec("UPDATE abo_anmeldungen SET erstellt_at='2020-01-01T00:00:00.000Z' WHERE id='" + alt +
                       "'");
    EXPECT_EQ(rufen("POST", "/api/v1/abo-anmeldung/" + alt + "/code",
                    {.token = token_a, .koerper = json{{"code", "c1"}}.dump()})
                  .status,
              409);
    // The callback applies the same expiry.
    EXPECT_EQ(rufen("GET", "/callback?code=c1&state=" + alt, {.cookie = token_a}).status, 303);
    EXPECT_EQ(token_anfragen().size(), 1u);
    EXPECT_EQ(wert("SELECT zustand FROM abo_anmeldungen WHERE id='" + alt + "'"), "wartet");
}

TEST_F(Anmeldung, FalschesKontoUndAbbruch) {
    struct Fall {
        const char* konto;
        const char* meldung;
    } faelle[] = {
        {"dup@y.de",
         "Falsches Claude-Konto: dup@y.de ist schon bei „A2“ angemeldet. Bitte im privaten Fenster mit "
         "dem richtigen Konto anmelden."},
        {"z@y.de",
         "Falsches Claude-Konto: z@y.de ist schon bei „Abo eines anderen Kontos“ angemeldet. Bitte im "
         "privaten Fenster mit dem richtigen Konto anmelden."},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.konto);
        fake.antworten({antwort(200, {{"access_token", "a2"}, {"refresh_token", "r2"}}),
                        antwort(200, {{"account", {{"email", f.konto}}}})});
        std::string v = starten();
        EXPECT_EQ(rufen("GET", "/callback?code=c&state=" + v, {.cookie = token_a}).status, 303);
        json a = ansicht(v);
        EXPECT_EQ(a["zustand"], "fehler");
        EXPECT_EQ(a["meldung"], f.meldung);
        EXPECT_EQ(gespeichert("a1")["access_token"], "alt");
    }
    std::string v = starten();
    rufen("GET", "/callback?error=access_denied&state=" + v, {.cookie = token_a});
    EXPECT_EQ(ansicht(v)["meldung"], "Claude hat die Anmeldung abgebrochen: access_denied");
}

TEST_F(Anmeldung, ProbeFehlschlaege) {
    struct Fall {
        const char* name;
        std::string skript;
        const char* grund;
    } faelle[] = {
        {"Fehler-Ergebnis", R"({"type":"result","is_error":true,"result":"kaputt"})",
         "Claude meldet: kaputt"},
        {"leere Antwort", R"({"type":"result","is_error":false,"result":" \n "})", "keine Antwort"},
        {"haengt", "@haengen", "Zeitueberschreitung"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        probe_skript("a1", f.skript + "\n");
        std::string v = starten();
        abo_anmeldung::probe_chat(zustand, programm::abo_takt_dienste(), "a1", "", v, 2s);
        json a = ansicht(v);
        EXPECT_EQ(a["zustand"], "fehler");
        EXPECT_EQ(a["meldung"], std::string("Angemeldet, aber der Probe-Chat schlug fehl: ") + f.grund);
    }
    probe_skript("a1", R"({"type":"result","is_error":false,"result":")" + std::string(45, 'w') + "\"}\n");
    std::string v = starten();
    abo_anmeldung::probe_chat(zustand, programm::abo_takt_dienste(), "a1", "", v, 20s);
    EXPECT_EQ(ansicht(v)["meldung"], "Angemeldet, Probe-Chat ok (Antwort: " + std::string(40, 'w') + ")");
}

} // namespace
