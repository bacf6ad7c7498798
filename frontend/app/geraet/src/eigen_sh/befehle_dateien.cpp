// File tree operations of the built-ins and the commands find, ls, rm, cp and mv.
#include "eigen_sh/befehle.hpp"
#include "eigen_sh/muster.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace eigen_sh::befehle {

namespace fs = std::filesystem;

namespace {

std::error_code letzter_fehler() {
    return std::error_code(errno, std::generic_category());
}

// Folder names as text, sorted by bytes; unreadable entries skipped.
std::vector<std::string> namen_sortiert(const fs::path& ordner, std::error_code& ec) {
    std::vector<std::string> namen;
    fs::directory_iterator it(ordner, ec);
    if (ec)
        return namen;
    std::error_code ec2;
    for (; it != fs::directory_iterator(); it.increment(ec2)) {
        if (ec2)
            break;
        namen.push_back(text_aus_bytes(it->path().filename().string()));
    }
    std::sort(namen.begin(), namen.end());
    return namen;
}

std::string anhaengen(const std::string& anzeige, const std::string& name) {
    if (!anzeige.empty() && (anzeige.back() == '/' || anzeige.back() == '\\'))
        return anzeige + name;
    return anzeige + "/" + name;
}

// True when ziel lies inside quelle (component-wise).
bool liegt_in(const fs::path& quelle, const fs::path& ziel) {
    std::error_code ec;
    fs::path q = fs::absolute(quelle, ec).lexically_normal(), z = fs::absolute(ziel, ec).lexically_normal();
    auto qi = q.begin(), zi = z.begin();
    for (; qi != q.end(); ++qi, ++zi) {
        if (qi->empty())
            continue; // trailing separator
        if (zi == z.end() || *qi != *zi)
            return false;
    }
    return true;
}

} // namespace

std::string pfad_fehler(const fs::path& pfad, const std::error_code& ec) {
    return pfad_text(pfad) + ": " + fehler_text(ec);
}

std::optional<std::string> kopieren(const fs::path& quelle, const fs::path& ziel, bool rekursiv) {
    struct stat st {};
    if (::stat(quelle.c_str(), &st) != 0)
        return pfad_fehler(quelle, letzter_fehler());
    // Checked for each entry: a copied tree may bring a .git folder of its own.
    std::error_code ec = git_ordner_schutz(ziel);
    if (ec)
        return pfad_fehler(ziel, ec);
    if (!S_ISDIR(st.st_mode)) {
        fs::copy_file(quelle, ziel, fs::copy_options::overwrite_existing, ec);
        if (ec)
            return pfad_fehler(ziel, ec);
        return std::nullopt;
    }
    if (!rekursiv)
        return "-r nicht angegeben; Ordner '" + pfad_text(quelle) + "' ausgelassen";
    if (liegt_in(quelle, ziel))
        return "'" + pfad_text(quelle) + "' kann nicht in sich selbst kopiert werden";
    fs::create_directories(ziel, ec);
    if (ec)
        return pfad_fehler(ziel, ec);
    auto namen = namen_sortiert(quelle, ec);
    if (ec)
        return pfad_fehler(quelle, ec);
    for (const auto& n : namen)
        if (auto f = kopieren(quelle / n, ziel / n, true))
            return f;
    return std::nullopt;
}

std::error_code datei_entfernen(const fs::path& pfad) {
    if (::unlink(pfad.c_str()) == 0)
        return {};
    std::error_code erst = letzter_fehler();
    struct stat st {};
    if (::stat(pfad.c_str(), &st) != 0)
        return erst;
    ::chmod(pfad.c_str(), st.st_mode | S_IWUSR);
    if (::unlink(pfad.c_str()) == 0)
        return {};
    return erst;
}

std::error_code baum_entfernen(const fs::path& pfad) {
    std::error_code ec;
    fs::remove_all(pfad, ec);
    if (!ec)
        return {};
    schreibschutz_entfernen(pfad);
    std::error_code ec2;
    fs::remove_all(pfad, ec2);
    if (!ec2)
        return {};
    return ec;
}

void schreibschutz_entfernen(const fs::path& pfad) {
    struct stat st {};
    if (::lstat(pfad.c_str(), &st) != 0)
        return;
    if (S_ISLNK(st.st_mode))
        return;
    if (!(st.st_mode & S_IWUSR))
        ::chmod(pfad.c_str(), (st.st_mode & 07777) | S_IWUSR);
    if (!S_ISDIR(st.st_mode))
        return;
    // A folder also needs its execute bit to reach the entries below it.
    if (!(st.st_mode & S_IXUSR))
        ::chmod(pfad.c_str(), (st.st_mode & 07777) | S_IWUSR | S_IXUSR);
    std::error_code ec;
    for (const auto& n : namen_sortiert(pfad, ec))
        schreibschutz_entfernen(pfad / n);
}

void dateien_sammeln(const fs::path& ordner, const std::string& anzeige, std::vector<GefundeneDatei>& liste,
                     const std::optional<std::string>& ausschluss) {
    std::error_code ec;
    for (const auto& n : namen_sortiert(ordner, ec)) {
        fs::path p = ordner / n;
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (ausschluss && muster::passt(*ausschluss, n, false))
                continue;
            dateien_sammeln(p, anhaengen(anzeige, n), liste, ausschluss);
        } else {
            liste.push_back({anhaengen(anzeige, n), p});
        }
    }
}

bool find_bedingung_pruefen(const FindBedingung& b, const std::string& anzeige, const fs::path& pfad,
                            bool ist_ordner) {
    switch (b.art) {
    case FindBedingung::Art::Nicht:
        return !find_bedingung_pruefen(b.innere.at(0), anzeige, pfad, ist_ordner);
    case FindBedingung::Art::Name:
        return muster::passt(b.muster, namensteil(anzeige), b.gross_klein_egal);
    case FindBedingung::Art::Pfad:
        return muster::passt(b.muster, anzeige, false);
    case FindBedingung::Art::Typ: {
        struct stat st {};
        if (b.zeichen == 'd')
            return ist_ordner;
        if (b.zeichen == 'f')
            return !ist_ordner && ::stat(pfad.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        if (b.zeichen == 'l')
            return ::lstat(pfad.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        return false;
    }
    }
    return false;
}

// ---- find ----

StatusOderText find_ausfuehren(const std::vector<std::string>& a, ShellZustand& z, Puffer& aus, Puffer& err) {
    std::vector<std::string> starts;
    size_t i = 0;
    for (; i < a.size(); ++i) {
        const std::string& w = a[i];
        if ((!w.empty() && w[0] == '-') || w == "!" || w == "(")
            break;
        starts.push_back(w);
    }
    if (starts.empty())
        starts.push_back(".");
    std::vector<FindBedingung> tests;
    uint64_t min_tiefe = 0, max_tiefe = UINT64_MAX;
    bool loeschen = false, negation = false;
    auto hinzu = [&](FindBedingung b) {
        if (negation) {
            FindBedingung n;
            n.art = FindBedingung::Art::Nicht;
            n.innere.push_back(std::move(b));
            b = std::move(n);
            negation = false;
        }
        tests.push_back(std::move(b));
    };
    for (; i < a.size(); ++i) {
        const std::string& w = a[i];
        if (w == "!" || w == "-not") {
            negation = !negation;
            continue;
        }
        if (w == "-a" || w == "-and" || w == "-print")
            continue;
        if (w == "-delete") {
            loeschen = true;
            continue;
        }
        bool mit_wert = w == "-name" || w == "-iname" || w == "-path" || w == "-wholename" || w == "-type" ||
                        w == "-maxdepth" || w == "-mindepth";
        if (!mit_wert)
            return "find: " + w +
                   ": nicht unterstuetzt (eingebaut: -name -iname -path -type -maxdepth -mindepth -not "
                   "-delete)";
        if (i + 1 >= a.size())
            return "find: " + w + " braucht einen Wert";
        const std::string& v = a[++i];
        FindBedingung b;
        if (w == "-name" || w == "-iname") {
            b.art = FindBedingung::Art::Name;
            b.muster = v;
            b.gross_klein_egal = w == "-iname";
            hinzu(std::move(b));
        } else if (w == "-path" || w == "-wholename") {
            b.art = FindBedingung::Art::Pfad;
            b.muster = v;
            hinzu(std::move(b));
        } else if (w == "-type") {
            b.art = FindBedingung::Art::Typ;
            b.zeichen = v.empty() ? 'f' : v[0];
            hinzu(std::move(b));
        } else {
            auto zahl = vorzeichenlose_zahl(v);
            if (!zahl)
                return "find: " + w + " braucht eine Zahl";
            (w == "-maxdepth" ? max_tiefe : min_tiefe) = *zahl;
        }
    }
    struct Eintrag {
        fs::path pfad;
        std::string anzeige;
        uint64_t tiefe;
    };
    int32_t status = 0;
    std::vector<fs::path> zu_loeschen;
    for (const auto& start : starts) {
        fs::path p = pfad_aufloesen(z.ordner, start);
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) {
            err += "find: " + start + ": Datei oder Ordner nicht gefunden\n";
            status = 1;
            continue;
        }
        std::vector<Eintrag> stapel{{p, start, 0}};
        uint64_t besuche = 0;
        while (!stapel.empty()) {
            Eintrag e = std::move(stapel.back());
            stapel.pop_back();
            if (++besuche % 2000 == 0 && z.halt_pruefen())
                return -1;
            bool ordner = ::lstat(e.pfad.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            if (e.tiefe >= min_tiefe) {
                bool alle = true;
                for (const auto& t : tests)
                    if (!find_bedingung_pruefen(t, e.anzeige, e.pfad, ordner)) {
                        alle = false;
                        break;
                    }
                if (alle) {
                    // Each removal is asked for as the rm it stands for, before anything goes.
                    if (loeschen && z.verboten({"rm", e.anzeige}, err))
                        return 126;
                    if (loeschen)
                        zu_loeschen.push_back(e.pfad);
                    else
                        aus += e.anzeige + "\n";
                }
            }
            if (ordner && e.tiefe < max_tiefe) {
                std::error_code ec;
                auto namen = namen_sortiert(e.pfad, ec);
                for (auto it = namen.rbegin(); it != namen.rend(); ++it)
                    stapel.push_back({e.pfad / *it, anhaengen(e.anzeige, *it), e.tiefe + 1});
            }
        }
    }
    for (auto it = zu_loeschen.rbegin(); it != zu_loeschen.rend(); ++it) {
        struct stat st {};
        std::error_code ec;
        if (::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            if (::rmdir(it->c_str()) != 0)
                ec = letzter_fehler();
        } else {
            ec = datei_entfernen(*it);
        }
        if (ec) {
            err += "find: " + pfad_text(*it) + ": " + fehler_text(ec) + "\n";
            status = 1;
        }
    }
    return status;
}

// ---- ls ----

namespace {

void ls_zeile(bool lang, const fs::path& pfad, const std::string& name, Puffer& aus) {
    if (!lang) {
        aus += name + "\n";
        return;
    }
    struct stat st {};
    bool gelesen = ::lstat(pfad.c_str(), &st) == 0;
    char typ = '?';
    std::string rechte = "rw-r--r--";
    int64_t groesse = 0, zeit = 0;
    if (gelesen) {
        typ = S_ISLNK(st.st_mode) ? 'l' : S_ISDIR(st.st_mode) ? 'd' : '-';
        if (S_ISDIR(st.st_mode))
            rechte = "rwxr-xr-x";
        else if (!(st.st_mode & S_IWUSR))
            rechte = "r--r--r--";
        groesse = static_cast<int64_t>(st.st_size);
        zeit = static_cast<int64_t>(st.st_mtim.tv_sec);
    }
    char b[64];
    std::snprintf(b, sizeof b, " %10lld ", static_cast<long long>(groesse));
    aus += std::string(1, typ) + rechte + b + zeit_formatieren(zeit, "%Y-%m-%d %H:%M") + " " + name + "\n";
}

} // namespace

StatusOderText ls_ausfuehren(const fs::path& ordner, const std::vector<std::string>& argumente, Puffer& aus,
                             Puffer& err) {
    auto o = optionen_lesen(argumente, "");
    if (auto* f = std::get_if<std::string>(&o))
        return *f;
    auto& opt = std::get<BefehlsOptionen>(o);
    bool a = opt.hat('a'), A = opt.hat('A'), l = opt.hat('l'), d = opt.hat('d');
    std::vector<std::string> ops = opt.operanden;
    if (ops.empty())
        ops.push_back(".");
    struct Op {
        std::string text;
        fs::path pfad;
    };
    std::vector<Op> dateien, ordnerliste;
    int32_t status = 0;
    for (const auto& op : ops) {
        fs::path p = pfad_aufloesen(ordner, op);
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) {
            err += "ls: " + op + ": " + fehler_text(letzter_fehler()) + "\n";
            status = 2;
            continue;
        }
        (S_ISDIR(st.st_mode) && !d ? ordnerliste : dateien).push_back({op, p});
    }
    auto ordnen = [](std::vector<Op>& v) {
        std::stable_sort(v.begin(), v.end(), [](const Op& x, const Op& y) {
            return x.text != y.text ? x.text < y.text : x.pfad.native() < y.pfad.native();
        });
    };
    ordnen(dateien);
    ordnen(ordnerliste);
    for (const auto& f : dateien)
        ls_zeile(l, f.pfad, f.text, aus);
    bool mehrere = dateien.size() + ordnerliste.size() > 1;
    for (size_t k = 0; k < ordnerliste.size(); ++k) {
        const auto& o2 = ordnerliste[k];
        if (mehrere)
            aus += std::string(k > 0 || !dateien.empty() ? "\n" : "") + o2.text + ":\n";
        std::error_code ec;
        auto namen = namen_sortiert(o2.pfad, ec);
        if (ec) {
            err += "ls: " + o2.text + ": " + fehler_text(ec) + "\n";
            status = 2;
            continue;
        }
        std::vector<std::string> zeigen;
        for (auto& n : namen)
            if (n[0] != '.' || a || A)
                zeigen.push_back(n);
        if (a) {
            zeigen.push_back(".");
            zeigen.push_back("..");
            std::sort(zeigen.begin(), zeigen.end());
        }
        if (l)
            aus += "total " + std::to_string(zeigen.size()) + "\n";
        for (const auto& n : zeigen)
            ls_zeile(l, o2.pfad / n, n, aus);
    }
    return status;
}

// ---- rm ----

StatusOderText rm_ausfuehren(const fs::path& ordner, const std::vector<std::string>& argumente, Puffer& err) {
    auto o = optionen_lesen(argumente, "");
    if (auto* f = std::get_if<std::string>(&o))
        return *f;
    auto& opt = std::get<BefehlsOptionen>(o);
    bool r = opt.hat('r') || opt.hat('R'), f = opt.hat('f'), d = opt.hat('d');
    if (opt.operanden.empty()) {
        if (f)
            return 0;
        return std::string("rm: Datei fehlt");
    }
    int32_t status = 0;
    auto endet = [](const std::string& s, const char* e) {
        size_t n = std::char_traits<char>::length(e);
        return s.size() >= n && s.compare(s.size() - n, n, e) == 0;
    };
    for (const auto& op : opt.operanden) {
        std::string norm = pfad_normalisieren(pfad_aufloesen(ordner, op).string());
        fs::path p(norm);
        if (op.empty() || op == "." || op == ".." || endet(op, "/.") || endet(op, "/..") || norm == "/" ||
            !p.has_relative_path()) {
            err += "rm: '" + op + "' wird nicht geloescht\n";
            status = 1;
            continue;
        }
        if (auto ec = git_ordner_schutz(p)) {
            err += "rm: " + op + ": " + fehler_text(ec) + "\n";
            status = 1;
            continue;
        }
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) {
            if (!f) {
                err += "rm: " + op + ": " + fehler_text(letzter_fehler()) + "\n";
                status = 1;
            }
            continue;
        }
        std::error_code ec;
        if (!S_ISDIR(st.st_mode)) {
            ec = datei_entfernen(p);
        } else if (r) {
            ec = baum_entfernen(p);
        } else if (d) {
            if (::rmdir(p.c_str()) != 0)
                ec = letzter_fehler();
        } else {
            err += "rm: " + op + ": ist ein Ordner (-r fehlt)\n";
            status = 1;
            continue;
        }
        if (ec) {
            err += "rm: " + op + ": " + fehler_text(ec) + "\n";
            status = 1;
        }
    }
    return status;
}

// ---- cp and mv ----

StatusOderText cp_mv_ausfuehren(const fs::path& ordner, const std::string& befehl,
                                const std::vector<std::string>& argumente, Puffer& err) {
    auto o = optionen_lesen(argumente, "");
    if (auto* f = std::get_if<std::string>(&o))
        return *f;
    auto& opt = std::get<BefehlsOptionen>(o);
    if (opt.operanden.size() < 2)
        return befehl + ": Quelle und Ziel fehlen";
    const std::string& ziel_text = opt.operanden.back();
    fs::path ziel = pfad_aufloesen(ordner, ziel_text);
    struct stat st {};
    bool ziel_ordner = ::stat(ziel.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    size_t quellen = opt.operanden.size() - 1;
    if (quellen > 1 && !ziel_ordner)
        return befehl + ": Ziel '" + ziel_text + "' ist kein Ordner";
    bool rekursiv = opt.hat('r') || opt.hat('R') || opt.hat('a');
    int32_t status = 0;
    auto melden = [&](const std::string& text) {
        err += befehl + ": " + text + "\n";
        status = 1;
    };
    for (size_t k = 0; k < quellen; ++k) {
        const std::string& q_text = opt.operanden[k];
        fs::path q = pfad_aufloesen(ordner, q_text);
        fs::path dest = ziel_ordner ? ziel / namensteil(q_text) : ziel;
        // A move takes its source out of where it was too.
        const fs::path* gesperrt = git_ordner_schutz(dest)                  ? &dest
                                   : befehl == "mv" && git_ordner_schutz(q) ? &q
                                                                            : nullptr;
        if (gesperrt) {
            melden(pfad_fehler(*gesperrt, git_ordner_schutz(*gesperrt)));
            continue;
        }
        if (befehl == "cp") {
            if (opt.hat('n') && ::stat(dest.c_str(), &st) == 0)
                continue;
            if (auto f = kopieren(q, dest, rekursiv))
                melden(*f);
            continue;
        }
        struct stat qs {
        }, qls{};
        bool q_da = ::stat(q.c_str(), &qs) == 0;
        bool q_link_da = ::lstat(q.c_str(), &qls) == 0;
        if (!q_da && !q_link_da) {
            melden(q_text + ": Datei oder Ordner nicht gefunden");
            continue;
        }
        struct stat ds {};
        bool q_ordner = q_da && S_ISDIR(qs.st_mode);
        if (::stat(dest.c_str(), &ds) == 0 && !S_ISDIR(ds.st_mode) && !q_ordner)
            (void)datei_entfernen(dest);
        if (::rename(q.c_str(), dest.c_str()) == 0)
            continue;
        if (auto f = kopieren(q, dest, true)) {
            melden(q_text + ": " + *f);
            continue;
        }
        std::error_code ec = q_ordner && !S_ISLNK(qls.st_mode) ? baum_entfernen(q) : datei_entfernen(q);
        if (ec)
            melden(q_text + ": " + fehler_text(ec));
    }
    return status;
}

} // namespace eigen_sh::befehle
