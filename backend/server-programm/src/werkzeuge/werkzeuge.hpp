#pragma once
// The agent tool catalogue: the 81 tools an agent can be offered, their parameter schemas, the
// lists written for models, the resolution of combined tools and the short line of a call.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "modelle/modelle.hpp"

namespace werkzeuge {

// Builds a tool's parameter schema anew on every call; the caller owns the value.
using SchemaBauer = nlohmann::json (*)();

// One catalogue entry; all texts are static.
struct WerkzeugEintrag {
    std::string_view name;
    std::string_view beschreibung;
    SchemaBauer schema;
    bool lesend;
};

// A tool as a model is offered it (name, description, built schema, reading flag).
using WerkzeugDefinition = modelle::WerkzeugDefinition;

// The 81 entries in their fixed order, `rueckfrage` first and `team` last. Builds no schema.
std::vector<WerkzeugEintrag> katalog_bauen();
// The entry of exactly this name (byte for byte), or none.
const WerkzeugEintrag* eintrag_finden(std::string_view name);

// The schema builders; each returns a fresh value.
nlohmann::json schema_leer();
nlohmann::json schema_rueckfrage();
nlohmann::json schema_lesen();
nlohmann::json schema_liste();
nlohmann::json schema_glob();
nlohmann::json schema_grep();
nlohmann::json schema_ordner_anlegen();
nlohmann::json schema_schreiben();
nlohmann::json schema_aendern();
nlohmann::json schema_ablauf();
nlohmann::json schema_websuche();
nlohmann::json schema_seiten_lesen();
nlohmann::json schema_seite_lesen();
nlohmann::json schema_bild_erzeugen();
nlohmann::json schema_pc_suchen();
nlohmann::json schema_pc_lesen();
nlohmann::json schema_pc_liste();
nlohmann::json schema_konsole();
nlohmann::json schema_rdp();
nlohmann::json schema_browser_oeffnen();
nlohmann::json schema_browser_klicken();
nlohmann::json schema_browser_tippen();
nlohmann::json schema_browser_foto();
nlohmann::json schema_agent_beauftragen();
nlohmann::json schema_lauf_nachricht();
nlohmann::json schema_lauf_stoppen();
nlohmann::json schema_verlauf_suchen();
nlohmann::json schema_stand();
nlohmann::json schema_helfer_stand();
nlohmann::json schema_buero_docx_erstellen();
nlohmann::json schema_buero_docx_aendern();
nlohmann::json schema_buero_docx_bild();
nlohmann::json schema_buero_docx_tabelle();
nlohmann::json schema_buero_pptx_erstellen();
nlohmann::json schema_buero_pptx_aendern();
nlohmann::json schema_buero_lesen();
nlohmann::json schema_buero_xlsx_schreiben();
nlohmann::json schema_buero_xlsx_zelle();
nlohmann::json schema_buero_xlsx_diagramm();
nlohmann::json schema_buero_xlsx_bild();
nlohmann::json schema_buero_aufraeumen_vorschau();
nlohmann::json schema_lauf();
nlohmann::json schema_team();
nlohmann::json schema_aenderungen_anwenden();
nlohmann::json schema_datei_diff();
nlohmann::json schema_tests_laufen();
nlohmann::json schema_video_auswerten();
nlohmann::json schema_bild_text_lesen();
nlohmann::json schema_kontext_verdichten();
nlohmann::json schema_befehl_status();
nlohmann::json schema_werkzeug_einrichten();
nlohmann::json schema_shell();
nlohmann::json schema_projekt_anlegen();
nlohmann::json schema_helfer_beauftragen();
nlohmann::json schema_lauf_id();
nlohmann::json schema_arbeit_neustarten();
nlohmann::json schema_arbeit_vergeben();
nlohmann::json schema_team_beanspruchen();
nlohmann::json schema_nachricht_an();
nlohmann::json schema_haenge_fest();
nlohmann::json schema_schritt_teilen();
nlohmann::json schema_agent_schreiben();
nlohmann::json schema_word();
nlohmann::json schema_excel();
nlohmann::json schema_buero_pdf();
nlohmann::json schema_praesentation_pdf();
nlohmann::json schema_video_ansehen();
nlohmann::json schema_browser();
nlohmann::json schema_browser_steuern();
nlohmann::json schema_bildschirm();
nlohmann::json schema_heimnetz();
nlohmann::json schema_arbeit();
nlohmann::json schema_plan_erweitern();
nlohmann::json schema_neuer_schritt();

// --- Tool lists for models ---

// The entry as a model is offered it; its schema builder runs now.
WerkzeugDefinition definition_bauen(const WerkzeugEintrag& eintrag);
// Whether a catalogue entry is offered for these allowed names: an agent combined tool when one of
// its single tools is named, any other entry when it is named itself and is no such single tool.
bool eintrag_angeboten(const std::vector<std::string>& namen, std::string_view name);
// The definitions of the entries the names allow, in catalogue order.
std::vector<WerkzeugDefinition> werkzeuge_auflisten(const std::vector<std::string>& namen);
// The Main agent's own tools; empty when `ist_main` is false.
std::vector<WerkzeugDefinition> main_werkzeuge(bool ist_main);
nlohmann::json openai_liste_bauen(const std::vector<WerkzeugDefinition>& definitionen);
nlohmann::json anthropic_liste_bauen(const std::vector<WerkzeugDefinition>& definitionen);
nlohmann::json mcp_liste_bauen(const std::vector<WerkzeugDefinition>& definitionen);

// --- Classification ---

// The catalogue's reading flag; false for names outside the catalogue.
bool ist_lesend(std::string_view name);
// Tools that work only from the desktop app on the user's device.
bool ist_geraete_werkzeug(std::string_view name);
// Whether the agent is its account's Main agent; false without an agent and on a failed query.
bool ist_main(db::Datenbank::Sperre& db, const std::optional<std::string>& agent_id);

// --- Combined tools ---

struct AufloesungZiel {
    std::string name;
    nlohmann::json argumente;
};
struct AufloesungAbgelehnt {
    std::string text;
};
// Empty (monostate): no combined tool of this family, the call goes on unchanged.
using Aufloesung = std::variant<std::monostate, AufloesungZiel, AufloesungAbgelehnt>;

// `browser`, `arbeit`, `lauf`, `team` to their single tools.
Aufloesung sammel_aktion_aufloesen(std::string_view name, const nlohmann::json& argumente);
// `word`, `excel`, `praesentation_pdf` to the office single tools.
Aufloesung buero_aktion_aufloesen(std::string_view name, const nlohmann::json& argumente);
// The sixteen single tools offered only through an agent combined tool.
bool ist_sammel_einzelwerkzeug(std::string_view name);

// The outcome of a tool run: its text and whether it failed.
struct Ausfuehrung {
    std::string text;
    bool fehler = false;
};
// Runs a tool by name. No tool has an executor yet, so every name is answered as unknown.
Ausfuehrung werkzeug_ausfuehren(std::string_view name, const nlohmann::json& argumente);

// The one-line summary of a call: the tool name and its most telling argument.
std::string aufruf_kurzfassen(std::string_view name, const nlohmann::json& argumente);

} // namespace werkzeuge

// ---------------------------------------------------------------- worker node
// Tools that run on the Linux worker node over ssh (so far the access and one command).
namespace werkzeuge::node {

struct NodeUmgebung {
    std::string adresse;                        // host name or address of the node
    std::string nutzer;                         // ssh user
    std::optional<std::string> schluessel_pfad; // private key file for ssh -i
    std::string ordner;                         // work folder on the node, without trailing "/"
};

// The node root of the account: `node.wurzel` trimmed and without trailing "/", when it is an
// absolute path other than "/" and `node.konto` names this account; otherwise nothing.
std::optional<std::string> node_wurzel(SQLite::Database& verbindung, const std::string& konto_id);
// The access settings (`node.adresse`, `node.nutzer`, `node.schluessel_pfad`) and the work folder
// "<wurzel>/<unterordner>".
NodeUmgebung node_umgebung(SQLite::Database& verbindung, const std::string& wurzel,
                           const std::string& unterordner);

struct NodeGrenzen {
    std::chrono::milliseconds zeitlimit{60'000};
    size_t ausgabe_max = 1u << 20;
};
// Runs the command text on the node through ssh (an argument vector, no local shell): the
// standard output (index 0) or an error text (index 1).
std::variant<std::string, std::string> node_befehl(const NodeUmgebung& umgebung, const std::string& befehl,
                                                   const NodeGrenzen& grenzen = {});

} // namespace werkzeuge::node
