// Table konnektoren: the sealed access record per account and kind, the app credentials, and the
// renewal of an OAuth access at the kind's token endpoint.
#include "konnektoren/intern.hpp"
#include "konnektoren/konnektoren.hpp"

#include "basis/http_grund.hpp"
#include "db/db.hpp"
#include "lib/lib.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <map>
#include <memory>
#include <mutex>

namespace konnektoren {

namespace {

using json = nlohmann::json;

constexpr const char* GOOGLE_TOKEN = "https://oauth2.googleapis.com/token";
constexpr const char* MICROSOFT_TOKEN = "https://login.microsoftonline.com/common/oauth2/v2.0/token";

// One lock per (account, kind): a refresh token may be accepted only once, so two renewals of the
// same connection must not both spend it.
std::shared_ptr<std::mutex> erneuerungs_schloss(const std::string& konto_id, const std::string& art) {
    static std::mutex karte_mutex;
    static std::map<std::pair<std::string, std::string>, std::shared_ptr<std::mutex>> karte;
    std::lock_guard sperre(karte_mutex);
    auto& schloss = karte[{konto_id, art}];
    if (!schloss)
        schloss = std::make_shared<std::mutex>();
    return schloss;
}

const json* feld(const json& objekt, const char* name) {
    if (!objekt.is_object())
        return nullptr;
    auto it = objekt.find(name);
    return it == objekt.end() ? nullptr : &*it;
}

JsonOderFehler erneuern_senden(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                               const std::string& art, const json& aktuell) {
    const json* refresh = feld(aktuell, "refresh_token");
    if (!refresh || !refresh->is_string() || refresh->get_ref<const std::string&>().empty())
        return Fehlertext{ANMELDUNG_ABGELAUFEN};
    auto [adresse, app, sicher] = intern::token_ziel(zustand, art);
    if (!app)
        return Fehlertext{"App-Zugang (Client-ID) fehlt."};
    if (!sicher)
        return Fehlertext{fmt::format(intern::ADRESSE_NICHT_HTTPS, art)};
    std::vector<std::pair<std::string_view, std::string_view>> paare = {
        {"grant_type", "refresh_token"},
        {"refresh_token", refresh->get_ref<const std::string&>()},
        {"client_id", app->client_id}};
    if (app->client_secret)
        paare.emplace_back("client_secret", *app->client_secret);
    auto antwort = intern::formular_senden(adresse, paare);
    if (antwort.ausgang == modelle::HttpHolen::Ausgang::netz_fehler || antwort.status == 0)
        return Fehlertext{fmt::format("Erneuern nicht erreichbar: {}", antwort.fehler)};
    if (antwort.status < 200 || antwort.status > 299) {
        try {
            auto db = zustand.db();
            auto& s = db.sql("UPDATE konnektoren SET meldung=?3 WHERE konto_id=?1 AND art=?2");
            s.bind(1, konto_id);
            s.bind(2, art);
            s.bind(3, ANMELDUNG_ABGELAUFEN);
            s.exec();
        } catch (const std::exception&) {
        }
        return Fehlertext{ANMELDUNG_ABGELAUFEN};
    }
    if (antwort.ausgang == modelle::HttpHolen::Ausgang::zu_gross)
        return Fehlertext{"Erneuern nicht erreichbar: Antwort zu groß."};
    if (antwort.ausgang != modelle::HttpHolen::Ausgang::fertig)
        return Fehlertext{fmt::format("Erneuern nicht erreichbar: {}", antwort.fehler)};
    json koerper = lib::json_fremd_lesen(antwort.koerper);
    if (koerper.is_discarded())
        return Fehlertext{"Antwort des Token-Endpunkts ist kein JSON."};
    const json* neu_token = feld(koerper, "access_token");
    const json* neu_refresh = feld(koerper, "refresh_token");
    const json* laufzeit = feld(koerper, "expires_in");
    json neu = json::object();
    neu["access_token"] = neu_token ? *neu_token : json(nullptr);
    neu["refresh_token"] = neu_refresh && neu_refresh->is_string() ? *neu_refresh : *refresh;
    neu["ablauf"] = intern::jetzt_s() + (laufzeit ? intern::ganzzahl(*laufzeit).value_or(3600) : 3600);
    if (auto fehler = zugang_speichern(zustand, konto_id, art, neu, std::nullopt))
        return Fehlertext{*fehler};
    return neu;
}

} // namespace

bool art_bekannt(std::string_view art) {
    for (auto a : ARTEN)
        if (a == art)
            return true;
    return false;
}

namespace intern {

std::optional<std::string> einstellung(SQLite::Database& verbindung, const std::string& schluessel) {
    auto wert = db::einstellung_lesen(verbindung, schluessel);
    if (!wert || lib::trimmen_unicode(*wert).empty())
        return std::nullopt;
    return wert;
}

modelle::HttpHolen senden(modelle::HttpAnfrage anfrage) {
    anfrage.kopf.emplace_back("User-Agent", "Zelta-OS/0.1");
    return modelle::http_holen(anfrage, std::chrono::seconds(30), 8u * 1024 * 1024);
}

TokenZiel token_ziel(const ereignisse::ServerZustand& zustand, const std::string& art) {
    TokenZiel ziel;
    {
        auto db = zustand.db();
        ziel.adresse = token_adresse(db.verbindung(), art);
        ziel.app = app_zugang_lesen(db.verbindung(), *zustand.schluessel, art);
    }
    ziel.sicher = adresse_sicher(ziel.adresse);
    return ziel;
}

modelle::HttpHolen formular_senden(const std::string& adresse,
                                   const std::vector<std::pair<std::string_view, std::string_view>>& paare) {
    modelle::HttpAnfrage anfrage;
    anfrage.methode = "POST";
    anfrage.url = adresse;
    anfrage.kopf = {{"Content-Type", "application/x-www-form-urlencoded"}};
    anfrage.koerper = formular(paare);
    return senden(std::move(anfrage));
}

std::string status_text(long status) {
    const char* grund = basis::http_grund(status);
    return fmt::format("{} {}", status, *grund ? grund : "<unknown status code>");
}

std::string fehlerkoerper(std::string_view koerper) {
    return lib::zeichen_anfang(geheim::geheimnisse_schwaerzen(koerper), 300);
}

std::optional<int64_t> ganzzahl(const json& wert) {
    if (wert.is_number_integer() && !(wert.is_number_unsigned() && wert.get<uint64_t>() > INT64_MAX))
        return wert.get<int64_t>();
    return std::nullopt;
}

int64_t jetzt_s() {
    return lib::jetzt_ms() / 1000;
}

std::string formular(const std::vector<std::pair<std::string_view, std::string_view>>& paare) {
    std::string aus;
    for (const auto& [name, wert] : paare) {
        if (!aus.empty())
            aus += '&';
        aus += url_kodieren(name);
        aus += '=';
        for (unsigned char c : wert) {
            if (c == ' ')
                aus += '+';
            else
                aus += url_kodieren(std::string_view(reinterpret_cast<const char*>(&c), 1));
        }
    }
    return aus;
}

} // namespace intern

JsonOderFehler zugang_holen(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                            const std::string& art) {
    std::optional<std::string> versiegelt;
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT zugang FROM konnektoren WHERE konto_id=?1 AND art=?2");
        s.bind(1, konto_id);
        s.bind(2, art);
        if (s.executeStep())
            versiegelt = s.getColumn(0).getString();
        s.reset();
    } catch (const std::exception& e) {
        return Fehlertext{e.what()};
    }
    if (!versiegelt)
        return Fehlertext{fmt::format("{} ist nicht verbunden (Konnektoren-Seite).", art)};
    auto offen = geheim::oeffnen(*zustand.schluessel, *versiegelt);
    json wert = offen ? lib::json_fremd_lesen(*offen) : json(json::value_t::discarded);
    if (offen) {
        OPENSSL_cleanse(offen->data(), offen->size());
    }
    if (wert.is_discarded())
        return Fehlertext{"Zugang nicht lesbar – bitte neu verbinden."};
    return wert;
}

std::optional<std::string> zugang_speichern(const ereignisse::ServerZustand& zustand,
                                            const std::string& konto_id, const std::string& art,
                                            const json& zugang, const std::optional<std::string>& name) {
    std::string versiegelt = geheim::versiegeln(*zustand.schluessel, lib::json_schreiben(zugang));
    try {
        auto db = zustand.db();
        auto& s = db.sql(
            "INSERT INTO konnektoren(konto_id, art, zugang, name, erstellt_at) VALUES (?1,?2,?3,?4,?5)\n"
            "ON CONFLICT(konto_id, art) DO UPDATE SET zugang=excluded.zugang, "
            "name=COALESCE(excluded.name, konnektoren.name), meldung=NULL");
        s.bind(1, konto_id);
        s.bind(2, art);
        s.bind(3, versiegelt);
        if (name)
            s.bind(4, *name);
        else
            s.bind(4);
        s.bind(5, lib::jetzt_text());
        s.exec();
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

std::optional<AppZugang> app_zugang_lesen(SQLite::Database& verbindung, const geheim::Schluessel& schluessel,
                                          const std::string& art) {
    auto id = intern::einstellung(verbindung, "konnektor." + art + ".client_id");
    if (!id)
        return std::nullopt;
    AppZugang app{*id, std::nullopt};
    if (auto versiegelt = intern::einstellung(verbindung, "konnektor." + art + ".client_secret")) {
        auto offen = geheim::oeffnen(schluessel, *versiegelt);
        if (offen && !lib::trimmen_unicode(*offen).empty())
            app.client_secret = std::move(offen);
    }
    return app;
}

std::string token_adresse(SQLite::Database& verbindung, const std::string& art) {
    if (auto eigene = intern::einstellung(verbindung, "konnektor." + art + ".token"))
        return *eigene;
    return art == "google" ? GOOGLE_TOKEN : MICROSOFT_TOKEN;
}

JsonOderFehler zugang_erneuern(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                               const std::string& art, const json& aktuell) {
    auto schloss = erneuerungs_schloss(konto_id, art);
    std::lock_guard sperre(*schloss);
    // Whoever renewed while this call waited has spent the refresh token the caller holds: read
    // the row again and take what that renewal stored.
    auto gespeichert = zugang_holen(zustand, konto_id, art);
    if (auto* fehler = std::get_if<Fehlertext>(&gespeichert))
        return *fehler;
    json& stand = std::get<json>(gespeichert);
    if (stand != aktuell)
        return stand;
    return erneuern_senden(zustand, konto_id, art, stand);
}

std::vector<std::string> verbundene_arten(SQLite::Database& verbindung, const std::string& konto_id) {
    std::vector<std::string> arten;
    try {
        SQLite::Statement s(verbindung, "SELECT art FROM konnektoren WHERE konto_id=?1 ORDER BY art");
        s.bind(1, konto_id);
        while (s.executeStep())
            arten.push_back(s.getColumn(0).getString());
    } catch (const std::exception&) {
        return {};
    }
    return arten;
}

std::vector<std::string> verbundene_arten(const ereignisse::ServerZustand& zustand,
                                          const std::string& konto_id) {
    auto db = zustand.db();
    return verbundene_arten(db.verbindung(), konto_id);
}

} // namespace konnektoren
