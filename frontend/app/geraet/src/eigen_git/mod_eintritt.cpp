// The entry of git command lines and the fallback to a real git.
#include "eigen_git/befehle.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace eigen_git {

namespace fs = std::filesystem;

static const char* const BEKANNTE_WOERTER[] = {
    "rm",     "add",    "log",    "init",   "diff",    "show",     "reset",     "status",
    "commit", "branch", "switch", "config", "version", "checkout", "rev-parse", "--version"};

static bool bekannt(const std::string& w) {
    for (const char* b : BEKANNTE_WOERTER)
        if (w == b)
            return true;
    return false;
}

// Decodes one UTF-8 code point at pos (invalid bytes count as themselves).
static uint32_t codepunkt(std::string_view s, size_t& pos) {
    unsigned char c = static_cast<unsigned char>(s[pos]);
    size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
    if (n == 0) {
        ++pos;
        return c;
    }
    uint32_t cp = c & (0x3F >> n);
    for (size_t k = 1; k <= n; ++k) {
        if (pos + k >= s.size() || (static_cast<unsigned char>(s[pos + k]) & 0xC0) != 0x80) {
            ++pos;
            return c;
        }
        cp = (cp << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
    }
    pos += n + 1;
    return cp;
}

static bool unicode_leer(uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::optional<std::vector<std::string>> befehlszeile_zerlegen(std::string_view zeile) {
    std::vector<std::string> woerter;
    std::string wort;
    bool im_wort = false;
    size_t pos = 0;
    while (pos < zeile.size()) {
        size_t start = pos;
        uint32_t c = codepunkt(zeile, pos);
        std::string_view roh = zeile.substr(start, pos - start);
        if (c == '\n' || c == '\r' || c == '$' || c == '&' || c == '(' || c == ')' || c == ';' || c == '<' ||
            c == '>' || c == '|' || c == '`')
            return std::nullopt;
        if (unicode_leer(c)) {
            if (im_wort) {
                woerter.push_back(std::move(wort));
                wort.clear();
                im_wort = false;
            }
            continue;
        }
        im_wort = true;
        if (c == '\\') {
            if (pos >= zeile.size())
                return std::nullopt;
            size_t s2 = pos;
            codepunkt(zeile, pos);
            wort.append(zeile.substr(s2, pos - s2));
        } else if (c == '\'') {
            size_t zu = zeile.find('\'', pos);
            if (zu == std::string_view::npos)
                return std::nullopt;
            wort.append(zeile.substr(pos, zu - pos));
            pos = zu + 1;
        } else if (c == '"') {
            bool geschlossen = false;
            while (pos < zeile.size()) {
                char d = zeile[pos];
                if (d == '"') {
                    ++pos;
                    geschlossen = true;
                    break;
                }
                if (d == '$' || d == '`')
                    return std::nullopt;
                if (d == '\\') {
                    if (pos + 1 >= zeile.size())
                        return std::nullopt;
                    char e = zeile[pos + 1];
                    if (e == '"' || e == '$' || e == '\\' || e == '`') {
                        wort.push_back(e);
                        pos += 2;
                    } else {
                        wort.push_back('\\');
                        ++pos;
                    }
                    continue;
                }
                wort.push_back(d);
                ++pos;
            }
            if (!geschlossen)
                return std::nullopt;
        } else {
            wort.append(roh);
        }
    }
    if (im_wort)
        woerter.push_back(std::move(wort));
    return woerter;
}

std::optional<GitAusgabe> git_befehl_starten(const std::vector<std::string>& woerter,
                                             const fs::path& ordner) {
    fs::path arbeitsordner = ordner;
    KonfigPaare paare;
    size_t i = 0;
    for (; i < woerter.size(); ++i) {
        const auto& w = woerter[i];
        if (w == "-C" && i + 1 < woerter.size()) {
            fs::path p(woerter[++i]);
            arbeitsordner = p.is_absolute() ? p : arbeitsordner / p;
        } else if (w == "-c" && i + 1 < woerter.size()) {
            const auto& kv = woerter[++i];
            auto gleich = kv.find('=');
            if (gleich == std::string::npos)
                continue;
            std::string k = kv.substr(0, gleich);
            for (char& c : k)
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
            paare.emplace_back(std::move(k), kv.substr(gleich + 1));
        } else if (w == "-P" || w == "--no-pager" || w == "--no-optional-locks") {
        } else {
            break;
        }
    }
    if (i >= woerter.size())
        return GitAusgabe{"usage: git <befehl> [<args>]\n(eigenes git der App)\n", "", 0};
    const std::string& wort = woerter[i];
    if (!bekannt(wort))
        return std::nullopt;
    std::vector<std::string> args(woerter.begin() + static_cast<long>(i) + 1, woerter.end());
    return befehle::befehl_ausfuehren(wort, args, arbeitsordner, paare);
}

std::optional<fs::path> echtes_git_finden() {
    const char* path = std::getenv("PATH");
    if (!path)
        return std::nullopt;
    std::string_view p = path;
    size_t pos = 0;
    while (pos <= p.size()) {
        size_t ende = p.find(':', pos);
        if (ende == std::string_view::npos)
            ende = p.size();
        std::string_view ordner = p.substr(pos, ende - pos);
        pos = ende + 1;
        if (ordner.empty())
            continue;
        fs::path kandidat = fs::path(std::string(ordner)) / "git";
        struct stat st {};
        if (::stat(kandidat.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(kandidat.c_str(), X_OK) == 0)
            return kandidat;
    }
    return std::nullopt;
}

static std::string erstes_wort(const std::vector<std::string>& woerter) {
    for (const auto& w : woerter)
        if (w.empty() || w[0] != '-')
            return w;
    return "";
}

std::optional<GitAusgabe> git_zeile_ausfuehren(std::string_view zeile, const fs::path& ordner) {
    std::string_view t = zeile;
    while (!t.empty() &&
           (t[0] == ' ' || t[0] == '\t' || t[0] == '\n' || t[0] == '\r' || t[0] == '\f' || t[0] == '\v'))
        t.remove_prefix(1);
    if (!(t == "git" || t.substr(0, 4) == "git " || t.substr(0, 8) == "git.exe "))
        return std::nullopt;
    auto woerter = befehlszeile_zerlegen(zeile);
    if (!woerter || woerter->empty())
        return std::nullopt;
    std::vector<std::string> rest(woerter->begin() + 1, woerter->end());
    if (auto a = git_befehl_starten(rest, ordner))
        return a;
    if (echtes_git_finden())
        return std::nullopt;
    return GitAusgabe{"",
                      "git " + erstes_wort(rest) +
                          ": noch nicht eingebaut (eigenes git der App); git.exe ist nicht eingerichtet\n",
                      1};
}

GitAusgabe git_befehl(const std::vector<std::string>& woerter, const fs::path& ordner) {
    if (auto a = git_befehl_starten(woerter, ordner))
        return *a;
    if (auto git = echtes_git_finden())
        return echtes_git_ausfuehren(*git, woerter, ordner);
    return GitAusgabe{"",
                      "git " + erstes_wort(woerter) +
                          ": noch nicht eingebaut (eigenes git der App); git.exe ist nicht eingerichtet\n",
                      1};
}

size_t git_optionen_ende(const std::vector<std::string>& woerter) {
    size_t wort = 0;
    while (wort < woerter.size()) {
        const auto& w = woerter[wort];
        if ((w == "-C" || w == "-c") && wort + 1 < woerter.size())
            wort += 2;
        else if (w == "-P" || w == "--no-pager" || w == "--no-optional-locks")
            ++wort;
        else
            break;
    }
    return wort;
}

// Output of the real git beyond this size is cut off.
constexpr size_t AUSGABE_GRENZE = 16u << 20;

basis::ProzessAuftrag echtes_git_auftrag(const fs::path& git, const std::vector<std::string>& woerter,
                                         const fs::path& ordner, int sekunden) {
    // Hooks, fsmonitor, pagers, credential and ssh helpers and prompts are switched off: the repository
    // may be written by agents or outside parties. They follow the caller's own global options, so that
    // a "-c" of the command line cannot switch them on again.
    static const char* const SCHUTZ[] = {"core.hooksPath=/dev/null",
                                         "core.fsmonitor=false",
                                         "core.pager=cat",
                                         "credential.helper=",
                                         "core.askPass=",
                                         "core.sshCommand=ssh -o BatchMode=yes",
                                         "protocol.ext.allow=never",
                                         "uploadpack.packObjectsHook="};
    size_t wort = git_optionen_ende(woerter);
    std::vector<std::string> argumente(woerter.begin(), woerter.begin() + static_cast<long>(wort));
    for (const char* s : SCHUTZ) {
        argumente.push_back("-c");
        argumente.push_back(s);
    }
    argumente.push_back("--no-pager");
    if (wort < woerter.size()) {
        const auto& befehl = woerter[wort];
        argumente.push_back(befehl);
        // External diff programs and text conversion filters are options of the command itself.
        if (befehl == "diff" || befehl == "log" || befehl == "show")
            argumente.insert(argumente.end(), {"--no-ext-diff", "--no-textconv"});
        argumente.insert(argumente.end(), woerter.begin() + static_cast<long>(wort) + 1, woerter.end());
    }
    // Allowlisted environment: nothing of the server's secrets reaches the child.
    std::vector<std::string> umgebung = basis::umgebung_uebernehmen(
        {"PATH", "HOME", "USER", "LOGNAME", "LANG", "LC_ALL", "LC_CTYPE", "TZ", "TMPDIR", "GIT_AUTHOR_NAME",
         "GIT_AUTHOR_EMAIL", "GIT_AUTHOR_DATE", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL",
         "GIT_COMMITTER_DATE", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM"});
    umgebung.push_back("GIT_TERMINAL_PROMPT=0");
    umgebung.push_back("GIT_PAGER=cat");

    basis::ProzessAuftrag auftrag;
    auftrag.programm = git.string();
    auftrag.argumente = std::move(argumente);
    auftrag.umgebung = std::move(umgebung);
    auftrag.ordner = ordner.string();
    auftrag.behalten_max = AUSGABE_GRENZE;
    // A call always has a limit, also when a caller passes none.
    auftrag.zeitlimit = std::chrono::seconds(std::max(sekunden, 1));
    return auftrag;
}

GitAusgabe echtes_git_ausfuehren(const fs::path& git, const std::vector<std::string>& woerter,
                                 const fs::path& ordner, int sekunden) {
    return echtes_git_lauf(echtes_git_auftrag(git, woerter, ordner, sekunden), sekunden);
}

GitAusgabe echtes_git_lauf(const basis::ProzessAuftrag& auftrag, int sekunden) {
    basis::ProzessErgebnis e = basis::prozess_ausfuehren(auftrag);
    if (e.ende == basis::ProzessEnde::nicht_gestartet)
        return fehler_ausgabe(128, "fatal: " + e.fehler.message());
    GitAusgabe a{std::move(e.ausgabe), std::move(e.fehlerausgabe), 0};
    if (e.ende == basis::ProzessEnde::zeitlimit) {
        a.err += "fatal: git wurde nach " + std::to_string(sekunden) + " s abgebrochen (Zeitlimit)\n";
        a.code = 128;
        return a;
    }
    a.code = e.exit_code >= 0 ? e.exit_code : 128;
    return a;
}

} // namespace eigen_git
