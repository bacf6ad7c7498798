// A plugin's parts for one account: its files and skills in the plugin folder, its hooks and agent
// types as rows, its MCP servers through the registry. A new version is written to a temporary
// folder first and its rows change in one transaction, so a failure leaves the old state whole;
// the old folder goes only once the new one is in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "agent/agent.hpp"
#include "db/db.hpp"
#include "erweiterungen/erweiterungen.hpp"
#include "lib/lib.hpp"
#include "mcp/mcp.hpp"

namespace erweiterungen {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> datei_schreiben(const fs::path& ziel, const std::string& inhalt) {
    // O_NOFOLLOW: a link planted where the file goes is refused, not written through.
    int fd = ::open(ziel.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return fmt::format("{}: {}", ziel.filename().string(), std::strerror(errno));
    if (const int e = lib::alles_schreiben(fd, inhalt)) {
        ::close(fd);
        return fmt::format("{}: {}", ziel.filename().string(), std::strerror(e));
    }
    if (::close(fd) != 0)
        return fmt::format("{}: Schreiben fehlgeschlagen", ziel.filename().string());
    return std::nullopt;
}

bool typ_gueltig(const PTyp& t) {
    static const std::vector<std::string> anbieter = {"claude",     "openai", "xai",        "gemini",
                                                      "openrouter", "engine", "duvavazudi", "lokal"};
    return std::find(anbieter.begin(), anbieter.end(), t.anbieter) != anbieter.end() && name_gueltig(t.name);
}

// Writes the files into a folder of their own (made here) and returns nothing or the failure.
std::optional<std::string> dateien_schreiben(const fs::path& ordner,
                                             const std::map<std::string, std::string>& plan) {
    for (const auto& [pfad, inhalt] : plan) {
        const fs::path ziel = ordner / pfad;
        if (auto f = skills::ordner_anlegen(ordner, ziel.parent_path()))
            return f;
        if (auto f = datei_schreiben(ziel, inhalt))
            return f;
    }
    return std::nullopt;
}

fs::path plugins_wurzel(const ereignisse::ServerZustand& zustand, const std::string& konto_id) {
    return plugin_ordner(zustand, konto_id, "x").parent_path();
}

// The plugin's files in a fresh folder beside the final one; throws 400 plugin_datei.
fs::path dateien_vorbereiten(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                             const Plugin& plugin) {
    const auto plan = plugin_dateien(plugin);
    const fs::path wurzel = agent::arbeitsordner_wurzel(zustand.konfig(), std::nullopt);
    std::error_code f;
    fs::create_directories(wurzel, f);
    const fs::path plugins = plugins_wurzel(zustand, konto_id);
    if (auto t = skills::ordner_anlegen(wurzel, plugins))
        throw lib::fehler_ungueltig("plugin_datei", *t);
    const fs::path neu = plugins / (".neu-" + lib::zufall_kennung(6));
    if (auto t = skills::ordner_anlegen(plugins, neu, 0700))
        throw lib::fehler_ungueltig("plugin_datei", *t);
    if (auto t = dateien_schreiben(neu, plan)) {
        skills::ordner_entfernen(plugins, neu);
        throw lib::fehler_ungueltig("plugin_datei", *t);
    }
    ::chmod(neu.c_str(), 0755);
    return neu;
}

// The new folder takes the plugin's place; the old one is removed after.
void ordner_tauschen(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                     const std::string& name, const fs::path& neu) {
    const fs::path plugins = plugins_wurzel(zustand, konto_id);
    const fs::path ziel = plugins / name;
    const fs::path alt = plugins / (".alt-" + lib::zufall_kennung(6));
    bool verschoben = ::rename(ziel.c_str(), alt.c_str()) == 0;
    if (::rename(neu.c_str(), ziel.c_str()) != 0) {
        std::string t = fmt::format("{}: {}", name, std::strerror(errno));
        if (verschoben)
            ::rename(alt.c_str(), ziel.c_str());
        skills::ordner_entfernen(plugins, neu);
        throw lib::fehler_ungueltig("plugin_datei", t);
    }
    if (verschoben)
        skills::ordner_entfernen(plugins, alt);
}

// The plugin's rows of hooks, agent types and MCP servers go; the ids of its servers come back.
std::vector<std::string> zeilen_entfernen(db::Datenbank::Sperre& db, const std::string& konto_id,
                                          const std::string& plugin_id) {
    std::vector<std::string> server;
    auto loeschen = [&](const char* sql) {
        auto& d = db.sql(sql);
        d.bind(1, konto_id);
        d.bind(2, plugin_id);
        d.exec();
    };
    loeschen("DELETE FROM hooks WHERE konto_id=?1 AND plugin_id=?2");
    loeschen("DELETE FROM agenten_typen WHERE konto_id=?1 AND plugin_id=?2");
    auto& s = db.sql("SELECT id FROM mcp_server WHERE konto_id=?1 AND plugin_id=?2");
    s.bind(1, konto_id);
    s.bind(2, plugin_id);
    while (s.executeStep())
        server.push_back(s.getColumn(0).getString());
    s.reset();
    loeschen("DELETE FROM mcp_server WHERE konto_id=?1 AND plugin_id=?2");
    return server;
}

// The plugin's hooks, agent types and MCP servers as rows, under the caller's transaction; the
// ids of the new servers come back. Throws lib::Fehler.
std::vector<std::string> zeilen_eintragen(const ereignisse::ServerZustand& zustand, db::Datenbank::Sperre& db,
                                          const std::string& konto_id, const std::string& plugin_id,
                                          const Plugin& plugin) {
    const std::string zeit = lib::jetzt_text();
    const fs::path ordner = plugin_ordner(zustand, konto_id, plugin.name);
    for (const auto& h : plugin.hooks) {
        auto& s =
            db.sql("INSERT INTO hooks(id, konto_id, ereignis, muster, befehl, an, erstellt_at, plugin_id) "
                   "VALUES (?1,?2,?3,?4,?5,1,?6,?7)");
        s.bind(1, lib::zufall_kennung(8));
        s.bind(2, konto_id);
        s.bind(3, h.ereignis);
        s.bind(4, lib::trimmen_unicode(h.muster));
        s.bind(5, lib::trimmen_unicode(h.befehl));
        s.bind(6, zeit);
        s.bind(7, plugin_id);
        s.exec();
    }
    for (const auto& t : plugin.agenten_typen) {
        if (!typ_gueltig(t))
            throw lib::fehler_ungueltig(
                "plugin_format", fmt::format("Agenten-Typ „{}“: Name oder Anbieter ungültig.", t.name));
        if (agenten_typ_name_vergeben(*db, konto_id, t.name))
            throw lib::Fehler(409, "name_vergeben", fmt::format("Agenten-Typ „{}“ gibt es schon.", t.name));
        auto& s =
            db.sql("INSERT INTO agenten_typen(id, konto_id, projekt_id, name, beschreibung, system_text, "
                   "anbieter, modell, werkzeuge, rechte_modus, budget, erstellt_at, plugin_id) VALUES "
                   "(?1,?2,NULL,?3,?4,?5,?6,?7,?8,?9,NULL,?10,?11)");
        s.bind(1, lib::zufall_kennung(8));
        s.bind(2, konto_id);
        s.bind(3, t.name);
        s.bind(4, t.beschreibung);
        s.bind(5, t.system_text);
        s.bind(6, t.anbieter);
        s.bind(7, t.modell);
        db::binden(s, 8,
                   t.werkzeuge ? std::optional<std::string>(nlohmann::json(*t.werkzeuge).dump())
                               : std::nullopt);
        s.bind(9, t.rechte_modus.value_or("automatisch"));
        s.bind(10, zeit);
        s.bind(11, plugin_id);
        s.exec();
    }
    std::vector<std::string> server;
    for (const auto& m : plugin.mcp) {
        mcp::McpAnlage a;
        a.befehl = mcp::befehl_zerlegen(m.befehl);
        a.adresse = m.adresse;
        a.plugin_id = plugin_id;
        a.ordner = ordner.string();
        a.name = m.name;
        a.art = m.art;
        a.umgebung = m.umgebung;
        server.push_back(mcp::server_anlegen(zustand, db, konto_id, a));
    }
    return server;
}

} // namespace

std::optional<std::string> relativ_falten(std::string_view relativ) {
    std::vector<std::string> teile;
    std::string teil;
    auto abschliessen = [&]() -> bool {
        if (teil == "..") {
            if (teile.empty())
                return false;
            teile.pop_back();
        } else if (!teil.empty() && teil != ".") {
            teile.push_back(teil);
        }
        teil.clear();
        return true;
    };
    for (char c : relativ) {
        if (c == '/' || c == '\\') {
            if (!abschliessen())
                return std::nullopt;
        } else {
            teil += c;
        }
    }
    if (!abschliessen() || teile.empty())
        return std::nullopt;
    std::string aus;
    for (const auto& t : teile) {
        if (!aus.empty())
            aus += '/';
        aus += t;
    }
    return aus;
}

std::map<std::string, std::string> plugin_dateien(const Plugin& plugin) {
    std::map<std::string, std::string> plan;
    auto ausserhalb = [](const std::string& p) {
        return lib::fehler_ungueltig("plugin_datei",
                                     fmt::format("Pfad „{}“ liegt außerhalb des Ordners.", p));
    };
    for (const auto& [pfad, inhalt] : plugin.dateien) {
        auto r = relativ_falten(pfad);
        if (!r)
            throw ausserhalb(pfad);
        plan[*r] = inhalt;
    }
    for (const auto& s : plugin.skills) {
        if (!name_gueltig(s.name))
            throw lib::fehler_ungueltig("plugin_format", fmt::format("Skill „{}“: ungültiger Name.", s.name));
        const std::string basis = "skills/" + s.name;
        plan[basis + "/SKILL.md"] = skills::skill_md(s.name, s.beschreibung, s.anleitung);
        for (const auto& [pfad, inhalt] : s.dateien) {
            auto r = relativ_falten(pfad);
            if (!r)
                throw ausserhalb(pfad);
            if (fs::path(*r).filename() == "SKILL.md")
                continue;
            plan[basis + "/" + *r] = inhalt;
        }
    }
    // A file that lies where another needs a folder cannot be written.
    for (auto it = plan.begin(); it != plan.end(); ++it) {
        auto naechster = std::next(it);
        if (naechster != plan.end() && naechster->first.starts_with(it->first + "/"))
            throw ausserhalb(naechster->first);
    }
    return plan;
}

std::string dateisummen(const Plugin& plugin) {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [pfad, inhalt] : plugin_dateien(plugin))
        j[pfad] = lib::sha256_hex(inhalt);
    return lib::json_schreiben(j);
}

fs::path plugin_ordner(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                       const std::string& name) {
    return agent::arbeitsordner_wurzel(zustand.konfig(), std::nullopt) / konto_id / ".zelta" / "plugins" /
           name;
}

std::optional<std::string> skill_anlegen(const fs::path& ordner, const std::string& name,
                                         const std::string& beschreibung, const std::string& anleitung,
                                         const std::map<std::string, std::string>& dateien) {
    // The skills folder is .zelta/skills of a work or project folder: that folder is the server's,
    // from it down no link is followed.
    const fs::path wurzel = ordner.parent_path().parent_path();
    std::error_code f;
    fs::create_directories(wurzel, f);
    if (f)
        return f.message();
    const fs::path skill = ordner / name;
    if (auto t = skills::ordner_anlegen(wurzel, skill))
        return t;
    if (auto t = datei_schreiben(skill / "SKILL.md", skills::skill_md(name, beschreibung, anleitung)))
        return t;
    for (const auto& [pfad, inhalt] : dateien) {
        auto r = relativ_falten(pfad);
        if (!r)
            return fmt::format("Pfad „{}“ liegt außerhalb des Ordners.", pfad);
        if (fs::path(*r).filename() == "SKILL.md")
            continue;
        const fs::path ziel = skill / *r;
        if (auto t = skills::ordner_anlegen(skill, ziel.parent_path()))
            return t;
        if (auto t = datei_schreiben(ziel, inhalt))
            return t;
    }
    return std::nullopt;
}

void fassung_einspielen(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                        const std::string& plugin_id, const std::optional<std::string>& alter_name,
                        const Plugin* neu, const std::function<void(db::Datenbank::Sperre&)>& zeile) {
    std::optional<fs::path> ordner;
    if (neu)
        ordner = dateien_vorbereiten(zustand, konto_id, *neu);
    std::vector<std::string> alte_server, neue_server;
    try {
        auto db = zustand.db();
        try {
            db::Transaktion t(*db);
            if (alter_name)
                alte_server = zeilen_entfernen(db, konto_id, plugin_id);
            if (zeile)
                zeile(db);
            if (neu)
                neue_server = zeilen_eintragen(zustand, db, konto_id, plugin_id, *neu);
            t.commit();
        } catch (const SQLite::Exception& e) {
            throw lib::datenbank_fehler(e.what(), e.getErrorCode());
        }
        for (const auto& id : alte_server)
            mcp::verbindung_vergessen(id);
    } catch (...) {
        if (ordner)
            skills::ordner_entfernen(ordner->parent_path(), *ordner);
        throw;
    }
    if (ordner)
        ordner_tauschen(zustand, konto_id, neu->name, *ordner);
    if (alter_name && (!neu || *alter_name != neu->name))
        skills::ordner_entfernen(plugins_wurzel(zustand, konto_id),
                                 plugin_ordner(zustand, konto_id, *alter_name));
    for (const auto& id : neue_server)
        mcp::server_pruefen(zustand, konto_id, id);
}

void plugin_einspielen(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                       const std::string& plugin_id, const Plugin& plugin) {
    fassung_einspielen(zustand, konto_id, plugin_id, std::nullopt, &plugin, {});
}

void plugin_teile_entfernen(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                            const std::string& plugin_id, const std::string& name) {
    {
        auto db = zustand.db();
        try {
            // The database lock comes before the connection table's mutex, never the other way round.
            for (const auto& id : zeilen_entfernen(db, konto_id, plugin_id))
                mcp::verbindung_vergessen(id);
        } catch (const SQLite::Exception& e) {
            throw lib::datenbank_fehler(e.what(), e.getErrorCode());
        }
    }
    // The folder is removed after the lock: no other statement waits for the file system.
    if (name_gueltig(name))
        skills::ordner_entfernen(plugins_wurzel(zustand, konto_id), plugin_ordner(zustand, konto_id, name));
}

} // namespace erweiterungen
