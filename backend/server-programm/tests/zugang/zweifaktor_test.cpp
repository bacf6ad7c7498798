// Two-factor sign-in: the code computation against RFC 6238, the setup routes and the second sign-in
// step through the real server on loopback. The test computes app codes itself.
#include "db/db.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"
#include "zugang/passwort.hpp"
#include "zugang/zweifaktor.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <regex>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/hmac.h>

namespace {

using nlohmann::json;

constexpr const char* PASSWORT = "richtiges-passwort";

// RFC 4226 / RFC 6238 reference computation, written here independently of the server.
std::string referenz_code(const std::string& schluessel, uint64_t schritt) {
    unsigned char zaehler[8];
    for (int i = 7; i >= 0; --i, schritt >>= 8)
        zaehler[i] = static_cast<unsigned char>(schritt);
    unsigned char mac[20];
    unsigned int laenge = 0;
    HMAC(EVP_sha1(), schluessel.data(), static_cast<int>(schluessel.size()), zaehler, 8, mac, &laenge);
    int o = mac[19] & 0xf;
    uint32_t bin = ((mac[o] & 0x7fu) << 24) | (mac[o + 1] << 16) | (mac[o + 2] << 8) | mac[o + 3];
    char text[16];
    std::snprintf(text, sizeof text, "%06u", bin % 1000000);
    return text;
}

std::string base32_dekodieren(const std::string& text) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string aus;
    uint32_t puffer = 0;
    int bits = 0;
    for (char c : text) {
        puffer = (puffer << 5) | static_cast<uint32_t>(alphabet.find(c));
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            aus.push_back(static_cast<char>((puffer >> bits) & 0xff));
        }
    }
    return aus;
}

int64_t schritt_jetzt() {
    return static_cast<int64_t>(std::time(nullptr)) / 30;
}

TEST(ZweifaktorRechnung, Rfc6238Sha1Vektoren) {
    const std::string schluessel = "12345678901234567890";
    struct Fall {
        int64_t zeit;
        const char* code;
    };
    for (auto [zeit, code] :
         {Fall{59, "287082"}, Fall{1111111109, "081804"}, Fall{1111111111, "050471"},
          Fall{1234567890, "005924"}, Fall{2000000000, "279037"}, Fall{20000000000, "353130"}})
        EXPECT_EQ(zweifaktor::totp_code(schluessel, static_cast<uint64_t>(zeit / 30)), code) << zeit;

    // The window: one step before and after is accepted, two steps away is not.
    const std::string geheimnis = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"; // Base32 of the key above
    int64_t t = 1234567890;
    for (auto [abstand, gilt] : {std::pair{-2, false}, {-1, true}, {0, true}, {1, true}, {2, false}}) {
        auto code = referenz_code(schluessel, static_cast<uint64_t>(t / 30 + abstand));
        EXPECT_EQ(zweifaktor::totp_schritt(geheimnis, code, t).has_value(), gilt) << abstand;
    }
    auto code = referenz_code(schluessel, static_cast<uint64_t>(t / 30));
    EXPECT_EQ(zweifaktor::totp_schritt(geheimnis, code.substr(0, 3) + " -\u200b" + code.substr(3), t),
              t / 30);
    EXPECT_FALSE(zweifaktor::totp_schritt(geheimnis, code.substr(0, 5), t));
    EXPECT_FALSE(zweifaktor::totp_schritt(geheimnis, code + "0", t));
    EXPECT_FALSE(zweifaktor::totp_schritt("not base32!", code, t));
}

TEST(ZweifaktorRechnung, Base32UndBereinigung) {
    auto gross = zweifaktor::base32_lesen("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
    ASSERT_TRUE(gross);
    EXPECT_EQ(*gross, "12345678901234567890");
    for (const char* form : {"gezdgnbvgy3tqojqgezdgnbvgy3tqojq", "GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ",
                             "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ===="})
        EXPECT_EQ(zweifaktor::base32_lesen(form), gross) << form;
    EXPECT_FALSE(zweifaktor::base32_lesen("GEZD1"));
    EXPECT_EQ(zweifaktor::base32("12345678901234567890"), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
    EXPECT_EQ(zweifaktor::code_bereinigen("ab-c\u00a0d\u2060e\ufeff f\tG"), "abcdefG");
}

class ZweifaktorTest : public test::ServerTest {
  protected:
    void SetUp() override {
        SQLite::Database db = db::oeffnen(db_pfad);
        test::konto_anlegen(db, {.id = "k1",
                                 .email = "a+b@beispiel.de",
                                 .passwort_hash = passwort::hash_erzeugen(PASSWORT),
                                 .email_bestaetigt_at = "t"});
        test::konto_anlegen(db, {.id = "k2",
                                 .email = "z@beispiel.de",
                                 .passwort_hash = passwort::hash_erzeugen(PASSWORT),
                                 .email_bestaetigt_at = "t",
                                 .totp_geheimnis = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"});
    }

    // The client address every call comes from, as a proxy on this machine reports it: wrong codes
    // lock out the client that sent them.
    std::string client = "203.0.113.50";
    test::HttpAntwort senden(const std::string& pfad, test::Aufruf a) {
        a.kopf.emplace_back("X-Forwarded-For", client);
        return test::anfrage(port, "POST", pfad, a);
    }
    test::HttpAntwort anmelden(const std::string& email) {
        return senden("/api/v1/anmeldung",
                      {.koerper = json{{"email", email}, {"passwort", PASSWORT}}.dump()});
    }
    std::string vorgang(const std::string& email) {
        auto a = anmelden(email);
        EXPECT_EQ(a.status, 200) << a.koerper;
        auto j = json::parse(a.koerper);
        EXPECT_EQ(j["zweifaktor_noetig"], true);
        return j.value("vorgang", "");
    }
    test::HttpAntwort zweiter_schritt(const std::string& vorgang, const std::string& code) {
        return senden("/api/v1/anmeldung/zweifaktor",
                      {.koerper = json{{"vorgang", vorgang}, {"code", code}}.dump()});
    }
    test::HttpAntwort post(const std::string& token, const std::string& pfad, const std::string& code = "") {
        test::Aufruf a{.token = token};
        if (!code.empty())
            a.koerper = json{{"code", code}}.dump();
        return senden(pfad, a);
    }
};

constexpr const char* CODE_FALSCH = R"({"fehler":"code_falsch","meldung":"Der Code stimmt nicht."})";

TEST_F(ZweifaktorTest, EinrichtenAnmeldenErsatzcodeUndKeinZweiterGebrauch) {
    starten();
    auto a = anmelden("a+b@beispiel.de");
    ASSERT_EQ(a.status, 200) << a.koerper;
    std::string token = json::parse(a.koerper)["sitzung"];

    EXPECT_EQ(post(token, "/api/v1/ich/zweifaktor/bestaetigen", "123456").koerper,
              R"({"fehler":"zweifaktor_nicht_gestartet","meldung":"Bitte zuerst Zwei-Faktor starten."})");
    // Only the second of two starts can be confirmed.
    auto erster = json::parse(post(token, "/api/v1/ich/zweifaktor/start").koerper);
    auto start = post(token, "/api/v1/ich/zweifaktor/start");
    ASSERT_EQ(start.status, 200) << start.koerper;
    auto s = json::parse(start.koerper);
    std::string geheimnis = s["geheimnis"];
    EXPECT_TRUE(std::regex_match(geheimnis, std::regex("[A-Z2-7]{32}")));
    EXPECT_NE(geheimnis, erster["geheimnis"]);
    EXPECT_EQ(s["otpauth"], "otpauth://totp/Zelta%20OS:a+b%40beispiel.de?secret=" + geheimnis +
                                "&issuer=Zelta%20OS&digits=6&period=30");
    EXPECT_EQ(wert("SELECT substr(totp_neu, 1, 3) FROM konten WHERE id='k1'"), "v1:");
    EXPECT_EQ(wert("SELECT instr(totp_neu, '" + geheimnis + "') FROM konten WHERE id='k1'"), "0");

    std::string schluessel = base32_dekodieren(geheimnis);
    int64_t t = schritt_jetzt();
    auto alt = referenz_code(base32_dekodieren(erster["geheimnis"]), static_cast<uint64_t>(t));
    auto falsch = post(token, "/api/v1/ich/zweifaktor/bestaetigen", alt);
    EXPECT_EQ(falsch.status, 400);
    EXPECT_EQ(falsch.koerper, CODE_FALSCH);

    auto ok = post(token, "/api/v1/ich/zweifaktor/bestaetigen",
                   referenz_code(schluessel, static_cast<uint64_t>(t)));
    ASSERT_EQ(ok.status, 200) << ok.koerper;
    auto codes = json::parse(ok.koerper)["ersatz_codes"];
    ASSERT_EQ(codes.size(), 10u);
    for (const auto& c : codes)
        EXPECT_TRUE(std::regex_match(c.get<std::string>(), std::regex("[0-9a-f]{5}-[0-9a-f]{5}"))) << c;
    EXPECT_EQ(wert("SELECT substr(totp_geheimnis, 1, 3) FROM konten WHERE id='k1'"), "v1:");
    EXPECT_EQ(wert("SELECT totp_neu FROM konten WHERE id='k1'"), "<NULL>");
    EXPECT_EQ(zahl("SELECT count(*) FROM ersatz_codes WHERE konto_id='k1' AND benutzt_at IS NULL"), 10);
    EXPECT_EQ(zahl("SELECT count(*) FROM protokoll WHERE aktion='zweifaktor_an' AND konto_id='k1'"), 1);
    EXPECT_EQ(post(token, "/api/v1/ich/zweifaktor/start").status, 400);

    // A backup code in capital letters with its "-" signs in once, and never again.
    std::string ersatz = codes[3];
    std::transform(ersatz.begin(), ersatz.end(), ersatz.begin(), [](char c) { return std::toupper(c); });
    auto v = vorgang("a+b@beispiel.de");
    auto z = zweiter_schritt(v, "000000");
    EXPECT_EQ(z.status, 401);
    EXPECT_EQ(z.koerper, CODE_FALSCH);
    EXPECT_EQ(zahl("SELECT count(*) FROM protokoll WHERE aktion='zweifaktor_falsch' AND konto_id='k1'"), 1);
    z = zweiter_schritt(v, ersatz);
    ASSERT_EQ(z.status, 200) << z.koerper;
    EXPECT_EQ(json::parse(z.koerper)["konto"]["zweifaktor"], true);
    EXPECT_NE(z.kopf["set-cookie"].find("zelta_sitzung="), std::string::npos);
    EXPECT_EQ(zweiter_schritt(v, ersatz).status, 401); // the process is gone
    EXPECT_EQ(zweiter_schritt(vorgang("a+b@beispiel.de"), ersatz).koerper, CODE_FALSCH);

    // An app code of the next step signs in; the same code a second time is refused, and so is the
    // one the confirmation used.
    auto naechster = referenz_code(schluessel, static_cast<uint64_t>(t + 1));
    auto app = zweiter_schritt(vorgang("a+b@beispiel.de"), naechster);
    EXPECT_EQ(app.status, 200) << app.koerper;
    EXPECT_EQ(zweiter_schritt(vorgang("a+b@beispiel.de"), naechster).koerper, CODE_FALSCH);
    EXPECT_EQ(zweiter_schritt(vorgang("a+b@beispiel.de"), referenz_code(schluessel, static_cast<uint64_t>(t)))
                  .koerper,
              CODE_FALSCH);

    // Five wrong codes so far fill the account's failed-attempt window; the switch-off is refused.
    EXPECT_EQ(post(token, "/api/v1/ich/zweifaktor/aus", codes[4]).status, 429);
    sql("DELETE FROM fehlversuche");
    // Switch-off: a used backup code is refused, an unused one switches off.
    EXPECT_EQ(post(token, "/api/v1/ich/zweifaktor/aus", codes[3]).koerper, CODE_FALSCH);
    auto aus = post(token, "/api/v1/ich/zweifaktor/aus", codes[4]);
    EXPECT_EQ(aus.koerper, R"({"ok":true})");
    EXPECT_EQ(wert("SELECT totp_geheimnis FROM konten WHERE id='k1'"), "<NULL>");
    EXPECT_EQ(zahl("SELECT count(*) FROM ersatz_codes WHERE konto_id='k1'"), 0);
    EXPECT_EQ(post(token, "/api/v1/ich/zweifaktor/aus", codes[5]).koerper,
              R"({"fehler":"zweifaktor_aus","meldung":"Zwei-Faktor ist nicht eingerichtet."})");
    EXPECT_EQ(anmelden("a+b@beispiel.de").status, 200);
}

TEST_F(ZweifaktorTest, FalscheCodesVerbrauchenVorgangUndSperrenDasKonto) {
    starten();
    std::string schluessel = "12345678901234567890";
    // Five wrong codes: the fifth ends the process, the right code then finds none.
    auto v = vorgang("z@beispiel.de");
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(zweiter_schritt(v, "99999" + std::to_string(i)).koerper, CODE_FALSCH) << i;
    EXPECT_EQ(zahl("SELECT count(*) FROM anmelde_vorgaenge"), 0);
    auto spaet = zweiter_schritt(v, referenz_code(schluessel, static_cast<uint64_t>(schritt_jetzt())));
    EXPECT_EQ(spaet.status, 401);
    EXPECT_EQ(
        spaet.koerper,
        R"({"fehler":"vorgang_abgelaufen","meldung":"Die Anmeldung ist abgelaufen. Bitte neu anmelden."})");
    // The five wrong codes filled this client's failed-attempt window for the account: its password
    // step is locked too.
    auto gesperrt = anmelden("z@beispiel.de");
    EXPECT_EQ(gesperrt.status, 429);
    EXPECT_EQ(
        gesperrt.koerper,
        R"({"fehler":"zu_viele_versuche","meldung":"Zu viele Fehlversuche. Bitte 15 Minuten warten."})");
    EXPECT_EQ(zahl("SELECT count(*) FROM protokoll WHERE aktion='zweifaktor_falsch' AND konto_id='k2'"), 5);
}

// Wrong codes lock out the client that sent them, not the owner signing in from another client.
TEST_F(ZweifaktorTest, FalscheCodesEinesFremdenSperrenDenBesitzerNicht) {
    starten();
    std::string schluessel = "12345678901234567890";
    auto v = vorgang("z@beispiel.de");
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(zweiter_schritt(v, "99999" + std::to_string(i)).koerper, CODE_FALSCH);
    EXPECT_EQ(anmelden("z@beispiel.de").status, 429);
    client = "198.51.100.1";
    auto ok = zweiter_schritt(vorgang("z@beispiel.de"),
                              referenz_code(schluessel, static_cast<uint64_t>(schritt_jetzt())));
    EXPECT_EQ(ok.status, 200) << ok.koerper;
}

TEST_F(ZweifaktorTest, VierFalscheUndDannDerRichtigeCode) {
    starten();
    std::string schluessel = "12345678901234567890";
    auto v = vorgang("z@beispiel.de");
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(zweiter_schritt(v, "99999" + std::to_string(i)).status, 401);
    auto ok = zweiter_schritt(v, referenz_code(schluessel, static_cast<uint64_t>(schritt_jetzt())));
    EXPECT_EQ(ok.status, 200) << ok.koerper;
    EXPECT_EQ(zweiter_schritt(v, "123456").status, 401);
}

} // namespace
