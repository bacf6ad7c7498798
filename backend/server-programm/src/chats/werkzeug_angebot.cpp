// Tool groups, labels and short descriptions for the user, and the tool offer of one message.
#include "chats/werkzeug_angebot.hpp"

#include "agent/agent.hpp"
#include "chats/chats.hpp"
#include "chats/lauf.hpp"
#include "chats/zeichen.hpp"
#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"
#include "zugang/zugang.hpp"

#include <algorithm>
#include <array>

namespace chats {

namespace {

struct Kurz {
    std::string_view name;
    std::string_view deutsch;
    std::string_view englisch;
};

// clang-format off
constexpr std::array<Kurz, 81> KURZ{{
    {"lesen", "Liest den Inhalt einer Datei.", "Reads the content of a file."},
    {"schreiben", "Schreibt eine Datei für dich.", "Writes a file for you."},
    {"ordner_anlegen", "Legt einen neuen Ordner an.", "Creates a new folder."},
    {"werkzeug_suchen", "Sucht ein weiteres passendes Werkzeug.", "Finds another fitting tool."},
    {"werkzeug_nutzen", "Führt ein nachgeladenes Werkzeug aus.", "Runs a tool loaded on demand."},
    {"liste", "Zeigt, was in einem Ordner liegt.", "Shows what is in a folder."},
    {"glob", "Findet Dateien nach ihrem Namen.", "Finds files by their name."},
    {"grep", "Sucht einen Text in deinen Dateien.", "Searches your files for a text."},
    {"aendern", "Ändert eine Stelle in einer Datei.", "Changes one spot in a file."},
    {"websuche", "Sucht im Internet nach Seiten zu einem Thema.", "Searches the internet for pages on a topic."},
    {"seite_lesen", "Liest eine Webseite oder ein PDF aus dem Netz.", "Reads a web page or an online PDF."},
    {"ablauf", "Erledigt mehrere Schritte auf einmal.", "Does several steps in one go."},
    {"rueckfrage", "Stellt dir eine Frage, bevor es weitergeht.", "Asks you a question before going on."},
    {"buero_lesen", "Liest Word-, Excel-, PowerPoint- oder PDF-Dateien.", "Reads Word, Excel, PowerPoint or PDF files."},
    {"buero_docx_erstellen", "Erstellt ein Word-Dokument für dich.", "Creates a Word document for you."},
    {"buero_docx_aendern", "Ändert ein Word-Dokument, ohne das Format zu verlieren.", "Edits a Word document without losing its format."},
    {"buero_xlsx_schreiben", "Erstellt eine Excel-Tabelle.", "Creates an Excel spreadsheet."},
    {"buero_xlsx_zelle", "Ändert eine Zelle in einer Excel-Tabelle.", "Changes one cell of an Excel spreadsheet."},
    {"buero_docx_bild", "Fügt ein Bild in ein Word-Dokument ein.", "Inserts a picture into a Word document."},
    {"buero_docx_tabelle", "Fügt eine Tabelle in ein Word-Dokument ein.", "Inserts a table into a Word document."},
    {"buero_xlsx_diagramm", "Legt ein Diagramm in eine Excel-Tabelle.", "Adds a chart to an Excel spreadsheet."},
    {"buero_xlsx_bild", "Legt ein Bild in eine Excel-Tabelle.", "Adds a picture to an Excel spreadsheet."},
    {"buero_pptx_erstellen", "Erstellt eine PowerPoint-Präsentation.", "Creates a PowerPoint presentation."},
    {"buero_pptx_aendern", "Ändert eine PowerPoint-Präsentation.", "Edits a PowerPoint presentation."},
    {"buero_pdf", "Erstellt, teilt oder füllt PDF-Dateien.", "Creates, splits or fills PDF files."},
    {"buero_aufraeumen_vorschau", "Zeigt dir vorab, wie ein Ordner aufgeräumt würde.", "Shows you first how a folder would be tidied."},
    {"buero_aufraeumen_ausfuehren", "Räumt einen Ordner nach deiner Freigabe auf.", "Tidies a folder after you approve."},
    {"bild_erzeugen", "Erstellt ein Bild nach deiner Beschreibung.", "Creates a picture from your description."},
    {"browser_steuern", "Steuert deinen eigenen Browser.", "Controls your own browser."},
    {"pc_suchen", "Sucht Dateien auf deinem PC.", "Searches files on your PC."},
    {"pc_lesen", "Liest eine Datei auf deinem PC.", "Reads a file on your PC."},
    {"pc_liste", "Zeigt einen Ordner auf deinem PC.", "Shows a folder on your PC."},
    {"heimnetz", "Prüft Geräte im Heimnetz.", "Checks devices in the home network."},
    {"shell", "Führt einen Befehl im Arbeitsordner aus.", "Runs a command in the work folder."},
    {"werkzeug_einrichten", "Richtet ein fehlendes Programm auf deinem PC ein.", "Installs a missing program on your PC."},
    {"konsole", "Führt einen Befehl sichtbar in einem Terminal für dich aus.", "Runs a command visibly in a terminal for you."},
    {"rdp", "Verbindet sich per Fernzugriff mit einem Rechner.", "Connects to a computer by remote desktop."},
    {"bildschirm", "Bedient deinen Bildschirm nach deiner Freigabe.", "Operates your screen after you approve."},
    {"browser_oeffnen", "Öffnet eine Webseite im Browser-Fenster.", "Opens a web page in the browser window."},
    {"browser_lesen", "Liest die Seite im Browser-Fenster.", "Reads the page in the browser window."},
    {"browser_klicken", "Klickt auf etwas im Browser-Fenster.", "Clicks something in the browser window."},
    {"browser_tippen", "Tippt Text in ein Feld im Browser-Fenster.", "Types text into a field in the browser window."},
    {"browser_foto", "Macht ein Bildschirmfoto des Browser-Fensters.", "Takes a screenshot of the browser window."},
    {"helfer_beauftragen", "Gibt einem Helfer einen Teilauftrag.", "Gives a helper a part of the job."},
    {"helfer_stand", "Zeigt, wie weit ein Helfer ist.", "Shows how far a helper has got."},
    {"plan_erweitern", "Fügt einem Plan neue Schritte hinzu.", "Adds new steps to a plan."},
    {"agent_schreiben", "Schreibt einem anderen Agenten eine Nachricht.", "Sends another agent a message."},
    {"arbeit_vergeben", "Verteilt eine Arbeit an das Team.", "Hands a piece of work to the team."},
    {"arbeit_stand", "Zeigt den Stand einer Arbeit.", "Shows the status of a piece of work."},
    {"arbeit_neustarten", "Startet eine Arbeit neu.", "Restarts a piece of work."},
    {"arbeit_stoppen", "Hält eine Arbeit sofort an.", "Stops a piece of work at once."},
    {"projekt_anlegen", "Legt ein neues Projekt für dich an.", "Creates a new project for you."},
    {"abos_stand", "Zeigt, welche Abos gerade rechnen.", "Shows which plans are paying now."},
    {"nachricht_an", "Schickt einem anderen Helfer eine kurze Nachricht.", "Sends another helper a short message."},
    {"schritt_teilen", "Teilt einen Schritt in zwei.", "Splits a step in two."},
    {"team_beanspruchen", "Nimmt Dateien für dich in Arbeit.", "Claims files for you."},
    {"team_stand", "Zeigt, wer im Team woran arbeitet.", "Shows who in the team works on what."},
    {"haenge_fest", "Meldet, dass ein Schritt nicht weitergeht.", "Reports that a step is stuck."},
    {"neuer_schritt", "Legt eine neue Teilaufgabe an.", "Adds a new sub-task."},
    {"word", "Erstellt, liest und ändert Word-Dokumente.", "Creates, reads and edits Word documents."},
    {"excel", "Erstellt, liest und ändert Excel-Tabellen.", "Creates, reads and edits Excel spreadsheets."},
    {"praesentation_pdf", "Erstellt Präsentationen und bearbeitet PDF-Dateien.", "Creates presentations and edits PDF files."},
    {"browser", "Öffnet, liest und bedient Webseiten für dich.", "Opens, reads and operates web pages for you."},
    {"arbeit", "Verteilt Arbeit an das Team und zeigt ihren Stand.", "Hands work to the team and shows its status."},
    {"lauf", "Schreibt laufenden Aufgaben oder hält sie an.", "Messages running tasks or stops them."},
    {"stand", "Zeigt den Stand eines Projekts.", "Shows the status of a project."},
    {"stand_alle", "Zeigt den ganzen Stand auf einen Blick.", "Shows the whole status at a glance."},
    {"seiten_lesen", "Sucht im Internet und liest die besten Treffer.", "Searches the internet and reads the best hits."},
    {"aenderungen_anwenden", "Ändert mehrere Stellen in Dateien auf einmal.", "Changes several spots in files at once."},
    {"befehl_status", "Zeigt, wie weit ein Befehl im Hintergrund ist.", "Shows how far a background command has got."},
    {"tests_laufen", "Lässt die Tests eines Projekts laufen.", "Runs the tests of a project."},
    {"datei_diff", "Zeigt, was sich in den Dateien geändert hat.", "Shows what changed in the files."},
    {"video_auswerten", "Macht aus einem Video Text und Standbilder.", "Turns a video into text and stills."},
    {"video_ansehen", "Das lokale Qwen sieht ein Video oder VOD in Abschnitten von 20 bis 30 s an, mit Zeitmarken und Zusammenfassung.", "The local Qwen watches a video or VOD in 20 to 30 second sections, with timestamps and a summary."},
    {"bild_text_lesen", "Liest Text aus Bildern, Screenshots oder PDF-Seiten (OCR).", "Reads text from images, screenshots or PDF pages (OCR)."},
    {"kontext_stand", "Zeigt, wie voll der Gesprächsspeicher gerade ist.", "Shows how full the conversation memory is now."},
    {"kontext_verdichten", "Fasst das bisherige Gespräch kürzer zusammen.", "Condenses the conversation so far."},
    {"agent_beauftragen", "Gibt einem Projekt-Agenten einen Auftrag.", "Gives a project agent a task."},
    {"agenten_stand", "Zeigt, woran die Agenten gerade arbeiten.", "Shows what the agents are working on."},
    {"verlauf_suchen", "Sucht in deinem bisherigen Chat-Verlauf.", "Searches your chat history."},
    {"team", "Nimmt Dateien für dich in Arbeit oder zeigt den Stand im Team.", "Claims files for you or shows the team status."},
}};
// clang-format on

const agent::WerkzeugAlias* alias_finden(std::string_view name) {
    for (const auto& a : agent::werkzeug_aliase())
        if (a.name == name)
            return &a;
    return nullptr;
}

bool englisch(std::string_view sprache) {
    return sprache == "en";
}

bool enthaelt(std::string_view text, std::string_view teil) {
    return text.find(teil) != std::string_view::npos;
}

template <size_t N> bool enthaelt_eines(std::string_view text, const std::array<std::string_view, N>& teile) {
    for (auto t : teile)
        if (enthaelt(text, t))
            return true;
    return false;
}

template <typename T, typename Pred> void behalten(std::vector<T>& liste, Pred behalten) {
    std::erase_if(liste, [&](const T& x) { return !behalten(x); });
}

std::vector<std::string_view> woerter(std::string_view text) {
    std::vector<std::string_view> aus;
    size_t i = 0, anfang = std::string_view::npos;
    while (i < text.size()) {
        auto [c, n] = zeichen_lesen(text.substr(i));
        if (buchstabe_oder_ziffer(c)) {
            if (anfang == std::string_view::npos)
                anfang = i;
        } else if (anfang != std::string_view::npos) {
            aus.push_back(text.substr(anfang, i - anfang));
            anfang = std::string_view::npos;
        }
        i += n;
    }
    if (anfang != std::string_view::npos)
        aus.push_back(text.substr(anfang));
    return aus;
}

constexpr std::array<std::string_view, 27> BILD_WOERTER{
    "bild",     "foto",     "logo",         "image",         "photo",          "fotos",   "logos",
    "bilder",   "images",   "photos",       "grafik",        "picture",        "graphic", "pictures",
    "grafiken", "graphics", "illustration", "illustrations", "illustrationen", "male",    "malen",
    "zeichne",  "zeichnen", "draw",         "drawing",       "drawings",       "artwork"};

constexpr std::array<std::string_view, 7> MAIN_NUR{"abos_stand",       "stand_alle",     "lauf_stoppen",
                                                   "agenten_stand",    "verlauf_suchen", "lauf_nachricht",
                                                   "agent_beauftragen"};

bool ist_text_liste(const nlohmann::json& lauf) {
    return lauf.is_object() && lauf.contains("werkzeuge") && lauf["werkzeuge"].is_array();
}

void anhaengen_ohne_doppel(std::vector<WerkzeugDefinition>& liste, std::vector<WerkzeugDefinition> neu) {
    for (auto& d : neu)
        if (std::none_of(liste.begin(), liste.end(), [&](const auto& w) { return w.name == d.name; }))
            liste.push_back(std::move(d));
}

} // namespace

// ------------------------------------------------------------------ groups and labels

bool werkzeug_gruppe_passt(std::string_view gruppe, std::string_view name) {
    const auto aufgeloest = agent::werkzeug_name_aufloesen(name);
    const auto* a = alias_finden(aufgeloest);
    return gruppe == (a ? a->gruppe : std::string_view("sonst"));
}

std::string gruppe_bezeichnung(std::string_view gruppe, std::string_view sprache) {
    for (const auto& g : agent::werkzeug_gruppen())
        if (g.schluessel == gruppe)
            return std::string(englisch(sprache) ? g.englisch : g.deutsch);
    return std::string(gruppe);
}

std::string werkzeug_kurzbeschreibung(std::string_view name, std::string_view beschreibung,
                                      std::string_view sprache) {
    for (const auto& k : KURZ)
        if (k.name == name)
            return std::string(englisch(sprache) ? k.englisch : k.deutsch);
    auto ende = beschreibung.find_first_of(".(");
    return lib::zeichen_anfang(lib::trimmen_unicode(beschreibung.substr(0, ende)), 90);
}

std::string werkzeug_bezeichnung(std::string_view name, std::string_view sprache) {
    if (const auto* a = alias_finden(name))
        return std::string(englisch(sprache) ? a->englisch : a->deutsch);
    return std::string(name);
}

nlohmann::json werkzeuge_als_json(const std::vector<WerkzeugDefinition>& definitionen,
                                  std::string_view sprache) {
    auto liste = nlohmann::json::array();
    for (const auto& d : definitionen)
        liste.push_back({{"alt", d.name},
                         {"name", werkzeug_bezeichnung(d.name, sprache)},
                         {"beschreibung", werkzeug_kurzbeschreibung(d.name, d.beschreibung, sprache)}});
    return liste;
}

nlohmann::json
gruppen_als_json(const std::vector<std::pair<std::string, std::vector<WerkzeugDefinition>>>& gruppen,
                 std::string_view sprache) {
    auto liste = nlohmann::json::array();
    for (const auto& [g, definitionen] : gruppen)
        liste.push_back({{"art", g},
                         {"name", gruppe_bezeichnung(g, sprache)},
                         {"werkzeuge", werkzeuge_als_json(definitionen, sprache)}});
    return liste;
}

nlohmann::json werkzeug_gruppen_liste(std::string_view sprache) {
    // Every chat gets the same list: the choice for automatic mode on the node, switch off.
    auto definitionen =
        werkzeuge::werkzeuge_auflisten(agent::werkzeuge_auswaehlen("automatisch", "node", false));
    std::vector<std::pair<std::string, std::vector<WerkzeugDefinition>>> gruppen;
    for (const auto& g : agent::werkzeug_gruppen()) {
        std::vector<WerkzeugDefinition> drin;
        for (const auto& d : definitionen)
            if (werkzeug_gruppe_passt(g.schluessel, d.name))
                drin.push_back(d);
        if (!drin.empty())
            gruppen.emplace_back(std::string(g.schluessel), std::move(drin));
    }
    return {{"gruppen", gruppen_als_json(gruppen, sprache)}};
}

// GET /api/v1/chats/{id}/werkzeuge
http::Antwort chat_werkzeuge(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    auto db = zustand.db();
    chat_laden(db, wer.konto.id, id);
    return http::Antwort::json(werkzeug_gruppen_liste(wer.konto.sprache));
}

// ------------------------------------------------------------------ filters of the send

void main_werkzeuge_entfernen(std::vector<std::string>& namen, bool ist_main) {
    if (ist_main)
        return;
    behalten(namen, [](const std::string& n) {
        return n != "ausrollen" && std::find(MAIN_NUR.begin(), MAIN_NUR.end(), n) == MAIN_NUR.end();
    });
}

void ausrollen_entfernen(std::vector<std::string>& namen) {
    behalten(namen, [](const std::string& n) { return n != "ausrollen"; });
}

void projekt_anlegen_entfernen(std::vector<std::string>& namen) {
    behalten(namen, [](const std::string& n) { return n != "projekt_anlegen"; });
}

void schlanke_werkzeuge(std::vector<WerkzeugDefinition>& definitionen) {
    behalten(definitionen, [](const WerkzeugDefinition& d) {
        return d.name == "shell" || d.name == "ablauf" || d.name == "aendern" || d.name == "schreiben" ||
               d.name == "aenderungen_anwenden";
    });
}

void werkzeuge_nach_liste(std::vector<WerkzeugDefinition>& definitionen, const nlohmann::json& liste) {
    behalten(definitionen, [&](const WerkzeugDefinition& d) {
        if (!liste.is_array())
            return false;
        for (const auto& e : liste)
            if (e.is_string() && e.get_ref<const std::string&>() == d.name)
                return true;
        return false;
    });
}

void stand_werkzeuge_weglassen(std::vector<WerkzeugDefinition>& quelle,
                               std::vector<WerkzeugDefinition>& ziel) {
    for (auto& d : quelle)
        if (d.name != "abos_stand" && d.name != "agenten_stand")
            ziel.push_back(std::move(d));
    quelle.clear();
}

// ------------------------------------------------------------------ offer for one message

void rueckfrage_entfernen(std::vector<std::string>& namen, bool entfernen) {
    if (entfernen)
        behalten(namen, [](const std::string& n) { return n != "rueckfrage"; });
}

bool bild_wunsch(std::string_view text) {
    const std::string klein = lib::klein_unicode(text);
    const auto w = woerter(klein);
    for (size_t i = 0; i < w.size(); ++i) {
        std::string_view x = w[i];
        if (std::find(BILD_WOERTER.begin(), BILD_WOERTER.end(), x) != BILD_WOERTER.end())
            return true;
        if (x.size() >= 5 &&
            (x.ends_with("bild") || x.ends_with("logo") || x.ends_with("foto") || x.starts_with("logo")))
            return true;
        if (x.size() >= 7 && (x.ends_with("bilder") || x.ends_with("grafik")))
            return true;
        if (x == "mal" && i + 1 < w.size()) {
            std::string_view n = w[i + 1];
            if (n == "ein" || n == "eine" || n == "einen" || n == "einem" || n == "mir" || n == "uns")
                return true;
        }
    }
    return false;
}

bool werkzeug_passt(std::string_view text_klein, std::string_view name) {
    if (!name.empty() && enthaelt(text_klein, name))
        return true;
    if (name == "websuche" || name == "seite_lesen" || name == "seiten_lesen")
        return enthaelt_eines(text_klein,
                              std::array<std::string_view, 8>{"such", "recherch", "web", "internet", "http",
                                                              "online", "seite lesen", "doku"});
    if (name.size() >= 8 && name.starts_with("browser_"))
        return enthaelt_eines(text_klein,
                              std::array<std::string_view, 6>{"browser", "klick", "webseite", "screenshot",
                                                              "formular", "einloggen"});
    if (name == "pc_suchen" || name == "pc_lesen" || name == "pc_liste")
        return enthaelt_eines(text_klein,
                              std::array<std::string_view, 10>{"pc", "rechner", "desktop", "schreibtisch",
                                                               "festplatte", "laufwerk", "downloads",
                                                               "dokumente", "meine dateien", "datei auf"});
    if (name.starts_with("buero_"))
        return enthaelt_eines(text_klein, std::array<std::string_view, 12>{
                                              "excel", "xlsx", "word", "docx", "pptx", "powerpoint", "folie",
                                              "pdf", "tabelle", "dokument", "aufräum", "aufraeum"});
    if (name == "bild_erzeugen")
        return bild_wunsch(text_klein);
    return true;
}

std::vector<std::string> werkzeuge_nach_stichworten(const std::vector<std::string>& namen,
                                                    std::string_view text) {
    const std::string klein = lib::klein_unicode(text);
    std::vector<std::string> aus;
    for (const auto& n : namen)
        if (werkzeug_passt(klein, n))
            aus.push_back(n);
    return aus;
}

bool engine_werkzeug_passt(std::string_view name, std::string_view text) {
    if (!name.starts_with("engine_"))
        return true;
    const std::string klein = lib::klein_unicode(text);
    return enthaelt(klein, name) ||
           enthaelt_eines(klein, std::array<std::string_view, 8>{"engine", "gpu", "grafikkart", "karten",
                                                                 "vram", "cpu", "modell lad", "qwen"});
}

std::vector<WerkzeugDefinition> nachlade_werkzeuge(std::string_view sprache) {
    const bool en = englisch(sprache);
    WerkzeugDefinition suchen;
    suchen.name = "werkzeug_suchen";
    suchen.beschreibung = en ? "Lists further tools with parameters. Optional `frage` filters."
                             : "Zeigt weitere Werkzeuge mit Parametern. Optional `frage` filtert.";
    suchen.parameter = nlohmann::json{{"type", "object"}, {"properties", {{"frage", {{"type", "string"}}}}}};
    suchen.lesend = true;
    WerkzeugDefinition nutzen;
    nutzen.name = "werkzeug_nutzen";
    nutzen.beschreibung = en ? "Runs a tool from werkzeug_suchen: name + args."
                             : "Führt ein Werkzeug aus werkzeug_suchen aus: name + args.";
    nutzen.parameter =
        nlohmann::json{{"type", "object"},
                       {"properties", {{"name", {{"type", "string"}}}, {"args", {{"type", "object"}}}}},
                       {"required", {"name"}}};
    nutzen.lesend = false;
    return {std::move(suchen), std::move(nutzen)};
}

std::vector<WerkzeugDefinition> werkzeuge_bezeichnen(std::vector<WerkzeugDefinition> definitionen,
                                                     std::string_view sprache) {
    for (auto& d : definitionen)
        d.name = werkzeug_bezeichnung(d.name, sprache);
    return definitionen;
}

Angebot werkzeug_angebot(const AngebotEingaben& e) {
    Angebot angebot;
    const bool mit_rolle = lauf_text(e.lauf, "rolle").has_value();
    const bool ohne_auswahl = !e.hat_agent && !mit_rolle;
    const bool manager = e.agent_art == "manager";

    auto namen = e.kandidaten;
    rueckfrage_entfernen(namen, e.hat_agent || mit_rolle);
    main_werkzeuge_entfernen(namen, e.ist_main);
    if (!e.ist_main)
        projekt_anlegen_entfernen(namen);
    if (!e.ist_owner)
        ausrollen_entfernen(namen);

    // What the agent gets beyond the catalogue's choice.
    std::vector<std::string> zusatz;
    if (e.hat_agent && !manager)
        zusatz.emplace_back("agent_schreiben");
    if (e.oberster_staff_manager) {
        zusatz.emplace_back("zugriff_freigeben");
        zusatz.emplace_back("zugriff_entziehen");
    }

    if (e.nachlade_variante) {
        auto alle = namen;
        alle.insert(alle.end(), zusatz.begin(), zusatz.end());
        angebot.nachladbar = werkzeuge::werkzeuge_auflisten(alle);
        angebot.geladen = werkzeuge::werkzeuge_auflisten({"lesen"});
        anhaengen_ohne_doppel(angebot.geladen, nachlade_werkzeuge(e.sprache));
        if (manager)
            anhaengen_ohne_doppel(angebot.geladen,
                                  werkzeuge::werkzeuge_auflisten({"helfer_beauftragen", "plan_erweitern"}));
        anhaengen_ohne_doppel(angebot.geladen, werkzeuge::main_werkzeuge(e.ist_main));
    } else {
        auto gewaehlt = ohne_auswahl ? namen : werkzeuge_nach_stichworten(namen, e.text);
        if (!ohne_auswahl)
            gewaehlt.insert(gewaehlt.end(), zusatz.begin(), zusatz.end());
        angebot.geladen = werkzeuge::werkzeuge_auflisten(gewaehlt);
        if (!ohne_auswahl)
            anhaengen_ohne_doppel(angebot.geladen, werkzeuge::main_werkzeuge(e.ist_main));
    }

    if (ist_text_liste(e.lauf))
        werkzeuge_nach_liste(angebot.geladen, e.lauf["werkzeuge"]);
    if (e.schlank) {
        angebot.nachladbar = angebot.geladen;
        schlanke_werkzeuge(angebot.geladen);
        anhaengen_ohne_doppel(angebot.geladen, nachlade_werkzeuge(e.sprache));
    }
    return angebot;
}

} // namespace chats
