// Website sign-in pieces that need no browser: key texts, one-time codes (the RFC table and
// Debian's oathtool as an independent peer), the domain check against the public suffix list, and
// the sealed sign-in entries in a real database.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "konnektoren/konnektoren.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"
#include "totp_gegenstelle.hpp"
#include "zugang/zugang.hpp"

namespace {

using json = nlohmann::json;
using login_abfrage::TotpAlgo;
using login_abfrage::TotpSchluessel;

TotpSchluessel schluessel(std::string geheimnis, TotpAlgo algo, uint32_t stellen = 8, uint64_t periode = 30) {
    TotpSchluessel s;
    s.geheimnis = std::move(geheimnis);
    s.algo = algo;
    s.stellen = stellen;
    s.periode = periode;
    return s;
}

TEST(TotpCode, Rfc6238Tabelle) {
    const std::string s20 = "12345678901234567890";
    const std::string s32 = s20 + "123456789012";
    const std::string s64 = s20 + s20 + s20 + "1234";
    struct Fall {
        uint64_t zeit;
        const char *sha1, *sha256, *sha512;
    };
    for (const Fall& f : std::vector<Fall>{{59, "94287082", "46119246", "90693936"},
                                           {1111111109, "07081804", "68084774", "25091201"},
                                           {1111111111, "14050471", "67062674", "99943326"},
                                           {1234567890, "89005924", "91819424", "93441116"},
                                           {2000000000, "69279037", "90698825", "38618901"},
                                           {20000000000, "65353130", "77737706", "47863826"}}) {
        EXPECT_EQ(login_abfrage::totp_code(schluessel(s20, TotpAlgo::SHA1), f.zeit), f.sha1) << f.zeit;
        EXPECT_EQ(login_abfrage::totp_code(schluessel(s32, TotpAlgo::SHA256), f.zeit), f.sha256) << f.zeit;
        EXPECT_EQ(login_abfrage::totp_code(schluessel(s64, TotpAlgo::SHA512), f.zeit), f.sha512) << f.zeit;
    }
    // Six digits keep the leading zero; within a step the code stays, at its end it changes.
    EXPECT_EQ(login_abfrage::totp_code(schluessel(s20, TotpAlgo::SHA1, 6), 1111111109), "081804");
    const auto k = schluessel(s20, TotpAlgo::SHA1, 6);
    EXPECT_EQ(login_abfrage::totp_code(k, 60), login_abfrage::totp_code(k, 89));
    EXPECT_NE(login_abfrage::totp_code(k, 89), login_abfrage::totp_code(k, 90));
}

TEST(TotpCode, WieOathtool) {
    // A key of 20 random bytes, pasted as an otpauth address with 8 digits and another step.
    std::string bytes(20, '\0');
    lib::zufall_bytes(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
    const std::string b32 = zweifaktor::base32(bytes);
    const uint64_t jetzt = static_cast<uint64_t>(lib::jetzt_ms() / 1000);
    struct Fall {
        std::string adresse, oath;
    };
    for (const Fall& f : std::vector<Fall>{
             {"otpauth://totp/Shop:eva?secret=" + b32 + "&digits=8&issuer=Shop", "--totp -d 8 -s 30"},
             {"otpauth://totp/x?algorithm=sha256&period=45&digits=7&secret=" + b32,
              "--totp=sha256 -d 7 -s 45"},
             {"otpauth://totp/x?secret=" + b32 + "&algorithm=SHA512", "--totp=sha512 -d 6 -s 30"}}) {
        auto k = login_abfrage::schluessel_lesen(f.adresse);
        ASSERT_TRUE(k) << f.adresse;
        EXPECT_EQ(k->geheimnis, bytes);
        for (uint64_t zeit : {jetzt, uint64_t{1111111109}})
            EXPECT_EQ(login_abfrage::totp_code(*k, zeit),
                      test::oathtool(f.oath + " -b --now @" + std::to_string(zeit) + " " + b32))
                << f.adresse << " @" << zeit;
    }
}

TEST(TotpSchluesselLesen, FormenUndAblehnungen) {
    const auto bare = login_abfrage::schluessel_lesen("JBSWY3DPEHPK3PXP");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->periode, 30u);
    EXPECT_EQ(bare->stellen, 6u);
    EXPECT_EQ(bare->algo, TotpAlgo::SHA1);
    for (const char* gleich : {"jbswy3dpehpk3pxp", " JBSW Y3DP-EHPK 3PXP== ", "\u00a0JBSWY3DPEHPK3PXP\n",
                               "otpauth://totp/a?secret=JBSWY3DPEHPK3PXP"}) {
        auto k = login_abfrage::schluessel_lesen(gleich);
        ASSERT_TRUE(k) << gleich;
        EXPECT_EQ(k->geheimnis, bare->geheimnis) << gleich;
    }
    auto k = login_abfrage::schluessel_lesen(
        "otpauth://totp/a?secret=AAAA&digits=+8&period=60&algorithm=sha512&foo=bar&secret=JBSWY3DPEHPK3PXP");
    ASSERT_TRUE(k);
    EXPECT_EQ(k->geheimnis, bare->geheimnis);
    EXPECT_EQ(k->stellen, 8u);
    EXPECT_EQ(k->periode, 60u);
    EXPECT_EQ(k->algo, TotpAlgo::SHA512);
    for (const char* nein : {"",
                             "   ",
                             "JBSWY3DPEHPK3PX1",
                             "JBSW0Y3DP",
                             "JBSW_Y3DP",
                             "== - ==",
                             "A",
                             "otpauth://totp/a",
                             "otpauth://totp/a?secret=JBSWY3DPEHPK3PXP&",
                             "otpauth://totp/a?secret=JBSWY3DPEHPK3PXP&&digits=6",
                             "otpauth://totp/a?secret",
                             "otpauth://totp/a?digits=6",
                             "otpauth://totp/a?secret=JBSWY3DP&digits=5",
                             "otpauth://totp/a?secret=JBSWY3DP&digits=9",
                             "otpauth://totp/a?secret=JBSWY3DP&digits=-6",
                             "otpauth://totp/a?secret=JBSWY3DP&digits=",
                             "otpauth://totp/a?secret=JBSWY3DP&period=0",
                             "otpauth://totp/a?secret=JBSWY3DP&period=301",
                             "otpauth://totp/a?secret=JBSWY3DP&algorithm=MD5",
                             "otpauth://totp/a?secret=JBSWY3DP&digits=99999999999",
                             "OTPAUTH://totp/a?secret=JBSWY3DP",
                             "otpauth://hotp/a?secret=JBSWY3DP"})
        EXPECT_FALSE(login_abfrage::schluessel_lesen(nein)) << nein;
}

TEST(DomainPruefen, NormalformUndGrenzen) {
    struct Fall {
        std::string seite;
        std::optional<std::string> domain;
    };
    const std::string label63(63, 'a');
    const std::string lang253 = label63 + "." + label63 + "." + label63 + "." + std::string(58, 'b') + ".de";
    ASSERT_EQ(lang253.size(), 253u);
    for (const Fall& f : std::vector<Fall>{
             {"https://Shop.Beispiel.de:8443/login?x=1", "shop.beispiel.de"},
             {"  HTTP://eva:geheim@Konto.Example.COM/#a ", "konto.example.com"},
             {"a.b.beispiel.de?x", "a.b.beispiel.de"},
             {"127.0.0.1", "127.0.0.1"},
             {lang253, lang253},
             {lang253 + "x", std::nullopt},
             {"de", std::nullopt},
             {"localhost", std::nullopt},
             {"co.uk", std::nullopt},
             {"https://github.io/", std::nullopt},
             {"beispiel.co.uk", "beispiel.co.uk"},
             {"shop beispiel.de", std::nullopt},
             {"bücher.de", std::nullopt},
             {"", std::nullopt},
             {"https:///pfad", std::nullopt},
         })
        EXPECT_EQ(login_abfrage::domain_pruefen(f.seite), f.domain) << f.seite;
}

class LoginEintraege : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", ereignisse::ServerKonfig{});
    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "a"});
        test::konto_anlegen(zustand, {.id = "b"});
    }
    std::optional<std::string> roh(const std::string& schluessel) {
        auto db = zustand.db();
        return db::einstellung_lesen(db.verbindung(), schluessel);
    }
};

TEST_F(LoginEintraege, VersiegeltGebundenUndMitDemKontoWeg) {
    const auto& s = *zustand.schluessel;
    auto totp =
        login_abfrage::schluessel_lesen("otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&digits=7&period=60");
    ASSERT_TRUE(totp);
    {
        auto db = zustand.db();
        auto& v = db.verbindung();
        ASSERT_FALSE(login_abfrage::login_speichern(v, s, "a", "shop.de", " eva ", "alt"));
        ASSERT_FALSE(login_abfrage::login_speichern(v, s, "a", "shop.de", " eva ", "  neu "));
        ASSERT_FALSE(login_abfrage::login_speichern(v, s, "b", "shop.de", "bob", "b-pw"));
        ASSERT_FALSE(login_abfrage::totp_speichern(v, s, "a", "shop.de", *totp));
    }
    auto wert = roh("login.a.shop.de");
    ASSERT_TRUE(wert);
    EXPECT_TRUE(wert->starts_with("v1:"));
    EXPECT_EQ(wert->find("eva"), std::string::npos);
    auto klar = geheim::oeffnen(s, *wert);
    ASSERT_TRUE(klar);
    EXPECT_EQ(*klar, R"({"daten":{"benutzer":" eva ","passwort":"  neu "},"domain":"shop.de","konto":"a"})");
    auto t = geheim::oeffnen(s, *roh("totp.a.shop.de"));
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, R"({"daten":{"algo":"SHA1","geheimnis":"48656c6c6f21deadbeef","periode":60,"stellen":7},)"
                  R"("domain":"shop.de","konto":"a"})");

    auto db = zustand.db();
    auto& v = db.verbindung();
    auto login = login_abfrage::login_laden(v, s, "a", "shop.de");
    ASSERT_TRUE(login);
    EXPECT_EQ(*login, std::make_pair(std::string(" eva "), std::string("  neu ")));
    auto geladen = login_abfrage::totp_laden(v, s, "a", "shop.de");
    ASSERT_TRUE(geladen);
    EXPECT_EQ(login_abfrage::totp_code(*geladen, 1234567890), login_abfrage::totp_code(*totp, 1234567890));
    EXPECT_FALSE(login_abfrage::totp_laden(v, s, "a", "andere.de"));
    EXPECT_FALSE(login_abfrage::login_laden(v, s, "c", "shop.de"));

    // An entry copied under another account's key does not open as theirs; nor one that is not
    // sealed, nor one of the wrong shape.
    db::einstellung_setzen(v, "login.c.shop.de", *wert);
    EXPECT_FALSE(login_abfrage::login_laden(v, s, "c", "shop.de"));
    db::einstellung_setzen(v, "login.c.shop.de",
                           R"({"daten":{"benutzer":"x","passwort":"y"},"domain":"shop.de","konto":"c"})");
    EXPECT_FALSE(login_abfrage::login_laden(v, s, "c", "shop.de"));
    ASSERT_FALSE(login_abfrage::eintrag_speichern(v, s, "totp", "c", "shop.de", {{"algo", "MD5"}}));
    EXPECT_FALSE(login_abfrage::totp_laden(v, s, "c", "shop.de"));
    ASSERT_FALSE(login_abfrage::eintrag_speichern(v, s, "login", "c", "shop.de",
                                                  {{"benutzer", 1}, {"passwort", "p"}}));
    EXPECT_FALSE(login_abfrage::login_laden(v, s, "c", "shop.de"));

    // Deleting the account takes its entries, and only its own.
    db::einstellung_setzen(v, "login.ab.shop.de", "bleibt");
    v.exec("DELETE FROM konten WHERE id='a'");
    EXPECT_FALSE(db::einstellung_lesen(v, "login.a.shop.de"));
    EXPECT_FALSE(db::einstellung_lesen(v, "totp.a.shop.de"));
    EXPECT_TRUE(db::einstellung_lesen(v, "login.b.shop.de"));
    EXPECT_TRUE(db::einstellung_lesen(v, "login.ab.shop.de"));
}

} // namespace
