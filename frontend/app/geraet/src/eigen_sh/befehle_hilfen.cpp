// Shared helpers of the built-in commands: options, test, printf, arithmetic, time, texts, sort, inputs.
#include "basis/basis.hpp"
#include "eigen_sh/befehle.hpp"
#include "eigen_sh/muster.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace eigen_sh::befehle {

namespace fs = std::filesystem;

// ---- options ----

bool BefehlsOptionen::hat(char c) const {
    return std::find(schalter.begin(), schalter.end(), c) != schalter.end() || werte.count(c) > 0;
}

const std::string* BefehlsOptionen::wert(char c) const {
    auto it = werte.find(c);
    return it == werte.end() ? nullptr : &it->second;
}

std::variant<BefehlsOptionen, std::string> optionen_lesen(const std::vector<std::string>& woerter,
                                                          std::string_view wertbuchstaben) {
    static const std::pair<const char*, char> lang[] = {{"--all", 'a'},
                                                        {"--force", 'f'},
                                                        {"--count", 'c'},
                                                        {"--quiet", 'q'},
                                                        {"--silent", 'q'},
                                                        {"--lines", 'l'},
                                                        {"--files-with-matches", 'l'},
                                                        {"--unique", 'u'},
                                                        {"--parents", 'p'},
                                                        {"--reverse", 'r'},
                                                        {"--recursive", 'r'},
                                                        {"--ignore-case", 'i'},
                                                        {"--line-number", 'n'},
                                                        {"--numeric-sort", 'n'},
                                                        {"--invert-match", 'v'},
                                                        {"--fixed-strings", 'F'},
                                                        {"--extended-regexp", 'E'}};
    BefehlsOptionen o;
    bool ende = false;
    for (size_t i = 0; i < woerter.size(); ++i) {
        const std::string& w = woerter[i];
        if (ende || w.size() < 2 || w[0] != '-') {
            o.operanden.push_back(w);
            continue;
        }
        if (w == "--") {
            ende = true;
            continue;
        }
        if (w.rfind("--", 0) == 0) {
            bool gefunden = false;
            for (const auto& [name, b] : lang)
                if (w == name) {
                    o.schalter.push_back(b);
                    gefunden = true;
                }
            if (gefunden)
                continue;
            if (w == "--help" || w == "--version")
                return w + ": nicht unterstuetzt (eingebauter Befehl der App-Shell)";
            size_t gleich = w.find('=');
            if (gleich != std::string::npos) {
                std::string name = w.substr(0, gleich);
                if (name == "--include") {
                    o.werte['I'] = w.substr(gleich + 1);
                    continue;
                }
                if (name == "--exclude-dir") {
                    o.werte['X'] = w.substr(gleich + 1);
                    continue;
                }
            }
            return "unbekannte Option " + w;
        }
        for (size_t k = 1; k < w.size(); ++k) {
            char b = w[k];
            if (wertbuchstaben.find(b) == std::string_view::npos) {
                o.schalter.push_back(b);
                continue;
            }
            if (k + 1 < w.size()) {
                o.werte[b] = w.substr(k + 1);
            } else if (i + 1 < woerter.size()) {
                o.werte[b] = woerter[++i];
            } else {
                return std::string("-") + b + " braucht einen Wert";
            }
            break;
        }
    }
    return o;
}

std::vector<std::string> kopf_zahl_umschreiben(const std::vector<std::string>& argumente) {
    std::vector<std::string> aus;
    aus.reserve(argumente.size());
    for (const auto& a : argumente) {
        bool kurz = a.size() >= 2 && a[0] == '-' &&
                    std::all_of(a.begin() + 1, a.end(), [](char c) { return c >= '0' && c <= '9'; });
        aus.push_back(kurz ? "-n" + a.substr(1) : a);
    }
    return aus;
}

std::vector<std::string> grep_muster_liste(const std::vector<std::string>& muster,
                                           const std::vector<char>& b) {
    bool f = std::find(b.begin(), b.end(), 'F') != b.end();
    bool e = std::find(b.begin(), b.end(), 'E') != b.end();
    std::vector<std::string> aus;
    for (const auto& m : muster) {
        std::string r = f ? RE2::QuoteMeta(m) : e ? m : bre_umschreiben(m);
        aus.push_back("(?:" + r + ")");
    }
    return aus;
}

std::vector<std::string> platzhalter_ersetzen(const std::vector<std::string>& vorlagen,
                                              const std::string& platzhalter, const std::string& zeile) {
    std::vector<std::string> aus;
    for (const auto& v : vorlagen) {
        if (platzhalter.empty()) {
            aus.push_back(v);
            continue;
        }
        std::string r;
        size_t pos = 0;
        for (;;) {
            size_t f = v.find(platzhalter, pos);
            if (f == std::string::npos)
                break;
            r.append(v, pos, f - pos);
            r += zeile;
            pos = f + platzhalter.size();
        }
        r.append(v, pos, std::string::npos);
        aus.push_back(std::move(r));
    }
    return aus;
}

// ---- small texts ----

std::string trimmen(const std::string& text) {
    std::u32string u = muster::zu_u32(text);
    size_t a = 0, e = u.size();
    while (a < e && muster::ist_leerraum(u[a]))
        ++a;
    while (e > a && muster::ist_leerraum(u[e - 1]))
        --e;
    return muster::zu_utf8(u.substr(a, e - a));
}

std::optional<uint64_t> vorzeichenlose_zahl(std::string_view t) {
    if (!t.empty() && t[0] == '+')
        t.remove_prefix(1);
    if (t.empty())
        return std::nullopt;
    uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9')
            return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10)
            return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Optional sign and decimal digits into int64; nullopt on anything else or overflow.
static std::optional<int64_t> ganzzahl(std::string_view t) {
    bool neg = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        neg = t[0] == '-';
        t.remove_prefix(1);
    }
    if (t.empty())
        return std::nullopt;
    uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > static_cast<uint64_t>(INT64_MAX) + 1)
            return std::nullopt;
    }
    if (!neg && v > static_cast<uint64_t>(INT64_MAX))
        return std::nullopt;
    return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

std::optional<double> gleitzahl(std::string_view t) {
    // Parsed without the process locale, so that "1.5" means the same under every locale.
    if (t.size() > 1 && t[0] == '+' && t[1] != '-' && t[1] != '+')
        t.remove_prefix(1);
    if (t.empty() || t.find_first_of("xX") != std::string_view::npos)
        return std::nullopt;
    double d = 0.0;
    auto [ende, fehler] = std::from_chars(t.data(), t.data() + t.size(), d);
    if (ende != t.data() + t.size())
        return std::nullopt;
    if (fehler == std::errc::result_out_of_range) {
        // Beyond the range of a double: the sign decides the nearest end.
        return t[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    }
    if (fehler != std::errc())
        return std::nullopt;
    return d;
}

bool ist_name(const std::string& text) {
    return parser::ist_name(text);
}

fs::path pfad_aufloesen(const fs::path& ordner, const std::string& pfad) {
    if (pfad.empty())
        return ordner;
    return ordner / pfad;
}

namespace {

struct GitOrdnerKategorie : std::error_category {
    const char* name() const noexcept override { return "git_ordner"; }
    std::string message(int) const override { return std::string(basis::GIT_ORDNER_GESPERRT); }
};

} // namespace

std::error_code git_ordner_schutz(const fs::path& pfad) {
    const fs::path normal = pfad.lexically_normal();
    bool gesperrt = basis::im_git_ordner(normal.native());
    // A link into the .git folder under another name leads there just the same: the target's real
    // path counts, or its folder's while it does not exist yet.
    if (!gesperrt) {
        char* echt = ::realpath(normal.c_str(), nullptr);
        if (!echt && normal.has_parent_path())
            echt = ::realpath(normal.parent_path().c_str(), nullptr);
        if (echt) {
            gesperrt = basis::im_git_ordner(echt);
            std::free(echt);
        }
    }
    static const GitOrdnerKategorie kategorie;
    return gesperrt ? std::error_code(1, kategorie) : std::error_code();
}

int schreibend_oeffnen(const fs::path& pfad, int flags, std::error_code& ec) {
    ec = git_ordner_schutz(pfad);
    if (ec)
        return -1;
    int fd = ::open(pfad.c_str(), flags, 0666);
    if (fd < 0)
        ec = std::error_code(errno, std::generic_category());
    return fd;
}

// ---- test ----

std::variant<int64_t, std::string> test_zahl(const std::string& wort) {
    auto v = ganzzahl(trimmen(wort));
    if (!v)
        return wort + ": Zahl erwartet";
    return *v;
}

namespace {

constexpr int MAX_TEST_TIEFE = 200;

bool ist_ausfuehrbar_pfad(const fs::path& pfad, const struct stat& st) {
    if (S_ISDIR(st.st_mode))
        return true;
    std::string name = pfad.filename().string();
    size_t punkt = name.rfind('.');
    if (punkt != std::string::npos && punkt != 0) {
        std::string ext = name.substr(punkt + 1);
        for (char& c : ext)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c + 32);
        if (ext == "sh" || ext == "exe" || ext == "com")
            return true;
    }
    // The execute bit is this platform's mark of a program file.
    return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::optional<int64_t> aenderungszeit(const ShellZustand& z, const std::string& wort) {
    struct stat st {};
    if (::stat(pfad_aufloesen(z.ordner, wort).c_str(), &st) != 0)
        return std::nullopt;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

std::variant<bool, std::string> einstellig(const std::string& op, const std::string& w,
                                           const ShellZustand& z) {
    if (op == "-z")
        return w.empty();
    if (op == "-n")
        return !w.empty();
    fs::path p = pfad_aufloesen(z.ordner, w);
    struct stat st {};
    if (op == "-L" || op == "-h")
        return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    bool da = ::stat(p.c_str(), &st) == 0;
    if (op == "-e" || op == "-r")
        return da;
    if (op == "-f")
        return da && S_ISREG(st.st_mode);
    if (op == "-d")
        return da && S_ISDIR(st.st_mode);
    if (op == "-s")
        return da && st.st_size != 0;
    if (op == "-w")
        return da && (st.st_mode & S_IWUSR) != 0;
    if (op == "-x")
        return da && ist_ausfuehrbar_pfad(p, st);
    return op + ": unbekannter Test";
}

bool ist_zweistellig(const std::string& op) {
    return op == "=" || op == "==" || op == "!=" || op == "-eq" || op == "-ne" || op == "-lt" ||
           op == "-le" || op == "-gt" || op == "-ge" || op == "-nt" || op == "-ot";
}

std::variant<bool, std::string> zweistellig(const std::string& a, const std::string& op, const std::string& b,
                                            const ShellZustand& z) {
    if (op == "=" || op == "==")
        return a == b;
    if (op == "!=")
        return a != b;
    if (op == "-nt" || op == "-ot") {
        auto ta = aenderungszeit(z, a), tb = aenderungszeit(z, b);
        if (op == "-nt")
            return ta && (!tb || *ta > *tb);
        return tb && (!ta || *ta < *tb);
    }
    auto x = test_zahl(a);
    if (auto* f = std::get_if<std::string>(&x))
        return *f;
    auto y = test_zahl(b);
    if (auto* f = std::get_if<std::string>(&y))
        return *f;
    int64_t l = std::get<int64_t>(x), r = std::get<int64_t>(y);
    if (op == "-eq")
        return l == r;
    if (op == "-ne")
        return l != r;
    if (op == "-lt")
        return l < r;
    if (op == "-le")
        return l <= r;
    if (op == "-gt")
        return l > r;
    return l >= r;
}

using TestWoerter = std::vector<std::string>;

std::variant<bool, std::string> auswerten(const TestWoerter& w, size_t a, size_t e, const ShellZustand& z,
                                          int tiefe) {
    if (tiefe > MAX_TEST_TIEFE)
        return std::string("zu tief verschachtelt");
    size_t n = e - a;
    if (n == 0)
        return false;
    if (n == 1)
        return !w[a].empty();
    if (n == 2) {
        if (w[a] == "!")
            return w[a + 1].empty();
        return einstellig(w[a], w[a + 1], z);
    }
    if (n == 3 && ist_zweistellig(w[a + 1]))
        return zweistellig(w[a], w[a + 1], w[a + 2], z);
    for (const char* op : {"-o", "-a"}) {
        for (size_t i = a; i < e; ++i) {
            if (w[i] != op)
                continue;
            auto l = auswerten(w, a, i, z, tiefe + 1);
            if (std::holds_alternative<std::string>(l))
                return l;
            bool lb = std::get<bool>(l);
            if (op[1] == 'o' && lb)
                return true;
            if (op[1] == 'a' && !lb)
                return false;
            return auswerten(w, i + 1, e, z, tiefe + 1);
        }
    }
    if (w[a] == "(" && w[e - 1] == ")")
        return auswerten(w, a + 1, e - 1, z, tiefe + 1);
    if (w[a] == "!") {
        auto r = auswerten(w, a + 1, e, z, tiefe + 1);
        if (auto* b = std::get_if<bool>(&r))
            return !*b;
        return r;
    }
    if (n == 3)
        return w[a + 1] + ": unbekannter Vergleich";
    return std::string("zu viele Argumente");
}

} // namespace

std::variant<bool, std::string> test_auswerten(const std::vector<std::string>& woerter,
                                               const ShellZustand& z) {
    return auswerten(woerter, 0, woerter.size(), z, 0);
}

// ---- escapes and printf ----

bool escapes_anwenden(const std::string& text, std::string& aus) {
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        char c = text[i];
        if (c != '\\') {
            aus += c;
            continue;
        }
        if (i + 1 >= n) {
            aus += '\\';
            break;
        }
        char d = text[++i];
        switch (d) {
        case '\\':
            aus += '\\';
            break;
        case 'a':
            aus += '\a';
            break;
        case 'b':
            aus += '\b';
            break;
        case 'e':
            aus += '\x1b';
            break;
        case 'n':
            aus += '\n';
            break;
        case 'r':
            aus += '\r';
            break;
        case 't':
            aus += '\t';
            break;
        case 'c':
            return false;
        case '0': {
            unsigned code = 0;
            int k = 0;
            while (k < 3 && i + 1 < n && text[i + 1] >= '0' && text[i + 1] <= '7') {
                code = code * 8 + static_cast<unsigned>(text[++i] - '0');
                ++k;
            }
            if (code < 128)
                aus += static_cast<char>(code);
            else
                muster::utf8_anhaengen(aus, code);
            break;
        }
        default:
            aus += '\\';
            aus += d;
        }
    }
    return true;
}

int64_t printf_zahl(const std::string& argument) {
    std::string t = trimmen(argument);
    if (!t.empty() && (t[0] == '\'' || t[0] == '"')) {
        std::u32string u = muster::zu_u32(t.substr(1));
        return u.empty() ? 0 : static_cast<int64_t>(u[0]);
    }
    if (auto v = ganzzahl(t))
        return *v;
    auto g = gleitzahl(t);
    if (!g)
        return 0;
    double d = *g;
    if (std::isnan(d))
        return 0;
    if (d >= 9223372036854775807.0)
        return INT64_MAX;
    if (d <= -9223372036854775808.0)
        return INT64_MIN;
    return static_cast<int64_t>(d);
}

namespace {

// Widths beyond this many characters are capped, so that a format cannot demand unbounded memory.
constexpr uint64_t MAX_BREITE = 1u << 24;

size_t zeichen_anzahl(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80)
            ++n;
    return n;
}

// Fixed-point text with the given number of decimals (at most 65535), independent of the process locale.
std::string fixkomma(double d, uint64_t genauigkeit) {
    int g = static_cast<int>(std::min<uint64_t>(genauigkeit, 65535));
    std::vector<char> puffer(static_cast<size_t>(g) + 400);
    auto [ende, fehler] =
        std::to_chars(puffer.data(), puffer.data() + puffer.size(), d, std::chars_format::fixed, g);
    if (fehler != std::errc())
        return "0";
    return std::string(puffer.data(), ende);
}

std::string hex_oct(uint64_t v, int basis, bool gross) {
    if (v == 0)
        return "0";
    const char* ziffern = gross ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string s;
    while (v) {
        s += ziffern[v % static_cast<uint64_t>(basis)];
        v /= static_cast<uint64_t>(basis);
    }
    std::reverse(s.begin(), s.end());
    return s;
}

std::optional<uint64_t> ziffern_lesen(const std::string& f, size_t& i) {
    uint64_t v = 0;
    bool ueberlauf = false;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        uint64_t d = static_cast<uint64_t>(f[i] - '0');
        if (v > (UINT64_MAX - d) / 10)
            ueberlauf = true;
        else
            v = v * 10 + d;
        ++i;
    }
    if (ueberlauf)
        return 0;
    return v;
}

} // namespace

std::string printf_formatieren(const std::string& format, const std::vector<std::string>& argumente) {
    std::string aus;
    size_t arg = 0;
    const size_t n = format.size();
    for (;;) {
        size_t genommen = 0;
        size_t i = 0;
        while (i < n) {
            char c = format[i];
            if (c == '\\') {
                if (i + 1 >= n) {
                    aus += '\\';
                    ++i;
                    continue;
                }
                size_t start = i;
                i += 2;
                if (format[start + 1] == '0') {
                    int k = 0;
                    while (k < 3 && i < n && format[i] >= '0' && format[i] <= '7') {
                        ++i;
                        ++k;
                    }
                }
                escapes_anwenden(format.substr(start, i - start), aus);
                continue;
            }
            if (c != '%') {
                aus += c;
                ++i;
                continue;
            }
            if (i + 1 < n && format[i + 1] == '%') {
                aus += '%';
                i += 2;
                continue;
            }
            ++i;
            bool links = false, plus = false, null = false;
            while (i < n && std::string_view("-+ 0#").find(format[i]) != std::string_view::npos) {
                if (format[i] == '-')
                    links = true;
                if (format[i] == '+')
                    plus = true;
                if (format[i] == '0')
                    null = true;
                ++i;
            }
            uint64_t breite = *ziffern_lesen(format, i);
            std::optional<uint64_t> genauigkeit;
            if (i < n && format[i] == '.') {
                ++i;
                genauigkeit = *ziffern_lesen(format, i);
            }
            if (i >= n) {
                i = n;
                break;
            }
            // The conversion character may be a multi-byte character.
            size_t l = 1;
            unsigned char lead = static_cast<unsigned char>(format[i]);
            if (lead >= 0xF0)
                l = 4;
            else if (lead >= 0xE0)
                l = 3;
            else if (lead >= 0xC0)
                l = 2;
            std::string konv = format.substr(i, l);
            i += l;
            std::string a = arg < argumente.size() ? argumente[arg] : std::string();
            if (arg < argumente.size())
                ++arg;
            ++genommen;
            std::string text;
            char k = konv.size() == 1 ? konv[0] : '\0';
            bool null_erlaubt = false;
            switch (k) {
            case 'd':
            case 'i':
            case 'u': {
                int64_t v = printf_zahl(a);
                text = std::to_string(v);
                if (plus && v >= 0)
                    text = "+" + text;
                null_erlaubt = k != 'u';
                break;
            }
            case 'x':
            case 'X':
            case 'o':
                text = hex_oct(static_cast<uint64_t>(printf_zahl(a)), k == 'o' ? 8 : 16, k == 'X');
                null_erlaubt = true;
                break;
            case 'e':
            case 'f':
            case 'g': {
                std::string t = trimmen(a);
                double d = 0.0;
                if (auto g = gleitzahl(t))
                    d = *g;
                text = fixkomma(d, genauigkeit.value_or(6));
                null_erlaubt = k == 'f';
                break;
            }
            case 's':
                if (genauigkeit) {
                    std::u32string u = muster::zu_u32(a);
                    if (u.size() > *genauigkeit)
                        u.resize(*genauigkeit);
                    text = muster::zu_utf8(u);
                } else {
                    text = a;
                }
                break;
            case 'c': {
                std::u32string u = muster::zu_u32(a);
                if (!u.empty())
                    text = muster::zu_utf8(u.substr(0, 1));
                break;
            }
            case 'b':
                escapes_anwenden(a, text);
                break;
            default:
                text = "%" + konv;
            }
            breite = std::min(breite, MAX_BREITE);
            size_t laenge = zeichen_anzahl(text);
            if (laenge < breite) {
                size_t fehlt = static_cast<size_t>(breite) - laenge;
                if (links) {
                    text.append(fehlt, ' ');
                } else if (null && null_erlaubt) {
                    size_t pos = !text.empty() && text[0] == '-' ? 1 : 0;
                    text.insert(pos, fehlt, '0');
                } else {
                    text.insert(0, fehlt, ' ');
                }
            }
            aus += text;
        }
        if (arg < argumente.size() && genommen > 0)
            continue;
        break;
    }
    return aus;
}

// ---- arithmetic ----

namespace {

struct RechenToken {
    bool ist_zahl = false;
    int64_t zahl = 0;
    std::string op;
};

struct RechenFehler {
    std::string text;
};

constexpr int MAX_RECHEN_TIEFE = 200;

int stufe(const std::string& op) {
    if (op == "||")
        return 1;
    if (op == "&&")
        return 2;
    if (op == "==" || op == "!=")
        return 3;
    if (op == "<" || op == ">" || op == "<=" || op == ">=")
        return 4;
    if (op == "+" || op == "-")
        return 5;
    if (op == "*" || op == "/" || op == "%")
        return 6;
    return 0;
}

struct Rechner {
    std::vector<RechenToken> t;
    size_t pos = 0;
    int tiefe = 0;

    int64_t einzeln() {
        if (++tiefe > MAX_RECHEN_TIEFE)
            throw RechenFehler{"Ausdruck zu tief verschachtelt"};
        if (pos >= t.size())
            throw RechenFehler{"Ausdruck unvollstaendig"};
        RechenToken& k = t[pos];
        int64_t v;
        if (k.ist_zahl) {
            ++pos;
            v = k.zahl;
        } else if (k.op == "!") {
            ++pos;
            v = einzeln() == 0 ? 1 : 0;
        } else if (k.op == "+") {
            ++pos;
            v = einzeln();
        } else if (k.op == "-") {
            ++pos;
            v = static_cast<int64_t>(0 - static_cast<uint64_t>(einzeln()));
        } else if (k.op == "(") {
            ++pos;
            v = binaer(1);
            if (pos >= t.size() || t[pos].ist_zahl || t[pos].op != ")")
                throw RechenFehler{"')' fehlt"};
            ++pos;
        } else {
            throw RechenFehler{"Ausdruck unvollstaendig"};
        }
        --tiefe;
        return v;
    }

    int64_t binaer(int minimum) {
        int64_t a = einzeln();
        while (pos < t.size() && !t[pos].ist_zahl) {
            std::string op = t[pos].op;
            int s = stufe(op);
            if (s == 0 || s < minimum)
                break;
            ++pos;
            int64_t b = binaer(s + 1);
            uint64_t ua = static_cast<uint64_t>(a), ub = static_cast<uint64_t>(b);
            if (op == "+")
                a = static_cast<int64_t>(ua + ub);
            else if (op == "-")
                a = static_cast<int64_t>(ua - ub);
            else if (op == "*")
                a = static_cast<int64_t>(ua * ub);
            else if (op == "/" || op == "%") {
                if (b == 0)
                    throw RechenFehler{"Division durch 0"};
                if (a == INT64_MIN && b == -1)
                    a = op == "/" ? INT64_MIN : 0;
                else
                    a = op == "/" ? a / b : a % b;
            } else if (op == "<")
                a = a < b;
            else if (op == ">")
                a = a > b;
            else if (op == "<=")
                a = a <= b;
            else if (op == ">=")
                a = a >= b;
            else if (op == "==")
                a = a == b;
            else if (op == "!=")
                a = a != b;
            else if (op == "&&")
                a = (a != 0 && b != 0);
            else
                a = (a != 0 || b != 0);
        }
        return a;
    }
};

bool alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

} // namespace

std::variant<int64_t, std::string> rechnen(const std::string& text,
                                           const std::map<std::string, std::string>& variablen) {
    Rechner r;
    std::u32string u = muster::zu_u32(text);
    std::string s = text;
    // Work on code points for white space, on bytes for the rest (all operators are ASCII).
    size_t i = 0;
    try {
        while (i < u.size()) {
            char32_t c = u[i];
            if (muster::ist_leerraum(c)) {
                ++i;
                continue;
            }
            if (c >= '0' && c <= '9') {
                size_t a = i;
                while (i < u.size() && u[i] < 128 && alnum(static_cast<char>(u[i])))
                    ++i;
                std::string tok = muster::zu_utf8(u.substr(a, i - a));
                std::optional<int64_t> v;
                if (tok.size() >= 2 && tok[0] == '0' && tok[1] == 'x') {
                    std::string h = tok.substr(2);
                    uint64_t x = 0;
                    bool gut = !h.empty();
                    for (char d : h) {
                        int w = d >= '0' && d <= '9'   ? d - '0'
                                : d >= 'a' && d <= 'f' ? d - 'a' + 10
                                : d >= 'A' && d <= 'F' ? d - 'A' + 10
                                                       : -1;
                        if (w < 0 || x > (static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(w)) / 16) {
                            gut = false;
                            break;
                        }
                        x = x * 16 + static_cast<uint64_t>(w);
                    }
                    if (gut)
                        v = static_cast<int64_t>(x);
                } else {
                    v = ganzzahl(tok);
                }
                if (!v)
                    throw RechenFehler{"keine Zahl: " + tok};
                r.t.push_back({true, *v, {}});
                continue;
            }
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
                size_t a = i;
                while (i < u.size() && u[i] < 128 && (alnum(static_cast<char>(u[i])) || u[i] == '_'))
                    ++i;
                std::string name = muster::zu_utf8(u.substr(a, i - a));
                int64_t v = 0;
                auto it = variablen.find(name);
                if (it != variablen.end()) {
                    std::string w = trimmen(it->second);
                    if (!w.empty()) {
                        auto z = ganzzahl(w);
                        if (!z)
                            throw RechenFehler{name + ": keine Zahl"};
                        v = *z;
                    }
                }
                r.t.push_back({true, v, {}});
                continue;
            }
            if (i + 1 < u.size()) {
                std::u32string zwei = u.substr(i, 2);
                bool treffer = false;
                for (const char* op : {"<=", ">=", "==", "!=", "&&", "||"}) {
                    if (zwei[0] == static_cast<char32_t>(op[0]) && zwei[1] == static_cast<char32_t>(op[1])) {
                        r.t.push_back({false, 0, op});
                        i += 2;
                        treffer = true;
                        break;
                    }
                }
                if (treffer)
                    continue;
            }
            if (c < 128 &&
                std::string_view("+-*/%()<>!").find(static_cast<char>(c)) != std::string_view::npos) {
                r.t.push_back({false, 0, std::string(1, static_cast<char>(c))});
                ++i;
                continue;
            }
            throw RechenFehler{"unerwartet: " + muster::zu_utf8(std::u32string(1, c))};
        }
        if (r.t.empty())
            return int64_t{0};
        int64_t v = r.binaer(1);
        if (r.pos < r.t.size())
            throw RechenFehler{"Ausdruck nicht verstanden"};
        return v;
    } catch (RechenFehler& f) {
        return f.text;
    }
}

// ---- time ----

std::string zeit_formatieren(int64_t sekunden, const std::string& format) {
    int64_t tage = sekunden / 86400;
    int64_t rest = sekunden % 86400;
    if (rest < 0) {
        rest += 86400;
        --tage;
    }
    const auto [jahr, monat, tag] = basis::datum_aus_tagen(tage);
    int64_t wochentag = ((tage + 4) % 7 + 7) % 7;
    int64_t h = rest / 3600, m = rest / 60 % 60, s = rest % 60;
    static const char* tage_namen[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* monate[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto zwei = [](int64_t v) {
        char b[24];
        std::snprintf(b, sizeof b, "%02lld", static_cast<long long>(v));
        return std::string(b);
    };
    std::string aus;
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%') {
            aus += c;
            continue;
        }
        if (i + 1 >= format.size()) {
            aus += '%';
            break;
        }
        char k = format[++i];
        switch (k) {
        case 'Y':
            aus += std::to_string(jahr);
            break;
        case 'y':
            aus += zwei(((jahr % 100) + 100) % 100);
            break;
        case 'm':
            aus += zwei(monat);
            break;
        case 'd':
            aus += zwei(tag);
            break;
        case 'e':
            aus += (tag < 10 ? " " : "") + std::to_string(tag);
            break;
        case 'H':
            aus += zwei(h);
            break;
        case 'M':
            aus += zwei(m);
            break;
        case 'S':
            aus += zwei(s);
            break;
        case 'F':
            aus += std::to_string(jahr) + "-" + zwei(monat) + "-" + zwei(tag);
            break;
        case 'T':
            aus += zwei(h) + ":" + zwei(m) + ":" + zwei(s);
            break;
        case 'a':
            aus += tage_namen[wochentag];
            break;
        case 'b':
            aus += monate[monat - 1];
            break;
        case 's':
            aus += std::to_string(sekunden);
            break;
        case 'Z':
            aus += "UTC";
            break;
        case 'z':
            aus += "+0000";
            break;
        case 'n':
            aus += '\n';
            break;
        case '%':
            aus += '%';
            break;
        default:
            aus += '%';
            aus += k;
        }
    }
    return aus;
}

// ---- path and line texts ----

static bool trenner(char c) {
    return c == '/' || c == '\\';
}

std::string ordnerteil(const std::string& pfad) {
    if (pfad.empty())
        return ".";
    size_t e = pfad.size();
    while (e > 0 && trenner(pfad[e - 1]))
        --e;
    if (e == 0)
        return "/";
    size_t t = pfad.find_last_of("/\\", e - 1);
    if (t == std::string::npos)
        return ".";
    if (t == 0)
        return "/";
    size_t a = t;
    while (a > 0 && trenner(pfad[a - 1]))
        --a;
    if (a == 0)
        return "/";
    return pfad.substr(0, a);
}

std::string namensteil(const std::string& pfad) {
    if (pfad.empty())
        return {};
    size_t e = pfad.size();
    while (e > 0 && trenner(pfad[e - 1]))
        --e;
    if (e == 0)
        return "/";
    size_t t = pfad.find_last_of("/\\", e - 1);
    return t == std::string::npos ? pfad.substr(0, e) : pfad.substr(t + 1, e - t - 1);
}

std::string pfad_normalisieren(const std::string& pfad) {
    bool absolut = !pfad.empty() && pfad[0] == '/';
    std::vector<std::string> teile;
    size_t start = 0;
    for (;;) {
        size_t s = pfad.find('/', start);
        std::string t = pfad.substr(start, s == std::string::npos ? std::string::npos : s - start);
        if (t == "..") {
            if (!teile.empty() && teile.back() != "..")
                teile.pop_back();
            else if (!absolut)
                teile.push_back(t);
        } else if (!t.empty() && t != ".") {
            teile.push_back(t);
        }
        if (s == std::string::npos)
            break;
        start = s + 1;
    }
    std::string aus = absolut ? "/" : "";
    for (size_t i = 0; i < teile.size(); ++i) {
        if (i)
            aus += '/';
        aus += teile[i];
    }
    return aus.empty() ? "." : aus;
}

std::vector<std::string_view> zeilen_teilen(std::string_view text) {
    std::vector<std::string_view> zeilen;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t ende = nl == std::string_view::npos ? text.size() : nl + 1;
        zeilen.push_back(text.substr(pos, ende - pos));
        pos = ende;
    }
    return zeilen;
}

std::string_view zeilenende_entfernen(std::string_view z) {
    if (!z.empty() && z.back() == '\n')
        z.remove_suffix(1);
    if (!z.empty() && z.back() == '\r')
        z.remove_suffix(1);
    return z;
}

std::string bre_umschreiben(const std::string& m) {
    static const std::string_view besonders = "()+?{|}";
    std::string aus;
    const size_t n = m.size();
    for (size_t i = 0; i < n; ++i) {
        char c = m[i];
        if (c == '\\') {
            if (i + 1 >= n) {
                aus += "\\\\";
                break;
            }
            char d = m[++i];
            if (besonders.find(d) != std::string_view::npos) {
                aus += d;
            } else {
                aus += '\\';
                aus += d;
            }
        } else if (c == '[') {
            aus += '[';
            ++i;
            if (i < n && m[i] == '^') {
                aus += '^';
                ++i;
            }
            if (i < n && m[i] == ']') {
                aus += "\\]";
                ++i;
            }
            while (i < n && m[i] != ']')
                aus += m[i++];
            if (i < n)
                aus += ']';
        } else if (besonders.find(c) != std::string_view::npos) {
            aus += '\\';
            aus += c;
        } else {
            aus += c;
        }
    }
    return aus;
}

// ---- sort ----

std::string sortier_schluessel(const SortierEinstellungen& e, const std::string& zeile) {
    if (!e.schluessel)
        return zeile;
    uint64_t n = std::max<uint64_t>(*e.schluessel, 1);
    std::u32string u = muster::zu_u32(zeile);
    std::vector<std::u32string> felder;
    if (!e.trenner) {
        std::u32string akt;
        for (char32_t c : u) {
            if (muster::ist_leerraum(c)) {
                if (!akt.empty())
                    felder.push_back(akt);
                akt.clear();
            } else {
                akt += c;
            }
        }
        if (!akt.empty())
            felder.push_back(akt);
    } else {
        std::u32string akt;
        for (char32_t c : u) {
            if (c == *e.trenner) {
                felder.push_back(akt);
                akt.clear();
            } else {
                akt += c;
            }
        }
        felder.push_back(akt);
    }
    if (felder.size() < n)
        return {};
    std::u32string schluessel;
    char32_t verbinder = e.trenner ? *e.trenner : U' ';
    for (size_t i = static_cast<size_t>(n - 1); i < felder.size(); ++i) {
        if (i > n - 1)
            schluessel += verbinder;
        schluessel += felder[i];
    }
    return muster::zu_utf8(schluessel);
}

double zahl_praefix(const std::string& schluessel) {
    // Leading white space: ASCII blanks directly, other characters only when they are Unicode blanks.
    size_t i = 0;
    while (i < schluessel.size()) {
        unsigned char c = static_cast<unsigned char>(schluessel[i]);
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            ++i;
            continue;
        }
        if (c < 0x80)
            break;
        std::u32string u = muster::zu_u32(schluessel.substr(i, 4));
        if (u.empty() || !muster::ist_leerraum(u[0]))
            break;
        std::string eins;
        muster::utf8_anhaengen(eins, u[0]);
        i += eins.size();
    }
    size_t anfang = i;
    while (i < schluessel.size() &&
           (schluessel[i] == '-' || schluessel[i] == '.' || (schluessel[i] >= '0' && schluessel[i] <= '9')))
        ++i;
    std::string lauf = schluessel.substr(anfang, i - anfang);
    // An optional leading minus, digits, at most one point and at least one digit.
    size_t k = 0;
    if (k < lauf.size() && lauf[k] == '-')
        ++k;
    int punkte = 0, ziffern = 0;
    for (size_t j = k; j < lauf.size(); ++j) {
        if (lauf[j] == '.')
            ++punkte;
        else if (lauf[j] == '-')
            return 0.0;
        else
            ++ziffern;
    }
    if (ziffern == 0 || punkte > 1)
        return 0.0;
    return gleitzahl(lauf).value_or(0.0);
}

bool sortier_vergleich(const SortierEinstellungen& e, const std::string& a, const std::string& b) {
    // Without a key field the whole line is the key: compared in place, without a copy.
    std::string ka_text, kb_text;
    if (e.schluessel) {
        ka_text = sortier_schluessel(e, a);
        kb_text = sortier_schluessel(e, b);
    }
    const std::string& ka = e.schluessel ? ka_text : a;
    const std::string& kb = e.schluessel ? kb_text : b;
    if (e.numerisch) {
        double na = zahl_praefix(ka), nb = zahl_praefix(kb);
        if (na < nb)
            return true;
        if (na > nb)
            return false;
        return a < b;
    }
    if (e.ohne_gross)
        return muster::zu_utf8(muster::klein(muster::zu_u32(ka))) <
               muster::zu_utf8(muster::klein(muster::zu_u32(kb)));
    return ka < kb;
}

std::string zeilen_ausgeben(const std::vector<std::string>& zeilen) {
    std::string aus;
    for (const auto& z : zeilen) {
        aus += z;
        aus += '\n';
    }
    return aus;
}

// ---- inputs and waiting ----

std::string rest_lesen(ShellEingabe& ein) {
    std::string r;
    if (ein.position < ein.daten.size())
        r = ein.daten.substr(ein.position);
    ein.position = ein.daten.size();
    return r;
}

std::optional<std::string> zeile_lesen(ShellEingabe& ein) {
    if (ein.position >= ein.daten.size())
        return std::nullopt;
    size_t nl = ein.daten.find('\n', ein.position);
    size_t ende = nl == std::string::npos ? ein.daten.size() : nl + 1;
    std::string z = text_aus_bytes(ein.daten.substr(ein.position, ende - ein.position));
    ein.position = ende;
    if (!z.empty() && z.back() == '\n')
        z.pop_back();
    while (!z.empty() && z.back() == '\r')
        z.pop_back();
    return z;
}

bool datei_lesen(const fs::path& p, std::string& daten, std::error_code& ec) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ec = std::error_code(errno, std::generic_category());
        return false;
    }
    // A device or fifo may never end: it is read one byte past the buffer bound, so that whoever
    // writes it on meets the bound.
    struct stat st {};
    size_t rest = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? SIZE_MAX : PUFFER_GRENZE + 1;
    char buf[65536];
    while (rest > 0) {
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, rest));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ec = std::error_code(errno, std::generic_category());
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        daten.append(buf, static_cast<size_t>(n));
        rest -= static_cast<size_t>(n);
    }
    ::close(fd);
    return true;
}

Eingaben eingaben_lesen(const fs::path& ordner, const std::string& befehl,
                        const std::vector<std::string>& operanden, ShellEingabe& ein, Puffer& err) {
    Eingaben e;
    if (operanden.empty()) {
        e.liste.emplace_back("-", rest_lesen(ein));
        return e;
    }
    for (const auto& o : operanden) {
        if (o == "-") {
            e.liste.emplace_back("-", rest_lesen(ein));
            continue;
        }
        if (o == "/dev/null") {
            e.liste.emplace_back(o, std::string());
            continue;
        }
        fs::path p = pfad_aufloesen(ordner, o);
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            err += befehl + ": " + o + ": ist ein Ordner\n";
            e.fehlgeschlagen = true;
            continue;
        }
        std::string daten;
        std::error_code ec;
        if (!datei_lesen(p, daten, ec)) {
            err += befehl + ": " + o + ": " + fehler_text(ec) + "\n";
            e.fehlgeschlagen = true;
            continue;
        }
        e.liste.emplace_back(o, std::move(daten));
    }
    return e;
}

std::optional<std::chrono::nanoseconds> sekunden_dauer(double sekunden) {
    if (!(sekunden >= 0))
        return std::chrono::nanoseconds(0);
    if (sekunden >= 9.2e9)
        return std::nullopt;
    return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(sekunden * 1e9)));
}

bool warten(ShellZustand& z, std::chrono::nanoseconds dauer) {
    auto ziel = std::chrono::steady_clock::now() + dauer;
    for (;;) {
        auto jetzt = std::chrono::steady_clock::now();
        if (jetzt >= ziel)
            return true;
        if (z.halt_pruefen())
            return false;
        auto rest = ziel - jetzt;
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(rest, std::chrono::milliseconds(50)));
    }
}

} // namespace eigen_sh::befehle
