// /sw.js: the web folder's service worker with its version line rewritten from the content of
// the three main front-end files, so that a changed front end replaces the cached one.
#include "seiten/seiten.hpp"

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"

namespace lib {

namespace fs = std::filesystem;

namespace {

// Length of the longest start of an ill-formed sequence that could still have become a valid
// one; it is replaced by one U+FFFD, as decoders that replace maximal subparts do.
size_t kaputte_folge(std::string_view rest) {
    const auto b0 = static_cast<unsigned char>(rest[0]);
    int laenge = 0;
    unsigned char min = 0x80, max = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF)
        laenge = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        laenge = 3;
        if (b0 == 0xE0)
            min = 0xA0;
        if (b0 == 0xED)
            max = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        laenge = 4;
        if (b0 == 0xF0)
            min = 0x90;
        if (b0 == 0xF4)
            max = 0x8F;
    }
    size_t i = 1;
    if (laenge == 0 || rest.size() < 2)
        return 1;
    auto b1 = static_cast<unsigned char>(rest[1]);
    if (b1 < min || b1 > max)
        return 1;
    for (i = 2; i < static_cast<size_t>(laenge) && i < rest.size(); ++i) {
        auto b = static_cast<unsigned char>(rest[i]);
        if (b < 0x80 || b > 0xBF)
            break;
    }
    return i;
}

} // namespace

std::string utf8_ersetzend(std::string_view bytes) {
    std::string aus;
    aus.reserve(bytes.size());
    while (!bytes.empty()) {
        size_t n = utf8_folge(bytes);
        if (n > 0) {
            aus.append(bytes.substr(0, n));
        } else {
            n = kaputte_folge(bytes);
            aus.append("\xEF\xBF\xBD");
        }
        bytes.remove_prefix(n);
    }
    return aus;
}

std::string sw_fassung(const fs::path& ordner) {
    std::string alles;
    for (const char* name : {"app.js", "index.html", "stil.css"}) {
        if (auto inhalt = lib::datei_lesen(ordner / name))
            alles += *inhalt;
    }
    return sha256_hex(utf8_ersetzend(alles)).substr(0, 12);
}

http::Antwort service_worker(http::Anfrage&, ereignisse::ServerZustand& zustand) {
    const auto& ordner = zustand.konfig().oberflaeche;
    if (!ordner)
        return http::Antwort::leer(404);
    auto vorlage = lib::datei_lesen(*ordner / "sw.js");
    if (!vorlage || !utf8_gueltig(*vorlage))
        return http::Antwort::leer(404);

    const std::string zeile = "const FASSUNG = \"" + sw_fassung(*ordner) + "\";";
    std::string text;
    text.reserve(vorlage->size() + zeile.size());
    std::string_view rest = *vorlage;
    for (;;) {
        size_t ende = rest.find('\n');
        std::string_view stueck = rest.substr(0, ende);
        text.append(stueck.starts_with("const FASSUNG") ? std::string_view(zeile) : stueck);
        if (ende == std::string_view::npos)
            break;
        text += '\n';
        rest.remove_prefix(ende + 1);
    }
    http::Antwort antwort = http::Antwort::text(200, std::move(text));
    antwort.kopfzeilen.clear();
    antwort.kopf_setzen("content-type", "text/javascript; charset=utf-8");
    antwort.kopf_setzen("cache-control", "no-cache");
    return antwort;
}

} // namespace lib
