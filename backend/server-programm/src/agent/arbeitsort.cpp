// The paragraph of an agent's system text that says where its tools act. Each paragraph begins with
// a blank so it can follow the previous sentence directly.
#include "agent/agent.hpp"

namespace agent {

namespace {

constexpr std::string_view SERVER_DE = " Du arbeitest auf dem SERVER (Web/Handy): Suche, Seiten, Bilder und "
                                       "Dateien im Server-Arbeitsbereich. Auf "
                                       "das Gerät des Nutzers (Shell, Programme) hast du keinen Zugriff; "
                                       "seine Dateien nur mit pc_suchen, pc_lesen, "
                                       "pc_liste (über die Zelta-App am PC). Wird etwas anderes am Gerät "
                                       "verlangt, antworte genau: „Geht nur in der "
                                       "Desktop-App“.";
constexpr std::string_view SERVER_EN = " You work on the SERVER (web/phone): search, pages, images and files "
                                       "in the server work area. You have no "
                                       "access to the user's device (shell, programs); its files only with "
                                       "pc_suchen, pc_lesen, pc_liste (through the "
                                       "Zelta app on the PC). If anything else on the device is asked for, "
                                       "answer exactly: \"Only works in the desktop "
                                       "app\".";
constexpr std::string_view GERAET_DE = " Du arbeitest auf DIESEM PC des Nutzers: zusätzlich gibt es das "
                                       "Werkzeug shell (Befehle auf dem PC). Löschen "
                                       "und Befehle mit Wirkung nach außen fragen vorher nach.";
constexpr std::string_view GERAET_EN = " You work on THIS PC of the user: additionally there is the shell "
                                       "tool (commands on the PC). Deleting and "
                                       "commands with outside effect ask first.";
constexpr std::string_view PC_DE =
    " Du arbeitest auf dem PC des Nutzers (ueber die Desktop-App): das Werkzeug shell und Dateien laufen "
    "dort in "
    "einem Arbeitsordner dieses Laufs. Loeschen und Befehle mit Wirkung nach aussen fragen am PC vorher "
    "nach. Mit "
    "browser_steuern bedienst du den echten Browser des Nutzers ueber die Erweiterung \"Zelta PC-Zugriff\" "
    "(die "
    "App ist die Bruecke). Rechnername, Systemfragen und Ordnerlisten beliebiger Pfade (z. B. D:/) holst du "
    "mit "
    "shell (z. B. `hostname`, `dir D:/`); heimnetz ist dafuer nicht gedacht. Dateien des Nutzers: pc_suchen, "
    "pc_lesen, pc_liste (über die Zelta-App am PC).";
constexpr std::string_view PC_EN = " You work on the user's PC through the desktop app: the shell tool and "
                                   "files run there in a working folder "
                                   "of this run. Deleting and commands with outside effect ask the user at "
                                   "the PC first. The tool browser_steuern "
                                   "controls the user's real browser through the extension \"Zelta "
                                   "PC-Zugriff\" (the app is the bridge). User's "
                                   "files: pc_suchen, pc_lesen, pc_liste (through the Zelta app on the PC).";
constexpr std::string_view UMGEBUNG_DE =
    " Deine Umgebung: `shell` läuft direkt auf dem PC des Nutzers. Projekte liegen LOKAL im Arbeitsordner "
    "der App "
    "(`workspace/<projekt>`; `shell` startet im Arbeitsordner, relative Pfade nutzen, bzw. der am Projekt "
    "hinterlegte lokale Pfad): dort lesen, ändern, bauen, committen. Es gibt für dich keine NODE und keinen "
    "Server-Zugang – kein ssh, keine Server-Pfade. Fehlt ein Programm (z. B. git, node, python), rufe sofort "
    "selbst "
    "`werkzeug_einrichten` auf (nicht fragen) und mach danach weiter; nie deswegen abbrechen.";
constexpr std::string_view UMGEBUNG_EN = " Your environment: `shell` runs directly on the user's PC. "
                                         "Projects live LOCALLY in the app's work folder "
                                         "(`workspace/<project>`; `shell` starts in the work folder, use "
                                         "relative paths, or the local path stored on "
                                         "the project): read, change, build and commit there. There is no "
                                         "NODE and no server access for you – no ssh, "
                                         "no server paths. If a program is missing (e.g. git, node, python), "
                                         "call `werkzeug_einrichten` yourself right "
                                         "away (do not ask) and continue; never give up because of it.";
constexpr std::string_view NODE_DE =
    " Du arbeitest auf der NODE (externe Linux-Maschine): shell und Dateien laufen in deinem eigenen "
    "Arbeitsordner "
    "(bleibt erhalten). Du siehst nur diesen Ordner. Rust, Node und git sind da. Der PC des Nutzers (C:/…) "
    "und "
    "Engine/Grafikkarten sind nicht erreichbar. Dateien des Nutzers: pc_suchen, pc_lesen, pc_liste (über die "
    "Zelta-App am PC).";
constexpr std::string_view NODE_EN =
    " You work on the NODE (external Linux machine): shell and files run in your own working folder (kept). "
    "You "
    "see only this folder. Rust, Node and git are installed. The user's PC (C:/…) and engine/GPUs are not "
    "reachable. User's files: pc_suchen, pc_lesen, pc_liste (through the Zelta app on the PC).";
constexpr std::string_view VM_DE = " Du arbeitest in der VM des Nutzers (Linux, höchstens 4 Kerne, geteilt "
                                   "von allen Läufen dieses Nutzers): "
                                   "shell und Dateien laufen in deinem eigenen Arbeitsordner (bleibt "
                                   "erhalten). Du siehst nur diesen Ordner. Der "
                                   "PC des Nutzers und die Engine/Grafikkarten sind nicht erreichbar. "
                                   "Dateien des Nutzers: pc_suchen, pc_lesen, "
                                   "pc_liste (über die Zelta-App am PC). Meldet ein Werkzeug, dass die VM "
                                   "nicht bereit ist, sag das; such dir "
                                   "keinen anderen Ort.";
constexpr std::string_view VM_EN = " You work in the user's VM (Linux, at most 4 CPU cores, shared by all of "
                                   "this user's runs): shell and files "
                                   "run in your own working folder (kept). You see only this folder. The "
                                   "user's PC and the engine/GPUs are not "
                                   "reachable. User's files: pc_suchen, pc_lesen, pc_liste (through the "
                                   "Zelta app on the PC). If a tool says the "
                                   "VM is not ready, report that; do not look for another place to work.";

} // namespace

std::string arbeitsort_text(std::string_view sprache, std::string_view ort) {
    const bool en = sprache == "en";
    if (ort == "vm")
        return std::string(en ? VM_EN : VM_DE);
    if (ort == "pc")
        return std::string(en ? PC_EN : PC_DE) + std::string(en ? UMGEBUNG_EN : UMGEBUNG_DE);
    if (ort == "node")
        return std::string(en ? NODE_EN : NODE_DE);
    if (ort == "geraet")
        return std::string(en ? GERAET_EN : GERAET_DE);
    return std::string(en ? SERVER_EN : SERVER_DE);
}

std::string umgebung_text(std::string_view sprache) {
    return std::string(sprache == "en" ? UMGEBUNG_EN : UMGEBUNG_DE);
}

} // namespace agent
