// The VAPID key pair, the token of a push request and the aes128gcm encryption of a message.
// OpenSSL 3.0 signs ECDSA only with random nonces; the token is signed with the deterministic nonce
// of an HMAC-DRBG over SHA-256 of our own, on OpenSSL's bignum and curve calls (the low-level curve
// calls are the only way to hand it a nonce).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "push/push.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <boost/url/parse.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <memory>

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"

namespace push {

namespace {

struct BnLoeschen {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct CtxLoeschen {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PunktLoeschen {
    void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct CipherLoeschen {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnLoeschen>;
using Ctx = std::unique_ptr<BN_CTX, CtxLoeschen>;
using Punkt = std::unique_ptr<EC_POINT, PunktLoeschen>;

// The curve, built once and read-only afterwards.
const EC_GROUP* kurve() {
    static const EC_GROUP* gruppe = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    return gruppe;
}

Bn bn_aus(const unsigned char* bytes, size_t laenge) {
    return Bn(BN_bin2bn(bytes, static_cast<int>(laenge), nullptr));
}

// 32 bytes big-endian.
std::array<unsigned char, 32> bn_bytes(const BIGNUM* b) {
    std::array<unsigned char, 32> aus{};
    BN_bn2binpad(b, aus.data(), 32);
    return aus;
}

std::string punkt_bytes(const EC_POINT* p, BN_CTX* ctx) {
    std::string aus(65, '\0');
    size_t n = EC_POINT_point2oct(kurve(), p, POINT_CONVERSION_UNCOMPRESSED,
                                  reinterpret_cast<unsigned char*>(aus.data()), aus.size(), ctx);
    aus.resize(n);
    return aus;
}

// 1 <= d < n.
bool skalar_gueltig(const BIGNUM* d) {
    return !BN_is_zero(d) && !BN_is_negative(d) && BN_cmp(d, EC_GROUP_get0_order(kurve())) < 0;
}

// d·G as 65 bytes.
std::string oeffentlich_aus(const std::array<unsigned char, 32>& privat) {
    Ctx ctx(BN_CTX_new());
    Bn d = bn_aus(privat.data(), privat.size());
    Punkt p(EC_POINT_new(kurve()));
    if (!ctx || !d || !p || EC_POINT_mul(kurve(), p.get(), d.get(), nullptr, nullptr, ctx.get()) != 1)
        return {};
    return punkt_bytes(p.get(), ctx.get());
}

// A fresh scalar from the secure source, drawn again until it lies in [1, n).
std::array<unsigned char, 32> skalar_ziehen() {
    std::array<unsigned char, 32> roh{};
    for (;;) {
        lib::zufall_bytes(roh.data(), roh.size());
        Bn d = bn_aus(roh.data(), roh.size());
        if (d && skalar_gueltig(d.get()))
            return roh;
    }
}

std::array<unsigned char, 32> hmac(const std::array<unsigned char, 32>& schluessel, std::string_view daten) {
    std::array<unsigned char, 32> aus{};
    unsigned int laenge = 0;
    HMAC(EVP_sha256(), schluessel.data(), static_cast<int>(schluessel.size()),
         reinterpret_cast<const unsigned char*>(daten.data()), daten.size(), aus.data(), &laenge);
    return aus;
}

std::string_view als_text(const std::array<unsigned char, 32>& a) {
    return {reinterpret_cast<const char*>(a.data()), a.size()};
}

// HKDF-SHA-256 (RFC 5869) of at most 32 bytes: one expand block.
std::string hkdf(std::string_view salz, std::string_view ikm, std::string_view info, size_t laenge) {
    std::array<unsigned char, 32> prk{};
    unsigned int n = 0;
    HMAC(EVP_sha256(), salz.data(), static_cast<int>(salz.size()),
         reinterpret_cast<const unsigned char*>(ikm.data()), ikm.size(), prk.data(), &n);
    std::string block(info);
    block += '\x01';
    auto okm = hmac(prk, block);
    OPENSSL_cleanse(prk.data(), prk.size());
    return std::string(als_text(okm).substr(0, laenge));
}

Punkt punkt_lesen(std::string_view sec1, BN_CTX* ctx) {
    bool form = (sec1.size() == 65 && sec1[0] == 4) || (sec1.size() == 33 && (sec1[0] == 2 || sec1[0] == 3));
    if (!form)
        return nullptr;
    Punkt p(EC_POINT_new(kurve()));
    if (!p ||
        EC_POINT_oct2point(kurve(), p.get(), reinterpret_cast<const unsigned char*>(sec1.data()), sec1.size(),
                           ctx) != 1 ||
        EC_POINT_is_at_infinity(kurve(), p.get()) || EC_POINT_is_on_curve(kurve(), p.get(), ctx) != 1)
        return nullptr;
    return p;
}

// The audience of an endpoint: scheme, "://", host and a port that is not the scheme's default.
std::variant<std::string, std::string> herkunft(const std::string& endpunkt) {
    auto u = boost::urls::parse_absolute_uri(endpunkt);
    if (!u)
        return std::variant<std::string, std::string>(std::in_place_index<1>, u.error().message());
    if (!u->has_authority() || u->host().empty())
        return std::variant<std::string, std::string>(std::in_place_index<1>, "URL ohne Rechner");
    std::string schema(u->scheme());
    for (char& c : schema)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string host(u->encoded_host());
    for (char& c : host)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string aus = schema + "://" + host;
    if (u->has_port()) {
        std::string port(u->port());
        bool vorgabe = (schema == "https" && port == "443") || (schema == "http" && port == "80");
        if (!vorgabe && !port.empty())
            aus += ":" + port;
    }
    return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(aus));
}

const char* const B64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

} // namespace

std::string b64url(std::string_view bytes) {
    std::string aus;
    aus.reserve((bytes.size() * 4 + 2) / 3);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                     uint8_t(bytes[i + 2]);
        aus += B64URL[(v >> 18) & 63];
        aus += B64URL[(v >> 12) & 63];
        aus += B64URL[(v >> 6) & 63];
        aus += B64URL[v & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (rest == 2)
            v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        aus += B64URL[(v >> 18) & 63];
        aus += B64URL[(v >> 12) & 63];
        if (rest == 2)
            aus += B64URL[(v >> 6) & 63];
    }
    return aus;
}

std::optional<std::string> b64url_lesen(std::string_view text) {
    if (text.size() % 4 == 1)
        return std::nullopt;
    std::string aus;
    aus.reserve(text.size() * 3 / 4);
    uint32_t puffer = 0;
    int bits = 0;
    for (char c : text) {
        int wert;
        if (c >= 'A' && c <= 'Z')
            wert = c - 'A';
        else if (c >= 'a' && c <= 'z')
            wert = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            wert = c - '0' + 52;
        else if (c == '-')
            wert = 62;
        else if (c == '_')
            wert = 63;
        else
            return std::nullopt;
        puffer = (puffer << 6) | uint32_t(wert);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            aus += static_cast<char>((puffer >> bits) & 0xff);
        }
    }
    // The bits of the last character beyond the last whole byte must be zero.
    if (bits > 0 && (puffer & ((1u << bits) - 1)) != 0)
        return std::nullopt;
    return aus;
}

bool punkt_gueltig(std::string_view sec1) {
    Ctx ctx(BN_CTX_new());
    return ctx && punkt_lesen(sec1, ctx.get()) != nullptr;
}

std::string es256_signieren(const std::array<unsigned char, 32>& privat, std::string_view nachricht) {
    const EC_GROUP* g = kurve();
    const BIGNUM* n = EC_GROUP_get0_order(g);
    Ctx ctx(BN_CTX_new());
    std::array<unsigned char, 32> h1{};
    SHA256(reinterpret_cast<const unsigned char*>(nachricht.data()), nachricht.size(), h1.data());
    Bn d = bn_aus(privat.data(), privat.size());
    Bn e = bn_aus(h1.data(), h1.size());
    // qlen = hlen = 256: bits2int is the digest itself, bits2octets its value reduced once mod n.
    if (BN_cmp(e.get(), n) >= 0)
        BN_sub(e.get(), e.get(), n);
    const auto x_oktette = bn_bytes(d.get());
    const auto h_oktette = bn_bytes(e.get());

    std::array<unsigned char, 32> v{};
    std::array<unsigned char, 32> k{};
    v.fill(0x01);
    k.fill(0x00);
    auto mischen = [&](char trenner) {
        std::string daten(als_text(v));
        daten += trenner;
        daten += als_text(x_oktette);
        daten += als_text(h_oktette);
        k = hmac(k, daten);
        v = hmac(k, als_text(v));
        OPENSSL_cleanse(daten.data(), daten.size());
    };
    mischen('\x00');
    mischen('\x01');

    Bn kn(BN_new()), r(BN_new()), s(BN_new()), kinv(BN_new()), x(BN_new());
    Punkt p(EC_POINT_new(g));
    for (;;) {
        v = hmac(k, als_text(v));
        BN_bin2bn(v.data(), 32, kn.get());
        if (skalar_gueltig(kn.get())) {
            // r = x(k·G) mod n, s = k⁻¹ (e + r·d) mod n
            EC_POINT_mul(g, p.get(), kn.get(), nullptr, nullptr, ctx.get());
            EC_POINT_get_affine_coordinates(g, p.get(), x.get(), nullptr, ctx.get());
            BN_nnmod(r.get(), x.get(), n, ctx.get());
            if (!BN_is_zero(r.get())) {
                BN_mod_inverse(kinv.get(), kn.get(), n, ctx.get());
                BN_mod_mul(s.get(), r.get(), d.get(), n, ctx.get());
                BN_mod_add(s.get(), s.get(), e.get(), n, ctx.get());
                BN_mod_mul(s.get(), s.get(), kinv.get(), n, ctx.get());
                if (!BN_is_zero(s.get()))
                    break;
            }
        }
        std::string daten(als_text(v));
        daten += '\x00';
        k = hmac(k, daten);
        v = hmac(k, als_text(v));
    }
    OPENSSL_cleanse(k.data(), k.size());
    OPENSSL_cleanse(v.data(), v.size());
    auto rb = bn_bytes(r.get());
    auto sb = bn_bytes(s.get());
    std::string aus(als_text(rb));
    aus += als_text(sb);
    return aus;
}

std::variant<VapidSchluessel, std::string> schluessel_aus_hex(std::string_view roh) {
    using E = std::variant<VapidSchluessel, std::string>;
    std::string_view text = lib::trimmen(roh);
    if (text.size() % 2 != 0)
        return E(std::in_place_index<1>, "Odd number of digits");
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hoch = lib::hex_wert(text[i]);
        int tief = lib::hex_wert(text[i + 1]);
        if (hoch < 0 || tief < 0) {
            size_t pos = hoch < 0 ? i : i + 1;
            return E(std::in_place_index<1>,
                     fmt::format("Invalid character '{}' at position {}", text[pos], pos));
        }
        bytes += static_cast<char>(hoch * 16 + tief);
    }
    if (bytes.size() < 24 || bytes.size() > 32)
        return E(std::in_place_index<1>, "signature error");
    VapidSchluessel s;
    std::memcpy(s.privat.data() + (32 - bytes.size()), bytes.data(), bytes.size());
    OPENSSL_cleanse(bytes.data(), bytes.size());
    Bn d = bn_aus(s.privat.data(), s.privat.size());
    if (!d || !skalar_gueltig(d.get()))
        return E(std::in_place_index<1>, "signature error");
    s.oeffentlich = oeffentlich_aus(s.privat);
    return E(std::in_place_index<0>, std::move(s));
}

std::variant<VapidSchluessel, std::string> vapid_schluessel(const ereignisse::ServerZustand& zustand) {
    using E = std::variant<VapidSchluessel, std::string>;
    // The lock stays for the whole load-or-create: a second caller reads the key the first stored.
    auto db = zustand.db();
    try {
        if (auto gespeichert = db::einstellung_lesen(db.verbindung(), "push.vapid"))
            if (auto offen = geheim::oeffnen(*zustand.schluessel, *gespeichert)) {
                auto s = schluessel_aus_hex(*offen);
                OPENSSL_cleanse(offen->data(), offen->size());
                return s;
            }
        VapidSchluessel neu;
        neu.privat = skalar_ziehen();
        neu.oeffentlich = oeffentlich_aus(neu.privat);
        std::string hex = lib::hex(std::string_view(reinterpret_cast<const char*>(neu.privat.data()), 32));
        db::einstellung_setzen(db.verbindung(), "push.vapid",
                               geheim::versiegeln(*zustand.schluessel, std::move(hex)));
        return E(std::in_place_index<0>, std::move(neu));
    } catch (const std::exception& e) {
        return E(std::in_place_index<1>, e.what());
    }
}

std::variant<std::string, std::string> vapid_kopf(const VapidSchluessel& schluessel,
                                                  const std::string& endpunkt, const std::string& kontakt,
                                                  int64_t jetzt_s) {
    using E = std::variant<std::string, std::string>;
    auto aud = herkunft(endpunkt);
    if (aud.index() == 1)
        return aud;
    nlohmann::ordered_json anspruch;
    anspruch["aud"] = std::get<0>(aud);
    anspruch["exp"] = jetzt_s + 43200;
    anspruch["sub"] = kontakt;
    std::string eingabe = b64url(R"({"typ":"JWT","alg":"ES256"})");
    eingabe += '.';
    eingabe += b64url(anspruch.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    std::string signatur = es256_signieren(schluessel.privat, eingabe);
    return E(std::in_place_index<0>,
             "vapid t=" + eingabe + "." + b64url(signatur) + ", k=" + b64url(schluessel.oeffentlich));
}

std::variant<std::string, std::string> vapid_kopf(const VapidSchluessel& schluessel,
                                                  const std::string& endpunkt, const std::string& kontakt) {
    auto jetzt =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return vapid_kopf(schluessel, endpunkt, kontakt, jetzt.count());
}

std::variant<std::string, std::string> verschluesseln(std::string_view p256dh, std::string_view auth,
                                                      std::string_view nutzlast) {
    using E = std::variant<std::string, std::string>;
    Ctx ctx(BN_CTX_new());
    Punkt ua = ctx ? punkt_lesen(p256dh, ctx.get()) : nullptr;
    if (!ua)
        return E(std::in_place_index<1>, "p256dh ungültig");
    auto as_privat = skalar_ziehen();
    const std::string as_oeffentlich = oeffentlich_aus(as_privat);
    Bn as_d = bn_aus(as_privat.data(), as_privat.size());
    OPENSSL_cleanse(as_privat.data(), as_privat.size());
    Punkt geteilt(EC_POINT_new(kurve()));
    Bn x(BN_new());
    if (!geteilt || !x ||
        EC_POINT_mul(kurve(), geteilt.get(), nullptr, ua.get(), as_d.get(), ctx.get()) != 1 ||
        EC_POINT_get_affine_coordinates(kurve(), geteilt.get(), x.get(), nullptr, ctx.get()) != 1)
        return E(std::in_place_index<1>, "Verschlüsseln fehlgeschlagen");
    auto ecdh = bn_bytes(x.get());

    std::string info("WebPush: info");
    info += '\0';
    info += p256dh;
    info += as_oeffentlich;
    std::string ikm = hkdf(auth, als_text(ecdh), info, 32);
    OPENSSL_cleanse(ecdh.data(), ecdh.size());
    std::string salz(16, '\0');
    lib::zufall_bytes(reinterpret_cast<unsigned char*>(salz.data()), salz.size());
    std::string cek = hkdf(salz, ikm, std::string_view("Content-Encoding: aes128gcm\0", 28), 16);
    std::string nonce = hkdf(salz, ikm, std::string_view("Content-Encoding: nonce\0", 24), 12);
    OPENSSL_cleanse(ikm.data(), ikm.size());

    std::string klar(nutzlast);
    klar += '\x02';
    std::string aus = salz;
    aus += std::string_view("\x00\x00\x10\x00", 4);
    aus += static_cast<char>(65);
    aus += as_oeffentlich;
    const size_t kopf = aus.size();
    aus.resize(kopf + klar.size() + 16);
    auto* ziel = reinterpret_cast<unsigned char*>(aus.data() + kopf);
    std::unique_ptr<EVP_CIPHER_CTX, CipherLoeschen> c(EVP_CIPHER_CTX_new());
    int n1 = 0, n2 = 0;
    bool ok = c &&
              EVP_EncryptInit_ex(c.get(), EVP_aes_128_gcm(), nullptr,
                                 reinterpret_cast<const unsigned char*>(cek.data()),
                                 reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
              EVP_EncryptUpdate(c.get(), ziel, &n1, reinterpret_cast<const unsigned char*>(klar.data()),
                                static_cast<int>(klar.size())) == 1 &&
              EVP_EncryptFinal_ex(c.get(), ziel + n1, &n2) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, ziel + n1 + n2) == 1;
    OPENSSL_cleanse(cek.data(), cek.size());
    if (!ok || static_cast<size_t>(n1 + n2) != klar.size())
        return E(std::in_place_index<1>, "Verschlüsseln fehlgeschlagen");
    return E(std::in_place_index<0>, std::move(aus));
}

} // namespace push
