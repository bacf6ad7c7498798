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

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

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

DateiTeil::~DateiTeil() {
    if (fd >= 0)
        ::close(fd);
}

namespace {

// The one byte range of a "bytes=" header as (first, last) within a file of that size; nothing when
// it cannot be satisfied. A header of another unit is not a range request (whole file).
enum class Bereich { ganz, teil, ausserhalb, mehrere };
Bereich bereich_lesen(std::string_view kopf, uint64_t groesse, uint64_t& von, uint64_t& bis) {
    std::string_view wert = lib::trimmen(kopf);
    constexpr std::string_view EINHEIT = "bytes=";
    if (wert.size() < EINHEIT.size() ||
        !std::equal(EINHEIT.begin(), EINHEIT.end(), wert.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
        return Bereich::ganz;
    wert.remove_prefix(EINHEIT.size());
    if (wert.find(',') != std::string_view::npos)
        return Bereich::mehrere;
    const size_t strich = wert.find('-');
    if (strich == std::string_view::npos)
        return Bereich::ausserhalb;
    const auto anfang_text = lib::trimmen(wert.substr(0, strich));
    const auto ende_text = lib::trimmen(wert.substr(strich + 1));
    if (anfang_text.empty()) {
        // "-n": the last n bytes.
        auto n = lib::dezimal_lesen(ende_text);
        if (!n || *n == 0 || groesse == 0)
            return Bereich::ausserhalb;
        von = groesse - std::min(*n, groesse);
        bis = groesse - 1;
        return Bereich::teil;
    }
    auto a = lib::dezimal_lesen(anfang_text);
    if (!a || *a >= groesse)
        return Bereich::ausserhalb;
    if (ende_text.empty()) {
        von = *a;
        bis = groesse - 1;
        return Bereich::teil;
    }
    auto b = lib::dezimal_lesen(ende_text);
    if (!b || *b < *a)
        return Bereich::ausserhalb;
    von = *a;
    bis = std::min(*b, groesse - 1);
    return Bereich::teil;
}

} // namespace

std::optional<Antwort> datei_strom(const fs::path& datei, const Anfrage& anfrage) {
    auto teil = std::make_shared<DateiTeil>();
    // Without blocking, so that a pipe under the name cannot hold the request before it is refused.
    teil->fd = ::open(datei.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (teil->fd < 0)
        return std::nullopt;
    struct stat st {};
    if (::fstat(teil->fd, &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    const auto groesse = static_cast<uint64_t>(st.st_size);
    Antwort a;
    a.kopfzeilen.emplace_back("content-type", inhaltstyp(datei));
    a.kopfzeilen.emplace_back("accept-ranges", "bytes");
    uint64_t von = 0, bis = 0;
    const std::string* range = anfrage.kopf("range");
    switch (range ? bereich_lesen(*range, groesse, von, bis) : Bereich::ganz) {
    case Bereich::ganz:
        teil->laenge = groesse;
        a.datei = std::move(teil);
        return a;
    case Bereich::teil:
        a.status = 206;
        a.kopfzeilen.emplace_back("content-range", fmt::format("bytes {}-{}/{}", von, bis, groesse));
        teil->anfang = von;
        teil->laenge = bis - von + 1;
        a.datei = std::move(teil);
        return a;
    case Bereich::ausserhalb:
        a.status = 416;
        a.kopfzeilen.emplace_back("content-range", fmt::format("bytes */{}", groesse));
        return a;
    case Bereich::mehrere:
        a.status = 416;
        a.koerper = "Cannot serve multipart range requests";
        return a;
    }
    return std::nullopt;
}

Antwort kein_cache(Antwort antwort) {
    if (antwort.status >= 200 && antwort.status <= 299 && !antwort.kopf("cache-control"))
        antwort.kopfzeilen.emplace_back("cache-control", "no-cache");
    return antwort;
}
} // namespace http
