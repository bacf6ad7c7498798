// Passkey registration and sign-in through the real server on loopback, with a software
// authenticator written here (its own P-256 keys, CBOR and signatures), and the message readers.
#include "db/db.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"
#include "zugang/cbor.hpp"
#include "zugang/passwort.hpp"
#include "zugang/webauthn.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace {

using nlohmann::json;

// ---------------------------------------------------------------- software authenticator

std::string cbor_kopf(int haupt, uint64_t n) {
    std::string aus;
    auto h = static_cast<char>(haupt << 5);
    if (n < 24) {
        aus.push_back(static_cast<char>(h | static_cast<char>(n)));
    } else if (n < 256) {
        aus.push_back(static_cast<char>(h | 24));
        aus.push_back(static_cast<char>(n));
    } else {
        aus.push_back(static_cast<char>(h | 25));
        aus.push_back(static_cast<char>(n >> 8));
        aus.push_back(static_cast<char>(n & 0xff));
    }
    return aus;
}
std::string cbor_zahl(int64_t z) {
    return z >= 0 ? cbor_kopf(0, static_cast<uint64_t>(z)) : cbor_kopf(1, static_cast<uint64_t>(-1 - z));
}
std::string cbor_bytes(const std::string& b) {
    return cbor_kopf(2, b.size()) + b;
}
std::string cbor_text(const std::string& t) {
    return cbor_kopf(3, t.size()) + t;
}

std::string sha256(const std::string& d) {
    std::string aus(32, '\0');
    SHA256(reinterpret_cast<const unsigned char*>(d.data()), d.size(),
           reinterpret_cast<unsigned char*>(aus.data()));
    return aus;
}

std::string b64url(const std::string& b) {
    static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string aus;
    size_t i = 0;
    for (; i + 2 < b.size(); i += 3) {
        uint32_t w = (uint8_t(b[i]) << 16) | (uint8_t(b[i + 1]) << 8) | uint8_t(b[i + 2]);
        for (int k = 18; k >= 0; k -= 6)
            aus.push_back(A[(w >> k) & 63]);
    }
    if (b.size() - i == 1) {
        uint32_t w = uint8_t(b[i]) << 16;
        aus += {A[(w >> 18) & 63], A[(w >> 12) & 63]};
    } else if (b.size() - i == 2) {
        uint32_t w = (uint8_t(b[i]) << 16) | (uint8_t(b[i + 1]) << 8);
        aus += {A[(w >> 18) & 63], A[(w >> 12) & 63], A[(w >> 6) & 63]};
    }
    return aus;
}

struct Authenticator {
    EVP_PKEY* schluessel = EVP_EC_gen("P-256");
    std::string kennung;
    Authenticator() {
        unsigned char b[16];
        lib::zufall_bytes(b, sizeof b);
        kennung.assign(reinterpret_cast<char*>(b), sizeof b);
    }
    ~Authenticator() { EVP_PKEY_free(schluessel); }
    Authenticator(const Authenticator&) = delete;

    std::string punkt() const {
        unsigned char p[65];
        size_t l = 0;
        EVP_PKEY_get_octet_string_param(schluessel, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, p, sizeof p, &l);
        return std::string(reinterpret_cast<char*>(p), l);
    }
    std::string auth_daten(const std::string& rp, uint32_t zaehler, bool mit_schluessel,
                           int64_t alg = -7) const {
        std::string d = sha256(rp);
        d.push_back(static_cast<char>(mit_schluessel ? 0x45 : 0x05));
        for (int k = 24; k >= 0; k -= 8)
            d.push_back(static_cast<char>((zaehler >> k) & 0xff));
        if (mit_schluessel) {
            std::string p = punkt();
            d += std::string(16, '\0');
            d.push_back(static_cast<char>(kennung.size() >> 8));
            d.push_back(static_cast<char>(kennung.size() & 0xff));
            d += kennung;
            d += cbor_kopf(5, 5) + cbor_zahl(1) + cbor_zahl(2) + cbor_zahl(3) + cbor_zahl(alg) +
                 cbor_zahl(-1) + cbor_zahl(1) + cbor_zahl(-2) + cbor_bytes(p.substr(1, 32)) + cbor_zahl(-3) +
                 cbor_bytes(p.substr(33, 32));
        }
        return d;
    }
    std::string signieren(const std::string& daten) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        size_t l = 0;
        EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, schluessel);
        EVP_DigestSign(ctx, nullptr, &l, reinterpret_cast<const unsigned char*>(daten.data()), daten.size());
        std::string sig(l, '\0');
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &l,
                       reinterpret_cast<const unsigned char*>(daten.data()), daten.size());
        EVP_MD_CTX_free(ctx);
        sig.resize(l);
        return sig;
    }
};

std::string client(const std::string& art, const std::string& challenge, const std::string& herkunft) {
    return json{{"type", art}, {"challenge", challenge}, {"origin", herkunft}, {"crossOrigin", false}}.dump();
}

std::string fehler(const char* code, const std::string& text) {
    return json{{"fehler", code}, {"meldung", text}}.dump();
}

// ---------------------------------------------------------------- readers

TEST(Cbor, GrenzenUndFehler) {
    struct Fall {
        std::string bytes;
        const char* fehler; // nullptr: read
    };
    std::string tief16, tief17;
    for (int i = 0; i < 16; ++i)
        tief16 += "\x81";
    tief16 += '\x01';
    tief17 = "\x81" + tief16;
    for (const auto& [bytes, erwartet] :
         std::vector<Fall>{{"", "CBOR zu kurz"},
                           {"\xc0\x01", "CBOR-Art nicht unterstützt"},
                           {"\xbf\xff", "CBOR-Länge nicht unterstützt"},
                           {"\x9f\x01\xff", "CBOR-Länge nicht unterstützt"},
                           {"\x45"
                            "abc",
                            "CBOR zu kurz"},
                           {"\x5b\xff\xff\xff\xff\xff\xff\xff\xff", "CBOR zu kurz"},
                           {"\x9b\x7f\xff\xff\xff\xff\xff\xff\xff", "CBOR zu kurz"},
                           {"\x19\x01", "CBOR zu kurz"},
                           {"\x62\xc3\x28", "CBOR-Text"},
                           {tief17, "CBOR zu tief verschachtelt"},
                           {tief16, nullptr},
                           {"\xa1\x61x\x20", nullptr}}) {
        auto r = passkey::cbor_lesen(bytes, 0);
        if (erwartet)
            EXPECT_EQ(std::get<std::string>(r), erwartet) << lib::hex(bytes);
        else
            EXPECT_EQ(std::get<0>(r).second, bytes.size()) << lib::hex(bytes);
    }
    // The first of two equal keys wins; -1 - n for negative integers.
    auto r = std::get<0>(passkey::cbor_lesen("\xa3\x61k\x01\x61k\x02\x38\x1e\x04", 0)).first;
    EXPECT_EQ(passkey::cbor_feld(r, std::string_view("k"))->zahl, 1);
    EXPECT_EQ(passkey::cbor_feld(r, int64_t{-31})->zahl, 4);
    EXPECT_EQ(passkey::cbor_feld(r, int64_t{5}), nullptr);
}

TEST(Passkey, Base64UndHerausforderungen) {
    EXPECT_EQ(passkey::b64_lesen("+/8="), passkey::b64_lesen("-_8"));
    EXPECT_EQ(passkey::b64_lesen("-_8"), "\xfb\xff");
    for (const char* falsch : {"abcde", "ab c", "-_9"})
        EXPECT_THROW(passkey::b64_lesen(falsch), lib::Fehler) << falsch;

    std::string erste = passkey::herausforderung_neu("anmelden", std::nullopt, "ip:a");
    std::string zweite = passkey::herausforderung_neu("anmelden", std::nullopt, "ip:a");
    EXPECT_EQ(erste.size(), 43u);
    EXPECT_FALSE(passkey::herausforderung_nehmen(zweite, "anlegen").gueltig);
    EXPECT_FALSE(passkey::herausforderung_nehmen(zweite, "anmelden").gueltig);
    // A client that asks again and again is refused past ten open ones; its open ones stay usable.
    std::vector<std::string> von_b;
    for (int i = 0; i < 10; ++i)
        von_b.push_back(passkey::herausforderung_neu("anlegen", "k", "konto:k"));
    for (int i = 0; i < 5; ++i) {
        try {
            passkey::herausforderung_neu("anlegen", "k", "konto:k");
            ADD_FAILURE() << "keine Grenze je Client";
        } catch (const lib::Fehler& f) {
            EXPECT_EQ(f.status, 429);
        }
    }
    EXPECT_EQ(passkey::herausforderungen_offen(), 11u);
    auto g = passkey::herausforderung_nehmen(von_b[0], "anlegen");
    EXPECT_TRUE(g.gueltig);
    EXPECT_EQ(g.konto_id, "k");
    // A taken one frees its place.
    von_b[0] = passkey::herausforderung_neu("anlegen", "k", "konto:k");
    // Many clients together fill the store up to its bound; then a new one is refused and the open
    // ones stay.
    std::vector<std::string> viele;
    try {
        for (int i = 0; i < 20000; ++i)
            viele.push_back(
                passkey::herausforderung_neu("anmelden", std::nullopt, "ip:" + std::to_string(i)));
        ADD_FAILURE() << "keine Grenze";
    } catch (const lib::Fehler& f) {
        EXPECT_EQ(f.status, 429);
    }
    EXPECT_EQ(passkey::herausforderungen_offen(), 10000u);
    EXPECT_TRUE(passkey::herausforderung_nehmen(erste, "anmelden").gueltig);
    for (const auto& c : viele)
        passkey::herausforderung_nehmen(c, "anmelden");
    for (const auto& c : von_b)
        passkey::herausforderung_nehmen(c, "anlegen");
    EXPECT_EQ(passkey::herausforderungen_offen(), 0u);
}

// ---------------------------------------------------------------- routes

class PasskeyTest : public test::ServerTest {
  protected:
    std::string token_a, token_b;
    const std::string rp = "127.0.0.1", herkunft = "http://127.0.0.1";

    void SetUp() override {
        SQLite::Database db = db::oeffnen(db_pfad);
        test::konto_anlegen(
            db, {.id = "a", .email = "a@beispiel.de", .anzeigename = "Anna", .email_bestaetigt_at = "t"});
        test::konto_anlegen(db, {.id = "b", .email_bestaetigt_at = "t"});
        token_a = lib::zufall_kennung(32);
        token_b = lib::zufall_kennung(32);
        test::sitzung_anlegen(db, {.konto = "a", .token = token_a});
        test::sitzung_anlegen(db, {.konto = "b", .token = token_b});
    }
    test::HttpAntwort post(const std::string& pfad, const json& koerper = nullptr,
                           const std::string& token = "",
                           std::vector<std::pair<std::string, std::string>> kopf = {}) {
        test::Aufruf a{.token = token, .kopf = std::move(kopf)};
        if (!koerper.is_null())
            a.koerper = koerper.dump();
        return test::anfrage(port, "POST", pfad, a);
    }
    std::string challenge(const std::string& pfad, const std::string& token = "") {
        auto r = post(pfad, nullptr, token);
        EXPECT_EQ(r.status, 200) << r.koerper;
        return json::parse(r.koerper)["challenge"];
    }
    test::HttpAntwort registrieren(const Authenticator& auth, const std::string& token, int64_t alg = -7,
                                   const std::string& name = "") {
        std::string c = challenge("/api/v1/passkeys/anlegen/start", token);
        std::string att = cbor_kopf(5, 3) + cbor_text("fmt") + cbor_text("none") + cbor_text("attStmt") +
                          cbor_kopf(5, 0) + cbor_text("authData") +
                          cbor_bytes(auth.auth_daten(rp, 0, true, alg));
        json k{{"id", b64url(auth.kennung) + "=="},
               {"clientDataJSON", b64url(client("webauthn.create", c, herkunft))},
               {"attestationObject", b64url(att)}};
        if (!name.empty())
            k["name"] = name;
        return post("/api/v1/passkeys/anlegen", k, token);
    }
    json beweis(const Authenticator& auth, uint32_t zaehler, const std::string& c,
                const std::string& ursprung, const std::string& rp_id,
                const Authenticator* signierer = nullptr) {
        std::string daten = auth.auth_daten(rp_id, zaehler, false);
        std::string cd = client("webauthn.get", c, ursprung);
        std::string sig = (signierer ? *signierer : auth).signieren(daten + sha256(cd));
        return {{"id", b64url(auth.kennung)},
                {"clientDataJSON", b64url(cd)},
                {"authenticatorData", b64url(daten)},
                {"signature", b64url(sig)}};
    }
    test::HttpAntwort anmelden(const json& k) { return post("/api/v1/passkeys/anmelden", k); }
};

TEST_F(PasskeyTest, AnlegenAnmeldenUndAbweisen) {
    starten();
    Authenticator auth;
    auto start = json::parse(post("/api/v1/passkeys/anlegen/start", nullptr, token_a).koerper);
    EXPECT_EQ(start["rp"], json({{"id", "127.0.0.1"}, {"name", "Zelta OS"}}));
    EXPECT_EQ(start["user"], json({{"displayName", "Anna"}, {"id", "YQ"}, {"name", "a@beispiel.de"}}));
    EXPECT_EQ(start["excludeCredentials"], json::array());

    auto r = registrieren(auth, token_a);
    ASSERT_EQ(r.status, 200) << r.koerper;
    std::string id = b64url(auth.kennung);
    EXPECT_EQ(r.koerper, json({{"id", id}, {"name", "Passkey"}, {"ok", true}}).dump());
    EXPECT_EQ(wert("SELECT schluessel FROM passkeys"), lib::hex(auth.punkt()));
    EXPECT_EQ(zahl("SELECT count(*) FROM protokoll WHERE aktion='passkey_neu' AND konto_id='a'"), 1);
    auto liste = json::parse(test::anfrage(port, "GET", "/api/v1/passkeys", {.token = token_a}).koerper);
    EXPECT_EQ(liste["passkeys"][0]["zuletzt_at"], nullptr);
    EXPECT_EQ(
        json::parse(test::anfrage(port, "GET", "/api/v1/passkeys", {.token = token_b}).koerper)["passkeys"],
        json::array());

    // Sign-in with the passkey sets the session cookie.
    json k = beweis(auth, 1, challenge("/api/v1/passkeys/anmelden/start"), herkunft, rp);
    auto ok = anmelden(k);
    ASSERT_EQ(ok.status, 200) << ok.koerper;
    EXPECT_EQ(json::parse(ok.koerper)["konto"]["id"], "a");
    EXPECT_EQ(ok.kopf["set-cookie"].rfind(
                  "zelta_sitzung=" + json::parse(ok.koerper)["sitzung"].get<std::string>(), 0),
              0u);
    EXPECT_EQ(zahl("SELECT zaehler FROM passkeys"), 1);

    const std::string abgelaufen = fehler("passkey_falsch", "Anfrage abgelaufen. Bitte noch einmal.");
    struct Fall {
        const char* was;
        json koerper;
        std::string antwort;
    };
    Authenticator fremd;
    std::vector<Fall> faelle = {
        {"wiederholt", k, abgelaufen},
        {"Zähler wächst nicht", beweis(auth, 1, challenge("/api/v1/passkeys/anmelden/start"), herkunft, rp),
         fehler("passkey_falsch", "Passkey wurde kopiert (Zähler). Bitte neu anlegen.")},
        {"fremde Herkunft",
         beweis(auth, 5, challenge("/api/v1/passkeys/anmelden/start"), "http://boese.example", rp),
         fehler("passkey_falsch", "Herkunft passt nicht (http://boese.example)")},
        {"fremde Partei",
         beweis(auth, 5, challenge("/api/v1/passkeys/anmelden/start"), herkunft, "boese.example"),
         fehler("passkey_falsch", "Passkey gehört zu einer anderen Adresse.")},
        {"fremder Schlüssel",
         beweis(auth, 5, challenge("/api/v1/passkeys/anmelden/start"), herkunft, rp, &fremd),
         fehler("passkey_falsch", "Signatur passt nicht.")},
        {"unbekannt", beweis(fremd, 5, challenge("/api/v1/passkeys/anmelden/start"), herkunft, rp),
         fehler("passkey_falsch", "Dieser Passkey ist hier nicht bekannt.")},
    };
    for (const auto& f : faelle) {
        auto a = anmelden(f.koerper);
        EXPECT_EQ(a.status, 401) << f.was;
        EXPECT_EQ(a.koerper, f.antwort) << f.was;
    }
    EXPECT_EQ(zahl("SELECT zaehler FROM passkeys"), 1);
    EXPECT_EQ(zahl("SELECT count(*) FROM protokoll WHERE aktion='passkey_falsch' AND konto_id='a'"), 1);
    // A growing counter signs in again; a counter of 0 always passes.
    EXPECT_EQ(anmelden(beweis(auth, 2, challenge("/api/v1/passkeys/anmelden/start"), herkunft, rp)).status,
              200);
    EXPECT_EQ(anmelden(beweis(auth, 0, challenge("/api/v1/passkeys/anmelden/start"), herkunft, rp)).status,
              200);

    // Another account neither deletes it nor sees it; its owner deletes it.
    EXPECT_EQ(test::anfrage(port, "DELETE", "/api/v1/passkeys/" + id, {.token = token_b}).status, 404);
    EXPECT_EQ(test::anfrage(port, "DELETE", "/api/v1/passkeys/" + id, {.token = token_a}).koerper,
              R"({"ok":true})");
}

// A stranger asking for sign-in challenges by the thousand does not push out a user's pending one,
// whether it asks from another client address or, like every client on this machine without a proxy
// header, from the same one; past its bound the stranger is refused.
TEST_F(PasskeyTest, FremdeAnfragenVerdraengenKeineOffeneHerausforderung) {
    starten();
    Authenticator auth;
    ASSERT_EQ(registrieren(auth, token_a).status, 200);
    struct Fall {
        std::vector<std::pair<std::string, std::string>> nutzer, fremder;
    };
    const Fall faelle[] = {{{{"X-Forwarded-For", "198.51.100.7"}}, {{"X-Forwarded-For", "203.0.113.9"}}},
                           {{}, {}}};
    uint32_t zaehler = 1;
    for (const auto& fall : faelle) {
        auto start = post("/api/v1/passkeys/anmelden/start", nullptr, "", fall.nutzer);
        ASSERT_EQ(start.status, 200) << start.koerper;
        std::string eigene = json::parse(start.koerper)["challenge"];
        int angenommen = 0, abgewiesen = 0;
        for (int i = 0; i < 1000; ++i) {
            auto a = post("/api/v1/passkeys/anmelden/start", nullptr, "", fall.fremder);
            (a.status == 200 ? angenommen : abgewiesen)++;
            if (a.status != 200) {
                ASSERT_EQ(a.koerper, R"({"fehler":"zu_viele_versuche","meldung":"Zu viele offene )"
                                     R"(Passkey-Anfragen. Bitte in fünf Minuten noch einmal."})");
            }
        }
        EXPECT_LE(angenommen, 10);
        EXPECT_GE(abgewiesen, 990);
        auto ok = anmelden(beweis(auth, zaehler++, eigene, herkunft, rp));
        EXPECT_EQ(ok.status, 200) << ok.koerper;
    }
}

TEST_F(PasskeyTest, AnlegenPrueftSchluesselUndHerausforderung) {
    starten();
    Authenticator rsa_art;
    auto r = registrieren(rsa_art, token_a, -257);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.koerper, fehler("passkey", "Nur P-256-Passkeys (ES256) werden unterstützt."));

    // A challenge of account b does not register a passkey for a.
    Authenticator auth;
    std::string c = challenge("/api/v1/passkeys/anlegen/start", token_b);
    std::string att = cbor_kopf(5, 1) + cbor_text("authData") + cbor_bytes(auth.auth_daten(rp, 0, true));
    auto fremd = post("/api/v1/passkeys/anlegen",
                      {{"id", b64url(auth.kennung)},
                       {"clientDataJSON", b64url(client("webauthn.create", c, herkunft))},
                       {"attestationObject", b64url(att)}},
                      token_a);
    EXPECT_EQ(fremd.status, 400);
    EXPECT_EQ(fremd.koerper, fehler("passkey", "Anfrage abgelaufen. Bitte noch einmal."));

    auto lang = registrieren(auth, token_a, -7, std::string(70, 'n'));
    EXPECT_EQ(json::parse(lang.koerper)["name"], std::string(60, 'n'));
    EXPECT_EQ(zahl("SELECT count(*) FROM passkeys"), 1);
}

} // namespace
