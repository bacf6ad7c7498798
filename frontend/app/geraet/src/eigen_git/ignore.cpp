// Ignore files, the glob matcher shared with pathspecs, and the work tree walk.
#include "eigen_git/ignore.hpp"

#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>

namespace eigen_git::ignore {

namespace fs = std::filesystem;

void ignore_text_lesen(IgnoreListe& liste, std::string_view text, const std::string& basis) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t ende = text.find('\n', pos);
        if (ende == std::string_view::npos)
            ende = text.size();
        std::string z(text.substr(pos, ende - pos));
        pos = ende + 1;
        while (!z.empty() && z.back() == '\r')
            z.pop_back();
        while (!z.empty() && (z.back() == ' ' || z.back() == '\t' || z.back() == '\r' || z.back() == '\f' ||
                              z.back() == '\v'))
            z.pop_back();
        if (z.empty() || z[0] == '#')
            continue;
        IgnoreRegel r;
        r.basis = basis;
        if (z[0] == '!') {
            r.negiert = true;
            z.erase(0, 1);
            if (z.empty())
                continue;
        }
        r.nur_ordner = z.back() == '/';
        if (!z.empty() && z[0] == '\\')
            z.erase(0, 1);
        while (!z.empty() && z.back() == '/')
            z.pop_back();
        r.verankert = z.find('/') != std::string::npos;
        size_t a = z.find_first_not_of('/');
        z = a == std::string::npos ? std::string() : z.substr(a);
        if (z.empty())
            continue;
        r.muster = std::move(z);
        liste.push_back(std::move(r));
    }
}

static bool gueltiges_utf8(std::string_view s) {
    return utf8_reparieren(s) == s;
}

void ignore_datei_laden(IgnoreListe& liste, const fs::path& datei, const std::string& basis) {
    auto text = datei_lesen(datei);
    if (!text || !gueltiges_utf8(*text))
        return;
    ignore_text_lesen(liste, *text, basis);
}

IgnoreListe exclude_laden(const repo::Repo& r) {
    IgnoreListe l;
    ignore_datei_laden(l, r.git_ordner / "info" / "exclude", "");
    return l;
}

namespace {
// Glob matching with memoisation-free backtracking; "*" retries are bounded by the text length,
// and a budget keeps hostile patterns from running for long.
struct Matcher {
    std::string_view m, t;
    bool quer;
    long budget = 2000000;

    bool passt(size_t mi, size_t ti) {
        if (--budget < 0)
            return false;
        for (;;) {
            if (mi == m.size())
                return ti == t.size();
            std::string_view rest = m.substr(mi);
            if (rest == "**")
                return true;
            if (rest.substr(0, 3) == "**/") {
                if (passt(mi + 3, ti))
                    return true;
                for (size_t k = ti; k < t.size(); ++k)
                    if (t[k] == '/' && passt(mi + 3, k + 1))
                        return true;
                return false;
            }
            char c = m[mi];
            if (c == '*') {
                size_t naechst = mi + 1;
                if (rest.substr(0, 2) == "**")
                    naechst = mi + 2; // "**" before another character acts as one "*"
                for (size_t k = ti;; ++k) {
                    if (passt(naechst, k))
                        return true;
                    if (k >= t.size() || (!quer && t[k] == '/'))
                        return false;
                    if (budget < 0)
                        return false;
                }
            }
            if (c == '?') {
                if (ti >= t.size() || (!quer && t[ti] == '/'))
                    return false;
                ++mi;
                ++ti;
                continue;
            }
            if (c == '[') {
                if (ti >= t.size())
                    return false;
                size_t k = mi + 1;
                bool neg = false;
                if (k < m.size() && (m[k] == '!' || m[k] == '^')) {
                    neg = true;
                    ++k;
                }
                size_t start = k;
                size_t zu = std::string_view::npos;
                for (size_t j = start; j < m.size(); ++j)
                    if (m[j] == ']' && j > start) {
                        zu = j;
                        break;
                    }
                if (zu == std::string_view::npos) {
                    if (t[ti] != '[')
                        return false;
                    ++mi;
                    ++ti;
                    continue;
                }
                unsigned char b = static_cast<unsigned char>(t[ti]);
                bool drin = false;
                for (size_t j = start; j < zu;) {
                    unsigned char x = static_cast<unsigned char>(m[j]);
                    if (j + 2 < zu + 1 && j + 1 < zu && m[j + 1] == '-' && j + 2 < zu) {
                        unsigned char y = static_cast<unsigned char>(m[j + 2]);
                        if (b >= x && b <= y)
                            drin = true;
                        j += 3;
                    } else {
                        if (b == x)
                            drin = true;
                        ++j;
                    }
                }
                if (drin == neg)
                    return false;
                mi = zu + 1;
                ++ti;
                continue;
            }
            if (c == '\\' && mi + 1 < m.size()) {
                ++mi;
                c = m[mi];
            }
            if (ti >= t.size() || t[ti] != c)
                return false;
            ++mi;
            ++ti;
        }
    }
};
} // namespace

bool muster_passt(std::string_view muster, std::string_view text, bool ueber_schraegstrich) {
    Matcher m{muster, text, ueber_schraegstrich};
    return m.passt(0, 0);
}

bool ist_ignoriert(const IgnoreListe& liste, std::string_view pfad, bool ist_ordner) {
    bool ignoriert = false;
    for (const auto& r : liste) {
        if (!ist_ordner && r.nur_ordner)
            continue;
        std::string_view rest = pfad;
        if (!r.basis.empty()) {
            if (pfad.substr(0, r.basis.size()) != r.basis)
                continue;
            rest = pfad.substr(r.basis.size());
        }
        std::string_view subjekt = rest;
        if (!r.verankert) {
            auto s = rest.rfind('/');
            if (s != std::string_view::npos)
                subjekt = rest.substr(s + 1);
        }
        if (muster_passt(r.muster, subjekt, false))
            ignoriert = !r.negiert;
    }
    return ignoriert;
}

bool pfad_ignoriert(const IgnoreListe& liste, std::string_view pfad, bool ist_ordner) {
    size_t pos = 0;
    while ((pos = pfad.find('/', pos)) != std::string_view::npos) {
        if (ist_ignoriert(liste, pfad.substr(0, pos), true))
            return true;
        ++pos;
    }
    return ist_ignoriert(liste, pfad, ist_ordner);
}

bool pfadangabe_passt(std::string_view angabe, std::string_view pfad) {
    if (angabe.empty())
        return true;
    if (angabe.find_first_of("*?[") != std::string_view::npos && muster_passt(angabe, pfad, true))
        return true;
    if (pfad == angabe)
        return true;
    return pfad.size() > angabe.size() && pfad.substr(0, angabe.size()) == angabe &&
           pfad[angabe.size()] == '/';
}

bool passt_eine(const std::vector<std::string>& angaben, std::string_view pfad) {
    for (const auto& a : angaben)
        if (pfadangabe_passt(a, pfad))
            return true;
    return false;
}

void ordner_durchlaufen(const fs::path& ordner, const std::string& praefix, IgnoreListe& regeln,
                        std::vector<std::string>& ausgabe) {
    ignore_datei_laden(regeln, ordner / ".gitignore", praefix);
    // Read with the plain directory calls: the kind of each entry comes with its name, so a folder of
    // thousands of files costs no call per file.
    struct Eintrag {
        std::string name;
        unsigned char art;
    };
    std::vector<Eintrag> eintraege;
    if (DIR* d = ::opendir(ordner.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            std::string_view n = e->d_name;
            if (n != "." && n != "..")
                eintraege.push_back({std::string(n), e->d_type});
        }
        ::closedir(d);
    }
    std::sort(eintraege.begin(), eintraege.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    for (auto& e : eintraege) {
        std::string name = utf8_reparieren(e.name);
        if (name == ".git")
            continue;
        std::string rel = praefix + name;
        fs::path pfad = ordner / e.name;
        if (e.art == DT_UNKNOWN) {
            struct stat st {};
            if (::lstat(pfad.c_str(), &st) == 0)
                e.art = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
        }
        if (e.art != DT_DIR) {
            if (!ist_ignoriert(regeln, rel, false))
                ausgabe.push_back(std::move(rel));
            continue;
        }
        if (ist_ignoriert(regeln, rel, true))
            continue;
        struct stat st {};
        if (::lstat((pfad / ".git").c_str(), &st) == 0) {
            ausgabe.push_back(rel + "/");
            continue;
        }
        ordner_durchlaufen(pfad, rel + "/", regeln, ausgabe);
    }
}

Auflistung arbeitsbaum_auflisten(const repo::Repo& r) {
    Auflistung a;
    a.regeln = exclude_laden(r);
    ordner_durchlaufen(r.arbeitsbaum, "", a.regeln, a.pfade);
    std::sort(a.pfade.begin(), a.pfade.end());
    return a;
}

std::vector<std::string> elternordner_praefixe(std::string_view pfad) {
    std::vector<std::string> liste;
    size_t pos = 0;
    while ((pos = pfad.find('/', pos)) != std::string_view::npos) {
        liste.emplace_back(pfad.substr(0, pos + 1));
        ++pos;
    }
    return liste;
}

bool im_weg(const std::set<std::string>& index_pfade, const repo::Repo& r, std::string_view pfad) {
    if (index_pfade.count(std::string(pfad)))
        return false;
    struct stat st {};
    return ::lstat(repo::arbeitsbaum_pfad(r, pfad).c_str(), &st) == 0;
}

} // namespace eigen_git::ignore
