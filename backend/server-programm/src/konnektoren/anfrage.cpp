// Requests with a connected account's token to its provider's API: base addresses, the one
// renewal before a due access or after a 401, and the German failure texts.
#include "konnektoren/intern.hpp"
#include "konnektoren/konnektoren.hpp"

#include "db/db.hpp"
#include "lib/lib.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>

namespace konnektoren {

namespace {

using json = nlohmann::json;

bool faellig(const std::string& art, const json& zugang) {
    if (art == "github" || !zugang.is_object())
        return false;
    auto it = zugang.find("ablauf");
    if (it == zugang.end())
        return false;
    auto ablauf = intern::ganzzahl(*it);
    return ablauf && *ablauf <= intern::jetzt_s() + 60;
}

std::string token_von(const json& zugang) {
    if (!zugang.is_object())
        return {};
    auto it = zugang.find("access_token");
    return it != zugang.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

bool adresse_sicher(std::string_view adresse) {
    std::string klein = basis::ascii_klein(adresse);
    size_t start;
    bool https;
    if (klein.rfind("https://", 0) == 0) {
        start = 8;
        https = true;
    } else if (klein.rfind("http://", 0) == 0) {
        start = 7;
        https = false;
    } else {
        return false;
    }
    std::string_view rest = std::string_view(klein).substr(start);
    std::string_view autoritaet = rest.substr(0, rest.find_first_of("/?#"));
    // Credentials in the authority would let the address name one host and reach another.
    if (autoritaet.empty() || autoritaet.find('@') != std::string_view::npos ||
        autoritaet.find('\\') != std::string_view::npos)
        return false;
    if (https)
        return true;
    std::string_view host = autoritaet;
    if (host.front() == '[') {
        size_t zu = host.find(']');
        if (zu == std::string_view::npos)
            return false;
        host = host.substr(0, zu + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    return intern::loopback_host(host);
}

std::string url_kodieren(std::string_view text) {
    std::string aus;
    aus.reserve(text.size());
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~')
            aus += static_cast<char>(c);
        else
            aus += fmt::format("%{:02X}", c);
    }
    return aus;
}

std::string api_basis(SQLite::Database& verbindung, const std::string& art) {
    std::string basis;
    if (auto eigene = intern::einstellung(verbindung, "konnektor." + art + ".api"))
        basis = *eigene;
    else if (art == "google")
        basis = "https://www.googleapis.com";
    else if (art == "microsoft")
        basis = "https://graph.microsoft.com/v1.0";
    else
        basis = "https://api.github.com";
    while (!basis.empty() && basis.back() == '/')
        basis.pop_back();
    return basis;
}

namespace intern {

bool loopback_host(std::string_view host) {
    if (host == "localhost")
        return true;
    std::string text(host);
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    in6_addr a6{};
    if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&a6))
            return true;
        if (!IN6_IS_ADDR_V4MAPPED(&a6))
            return false;
        return a6.s6_addr[12] == 127;
    }
    in_addr a4{};
    return inet_pton(AF_INET, text.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

std::variant<std::string, Fehlertext> ziel_adresse(const ereignisse::ServerZustand& zustand,
                                                   const std::string& art, const std::string& pfad) {
    std::string basis;
    {
        auto db = zustand.db();
        basis = api_basis(db.verbindung(), art);
    }
    if (!adresse_sicher(basis))
        return Fehlertext{fmt::format(ADRESSE_NICHT_HTTPS, art)};
    // The token goes only to the kind's own API: a full address of elsewhere is never sent to.
    if (pfad.empty() || pfad.front() != '/')
        return Fehlertext{fmt::format("{} nicht erreichbar: Adresse liegt nicht unter der API.", art)};
    return basis + pfad;
}

Gesendet einmal_senden(const std::string& adresse, const std::string& art, const std::string& methode,
                       const std::string& token, const std::optional<Koerper>& koerper) {
    modelle::HttpAnfrage anfrage;
    anfrage.methode = methode;
    anfrage.url = adresse;
    anfrage.kopf.emplace_back("Authorization", "Bearer " + token);
    if (art == "github") {
        anfrage.kopf.emplace_back("Accept", "application/vnd.github+json");
        anfrage.kopf.emplace_back("X-GitHub-Api-Version", "2022-11-28");
    }
    if (koerper) {
        anfrage.kopf.emplace_back("Content-Type", koerper->typ);
        anfrage.koerper = koerper->daten;
    }
    auto antwort = senden(std::move(anfrage));
    Gesendet aus;
    aus.status = antwort.status;
    if (antwort.ausgang == modelle::HttpHolen::Ausgang::netz_fehler || antwort.status == 0) {
        aus.ausgang = Gesendet::Ausgang::nicht_erreichbar;
        aus.text = fmt::format("{} nicht erreichbar: {}", art, antwort.fehler);
        aus.roh = antwort.fehler;
        return aus;
    }
    if (antwort.ausgang == modelle::HttpHolen::Ausgang::zu_gross) {
        aus.ausgang = Gesendet::Ausgang::nicht_erreichbar;
        aus.text = fmt::format("{} nicht erreichbar: Antwort zu groß.", art);
        aus.roh = "Antwort zu groß.";
        return aus;
    }
    if (antwort.status < 200 || antwort.status > 299) {
        aus.ausgang = Gesendet::Ausgang::abgelehnt;
        aus.text = fmt::format("{} antwortet mit {}: {}", art, status_text(antwort.status),
                               fehlerkoerper(antwort.ausgang == modelle::HttpHolen::Ausgang::fertig
                                                 ? antwort.koerper
                                                 : std::string()));
        return aus;
    }
    if (antwort.ausgang != modelle::HttpHolen::Ausgang::fertig) {
        aus.ausgang = Gesendet::Ausgang::nicht_erreichbar;
        aus.text = antwort.fehler;
        return aus;
    }
    antwort.koerper = modelle::utf8_ersetzen(antwort.koerper);
    aus.wert = lib::json_fremd_lesen(antwort.koerper);
    if (aus.wert.is_discarded())
        aus.wert = json{{"text", std::move(antwort.koerper)}};
    return aus;
}

} // namespace intern

JsonOderFehler api_anfrage(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                           const std::string& art, const std::string& methode, const std::string& pfad,
                           const std::optional<Koerper>& koerper) {
    auto gelesen = zugang_holen(zustand, konto_id, art);
    if (auto* fehler = std::get_if<Fehlertext>(&gelesen))
        return *fehler;
    json zugang = std::move(std::get<json>(gelesen));
    if (faellig(art, zugang)) {
        auto neu = zugang_erneuern(zustand, konto_id, art, zugang);
        if (auto* fehler = std::get_if<Fehlertext>(&neu))
            return *fehler;
        zugang = std::move(std::get<json>(neu));
    }
    auto ziel = intern::ziel_adresse(zustand, art, pfad);
    if (auto* fehler = std::get_if<Fehlertext>(&ziel))
        return *fehler;
    const std::string& adresse = std::get<std::string>(ziel);
    for (int versuch = 0;; ++versuch) {
        auto ergebnis = intern::einmal_senden(adresse, art, methode, token_von(zugang), koerper);
        if (ergebnis.ausgang == intern::Gesendet::Ausgang::ok)
            return std::move(ergebnis.wert);
        if (ergebnis.status == 401 && versuch == 0 && art != "github") {
            auto neu = zugang_erneuern(zustand, konto_id, art, zugang);
            if (auto* fehler = std::get_if<Fehlertext>(&neu))
                return *fehler;
            zugang = std::move(std::get<json>(neu));
            continue;
        }
        return Fehlertext{std::move(ergebnis.text)};
    }
}

} // namespace konnektoren
