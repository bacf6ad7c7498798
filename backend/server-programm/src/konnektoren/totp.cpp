// One-time codes from keys the user pastes (Base32 or an otpauth address) and the sealed sign-in
// entries in the settings: logins and TOTP keys per account and site, never stored in clear.
#include "konnektoren/intern.hpp"
#include "konnektoren/konnektoren.hpp"

#include "db/db.hpp"
#include "lib/lib.hpp"
#include "zugang/zugang.hpp"

#include <charconv>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace login_abfrage {

namespace {

using json = nlohmann::json;
using intern::GeheimJson;
using intern::wischen;

// A wiped-on-release copy of a text that holds a secret.
struct Geheimtext {
    std::string text;
    ~Geheimtext() { OPENSSL_cleanse(text.data(), text.size()); }
};

// An unsigned decimal with an optional leading "+", nothing for anything else or an overflow.
template <class Zahl> std::optional<Zahl> zahl_lesen(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    Zahl wert{};
    auto [ende, fehler] = std::from_chars(text.data(), text.data() + text.size(), wert);
    if (fehler != std::errc() || ende != text.data() + text.size())
        return std::nullopt;
    return wert;
}

const char* algo_name(TotpAlgo algo) {
    switch (algo) {
    case TotpAlgo::SHA256:
        return "SHA256";
    case TotpAlgo::SHA512:
        return "SHA512";
    default:
        return "SHA1";
    }
}

std::optional<TotpAlgo> algo_lesen(std::string_view name) {
    if (name == "SHA1")
        return TotpAlgo::SHA1;
    if (name == "SHA256")
        return TotpAlgo::SHA256;
    if (name == "SHA512")
        return TotpAlgo::SHA512;
    return std::nullopt;
}

std::string schluessel_name(std::string_view art, const std::string& konto_id, const std::string& domain) {
    return fmt::format("{}.{}.{}", art, konto_id, domain);
}

} // namespace

void intern::wischen(std::string& text) {
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

void intern::json_wischen(json& wert) {
    if (wert.is_string())
        wischen(wert.get_ref<std::string&>());
    else if (wert.is_structured())
        for (auto& kind : wert)
            json_wischen(kind);
}

TotpSchluessel::~TotpSchluessel() {
    OPENSSL_cleanse(geheimnis.data(), geheimnis.size());
}

std::optional<std::string> base32_lesen(std::string_view text) {
    // The sign-in code reader skips white space and "="; keys are also written in groups with "-".
    Geheimtext ohne;
    ohne.text.reserve(text.size());
    for (char c : text)
        if (c != '-')
            ohne.text.push_back(c);
    auto bytes = zweifaktor::base32_lesen(ohne.text);
    if (!bytes || bytes->empty())
        return std::nullopt;
    return bytes;
}

std::optional<TotpSchluessel> schluessel_lesen(std::string_view eingabe) {
    Geheimtext text{lib::trimmen_unicode(eingabe)};
    constexpr std::string_view PRAEFIX = "otpauth://totp/";
    TotpSchluessel schluessel;
    Geheimtext geheim;
    std::string_view t = text.text;
    if (t.size() > 14 && t.starts_with(PRAEFIX)) {
        std::string_view rest = t.substr(PRAEFIX.size());
        auto frage = rest.find('?');
        if (frage == std::string_view::npos)
            return std::nullopt;
        std::string_view abfrage = rest.substr(frage + 1);
        bool mit_geheimnis = false;
        uint64_t stellen = 6, periode = 30;
        while (true) {
            auto und = abfrage.find('&');
            std::string_view stueck = abfrage.substr(0, und);
            auto gleich = stueck.find('=');
            if (gleich == std::string_view::npos)
                return std::nullopt;
            std::string_view name = stueck.substr(0, gleich), wert = stueck.substr(gleich + 1);
            if (name == "secret") {
                geheim.text.assign(wert);
                mit_geheimnis = true;
            } else if (name == "digits") {
                auto z = zahl_lesen<uint32_t>(wert);
                if (!z)
                    return std::nullopt;
                stellen = *z;
            } else if (name == "period") {
                auto z = zahl_lesen<uint64_t>(wert);
                if (!z)
                    return std::nullopt;
                periode = *z;
            } else if (name == "algorithm") {
                std::string gross(wert);
                for (char& c : gross)
                    if (c >= 'a' && c <= 'z')
                        c = static_cast<char>(c - 'a' + 'A');
                auto a = algo_lesen(gross);
                if (!a)
                    return std::nullopt;
                schluessel.algo = *a;
            }
            if (und == std::string_view::npos)
                break;
            abfrage.remove_prefix(und + 1);
        }
        if (!mit_geheimnis || stellen < 6 || stellen > 8 || periode < 1 || periode > 300)
            return std::nullopt;
        schluessel.stellen = static_cast<uint32_t>(stellen);
        schluessel.periode = periode;
    } else {
        geheim.text.assign(t);
    }
    auto bytes = base32_lesen(geheim.text);
    if (!bytes)
        return std::nullopt;
    schluessel.geheimnis = std::move(*bytes);
    return schluessel;
}

std::string totp_code(const TotpSchluessel& schluessel, uint64_t zeit) {
    uint64_t zaehler = zeit / std::max<uint64_t>(schluessel.periode, 1);
    std::array<unsigned char, 8> nachricht{};
    for (int i = 7; i >= 0; --i) {
        nachricht[static_cast<size_t>(i)] = static_cast<unsigned char>(zaehler & 0xFF);
        zaehler >>= 8;
    }
    const EVP_MD* hash = schluessel.algo == TotpAlgo::SHA256   ? EVP_sha256()
                         : schluessel.algo == TotpAlgo::SHA512 ? EVP_sha512()
                                                               : EVP_sha1();
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int laenge = 0;
    HMAC(hash, schluessel.geheimnis.data(), static_cast<int>(schluessel.geheimnis.size()), nachricht.data(),
         nachricht.size(), mac, &laenge);
    const size_t versatz = mac[laenge - 1] & 0x0F;
    const uint32_t wert =
        (static_cast<uint32_t>(mac[versatz] & 0x7F) << 24) | (static_cast<uint32_t>(mac[versatz + 1]) << 16) |
        (static_cast<uint32_t>(mac[versatz + 2]) << 8) | static_cast<uint32_t>(mac[versatz + 3]);
    OPENSSL_cleanse(mac, sizeof mac);
    uint64_t modul = 1;
    for (uint32_t i = 0; i < schluessel.stellen; ++i)
        modul *= 10;
    return fmt::format("{:0{}}", wert % modul, schluessel.stellen);
}

std::optional<std::string> eintrag_speichern(SQLite::Database& verbindung,
                                             const geheim::Schluessel& schluessel, std::string_view art,
                                             const std::string& konto_id, const std::string& domain,
                                             const json& daten) {
    std::string klartext = json{{"daten", daten}, {"domain", domain}, {"konto", konto_id}}.dump();
    std::string versiegelt = geheim::versiegeln(schluessel, std::move(klartext));
    wischen(klartext);
    try {
        db::einstellung_setzen(verbindung, schluessel_name(art, konto_id, domain), versiegelt);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

std::optional<std::string> totp_speichern(SQLite::Database& verbindung, const geheim::Schluessel& schluessel,
                                          const std::string& konto_id, const std::string& domain,
                                          const TotpSchluessel& totp) {
    json daten{{"algo", algo_name(totp.algo)},
               {"geheimnis", lib::hex(totp.geheimnis)},
               {"periode", totp.periode},
               {"stellen", totp.stellen}};
    auto fehler = eintrag_speichern(verbindung, schluessel, "totp", konto_id, domain, daten);
    wischen(daten["geheimnis"].get_ref<std::string&>());
    return fehler;
}

std::optional<std::string> login_speichern(SQLite::Database& verbindung, const geheim::Schluessel& schluessel,
                                           const std::string& konto_id, const std::string& domain,
                                           const std::string& benutzer, const std::string& passwort) {
    json daten{{"benutzer", benutzer}, {"passwort", passwort}};
    auto fehler = eintrag_speichern(verbindung, schluessel, "login", konto_id, domain, daten);
    wischen(daten["benutzer"].get_ref<std::string&>());
    wischen(daten["passwort"].get_ref<std::string&>());
    return fehler;
}

std::optional<json> eintrag_laden(SQLite::Database& verbindung, const geheim::Schluessel& schluessel,
                                  std::string_view art, const std::string& konto_id,
                                  const std::string& domain) {
    std::optional<std::string> gespeichert;
    try {
        gespeichert = db::einstellung_lesen(verbindung, schluessel_name(art, konto_id, domain));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!gespeichert)
        return std::nullopt;
    auto offen = geheim::oeffnen(schluessel, *gespeichert);
    if (!offen)
        return std::nullopt;
    Geheimtext klartext{std::move(*offen)};
    wischen(*offen);
    GeheimJson eintrag{json::parse(klartext.text, nullptr, false)};
    if (!eintrag.wert.is_object())
        return std::nullopt;
    auto konto = eintrag.wert.find("konto");
    auto dom = eintrag.wert.find("domain");
    if (konto == eintrag.wert.end() || !konto->is_string() || *konto != konto_id ||
        dom == eintrag.wert.end() || !dom->is_string() || *dom != domain)
        return std::nullopt;
    auto daten = eintrag.wert.find("daten");
    return daten == eintrag.wert.end() ? json(nullptr) : *daten;
}

std::optional<std::pair<std::string, std::string>> login_laden(SQLite::Database& verbindung,
                                                               const geheim::Schluessel& schluessel,
                                                               const std::string& konto_id,
                                                               const std::string& domain) {
    auto daten = eintrag_laden(verbindung, schluessel, "login", konto_id, domain);
    if (!daten)
        return std::nullopt;
    GeheimJson d{std::move(*daten)};
    if (!d.wert.is_object() || !d.wert.contains("benutzer") || !d.wert["benutzer"].is_string() ||
        !d.wert.contains("passwort") || !d.wert["passwort"].is_string())
        return std::nullopt;
    return std::pair<std::string, std::string>(d.wert["benutzer"].get<std::string>(),
                                               d.wert["passwort"].get<std::string>());
}

std::optional<TotpSchluessel> totp_laden(SQLite::Database& verbindung, const geheim::Schluessel& schluessel,
                                         const std::string& konto_id, const std::string& domain) {
    auto daten = eintrag_laden(verbindung, schluessel, "totp", konto_id, domain);
    if (!daten)
        return std::nullopt;
    GeheimJson d{std::move(*daten)};
    const json& w = d.wert;
    if (!w.is_object())
        return std::nullopt;
    auto algo = w.find("algo");
    auto geheimnis = w.find("geheimnis");
    auto stellen = w.find("stellen");
    auto periode = w.find("periode");
    if (algo == w.end() || !algo->is_string() || geheimnis == w.end() || !geheimnis->is_string() ||
        stellen == w.end() || !stellen->is_number_integer() || periode == w.end() ||
        !periode->is_number_integer())
        return std::nullopt;
    auto a = algo_lesen(algo->get_ref<const std::string&>());
    const auto& hex = geheimnis->get_ref<const std::string&>();
    if (!a || hex.size() % 2 != 0 || stellen->get<int64_t>() < 0 || periode->get<int64_t>() < 0 ||
        stellen->get<int64_t>() > UINT32_MAX)
        return std::nullopt;
    TotpSchluessel s;
    s.geheimnis.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hoch = lib::hex_wert(hex[i]), tief = lib::hex_wert(hex[i + 1]);
        if (hoch < 0 || tief < 0)
            return std::nullopt;
        s.geheimnis.push_back(static_cast<char>(hoch * 16 + tief));
    }
    s.algo = *a;
    s.stellen = static_cast<uint32_t>(stellen->get<int64_t>());
    s.periode = static_cast<uint64_t>(periode->get<int64_t>());
    return s;
}

} // namespace login_abfrage
