#include "lib_router.hpp"

#include "anmeldung.hpp"
#include "auslaufen.hpp"
#include "chats.hpp"
#include "ereignisse.hpp"
#include "info.hpp"
#include "konten.hpp"
#include "lib.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <sys/stat.h>

namespace lib {

namespace fs = std::filesystem;

const char* inhaltstyp(const fs::path& datei) {
    static const std::pair<const char*, const char*> typen[] = {
        {".html", "text/html"},        {".htm", "text/html"},
        {".css", "text/css"},          {".js", "text/javascript"},
        {".mjs", "text/javascript"},   {".json", "application/json"},
        {".svg", "image/svg+xml"},     {".png", "image/png"},
        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},         {".webp", "image/webp"},
        {".ico", "image/x-icon"},      {".woff", "font/woff"},
        {".woff2", "font/woff2"},      {".ttf", "font/ttf"},
        {".txt", "text/plain"},        {".webmanifest", "application/manifest+json"},
        {".wasm", "application/wasm"}, {".pdf", "application/pdf"},
        {".xml", "text/xml"},          {".map", "application/json"},
        {".mp3", "audio/mpeg"},        {".mp4", "video/mp4"},
    };
    std::string endung = datei.extension().string();
    std::transform(endung.begin(), endung.end(), endung.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [e, typ] : typen)
        if (endung == e)
            return typ;
    return "application/octet-stream";
}

namespace {

std::string http_datum(time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char puffer[64];
    std::strftime(puffer, sizeof puffer, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return puffer;
}

bool innerhalb(const fs::path& wurzel, const fs::path& pfad) {
    auto w = wurzel.begin(), p = pfad.begin();
    for (; w != wurzel.end(); ++w, ++p) {
        if (w->empty())
            continue;
        if (p == pfad.end() || *w != *p)
            return false;
    }
    return true;
}

} // namespace

std::optional<http::Antwort> datei_antwort(const fs::path& datei, const http::Anfrage& anfrage) {
    struct stat st {};
    if (::stat(datei.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    std::string etag =
        fmt::format("\"{:x}-{:x}{:x}\"", static_cast<uint64_t>(st.st_size),
                    static_cast<uint64_t>(st.st_mtim.tv_sec), static_cast<uint64_t>(st.st_mtim.tv_nsec));
    std::string geaendert = http_datum(st.st_mtim.tv_sec);
    bool unveraendert = false;
    if (const auto* wenn = anfrage.kopf("if-none-match"))
        unveraendert = wenn->find(etag) != std::string::npos || lib::trimmen(*wenn) == "*";
    else if (const auto* seit = anfrage.kopf("if-modified-since"))
        unveraendert = *seit == geaendert;
    if (unveraendert) {
        auto a = http::Antwort::leer(304);
        a.kopfzeilen.emplace_back("etag", etag);
        a.kopfzeilen.emplace_back("last-modified", geaendert);
        return a;
    }
    std::ifstream ein(datei, std::ios::binary);
    if (!ein)
        return std::nullopt;
    http::Antwort a;
    a.koerper.resize(static_cast<size_t>(st.st_size));
    ein.read(a.koerper.data(), static_cast<std::streamsize>(a.koerper.size()));
    a.koerper.resize(static_cast<size_t>(ein.gcount()));
    a.kopfzeilen.emplace_back("content-type", inhaltstyp(datei));
    a.kopfzeilen.emplace_back("etag", etag);
    a.kopfzeilen.emplace_back("last-modified", geaendert);
    return a;
}

std::optional<http::Antwort> statische_datei(const fs::path& ordner, std::string_view praefix,
                                             const http::Anfrage& anfrage) {
    std::string_view pfad = anfrage.pfad;
    pfad.remove_prefix(std::min(praefix.size(), pfad.size()));
    fs::path ziel = ordner;
    bool ordner_gefragt = pfad.empty() || pfad.back() == '/';
    while (!pfad.empty()) {
        size_t ende = pfad.find('/');
        std::string_view roh = pfad.substr(0, ende);
        pfad = ende == std::string_view::npos ? std::string_view() : pfad.substr(ende + 1);
        if (roh.empty())
            continue;
        auto teil = http::prozent_dekodieren(roh);
        // A decoded segment may not climb out or smuggle a separator or a NUL byte.
        if (!teil || *teil == "." || *teil == ".." ||
            teil->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
            return std::nullopt;
        ziel /= *teil;
    }
    std::error_code fehler;
    if (ordner_gefragt || fs::is_directory(ziel, fehler))
        ziel /= "index.html";
    // Links inside the folder may point anywhere; the resolved target must stay inside.
    fs::path echt = fs::weakly_canonical(ziel, fehler);
    if (fehler)
        return std::nullopt;
    fs::path wurzel = fs::weakly_canonical(ordner, fehler);
    if (fehler || !innerhalb(wurzel, echt))
        return std::nullopt;
    return datei_antwort(echt, anfrage);
}

http::Antwort kein_cache(http::Antwort antwort) {
    if (antwort.status >= 200 && antwort.status <= 299 && !antwort.kopf("cache-control"))
        antwort.kopfzeilen.emplace_back("cache-control", "no-cache");
    return antwort;
}

namespace {
bool lesend(const http::Anfrage& anfrage) {
    return anfrage.methode == "GET" || anfrage.methode == "HEAD";
}
} // namespace

http::Router router_bauen(ereignisse::ServerZustand& zustand) {
    http::Router router;
    router.einbinden(info::routen());
    router.einbinden(konten::router());
    router.einbinden(anmeldung::routen());
    router.einbinden(chats::router());
    router.route("GET", "/api/v1/ereignisse", ereignisse::ereignisse_streamen);

    const auto& konfig = zustand.konfig();
    if (konfig.design) {
        fs::path ordner = *konfig.design;
        auto dienst = [ordner](http::Anfrage& anfrage, ereignisse::ServerZustand&) -> http::Antwort {
            if (!lesend(anfrage))
                return http::Antwort::leer(405);
            if (auto a = statische_datei(ordner, "/design-tokens", anfrage))
                return std::move(*a);
            return http::Antwort::leer(404);
        };
        router.route("GET,HEAD,POST,PUT,PATCH,DELETE,OPTIONS", "/design-tokens", dienst);
        router.route("GET,HEAD,POST,PUT,PATCH,DELETE,OPTIONS", "/design-tokens/{*pfad}", dienst);
    }
    if (konfig.oberflaeche) {
        fs::path ordner = *konfig.oberflaeche;
        fs::path index = ordner / "index.html";
        fs::path app_seite = ordner / "app-seite.html";
        auto app = [app_seite](http::Anfrage& anfrage, ereignisse::ServerZustand&) -> http::Antwort {
            if (auto a = datei_antwort(app_seite, anfrage))
                return std::move(*a);
            return http::Antwort::leer(404);
        };
        router.route("GET", "/app", app);
        router.route("GET", "/app/", app);
        router.rueckfall(
            [ordner, index](http::Anfrage& anfrage, ereignisse::ServerZustand&) -> http::Antwort {
                // An API client gets the JSON error form, never the front end's page.
                if (anfrage.pfad == "/api" || anfrage.pfad.rfind("/api/", 0) == 0)
                    throw lib::fehler_nicht_gefunden();
                if (!lesend(anfrage))
                    return http::Antwort::leer(405);
                if (auto a = statische_datei(ordner, "", anfrage))
                    return kein_cache(std::move(*a));
                if (auto a = datei_antwort(index, anfrage))
                    return kein_cache(std::move(*a));
                return http::Antwort::leer(404);
            });
    } else {
        router.rueckfall([](http::Anfrage& anfrage, ereignisse::ServerZustand&) -> http::Antwort {
            if (anfrage.pfad == "/api" || anfrage.pfad.rfind("/api/", 0) == 0)
                throw lib::fehler_nicht_gefunden();
            return http::Antwort::leer(404);
        });
    }

    // Request layers, innermost first; the last one added sees a request first.
    router.schicht(auslaufen::auslauf_schicht);
    return router;
}

} // namespace lib
