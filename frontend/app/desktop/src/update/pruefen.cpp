// The package test of the self-update: SHA-256 of the downloaded file, the verification key and the
// Ed25519 signature over "zelta-os-update|<platform>|<version>|<sha256>".
#include "update/selbst.hpp"

#include "basis/basis.hpp"
#include "fassung.hpp"

#include <charconv>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

namespace desktop::update {

namespace {

// The built-in verification key. Its private half signs the maker's packages and is kept by the
// maker; a test or a private update source brings its own key through ZELTA_UPDATE_PRUEFSCHLUESSEL.
constexpr std::string_view EINGEBAUTER_SCHLUESSEL =
    "70e0fe1fc5a43044bd3a6e678f528ab84fb472ffe291363755d4067d141ed23b\n";

// Hex digits of either case, an even number of them; none for anything else.
std::optional<std::string> hex_lesen(std::string_view text) {
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hoch = basis::hex_wert(text[i]), tief = basis::hex_wert(text[i + 1]);
        if (hoch < 0 || tief < 0)
            return std::nullopt;
        bytes += static_cast<char>(hoch * 16 + tief);
    }
    return bytes;
}

std::optional<std::string> datei_sha256(const std::filesystem::path& pfad) {
    std::ifstream ein(pfad, std::ios::binary);
    if (!ein)
        return std::nullopt;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> puffer(1 << 20);
    while (ein) {
        ein.read(puffer.data(), static_cast<std::streamsize>(puffer.size()));
        EVP_DigestUpdate(ctx, puffer.data(), static_cast<size_t>(ein.gcount()));
    }
    bool gut = ein.eof();
    unsigned char md[32];
    unsigned int laenge = 0;
    EVP_DigestFinal_ex(ctx, md, &laenge);
    EVP_MD_CTX_free(ctx);
    if (!gut)
        return std::nullopt;
    std::string text;
    basis::hex_anhaengen(md, laenge, text);
    return text;
}

// Whether 32 bytes decode to a point of the curve (RFC 8032, 5.1.3): y below p, and
// x^2 = (y^2 - 1) / (d y^2 + 1) a square, with x = 0 only for a clear sign bit.
bool ed25519_punkt(const std::string& roh) {
    unsigned char be[32];
    for (int i = 0; i < 32; ++i)
        be[i] = static_cast<unsigned char>(roh[31 - i]);
    bool vorzeichen = be[0] & 0x80;
    be[0] &= 0x7f;
    BN_CTX* ctx = BN_CTX_new();
    BN_CTX_start(ctx);
    BIGNUM *p = BN_CTX_get(ctx), *y = BN_CTX_get(ctx), *d = BN_CTX_get(ctx), *t = BN_CTX_get(ctx),
           *u = BN_CTX_get(ctx), *v = BN_CTX_get(ctx), *x2 = BN_CTX_get(ctx), *e = BN_CTX_get(ctx);
    bool gut = false;
    if (e) {
        BN_set_word(p, 1);
        BN_lshift(p, p, 255);
        BN_sub_word(p, 19);
        BN_bin2bn(be, 32, y);
        if (BN_cmp(y, p) < 0) {
            // d = -121665 / 121666 mod p
            BN_set_word(t, 121666);
            BN_mod_inverse(t, t, p, ctx);
            BN_set_word(d, 121665);
            BN_mod_mul(d, d, t, p, ctx);
            BN_sub(d, p, d);
            BN_mod_sqr(t, y, p, ctx);
            BN_copy(u, t);
            BN_sub_word(u, 1);
            if (BN_is_negative(u))
                BN_add(u, u, p);
            BN_mod_mul(v, d, t, p, ctx);
            BN_add_word(v, 1);
            BN_nnmod(v, v, p, ctx);
            BN_mod_inverse(v, v, p, ctx);
            BN_mod_mul(x2, u, v, p, ctx);
            if (BN_is_zero(x2)) {
                gut = !vorzeichen;
            } else {
                BN_copy(e, p);
                BN_sub_word(e, 1);
                BN_rshift1(e, e);
                BN_mod_exp(t, x2, e, p, ctx);
                gut = BN_is_one(t);
            }
        }
    }
    BN_CTX_end(ctx);
    BN_CTX_free(ctx);
    return gut;
}

bool signatur_stimmt(const std::string& schluessel, const std::string& signatur, std::string_view nachricht) {
    EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(schluessel.data()), 32);
    if (!k)
        return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool gut =
        EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, k) == 1 &&
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signatur.data()), signatur.size(),
                         reinterpret_cast<const unsigned char*>(nachricht.data()), nachricht.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(k);
    return gut;
}

bool gleich_ohne_fall(std::string_view a, std::string_view b) {
    return a.size() == b.size() && basis::ascii_klein(a) == basis::ascii_klein(b);
}

std::optional<std::vector<uint64_t>> fassung_zahlen(std::string_view text) {
    std::vector<uint64_t> zahlen;
    size_t anfang = 0;
    while (true) {
        size_t ende = text.find('.', anfang);
        std::string_view teil = text.substr(anfang, ende == std::string_view::npos ? ende : ende - anfang);
        uint64_t wert = 0;
        auto [p, f] = std::from_chars(teil.data(), teil.data() + teil.size(), wert);
        if (teil.empty() || f != std::errc() || p != teil.data() + teil.size())
            return std::nullopt;
        zahlen.push_back(wert);
        if (ende == std::string_view::npos)
            return zahlen;
        anfang = ende + 1;
    }
}

} // namespace

bool ist_neuer(std::string_view angebot, std::string_view eigene) {
    auto a = fassung_zahlen(angebot), b = fassung_zahlen(eigene);
    if (!a || !b)
        return false;
    a->resize(std::max(a->size(), b->size()), 0);
    b->resize(a->size(), 0);
    return *a > *b;
}

std::string pruefschluessel() {
    const char* wert = std::getenv("ZELTA_UPDATE_PRUEFSCHLUESSEL");
    if (wert && *wert)
        return wert;
    return std::string(EINGEBAUTER_SCHLUESSEL);
}

Fehltext paket_pruefen(std::string_view version, const std::filesystem::path& paket, std::string_view sha256,
                       std::string_view signatur, std::string_view schluessel_text) {
    auto summe = datei_sha256(paket);
    if (!summe || !gleich_ohne_fall(*summe, sha256))
        return "Pruefsumme stimmt nicht";
    auto schluessel = hex_lesen(basis::trimmen(schluessel_text));
    if (!schluessel || schluessel->size() != 32)
        return "Update-Schluessel fehlt";
    if (!ed25519_punkt(*schluessel))
        return "Update-Schluessel ungueltig";
    auto sig = hex_lesen(signatur);
    if (!sig || sig->size() != 64)
        return "Signatur fehlt";
    std::string nachricht = fmt::format("zelta-os-update|{}|{}|{}", desktop::PLATTFORM, version, *summe);
    if (!signatur_stimmt(*schluessel, *sig, nachricht))
        return "Signatur ungueltig – Update abgelehnt";
    return std::nullopt;
}

} // namespace desktop::update
