// The six skills that ship with the server, kept as a table and written as ordinary skill folders
// into `.eingebaut-skills` of the work root, so the collection reads them like any other source. A
// changed file on disk lasts only until the next collection.
#include "agent/agent.hpp"
#include "erweiterungen/erweiterungen.hpp"
#include "lib/lib.hpp"

#include <fstream>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace erweiterungen {

namespace {

struct EingebauterSkill {
    const char* name;
    const char* beschreibung;
    const char* anleitung;
    const char* datei;
    const char* inhalt;
};

constexpr const char* AF_DE = R"(# Artefakt-Leitfaden für das neue Zelta OS

Stand: 2026-12. Gilt für jedes Artefakt, jede HTML-Seite und jeden Plan. Gestalte jedes Artefakt neu für
seinen Zweck; es gibt keine feste Vorlage.

## 1. Was ein Artefakt ist
Eine in sich geschlossene HTML-Seite unter einem Link. Sie ist privat, bis der Nutzer sie teilt; eine neue
Fassung behält den Link. Arten: Bericht, Übersicht, Werkzeug, Plan, Notiz, Vorführung und die Live-Vorschau
einer App im Bau. Eine Seite kann Daten speichern, Kommentare sammeln, dem Modell Fragen zu ihrem Inhalt
stellen und Dateien hochladen lassen.

## 2. Anfrage lesen – wie viel Gestaltung?
Schlichte Seiten (Plan, Notiz, Vorführung) bleiben ruhig und klar. Redaktionelle Seiten (Bericht,
Präsentation, Auswertung) dürfen ein mutiges Gestaltungswagnis eingehen – genau eines. Im Zweifel: eine
ruhige Seite.

## 3. Grundregeln für jedes Artefakt
1. Nimm die Design-Tokens des Projekts, keine eigenen Farben.
2. Gestalte helles und dunkles Thema; der body bekommt immer seine Seitenfarbe.
3. Eine Spalte ab etwa 400 px Breite, kein seitliches Scrollen, Ränder von mindestens 16 px.
4. Echter Inhalt, kein Fülltext.
5. Einmal ansehen, einmal korrigieren, dann veröffentlichen.

## 4. Ablauf
1. Was muss der Betrachter tun können? Das bestimmt den Aufbau.
2. Oben in der Datei ein kleiner Gestaltungsplan: 4 bis 6 Farbvariablen, mindestens 2 Schriftvariablen,
   eine Zeile zur Idee des Layouts.
3. Baue nur aus diesen Variablen.
4. Ansehen, korrigieren, veröffentlichen.
5. Für Pläne: eine Navigation, aufklappbare Abschnitte, Fortschritt und Filter, wo sie passen.

## 5. Technik bei uns
Diese Regeln ersetzen die eigenen Regeln des Anbieters.
- Eine Datei `index.html` mit `<title>` (2 bis 4 Wörter) und `<style>` oben.
- Farben, Abstände, Radien und Schriften nur aus dem Token-Stylesheet `/design-tokens/tokens.css` über
  seine `--a-`-Variablen, zum Beispiel `--a-grund`, `--a-text`, `--a-akzent`.
- Dunkel ist die Vorgabe; hell über `data-theme="hell"`.
- Die Seitenfarbe des body ist immer `var(--a-grund)`.
- Seitenränder: `max(16px, env(safe-area-inset-left/right, 0px))`.
- Daten für alle Betrachter über das Daten-Skript `/_zelta/daten.js`; Browser-Speicher nur für Kleinigkeiten
  und immer in try/catch.
- Keine eingebetteten fremden Seiten; Links öffnen in einem neuen Tab.
- Höchstens 16 MB je Seite.
- Eine Live-Vorschau läuft gegen eine echte Test-Instanz.
- Veröffentlicht wird unter der öffentlichen Artefakt-Adresse des Systems mit einem Namen aus
  Kleinbuchstaben, Ziffern und Bindestrichen; ersetzte Seiten werden ganz gelöscht mit
  "zelta-server artefakt loeschen <name>".

## 6. Pflege
Der Leitfaden wird mit Datum aktualisiert, wenn sich die Hinweise des Anbieters ändern.

## 7. Stil des Nutzers
Jeder Nutzer legt im Chat seinen Stil fest; er liegt in `.zelta/stil.md` im Arbeitsordner des Kontos. Ohne
diese Datei gelten die Design-Tokens. Der Stil ist eine Richtung, keine Vorlage.

## 8. Pläne (zwei Ansichten, eine Quelle)
Ein Plan ist ein Artefakt mit Daten:
- der Kopf `plan/kopf` (titel, ziel, regeln, bereiche, fragen),
- je Schritt ein Eintrag unter `schritte/` mit der Schritt-Kennung,
- Antworten des Owners unter `antworten`, je Frage-Kennung ein Eintrag,
- keine zweite Kopie.
Die Ansicht des Owners ist die Seite, die die Daten live liest; die Ansicht des Modells ist
"zelta-server artefakt plan <name> [--offen]". Jeder Schritt ist so genau, dass ein kleines Modell ihn allein
schafft: id, titel, bereich, ziel, haengt_an, modell (klein oder stark), ort, dateien (pfad und was: neu,
aendern oder loeschen), code, anleitung, pruefen (befehl und erwartet), fertig_wenn, nicht_tun. Schritte
berühren wenige Dateien und überschneiden sich nicht. Agenten melden mit `plan-setzen` (laeuft, fertig mit
Beleg, blockiert mit Grund) und ändern einen Plan mit `plan-laden`; der Owner schreibt nie in den Plan.
)";

constexpr const char* AF_EN = R"(# Artifact Guide for the new Zelta OS

As of 2026-12. The German text is the primary version; this is its translation. It applies to every
artifact, every HTML page and every plan. Design each artifact anew for its purpose; there is no fixed
template.

## 1. What an artifact is
A self-contained HTML page under a link. It is private until the user shares it; a new version keeps the
link. Kinds: report, overview, tool, plan, note, demo and the live preview of an app under construction. A
page can store data, collect comments, ask the model questions about its content and accept file uploads.

## 2. Reading the request – how much design?
Plain pages (plan, note, demo) stay calm and clear. Editorial pages (report, presentation, analysis) may take
one bold design risk – exactly one. When in doubt: a calm page.

## 3. Ground rules for every artifact
1. Use the project's design tokens, no colours of your own.
2. Design the light and the dark theme; the body always gets its page colour.
3. One column from about 400 px wide, no sideways scrolling, margins of at least 16 px.
4. Real content, no filler text.
5. Look once, correct once, then publish.

## 4. Procedure
1. What must the viewer be able to do? That decides the structure.
2. At the top of the file a small design plan: 4 to 6 colour variables, at least 2 font variables, one line
   on the layout idea.
3. Build from these variables only.
4. Look, correct, publish.
5. For plans: a navigation, foldable sections, progress and filters where they fit.

## 5. Technology here
These rules replace the provider's own rules.
- One file `index.html` with `<title>` (2 to 4 words) and `<style>` at the top.
- Colours, spacing, radii and fonts only from the token stylesheet `/design-tokens/tokens.css` through its
  `--a-` variables, for example `--a-grund`, `--a-text`, `--a-akzent`.
- Dark is the default; light through `data-theme="hell"`.
- The body's page colour is always `var(--a-grund)`.
- Side margins: `max(16px, env(safe-area-inset-left/right, 0px))`.
- Data shared by all viewers through the page data script `/_zelta/daten.js`; browser storage only for small
  things and always inside try/catch.
- No embedded foreign pages; links open in a new tab.
- At most 16 MB per page.
- A live preview runs against a real test instance.
- Pages are published under the system's public artifact address with a name of lowercase letters, digits
  and hyphens; replaced pages are deleted completely with "zelta-server artefakt loeschen <name>".

## 6. Upkeep
The guide is updated, with its date, when the provider's guidance changes.

## 7. The user's style
Each user sets a style in the chat; it lives in `.zelta/stil.md` in the account's work folder. Without that
file the design tokens apply. The style is a direction, not a template.

## 8. Plans (two views, one source)
A plan is an artifact with data:
- the head record `plan/kopf` (titel, ziel, regeln, bereiche, fragen),
- one entry per step under `schritte/` followed by the step id,
- the owner's answers under `antworten`, one entry per question id,
- no second copy.
The owner's view is the page, which reads the data live; the model's view is
"zelta-server artefakt plan <name> [--offen]". Each step is detailed enough for a small model to do it
alone: id, titel, bereich, ziel, haengt_an, modell (klein or stark), ort, dateien (pfad and was: neu, aendern
or loeschen), code, anleitung, pruefen (befehl and erwartet), fertig_wenn, nicht_tun. Steps touch few files
and do not overlap. Agents report with `plan-setzen` (laeuft, fertig with proof, blockiert with reason) and
change a plan with `plan-laden`; the owner never writes into the plan.
)";

const EingebauterSkill TABELLE[] = {
    {"af", "Pflicht vor jeder HTML-Seite/Artefakt/Plan: Leitfaden, Stil, Plan-Format.", AF_DE,
     "leitfaden-en.md", AF_EN},
    {"bericht-aus-tabellen",
     "Bericht aus Tabellen: liest Excel/CSV, rechnet Summen und schreibt einen Word-Bericht mit Tabelle und "
     "Inhaltsverzeichnis.",
     R"(BERICHT-AUS-TABELLEN
1. Lies jede Tabelle mit `buero_lesen` (xlsx oder csv, jedes Blatt).
2. Rechne je Tabelle für die Zahlenspalten Summe, Mittelwert, größten und kleinsten Wert – nur aus den Daten.
3. Schreibe den Bericht mit `buero_docx_erstellen`: Titel, `inhaltsverzeichnis` true, je Tabelle eine
   "##"-Überschrift, die Zahlen als Markdown-Tabelle, zwei oder drei Sätze Kommentar, Fußzeile
   "Bericht aus Tabellen".
4. Auf Wunsch zusätzlich eine Excel-Datei mit `buero_xlsx_schreiben` und einem Säulendiagramm (`art`
   `saeule`).
5. Nenne am Ende die geschriebenen Dateien.
Beispiel-Daten: beispiel-umsatz.csv
)",
     "beispiel-umsatz.csv", "Monat;Umsatz;Kosten\nJanuar;12400;8100\nFebruar;11800;7900\nMärz;13900;8600\n"},
    {"rechnungen-sammeln",
     "Rechnungen sammeln: findet Rechnungen (PDF, Word, Text) im Ordner, liest Nummer, Datum und Betrag und "
     "schreibt eine Excel-Liste mit Summe.",
     R"(RECHNUNGEN-SAMMELN
1. Finde Rechnungen mit `glob` über PDF-, docx- und txt-Dateien; behalte die, deren Text "Rechnung" oder
   "Invoice" enthält (gelesen mit `buero_lesen`).
2. Lies je Rechnung Absender, Nummer, Datum (Tag.Monat.Jahr) und Bruttobetrag. Fehlt ein Wert, bleibt die
   Zelle leer und du sagst es.
3. Schreibe `rechnungen.xlsx` mit `buero_xlsx_schreiben`: Kopfzeile Absender, Nummer, Datum, Betrag; Daten als
   Datum, Beträge im Euro-Format; letzte Zeile "Summe" mit Summenformel; Spaltenbreiten 28, 16, 14, 14.
4. Schlage auf Wunsch eine Ordnung mit `buero_aufraeumen_vorschau` vor (Regel nach Inhalt, Wortliste
   "Rechnungen" zu "rechnung") – nur als Vorschau.
Beispiel: beispiel-rechnung.txt
)",
     "beispiel-rechnung.txt",
     "Rechnung Nr. 2026-017\nMuster GmbH, Hauptstr. 1, 10115 Berlin\nDatum: 03.11.2026\nLeistung: "
     "Beratung\nNetto: 1.000,00 EUR\nUSt 19 %: 190,00 EUR\nBrutto: 1.190,00 EUR\n"},
    {"rechnung-schreiben",
     "Rechnung schreiben: füllt die feste Rechnungs-Vorlage (Pflichtfelder, Seriennummern, Preisliste) und "
     "wendet alle gelernten Regeln aus früheren Korrekturen an.",
     R"(RECHNUNG-SCHREIBEN
1. Geh von der festen Vorlage des Rechnungs-Arbeitsbereichs aus: Kopf, Pflichtfelder, Muster der
   Seriennummern, Preisliste.
2. Positionen nur mit Artikeln des Auftrags, benannt wie in der Preisliste.
3. Preise immer in ganzen Cent aus der Preisliste; ein Artikel, der dort fehlt, behält den Preis null und
   steht in `hinweise`.
4. Erfinde nie Pflichtfelder.
5. Seriennummern nur aus dem Auftrag oder dem Foto und passend zum Muster; unsichere markierst du.
6. Regeln aus früheren Korrekturen des Nutzers gehen immer vor Preisliste und eigenen Annahmen.
7. Erfinde nie Kundendaten; Beispieldaten sind als solche markiert. Für das Buchhaltungsprogramm Lexware
   gibst du nur die Positionstabelle aus (Artikel, Menge, Preis, Seriennummer).
Beispiel: beispiel-vorlage.txt
)",
     "beispiel-vorlage.txt",
     "BEISPIEL – erfundene Daten\nFirma: Beispiel Technik GmbH, Werkstr. 5, 80331 München\nKunde: Erika "
     "Muster, "
     "Gartenweg 2, 50667 Köln\nPosition 1: Messgerät MX-200, Menge 1, Seriennummer SN-2026-00451\nPosition "
     "2: Kalibrierung, Menge 1, Seriennummer SN-2026-00452\nMuster der Seriennummern: SN-JJJJ-NNNNN\n"},
    {"mails-zusammenfassen",
     "Mails zusammenfassen: liest Mails (Gmail/Outlook-Konnektor oder .eml/.txt-Dateien) und schreibt eine "
     "kurze Übersicht mit Aufgaben.",
     R"(MAILS-ZUSAMMENFASSEN
1. Lies die Mails über die Mail-Werkzeuge eines verbundenen Google- oder Microsoft-365-Kontos (nur lesend),
   sonst `.eml`- oder `.txt`-Dateien mit `lesen`.
2. Je Mail eine Zeile: Absender, Betreff, der Kern in einem Satz, die Aufgabe für den Nutzer oder ein
   Strich.
3. Das Ergebnis als Markdown-Tabelle, darunter eine Aufgabenliste, das Dringendste zuerst.
4. Auf Wunsch speicherst du es mit `buero_docx_erstellen` oder mit `buero_pdf` Aktion `aus_markdown`.
5. Sende oder lösche nie Mails.
Beispiel: beispiel-mails.txt
)",
     "beispiel-mails.txt",
     "Von: anna@example.org\nBetreff: Angebot bis Freitag\nBitte das Angebot bis Freitag prüfen.\n---\nVon: "
     "ben@example.org\nBetreff: Termin\nPasst dir Dienstag um 10 Uhr?\n"},
    {"protokoll-aus-notizen",
     "Protokoll aus Notizen: macht aus Stichpunkten ein sauberes Word-Protokoll mit Teilnehmern, Beschlüssen "
     "und Aufgaben-Tabelle.",
     R"(PROTOKOLL-AUS-NOTIZEN
1. Lies die Notizen (`lesen` oder `buero_lesen`).
2. Ordne sie nach Datum, Teilnehmern, Tagesordnung, Ergebnissen und Beschlüssen, Aufgaben (wer, was, bis
   wann) – nur aus den Notizen; Unklares markierst du mit "offen".
3. Schreibe mit `buero_docx_erstellen`: Titel mit Thema und Datum, Kopfzeile mit dem Thema, Fußzeile
   "Protokoll", Überschriften für Teilnehmer, Tagesordnung, Beschlüsse und Aufgaben, die Aufgaben als
   Tabelle; Dateiname `protokoll-` mit dem Datum und `.docx`.
4. Nenne am Ende den Pfad.
Beispiel: beispiel-notizen.md
)",
     "beispiel-notizen.md",
     "# Team-Treffen 12.11.2026\nDabei: Anna, Ben, Cem\n- Release verschieben auf Dezember\n- Ben prüft "
     "Testplan bis Freitag\n- Budget offen\n"},
};

// Replaces the file's content; a failure is left alone.
void schreiben(const fs::path& datei, std::string_view text) {
    std::ofstream aus(datei, std::ios::binary | std::ios::trunc);
    aus << text;
}

// The built-in folder under the default work root in the shared temporary folder: made 0700, and
// used only when it is a real folder of this server's user (anyone can create names there first).
bool eigener_ordner(const fs::path& ordner) {
    ::mkdir(ordner.c_str(), 0700);
    struct stat st {};
    return ::lstat(ordner.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

} // namespace

const std::vector<std::string>& eingebaute_skill_namen() {
    static const std::vector<std::string> namen = [] {
        std::vector<std::string> n;
        for (const auto& s : TABELLE)
            n.emplace_back(s.name);
        return n;
    }();
    return namen;
}

std::optional<fs::path> eingebaute_skills_schreiben(const ereignisse::ServerZustand& zustand) {
    const fs::path wurzel = agent::arbeitsordner_wurzel(zustand.konfig(), std::nullopt);
    const fs::path ordner = wurzel / ".eingebaut-skills";
    std::error_code f;
    fs::create_directories(wurzel, f);
    if (!zustand.konfig().arbeit && !eigener_ordner(ordner))
        return std::nullopt;
    for (const auto& s : TABELLE) {
        const fs::path skill = ordner / s.name;
        // Every instruction text of the table ends with its line break.
        const std::string md =
            fmt::format("---\nname: {}\ndescription: {}\n---\n\n{}", s.name, s.beschreibung, s.anleitung);
        if (auto alt = lib::utf8_datei_lesen((skill / "SKILL.md").string()); !alt || *alt != md) {
            fs::create_directories(skill, f);
            schreiben(skill / "SKILL.md", md);
        }
        if (auto alt = lib::utf8_datei_lesen((skill / s.datei).string()); !alt || *alt != s.inhalt)
            schreiben(skill / s.datei, s.inhalt);
    }
    return ordner;
}

} // namespace erweiterungen
