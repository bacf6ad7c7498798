// The extension context of a chat message: the tools of the account's MCP servers and connected
// services, the built-in extension tools (memory, chat search, engine, publication, plans, skills) in their
// fixed order, and the prompt text naming the plans and skills.
#include <fmt/format.h>

#include "engine/engine.hpp"
#include "erweiterungen/erweiterungen.hpp"
#include "konnektoren/konnektoren.hpp"
#include "mcp/mcp.hpp"
#include "plaene/plaene.hpp"
#include "zugang/zugang.hpp"

namespace erweiterungen {

namespace {

using nlohmann::json;

// {"type": "object", "properties": …} with "required" when any are named.
json schema(json eigenschaften, std::vector<std::string> pflicht) {
    json s{{"type", "object"}, {"properties", std::move(eigenschaften)}};
    if (!pflicht.empty())
        s["required"] = std::move(pflicht);
    return s;
}

const json TEXT = {{"type", "string"}};
const json FLAG = {{"type", "boolean"}};

struct Eingebaut {
    const char* name;
    const char* de;
    const char* en;
    bool lesend;
    Herkunft herkunft;
    json (*schema)();
};

const Eingebaut MERKEN{
    "merken",
    "Merkt sich einen dauerhaften Fakt zum Nutzer oder zu diesem Projekt für spätere Chats (kurz, ein Fakt; "
    "projekt: true = nur dieses Projekt). Nie Geheimnisse (Passwörter, Schlüssel) – die werden abgelehnt.",
    "Remembers a lasting fact about the user or this project for later chats (short, one fact; projekt: true "
    "= only this project). Never secrets (passwords, keys) – they are refused.",
    // It writes the memory store: a writing tool marked as reading would run in plan mode.
    false, Herkunft::gedaechtnis, [] {
        return schema({{"text", TEXT}, {"projekt", FLAG}}, {"text"});
    }};
const Eingebaut VERGESSEN{
    "vergessen",
    "Löscht einen gemerkten Fakt (id aus der Gedächtnis-Liste), z. B. wenn er falsch ist oder der Nutzer es "
    "will.",
    "Deletes a remembered fact (id from the memory list), e.g. when it is wrong or the user asks.",
    false,
    Herkunft::gedaechtnis,
    [] {
        return schema({{"id", TEXT}}, {"id"});
    }};
const Eingebaut CHATS_SUCHEN{"chats_suchen",
                             "Durchsucht die eigenen früheren Chats nach einem Wort (andere Wortform zählt). "
                             "Liefert Chat-Titel, Rolle "
                             "und einen kurzen Auszug.",
                             "Searches the own earlier chats for a word (other word forms count). Returns "
                             "chat title, role and a short "
                             "excerpt.",
                             true,
                             Herkunft::gedaechtnis,
                             [] {
                                 return schema({{"suche", TEXT}}, {"suche"});
                             }};
const Eingebaut ENGINE_STAND{
    "engine_stand",
    "Liest die ZELTA Engine und den verbundenen PC: Grafikkarten (Speicher belegt), geladenes Modell, "
    "CPU-Temperatur/Last. was: alles|karten|cpu. Für Fragen wie „Wie voll sind die Karten?“, „Wie warm ist "
    "die CPU?“.",
    "Reads the ZELTA Engine and the connected PC: graphics cards (memory used), loaded model, CPU "
    "temperature/load. was: alles|karten|cpu. Use for questions like “how full are the cards?”, “how warm is "
    "the CPU?”.",
    true,
    Herkunft::engine,
    [] {
        return schema({{"was", {{"type", "string"}, {"enum", {"alle", "karten", "cpu"}}}}}, {});
    }};
const Eingebaut ENGINE_STEUERN{
    "engine_steuern",
    "Lädt oder entlädt das Modell der ZELTA Engine (aktion: laden|entladen, optional modell). Fragt immer "
    "erst "
    "den Owner. Nie Bus 3 (Spielkarte).",
    "Loads or unloads the model of the ZELTA Engine (aktion: laden|entladen, optional modell). Always asks "
    "the "
    "owner first. Never bus 3 (gaming card).",
    false,
    Herkunft::engine,
    [] {
        return schema({{"aktion", {{"type", "string"}, {"enum", {"laden", "entladen"}}}}, {"modell", TEXT}},
                      {"aktion"});
    }};
const Eingebaut VEROEFFENTLICHEN{
    "artefakt_veroeffentlichen",
    "Veröffentlicht eine Datei aus dem Arbeitsordner als Ergebnis dieses Projekts: .html wird eine private "
    "Seite auf af.<host>, jede andere Datei (docx, xlsx, pdf, png …) ein Download. Gleicher Name noch einmal "
    "= "
    "neue Fassung. pfad Pflicht, titel und name freiwillig.",
    "Publishes a file from the working folder as a result of this project: .html becomes a private page on "
    "af.<host>, any other file (docx, xlsx, pdf, png …) a download. Same name again = new version. pfad "
    "required, titel and name optional.",
    false,
    Herkunft::artefakt,
    [] {
        return schema({{"pfad", TEXT}, {"titel", TEXT}, {"name", TEXT}}, {"pfad"});
    }};
const Eingebaut LIVE_STELLEN{
    "artefakt_live_stellen",
    "Stellt eine deiner eigenen Seiten höchstens 7 Tage als eingefrorene Fassung öffentlich auf die "
    "Demo-Adresse (für jeden mit dem Link, ohne Anmeldung); danach nimmt das OS sie von selbst herunter. Nur "
    "wenn der Nutzer es im Chat ausdrücklich verlangt, nie aus eigenem Antrieb; der Nutzer bestätigt noch "
    "einmal. name = Name der Seite, tage 1 bis 7 (Vorgabe 7), fassung freiwillig (Vorgabe die neueste).",
    "Puts one of your own pages public at the demo address for at most 7 days as a frozen version (for "
    "anyone with the link, without login); afterwards the OS takes it down by itself. Only when the user "
    "explicitly asks for it in the chat, never on your own initiative; the user confirms once more. name = "
    "the page's name, tage 1 to 7 (default 7), fassung optional (default the newest).",
    false,
    Herkunft::demo,
    [] {
        return schema({{"name", TEXT},
                       {"tage", {{"type", "integer"}, {"minimum", 1}, {"maximum", 7}}},
                       {"fassung", {{"type", "integer"}}}},
                      {"name"});
    }};
const Eingebaut HERUNTERNEHMEN{
    "artefakt_herunternehmen",
    "Nimmt eine deiner öffentlichen Seiten sofort herunter; die Seite bleibt privat im OS. name = Name der "
    "Seite.",
    "Takes one of your public pages down at once; the page stays private in the OS. name = the page's name.",
    false,
    Herkunft::demo,
    [] {
        return schema({{"name", TEXT}}, {"name"});
    }};
const Eingebaut PLAN_LESEN{
    "plan_lesen",
    "Liest einen Plan: jeder Schritt als vollständige Bauanleitung (nur_offen: fertige weglassen). Lange "
    "Pläne "
    "kommen seitenweise (seite=2, ...); schritt=s-31 liefert einen einzelnen Schritt voll.",
    "Reads a plan as full build instructions per step (only_open: skip finished steps). Long plans come in "
    "pages (seite=2, ...); schritt=s-31 returns one step in full.",
    true,
    Herkunft::plan,
    [] {
        return schema({{"name", TEXT},
                       {"nur_offen", FLAG},
                       {"schritt", TEXT},
                       {"seite", {{"type", "integer"}, {"minimum", 1}}}},
                      {"name"});
    }};
const Eingebaut PLAN_SETZEN{
    "plan_setzen",
    "Meldet einen Schritt: status offen|laeuft|fertig|blockiert; fertig nur mit beleg (was geprüft, "
    "Ergebnis).",
    "Reports a step: status offen|laeuft|fertig|blockiert; fertig needs beleg (what was checked, result).",
    false,
    Herkunft::plan,
    [] {
        return schema({{"name", TEXT},
                       {"id", TEXT},
                       {"status", {{"type", "string"}, {"enum", {"offen", "laeuft", "fertig", "blockiert"}}}},
                       {"beleg", TEXT}},
                      {"name", "id", "status"});
    }};
const Eingebaut SKILL_LADEN{"skill_laden",
                            "Lädt die ganze Anleitung eines Skills (Name aus der Skill-Liste). Optional "
                            "`datei` lädt eine Zusatz-Datei "
                            "des Skills.",
                            "Loads the full instructions of a skill (name from the skill list). Optional "
                            "`datei` loads an extra file of "
                            "the skill.",
                            true,
                            Herkunft::skill,
                            [] {
                                return schema({{"name", TEXT}, {"datei", TEXT}}, {"name"});
                            }};

ErweiterungsWerkzeug eintrag(const Eingebaut& e, bool en) {
    ErweiterungsWerkzeug w;
    w.definition.name = e.name;
    w.definition.beschreibung = en ? e.en : e.de;
    w.definition.parameter = e.schema();
    w.definition.lesend = e.lesend;
    w.herkunft.art = e.herkunft;
    return w;
}

} // namespace

std::vector<ErweiterungsWerkzeug> konnektor_werkzeuge(SQLite::Database& verbindung,
                                                      const std::string& konto_id) {
    std::vector<ErweiterungsWerkzeug> aus;
    for (const std::string& art : konnektoren::verbundene_arten(verbindung, konto_id))
        for (const werkzeuge::WerkzeugEintrag& e : konnektoren::werkzeuge_katalog(art)) {
            ErweiterungsWerkzeug w;
            w.herkunft.art = Herkunft::konnektor;
            w.definition.name = std::string(e.name);
            w.definition.beschreibung = std::string(e.beschreibung);
            w.definition.parameter = e.schema();
            w.definition.lesend = e.lesend;
            aus.push_back(std::move(w));
        }
    return aus;
}

ChatErweiterungen chat_werkzeuge(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                 const std::optional<std::string>& projekt_id, std::string_view sprache) {
    const bool en = sprache == "en";
    ChatErweiterungen aus;
    auto& liste = aus.werkzeuge;
    // A plugin whose files changed is locked before anything of it is offered: its MCP servers,
    // agent types and skills are gone from this very message's tools.
    plugins_pruefen(zustand, konto_id);
    {
        auto db = zustand.db();
        for (auto& e : mcp::werkzeuge_fuer_chat(db, konto_id, projekt_id)) {
            ErweiterungsWerkzeug w;
            w.definition.name = mcp::werkzeug_name_bauen(e.server_name, e.werkzeug.name);
            w.definition.beschreibung = fmt::format("[MCP {}] {}", e.server_name, e.werkzeug.beschreibung);
            w.definition.parameter = std::move(e.werkzeug.schema);
            // The read-only hint is the outside server's own claim: shown, but never trusted for plan
            // mode or for running calls side by side.
            w.definition.lesend = false;
            w.herkunft = {Herkunft::mcp, std::move(e.server_id), std::move(e.werkzeug.name)};
            liste.push_back(std::move(w));
        }
    }
    {
        auto db = zustand.db();
        for (auto& w : konnektor_werkzeuge(db.verbindung(), konto_id))
            liste.push_back(std::move(w));
    }
    for (const auto* e : {&MERKEN, &VERGESSEN, &CHATS_SUCHEN})
        liste.push_back(eintrag(*e, en));
    std::optional<sitzung::Konto> konto;
    {
        auto db = zustand.db();
        try {
            konto = sitzung::konto_laden(db, konto_id);
        } catch (const std::exception&) {
        }
    }
    if (konto) {
        bool erlaubt = false;
        {
            auto db = zustand.db();
            erlaubt = direkt_modus::engine_erlaubt(db, konto->id, konto->hauptnutzer);
        }
        if (erlaubt)
            liste.push_back(eintrag(ENGINE_STAND, en));
        if (konto->hauptnutzer)
            liste.push_back(eintrag(ENGINE_STEUERN, en));
    }
    liste.push_back(eintrag(VEROEFFENTLICHEN, en));
    if (demo_werkzeug_da()) {
        liste.push_back(eintrag(LIVE_STELLEN, en));
        liste.push_back(eintrag(HERUNTERNEHMEN, en));
    }

    // Plans the account may see; a listing that fails offers no plan tools.
    std::vector<std::string> plaene;
    try {
        plaene = plaene::plaene_auflisten(*zustand.datenbank, konto_id);
    } catch (const std::exception&) {
    }
    if (!plaene.empty()) {
        liste.push_back(eintrag(PLAN_LESEN, en));
        liste.push_back(eintrag(PLAN_SETZEN, en));
        aus.text += fmt::format("\n\n{}: {}",
                                en ? "Plans (plan_lesen / plan_setzen)" : "Pläne (plan_lesen / plan_setzen)",
                                fmt::join(plaene, ", "));
    }

    const auto skills = skills_sammeln(zustand, konto_id, projekt_id, true);
    if (!skills.empty()) {
        liste.push_back(eintrag(SKILL_LADEN, en));
        aus.text += en ? "\n\nSkills (load the instructions with skill_laden when a task fits):"
                       : "\n\nSkills (passt eine Aufgabe, zuerst die Anleitung mit skill_laden laden):";
        bool af = false;
        for (const auto& s : skills) {
            aus.text += fmt::format("\n- {}: {}", s.name, s.beschreibung);
            af = af || s.name == "af";
        }
        if (af)
            aus.text += en ? "\nRULE: before any HTML page/artifact: skill_laden af (English: "
                             "datei=leitfaden-en.md)."
                           : "\nREGEL: vor jeder HTML-Seite/Artefakt: skill_laden af.";
    }
    return aus;
}

std::vector<ErweiterungsWerkzeug> anbieten(std::vector<modelle::WerkzeugDefinition>& angebot,
                                           std::vector<ErweiterungsWerkzeug> neu) {
    std::vector<ErweiterungsWerkzeug> genommen;
    for (auto& w : neu) {
        bool doppelt = std::any_of(angebot.begin(), angebot.end(), [&](const modelle::WerkzeugDefinition& d) {
            return d.name == w.definition.name;
        });
        if (doppelt)
            continue;
        angebot.push_back(w.definition);
        genommen.push_back(std::move(w));
    }
    return genommen;
}

} // namespace erweiterungen
