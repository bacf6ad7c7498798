// Single files of an artefact version: the path guard, the fixed headers, the theme line and data
// script put into HTML, downloads, and percent-encoding.
#include "artefakte/artefakte.hpp"

#include <system_error>

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"

namespace artefakte {

namespace fs = std::filesystem;

namespace {

constexpr const char* SANDKASTEN_CSP =
    "sandbox allow-scripts allow-forms allow-popups allow-popups-to-escape-sandbox allow-downloads";

} // namespace

std::optional<std::string> ganz_lesen(const fs::path& pfad) {
    std::error_code fehler;
    if (!fs::is_regular_file(pfad, fehler))
        return std::nullopt;
    return lib::datei_lesen(pfad);
}

namespace {

fs::path fassungs_ordner(const ereignisse::ServerZustand& zustand, const Artefakt& a, int64_t nr) {
    return artefakt_ordner(zustand) / a.name / std::to_string(nr);
}

// The plain file name of a download header: visible ASCII except the quote and the backslash,
// blanks kept, one "_" for each other character.
std::string schlichter_name(std::string_view name) {
    std::string aus;
    for (size_t i = 0; i < name.size();) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            aus += (c >= 0x20 && c <= 0x7e && c != '"' && c != '\\') ? static_cast<char>(c) : '_';
            ++i;
            continue;
        }
        aus += '_';
        const size_t n = lib::utf8_folge(name.substr(i));
        i += n == 0 ? 1 : n;
    }
    return aus;
}

// Invalid UTF-8 sequences as U+FFFD, one per byte that starts none.
std::string utf8_ersetzen(std::string_view text) {
    std::string aus;
    aus.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t n = lib::utf8_folge(text.substr(i));
        if (n == 0) {
            aus += "\xEF\xBF\xBD";
            ++i;
        } else {
            aus.append(text.substr(i, n));
            i += n;
        }
    }
    return aus;
}

http::Antwort nicht_gefunden() {
    throw lib::fehler_nicht_gefunden();
}

} // namespace

std::string prozent_kodieren(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string aus;
    aus.reserve(text.size());
    for (char z : text) {
        const unsigned char c = static_cast<unsigned char>(z);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            aus += z;
        } else {
            aus += '%';
            aus += HEX[c >> 4];
            aus += HEX[c & 15];
        }
    }
    return aus;
}

std::optional<fs::path> datei_im_ordner(const fs::path& ordner, std::string_view pfad) {
    const auto dekodiert = http::prozent_dekodieren(pfad);
    if (!dekodiert || dekodiert->find('\0') != std::string::npos)
        return std::nullopt;
    const std::string_view p = *dekodiert;
    if (!p.empty() && (p.front() == '/' || p.front() == '\\'))
        return std::nullopt;
    fs::path relativ;
    bool erstes = true;
    size_t anfang = 0;
    while (anfang <= p.size()) {
        size_t ende = p.find_first_of("/\\", anfang);
        if (ende == std::string_view::npos)
            ende = p.size();
        const std::string_view teil = p.substr(anfang, ende - anfang);
        if (teil == ".." || (teil == "." && erstes) || teil.find(':') != std::string_view::npos)
            return std::nullopt;
        if (!teil.empty() && teil != ".")
            relativ /= std::string(teil);
        erstes = false;
        anfang = ende + 1;
    }
    if (relativ.empty())
        return std::nullopt;
    std::error_code fehler;
    const fs::path wurzel = fs::canonical(ordner, fehler);
    if (fehler)
        return std::nullopt;
    const fs::path ziel = fs::weakly_canonical(wurzel / relativ, fehler);
    if (fehler)
        return std::nullopt;
    // Symbolic links inside a version must not lead out of it.
    const auto [w, z] = std::mismatch(wurzel.begin(), wurzel.end(), ziel.begin(), ziel.end());
    if (w != wurzel.end() || z == ziel.end())
        return std::nullopt;
    return ziel;
}

std::string html_anreichern(std::string_view html, const std::optional<std::string>& thema) {
    std::string text = lib::utf8_gueltig(html) ? std::string(html) : utf8_ersetzen(html);
    std::string einfuegen;
    if (thema)
        einfuegen =
            "<script>document.documentElement.dataset.theme = document.documentElement.dataset.theme || \"" +
            *thema + "\";</script>";
    einfuegen += "<script src=\"/_zelta/daten.js\"></script>";
    std::string klein = text;
    for (char& c : klein)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    size_t stelle = 0;
    if (const auto kopf = klein.find("<head>"); kopf != std::string::npos) {
        stelle = kopf + 6;
    } else if (const auto h = klein.find("<html"); h != std::string::npos) {
        const auto zu = klein.find('>', h);
        stelle = zu == std::string::npos ? 0 : zu + 1;
    }
    text.insert(stelle, einfuegen);
    return text;
}

http::Antwort datei_ausliefern(const ereignisse::ServerZustand& zustand, const Artefakt& a, int64_t nr,
                               std::string dateipfad, const std::optional<std::string>& sandkasten_thema) {
    if (dateipfad.empty() || dateipfad.back() == '/')
        dateipfad += "index.html";
    const auto pfad = datei_im_ordner(fassungs_ordner(zustand, a, nr), dateipfad);
    if (!pfad)
        return nicht_gefunden();
    auto inhalt = ganz_lesen(*pfad);
    if (!inhalt)
        return nicht_gefunden();
    const std::string typ = mime_typ(dateipfad);
    if (typ.starts_with("text/html"))
        *inhalt = html_anreichern(*inhalt, sandkasten_thema);
    http::Antwort antwort = http::Antwort::text(200, std::move(*inhalt));
    antwort.kopf_setzen("content-type", typ);
    antwort.kopf_setzen("cache-control", "no-cache");
    // A sandboxed page has an opaque origin, which "SAMEORIGIN" matches for no frame it holds: a
    // page framing pages of its own version (a shared draft its screens) would show none. Its link
    // is signed for one account and carries no session, so framing it elsewhere reaches nothing.
    if (!sandkasten_thema || !typ.starts_with("text/html"))
        antwort.kopf_setzen("x-frame-options", "SAMEORIGIN");
    antwort.kopf_setzen("x-content-type-options", "nosniff");
    if (sandkasten_thema) {
        if (typ != "application/pdf")
            antwort.kopf_setzen("content-security-policy", SANDKASTEN_CSP);
        antwort.kopf_setzen("access-control-allow-origin", "*");
        antwort.kopf_setzen("referrer-policy", "no-referrer");
    }
    return antwort;
}

http::Antwort datei_ergebnis_ausliefern(ereignisse::ServerZustand& zustand, const Artefakt& a, int64_t nr,
                                        bool ansehen) {
    std::optional<std::string> datei, typ;
    {
        auto db = zustand.db();
        try {
            auto& s = db.sql("SELECT datei, typ FROM artefakt_fassungen WHERE artefakt_id=?1 AND nr=?2");
            s.bind(1, a.id);
            s.bind(2, static_cast<int64_t>(nr));
            const bool da = s.executeStep();
            if (da) {
                if (!s.getColumn(0).isNull())
                    datei = s.getColumn(0).getString();
                if (!s.getColumn(1).isNull())
                    typ = s.getColumn(1).getString();
            }
            s.reset();
            if (!da)
                return nicht_gefunden();
        } catch (const SQLite::Exception& e) {
            throw lib::datenbank_fehler(e.what(), e.getErrorCode());
        }
    }
    // The stored name is one plain file name; the same guard as for page files keeps it inside.
    if (!datei || datei->empty() || datei->find_first_of("/\\") != std::string::npos)
        return nicht_gefunden();
    const auto pfad = datei_im_ordner(fassungs_ordner(zustand, a, nr), prozent_kodieren(*datei));
    if (!pfad)
        return nicht_gefunden();
    auto inhalt = ganz_lesen(*pfad);
    if (!inhalt)
        return nicht_gefunden();
    // A stored type that cannot stand in a header falls back to the type by extension.
    const std::string art = typ && !typ->empty() && lib::sichtbar(*typ) ? *typ : mime_typ(*datei);
    const bool inline_zeigen =
        ansehen && (art == "application/pdf" || (art.starts_with("image/") && art != "image/svg+xml"));
    http::Antwort antwort = http::Antwort::text(200, std::move(*inhalt));
    antwort.kopf_setzen("content-type", art);
    antwort.kopf_setzen("content-disposition", std::string(inline_zeigen ? "inline" : "attachment") +
                                                   "; filename=\"" + schlichter_name(*datei) +
                                                   "\"; filename*=UTF-8''" + prozent_kodieren(*datei));
    antwort.kopf_setzen("cache-control", "no-cache");
    antwort.kopf_setzen("x-frame-options", "SAMEORIGIN");
    antwort.kopf_setzen("x-content-type-options", "nosniff");
    if (art != "application/pdf")
        antwort.kopf_setzen("content-security-policy", SANDKASTEN_CSP);
    return antwort;
}

http::Antwort seite_herunterladen(const ereignisse::ServerZustand& zustand, const Artefakt& a, int64_t nr) {
    auto inhalt = ganz_lesen(fassungs_ordner(zustand, a, nr) / "index.html");
    if (!inhalt)
        return nicht_gefunden();
    http::Antwort antwort = http::Antwort::text(200, std::move(*inhalt));
    antwort.kopf_setzen("content-type", "text/html; charset=utf-8");
    antwort.kopf_setzen("content-disposition",
                        "attachment; filename=\"" + a.name + "-fassung-" + std::to_string(nr) + ".html\"");
    antwort.kopf_setzen("content-security-policy", SANDKASTEN_CSP);
    antwort.kopf_setzen("x-content-type-options", "nosniff");
    return antwort;
}

} // namespace artefakte
