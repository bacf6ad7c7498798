// The tool executor: combined tools, the names decided first, the work folder, the dispatch by
// name, and the workspace file tools.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>

#include <fmt/format.h>
#include <re2/re2.h>

#include "bildschirm/bildschirm.hpp"
#include "lib/lib.hpp"
#include "werkzeuge/browser_foto.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace werkzeuge {

namespace {

Ausfuehrung ok(std::string t) {
    return {std::move(t), false};
}
Ausfuehrung err(std::string t) {
    return {std::move(t), true};
}

std::string sys_fehler(int e) {
    return std::error_code(e, std::generic_category()).message();
}

bool flagge(const json& a, const char* key) {
    if (!a.is_object())
        return false;
    auto it = a.find(key);
    return it != a.end() && it->is_boolean() && it->get<bool>();
}
// The folders an opened file may lie in: the work folder, released and granted folders.
bool geoeffnet_erlaubt(const Werkzeugumgebung& u, int fd) {
    if (geoeffnet_unter_wurzel(fd, u.arbeitsordner))
        return true;
    for (const auto& o : u.freigegebene_ordner)
        if (o != fs::path("/") && geoeffnet_unter_wurzel(fd, o))
            return true;
    if (u.projekt_ordner && *u.projekt_ordner)
        for (const auto& p : (*u.projekt_ordner)())
            if (geoeffnet_unter_wurzel(fd, p.pfad))
                return true;
    return false;
}

constexpr const char* VERKNUEPFUNG =
    "Pfad führt über eine Verknüpfung aus dem Arbeitsordner hinaus. Zugriff abgelehnt.";

struct Datei {
    int fd = -1;
    ~Datei() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Opens for reading and checks where the opened file really lies. The error is the system's text,
// or the link refusal (`verknuepfung` set).
int lesend_oeffnen(const Werkzeugumgebung& u, const fs::path& p, std::string& fehler, bool& verknuepfung) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fehler = sys_fehler(errno);
        return -1;
    }
    if (!geoeffnet_erlaubt(u, fd)) {
        ::close(fd);
        verknuepfung = true;
        fehler = VERKNUEPFUNG;
        return -1;
    }
    return fd;
}

std::optional<std::string> ganz_lesen(int fd, std::string& fehler) {
    std::string text;
    if (const int e = lib::alles_lesen(fd, text)) {
        fehler = sys_fehler(e);
        return std::nullopt;
    }
    return text;
}

// The whole file as UTF-8 text; the error text otherwise.
std::optional<std::string> text_lesen(const Werkzeugumgebung& u, const fs::path& p, std::string& fehler) {
    bool verkn = false;
    Datei d{lesend_oeffnen(u, p, fehler, verkn)};
    if (d.fd < 0)
        return std::nullopt;
    auto text = ganz_lesen(d.fd, fehler);
    if (text && !lib::utf8_gueltig(*text)) {
        fehler = "keine gültige UTF-8-Textdatei";
        return std::nullopt;
    }
    return text;
}

#define PFLICHT(var, args, key)                                                                              \
    std::string var;                                                                                         \
    {                                                                                                        \
        auto f_ = pflicht_feld_lesen(args, key);                                                             \
        if (f_.index() == 1)                                                                                 \
            return err(std::get<1>(std::move(f_)));                                                          \
        var = std::get<0>(std::move(f_));                                                                    \
    }
#define PFAD(var, ausdruck)                                                                                  \
    fs::path var;                                                                                            \
    {                                                                                                        \
        auto r_ = ausdruck;                                                                                  \
        if (auto* t_ = std::get_if<std::string>(&r_))                                                        \
            return err(std::move(*t_));                                                                      \
        var = std::get<fs::path>(std::move(r_));                                                             \
    }

// ---------------------------------------------------------------- file tools

Ausfuehrung bild_lesen(const Werkzeugumgebung& u, const std::string& pfad) {
    PFAD(ziel, pfad_aufloesen(u, pfad));
    auto schnitt = pfad.rfind('/');
    std::string name = schnitt == std::string::npos ? pfad : pfad.substr(schnitt + 1);
    std::error_code ec;
    if (!fs::is_regular_file(ziel, ec))
        return err(fmt::format("Datei nicht gefunden: {}", name));
    return ok(fmt::format("Bild {}: dem Modell als Bild uebergeben", name));
}

Ausfuehrung lesen(const Werkzeugumgebung& u, const json& a) {
    PFLICHT(pfad, a, "pfad");
    PFAD(ziel, pfad_aufloesen(u, pfad));
    std::error_code ec;
    const std::string anzeige = pfad_relativieren(u.arbeitsordner, ziel);
    if (fs::is_directory(ziel, ec)) {
        bool fehler = false;
        std::string liste = ordner_auflisten(u.arbeitsordner, ziel, &fehler);
        if (fehler)
            return err(liste);
        return ok(
            fmt::format("„{}“ ist ein Ordner, nicht eine Datei. Inhalt (ordner_zeigen liefert dasselbe):\n{}",
                        anzeige, liste));
    }
    std::string fehler;
    bool verkn = false;
    Datei d{lesend_oeffnen(u, ziel, fehler, verkn)};
    if (d.fd < 0)
        return err(verkn ? fehler : fmt::format("Kann {} nicht lesen: {}", anzeige, fehler));
    uint64_t ab = zahl_feld_lesen(a, "ab").value_or(1);
    auto r = datei_ausschneiden(d.fd, ab == 0 ? 1 : ab, zahl_feld_lesen(a, "anzahl"));
    if (r.index() == 1)
        return err(fmt::format("Kann {} nicht lesen: {}", anzeige, std::get<1>(r)));
    return ok(std::get<0>(std::move(r)));
}

Ausfuehrung liste(const Werkzeugumgebung& u, const json& a) {
    PFAD(ziel, pfad_aufloesen(u, text_feld_lesen(a, "pfad")));
    bool fehler = false;
    std::string text = ordner_auflisten(u.arbeitsordner, ziel, &fehler);
    return {std::move(text), fehler};
}

Ausfuehrung glob(const Werkzeugumgebung& u, const json& a) {
    PFLICHT(muster, a, "muster");
    auto g = glob_uebersetzen(muster);
    if (g.index() == 1)
        return err(std::get<1>(g));
    RE2 re(std::get<0>(g));
    std::vector<std::string> treffer;
    arbeitsordner_dateien(u.arbeitsordner, [&](const fs::path& p) {
        std::string rel = pfad_relativieren(u.arbeitsordner, p);
        if (RE2::FullMatch(rel, re))
            treffer.push_back(std::move(rel));
        return treffer.size() < 500;
    });
    if (treffer.empty())
        return ok("Keine Treffer.");
    std::stable_sort(treffer.begin(), treffer.end());
    std::string aus;
    for (const auto& t : treffer) {
        if (!aus.empty())
            aus += '\n';
        aus += t;
    }
    return ok(std::move(aus));
}

Ausfuehrung grep(const Werkzeugumgebung& u, const json& a) {
    bool egal = flagge(a, "gross_klein_egal");
    PFLICHT(muster, a, "muster");
    RE2::Options opt;
    opt.set_case_sensitive(!egal);
    opt.set_log_errors(false);
    RE2 re(muster, opt);
    if (!re.ok())
        return err(fmt::format("Muster ungültig: {}", re.error()));
    std::optional<RE2> filter;
    if (auto g = text_feld_lesen(a, "glob"); !g.empty()) {
        auto r = glob_uebersetzen(g);
        if (r.index() == 1)
            return err(std::get<1>(r));
        filter.emplace(std::get<0>(r));
    }
    std::string aus;
    size_t zeilen = 0;
    std::string inhalt;
    arbeitsordner_dateien(u.arbeitsordner, [&](const fs::path& p) {
        std::string rel = pfad_relativieren(u.arbeitsordner, p);
        if (filter && !RE2::FullMatch(rel, *filter))
            return true;
        int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            return true;
        Datei d{fd};
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_size > 5'000'000)
            return true;
        std::string fehler;
        auto text = ganz_lesen(fd, fehler);
        if (!text || text->find('\0') != std::string::npos)
            return true;
        inhalt = utf8_ersetzen(*text);
        return treffer_anhaengen(rel, inhalt, re, aus, zeilen);
    });
    if (aus.empty())
        return ok("Keine Treffer.");
    return ok(ausgabe_kuerzen(std::move(aus)));
}

Ausfuehrung aendern(const Werkzeugumgebung& u, const json& a) {
    PFLICHT(pfad, a, "pfad");
    PFAD(ziel, pfad_zum_schreiben(u, pfad));
    PFLICHT(alt, a, "alt");
    if (!a.contains("neu") || !a["neu"].is_string())
        return err("Feld „neu“ fehlt.");
    const std::string& neu = a["neu"].get_ref<const std::string&>();
    const std::string anzeige = pfad_relativieren(u.arbeitsordner, ziel);
    std::string fehler;
    auto text = text_lesen(u, ziel, fehler);
    if (!text)
        return err(fmt::format("Kann {} nicht lesen: {}", anzeige, fehler));
    size_t n = vorkommen_zaehlen(*text, alt);
    if (n == 0)
        return err(fmt::format("„alt“ kommt in {} nicht vor.", anzeige));
    bool alle = flagge(a, "alle");
    if (n > 1 && !alle)
        return err(fmt::format("„alt“ kommt {}-mal vor. Mehr Umfeld angeben oder `alle`: true.", n));
    if (auto f = datei_ersetzen(u, ziel, ersetzen(*text, alt, neu, alle)))
        return err(std::move(f->text));
    return ok(fmt::format("{}: {} Stelle(n) ersetzt.", anzeige, alle ? n : 1));
}

Ausfuehrung schreiben(const Werkzeugumgebung& u, const json& a) {
    PFLICHT(pfad, a, "pfad");
    PFAD(ziel, pfad_zum_schreiben(u, pfad));
    if (!a.contains("inhalt") || !a["inhalt"].is_string())
        return err("Feld „inhalt“ fehlt.");
    const std::string& inhalt = a["inhalt"].get_ref<const std::string&>();
    if (auto f = platz_pruefen(u, inhalt.size()))
        return err(*f);
    const std::string anzeige = pfad_relativieren(u.arbeitsordner, ziel);
    if (auto f = datei_ersetzen(u, ziel, inhalt, true))
        return err(f->abgelehnt ? f->text : fmt::format("Kann {} nicht schreiben: {}", anzeige, f->text));
    return ok(fmt::format("{} geschrieben ({} Bytes).", anzeige, inhalt.size()));
}

Ausfuehrung bild_erzeugen(const Werkzeugumgebung& u, const json& a) {
    if (!u.bildmodell)
        return err(
            "Kein Bild-Modell angebunden. Grok oder OpenAI unter „Abos & Pool“ mit Schlüssel einrichten.");
    std::optional<std::string> datei;
    if (a.is_object() && a.contains("datei") && a["datei"].is_string() &&
        !lib::trimmen(a["datei"].get_ref<const std::string&>()).empty())
        datei = a["datei"].get<std::string>();
    std::string ziel_text = bild_dateiname(datei);
    fs::path ziel;
    if (u.ort) {
        std::string t(lib::trimmen(ziel_text));
        std::replace(t.begin(), t.end(), '\\', '/');
        auto r = pfad_relativ_pruefen(u.ort->wurzel_pfad(), t);
        if (r.index() == 1)
            return err(std::get<1>(r));
        ziel_text = std::get<0>(r);
    } else {
        PFAD(lokal, pfad_zum_schreiben(u, ziel_text));
        ziel = lokal;
    }
    Bildmodell zugang = *u.bildmodell;
    zugang.modell = netz::bild_anfrage(zugang);
    PFLICHT(beschreibung, a, "beschreibung");
    auto bild = netz::bild_erzeugen(zugang, beschreibung, u.netz_ausnahmen);
    if (bild.index() == 1)
        return err(std::get<1>(bild));
    const std::string& bytes = std::get<0>(bild);
    if (u.ort) {
        if (auto f = u.ort->datei_schreiben(ziel_text, bytes))
            return err(*f);
        return ok(fmt::format("Bild gespeichert: {} (NODE, {} Bytes, {} {}).", ziel_text, bytes.size(),
                              zugang.anbieter, zugang.modell));
    }
    if (auto f = platz_pruefen(u, bytes.size()))
        return err(*f);
    const std::string anzeige = pfad_relativieren(u.arbeitsordner, ziel);
    if (auto f = datei_ersetzen(u, ziel, bytes, true))
        return err(f->abgelehnt ? f->text : fmt::format("Kann {} nicht schreiben: {}", anzeige, f->text));
    return ok(fmt::format("Bild gespeichert: {} ({} Bytes, {} {}).", anzeige, bytes.size(), zugang.anbieter,
                          zugang.modell));
}

Ausfuehrung datei_diff(const Werkzeugumgebung& u, const json& a) {
    std::string cached = flagge(a, "staged") ? " --cached" : "";
    std::string pfadteil;
    if (a.is_object() && a.contains("pfad") && a["pfad"].is_string()) {
        std::string p(lib::trimmen(a["pfad"].get_ref<const std::string&>()));
        if (!p.empty()) {
            // Quoted for a POSIX shell word; the built-in git reads the same words.
            std::string wort = "'";
            for (char c : p)
                wort += c == '\'' ? std::string("'\\''") : std::string(1, c);
            pfadteil = " -- " + wort + "'";
        }
    }
    auto kopf = shell_ausfuehren(u, fmt::format("git diff --no-color --stat{}{}", cached, pfadteil));
    if (kopf.fehler)
        return kopf;
    auto diff = shell_ausfuehren(u, fmt::format("git diff --no-color{}{}", cached, pfadteil));
    if (diff.fehler)
        return diff;
    return ok(diff_zeigen(kopf.text, diff.text));
}

// ---------------------------------------------------------------- change sets

Ausfuehrung aenderungen_anwenden(const Werkzeugumgebung& u, const json& a) {
    auto gelesen = aenderungen_lesen(a);
    if (gelesen.index() == 1)
        return err(std::get<1>(gelesen));
    const auto& aenderungen = std::get<0>(gelesen);

    // Load every file once, as for writing.
    std::vector<std::pair<std::string, std::string>> geladen;
    for (const auto& c : aenderungen) {
        if (std::any_of(geladen.begin(), geladen.end(), [&](const auto& p) { return p.first == c.pfad; }))
            continue;
        PFAD(ziel, pfad_zum_schreiben(u, c.pfad));
        std::string fehler;
        auto text = text_lesen(u, ziel, fehler);
        if (!text)
            return err(fmt::format("Kann {} nicht lesen: {}", c.pfad, fehler));
        geladen.emplace_back(c.pfad, std::move(*text));
    }
    auto angewandt = aenderung_anwenden(aenderungen, [&](const std::string& p) -> std::optional<std::string> {
        for (auto& g : geladen)
            if (g.first == p)
                return std::move(g.second);
        return std::nullopt;
    });
    if (angewandt.index() == 1)
        return err(std::get<1>(angewandt));
    const auto& stand = std::get<0>(angewandt);

    // All or nothing: every new content into a temporary file beside its target first, then the
    // renames; a failure puts back the originals already replaced.
    std::vector<std::pair<fs::path, std::string_view>> dateien;
    for (const auto& [pfad_text, inhalt] : stand) {
        PFAD(ziel, pfad_zum_schreiben(u, pfad_text));
        dateien.emplace_back(std::move(ziel), inhalt);
    }
    if (auto f = dateien_ersetzen(u, dateien)) {
        const auto& [i, fehler] = *f;
        return err(fmt::format("Kann {} nicht schreiben: {}", stand[i].first, fehler.text));
    }
    return ok(
        fmt::format("{} Datei(en) geändert, {} Änderung(en) angewandt.", stand.size(), aenderungen.size()));
}

// ---------------------------------------------------------------- shell tools

constexpr const char* NUR_DESKTOP = "Geht nur in der Desktop-App";

Ausfuehrung shell(const Werkzeugumgebung& u, const json& a) {
    PFLICHT(befehl, a, "befehl");
    if (u.cloud)
        return err(NUR_DESKTOP);
    if (flagge(a, "hintergrund")) {
        std::string id = hintergrund_starten(u, befehl);
        return ok(fmt::format("Im Hintergrund gestartet (Kennung {}). Stand mit befehl_status {}.", id, id));
    }
    std::string art = text_feld_lesen(a, "shell");
    if (art == "cmd" || art == "powershell")
        return err(
            fmt::format("{} nicht startbar (evtl. vom Virenscanner blockiert): {}. Nimm sh (Standard).", art,
                        "auf diesem System nicht vorhanden"));
    return shell_ausfuehren(u, befehl);
}

Ausfuehrung konsole(const Werkzeugumgebung& u, const json& a) {
    std::string befehl = lib::trimmen_unicode(text_feld_lesen(a, "befehl"));
    if (befehl.empty())
        return err("Feld „befehl“ fehlt.");
    std::string art = text_feld_lesen(a, "shell");
    if (art == "cmd" || art == "powershell")
        return err("konsole kennt nur sh (POSIX, unter Windows in der App eingebaut) – PowerShell/cmd "
                   "startet Zelta OS "
                   "nicht. Befehl in sh-Syntax schreiben.");
    if (u.cloud)
        return err(NUR_DESKTOP);
    int64_t sekunden = 120;
    if (a.is_object() && a.contains("sekunden") && a["sekunden"].is_number()) {
        double d = std::round(a["sekunden"].get<double>());
        sekunden = d < 5 ? 5 : d > 600 ? 600 : static_cast<int64_t>(d);
    }
    // A folder of its own (0700) that no one else can have prepared.
    std::error_code ec;
    std::string muster = (fs::temp_directory_path(ec) / "zelta-konsole-XXXXXX").string();
    if (::mkdtemp(muster.data()) == nullptr)
        return err(sys_fehler(errno));
    const fs::path ordner = muster;
    struct Weg {
        fs::path p;
        ~Weg() {
            std::error_code e;
            fs::remove_all(p, e);
        }
    } weg{ordner};
    {
        std::ofstream aus(ordner / "befehl.sh", std::ios::binary);
        aus << befehl << '\n';
        if (!aus)
            return err(sys_fehler(errno));
    }
    // The console runs without a window here: the answer depends only on the two files.
    std::string zeile = fmt::format(
        "{{ sh {} 2>&1; echo $? > {}; }} | tee {}", pfad_fuer_shell((ordner / "befehl.sh").string()),
        pfad_fuer_shell((ordner / "code.txt").string()), pfad_fuer_shell((ordner / "ausgabe.txt").string()));
    Werkzeugumgebung k = u;
    k.arbeitsordner = ordner;
    k.shell_zeitlimit = std::chrono::seconds(sekunden);
    auto lauf = shell_ausfuehren(k, zeile);
    std::string notiz;
    if (lauf.fehler && lauf.text.starts_with("Shell nicht startbar: "))
        return err("Konsole startet nicht: " +
                   lauf.text.substr(std::string("Shell nicht startbar: ").size()));
    if (lauf.fehler && lauf.text.starts_with("Zeitlimit "))
        notiz = fmt::format(" – nach {} s abgebrochen (Zeitlimit)", sekunden);
    std::string fehler;
    std::string text;
    if (int fd = ::open((ordner / "ausgabe.txt").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        Datei d{fd};
        text = bytes_dekodieren(ganz_lesen(fd, fehler).value_or(""));
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    text = ausgabe_kuerzen(std::move(text));
    std::string code_teil;
    if (int fd = ::open((ordner / "code.txt").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        Datei d{fd};
        std::string c = lib::trimmen_unicode(ganz_lesen(fd, fehler).value_or(""));
        if (c.starts_with("\xEF\xBB\xBF"))
            c.erase(0, 3);
        if (auto n = lib::ganzzahl_lesen(c); n && *n >= INT32_MIN && *n <= INT32_MAX)
            code_teil = fmt::format(" (Ende-Code {})", *n);
    }
    return ok(fmt::format("sh-Fenster ausgeführt{}{}.\n{}", code_teil, notiz,
                          text.empty() ? "(keine Ausgabe)" : text));
}

// The last two lines joined with " · ", at most 200 characters.
std::string letzte_zeilen_zeigen(std::string_view text) {
    size_t lf = text.rfind('\n');
    std::string z;
    if (lf == std::string_view::npos) {
        z = text;
    } else {
        size_t vor = lf == 0 ? std::string_view::npos : text.rfind('\n', lf - 1);
        std::string_view erste =
            vor == std::string_view::npos ? text.substr(0, lf) : text.substr(vor + 1, lf - vor - 1);
        z = std::string(erste) + " · " + std::string(text.substr(lf + 1));
    }
    if (lib::zeichen_zaehlen(z) > 200)
        return lib::zeichen_anfang(z, 200) + "…";
    return z;
}

std::string treffer_auflisten(const std::vector<netz::Treffer>& treffer) {
    std::string text;
    for (size_t i = 0; i < treffer.size(); ++i)
        text += fmt::format("{}{}. {}\n   {}\n   {}", i ? "\n" : "", i + 1, treffer[i].titel, treffer[i].url,
                            treffer[i].auszug);
    return text;
}

std::string keine_treffer(std::string_view frage) {
    return fmt::format("Keine Treffer für „{}“. Such weiter mit anderen Begriffen und anderen Quellen; melde "
                       "„nichts gefunden“ erst, wenn auch das nichts bringt (mit der Liste deiner Versuche).",
                       lib::trimmen_unicode(frage));
}

std::string quelle_der_suche(const netz::SuchErgebnis& e) {
    return e.anbieter + (e.aus_zwischenspeicher ? ", aus Zwischenspeicher" : "");
}

Ausfuehrung websuche(const Werkzeugumgebung& u, const std::string& frage) {
    auto r = netz::web_suchen(u, frage);
    if (auto* f = std::get_if<std::string>(&r))
        return err(*f);
    const auto& e = std::get<netz::SuchErgebnis>(r);
    if (e.treffer.empty())
        return ok(keine_treffer(frage));
    return ok(fmt::format("{}\n(Suche: {})", treffer_auflisten(e.treffer), quelle_der_suche(e)));
}

// Searches, then reads the first hits at the same time; a page that fails keeps its place.
Ausfuehrung seiten_lesen(const Werkzeugumgebung& u, const std::string& frage, const json& a) {
    size_t anzahl = 3;
    if (auto n = zahl_feld_lesen(a, "anzahl"))
        anzahl = std::clamp<uint64_t>(*n, 1, 5);
    auto r = netz::web_suchen(u, frage);
    if (auto* f = std::get_if<std::string>(&r))
        return err(*f);
    const auto& e = std::get<netz::SuchErgebnis>(r);
    if (e.treffer.empty())
        return ok(keine_treffer(frage));
    anzahl = std::min(anzahl, e.treffer.size());
    std::vector<std::future<std::variant<std::string, std::string>>> seiten;
    for (size_t i = 0; i < anzahl; ++i)
        seiten.push_back(std::async(std::launch::async, [&u, &frage, url = e.treffer[i].url] {
            return netz::seite_lesen(url, frage, u.netz_ausnahmen);
        }));
    std::string text;
    for (size_t i = 0; i < anzahl; ++i) {
        auto seite = seiten[i].get();
        std::string inhalt;
        if (seite.index() == 1) {
            inhalt = fmt::format("(nicht lesbar: {})", std::get<1>(seite));
        } else {
            inhalt = std::get<0>(std::move(seite));
            if (lib::zeichen_zaehlen(inhalt) > 1500) {
                inhalt = lib::zeichen_anfang(inhalt, 1500);
                while (!inhalt.empty() && std::isspace(static_cast<unsigned char>(inhalt.back())))
                    inhalt.pop_back();
                inhalt += "…";
            }
        }
        text += fmt::format("{}{}. {}\n   {}\n{}", i ? "\n\n" : "", i + 1, e.treffer[i].titel,
                            e.treffer[i].url, inhalt);
    }
    return ok(
        fmt::format("{}\n(Suche: {}; {} Seite(n) parallel gelesen)", text, quelle_der_suche(e), anzahl));
}

// The step list of the window tools: the steps of one call one after another, the first failure
// ends the list. Middle steps show their first line, the last step its whole text.
Ausfuehrung schrittliste(const json& a, const std::function<bildschirm::Antwort(const json&)>& werkzeug) {
    const json& schritte = a["schritte"];
    std::string text;
    auto zeile_anfuegen = [&](std::string z) {
        if (!text.empty())
            text += '\n';
        text += z;
    };
    for (size_t i = 0; i < schritte.size(); ++i) {
        json schritt = schritte[i];
        if (schritt.is_object()) {
            if (!schritt.contains("geraet") && a.contains("geraet"))
                schritt["geraet"] = a["geraet"];
            if (i + 1 < schritte.size() && !schritt.contains("lesen"))
                schritt["lesen"] = false;
        }
        const std::string aktion =
            schritt.is_object() && schritt.contains("aktion") && schritt["aktion"].is_string()
                ? schritt["aktion"].get<std::string>()
                : "?";
        auto r = werkzeug(schritt);
        if (r.index() == 1) {
            zeile_anfuegen(fmt::format("{}. {}: FEHLER {} – abgebrochen", i + 1, aktion, std::get<1>(r)));
            return err(std::move(text));
        }
        const std::string& t = std::get<0>(r);
        zeile_anfuegen(fmt::format("{}. {}: {}", i + 1, aktion,
                                   i + 1 == schritte.size() ? t : t.substr(0, t.find('\n'))));
    }
    return ok(std::move(text));
}

std::optional<int64_t> ganzzahl(const json& o, const char* name) {
    if (!o.is_object())
        return std::nullopt;
    auto it = o.find(name);
    if (it == o.end() || !it->is_number_integer())
        return std::nullopt;
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
        return std::nullopt;
    return it->get<int64_t>();
}

// The tab list of the extension with the devices it can be reached on.
std::string tabs_text(const json& a) {
    std::string aus;
    const auto arbeit = ganzzahl(a, "arbeitstab");
    if (a.is_object() && a.contains("geraete") && a["geraete"].is_array()) {
        std::string namen;
        for (const auto& g : a["geraete"])
            if (g.is_string())
                namen += (namen.empty() ? "" : ", ") + g.get<std::string>();
        aus += "Verbundene Geräte: " + namen;
        if (a.contains("gewaehlt") && a["gewaehlt"].is_string() &&
            !a["gewaehlt"].get_ref<const std::string&>().empty())
            aus += fmt::format(" (gewählt: {})", a["gewaehlt"].get<std::string>());
        aus += '\n';
    }
    aus += "Offene Tabs (Nummer für tab):";
    if (a.is_object() && a.contains("tabs") && a["tabs"].is_array())
        for (const auto& t : a["tabs"]) {
            const int64_t nr = ganzzahl(t, "tab").value_or(0);
            const bool aktiv =
                t.is_object() && t.contains("aktiv") && t["aktiv"].is_boolean() && t["aktiv"].get<bool>();
            auto text = [&](const char* name) {
                return t.is_object() && t.contains(name) && t[name].is_string() ? t[name].get<std::string>()
                                                                                : std::string();
            };
            aus += fmt::format("\n[{}]{}{} {} – {}", nr, aktiv ? " aktiv" : "",
                               arbeit && *arbeit == nr ? " arbeit" : "", text("titel"), text("url"));
        }
    return aus;
}

// A member of the extension's answer as compact JSON (null when it is missing).
std::string antwort_json(const json& a, const char* name) {
    return a.is_object() && a.contains(name) ? a[name].dump() : std::string("null");
}

// The user's own browser through the extension: one action as one command, opening and clicking
// followed by reading the page unless the call says `lesen` false.
bildschirm::Antwort browser_steuern(const Werkzeugumgebung& u, const json& a) {
    using Antwort = bildschirm::Antwort;
    auto fehler = [](std::string t) { return Antwort(std::in_place_index<1>, std::move(t)); };
    auto gut = [](std::string t) { return Antwort(std::in_place_index<0>, std::move(t)); };
    static constexpr std::array<std::string_view, 8> AKTIONEN = {
        "tabs", "oeffnen", "lesen", "klicken", "tippen", "foto", "schliessen", "tab_waehlen"};
    const json tab = a.is_object() && a.contains("tab") ? a["tab"] : json(nullptr);
    std::optional<std::string> geraet;
    if (std::string g = text_feld_lesen(a, "geraet"); !lib::trimmen_unicode(g).empty())
        geraet = std::move(g);
    const std::string aktion = text_feld_lesen(a, "aktion");
    if (std::find(AKTIONEN.begin(), AKTIONEN.end(), aktion) == AKTIONEN.end())
        return fehler(fmt::format("Aktion „{}“ gibt es nicht (tabs, oeffnen, lesen, klicken, tippen, foto, "
                                  "schliessen, tab_waehlen).",
                                  aktion));
    auto wahr = [&](const char* name) { return a.is_object() && a.contains(name) && a[name] == json(true); };
    const bool lesen = !(a.is_object() && a.contains("lesen") && a["lesen"] == json(false));
    const std::string url = text_feld_lesen(a, "url"), ziel = text_feld_lesen(a, "ziel");
    if (aktion == "oeffnen")
        if (auto g = netz::adresse_pruefen(url, u.netz_ausnahmen); g.index() == 1)
            return fehler(std::get<1>(g));
    if (!u.browser_befehl)
        return fehler("Die Browser-Erweiterung „Zelta PC-Zugriff“ ist nicht verbunden. Der Nutzer wird "
                      "gefragt, sie zu installieren; danach noch einmal versuchen.");

    json befehl{{"befehl", aktion}};
    if (aktion != "tabs")
        befehl["tab"] = tab;
    if (aktion == "oeffnen") {
        befehl["url"] = url;
        befehl["neu"] = wahr("neu");
    } else if (aktion == "klicken" || aktion == "tippen")
        befehl["ziel"] = ziel;
    if (aktion == "tippen") {
        befehl["text"] = text_feld_lesen(a, "text");
        befehl["enter"] = wahr("enter");
    }
    auto r = u.browser_befehl(std::move(befehl), geraet);
    if (r.index() == 1)
        return fehler(std::get<1>(std::move(r)));
    const json antwort = std::get<0>(std::move(r));
    auto seite_lesen = [&]() -> std::variant<std::string, std::string> {
        auto l = u.browser_befehl(
            json{{"befehl", "lesen"},
                 {"tab", antwort.is_object() && antwort.contains("tab") ? antwort["tab"] : json(nullptr)}},
            geraet);
        if (l.index() == 1)
            return std::variant<std::string, std::string>(std::in_place_index<1>, std::get<1>(std::move(l)));
        return std::variant<std::string, std::string>(std::in_place_index<0>,
                                                      browser_antwort_lesen(std::get<0>(l)));
    };

    if (aktion == "tabs")
        return gut(tabs_text(antwort));
    if (aktion == "lesen")
        return gut(browser_antwort_lesen(antwort));
    if (aktion == "tippen")
        return gut(fmt::format("Getippt in {}: „{}“",
                               (antwort.is_object() && antwort.contains("feld") && antwort["feld"].is_string()
                                    ? antwort["feld"].get<std::string>()
                                    : std::string("Feld")),
                               text_feld_lesen(antwort, "wert")));
    if (aktion == "schliessen")
        return gut(fmt::format("Tab {} geschlossen.", antwort_json(antwort, "geschlossen")));
    if (aktion == "tab_waehlen")
        return gut(fmt::format("Arbeits-Tab ist jetzt {} („{}“).", antwort_json(antwort, "tab"),
                               text_feld_lesen(antwort, "titel")));
    if (aktion == "oeffnen" || aktion == "klicken") {
        if (!lesen)
            return gut(aktion == "oeffnen"
                           ? fmt::format("Tab {} geöffnet: {}", antwort_json(antwort, "tab"), url)
                           : fmt::format("Geklickt „{}“", text_feld_lesen(antwort, "geklickt")));
        auto seite = seite_lesen();
        if (seite.index() == 1)
            return fehler(std::get<1>(std::move(seite)));
        return gut(aktion == "oeffnen"
                       ? fmt::format("Tab {} geöffnet.\n{}", antwort_json(antwort, "tab"), std::get<0>(seite))
                       : fmt::format("Geklickt „{}“. Jetzt: {}\n\n{}", text_feld_lesen(antwort, "geklickt"),
                                     text_feld_lesen(antwort, "url"), std::get<0>(seite)));
    }
    // foto: the picture comes as Base64 and is stored in the work folder, never handed to the model.
    auto bytes = geheim::base64_lesen(text_feld_lesen(antwort, "bild"));
    if (!bytes)
        return fehler("Kein gültiges Bild von der Erweiterung.");
    auto datei = browser_foto_speichern(u, text_feld_lesen(a, "datei"), *bytes);
    if (datei.index() == 1)
        return fehler(std::get<1>(std::move(datei)));
    return gut(fmt::format("Bildschirmfoto des Tabs {} („{}“) gespeichert: {} ({} Bytes). Mit lesen ansehen.",
                           antwort_json(antwort, "tab"), text_feld_lesen(antwort, "titel"),
                           std::get<0>(datei), bytes->size()));
}

Ausfuehrung bildschirm_antwort(bildschirm::Antwort r) {
    return {r.index() == 0 ? std::get<0>(std::move(r)) : std::get<1>(std::move(r)), r.index() == 1};
}

} // namespace

std::string browser_antwort_lesen(const json& a) {
    auto text = [](const json& o, const char* name) { return text_feld_lesen(o, name); };
    std::string aus = fmt::format("Seite: {} ({})\n\n{}", text(a, "titel"), text(a, "url"),
                                  lib::trimmen_unicode(text(a, "text")));
    const auto el = a.is_object() ? a.find("elemente") : a.end();
    if (a.is_object() && el != a.end() && el->is_array() && !el->empty()) {
        aus += "\n\nElemente (Nummer für browser_klicken / browser_tippen):";
        for (size_t i = 0; i < el->size() && i < 200; ++i) {
            const json& e = (*el)[i];
            const auto nr = e.is_object() && e.contains("nr") ? e["nr"].dump() : std::string("null");
            aus += fmt::format("\n[{}] {} „{}“", nr, text(e, "art"), text(e, "text"));
            if (const std::string name = text(e, "name"); !name.empty())
                aus += fmt::format(" name={}", name);
            if (e.is_object() && e.contains("wert") && e["wert"].is_string())
                aus += fmt::format(" = \"{}\"", e["wert"].get<std::string>());
            if (e.is_object() && e.contains("href") && e["href"].is_string())
                aus += fmt::format(" -> {}", e["href"].get<std::string>());
        }
    }
    return aus;
}

Ausfuehrung ablauf(const Werkzeugumgebung& u, const json& a) {
    const json* schritte = nullptr;
    if (a.is_object() && a.contains("schritte") && a["schritte"].is_array())
        schritte = &a["schritte"];
    if (!schritte)
        return err("Feld „schritte“ fehlt: Liste von {werkzeug, argumente}.");
    if (schritte->empty() || schritte->size() > 40)
        return err(fmt::format("schritte: 1 bis {} Einträge", 40));
    std::vector<std::string> eintraege;
    size_t rot = 0;
    for (size_t i = 0; i < schritte->size(); ++i) {
        const json& e = (*schritte)[i];
        const size_t nr = i + 1;
        std::string name = e.is_object() && e.contains("werkzeug") && e["werkzeug"].is_string()
                               ? e["werkzeug"].get<std::string>()
                               : "";
        if (name == "ablauf" || name == "ausrollen" || name.empty()) {
            eintraege.push_back(fmt::format("{}. {}: im Ablauf nicht erlaubt", nr, name));
            ++rot;
            break;
        }
        json argumente = e.contains("argumente") ? e["argumente"] : json::object();
        auto antwort =
            u.ablauf_schritt ? u.ablauf_schritt(name, argumente) : werkzeug_ausfuehren(name, u, argumente);
        if (!antwort.fehler && !exit_code_pruefen(antwort.text)) {
            if (flagge(e, "zeigen"))
                eintraege.push_back(
                    fmt::format("{}. {}: {}\n{}", nr, name, "ok", ausgabe_kuerzen(antwort.text)));
            else
                eintraege.push_back(
                    fmt::format("{}. {}: ok – {}", nr, name, letzte_zeilen_zeigen(antwort.text)));
            continue;
        }
        eintraege.push_back(fmt::format("{}. {}: {}\n{}", nr, name, "FEHLER", ausgabe_kuerzen(antwort.text)));
        ++rot;
        if (nr < schritte->size())
            eintraege.push_back(
                fmt::format("Abbruch: {} weitere Schritte nicht ausgeführt.", schritte->size() - nr));
        break;
    }
    std::string text = rot > 0 ? "Ablauf ROT." : fmt::format("Ablauf grün: {} Schritte.", schritte->size());
    for (const auto& e : eintraege)
        text += "\n" + e;
    return ok(std::move(text));
}

Ausfuehrung werkzeug_ausfuehren(std::string_view name_roh, const Werkzeugumgebung& u, const json& argumente) {
    try {
        // Combined office and agent tools reach their single tools first.
        std::string name(name_roh);
        json aufgeloest;
        const json* a = &argumente;
        auto buero = buero_aktion_aufloesen(name, argumente);
        if (auto* ab = std::get_if<AufloesungAbgelehnt>(&buero))
            return err(ab->text);
        if (auto* z = std::get_if<AufloesungZiel>(&buero)) {
            name = z->name;
            aufgeloest = std::move(z->argumente);
            a = &aufgeloest;
        } else {
            auto sammel = sammel_aktion_aufloesen(name, argumente);
            if (auto* ab = std::get_if<AufloesungAbgelehnt>(&sammel))
                return err(ab->text);
            if (auto* zs = std::get_if<AufloesungZiel>(&sammel)) {
                name = zs->name;
                aufgeloest = std::move(zs->argumente);
                a = &aufgeloest;
            }
        }

        // With a remote place the eight workspace tools run there, before anything local is looked at.
        if (u.ort)
            if (auto r = node::datei_werkzeug_starten(*u.ort, name, *a))
                return std::move(*r);
        if (name == "lesen" && a->is_object() && a->contains("pfad") && (*a)["pfad"].is_string() &&
            bild_mime_typ((*a)["pfad"].get_ref<const std::string&>()))
            return bild_lesen(u, (*a)["pfad"].get<std::string>());
        if (name == "ausrollen")
            return err(
                "Ausrollen gibt es im OS nicht mehr: Zelta OS baut nicht an sich selbst. Live geht nur die "
                "Aufsicht (VS Code) über Git.");
        if (name == "aenderungen_anwenden")
            return aenderungen_anwenden(u, *a);
        if (name == "werkzeug_einrichten") {
            // Without a remote place it installs on the server's own machine: the owner's alone.
            if (u.cloud && !u.ort)
                return err(NUR_DESKTOP);
            return werkzeug_einrichten(u, *a);
        }
        // The image is made on the server; only the file goes to the remote place.
        if (name == "bild_erzeugen") {
            if (!u.ort) {
                std::error_code ec;
                fs::create_directories(u.arbeitsordner, ec);
            }
            return bild_erzeugen(u, *a);
        }
        // The media tools work on the remote place only.
        if (name == "bild_text_lesen")
            return bild_text_lesen(u, *a);
        if (name == "video_auswerten")
            return video::video_auswerten(u, *a);

        // With a remote place the office tools work on a copy.
        if (u.ort && name.starts_with("buero_"))
            return buero_ausfuehren(u, name, *a);

        // The web tools run on the server and need no work folder.
        if (name == "websuche") {
            PFLICHT(frage, *a, "frage");
            return websuche(u, frage);
        }
        if (name == "seiten_lesen") {
            PFLICHT(frage, *a, "frage");
            return seiten_lesen(u, frage, *a);
        }
        std::error_code ec;
        fs::create_directories(u.arbeitsordner, ec);
        if (ec)
            return err(fmt::format("Arbeitsordner: {}", ec.message()));

        if (name.starts_with("buero_"))
            return buero_ausfuehren(u, name, *a);
        if (name == "lesen")
            return lesen(u, *a);
        if (name == "liste")
            return liste(u, *a);
        if (name == "glob")
            return glob(u, *a);
        if (name == "grep")
            return grep(u, *a);
        if (name == "schreiben")
            return schreiben(u, *a);
        if (name == "aendern")
            return aendern(u, *a);
        if (name == "datei_diff")
            return datei_diff(u, *a);
        if (name == "shell")
            return shell(u, *a);
        if (name == "konsole")
            return konsole(u, *a);
        if (name == "tests_laufen") {
            if (u.cloud)
                return err(NUR_DESKTOP);
            return tests_laufen(u, text_feld_lesen(*a, "ordner"));
        }
        if (name == "ablauf")
            return ablauf(u, *a);
        if (name == "seite_lesen") {
            PFLICHT(url, *a, "url");
            std::optional<std::string> frage;
            if (a->contains("frage") && (*a)["frage"].is_string())
                frage = (*a)["frage"].get<std::string>();
            auto r = netz::seite_lesen(url, frage, u.netz_ausnahmen);
            return {std::move(r.index() == 0 ? std::get<0>(r) : std::get<1>(r)), r.index() == 1};
        }
        if (name == "browser_steuern") {
            auto werkzeug = [&u](const json& schritt) { return browser_steuern(u, schritt); };
            if (a->is_object() && a->contains("schritte") && (*a)["schritte"].is_array() &&
                !(*a)["schritte"].empty())
                return schrittliste(*a, werkzeug);
            return bildschirm_antwort(werkzeug(*a));
        }
        if (name == "browser_login_abfragen" || name == "browser_code_abfragen") {
            if (!u.login_abfrage)
                return err("Logins gibt es nur im Chat eines Kontos.");
            return (*u.login_abfrage)(u, *a, name == "browser_code_abfragen");
        }
        if (name.starts_with("browser_"))
            return browser::fenster_werkzeug(name, *a, u);
        if (name == "bildschirm") {
            // The screen of this machine only in the local deployment, never for the cloud's accounts.
            bildschirm::Werkzeugkontext k{u.arbeitsordner, u.konto, u.chat,
                                          !u.cloud && lib::umgebung_lesen("ZELTA_ART") == "lokal",
                                          [&u](std::string_view p) -> std::variant<fs::path, std::string> {
                                              auto r = pfad_unter_wurzel(u.arbeitsordner, p);
                                              if (auto* f = std::get_if<std::string>(&r))
                                                  return *f;
                                              return std::get<fs::path>(r);
                                          }};
            // In a run on the user's PC the tool works on that PC's screen, through its desktop app.
            if (auto lauf = u.ort ? u.ort->pc_lauf_id() : std::nullopt) {
                auto ort = u.ort;
                k.pc = bildschirm::Werkzeugkontext::PcLauf{
                    *lauf, [ort](const json& aktion) { return ort->bildschirm_aktion(aktion); },
                    [ort](const json& bereich) { return ort->bildschirm_foto(bereich); },
                    [ort](std::string_view name, std::string_view bytes) -> std::optional<std::string> {
                        auto pfad = node::ort_pfad_aufloesen(*ort, {}, lib::trimmen(name));
                        if (auto* f = std::get_if<std::string>(&pfad))
                            return *f;
                        return ort->datei_schreiben(std::get<node::OrtPfad>(pfad).pfad, bytes);
                    }};
            }
            auto werkzeug = [&k](const json& schritt) { return bildschirm::bildschirm_werkzeug(k, schritt); };
            if (a->is_object() && a->contains("schritte") && (*a)["schritte"].is_array() &&
                !(*a)["schritte"].empty())
                return schrittliste(*a, werkzeug);
            return bildschirm_antwort(werkzeug(*a));
        }
        if (name == "rdp")
            return bildschirm_antwort(bildschirm::rdp_werkzeug(*a));
        if (name == "befehl_status") {
            PFLICHT(id, *a, "id");
            return befehl_status(u.konto, id);
        }
        if (name == "kontext_stand" || name == "kontext_verdichten" || name == "video_ansehen")
            return err("Nur im Chat verfügbar.");
        return err(fmt::format("Werkzeug „{}“ gibt es nicht.", name));
    } catch (const std::exception& e) {
        return err(fmt::format("Werkzeug „{}“ fehlgeschlagen: {}", name_roh, e.what()));
    }
}

} // namespace werkzeuge
