// Brings the engine's source copy in the KI folder to a wanted revision of a git checkout on this PC.
#include "bruecke/link.hpp"
#include "engine_kern/ki_ordner.hpp"

#include "basis/basis.hpp"
#include "geraet.hpp"
#include "lib/text.hpp"
#include "ordner.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unicode/unistr.h>

namespace desktop::ki_stand {

namespace {

namespace fs = std::filesystem;

std::mutex abgleich_sperre;

std::string utf8(const std::string& bytes) {
    std::string aus;
    icu::UnicodeString::fromUTF8(bytes).toUTF8String(aus);
    return aus;
}

std::optional<std::string> datei_lesen(const fs::path& p) {
    std::ifstream ein(p, std::ios::binary);
    if (!ein)
        return std::nullopt;
    std::stringstream s;
    s << ein.rdbuf();
    return s.str();
}

std::string erste_zeile(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

fs::path quelle() {
    if (const char* q = std::getenv("ZELTA_KI_QUELLE"); q && *q)
        return q;
    const char* app = std::getenv("ZELTA_APP_ORDNER");
    const fs::path basis = app && *app ? fs::path(app) : ordner::install_ordner();
    const fs::path d = ordner::erster_vorhandener(basis / "daten", basis / "live");
    const fs::path src = ordner::erster_vorhandener(d / "source", basis / "source");
    std::error_code f;
    if (fs::exists(fs::symlink_status(src / "zelta-os" / ".git", f)))
        return src / "zelta-os";
    return ordner::workspace_ordner() / "zelta-os";
}

std::string gewuenschter_stand() {
    if (const char* s = std::getenv("ZELTA_KI_STAND")) {
        const std::string t = lib::trimmen_unicode(s);
        if (!t.empty())
            return t;
    }
    if (auto text = datei_lesen(ordner::app_ordner() / "ki-stand.txt")) {
        const std::string t = lib::trimmen_unicode(erste_zeile(*text));
        if (!t.empty())
            return t;
    }
    return "HEAD";
}

std::variant<std::string, std::string> git_ausfuehren(const fs::path& quelle,
                                                      const std::vector<std::string>& argumente) {
    auto befehl = geraet::befehl_neu("git");
    befehl.argumente = {"-C", quelle.string()};
    befehl.argumente.insert(befehl.argumente.end(), argumente.begin(), argumente.end());
    befehl.umgebung = basis::umgebung_uebernehmen({"PATH", "HOME", "LANG", "GIT_CONFIG_GLOBAL"});
    auto e = basis::prozess_ausfuehren(befehl);
    if (e.ende == basis::ProzessEnde::nicht_gestartet)
        return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                      "git startet nicht: " + e.fehler.message());
    if (e.ende != basis::ProzessEnde::beendet || e.exit_code != 0) {
        std::string args;
        for (const auto& a : argumente)
            args += (args.empty() ? "" : " ") + a;
        return std::variant<std::string, std::string>(
            std::in_place_index<1>, "git " + args + ": " + lib::trimmen_unicode(utf8(e.fehlerausgabe)));
    }
    return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(e.ausgabe));
}

void protokollieren(const std::string& text) {
    const fs::path app = ordner::app_ordner();
    std::error_code f;
    fs::create_directories(app, f);
    const auto jetzt = std::chrono::system_clock::now().time_since_epoch();
    const long long s =
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(jetzt).count());
    std::ofstream aus(app / "ki-stand.log", std::ios::app | std::ios::binary);
    aus << "[" << s << "] " << text << "\n";
}

Ausgang abgleichen(const fs::path& q, const fs::path& ki, const std::string& stand) {
    std::lock_guard sperre(abgleich_sperre);
    std::error_code f;
    if (!fs::exists(fs::symlink_status(q / ".git", f)))
        return KeinCheckout{};
    auto rev = git_ausfuehren(q, {"rev-parse", "--verify", stand + "^{commit}"});
    if (rev.index() == 1)
        return std::get<1>(rev);
    const std::string commit = lib::trimmen_unicode(utf8(std::get<0>(rev)));
    if (commit.empty())
        return "Stand „" + stand + "“ nicht gefunden";
    if (auto alt = datei_lesen(ki / ".stand"); alt && lib::trimmen_unicode(erste_zeile(*alt)) == commit)
        return KiStandErgebnis{commit, {}, 0, 0, false};
    auto archiv_oder = git_ausfuehren(q, {"archive", "--format=zip", commit, "backend/engine"});
    if (archiv_oder.index() == 1)
        return std::get<1>(archiv_oder);
    const std::string archiv = std::move(std::get<0>(archiv_oder));
    fs::create_directories(ki, f);
    if (f)
        return ki.string() + ": " + f.message();
    std::vector<std::string> alt_liste;
    if (auto text = datei_lesen(ki / ".stand-dateien")) {
        std::istringstream zeilen(*text);
        std::string z;
        while (std::getline(zeilen, z)) {
            if (!z.empty() && z.back() == '\r')
                z.pop_back();
            if (!z.empty())
                alt_liste.push_back(z);
        }
    }
    std::string zip_fehler;
    auto verzeichnis = basis::zip_verzeichnis(archiv, zip_fehler);
    if (!verzeichnis)
        return "Archiv unlesbar: " + zip_fehler;
    KiStandErgebnis e{commit, {}, 0, 0, true};
    std::vector<std::string> neu_liste;
    for (size_t i = 0; i < verzeichnis->size(); ++i) {
        const auto& eintrag = (*verzeichnis)[i];
        const std::string name(eintrag.roh_name);
        if (name.size() < 15 || !name.starts_with("backend/engine/"))
            continue;
        const std::string rel = name.substr(15);
        if (name.ends_with("/") || name.ends_with("\\") || rel.empty())
            continue;
        if (!pfad_sauber(rel)) {
            e.fehler.push_back("unsauberer Pfad im Archiv uebersprungen: " + name);
            continue;
        }
        auto inhalt = basis::zip_lesen(archiv, eintrag, SIZE_MAX, zip_fehler);
        if (!inhalt) {
            e.fehler.push_back(rel + ": lesen: " + zip_fehler);
            continue;
        }
        const fs::path ziel = ki / rel;
        fs::create_directories(ziel.parent_path(), f);
        if (f) {
            e.fehler.push_back(rel + ": Ordner: " + f.message());
            continue;
        }
        neu_liste.push_back(rel);
        if (auto vorhanden = datei_lesen(ziel); vorhanden && *vorhanden == *inhalt)
            continue;
        const fs::path tmp = ziel.parent_path() / (ziel.filename().string() + ".zelta-neu");
        {
            std::ofstream aus(tmp, std::ios::binary | std::ios::trunc);
            aus.write(inhalt->data(), std::streamsize(inhalt->size()));
            aus.close();
            if (!aus) {
                fs::remove(tmp, f);
                e.fehler.push_back(rel + ": " + std::strerror(errno));
                continue;
            }
        }
        fs::rename(tmp, ziel, f);
        if (f) {
            const std::string text = f.message();
            fs::remove(tmp, f);
            e.fehler.push_back(rel + ": " + text);
        }
    }
    e.geschrieben = neu_liste.size();
    for (const auto& alt : alt_liste) {
        if (!pfad_sauber(alt) || std::find(neu_liste.begin(), neu_liste.end(), alt) != neu_liste.end())
            continue;
        if (fs::remove(ki / alt, f))
            ++e.geloescht;
        else if (f)
            e.fehler.push_back(alt + ": loeschen: " + f.message());
    }
    if (e.fehler.empty()) {
        std::ofstream liste(ki / ".stand-dateien", std::ios::binary | std::ios::trunc);
        for (const auto& p : neu_liste)
            liste << p << "\n";
        liste.close();
        std::ofstream s(ki / ".stand", std::ios::binary | std::ios::trunc);
        s << commit << "\n";
    }
    return e;
}

} // namespace

bool pfad_sauber(std::string_view pfad) {
    if (pfad.empty() || pfad.front() == '/' || pfad.find('\\') != std::string_view::npos ||
        pfad.find(':') != std::string_view::npos)
        return false;
    size_t pos = 0;
    while (true) {
        const size_t ende = pfad.find('/', pos);
        const std::string_view teil =
            pfad.substr(pos, ende == std::string_view::npos ? std::string_view::npos : ende - pos);
        if (teil.empty() || teil == ".." || teil == ".git")
            return false;
        if (ende == std::string_view::npos)
            return true;
        pos = ende + 1;
    }
}

Ausgang aktualisieren() {
    const fs::path q = quelle();
    const fs::path ki = desktop::engine_api::ki_ordner();
    const std::string stand = gewuenschter_stand();
    Ausgang a = abgleichen(q, ki, stand);
    if (auto* f = std::get_if<std::string>(&a))
        protokollieren("Stand „" + stand + "“ aus " + q.string() + ": " + *f);
    else if (auto* e = std::get_if<KiStandErgebnis>(&a); e && e->neu)
        protokollieren("Stand " + e->commit + " nach " + ki.string() + ": " + std::to_string(e->geschrieben) +
                       " Dateien, " + std::to_string(e->geloescht) + " geloescht, " +
                       std::to_string(e->fehler.size()) + " Fehler" +
                       (e->fehler.empty() ? std::string() : " (z. B. " + e->fehler.front() + ")"));
    return a;
}

} // namespace desktop::ki_stand
