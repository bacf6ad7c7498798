#include "artefakte/artefakte.hpp"

#include <array>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include "lib/lib.hpp"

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

bool leer(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The attributes of one tag text (after the tag name, before ">"), names lower-cased.
std::vector<std::pair<std::string, std::string>> attribute(std::string_view tag) {
    std::vector<std::pair<std::string, std::string>> aus;
    size_t i = 0;
    while (i < tag.size()) {
        while (i < tag.size() && (leer(tag[i]) || tag[i] == '/'))
            ++i;
        size_t anfang = i;
        while (i < tag.size() && !leer(tag[i]) && tag[i] != '=' && tag[i] != '/')
            ++i;
        if (i == anfang)
            break;
        std::string name = ascii_klein(tag.substr(anfang, i - anfang));
        while (i < tag.size() && leer(tag[i]))
            ++i;
        std::string wert;
        if (i < tag.size() && tag[i] == '=') {
            ++i;
            while (i < tag.size() && leer(tag[i]))
                ++i;
            if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
                const char q = tag[i++];
                const size_t ende = tag.find(q, i);
                wert = std::string(tag.substr(i, ende == std::string_view::npos ? tag.npos : ende - i));
                i = ende == std::string_view::npos ? tag.size() : ende + 1;
            } else {
                anfang = i;
                while (i < tag.size() && !leer(tag[i]))
                    ++i;
                wert = std::string(tag.substr(anfang, i - anfang));
            }
        }
        aus.emplace_back(std::move(name), std::move(wert));
    }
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
    std::ifstream datei(ordner / "index.html", std::ios::binary);
    if (!datei)
        return std::nullopt;
    const std::string html((std::istreambuf_iterator<char>(datei)), std::istreambuf_iterator<char>());
    const auto anfang = html.find("<title>");
    if (anfang == std::string::npos)
        return std::nullopt;
    const auto ende = html.find("</title>", anfang + 7);
    if (ende == std::string::npos)
        return std::nullopt;
    std::string text = lib::trimmen_unicode(std::string_view(html).substr(anfang + 7, ende - anfang - 7));
    if (text.empty())
        return std::nullopt;
    return text;
}

std::optional<std::string> meta_inhalt(std::string_view html, std::string_view name) {
    const std::string klein_html = ascii_klein(html);
    const std::string gesucht = ascii_klein(name);
    for (size_t p = klein_html.find("<meta"); p != std::string::npos; p = klein_html.find("<meta", p + 5)) {
        const size_t ende = html.find('>', p);
        const std::string_view tag =
            html.substr(p + 5, ende == std::string_view::npos ? html.npos : ende - p - 5);
        std::optional<std::string> inhalt;
        bool passt = false;
        for (auto& [n, w] : attribute(tag)) {
            if (n == "name" && ascii_klein(w) == gesucht)
                passt = true;
            else if (n == "content" && !inhalt)
                inhalt = w;
        }
        if (!passt)
            continue;
        if (!inhalt)
            return std::nullopt;
        return lib::trimmen_unicode(entitaeten_dekodieren(*inhalt));
    }
    return std::nullopt;
}

std::string gruppe_vorgabe(std::string_view name) {
    if (name == "gesamtplan")
        return "Plan";
    if (name.find("vergleich") != std::string_view::npos || name.find("mess") != std::string_view::npos)
        return "Messungen";
    return "Weitere";
}

} // namespace artefakte
