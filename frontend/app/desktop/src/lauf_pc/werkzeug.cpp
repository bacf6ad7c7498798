// Tool calls of server runs on this PC: admission, work folder, the permission rules of command
// lines with the question at the PC, the tools, their log and the reply.
#include "bruecke/felder.hpp"
#include "bruecke/http.hpp"
#include "lauf_pc/lauf_pc.hpp"

#include "bruecke/bruecke.hpp"
#include "eigen_git/mod.hpp"
#include "eigen_sh/mod.hpp"
#include "git_identitaet.hpp"
#include "heimnetz/befehl.hpp"
#include "lib/geheim.hpp"
#include "lib/text.hpp"
#include "main/frage.hpp"
#include "ordner.hpp"
#include "pc_dateien/pc_dateien.hpp"
#include "update/protokoll.hpp"
#include "werkzeug_katalog.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace desktop::lauf_pc {

namespace {

using nlohmann::json;

constexpr const char* AUSSERHALB =
    "[ausserhalb_arbeitsordner] Pfad liegt außerhalb des Arbeitsordners des Laufs.";
constexpr uint64_t FUENF_MB = 5242880;

std::string text_von(const fs::path& p) {
    std::string t = p.string();
    std::replace(t.begin(), t.end(), '\\', '/');
    return t;
}

std::string utf8_sauber(const std::string& bytes) {
    std::string aus;
    icu::UnicodeString::fromUTF8(bytes).toUTF8String(aus);
    return aus;
}

bool ist_trenner(UChar32 c) {
    return u_isUWhiteSpace(c) || c == '"' || c == '&' || c == '\'' || c == '(' || c == ')' || c == ';' ||
           c == '{' || c == '|' || c == '}' || c == '`';
}

std::vector<std::string> woerter(const std::string& zeile) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(zeile);
    std::vector<std::string> aus;
    icu::UnicodeString wort;
    for (int32_t i = 0; i < u.length();) {
        const UChar32 c = u.char32At(i);
        i += U16_LENGTH(c);
        if (ist_trenner(c)) {
            if (!wort.isEmpty()) {
                std::string t;
                aus.push_back(wort.toUTF8String(t));
                wort.remove();
            }
        } else {
            wort.append(c);
        }
    }
    if (!wort.isEmpty()) {
        std::string t;
        aus.push_back(wort.toUTF8String(t));
    }
    return aus;
}

bool in_liste(const json& einstellungen, const char* schluessel, const std::string& zeile) {
    if (!einstellungen.is_object() || !einstellungen.contains(schluessel) ||
        !einstellungen[schluessel].is_array())
        return false;
    for (const auto& e : einstellungen[schluessel])
        if (e.is_string() && lib::trimmen_unicode(e.get<std::string>()) == zeile)
            return true;
    return false;
}

struct Shell {
    int32_t exit;
    std::string aus, err;
};

Shell shell_ausfuehren(const std::string& zeile, const fs::path& ordner, int64_t sekunden) {
    const auto erstes = woerter(zeile);
    if (!erstes.empty() && (erstes.front() == "git" || erstes.front() == "git.exe"))
        if (auto git = eigen_git::git_zeile_ausfuehren(zeile, ordner))
            return {git->code, git->aus, git->err};
    eigen_sh::ShellOptionen optionen;
    optionen.pfad = werkzeug_katalog::pfad_mit_werkzeugen();
    if (!optionen.pfad)
        if (const char* p = std::getenv("PATH"))
            optionen.pfad = p;
    optionen.zeitlimit_s = uint64_t(sekunden);
    auto e = eigen_sh::ausfuehren(zeile, ordner, optionen);
    Shell s{e.code, lib::zeichen_anfang(utf8_sauber(e.ausgabe), 20000),
            lib::zeichen_anfang(utf8_sauber(e.fehler), 20000)};
    if (e.zeitlimit)
        s.err = "Zeitlimit (" + std::to_string(sekunden) + " s) – abgebrochen.\n" + s.err;
    return s;
}

Ergebnis shell(const json& einstellungen, const json& args, const fs::path& arbeitsordner) {
    const std::string zeile = lib::trimmen_unicode(felder::text(args, "befehl"));
    if (zeile.empty())
        return std::string("befehl fehlt");
    int64_t sekunden = 90;
    if (args.is_object() && args.contains("sekunden"))
        if (auto s = pc_dateien::ganze_zahl(args["sekunden"]))
            sekunden = int64_t(std::min<uint64_t>(*s, 1u << 30));
    sekunden = std::clamp<int64_t>(sekunden, 1, shell_max_sek(einstellungen));
    switch (befehl_einstufen(einstellungen, zeile)) {
    case Klasse::nie:
        protokollieren("shell", zeile, "abgelehnt (nie)");
        return std::string("Befehl nicht erlaubt: am PC auf „nie“ gestellt.");
    case Klasse::fragen: {
        // Dangerous lines always need the consent of the person at the PC, whatever mode the chat runs
        // in: a remote "bypass" cannot give it.
        const std::string antwort = desktop::main::freigabe_fragen(zeile, "befehl");
        if (antwort == "zeit") {
            protokollieren("shell", zeile, "keine Antwort am PC (60 s)");
            return std::string("Keine Antwort am PC: Der Befehl wurde nicht ausgeführt, weil der Dialog "
                               "„Erlauben/Ablehnen“ 60 Sekunden unbeantwortet blieb.");
        }
        if (antwort != "erlaubt") {
            protokollieren("shell", zeile, "abgelehnt (nicht erlaubt)");
            return std::string("Befehl nicht erlaubt: am PC abgelehnt.");
        }
        break;
    }
    case Klasse::frei:
        break;
    }
    Shell s = shell_ausfuehren(zeile, arbeitsordner, sekunden);
    protokollieren("shell", zeile, "Exit " + std::to_string(s.exit));
    return json{{"exit", s.exit}, {"ordner", text_von(arbeitsordner)}, {"stderr", s.err}, {"stdout", s.aus}};
}

void dateien_sammeln(const fs::path& ordner, const fs::path& wurzel, int tiefe,
                     std::vector<std::string>& liste) {
    if (tiefe > 8 || liste.size() > 4999)
        return;
    std::error_code f;
    fs::directory_iterator it(ordner, f);
    if (f)
        return;
    for (; it != fs::directory_iterator(); it.increment(f)) {
        if (f)
            break;
        std::error_code e;
        if (it->is_symlink(e))
            continue;
        const std::string name = it->path().filename().string();
        if (name == "node_modules" || name == "target" || name == ".git")
            continue;
        if (it->is_directory(e))
            dateien_sammeln(it->path(), wurzel, tiefe + 1, liste);
        else
            liste.push_back(text_von(it->path().lexically_relative(wurzel)));
    }
}

// The download function of the tool installer: a plain GET that follows the download hosts' redirects.
std::variant<std::string, std::string> herunterladen(const std::string& adresse) {
    using Aus = std::variant<std::string, std::string>;
    auto a = http::ausfuehren({adresse, {}, nullptr, 900, true});
    if (!a.verbunden)
        return Aus(std::in_place_index<1>,
                   (a.status == 0 ? "Download fehlgeschlagen: " : "Download abgebrochen: ") + a.fehler);
    if (a.status < 200 || a.status > 299)
        return Aus(std::in_place_index<1>, "Download fehlgeschlagen: HTTP " + std::to_string(a.status));
    return Aus(std::in_place_index<0>, std::move(a.koerper));
}

} // namespace

void werkzeuge_einrichten() {
    for (const auto& zeile : werkzeug_katalog::alle_einrichten(herunterladen))
        update::protokoll_schreiben(zeile);
}

int64_t shell_max_sek(const json& einstellungen) {
    if (einstellungen.is_object() && einstellungen.contains("shell_max_sek"))
        if (auto w = pc_dateien::ganze_zahl(einstellungen["shell_max_sek"]); w && *w >= 1 && *w <= 86400)
            return int64_t(*w);
    return 3600;
}

void protokollieren(const std::string& werkzeug, const std::string& text, const std::string& ausgang) {
    pc_dateien::protokoll_zeile(ordner::app_ordner() / "lauf-protokoll.txt", werkzeug, text, ausgang);
}

Klasse befehl_einstufen(const json& einstellungen, const std::string& roh) {
    const std::string zeile = lib::trimmen_unicode(roh);
    if (in_liste(einstellungen, "verboten", zeile))
        return Klasse::nie;
    static const char* const GEFAHR[] = {"rm",
                                         "rd",
                                         "del",
                                         "rmdir",
                                         "erase",
                                         "remove-item",
                                         "remove-itemproperty",
                                         "format",
                                         "format-volume",
                                         "diskpart",
                                         "mkfs",
                                         "dd",
                                         "clear-disk",
                                         "reg",
                                         "reg.exe",
                                         "regedit",
                                         "set-itemproperty",
                                         "takeown",
                                         "chmod",
                                         "chown",
                                         "icacls",
                                         "shutdown"};
    for (const auto& w : woerter(zeile)) {
        std::string k = w;
        std::transform(k.begin(), k.end(), k.begin(),
                       [](unsigned char c) { return c < 128 ? char(std::tolower(c)) : char(c); });
        for (const char* g : GEFAHR)
            if (k == g)
                return Klasse::fragen;
    }
    if (heimnetz::ist_harmloser_befehl(zeile))
        return Klasse::frei;
    if (in_liste(einstellungen, "erlaubt", zeile))
        return Klasse::frei;
    return Klasse::fragen;
}

std::variant<fs::path, std::string> pfad_im_arbeitsordner(const fs::path& arbeitsordner,
                                                          const std::string& roh) {
    std::string pfad = lib::trimmen_unicode(roh);
    std::replace(pfad.begin(), pfad.end(), '\\', '/');
    if (pfad.starts_with("/") || pfad.find(':') != std::string::npos)
        return std::string(AUSSERHALB);
    fs::path verbunden = arbeitsordner;
    std::stringstream teile(pfad);
    std::string teil;
    while (std::getline(teile, teil, '/')) {
        if (teil.empty() || teil == ".")
            continue;
        if (teil == "..")
            return std::string(AUSSERHALB);
        verbunden /= teil;
    }
    std::error_code f;
    const fs::path kanon_ordner = fs::canonical(arbeitsordner, f);
    if (f)
        return f.message();
    fs::path vorhanden = verbunden;
    while (!fs::exists(fs::symlink_status(vorhanden, f)) && vorhanden.has_parent_path() &&
           vorhanden != vorhanden.parent_path())
        vorhanden = vorhanden.parent_path();
    const fs::path kanon = fs::canonical(vorhanden, f);
    if (f)
        return f.message();
    auto a = kanon_ordner.begin();
    auto b = kanon.begin();
    for (; a != kanon_ordner.end(); ++a, ++b)
        if (b == kanon.end() || *a != *b)
            return std::string(AUSSERHALB);
    return verbunden;
}

Ergebnis werkzeug_befehl(const json& nachricht) {
    if (desktop::bruecke::not_aus.load())
        return std::string("Not-Aus in der App ist gedrückt.");
    const auto text = [&](const char* n) {
        auto it = nachricht.find(n);
        return it != nachricht.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    json args = nachricht.contains("args") ? nachricht["args"] : json(nullptr);
    if (args.is_object())
        args["__bereich"] = nachricht.contains("bereich") ? nachricht["bereich"] : json(nullptr);
    json einstellungen = desktop::bruecke::datei_lesen();
    if (!einstellungen.is_object())
        einstellungen = json::object();
    return werkzeug_ausfuehren(ordner::workspace_ordner(), einstellungen, text("lauf"), text("name"), args);
}

Ergebnis werkzeug_ausfuehren(const fs::path& w, const json& einstellungen, const std::string& lauf,
                             const std::string& name, const json& args) {
    bool angemeldet = ist_angemeldet(lauf);
    if (!angemeldet &&
        !((name == "dateien" || name == "liste" || name == "lesen") && bekannter_lauf_ordner(w, lauf)))
        return std::string("Lauf ist auf diesem PC nicht angemeldet (lauf.start fehlt).");
    // The work folder: the project area cleaned to a plain folder name below the workspace.
    std::string bereich;
    {
        icu::UnicodeString u = icu::UnicodeString::fromUTF8(felder::text(args, "__bereich"));
        icu::UnicodeString sauber;
        int32_t anzahl = 0;
        for (int32_t i = 0; i < u.length() && anzahl < 80;) {
            const UChar32 c = u.char32At(i);
            i += U16_LENGTH(c);
            if (u_isalnum(c) || c == ' ' || c == '-' || c == '.' || c == '_') {
                sauber.append(c);
                ++anzahl;
            }
        }
        sauber.toUTF8String(bereich);
        bereich = lib::trimmen_unicode(bereich);
        size_t a = 0, b = bereich.size();
        while (a < b && bereich[a] == '.')
            ++a;
        while (b > a && bereich[b - 1] == '.')
            --b;
        bereich = bereich.substr(a, b - a);
    }
    const fs::path arbeitsordner = !bereich.empty() && !ist_reservierter_name(bereich) ? w / bereich : w;
    std::error_code f;
    const auto status = fs::symlink_status(arbeitsordner, f);
    if (!fs::is_directory(status)) {
        if (!angemeldet)
            return std::string("[ordner_fehlt] Ordner auf dem PC nicht mehr vorhanden.");
        fs::create_directories(arbeitsordner, f);
        if (f)
            return f.message();
    }
    const auto aufloesen = [&]() { return pfad_im_arbeitsordner(arbeitsordner, felder::text(args, "pfad")); };
    if (name == "shell")
        return shell(einstellungen, args, arbeitsordner);
    if (name == "lesen") {
        auto p = aufloesen();
        if (auto* fehler = std::get_if<std::string>(&p))
            return *fehler;
        const fs::path datei = std::get<fs::path>(p);
        const auto groesse = fs::file_size(datei, f);
        if (f)
            return "Kann nicht lesen: " + f.message();
        if (groesse > FUENF_MB)
            return std::string("Datei ist größer als 5 MB.");
        std::ifstream ein(datei, std::ios::binary);
        if (!ein)
            return "Kann nicht lesen: " + std::string(std::strerror(errno));
        std::stringstream inhalt;
        inhalt << ein.rdbuf();
        return json{{"daten", geheim::base64(inhalt.str())}};
    }
    if (name == "liste") {
        auto p = aufloesen();
        if (auto* fehler = std::get_if<std::string>(&p))
            return *fehler;
        fs::directory_iterator it(std::get<fs::path>(p), f);
        if (f)
            return "Ordner: " + f.message();
        std::vector<std::string> namen;
        for (; it != fs::directory_iterator(); it.increment(f)) {
            if (f)
                break;
            std::error_code e;
            std::string n = it->path().filename().string();
            if (it->is_directory(e) && !it->is_symlink(e))
                n += "/";
            namen.push_back(std::move(n));
        }
        std::sort(namen.begin(), namen.end());
        return json{{"eintraege", namen}, {"ordner", text_von(arbeitsordner)}};
    }
    if (name == "ordner") {
        auto p = aufloesen();
        if (auto* fehler = std::get_if<std::string>(&p))
            return *fehler;
        fs::create_directories(std::get<fs::path>(p), f);
        if (f)
            return "Kann Ordner nicht anlegen: " + f.message();
        return json{{"angelegt", true}};
    }
    if (name == "dateien") {
        std::vector<std::string> liste;
        dateien_sammeln(arbeitsordner, arbeitsordner, 0, liste);
        std::sort(liste.begin(), liste.end());
        return json{{"dateien", liste}, {"ordner", text_von(arbeitsordner)}};
    }
    if (name == "schreiben") {
        auto p = aufloesen();
        if (auto* fehler = std::get_if<std::string>(&p))
            return *fehler;
        auto daten = geheim::base64_lesen(felder::text(args, "daten"));
        if (!daten)
            return std::string("Inhalt ist kein gültiges Base64.");
        if (daten->size() > FUENF_MB)
            return std::string("Datei ist größer als 5 MB.");
        const fs::path datei = std::get<fs::path>(p);
        fs::create_directories(datei.parent_path(), f);
        if (f)
            return f.message();
        std::ofstream aus(datei, std::ios::binary | std::ios::trunc);
        if (!aus || !aus.write(daten->data(), std::streamsize(daten->size())))
            return "Kann nicht schreiben: " + std::string(std::strerror(errno));
        return json{{"geschrieben", true}};
    }
    if (name == "werkzeug_einrichten") {
        const std::string werkzeug = felder::text(args, "name");
        protokollieren("werkzeug_einrichten", werkzeug, "start");
        auto ergebnis =
            werkzeug_katalog::werkzeug_einrichten(ordner::werkzeug_ordner(), werkzeug, herunterladen);
        if (auto* fehler = std::get_if<std::string>(&ergebnis))
            return *fehler;
        json objekt = std::get<json>(ergebnis);
        if (objekt.value("name", "") == "git")
            if (auto git = werkzeug_katalog::programm_pfad("git"))
                objekt["git_identitaet"] = geraet::git_identitaet_setzen(
                    *git, felder::text(args, "anzeigename"), felder::text(args, "konto"));
        protokollieren("werkzeug_einrichten", werkzeug, "fertig");
        return objekt;
    }
    return "Werkzeug „" + name + "“ gibt es auf dem PC nicht.";
}

json ergebnis_melden(const json& id, const Ergebnis& ergebnis) {
    if (auto* fehler = std::get_if<std::string>(&ergebnis))
        return {{"fehler", *fehler}, {"id", id}, {"ok", false}, {"typ", "lauf.ergebnis"}};
    json aus = std::get<json>(ergebnis);
    aus["typ"] = "lauf.ergebnis";
    aus["id"] = id;
    aus["ok"] = true;
    return aus;
}

} // namespace desktop::lauf_pc
