// The extension as the server hands it out: the ZIP for download with its description, the unpacked
// folder for this install, and the Windows app of the updates folder.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "basis/basis.hpp"
#include "browser/browser.hpp"
#include "browser/links.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "ordner.hpp"

namespace browser_ext {

// The files of frontend/browser-erweiterung with the design tokens, embedded at build time.
extern const std::vector<Datei> EINGEBETTETE_DATEIEN;

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view KONFIG_VORGABE =
    "// Adresse der lokalen Zelta-App. Token leer = die Erweiterung koppelt sich selbst mit der App (alter "
    "Weg: App schreibt hier das Token hinein).\n"
    "self.ZELTA_KONFIG = { adresse: \"127.0.0.1:3040\", token: \"\" };\n";

std::string konfig_js(const std::string& erste_zeile, const std::string& adresse, const std::string& token) {
    return erste_zeile + "\nself.ZELTA_KONFIG = { adresse: " + json(adresse).dump() +
           ", token: " + json(token).dump() + " };\n";
}

// 1980-01-01 00:00:00 as the local clock reads it: ZIP keeps local DOS times, so that is what every
// entry shows whatever the time zone.
time_t zeit_1980() {
    std::tm t{};
    t.tm_year = 80;
    t.tm_mon = 0;
    t.tm_mday = 1;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

la_ssize_t anhaengen(struct archive*, void* ziel, const void* daten, size_t laenge) {
    static_cast<std::string*>(ziel)->append(static_cast<const char*>(daten), laenge);
    return static_cast<la_ssize_t>(laenge);
}

std::string zip_schreiben(const std::vector<std::pair<std::string_view, std::string_view>>& eintraege) {
    std::string aus;
    struct archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_set_options(a, "zip:compression=deflate,zip:compression-level=6");
    archive_write_set_bytes_per_block(a, 0);
    archive_write_open2(a, &aus, nullptr, anhaengen, nullptr, nullptr);
    const time_t zeit = zeit_1980();
    for (const auto& [name, inhalt] : eintraege) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, std::string(name).c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(inhalt.size()));
        archive_entry_set_mtime(e, zeit, 0);
        archive_entry_set_uid(e, 0);
        archive_entry_set_gid(e, 0);
        // A failed entry is left out; the package is built on with the next one.
        if (archive_write_header(a, e) == ARCHIVE_OK)
            archive_write_data(a, inhalt.data(), inhalt.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    return aus;
}

// Writes the file whole with this mode, replacing one that is there; the reason when it fails.
std::optional<std::string> schreiben(const fs::path& pfad, std::string_view inhalt, fs::perms modus) {
    std::ofstream aus(pfad, std::ios::binary | std::ios::trunc);
    if (aus)
        aus.write(inhalt.data(), static_cast<std::streamsize>(inhalt.size()));
    aus.close();
    if (!aus)
        return std::string(std::strerror(errno ? errno : EIO));
    std::error_code f;
    fs::permissions(pfad, modus, fs::perm_options::replace, f);
    if (f)
        return f.message();
    return std::nullopt;
}

// Neither a path separator, a parent step nor a drive: one plain name inside the version's folder.
bool schlichter_name(std::string_view name) {
    return !name.empty() && name.find('/') == std::string_view::npos &&
           name.find('\\') == std::string_view::npos && name.find("..") == std::string_view::npos &&
           !(name.size() >= 2 && name[1] == ':');
}

struct AppStand {
    std::mutex mutex;
    std::shared_ptr<const AppPaket> paket;
};

AppStand& app_stand() {
    static AppStand s;
    return s;
}

std::optional<json> aktuell_lesen(const ereignisse::ServerKonfig& konfig) {
    if (!konfig.updates)
        return std::nullopt;
    auto text = lib::datei_lesen(*konfig.updates / "windows" / "aktuell.json");
    if (!text)
        return std::nullopt;
    json j = json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return std::nullopt;
    return j;
}

} // namespace

const std::vector<Datei>& erweiterung_dateien() {
    return EINGEBETTETE_DATEIEN;
}

std::string manifest_version() {
    for (const auto& d : erweiterung_dateien())
        if (d.name == "manifest.json") {
            const json m = json::parse(d.inhalt, nullptr, false);
            if (m.is_object() && m.contains("version") && m["version"].is_string())
                return m["version"].get<std::string>();
        }
    return {};
}

const Paket& paket_bauen() {
    static const Paket paket = [] {
        std::vector<std::pair<std::string_view, std::string_view>> eintraege;
        for (const auto& d : erweiterung_dateien())
            eintraege.emplace_back(d.name, d.inhalt);
        eintraege.emplace_back("konfig.js", KONFIG_VORGABE);
        Paket p;
        p.inhalt = zip_schreiben(eintraege);
        p.sha256 = basis::sha256_hex(p.inhalt);
        return p;
    }();
    return paket;
}

fs::path erweiterung_ordner(const ereignisse::ServerKonfig& konfig) {
    if (konfig.arbeit && konfig.arbeit->has_parent_path())
        return konfig.arbeit->parent_path() / "browser-erweiterung";
    return ordner::app_ordner() / "browser-erweiterung";
}

std::variant<fs::path, std::string> ordner_schreiben(ereignisse::ServerZustand& zustand,
                                                     const std::string& adresse) {
    const fs::path ordner = erweiterung_ordner(zustand.konfig());
    std::error_code f;
    fs::create_directories(ordner, f);
    if (!f)
        fs::permissions(ordner, fs::perms::owner_all, fs::perm_options::replace, f);
    if (f)
        return "Ordner " + ordner.string() + ": " + f.message();
    constexpr auto LESBAR = fs::perms::owner_read | fs::perms::owner_write;
    for (const auto& d : erweiterung_dateien())
        if (auto fehler = schreiben(ordner / d.name, d.inhalt, LESBAR))
            return std::string(d.name) + ": " + *fehler;
    const std::string konfig =
        konfig_js("// Von Zelta OS geschrieben. Token gilt nur fuer diese Installation.", adresse,
                  erweiterung_token(zustand));
    if (auto fehler = schreiben(ordner / "konfig.js", konfig, LESBAR))
        return "konfig.js: " + *fehler;
    try {
        auto db = zustand.db();
        db::einstellung_setzen(db.verbindung(), "erweiterung_vorbereitet", lib::jetzt_text());
    } catch (const std::exception&) {
    }
    return ordner;
}

std::shared_ptr<const AppPaket> app_paket(const ereignisse::ServerKonfig& konfig) {
    const auto aktuell = aktuell_lesen(konfig);
    if (!aktuell || !(*aktuell).contains("version") || !(*aktuell)["version"].is_string() ||
        !(*aktuell).contains("datei") || !(*aktuell)["datei"].is_string())
        return nullptr;
    const std::string version = (*aktuell)["version"].get<std::string>();
    const std::string datei = (*aktuell)["datei"].get<std::string>();
    // Both name a place inside the updates folder; anything that could step out of it is no build.
    if (!schlichter_name(version) || !schlichter_name(datei))
        return nullptr;
    const fs::path ordner = *konfig.updates / "windows" / version;
    const std::string installer = "Zelta-OS-Setup-" + version + ".exe";
    std::error_code f;
    const bool mit_installer = fs::is_regular_file(ordner / installer, f);
    const std::string name = mit_installer ? installer : "zelta-os.exe";

    auto& stand = app_stand();
    std::lock_guard sperre(stand.mutex);
    if (stand.paket && stand.paket->version == version && stand.paket->dateiname == name)
        return stand.paket;
    std::optional<std::string> inhalt;
    if (mit_installer)
        inhalt = lib::datei_lesen(ordner / installer);
    else if (basis::ascii_klein(datei).ends_with(".exe"))
        inhalt = lib::datei_lesen(ordner / datei);
    else if (auto archiv = lib::datei_lesen(ordner / datei)) {
        std::string fehler;
        if (auto eintraege = basis::zip_verzeichnis(*archiv, fehler))
            for (const auto& e : *eintraege) {
                std::string_view n = e.roh_name;
                while (n.starts_with("./"))
                    n.remove_prefix(2);
                if (n == "zelta-os.exe") {
                    inhalt = basis::zip_lesen(*archiv, e, SIZE_MAX, fehler);
                    break;
                }
            }
    }
    if (!inhalt)
        return nullptr;
    auto neu = std::make_shared<AppPaket>();
    neu->version = version;
    neu->sha256 = basis::sha256_hex(*inhalt);
    neu->inhalt = std::move(*inhalt);
    neu->dateiname = name;
    stand.paket = neu;
    return neu;
}

http::Antwort paket_info(http::Anfrage&, ereignisse::ServerZustand&) {
    const Paket& p = paket_bauen();
    return http::Antwort::json({{"adresse", "/api/v1/pc-erweiterung/zelta-pc-zugriff.zip"},
                                {"datei", "zelta-pc-zugriff.zip"},
                                {"groesse", p.inhalt.size()},
                                {"id", ERWEITERUNG_ID},
                                {"sha256", p.sha256},
                                {"version", manifest_version()}});
}

http::Antwort paket_zip(http::Anfrage&, ereignisse::ServerZustand&) {
    http::Antwort a;
    a.kopfzeilen = {{"content-type", "application/zip"},
                    {"content-disposition", "attachment; filename=\"zelta-pc-zugriff.zip\""}};
    a.koerper = paket_bauen().inhalt;
    return a;
}

http::Antwort app_windows_info(http::Anfrage&, ereignisse::ServerZustand& zustand) {
    auto paket = app_paket(zustand.konfig());
    if (!paket)
        return http::Antwort::json({{"version", nullptr}});
    json at = nullptr;
    if (auto aktuell = aktuell_lesen(zustand.konfig()); aktuell && aktuell->contains("at"))
        at = (*aktuell)["at"];
    const bool installer = paket->dateiname != "zelta-os.exe";
    return http::Antwort::json(
        {{"adresse", installer ? "/api/v1/app/windows/setup.exe" : "/api/v1/app/windows/zelta-os.exe"},
         {"at", std::move(at)},
         {"datei", paket->dateiname},
         {"groesse", paket->inhalt.size()},
         {"installer", installer},
         {"sha256", paket->sha256},
         {"version", paket->version}});
}

http::Antwort app_windows_datei(http::Anfrage&, ereignisse::ServerZustand& zustand) {
    auto paket = app_paket(zustand.konfig());
    if (!paket)
        throw lib::Fehler(404, "nicht_gefunden", "Nicht gefunden.");
    http::Antwort a;
    a.kopfzeilen = {{"content-type", "application/octet-stream"},
                    {"content-disposition", "attachment; filename=\"" + paket->dateiname + "\""}};
    a.koerper = paket->inhalt;
    return a;
}

} // namespace browser_ext
