// The parameter schemas of the catalogue's tools. nlohmann::json keeps object keys in byte order,
// so every schema serialises in the order models are shown, whatever order the keys go in here.
#include <initializer_list>
#include <utility>

#include "werkzeuge/werkzeuge.hpp"

namespace werkzeuge {

using json = nlohmann::json;

namespace {

struct Parameter {
    const char* name;
    json schema;
};

json typ(const char* name) {
    return json{{"type", name}};
}
json mit_beschreibung(json schema, const char* beschreibung) {
    schema["description"] = beschreibung;
    return schema;
}
json text() {
    return typ("string");
}
json text(const char* beschreibung) {
    return mit_beschreibung(text(), beschreibung);
}
json ganz() {
    return typ("integer");
}
json zahl() {
    return typ("number");
}
json wahr() {
    return typ("boolean");
}
json frei() {
    return typ("object");
}
// Any JSON value at all.
json beliebig() {
    return json::object();
}
template <typename Min, typename Max> json bereich(json schema, Min min, Max max) {
    schema["minimum"] = min;
    schema["maximum"] = max;
    return schema;
}
json auswahl(std::initializer_list<const char*> werte) {
    json schema = text();
    schema["enum"] = json::array();
    for (const char* w : werte)
        schema["enum"].push_back(w);
    return schema;
}
json liste(json elemente) {
    json schema = typ("array");
    schema["items"] = std::move(elemente);
    return schema;
}
json objekt(std::initializer_list<Parameter> parameter, std::initializer_list<const char*> pflicht = {}) {
    json schema = {{"type", "object"}, {"properties", json::object()}};
    for (const auto& p : parameter)
        schema["properties"][p.name] = p.schema;
    if (pflicht.size() > 0) {
        schema["required"] = json::array();
        for (const char* n : pflicht)
            schema["required"].push_back(n);
    }
    return schema;
}

} // namespace

json schema_leer() {
    return objekt({});
}

// --- question, file and step-list tools ---

json schema_rueckfrage() {
    json optionen = liste(text());
    optionen["maxItems"] = 5;
    return objekt({{"frage", text()}, {"optionen", std::move(optionen)}}, {"frage", "optionen"});
}
json schema_lesen() {
    return objekt({{"pfad", text("Pfad relativ zum Arbeitsordner")}, {"ab", ganz()}, {"anzahl", ganz()}},
                  {"pfad"});
}
json schema_liste() {
    return objekt({{"pfad", text()}});
}
json schema_glob() {
    return objekt({{"muster", text()}}, {"muster"});
}
json schema_grep() {
    return objekt({{"muster", text()}, {"glob", text()}, {"gross_klein_egal", wahr()}}, {"muster"});
}
json schema_ordner_anlegen() {
    return objekt({{"pfad", text()}}, {"pfad"});
}
json schema_schreiben() {
    return objekt({{"pfad", text()}, {"inhalt", text()}}, {"pfad", "inhalt"});
}
json schema_aendern() {
    return objekt({{"pfad", text()}, {"alt", text()}, {"neu", text()}, {"alle", wahr()}},
                  {"pfad", "alt", "neu"});
}
json schema_ablauf() {
    json schritt = objekt({{"werkzeug", text()}, {"argumente", frei()}, {"zeigen", wahr()}}, {"werkzeug"});
    return objekt({{"schritte", liste(std::move(schritt))}}, {"schritte"});
}

// --- web tools ---

json schema_websuche() {
    return objekt({{"frage", text()}}, {"frage"});
}
json schema_seiten_lesen() {
    return objekt({{"frage", text()}, {"anzahl", bereich(ganz(), 1, 5)}}, {"frage"});
}
json schema_seite_lesen() {
    return objekt({{"url", text()}, {"frage", text("worum es geht")}}, {"url"});
}
json schema_bild_erzeugen() {
    return objekt({{"beschreibung", text()}, {"datei", text()}}, {"beschreibung"});
}

// --- PC file tools ---

json schema_pc_suchen() {
    return objekt({{"name", text()},
                   {"inhalt", text()},
                   {"ordner", text()},
                   {"tiefe", ganz()},
                   {"max", ganz()},
                   {"sekunden", ganz()},
                   {"geraet", text()}});
}
json schema_pc_lesen() {
    return objekt({{"pfad", text("Voller PC-Pfad")}, {"ab", ganz()}, {"anzahl", ganz()}, {"geraet", text()}},
                  {"pfad"});
}
json schema_pc_liste() {
    return objekt({{"pfad", text()}, {"geraet", text()}}, {"pfad"});
}

// --- terminal and remote desktop ---

json schema_konsole() {
    return objekt({{"befehl", text()}, {"sekunden", ganz()}, {"shell", auswahl({"sh"})}}, {"befehl"});
}
json schema_rdp() {
    return objekt({{"aktion", auswahl({"verbinden", "befehl", "trennen"})},
                   {"ziel", text()},
                   {"benutzer", text()},
                   {"befehl", text()},
                   {"shell", auswahl({"powershell", "cmd"})},
                   {"breite", ganz()},
                   {"hoehe", ganz()}},
                  {"aktion"});
}

// --- browser window ---

json schema_browser_oeffnen() {
    return objekt({{"url", text()}}, {"url"});
}
json schema_browser_klicken() {
    return objekt({{"ziel", text()}}, {"ziel"});
}
json schema_browser_tippen() {
    return objekt({{"ziel", text()}, {"text", text()}}, {"ziel", "text"});
}
json schema_browser_foto() {
    return objekt({{"datei", text()}});
}

// --- Main and manager tools ---

json schema_agent_beauftragen() {
    return objekt({{"agent", text()},
                   {"auftrag", text()},
                   {"lauf", text()},
                   {"abo", text()},
                   {"modell", text()},
                   {"denk", auswahl({"low", "medium", "high", "xhigh"})}},
                  {"agent", "auftrag"});
}
json schema_lauf_nachricht() {
    return objekt({{"id", text()}, {"text", text()}}, {"id", "text"});
}
json schema_lauf_stoppen() {
    return objekt({{"id", text()}, {"grund", text()}}, {"id"});
}
json schema_verlauf_suchen() {
    return objekt({{"q", text()}, {"von", text()}, {"bis", text()}}, {"q"});
}
json schema_stand() {
    return objekt({{"projekt", text("Name oder Id; leer = eigenes Projekt")}});
}
json schema_helfer_stand() {
    return objekt({{"id", text()}}, {"id"});
}

// --- Word and PowerPoint ---

json schema_buero_docx_erstellen() {
    return objekt({{"pfad", text()},
                   {"markdown", text()},
                   {"titel", text()},
                   {"kopfzeile", text()},
                   {"fusszeile", text()},
                   {"inhaltsverzeichnis", wahr()}},
                  {"pfad", "markdown"});
}
json schema_buero_docx_aendern() {
    return objekt({{"pfad", text()}, {"ersetzen", liste(frei())}, {"anhaengen", liste(frei())}}, {"pfad"});
}
json schema_buero_docx_bild() {
    return objekt({{"pfad", text()}, {"bild", text()}, {"nach_text", text()}, {"breite_cm", zahl()}},
                  {"pfad", "bild"});
}
json schema_buero_docx_tabelle() {
    return objekt({{"pfad", text()}, {"zeilen", liste(typ("array"))}, {"nach_text", text()}},
                  {"pfad", "zeilen"});
}
json schema_buero_pptx_erstellen() {
    return objekt({{"pfad", text()}, {"folien", liste(frei())}}, {"pfad", "folien"});
}
json schema_buero_pptx_aendern() {
    return objekt({{"pfad", text()}, {"schritte", liste(frei())}}, {"pfad", "schritte"});
}

// --- Excel, office reading, folder clean-up ---

json schema_buero_lesen() {
    return objekt({{"pfad", text()},
                   {"blatt", text("xlsx: Blattname")},
                   {"zeilen", text("xlsx/csv: Zeilenbereich")},
                   {"seiten", text("Seitenbereich, z. B. 1-3")},
                   {"ab_zeichen", mit_beschreibung(ganz(), "ab diesem Zeichen")}},
                  {"pfad"});
}
json schema_buero_xlsx_schreiben() {
    return objekt({{"pfad", text()}, {"blaetter", liste(frei())}}, {"pfad", "blaetter"});
}
json schema_buero_xlsx_zelle() {
    return objekt({{"pfad", text()}, {"blatt", text()}, {"zelle", text("z. B. B2")}, {"wert", beliebig()}},
                  {"pfad", "zelle", "wert"});
}
json schema_buero_xlsx_diagramm() {
    return objekt({{"pfad", text()},
                   {"blatt", text()},
                   {"bereich", text()},
                   {"art", text()},
                   {"titel", text()},
                   {"ziel_zelle", text()}},
                  {"pfad", "bereich"});
}
json schema_buero_xlsx_bild() {
    return objekt({{"pfad", text()}, {"blatt", text()}, {"bild", text()}, {"zelle", text()}},
                  {"pfad", "bild"});
}
json schema_buero_aufraeumen_vorschau() {
    return objekt({{"ordner", text()}, {"regel", text()}, {"woerter", frei()}}, {"regel"});
}

// --- combined lauf and team ---

json schema_lauf() {
    return objekt(
        {{"aktion", auswahl({"nachricht", "stoppen"})}, {"id", text()}, {"text", text()}, {"grund", text()}},
        {"aktion", "id"});
}
json schema_team() {
    return objekt({{"aktion", auswahl({"beanspruchen", "stand"})}, {"dateien", liste(text())}}, {"aktion"});
}

// --- file, media and shell tools ---

json schema_aenderungen_anwenden() {
    json aenderung = objekt({{"pfad", text()}, {"alt", text()}, {"neu", text()}, {"alle", wahr()}},
                            {"pfad", "alt", "neu"});
    return objekt({{"aenderungen", liste(std::move(aenderung))}}, {"aenderungen"});
}
json schema_datei_diff() {
    return objekt({{"pfad", text()}, {"staged", wahr()}});
}
json schema_tests_laufen() {
    return objekt({{"ordner", text()}});
}
json schema_video_auswerten() {
    json ausgabe = auswahl({"xlsx", "docx", "beide"});
    ausgabe["description"] = "Ausgabe: xlsx, docx oder beide (Standard)";
    return objekt({{"quelle", text("Link (YouTube, Twitch) oder Datei im Arbeitsordner")},
                   {"bild_abstand_s", bereich(ganz(), 1, 3600)},
                   {"ausgabe", std::move(ausgabe)},
                   {"von", text("Start, z. B. 00:10:00")},
                   {"bis", text("Ende, z. B. 00:20:00")}},
                  {"quelle"});
}
json schema_bild_text_lesen() {
    return objekt(
        {{"datei", text("Bild oder PDF im Arbeitsordner")}, {"seiten", text("Nur PDF: z. B. 2 oder 1-3")}},
        {"datei"});
}
json schema_kontext_verdichten() {
    return objekt({{"zwischenstand", text("1 bis 3 Saetze: was fertig ist, was als Naechstes kommt")}});
}
json schema_befehl_status() {
    return objekt({{"id", text("Kennung bg-…")}}, {"id"});
}
json schema_werkzeug_einrichten() {
    return objekt({{"name", auswahl({"git", "node", "python"})}}, {"name"});
}
json schema_shell() {
    return objekt({{"befehl", text()},
                   {"erklaerung", text()},
                   {"hintergrund", wahr()},
                   {"shell", auswahl({"sh", "powershell", "cmd"})}},
                  {"befehl", "erklaerung"});
}

// --- manager, team and agent messages ---

json schema_projekt_anlegen() {
    return objekt({{"name", text()}, {"git_fern", text("optional: Git-Adresse zum Klonen")}}, {"name"});
}
json schema_helfer_beauftragen() {
    return objekt(
        {{"helfer", text("Name des Helfers")},
         {"auftrag", text()},
         {"schritt", text("Plan-Schritt-ID; nennt der Helfer einen Commit, setzt der Server ihn auf fertig")},
         {"plan", text("Plan-Name (sonst Projekt-Plan)")}},
        {"helfer", "auftrag"});
}
json schema_lauf_id() {
    return objekt({{"lauf_id", text()}}, {"lauf_id"});
}
json schema_arbeit_neustarten() {
    return objekt({{"lauf_id", text()}, {"hinweis", text()}}, {"lauf_id"});
}
json schema_arbeit_vergeben() {
    return objekt(
        {{"auftrag", text("Was gemacht werden soll")},
         {"dateien", liste(text())},
         {"abo", text("Abo-Id oder Bezeichnung; leer = Standard-Abo.")},
         {"macher_max", mit_beschreibung(bereich(ganz(), 1, 15),
                                         "Anzahl Macher (1–15); leer = Projekt-Vorgabe, sonst 3.")}},
        {"auftrag"});
}
json schema_team_beanspruchen() {
    return objekt({{"dateien", liste(text())}}, {"dateien"});
}
json schema_nachricht_an() {
    return objekt({{"an", text("alle, planer, pruefer oder Macher N")}, {"text", text()}}, {"an", "text"});
}
json schema_haenge_fest() {
    return objekt({{"grund", text("Grund, ein Satz")}}, {"grund"});
}
json schema_schritt_teilen() {
    return objekt({{"nr", ganz()}, {"titel_a", text()}, {"titel_b", text()}}, {"nr", "titel_a", "titel_b"});
}
json schema_agent_schreiben() {
    return objekt({{"an", text("Name des Agenten")}, {"text", text()}}, {"an", "text"});
}

// --- combined tool schemas ---

json schema_word() {
    return objekt({{"aktion", auswahl({"erstellen", "aendern", "lesen", "ersetzen", "bild_einfuegen",
                                       "tabelle_einfuegen"})},
                   {"ab_zeichen", ganz()},
                   {"alt", text()},
                   {"anhaengen", liste(frei())},
                   {"bild", text()},
                   {"breite_cm", zahl()},
                   {"datei", text()},
                   {"ersetzen", liste(frei())},
                   {"fusszeile", text()},
                   {"inhaltsverzeichnis", wahr()},
                   {"kopfzeile", text()},
                   {"markdown", text()},
                   {"nach_text", text()},
                   {"neu", text()},
                   {"pfad", text()},
                   {"seiten", text()},
                   {"titel", text()},
                   {"zeilen", liste(typ("array"))}},
                  {"aktion"});
}
json schema_excel() {
    return objekt({{"aktion", auswahl({"schreiben", "zelle", "lesen", "diagramm", "bild_einfuegen"})},
                   {"art", auswahl({"linie", "balken", "saeule", "kreis"})},
                   {"bereich", text()},
                   {"bild", text()},
                   {"blaetter", liste(frei())},
                   {"blatt", text()},
                   {"datei", text()},
                   {"pfad", text()},
                   {"titel", text()},
                   {"wert", beliebig()},
                   {"zeilen", text()},
                   {"zelle", text()},
                   {"ziel_zelle", text()}},
                  {"aktion"});
}
json schema_buero_pdf() {
    // `aktion` stays a free text: the office executor names the five allowed values itself.
    return objekt({{"aktion", text()},
                   {"bereiche", text()},
                   {"dateien", liste(text())},
                   {"markdown", text()},
                   {"pfad", text()},
                   {"titel", text()},
                   {"werte", frei()},
                   {"ziel", text()},
                   {"ziel_muster", text()}},
                  {"aktion"});
}
json schema_praesentation_pdf() {
    return objekt(
        {{"aktion", auswahl({"pptx_erstellen", "pptx_aendern", "pdf", "aufraeumen_vorschau", "aufraeumen",
                             "pdf_tabellen", "pdf_felder", "pdf_ausfuellen", "pdf_text_setzen"})},
         {"art", text()},
         {"bereiche", text()},
         {"csv", wahr()},
         {"datei", text()},
         {"dateien", liste(text())},
         {"folien", liste(frei())},
         {"groesse", zahl()},
         {"id", text()},
         {"markdown", text()},
         {"ordner", text()},
         {"pfad", text()},
         {"regel", text()},
         {"schritte", liste(frei())},
         {"seite", ganz()},
         {"seiten", text()},
         {"text", text()},
         {"titel", text()},
         {"werte", frei()},
         {"woerter", frei()},
         {"x_mm", zahl()},
         {"y_mm", zahl()},
         {"ziel", text()},
         {"ziel_muster", text()}},
        {"aktion"});
}
json schema_video_ansehen() {
    // The one fractional bound of all schemas: 0.5 stays a double, every other bound an integer.
    return objekt({{"quelle", text("Link (YouTube, Twitch) oder Datei im Arbeitsordner")},
                   {"von", text("Start, z. B. 00:10:00")},
                   {"bis", text("Ende, z. B. 00:20:00")},
                   {"frage", text("Was soll beachtet werden?")},
                   {"ton", mit_beschreibung(wahr(), "Gesprochenes mitnehmen (Standard ja)")},
                   {"bilder_je_sekunde", bereich(zahl(), 0.5, 2)},
                   {"breite", mit_beschreibung(bereich(ganz(), 196, 672),
                                               "Bildbreite in Pixel (Standard 448; kleiner = schneller)")},
                   {"stueck_s", bereich(zahl(), 20, 30)},
                   {"parallel", mit_beschreibung(bereich(ganz(), 1, 8), "Abschnitte zugleich (Standard 6)")}},
                  {"quelle"});
}
json schema_browser() {
    return objekt({{"aktion", auswahl({"oeffnen", "lesen", "klicken", "tippen", "foto", "steuern",
                                       "login_abfragen", "code_abfragen"})},
                   {"art", text()},
                   {"datei", text()},
                   {"feld", text("optional CSS-Auswahl des Code-Feldes fuer code_abfragen")},
                   {"felder", mit_beschreibung(
                                  frei(), "optional CSS-Auswahl {benutzer, passwort} fuer login_abfragen")},
                   {"geraet", text()},
                   {"schritte", liste(frei())},
                   {"seite", text("Domain der Login-Seite (login_abfragen, code_abfragen)")},
                   {"text", text()},
                   {"url", text()},
                   {"ziel", text()}},
                  {"aktion"});
}
json schema_browser_steuern() {
    return objekt(
        {{"aktion",
          auswahl({"tabs", "oeffnen", "lesen", "klicken", "tippen", "foto", "schliessen", "tab_waehlen"})},
         {"datei", text()},
         {"enter", wahr()},
         {"geraet",
          text("Geraet mit der Browser-Erweiterung, wenn mehrere verbunden sind (Name oder Kennung; ohne "
               "Angabe das zuletzt benutzte, bei nur einem Geraet das)")},
         {"neu", wahr()},
         {"schritte",
          mit_beschreibung(liste(frei()), "mehrere Aktionen nacheinander in einem Aufruf (gleiche "
                                          "Felder wie oben); nur der letzte Schritt liest die Seite")},
         {"tab", ganz()},
         {"text", text()},
         {"url", text()},
         {"ziel", text()}},
        {"aktion"});
}
json schema_bildschirm() {
    return objekt({{"aktion", auswahl({"foto", "klicken", "scrollen", "tippen", "taste", "fenster_liste",
                                       "fenster_fokus", "programm", "ton", "warten"})},
                   {"monitor", text()},
                   {"fenster", ganz()},
                   {"anzahl", ganz()},
                   {"abstand_ms", ganz()},
                   {"datei", text()},
                   {"x", ganz()},
                   {"y", ganz()},
                   {"taste", text()},
                   {"doppelt", wahr()},
                   {"dy", ganz()},
                   {"text", text()},
                   {"id", ganz()},
                   {"befehl", text()},
                   {"sekunden", ganz()},
                   {"ms", ganz()}},
                  {"aktion"});
}
json schema_heimnetz() {
    return objekt({{"aktion", auswahl({"messen", "scan", "http", "tcp", "adb", "shell"})},
                   {"netz", text()},
                   {"host", text()},
                   {"port", ganz()},
                   {"url", text()},
                   {"methode", text()},
                   {"body", text()},
                   {"befehl", text()},
                   {"ziel", text()},
                   {"ordner", text()}},
                  {"aktion"});
}
json schema_arbeit() {
    return objekt({{"aktion", auswahl({"vergeben", "stand", "neustarten", "stoppen"})},
                   {"auftrag", text("Was gemacht werden soll")},
                   {"dateien", liste(text())},
                   {"abo", text("Abo-Id oder Bezeichnung; leer = Standard-Abo.")},
                   {"macher_max", bereich(ganz(), 1, 15)},
                   {"lauf_id", text()},
                   {"hinweis", text()}},
                  {"aktion"});
}
json schema_plan_erweitern() {
    json schritt =
        objekt({{"titel", text()},
                {"beschreibung", text()},
                {"erst_nach", mit_beschreibung(liste(text()), "Schritt-IDs, die vorher fertig sein müssen")},
                {"fertig_wenn", text()}},
               {"titel"});
    return objekt({{"plan", text("Plan-Name oder -ID; leer = Plan des Projekts")},
                   {"projekt", text("Projekt-Name: legt den Plan an, falls es ihn nicht gibt")},
                   {"schritte", liste(std::move(schritt))}},
                  {"schritte"});
}
json schema_neuer_schritt() {
    return objekt({{"titel", text("Was zu tun ist, ein Satz")},
                   {"dateien", liste(text())},
                   {"pruefung", text()},
                   {"fertig_wenn", text()},
                   {"erst_nach", mit_beschreibung(liste(ganz()), "Schritte, die vorher fertig sein müssen")},
                   {"groesse", auswahl({"klein", "schwer"})}},
                  {"titel"});
}

} // namespace werkzeuge
