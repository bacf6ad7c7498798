// Password hashes: new argon2id hashes, and the check against argon2, bcrypt and scrypt texts.
#include "lib/lib.hpp"
#include "zugang/passwort.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include <argon2.h>
#include <crypt.h>
#include <openssl/evp.h>

namespace {

using passwort::hash_erzeugen;
using passwort::hash_pruefen;
using passwort::Pruefung;

const char* name(Pruefung p) {
    switch (p) {
    case Pruefung::kein_treffer:
        return "kein_treffer";
    case Pruefung::treffer:
        return "treffer";
    case Pruefung::treffer_alt:
        return "treffer_alt";
    }
    return "?";
}

// --- fixtures made with the libraries themselves -----------------------------------------------

std::string argon2_fixture(argon2_type art, uint32_t t, uint32_t m, uint32_t p, const std::string& pw) {
    const std::string salz = "salzsalzsalz1234";
    std::string kodiert(argon2_encodedlen(t, m, p, salz.size(), 32, art), '\0');
    int e = argon2_hash(t, m, p, pw.data(), pw.size(), salz.data(), salz.size(), nullptr, 32, kodiert.data(),
                        kodiert.size(), art, ARGON2_VERSION_13);
    EXPECT_EQ(e, ARGON2_OK) << argon2_error_message(e);
    kodiert.resize(std::string(kodiert.c_str()).size());
    return kodiert;
}

std::string bcrypt_fixture(const char* praefix, const std::string& pw) {
    unsigned char zufall[16];
    lib::zufall_bytes(zufall, sizeof zufall);
    char einstellung[CRYPT_GENSALT_OUTPUT_SIZE];
    // Cost 4 (the minimum) keeps the test fast; the cost is read from the text when checking.
    EXPECT_NE(crypt_gensalt_rn(praefix, 4, reinterpret_cast<const char*>(zufall), sizeof zufall, einstellung,
                               sizeof einstellung),
              nullptr);
    crypt_data daten{};
    const char* h = crypt_r(pw.c_str(), einstellung, &daten);
    EXPECT_NE(h, nullptr);
    std::string hash = h ? h : "";
    EXPECT_EQ(hash.size(), 60u) << hash;
    return hash;
}

std::string hex(const std::string& bytes) {
    return lib::hex(bytes);
}

std::string scrypt_roh(const std::string& pw, const std::string& salz, uint64_t n, uint64_t r, uint64_t p,
                       size_t laenge) {
    std::string aus(laenge, '\0');
    EXPECT_EQ(EVP_PBE_scrypt(pw.data(), pw.size(), reinterpret_cast<const unsigned char*>(salz.data()),
                             salz.size(), n, r, p, 0, reinterpret_cast<unsigned char*>(aus.data()), laenge),
              1);
    return aus;
}

const std::string SALZ_BYTES =
    std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\x10\x32\x54\x76\x98\xba\xdc\xfe", 16);

// --- new hashes ----------------------------------------------------------------------------------

TEST(PasswortHash, NeuerHashHatFormUndPrueftNurDasEigenePasswort) {
    const std::string pw = "Korrekt Pferd Batterie Heftklammer";
    std::string h = hash_erzeugen(pw);
    EXPECT_EQ(h.size(), 97u) << h;
    EXPECT_EQ(h.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << h;
    // salt 22 and hash 43 characters of unpadded PHC Base64
    std::string rest = h.substr(std::string("$argon2id$v=19$m=19456,t=2,p=1$").size());
    ASSERT_EQ(rest.size(), 22u + 1 + 43);
    EXPECT_EQ(rest[22], '$');
    EXPECT_EQ(rest.find('='), std::string::npos);

    EXPECT_EQ(hash_pruefen(pw, h), Pruefung::treffer);
    const std::vector<std::string> falsch = {"", "korrekt Pferd Batterie Heftklammer", pw + " ",
                                             pw.substr(0, 10), std::string(pw).replace(5, 1, "\0", 1)};
    for (const auto& f : falsch)
        EXPECT_EQ(hash_pruefen(f, h), Pruefung::kein_treffer) << f;
}

TEST(PasswortHash, ZweiHashesDesselbenPasswortsUnterscheidenSichUndPruefenBeide) {
    std::string a = hash_erzeugen("Geheimnis ÄÖÜß");
    std::string b = hash_erzeugen("Geheimnis ÄÖÜß");
    EXPECT_NE(a, b);
    EXPECT_EQ(hash_pruefen("Geheimnis ÄÖÜß", a), Pruefung::treffer);
    EXPECT_EQ(hash_pruefen("Geheimnis ÄÖÜß", b), Pruefung::treffer);
}

TEST(PasswortHash, LeeresUndLangesPasswort) {
    for (const std::string& pw : {std::string(), std::string(5000, 'x'), std::string("a\0b", 3)}) {
        std::string h = hash_erzeugen(pw);
        EXPECT_EQ(hash_pruefen(pw, h), Pruefung::treffer) << pw.size();
        EXPECT_EQ(hash_pruefen(pw + "y", h), Pruefung::kein_treffer) << pw.size();
    }
    // bytes after a zero byte count
    EXPECT_EQ(hash_pruefen(std::string("a\0c", 3), hash_erzeugen(std::string("a\0b", 3))),
              Pruefung::kein_treffer);
}

// --- argon2 made elsewhere -----------------------------------------------------------------------

TEST(PasswortArgon2, AndereVariantenUndParameterSindEinfacherTreffer) {
    struct Fall {
        argon2_type art;
        uint32_t t, m, p;
    };
    const Fall faelle[] = {{Argon2_i, 3, 4096, 1}, {Argon2_d, 1, 1024, 2}, {Argon2_id, 1, 2048, 1}};
    for (const auto& f : faelle) {
        std::string h = argon2_fixture(f.art, f.t, f.m, f.p, "alt-passwort");
        EXPECT_EQ(hash_pruefen("alt-passwort", h), Pruefung::treffer) << h;
        EXPECT_EQ(hash_pruefen("alt-passwort!", h), Pruefung::kein_treffer) << h;
    }
    // the argon2i fixture of the edge case list: m=4096, t=3, p=1
    std::string h = argon2_fixture(Argon2_i, 3, 4096, 1, "x");
    EXPECT_EQ(h.rfind("$argon2i$v=19$m=4096,t=3,p=1$", 0), 0u) << h;
}

TEST(PasswortArgon2, KaputteTexteSindKeinTreffer) {
    std::string gut = argon2_fixture(Argon2_id, 1, 1024, 1, "pw");
    ASSERT_EQ(hash_pruefen("pw", gut), Pruefung::treffer);
    std::string fremde_variante = gut;
    fremde_variante.replace(0, 9, "$argon2x"); // "$argon2id" -> "$argon2x"
    const std::vector<std::string> faelle = {
        "$argon2",
        "$argon2id",
        "$argon2id$",
        "$argon2id$v=19$m=19456,t=2,p=1$",
        "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$",
        gut.substr(0, gut.size() - 3),
        gut + "$",
        fremde_variante,
        // the string is read whole: a zero byte does not end it early
        gut + std::string("\0junk", 5),
    };
    for (const auto& f : faelle)
        EXPECT_EQ(hash_pruefen("pw", f), Pruefung::kein_treffer) << f;
}

// --- bcrypt ---------------------------------------------------------------------------------------

TEST(PasswortBcrypt, VariantenAbcUndYSindAlterTreffer) {
    for (const char* praefix : {"$2b$", "$2a$", "$2y$"}) {
        std::string h = bcrypt_fixture(praefix, "bcrypt-passwort");
        EXPECT_EQ(h.substr(0, 4), praefix);
        EXPECT_EQ(hash_pruefen("bcrypt-passwort", h), Pruefung::treffer_alt) << h;
        EXPECT_EQ(hash_pruefen("bcrypt-Passwort", h), Pruefung::kein_treffer) << h;
        EXPECT_EQ(hash_pruefen("", h), Pruefung::kein_treffer) << h;
    }
}

TEST(PasswortBcrypt, KaputteOderFremdeTexteSindKeinTreffer) {
    std::string h = bcrypt_fixture("$2b$", "pw");
    ASSERT_EQ(hash_pruefen("pw", h), Pruefung::treffer_alt);
    auto mit = [&](size_t pos, char c) {
        std::string t = h;
        t[pos] = c;
        return t;
    };
    struct Fall {
        const char* was;
        std::string text;
    };
    const std::vector<Fall> faelle = {
        {"variant letter x", mit(2, 'x')},
        {"unknown variant letter", mit(2, 'c')},
        {"one character short", h.substr(0, 59)},
        {"one character long", h + "a"},
        {"cost 99", h.substr(0, 4) + "99" + h.substr(6)},
        {"cost 03", h.substr(0, 4) + "03" + h.substr(6)},
        {"last hash character changed", mit(59, h[59] == 'a' ? 'b' : 'a')},
        {"salt character changed", mit(10, h[10] == 'a' ? 'b' : 'a')},
        {"prefix alone", "$2b$"},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(hash_pruefen("pw", f.text), Pruefung::kein_treffer) << f.was << ": " << f.text;
}

TEST(PasswortBcrypt, NurDieErsten72BytesZaehlen) {
    const std::string anfang(72, 'k');
    std::string h = bcrypt_fixture("$2b$", anfang + "ende");
    struct Fall {
        std::string pw;
        Pruefung erwartet;
    };
    const Fall faelle[] = {
        {anfang, Pruefung::treffer_alt},
        {anfang + "anderes ende", Pruefung::treffer_alt},
        // longer than the 512 bytes the library takes at all
        {anfang + std::string(1000, 'z'), Pruefung::treffer_alt},
        {anfang.substr(0, 71), Pruefung::kein_treffer},
        {std::string(71, 'k') + "x" + "ende", Pruefung::kein_treffer},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(hash_pruefen(f.pw, h), f.erwartet) << f.pw.size() << " -> " << name(hash_pruefen(f.pw, h));
}

TEST(PasswortBcrypt, NullbyteImPasswortIstKeinTreffer) {
    // Through a C string "geheim\0x" would read as "geheim" and be let in.
    std::string h = bcrypt_fixture("$2b$", "geheim");
    EXPECT_EQ(hash_pruefen("geheim", h), Pruefung::treffer_alt);
    EXPECT_EQ(hash_pruefen(std::string("geheim\0x", 8), h), Pruefung::kein_treffer);
    EXPECT_EQ(hash_pruefen(std::string("geheim\0", 7), h), Pruefung::kein_treffer);
}

// --- scrypt ---------------------------------------------------------------------------------------

TEST(PasswortScrypt, SalzDekodiertOderAlsHexTextIstAlterTreffer) {
    const std::string pw = "scrypt-passwort";
    const std::string salz_hex = hex(SALZ_BYTES);
    const std::string mit_bytes =
        "scrypt$16384$8$1$" + salz_hex + "$" + hex(scrypt_roh(pw, SALZ_BYTES, 16384, 8, 1, 32));
    const std::string mit_text =
        "scrypt$16384$8$1$" + salz_hex + "$" + hex(scrypt_roh(pw, salz_hex, 16384, 8, 1, 32));
    EXPECT_EQ(hash_pruefen(pw, mit_bytes), Pruefung::treffer_alt);
    EXPECT_EQ(hash_pruefen(pw, mit_text), Pruefung::treffer_alt);
    EXPECT_EQ(hash_pruefen(pw + "x", mit_bytes), Pruefung::kein_treffer);
    EXPECT_EQ(hash_pruefen(pw + "x", mit_text), Pruefung::kein_treffer);
}

TEST(PasswortScrypt, FelderWerdenStrengGelesen) {
    const std::string pw = "pw";
    const std::string salz_hex = hex(SALZ_BYTES);
    // N=1024 keeps the computed cases quick; the parameters are read from the text.
    const std::string h32 = hex(scrypt_roh(pw, SALZ_BYTES, 1024, 8, 1, 32));
    const std::string h9 = hex(scrypt_roh(pw, SALZ_BYTES, 1024, 8, 1, 9));
    const std::string h10 = hex(scrypt_roh(pw, SALZ_BYTES, 1024, 8, 1, 10));
    const std::string h64 = hex(scrypt_roh(pw, SALZ_BYTES, 1024, 8, 1, 64));
    const std::string h65 = hex(scrypt_roh(pw, SALZ_BYTES, 1024, 8, 1, 65));
    std::string h32_gross = h32;
    for (auto& c : h32_gross)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Fall {
        const char* was;
        std::string text;
        Pruefung erwartet;
    };
    const std::vector<Fall> faelle = {
        {"reference", "scrypt$1024$8$1$" + salz_hex + "$" + h32, Pruefung::treffer_alt},
        {"plus sign before N", "scrypt$+1024$8$1$" + salz_hex + "$" + h32, Pruefung::treffer_alt},
        {"upper-case hex", "scrypt$1024$8$1$" + salz_hex + "$" + h32_gross, Pruefung::treffer_alt},
        {"hash of 10 bytes", "scrypt$1024$8$1$" + salz_hex + "$" + h10, Pruefung::treffer_alt},
        {"hash of 64 bytes", "scrypt$1024$8$1$" + salz_hex + "$" + h64, Pruefung::treffer_alt},
        {"hash of 9 bytes", "scrypt$1024$8$1$" + salz_hex + "$" + h9, Pruefung::kein_treffer},
        {"hash of 65 bytes", "scrypt$1024$8$1$" + salz_hex + "$" + h65, Pruefung::kein_treffer},
        {"N not a power of two", "scrypt$1000$8$1$" + salz_hex + "$" + h32, Pruefung::kein_treffer},
        {"N zero", "scrypt$0$8$1$" + salz_hex + "$" + h32, Pruefung::kein_treffer},
        {"N above 64 bits", "scrypt$18446744073709551616$8$1$" + salz_hex + "$" + h32,
         Pruefung::kein_treffer},
        {"N negative", "scrypt$-1024$8$1$" + salz_hex + "$" + h32, Pruefung::kein_treffer},
        {"N with blank", "scrypt$ 1024$8$1$" + salz_hex + "$" + h32, Pruefung::kein_treffer},
        {"plus sign alone", "scrypt$+$8$1$" + salz_hex + "$" + h32, Pruefung::kein_treffer},
        {"r zero", "scrypt$1024$0$1$" + salz_hex + "$" + h32, Pruefung::kein_treffer},
        {"p zero", "scrypt$1024$8$0$" + salz_hex + "$" + h32, Pruefung::kein_treffer},
        {"r above 32 bits", "scrypt$1024$4294967296$1$" + salz_hex + "$" + h32, Pruefung::kein_treffer},
        {"log2 N not below 16 r", "scrypt$65536$1$1$" + salz_hex + "$" + h32, Pruefung::kein_treffer},
        {"odd salt", "scrypt$1024$8$1$" + salz_hex.substr(1) + "$" + h32, Pruefung::kein_treffer},
        {"odd hash", "scrypt$1024$8$1$" + salz_hex + "$" + h32.substr(1), Pruefung::kein_treffer},
        {"non-hex salt", "scrypt$1024$8$1$" + salz_hex.substr(0, 30) + "zz$" + h32, Pruefung::kein_treffer},
        {"four fields", "scrypt$1024$8$1$" + h32, Pruefung::kein_treffer},
        {"six fields", "scrypt$1024$8$1$" + salz_hex + "$" + h32 + "$", Pruefung::kein_treffer},
        {"prefix alone", "scrypt$", Pruefung::kein_treffer},
        {"other prefix", "Scrypt$1024$8$1$" + salz_hex + "$" + h32, Pruefung::kein_treffer},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(hash_pruefen(pw, f.text), f.erwartet) << f.was << " -> " << name(hash_pruefen(pw, f.text));
}

// --- anything else -------------------------------------------------------------------------------

TEST(PasswortPruefen, UnbekannteTexteSindKeinTreffer) {
    const std::vector<std::string> faelle = {
        "",   "$",       "$2",     "$2b",          "$argon2",    "$argon",  "klartext",
        "pw", "$1$abc$", "$5$x$y", "$6$salz$hash", "sha256$abc", "$scrypt$"};
    for (const auto& f : faelle) {
        EXPECT_EQ(hash_pruefen(f, f), Pruefung::kein_treffer) << f;
        EXPECT_EQ(hash_pruefen("pw", f), Pruefung::kein_treffer) << f;
    }
}

} // namespace
