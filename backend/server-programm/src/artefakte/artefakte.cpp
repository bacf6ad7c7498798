#include "artefakte/artefakte.hpp"

#include <array>
#include <fstream>
#include <utility>

#include "lib/lib.hpp"
#include "modelle/modelle.hpp"

#include <unicode/unistr.h>

namespace artefakte {

namespace {

char klein(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_klein(std::string_view text) {
    std::string aus(text);
    for (char& c : aus)
        c = klein(c);
    return aus;
}

// The four basic entities decoded in one pass ("&amp;lt;" stays "&lt;").
std::string entitaeten_dekodieren(std::string_view text) {
    static constexpr std::pair<std::string_view, char> ENTITAETEN[] = {
        {"&quot;", '"'}, {"&gt;", '>'}, {"&lt;", '<'}, {"&amp;", '&'}};
    std::string aus;
    aus.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        bool ersetzt = false;
        if (text[i] == '&')
            for (const auto& [e, z] : ENTITAETEN)
                if (text.substr(i, e.size()) == e) {
                    aus += z;
                    i += e.size();
                    ersetzt = true;
                    break;
                }
        if (!ersetzt)
            aus += text[i++];
    }
    return aus;
}

} // namespace

std::optional<Artefakt> artefakt_abfragen(SQLite::Statement& s, const std::string& wert) {
    s.bind(1, wert);
    if (!s.executeStep())
        return std::nullopt;
    Artefakt a;
    a.id = s.getColumn(0).getString();
    a.name = s.getColumn(1).getString();
    a.titel = s.getColumn(2).getString();
    a.konto_id = s.getColumn(3).getString();
    a.fassung = s.getColumn(4).getInt64();
    a.beschreibung = s.getColumn(5).getString();
    a.gruppe = s.getColumn(6).getString();
    a.geaendert_at = s.getColumn(7).getString();
    a.art = s.getColumn(8).getString();
    if (!s.getColumn(9).isNull())
        a.projekt_id = s.getColumn(9).getString();
    return a;
}

std::string mime_typ(std::string_view dateiname) {
    const auto punkt = dateiname.rfind('.');
    if (punkt == std::string_view::npos)
        return "application/octet-stream";
    const std::string endung = ascii_klein(dateiname.substr(punkt + 1));
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 21> TABELLE{{
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"json", "application/json"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"svg", "image/svg+xml"},
        {"webp", "image/webp"},
        {"pdf", "application/pdf"},
        {"txt", "text/plain; charset=utf-8"},
        {"md", "text/plain; charset=utf-8"},
        {"csv", "text/csv; charset=utf-8"},
        {"zip", "application/zip"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"woff2", "font/woff2"},
    }};
    for (const auto& [e, typ] : TABELLE)
        if (e == endung)
            return std::string(typ);
    return "application/octet-stream";
}

std::optional<std::string> titel_aus_seite(const std::optional<std::string>& titel,
                                           const std::filesystem::path& ordner) {
    if (titel)
        return titel;
    const auto html = lib::utf8_datei_lesen((ordner / "index.html").string());
    if (!html)
        return std::nullopt;
    const auto anfang = html->find("<title>");
    if (anfang == std::string::npos)
        return std::nullopt;
    const auto ende = html->find("</title>", anfang + 7);
    if (ende == std::string::npos)
        return std::nullopt;
    std::string text = lib::trimmen_unicode(std::string_view(*html).substr(anfang + 7, ende - anfang - 7));
    if (text.empty())
        return std::nullopt;
    return text;
}

std::optional<std::string> attribut_wert(std::string_view tag, std::string_view name) {
    const std::string klein_tag = ascii_klein(tag);
    for (const char quote : {'"', '\''}) {
        const std::string gesucht = std::string(name) + "=" + quote;
        const auto p = klein_tag.find(gesucht);
        if (p == std::string::npos)
            continue;
        const size_t anfang = p + gesucht.size();
        const auto ende = tag.find(quote, anfang);
        if (ende == std::string_view::npos)
            return std::nullopt;
        return std::string(tag.substr(anfang, ende - anfang));
    }
    return std::nullopt;
}

std::optional<std::string> meta_inhalt(std::string_view html, std::string_view name) {
    const std::string klein_html = ascii_klein(html);
    for (size_t p = klein_html.find("<meta"); p != std::string::npos; p = klein_html.find("<meta", p)) {
        const size_t ende = klein_html.find('>', p);
        if (ende == std::string::npos)
            return std::nullopt;
        const std::string_view tag = html.substr(p, ende - p);
        const auto n = attribut_wert(tag, "name");
        if (n && ascii_klein(*n) == ascii_klein(name)) {
            const auto inhalt = attribut_wert(tag, "content");
            if (!inhalt)
                return std::nullopt;
            std::string text = lib::trimmen_unicode(entitaeten_dekodieren(*inhalt));
            if (text.empty())
                return std::nullopt;
            return text;
        }
        p = ende;
    }
    return std::nullopt;
}

std::optional<std::string> beschreibung_aus_seite(const std::optional<std::string>& gegeben,
                                                  std::string_view html) {
    return gegeben ? gegeben : meta_inhalt(html, "description");
}

std::optional<std::string> gruppe_aus_seite(const std::optional<std::string>& gegeben,
                                            std::string_view html) {
    return gegeben ? gegeben : meta_inhalt(html, "zelta-gruppe");
}

std::optional<std::string> erstes_element_text(std::string_view klein_html, std::string_view html,
                                               std::string_view ausser, std::string_view tag) {
    const auto anfang = klein_html.find("<" + std::string(tag));
    if (anfang == std::string_view::npos)
        return std::nullopt;
    const auto zu = klein_html.find('>', anfang);
    if (zu == std::string_view::npos)
        return std::nullopt;
    const auto ende = klein_html.find("</" + std::string(tag) + ">", zu + 1);
    if (ende == std::string_view::npos)
        return std::nullopt;
    std::string ohne;
    bool im_tag = false;
    for (char c : html.substr(zu + 1, ende - zu - 1)) {
        if (c == '<')
            im_tag = true;
        else if (c == '>')
            im_tag = false;
        else if (!im_tag)
            ohne += c;
    }
    std::string text = lib::einzeilig_kuerzen(ohne, std::string::npos);
    if (text.empty() || text == ausser)
        return std::nullopt;
    return text;
}

std::optional<std::string> seiten_beschreibung(const std::string& pfad, std::string_view titel) {
    std::ifstream ein(pfad, std::ios::binary);
    if (!ein)
        return std::nullopt;
    std::string roh(65536, '\0');
    ein.read(roh.data(), static_cast<std::streamsize>(roh.size()));
    if (ein.bad())
        return std::nullopt;
    roh.resize(static_cast<size_t>(ein.gcount()));
    std::string html;
    icu::UnicodeString::fromUTF8(roh).toUTF8String(html);
    if (auto m = meta_inhalt(html, "description"); m && !lib::trimmen_unicode(*m).empty())
        return lib::trimmen_unicode(*m);
    std::string klein = html;
    for (char& c : klein)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (auto h = erstes_element_text(klein, html, titel, "h1"))
        return h;
    return erstes_element_text(klein, html, titel, "p");
}

std::string gruppe_aus_name(std::string_view name) {
    if (name == "gesamtplan")
        return "Plan";
    if (name.find("vergleich") != std::string_view::npos || name.find("mess") != std::string_view::npos)
        return "Messungen";
    return "Weitere";
}

} // namespace artefakte
