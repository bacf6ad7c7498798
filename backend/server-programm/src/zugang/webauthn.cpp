#include "zugang/webauthn.hpp"

#include "basis/basis.hpp"
#include "lib/lib.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

namespace passkey {

namespace {

lib::Fehler daten_ungueltig() {
    return lib::Fehler(400, "passkey", "Daten ungültig.");
}

std::string sha256(std::string_view daten) {
    std::string aus(SHA256_DIGEST_LENGTH, '\0');
    SHA256(reinterpret_cast<const unsigned char*>(daten.data()), daten.size(),
           reinterpret_cast<unsigned char*>(aus.data()));
    return aus;
}

int64_t jetzt_ms() {
    return lib::jetzt_ms();
}

} // namespace

// Browsers send Base64url without "=", some clients standard Base64: both alphabets and an
// optional completion are taken, everything else must be canonical.
std::string b64_lesen(std::string_view text) {
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    std::string standard(text);
    for (char& c : standard)
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    standard.append((4 - standard.size() % 4) % 4, '=');
    auto aus = basis::base64_lesen(standard);
    if (!aus)
        throw daten_ungueltig();
    return std::move(*aus);
}

std::string b64url(std::string_view bytes) {
    std::string aus = basis::base64(bytes);
    while (!aus.empty() && aus.back() == '=')
        aus.pop_back();
    for (char& c : aus)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    return aus;
}

std::variant<std::string, Fehltext> client_daten_pruefen(std::string_view client_daten, std::string_view art,
                                                         std::string_view herkunft) {
    nlohmann::json j = nlohmann::json::parse(client_daten, nullptr, false);
    if (j.is_discarded())
        return Fehltext{"clientDataJSON ungültig"};
    if (!j.is_object())
        return Fehltext{"falsche Art"};
    auto typ = j.find("type");
    if (typ == j.end() || !typ->is_string() || typ->get_ref<const std::string&>() != art)
        return Fehltext{"falsche Art"};
    auto o = j.find("origin");
    std::string gemeldet = o != j.end() && o->is_string() ? o->get<std::string>() : std::string();
    if (o == j.end() || !o->is_string() || gemeldet != herkunft)
        return Fehltext{fmt::format("Herkunft passt nicht ({})", gemeldet)};
    auto c = j.find("challenge");
    return c != j.end() && c->is_string() ? c->get<std::string>() : std::string();
}

std::variant<AuthDaten, Fehltext> auth_daten_lesen(std::string_view daten, std::string_view rp_id) {
    if (daten.size() < 37)
        return Fehltext{"authData zu kurz"};
    if (daten.substr(0, 32) != sha256(rp_id))
        return Fehltext{"Passkey gehört zu einer anderen Adresse."};
    auto flags = static_cast<uint8_t>(daten[32]);
    if (!(flags & 0x01))
        return Fehltext{"Nutzer nicht bestätigt."};
    uint32_t zaehler = 0;
    for (size_t i = 33; i < 37; ++i)
        zaehler = (zaehler << 8) | static_cast<unsigned char>(daten[i]);
    return AuthDaten{zaehler, flags, std::string(daten.substr(37))};
}

std::variant<std::pair<std::string, size_t>, Fehltext> kennung_lesen(const AuthDaten& auth) {
    if (auth.rest.size() < 18 || !(auth.flags & 0x40))
        return Fehltext{"Schlüssel fehlt"};
    size_t l = (static_cast<size_t>(static_cast<unsigned char>(auth.rest[16])) << 8) |
               static_cast<unsigned char>(auth.rest[17]);
    if (18 + l > auth.rest.size())
        return Fehltext{"Kennung fehlt"};
    return std::pair{auth.rest.substr(18, l), 18 + l};
}

std::variant<std::string, Fehltext> cose_schluessel_lesen(std::string_view rest, size_t position) {
    auto gelesen = cbor_lesen(rest, position);
    if (auto* f = std::get_if<std::string>(&gelesen))
        return Fehltext{*f};
    const CborWert& karte = std::get<0>(gelesen).first;
    const CborWert* kty = cbor_feld(karte, int64_t{1});
    const CborWert* alg = cbor_feld(karte, int64_t{3});
    const CborWert* x = cbor_feld(karte, int64_t{-2});
    const CborWert* y = cbor_feld(karte, int64_t{-3});
    using A = CborWert::Art;
    if (!kty || !alg || !x || !y || kty->art != A::zahl || kty->zahl != 2 || alg->art != A::zahl ||
        alg->zahl != -7 || x->art != A::bytes || y->art != A::bytes)
        return Fehltext{"Nur P-256-Passkeys (ES256) werden unterstützt."};
    std::string punkt = "\x04" + x->daten + y->daten;
    if (punkt.size() != 65 || !schluessel_laden(schluessel_text(punkt)))
        return Fehltext{"Schlüssel ungültig"};
    return punkt;
}

std::string schluessel_text(std::string_view punkt) {
    return lib::hex(punkt);
}

void PkeyLoeschen::operator()(evp_pkey_st* k) const noexcept {
    EVP_PKEY_free(k);
}

std::optional<Schluessel> schluessel_laden(std::string_view text) {
    if (text.size() != 130)
        return std::nullopt;
    std::string punkt;
    for (size_t i = 0; i < text.size(); i += 2) {
        int hoch = lib::hex_wert(text[i]), tief = lib::hex_wert(text[i + 1]);
        if (hoch < 0 || tief < 0)
            return std::nullopt;
        punkt.push_back(static_cast<char>(hoch * 16 + tief));
    }
    if (punkt[0] != 0x04)
        return std::nullopt;
    OSSL_PARAM_BLD* bau = OSSL_PARAM_BLD_new();
    if (!bau)
        return std::nullopt;
    OSSL_PARAM* params = nullptr;
    EVP_PKEY* schluessel = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
    if (OSSL_PARAM_BLD_push_utf8_string(bau, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
        OSSL_PARAM_BLD_push_octet_string(bau, OSSL_PKEY_PARAM_PUB_KEY, punkt.data(), punkt.size()) == 1 &&
        (params = OSSL_PARAM_BLD_to_param(bau)) != nullptr &&
        (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr)) != nullptr &&
        EVP_PKEY_fromdata_init(ctx) == 1) {
        if (EVP_PKEY_fromdata(ctx, &schluessel, EVP_PKEY_PUBLIC_KEY, params) != 1)
            schluessel = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bau);
    if (!schluessel)
        return std::nullopt;
    // The point must lie on the curve.
    EVP_PKEY_CTX* pruef = EVP_PKEY_CTX_new_from_pkey(nullptr, schluessel, nullptr);
    bool gut = pruef && EVP_PKEY_public_check(pruef) == 1;
    EVP_PKEY_CTX_free(pruef);
    if (!gut) {
        EVP_PKEY_free(schluessel);
        return std::nullopt;
    }
    return Schluessel(schluessel);
}

Signatur signatur_pruefen(evp_pkey_st* schluessel, std::string_view auth_daten, std::string_view client_daten,
                          std::string_view signatur) {
    const auto* p = reinterpret_cast<const unsigned char*>(signatur.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(signatur.size()));
    bool der = sig && p == reinterpret_cast<const unsigned char*>(signatur.data()) + signatur.size();
    ECDSA_SIG_free(sig);
    if (!der)
        return Signatur::kaputt;
    std::string nachricht = std::string(auth_daten) + sha256(client_daten);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool gut =
        ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, schluessel) == 1 &&
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signatur.data()), signatur.size(),
                         reinterpret_cast<const unsigned char*>(nachricht.data()), nachricht.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return gut ? Signatur::gueltig : Signatur::passt_nicht;
}

// ---------------------------------------------------------------- challenges

namespace {

constexpr int64_t LEBEN_MS = 300000;
constexpr size_t OFFEN_MAX = 10000;
constexpr size_t JE_CLIENT_MAX = 10;

struct Eintrag {
    std::string zweck;
    std::optional<std::string> konto_id;
    std::string client;
    int64_t ablauf;
};

struct Speicher {
    std::mutex mutex;
    std::map<std::string, Eintrag> eintraege;
    std::unordered_map<std::string, size_t> je_client;

    void entfernen(std::map<std::string, Eintrag>::iterator it) {
        auto zahl = je_client.find(it->second.client);
        if (zahl != je_client.end() && --zahl->second == 0)
            je_client.erase(zahl);
        eintraege.erase(it);
    }
    void aufraeumen(int64_t jetzt) {
        for (auto it = eintraege.begin(); it != eintraege.end();) {
            auto naechster = std::next(it);
            if (it->second.ablauf <= jetzt)
                entfernen(it);
            it = naechster;
        }
    }
};

Speicher& speicher() {
    static Speicher s;
    return s;
}

} // namespace

std::string herausforderung_neu(const std::string& zweck, const std::optional<std::string>& konto_id,
                                const std::string& client) {
    std::array<unsigned char, 32> bytes{};
    lib::zufall_bytes(bytes.data(), bytes.size());
    std::string text = b64url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    auto& s = speicher();
    std::lock_guard sperre(s.mutex);
    int64_t jetzt = jetzt_ms();
    s.aufraeumen(jetzt);
    // The sign-in start needs no sign-in. A client past its bound is refused rather than any open
    // challenge dropped: a pending one, of this client or another, stays usable whoever asks. Memory
    // stays bounded also against many clients.
    auto zahl = s.je_client.find(client);
    if ((zahl != s.je_client.end() && zahl->second >= JE_CLIENT_MAX) || s.eintraege.size() >= OFFEN_MAX)
        throw lib::Fehler(429, "zu_viele_versuche",
                          "Zu viele offene Passkey-Anfragen. Bitte in fünf Minuten noch einmal.");
    s.eintraege[text] = Eintrag{zweck, konto_id, client, jetzt + LEBEN_MS};
    ++s.je_client[client];
    return text;
}

Genommen herausforderung_nehmen(const std::string& challenge, const std::string& zweck) {
    auto& s = speicher();
    std::lock_guard sperre(s.mutex);
    int64_t jetzt = jetzt_ms();
    auto it = s.eintraege.find(challenge);
    std::optional<Eintrag> eintrag;
    if (it != s.eintraege.end()) {
        eintrag = it->second;
        s.entfernen(it);
    }
    s.aufraeumen(jetzt);
    if (!eintrag || eintrag->zweck != zweck || jetzt >= eintrag->ablauf)
        return {};
    return {true, eintrag->konto_id};
}

size_t herausforderungen_offen() {
    auto& s = speicher();
    std::lock_guard sperre(s.mutex);
    s.aufraeumen(jetzt_ms());
    return s.eintraege.size();
}

std::pair<std::string, std::string> rp_aus_anfrage(const http::Anfrage& anfrage,
                                                   const ereignisse::ServerKonfig& konfig) {
    const std::string* kopf = anfrage.kopf("x-forwarded-host");
    if (!kopf)
        kopf = anfrage.kopf("host");
    std::string host = kopf ? *kopf : "localhost";
    if (!lib::sichtbar(host))
        host = "localhost";
    std::string rp = host.substr(0, host.find(':'));
    return {rp, std::string(konfig.https ? "https" : "http") + "://" + host};
}

} // namespace passkey
