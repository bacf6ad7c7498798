// Configuration files in the common subset of git's format.
#include "eigen_git/repo.hpp"

#include <cstdlib>

namespace eigen_git::repo {

namespace fs = std::filesystem;

static std::string klein(std::string_view s) {
    return basis::ascii_klein(s);
}

std::optional<fs::path> globale_config_pfad() {
    if (const char* g = std::getenv("GIT_CONFIG_GLOBAL"))
        return fs::path(g);
    if (const char* h = std::getenv("HOME"))
        return fs::path(h) / ".gitconfig";
    if (const char* u = std::getenv("USERPROFILE"))
        return fs::path(u) / ".gitconfig";
    return std::nullopt;
}

static std::vector<std::string> zeilen_teilen(std::string_view text) {
    std::vector<std::string> z;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t ende = text.find('\n', pos);
        if (ende == std::string_view::npos)
            ende = text.size();
        std::string_view l = text.substr(pos, ende - pos);
        if (!l.empty() && l.back() == '\r')
            l.remove_suffix(1);
        z.emplace_back(l);
        pos = ende + 1;
    }
    return z;
}

// The section of a (trimmed) header line: "section" or "section.Subsection".
static std::string abschnitt_lesen(std::string_view z) {
    while (!z.empty() && z[0] == '[')
        z.remove_prefix(1);
    auto zu = z.find(']');
    if (zu != std::string_view::npos)
        z = z.substr(0, zu);
    auto blank = z.find(' ');
    if (blank == std::string_view::npos)
        return klein(z);
    std::string_view unter = trimmen(z.substr(blank + 1));
    while (!unter.empty() && unter.front() == '"')
        unter.remove_prefix(1);
    while (!unter.empty() && unter.back() == '"')
        unter.remove_suffix(1);
    return klein(z.substr(0, blank)) + "." + std::string(unter);
}

static std::string wert_dekodieren(std::string_view roh) {
    std::string out;
    bool in_quote = false;
    for (size_t i = 0; i < roh.size(); ++i) {
        char c = roh[i];
        if (c == '"') {
            in_quote = !in_quote;
        } else if (!in_quote && (c == '#' || c == ';')) {
            break;
        } else if (c == '\\') {
            if (i + 1 >= roh.size())
                break;
            char n = roh[++i];
            out.push_back(n == 'n' ? '\n' : n == 't' ? '\t' : n);
        } else {
            out.push_back(c);
        }
    }
    while (!out.empty() &&
           (out.back() == ' ' || out.back() == '\t' || out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

std::vector<ConfigEintrag> config_lesen(const fs::path& datei) {
    std::vector<ConfigEintrag> liste;
    auto text = datei_lesen(datei);
    if (!text)
        return liste;
    std::string abschnitt;
    for (const auto& zeile : zeilen_teilen(*text)) {
        std::string_view z = trimmen(zeile);
        if (z.empty() || z[0] == '#' || z[0] == ';')
            continue;
        if (z[0] == '[') {
            abschnitt = abschnitt_lesen(z);
            continue;
        }
        auto gleich = z.find('=');
        std::string name, wert;
        if (gleich == std::string_view::npos) {
            name = klein(z);
            wert = "true";
        } else {
            name = klein(trimmen(z.substr(0, gleich)));
            wert = wert_dekodieren(trimmen(z.substr(gleich + 1)));
        }
        liste.push_back({abschnitt + "." + name, std::move(wert)});
    }
    return liste;
}

std::string config_schluessel(std::string_view s) {
    std::vector<std::string_view> teile;
    size_t pos = 0;
    for (;;) {
        size_t p = s.find('.', pos);
        teile.push_back(s.substr(pos, p == std::string_view::npos ? std::string_view::npos : p - pos));
        if (p == std::string_view::npos)
            break;
        pos = p + 1;
    }
    if (teile.size() == 1)
        return klein(s);
    if (teile.size() == 2)
        return klein(teile[0]) + "." + klein(teile[1]);
    std::string mitte;
    for (size_t i = 1; i + 1 < teile.size(); ++i) {
        if (i > 1)
            mitte += '.';
        mitte += teile[i];
    }
    return klein(teile.front()) + "." + mitte + "." + klein(teile.back());
}

std::optional<std::string> config_wert(const std::vector<fs::path>& dateien, std::string_view schluessel) {
    std::string k = config_schluessel(schluessel);
    std::optional<std::string> wert;
    for (const auto& d : dateien)
        for (auto& e : config_lesen(d))
            if (e.schluessel == k)
                wert = std::move(e.wert);
    return wert;
}

Fehlertext config_setzen(const fs::path& datei, std::string_view schluessel,
                         const std::optional<std::string>& wert) {
    std::string k = config_schluessel(schluessel);
    auto punkt = k.rfind('.');
    if (punkt == std::string::npos)
        return std::string("error: key does not contain a section");
    std::string ziel = k.substr(0, punkt);
    std::string name = k.substr(punkt + 1);
    std::string kopf;
    if (auto p = ziel.find('.'); p != std::string::npos)
        kopf = "[" + ziel.substr(0, p) + " \"" + ziel.substr(p + 1) + "\"]";
    else
        kopf = "[" + ziel + "]";
    std::string zeile_neu;
    if (wert) {
        const std::string& w = *wert;
        bool quoten = !w.empty() &&
                      (w.front() == ' ' || w.back() == ' ' || w.find_first_of("\"#;\\") != std::string::npos);
        std::string text;
        if (quoten) {
            text = "\"";
            for (char c : w) {
                if (c == '\\')
                    text += "\\\\";
                else if (c == '"')
                    text += "\\\"";
                else
                    text += c;
            }
            text += "\"";
        } else {
            text = w;
        }
        zeile_neu = "\t" + name + " = " + text;
    }
    auto zeilen = zeilen_teilen(datei_lesen(datei).value_or(""));
    std::string aktuell;
    bool abschnitt_da = false, ersetzt = false, entfernt = false;
    std::optional<size_t> letzte;
    for (size_t i = 0; i < zeilen.size();) {
        std::string_view z = trimmen(zeilen[i]);
        if (!z.empty() && z[0] == '[') {
            aktuell = abschnitt_lesen(z);
            if (aktuell == ziel) {
                if (!abschnitt_da)
                    letzte = i;
                abschnitt_da = true;
            }
            ++i;
            continue;
        }
        if (aktuell == ziel) {
            auto gleich = z.find('=');
            std::string n = klein(trimmen(gleich == std::string_view::npos ? z : z.substr(0, gleich)));
            if (n == name) {
                if (!wert || ersetzt) {
                    zeilen.erase(zeilen.begin() + static_cast<long>(i));
                    entfernt = true;
                    letzte = i == 0 ? 0 : i - 1;
                    continue;
                }
                zeilen[i] = zeile_neu;
                ersetzt = true;
            }
            letzte = i;
        }
        ++i;
    }
    if (wert && !ersetzt) {
        if (abschnitt_da && letzte) {
            zeilen.insert(zeilen.begin() + static_cast<long>(*letzte) + 1, zeile_neu);
        } else {
            zeilen.push_back(kopf);
            zeilen.push_back(zeile_neu);
        }
    }
    if (!wert && !entfernt)
        return std::string();
    std::string text;
    for (const auto& z : zeilen) {
        text += z;
        text += '\n';
    }
    std::error_code ec;
    if (datei.has_parent_path())
        fs::create_directories(datei.parent_path(), ec);
    return datei_schreiben(datei, text);
}

} // namespace eigen_git::repo
