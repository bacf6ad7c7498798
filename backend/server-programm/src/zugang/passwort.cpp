#include "zugang/passwort.hpp"

#include "lib/lib.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <argon2.h>
#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace passwort {

namespace {

constexpr uint32_t ARGON2_M = 19456; // KiB
constexpr uint32_t ARGON2_T = 2;
constexpr uint32_t ARGON2_P = 1;
constexpr size_t SALZ_LAENGE = 16;
constexpr size_t HASH_LAENGE = 32;
constexpr size_t BCRYPT_LAENGE = 60;
constexpr size_t BCRYPT_MAX_PASSWORT = 72;

bool hat_nullbyte(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

bool beginnt_mit(std::string_view text, std::string_view anfang) {
    return text.substr(0, anfang.size()) == anfang;
}

Pruefung argon2_pruefen(std::string_view passwort, std::string_view gespeichert) {
    argon2_type art;
    if (beginnt_mit(gespeichert, "$argon2id$"))
        art = Argon2_id;
    else if (beginnt_mit(gespeichert, "$argon2i$"))
        art = Argon2_i;
    else if (beginnt_mit(gespeichert, "$argon2d$"))
        art = Argon2_d;
    else
        return Pruefung::kein_treffer;
    // libargon2 reads a C string: an embedded zero byte would let it parse only a prefix.
    if (hat_nullbyte(gespeichert))
        return Pruefung::kein_treffer;
    std::string kodiert(gespeichert);
    // argon2_verify parses the PHC string (algorithm, version, m, t, p, salt, hash length), hashes with
    // exactly those values and compares in constant time.
    int ergebnis = argon2_verify(kodiert.c_str(), passwort.data(), passwort.size(), art);
    return ergebnis == ARGON2_OK ? Pruefung::treffer : Pruefung::kein_treffer;
}

Pruefung bcrypt_pruefen(std::string_view passwort, std::string_view gespeichert) {
    if (gespeichert.size() != BCRYPT_LAENGE || hat_nullbyte(gespeichert))
        return Pruefung::kein_treffer;
    // bcrypt uses at most 72 bytes of the password; cutting here also keeps long passwords under
    // the library's own passphrase limit.
    std::string_view teil = passwort.substr(0, BCRYPT_MAX_PASSWORT);
    // crypt_r takes a C string: a password with a zero byte cannot be the one that was hashed, and
    // cutting it at the zero byte would accept a different password.
    if (hat_nullbyte(teil))
        return Pruefung::kein_treffer;
    std::string phrase(teil);
    std::string einstellung(gespeichert);
    auto daten = std::make_unique<crypt_data>(); // value-initialised: the library wants it zeroed
    const char* ergebnis = crypt_r(phrase.c_str(), einstellung.c_str(), daten.get());
    bool gleich = ergebnis != nullptr && std::string_view(ergebnis).size() == BCRYPT_LAENGE &&
                  CRYPTO_memcmp(ergebnis, einstellung.data(), BCRYPT_LAENGE) == 0;
    OPENSSL_cleanse(daten.get(), sizeof(crypt_data));
    OPENSSL_cleanse(phrase.data(), phrase.size());
    return gleich ? Pruefung::treffer_alt : Pruefung::kein_treffer;
}

// Unsigned decimal with an optional leading '+', digits only, no overflow.
template <typename T> std::optional<T> zahl_lesen(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9')
            return std::nullopt;
    T wert{};
    auto [ende, fehler] = std::from_chars(text.data(), text.data() + text.size(), wert);
    if (fehler != std::errc() || ende != text.data() + text.size())
        return std::nullopt;
    return wert;
}

std::optional<std::vector<unsigned char>> hex_lesen(std::string_view text) {
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::vector<unsigned char> bytes(text.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        int hoch = lib::hex_wert(text[2 * i]);
        int tief = lib::hex_wert(text[2 * i + 1]);
        if (hoch < 0 || tief < 0)
            return std::nullopt;
        bytes[i] = static_cast<unsigned char>(hoch * 16 + tief);
    }
    return bytes;
}

bool scrypt_gleich(std::string_view passwort, const unsigned char* salz, size_t salz_laenge, uint64_t n,
                   uint32_t r, uint32_t p, const std::vector<unsigned char>& erwartet) {
    std::vector<unsigned char> ergebnis(erwartet.size());
    static const unsigned char leer = 0;
    // maxmem: the stored parameters decide the cost, so the library's own 32 MiB default must not
    // refuse a hash that was valid when it was written.
    if (EVP_PBE_scrypt(passwort.data(), passwort.size(), salz_laenge ? salz : &leer, salz_laenge, n, r, p,
                       UINT64_MAX, ergebnis.data(), ergebnis.size()) != 1)
        return false;
    bool gleich = CRYPTO_memcmp(ergebnis.data(), erwartet.data(), erwartet.size()) == 0;
    OPENSSL_cleanse(ergebnis.data(), ergebnis.size());
    return gleich;
}

Pruefung scrypt_pruefen(std::string_view passwort, std::string_view gespeichert) {
    std::string_view rest = gespeichert.substr(7); // after "scrypt$"
    std::array<std::string_view, 5> felder;
    size_t anzahl = 0;
    while (true) {
        size_t trenner = rest.find('$');
        if (anzahl == felder.size())
            return Pruefung::kein_treffer;
        felder[anzahl++] = rest.substr(0, trenner);
        if (trenner == std::string_view::npos)
            break;
        rest.remove_prefix(trenner + 1);
    }
    if (anzahl != felder.size())
        return Pruefung::kein_treffer;
    auto n = zahl_lesen<uint64_t>(felder[0]);
    auto r = zahl_lesen<uint32_t>(felder[1]);
    auto p = zahl_lesen<uint32_t>(felder[2]);
    auto salz = hex_lesen(felder[3]);
    auto hash = hex_lesen(felder[4]);
    if (!n || !r || !p || !salz || !hash || *n == 0 || (*n & (*n - 1)) != 0)
        return Pruefung::kein_treffer;
    uint64_t log_n = 0;
    while ((uint64_t{1} << log_n) != *n)
        ++log_n;
    uint64_t r64 = *r, p64 = *p;
    if (log_n >= 64 || log_n >= 16 * r64 || r64 == 0 || p64 == 0 || r64 * p64 > (uint64_t{1} << 30) - 1)
        return Pruefung::kein_treffer;
    // r·128·N and r·128·p must fit in 64 bits (r·128 itself always does).
    if (*n > UINT64_MAX / (r64 * 128) || p64 > UINT64_MAX / (r64 * 128))
        return Pruefung::kein_treffer;
    if (hash->size() < 10 || hash->size() > 64)
        return Pruefung::kein_treffer;
    if (scrypt_gleich(passwort, salz->data(), salz->size(), *n, *r, *p, *hash))
        return Pruefung::treffer_alt;
    // Some older writers used the salt's hex text itself as the salt bytes.
    if (scrypt_gleich(passwort, reinterpret_cast<const unsigned char*>(felder[3].data()), felder[3].size(),
                      *n, *r, *p, *hash))
        return Pruefung::treffer_alt;
    return Pruefung::kein_treffer;
}

} // namespace

std::string hash_erzeugen(std::string_view passwort) {
    std::array<unsigned char, SALZ_LAENGE> salz;
    lib::zufall_bytes(salz.data(), salz.size());
    size_t laenge = argon2_encodedlen(ARGON2_T, ARGON2_M, ARGON2_P, SALZ_LAENGE, HASH_LAENGE, Argon2_id);
    std::string kodiert(laenge, '\0');
    int ergebnis =
        argon2id_hash_encoded(ARGON2_T, ARGON2_M, ARGON2_P, passwort.data(), passwort.size(), salz.data(),
                              salz.size(), HASH_LAENGE, kodiert.data(), kodiert.size());
    if (ergebnis != ARGON2_OK)
        throw std::runtime_error(std::string("argon2: ") + argon2_error_message(ergebnis));
    kodiert.resize(std::string_view(kodiert.c_str()).size());
    return kodiert;
}

Pruefung hash_pruefen(std::string_view passwort, std::string_view gespeichert) noexcept {
    try {
        if (gespeichert.size() > 6 && beginnt_mit(gespeichert, "$argon2"))
            return argon2_pruefen(passwort, gespeichert);
        if (gespeichert.size() < 4)
            return Pruefung::kein_treffer;
        if (beginnt_mit(gespeichert, "$2a$") || beginnt_mit(gespeichert, "$2b$") ||
            beginnt_mit(gespeichert, "$2y$"))
            return bcrypt_pruefen(passwort, gespeichert);
        if (gespeichert.size() <= 6 || !beginnt_mit(gespeichert, "scrypt$"))
            return Pruefung::kein_treffer;
        return scrypt_pruefen(passwort, gespeichert);
    } catch (...) {
        return Pruefung::kein_treffer;
    }
}

} // namespace passwort
