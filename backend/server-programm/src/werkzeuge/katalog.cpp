// The tool catalogue: the one table of every tool an agent can be offered. Lists for models,
// chats, runs and the MCP endpoint are cut from it in this order, so it is the order models see.
#include <array>

#include "werkzeuge/werkzeuge.hpp"

namespace werkzeuge {

namespace {

// clang-format off
constexpr std::array<WerkzeugEintrag, 81> KATALOG{{
    {"rueckfrage", "Fragt den Nutzer und wartet. 2–5 kurze Antworten in `optionen` (erste = dein Vorschlag). Nur vor Unumkehrbarem.", schema_rueckfrage, true},
    {"lesen", "Liest eine Textdatei im Arbeitsordner, optional ab Zeile `ab` (1 = erste), `anzahl` Zeilen.", schema_lesen, true},
    {"liste", "Listet Dateien und Ordner in einem Ordner des Arbeitsordners (ohne Pfad: oberste Ebene).", schema_liste, true},
    {"glob", "Findet Dateien nach Muster, z. B. `src/**/*.rs`.", schema_glob, true},
    {"grep", "Sucht einen regulären Ausdruck in Dateien (Ergebnis Datei:Zeile: Inhalt), optional nur nach `glob`.", schema_grep, true},
    {"websuche", "Sucht im Web (Titel, Link, Auszug). Treffer mit seite_lesen lesen, bis die Frage beantwortet ist. „50 Seiten“ = genau 50, „ca. 50“ = mindestens 50.", schema_websuche, true},
    {"seiten_lesen", "Sucht und liest die ersten Treffer PARALLEL (Standard 3, höchstens 5): je Seite Titel, Link und gekürzter Auszug. Ein Aufruf statt websuche + mehrere seite_lesen. anzahl 1–5.", schema_seiten_lesen, true},
    {"seite_lesen", "Liest eine Webseite oder ein PDF (http/https) als Haupttext. Jede neue Adresse zählt als Seite. frage kürzt lange Seiten. Eigenes Netz gesperrt.", schema_seite_lesen, true},
    {"ordner_anlegen", "Ordner anlegen (statt mkdir).", schema_ordner_anlegen, false},
    {"schreiben", "Schreibt eine Datei im Arbeitsordner (legt Ordner an, überschreibt).", schema_schreiben, false},
    {"aendern", "Ersetzt in einer Datei `alt` durch `neu`; `alt` muss genau einmal vorkommen (oder `alle`: true).", schema_aendern, false},
    {"ablauf", "Viele Werkzeuge in EINER Runde nacheinander (z. B. alle Änderungen + bauen + testen). Je Schritt eine Zeile, volle Ausgabe nur bei Fehler/zeigen. Stoppt beim ersten Fehler.", schema_ablauf, false},
    {"aenderungen_anwenden", "Mehrere Änderungen in EINEM Aufruf, auch über mehrere Dateien: aenderungen: [{pfad, alt, neu, alle?}]. Gleiche Regeln wie aendern. Alles oder nichts: erst alle prüfen, dann schreiben.", schema_aenderungen_anwenden, false},
    {"datei_diff", "Zeigt die Änderungen (git diff --stat) und je Datei den Diff, höchstens 2000 Zeichen je Datei. pfad: optional nur eine Datei; staged: true = schon gestaged.", schema_datei_diff, true},
    {"tests_laufen", "Startet die Tests eines Ordners im Hintergrund (cargo test, npm test, dotnet test oder pytest – am Ordner erkannt). Mit befehl_status {id} abrufen: Zusammenfassung und höchstens 5 rote Tests. ordner: relativ, leer = Arbeitsordner.", schema_tests_laufen, false},
    {"video_ansehen", "Das lokale Qwen (eigene Engine) SIEHT ein Video oder ein ganzes VOD (Link oder Datei im Arbeitsordner). Das Video wird immer in Abschnitte von 20 bis 30 s geteilt (Länge aus Bildrate, Auflösung und Kontext berechnet), je Abschnitt Standbilder plus Abschrift an das Modell; die Antworten tragen Zeitmarken und werden zusammengeführt. Läuft im Hintergrund (Kennung bg-…), mit befehl_status abrufen. frage: was gesucht wird. von/bis: Zeit wie 00:10:00. Abschnitte laufen parallel und ohne Denkphase (schnell, rund 2- bis 4-fache Echtzeit); nur die Zusammenfassung denkt. Max. 6 Stunden. Nur Hauptnutzer (Engine).", schema_video_ansehen, false},
    {"video_auswerten", "Macht aus einem Video (YouTube/Twitch-Link oder Datei im Arbeitsordner) in einer Kette ohne KI: Ton, Standbilder, Bildtext (OCR), gleiche Folien weg. Schreibt <name>-auswertung.xlsx und/oder .docx (ausgabe: xlsx, docx, beide; Standard beide) mit Zeit | Gesprochen | Bildtext und die ganze Abschrift. Antwort: Pfade und Übersicht. bild_abstand_s: Standard 30, höchstens 40 Bilder. von/bis: Zeit wie 00:10:00. Max. 3 Stunden.", schema_video_auswerten, false},
    {"bild_text_lesen", "Liest Text aus Bildern, Screenshots oder PDF-Seiten (OCR, CPU). Je Bild bzw. Seite der Text mit Zeilen. datei: Bild oder PDF im Arbeitsordner; seiten: nur bei PDF, z. B. 2 oder 1-3 (Standard: alle, höchstens 20). Leerer Text: Hinweis.", schema_bild_text_lesen, true},
    {"kontext_stand", "Zeigt den Kontext dieses Chats: belegte Token, Maximum des Modells, Verdichtungs-Grenze und Prozent.", schema_leer, true},
    {"kontext_verdichten", "Verdichtet den Verlauf dieses Chats jetzt. Du kannst bis zur Kontextgrenze arbeiten. Verdichte nur, wenn du einen guten Zwischenstand hast (ein Teil fertig) – frühestens ab 30.000 Tokens. Gib dabei einen kurzen zwischenstand mit. Optional zwischenstand: 1 bis 3 Saetze, was fertig ist und was als Naechstes kommt; er steht unter der Zusammenfassung. Meldet Token vorher und nachher.", schema_kontext_verdichten, false},
    {"befehl_status", "Stand eines Hintergrund-Befehls (Kennung aus shell mit hintergrund: true): läuft noch, oder fertig mit Exit-Code und den letzten 20 Zeilen.", schema_befehl_status, true},
    {"werkzeug_einrichten", "Holt ein fehlendes Standard-Werkzeug auf den PC (ohne Admin-Rechte, Prüfsumme geprüft): git, node oder python. Danach steht es in jedem Befehl im PATH. Fehlt ein Programm, ruf das auf und mach weiter – nicht abbrechen.", schema_werkzeug_einrichten, false},
    {"shell", "Befehl im Arbeitsordner, sh-Syntax (POSIX). Windows: shell powershell/cmd nur wenn nötig (Virenscanner kann blocken, dann sh). 120 s, PC 60 Min.; lang: hintergrund true. erklaerung: ein Satz.", schema_shell, false},
    {"projekt_anlegen", "Nur Manager: legt ein neues Projekt an (eigener Ordner mit Git, optional git_fern zum Klonen) und den Projekt-Chat dazu; es erscheint links unter Projekte.", schema_projekt_anlegen, false},
    {"helfer_beauftragen", "Nur Manager: Teilauftrag an einen Helfer; wartet bis 4 Min. auf das Ergebnis. Danach läuft er weiter: Aufgaben-Id kommt zurück, das Ergebnis folgt als „Nachgereicht: Helfer <id>“.", schema_helfer_beauftragen, false},
    {"helfer_stand", "Nur Manager: Stand eines Helfer-Auftrags (id aus helfer_beauftragen).", schema_helfer_stand, true},
    {"plan_erweitern", "Nur Manager: legt neue Schritte in einem Plan an (höchstens 30, doppelte Titel werden übersprungen). plan: Name oder ID, leer = Projekt-Plan; gibt es ihn nicht und projekt ist genannt, wird er angelegt. Antwort: die neuen Schritt-IDs.", schema_plan_erweitern, false},
    {"arbeit_stand", "Nur Manager: Stand einer Arbeit (lauf_id): Phase, seit wann, letzte Aktivität, Textzeilen, Tokens.", schema_lauf_id, true},
    {"arbeit_neustarten", "Nur Manager: stoppt eine Arbeit (lauf_id) sauber und startet sie mit gleichem Auftrag neu; optional hinweis.", schema_arbeit_neustarten, false},
    {"arbeit_vergeben", "Nur Manager: gibt die Arbeit (Bauen, Ändern) an Planer, Macher und Prüfer und liefert das Ergebnis. abo: optional Abo-Id oder Bezeichnung; ohne abo bleibt alles wie bisher.", schema_arbeit_vergeben, false},
    {"arbeit_stoppen", "Nur Manager: hält eine Arbeit (lauf_id) sofort an; sie endet mit Zustand gestoppt.", schema_lauf_id, false},
    {"team_beanspruchen", "Nur Macher: beansprucht Dateien für deinen Lauf, bevor du sie änderst. Ist eine belegt, passiert nichts und die Antwort nennt den Besitzer. Freigabe bei Lauf-Ende automatisch.", schema_team_beanspruchen, true},
    {"nachricht_an", "Nur Helfer: kurze Nachricht an einen anderen Helfer (an = alle, planer, pruefer oder Macher N).", schema_nachricht_an, true},
    {"haenge_fest", "Nur Macher: kommst du nicht weiter, gibst du deinen Schritt ab. Grund in einem Satz nennen.", schema_haenge_fest, true},
    {"neuer_schritt", "Nur Macher: neue Teilaufgabe, die nicht in deinen Schritt gehört. Wird ein neuer Schritt der Aufgabenliste (nach erst_nach).", schema_neuer_schritt, true},
    {"schritt_teilen", "Nur Planer: teilt einen WARTENDEN Schritt in zwei. nr bekommt titel_a, der neue Teil titel_b und wartet erst nach nr.", schema_schritt_teilen, true},
    {"team_stand", "Nur Macher: wer im Auftrag woran arbeitet und welche Dateien beansprucht sind.", schema_leer, true},
    {"agent_schreiben", "Nur Agenten: schreibt einem anderen Agenten (Manager oder Helfer) eine Nachricht: Auftrag, Befund, Hinweis oder WIDERSPRUCH. Dein Manager liest mit.", schema_agent_schreiben, true},
    {"agent_beauftragen", "Nur Main: Auftrag an einen Projekt-Agenten (wie vom Owner getippt). Liefert Aufgabe, Agent, Chat. Mit lauf: Text geht in diesen laufenden Lauf.", schema_agent_beauftragen, false},
    {"lauf_nachricht", "Nur Main: Nachricht an einen laufenden Lauf (id: Aufgabe oder Lauf von außen); er liest sie beim nächsten Schritt.", schema_lauf_nachricht, false},
    {"lauf_stoppen", "Nur Main: stoppt eine Aufgabe oder einen Lauf von außen (id), mit grund.", schema_lauf_stoppen, false},
    {"agenten_stand", "Nur Main: Stand aller Projekt-Agenten und Läufe von außen.", schema_leer, true},
    {"verlauf_suchen", "Nur Main: sucht im eigenen Chat inkl. VS-Code-Verlauf (max. 20 Treffer).", schema_verlauf_suchen, true},
    {"stand", "Stand eines Projekts: Zweig, letzte 5 Commits, geaenderte Dateien und offene Laeufe. Manager: ohne projekt das eigene; Main: projekt = Name oder Id.", schema_stand, true},
    {"stand_alle", "Nur Main: ganzer Stand in EINEM Aufruf: Projekt-Agenten, Läufe, Abos (wer zahlt, 5h/7d), eigene Warteschlange, offene Punkte, Commits.", schema_leer, true},
    {"abos_stand", "Nur Main: genau die Abos, aus denen dein Konto rechnen darf (je Anbieter; API mit Guthaben, Abos mit 5h/7d), Reihenfolge, welches gerade zahlt.", schema_leer, true},
    {"browser_oeffnen", "Öffnet eine Adresse im Browser-Fenster der Desktop-App (auch mit JavaScript) und liefert die Seite als Text mit nummerierten Feldern und Knöpfen.", schema_browser_oeffnen, true},
    {"browser_lesen", "Liest die Seite im Browser-Fenster als Text: Inhalt + nummerierte Felder, Knöpfe und Links.", schema_leer, true},
    {"browser_klicken", "Klickt im Browser-Fenster ein Element: `ziel` = Nummer aus browser_lesen, sichtbarer Text oder CSS-Selektor.", schema_browser_klicken, false},
    {"browser_tippen", "Tippt Text in ein Feld im Browser-Fenster: `ziel` = Nummer, Feld-Name/Beschriftung oder CSS-Selektor.", schema_browser_tippen, false},
    {"browser_foto", "Bildschirmfoto des Browser-Fensters, gespeichert unter bilder/ im Arbeitsordner.", schema_browser_foto, true},
    {"browser_steuern", "Steuert den echten Browser des Nutzers über die Zelta-Erweiterung. ziel = Nummer aus lesen, Text oder CSS. Mehrere Schritte (z. B. 10 Tabs öffnen/schließen) IMMER in EINEM Aufruf: schritte = [{aktion, …}, …] – läuft ohne Rückfrage am Stück in Sekunden. aktion tabs nennt die verbundenen Geräte.", schema_browser_steuern, false},
    {"bildschirm", "Bedient den Bildschirm des Nutzers (nur mit Freigabe, mit Stopp). aktion: foto {monitor, fenster, anzahl, abstand_ms} · klicken/scrollen {x, y, taste, doppelt, dy} · tippen {text} · taste {taste} · fenster_liste · fenster_fokus {id} · programm {befehl} · ton {sekunden} · warten {ms}. Passwörter tippt der Nutzer.", schema_bildschirm, false},
    {"konsole", "Führt einen Befehl SICHTBAR in einem Terminal-Fenster des Nutzers aus und gibt die Ausgabe zurück. Shell: sh (POSIX; unter Windows sh (in der App eingebaut) – kein PowerShell, kein cmd). sekunden: Zeitlimit (5–600).", schema_konsole, false},
    {"rdp", "Remotedesktop (mstsc) mit den gespeicherten Zugangsdaten des Nutzers (nie im Klartext). aktion: verbinden {ziel, benutzer} · befehl {befehl, shell} · trennen. Klicken in der Fernsitzung: bildschirm.", schema_rdp, false},
    {"word", "Word. aktion: erstellen {datei, markdown, titel, kopfzeile, fusszeile, inhaltsverzeichnis} · aendern {pfad, ersetzen: [{alt, neu}], anhaengen} · ersetzen {datei, alt, neu} (Anzahl; auch Tabellen, Kopf-/Fußzeile) · lesen {datei} · bild_einfuegen {datei, bild, nach_text, breite_cm} · tabelle_einfuegen {datei, zeilen: [[...]], nach_text}. Mit Sicherung.", schema_word, false},
    {"excel", "Excel (xlsx, csv). aktion: schreiben {datei, blaetter} · zelle {datei, blatt, zelle, wert} · lesen {datei, blatt, zeilen} · diagramm {datei, blatt, bereich A1:B10, art linie|balken|saeule|kreis, titel, ziel_zelle} · bild_einfuegen {datei, blatt, bild, zelle}.", schema_excel, false},
    {"praesentation_pdf", "PowerPoint und PDF. aktion: pptx_erstellen {pfad, folien} · pptx_aendern {pfad, schritte} · pdf {art: zusammenfuegen|teilen|formular|aus_markdown|aus_docx, …} · aufraeumen_vorschau {ordner, regel} (ändert nichts) · aufraeumen {id} (nach Freigabe) · pdf_tabellen {datei, seiten, csv} (Tabellen als Markdown, csv: true legt je Tabelle eine CSV ab) · pdf_felder {datei} · pdf_ausfuellen {datei, werte, ziel} (Ergebnis <name>-ausgefuellt.pdf) · pdf_text_setzen {datei, seite, x_mm, y_mm (von oben), text, groesse} für PDFs ohne Formularfelder.", schema_praesentation_pdf, false},
    {"buero_lesen", "Liest eine Büro-Datei; große zuerst als Übersicht. Mehr gezielt mit blatt+zeilen, seiten oder ab_zeichen.", schema_buero_lesen, true},
    {"buero_xlsx_schreiben", "Erstellt eine Excel-Datei. blaetter: [{name, zeilen: [[Zelle]], spaltenbreiten, diagramm: {art: saeule|balken|linie|torte, titel, werte, kategorien, zelle}}]. Zelle = Zahl, Text, Formel, Datum oder {wert, format, fett, farbe, hintergrund}.", schema_buero_xlsx_schreiben, false},
    {"buero_xlsx_zelle", "Ändert eine Zelle in xlsx/csv (Format bleibt, Formeln werden neu gerechnet, mit Sicherung). wert: Zahl, Text oder \"=Formel\".", schema_buero_xlsx_zelle, false},
    {"buero_docx_erstellen", "Erstellt ein Word-Dokument aus Markdown (# bis ###, - Listen, | Tabellen |, ![Bild](pfad), **fett**). Dazu kopfzeile, fusszeile, inhaltsverzeichnis.", schema_buero_docx_erstellen, false},
    {"buero_docx_aendern", "Ändert ein Word-Dokument ohne Formatverlust: ersetzen: [{alt, neu}] (Absätze, Kopf-/Fußzeile), anhaengen: [{text, stil}]. Mit Sicherung.", schema_buero_docx_aendern, false},
    {"buero_docx_bild", "Bild in ein Word-Dokument einfügen (nach dem Absatz mit nach_text, sonst am Ende).", schema_buero_docx_bild, false},
    {"buero_docx_tabelle", "Tabelle in ein Word-Dokument einfügen (nach nach_text, sonst am Ende).", schema_buero_docx_tabelle, false},
    {"buero_xlsx_diagramm", "Excel-Diagramm aus einem Bereich in ein Blatt legen.", schema_buero_xlsx_diagramm, false},
    {"buero_xlsx_bild", "Bild in ein Excel-Blatt legen.", schema_buero_xlsx_bild, false},
    {"buero_pptx_erstellen", "Erstellt eine PowerPoint-Datei: folien: [{titel, punkte: [Text]}].", schema_buero_pptx_erstellen, false},
    {"buero_pptx_aendern", "Ändert eine PowerPoint-Datei. schritte: {art: ersetzen, folie, alt, neu} · {art: neu, titel, punkte, nach} · {art: loeschen, folie} · {art: reihenfolge, folien}. Folien ab 1; mit Sicherung.", schema_buero_pptx_aendern, false},
    {"buero_pdf", "PDF bearbeiten. aktion: zusammenfuegen {dateien, ziel} · teilen {pfad, bereiche, ziel_muster} · formular {pfad, werte, ziel} · aus_markdown {markdown, titel, ziel} · aus_docx {pfad, ziel}.", schema_buero_pdf, false},
    {"buero_aufraeumen_vorschau", "Plant das Aufräumen eines Ordners (ändert nichts): regel monat | art | inhalt (woerter: {Ordner: [Wort]}) | datum_name. Liefert vorher → nachher und eine Kennung.", schema_buero_aufraeumen_vorschau, true},
    {"buero_aufraeumen_ausfuehren", "Führt einen Aufräum-Plan aus (nur nach Freigabe). Rückgängig in der Datei-Ansicht.", schema_helfer_stand, false},
    {"heimnetz", "Heimnetz-Zugriff über die PC-App (nur private Adressen). aktion: messen · scan · http · tcp · adb · shell.", schema_heimnetz, true},
    {"pc_suchen", "Sucht Dateien auf dem PC nach name und/oder inhalt. ordner: Pfad oder Kurzname (Desktop, Dokumente, Downloads). Nur lesen.", schema_pc_suchen, true},
    {"pc_lesen", "Liest eine PC-Datei (Text, Office, PDF; bis 8 MB). pfad aus pc_suchen oder pc_liste.", schema_pc_lesen, true},
    {"pc_liste", "Listet einen PC-Ordner (Pfad oder Kurzname wie Desktop, Downloads).", schema_pc_liste, true},
    {"bild_erzeugen", "Erzeugt ein Bild aus einer Beschreibung, gespeichert unter bilder/.", schema_bild_erzeugen, false},
    {"browser", "Browser-Fenster der Desktop-App und der echte Browser des Nutzers. aktion: oeffnen {url} · lesen · klicken {ziel} · tippen {ziel, text} · foto {datei} · steuern {art, schritte} (Erweiterung; art wie bei browser_steuern: tabs, oeffnen, lesen, klicken, tippen, foto, schliessen, tab_waehlen). login_abfragen {seite, felder} · code_abfragen {seite, feld}: Zugangsdaten gehen nur ins Popup und in die Seite, nie zu dir. Ergebnis nur: Login eingetragen / Code eingetragen / abgebrochen / Zeitüberschreitung.", schema_browser, false},
    {"arbeit", "Arbeit an Projekten (nur Manager). aktion: vergeben {auftrag, dateien, abo, macher_max} · stand {lauf_id} · neustarten {lauf_id, hinweis} · stoppen {lauf_id}.", schema_arbeit, false},
    {"lauf", "Laufende Aufgaben von Main aus (nur Main). aktion: nachricht {id, text} · stoppen {id, grund}.", schema_lauf, false},
    {"team", "Team eines Macher-Laufs: Dateien beanspruchen oder Stand ansehen. aktion: beanspruchen {dateien} · stand.", schema_team, false},
}};
// clang-format on

} // namespace

std::vector<WerkzeugEintrag> katalog_bauen() {
    return {KATALOG.begin(), KATALOG.end()};
}

const WerkzeugEintrag* eintrag_finden(std::string_view name) {
    for (const auto& e : KATALOG)
        if (e.name == name)
            return &e;
    return nullptr;
}

} // namespace werkzeuge
