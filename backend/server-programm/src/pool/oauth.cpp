// Renewal of OAuth access tokens of provider subscriptions.
#include "pool/oauth.hpp"
#include "basis/http_grund.hpp"

#include "db/db.hpp"
#include "lib/lib.hpp"
#include "modelle/modelle.hpp"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <unordered_set>

namespace oauth {

namespace {

constexpr const char* XAI_TOKEN = "https://auth.x.ai/oauth2/token";
// The client id this system signs in under; the installation sets the id registered with the
// provider in "oauth.xai.client" (this default is only a well-formed stand-in).
constexpr const char* XAI_CLIENT_ID = "b1a00492-073a-47ea-816f-4c329264a828";
constexpr int64_t MARGE_MS = 120000;
constexpr size_t ANTWORT_MAX = 1024 * 1024;

// Subscriptions whose renewal is under way; a second caller waits until it is done.
struct Erneuerungen {
    std::mutex mutex;
    std::condition_variable fertig;
    std::unordered_set<std::string> laufend;
};

Erneuerungen& erneuerungen() {
    static Erneuerungen e;
    return e;
}

const char* grund_text(long status) {
    const char* grund = basis::http_grund(status);
    return *grund ? grund : "<unknown status code>";
}

std::optional<nlohmann::json> gespeichert_lesen(const ereignisse::ServerZustand& zustand,
                                                const std::string& abo_id) {
    std::optional<std::string> versiegelt;
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT zugang FROM abos WHERE id=?1");
        s.bind(1, abo_id);
        if (s.executeStep())
            versiegelt = db::optional_text(s.getColumn(0));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!versiegelt)
        return std::nullopt;
    auto offen = geheim::oeffnen(*zustand.schluessel, *versiegelt);
    if (!offen)
        return std::nullopt;
    auto wert = nlohmann::json::parse(*offen, nullptr, false);
    if (!wert.is_object())
        return std::nullopt;
    return wert;
}

int64_t ganzzahl(const nlohmann::json& objekt, const char* name, int64_t sonst) {
    auto it = objekt.find(name);
    if (it == objekt.end())
        return sonst;
    if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX))
        return it->get<int64_t>();
    return sonst;
}

bool text_nicht_leer(const nlohmann::json& objekt, const char* name) {
    auto it = objekt.find(name);
    return it != objekt.end() && it->is_string() && !lib::trimmen_unicode(it->get<std::string>()).empty();
}

std::string form_wert(std::string_view text) {
    std::string aus;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
            aus += static_cast<char>(c);
        else
            aus += fmt::format("%{:02X}", c);
    }
    return aus;
}

Erneuert pruefen_oder_erneuern(const ereignisse::ServerZustand& zustand, const std::string& abo_id,
                               const Endpunkt& endpunkt) {
    auto zugang = gespeichert_lesen(zustand, abo_id);
    if (!zugang || !zugang->contains("refresh_token"))
        return KeinToken{};
    int64_t jetzt = lib::jetzt_ms();
    int64_t ablauf = ganzzahl(*zugang, "ablauf_ms", 0);
    if (ablauf > jetzt + MARGE_MS) {
        auto it = zugang->find("access_token");
        if (it != zugang->end() && it->is_string())
            return Token{it->get<std::string>()};
        return KeinToken{};
    }
    if (!adresse_erlaubt(endpunkt.adresse))
        return Fehlschlag{
            fmt::format("Anmeldung beim Anbieter nicht erreichbar: {}", "Adresse ohne https abgelehnt")};
    auto rt = zugang->find("refresh_token");
    std::string refresh = rt->is_string() ? rt->get<std::string>() : "";
    modelle::HttpAnfrage anfrage;
    anfrage.methode = "POST";
    anfrage.url = endpunkt.adresse;
    anfrage.kopf = {{"Content-Type", "application/x-www-form-urlencoded"}};
    anfrage.koerper = "grant_type=refresh_token&refresh_token=" + form_wert(refresh) +
                      "&client_id=" + form_wert(endpunkt.client_id);
    auto antwort = modelle::http_holen(anfrage, std::chrono::seconds(20), ANTWORT_MAX);
    if (antwort.ausgang == modelle::HttpHolen::Ausgang::netz_fehler || antwort.status == 0)
        return Fehlschlag{fmt::format("Anmeldung beim Anbieter nicht erreichbar: {}", antwort.fehler)};
    nlohmann::json koerper = antwort.ausgang == modelle::HttpHolen::Ausgang::fertig
                                 ? lib::json_fremd_lesen(antwort.koerper)
                                 : nlohmann::json();
    if (koerper.is_discarded())
        koerper = nullptr;
    bool angenommen = antwort.status >= 200 && antwort.status <= 299 && koerper.is_object() &&
                      text_nicht_leer(koerper, "access_token");
    if (!angenommen) {
        std::string fehler = "unbekannt";
        if (koerper.is_object() && koerper.contains("error") && koerper["error"].is_string())
            fehler = koerper["error"].get<std::string>();
        return Fehlschlag{fmt::format("Erneuern abgelehnt ({} {}, {}). Bitte das Abo neu anmelden.",
                                      antwort.status, grund_text(antwort.status), fehler)};
    }
    (*zugang)["access_token"] = koerper["access_token"];
    if (text_nicht_leer(koerper, "refresh_token"))
        (*zugang)["refresh_token"] = koerper["refresh_token"];
    if (koerper.contains("id_token") && koerper["id_token"].is_string())
        (*zugang)["id_token"] = koerper["id_token"];
    int64_t laufzeit = ganzzahl(koerper, "expires_in", 3600);
    (*zugang)["ablauf_ms"] = jetzt + laufzeit * 1000;
    if (auto fehler = zugang_speichern(zustand, abo_id, *zugang))
        return Fehlschlag{*fehler};
    return Token{koerper["access_token"].get<std::string>()};
}

} // namespace

const char* status_grund(long status) {
    return grund_text(status);
}

bool adresse_erlaubt(const std::string& adresse) {
    std::string klein = lib::klein_unicode(adresse);
    if (klein.rfind("https://", 0) == 0)
        return true;
    for (const char* lokal : {"http://127.0.0.1:", "http://127.0.0.1/",
                              "http://localhost:", "http://localhost/", "http://[::1]:", "http://[::1]/"})
        if (klein.rfind(lokal, 0) == 0)
            return true;
    return false;
}

std::optional<Endpunkt> token_endpunkt(const ereignisse::ServerZustand& zustand,
                                       const std::string& anbieter) {
    if (anbieter != "xai")
        return std::nullopt;
    std::optional<std::string> einstellung, client;
    try {
        auto db = zustand.db();
        einstellung = db::einstellung_lesen(db.verbindung(), "oauth.xai.token");
        client = db::einstellung_lesen(db.verbindung(), "oauth.xai.client");
    } catch (const std::exception&) {
    }
    return Endpunkt{einstellung.value_or(XAI_TOKEN), client.value_or(XAI_CLIENT_ID)};
}

Erneuert zugang_erneuern(const ereignisse::ServerZustand& zustand, const std::string& abo_id,
                         const std::string& anbieter) {
    auto endpunkt = token_endpunkt(zustand, anbieter);
    if (!endpunkt)
        return KeinToken{};
    auto& e = erneuerungen();
    {
        std::unique_lock sperre(e.mutex);
        e.fertig.wait(sperre, [&] { return !e.laufend.count(abo_id); });
        e.laufend.insert(abo_id);
    }
    Erneuert ergebnis;
    try {
        // A caller that waited reads what the other one stored and renews only when that is
        // still not good: its own refresh token may already be spent.
        ergebnis = pruefen_oder_erneuern(zustand, abo_id, *endpunkt);
    } catch (...) {
        std::lock_guard sperre(e.mutex);
        e.laufend.erase(abo_id);
        e.fertig.notify_all();
        throw;
    }
    {
        std::lock_guard sperre(e.mutex);
        e.laufend.erase(abo_id);
    }
    e.fertig.notify_all();
    return ergebnis;
}

std::optional<modelle::ModellFehler> zugang_fuer_anfrage(const ereignisse::ServerZustand& zustand,
                                                         modelle::ModellZugang& zugang,
                                                         const std::optional<std::string>& abo_id) {
    if (!abo_id)
        return std::nullopt;
    auto erneuert = zugang_erneuern(zustand, *abo_id, zugang.anbieter);
    if (auto* token = std::get_if<Token>(&erneuert))
        zugang.schluessel = std::move(token->wert);
    else if (auto* fehlschlag = std::get_if<Fehlschlag>(&erneuert))
        return modelle::ModellFehler{"zugang_ungueltig", std::move(fehlschlag->text)};
    return std::nullopt;
}

std::optional<std::string> zugang_speichern(const ereignisse::ServerZustand& zustand,
                                            const std::string& abo_id, const nlohmann::json& zugang) {
    if (!zugang.is_object() || !text_nicht_leer(zugang, "access_token") ||
        !text_nicht_leer(zugang, "refresh_token"))
        return "Zugang unvollständig (leerer Token) – nicht gespeichert.";
    std::string versiegelt = geheim::versiegeln(*zustand.schluessel, zugang.dump());
    try {
        auto db = zustand.db();
        auto& s = db.sql("UPDATE abos SET zugang=?1, geaendert_at=?2 WHERE id=?3");
        s.bind(1, versiegelt);
        s.bind(2, lib::jetzt_text());
        s.bind(3, abo_id);
        s.exec();
    } catch (const std::exception& e) {
        return fmt::format("Neuen Zugang speichern: {}", e.what());
    }
    return std::nullopt;
}

void zugang_abgleichen(const ereignisse::ServerZustand& zustand, const std::string& abo_id,
                       const std::string& ordner, const std::optional<std::string>& start_zugang) {
    const auto inhalt = lib::datei_lesen(std::filesystem::path(ordner) / ".credentials.json");
    if (!inhalt)
        return;
    auto wert = nlohmann::json::parse(*inhalt, nullptr, false);
    if (!wert.is_object() || !wert.contains("claudeAiOauth") || !wert["claudeAiOauth"].is_object())
        return;
    const auto& datei_zugang = wert["claudeAiOauth"];
    auto zugriff = datei_zugang.find("accessToken");
    auto erneuerung = datei_zugang.find("refreshToken");
    if (zugriff == datei_zugang.end() || !zugriff->is_string() || erneuerung == datei_zugang.end() ||
        !erneuerung->is_string())
        return;
    auto gespeichert = gespeichert_lesen(zustand, abo_id);
    if (!gespeichert)
        return;
    // Signed in anew while the run went on: the newer sign-in wins over what the program renewed.
    auto start = nlohmann::json::parse(start_zugang.value_or(""), nullptr, false);
    auto start_erneuerung =
        start.is_object() ? start.value("refresh_token", nlohmann::json()) : nlohmann::json();
    if (gespeichert->value("refresh_token", nlohmann::json()) != start_erneuerung)
        return;
    if (gespeichert->value("access_token", nlohmann::json()) == *zugriff &&
        gespeichert->value("refresh_token", nlohmann::json()) == *erneuerung)
        return;
    (*gespeichert)["access_token"] = *zugriff;
    (*gespeichert)["refresh_token"] = *erneuerung;
    if (auto ablauf = datei_zugang.find("expiresAt");
        ablauf != datei_zugang.end() && ablauf->is_number_integer())
        (*gespeichert)["ablauf_ms"] = *ablauf;
    if (auto fehler = zugang_speichern(zustand, abo_id, *gespeichert)) {
        const std::string zeile = fmt::format("claude-zugang zurueckschreiben: {}\n", *fehler);
        std::fputs(zeile.c_str(), stderr);
    }
}

} // namespace oauth
