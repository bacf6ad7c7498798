// The Proxmox VE API of one host or cluster: the access settings, the three requests (machines,
// privileges, status command) and the machines routes of the main user.
#include <cmath>

#include <curl/curl.h>
#include <fmt/format.h>

#include "basis/http_grund.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "maschinen/maschinen.hpp"
#include "verwaltung/verwaltung.hpp"
#include "zugang/zugang.hpp"

namespace maschinen {

namespace {

using json = nlohmann::json;

constexpr long GRENZE_MS = 8000;
constexpr size_t ANTWORT_MAX = 16u << 20;

struct Antwort {
    long status = 0;
    std::string koerper;
    std::string fehler; // transport failure; empty when an answer came
};

size_t sammeln(char* daten, size_t groesse, size_t anzahl, void* ziel) {
    auto* a = static_cast<Antwort*>(ziel);
    const size_t n = groesse * anzahl;
    if (a->koerper.size() + n > ANTWORT_MAX)
        return 0;
    a->koerper.append(daten, n);
    return n;
}

Antwort senden(const ProxmoxZugang& z, const std::string& pfad, bool post) {
    Antwort a;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> e(curl_easy_init(), curl_easy_cleanup);
    if (!e) {
        a.fehler = "kein HTTP-Client";
        return a;
    }
    const std::string url = z.url + pfad;
    const std::string kopf_text = "Authorization: PVEAPIToken=" + z.token;
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> kopf(
        curl_slist_append(nullptr, kopf_text.c_str()), curl_slist_free_all);
    char fehler[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(e.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(e.get(), CURLOPT_HTTPHEADER, kopf.get());
    curl_easy_setopt(e.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e.get(), CURLOPT_TIMEOUT_MS, GRENZE_MS);
    curl_easy_setopt(e.get(), CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e.get(), CURLOPT_SSL_VERIFYHOST, 2L);
    if (z.ca_datei)
        curl_easy_setopt(e.get(), CURLOPT_CAINFO, z.ca_datei->c_str());
    curl_easy_setopt(e.get(), CURLOPT_ERRORBUFFER, fehler);
    curl_easy_setopt(e.get(), CURLOPT_WRITEFUNCTION, sammeln);
    curl_easy_setopt(e.get(), CURLOPT_WRITEDATA, &a);
    if (post) {
        curl_easy_setopt(e.get(), CURLOPT_POST, 1L);
        curl_easy_setopt(e.get(), CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(e.get(), CURLOPT_POSTFIELDSIZE, 0L);
    }
    const CURLcode r = curl_easy_perform(e.get());
    if (r != CURLE_OK) {
        a.fehler = fehler[0] ? fehler : curl_easy_strerror(r);
        return a;
    }
    curl_easy_getinfo(e.get(), CURLINFO_RESPONSE_CODE, &a.status);
    return a;
}

std::string grund_text(long status) {
    return basis::http_grund(status);
}

lib::Fehler verboten() {
    return lib::fehler_verboten();
}

sitzung::Angemeldet hauptnutzer(const sitzung::Angemeldet& wer) {
    if (!wer.konto.hauptnutzer)
        throw verboten();
    return wer;
}

const json& pflicht(const json& koerper, const char* name) {
    if (!koerper.is_object() || !koerper.contains(name))
        throw lib::TextFehler(422, fmt::format("Ungültiger JSON-Inhalt: „{}“ fehlt.", name));
    return koerper.at(name);
}

std::string pflicht_text(const json& koerper, const char* name) {
    const json& w = pflicht(koerper, name);
    if (!w.is_string())
        throw lib::TextFehler(422, fmt::format("Ungültiger JSON-Inhalt: „{}“: Text erwartet.", name));
    return w.get<std::string>();
}

http::Antwort zugang_setzen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const json koerper = http::json_koerper(anfrage);
    const std::string url_roh = pflicht_text(koerper, "url");
    auto optional_text = [&](const char* name) -> std::optional<std::string> {
        auto it = koerper.find(name);
        if (it == koerper.end() || it->is_null())
            return std::nullopt;
        if (!it->is_string())
            throw lib::TextFehler(422, fmt::format("Ungültiger JSON-Inhalt: „{}“: Text erwartet.", name));
        return it->get<std::string>();
    };
    const auto token = optional_text("token");
    const auto bekannt = optional_text("bekannt");
    hauptnutzer(wer);
    const std::string url = lib::trimmen_unicode(url_roh);
    if (!adresse_erlaubt(url))
        throw lib::fehler_ungueltig("url_ungueltig", "Adresse muss mit https:// beginnen.");
    auto db = zustand.db();
    db::einstellung_setzen(db.verbindung(), "maschinen.proxmox_url", url);
    if (token && !lib::trimmen_unicode(*token).empty())
        db::einstellung_setzen(db.verbindung(), "maschinen.proxmox_token",
                               geheim::versiegeln(*zustand.schluessel, lib::trimmen_unicode(*token)));
    if (bekannt)
        db::einstellung_setzen(db.verbindung(), "maschinen.bekannt", lib::trimmen_unicode(*bekannt));
    verwaltung::protokollieren(db.verbindung(), wer.konto.id, wer.konto.email, "maschinen.zugang", url,
                               std::nullopt);
    return http::Antwort::json(json{{"ok", true}});
}

http::Antwort steuern_setzen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const json koerper = http::json_koerper(anfrage);
    const json& an = pflicht(koerper, "an");
    if (!an.is_boolean())
        throw lib::TextFehler(422, "Ungültiger JSON-Inhalt: „an“: Wahrheitswert erwartet.");
    hauptnutzer(wer);
    auto db = zustand.db();
    const char* wert = an.get<bool>() ? "an" : "aus";
    db::einstellung_setzen(db.verbindung(), "maschinen.steuern", wert);
    verwaltung::protokollieren(db.verbindung(), wer.konto.id, wer.konto.email, "maschinen.steuern", wert,
                               std::nullopt);
    return http::Antwort::json(json{{"an", an.get<bool>()}, {"ok", true}});
}

http::Antwort liste(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    hauptnutzer(sitzung::sitzung_pruefen(anfrage, zustand));
    auto zugang = zugang_lesen(zustand);
    if (!zugang)
        return http::Antwort::json(json{{"eingerichtet", false},
                                        {"maschinen", json::array()},
                                        {"schreibrecht", false},
                                        {"steuern", false},
                                        {"steuern_an", steuern_an(zustand)}});
    auto maschinen = maschinen_holen(*zugang);
    const bool schreibrecht = schreibrecht_pruefen(*zugang);
    const bool an = steuern_an(zustand);
    return http::Antwort::json(json{{"eingerichtet", true},
                                    {"maschinen", maschinen},
                                    {"schreibrecht", schreibrecht},
                                    {"steuern", an && schreibrecht},
                                    {"steuern_an", an}});
}

http::Antwort schalten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand, const char* wort,
                       const std::string& befehl) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const json koerper = http::json_koerper(anfrage);
    const std::string ort = pflicht_text(koerper, "ort"), art = pflicht_text(koerper, "art"),
                      bestaetigung = pflicht_text(koerper, "bestaetigung");
    const json& id_wert = pflicht(koerper, "id");
    if (!id_wert.is_number_unsigned() && !(id_wert.is_number_integer() && id_wert.get<int64_t>() >= 0))
        throw lib::TextFehler(422, "Ungültiger JSON-Inhalt: „id“: ganze Zahl ab 0 erwartet.");
    const uint64_t id = id_wert.get<uint64_t>();
    hauptnutzer(wer);
    if (bestaetigung != wort)
        throw lib::fehler_ungueltig("bestaetigung_fehlt", "Nur mit Bestätigung des Owners.");
    bool ort_gut = true;
    for (char c : ort)
        ort_gut = ort_gut && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                              c == '-' || c == '_');
    if ((art != "lxc" && art != "qemu") || !ort_gut)
        throw lib::fehler_ungueltig("maschine_ungueltig", "Unbekannte Maschine.");
    auto zugang = zugang_lesen(zustand);
    if (!zugang)
        throw lib::fehler_ungueltig("maschinen_ohne_zugang", "Proxmox-Zugang ist nicht eingerichtet.");
    if (!steuern_an(zustand))
        throw lib::fehler_ungueltig("steuern_aus",
                                    "Stoppen/Starten ist in den Einstellungen aus (nur Anzeige).");
    if (!schreibrecht_pruefen(*zugang))
        throw lib::fehler_ungueltig("nur_lesen", "Der Proxmox-Token darf nur lesen.");
    const std::string ziel = fmt::format("{}/{}/{}", ort, art, id);
    const bool ok = status_senden(*zugang, ort, art, id, befehl);
    {
        auto db = zustand.db();
        const std::string aktion = befehl == "start" ? "maschinen.start" : "maschinen.stopp";
        verwaltung::protokollieren(db.verbindung(), wer.konto.id, wer.konto.email,
                                   ok ? aktion : aktion + "_fehler", ziel, std::nullopt);
    }
    if (!ok)
        throw lib::fehler_ungueltig("maschinen_antwort", "Proxmox hat abgelehnt oder ist nicht erreichbar.");
    return http::Antwort::json(json{{"ok", true}, {"ziel", ziel}});
}

} // namespace

bool adresse_erlaubt(std::string_view url) {
    if (url.empty() || url.starts_with("https://"))
        return true;
    if (!url.starts_with("http://"))
        return false;
    // Plain http only to this machine: a token must not cross a network unencrypted.
    std::string_view rest = url.substr(7);
    const size_t ende = rest.find_first_of("/?#");
    std::string_view host = rest.substr(0, ende);
    if (host.find('@') != std::string_view::npos)
        return false;
    if (host.starts_with("[")) {
        const size_t zu = host.find(']');
        return zu != std::string_view::npos && host.substr(1, zu - 1) == "::1" &&
               (zu + 1 == host.size() || host[zu + 1] == ':');
    }
    host = host.substr(0, host.find(':'));
    if (host == "localhost")
        return true;
    // 127.0.0.0/8 in dotted form.
    int teile = 0;
    bool gut = host.starts_with("127.");
    for (size_t a = 0; gut && a <= host.size();) {
        const size_t e = std::min(host.find('.', a), host.size());
        const std::string_view teil = host.substr(a, e - a);
        gut = !teil.empty() && teil.size() <= 3 &&
              teil.find_first_not_of("0123456789") == std::string_view::npos &&
              std::stoi(std::string(teil)) <= 255;
        ++teile;
        a = e + 1;
    }
    return gut && teile == 4;
}

std::optional<ProxmoxZugang> zugang_lesen(ereignisse::ServerZustand& zustand) {
    auto db = zustand.db();
    auto lesen = [&](const char* schluessel) { return db::einstellung_lesen(db.verbindung(), schluessel); };
    const auto url = lesen("maschinen.proxmox_url");
    if (!url || lib::trimmen_unicode(*url).empty())
        return std::nullopt;
    const auto versiegelt = lesen("maschinen.proxmox_token");
    if (!versiegelt)
        return std::nullopt;
    auto token = geheim::oeffnen(*zustand.schluessel, *versiegelt);
    if (!token)
        return std::nullopt;
    ProxmoxZugang z;
    z.url = *url;
    while (!z.url.empty() && z.url.back() == '/')
        z.url.pop_back();
    z.token = std::move(*token);
    const std::string liste = lesen("maschinen.bekannt").value_or("");
    for (size_t a = 0; a <= liste.size();) {
        const size_t e = std::min(liste.find(',', a), liste.size());
        std::string eintrag =
            lib::klein_unicode(lib::trimmen_unicode(std::string_view(liste).substr(a, e - a)));
        if (!eintrag.empty())
            z.bekannt.push_back(std::move(eintrag));
        a = e + 1;
    }
    if (auto ca = lesen("maschinen.proxmox_ca"); ca && !lib::trimmen_unicode(*ca).empty())
        z.ca_datei = lib::trimmen_unicode(*ca);
    return z;
}

bool steuern_an(ereignisse::ServerZustand& zustand) {
    auto db = zustand.db();
    return db::einstellung_lesen(db.verbindung(), "maschinen.steuern") == std::optional<std::string>("an");
}

json maschine_aus_ressource(const json& e, const std::vector<std::string>& bekannt) {
    auto wert = [&](const char* name) -> json {
        if (!e.is_object())
            return nullptr;
        auto it = e.find(name);
        return it == e.end() ? json(nullptr) : *it;
    };
    const json name_wert = wert("name");
    const std::string name = name_wert.is_string() ? name_wert.get<std::string>() : std::string();
    bool waise = false;
    if (!bekannt.empty()) {
        const std::string klein = lib::klein_unicode(name);
        waise = true;
        for (const auto& praefix : bekannt)
            if (klein.starts_with(praefix))
                waise = false;
    }
    json cpu = nullptr;
    if (const json c = wert("cpu"); c.is_number()) {
        const double x = std::round(c.get<double>() * 1000.0) / 10.0;
        if (std::isfinite(x))
            cpu = x;
    }
    return json{{"art", wert("type")},    {"cpu", cpu},
                {"cpus", wert("maxcpu")}, {"id", wert("vmid")},
                {"name", name},           {"ort", wert("node")},
                {"ram", wert("mem")},     {"ram_max", wert("maxmem")},
                {"waise", waise},         {"zustand", wert("status")}};
}

std::vector<json> maschinen_holen(const ProxmoxZugang& z) {
    Antwort a = senden(z, "/api2/json/cluster/resources?type=vm", false);
    if (!a.fehler.empty())
        throw lib::fehler_ungueltig("maschinen_netz", fmt::format("Proxmox nicht erreichbar: {}", a.fehler));
    if (a.status < 200 || a.status > 299) {
        const std::string grund = grund_text(a.status);
        throw lib::fehler_ungueltig("maschinen_antwort", fmt::format("Proxmox antwortet {}{}", a.status,
                                                                     grund.empty() ? "" : " " + grund));
    }
    json antwort;
    try {
        antwort = json::parse(a.koerper);
    } catch (const json::parse_error& f) {
        throw lib::fehler_ungueltig("maschinen_antwort", f.what());
    }
    std::vector<json> liste;
    if (antwort.is_object())
        if (auto it = antwort.find("data"); it != antwort.end() && it->is_array())
            for (const auto& eintrag : *it)
                liste.push_back(maschine_aus_ressource(eintrag, z.bekannt));
    return liste;
}

bool schreibrecht_pruefen(const ProxmoxZugang& z) {
    Antwort a = senden(z, "/api2/json/access/permissions", false);
    if (!a.fehler.empty() || a.status < 200 || a.status > 299)
        return false;
    const json antwort = json::parse(a.koerper, nullptr, false);
    if (!antwort.is_object())
        return false;
    auto daten = antwort.find("data");
    if (daten == antwort.end() || !daten->is_object())
        return false;
    for (const auto& [pfad, rechte] : daten->items()) {
        if (!rechte.is_object())
            continue;
        auto r = rechte.find("VM.PowerMgmt");
        if (r != rechte.end() &&
            ((r->is_number_integer() && r->get<int64_t>() == 1) || (r->is_boolean() && r->get<bool>())))
            return true;
    }
    return false;
}

bool status_senden(const ProxmoxZugang& z, const std::string& ort, const std::string& art, uint64_t id,
                   const std::string& befehl) {
    Antwort a = senden(z, fmt::format("/api2/json/nodes/{}/{}/{}/status/{}", ort, art, id, befehl), true);
    return a.fehler.empty() && a.status >= 200 && a.status <= 299;
}

http::Router router() {
    http::Router r;
    const http::RoutenOptionen blockierend{.blockierend = true};
    r.route("GET", "/api/v1/verwaltung/maschinen", liste, blockierend);
    r.route("PUT", "/api/v1/verwaltung/maschinen/zugang", zugang_setzen);
    r.route("PUT", "/api/v1/verwaltung/maschinen/steuern", steuern_setzen);
    r.route(
        "POST", "/api/v1/verwaltung/maschinen/start",
        [](http::Anfrage& a, ereignisse::ServerZustand& z) { return schalten(a, z, "START", "start"); },
        blockierend);
    r.route(
        "POST", "/api/v1/verwaltung/maschinen/stopp",
        [](http::Anfrage& a, ereignisse::ServerZustand& z) { return schalten(a, z, "STOPP", "shutdown"); },
        blockierend);
    return r;
}

} // namespace maschinen
