// Signing a Claude subscription in again: OAuth with PKCE, one attempt per sign-in window, the
// code from the provider's callback or pasted by the owner, the token exchange and a probe chat.
#include <filesystem>
#include <thread>

#include "ereignisse/ereignisse.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"
#include "pool/abo_anmeldung.hpp"
#include "pool/abo_takt.hpp"
#include "pool/oauth.hpp"
#include "sprache/sprache.hpp"
#include "verwaltung/verwaltung.hpp"
#include "zugang/zugang.hpp"

namespace abo_anmeldung {

using nlohmann::json;

namespace {

constexpr const char* AUTORISIEREN = "https://claude.ai/cai/oauth/authorize";
constexpr const char* TOKEN = "https://console.anthropic.com/v1/oauth/token";
constexpr const char* CODE_SEITE = "https://console.anthropic.com/oauth/code/callback";
constexpr const char* PROFIL = "https://api.anthropic.com/api/oauth/profile";
// The registered client id of this application is not known here; the setting oauth.claude.client
// carries it, this well-formed value only stands in.
constexpr const char* CLIENT_VORGABE = "00000000-0000-4000-8000-000000000000";
constexpr const char* SCOPES =
    "org:create_api_key user:profile user:inference user:sessions:claude_code user:mcp_servers "
    "user:file_upload user:plugins";
constexpr int64_t FRIST_S = 1860;

lib::Fehler nicht_gefunden() {
    return lib::Fehler(404, "nicht_gefunden", "Nicht gefunden.");
}

[[noreturn]] void db_fehler(const std::exception& e) {
    throw lib::datenbank_fehler(e.what());
}

std::string base64_url(std::string_view bytes) {
    std::string b = geheim::base64(bytes);
    for (char& c : b)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!b.empty() && b.back() == '=')
        b.pop_back();
    return b;
}

std::string sha256_roh(std::string_view text) {
    std::string hex = lib::sha256_hex(text), roh;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        roh.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return roh;
}

std::string form(std::string_view text) {
    static const char* HEX = "0123456789ABCDEF";
    std::string aus;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*')
            aus.push_back(static_cast<char>(c));
        else if (c == ' ')
            aus.push_back('+');
        else {
            aus.push_back('%');
            aus.push_back(HEX[c >> 4]);
            aus.push_back(HEX[c & 15]);
        }
    }
    return aus;
}

std::string einstellung(const ereignisse::ServerZustand& zustand, const char* schluessel,
                        const char* vorgabe) {
    try {
        auto db = zustand.db();
        if (auto wert = db::einstellung_lesen(db.verbindung(), schluessel))
            return *wert;
    } catch (const std::exception&) {
    }
    return vorgabe;
}

bool abgelaufen(const std::string& erstellt_at) {
    auto ms = lib::rfc3339_ms(erstellt_at);
    return !ms || (lib::jetzt_ms() - *ms) / 1000 >= FRIST_S;
}

struct Vorgang {
    std::string abo_id, pruefer, zustand, erstellt_at, bezeichnung, konto_id;
    std::optional<std::string> meldung;
};

// The attempt, but only for the account that owns its subscription: for everyone else it does not
// exist, so nobody but the owner can read its address or finish it.
std::optional<Vorgang> vorgang_des_kontos(const ereignisse::ServerZustand& zustand, const std::string& id,
                                          const std::string& konto_id) {
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT v.abo_id, v.pruefer, v.zustand, v.erstellt_at, a.bezeichnung, a.konto_id, "
                         "v.meldung FROM abo_anmeldungen v JOIN abos a ON a.id=v.abo_id WHERE v.id=?1");
        s.bind(1, id);
        if (!s.executeStep())
            return std::nullopt;
        Vorgang v{s.getColumn(0).getString(),
                  s.getColumn(1).getString(),
                  s.getColumn(2).getString(),
                  s.getColumn(3).getString(),
                  s.getColumn(4).getString(),
                  s.getColumn(5).getString(),
                  std::nullopt};
        if (!s.getColumn(6).isNull())
            v.meldung = s.getColumn(6).getString();
        if (v.konto_id != konto_id)
            return std::nullopt;
        return v;
    } catch (const SQLite::Exception& e) {
        db_fehler(e);
    }
}

// Moves a waiting attempt to "prueft"; only the one caller that wins this step exchanges its code.
bool pruefung_beginnen(const ereignisse::ServerZustand& zustand, const std::string& id) {
    try {
        auto db = zustand.db();
        auto& s = db.sql("UPDATE abo_anmeldungen SET zustand='prueft', meldung=?1, fertig_at=?2 WHERE id=?3 "
                         "AND zustand='wartet'");
        s.bind(1, json{{"k", "anmeldung_abo.m.prueft"}, {"w", json::object()}}.dump());
        s.bind(2, lib::jetzt_text());
        s.bind(3, id);
        return s.exec() == 1;
    } catch (const std::exception&) {
        return false;
    }
}

bool lokaler_host(const ereignisse::ServerZustand& zustand, const http::Anfrage& anfrage) {
    if (zustand.konfig().https)
        return false;
    const std::string* host = anfrage.kopf("host");
    if (!host || host->empty())
        return true;
    for (unsigned char c : *host)
        if (c != '\t' && (c < 0x20 || c > 0x7e))
            return true;
    return host->size() >= 9 && (host->rfind("localhost", 0) == 0 || host->rfind("127.0.0.1", 0) == 0);
}

std::string fehler_grund(const json& koerper) {
    if (koerper.is_object()) {
        for (const char* name : {"error_description", "error"})
            if (auto it = koerper.find(name); it != koerper.end() && it->is_string())
                return it->get<std::string>();
        static const json::json_pointer MELDUNG("/error/message");
        if (koerper.contains(MELDUNG) && koerper[MELDUNG].is_string())
            return koerper[MELDUNG].get<std::string>();
    }
    return "unbekannt";
}

std::optional<std::string> profil_konto(const ereignisse::ServerZustand& zustand, const std::string& token) {
    std::string adresse = einstellung(zustand, "oauth.claude.profil", PROFIL);
    if (!oauth::adresse_erlaubt(adresse))
        return std::nullopt;
    modelle::HttpAnfrage anfrage;
    anfrage.methode = "GET";
    anfrage.url = adresse;
    anfrage.kopf = {{"Authorization", "Bearer " + token}, {"anthropic-beta", "oauth-2025-04-20"}};
    auto antwort = modelle::http_holen(anfrage, std::chrono::seconds(15), 1u << 20);
    if (antwort.ausgang != modelle::HttpHolen::Ausgang::fertig)
        return std::nullopt;
    json j = lib::json_fremd_lesen(antwort.koerper);
    for (const char* zeiger : {"/account/email_address", "/account/email"}) {
        json::json_pointer p(zeiger);
        if (j.is_object() && j.contains(p))
            return j[p].is_string() ? std::optional<std::string>(j[p].get<std::string>()) : std::nullopt;
    }
    return std::nullopt;
}

http::Antwort vorgang_antwort(const std::string& zustand_text, const std::optional<std::string>& meldung,
                              json weitere = json::object()) {
    weitere["zustand"] = zustand_text;
    weitere.update(meldung_felder(meldung));
    return http::Antwort::json(weitere);
}

} // namespace

std::string anmeldung_starten(const ereignisse::ServerZustand& zustand, const std::string& abo_id) {
    auto db = zustand.db();
    try {
        auto& s = db.sql("SELECT anbieter, art FROM abos WHERE id=?1");
        s.bind(1, abo_id);
        if (!s.executeStep())
            throw nicht_gefunden();
        if (s.getColumn(0).getString() != "claude" || s.getColumn(1).getString() != "abo")
            throw lib::fehler_ungueltig("nur_claude_abo", "Neu anmelden gibt es nur für Claude-Abos.");
    } catch (const SQLite::Exception& e) {
        db_fehler(e);
    }
    std::string id = lib::zufall_kennung(24);
    std::string pruefer = base64_url(lib::zufall_kennung(32));
    try {
        auto& s =
            db.sql("INSERT INTO abo_anmeldungen(id, abo_id, pruefer, erstellt_at) VALUES (?1, ?2, ?3, ?4)");
        s.bind(1, id);
        s.bind(2, abo_id);
        s.bind(3, pruefer);
        s.bind(4, lib::jetzt_text());
        s.exec();
    } catch (const SQLite::Exception& e) {
        db_fehler(e);
    }
    return id;
}

void zustand_setzen(const ereignisse::ServerZustand& zustand, const std::string& vorgang,
                    const std::string& zustand_text, const std::string& schluessel,
                    const std::vector<std::pair<std::string, std::string>>& werte) {
    json w = json::object();
    for (const auto& [name, wert] : werte)
        w[name] = wert;
    try {
        auto db = zustand.db();
        auto& s = db.sql("UPDATE abo_anmeldungen SET zustand=?1, meldung=?2, fertig_at=?3 WHERE id=?4");
        s.bind(1, zustand_text);
        s.bind(2, json{{"k", "anmeldung_abo.m." + schluessel}, {"w", std::move(w)}}.dump());
        s.bind(3, lib::jetzt_text());
        s.bind(4, vorgang);
        s.exec();
    } catch (const std::exception&) {
    }
}

json meldung_felder(const std::optional<std::string>& meldung) {
    if (!meldung)
        return {{"meldung", nullptr}};
    json j = json::parse(*meldung, nullptr, false);
    if (!j.is_object() || !j.contains("k") || !j["k"].is_string())
        return {{"meldung", *meldung}};
    std::string text = sprache::text("de", j["k"].get<std::string>());
    const json* w = j.contains("w") && j["w"].is_object() ? &j["w"] : nullptr;
    if (w)
        for (const auto& [name, wert] : w->items()) {
            std::string platz = "{" + name + "}";
            std::string ersatz = wert.is_string() ? wert.get<std::string>() : "";
            for (size_t pos = text.find(platz); pos != std::string::npos;
                 pos = text.find(platz, pos + ersatz.size()))
                text.replace(pos, platz.size(), ersatz);
        }
    return {{"meldung", text}, {"meldung_k", j["k"]}, {"meldung_w", j.contains("w") ? j["w"] : json()}};
}

std::string rueckweg_adresse(const ereignisse::ServerZustand& zustand) {
    uint16_t port = 3040;
    if (const auto& basis = zustand.konfig().eigene_adresse) {
        std::string_view rest = *basis;
        if (auto doppel = rest.rfind(':'); doppel != std::string_view::npos) {
            rest = rest.substr(doppel + 1);
            while (!rest.empty() && rest.back() == '/')
                rest.remove_suffix(1);
            if (!rest.empty() && rest[0] == '+')
                rest.remove_prefix(1);
            uint32_t zahl = 0;
            bool gut = !rest.empty() && rest.size() <= 5;
            for (char c : rest)
                gut = gut && c >= '0' && c <= '9' &&
                      (zahl = zahl * 10 + static_cast<uint32_t>(c - '0')) <= 65535;
            if (gut)
                port = static_cast<uint16_t>(zahl);
        }
    }
    return fmt::format("http://localhost:{}/callback", port);
}

std::string autorisierungs_adresse(const ereignisse::ServerZustand& zustand, const std::string& vorgang,
                                   const std::string& pruefer, const std::string& redirect) {
    std::string client = einstellung(zustand, "oauth.claude.client", CLIENT_VORGABE);
    return fmt::format(
        "{}?code=true&client_id={}&response_type=code&redirect_uri={}&scope={}&code_challenge={}"
        "&code_challenge_method=S256&state={}",
        AUTORISIEREN, form(client), form(redirect), form(SCOPES), base64_url(sha256_roh(pruefer)),
        form(vorgang));
}

std::optional<std::string> anderes_abo_mit_konto(const ereignisse::ServerZustand& zustand,
                                                 const std::string& abo_id, const std::string& konto) {
    try {
        auto db = zustand.db();
        auto& s =
            db.sql("SELECT a.bezeichnung, a.zugang, a.konto_id = (SELECT konto_id FROM abos WHERE id=?1) "
                   "FROM abos a WHERE a.anbieter='claude' AND a.id<>?1 AND a.zugang IS NOT NULL");
        s.bind(1, abo_id);
        while (s.executeStep()) {
            if (!s.getColumn(0).isText() || !s.getColumn(1).isText())
                continue;
            auto offen = geheim::oeffnen(*zustand.schluessel, s.getColumn(1).getString());
            if (!offen)
                continue;
            json z = json::parse(*offen, nullptr, false);
            if (!z.is_object() || !z.contains("konto") || !z["konto"].is_string() || z["konto"] != konto)
                continue;
            // Another account's subscription is not named to this one.
            return s.getColumn(2).getInt() == 1 ? s.getColumn(0).getString() : "Abo eines anderen Kontos";
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

void probe_chat(const ereignisse::ServerZustand& zustand, const abo_takt::Dienste& dienste,
                const std::string& abo_id, const std::string& konto, const std::string& vorgang,
                std::chrono::milliseconds frist) {
    modelle::ModellZugang zugang;
    try {
        auto db = zustand.db();
        zugang = dienste.zugang_lesen(zustand, db, abo_id);
    } catch (const lib::Fehler& e) {
        zustand_setzen(zustand, vorgang, "fehler", "probe_fehler",
                       {{"grund", fmt::format("Fehler {{ status: {}, kennung: {}, meldung: {} }}", e.status,
                                              json(e.kennung).dump(), json(e.meldung).dump())}});
        return;
    } catch (const std::exception& e) {
        zustand_setzen(zustand, vorgang, "fehler", "probe_fehler", {{"grund", e.what()}});
        return;
    }
    const auto start_zugang = zugang.schluessel;
    modelle::ModellAnfrage anfrage;
    anfrage.modell = "claude-haiku-5-5";
    anfrage.system = "Antworte so kurz wie möglich.";
    anfrage.nachrichten = {modelle::Nutzer{"Antworte nur mit dem Wort: ok"}};
    anfrage.max_tokens = 20;
    modelle::befehl::TextErgebnis ergebnis;
    bool zu_spaet = abo_takt::mit_frist(frist, [&](std::stop_token stopp) {
        ergebnis = modelle::befehl::modell_text(zugang, anfrage, stopp);
    });
    if (zugang.konfig_ordner)
        oauth::zugang_abgleichen(zustand, abo_id, *zugang.konfig_ordner, start_zugang);
    std::string grund = zu_spaet                                      ? "Zeitueberschreitung"
                        : ergebnis.fehler                             ? ergebnis.fehler->meldung
                        : lib::trimmen_unicode(ergebnis.text).empty() ? "keine Antwort"
                                                                      : "";
    if (!grund.empty()) {
        zustand_setzen(zustand, vorgang, "fehler", "probe_fehler", {{"grund", grund}});
        return;
    }
    std::string antwort = lib::trimmen_unicode(lib::zeichen_anfang(ergebnis.text, 40));
    if (konto.empty())
        zustand_setzen(zustand, vorgang, "ok", "ok", {{"antwort", antwort}});
    else
        zustand_setzen(zustand, vorgang, "ok", "ok_als", {{"konto", konto}, {"antwort", antwort}});
}

void code_einloesen(const ereignisse::ServerZustand& zustand, const abo_takt::Dienste& dienste,
                    const std::string& vorgang, const std::string& abo_id, const std::string& pruefer,
                    const std::string& code, const std::string& redirect) {
    auto fehler = [&](const std::string& grund) {
        zustand_setzen(zustand, vorgang, "fehler", "fehler", {{"grund", grund}});
    };
    std::string adresse = einstellung(zustand, "oauth.claude.token", TOKEN);
    if (!oauth::adresse_erlaubt(adresse))
        return fehler("Claude-Anmeldung nicht erreichbar: Adresse ohne https abgelehnt");
    modelle::HttpAnfrage anfrage;
    anfrage.methode = "POST";
    anfrage.url = adresse;
    anfrage.kopf = {{"Content-Type", "application/json"}};
    anfrage.koerper = json{
        {"grant_type", "authorization_code"},
        {"code", code},
        {"redirect_uri", redirect},
        {"client_id", einstellung(zustand, "oauth.claude.client", CLIENT_VORGABE)},
        {"code_verifier", pruefer},
        {"state",
         vorgang}}.dump();
    auto antwort = modelle::http_holen(anfrage, std::chrono::seconds(30), 1u << 20);
    if (antwort.ausgang == modelle::HttpHolen::Ausgang::netz_fehler || antwort.status == 0)
        return fehler(fmt::format("Claude-Anmeldung nicht erreichbar: {}", antwort.fehler));
    json koerper = antwort.ausgang == modelle::HttpHolen::Ausgang::fertig
                       ? lib::json_fremd_lesen(antwort.koerper)
                       : json();
    if (koerper.is_discarded())
        koerper = nullptr;
    auto token_text = [&](const char* name) {
        return koerper.is_object() && koerper.contains(name) && koerper[name].is_string() &&
               !lib::trimmen_unicode(koerper[name].get<std::string>()).empty();
    };
    if (!token_text("access_token") || !token_text("refresh_token"))
        return fehler(fmt::format("Token-Tausch abgelehnt ({} {}): {}", antwort.status,
                                  oauth::status_grund(antwort.status), fehler_grund(koerper)));
    int64_t laufzeit = 3600;
    if (auto it = koerper.find("expires_in"); it != koerper.end() && it->is_number_integer())
        laufzeit = it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX ? 3600 : it->get<int64_t>();
    int64_t jetzt = lib::jetzt_ms();
    json neu = {{"access_token", koerper["access_token"]},
                {"refresh_token", koerper["refresh_token"]},
                {"ablauf_ms", (jetzt / 1000 + laufzeit) * 1000 + jetzt % 1000},
                {"scopes", koerper.contains("scope") && koerper["scope"].is_string() ? koerper["scope"]
                                                                                     : json(SCOPES)}};
    auto konto = profil_konto(zustand, koerper["access_token"].get<std::string>());
    if (konto)
        neu["konto"] = *konto;
    if (konto && !konto->empty())
        if (auto anderes = anderes_abo_mit_konto(zustand, abo_id, *konto))
            return zustand_setzen(zustand, vorgang, "fehler", "falsches_konto",
                                  {{"konto", *konto}, {"anderes", *anderes}});
    if (auto gescheitert = oauth::zugang_speichern(zustand, abo_id, neu))
        return fehler(*gescheitert);
    try {
        auto db = zustand.db();
        auto& s = db.sql("UPDATE abos SET anmeldung_abgelaufen_at=NULL WHERE id=?1");
        s.bind(1, abo_id);
        s.exec();
        verwaltung::protokollieren(db.verbindung(), std::nullopt, std::nullopt, "abo_angemeldet", abo_id,
                                   std::nullopt);
    } catch (const std::exception&) {
    }
    std::error_code weg;
    std::filesystem::remove(zugang_ordner(zustand, abo_id) / ".credentials.json", weg);
    std::thread([zustand, dienste, abo_id, konto = konto.value_or(""), vorgang] {
        probe_chat(zustand, dienste, abo_id, konto, vorgang);
    }).detach();
}

void routen(http::Router& r, const abo_takt::Dienste& dienste) {
    r.route(
        "POST", "/api/v1/abos/{id}/anmelden", [](http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
            auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
            const std::string& abo_id = anfrage.param("id");
            try {
                auto db = zustand.db();
                auto& s = db.sql("SELECT EXISTS(SELECT 1 FROM abos WHERE id=?1 AND konto_id=?2)");
                s.bind(1, abo_id);
                s.bind(2, wer.konto.id);
                if (!s.executeStep() || s.getColumn(0).getInt() != 1)
                    throw nicht_gefunden();
            } catch (const SQLite::Exception& e) {
                db_fehler(e);
            }
            std::string vorgang = anmeldung_starten(zustand, abo_id);
            {
                auto db = zustand.db();
                verwaltung::protokollieren(db.verbindung(), std::nullopt, wer.konto.id, "abo_anmelden",
                                           abo_id, std::nullopt);
            }
            return http::Antwort::json({{"vorgang", vorgang}, {"seite", "/abo-anmeldung.html?v=" + vorgang}});
        });

    r.route("GET", "/api/v1/abo-anmeldung/{vorgang}",
            [](http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
                auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
                const std::string& id = anfrage.param("vorgang");
                auto v = vorgang_des_kontos(zustand, id, wer.konto.id);
                if (!v)
                    throw nicht_gefunden();
                bool lokal = lokaler_host(zustand, anfrage);
                bool alt = abgelaufen(v->erstellt_at);
                json adresse;
                if (v->zustand == "wartet" && !alt)
                    adresse = autorisierungs_adresse(zustand, id, v->pruefer,
                                                     lokal ? rueckweg_adresse(zustand) : CODE_SEITE);
                return vorgang_antwort(
                    v->zustand == "wartet" && alt ? "abgelaufen" : v->zustand, v->meldung,
                    {{"abo", v->bezeichnung}, {"adresse", adresse}, {"weg", lokal ? "rueckweg" : "code"}});
            });

    r.route("POST", "/api/v1/abo-anmeldung/{vorgang}/code",
            [dienste](http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
                auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
                auto koerper = lib::record_lesen(http::json_koerper(anfrage), {"code"}, 1);
                std::string eingabe = lib::text_feld(koerper, "code");
                const std::string& id = anfrage.param("vorgang");
                auto v = vorgang_des_kontos(zustand, id, wer.konto.id);
                if (!v)
                    throw nicht_gefunden();
                if (v->zustand != "wartet" || abgelaufen(v->erstellt_at))
                    throw lib::Fehler(409, "vorgang_abgelaufen",
                                      "Diese Anmeldung ist abgelaufen. Bitte neu starten.");
                std::string text = lib::trimmen_unicode(eingabe), code = text;
                bool passt = true;
                if (auto raute = text.find('#'); raute != std::string::npos) {
                    code = lib::trimmen_unicode(std::string_view(text).substr(0, raute));
                    passt = lib::trimmen_unicode(std::string_view(text).substr(raute + 1)) == id;
                }
                if (code.empty() || !passt)
                    throw lib::fehler_ungueltig(
                        "code_ungueltig",
                        "Der Code passt nicht. Bitte den ganzen Code von der Claude-Seite einfügen.");
                if (pruefung_beginnen(zustand, id))
                    code_einloesen(zustand, dienste, id, v->abo_id, v->pruefer, code, CODE_SEITE);
                auto danach = vorgang_des_kontos(zustand, id, wer.konto.id);
                if (!danach)
                    throw lib::datenbank_fehler("Anmeldevorgang verschwunden");
                return vorgang_antwort(danach->zustand, danach->meldung);
            },
            {.blockierend = true});

    r.route("GET", "/callback",
            [dienste](http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
                std::optional<std::string> code, state, fehler, beschreibung;
                for (auto& [name, wert] : http::abfrage_paare(anfrage.abfrage)) {
                    auto* ziel = name == "code"                ? &code
                                 : name == "state"             ? &state
                                 : name == "error"             ? &fehler
                                 : name == "error_description" ? &beschreibung
                                                               : nullptr;
                    if (ziel && *ziel)
                        return http::Antwort::text(400, "Anmeldung: Parameter doppelt.");
                    if (ziel)
                        *ziel = std::move(wert);
                }
                if (!state)
                    return http::Antwort::text(400, "Anmeldung: Kennung fehlt.");
                std::optional<Vorgang> v;
                try {
                    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
                    v = vorgang_des_kontos(zustand, *state, wer.konto.id);
                } catch (const std::exception&) {
                }
                if (!v)
                    return http::Antwort::text(404, "Anmeldung: Vorgang unbekannt.");
                if (v->zustand == "wartet" && !abgelaufen(v->erstellt_at)) {
                    if (fehler) {
                        zustand_setzen(
                            zustand, *state, "fehler", "abgebrochen",
                            {{"grund", lib::trimmen_unicode(*fehler + " " + beschreibung.value_or(""))}});
                    } else if (pruefung_beginnen(zustand, *state)) {
                        std::string c = code.value_or("");
                        code_einloesen(zustand, dienste, *state, v->abo_id, v->pruefer,
                                       c.substr(0, c.find('#')), rueckweg_adresse(zustand));
                    }
                }
                auto a = http::Antwort::leer(303);
                a.kopf_setzen("Location", "/abo-anmeldung.html?v=" + *state);
                return a;
            },
            {.blockierend = true});
}

} // namespace abo_anmeldung
