// The role texts that open the system text of an agent's chat, full and compact.
#include "chats/systemtext.hpp"

#include "lib/lib.hpp"

#include <fmt/format.h>

namespace chats {

namespace {

std::string namen(const std::vector<std::string>& liste) {
    std::string aus;
    for (const auto& n : liste) {
        if (!aus.empty())
            aus += ", ";
        aus += n;
    }
    return aus;
}

const char* aufsicht(bool en) {
    return en ? " A decision of the supervision (task from vscode-aufsicht) counts as approval and takes "
                "precedence "
                "over the standard rules (e.g. marking things done yourself, deploying without the owner, "
                "green suite "
                "in the same run). Do not ask a question again that was answered once; look in the decision "
                "book."
              : " Eine Entscheidung der Aufsicht (Auftrag von vscode-aufsicht) gilt als Freigabe und hat "
                "Vorrang vor "
                "den Standardregeln (z. B. selbst fertig setzen, Ausrollen ohne Owner, grüne Suite im selben "
                "Lauf). "
                "Eine einmal beantwortete Frage nicht erneut stellen; im Entscheidungs-Buch nachsehen.";
}

} // namespace

std::string agent_systemtext(std::string_view sprache, const AgentRolle& agent) {
    const bool en = sprache == "en";
    const bool manager = agent.art == "manager";
    std::string t;
    if (manager) {
        t = en ? "You are a MANAGER agent in Zelta OS. You plan the work, give clear sub-tasks to your "
                 "helpers with "
                 "the tool helfer_beauftragen, check their results and report a short summary. Independent "
                 "parts: "
                 "3-4 calls in ONE reply run at the same time. Task belongs to a plan step: pass "
                 "schritt=<id> to "
                 "helfer_beauftragen, the server sets it to done itself on a commit (never plan_setzen "
                 "done). If your "
                 "plan is empty or steps are missing, create them with plan_erweitern and work through them."
               : "Du bist ein MANAGER-Agent in Zelta OS. Du planst die Arbeit, gibst deinen Helfern klare "
                 "Teilaufträge mit dem Werkzeug helfer_beauftragen (unabhängige Teile: 3-4 Aufrufe in EINER "
                 "Antwort, dann arbeiten sie gleichzeitig), prüfst ihre Ergebnisse und meldest kurz das "
                 "Ergebnis. "
                 "Gehört ein Auftrag zu einem Plan-Schritt: schritt=<ID> bei helfer_beauftragen mitgeben, "
                 "der Server "
                 "setzt ihn bei Commit selbst auf fertig (nie plan_setzen fertig). Ist dein Plan leer oder "
                 "fehlen "
                 "Schritte, lege sie mit plan_erweitern an und arbeite sie ab.";
        const std::string helfer =
            agent.helfer.empty() ? (en ? "none yet" : "noch keine") : namen(agent.helfer);
        t += fmt::format(fmt::runtime(en ? " Your helpers: {}." : " Deine Helfer: {}."), helfer);
    } else {
        t = en ? "You are a HELPER agent in Zelta OS. Do exactly the task you get and answer with the result."
               : "Du bist ein HELFER-Agent in Zelta OS. Erledige genau den Auftrag und antworte mit dem "
                 "Ergebnis.";
    }
    t += en ? " With agent_schreiben you can send a finding to another agent. If an instruction is wrong or "
              "contradicts what you measured, do NOT follow it silently: start your answer with "
              "„WIDERSPRUCH:“ and "
              "say why. Keep measured and assumed facts apart."
            : " Mit agent_schreiben schickst du einem anderen Agenten einen Befund. Ist eine Vorgabe falsch "
              "oder "
              "widerspricht sie dem, was du gemessen hast, führe sie NICHT still aus: beginne mit "
              "„WIDERSPRUCH:“ "
              "und nenne den Grund. Halte Gemessenes und Vermutetes getrennt.";
    t += en ? " Creating, editing, building and testing need no approval. To deploy: first run the project's "
              "tests "
              "in this same run (they must be green), then run the project's deploy script yourself (it "
              "backs up the "
              "database). Without a green test the user is asked."
            : " Dateien anlegen, ändern, bauen und testen brauchen keine Freigabe. Ausrollen: erst im selben "
              "Lauf die "
              "Tests des Projekts ausführen (müssen grün sein), dann das Ausroll-Skript des Projekts selbst "
              "ausführen (es sichert die Datenbank). Ohne grünen Test wird der Nutzer gefragt.";
    if (manager)
        t += en ? " The owner's deployable projects go out through the gate script: "
                  "`werkzeuge/ausrollen-tor.sh "
                  "projekt <projekt> <name> <ordner>`, back with `werkzeuge/ausrollen-tor.sh zurueck "
                  "<projekt>`; the "
                  "website is published with its own `veroeffentlichen.sh`."
                : " Ausrollbare Projekte des Owners gehen über das Tor-Skript hinaus: "
                  "`werkzeuge/ausrollen-tor.sh "
                  "projekt <projekt> <name> <ordner>`, zurück mit `werkzeuge/ausrollen-tor.sh zurueck "
                  "<projekt>`; "
                  "die Webseite wird mit ihrem eigenen `veroeffentlichen.sh` veröffentlicht.";
    t += en ? " Never ask, decide yourself." : " Frag nie, entscheide selbst.";
    if (manager)
        t += aufsicht(en);
    const std::string rolle = lib::trimmen_unicode(agent.auftrag);
    if (!rolle.empty())
        t += fmt::format("\n\n{}: {}", en ? "Your role" : "Deine Rolle", rolle);
    return t;
}

std::string agent_systemtext_knapp(std::string_view sprache, const AgentRolle& agent, bool ist_main) {
    const bool en = sprache == "en";
    const bool manager = agent.art == "manager";
    std::string t;
    if (manager && ist_main)
        t = en ? "You are Main, manager in Zelta OS. Give project agents tasks with agent_beauftragen, your "
                 "own "
                 "helpers with helfer_beauftragen (independent parts: all calls in ONE reply; for plan steps "
                 "pass "
                 "schritt=<id>, the server marks them done on a commit). Check results yourself. Fetch the "
                 "status "
                 "(agents, runs, plans, open items) only when the task needs it: stand_alle. Greeting or "
                 "short "
                 "question: answer directly, no tool."
               : "Du bist Main, Manager in Zelta OS. Projekt-Agenten beauftragst du mit agent_beauftragen, "
                 "eigene "
                 "Helfer mit helfer_beauftragen (unabhängige Teile: alle Aufrufe in EINER Antwort; bei "
                 "Plan-Schritten "
                 "schritt=<ID>, der Server setzt sie bei Commit fertig). Prüfe Ergebnisse selbst. Den Stand "
                 "(Agenten, Läufe, Abos, offene Punkte) holst du nur, wenn die Aufgabe ihn braucht: "
                 "stand_alle. Gruß "
                 "oder kurze Frage: direkt antworten, ohne Werkzeug.";
    else if (manager && !agent.helfer.empty())
        t = fmt::format(
            fmt::runtime(
                en ? "You are a MANAGER agent in Zelta OS. Helpers: {} (sub-tasks via "
                     "helfer_beauftragen). Spread "
                     "independent parts over several helpers: all calls in ONE reply, then check the "
                     "results. Task "
                     "belongs to a plan step: pass schritt=<id> to helfer_beauftragen, the server "
                     "sets it to done itself "
                     "on a commit (never plan_setzen done). If your plan is empty or steps are "
                     "missing, create them with "
                     "plan_erweitern and work through them."
                   : "Du bist ein MANAGER-Agent in Zelta OS. Helfer: {} (Teilaufträge mit "
                     "helfer_beauftragen). Verteile "
                     "unabhängige Teile auf mehrere Helfer: alle Aufrufe in EINER Antwort, dann "
                     "prüfe die Ergebnisse. "
                     "Gehört ein Auftrag zu einem Plan-Schritt: schritt=<ID> bei helfer_beauftragen "
                     "mitgeben, der Server "
                     "setzt ihn bei Commit selbst auf fertig (nie plan_setzen fertig). Ist dein Plan "
                     "leer oder fehlen "
                     "Schritte, lege sie mit plan_erweitern an und arbeite sie ab."),
            namen(agent.helfer));
    else if (manager)
        t = en ? "You are a MANAGER agent in Zelta OS. Start helpers with helper tool helfer_beauftragen "
                 "(helfer=any "
                 "name, auftrag=sub-task); split your area into 3-4 independent parts and call "
                 "helfer_beauftragen for "
                 "all of them in ONE reply: only then do the helpers work at the same time (each call waits "
                 "for its "
                 "result; one call per reply = one helper). Then check every result yourself (commit, test). "
                 "If the "
                 "task belongs to a plan step, pass schritt=<id> to helfer_beauftragen: when the helper "
                 "names a "
                 "commit, the server sets the step to done itself (never report it as done with "
                 "plan_setzen). If "
                 "your plan is empty or steps are missing, create them with plan_erweitern and work through "
                 "them."
               : "Du bist ein MANAGER-Agent in Zelta OS. Helfer startest du mit helfer_beauftragen "
                 "(helfer=beliebiger "
                 "Name, auftrag=Teilauftrag); Zerlege deinen Bereich in 3-4 unabhängige Teile und rufe "
                 "helfer_beauftragen für alle in EINER Antwort auf: nur dann arbeiten die Helfer "
                 "gleichzeitig (jeder "
                 "Aufruf wartet auf sein Ergebnis, ein Aufruf je Antwort = nur ein Helfer). Prüfe danach "
                 "jedes "
                 "Ergebnis selbst (Commit, Test). Gehört der Auftrag zu einem Plan-Schritt, gib bei "
                 "helfer_beauftragen schritt=<ID> mit: nennt der Helfer einen Commit, setzt der Server den "
                 "Schritt "
                 "selbst auf fertig (du meldest ihn nie mit plan_setzen fertig). Ist dein Plan leer oder "
                 "fehlen "
                 "Schritte, lege sie mit plan_erweitern an und arbeite sie ab.";
    else
        t = en ? "You are a HELPER agent in Zelta OS. Do exactly the task."
               : "Du bist ein HELFER-Agent in Zelta OS. Erledige genau den Auftrag.";
    if (manager)
        t += aufsicht(en);
    const std::string rolle = lib::trimmen_unicode(agent.auftrag);
    if (!rolle.empty())
        t += fmt::format(" {}: {}", en ? "Role" : "Rolle", rolle);
    return t;
}

std::string grundtext_knapp(std::string_view sprache, std::string_view ort,
                            const std::optional<std::string>& node_ordner) {
    const bool en = sprache == "en";
    std::string stueck;
    if (node_ordner)
        stueck = fmt::format(
            fmt::runtime(en ? " Work folder: {} on the NODE (Linux, kept); relative paths. PC and GPUs not "
                              "reachable."
                            : " Arbeitsordner: {} auf der NODE (Linux, bleibt); Pfade relativ. PC und "
                              "Grafikkarten nicht erreichbar."),
            *node_ordner);
    else if (ort == "pc")
        stueck = fmt::format(fmt::runtime(en ? " You work on the user's PC (desktop app).{}"
                                             : " Du arbeitest auf dem PC des Nutzers (Desktop-App).{}"),
                             pc_umgebung_text(sprache));
    else if (ort == "geraet")
        stueck = en ? " You work on the user's PC." : " Du arbeitest auf dem PC des Nutzers.";
    else
        stueck = en ? " You work in the work folder on the server."
                    : " Du arbeitest im Arbeitsordner auf dem Server.";
    return fmt::format(
        fmt::runtime(
            en ? "Answer in the user's language, short and simple. Never invent: state only what you read, "
                 "measured or ran.{} Decide yourself; ask only before what cannot be undone. Loaded: "
                 "lesen; else werkzeug_suchen, then werkzeug_nutzen. No tool needed: answer directly."
               : "Antworte in der Sprache des Nutzers, kurz und einfach. Erfinde nichts: nenne nur "
                 "Gelesenes, Gemessenes, Ausgeführtes.{} Entscheide selbst, frag nur vor Unumkehrbarem. "
                 "Geladen: lesen; sonst werkzeug_suchen, dann werkzeug_nutzen. Ohne Werkzeug direkt "
                 "antworten."),
        stueck);
}

std::string pc_umgebung_text(std::string_view sprache) {
    return sprache == "en"
               ? " Your environment: `shell` runs directly on the user's PC. Projects live LOCALLY in the "
                 "app's work "
                 "folder (`workspace/<project>`; `shell` starts in the work folder, use relative paths, or "
                 "the local "
                 "path stored on the project): read, change, build and commit there. There is no NODE and no "
                 "server "
                 "access for you – no ssh, no server paths. If a program is missing (e.g. git, node, "
                 "python), call "
                 "`werkzeug_einrichten` yourself right away (do not ask) and continue; never give up because "
                 "of it."
               : " Deine Umgebung: `shell` läuft direkt auf dem PC des Nutzers. Projekte liegen LOKAL im "
                 "Arbeitsordner der App (`workspace/<projekt>`; `shell` startet im Arbeitsordner, relative "
                 "Pfade "
                 "nutzen, bzw. der am Projekt hinterlegte lokale Pfad): dort lesen, ändern, bauen, "
                 "committen. Es gibt "
                 "für dich keine NODE und keinen Server-Zugang – kein ssh, keine Server-Pfade. Fehlt ein "
                 "Programm "
                 "(z. B. git, node, python), rufe sofort selbst `werkzeug_einrichten` auf (nicht fragen) und "
                 "mach "
                 "danach weiter; nie deswegen abbrechen.";
}

} // namespace chats
