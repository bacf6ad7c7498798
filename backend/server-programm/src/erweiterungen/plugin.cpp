// A plugin's parts for one account: its files and skills in the plugin folder, its hooks and agent
// types as rows, its MCP servers through the registry, each tested once it is stored.
#include <fstream>

#include <fmt/format.h>

#include "agent/agent.hpp"
#include "erweiterungen/erweiterungen.hpp"
#include "lib/lib.hpp"
#include "mcp/mcp.hpp"

namespace erweiterungen {

namespace {

namespace fs = std::filesystem;

// The relative path joined to the root (backslashes read as "/", leading slashes dropped, "." and
// ".." folded), or the reason why it would leave the root.
std::variant<fs::path, std::string> pfad_unter_wurzel(const fs::path& wurzel, const std::string& relativ) {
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
                return fmt::format("Pfad „{}“ liegt außerhalb des Ordners.", relativ);
        } else {
            teil += c;
        }
    }
    if (!abschliessen())
        return fmt::format("Pfad „{}“ liegt außerhalb des Ordners.", relativ);
    fs::path p = wurzel;
    for (const auto& t : teile)
        p /= t;
    return p;
}

std::optional<std::string> datei_schreiben(const fs::path& ziel, const std::string& inhalt) {
    std::ofstream aus(ziel, std::ios::binary | std::ios::trunc);
    if (!aus)
        return fmt::format("{}: {}", ziel.filename().string(), std::strerror(errno));
    aus << inhalt;
    aus.close();
    if (!aus)
        return fmt::format("{}: Schreiben fehlgeschlagen", ziel.filename().string());
    return std::nullopt;
}

bool typ_gueltig(const PTyp& t) {
    static const std::vector<std::string> anbieter = {"claude",     "openai", "xai",        "gemini",
                                                      "openrouter", "engine", "duvavazudi", "lokal"};
    if (std::find(anbieter.begin(), anbieter.end(), t.anbieter) == anbieter.end())
        return false;
    if (t.name.empty() || t.name.size() > 60)
        return false;
    for (char c : t.name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}

} // namespace

fs::path plugin_ordner(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                       const std::string& name) {
    return agent::arbeitsordner_wurzel(zustand.konfig(), std::nullopt) / konto_id / ".zelta" / "plugins" /
           name;
}

std::optional<std::string> skill_anlegen(const fs::path& ordner, const std::string& name,
                                         const std::string& beschreibung, const std::string& anleitung,
                                         const std::map<std::string, std::string>& dateien) {
    fs::path skill = ordner / name;
    std::error_code f;
    fs::create_directories(skill, f);
    if (f)
        return f.message();
    if (auto fehler = datei_schreiben(skill / "SKILL.md", skills::skill_md(name, beschreibung, anleitung)))
        return fehler;
    for (const auto& [pfad, inhalt] : dateien) {
        auto ziel = pfad_unter_wurzel(skill, pfad);
        if (auto* text = std::get_if<std::string>(&ziel))
            return *text;
        const fs::path& p = std::get<fs::path>(ziel);
        if (p.filename() == "SKILL.md")
            continue;
        fs::create_directories(p.parent_path(), f);
        if (auto fehler = datei_schreiben(p, inhalt))
            return fehler;
    }
    return std::nullopt;
}

void plugin_einspielen(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                       const std::string& plugin_id, const Plugin& plugin) {
    const fs::path ordner = plugin_ordner(zustand, konto_id, plugin.name);
    std::error_code f;
    fs::remove_all(ordner, f);
    f.clear();
    fs::create_directories(ordner, f);
    if (f)
        throw lib::fehler_ungueltig("plugin_datei", f.message());
    for (const auto& [pfad, inhalt] : plugin.dateien) {
        auto ziel = pfad_unter_wurzel(ordner, pfad);
        if (auto* text = std::get_if<std::string>(&ziel))
            throw lib::fehler_ungueltig("plugin_datei", *text);
        const fs::path& p = std::get<fs::path>(ziel);
        fs::create_directories(p.parent_path(), f);
        if (auto fehler = datei_schreiben(p, inhalt))
            throw lib::fehler_ungueltig("plugin_datei", *fehler);
    }
    for (const auto& s : plugin.skills)
        if (auto fehler = skill_anlegen(ordner / "skills", s.name, s.beschreibung, s.anleitung, s.dateien))
            throw lib::fehler_ungueltig("plugin_datei", *fehler);

    std::vector<std::string> server;
    {
        auto db = zustand.db();
        const std::string zeit = lib::jetzt_text();
        try {
            for (const auto& h : plugin.hooks) {
                auto& s = db.sql(
                    "INSERT INTO hooks(id, konto_id, ereignis, muster, befehl, an, erstellt_at, plugin_id) "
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
                        "plugin_format",
                        fmt::format("Agenten-Typ „{}“: Name oder Anbieter ungültig.", t.name));
                auto& e =
                    db.sql("SELECT EXISTS(SELECT 1 FROM agenten_typen WHERE konto_id=?1 AND name=?2 AND "
                           "projekt_id IS NULL)");
                e.bind(1, konto_id);
                e.bind(2, t.name);
                e.executeStep();
                bool belegt = e.getColumn(0).getInt() != 0;
                e.reset();
                if (belegt)
                    throw lib::Fehler(409, "name_vergeben",
                                      fmt::format("Agenten-Typ „{}“ gibt es schon.", t.name));
                auto& s = db.sql(
                    "INSERT INTO agenten_typen(id, konto_id, projekt_id, name, beschreibung, system_text, "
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
        } catch (const SQLite::Exception& e) {
            throw lib::datenbank_fehler(e.what(), e.getErrorCode());
        }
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
    }
    for (const auto& id : server)
        mcp::server_pruefen(zustand, konto_id, id);
}

void plugin_teile_entfernen(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                            const std::string& plugin_id) {
    auto db = zustand.db();
    try {
        auto& s = db.sql("SELECT id FROM mcp_server WHERE konto_id=?1 AND plugin_id=?2");
        s.bind(1, konto_id);
        s.bind(2, plugin_id);
        while (s.executeStep())
            mcp::verbindung_vergessen(s.getColumn(0).getString());
        s.reset();
        for (const char* sql : {"DELETE FROM hooks WHERE konto_id=?1 AND plugin_id=?2",
                                "DELETE FROM agenten_typen WHERE konto_id=?1 AND plugin_id=?2",
                                "DELETE FROM mcp_server WHERE konto_id=?1 AND plugin_id=?2"}) {
            auto& d = db.sql(sql);
            d.bind(1, konto_id);
            d.bind(2, plugin_id);
            d.exec();
        }
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
}

} // namespace erweiterungen
