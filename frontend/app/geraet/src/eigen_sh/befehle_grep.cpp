// The grep, egrep and fgrep built-in: one compiled expression over files, trees or standard input.
#include "eigen_sh/befehle.hpp"
#include "eigen_sh/muster.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace eigen_sh::befehle {

namespace fs = std::filesystem;

namespace {

struct GrepQuelle {
    std::string name;
    std::optional<fs::path> pfad;
};

} // namespace

StatusOderText grep_ausfuehren(const fs::path& ordner, const std::string& befehl,
                               const std::vector<std::string>& woerter, ShellEingabe& ein, Puffer& aus,
                               Puffer& err) {
    auto o = optionen_lesen(woerter, "emABC");
    if (auto* f = std::get_if<std::string>(&o))
        return *f;
    BefehlsOptionen opt = std::move(std::get<BefehlsOptionen>(o));
    if (befehl == "egrep")
        opt.schalter.push_back('E');
    if (befehl == "fgrep")
        opt.schalter.push_back('F');
    auto hat = [&](char c) {
        return std::find(opt.schalter.begin(), opt.schalter.end(), c) != opt.schalter.end();
    };
    std::string muster;
    if (const std::string* e = opt.wert('e')) {
        muster = *e;
    } else if (!opt.operanden.empty()) {
        muster = opt.operanden.front();
        opt.operanden.erase(opt.operanden.begin());
    } else {
        return std::string("grep: Muster fehlt");
    }
    std::string ausdruck = grep_muster_liste({muster}, opt.schalter)[0];
    if (hat('w'))
        ausdruck = "\\b(?:" + ausdruck + ")\\b";
    if (hat('x'))
        ausdruck = "^(?:" + ausdruck + ")$";
    RE2::Options re_opt;
    re_opt.set_log_errors(false);
    re_opt.set_case_sensitive(!hat('i'));
    // Bounded memory for expressions that models write.
    re_opt.set_max_mem(64 << 20);
    RE2 re(ausdruck, re_opt);
    if (!re.ok())
        return "grep: falsches Muster: " + re.error();

    bool rekursiv = hat('r') || hat('R');
    std::optional<uint64_t> limit;
    if (const std::string* m = opt.wert('m'))
        limit = vorzeichenlose_zahl(*m);
    std::optional<std::string> einschluss, ausschluss;
    if (const std::string* i = opt.wert('I'))
        einschluss = *i;
    if (const std::string* x = opt.wert('X'))
        ausschluss = *x;

    std::vector<GrepQuelle> quellen;
    bool fehler = false;
    std::vector<std::string> ops = opt.operanden;
    if (ops.empty()) {
        if (rekursiv)
            ops.push_back(".");
        else
            quellen.push_back({"(Eingabe)", std::nullopt});
    }
    for (const auto& op : ops) {
        if (op == "-") {
            quellen.push_back({"(Eingabe)", std::nullopt});
            continue;
        }
        fs::path p = pfad_aufloesen(ordner, op);
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) {
            fehler = true;
            if (!hat('s'))
                err += "grep: " + op + ": Datei oder Ordner nicht gefunden\n";
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (!rekursiv) {
                err += "grep: " + op + ": ist ein Ordner\n";
                continue;
            }
            std::vector<GefundeneDatei> gefunden;
            dateien_sammeln(p, op, gefunden, ausschluss);
            for (auto& g : gefunden) {
                if (einschluss && !muster::passt(*einschluss, namensteil(g.anzeige), false))
                    continue;
                quellen.push_back({g.anzeige, g.pfad});
            }
            continue;
        }
        quellen.push_back({op, p});
    }
    bool namen = hat('H') || (!hat('h') && (rekursiv || quellen.size() >= 2));
    bool irgendeine = false;
    bool nur_treffer = hat('o') && !hat('v');
    for (const auto& q : quellen) {
        std::string daten;
        if (q.pfad) {
            std::error_code ec;
            if (!datei_lesen(*q.pfad, daten, ec)) {
                fehler = true;
                err += "grep: " + q.name + ": " + fehler_text(ec) + "\n";
                continue;
            }
            if (rekursiv && daten.find('\0') != std::string::npos)
                continue;
        } else {
            daten = rest_lesen(ein);
        }
        uint64_t anzahl = 0, nummer = 0;
        for (auto roh : zeilen_teilen(daten)) {
            ++nummer;
            std::string zeile = text_aus_bytes(std::string(zeilenende_entfernen(roh)));
            bool treffer = RE2::PartialMatch(zeile, re);
            if (treffer == hat('v'))
                continue;
            ++anzahl;
            irgendeine = true;
            if (hat('q'))
                return 0;
            if (hat('l'))
                break;
            // -L names only the inputs without a selected line; the lines themselves are never written.
            if (!hat('c') && !hat('L')) {
                std::string praefix = namen ? q.name + ":" : "";
                if (hat('n'))
                    praefix += std::to_string(nummer) + ":";
                if (nur_treffer) {
                    re2::StringPiece stueck;
                    size_t pos = 0;
                    while (pos <= zeile.size() &&
                           re.Match(zeile, pos, zeile.size(), RE2::UNANCHORED, &stueck, 1)) {
                        size_t anfang = static_cast<size_t>(stueck.data() - zeile.data());
                        if (!stueck.empty())
                            aus += praefix + std::string(stueck) + "\n";
                        pos = anfang + std::max<size_t>(stueck.size(), 1);
                    }
                } else {
                    aus += praefix + zeile + "\n";
                }
            }
            if (limit && anzahl >= *limit)
                break;
        }
        if (hat('l') && anzahl > 0)
            aus += q.name + "\n";
        else if (hat('L') && anzahl == 0)
            aus += q.name + "\n";
        else if (hat('c'))
            aus += (namen ? q.name + ":" : "") + std::to_string(anzahl) + "\n";
    }
    if (irgendeine)
        return 0;
    return fehler ? 2 : 1;
}

} // namespace eigen_sh::befehle
