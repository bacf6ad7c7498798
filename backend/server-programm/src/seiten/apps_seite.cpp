// /apps: the public download page of the apps, rendered from the filed release records, with a
// QR code of its own address for opening it on a phone; /mobile leads there.
#include "seiten/seiten.hpp"

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "updates/updates.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace apps_seite {

namespace fs = std::filesystem;

namespace {

constexpr const char* OEFFENTLICHE_ADRESSE = "https://cloud.zelta-os.de";
constexpr const char* TESTFLIGHT_STORE = "https://apps.apple.com/app/testflight/id899247664";

constexpr const char* KOPF =
    R"(<!doctype html>
<html lang="de">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1, viewport-fit=cover">
<title>Zelta OS – Apps</title>
<link rel="icon" href="/bilder/logo.svg" type="image/svg+xml">
<link rel="stylesheet" href="/design-tokens/tokens.css">
<link rel="stylesheet" href="/app-seite.css">
<script>try{document.documentElement.setAttribute("data-theme",localStorage.getItem("zelta.thema")==="hell"?"hell":"dunkel")}catch(e){}</script>
</head>
<body data-geraet="andere">
<header class="kopf"><a class="marke" href="/"><img src="/bilder/logo.svg" width="24" height="24" alt="">Zelta OS</a><a class="zurueck" href="/">Zum Web-OS</a></header>
<main class="inhalt">
<h1>Zelta OS laden</h1>
<p class="unter">Apps für alle Geräte. Ohne Anmeldung.</p>
<section class="karte" id="fuer-dich" data-fuer-dich hidden><h2>Für dieses Gerät</h2><div class="gross" data-fuer-dich-inhalt></div></section>
<section class="karte qr-karte" data-qr-karte><h2>Auf dem Handy öffnen</h2><p class="leise">Mit der Handy-Kamera scannen, dann kommt die passende App.</p>)";

constexpr const char* SKRIPT = R"(<script>
(function(){
var ua=navigator.userAgent||"";
var pf=(navigator.userAgentData&&navigator.userAgentData.platform)||navigator.platform||"";
var art="andere";
if(/android/i.test(ua))art="android";
else if(/iPhone|iPad|iPod/.test(ua)||(/Mac/.test(pf)&&navigator.maxTouchPoints>1))art="ios";
else if(/Win/i.test(pf+ua))art="windows";
else if(/Mac/i.test(pf+ua))art="mac";
document.body.setAttribute("data-geraet",art);
var karte=document.querySelector('#andere .karten-liste [data-karte="'+art+'"]');
var ziel=document.querySelector("[data-fuer-dich]");
if(karte&&ziel){ziel.querySelector("[data-fuer-dich-inhalt]").appendChild(karte.cloneNode(true));ziel.hidden=false;}
})();
</script>
)";

std::optional<std::string> host_basis(const http::Anfrage& anfrage) {
    const std::string* host = anfrage.kopf("host");
    if (host == nullptr || !lib::sichtbar(*host) || host->starts_with("127.") ||
        host->starts_with("localhost"))
        return std::nullopt;
    return "https://" + *host;
}

} // namespace

std::string groesse_text(uint64_t bytes) {
    std::string text = fmt::format("{:.1f} MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    for (char& c : text)
        if (c == '.')
            c = ',';
    return text;
}

std::string karte(std::string_view kennung, std::string_view titel, std::string_view knopf,
                  std::string_view adresse, std::string_view datei, std::string_view zeile,
                  const std::optional<std::string>& hinweis) {
    std::string hinweis_html = hinweis ? R"(<p class="hinweis" data-hinweis>)" + *hinweis + "</p>" : "";
    return fmt::format(
        R"(<div class="paket karte-app" data-karte="{}"><div class="paket-text"><div class="paket-name">{}</div>)"
        R"(<div class="paket-zeile" data-version>{}</div>{}</div><a class="knopf" data-laden href="{}" )"
        R"(download="{}">{}</a></div>)",
        kennung, lib::html_maskieren(titel), lib::html_maskieren(zeile), hinweis_html,
        lib::html_maskieren(adresse), lib::html_maskieren(datei), lib::html_maskieren(knopf));
}

std::string karte_leer(std::string_view kennung, std::string_view titel, std::string_view meldung) {
    return fmt::format(
        R"(<div class="paket karte-app" data-karte="{}"><div class="paket-text"><div class="paket-name">{}</div>)"
        R"(<div class="paket-zeile" data-leer>{}</div></div></div>)",
        kennung, lib::html_maskieren(titel), lib::html_maskieren(meldung));
}

std::string paket_karte(const std::optional<fs::path>& ordner, std::string_view kennung,
                        std::string_view titel, std::string_view knopf,
                        const std::optional<std::string>& hinweis,
                        std::optional<std::string_view> feste_adresse) {
    std::optional<nlohmann::json> satz;
    if (ordner)
        satz = updates::json_lesen(*ordner, kennung, "aktuell");
    if (!satz || !satz->is_object() || !satz->contains("version") || !(*satz)["version"].is_string() ||
        !satz->contains("datei") || !(*satz)["datei"].is_string())
        return karte_leer(kennung, titel, "Noch keine Fassung veröffentlicht.");
    const std::string version = (*satz)["version"].get<std::string>();
    const std::string datei = (*satz)["datei"].get<std::string>();
    const std::string adresse = feste_adresse
                                    ? std::string(*feste_adresse)
                                    : fmt::format("/api/v1/updates/{}/{}/{}", kennung, version, datei);
    std::string zeile = "Version " + version;
    if (auto at = satz->find("at"); at != satz->end() && at->is_string() && !at->get<std::string>().empty())
        zeile += " · " + lib::zeichen_anfang(at->get<std::string>(), 10);
    std::optional<uint64_t> groesse;
    std::error_code fehler;
    auto laenge = fs::file_size(*ordner / std::string(kennung) / version / datei, fehler);
    if (!fehler)
        groesse = laenge;
    else if (auto g = satz->find("groesse"); g != satz->end() && g->is_number_unsigned())
        groesse = g->get<uint64_t>();
    if (groesse)
        zeile += " · " + groesse_text(*groesse);
    return karte(kennung, titel, knopf, adresse, datei, zeile, hinweis);
}

http::Antwort seite(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto& konfig = zustand.konfig();
    std::string karten;
    karten += paket_karte(konfig.updates, "windows", "Zelta OS für Windows", "Zelta OS für Windows laden",
                          std::nullopt, "/api/v1/app/windows/setup.exe");
    karten += paket_karte(konfig.updates, "mac", "Zelta OS für macOS", "Zelta OS für macOS laden",
                          std::nullopt, std::nullopt);
    karten +=
        paket_karte(konfig.updates, "android", "Zelta OS für Android", "Zelta OS für Android laden",
                    "Nach dem Laden die Datei öffnen. Fragt Android nach „Unbekannte Apps“, erlaube es für "
                    "den Browser (Einstellungen → Apps → Spezieller App-Zugriff → Unbekannte Apps "
                    "installieren) und tippe auf „Installieren“.",
                    std::nullopt);
    std::optional<std::string> testflight;
    try {
        auto db = zustand.db();
        testflight = db::einstellung_lesen(db.verbindung(), "testflight.url");
    } catch (const std::exception&) {
        testflight.reset(); // an unreadable setting counts as absent
    }
    if (testflight && testflight->starts_with("https://")) {
        karten += karte("ios", "Zelta OS für iPhone und iPad", "iPhone: über TestFlight", *testflight, "",
                        "Installation über die App TestFlight",
                        fmt::format(R"(Noch keine TestFlight? <a href="{}">TestFlight im App Store</a>)",
                                    TESTFLIGHT_STORE));
    } else {
        karten += fmt::format(
            R"(<div class="paket karte-app" data-karte="ios"><div class="paket-text"><div class="paket-name">Zelta OS für iPhone und iPad</div>)"
            R"(<div class="paket-zeile" data-ios-text>Einladung per Mail → App TestFlight öffnen</div><p class="hinweis" data-hinweis>)"
            R"(<a class="knopf zweit" data-testflight href="{}">TestFlight im App Store</a></p></div></div>)",
            TESTFLIGHT_STORE);
    }

    std::string basis;
    if (auto host = host_basis(anfrage))
        basis = *host;
    else if (konfig.eigene_adresse)
        basis = *konfig.eigene_adresse;
    else
        basis = OEFFENTLICHE_ADRESSE;
    while (!basis.empty() && basis.back() == '/')
        basis.pop_back();

    std::string html = KOPF;
    html += qr::svg(basis + "/apps");
    html += "</section>\n<section class=\"karte\" id=\"andere\"><h2>Andere Geräte</h2><div "
            "class=\"karten-liste\">";
    html += karten;
    html += "</div></section>\n</main>\n";
    html += SKRIPT;
    html += "</body>\n</html>\n";
    http::Antwort antwort = http::Antwort::text(200, std::move(html));
    antwort.kopfzeilen.clear();
    antwort.kopf_setzen("content-type", "text/html; charset=utf-8");
    antwort.kopf_setzen("cache-control", "no-cache");
    return antwort;
}

http::Antwort mobile_umleiten(http::Anfrage&, ereignisse::ServerZustand&) {
    http::Antwort antwort = http::Antwort::leer(307);
    antwort.kopf_setzen("location", "/apps");
    return antwort;
}

http::Router routen() {
    http::Router r;
    // Reads files and hashes nothing big, but the release records lie on disk.
    r.route("GET", "/apps", seite, {.blockierend = true});
    r.route("GET", "/apps/", seite, {.blockierend = true});
    r.route("GET", "/mobile", mobile_umleiten);
    r.route("GET", "/mobile/", mobile_umleiten);
    return r;
}

} // namespace apps_seite
