#include "win32/eintrag.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace win32 {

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

std::optional<std::string> eintrag_feld(std::string_view inhalt, std::string_view feld) {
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
        if (!im_eintrag || zeile.size() <= feld.size() || zeile.compare(0, feld.size(), feld) != 0 ||
            zeile[feld.size()] != '=')
            continue;
        std::string wert;
        for (size_t i = feld.size() + 1; i < zeile.size(); ++i) {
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

std::optional<std::string> exec_zeile(std::string_view inhalt) {
    return eintrag_feld(inhalt, "Exec");
}

std::optional<std::string> eintrag_schreiben(const fs::path& datei, const std::string& inhalt) {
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

} // namespace win32
