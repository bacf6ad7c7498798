#include "win/win.hpp"

#include "win32/eintrag.hpp"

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

} // namespace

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
         << "Exec=" << win32::eintrag_text(win32::exec_argument(programm.string())) << "\n"
         << "Path=" << win32::eintrag_text(ordner.string()) << "\n"
         << "Icon=" << win32::eintrag_text(symbol.string()) << "\n"
         << "Terminal=false\n"
         << "Categories=Utility;\n";
    return win32::eintrag_schreiben(datei, text.str());
}

std::optional<std::string> verknuepfung_ziel(std::string_view inhalt) {
    auto exec = win32::exec_zeile(inhalt);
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
