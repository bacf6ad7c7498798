// The files of a static preview: the rest of the address mapped to a file of the served folder,
// nothing served whose real path leaves that folder or that has a part beginning with ".", the
// folder's index.html for routes of a single-page application, pages and style sheets rewritten.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/lib.hpp"
#include "vorschau/innen.hpp"

namespace fs = std::filesystem;

namespace vorschau {

namespace {

http::Antwort nicht_gefunden() {
    const lib::Fehler f = lib::fehler_nicht_gefunden();
    return http::Antwort::json({{"fehler", f.kennung}, {"meldung", f.meldung}}, f.status);
}

// The plain names of the relative path; nothing when it must be refused.
std::optional<std::vector<std::string>> teile_pruefen(std::string_view pfad) {
    if (pfad.empty() || pfad.front() == '/' || pfad.front() == '\\')
        return std::nullopt;
    // A drive or share prefix (C:, \\server) is no name of this folder.
    if (pfad.size() >= 2 && pfad[1] == ':')
        return std::nullopt;
    std::vector<std::string> teile;
    size_t anfang = 0;
    bool erstes = true;
    for (size_t i = 0; i <= pfad.size(); ++i) {
        if (i < pfad.size() && pfad[i] != '/' && pfad[i] != '\\')
            continue;
        std::string_view teil = pfad.substr(anfang, i - anfang);
        anfang = i + 1;
        if (teil.empty())
            continue;
        if (teil == "." && !erstes)
            continue;
        erstes = false;
        // "..", a leading ".", and every hidden name (.env, .git) are refused alike.
        if (teil.front() == '.')
            return std::nullopt;
        teile.emplace_back(teil);
    }
    return teile;
}

bool liegt_unter(const std::string& echt, const std::string& wurzel) {
    return echt.size() > wurzel.size() && echt.starts_with(wurzel) && echt[wurzel.size()] == '/';
}

// The whole file when its real path lies below the served folder's real path.
std::optional<std::string> lesen_unter(const fs::path& datei, const std::string& echte_wurzel) {
    char puffer[PATH_MAX];
    if (!::realpath(datei.c_str(), puffer) || !liegt_unter(puffer, echte_wurzel))
        return std::nullopt;
    const int fd = ::open(puffer, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    std::optional<std::string> aus;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::string inhalt;
        inhalt.resize(static_cast<size_t>(st.st_size));
        size_t gelesen = 0;
        while (gelesen < inhalt.size()) {
            const ssize_t n = ::read(fd, inhalt.data() + gelesen, inhalt.size() - gelesen);
            if (n <= 0)
                break;
            gelesen += static_cast<size_t>(n);
        }
        inhalt.resize(gelesen);
        aus = std::move(inhalt);
    }
    ::close(fd);
    return aus;
}

} // namespace

const char* inhaltstyp(std::string_view pfad) {
    const size_t punkt = pfad.rfind('.');
    const std::string k = basis::ascii_klein(punkt == std::string_view::npos ? pfad : pfad.substr(punkt + 1));
    static const std::pair<const char*, const char*> TABELLE[] = {
        {"htm", "text/html; charset=utf-8"},
        {"html", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},
        {"webp", "image/webp"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"wasm", "application/wasm"},
        {"txt", "text/plain; charset=utf-8"},
        {"md", "text/plain; charset=utf-8"},
    };
    for (const auto& [schluessel, typ] : TABELLE)
        if (k == schluessel)
            return typ;
    return "application/octet-stream";
}

http::Antwort statisch_ausliefern(const fs::path& ordner, std::string_view rest, std::string_view praefix) {
    std::string relativ(rest);
    if (relativ.empty() || relativ.back() == '/')
        relativ += "index.html";
    const auto teile = teile_pruefen(relativ);
    if (!teile)
        return nicht_gefunden();
    char puffer[PATH_MAX];
    if (!::realpath(ordner.c_str(), puffer))
        return nicht_gefunden();
    const std::string echte_wurzel = puffer;

    fs::path datei = ordner;
    for (const auto& t : *teile)
        datei /= t;
    std::error_code ec;
    if (fs::is_directory(datei, ec))
        datei /= "index.html";

    auto inhalt = lesen_unter(datei, echte_wurzel);
    if (!inhalt) {
        const size_t schraeg = relativ.rfind('/');
        const std::string_view letzter = schraeg == std::string::npos
                                             ? std::string_view(relativ)
                                             : std::string_view(relativ).substr(schraeg + 1);
        if (letzter.find('.') != std::string_view::npos)
            return nicht_gefunden();
        auto index = lesen_unter(ordner / "index.html", echte_wurzel);
        if (!index)
            return nicht_gefunden();
        return html_umschreiben(200, *index, praefix, "index.html");
    }

    std::string name = relativ;
    if (datei.filename() == "index.html" && !relativ.ends_with("index.html")) {
        while (!name.empty() && name.back() == '/')
            name.pop_back();
        name += "/index.html";
        while (!name.empty() && name.front() == '/')
            name.erase(0, 1);
    }
    const char* typ = inhaltstyp(datei.string());
    const std::string_view t(typ);
    if (t.starts_with("text/html"))
        return html_umschreiben(200, *inhalt, praefix, name);
    http::Antwort a;
    a.status = 200;
    a.kopfzeilen.emplace_back("content-type", typ);
    a.koerper = t.starts_with("text/css") ? css_umschreiben(utf8_text(*inhalt), praefix) : std::move(*inhalt);
    return a;
}

} // namespace vorschau
