// The account's plugin catalogue: loaded from a git repository, a web address or a file on the
// server, checked for its shape, stored, and shown with the newest version of each plugin.
#include <stdlib.h>

#include <fmt/format.h>

#include "erweiterungen/erweiterungen.hpp"
#include "erweiterungen/plugin_intern.hpp"
#include "kontrolle/kontrolle.hpp"
#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"
#include "zugang/zugang.hpp"

namespace erweiterungen {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr size_t KATALOG_MAX = 8u << 20;
constexpr std::chrono::seconds GIT_ZEIT{120};

lib::Fehler katalog_fehler(uint16_t status, std::string text) {
    return lib::Fehler(status, "katalog_fehler", std::move(text));
}
lib::Fehler nur_staff() {
    return lib::Fehler(
        403, "katalog_datei_nur_staff",
        "Kataloge als Datei auf dem Server nur für Staff – bitte eine Git- oder Web-Adresse nehmen.");
}

bool befehle_erlaubt(const ereignisse::ServerZustand& zustand, const std::string& konto_id) {
    auto db = zustand.db();
    return kontrolle::befehle_erlaubt(zustand, db, konto_id);
}

// Whether the git address names a repository elsewhere: a scheme other than file, or git@host:path.
bool entfernt(std::string_view adresse) {
    if (adresse.starts_with("git@"))
        return adresse.find(':') != std::string_view::npos;
    size_t p = adresse.find("://");
    if (p == std::string_view::npos || p == 0)
        return false;
    std::string schema = lib::klein_unicode(adresse.substr(0, p));
    return schema != "file";
}

std::string katalog_aus_git(const std::string& adresse) {
    std::string muster = (fs::temp_directory_path() / "zelta-katalog-XXXXXX").string();
    if (!::mkdtemp(muster.data()))
        throw katalog_fehler(502, fmt::format("Git fehlt? {}", std::strerror(errno)));
    const fs::path ordner = muster;
    const fs::path klon = ordner / "k";
    struct Aufraeumen {
        fs::path p;
        ~Aufraeumen() {
            std::error_code f;
            fs::remove_all(p, f);
        }
    } aufraeumen{ordner};

    lib::ProzessAuftrag a;
    a.programm = "git";
    // Hooks off; no prompt for a password, ssh in batch mode: git never waits for input, and the
    // address cannot be taken for an option after "--".
    a.argumente = {
        "-c", "core.hooksPath=/dev/null", "clone", "--depth", "1", "--quiet", "--", adresse, klon.string()};
    a.umgebung = lib::umgebung_uebernehmen({"PATH", "HOME", "LANG", "LC_ALL", "TMPDIR", "SSL_CERT_FILE",
                                            "SSL_CERT_DIR", "HTTPS_PROXY", "HTTP_PROXY", "NO_PROXY"});
    a.umgebung.push_back("GIT_TERMINAL_PROMPT=0");
    a.umgebung.push_back("GIT_SSH_COMMAND=ssh -o BatchMode=yes");
    a.zeitlimit = GIT_ZEIT;
    lib::ProzessErgebnis e = lib::prozess_ausfuehren(a, {}, {});
    if (!e.fehler.empty())
        throw katalog_fehler(502, fmt::format("Git fehlt? {}", e.fehler));
    if (e.ende == lib::ProzessEnde::zeitlimit)
        throw katalog_fehler(502, "Git: Zeitlimit 120 s.");
    if (e.exit_code != 0) {
        std::string fehler = lib::trimmen_unicode(werkzeuge::utf8_ersetzen(e.fehlerausgabe));
        throw katalog_fehler(502,
                             fmt::format("Git-Adresse nicht ladbar: {}", lib::zeichen_anfang(fehler, 400)));
    }
    // A link in the repository must not make the server read one of its own files.
    const fs::path datei = klon / "katalog.json";
    std::error_code f;
    std::optional<std::string> text;
    if (fs::is_regular_file(fs::symlink_status(datei, f)) && fs::file_size(datei, f) <= KATALOG_MAX)
        text = lib::utf8_datei_lesen(datei.string());
    if (!text)
        throw katalog_fehler(400, "Im Git-Stand fehlt katalog.json (im obersten Ordner).");
    return *text;
}

std::string ohne_adresse(std::string text, const std::string& adresse) {
    for (size_t p; !adresse.empty() && (p = text.find(adresse)) != std::string::npos;)
        text.erase(p, adresse.size());
    return text;
}

std::string katalog_aus_web(const std::string& adresse, bool intern_erlaubt) {
    auto r = werkzeuge::netz::abrufen(adresse, {}, intern_erlaubt, KATALOG_MAX);
    if (auto* f = std::get_if<std::string>(&r))
        throw katalog_fehler(502, fmt::format("Adresse nicht erreichbar: {}", ohne_adresse(*f, adresse)));
    auto& a = std::get<werkzeuge::netz::Abruf>(r);
    if (a.status < 200 || a.status > 299)
        throw katalog_fehler(502, fmt::format("Adresse antwortet mit HTTP {}.", a.status));
    if (a.gekuerzt)
        throw katalog_fehler(400, "Katalog zu groß (höchstens 8 MB).");
    return werkzeuge::utf8_ersetzen(a.koerper);
}

void form_pruefen(const json& k) {
    auto falsch = [] {
        return lib::fehler_ungueltig(
            "katalog_fehler",
            R"(katalog.json: erwartet {"plugins": [{"name", "versionen": [{"version", "pruefsumme", "plugin"}]}]}.)");
    };
    if (!k.is_object() || !k.contains("plugins") || !k["plugins"].is_array())
        throw falsch();
    for (const auto& p : k["plugins"]) {
        if (!p.is_object() || !p.contains("name") || !p["name"].is_string() || !p.contains("versionen") ||
            !p["versionen"].is_array())
            throw falsch();
        for (const auto& v : p["versionen"])
            if (!v.is_object() || !v.contains("version") || !v["version"].is_string() ||
                !v.contains("plugin") || !v["plugin"].is_object() || !v.contains("pruefsumme") ||
                !v["pruefsumme"].is_string())
                throw falsch();
    }
}

std::string text_oder_leer(const json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json katalog_setzen_route_wert(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                               const std::string& roh) {
    const std::string quelle = lib::trimmen_unicode(roh);
    if (quelle.empty())
        throw katalog_fehler(400, "Bitte eine Git-Adresse, Web-Adresse oder Datei angeben.");
    if (quelle.starts_with("-"))
        throw katalog_fehler(400, "Ungültige Adresse.");
    std::string text;
    if (ist_git_adresse(quelle)) {
        const std::string adresse = quelle.starts_with("git+") ? quelle.substr(4) : quelle;
        const bool frei = befehle_erlaubt(zustand, konto_id);
        if (!entfernt(adresse) && !frei)
            throw nur_staff();
        // Where accounts may not reach the server's own network, git only speaks https to a host
        // outside it: other transports could reach what the address check guards.
        if (!frei) {
            if (!adresse.starts_with("https://"))
                throw katalog_fehler(400, "Git-Adressen hier nur mit https://.");
            if (auto g = werkzeuge::netz::adresse_pruefen(adresse, {}); g.index() == 1)
                throw katalog_fehler(502, fmt::format("Adresse nicht erreichbar: {}", std::get<1>(g)));
        }
        text = katalog_aus_git(adresse);
    } else if (quelle.starts_with("http://") || quelle.starts_with("https://")) {
        text = katalog_aus_web(quelle, befehle_erlaubt(zustand, konto_id));
    } else {
        if (!befehle_erlaubt(zustand, konto_id))
            throw nur_staff();
        std::error_code f;
        if (fs::file_size(quelle, f) > KATALOG_MAX && !f)
            throw katalog_fehler(400, "Katalog zu groß (höchstens 8 MB).");
        auto t = lib::utf8_datei_lesen(quelle);
        if (!t)
            throw katalog_fehler(400,
                                 fmt::format("Datei nicht lesbar: {}", std::strerror(errno ? errno : EIO)));
        text = std::move(*t);
    }
    std::string_view ohne_bom = text;
    while (ohne_bom.starts_with("\xEF\xBB\xBF"))
        ohne_bom.remove_prefix(3);
    json k;
    try {
        k = json::parse(ohne_bom);
    } catch (const json::exception& e) {
        throw katalog_fehler(400, fmt::format("katalog.json ist kein gültiges JSON: {}", e.what()));
    }
    form_pruefen(k);
    try {
        auto db = zustand.db();
        auto& s =
            db.sql("INSERT INTO plugin_kataloge(konto_id, quelle, inhalt, geladen_at) VALUES (?1,?2,?3,?4) "
                   "ON CONFLICT(konto_id) DO UPDATE SET quelle=excluded.quelle, inhalt=excluded.inhalt, "
                   "geladen_at=excluded.geladen_at");
        s.bind(1, konto_id);
        s.bind(2, quelle);
        s.bind(3, lib::json_schreiben(k));
        s.bind(4, lib::jetzt_text());
        s.exec();
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    return katalog_ansicht(zustand, konto_id, std::nullopt);
}

http::Antwort katalog_setzen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    const json body = lib::record_lesen(http::json_koerper(anfrage), {"quelle"}, 1);
    return http::Antwort::json(
        katalog_setzen_route_wert(zustand, a.konto.id, lib::text_feld(body, "quelle")));
}

http::Antwort katalog_zeigen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    std::optional<std::string> suche;
    for (const auto& [k, v] : http::abfrage_paare(anfrage.abfrage))
        if (k == "suche")
            suche = v;
    return http::Antwort::json(katalog_ansicht(zustand, a.konto.id, suche));
}

} // namespace

bool ist_git_adresse(std::string_view quelle) {
    if (quelle.size() > 3 &&
        (quelle.starts_with("git+") || quelle.starts_with("git@") || quelle.ends_with(".git")))
        return true;
    std::error_code f;
    return fs::exists(fs::symlink_status(fs::path(std::string(quelle)) / ".git", f));
}

json katalog_ansicht(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                     const std::optional<std::string>& suche) {
    auto db = zustand.db();
    std::optional<KatalogZeile> zeile;
    try {
        zeile = katalog_lesen(*db, konto_id);
    } catch (const SQLite::Exception&) {
    }
    json k = zeile ? lib::json_fremd_lesen(zeile->inhalt) : json();
    if (!zeile || k.is_discarded())
        return {{"quelle", nullptr}, {"plugins", json::array()}};
    std::unordered_map<std::string, std::string> installiert;
    try {
        installiert = installierte_versionen(*db, konto_id);
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    const std::string wort = lib::klein_unicode(suche.value_or(""));
    json liste = json::array();
    if (k.is_object() && k.contains("plugins") && k["plugins"].is_array())
        for (const auto& p : k["plugins"]) {
            if (!p.is_object())
                continue;
            const std::string name = text_oder_leer(p, "name");
            const std::string beschreibung = text_oder_leer(p, "beschreibung");
            if (!wort.empty() && lib::klein_unicode(name).find(wort) == std::string::npos &&
                lib::klein_unicode(beschreibung).find(wort) == std::string::npos)
                continue;
            auto e = katalog_version_waehlen(k, name, std::nullopt);
            if (!e)
                continue;
            Plugin m;
            try {
                m = plugin_aus_wert(e->plugin);
            } catch (const ManifestFehler&) {
                m = Plugin{};
            }
            auto inst = installiert.find(name);
            liste.push_back({{"name", name},
                             {"beschreibung", beschreibung},
                             {"neueste", e->version},
                             {"versionen", versionen_liste(p.value("versionen", json::array()))},
                             {"installiert", inst == installiert.end() ? json(nullptr) : json(inst->second)},
                             {"rechte", plugin_rechte(m)},
                             {"pruefsumme", e->pruefsumme},
                             {"pruefsumme_ok", pruefsumme(e->plugin) == e->pruefsumme}});
        }
    return {{"quelle", zeile->quelle},
            {"geladen_at", zeile->geladen_at},
            {"name", k.is_object() && k.contains("name") ? k["name"] : json(nullptr)},
            {"plugins", std::move(liste)}};
}

void katalog_routen(http::Router& r) {
    // Git and web loads wait for their peer.
    const http::RoutenOptionen warten{.blockierend = true};
    r.route("GET", "/api/v1/plugin-katalog", katalog_zeigen, warten);
    r.route("PUT", "/api/v1/plugin-katalog", katalog_setzen, warten);
}

} // namespace erweiterungen
