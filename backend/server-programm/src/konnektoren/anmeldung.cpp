// Connecting an outside account: OAuth 2.0 with PKCE (S256) for google and microsoft, a personal
// token tested against the API for github.
#include "konnektoren/intern.hpp"
#include "konnektoren/konnektoren.hpp"

#include "db/db.hpp"
#include "lib/lib.hpp"
#include "verwaltung/verwaltung.hpp"
#include "zugang/zugang.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <chrono>
#include <mutex>
#include <unordered_map>

namespace konnektoren {

namespace {

using json = nlohmann::json;
using Uhr = std::chrono::steady_clock;

constexpr const char* GOOGLE_ANMELDUNG = "https://accounts.google.com/o/oauth2/v2/auth";
constexpr const char* MICROSOFT_ANMELDUNG = "https://login.microsoftonline.com/common/oauth2/v2.0/authorize";
constexpr const char* GOOGLE_SCOPE =
    "openid email https://www.googleapis.com/auth/gmail.readonly "
    "https://www.googleapis.com/auth/gmail.compose "
    "https://www.googleapis.com/auth/calendar.events https://www.googleapis.com/auth/drive.readonly "
    "https://www.googleapis.com/auth/drive.file";
constexpr const char* MICROSOFT_SCOPE =
    "offline_access User.Read Mail.ReadWrite Calendars.ReadWrite Files.ReadWrite";
constexpr const char* ABGELAUFEN = "Anmeldung abgelaufen oder unbekannt.";
constexpr auto LEBENSDAUER = std::chrono::seconds(900);
constexpr size_t AUSSTEHEND_MAX = 1000;

struct Ausstehend {
    std::string konto_id, art, verifier, redirect_uri;
    Uhr::time_point start;
};

// Pending sign-ins by state, in memory only: a restart forgets them.
struct Ausstehende {
    std::mutex mutex;
    std::unordered_map<std::string, Ausstehend> karte;

    // Under the lock: drops every entry that has reached its age limit.
    void aufraeumen(Uhr::time_point jetzt) {
        std::erase_if(karte, [&](const auto& paar) { return jetzt - paar.second.start >= LEBENSDAUER; });
    }
};

Ausstehende& ausstehende() {
    static Ausstehende a;
    return a;
}

void einfuegen(std::string state, Ausstehend eintrag) {
    auto& a = ausstehende();
    std::lock_guard sperre(a.mutex);
    a.aufraeumen(eintrag.start);
    // The table stays bounded: the oldest sign-in makes room for the new one.
    while (a.karte.size() >= AUSSTEHEND_MAX) {
        auto aeltester = a.karte.begin();
        for (auto it = a.karte.begin(); it != a.karte.end(); ++it)
            if (it->second.start < aeltester->second.start)
                aeltester = it;
        a.karte.erase(aeltester);
    }
    a.karte.emplace(std::move(state), std::move(eintrag));
}

std::optional<Ausstehend> nehmen(const std::string& state) {
    auto& a = ausstehende();
    std::lock_guard sperre(a.mutex);
    a.aufraeumen(Uhr::now());
    auto knoten = a.karte.extract(state);
    if (knoten.empty())
        return std::nullopt;
    return std::move(knoten.mapped());
}

std::string challenge(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    std::string b64 = basis::base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    std::string aus;
    for (char c : b64) {
        if (c == '+')
            aus += '-';
        else if (c == '/')
            aus += '_';
        else if (c != '=')
            aus += c;
    }
    return aus;
}

// Host and scheme under which the browser reaches this server. Forwarded headers count only when
// the peer is a proxy on this machine; anyone else could name a host of their own and receive the
// provider's code there.
std::string oeffentliche_adresse(const http::Anfrage& anfrage, const ereignisse::ServerZustand& zustand) {
    const bool vertraut = intern::loopback_host(anfrage.peer);
    const std::string* host = vertraut ? anfrage.kopf("x-forwarded-host") : nullptr;
    if (!host)
        host = anfrage.kopf("host");
    std::string host_text = host && lib::sichtbar(*host) ? *host : "localhost";
    const std::string* proto = vertraut ? anfrage.kopf("x-forwarded-proto") : nullptr;
    std::string schema;
    if (proto && !proto->empty() && lib::sichtbar(*proto))
        schema = *proto;
    else
        schema = zustand.konfig().https ? "https" : "http";
    return schema + "://" + host_text;
}

// Scheme "://" and a host: what a sign-in address must at least have.
bool absolut(std::string_view adresse) {
    size_t trenner = adresse.find("://");
    if (trenner == std::string_view::npos || trenner == 0)
        return false;
    for (size_t i = 0; i < trenner; ++i) {
        char c = adresse[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return false;
    }
    std::string_view rest = adresse.substr(trenner + 3);
    return !rest.empty() && rest.find_first_of("/?# ") != 0;
}

std::string anfrage_anhaengen(std::string adresse, const std::string& paare) {
    std::string fragment;
    if (size_t raute = adresse.find('#'); raute != std::string::npos) {
        fragment = adresse.substr(raute);
        adresse.resize(raute);
    }
    if (adresse.find('?') == std::string::npos)
        adresse += '?';
    else if (adresse.back() != '?' && adresse.back() != '&')
        adresse += '&';
    return adresse + paare + fragment;
}

http::Antwort umleitung(const std::string& ziel) {
    auto antwort = http::Antwort::leer(303);
    antwort.kopf_setzen("Location", ziel);
    return antwort;
}

http::Antwort fehler_umleitung(const std::string& meldung) {
    return umleitung("/?konnektor_fehler=" + url_kodieren(meldung) + "#konnektoren");
}

std::optional<std::string> name_aus(const json& antwort) {
    if (!antwort.is_object())
        return std::nullopt;
    for (const char* schluessel : {"email", "mail", "userPrincipalName", "login"}) {
        auto it = antwort.find(schluessel);
        if (it != antwort.end() && it->is_string())
            return it->get<std::string>();
    }
    return std::nullopt;
}

const char* name_pfad(const std::string& art) {
    if (art == "google")
        return "/oauth2/v2/userinfo";
    if (art == "microsoft")
        return "/me";
    return "/user";
}

std::optional<std::string> konto_name(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                      const std::string& art) {
    auto antwort = api_anfrage(zustand, konto_id, art, "GET", name_pfad(art));
    if (auto* wert = std::get_if<json>(&antwort))
        return name_aus(*wert);
    return std::nullopt;
}

void name_setzen(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                 const std::string& art, const std::string& name) {
    auto db = zustand.db();
    auto& s = db.sql("UPDATE konnektoren SET name=?1 WHERE konto_id=?2 AND art=?3");
    s.bind(1, name);
    s.bind(2, konto_id);
    s.bind(3, art);
    s.exec();
}

// The token is tested before anything is stored: a refused one leaves an earlier connection as it
// was, and a network failure is not reported as a wrong token.
http::Antwort github_verbinden(const sitzung::Angemeldet& wer, const std::optional<std::string>& roh,
                               ereignisse::ServerZustand& zustand) {
    std::string token = roh ? std::string(lib::trimmen_unicode(*roh)) : std::string();
    if (token.empty())
        throw lib::Fehler(400, "token_fehlt", "Bitte einen GitHub-Token eintragen.");
    auto ziel = intern::ziel_adresse(zustand, "github", name_pfad("github"));
    if (auto* fehler = std::get_if<Fehlertext>(&ziel))
        throw lib::Fehler(502, "github_nicht_erreichbar",
                          fmt::format("GitHub nicht erreichbar: {}", fehler->text));
    auto antwort = intern::einmal_senden(std::get<std::string>(ziel), "github", "GET", token, std::nullopt);
    if (antwort.ausgang == intern::Gesendet::Ausgang::nicht_erreichbar)
        throw lib::Fehler(502, "github_nicht_erreichbar",
                          fmt::format("GitHub nicht erreichbar: {}", antwort.roh));
    const bool mit_login = antwort.ausgang == intern::Gesendet::Ausgang::ok && antwort.wert.is_object() &&
                           antwort.wert.contains("login") && antwort.wert["login"].is_string();
    if (!mit_login) {
        OPENSSL_cleanse(token.data(), token.size());
        throw lib::Fehler(400, "token_falsch", "GitHub lehnt diesen Token ab.");
    }
    std::string name = *name_aus(antwort.wert);
    json zugang{{"access_token", token}};
    OPENSSL_cleanse(token.data(), token.size());
    if (auto fehler = zugang_speichern(zustand, wer.konto.id, "github", zugang, name))
        throw lib::Fehler(500, "intern", *fehler);
    return http::Antwort::json(json{{"name", name}, {"ok", true}});
}

} // namespace

namespace intern {

void ausstehende_entfernen(const std::string& konto_id, const std::string& art) {
    auto& a = ausstehende();
    std::lock_guard sperre(a.mutex);
    std::erase_if(a.karte, [&](const auto& paar) {
        return paar.second.konto_id == konto_id && paar.second.art == art;
    });
}

size_t ausstehende_zahl() {
    auto& a = ausstehende();
    std::lock_guard sperre(a.mutex);
    a.aufraeumen(Uhr::now());
    return a.karte.size();
}

void ausstehende_altern(std::chrono::seconds dauer) {
    auto& a = ausstehende();
    std::lock_guard sperre(a.mutex);
    for (auto& [state, eintrag] : a.karte)
        eintrag.start -= dauer;
}

http::Antwort verbinden(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    std::optional<std::string> token;
    if (anfrage.kopf("content-type")) {
        json koerper = http::json_koerper(anfrage);
        token = lib::text_feld(lib::json_objekt(koerper), "token");
    }
    const std::string art = anfrage.param("art");
    if (!art_bekannt(art))
        throw lib::fehler_nicht_gefunden();
    if (art == "github")
        return github_verbinden(wer, token, zustand);

    std::string anmelde;
    std::optional<AppZugang> app;
    {
        auto db = zustand.db();
        auto eigene = einstellung(db.verbindung(), "konnektor." + art + ".auth");
        anmelde = eigene ? *eigene : (art == "google" ? GOOGLE_ANMELDUNG : MICROSOFT_ANMELDUNG);
        app = app_zugang_lesen(db.verbindung(), *zustand.schluessel, art);
    }
    if (!app)
        throw lib::Fehler(409, "app_fehlt",
                          "Für diesen Konnektor ist noch kein App-Zugang eingerichtet (Staff).");
    if (!absolut(anmelde))
        throw lib::Fehler(500, "intern", "Anmelde-Adresse ungültig");
    if (!adresse_sicher(anmelde))
        throw lib::Fehler(500, "intern", fmt::format(ADRESSE_NICHT_HTTPS, art));
    const std::string verifier = lib::zufall_kennung(32);
    const std::string state = lib::zufall_kennung(16);
    const std::string redirect_uri = oeffentliche_adresse(anfrage, zustand) + "/api/v1/konnektoren/rueckweg";
    const std::string code_challenge = challenge(verifier);
    std::string adresse =
        anfrage_anhaengen(anmelde, formular({{"client_id", app->client_id},
                                             {"response_type", "code"},
                                             {"redirect_uri", redirect_uri},
                                             {"scope", art == "google" ? GOOGLE_SCOPE : MICROSOFT_SCOPE},
                                             {"state", state},
                                             {"code_challenge", code_challenge},
                                             {"code_challenge_method", "S256"},
                                             {"access_type", "offline"},
                                             {"prompt", "consent"}}));
    einfuegen(state, Ausstehend{wer.konto.id, art, verifier, redirect_uri, Uhr::now()});
    return http::Antwort::json(json{{"adresse", adresse}});
}

http::Antwort rueckweg(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    std::optional<std::string> code, fehler, state;
    for (auto& [name, wert] : http::abfrage_paare(anfrage.abfrage)) {
        std::optional<std::string>* ziel = name == "code"    ? &code
                                           : name == "error" ? &fehler
                                           : name == "state" ? &state
                                                             : nullptr;
        if (!ziel)
            continue;
        if (*ziel)
            throw lib::TextFehler(
                400, fmt::format("Failed to deserialize query string: duplicate field `{}`", name));
        *ziel = std::move(wert);
    }
    if (!state)
        return fehler_umleitung(ABGELAUFEN);
    auto eintrag = nehmen(*state);
    if (!eintrag)
        return fehler_umleitung(ABGELAUFEN);
    // Only the browser that started the sign-in may finish it: a link handed to someone else
    // must not tie their outside account to the sender's account.
    try {
        auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
        if (wer.konto.id != eintrag->konto_id)
            return fehler_umleitung(ABGELAUFEN);
    } catch (const lib::Fehler&) {
        return fehler_umleitung(ABGELAUFEN);
    }
    if (fehler)
        return fehler_umleitung("Abgelehnt: " + *fehler);
    if (!code)
        return fehler_umleitung("Kein Code.");
    const std::string& art = eintrag->art;
    auto [adresse, app, sicher] = token_ziel(zustand, art);
    if (!app)
        return fehler_umleitung("App-Zugang fehlt.");
    if (!sicher)
        return fehler_umleitung(fmt::format(ADRESSE_NICHT_HTTPS, art));
    std::vector<std::pair<std::string_view, std::string_view>> paare = {
        {"grant_type", "authorization_code"},
        {"code", *code},
        {"redirect_uri", eintrag->redirect_uri},
        {"client_id", app->client_id},
        {"code_verifier", eintrag->verifier}};
    if (app->client_secret)
        paare.emplace_back("client_secret", *app->client_secret);
    auto antwort = formular_senden(adresse, paare);
    if (antwort.ausgang != modelle::HttpHolen::Ausgang::fertig || antwort.status < 200 ||
        antwort.status > 299)
        return fehler_umleitung("Anmeldung vom Anbieter abgelehnt.");
    json koerper = lib::json_fremd_lesen(antwort.koerper);
    OPENSSL_cleanse(antwort.koerper.data(), antwort.koerper.size());
    if (!koerper.is_object() || !koerper.contains("access_token") || !koerper["access_token"].is_string())
        return fehler_umleitung("Kein Zugang erhalten.");
    auto laufzeit = koerper.contains("expires_in") ? ganzzahl(koerper["expires_in"]) : std::nullopt;
    json zugang{
        {"access_token", koerper["access_token"]},
        {"refresh_token", koerper.contains("refresh_token") ? koerper["refresh_token"] : json(nullptr)},
        {"ablauf", jetzt_s() + laufzeit.value_or(3600)}};
    if (auto fehltext = zugang_speichern(zustand, eintrag->konto_id, art, zugang, std::nullopt))
        return fehler_umleitung(*fehltext);
    if (auto name = konto_name(zustand, eintrag->konto_id, art)) {
        try {
            name_setzen(zustand, eintrag->konto_id, art, *name);
        } catch (const std::exception&) {
        }
    }
    {
        auto db = zustand.db();
        verwaltung::protokollieren(db.verbindung(), eintrag->konto_id, eintrag->konto_id,
                                   "konnektor_verbunden", art, std::nullopt);
    }
    return umleitung("/?konnektor=" + art + "#konnektoren");
}

} // namespace intern

} // namespace konnektoren
