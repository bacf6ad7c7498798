// Sign-in by device code through the routes: the code pair, waiting, confirming, the picked-up
// session, the limits on wrong codes and on new codes per client, and the user-code letters.
#include <map>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "erweiterungen/erweiterungen.hpp"
#include "lib/lib.hpp"
#include "plugin_routen_hilfen.hpp"

namespace {

using nlohmann::json;

class GeraeteCode : public erweiterungen_test::RoutenTest {
  protected:
    std::string token;

    void SetUp() override {
        zustand_anlegen("server");
        test::konto_anlegen(*zustand, {.id = "k", .email = "k@x.de", .anzeigename = "Kai"});
        token = test::sitzung_anlegen(*zustand, {.konto = "k"});
    }
    http::Antwort rufen(const std::string& methode, const std::string& ziel, const json& koerper = nullptr,
                        const std::string& wer = "", const std::string& peer = "10.0.0.1") {
        return rufen_als(wer, methode, ziel, koerper, peer);
    }
    json code_neu(const json& koerper = nullptr, const std::string& peer = "10.0.0.1") {
        auto a = rufen("POST", "/api/v1/geraete-code", koerper, "", peer);
        EXPECT_EQ(a.status, 201) << a.koerper;
        return json::parse(a.koerper);
    }
};

TEST_F(GeraeteCode, AblaufBisZurSitzung) {
    json c = code_neu();
    EXPECT_EQ(c["ablauf_in"], 600);
    EXPECT_EQ(c["intervall"], 2);
    const std::string geraet = c["geraet_code"], nutzer = c["nutzer_code"];
    EXPECT_TRUE(std::regex_match(geraet, std::regex("[0-9a-f]{64}")));
    EXPECT_TRUE(std::regex_match(nutzer, std::regex("[BCDFGHJKLMNPQRSTVWXZ]{4}-[BCDFGHJKLMNPQRSTVWXZ]{4}")));
    EXPECT_EQ(c["adresse"], "http://127.0.0.1/#geraet?code=" + nutzer);
    // Only the hash of the device code is kept.
    EXPECT_EQ(wert("SELECT geraet_hash || '|' || name FROM geraete_codes"),
              lib::sha256_hex(geraet) + "|VS Code");

    auto w = rufen("POST", "/api/v1/geraete-code/abholen", {{"geraet_code", " " + geraet + "\n"}});
    EXPECT_EQ(w.status, 202);
    EXPECT_EQ(json::parse(w.koerper)["zustand"], "wartet");

    std::string getippt = nutzer;
    getippt.erase(4, 1);
    for (auto& ch : getippt)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto z = rufen("GET", "/api/v1/geraete-code/" + getippt, nullptr, token);
    ASSERT_EQ(z.status, 200) << z.koerper;
    EXPECT_EQ(json::parse(z.koerper)["nutzer_code"], nutzer);
    EXPECT_EQ(json::parse(z.koerper)["zustand"], "wartet");
    auto b = rufen("POST", "/api/v1/geraete-code/bestaetigen",
                   {{"nutzer_code", " " + getippt}, {"erlauben", true}}, token);
    ASSERT_EQ(b.status, 200) << b.koerper;
    EXPECT_EQ(json::parse(b.koerper)["zustand"], "bestaetigt");

    auto s = rufen("POST", "/api/v1/geraete-code/abholen", {{"geraet_code", geraet}});
    ASSERT_EQ(s.status, 200) << s.koerper;
    json sitzung = json::parse(s.koerper);
    EXPECT_EQ(sitzung["konto"], json::parse(R"({"anzeigename":"Kai","email":"k@x.de"})"));
    const std::string neu = sitzung["sitzung"];
    EXPECT_EQ(wert("SELECT COUNT(*) FROM sitzungen WHERE token_hash='" + lib::sha256_hex(neu) + "'"), "1");
    const int64_t erstellt = *lib::rfc3339_ms(
        wert("SELECT erstellt_at FROM sitzungen WHERE token_hash='" + lib::sha256_hex(neu) + "'"));
    const int64_t ablauf = *lib::rfc3339_ms(
        wert("SELECT ablauf_at FROM sitzungen WHERE token_hash='" + lib::sha256_hex(neu) + "'"));
    EXPECT_GE(ablauf - erstellt, 30LL * 86400 * 1000);
    EXPECT_LT(ablauf - erstellt, 30LL * 86400 * 1000 + 5000);
    EXPECT_EQ(wert("SELECT plattform || '|' || art || '|' || letzte_ip FROM geraete WHERE name='VS Code'"),
              "vscode|app|10.0.0.1");
    EXPECT_EQ(wert("SELECT wer || '|' || ziel FROM protokoll WHERE aktion='geraete_code_anmeldung'"),
              "k|VS Code");
    // The picked-up session is an ordinary one.
    EXPECT_EQ(rufen("GET", "/api/v1/erweiterungen", nullptr, neu).status, 200);

    auto wieder = rufen("POST", "/api/v1/geraete-code/abholen", {{"geraet_code", geraet}});
    EXPECT_EQ(wieder.status, 410);
    EXPECT_EQ(json::parse(wieder.koerper)["fehler"], "code_verbraucht");
}

TEST_F(GeraeteCode, AblehnungUndGrenzen) {
    json c = code_neu(
        {{"name", "  Mein Editor mit einem sehr langen Namen, der über sechzig Zeichen hinausgeht – ja  "}});
    EXPECT_EQ(lib::zeichen_zaehlen(wert("SELECT name FROM geraete_codes")), 60u);
    ASSERT_EQ(rufen("POST", "/api/v1/geraete-code/bestaetigen",
                    {{"nutzer_code", c["nutzer_code"]}, {"erlauben", false}}, token)
                  .status,
              200);
    auto a = rufen("POST", "/api/v1/geraete-code/abholen", {{"geraet_code", c["geraet_code"]}});
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(json::parse(a.koerper)["fehler"], "code_abgelehnt");

    // Ten wrong codes of an account, then the eleventh lookup is refused before the code is looked at.
    for (int i = 0; i < 10; ++i) {
        auto r = i % 2 ? rufen("GET", "/api/v1/geraete-code/BBBB-BBBB", nullptr, token)
                       : rufen("POST", "/api/v1/geraete-code/bestaetigen",
                               {{"nutzer_code", "BBBB-BBBB"}, {"erlauben", true}}, token);
        EXPECT_EQ(r.status, i % 2 ? 404 : 410) << i;
    }
    auto z = rufen("GET", "/api/v1/geraete-code/" + c["nutzer_code"].get<std::string>(), nullptr, token);
    EXPECT_EQ(z.status, 429);
    EXPECT_EQ(json::parse(z.koerper)["fehler"], "zu_viele_versuche");

    // New codes per client address: ten in ten minutes, then 429; another address still gets one.
    for (int i = 0; i < 10; ++i)
        code_neu(nullptr, "10.0.0.9");
    auto n = rufen("POST", "/api/v1/geraete-code", nullptr, "", "10.0.0.9");
    EXPECT_EQ(n.status, 429);
    EXPECT_EQ(json::parse(n.koerper)["fehler"], "zu_viele_codes");
    EXPECT_EQ(json::parse(n.koerper)["meldung"], "Zu viele Codes in kurzer Zeit. Bitte später noch einmal.");
    code_neu(nullptr, "10.0.0.8");
}

TEST(GeraeteCodeBuchstaben, GleichVerteiltOhneVokale) {
    std::map<char, int> zahl;
    const std::string b = erweiterungen::code_buchstaben(40000);
    ASSERT_EQ(b.size(), 40000u);
    for (char c : b)
        ++zahl[c];
    ASSERT_EQ(zahl.size(), 20u);
    for (const auto& [c, n] : zahl) {
        EXPECT_EQ(std::string("AEIOUY").find(c), std::string::npos);
        // 2000 expected each; a bias towards the first letters would show as far more.
        EXPECT_GT(n, 1750) << c;
        EXPECT_LT(n, 2250) << c;
    }
    EXPECT_EQ(erweiterungen::code_buchstaben(0), "");
    EXPECT_EQ(erweiterungen::nutzer_code_normalisieren(" bcdf ghjk "), "BCDF-GHJK");
    EXPECT_EQ(erweiterungen::nutzer_code_normalisieren("bcd"), "BCD");
}

} // namespace
