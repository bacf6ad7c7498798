// Shares, approvals and places that are never read; the display text and resolution of PC paths;
// the window's share list; the action log line writer.
#include "pc_dateien/pc_dateien.hpp"

#include "lib/text.hpp"
#include "main/frage.hpp"
#include "ordner.hpp"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unistd.h>

namespace desktop::pc_dateien {

namespace {

using nlohmann::json;
using Uhr = std::chrono::steady_clock;

struct Zeitfreigabe {
    std::string pfad;
    Uhr::time_point seit;
};
std::mutex zeit_mutex;
std::vector<Zeitfreigabe> zeitfreigaben;

std::string klein(const std::string& t) {
    return lib::klein_unicode(t);
}

// The folder of an XDG user directory ("DESKTOP" …) from user-dirs.dirs, relative to HOME.
std::optional<std::string> xdg_ordner(const fs::path& heim, const std::string& name) {
    fs::path datei = heim / ".config" / "user-dirs.dirs";
    if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c)
        datei = fs::path(c) / "user-dirs.dirs";
    std::ifstream ein(datei);
    std::string zeile;
    const std::string schluessel = "XDG_" + name + "_DIR=";
    while (std::getline(ein, zeile)) {
        if (!zeile.starts_with(schluessel))
            continue;
        std::string wert = zeile.substr(schluessel.size());
        if (wert.size() >= 2 && wert.front() == '"' && wert.back() == '"')
            wert = wert.substr(1, wert.size() - 2);
        if (wert.starts_with("$HOME/"))
            return wert.substr(6);
        if (wert.starts_with("/"))
            return wert;
    }
    return std::nullopt;
}

struct Kurzname {
    std::vector<std::string> namen;
    const char* xdg;
    std::vector<std::string> ordner;
};

const std::vector<Kurzname>& kurznamen() {
    static const std::vector<Kurzname> tabelle = {
        {{"desktop", "schreibtisch"},
         "DESKTOP",
         {"Desktop", "OneDrive/Desktop", "OneDrive/Schreibtisch", "Schreibtisch"}},
        {{"dokumente", "documents"},
         "DOCUMENTS",
         {"Documents", "OneDrive/Documents", "Dokumente", "OneDrive/Dokumente"}},
        {{"bilder", "pictures"}, "PICTURES", {"Pictures", "OneDrive/Pictures", "Bilder", "OneDrive/Bilder"}},
        {{"musik", "music"}, "MUSIC", {"Music", "Musik"}},
        {{"downloads"}, "DOWNLOAD", {"Downloads"}},
        {{"videos"}, "VIDEOS", {"Videos"}},
    };
    return tabelle;
}

std::string ohne_rand(std::string t) {
    t = lib::trimmen_unicode(t);
    size_t a = 0, b = t.size();
    while (a < b && (t[a] == '\'' || t[a] == '"'))
        ++a;
    while (b > a && (t[b - 1] == '\'' || t[b - 1] == '"'))
        --b;
    return lib::trimmen_unicode(t.substr(a, b - a));
}

} // namespace

std::mutex& freigaben_sperre() {
    static std::mutex sperre;
    return sperre;
}

std::string pfad_text(const fs::path& pfad) {
    std::string t = pfad.string();
    std::replace(t.begin(), t.end(), '\\', '/');
    while (t.size() > 1 && t.back() == '/' && !(t.size() >= 2 && t[t.size() - 2] == ':'))
        t.pop_back();
    return t;
}

PcKontext kontext_bauen() {
    PcKontext k;
    k.app_ordner = ordner::app_ordner();
    std::error_code f;
    fs::path kanon = fs::canonical(k.app_ordner, f);
    k.geschuetzt.push_back(pfad_text(f ? k.app_ordner : kanon));
    if (const char* heim = std::getenv("HOME"))
        k.heim = fs::path(heim);
    k.gross_klein_egal = true;
    return k;
}

bool liegt_in(const std::string& ordner_roh, const std::string& pfad_roh, bool gross_klein_egal) {
    const std::string ordner = gross_klein_egal ? klein(ordner_roh) : ordner_roh;
    const std::string pfad = gross_klein_egal ? klein(pfad_roh) : pfad_roh;
    if (pfad == ordner)
        return true;
    const std::string mit = ordner.ends_with("/") ? ordner : ordner + "/";
    return pfad.starts_with(mit);
}

std::variant<std::vector<fs::path>, std::string> ordner_aufloesen(const PcKontext& k,
                                                                  const std::string& roh) {
    const std::string gezeigt = ohne_rand(roh);
    if (gezeigt.empty())
        return std::string("Pfad fehlt.");
    std::string text = gezeigt;
    std::replace(text.begin(), text.end(), '\\', '/');
    const auto schnitt = text.find('/');
    const std::string erstes = text.substr(0, schnitt);
    const std::string rest = schnitt == std::string::npos ? std::string() : text.substr(schnitt + 1);
    std::vector<fs::path> kandidaten;
    bool kurz = false;
    if (k.heim) {
        const std::string name = klein(erstes);
        for (const auto& eintrag : kurznamen()) {
            if (std::find(eintrag.namen.begin(), eintrag.namen.end(), name) == eintrag.namen.end())
                continue;
            kurz = true;
            std::vector<std::string> ordner;
            if (auto xdg = xdg_ordner(*k.heim, eintrag.xdg))
                ordner.push_back(*xdg);
            ordner.insert(ordner.end(), eintrag.ordner.begin(), eintrag.ordner.end());
            for (const auto& o : ordner) {
                fs::path p = *k.heim / o;
                if (!rest.empty())
                    p /= rest;
                kandidaten.push_back(p);
            }
        }
    }
    if (!kurz) {
        if (!text.starts_with("/"))
            return "„" + gezeigt +
                   "“ ist kein vollständiger Pfad. Gib einen Pfad wie /home/name/Schreibtisch an oder einen "
                   "Kurznamen: Desktop, Dokumente, Downloads, Bilder, Musik, Videos.";
        kandidaten.push_back(text);
    }
    std::vector<fs::path> behalten;
    for (const auto& p : kandidaten) {
        std::error_code f;
        fs::path kanon = fs::canonical(p, f);
        if (f)
            continue;
        if (std::find(behalten.begin(), behalten.end(), kanon) == behalten.end())
            behalten.push_back(kanon);
    }
    if (behalten.empty())
        return "„" + gezeigt + "“ gibt es auf diesem PC nicht.";
    return behalten;
}

std::optional<std::string> gesperrt_grund(const PcKontext& k, const fs::path& pfad) {
    const std::string t = pfad_text(pfad);
    for (const auto& g : k.geschuetzt)
        if (liegt_in(g, t, k.gross_klein_egal))
            return std::string("Programmordner der Zelta-App (enthält Zugangsdaten)");
    const std::string l = klein(t);
    std::string n;
    {
        std::stringstream teile(l);
        std::string teil;
        while (std::getline(teile, teil, '/')) {
            if (teil == ".ssh" || teil == ".gnupg" || teil == ".aws" || teil == ".azure" || teil == ".kube")
                return std::string("Schlüsselordner (.ssh, .gnupg, .aws, .azure, .kube)");
            n = teil;
        }
    }
    if (l.find("/system32/config") != std::string::npos)
        return std::string("Windows-Systemdatenbank");
    for (const char* a : {"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519"})
        if (n.starts_with(a))
            return std::string("Schlüsseldatei");
    if (auto punkt = n.rfind('.'); punkt != std::string::npos) {
        const std::string endung = n.substr(punkt + 1);
        if (endung == "pfx" || endung == "ppk" || endung == "kdbx")
            return std::string("Schlüsseldatei");
    }
    return std::nullopt;
}

std::vector<std::string> freigaben_laden(const fs::path& app_ordner) {
    std::ifstream ein(app_ordner / "pc-freigaben.json", std::ios::binary);
    std::vector<std::string> liste;
    if (!ein)
        return liste;
    std::stringstream text;
    text << ein.rdbuf();
    json wert = json::parse(text.str(), nullptr, false);
    if (wert.is_discarded() || !wert.is_object() || !wert.contains("ordner") || !wert["ordner"].is_array())
        return liste;
    for (const auto& e : wert["ordner"])
        if (e.is_string())
            liste.push_back(e.get<std::string>());
    return liste;
}

void freigaben_speichern(const fs::path& app_ordner, const std::vector<std::string>& liste) {
    std::error_code f;
    fs::create_directories(app_ordner, f);
    std::ofstream aus(app_ordner / "pc-freigaben.json", std::ios::binary | std::ios::trunc);
    aus << json{{"ordner", liste}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

Frageergebnis nutzer_fragen(const std::string& frage) {
    const std::string a = desktop::main::freigabe_fragen(frage, "ordner");
    if (a == "erlaubt")
        return Frageergebnis::zeitweise;
    if (a == "immer")
        return Frageergebnis::immer;
    if (a == "zeit")
        return Frageergebnis::keine_antwort;
    return Frageergebnis::abgelehnt;
}

Frageergebnis ohne_frage_erlauben(const std::string&) {
    return Frageergebnis::einmal;
}

std::optional<std::string> zugriff_pruefen(const PcKontext& k, const fs::path& ordner,
                                           const std::string& aktion, bool bypass,
                                           const FrageRueckruf& fragen) {
    const std::string t = pfad_text(ordner);
    std::vector<std::string> gespeichert;
    {
        std::lock_guard l(freigaben_sperre());
        gespeichert = freigaben_laden(k.app_ordner);
    }
    for (const auto& g : gespeichert)
        if (liegt_in(g, t, k.gross_klein_egal))
            return std::nullopt;
    {
        std::lock_guard l(zeit_mutex);
        const auto jetzt = Uhr::now();
        std::erase_if(zeitfreigaben,
                      [&](const Zeitfreigabe& z) { return jetzt - z.seit >= std::chrono::seconds(600); });
        for (const auto& z : zeitfreigaben)
            if (liegt_in(z.pfad, t, k.gross_klein_egal))
                return std::nullopt;
    }
    if (bypass)
        return "[nicht_freigegeben] Der Ordner " + t +
               " ist am PC nicht freigegeben. Im Chat-Modus „voller Zugriff“ gelten nur gespeicherte "
               "Freigaben; "
               "\"Immer erlauben\" geht über den Dialog der Zelta-App (Chat-Modus „fragen“ oder "
               "„automatisch“) "
               "oder die gespeicherte Liste unter Einstellungen > PC-Dateien.";
    switch (fragen(aktion + "\n" + t)) {
    case Frageergebnis::abgelehnt:
        return "[abgelehnt] Der Nutzer hat den Zugriff auf " + t + " am PC abgelehnt.";
    case Frageergebnis::keine_antwort:
        return "[keine_antwort] Keine Antwort am PC: Der Dialog „Zelta darf " + t +
               " lesen?“ blieb 60 Sekunden unbeantwortet, nichts wurde gelesen.";
    case Frageergebnis::zeitweise: {
        std::lock_guard l(zeit_mutex);
        zeitfreigaben.push_back({t, Uhr::now()});
        return std::nullopt;
    }
    case Frageergebnis::immer: {
        std::lock_guard l(freigaben_sperre());
        auto liste = freigaben_laden(k.app_ordner);
        for (const auto& g : liste)
            if (liegt_in(g, t, k.gross_klein_egal))
                return std::nullopt;
        std::erase_if(liste, [&](const std::string& g) { return liegt_in(t, g, k.gross_klein_egal); });
        liste.push_back(t);
        std::sort(liste.begin(), liste.end());
        freigaben_speichern(k.app_ordner, liste);
        return std::nullopt;
    }
    case Frageergebnis::einmal:
        return std::nullopt;
    }
    return std::nullopt;
}

void oberflaeche_befehl(const std::string& befehl) {
    const fs::path app = ordner::app_ordner();
    if (befehl == "alle_weg") {
        std::lock_guard l(freigaben_sperre());
        freigaben_speichern(app, {});
        std::lock_guard z(zeit_mutex);
        zeitfreigaben.clear();
    } else if (befehl.starts_with("weg:")) {
        const std::string text = befehl.substr(4);
        std::lock_guard l(freigaben_sperre());
        auto liste = freigaben_laden(app);
        std::erase(liste, text);
        freigaben_speichern(app, liste);
        std::lock_guard z(zeit_mutex);
        std::erase_if(zeitfreigaben, [&](const Zeitfreigabe& e) { return e.pfad == text; });
    }
}

json oberflaeche_stand() {
    std::lock_guard l(freigaben_sperre());
    return {{"ordner", freigaben_laden(ordner::app_ordner())}};
}

void protokoll_zeile(const fs::path& datei, const std::string& aktion, const std::string& betreff,
                     const std::string& text) {
    std::error_code f;
    if (datei.has_parent_path())
        fs::create_directories(datei.parent_path(), f);
    const auto jetzt = std::chrono::system_clock::now().time_since_epoch();
    const long long sekunden =
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(jetzt).count());
    const int fd = ::open(datei.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const auto einzeilig = [](std::string t) {
        std::replace(t.begin(), t.end(), '\r', ' ');
        std::replace(t.begin(), t.end(), '\n', ' ');
        return lib::zeichen_anfang(t, 200);
    };
    const std::string zeile = std::to_string(sekunden) + " | " + aktion + " | " + einzeilig(betreff) + " | " +
                              einzeilig(text) + "\n";
    (void)!::write(fd, zeile.data(), zeile.size());
    ::close(fd);
}

void protokollieren(const fs::path& app_ordner, const std::string& aktion, const std::string& betreff,
                    const std::string& text) {
    protokoll_zeile(app_ordner / "pc-dateien-protokoll.txt", aktion, betreff, text);
}

} // namespace desktop::pc_dateien
