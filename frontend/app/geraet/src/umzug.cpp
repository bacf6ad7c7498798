// Migration of older app folders into the current layout.
#include "umzug.hpp"

#include "basis/basis.hpp"
#include "datei_schritt.hpp"
#include "ordner.hpp"

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

namespace ordner {

namespace fs = std::filesystem;
namespace datei = geraet::datei;
using geraet::datei::vorhanden;

namespace {

constexpr std::string_view PROGRAMM_DATEI = "zelta-os";

fs::file_type art(const fs::path& p) {
    std::error_code f;
    return fs::symlink_status(p, f).type();
}
bool echter_ordner(const fs::path& p) {
    return art(p) == fs::file_type::directory;
}
bool echte_datei(const fs::path& p) {
    return art(p) == fs::file_type::regular;
}
bool ist_worktree(const fs::path& s) {
    return echter_ordner(s) && echte_datei(s / ".git");
}
void leer_entfernen(const fs::path& p) {
    std::error_code f;
    if (fs::is_directory(fs::symlink_status(p, f)) && fs::is_empty(p, f) && !f)
        fs::remove(p, f);
}
std::vector<fs::path> eintraege(const fs::path& p, std::error_code& f) {
    std::vector<fs::path> liste;
    for (fs::directory_iterator it(p, f), ende; !f && it != ende; it.increment(f))
        liste.push_back(it->path());
    return liste;
}
std::string name_text(const fs::path& p) {
    return p.filename().string();
}
const char* umgebung(const char* name) {
    const char* w = std::getenv(name);
    return w && *w ? w : nullptr;
}
bool endet_mit_ki(const fs::path& p) {
    return p.filename() == "KI";
}

} // namespace

bool ist_programmteil(std::string_view name) {
    std::string n = basis::ascii_klein(name);
    return n == "oberflaeche" || n == PROGRAMM_DATEI || n == "zelta-os.exe" || n == "design-tokens" ||
           n == "werkzeuge-paket" || n.ends_with(".alt");
}

Namensziel ziel_im_app_ordner(const fs::path& i) {
    fs::path d = erster_vorhandener(i / "daten", i / "live");
    return [i, d](const std::string& name) -> std::optional<fs::path> {
        if (name == "live" || name == "daten")
            return d;
        if (name == "test" || name == "source")
            return d / name;
        if (name == "tools")
            return werkzeug_ordner_von(i);
        if (name == "modelle")
            return modelle_ordner(i);
        if (name == "workspace")
            return i / "workspace";
        return std::nullopt;
    };
}

Namensziel ziel_nach_liste(std::vector<std::string> liste, fs::path ziel) {
    return [liste = std::move(liste),
            ziel = std::move(ziel)](const std::string& name) -> std::optional<fs::path> {
        bool durch = liste.empty() ? !ist_programmteil(name)
                     : (liste.size() == 1 && liste[0] == "*")
                         ? true
                         : std::find(liste.begin(), liste.end(), name) != liste.end();
        if (!durch)
            return std::nullopt;
        return ziel / name;
    };
}

fs::path freier_name(const fs::path& p) {
    std::string n = name_text(p);
    for (uint64_t i = 1;; ++i) {
        fs::path kandidat = p.parent_path() / (i == 1 ? n + ".alt" : fmt::format("{}.alt{}", n, i));
        if (!vorhanden(kandidat))
            return kandidat;
    }
}

namespace {

// Copies one file and returns the bytes written.
std::error_code datei_kopieren_gezaehlt(const fs::path& von, const fs::path& nach, uint64_t& kopiert) {
    if (auto f = datei::datei_kopieren(von, nach))
        return f;
    std::error_code f;
    kopiert = fs::file_size(nach, f);
    return f;
}

} // namespace

std::error_code kopieren(const fs::path& von, const fs::path& nach) {
    std::error_code f;
    if (echter_ordner(von)) {
        fs::create_directories(nach, f);
        if (f)
            return f;
        for (const auto& e : eintraege(von, f)) {
            if (auto g = kopieren(e, nach / e.filename()))
                return g;
        }
        return f;
    }
    uint64_t kopiert = 0;
    if ((f = datei_kopieren_gezaehlt(von, nach, kopiert)))
        return f;
    uint64_t quelle = fs::file_size(von, f);
    if (f)
        return f;
    uint64_t ziel = fs::file_size(nach, f);
    if (f)
        return f;
    if (quelle != kopiert || ziel != kopiert) {
        datei::entfernen(nach);
        return std::make_error_code(std::errc::io_error);
    }
    return {};
}

namespace {
std::string fehler_text(const std::error_code& f) {
    return f == std::errc::io_error ? std::string("Kopie unvollstaendig") : f.message();
}
} // namespace

std::vector<fs::path> worktrees_finden(const fs::path& s) {
    if (echte_datei(s / ".git"))
        return {s};
    std::vector<fs::path> liste;
    std::error_code f;
    for (const auto& d : eintraege(s, f)) {
        if (!echter_ordner(d))
            continue;
        if (echte_datei(d / ".git")) {
            liste.push_back(d);
            continue;
        }
        std::error_code g;
        for (const auto& e : eintraege(d, g))
            if (echte_datei(e / ".git"))
                liste.push_back(e);
    }
    return liste;
}

void verschieben(const fs::path& s, const fs::path& t, Umzugsbilanz& bilanz) {
    const bool worktree = ist_worktree(s);
    if (echter_ordner(s) && echter_ordner(t) && !worktree) {
        std::error_code f;
        for (const auto& e : eintraege(s, f))
            verschieben(e, t / e.filename(), bilanz);
        leer_entfernen(s);
        return;
    }
    fs::path ziel = vorhanden(t) ? freier_name(t) : t;
    const bool ordner = echter_ordner(s);
    std::vector<fs::path> wts = ordner ? worktrees_finden(s) : std::vector<fs::path>{};
    if (!datei::umbenennen(s, ziel)) {
        ++bilanz.verschoben;
        for (const auto& w : wts) {
            fs::path rel = w.lexically_relative(s);
            bool darunter = !rel.empty() && *rel.begin() != "..";
            fs::path neu = darunter ? (rel == "." ? ziel : ziel / rel) : ziel;
            bilanz.worktrees.push_back(fmt::format("{} -> {}", w.string(), neu.string()));
        }
        return;
    }
    if (worktree) {
        bilanz.geblieben.push_back(fmt::format("{} (Git-Worktree, nur als Ganzes)", s.string()));
        return;
    }
    if (ordner) {
        std::error_code f;
        fs::create_directories(ziel, f);
        if (f) {
            bilanz.geblieben.push_back(s.string());
            return;
        }
        for (const auto& e : eintraege(s, f))
            verschieben(e, ziel / e.filename(), bilanz);
        leer_entfernen(s);
        leer_entfernen(ziel);
        return;
    }
    if (auto f = kopieren(s, ziel)) {
        datei::entfernen(ziel);
        bilanz.geblieben.push_back(fmt::format("{}: {}", s.string(), fehler_text(f)));
        return;
    }
    if (auto f = datei::entfernen(s)) {
        datei::entfernen(ziel);
        bilanz.geblieben.push_back(fmt::format("{}: {}", s.string(), f.message()));
        return;
    }
    ++bilanz.verschoben;
}

std::variant<Umzugsbilanz, std::string> zusammenfuehren(const fs::path& s, const Namensziel& m) {
    Umzugsbilanz bilanz;
    if (!echter_ordner(s))
        return bilanz;
    std::error_code f;
    auto liste = eintraege(s, f);
    if (f)
        return fmt::format("{}: {}", s.string(), f.message());
    for (const auto& e : liste) {
        auto t = m(name_text(e));
        if (!t)
            continue;
        std::error_code g;
        if (t->has_parent_path())
            fs::create_directories(t->parent_path(), g);
        if (g) {
            bilanz.geblieben.push_back(fmt::format("{}: {}", e.string(), g.message()));
            continue;
        }
        verschieben(e, *t, bilanz);
    }
    leer_entfernen(s);
    return bilanz;
}

Meldungen umzug_meldungen(const fs::path& s, const fs::path& gezeigt,
                          const std::variant<Umzugsbilanz, std::string>& r) {
    if (const auto* fehler = std::get_if<std::string>(&r))
        return {{true, *fehler}};
    const auto& b = std::get<Umzugsbilanz>(r);
    Meldungen m;
    if (b.verschoben == 0 && b.geblieben.empty())
        return m;
    m.push_back({false, fmt::format("zusammengefuehrt: {} -> {} ({} Eintraege)", s.string(), gezeigt.string(),
                                    b.verschoben)});
    for (const auto& w : b.worktrees)
        m.push_back(
            {false,
             fmt::format("Git-Worktree verschoben (im Haupt-Repo `git worktree repair` noetig): {}", w)});
    for (const auto& y : b.geblieben)
        m.push_back({true, fmt::format("bleibt bis zum naechsten Durchgang (in Benutzung?): {}", y)});
    return m;
}

std::vector<fs::path> alte_ordner() {
    std::vector<fs::path> liste;
    liste.push_back(heim_ordner() / "KI" / "Zelta-OS");
    if (const char* lokal = umgebung("LOCALAPPDATA")) {
        liste.push_back(fs::path(lokal) / "Zelta OS");
        liste.push_back(fs::path(lokal) / "Programs" / "Zelta OS");
    }
    if (auto p = programm_ordner(); p && ist_app_ordnername(*p)) {
        fs::path a = app_ordner_von(*p);
        bool schon = false;
        for (const auto& l : liste)
            schon = schon || gleicher_pfad(l, a);
        if (!schon)
            liste.push_back(a);
    }
    return liste;
}

Meldungen aufbau_angleichen(const fs::path& i) {
    const std::pair<fs::path, fs::path> paare[] = {
        {i / "live", i / "daten"},
        {i / "source", i / "daten" / "source"},
        {i / "test", i / "daten" / "test"},
        {i / "daten" / "zi-vododo" / "modelle", i / "modelle"},
        {i / "daten" / "werkzeuge", i / "tools"},
    };
    Meldungen m;
    for (const auto& [quelle, ziel] : paare) {
        if (!echter_ordner(quelle))
            continue;
        auto r = zusammenfuehren(quelle, ziel_nach_liste({"*"}, ziel));
        auto neu = umzug_meldungen(quelle, ziel, r);
        m.insert(m.end(), neu.begin(), neu.end());
    }
    return m;
}

Meldungen alte_ordner_zusammenfuehren(const std::vector<fs::path>& alte, const fs::path& i, bool angleichen) {
    Meldungen m;
    auto anhaengen = [&](Meldungen neu) { m.insert(m.end(), neu.begin(), neu.end()); };
    for (const auto& g : alte) {
        if (!echter_ordner(g) || gleicher_pfad(g, i))
            continue;
        bool hat_daten = false;
        for (const char* n : {"workspace", "source", "test", "live", "daten", "modelle", "tools"})
            if (vorhanden(g / n)) {
                hat_daten = true;
                break;
            }
        if (!hat_daten)
            continue;
        anhaengen(umzug_meldungen(g, i, zusammenfuehren(g, ziel_im_app_ordner(i))));
        if (endet_mit_ki(g.parent_path()))
            leer_entfernen(g.parent_path());
    }
    if (angleichen)
        anhaengen(aufbau_angleichen(i));
    fs::path d = erster_vorhandener(i / "daten", i / "live");
    fs::path w = i / "workspace";
    std::error_code f;
    auto arbeit = eintraege(d / "server" / "arbeit", f);
    if (f)
        return m;
    for (const auto& e : arbeit) {
        std::string n = name_text(e);
        if (n.starts_with(".") || n.ends_with(".umzug") || !echter_ordner(e))
            continue;
        anhaengen(umzug_meldungen(e, w, zusammenfuehren(e, ziel_nach_liste({}, w))));
    }
    return m;
}

std::vector<fs::path> angepinnte_verknuepfungen(const fs::path&, const fs::path&) {
    return {};
}

Meldungen programmreste_loeschen(const fs::path& p) {
    Meldungen m;
    std::error_code f;
    auto liste = eintraege(p, f);
    if (f)
        return m;
    for (const auto& e : liste) {
        std::string n = name_text(e), k = basis::ascii_klein(n);
        bool weg = ist_programmteil(n) || k.starts_with("busybox") || k == "zelta-os.ico" ||
                   k == "zelta-os.neu" || (k.starts_with("zelta-os.") && k.ends_with(".exe"));
        if (!weg)
            continue;
        std::error_code g = echter_ordner(e) ? datei::alles_entfernen(e) : datei::entfernen(e);
        if (!g)
            m.push_back({false, fmt::format("alte Fassung geloescht: {}", e.string())});
        else
            m.push_back(
                {true, fmt::format("alte Fassung {} bleibt (in Benutzung?): {}", e.string(), g.message())});
    }
    std::error_code g;
    if (echter_ordner(p) && fs::is_empty(p, g) && !g && fs::remove(p, g) && !g) {
        m.push_back({false, fmt::format("alter Ordner leer und geloescht: {}", p.string())});
        if (endet_mit_ki(p.parent_path()))
            leer_entfernen(p.parent_path());
    }
    return m;
}

Meldungen alte_fassung_entfernen(const fs::path& p) {
    if (auto eigen = programm_ordner(); eigen && gleicher_pfad(*eigen, p))
        return {};
    return programmreste_loeschen(p);
}

Meldungen umziehen(bool angleichen) {
    fs::path i = install_ordner();
    std::vector<fs::path> l = alte_ordner();
    Meldungen m = alte_ordner_zusammenfuehren(l, i, angleichen);
    const char* appdata = umgebung("APPDATA");
    std::vector<fs::path> l2;
    for (const auto& p : l)
        if (!gleicher_pfad(p, i))
            l2.push_back(p);
    if (auto eigen = programm_ordner(); eigen && gleicher_pfad(*eigen, i / "Programm"))
        l2.push_back(i);
    for (const auto& p : l2) {
        if (appdata) {
            auto pins = angepinnte_verknuepfungen(appdata, p / PROGRAMM_DATEI);
            if (!pins.empty()) {
                if (echte_datei(p / PROGRAMM_DATEI))
                    m.push_back(
                        {true, fmt::format("alte Fassung {} bleibt: {} angepinnte Verknuepfung(en) zeigen "
                                           "noch darauf",
                                           p.string(), pins.size())});
                continue;
            }
        }
        auto neu = alte_fassung_entfernen(p);
        m.insert(m.end(), neu.begin(), neu.end());
    }
    return m;
}

Meldungen umziehen_beim_start() {
    if (umgebung("ZELTA_APP_ORDNER"))
        return {};
    return umziehen(true);
}

Programmumzug programm_umziehen(const fs::path& s, const fs::path& i) {
    fs::path p = i / "Programm";
    if (!ist_app_ordnername(s) || !echte_datei(s / PROGRAMM_DATEI) || gleicher_pfad(s, p))
        return std::monostate{};
    fs::path installiert = p / PROGRAMM_DATEI;
    if (echte_datei(installiert)) {
        std::error_code fp, fs_;
        auto zeit_p = fs::last_write_time(installiert, fp);
        auto zeit_s = fs::last_write_time(s / PROGRAMM_DATEI, fs_);
        if (fs_)
            return installiert;
        if (!fp && !(zeit_p < zeit_s))
            return installiert;
    }
    std::error_code f;
    fs::create_directories(p, f);
    if (f)
        return Umzugsfehler{fmt::format("{}: {}", p.string(), f.message())};
    for (const char* n : {"zelta-os", "oberflaeche", "design-tokens", "werkzeuge-paket", "zelta-os.ico"}) {
        fs::path quelle = s / n;
        if (!vorhanden(quelle))
            continue;
        fs::path k = p / fmt::format("{}.kopie", n);
        datei::alles_entfernen(k);
        if (auto e = kopieren(quelle, k))
            return Umzugsfehler{fmt::format("{} -> {}: {}", quelle.string(), k.string(), fehler_text(e))};
        fs::path d = p / n;
        if (vorhanden(d))
            if (auto e = datei::umbenennen(d, freier_name(d)))
                return Umzugsfehler{fmt::format("{}: {}", d.string(), e.message())};
        if (auto e = datei::umbenennen(k, d))
            return Umzugsfehler{fmt::format("{}: {}", d.string(), e.message())};
    }
    return installiert;
}

bool verknuepfung_zeigt_auf(std::string_view bytes, const fs::path& programm) {
    std::string ziel = programm.string();
    if (ziel.empty())
        return false;
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t ende = bytes.find('\n', pos);
        if (ende == std::string_view::npos)
            ende = bytes.size();
        std::string_view zeile = bytes.substr(pos, ende - pos);
        pos = ende + 1;
        if (!zeile.starts_with("Exec="))
            continue;
        zeile.remove_prefix(5);
        // The program is the first word, possibly in double quotes (with \" and \\ escapes).
        std::string wort;
        if (!zeile.empty() && zeile.front() == '"') {
            for (size_t i = 1; i < zeile.size() && zeile[i] != '"'; ++i) {
                if (zeile[i] == '\\' && i + 1 < zeile.size())
                    ++i;
                wort += zeile[i];
            }
        } else {
            wort = std::string(zeile.substr(0, zeile.find(' ')));
        }
        if (wort == ziel)
            return true;
    }
    return false;
}

} // namespace ordner
