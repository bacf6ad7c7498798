// Tool lists for models and the classification of tools and agents.
#include <algorithm>
#include <array>

#include "modelle/modelle.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace werkzeuge {

using json = nlohmann::json;

namespace {

// The agent combined tools and the single tools each stands for; the single tools are offered to
// models only through their combined tool.
struct Sammelgruppe {
    std::string_view name;
    std::array<std::string_view, 8> einzeln;
};
constexpr std::array<Sammelgruppe, 4> SAMMELGRUPPEN{{
    {"browser",
     {"browser_oeffnen", "browser_lesen", "browser_klicken", "browser_tippen", "browser_foto",
      "browser_steuern", "browser_login_abfragen", "browser_code_abfragen"}},
    {"arbeit", {"arbeit_vergeben", "arbeit_stand", "arbeit_neustarten", "arbeit_stoppen"}},
    {"lauf", {"lauf_nachricht", "lauf_stoppen"}},
    {"team", {"team_beanspruchen", "team_stand"}},
}};

bool genannt(const std::vector<std::string>& namen, std::string_view name) {
    return std::find(namen.begin(), namen.end(), name) != namen.end();
}

} // namespace

bool ist_sammel_einzelwerkzeug(std::string_view name) {
    if (name.empty())
        return false;
    for (const auto& g : SAMMELGRUPPEN)
        for (auto e : g.einzeln)
            if (e == name)
                return true;
    return false;
}

WerkzeugDefinition definition_bauen(const WerkzeugEintrag& eintrag) {
    return {std::string(eintrag.name), std::string(eintrag.beschreibung), eintrag.schema(), eintrag.lesend};
}

bool eintrag_angeboten(const std::vector<std::string>& namen, std::string_view name) {
    for (const auto& g : SAMMELGRUPPEN) {
        if (g.name != name)
            continue;
        for (auto e : g.einzeln)
            if (!e.empty() && genannt(namen, e))
                return true;
        return false;
    }
    return genannt(namen, name) && !ist_sammel_einzelwerkzeug(name);
}

namespace {

// The definitions of the whole catalogue, built once: the schemas are fixed for the life of the
// process, and building them for every send cost more than the rest of the offer.
const std::vector<WerkzeugDefinition>& alle_definitionen() {
    static const std::vector<WerkzeugDefinition> alle = [] {
        std::vector<WerkzeugDefinition> liste;
        for (const auto& e : katalog_bauen())
            liste.push_back(definition_bauen(e));
        return liste;
    }();
    return alle;
}

} // namespace

std::vector<WerkzeugDefinition> werkzeuge_auflisten(const std::vector<std::string>& namen) {
    std::vector<WerkzeugDefinition> liste;
    for (const auto& d : alle_definitionen())
        if (eintrag_angeboten(namen, d.name))
            liste.push_back(d);
    return liste;
}

std::vector<WerkzeugDefinition> main_werkzeuge(bool ist_main) {
    if (!ist_main)
        return {};
    return werkzeuge_auflisten({"agent_beauftragen", "lauf_stoppen", "agenten_stand", "abos_stand",
                                "stand_alle", "verlauf_suchen", "lauf_nachricht"});
}

json openai_liste_bauen(const std::vector<WerkzeugDefinition>& definitionen) {
    return modelle::openai::werkzeug_liste(definitionen);
}

json anthropic_liste_bauen(const std::vector<WerkzeugDefinition>& definitionen) {
    return modelle::anthropic::werkzeug_liste(definitionen);
}

json mcp_liste_bauen(const std::vector<WerkzeugDefinition>& definitionen) {
    json liste = json::array();
    for (const auto& d : definitionen)
        liste.push_back({{"name", d.name},
                         {"description", d.beschreibung},
                         {"inputSchema", *d.parameter},
                         {"annotations", {{"readOnlyHint", ist_lesend(d.name)}}}});
    return liste;
}

bool ist_lesend(std::string_view name) {
    const auto* e = eintrag_finden(name);
    return e && e->lesend;
}

bool ist_geraete_werkzeug(std::string_view name) {
    return name == "rdp" || name == "shell" || name == "konsole" || name == "bildschirm" ||
           name == "werkzeug_einrichten" || name.starts_with("browser_");
}

bool ist_main(db::Datenbank::Sperre& db, const std::optional<std::string>& agent_id) {
    if (!agent_id)
        return false;
    try {
        auto& s =
            db.sql("SELECT a.id FROM agenten a JOIN konten k ON k.id=a.konto_id "
                   "WHERE a.konto_id=(SELECT konto_id FROM agenten WHERE id=?1) AND a.art='manager' "
                   "AND COALESCE(a.eltern_id,'')='' AND k.id IS NOT NULL "
                   "ORDER BY (a.name='Main' AND a.projekt_id IS NULL) DESC, a.erstellt_at, a.rowid LIMIT 1");
        s.bind(1, *agent_id);
        bool main = s.executeStep() && s.getColumn(0).getString() == *agent_id;
        s.reset();
        return main;
    } catch (const std::exception&) {
    }
    // A schema without the account join still names a Main agent by its fixed name; any failure
    // here answers false, so no agent gains Main's tools by a broken query.
    try {
        auto& s = db.sql(
            "SELECT 1 FROM agenten WHERE id=?1 AND art='manager' AND name='Main' AND projekt_id IS NULL");
        s.bind(1, *agent_id);
        bool main = s.executeStep();
        s.reset();
        return main;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace werkzeuge
