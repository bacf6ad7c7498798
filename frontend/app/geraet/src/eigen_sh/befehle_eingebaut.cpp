// The built-in table, its dispatcher and the smaller built-ins (variables, flow, folders, text).
#include "basis/basis.hpp"
#include "eigen_sh/befehle.hpp"
#include "eigen_sh/muster.hpp"
#include "eigen_sh/winbefehle.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace eigen_sh::befehle {

namespace fs = std::filesystem;

namespace {

const char* const TABELLE[] = {
    "echo",  "printf",   "cd",       "pwd",   "export", "unset",   "set",   "shift", "exit",     "return",
    "break", "continue", "true",     "false", ":",      "test",    "[",     "ls",    "cat",      "head",
    "tail",  "mkdir",    "cp",       "mv",    "rm",     "rmdir",   "touch", "wc",    "grep",     "egrep",
    "fgrep", "find",     "sort",     "uniq",  "which",  "command", "type",  "sleep", "basename", "dirname",
    "date",  "env",      "printenv", "tee",   "seq",    "read",    "sh",    "bash",  "source",   ".",
    "eval",  "exec",     "xargs",    "wait",  "kill",   "base64"};

using Args = std::vector<std::string>;

int32_t status_oder_text(const std::string& name, const StatusOderText& r, Puffer& err) {
    (void)name;
    if (auto* s = std::get_if<int32_t>(&r))
        return *s;
    err += std::get<std::string>(r) + "\n";
    return 1;
}

std::optional<int32_t> vorzeichen_zahl_32(const std::string& t) {
    std::string_view v = t;
    bool neg = false;
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
        neg = v[0] == '-';
        v.remove_prefix(1);
    }
    if (v.empty())
        return std::nullopt;
    int64_t x = 0;
    for (char c : v) {
        if (c < '0' || c > '9')
            return std::nullopt;
        x = x * 10 + (c - '0');
        if (x > 2147483648LL)
            return std::nullopt;
    }
    if (neg)
        x = -x;
    if (x > INT32_MAX || x < INT32_MIN)
        return std::nullopt;
    return static_cast<int32_t>(x);
}

std::string einfach_quoten(const std::string& w) {
    std::string s = "'";
    for (char c : w) {
        if (c == '\'')
            s += "'\\''";
        else
            s += c;
    }
    return s + "'";
}

// ---- variables ----

int32_t export_befehl(ShellZustand& z, const Args& a, Puffer& aus) {
    if (a.empty() || a[0] == "-p") {
        for (auto& [n, w] : exportierte_variablen(z))
            aus += "export " + n + "=" + einfach_quoten(w) + "\n";
        return 0;
    }
    for (const auto& arg : a) {
        size_t g = arg.find('=');
        if (g != std::string::npos) {
            std::string name = arg.substr(0, g);
            z.variablen[name] = arg.substr(g + 1);
            z.lokal.erase(name);
        } else {
            z.lokal.erase(arg);
            if (!z.variablen.count(arg))
                z.variablen[arg] = "";
        }
    }
    return 0;
}

int32_t set_befehl(ShellZustand& z, const Args& a, Puffer& aus) {
    if (a.empty()) {
        for (auto& [n, w] : z.variablen)
            aus += n + "='" + w + "'\n";
        return 0;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        const std::string& w = a[i];
        if (w == "--") {
            z.parameter.assign(a.begin() + static_cast<std::ptrdiff_t>(i) + 1, a.end());
            return 0;
        }
        if (w == "-o" || w == "+o") {
            if (i + 1 < a.size()) {
                const std::string& opt = a[++i];
                bool an = w[0] == '-';
                if (opt == "errexit")
                    z.errexit = an;
                else if (opt == "pipefail")
                    z.pipefail = an;
            }
            continue;
        }
        if (w.size() >= 2 && (w[0] == '-' || w[0] == '+')) {
            if (w.find('e', 1) != std::string::npos)
                z.errexit = w[0] == '-';
            continue;
        }
        if (w == "-" || w == "+")
            continue;
        z.parameter.assign(a.begin() + static_cast<std::ptrdiff_t>(i), a.end());
        return 0;
    }
    return 0;
}

int32_t read_befehl(ShellZustand& z, const Args& a, ShellEingabe& ein) {
    std::vector<std::string> namen;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == "-r" || a[i] == "-s")
            continue;
        if (a[i] == "-p" || a[i] == "-t" || a[i] == "-n" || a[i] == "-d") {
            ++i;
            continue;
        }
        namen.push_back(a[i]);
    }
    if (namen.empty())
        namen.push_back("REPLY");
    auto zeile = zeile_lesen(ein);
    if (!zeile) {
        for (auto& n : namen)
            z.variable_setzen(n, "");
        return 1;
    }
    std::u32string rest = muster::zu_u32(trimmen(*zeile));
    for (size_t i = 0; i < namen.size(); ++i) {
        if (i + 1 == namen.size()) {
            z.variable_setzen(namen[i], muster::zu_utf8(rest));
            break;
        }
        size_t l = 0;
        while (l < rest.size() && !muster::ist_leerraum(rest[l]))
            ++l;
        std::u32string wert = rest.substr(0, l);
        size_t k = l;
        while (k < rest.size() && muster::ist_leerraum(rest[k]))
            ++k;
        rest = rest.substr(k);
        z.variable_setzen(namen[i], muster::zu_utf8(wert));
    }
    return 0;
}

int32_t env_befehl(ShellZustand& z, const std::string& wort, const Args& a, ShellEingabe& ein, Puffer& aus,
                   Puffer& err) {
    size_t i = 0;
    while (i < a.size() && (a[i] == "-" || a[i] == "-i"))
        ++i;
    if (wort == "env") {
        Zuweisungen zuw;
        for (; i < a.size(); ++i) {
            size_t g = a[i].find('=');
            if (g == std::string::npos || !ist_name(a[i].substr(0, g)))
                break;
            zuw.emplace_back(a[i].substr(0, g), a[i].substr(g + 1));
        }
        if (i < a.size())
            return z.befehl_verteilen(Args(a.begin() + static_cast<std::ptrdiff_t>(i), a.end()), zuw, ein,
                                      aus, err);
        std::map<std::string, std::string> liste;
        for (auto& [n, w] : exportierte_variablen(z))
            liste[n] = w;
        for (auto& [n, w] : zuw)
            liste[n] = w;
        for (auto& [n, w] : liste)
            aus += n + "=" + w + "\n";
        return 0;
    }
    if (i >= a.size()) {
        for (auto& [n, w] : exportierte_variablen(z))
            aus += n + "=" + w + "\n";
        return 0;
    }
    int32_t st = 0;
    for (; i < a.size(); ++i) {
        auto it = z.variablen.find(a[i]);
        if (it != z.variablen.end() && !z.lokal.count(a[i]))
            aus += it->second + "\n";
        else
            st = 1;
    }
    return st;
}

// ---- flow and scripts ----

int32_t quelle_befehl(ShellZustand& z, const std::string& wort, const Args& a, ShellEingabe& ein, Puffer& aus,
                      Puffer& err) {
    if (a.empty()) {
        err += wort + ": Datei fehlt\n";
        return 1;
    }
    std::string bytes;
    int fd = ::open(pfad_aufloesen(z.ordner, a[0]).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err +=
            wort + ": " + a[0] + ": " + fehler_text(std::error_code(errno, std::generic_category())) + "\n";
        return 1;
    }
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        bytes.append(buf, static_cast<size_t>(n));
    ::close(fd);
    std::optional<std::vector<std::string>> alt;
    if (a.size() > 1) {
        alt = z.parameter;
        z.parameter.assign(a.begin() + 1, a.end());
    }
    int32_t st = z.text_ausfuehren(text_aus_bytes(bytes), ein, aus, err);
    if (alt)
        z.parameter = std::move(*alt);
    if (z.ablauf.art == Ablauf::Exit) {
        st = z.ablauf.wert;
        z.ablauf = {};
    }
    return st;
}

int32_t sh_befehl(ShellZustand& z, const std::string& wort, const Args& a, ShellEingabe& ein, Puffer& aus,
                  Puffer& err) {
    for (size_t i = 0; i < a.size(); ++i) {
        const std::string& w = a[i];
        if (w.size() >= 2 && w[0] == '-') {
            if (w.find('c') != std::string::npos) {
                std::string text = i + 1 < a.size() ? a[i + 1] : std::string();
                std::vector<std::string> param;
                for (size_t k = i + 3; k < a.size(); ++k)
                    param.push_back(a[k]);
                return z.unterskript(text, wort, param, ein, aus, err);
            }
            continue;
        }
        std::string bytes;
        int fd = ::open(pfad_aufloesen(z.ordner, w).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            err +=
                wort + ": " + w + ": " + fehler_text(std::error_code(errno, std::generic_category())) + "\n";
            return 127;
        }
        char buf[65536];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
            bytes.append(buf, static_cast<size_t>(n));
        ::close(fd);
        return z.unterskript(text_aus_bytes(bytes), w,
                             Args(a.begin() + static_cast<std::ptrdiff_t>(i) + 1, a.end()), ein, aus, err);
    }
    std::string text = text_aus_bytes(rest_lesen(ein));
    ShellEingabe leer;
    return z.unterskript(text, wort, {}, leer, aus, err);
}

int32_t nachschlagen(ShellZustand& z, const std::string& wort, const Args& a, Puffer& aus, Puffer& err) {
    bool cmd = wort == "command";
    int32_t st = 0;
    for (size_t i = cmd ? 1 : 0; i < a.size(); ++i) {
        const std::string& name = a[i];
        if (!name.empty() && name[0] == '-')
            continue;
        bool eingebaut = ist_eingebaut(name);
        Aufloesung r = programm_finden(z, name);
        std::optional<std::string> pfad;
        if (r.art == Aufloesung::Programm || r.art == Aufloesung::ShSkript)
            pfad = pfad_text(r.pfad);
        else if (r.art == Aufloesung::Interpreter && wort != "which")
            pfad = pfad_text(r.pfad);
        if (eingebaut) {
            if (wort == "type")
                aus += name + " ist ein eingebauter Befehl\n";
            else if (wort == "which")
                aus += (pfad ? *pfad : name) + "\n";
            else
                aus += name + "\n";
        } else if (pfad) {
            if (wort == "type")
                aus += name + " ist " + *pfad + "\n";
            else
                aus += *pfad + "\n";
        } else {
            if (wort == "type")
                err += "type: " + name + ": nicht gefunden\n";
            st = 1;
        }
    }
    return st;
}

// ---- folders and files ----

int32_t cd_befehl(ShellZustand& z, const Args& a, Puffer& err) {
    size_t i = 0;
    while (i < a.size() && (a[i] == "-P" || a[i] == "-L"))
        ++i;
    // "--" ends the options: the word after it is the target even when it starts with "-".
    if (i < a.size() && a[i] == "--")
        ++i;
    std::string ziel;
    if (i < a.size()) {
        ziel = a[i];
    } else {
        const std::string* home = z.variable("HOME");
        ziel = home ? *home : ".";
    }
    if (ziel == "-") {
        const std::string* alt = z.variable("OLDPWD");
        ziel = alt ? *alt : ".";
    }
    std::string neu = pfad_normalisieren((z.ordner / ziel).string());
    struct stat st {};
    if (::stat(neu.c_str(), &st) != 0) {
        err += "cd: " + ziel + ": Ordner nicht gefunden\n";
        return 1;
    }
    if (!S_ISDIR(st.st_mode)) {
        err += "cd: " + ziel + ": kein Ordner\n";
        return 1;
    }
    z.variablen["OLDPWD"] = pfad_text(z.ordner);
    z.ordner = neu;
    z.variablen["PWD"] = pfad_text(z.ordner);
    return 0;
}

int32_t mkdir_befehl(ShellZustand& z, const Args& a, Puffer& err) {
    auto o = optionen_lesen(a, "m");
    if (auto* f = std::get_if<std::string>(&o)) {
        fehler_melden("mkdir", *f, err);
        return 1;
    }
    auto& opt = std::get<BefehlsOptionen>(o);
    bool p = opt.hat('p');
    int32_t st = 0;
    for (const auto& op : opt.operanden) {
        fs::path pfad = pfad_aufloesen(z.ordner, op);
        std::error_code ec = git_ordner_schutz(pfad);
        if (!ec && p) {
            fs::create_directories(pfad, ec);
            if (!ec && !fs::is_directory(pfad, ec) && !ec)
                ec = std::make_error_code(std::errc::file_exists);
        } else if (!ec && !fs::create_directory(pfad, ec) && !ec) {
            ec = std::make_error_code(std::errc::file_exists);
        }
        if (ec) {
            err += "mkdir: " + op + ": " + fehler_text(ec) + "\n";
            st = 1;
        }
    }
    return st;
}

int32_t rmdir_befehl(ShellZustand& z, const Args& a, Puffer& err) {
    int32_t st = 0;
    for (const auto& op : a) {
        if (!op.empty() && op[0] == '-')
            continue;
        if (::rmdir(pfad_aufloesen(z.ordner, op).c_str()) != 0) {
            err +=
                "rmdir: " + op + ": " + fehler_text(std::error_code(errno, std::generic_category())) + "\n";
            st = 1;
        }
    }
    return st;
}

int32_t touch_befehl(ShellZustand& z, const Args& a, Puffer& err) {
    int32_t st = 0;
    for (const auto& op : a) {
        if (!op.empty() && op[0] == '-')
            continue;
        std::error_code ec;
        int fd =
            schreibend_oeffnen(pfad_aufloesen(z.ordner, op), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, ec);
        if (fd >= 0) {
            struct timespec zeiten[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
            if (::futimens(fd, zeiten) != 0)
                ec = std::error_code(errno, std::generic_category());
            ::close(fd);
        }
        if (ec) {
            err += "touch: " + op + ": " + fehler_text(ec) + "\n";
            st = 1;
        }
    }
    return st;
}

// ---- text output ----

int32_t echo_befehl(const Args& a, Puffer& aus) {
    bool zeilenende = true, escapes = false;
    size_t i = 0;
    for (; i < a.size(); ++i) {
        const std::string& w = a[i];
        if (w.size() < 2 || w[0] != '-' || w.find_first_not_of("neE", 1) != std::string::npos)
            break;
        for (size_t k = 1; k < w.size(); ++k) {
            if (w[k] == 'n')
                zeilenende = false;
            else if (w[k] == 'e')
                escapes = true;
            else
                escapes = false;
        }
    }
    std::string text;
    for (size_t k = i; k < a.size(); ++k) {
        if (k > i)
            text += ' ';
        text += a[k];
    }
    if (escapes) {
        std::string r;
        if (!escapes_anwenden(text, r))
            zeilenende = false;
        text = std::move(r);
    }
    aus += text;
    if (zeilenende)
        aus += '\n';
    return 0;
}

int32_t seq_befehl(ShellZustand& z, const Args& a, Puffer& aus, Puffer& err) {
    std::vector<int64_t> zahlen;
    for (const auto& w : a) {
        std::string_view v = w;
        bool neg = false;
        if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
            neg = v[0] == '-';
            v.remove_prefix(1);
        }
        auto u = vorzeichenlose_zahl(v);
        if (!u || v.empty() || v[0] == '+')
            continue;
        if (neg ? *u > static_cast<uint64_t>(INT64_MAX) + 1 : *u > static_cast<uint64_t>(INT64_MAX))
            continue;
        zahlen.push_back(neg ? static_cast<int64_t>(0 - *u) : static_cast<int64_t>(*u));
    }
    int64_t erst = 1, schritt = 1, letzt;
    if (zahlen.size() == 1) {
        letzt = zahlen[0];
    } else if (zahlen.size() == 2) {
        erst = zahlen[0];
        letzt = zahlen[1];
    } else if (zahlen.size() == 3) {
        erst = zahlen[0];
        schritt = zahlen[1];
        letzt = zahlen[2];
    } else {
        err += "seq: Zahlen fehlen\n";
        return 1;
    }
    if (schritt == 0) {
        err += "seq: Schritt 0\n";
        return 1;
    }
    uint64_t geschrieben = 0;
    for (int64_t v = erst; schritt > 0 ? v <= letzt : v >= letzt;) {
        aus += std::to_string(v);
        aus += '\n';
        if (++geschrieben % 10000 == 0 && z.halt_pruefen())
            return -1;
        // Past the buffer bound this writer ends (output to a file is written out and goes on).
        if (grenze_pruefen(z, aus))
            return STATUS_ROHR_ZU;
        // Stop instead of wrapping around at the end of the 64-bit range.
        if (__builtin_add_overflow(v, schritt, &v))
            break;
    }
    return 0;
}

int32_t sleep_befehl(ShellZustand& z, const Args& a) {
    double summe = 0;
    for (const auto& w : a) {
        std::string t = w;
        double faktor = 1;
        if (!t.empty()) {
            char l = t.back();
            if (l == 's')
                t.pop_back();
            else if (l == 'm')
                faktor = 60, t.pop_back();
            else if (l == 'h')
                faktor = 3600, t.pop_back();
        }
        auto d = gleitzahl(t);
        if (!d || !std::isfinite(*d))
            continue;
        summe += *d * faktor;
    }
    if (!(summe > 0))
        summe = 0;
    auto dauer = sekunden_dauer(summe);
    if (!dauer) {
        // Longer than can be represented: wait until the deadline or the stop flag ends it.
        while (!z.halt_pruefen())
            warten(z, std::chrono::hours(1));
        return -1;
    }
    return warten(z, *dauer) ? 0 : -1;
}

// ---- text filters ----

template <class F>
int32_t mit_optionen(const std::string& name, const Args& a, std::string_view wert, Puffer& err, F f) {
    auto o = optionen_lesen(a, wert);
    if (auto* t = std::get_if<std::string>(&o)) {
        fehler_melden(name, *t, err);
        return 1;
    }
    return f(std::get<BefehlsOptionen>(o));
}

int32_t cat_befehl(ShellZustand& z, const Args& a, ShellEingabe& ein, Puffer& aus, Puffer& err) {
    return mit_optionen("cat", a, "", err, [&](const BefehlsOptionen& o) {
        Eingaben e = eingaben_lesen(z.ordner, "cat", o.operanden, ein, err);
        uint64_t nr = 1;
        for (auto& [name, daten] : e.liste) {
            if (!o.hat('n')) {
                aus += daten;
                continue;
            }
            for (auto zeile : zeilen_teilen(daten)) {
                char b[32];
                std::snprintf(b, sizeof b, "%6llu\t", static_cast<unsigned long long>(nr++));
                aus += b;
                aus += zeile;
            }
        }
        return e.fehlgeschlagen ? 1 : 0;
    });
}

// base64 [-d] [FILE…]: the input encoded in lines of 76 characters, or with -d decoded again (line
// breaks and blanks of the encoded text are skipped). Files are written through it on machines
// that have no base64 program.
int32_t base64_befehl(ShellZustand& z, const Args& a, ShellEingabe& ein, Puffer& aus, Puffer& err) {
    return mit_optionen("base64", a, "", err, [&](const BefehlsOptionen& o) {
        Eingaben e = eingaben_lesen(z.ordner, "base64", o.operanden, ein, err);
        if (e.fehlgeschlagen)
            return 1;
        std::string daten;
        for (auto& [name, teil] : e.liste)
            daten += teil;
        if (o.hat('d')) {
            std::erase_if(daten, [](char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; });
            auto bytes = basis::base64_lesen(daten);
            if (!bytes) {
                err += "base64: ungültige Eingabe\n";
                return 1;
            }
            aus += *bytes;
            return 0;
        }
        const std::string text = basis::base64(daten);
        for (size_t i = 0; i < text.size(); i += 76)
            aus += text.substr(i, 76) + "\n";
        return 0;
    });
}

int32_t wc_befehl(ShellZustand& z, const Args& a, ShellEingabe& ein, Puffer& aus, Puffer& err) {
    return mit_optionen("wc", a, "", err, [&](const BefehlsOptionen& o) {
        bool l = o.hat('l'), w = o.hat('w'), c = o.hat('c'), m = o.hat('m');
        if (o.schalter.empty())
            l = w = c = true;
        Eingaben e = eingaben_lesen(z.ordner, "wc", o.operanden, ein, err);
        uint64_t summe[3] = {0, 0, 0};
        for (auto& [name, daten] : e.liste) {
            uint64_t zeilen = static_cast<uint64_t>(std::count(daten.begin(), daten.end(), '\n'));
            std::u32string u = muster::zu_u32(daten);
            uint64_t woerter = 0;
            bool im_wort = false;
            for (char32_t ch : u) {
                bool leer = muster::ist_leerraum(ch);
                if (!leer && !im_wort)
                    ++woerter;
                im_wort = !leer;
            }
            uint64_t dritte = m ? u.size() : daten.size();
            std::vector<std::string> spalten;
            if (l)
                spalten.push_back(std::to_string(zeilen)), summe[0] += zeilen;
            if (w)
                spalten.push_back(std::to_string(woerter)), summe[1] += woerter;
            if (c || m)
                spalten.push_back(std::to_string(dritte)), summe[2] += dritte;
            if (name != "-")
                spalten.push_back(name);
            std::string zeile;
            for (size_t i = 0; i < spalten.size(); ++i)
                zeile += (i ? " " : "") + spalten[i];
            aus += zeile + "\n";
        }
        if (e.liste.size() >= 2) {
            std::string zeile;
            if (l)
                zeile += std::to_string(summe[0]) + " ";
            if (w)
                zeile += std::to_string(summe[1]) + " ";
            if (c || m)
                zeile += std::to_string(summe[2]) + " ";
            aus += zeile + "total\n";
        }
        return e.fehlgeschlagen ? 1 : 0;
    });
}

std::vector<std::string> text_zeilen(const std::string& daten) {
    std::vector<std::string> z;
    for (auto zeile : zeilen_teilen(daten))
        z.push_back(text_aus_bytes(std::string(zeilenende_entfernen(zeile))));
    return z;
}

std::string klein_text(const std::string& s) {
    return muster::zu_utf8(muster::klein(muster::zu_u32(s)));
}

int32_t sort_befehl(ShellZustand& z, const Args& a, ShellEingabe& ein, Puffer& aus, Puffer& err) {
    return mit_optionen("sort", a, "kto", err, [&](const BefehlsOptionen& o) {
        Eingaben e = eingaben_lesen(z.ordner, "sort", o.operanden, ein, err);
        std::vector<std::string> zeilen;
        for (auto& [name, daten] : e.liste)
            for (auto& t : text_zeilen(daten))
                zeilen.push_back(std::move(t));
        SortierEinstellungen s;
        if (const std::string* k = o.wert('k'))
            s.schluessel = vorzeichenlose_zahl(k->substr(0, k->find_first_of(",.")));
        if (const std::string* t = o.wert('t')) {
            std::u32string u = muster::zu_u32(*t);
            if (!u.empty())
                s.trenner = u[0];
        }
        s.numerisch = o.hat('n');
        s.ohne_gross = o.hat('f');
        std::stable_sort(zeilen.begin(), zeilen.end(), [&](const std::string& x, const std::string& y) {
            return sortier_vergleich(s, x, y);
        });
        if (o.hat('r'))
            std::reverse(zeilen.begin(), zeilen.end());
        if (o.hat('u')) {
            std::vector<std::string> eindeutig;
            for (auto& zeile : zeilen) {
                if (!eindeutig.empty() && (s.ohne_gross ? klein_text(eindeutig.back()) == klein_text(zeile)
                                                        : eindeutig.back() == zeile))
                    continue;
                eindeutig.push_back(std::move(zeile));
            }
            zeilen = std::move(eindeutig);
        }
        std::string text = zeilen_ausgeben(zeilen);
        if (const std::string* ziel = o.wert('o')) {
            std::error_code ec;
            int fd = schreibend_oeffnen(pfad_aufloesen(z.ordner, *ziel),
                                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, ec);
            bool gut = fd >= 0;
            for (size_t pos = 0; gut && pos < text.size();) {
                ssize_t n = ::write(fd, text.data() + pos, text.size() - pos);
                if (n <= 0) {
                    ec = std::error_code(errno, std::generic_category());
                    gut = false;
                } else {
                    pos += static_cast<size_t>(n);
                }
            }
            if (fd >= 0)
                ::close(fd);
            if (!gut) {
                err += "sort: " + fehler_text(ec) + "\n";
                return 2;
            }
        } else {
            aus += text;
        }
        return e.fehlgeschlagen ? 1 : 0;
    });
}

int32_t uniq_befehl(ShellZustand& z, const Args& a, ShellEingabe& ein, Puffer& aus, Puffer& err) {
    return mit_optionen("uniq", a, "", err, [&](const BefehlsOptionen& o) {
        std::vector<std::string> ops;
        if (!o.operanden.empty())
            ops.push_back(o.operanden[0]);
        Eingaben e = eingaben_lesen(z.ordner, "uniq", ops, ein, err);
        std::vector<std::string> zeilen;
        for (auto& [name, daten] : e.liste)
            for (auto& t : text_zeilen(daten))
                zeilen.push_back(std::move(t));
        bool i = o.hat('i');
        for (size_t k = 0; k < zeilen.size();) {
            size_t j = k + 1;
            while (j < zeilen.size() &&
                   (i ? klein_text(zeilen[j]) == klein_text(zeilen[k]) : zeilen[j] == zeilen[k]))
                ++j;
            size_t anzahl = j - k;
            bool zeigen = !((o.hat('d') && anzahl < 2) || (o.hat('u') && anzahl >= 2));
            if (zeigen) {
                if (o.hat('c')) {
                    char b[32];
                    std::snprintf(b, sizeof b, "%7zu ", anzahl);
                    aus += b;
                }
                aus += zeilen[k] + "\n";
            }
            k = j;
        }
        return e.fehlgeschlagen ? 1 : 0;
    });
}

int32_t tee_befehl(ShellZustand& z, const Args& a, ShellEingabe& ein, Puffer& aus, Puffer& err) {
    return mit_optionen("tee", a, "", err, [&](const BefehlsOptionen& o) {
        std::string daten = rest_lesen(ein);
        int32_t st = 0;
        for (const auto& op : o.operanden) {
            int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (o.hat('a') ? O_APPEND : O_TRUNC);
            std::error_code ec;
            int fd = schreibend_oeffnen(pfad_aufloesen(z.ordner, op), flags, ec);
            for (size_t pos = 0; fd >= 0 && !ec && pos < daten.size();) {
                ssize_t n = ::write(fd, daten.data() + pos, daten.size() - pos);
                if (n <= 0)
                    ec = std::error_code(errno, std::generic_category());
                else
                    pos += static_cast<size_t>(n);
            }
            if (fd >= 0)
                ::close(fd);
            if (ec) {
                err += "tee: " + op + ": " + fehler_text(ec) + "\n";
                st = 1;
            }
        }
        aus += daten;
        return st;
    });
}

// wait: without operands every job, else the named ones ("%n" or n, as `$!` gives them); the
// status of the last operand, 127 for one that names no job of this state.
int32_t wait_befehl(ShellZustand& z, const Args& a, Puffer& aus, Puffer& err) {
    if (a.empty()) {
        z.alle_jobs_abwarten(aus, err);
        return 0;
    }
    int32_t st = 0;
    for (const auto& name : a) {
        auto i = z.job_finden(name);
        if (!i) {
            err += "sh: wait: " + name + ": kein solcher Auftrag\n";
            st = 127;
            continue;
        }
        st = z.job_abwarten(*i, aus, err);
    }
    return st;
}

// kill: a "%n" operand stops that job of this state (whatever the signal); the rest, process ids
// and options, goes to the system's kill.
int32_t kill_befehl(ShellZustand& z, const Args& a, ShellEingabe& ein, Puffer& aus, Puffer& err) {
    Args weiter;
    bool jobs = false, pids = false;
    int32_t st = 0;
    for (const auto& w : a) {
        if (!w.starts_with('%')) {
            pids = pids || (!w.starts_with('-') && !w.empty());
            weiter.push_back(w);
            continue;
        }
        jobs = true;
        if (auto j = z.job_finden(w)) {
            z.jobs[*j]->halt->store(true);
        } else {
            err += "sh: kill: " + w + ": kein solcher Auftrag\n";
            st = 1;
        }
    }
    if (jobs && !pids)
        return st;
    Aufloesung r = programm_finden(z, "kill");
    if (r.art != Aufloesung::Programm) {
        err += "sh: kill: Befehl nicht gefunden\n";
        return 127;
    }
    int32_t ext = programm_starten(z, r.pfad, weiter, {}, ein, aus, err);
    return ext != 0 ? ext : st;
}

} // namespace

// ---- head and tail ----

StatusOderText head_tail(const fs::path& ordner, const std::string& befehl,
                         const std::vector<std::string>& argumente, ShellEingabe& ein, Puffer& aus,
                         Puffer& err) {
    auto o = optionen_lesen(kopf_zahl_umschreiben(argumente), "nc");
    if (auto* f = std::get_if<std::string>(&o))
        return *f;
    auto& opt = std::get<BefehlsOptionen>(o);
    uint64_t n = 10;
    bool ab_anfang = false;
    const std::string* wert = opt.wert('n');
    if (!wert)
        wert = opt.wert('c');
    if (wert) {
        std::string_view v = *wert;
        if (befehl == "tail" && !v.empty() && v[0] == '+')
            ab_anfang = true;
        while (!v.empty() && (v[0] == '-' || v[0] == '+'))
            v.remove_prefix(1);
        auto zahl = v.empty() || v[0] == '+' ? std::nullopt : vorzeichenlose_zahl(v);
        if (!zahl)
            return befehl + ": falsche Zahl: " + *wert;
        n = *zahl;
    }
    bool bytes = opt.werte.count('c') > 0 ||
                 std::find(opt.schalter.begin(), opt.schalter.end(), 'c') != opt.schalter.end();
    Eingaben e = eingaben_lesen(ordner, befehl, opt.operanden, ein, err);
    bool kopf = befehl == "head";
    for (size_t i = 0; i < e.liste.size(); ++i) {
        auto& [name, daten] = e.liste[i];
        if (e.liste.size() > 1)
            aus += std::string(i ? "\n" : "") + "==> " + name + " <==\n";
        auto start_index = [&](uint64_t anzahl) -> uint64_t {
            if (ab_anfang)
                return std::min<uint64_t>(n == 0 ? 0 : n - 1, anzahl);
            return n > anzahl ? 0 : anzahl - n;
        };
        if (bytes) {
            uint64_t laenge = daten.size();
            if (kopf)
                aus.append(daten, 0, static_cast<size_t>(std::min(n, laenge)));
            else
                aus.append(daten, static_cast<size_t>(start_index(laenge)), std::string::npos);
        } else if (kopf) {
            // Only the first lines are looked at: the input may be a whole pipe buffer.
            size_t ende = 0;
            for (uint64_t k = 0; k < n && ende < daten.size(); ++k) {
                size_t lf = daten.find('\n', ende);
                ende = lf == std::string::npos ? daten.size() : lf + 1;
            }
            aus.append(daten, 0, ende);
        } else {
            auto zeilen = zeilen_teilen(daten);
            uint64_t anzahl = zeilen.size();
            uint64_t von = kopf ? 0 : start_index(anzahl);
            uint64_t bis = kopf ? std::min(n, anzahl) : anzahl;
            for (uint64_t k = von; k < bis; ++k)
                aus += zeilen[static_cast<size_t>(k)];
        }
    }
    return e.fehlgeschlagen ? 1 : 0;
}

// ---- xargs ----

StatusOderText xargs_ausfuehren(const std::vector<std::string>& argumente, ShellZustand& z, ShellEingabe& ein,
                                Puffer& aus, Puffer& err) {
    bool nul = false;
    std::optional<uint64_t> limit;
    std::optional<std::string> platzhalter;
    size_t i = 0;
    for (; i < argumente.size(); ++i) {
        const std::string& w = argumente[i];
        if (w.empty() || w[0] != '-')
            break;
        if (w == "-0") {
            nul = true;
        } else if (w == "-r" || w == "--no-run-if-empty") {
        } else if (w.rfind("-n", 0) == 0) {
            std::optional<std::string> v;
            if (w.size() > 2)
                v = w.substr(2);
            else if (i + 1 < argumente.size())
                v = argumente[++i];
            limit = v ? vorzeichenlose_zahl(*v) : std::nullopt;
        } else if (w.rfind("-I", 0) == 0) {
            if (w.size() > 2)
                platzhalter = w.substr(2);
            else if (i + 1 < argumente.size())
                platzhalter = argumente[++i];
        } else {
            return "xargs: " + w + ": nicht unterstuetzt";
        }
    }
    std::vector<std::string> befehl(argumente.begin() + static_cast<std::ptrdiff_t>(i), argumente.end());
    if (befehl.empty())
        befehl.push_back("echo");
    std::string text = text_aus_bytes(rest_lesen(ein));
    int32_t st = 0;
    auto laufen = [&](const std::vector<std::string>& woerter) {
        ShellEingabe leer;
        int32_t s = z.befehl_verteilen(woerter, {}, leer, aus, err);
        if (s != 0)
            st = 123;
        return z.ablauf.art == Ablauf::Normal;
    };
    if (platzhalter) {
        for (auto zeile_v : zeilen_teilen(text)) {
            std::string zeile(zeile_v);
            if (!zeile.empty() && zeile.back() == '\n')
                zeile.pop_back();
            if (!zeile.empty() && zeile.back() == '\r')
                zeile.pop_back();
            if (trimmen(zeile).empty())
                continue;
            if (!laufen(platzhalter_ersetzen(befehl, *platzhalter, zeile)))
                break;
        }
        return st;
    }
    std::vector<std::string> items;
    if (nul) {
        size_t pos = 0;
        while (pos < text.size()) {
            size_t e = text.find('\0', pos);
            if (e == std::string::npos) {
                items.push_back(text.substr(pos));
                break;
            }
            items.push_back(text.substr(pos, e - pos));
            pos = e + 1;
        }
    } else {
        std::u32string u = muster::zu_u32(text), akt;
        for (char32_t c : u) {
            if (muster::ist_leerraum(c)) {
                if (!akt.empty())
                    items.push_back(muster::zu_utf8(akt));
                akt.clear();
            } else {
                akt += c;
            }
        }
        if (!akt.empty())
            items.push_back(muster::zu_utf8(akt));
    }
    if (items.empty())
        return 0;
    size_t groesse = limit ? static_cast<size_t>(std::max<uint64_t>(*limit, 1)) : items.size();
    for (size_t k = 0; k < items.size(); k += groesse) {
        std::vector<std::string> woerter = befehl;
        for (size_t j = k; j < std::min(items.size(), k + groesse); ++j)
            woerter.push_back(items[j]);
        if (!laufen(woerter))
            break;
    }
    return st;
}

// ---- table and dispatch ----

void fehler_melden(const std::string& name, const std::string& text, Puffer& err) {
    err += name + ": " + text + "\n";
}

bool ist_tabellenname(const std::string& wort) {
    for (const char* n : TABELLE)
        if (wort == n)
            return true;
    return false;
}

bool ist_eingebaut(const std::string& wort) {
    return ist_tabellenname(wort) || winbefehle::ist_winbefehl(wort);
}

int32_t eingebaut_ausfuehren(ShellZustand& z, const std::vector<std::string>& woerter, ShellEingabe& ein,
                             Puffer& aus, Puffer& err) {
    const std::string& w = woerter[0];
    Args a(woerter.begin() + 1, woerter.end());
    if (w == "true" || w == ":")
        return 0;
    if (w == "false")
        return 1;
    if (w == "echo")
        return echo_befehl(a, aus);
    if (w == "printf") {
        if (a.empty()) {
            err += "printf: Format fehlt\n";
            return 1;
        }
        aus += printf_formatieren(a[0], Args(a.begin() + 1, a.end()));
        return 0;
    }
    if (w == "cd")
        return cd_befehl(z, a, err);
    if (w == "pwd") {
        aus += pfad_text(z.ordner) + "\n";
        return 0;
    }
    if (w == "export")
        return export_befehl(z, a, aus);
    if (w == "unset") {
        for (const auto& n : a) {
            if (!n.empty() && n[0] == '-')
                continue;
            z.variablen.erase(n);
            z.lokal.erase(n);
        }
        return 0;
    }
    if (w == "set")
        return set_befehl(z, a, aus);
    if (w == "shift") {
        uint64_t n = 1;
        if (!a.empty())
            if (auto v = vorzeichenlose_zahl(a[0]))
                n = *v;
        if (n > z.parameter.size())
            return 1;
        z.parameter.erase(z.parameter.begin(), z.parameter.begin() + static_cast<std::ptrdiff_t>(n));
        return 0;
    }
    if (w == "exit" || w == "return") {
        int32_t code = z.letzter_status;
        if (!a.empty())
            if (auto v = vorzeichen_zahl_32(a[0]))
                code = *v;
        z.ablauf = {Ablauf::Exit, code};
        return code;
    }
    if (w == "break" || w == "continue") {
        uint32_t n = 1;
        if (!a.empty())
            if (auto v = vorzeichenlose_zahl(a[0]); v && *v <= UINT32_MAX && *v > 1)
                n = static_cast<uint32_t>(*v);
        z.ablauf = {w == "break" ? Ablauf::Break : Ablauf::Continue,
                    static_cast<int32_t>(std::min<uint32_t>(n, INT32_MAX))};
        return 0;
    }
    if (w == "test" || w == "[") {
        if (w == "[") {
            if (a.empty() || a.back() != "]") {
                err += "[: ']' fehlt\n";
                return 2;
            }
            a.pop_back();
        }
        auto r = test_auswerten(a, z);
        if (auto* b = std::get_if<bool>(&r))
            return *b ? 0 : 1;
        fehler_melden(w, std::get<std::string>(r), err);
        return 2;
    }
    if (w == "read")
        return read_befehl(z, a, ein);
    if (w == "env" || w == "printenv")
        return env_befehl(z, w, a, ein, aus, err);
    if (w == "eval") {
        std::string text;
        for (size_t i = 0; i < a.size(); ++i)
            text += (i ? " " : "") + a[i];
        return z.text_ausfuehren(text, ein, aus, err);
    }
    if (w == "source" || w == ".")
        return quelle_befehl(z, w, a, ein, aus, err);
    if (w == "exec") {
        if (a.empty())
            return 0;
        int32_t st = z.befehl_verteilen(a, {}, ein, aus, err);
        if (z.ablauf.art == Ablauf::Normal)
            z.ablauf = {Ablauf::Exit, st};
        return st;
    }
    if (w == "sh" || w == "bash")
        return sh_befehl(z, w, a, ein, aus, err);
    if (w == "command") {
        if (a.empty())
            return 0;
        if (a[0] == "-v" || a[0] == "-V")
            return nachschlagen(z, w, a, aus, err);
        return z.befehl_verteilen(a, {}, ein, aus, err);
    }
    if (w == "type" || w == "which")
        return nachschlagen(z, w, a, aus, err);
    if (w == "mkdir")
        return mkdir_befehl(z, a, err);
    if (w == "rmdir")
        return rmdir_befehl(z, a, err);
    if (w == "touch")
        return touch_befehl(z, a, err);
    if (w == "seq")
        return seq_befehl(z, a, aus, err);
    if (w == "date") {
        std::string format = "%a %b %e %H:%M:%S UTC %Y";
        for (const auto& arg : a)
            if (!arg.empty() && arg[0] == '+') {
                format = arg.substr(1);
                break;
            }
        aus += zeit_formatieren(static_cast<int64_t>(std::time(nullptr)), format) + "\n";
        return 0;
    }
    if (w == "basename") {
        if (a.empty()) {
            err += "basename: Name fehlt\n";
            return 1;
        }
        std::string name = namensteil(a[0]);
        if (a.size() > 1 && name.size() > a[1].size() &&
            name.compare(name.size() - a[1].size(), a[1].size(), a[1]) == 0)
            name.resize(name.size() - a[1].size());
        aus += name + "\n";
        return 0;
    }
    if (w == "dirname") {
        for (const auto& arg : a)
            aus += ordnerteil(arg) + "\n";
        return a.empty() ? 1 : 0;
    }
    if (w == "sleep")
        return sleep_befehl(z, a);
    if (w == "wait")
        return wait_befehl(z, a, aus, err);
    if (w == "kill")
        return kill_befehl(z, a, ein, aus, err);
    if (w == "cat")
        return cat_befehl(z, a, ein, aus, err);
    if (w == "wc")
        return wc_befehl(z, a, ein, aus, err);
    if (w == "base64")
        return base64_befehl(z, a, ein, aus, err);
    if (w == "sort")
        return sort_befehl(z, a, ein, aus, err);
    if (w == "uniq")
        return uniq_befehl(z, a, ein, aus, err);
    if (w == "tee")
        return tee_befehl(z, a, ein, aus, err);
    if (w == "head" || w == "tail")
        return status_oder_text(w, head_tail(z.ordner, w, a, ein, aus, err), err);
    if (w == "grep" || w == "egrep" || w == "fgrep")
        return status_oder_text(w, grep_ausfuehren(z.ordner, w, a, ein, aus, err), err);
    if (w == "ls")
        return status_oder_text(w, ls_ausfuehren(z.ordner, a, aus, err), err);
    if (w == "rm")
        return status_oder_text(w, rm_ausfuehren(z.ordner, a, err), err);
    if (w == "cp" || w == "mv")
        return status_oder_text(w, cp_mv_ausfuehren(z.ordner, w, a, err), err);
    if (w == "find")
        return status_oder_text(w, find_ausfuehren(a, z, aus, err), err);
    if (w == "xargs")
        return status_oder_text(w, xargs_ausfuehren(a, z, ein, aus, err), err);
    if (winbefehle::ist_winbefehl(w)) {
        const auto parse = winbefehle::aufruf_lesen(w, a);
        if (parse.fehler) {
            fehler_melden(w, *parse.fehler, err);
            return 1;
        }
        auto ergebnis = winbefehle::win::winbefehl_ausfuehren(parse.aufruf, z.ordner.string());
        if (auto* f = std::get_if<std::string>(&ergebnis)) {
            fehler_melden(w, *f, err);
            return 1;
        }
        // A lasting variable the user set or removed holds for this shell's later commands too.
        if (w == "umgebung" && parse.aufruf.woerter.size() >= 2) {
            const auto& name = parse.aufruf.woerter[0];
            const auto& wert = parse.aufruf.woerter[1];
            if (wert.empty()) {
                z.variablen.erase(name);
                z.lokal.erase(name);
            } else {
                z.variable_setzen(name, wert);
                z.lokal.erase(name);
            }
        }
        aus += winbefehle::ausgabe_formen(std::get<nlohmann::json>(ergebnis), parse.json);
        return 0;
    }
    err += w + ": nicht eingebaut\n";
    return 1;
}

} // namespace eigen_sh::befehle
