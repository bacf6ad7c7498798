// The command words of zelta-server.
#include "programm.hpp"

#include "chats.hpp"
#include "ereignisse.hpp"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

#include <fmt/format.h>

namespace programm {

namespace {

void ausgabe(FILE* ziel, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), ziel);
    std::fflush(ziel);
}

int erfolg(const std::string& text) {
    ausgabe(stdout, text + "\n");
    return 0;
}

int aufruf_fehler(const std::string& text) {
    ausgabe(stderr, text + "\n");
    return 2;
}

[[noreturn]] void fatal(const std::string& schritt, const std::string& fehler) {
    ausgabe(stderr, fmt::format("{}: {}\n", schritt, fehler));
    std::fflush(nullptr);
    std::_Exit(101);
}

// The command-line opening of the database: ZELTA_DB or the default path, the default
// configuration, no restart repair.
ereignisse::ServerZustand zustand_fuer_befehl(ServerKonfig konfig = konfig_vorgabe()) {
    std::string pfad = umgebung_lesen("ZELTA_DB").value_or(datenbank_pfad_vorgabe());
    try {
        return ereignisse::zustand_anlegen(pfad, std::move(konfig));
    } catch (const std::exception& e) {
        fatal("Datenbank oeffnen", e.what());
    }
}

using Argumente = std::vector<std::string>;

int befehl_einstellung(const Argumente& argumente) {
    if (argumente.size() < 4)
        return aufruf_fehler("Aufruf: zelta-server einstellung <schluessel> <wert>");
    auto zustand = zustand_fuer_befehl();
    auto db = zustand.db();
    try {
        chats::einstellung_setzen(db.verbindung(), argumente[2], argumente[3]);
    } catch (const std::exception& e) {
        fatal("Einstellung speichern", e.what());
    }
    return erfolg("gesetzt: " + argumente[2]);
}

const std::map<std::string, std::function<int(const Argumente&)>, std::less<>>& befehle() {
    static const std::map<std::string, std::function<int(const Argumente&)>, std::less<>> tabelle = {
        {"einstellung", befehl_einstellung},
    };
    return tabelle;
}

} // namespace

std::string hilfe_text() {
    return "zelta-server ohne Argument startet den Server (nur als Dienst). Befehle neben dem laufenden Server:\n"
           "  lauf-starten --auftrag <text> | --auftrag-datei <datei|-> [--titel <t>] [--modell <m>] [--anbieter "
           "<a>] [--modus <m>] [--ort auto|pc|node] [--abo <id>] [--denk <stufe>] [--projekt <id>] [--warten <sek>] "
           "[--json] (--token-datei <d> | --token <zxpr_…>) [--server <url>]\n"
           "  lauf-status <lauf-id> [--json]                          Stand eines Laufs (root, liest die "
           "Datenbank)\n"
           "  lauf-stoppen <lauf-id> (--token-datei <d> | --token <zxpr_…>) [--server <url>]   stoppt einen Lauf "
           "des Token-Inhabers (Zustand gestoppt)\n"
           "  lauf-nachricht <lauf-id|aufgaben-id> (--text <text> | --text-datei <datei|->) (--token-datei <d> | "
           "--token <zxpr_…>) [--server <url>]   Nachricht an einen laufenden Lauf (er liest sie beim nächsten "
           "Schritt; 409 wenn fertig)\n"
           "  geraete-status <konto-email|id> [--json]                Desktop-App des Kontos verbunden? (root)\n"
           "  mein-plan <email> [--alle] [--konto <id>] [--zeitraum heute|7|30] [--teil "
           "start|zeitreihe|laeufe|modelle] [--lauf <art>/<id>]   Daten des Owner-Boards, nur lesend\n"
           "  api-schluessel neu <benutzer> [--name <n>] | liste | widerrufen <id>   API-Schlüssel für den "
           "Modell-Endpunkt /<benutzer>/v1 der öffentlichen Dienstadresse (root; der Schlüssel wird einmal "
           "gezeigt)\n"
           "  programm-token owner | neu --name <n> --email <e> [--tage 90] | liste | widerrufen <id>\n"
           "  auftrag | melden | artefakt | einstellung <schluessel> <wert> | einrichten <email> <name> | "
           "uebernahme | update-schluessel | update-ablegen | server-abo | abo-anmelden | staff-token | "
           "abo-pruefen | bedienen-probe | --probe\n"
           "  help | --help | -h                                      diese Hilfe\n";
}

int befehl_ausfuehren(const std::vector<std::string>& argumente) {
    const std::string& wort = argumente.at(1);
    if (wort == "help" || wort == "--help" || wort == "-h") {
        ausgabe(stdout, hilfe_text() + "\n");
        return 0;
    }
    if (wort == "--probe")
        return erfolg("zelta-server 0.1.0");
    auto it = befehle().find(wort);
    if (it != befehle().end())
        return it->second(argumente);
    ausgabe(stderr, fmt::format("Unbekannter Befehl „{}“ – es wurde nichts gestartet, die Datenbank blieb "
                                "unberührt.\n\n{}\n",
                                wort, hilfe_text()));
    return 2;
}

} // namespace programm
