#include "win/eintrag.hpp"
#include "win/win.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace desktop::win {

namespace {

std::optional<fs::path> heim() {
    const char* h = std::getenv("HOME");
    if (!h || !*h)
        return std::nullopt;
    return fs::path(h);
}

// XDG_DESKTOP_DIR from user-dirs.dirs: "$HOME/..." or an absolute path in double quotes.
std::optional<fs::path> desktop_aus_user_dirs(const fs::path& heim_ordner) {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const fs::path datei = (xdg && *xdg ? fs::path(xdg) : heim_ordner / ".config") / "user-dirs.dirs";
    std::ifstream ein(datei);
    std::string zeile;
    while (std::getline(ein, zeile)) {
        constexpr std::string_view vorsatz = "XDG_DESKTOP_DIR=\"";
        if (zeile.rfind(vorsatz, 0) != 0 || zeile.size() < vorsatz.size() + 1 || zeile.back() != '"')
            continue;
        std::string wert = zeile.substr(vorsatz.size(), zeile.size() - vorsatz.size() - 1);
        if (wert.rfind("$HOME", 0) == 0)
            return fs::path(heim_ordner.string() + wert.substr(5));
        if (!wert.empty() && wert[0] == '/')
            return fs::path(wert);
    }
    return std::nullopt;
}

// One Exec argument in double quotes: ", `, $ and \ get a backslash, % is doubled.
std::string exec_argument(std::string_view wert) {
    std::string aus = "\"";
    for (char c : wert) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            aus += '\\';
        if (c == '%')
            aus += '%';
        aus += c;
    }
    return aus + "\"";
}

} // namespace

std::string eintrag_text(std::string_view wert) {
    std::string aus;
    for (char c : wert) {
        if (c == '\\')
            aus += "\\\\";
        else if (c == '\n')
            aus += "\\n";
        else if (c == '\r')
            aus += "\\r";
        else if (c == '\t')
            aus += "\\t";
        else
            aus += c;
    }
    return aus;
}

std::optional<std::string> exec_zeile(std::string_view inhalt) {
    std::istringstream ein{std::string(inhalt)};
    std::string zeile;
    bool im_eintrag = false;
    while (std::getline(ein, zeile)) {
        if (!zeile.empty() && zeile.back() == '\r')
            zeile.pop_back();
        if (!zeile.empty() && zeile.front() == '[') {
            im_eintrag = zeile == "[Desktop Entry]";
            continue;
        }
        if (!im_eintrag || zeile.rfind("Exec=", 0) != 0)
            continue;
        std::string wert;
        for (size_t i = 5; i < zeile.size(); ++i) {
            if (zeile[i] != '\\' || i + 1 == zeile.size()) {
                wert += zeile[i];
                continue;
            }
            const char n = zeile[++i];
            wert += n == 'n' ? '\n' : n == 'r' ? '\r' : n == 't' ? '\t' : n == 's' ? ' ' : n;
        }
        return wert;
    }
    return std::nullopt;
}

std::optional<fs::path> bekannter_ordner(BekannterOrdner ordner) {
    auto h = heim();
    if (ordner == BekannterOrdner::programme) {
        const char* xdg = std::getenv("XDG_DATA_HOME");
        if (xdg && *xdg)
            return fs::path(xdg) / "applications";
        if (!h)
            return std::nullopt;
        return *h / ".local" / "share" / "applications";
    }
    if (!h)
        return std::nullopt;
    if (auto aus_datei = desktop_aus_user_dirs(*h))
        return aus_datei;
    return *h / "Desktop";
}

std::optional<std::string> verknuepfung_anlegen(const fs::path& datei, const fs::path& programm,
                                                const fs::path& ordner, const fs::path& symbol) {
    std::ostringstream text;
    text << "[Desktop Entry]\n"
         << "Type=Application\n"
         << "Version=1.0\n"
         << "Name=Zelta OS\n"
         << "Comment=Zelta OS\n"
         << "Exec=" << eintrag_text(exec_argument(programm.string())) << "\n"
         << "Path=" << eintrag_text(ordner.string()) << "\n"
         << "Icon=" << eintrag_text(symbol.string()) << "\n"
         << "Terminal=false\n"
         << "Categories=Utility;\n";
    const std::string inhalt = text.str();
    // Written beside the link and renamed over it, so an existing link is replaced whole.
    const fs::path neu = datei.string() + ".neu";
    std::ofstream aus(neu, std::ios::binary | std::ios::trunc);
    if (!aus)
        return std::string(std::strerror(errno));
    aus << inhalt;
    aus.close();
    if (!aus) {
        std::error_code f;
        fs::remove(neu, f);
        return std::string("Schreiben fehlgeschlagen");
    }
    std::error_code fehler;
    fs::permissions(neu,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    fehler);
    fs::rename(neu, datei, fehler);
    if (fehler) {
        std::error_code f;
        fs::remove(neu, f);
        return fehler.message();
    }
    return std::nullopt;
}

std::optional<std::string> verknuepfung_ziel(std::string_view inhalt) {
    auto exec = exec_zeile(inhalt);
    if (!exec)
        return std::nullopt;
    // The first argument of the Exec line, with its quoting undone.
    std::string programm;
    if (!exec->empty() && (*exec)[0] == '"') {
        for (size_t i = 1; i < exec->size() && (*exec)[i] != '"'; ++i) {
            if ((*exec)[i] == '\\' && i + 1 < exec->size())
                ++i;
            programm += (*exec)[i];
        }
    } else {
        programm = exec->substr(0, exec->find(' '));
    }
    // "%%" stands for one "%".
    std::string ergebnis;
    for (size_t i = 0; i < programm.size(); ++i) {
        ergebnis += programm[i];
        if (programm[i] == '%' && i + 1 < programm.size() && programm[i + 1] == '%')
            ++i;
    }
    return ergebnis;
}

} // namespace desktop::win
