#include "zugang/cloud_konto.hpp"

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "modelle/modelle.hpp"
#include "zugang/passwort.hpp"

#include <algorithm>
#include <ctime>

#include <arpa/inet.h>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

namespace cloud_konto {

namespace {

constexpr const char* CLOUD_HOST = "cloud.zelta-os.de";
// The owner account of a local install carries this address until its first cloud sign-in.
constexpr const char* PLATZHALTER_EMAIL = "owner@lokal.zelta";

lib::Fehler cloud_antwort() {
    return lib::Fehler(502, "cloud_antwort", "Unerwartete Antwort der Cloud.");
}

std::optional<std::string> text(const nlohmann::json& j, const char* name) {
    if (!j.is_object())
        return std::nullopt;
    auto it = j.find(name);
    if (it == j.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// "localhost", "[::1]" or a dotted IPv4 address of 127.0.0.0/8; a name that merely begins with
// "127." is no loopback.
bool loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]")
        return true;
    in_addr a{};
    return inet_pton(AF_INET, std::string(host).c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

} // namespace

lib::Fehler nicht_erreichbar() {
    return lib::Fehler(
        502, "cloud_nicht_erreichbar",
        fmt::format("Der Cloud-Server ({}) ist nicht erreichbar. Bitte die Internetverbindung prüfen.",
                    CLOUD_HOST));
}

bool adresse_erlaubt(std::string_view adresse) {
    if (adresse.rfind("https://", 0) == 0)
        return adresse.size() > 8;
    if (adresse.rfind("http://", 0) != 0)
        return false;
    std::string_view rest = adresse.substr(7);
    std::string_view host = rest.substr(0, rest.find('/'));
    if (host.rfind('[', 0) == 0)
        host = host.substr(0, host.find(']') + 1);
    else
        host = host.substr(0, host.find(':'));
    return loopback_host(host);
}

CloudAntwort cloud_anfrage(const std::string& adresse, const std::string& pfad, const nlohmann::json& koerper,
                           const std::optional<std::string>& token, std::chrono::milliseconds grenze) {
    // A cloud reached over plain http beyond this machine would carry passwords and session tokens in
    // the clear.
    if (!adresse_erlaubt(adresse))
        throw nicht_erreichbar();
    modelle::HttpAnfrage a;
    a.methode = "POST";
    a.url = adresse + pfad;
    a.kopf.emplace_back("content-type", "application/json");
    if (token)
        a.kopf.emplace_back("authorization", "Bearer " + *token);
    if (!koerper.is_null())
        a.koerper = koerper.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    modelle::HttpHolen h = modelle::http_holen(a, grenze, 1024 * 1024);
    if (h.ausgang == modelle::HttpHolen::Ausgang::netz_fehler)
        throw nicht_erreichbar();
    CloudAntwort antwort{h.status, nullptr};
    if (h.ausgang == modelle::HttpHolen::Ausgang::fertig)
        antwort.wert = nlohmann::json::parse(h.koerper, nullptr, false);
    if (antwort.wert.is_discarded())
        antwort.wert = nullptr;
    return antwort;
}

http::Schicht cloud_schicht(std::string adresse) {
    return
        [adresse = std::move(adresse)](http::Anfrage& anfrage, const http::Weiter& weiter) -> http::Antwort {
            static constexpr std::string_view PFADE[] = {
                "/api/v1/konto/registrieren", "/api/v1/konto/bestaetigen", "/api/v1/konto/bestaetigen-neu",
                "/api/v1/konto/passwort-vergessen", "/api/v1/konto/passwort-neu"};
            if (anfrage.methode != "POST" ||
                std::find(std::begin(PFADE), std::end(PFADE), anfrage.pfad) == std::end(PFADE))
                return weiter(anfrage);
            if (anfrage.koerper.size() > 1024 * 1024)
                throw lib::Fehler(400, "anfrage_ungueltig", "Anfrage zu groß.");
            if (!adresse_erlaubt(adresse))
                throw nicht_erreichbar();
            modelle::HttpAnfrage a{
                "POST", adresse + anfrage.pfad, {{"content-type", "application/json"}}, anfrage.koerper};
            modelle::HttpHolen h = modelle::http_holen(a, std::chrono::seconds(20), 16 * 1024 * 1024);
            if (h.ausgang == modelle::HttpHolen::Ausgang::netz_fehler || h.status < 100 || h.status > 599)
                throw nicht_erreichbar();
            http::Antwort antwort;
            antwort.status = static_cast<uint16_t>(h.status);
            antwort.kopfzeilen.emplace_back("content-type", "application/json");
            if (h.ausgang == modelle::HttpHolen::Ausgang::fertig)
                antwort.koerper = std::move(h.koerper);
            return antwort;
        };
}

bool hauptnutzer_vorhanden(SQLite::Database& verbindung) {
    SQLite::Statement s(verbindung, "SELECT EXISTS(SELECT 1 FROM konten WHERE hauptnutzer=1)");
    s.executeStep();
    return s.getColumn(0).getInt64() != 0;
}

http::Antwort anmeldung_uebernehmen(ereignisse::ServerZustand& zustand,
                                    const anmeldung::Kontoansicht& ansicht, long status,
                                    const nlohmann::json& koerper, const anmeldung::GeraetAngabe& geraet,
                                    const std::string& ip) {
    if (status < 200 || status > 299)
        return http::Antwort::json(koerper,
                                   static_cast<uint16_t>(status >= 100 && status <= 599 ? status : 502));
    if (koerper.is_object() && koerper.contains("zweifaktor_noetig") &&
        koerper["zweifaktor_noetig"].is_boolean() && koerper["zweifaktor_noetig"].get<bool>())
        return http::Antwort::json(koerper, 200);
    auto token = text(koerper, "sitzung");
    if (!token || token->empty())
        throw cloud_antwort();
    const nlohmann::json leer = nlohmann::json::object();
    const nlohmann::json& konto =
        koerper.contains("konto") && koerper["konto"].is_object() ? koerper["konto"] : leer;
    std::string email = lib::trimmen_unicode(text(konto, "email").value_or(""));
    if (!lib::email_gueltig(email))
        throw cloud_antwort();
    std::string email_norm = lib::klein_unicode(email);
    std::string name = lib::trimmen_unicode(text(konto, "anzeigename").value_or(""));
    if (name.empty())
        name = email;
    std::string sprache = text(konto, "sprache") == "en" ? "en" : "de";
    std::string thema = text(konto, "thema") == "hell" ? "hell" : "dunkel";
    auto rolle_cloud = text(konto, "rolle");
    // The hash of a new account's random password is made before the lock; it is dropped when the
    // account exists already.
    std::string hash = passwort::hash_erzeugen(lib::zufall_kennung(24));

    auto db = zustand.db();
    auto& v = db.verbindung();
    std::string jetzt = lib::jetzt_text();
    std::optional<std::string> id;
    auto suchen = [&](const std::string& norm) -> std::optional<std::string> {
        SQLite::Statement s(v, "SELECT id FROM konten WHERE email_norm=?1");
        s.bind(1, norm);
        if (!s.executeStep())
            return std::nullopt;
        return s.getColumn(0).getString();
    };
    db::Transaktion tx(v);
    if ((id = suchen(email_norm))) {
        SQLite::Statement s(
            v, "UPDATE konten SET anzeigename=?1, sprache=?2, thema=?3, geaendert_at=?4 WHERE id=?5");
        s.bind(1, name);
        s.bind(2, sprache);
        s.bind(3, thema);
        s.bind(4, jetzt);
        s.bind(5, *id);
        s.exec();
    } else if ((id = suchen(PLATZHALTER_EMAIL))) {
        SQLite::Statement s(
            v, "UPDATE konten SET email=?1, email_norm=?2, anzeigename=?3, sprache=?4, thema=?5, "
               "geaendert_at=?6 WHERE id=?7");
        s.bind(1, email);
        s.bind(2, email_norm);
        s.bind(3, name);
        s.bind(4, sprache);
        s.bind(5, thema);
        s.bind(6, jetzt);
        s.bind(7, *id);
        s.exec();
    } else {
        bool erster = !hauptnutzer_vorhanden(v);
        std::string rolle = erster                     ? "staff"
                            : rolle_cloud == "staff"   ? "staff"
                            : rolle_cloud == "support" ? "support"
                                                       : "mitglied";
        id = lib::zufall_kennung(12);
        SQLite::Statement s(
            v, "INSERT INTO konten(id, email, email_norm, anzeigename, passwort_hash, rolle, "
               "hauptnutzer, email_bestaetigt_at, sprache, thema, erstellt_at, geaendert_at) VALUES "
               "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?8, ?8)");
        s.bind(1, *id);
        s.bind(2, email);
        s.bind(3, email_norm);
        s.bind(4, name);
        s.bind(5, hash);
        s.bind(6, rolle);
        s.bind(7, erster ? 1 : 0);
        s.bind(8, jetzt);
        s.bind(9, sprache);
        s.bind(10, thema);
        s.exec();
    }
    db::einstellung_setzen(v, "cloud.sitzung." + *id, geheim::versiegeln(*zustand.schluessel, *token));
    try {
        db::einstellung_setzen(v, "cloud.geprueft." + *id,
                               std::to_string(static_cast<int64_t>(std::time(nullptr))));
    } catch (const SQLite::Exception&) {
    }
    auto antwort = anmeldung::anmeldung_abschliessen(v, zustand, ansicht, *id, geraet, ip);
    tx.commit();
    if (ansicht.cloud_angemeldet) {
        // What follows the sign-in takes the database lock itself.
        { auto frei = std::move(db); }
        ansicht.cloud_angemeldet(zustand, *id);
    }
    return antwort;
}

std::optional<std::string> cloud_token(const ereignisse::ServerZustand& zustand, SQLite::Database& verbindung,
                                       const std::string& konto_id) {
    auto wert = db::einstellung_lesen(verbindung, "cloud.sitzung." + konto_id);
    if (!wert)
        return std::nullopt;
    return geheim::oeffnen(*zustand.schluessel, *wert);
}

void cloud_abmelden(ereignisse::ServerZustand& zustand, const std::string& konto_id) {
    const auto& adresse = zustand.konfig().cloud;
    if (!adresse)
        return;
    std::optional<std::string> token;
    {
        auto db = zustand.db();
        try {
            token = cloud_token(zustand, db.verbindung(), konto_id);
            SQLite::Statement s(db.verbindung(), "DELETE FROM einstellungen WHERE schluessel=?1");
            s.bind(1, "cloud.sitzung." + konto_id);
            s.exec();
        } catch (const std::exception&) {
        }
    }
    if (!token)
        return;
    try {
        cloud_anfrage(*adresse, "/api/v1/abmelden", nullptr, token, std::chrono::seconds(5));
    } catch (const std::exception&) {
    }
}

} // namespace cloud_konto
