// Static files: the web folder, the design tokens and single files, with conditional requests.
#include "http/http.hpp"
#include "lib/lib.hpp"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <sys/stat.h>

namespace http {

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

std::optional<Antwort> datei_antwort(const fs::path& datei, const Anfrage& anfrage) {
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
        auto a = Antwort::leer(304);
        a.kopfzeilen.emplace_back("etag", etag);
        a.kopfzeilen.emplace_back("last-modified", geaendert);
        return a;
    }
    std::ifstream ein(datei, std::ios::binary);
    if (!ein)
        return std::nullopt;
    Antwort a;
    a.koerper.resize(static_cast<size_t>(st.st_size));
    ein.read(a.koerper.data(), static_cast<std::streamsize>(a.koerper.size()));
    a.koerper.resize(static_cast<size_t>(ein.gcount()));
    a.kopfzeilen.emplace_back("content-type", inhaltstyp(datei));
    a.kopfzeilen.emplace_back("etag", etag);
    a.kopfzeilen.emplace_back("last-modified", geaendert);
    return a;
}

std::optional<Antwort> statische_datei(const fs::path& ordner, std::string_view praefix,
                                       const Anfrage& anfrage) {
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

Antwort kein_cache(Antwort antwort) {
    if (antwort.status >= 200 && antwort.status <= 299 && !antwort.kopf("cache-control"))
        antwort.kopfzeilen.emplace_back("cache-control", "no-cache");
    return antwort;
}
} // namespace http
