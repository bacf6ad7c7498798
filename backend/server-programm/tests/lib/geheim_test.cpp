// Sealed secrets (AES-256-GCM under the server key, "v1:" + Base64) and the masking of secrets and
// personal data.
#include "lib/lib.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

namespace {

using geheim::Schluessel;

Schluessel schluessel_aus(unsigned char start) {
    Schluessel s;
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<unsigned char>(start + i * 7);
    return s;
}

const Schluessel SCHLUESSEL = schluessel_aus(1);

// Opens a sealed value with OpenSSL directly, reading the byte layout nonce || ciphertext || tag.
std::optional<std::string> unabhaengig_oeffnen(const Schluessel& s, const std::string& wert) {
    if (wert.rfind("v1:", 0) != 0)
        return std::nullopt;
    std::string b64 = wert.substr(3);
    std::string roh(b64.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(roh.data()),
                            reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    if (n < 0)
        return std::nullopt;
    size_t auff = (b64.size() >= 1 && b64.back() == '=') + (b64.size() >= 2 && b64[b64.size() - 2] == '=');
    roh.resize(static_cast<size_t>(n) - auff);
    if (roh.size() < 28)
        return std::nullopt;
    auto* d = reinterpret_cast<unsigned char*>(roh.data());
    size_t len = roh.size() - 28;
    std::string klar(len, '\0');
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    int l = 0;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, s.data(), d) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(klar.data()), &l, d + 12,
                          static_cast<int>(len)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, d + 12 + len) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(klar.data()) + l, &l) != 1)
        return std::nullopt;
    return klar;
}

// --- Base64 --------------------------------------------------------------------------------------

TEST(GeheimBase64, RundreiseUeberAlleBytesUndLaengen) {
    std::string alle;
    for (int i = 0; i < 256; ++i)
        alle += static_cast<char>(i);
    for (size_t laenge = 0; laenge <= 7; ++laenge) {
        std::string teil = alle.substr(250 - laenge, laenge);
        std::string text = geheim::base64(teil);
        EXPECT_EQ(text.size(), 4 * ((laenge + 2) / 3));
        EXPECT_EQ(geheim::base64_lesen(text), std::optional<std::string>(teil)) << text;
    }
    EXPECT_EQ(geheim::base64_lesen(geheim::base64(alle)), std::optional<std::string>(alle));
    EXPECT_EQ(geheim::base64("foobar"), "Zm9vYmFy");
    EXPECT_EQ(geheim::base64("\xfb\xff"), "+/8=");
}

TEST(GeheimBase64, StrengesLesen) {
    struct Fall {
        const char* text;
        std::optional<std::string> erwartet;
    };
    const Fall faelle[] = {
        {"", std::string()},
        {"Zg==", std::string("f")},
        {"Zm8=", std::string("fo")},
        {"Zm9v", std::string("foo")},
        {"+/8=", std::string("\xfb\xff")},
        {"Zh==", std::nullopt}, // leftover bits not zero
        {"Zm9=", std::nullopt}, // leftover bits not zero
        {"Zg=", std::nullopt},  // missing "="
        {"Zg", std::nullopt},   // missing "=="
        {"Z===", std::nullopt}, // three "="
        {"====", std::nullopt},
        {"=Zg=", std::nullopt},
        {"Zg==Zm9v", std::nullopt}, // "=" before the end
        {"Zm9v\n", std::nullopt},
        {"Zm 9", std::nullopt},
        {" Zm9v", std::nullopt},
        {"-_8=", std::nullopt}, // URL-safe alphabet
        {"Zm9\0", std::nullopt},
        {"Zm9ä", std::nullopt},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(geheim::base64_lesen(f.text), f.erwartet) << f.text;
    EXPECT_EQ(geheim::base64_lesen(std::string("Zm9\0", 4)), std::nullopt);
}

// --- sealing -------------------------------------------------------------------------------------

TEST(GeheimVersiegeln, ByteFormatUndLaenge) {
    for (size_t n : {0u, 1u, 2u, 3u, 4u, 100u, 1000u}) {
        std::string klar(n, 'q');
        std::string wert = geheim::versiegeln(SCHLUESSEL, klar);
        EXPECT_EQ(wert.size(), 3 + 4 * ((28 + n + 2) / 3)) << n;
        EXPECT_EQ(wert.rfind("v1:", 0), 0u);
        // an independent reader of nonce || ciphertext || tag gets the text back
        EXPECT_EQ(unabhaengig_oeffnen(SCHLUESSEL, wert), std::optional<std::string>(klar)) << n;
        EXPECT_EQ(geheim::oeffnen(SCHLUESSEL, wert), std::optional<std::string>(klar)) << n;
    }
    std::string leer = geheim::versiegeln(SCHLUESSEL, "");
    EXPECT_EQ(leer.size(), 3u + 40u);
    EXPECT_EQ(geheim::oeffnen(SCHLUESSEL, leer), std::optional<std::string>(""));
}

TEST(GeheimVersiegeln, JedesMalNeueNonce) {
    std::string a = geheim::versiegeln(SCHLUESSEL, "oauth-token");
    std::string b = geheim::versiegeln(SCHLUESSEL, "oauth-token");
    EXPECT_NE(a, b);
    EXPECT_NE(a.substr(3, 16), b.substr(3, 16)); // the nonce is the first 12 bytes
    EXPECT_EQ(geheim::oeffnen(SCHLUESSEL, a), std::optional<std::string>("oauth-token"));
    EXPECT_EQ(geheim::oeffnen(SCHLUESSEL, b), std::optional<std::string>("oauth-token"));
}

TEST(GeheimVersiegeln, UmlauteUndAndereSchriftenBleibenByteGleich) {
    for (const std::string& klar : std::vector<std::string>{"Grüße aus Köln – Straße", "日本語 🙂",
                                                            "\t\n\r", std::string("a\0b", 3)}) {
        EXPECT_EQ(geheim::oeffnen(SCHLUESSEL, geheim::versiegeln(SCHLUESSEL, klar)),
                  std::optional<std::string>(klar));
    }
}

TEST(GeheimVersiegeln, UebergebenerKlartextWirdFreigegeben) {
    std::string klar = "zugangsdaten-einer-alten-installation-die-laenger-ist-als-sso";
    const std::string kopie = klar;
    std::string wert = geheim::versiegeln(SCHLUESSEL, std::move(klar));
    EXPECT_TRUE(klar.empty()); // NOLINT(bugprone-use-after-move): released by design
    EXPECT_EQ(geheim::oeffnen(SCHLUESSEL, wert), std::optional<std::string>(kopie));
    // lvalues and literals still take the viewing form and keep their text
    std::string bleibt = "bleibt";
    geheim::versiegeln(SCHLUESSEL, bleibt);
    EXPECT_EQ(bleibt, "bleibt");
    EXPECT_EQ(geheim::oeffnen(SCHLUESSEL, geheim::versiegeln(SCHLUESSEL, "literal")),
              std::optional<std::string>("literal"));
}

TEST(GeheimOeffnen, KaputteWerteOeffnenZuNichts) {
    const std::string wert = geheim::versiegeln(SCHLUESSEL, "totp-geheimnis-JBSWY3DPX");
    ASSERT_TRUE(geheim::oeffnen(SCHLUESSEL, wert));
    ASSERT_EQ(wert.substr(wert.size() - 2), "=="); // 28 + 24 bytes: the last group is completed
    std::string b64 = wert.substr(3);
    std::string url_sicher = wert;
    for (auto& c : url_sicher)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    std::string ohne_auffuellung = wert;
    while (!ohne_auffuellung.empty() && ohne_auffuellung.back() == '=')
        ohne_auffuellung.pop_back();
    struct Fall {
        const char* was;
        std::string text;
    };
    std::vector<Fall> faelle = {
        {"empty", ""},
        {"v1", "v1"},
        {"prefix alone", "v1:"},
        {"12 bytes", "v1:" + geheim::base64(std::string(12, 'n'))},
        {"13 bytes", "v1:" + geheim::base64(std::string(13, 'n'))},
        {"27 bytes", "v1:" + geheim::base64(wert.substr(3, 27))},
        {"27 bytes of the real value", "v1:" + geheim::base64(geheim::base64_lesen(b64)->substr(0, 27))},
        {"plain Base32 secret", "JBSWY3DPEHPK3PXP"},
        {"upper-case prefix", "V1:" + b64},
        {"other version", "v2:" + b64},
        {"line break inside", "v1:" + b64.substr(0, 8) + "\n" + b64.substr(8)},
        {"line break at the end", wert + "\n"},
        {"blank at the end", wert + " "},
        {"padding removed", ohne_auffuellung},
        {"one \"=\" removed", wert.substr(0, wert.size() - 1)},
        {"tag cut",
         "v1:" + geheim::base64(geheim::base64_lesen(b64)->substr(0, geheim::base64_lesen(b64)->size() - 1))},
    };
    if (url_sicher != wert)
        faelle.push_back({"URL-safe alphabet", url_sicher});
    for (const auto& f : faelle)
        EXPECT_EQ(geheim::oeffnen(SCHLUESSEL, f.text), std::nullopt) << f.was << ": " << f.text;

    // every single changed character of the Base64 part
    for (size_t i = 3; i < wert.size(); ++i) {
        std::string t = wert;
        t[i] = t[i] == 'A' ? 'B' : 'A';
        EXPECT_EQ(geheim::oeffnen(SCHLUESSEL, t), std::nullopt) << i;
    }
}

TEST(GeheimOeffnen, AndererSchluesselOeffnetNicht) {
    std::string wert = geheim::versiegeln(SCHLUESSEL, "web-push-schluessel");
    EXPECT_EQ(geheim::oeffnen(schluessel_aus(2), wert), std::nullopt);
    Schluessel fast = SCHLUESSEL;
    fast[31] ^= 1;
    EXPECT_EQ(geheim::oeffnen(fast, wert), std::nullopt);
}

TEST(GeheimOeffnen, KeinUtf8IstNichts) {
    // Sealing takes any bytes; opening hands out text only.
    for (std::string roh : {"\xff", "abc\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
        std::string wert = geheim::versiegeln(SCHLUESSEL, roh);
        EXPECT_EQ(unabhaengig_oeffnen(SCHLUESSEL, wert), std::optional<std::string>(roh));
        EXPECT_EQ(geheim::oeffnen(SCHLUESSEL, wert), std::nullopt);
    }
}

// --- masking: personal data ----------------------------------------------------------------------

struct Maske {
    std::string ein;
    std::string aus;
};

TEST(GeheimPersoenlich, Schwaerzen) {
    const Maske faelle[] = {
        // IBAN with and without blanks; its digits are gone before the card step
        {"IBAN: DE89 3704 0044 0532 0130 00.", "IBAN: [IBAN]."},
        {"DE89370400440532013000", "[IBAN]"},
        {"Konto GB29NWBK60161331926819 bitte", "Konto [IBAN] bitte"},
        // cards: Luhn-valid in groups, with hyphens, thirteen zeros; Luhn-invalid and 12 digits stay
        {"Karte 4111 1111 1111 1111 gültig", "Karte [KARTE] gültig"},
        {"4111-1111-1111-1111", "[KARTE]"},
        {"5500 0000 0000 0004", "[KARTE]"},
        {"0000000000000", "[KARTE]"},
        {"Karte 4111 1111 1111 1112 ungültig", "Karte 4111 1111 1111 1112 ungültig"},
        {"Nummer 411111111111", "Nummer 411111111111"},
        // a failing Luhn number beginning with 0 is a telephone number
        {"0111 1111 1111 1112", "[TELEFON]"},
        // e-mail
        {"an max.mustermann@beispiel.de schreiben", "an [E-MAIL] schreiben"},
        {"a_b%c+d-e@sub.beispiel-firma.co.uk", "[E-MAIL]"},
        {"max@beispiel.de, moritz@beispiel.de", "[E-MAIL], [E-MAIL]"},
        {"max@beispiel", "max@beispiel"},
        {"max@beispiel.d", "max@beispiel.d"},
        {"@beispiel.de", "@beispiel.de"},
        // a local part beginning with "-" needs a word character in front of it
        {"-max@beispiel.de", "-[E-MAIL]"},
        {"x-max@beispiel.de", "[E-MAIL]"},
        // the second address begins with "." right behind the first one
        {"a@b.de.x@c.de", "[E-MAIL][E-MAIL]"},
        // telephone
        {"Tel. +49 30 1234567", "Tel. [TELEFON]"},
        {"030/1234567", "[TELEFON]"},
        {"Ruf 0221-9876543 an", "Ruf [TELEFON] an"},
        {"+4930123456789", "[TELEFON]"},
        {"PLZ 12345", "PLZ 12345"},
        {"1234567", "1234567"},
        {"x0301234567", "x0301234567"},
        // Unicode words: letters of other scripts and umlauts are word characters
        {"Jürgen: 4111 1111 1111 1111", "Jürgen: [KARTE]"},
        {"ä4111 1111 1111 1111", "ä4111 1111 1111 1111"},
        {"4111 1111 1111 1111é", "4111 1111 1111 1111é"},
        {"max@beispiel.deü", "max@beispiel.deü"},
        // no boundary between "ö" and "r": the address is not found at all
        {"Grüße an jörg@beispiel.de", "Grüße an jörg@beispiel.de"},
        {"Ö0301234567", "Ö0301234567"},
        {"«0301234567»", "«[TELEFON]»"},
        // digits of other scripts are digits, but only ASCII digits count for Luhn
        {"٤١١١ ١١١١ ١١١١ ١١١١", "٤١١١ ١١١١ ١١١١ ١١١١"},
        // bytes that are not UTF-8 are neither word nor part of a find
        {"\xff"
         "4111 1111 1111 1111\xfe",
         "\xff[KARTE]\xfe"},
        // nothing to do
        {"Nichts Persönliches hier, nur 3 Äpfel.", "Nichts Persönliches hier, nur 3 Äpfel."},
        {"", ""},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(geheim::persoenliches_schwaerzen(f.ein), f.aus) << f.ein;
}

TEST(GeheimPersoenlich, MusterEinzeln) {
    const auto& m = geheim::persoenliche_muster();
    EXPECT_EQ(&m, &geheim::persoenliche_muster()); // built once
    using V = std::vector<std::string>;
    struct Fall {
        const geheim::Muster& muster;
        std::string text;
        V funde;
    };
    const Fall faelle[] = {
        {m.iban, "DE89370400440532013000", {"DE89370400440532013000"}},
        {m.iban, "x DE89 3704 0044 0532 0130 00 y", {"DE89 3704 0044 0532 0130 00"}},
        {m.iban, "de89 3704 0044 0532 0130 00", {}},
        {m.iban, "DE89370400440532013000X", {"DE89370400440532013000X"}},
        {m.iban, "ADE89370400440532013000", {}},
        {m.karte, "1234 5678 9012 3456", {"1234 5678 9012 3456"}},
        {m.karte, "1234-5678-9012-3456", {"1234-5678-9012-3456"}},
        {m.karte, "123456789012", {}},
        {m.karte, "12345678901234567890", {}},
        {m.karte, "1234  5678 9012 3456", {}},
        // longest run that still ends at a boundary
        {m.karte, "1234 5678 9012 3456 7890", {"1234 5678 9012 3456"}},
        {m.karte, "1234567890123 und 9876543210987", {"1234567890123", "9876543210987"}},
        {m.tel, "+49 30 1234567", {"+49 30 1234567"}},
        {m.tel, "030/1234567", {"030/1234567"}},
        {m.tel, "1234567", {}},
        {m.tel, "030 1234567, 040 7654321", {"030 1234567", "040 7654321"}},
        {m.mail, "a@b.c", {}},
        {m.mail, "a@b.cd", {"a@b.cd"}},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(geheim::treffer_suchen(f.muster, f.text), f.funde) << f.text;
}

// --- masking: secrets ----------------------------------------------------------------------------

TEST(GeheimGeheimnisse, AnbieterSchluessel) {
    const std::string x20(20, 'a'), x30(30, 'B');
    const Maske faelle[] = {
        {"key sk-ant-api03-" + x20 + "_-9 ende", "key [GEHEIM] ende"},
        {"sk-" + x20, "[GEHEIM]"},
        {"sk-proj-" + x20, "[GEHEIM]"},
        {"xai-" + x20, "[GEHEIM]"},
        {"gsk_" + x20, "[GEHEIM]"},
        {"AIza" + x30, "[GEHEIM]"},
        {"ghp_" + x30 + "123456", "[GEHEIM]"},
        {"gho_" + x30, "[GEHEIM]"},
        {"ghs_" + x30, "[GEHEIM]"},
        {"ghr_" + x30, "[GEHEIM]"},
        {"github_pat_11ABC_" + x30, "[GEHEIM]"},
        {"AKIAIOSFODNN7EXAMPLE", "[GEHEIM]"},
        {"xoxb-1234567890-abc", "[GEHEIM]"},
        {"sk-or-v1-" + std::string(64, 'f'), "[GEHEIM]"},
        {"(ghp_" + x30 + ")", "([GEHEIM])"},
        {"a=sk-" + x20 + ";b=xai-" + x20, "a=[GEHEIM];b=[GEHEIM]"},
        // too short
        {"sk-" + std::string(19, 'a'), "sk-" + std::string(19, 'a')},
        {"ghp_" + std::string(29, 'a'), "ghp_" + std::string(29, 'a')},
        {"AKIAIOSFODNN7EXAMPL", "AKIAIOSFODNN7EXAMPL"},
        {"xoxb-12345678", "xoxb-12345678"},
        // no word boundary in front or behind
        {"task-" + x20, "task-" + x20},
        {"äghp_" + x30, "äghp_" + x30},
        {"AKIAIOSFODNN7EXAMPLEX", "AKIAIOSFODNN7EXAMPLEX"},
        {"AKIAIOSFODNN7EXAMPLEü", "AKIAIOSFODNN7EXAMPLEü"},
        // a trailing hyphen before a non-word character is not part of the key
        {"sk-" + x20 + "- ok", "[GEHEIM]- ok"},
        {"xoxb-1234567890- ok", "[GEHEIM]- ok"},
        // ... but before a word character of another script it is
        {"sk-" + x20 + "-ü", "[GEHEIM]ü"},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(geheim::geheimnisse_schwaerzen(f.ein), f.aus) << f.ein;
}

TEST(GeheimGeheimnisse, BearerUndZuweisungen) {
    const std::string t20 = "abcdefghij.KLMNO-_12";
    const Maske faelle[] = {
        {"Authorization: Bearer " + t20, "Authorization: Bearer [GEHEIM]"},
        {"authorization: bearer\t\t" + t20 + "xyz rest", "authorization: bearer [GEHEIM] rest"},
        {"BEARER\n " + t20, "BEARER [GEHEIM]"},
        {"Bearer\u00a0" + t20, "Bearer [GEHEIM]"},
        {"Bearer " + t20.substr(1), "Bearer " + t20.substr(1)},
        {"xBearer " + t20, "xBearer " + t20},
        {"API_TOKEN=abcdef", "API_TOKEN=[GEHEIM]"},
        {"api_token: 'abcdefgh'", "api_token: [GEHEIM]"},
        {"  db_Password = \"hunter22\" ", "  db_Password = [GEHEIM] "},
        {"a=1\nSECRET_KEY=s3cr3t!\nb=2", "a=1\nSECRET_KEY=[GEHEIM]\nb=2"},
        {"OPENAI_APIKEY:xyzxyzxyz", "OPENAI_APIKEY:[GEHEIM]"},
        {"passwort = Sommer2026", "passwort = [GEHEIM]"},
        {"TOKEN=abcde", "TOKEN=abcde"},
        {"mein token ist abcdefgh", "mein token ist abcdefgh"},
        {"x = 1; TOKEN=abcdefgh", "x = 1; TOKEN=abcdefgh"},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(geheim::geheimnisse_schwaerzen(f.ein), f.aus) << f.ein;
}

TEST(GeheimGeheimnisse, SchluesselblockUeberVieleZeilen) {
    const std::string block =
        "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\nBKcwggSjAgEAAoIBAQC7\n"
        "-----END PRIVATE KEY-----";
    const std::string rsa =
        "-----BEGIN RSA PRIVATE KEY-----\nzeile\n\xff\nzeile\n-----END RSA PRIVATE KEY-----";
    const Maske faelle[] = {
        {"vorher\n" + block + "\nnachher", "vorher\n[GEHEIM]\nnachher"},
        {rsa, "[GEHEIM]"},
        {block + "\nmitte\n" + block, "[GEHEIM]\nmitte\n[GEHEIM]"},
        {"-----BEGIN PUBLIC KEY-----\nabc\n-----END PUBLIC KEY-----",
         "-----BEGIN PUBLIC KEY-----\nabc\n-----END PUBLIC KEY-----"},
        {"-----BEGIN PRIVATE KEY-----\nohne Ende", "-----BEGIN PRIVATE KEY-----\nohne Ende"},
        // a begin marker that shares its first hyphen with the previous end marker is no new block
        {block + "----BEGIN PRIVATE KEY-----\nx\n-----END PRIVATE KEY-----",
         "[GEHEIM]----BEGIN PRIVATE KEY-----\nx\n-----END PRIVATE KEY-----"},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(geheim::geheimnisse_schwaerzen(f.ein), f.aus) << f.ein;
}

TEST(GeheimGeheimnisse, OhneTrefferByteGleich) {
    for (std::string text :
         {std::string(), std::string("Ganz normaler Text über Äpfel, 42 Birnen und token."),
          std::string("bytes \xff\xfe\x00 und mehr", 18), std::string("Bearer kurz")}) {
        EXPECT_EQ(geheim::geheimnisse_schwaerzen(text), text);
        EXPECT_EQ(geheim::persoenliches_schwaerzen(text), text);
    }
}

// --- building, threads and time --------------------------------------------------------------------

TEST(GeheimMuster, BauenInReihenfolgeUndFehler) {
    const std::string_view texte[] = {"a+", "b(c)"};
    auto liste = geheim::muster_bauen(texte);
    ASSERT_EQ(liste.size(), 2u);
    EXPECT_EQ(geheim::treffer_suchen(liste[0], "xaay"), std::vector<std::string>{"aa"});
    EXPECT_EQ(geheim::treffer_suchen(liste[1], "abcd"), std::vector<std::string>{"c"});
    const std::string_view kaputt[] = {"a+", "(unclosed"};
    EXPECT_THROW(geheim::muster_bauen(kaputt), std::invalid_argument);
}

TEST(GeheimMuster, GleichzeitigeErsteAufrufe) {
    const std::string ein = "Tel 030/1234567, Karte 4111 1111 1111 1111, Bearer abcdefghijklmnopqrstuvwxyz";
    std::vector<std::string> aus(8);
    std::vector<std::thread> faeden;
    for (size_t i = 0; i < aus.size(); ++i)
        faeden.emplace_back(
            [&, i] { aus[i] = geheim::persoenliches_schwaerzen(geheim::geheimnisse_schwaerzen(ein)); });
    for (auto& f : faeden)
        f.join();
    for (const auto& a : aus)
        EXPECT_EQ(a, "Tel [TELEFON], Karte [KARTE], Bearer [GEHEIM]");
}

TEST(GeheimZeit, ZwanzigtausendZiffernLinear) {
    std::string lauf(20000, '7');
    std::string null_lauf = "0" + std::string(19999, '3');
    std::string mit_blanks;
    for (int i = 0; i < 20000; ++i)
        mit_blanks += i ? " 4" : "4";
    std::string gruppen;
    for (int i = 0; i < 5000; ++i)
        gruppen += "0111 ";
    std::string bindestriche;
    for (int i = 0; i < 20000; ++i)
        bindestriche += i ? "-1" : "1";
    struct Fall {
        const char* was;
        const std::string& text;
    };
    const Fall faelle[] = {{"digit run", lauf},
                           {"leading zero", null_lauf},
                           {"digits and blanks", mit_blanks},
                           {"groups of four", gruppen},
                           {"digits and hyphens", bindestriche}};
    // Building the expressions is a one-time cost per process; measure it apart from the masking.
    auto bau_start = std::chrono::steady_clock::now();
    geheim::persoenliches_schwaerzen("x");
    geheim::geheimnisse_schwaerzen("x");
    auto bau_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - bau_start).count();
    std::printf("building the expressions (first use): %.2f ms\n", bau_ms);
    for (const auto& f : faelle) {
        auto start = std::chrono::steady_clock::now();
        std::string p = geheim::persoenliches_schwaerzen(f.text);
        std::string g = geheim::geheimnisse_schwaerzen(f.text);
        auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::printf("masking %s (%zu bytes): %.2f ms\n", f.was, f.text.size(), ms);
        EXPECT_LT(ms, 500.0) << f.was;
        EXPECT_EQ(g, f.text) << f.was;
        EXPECT_FALSE(p.empty());
    }
    // the plain run has no boundary inside: untouched; the one with the leading 0 is one number
    EXPECT_EQ(geheim::persoenliches_schwaerzen(lauf), lauf);
    EXPECT_EQ(geheim::persoenliches_schwaerzen(null_lauf), "[TELEFON]");
}

TEST(GeheimPersoenlich, ZufallsKennungenBleibenStehen) {
    // One byte gives an id of digits only four times in ten; a run id of the team tools was once
    // handed to the model as "[TELEFON]". Of 5,000 ten-digit ids about five begin with a zero and
    // hold no letter.
    for (int i = 0; i < 5000; ++i) {
        const std::string kurz = lib::zufall_kennung(1);
        ASSERT_NE(kurz.find_first_of("abcdef"), std::string::npos) << kurz;
        const std::string id = lib::zufall_kennung(5);
        ASSERT_EQ(geheim::persoenliches_schwaerzen(id), id) << id;
    }
}

} // namespace
