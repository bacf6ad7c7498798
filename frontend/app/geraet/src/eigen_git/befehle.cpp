// Dispatcher, init, config, rev-parse and the helpers every command shares.
#include "eigen_git/befehle.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sys/stat.h>

namespace eigen_git::befehle {

namespace fs = std::filesystem;

// Domain of made-up e-mail addresses of local identities.
static constexpr const char* MAIL_DOMAIN = "zelta-os.local";

static fs::path kanonisch(const fs::path& p) {
    std::error_code ec;
    auto k = fs::canonical(p, ec);
    return ec ? p : k;
}

std::string anzeige_ordner(const fs::path& p) {
    std::string s = pfad_text(kanonisch(p));
    if (s.rfind("//?/", 0) == 0)
        s.erase(0, 4);
    return s;
}

std::string praefix(const fs::path& arbeitsbaum, const fs::path& ordner) {
    fs::path a = kanonisch(arbeitsbaum), o = kanonisch(ordner);
    auto ia = a.begin(), io = o.begin();
    for (; ia != a.end() && io != o.end(); ++ia, ++io) {
        if (ia->empty() && std::next(ia) == a.end())
            break; // trailing separator
        if (*ia != *io)
            return "";
    }
    if (ia != a.end() && !(ia->empty() && std::next(ia) == a.end()))
        return "";
    fs::path rest;
    for (; io != o.end(); ++io)
        if (!io->empty())
            rest /= *io;
    if (rest.empty())
        return "";
    std::string s = pfad_text(rest);
    while (!s.empty() && s.back() == '/')
        s.pop_back();
    return s.empty() ? "" : s + "/";
}

static std::vector<std::string_view> teilen(std::string_view s, char z) {
    std::vector<std::string_view> t;
    size_t pos = 0;
    for (;;) {
        size_t e = s.find(z, pos);
        t.push_back(s.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos));
        if (e == std::string_view::npos)
            return t;
        pos = e + 1;
    }
}

std::string anzeige_pfad(std::string_view pfad, std::string_view basis) {
    if (basis.empty())
        return std::string(pfad);
    while (!basis.empty() && basis.back() == '/')
        basis.remove_suffix(1);
    auto p = teilen(pfad, '/');
    auto b = teilen(basis, '/');
    size_t gemeinsam = 0;
    while (gemeinsam < b.size() && gemeinsam + 1 < p.size() && p[gemeinsam] == b[gemeinsam])
        ++gemeinsam;
    std::string out;
    for (size_t i = gemeinsam; i < b.size(); ++i) {
        if (!out.empty())
            out += '/';
        out += "..";
    }
    for (size_t i = gemeinsam; i < p.size(); ++i) {
        if (!out.empty() || i > gemeinsam)
            out += '/';
        out += p[i];
    }
    // The current folder itself, when it is an untracked folder entry: "./" rather than "/".
    if (out.empty() && !pfad.empty() && pfad.back() == '/')
        return "./";
    if (!pfad.empty() && pfad.back() == '/' && out.back() != '/')
        out += '/';
    return out;
}

std::string pfad_im_repo(const Repo& r, std::string_view praefix_, std::string_view arg) {
    std::string a(arg);
    std::replace(a.begin(), a.end(), '\\', '/');
    std::string roh;
    if (!a.empty() && a[0] == '/') {
        std::error_code ec;
        std::string baum = pfad_text(kanonisch(r.arbeitsbaum));
        fs::path k = fs::weakly_canonical(fs::path(a), ec);
        std::string ka = ec ? a : pfad_text(k);
        if (ka.rfind(baum, 0) == 0 && (ka.size() == baum.size() || ka[baum.size()] == '/'))
            ka.erase(0, baum.size());
        size_t s = ka.find_first_not_of('/');
        roh = s == std::string::npos ? "" : ka.substr(s);
    } else {
        roh = std::string(praefix_) + a;
    }
    std::vector<std::string_view> teile;
    for (auto t : teilen(roh, '/')) {
        if (t.empty() || t == ".")
            continue;
        if (t == "..") {
            if (!teile.empty())
                teile.pop_back();
            continue;
        }
        teile.push_back(t);
    }
    std::string out;
    for (auto t : teile) {
        if (!out.empty())
            out += '/';
        out += t;
    }
    return out;
}

bool ref_name_zeichen_ungueltig(std::string_view name) {
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = p[i];
        if (c < 0x20 || c == 0x7f || c == ' ' || c == '~' || c == '^' || c == ':' || c == '?' || c == '*' ||
            c == '[' || c == '\\')
            return true;
        // U+0080 to U+009F are encoded as C2 80 .. C2 9F.
        if (c == 0xC2 && i + 1 < name.size() && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F)
            return true;
    }
    return false;
}

bool zweigname_gueltig(std::string_view n) {
    if (n.empty() || n.front() == '-' || n.front() == '/' || n.back() == '/')
        return false;
    if (n.size() >= 5 && n.substr(n.size() - 5) == ".lock")
        return false;
    if (n.find("..") != std::string_view::npos || n.find("//") != std::string_view::npos)
        return false;
    return !ref_name_zeichen_ungueltig(n);
}

static std::optional<std::string> umgebung(const std::string& name) {
    const char* w = std::getenv(name.c_str());
    if (!w || utf8_reparieren(w) != w)
        return std::nullopt;
    return std::string(w);
}

static std::vector<fs::path> konfig_dateien(const Repo& r) {
    std::vector<fs::path> d;
    if (auto g = repo::globale_config_pfad())
        d.push_back(*g);
    d.push_back(repo::config_pfad(r));
    return d;
}

Identitaet identitaet(const Repo& r, const KonfigPaare& paare, std::string_view rolle) {
    auto aus_paaren = [&](const char* k) -> std::optional<std::string> {
        std::optional<std::string> w;
        for (const auto& [s, v] : paare)
            if (s == k)
                w = v;
        return w;
    };
    Identitaet id;
    std::string R(rolle);
    if (auto n = umgebung("GIT_" + R + "_NAME"))
        id.name = *n;
    else if (auto n = aus_paaren("user.name"))
        id.name = *n;
    else if (auto n = repo::config_wert(konfig_dateien(r), "user.name"))
        id.name = *n;
    else if (auto n = umgebung("ZELTA_KONTO"))
        id.name = *n;
    else if (auto n = umgebung("USERNAME"))
        id.name = *n;
    else if (auto n = umgebung("USER"))
        id.name = *n;
    else
        id.name = "ZELTA";
    if (auto m = umgebung("GIT_" + R + "_EMAIL"))
        id.mail = *m;
    else if (auto m = aus_paaren("user.email"))
        id.mail = *m;
    else if (auto m = repo::config_wert(konfig_dateien(r), "user.email"))
        id.mail = *m;
    else {
        std::string n = id.name;
        std::replace(n.begin(), n.end(), ' ', '.');
        id.mail = n + "@" + MAIL_DOMAIN;
    }
    return id;
}

static bool ziffern(std::string_view s, bool vorzeichen_erlaubt) {
    if (vorzeichen_erlaubt && !s.empty() && (s[0] == '-'))
        s.remove_prefix(1);
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

std::string zeitangabe(std::string_view rolle) {
    if (auto w = umgebung("GIT_" + std::string(rolle) + "_DATE")) {
        std::string_view t = trimmen(*w);
        while (!t.empty() && t[0] == '@')
            t.remove_prefix(1);
        t = trimmen(t);
        auto leer = t.find_first_of(" \t");
        if (leer != std::string_view::npos) {
            std::string_view a = t.substr(0, leer);
            std::string_view b = trimmen(t.substr(leer));
            // Only seconds and a zone make a date git can read; other two-word texts fall back to now.
            bool zone = b.size() == 5 && (b[0] == '+' || b[0] == '-') && ziffern(b.substr(1), false);
            if (b.find_first_of(" \t") == std::string_view::npos && ziffern(a, true) && zone)
                return std::string(t);
        }
    }
    auto jetzt = std::chrono::system_clock::now().time_since_epoch();
    long long s = std::chrono::duration_cast<std::chrono::seconds>(jetzt).count();
    return std::to_string(s < 0 ? 0 : s) + " +0000";
}

// --- dispatcher ---
Antwort befehl_ausfuehren(const std::string& wort, const std::vector<std::string>& args,
                          const fs::path& ordner, const KonfigPaare& paare) {
    if (wort == "init")
        return befehl_init(args, ordner);
    if (wort == "config")
        return befehl_config(args, ordner);
    if (wort == "version" || wort == "--version")
        return GitAusgabe{"git version 2.47.0.zelta (eigenes git der App)\n", "", 0};
    auto r = repo::repo_finden(ordner);
    if (!r)
        return fehler_ausgabe(128, "fatal: not a git repository (or any of the parent directories): .git");
    std::string p = praefix(r->arbeitsbaum, ordner);
    if (wort == "rm")
        return befehl_rm(*r, args, p);
    if (wort == "add")
        return befehl_add(*r, args, p);
    if (wort == "diff")
        return befehl_diff(*r, args, p);
    if (wort == "reset")
        return befehl_reset(*r, args, p);
    if (wort == "rev-parse")
        return befehl_rev_parse(*r, args, ordner);
    if (wort == "log")
        return befehl_log(*r, args);
    if (wort == "show")
        return befehl_show(*r, args);
    if (wort == "status")
        return befehl_status(*r, args, p);
    if (wort == "commit")
        return befehl_commit(*r, args, paare);
    if (wort == "branch")
        return befehl_branch(*r, args);
    if (wort == "switch")
        return befehl_switch(*r, args, true, p);
    if (wort == "checkout")
        return befehl_switch(*r, args, false, p);
    return std::nullopt;
}

// --- init ---
Antwort befehl_init(const std::vector<std::string>& args, const fs::path& ordner) {
    bool leise = false;
    std::optional<std::string> zweig;
    fs::path ziel = ordner;
    for (size_t i = 0; i < args.size(); ++i) {
        const auto& a = args[i];
        if (a == "-q" || a == "--quiet") {
            leise = true;
        } else if (a == "-b" || a == "--initial-branch") {
            if (i + 1 < args.size())
                zweig = args[++i];
        } else if (a.rfind("--initial-branch=", 0) == 0) {
            zweig = a.substr(17);
        } else if (!a.empty() && a[0] == '-') {
            return std::nullopt;
        } else {
            fs::path p(a);
            ziel = p.is_absolute() ? p : ordner / p;
        }
    }
    fs::path git = ziel / ".git";
    struct stat st {};
    bool vorhanden = ::stat((git / "HEAD").c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
    for (const char* unter : {"objects/info", "objects/pack", "refs/heads", "refs/tags", "info", "hooks"}) {
        std::error_code ec;
        fs::create_directories(git / unter, ec);
        if (ec)
            return fehler_ausgabe(128, "fatal: " + ec.message());
    }
    if (!vorhanden) {
        std::string name;
        if (zweig) {
            name = *zweig;
        } else {
            std::optional<std::string> w;
            if (auto g = repo::globale_config_pfad())
                w = repo::config_wert({*g}, "init.defaultBranch");
            name = w.value_or("main");
        }
        if (auto f = datei_schreiben(git / "HEAD", "ref: refs/heads/" + name + "\n"))
            return fehler_ausgabe(128, *f);
        if (auto f =
                datei_schreiben(git / "config", "[core]\n\trepositoryformatversion = 0\n\tfilemode = false\n"
                                                "\tbare = false\n\tlogallrefupdates = true\n"
                                                "\tsymlinks = false\n\tignorecase = true\n"))
            return fehler_ausgabe(128, *f);
        datei_schreiben(git / "description",
                        "Unnamed repository; edit this file 'description' to name the repository.\n");
        datei_schreiben(git / "info" / "exclude",
                        "# git ls-files --others --exclude-from=.git/info/exclude\n");
    }
    GitAusgabe a;
    if (!leise)
        a.aus = std::string(vorhanden ? "Reinitialized existing" : "Initialized empty") +
                " Git repository in " + anzeige_ordner(git) + "/\n";
    return a;
}

// --- config ---
Antwort befehl_config(const std::vector<std::string>& args, const fs::path& ordner) {
    bool liste = false, get = false, global = false, unset = false;
    std::optional<fs::path> datei;
    std::vector<std::string> pos;
    for (size_t i = 0; i < args.size(); ++i) {
        const auto& a = args[i];
        if (a == "-l" || a == "--list")
            liste = true;
        else if (a == "-f" || a == "--file") {
            if (i + 1 < args.size())
                datei = ordner / args[++i];
        } else if (a == "--get")
            get = true;
        else if (a == "--global")
            global = true;
        else if (a == "--local")
            ;
        else if (a == "--unset")
            unset = true;
        else if (!a.empty() && a[0] == '-')
            return std::nullopt;
        else
            pos.push_back(a);
    }
    auto r = repo::repo_finden(ordner);
    auto g = repo::globale_config_pfad();
    std::vector<fs::path> lesen;
    std::optional<fs::path> schreiben;
    if (datei) {
        lesen = {*datei};
        schreiben = datei;
    } else if (global) {
        if (g)
            lesen = {*g};
        schreiben = g;
    } else {
        if (g)
            lesen.push_back(*g);
        if (r) {
            lesen.push_back(repo::config_pfad(*r));
            schreiben = repo::config_pfad(*r);
        }
    }
    if (liste) {
        GitAusgabe a;
        for (const auto& d : lesen)
            for (const auto& e : repo::config_lesen(d))
                a.aus += e.schluessel + "=" + e.wert + "\n";
        return a;
    }
    if (pos.empty())
        return std::nullopt;
    if (unset) {
        if (!schreiben)
            return fehler_ausgabe(128, "fatal: not in a git directory");
        auto f = repo::config_setzen(*schreiben, pos[0], std::nullopt);
        return GitAusgabe{"", "", f ? 5 : 0};
    }
    if (pos.size() == 1 || get) {
        auto w = repo::config_wert(lesen, pos[0]);
        if (!w)
            return GitAusgabe{"", "", 1};
        return GitAusgabe{*w + "\n", "", 0};
    }
    if (!schreiben)
        return fehler_ausgabe(128, "fatal: not in a git directory");
    if (auto f = repo::config_setzen(*schreiben, pos[0], pos[1]))
        return fehler_ausgabe(128, *f);
    return GitAusgabe{};
}

// --- rev-parse ---
Antwort befehl_rev_parse(const Repo& r, const std::vector<std::string>& args, const fs::path& ordner) {
    for (const auto& a : args) {
        static const char* const bekannt[] = {"--git-dir",
                                              "--show-toplevel",
                                              "--show-prefix",
                                              "--is-bare-repository",
                                              "--is-inside-work-tree",
                                              "--short",
                                              "--abbrev-ref",
                                              "--verify",
                                              "-q",
                                              "--quiet",
                                              "--"};
        if (a.empty() || a[0] != '-' || a.rfind("--short=", 0) == 0)
            continue;
        bool ok = false;
        for (const char* b : bekannt)
            ok = ok || a == b;
        if (!ok)
            return std::nullopt;
    }
    std::string aus;
    std::optional<size_t> kuerzung;
    bool leise = false, verify = false, abbrev = false;
    for (const auto& a : args) {
        if (a == "--git-dir") {
            fs::path o = kanonisch(ordner), w = kanonisch(r.arbeitsbaum);
            if (o == w && kanonisch(r.git_ordner) == kanonisch(r.arbeitsbaum / ".git"))
                aus += ".git\n";
            else
                aus += anzeige_ordner(r.git_ordner) + "\n";
        } else if (a == "--show-toplevel") {
            aus += anzeige_ordner(r.arbeitsbaum) + "\n";
        } else if (a == "--show-prefix") {
            aus += praefix(r.arbeitsbaum, ordner) + "\n";
        } else if (a == "--is-bare-repository") {
            aus += "false\n";
        } else if (a == "--is-inside-work-tree") {
            aus += "true\n";
        } else if (a == "--short") {
            kuerzung = 7;
        } else if (a.rfind("--short=", 0) == 0) {
            std::string_view z = std::string_view(a).substr(8);
            if (!z.empty() && z[0] == '+')
                z.remove_prefix(1);
            bool gut = !z.empty() && z.size() < 19;
            uint64_t n = 0;
            for (char c : z) {
                if (c < '0' || c > '9')
                    gut = false;
                else
                    n = n * 10 + static_cast<uint64_t>(c - '0');
            }
            kuerzung = gut ? std::optional<size_t>(n) : std::nullopt;
        } else if (a == "--abbrev-ref") {
            abbrev = true;
        } else if (a == "--verify") {
            verify = true;
        } else if (a == "-q" || a == "--quiet") {
            leise = true;
        } else if (a == "--") {
        } else {
            if (abbrev) {
                if (a == "HEAD") {
                    aus += repo::aktueller_zweig(r).value_or("HEAD") + "\n";
                    continue;
                }
                if (repo::ref_aufloesen(r, "refs/heads/" + a)) {
                    aus += a + "\n";
                    continue;
                }
            }
            std::string_view rev = a;
            bool schaelen = false;
            if (rev.size() >= 9 && rev.substr(rev.size() - 9) == "^{commit}") {
                rev.remove_suffix(9);
                schaelen = true;
            } else if (rev.size() >= 3 && rev.substr(rev.size() - 3) == "^{}") {
                rev.remove_suffix(3);
                schaelen = true;
            }
            auto id = repo::revision_aufloesen(r, rev);
            if (id && schaelen)
                id = objekte::zu_commit_schaelen(r.sp(), *id);
            if (!id) {
                if (verify) {
                    if (leise)
                        return GitAusgabe{"", "", 1};
                    return fehler_ausgabe(128, "fatal: Needed a single revision");
                }
                return GitAusgabe{a + "\n",
                                  "fatal: ambiguous argument '" + a +
                                      "': unknown revision or path not in the working tree.\n",
                                  128};
            }
            std::string hex = id_hex(*id);
            if (kuerzung)
                hex.resize(std::clamp<size_t>(*kuerzung, 4, 40));
            aus += hex + "\n";
        }
    }
    return GitAusgabe{aus, "", 0};
}

} // namespace eigen_git::befehle
