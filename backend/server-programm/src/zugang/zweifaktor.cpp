#include "zugang/zweifaktor.hpp"

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "verwaltung/verwaltung.hpp"
#include "zugang/anmeldung.hpp"
#include "zugang/sitzung.hpp"

#include <array>
#include <ctime>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace zweifaktor {

namespace {

constexpr std::string_view BASE32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

lib::Fehler fehler_code_falsch(uint16_t status) {
    return lib::Fehler(status, "code_falsch", "Der Code stimmt nicht.");
}

bool gleich(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string schritt_schluessel(const std::string& konto_id) {
    return "konto." + konto_id + ".totp_schritt";
}

// The step must lie after the last one this account used; it is then remembered.
bool schritt_verbrauchen(SQLite::Database& verbindung, const std::string& konto_id, int64_t schritt) {
    auto alt = db::einstellung_lesen(verbindung, schritt_schluessel(konto_id));
    if (alt) {
        auto letzter = lib::ganzzahl_lesen(*alt);
        if (letzter && schritt <= *letzter)
            return false;
    }
    db::einstellung_setzen(verbindung, schritt_schluessel(konto_id), std::to_string(schritt));
    return true;
}

// Secret text of a stored value: sealed values are opened, others are the plain secret of an older
// row. A value that cannot be opened gives nothing.
std::optional<std::string> geheimnis_text(const geheim::Schluessel& schluessel, const std::string& wert) {
    if (wert.rfind("v1:", 0) == 0)
        return geheim::oeffnen(schluessel, wert);
    return wert;
}

int64_t jetzt_sekunden() {
    return static_cast<int64_t>(std::time(nullptr));
}

std::string adresse_norm(SQLite::Database& verbindung, const std::string& konto_id) {
    SQLite::Statement s(verbindung, "SELECT email_norm FROM konten WHERE id=?1");
    s.bind(1, konto_id);
    return s.executeStep() ? s.getColumn(0).getString() : konto_id;
}

} // namespace

Code code_lesen(const nlohmann::json& koerper) {
    lib::json_objekt(koerper);
    return Code{lib::text_feld(koerper, "code")};
}

std::string code_bereinigen(std::string_view eingabe) {
    std::string aus;
    aus.reserve(eingabe.size());
    const auto* s = reinterpret_cast<const uint8_t*>(eingabe.data());
    auto laenge = static_cast<int32_t>(eingabe.size());
    int32_t i = 0;
    while (i < laenge) {
        int32_t anfang = i;
        UChar32 c;
        U8_NEXT(s, i, laenge, c);
        bool weg = c >= 0 && (u_isUWhiteSpace(c) || c == '-' || c == 0x200B || c == 0x200C || c == 0x200D ||
                              c == 0x2060 || c == 0xFEFF);
        if (!weg)
            aus.append(eingabe.substr(static_cast<size_t>(anfang), static_cast<size_t>(i - anfang)));
    }
    return aus;
}

std::optional<std::string> base32_lesen(std::string_view text) {
    std::string aus;
    uint32_t puffer = 0;
    int bits = 0;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    auto laenge = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < laenge) {
        UChar32 c;
        U8_NEXT(s, i, laenge, c);
        if (c >= 0 && (c == '=' || u_isUWhiteSpace(c)))
            continue;
        uint32_t wert;
        if (c >= 'A' && c <= 'Z')
            wert = static_cast<uint32_t>(c - 'A');
        else if (c >= 'a' && c <= 'z')
            wert = static_cast<uint32_t>(c - 'a');
        else if (c >= '2' && c <= '7')
            wert = static_cast<uint32_t>(c - '2' + 26);
        else
            return std::nullopt;
        puffer = (puffer << 5) | wert;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            aus.push_back(static_cast<char>((puffer >> bits) & 0xFF));
        }
    }
    return aus;
}

std::string base32(std::string_view bytes) {
    std::string aus;
    uint32_t puffer = 0;
    int bits = 0;
    for (unsigned char b : bytes) {
        puffer = (puffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            aus.push_back(BASE32[(puffer >> bits) & 31]);
        }
    }
    if (bits > 0)
        aus.push_back(BASE32[(puffer << (5 - bits)) & 31]);
    return aus;
}

std::string totp_code(std::string_view schluessel, uint64_t zaehler) {
    std::array<unsigned char, 8> nachricht{};
    for (int i = 7; i >= 0; --i) {
        nachricht[static_cast<size_t>(i)] = static_cast<unsigned char>(zaehler & 0xFF);
        zaehler >>= 8;
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_laenge = 0;
    HMAC(EVP_sha1(), schluessel.data(), static_cast<int>(schluessel.size()), nachricht.data(),
         nachricht.size(), mac, &mac_laenge);
    size_t versatz = mac[19] & 0x0F;
    uint32_t wert = (static_cast<uint32_t>(mac[versatz] & 0x7F) << 24) |
                    (static_cast<uint32_t>(mac[versatz + 1]) << 16) |
                    (static_cast<uint32_t>(mac[versatz + 2]) << 8) | static_cast<uint32_t>(mac[versatz + 3]);
    return fmt::format("{:06}", wert % 1000000);
}

std::optional<int64_t> totp_schritt(std::string_view geheimnis_base32, std::string_view eingabe,
                                    int64_t unix_sekunden) {
    std::string code = code_bereinigen(eingabe);
    if (code.size() != 6)
        return std::nullopt;
    auto schluessel = base32_lesen(geheimnis_base32);
    if (!schluessel || schluessel->empty())
        return std::nullopt;
    int64_t t = unix_sekunden / 30;
    for (int64_t schritt : {t - 1, t, t + 1})
        if (schritt >= 0 && gleich(totp_code(*schluessel, static_cast<uint64_t>(schritt)), code))
            return schritt;
    return std::nullopt;
}

bool totp_pruefen(std::string_view geheimnis_base32, std::string_view eingabe) {
    return totp_schritt(geheimnis_base32, eingabe, jetzt_sekunden()).has_value();
}

bool code_pruefen(const geheim::Schluessel& schluessel, SQLite::Database& verbindung,
                  const std::string& konto_id, std::string_view eingabe) {
    {
        SQLite::Statement s(verbindung, "SELECT totp_geheimnis FROM konten WHERE id=?1");
        s.bind(1, konto_id);
        std::optional<std::string> wert;
        if (s.executeStep())
            wert = db::optional_text(s.getColumn(0));
        if (wert) {
            if (auto geheimnis = geheimnis_text(schluessel, *wert))
                if (auto schritt = totp_schritt(*geheimnis, eingabe, jetzt_sekunden()))
                    return schritt_verbrauchen(verbindung, konto_id, *schritt);
        }
    }
    std::string code = lib::klein_unicode(code_bereinigen(eingabe));
    if (code.size() != 10)
        return false;
    // Every unused hash is compared in constant time, so the time of the answer tells nothing about
    // how close a guess came.
    std::string hash = lib::sha256_hex(code);
    std::optional<std::string> treffer;
    {
        SQLite::Statement s(verbindung,
                            "SELECT code_hash FROM ersatz_codes WHERE konto_id=?1 AND benutzt_at IS NULL");
        s.bind(1, konto_id);
        while (s.executeStep()) {
            std::string gespeichert = s.getColumn(0).getString();
            if (gleich(gespeichert, hash))
                treffer = std::move(gespeichert);
        }
    }
    if (!treffer)
        return false;
    SQLite::Statement s(verbindung, "UPDATE ersatz_codes SET benutzt_at=?1 WHERE konto_id=?2 AND "
                                    "code_hash=?3 AND benutzt_at IS NULL");
    s.bind(1, lib::jetzt_text());
    s.bind(2, konto_id);
    s.bind(3, *treffer);
    return s.exec() == 1;
}

void fehlversuche_pruefen(SQLite::Database& verbindung, const std::string& konto_id, const std::string& ip) {
    anmeldung::anmeldung_bremsen(verbindung, ip, adresse_norm(verbindung, konto_id));
}

void fehlversuch_zaehlen(SQLite::Database& verbindung, const std::string& konto_id, const std::string& ip) {
    anmeldung::fehlversuch_merken(verbindung,
                                  anmeldung::anmelde_schluessel(ip, adresse_norm(verbindung, konto_id)));
}

// ---------------------------------------------------------------- routes

namespace {

http::Antwort starten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    sitzung::Angemeldet a = sitzung::sitzung_pruefen(anfrage, zustand);
    if (a.konto.zweifaktor)
        throw lib::Fehler(400, "zweifaktor_schon_an", "Zwei-Faktor ist schon eingerichtet.");
    std::array<unsigned char, 20> bytes{};
    lib::zufall_bytes(bytes.data(), bytes.size());
    std::string geheimnis =
        base32(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    OPENSSL_cleanse(bytes.data(), bytes.size());
    {
        auto db = zustand.db();
        SQLite::Statement s(db.verbindung(), "UPDATE konten SET totp_neu=?1 WHERE id=?2");
        s.bind(1, geheim::versiegeln(*zustand.schluessel, geheimnis));
        s.bind(2, a.konto.id);
        s.exec();
    }
    std::string label;
    for (char c : a.konto.email)
        label += c == '@' ? std::string("%40") : std::string(1, c);
    std::string adresse = fmt::format(
        "otpauth://totp/Zelta%20OS:{}?secret={}&issuer=Zelta%20OS&digits=6&period=30", label, geheimnis);
    return http::Antwort::json({{"geheimnis", geheimnis}, {"otpauth", adresse}});
}

http::Antwort bestaetigen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    sitzung::Angemeldet a = sitzung::sitzung_pruefen(anfrage, zustand);
    Code eingabe = code_lesen(http::json_koerper(anfrage));
    auto db = zustand.db();
    auto& v = db.verbindung();
    std::optional<std::string> neu;
    {
        SQLite::Statement s(v, "SELECT totp_neu FROM konten WHERE id=?1");
        s.bind(1, a.konto.id);
        if (s.executeStep())
            neu = db::optional_text(s.getColumn(0));
    }
    if (!neu)
        throw lib::Fehler(400, "zweifaktor_nicht_gestartet", "Bitte zuerst Zwei-Faktor starten.");
    fehlversuche_pruefen(v, a.konto.id, anmeldung::client_ip(anfrage));
    auto geheimnis = geheimnis_text(*zustand.schluessel, *neu);
    std::optional<int64_t> schritt;
    if (geheimnis)
        schritt = totp_schritt(*geheimnis, eingabe.code, jetzt_sekunden());

    db::Transaktion tx(v);
    if (!schritt || !schritt_verbrauchen(v, a.konto.id, *schritt)) {
        fehlversuch_zaehlen(v, a.konto.id, anmeldung::client_ip(anfrage));
        tx.commit();
        throw fehler_code_falsch(400);
    }
    {
        SQLite::Statement s(
            v, "UPDATE konten SET totp_geheimnis=?1, totp_neu=NULL, geaendert_at=?2 WHERE id=?3");
        s.bind(1, *neu);
        s.bind(2, lib::jetzt_text());
        s.bind(3, a.konto.id);
        s.exec();
    }
    {
        SQLite::Statement s(v, "DELETE FROM ersatz_codes WHERE konto_id=?1");
        s.bind(1, a.konto.id);
        s.exec();
    }
    nlohmann::json codes = nlohmann::json::array();
    SQLite::Statement einfuegen(v, "INSERT INTO ersatz_codes(konto_id, code_hash) VALUES (?1, ?2)");
    for (int i = 0; i < 10; ++i) {
        std::string code = lib::zufall_kennung(5);
        einfuegen.reset();
        einfuegen.bind(1, a.konto.id);
        einfuegen.bind(2, lib::sha256_hex(code));
        einfuegen.exec();
        codes.push_back(code.substr(0, 5) + "-" + code.substr(5));
    }
    verwaltung::protokollieren(v, a.konto.id, a.konto.id, "zweifaktor_an", std::nullopt, std::nullopt);
    tx.commit();
    return http::Antwort::json({{"ok", true}, {"ersatz_codes", std::move(codes)}});
}

http::Antwort ausschalten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    sitzung::Angemeldet a = sitzung::sitzung_pruefen(anfrage, zustand);
    Code eingabe = code_lesen(http::json_koerper(anfrage));
    auto db = zustand.db();
    auto& v = db.verbindung();
    if (!a.konto.zweifaktor)
        throw lib::Fehler(400, "zweifaktor_aus", "Zwei-Faktor ist nicht eingerichtet.");
    fehlversuche_pruefen(v, a.konto.id, anmeldung::client_ip(anfrage));
    db::Transaktion tx(v);
    if (!code_pruefen(*zustand.schluessel, v, a.konto.id, eingabe.code)) {
        fehlversuch_zaehlen(v, a.konto.id, anmeldung::client_ip(anfrage));
        tx.commit();
        throw fehler_code_falsch(400);
    }
    {
        SQLite::Statement s(
            v, "UPDATE konten SET totp_geheimnis=NULL, totp_neu=NULL, geaendert_at=?1 WHERE id=?2");
        s.bind(1, lib::jetzt_text());
        s.bind(2, a.konto.id);
        s.exec();
    }
    {
        SQLite::Statement s(v, "DELETE FROM ersatz_codes WHERE konto_id=?1");
        s.bind(1, a.konto.id);
        s.exec();
    }
    verwaltung::protokollieren(v, a.konto.id, a.konto.id, "zweifaktor_aus", std::nullopt, std::nullopt);
    tx.commit();
    return http::Antwort::json({{"ok", true}});
}

} // namespace

http::Router routen() {
    http::Router r;
    r.route("POST", "/api/v1/ich/zweifaktor/start", starten);
    r.route("POST", "/api/v1/ich/zweifaktor/bestaetigen", bestaetigen);
    r.route("POST", "/api/v1/ich/zweifaktor/aus", ausschalten);
    return r;
}

} // namespace zweifaktor
