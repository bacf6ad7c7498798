// The plugin routes of an account: list, preview, installation, removal, update, roll-back and
// switching, the plugin view they answer with, and the check of a plugin's files against their
// stored sums that locks a plugin whose files were changed.

#include <fmt/format.h>

#include <sys/stat.h>

#include "erweiterungen/erweiterungen.hpp"
#include "erweiterungen/plugin_intern.hpp"
#include "kontrolle/kontrolle.hpp"
#include "lib/lib.hpp"
#include "verwaltung/verwaltung.hpp"
#include "werkzeuge/werkzeuge.hpp"
#include "zugang/zugang.hpp"

namespace erweiterungen {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

template <class F> auto mit_db(F&& f) {
    try {
        return f();
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
}

// The plugin a request names: a manifest given directly, else the catalogue's plugin of that name.
struct Genommen {
    Plugin manifest;
    json wert;
    std::string pruefsumme;
    std::string quelle;
};

Genommen plugin_nehmen(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                       const json& koerper) {
    const json& body = lib::record_lesen(koerper, {"plugin", "katalog", "version"}, 3);
    auto it = body.find("plugin");
    if (it != body.end() && !it->is_null()) {
        Plugin p = manifest_pruefen(*it);
        return {std::move(p), *it, pruefsumme(*it), "datei"};
    }
    auto katalog = lib::text_feld_opt(body, "katalog");
    if (!katalog)
        throw lib::fehler_ungueltig("plugin_fehlt", "Plugin oder Katalog-Name fehlt.");
    auto db = zustand.db();
    KatalogPlugin k = katalog_plugin(*db, konto_id, *katalog, lib::text_feld_opt(body, "version"));
    return {std::move(k.manifest), std::move(k.inhalt), std::move(k.pruefsumme), "katalog"};
}

void protokoll(const ereignisse::ServerZustand& zustand, const std::string& konto_id, std::string_view aktion,
               const std::string& ziel) {
    auto db = zustand.db();
    verwaltung::protokollieren(*db, std::nullopt, konto_id, aktion, ziel, std::nullopt);
}

json ansicht(const ereignisse::ServerZustand& zustand, const std::string& konto_id, const std::string& id) {
    auto db = zustand.db();
    return plugin_json(*db, konto_id, plugin_laden(*db, konto_id, id));
}

json frueher_liste(const std::string& text) {
    json j = lib::json_fremd_lesen(text);
    return j.is_array() ? j : json::array();
}

// Writes the new version into the row, and for a switched-on plugin swaps its parts in one go.
void fassung_setzen(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                    const PluginZeile& zeile, const Plugin& neu, const json& wert, const std::string& summe,
                    const json& frueher) {
    if (zeile.an)
        plugin_erlaubt(zustand, konto_id, neu);
    const std::string inhalt = json_kanonisch(wert);
    const std::string summen = dateisummen(neu);
    const std::string liste = lib::json_schreiben(frueher);
    fassung_einspielen(zustand, konto_id, zeile.id, zeile.an ? std::optional(zeile.name) : std::nullopt,
                       zeile.an ? &neu : nullptr, [&](db::Datenbank::Sperre& db) {
                           auto& s =
                               db.sql("UPDATE plugins SET version=?1, inhalt=?2, pruefsumme=?3, frueher=?4, "
                                      "dateisummen=?6, sperre=NULL WHERE id=?5");
                           s.bind(1, neu.version);
                           s.bind(2, inhalt);
                           s.bind(3, summe);
                           s.bind(4, liste);
                           s.bind(5, zeile.id);
                           s.bind(6, summen);
                           s.exec();
                       });
}

PluginZeile zeile_laden(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                        const std::string& id) {
    auto db = zustand.db();
    return plugin_laden(*db, konto_id, id);
}

http::Antwort plugins_liste_route(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    plugins_pruefen(zustand, a.konto.id);
    auto db = zustand.db();
    json liste = json::array();
    mit_db([&] {
        auto& s = db.sql("SELECT id, name, version, quelle, inhalt, an, frueher, pruefsumme FROM plugins "
                         "WHERE konto_id=?1 ORDER BY name");
        s.bind(1, a.konto.id);
        std::vector<PluginZeile> zeilen;
        while (s.executeStep())
            zeilen.push_back(plugin_zeile_abbilden(s));
        s.reset();
        for (const auto& z : zeilen)
            liste.push_back(plugin_json(*db, a.konto.id, z));
        return 0;
    });
    return http::Antwort::json({{"plugins", std::move(liste)},
                                {"darf_befehle", kontrolle::befehle_erlaubt(zustand, db, a.konto.id)}});
}

http::Antwort plugin_vorschau_route(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    Genommen g = plugin_nehmen(zustand, a.konto.id, http::json_koerper(anfrage));
    return http::Antwort::json({{"name", g.manifest.name},
                                {"version", g.manifest.version},
                                {"beschreibung", g.manifest.beschreibung},
                                {"pruefsumme", g.pruefsumme},
                                {"rechte", plugin_rechte(g.manifest)}});
}

http::Antwort plugin_installieren_route(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    Genommen g = plugin_nehmen(zustand, a.konto.id, http::json_koerper(anfrage));
    plugin_erlaubt(zustand, a.konto.id, g.manifest);
    const std::string id = lib::zufall_kennung(8);
    const std::string inhalt = json_kanonisch(g.wert);
    const std::string summen = dateisummen(g.manifest);
    fassung_einspielen(zustand, a.konto.id, id, std::nullopt, &g.manifest, [&](db::Datenbank::Sperre& db) {
        if (plugin_name_vergeben(*db, a.konto.id, g.manifest.name))
            throw lib::Fehler(409, "schon_installiert",
                              "Dieses Plugin ist schon installiert (Update nutzen).");
        auto& s = db.sql("INSERT INTO plugins(id, konto_id, name, version, quelle, pruefsumme, inhalt, an, "
                         "installiert_at, dateisummen) VALUES (?1,?2,?3,?4,?5,?6,?7,1,?8,?9)");
        s.bind(1, id);
        s.bind(2, a.konto.id);
        s.bind(3, g.manifest.name);
        s.bind(4, g.manifest.version);
        s.bind(5, g.quelle);
        s.bind(6, g.pruefsumme);
        s.bind(7, inhalt);
        s.bind(8, lib::jetzt_text());
        s.bind(9, summen);
        s.exec();
    });
    protokoll(zustand, a.konto.id, "plugin_installiert", g.manifest.name + " " + g.manifest.version);
    return http::Antwort::json(ansicht(zustand, a.konto.id, id), 201);
}

http::Antwort plugin_loeschen_route(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    const PluginZeile z = zeile_laden(zustand, a.konto.id, id);
    plugin_teile_entfernen(zustand, a.konto.id, id, z.name);
    mit_db([&] {
        auto db = zustand.db();
        auto& s = db.sql("DELETE FROM plugins WHERE id=?1");
        s.bind(1, id);
        s.exec();
        return 0;
    });
    return http::Antwort::json({{"ok", true}});
}

http::Antwort plugin_aktualisieren_route(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    std::optional<std::string> version;
    if (anfrage.kopf("content-type") && !anfrage.koerper.empty()) {
        const json& body = lib::record_lesen(http::json_koerper(anfrage), {"version"}, 1);
        version = lib::text_feld_opt(body, "version");
    }
    const PluginZeile z = zeile_laden(zustand, a.konto.id, id);
    KatalogPlugin k = [&] {
        auto db = zustand.db();
        return katalog_plugin(*db, a.konto.id, z.name, version);
    }();
    if (k.manifest.version == z.version)
        throw lib::Fehler(409, "schon_aktuell", "Diese Version ist schon installiert.");
    json frueher = frueher_liste(z.frueher);
    frueher.push_back({{"version", z.version}, {"inhalt", z.inhalt}, {"pruefsumme", z.pruefsumme}});
    fassung_setzen(zustand, a.konto.id, z, k.manifest, k.inhalt, k.pruefsumme, frueher);
    protokoll(zustand, a.konto.id, "plugin_update",
              fmt::format("{} {} -> {}", z.name, z.version, k.manifest.version));
    return http::Antwort::json(ansicht(zustand, a.konto.id, id));
}

http::Antwort plugin_zurueckrollen_route(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    const PluginZeile z = zeile_laden(zustand, a.konto.id, id);
    json frueher = frueher_liste(z.frueher);
    if (frueher.empty())
        throw lib::Fehler(409, "kein_rueckweg", "Es gibt keine frühere Version.");
    const json eintrag = frueher.back();
    frueher.erase(frueher.end() - 1);
    std::string text;
    if (eintrag.is_object() && eintrag.contains("inhalt") && eintrag["inhalt"].is_string())
        text = eintrag["inhalt"].get<std::string>();
    json wert;
    try {
        wert = json::parse(text);
    } catch (const json::exception& e) {
        throw lib::fehler_ungueltig("plugin_format", e.what());
    }
    Plugin p = manifest_pruefen(wert);
    const std::string summe = pruefsumme(wert);
    if (!eintrag.contains("pruefsumme") || eintrag["pruefsumme"] != summe)
        throw lib::Fehler(422, "pruefsumme_falsch", "Gespeicherte Version ist verändert – kein Rückweg.");
    fassung_setzen(zustand, a.konto.id, z, p, wert, summe, frueher);
    protokoll(zustand, a.konto.id, "plugin_zurueck",
              fmt::format("{} {} -> {}", z.name, z.version, p.version));
    return http::Antwort::json(ansicht(zustand, a.konto.id, id));
}

http::Antwort plugin_schalten_route(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    const bool an = lib::wahr_feld(lib::record_lesen(http::json_koerper(anfrage), {"an"}, 1), "an");
    const PluginZeile z = zeile_laden(zustand, a.konto.id, id);
    Plugin p;
    try {
        p = plugin_aus_text(z.inhalt);
    } catch (const ManifestFehler& f) {
        throw lib::fehler_ungueltig("plugin_format", f.what());
    }
    auto zeile_setzen = [&](db::Datenbank::Sperre& db) {
        auto& s =
            db.sql("UPDATE plugins SET an=?1, sperre=CASE WHEN ?1=1 THEN NULL ELSE sperre END WHERE id=?2");
        s.bind(1, an ? 1 : 0);
        s.bind(2, id);
        s.exec();
    };
    if (an && !z.an) {
        plugin_erlaubt(zustand, a.konto.id, p);
        // Parts and switch change together: a failed set-up leaves the plugin off.
        fassung_einspielen(zustand, a.konto.id, id, z.name, &p, zeile_setzen);
    } else {
        if (!an && z.an)
            plugin_teile_entfernen(zustand, a.konto.id, id, z.name);
        mit_db([&] {
            auto db = zustand.db();
            zeile_setzen(db);
            return 0;
        });
    }
    return http::Antwort::json(ansicht(zustand, a.konto.id, id));
}

// Where the editor extension's package lies: the setting, else beside the web front end.
std::optional<fs::path> vsix_pfad(const ereignisse::ServerZustand& zustand) {
    std::optional<std::string> einstellung;
    {
        auto db = zustand.db();
        einstellung = db::einstellung_lesen(*db, "erweiterungen.vscode_vsix");
    }
    if (einstellung)
        return fs::path(*einstellung);
    const auto& web = zustand.konfig().oberflaeche;
    if (web && web->has_parent_path())
        return web->parent_path() / "app" / "vscode" / "zelta-os.vsix";
    return std::nullopt;
}

http::Antwort erweiterungen_zeigen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    sitzung::sitzung_pruefen(anfrage, zustand);
    json groesse = nullptr;
    if (auto p = vsix_pfad(zustand)) {
        struct stat st {};
        if (::stat(p->c_str(), &st) == 0)
            groesse = static_cast<int64_t>(st.st_size);
    }
    return http::Antwort::json({{"vscode",
                                 {{"verfuegbar", !groesse.is_null()},
                                  {"groesse", groesse},
                                  {"datei", "zelta-os.vsix"},
                                  {"adresse", "/api/v1/erweiterungen/vscode.vsix"}}}});
}

http::Antwort vsix_laden(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    sitzung::sitzung_pruefen(anfrage, zustand);
    auto p = vsix_pfad(zustand);
    if (!p)
        throw lib::fehler_nicht_gefunden();
    // Only a regular file ending in .vsix is served: the setting must not turn the route into a
    // reader of any file of the server.
    std::error_code f;
    std::optional<std::string> bytes;
    if (p->extension() == ".vsix" && fs::is_regular_file(fs::status(*p, f)))
        bytes = lib::datei_lesen(*p);
    if (!bytes)
        throw lib::Fehler(404, "vsix_fehlt",
                          "Die VS-Code-Erweiterung ist auf diesem Server noch nicht gebaut.");
    http::Antwort a = http::Antwort::text(200, std::move(*bytes));
    a.kopf_setzen("content-type", "application/octet-stream");
    a.kopf_setzen("content-disposition", "attachment; filename=\"zelta-os.vsix\"");
    return a;
}

} // namespace

PluginZeile plugin_laden(SQLite::Database& db, const std::string& konto_id, const std::string& plugin_id) {
    auto z = mit_db([&] { return plugin_zeile_lesen(db, plugin_id, konto_id); });
    if (!z)
        throw lib::fehler_nicht_gefunden();
    return *z;
}

void plugin_erlaubt(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                    const Plugin& plugin) {
    if (!fuehrt_befehle_aus(plugin))
        return;
    bool erlaubt = false;
    {
        auto db = zustand.db();
        erlaubt = kontrolle::befehle_erlaubt(zustand, db, konto_id);
    }
    if (!erlaubt)
        throw lib::Fehler(
            403, "plugin_nur_staff",
            "Dieses Plugin führt Befehle auf dem Server aus (Hooks/stdio) – das dürfen dort nur "
            "Staff-Konten.");
}

std::optional<json> katalog_json(SQLite::Database& db, const std::string& konto_id) {
    try {
        auto k = katalog_lesen(db, konto_id);
        if (!k)
            return std::nullopt;
        json j = lib::json_fremd_lesen(k->inhalt);
        if (j.is_discarded())
            return std::nullopt;
        return j;
    } catch (const SQLite::Exception&) {
        return std::nullopt;
    }
}

KatalogPlugin katalog_plugin(SQLite::Database& db, const std::string& konto_id, const std::string& name,
                             const std::optional<std::string>& version) {
    auto katalog = katalog_json(db, konto_id);
    if (!katalog)
        throw lib::fehler_ungueltig("kein_katalog", "Bitte zuerst einen Katalog laden.");
    auto e = katalog_version_waehlen(*katalog, name, version);
    if (!e)
        throw lib::fehler_nicht_gefunden();
    const std::string summe = pruefsumme(e->plugin);
    if (summe != e->pruefsumme)
        throw lib::Fehler(422, "pruefsumme_falsch",
                          fmt::format("Prüfsumme stimmt nicht (Katalog {}…, Inhalt {}…) – nicht installiert.",
                                      e->pruefsumme.substr(0, 12), summe.substr(0, 12)));
    Plugin p = manifest_pruefen(e->plugin);
    if (p.name != name || p.version != e->version)
        throw lib::Fehler(422, "pruefsumme_falsch", "Name oder Version im Plugin passen nicht zum Katalog.");
    return {std::move(p), std::move(e->plugin), summe};
}

json plugin_rechte(const Plugin& plugin) {
    return plugin_teile(plugin);
}

json plugin_json(SQLite::Database& db, const std::string& konto_id, const PluginZeile& zeile) {
    Plugin p;
    try {
        p = plugin_aus_text(zeile.inhalt);
    } catch (const ManifestFehler&) {
        p = Plugin{};
    }
    json update = nullptr;
    if (auto katalog = katalog_json(db, konto_id))
        if (auto e = katalog_version_waehlen(*katalog, zeile.name, std::nullopt))
            if (version_teile(zeile.version) < version_teile(e->version))
                update = e->version;
    json sperre = nullptr;
    try {
        if (auto s = plugin_sperre_lesen(db, zeile.id); s && *s)
            sperre = **s;
    } catch (const SQLite::Exception&) {
    }
    return {{"id", zeile.id},
            {"name", zeile.name},
            {"version", zeile.version},
            {"quelle", zeile.quelle},
            {"pruefsumme", zeile.pruefsumme},
            {"an", zeile.an},
            {"beschreibung", p.beschreibung},
            {"teile",
             {{"befehle", p.befehle.size()},
              {"hooks", p.hooks.size()},
              {"skills", p.skills.size()},
              {"mcp", p.mcp.size()},
              {"agenten_typen", p.agenten_typen.size()}}},
            {"rechte", plugin_rechte(p)},
            {"frueher", versionen_liste(frueher_liste(zeile.frueher))},
            {"update", update},
            {"sperre", sperre}};
}

std::optional<std::string> dateien_pruefen(const fs::path& ordner, const std::string& summen_text) {
    json summen = lib::json_fremd_lesen(summen_text);
    if (!summen.is_object())
        return std::nullopt;
    for (const auto& [k, v] : summen.items())
        if (!v.is_string())
            return std::nullopt;
    for (const auto& [schluessel, wert] : summen.items()) {
        auto pfad = werkzeuge::pfad_unter_wurzel(ordner, schluessel);
        const fs::path* p = std::get_if<fs::path>(&pfad);
        if (!p)
            return schluessel;
        auto text = lib::utf8_datei_lesen(p->string());
        if (!text || lib::sha256_hex(*text) != wert.get_ref<const std::string&>())
            return schluessel;
    }
    return std::nullopt;
}

void plugins_pruefen(const ereignisse::ServerZustand& zustand, const std::string& konto_id) {
    struct Zeile {
        std::string id, name, summen;
    };
    std::vector<Zeile> zeilen;
    try {
        auto db = zustand.db();
        auto& s =
            db.sql("SELECT id, name, dateisummen FROM plugins WHERE konto_id=?1 AND an=1 AND dateisummen IS "
                   "NOT NULL");
        s.bind(1, konto_id);
        while (s.executeStep()) {
            if (!s.getColumn(0).isText() || !s.getColumn(1).isText() || !s.getColumn(2).isText())
                continue;
            zeilen.push_back(
                {s.getColumn(0).getString(), s.getColumn(1).getString(), s.getColumn(2).getString()});
        }
    } catch (const SQLite::Exception&) {
        return;
    }
    for (const auto& z : zeilen) {
        // Hashing runs without the lock: a plugin may have thousands of files.
        auto falsch = dateien_pruefen(plugin_ordner(zustand, konto_id, z.name), z.summen);
        if (!falsch)
            continue;
        try {
            plugin_teile_entfernen(zustand, konto_id, z.id, z.name);
        } catch (const lib::Fehler&) {
        }
        auto db = zustand.db();
        try {
            auto& u = db.sql("UPDATE plugins SET an=0, sperre=?1 WHERE id=?2");
            u.bind(1, fmt::format("verändert, gesperrt: {}", *falsch));
            u.bind(2, z.id);
            u.exec();
        } catch (const SQLite::Exception&) {
        }
        verwaltung::protokollieren(*db, std::nullopt, konto_id, "plugin_gesperrt", z.name, std::nullopt);
    }
}

std::vector<std::string> plugin_inhalte_lesen(SQLite::Statement& abfrage) {
    std::vector<std::string> aus;
    try {
        while (abfrage.executeStep())
            if (abfrage.getColumn(0).isText())
                aus.push_back(abfrage.getColumn(0).getString());
    } catch (const SQLite::Exception&) {
    }
    return aus;
}

void plugin_routen(http::Router& r) {
    // Parts are set up and files hashed and written: these routes wait.
    const http::RoutenOptionen warten{.blockierend = true, .koerper_grenze = 16 * 1024 * 1024};
    r.route("GET", "/api/v1/plugins", plugins_liste_route, warten);
    r.route("POST", "/api/v1/plugins", plugin_installieren_route, warten);
    r.route("POST", "/api/v1/plugins/vorschau", plugin_vorschau_route, warten);
    r.route("PATCH", "/api/v1/plugins/{id}", plugin_schalten_route, warten);
    r.route("DELETE", "/api/v1/plugins/{id}", plugin_loeschen_route, warten);
    r.route("POST", "/api/v1/plugins/{id}/update", plugin_aktualisieren_route, warten);
    r.route("POST", "/api/v1/plugins/{id}/zurueck", plugin_zurueckrollen_route, warten);
}

http::Router router() {
    http::Router r;
    skill_routen(r);
    plugin_routen(r);
    katalog_routen(r);
    geraete_code_routen(r);
    const http::RoutenOptionen warten{.blockierend = true};
    r.route("GET", "/api/v1/erweiterungen", erweiterungen_zeigen, warten);
    r.route("GET", "/api/v1/erweiterungen/vscode.vsix", vsix_laden, warten);
    return r;
}

} // namespace erweiterungen
