// The VAPID key, the deterministic ES256 signature (against the published P-256/SHA-256 vectors and
// Debian's python3-ecdsa), the token's audience and claims, the strict base64url reading and the
// layout of an encrypted body.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "programm/programm.hpp"
#include "push/push.hpp"
#include "test_hilfen.hpp"

namespace {

using json = nlohmann::json;

std::array<unsigned char, 32> skalar(const std::string& hex) {
    std::array<unsigned char, 32> a{};
    for (size_t i = 0; i < 32; ++i)
        a[i] = static_cast<unsigned char>(lib::hex_wert(hex[2 * i]) * 16 + lib::hex_wert(hex[2 * i + 1]));
    return a;
}

std::string hex(std::string_view bytes) {
    return lib::hex(bytes);
}

TEST(Es256, RfcVektorenP256Sha256) {
    // RFC 6979 A.2.5: the key and the nonces' signatures for "sample" and "test".
    const auto d = skalar("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
    struct Fall {
        const char* nachricht;
        const char* r;
        const char* s;
    };
    const Fall faelle[] = {
        {"sample", "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
         "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
        {"test", "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
         "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.nachricht);
        EXPECT_EQ(hex(push::es256_signieren(d, f.nachricht)), std::string(f.r) + f.s);
    }
}

// Byte for byte what python3-ecdsa's sign_deterministic gives for the same key and messages.
TEST(Es256, GleichDemDeterministischenPythonEcdsa) {
    const std::vector<std::string> schluessel = {
        "0000000000000000000000000000000000000000000000000000000000000001",
        "1f3bd4a1a9f6f1b4d9c53ef7a1d60c2a7e4b2c0d9e8f7a6b5c4d3e2f1a0b9c8d",
        "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550",
    };
    const std::vector<std::string> nachrichten = {"", "eyJ0eXAiOiJKV1QiLCJhbGciOiJFUzI1NiJ9.eyJhdWQiOiJ4In0",
                                                  std::string(1000, 'x')};
    json auftraege = json::array();
    for (const auto& k : schluessel)
        for (const auto& n : nachrichten)
            auftraege.push_back({k, hex(n)});
    const char* skript = R"(
import hashlib, json, sys
from ecdsa import SigningKey, NIST256p
for k, n in json.loads(sys.argv[1]):
    sk = SigningKey.from_string(bytes.fromhex(k), curve=NIST256p)
    print(sk.sign_deterministic(bytes.fromhex(n), hashfunc=hashlib.sha256).hex())
)";
    lib::ProzessAuftrag a;
    // Debian's python, where scripts/setup installs python3-ecdsa.
    a.programm = "/usr/bin/python3";
    a.argumente = {"-c", skript, auftraege.dump()};
    a.umgebung = lib::umgebung_uebernehmen({"PATH", "HOME"});
    a.zeitlimit = std::chrono::seconds(60);
    std::vector<std::string> zeilen;
    auto e = lib::prozess_ausfuehren(a,
                                     [&](std::string_view z) {
                                         zeilen.emplace_back(z);
                                         return true;
                                     },
                                     {});
    ASSERT_EQ(zeilen.size(), auftraege.size()) << e.fehler << e.fehlerausgabe;
    size_t i = 0;
    for (const auto& k : schluessel)
        for (const auto& n : nachrichten) {
            SCOPED_TRACE(k + " / " + std::to_string(n.size()));
            EXPECT_EQ(hex(push::es256_signieren(skalar(k), n)), zeilen[i++]);
        }
}

TEST(VapidSchluessel, HexTexte) {
    struct Fall {
        std::string text;
        std::string fehler; // empty: loads
        std::string privat; // hex of the 32 bytes when it loads
    };
    const std::string k64 = "00000000000000000000000000000000000000000000000000000000000000a1";
    const Fall faelle[] = {
        {"  " + k64 + "\n", "", k64},
        {"ABCDEF0000000000000000000000000000000000000000000000000000000001", "",
         "abcdef0000000000000000000000000000000000000000000000000000000001"},
        {std::string(60, '1'), "", "0000" + std::string(60, '1')},
        {std::string(48, '2'), "", std::string(16, '0') + std::string(48, '2')},
        {std::string(46, '2'), "signature error", ""},
        {std::string(66, '1'), "signature error", ""},
        {std::string(63, '1'), "Odd number of digits", ""},
        {std::string(10, '1') + "x" + std::string(53, '1'), "Invalid character 'x' at position 10", ""},
        {std::string(64, '0'), "signature error", ""},
        // the group order n itself is no key
        {"ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551", "signature error", ""},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.text);
        auto s = push::schluessel_aus_hex(f.text);
        if (f.fehler.empty()) {
            ASSERT_EQ(s.index(), 0u) << std::get<1>(s);
            auto& k = std::get<0>(s);
            EXPECT_EQ(hex(std::string_view(reinterpret_cast<const char*>(k.privat.data()), 32)), f.privat);
            EXPECT_EQ(k.oeffentlich.size(), 65u);
            EXPECT_EQ(k.oeffentlich[0], '\x04');
        } else {
            ASSERT_EQ(s.index(), 1u);
            EXPECT_EQ(std::get<1>(s), f.fehler);
        }
    }
    // The public key of d = 1 is the generator.
    auto g = push::schluessel_aus_hex(std::string(63, '0') + "1");
    EXPECT_EQ(hex(std::get<0>(g).oeffentlich),
              "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
              "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
}

TEST(Base64Url, StrengLesen) {
    struct Fall {
        const char* text;
        std::optional<std::string> bytes;
    };
    const Fall faelle[] = {
        {"", std::string()},    {"-_8", std::string("\xfb\xff", 2)}, {"AQ", std::string("\x01", 1)},
        {"AR", std::nullopt},   // unused low bits set
        {"A", std::nullopt},    // no whole byte
        {"+/8", std::nullopt},  // standard alphabet
        {"AQ==", std::nullopt}, // padding
        {"A Q", std::nullopt},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.text);
        EXPECT_EQ(push::b64url_lesen(f.text), f.bytes);
    }
    const std::string alle = [] {
        std::string s;
        for (int i = 0; i < 256; ++i)
            s += static_cast<char>(i);
        return s;
    }();
    for (size_t n = 0; n < 5; ++n)
        EXPECT_EQ(push::b64url_lesen(push::b64url(alle.substr(n))), alle.substr(n));
}

// The audience of the token by endpoint; `exp` 43200 s after the given time; claims in the order
// aud, exp, sub.
TEST(VapidKopf, AudienzUndAnspruch) {
    auto schluessel = std::get<0>(push::schluessel_aus_hex(std::string(62, '0') + "07"));
    struct Fall {
        const char* endpunkt;
        const char* aud; // nullptr: refused
    };
    const Fall faelle[] = {
        {"https://push.example.net/wpush/v2/abc", "https://push.example.net"},
        {"https://push.example.net:443/x", "https://push.example.net"},
        {"https://push.example.net:8443/x", "https://push.example.net:8443"},
        {"http://127.0.0.1:80/x", "http://127.0.0.1"},
        {"http://127.0.0.1:4711/push/201", "http://127.0.0.1:4711"},
        {"HTTPS://Push.Example.NET/x", "https://push.example.net"},
        {"https://[2001:db8::1]:8443/x", "https://[2001:db8::1]:8443"},
        {"kein url", nullptr},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.endpunkt);
        auto k = push::vapid_kopf(schluessel, f.endpunkt, "mailto:a@b.de", 1'700'000'000);
        if (!f.aud) {
            EXPECT_EQ(k.index(), 1u);
            continue;
        }
        ASSERT_EQ(k.index(), 0u) << std::get<1>(k);
        const std::string& wert = std::get<0>(k);
        ASSERT_TRUE(wert.starts_with("vapid t=eyJ0eXAiOiJKV1QiLCJhbGciOiJFUzI1NiJ9."));
        auto komma = wert.find(", k=");
        ASSERT_NE(komma, std::string::npos);
        EXPECT_EQ(wert.substr(komma + 4), push::b64url(schluessel.oeffentlich));
        std::string jwt = wert.substr(8, komma - 8);
        auto p1 = jwt.find('.'), p2 = jwt.rfind('.');
        EXPECT_EQ(*push::b64url_lesen(jwt.substr(p1 + 1, p2 - p1 - 1)),
                  std::string(R"({"aud":")") + f.aud + R"(","exp":1700043200,"sub":"mailto:a@b.de"})");
        auto signatur = push::b64url_lesen(jwt.substr(p2 + 1));
        ASSERT_TRUE(signatur);
        EXPECT_EQ(*signatur, push::es256_signieren(schluessel.privat, jwt.substr(0, p2)));
    }
}

// A receiver key pair made with OpenSSL: its uncompressed and compressed points.
struct Empfaenger {
    std::string punkt65, punkt33;
};
Empfaenger empfaenger() {
    auto k = std::get<0>(push::schluessel_aus_hex(std::string(62, '0') + "2a"));
    Empfaenger e{k.oeffentlich,
                 std::string(1, (k.oeffentlich[64] & 1) ? '\x03' : '\x02') + k.oeffentlich.substr(1, 32)};
    return e;
}

TEST(Verschluesseln, AufbauUndFrische) {
    const auto e = empfaenger();
    const std::string auth(16, '\x05');
    const std::string nutzlast = R"({"text":"Hallo","titel":"T","ziel":"#"})";
    for (const auto& punkt : {e.punkt65, e.punkt33}) {
        SCOPED_TRACE(punkt.size());
        auto a = push::verschluesseln(punkt, auth, nutzlast);
        auto b = push::verschluesseln(punkt, auth, nutzlast);
        ASSERT_EQ(a.index(), 0u) << std::get<1>(a);
        const std::string& k = std::get<0>(a);
        EXPECT_EQ(k.size(), 86 + nutzlast.size() + 17);
        EXPECT_EQ(k.substr(16, 5), std::string("\x00\x00\x10\x00\x41", 5));
        EXPECT_EQ(k[21], '\x04');
        // new salt and one-time key each time
        EXPECT_NE(k.substr(0, 16), std::get<0>(b).substr(0, 16));
        EXPECT_NE(k.substr(21, 65), std::get<0>(b).substr(21, 65));
    }
    std::string neben = e.punkt65;
    neben[64] = static_cast<char>(neben[64] ^ 1);
    for (const auto& falsch :
         {neben, e.punkt65.substr(0, 64), std::string(65, '\0'), std::string("\x06") + e.punkt65.substr(1)}) {
        auto r = push::verschluesseln(falsch, auth, nutzlast);
        ASSERT_EQ(r.index(), 1u);
        EXPECT_EQ(std::get<1>(r), "p256dh ungültig");
    }
}

class VapidLaden : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", programm::konfig_vorgabe());

    std::optional<std::string> gespeichert() {
        auto db = zustand.db();
        return db::einstellung_lesen(db.verbindung(), "push.vapid");
    }
    void speichern(const std::string& wert) {
        auto db = zustand.db();
        db::einstellung_setzen(db.verbindung(), "push.vapid", wert);
    }
};

// Made once under the lock: callers at the same moment get the one key, which is stored sealed and
// returned again later.
TEST_F(VapidLaden, EinSchluesselFuerGleichzeitigeAufrufer) {
    std::vector<std::string> punkte(8);
    std::vector<std::thread> faeden;
    for (size_t i = 0; i < punkte.size(); ++i)
        faeden.emplace_back([&, i] { punkte[i] = std::get<0>(push::vapid_schluessel(zustand)).oeffentlich; });
    for (auto& f : faeden)
        f.join();
    for (const auto& p : punkte)
        EXPECT_EQ(p, punkte[0]);
    auto wert = gespeichert();
    ASSERT_TRUE(wert);
    EXPECT_TRUE(wert->starts_with("v1:"));
    auto offen = geheim::oeffnen(*zustand.schluessel, *wert);
    ASSERT_TRUE(offen);
    EXPECT_EQ(offen->size(), 64u);
    EXPECT_EQ(std::get<0>(push::schluessel_aus_hex(*offen)).oeffentlich, punkte[0]);
    EXPECT_EQ(std::get<0>(push::vapid_schluessel(zustand)).oeffentlich, punkte[0]);
}

TEST_F(VapidLaden, UnlesbarWirdErsetztKaputtBleibt) {
    // sealed under another key: replaced at once, and the new one stays
    geheim::Schluessel fremd{};
    fremd.fill(9);
    speichern(geheim::versiegeln(fremd, std::string(64, '1')));
    auto neu = push::vapid_schluessel(zustand);
    ASSERT_EQ(neu.index(), 0u);
    EXPECT_NE(std::get<0>(neu).oeffentlich,
              std::get<0>(push::schluessel_aus_hex(std::string(64, '1'))).oeffentlich);
    EXPECT_EQ(std::get<0>(push::vapid_schluessel(zustand)).oeffentlich, std::get<0>(neu).oeffentlich);
    // opens but does not decode: the same error on every call, and the value stays
    const std::string kaputt = geheim::versiegeln(*zustand.schluessel, std::string(63, '1'));
    speichern(kaputt);
    for (int i = 0; i < 2; ++i) {
        auto r = push::vapid_schluessel(zustand);
        ASSERT_EQ(r.index(), 1u);
        EXPECT_EQ(std::get<1>(r), "Odd number of digits");
    }
    EXPECT_EQ(gespeichert(), kaputt);
}

} // namespace
