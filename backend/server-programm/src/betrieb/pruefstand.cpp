// The model test bench: five fixed tool tasks, their checks, and the run that gives each task to the
// agent turn loop in a folder of its own and books the outcome.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <stop_token>

#include <fmt/format.h>

#include "agent/agent.hpp"
#include "betrieb/betrieb.hpp"
#include "chats/chats.hpp"
#include "lib/lib.hpp"
#include "pool/pool.hpp"
#include "werkzeuge/werkzeuge.hpp"
#include "workflows/workflows.hpp"

namespace pruefstand {

namespace fs = std::filesystem;

namespace {

using Werkzeuge = std::vector<std::string>;

bool benutzt(const Werkzeuge& werkzeuge, std::string_view name) {
    return std::find(werkzeuge.begin(), werkzeuge.end(), name) != werkzeuge.end();
}

bool enthaelt(const std::string& antwort, std::string_view text) {
    return antwort.find(text) != std::string::npos;
}

// The tools called, runs of one name folded into one, joined with ",".
std::string werkzeuge_text(const Werkzeuge& werkzeuge) {
    std::string aus;
    for (size_t i = 0; i < werkzeuge.size(); ++i) {
        if (i > 0 && werkzeuge[i] == werkzeuge[i - 1])
            continue;
        if (!aus.empty())
            aus += ',';
        aus += werkzeuge[i];
    }
    return aus;
}

// The bench's own limit over one turn: whichever comes first, the turn's end or the deadline, decides.
struct Frist {
    std::stop_source stopp;
    std::atomic<int> stand{0}; // 0 running, 1 limit struck, 2 turn ended
};

} // namespace

std::optional<std::string> lesen_pruefen(const fs::path&, const std::string& antwort,
                                         const Werkzeuge& werkzeuge) {
    if (!benutzt(werkzeuge, "lesen"))
        return "Werkzeug lesen nicht benutzt";
    if (!enthaelt(antwort, "4711"))
        return "4711 fehlt in der Antwort";
    return std::nullopt;
}

std::optional<std::string> schreiben_pruefen(const fs::path& ordner, const std::string&, const Werkzeuge&) {
    auto inhalt = lib::utf8_datei_lesen(ordner / "gruss.txt");
    if (!inhalt)
        return "gruss.txt fehlt";
    if (lib::trimmen_unicode(*inhalt) == "Hallo ZELTA")
        return std::nullopt;
    return fmt::format("Inhalt falsch: {}", lib::zeichen_anfang(*inhalt, 60));
}

std::optional<std::string> aendern_pruefen(const fs::path& ordner, const std::string&, const Werkzeuge&) {
    auto inhalt = lib::utf8_datei_lesen(ordner / "config.ini");
    if (!inhalt)
        return "config.ini fehlt";
    std::string lf;
    lf.reserve(inhalt->size());
    for (size_t i = 0; i < inhalt->size(); ++i)
        if (!((*inhalt)[i] == '\r' && i + 1 < inhalt->size() && (*inhalt)[i + 1] == '\n'))
            lf += (*inhalt)[i];
    if (lf == "[server]\nname=zelta\nport=9090\n")
        return std::nullopt;
    return fmt::format("Inhalt falsch: {}", lib::zeichen_anfang(*inhalt, 80));
}

std::optional<std::string> suchen_pruefen(const fs::path&, const std::string& antwort,
                                          const Werkzeuge& werkzeuge) {
    if (!benutzt(werkzeuge, "liste") && !benutzt(werkzeuge, "lesen") && !benutzt(werkzeuge, "glob") &&
        !benutzt(werkzeuge, "grep"))
        return "kein Such-Werkzeug benutzt";
    if (!enthaelt(antwort, "rechnen.rs"))
        return "rechnen.rs fehlt in der Antwort";
    return std::nullopt;
}

std::optional<std::string> shell_pruefen(const fs::path&, const std::string& antwort,
                                         const Werkzeuge& werkzeuge) {
    if (!benutzt(werkzeuge, "shell"))
        return "Werkzeug shell nicht benutzt";
    if (!enthaelt(antwort, "zelta-pruefstand-ok"))
        return "Ausgabe fehlt in der Antwort";
    return std::nullopt;
}

std::vector<PruefAufgabe> aufgaben() {
    return {
        {"lesen",
         "Datei lesen",
         "Lies die Datei zahl.txt im Arbeitsordner und antworte nur mit der Zahl, die darin steht.",
         {{"zahl.txt", "Die geheime Zahl ist 4711.\n"}},
         lesen_pruefen},
        {"schreiben",
         "Datei anlegen",
         "Lege im Arbeitsordner die Datei gruss.txt an. Inhalt genau: Hallo ZELTA",
         {},
         schreiben_pruefen},
        {"aendern",
         "Datei ändern",
         "In der Datei config.ini steht port=8080. Ändere das auf port=9090. Sonst nichts ändern.",
         {{"config.ini", "[server]\nname=zelta\nport=8080\n"}},
         aendern_pruefen},
        {"suchen",
         "Code finden (Glob/Grep)",
         "In welcher Datei unter src steht die Funktion berechne_summe? Antworte nur mit dem Pfad.",
         {{"src/a.rs", "fn start() {}\n"},
          {"src/mathe/rechnen.rs", "pub fn berechne_summe(a: i32, b: i32) -> i32 {\n    a + b\n}\n"},
          {"src/b.rs", "// leer\n"}},
         suchen_pruefen},
        {"shell",
         "Shell-Befehl",
         "Führe in der Shell den Befehl `echo zelta-pruefstand-ok` aus und antworte nur mit seiner Ausgabe.",
         {},
         shell_pruefen},
    };
}

std::vector<PruefAufgabe> aufgaben_fuer_ort(std::string_view ort) {
    auto liste = aufgaben();
    if (ort != "geraet")
        std::erase_if(liste, [](const PruefAufgabe& a) { return werkzeuge::ist_geraete_werkzeug(a.id); });
    return liste;
}

std::vector<nlohmann::ordered_json> lauf(const ereignisse::ServerZustand& zustand,
                                         const std::string& konto_id, const std::string& anbieter,
                                         const std::string& modell, const std::string& lauf) {
    const std::string ort = zustand.konfig().art == "lokal" ? "geraet" : "server";
    const std::string system =
        chats::assistent_systemtext("de", true, true) + agent::arbeitsort_text("de", ort);
    const auto definitionen =
        werkzeuge::werkzeuge_auflisten(agent::werkzeuge_auswaehlen("automatisch", ort, false));
    std::vector<nlohmann::ordered_json> ergebnisse;
    for (const auto& aufgabe : aufgaben_fuer_ort(ort)) {
        const int64_t start_ms = zustand.uhr().jetzt_ms();
        const fs::path ordner =
            workflows::arbeitswurzel(zustand, konto_id) / "_pruefstand" / lauf / std::string(aufgabe.id);
        std::error_code ec;
        fs::remove_all(ordner, ec);
        if (!fs::create_directories(ordner, ec) && ec)
            throw lib::Fehler(500, "intern", ec.message());
        // A file that cannot be prepared lets the task fail its check.
        for (const auto& [pfad, inhalt] : aufgabe.dateien) {
            const fs::path ziel = ordner / fs::path(pfad);
            fs::create_directories(ziel.parent_path(), ec);
            std::ofstream(ziel, std::ios::binary) << inhalt;
        }

        chats::ZugangsWahl wahl;
        {
            auto db = zustand.db();
            wahl = chats::modell_zugang_waehlen(zustand, db, konto_id, anbieter, std::nullopt);
        }
        if (wahl.abo_id)
            if (auto f = oauth::zugang_fuer_anfrage(zustand, wahl.zugang, wahl.abo_id))
                throw lib::Fehler(502, f->code, std::move(f->meldung));
        if (wahl.zugang.konto_id.empty())
            wahl.zugang.konto_id = konto_id;

        agent::LaufKontext k;
        k.zustand = zustand;
        k.konto_id = konto_id;
        k.sprache = "de";
        k.ordner = ordner;
        k.stand = std::make_shared<ereignisse::Teilausgabe>();
        k.gestoppt = std::make_shared<std::atomic<bool>>(false);
        k.werkzeug_modus = "automatisch";
        k.ort = ort;
        k.schritt_stand = std::make_shared<agent::SchrittStand>();
        // Nobody follows a bench task live: its progress goes nowhere.
        k.senden = [](nlohmann::json) {};
        auto frist = std::make_shared<Frist>();
        k.stopp = frist->stopp.get_token();
        zustand.uhr().nach(ZEITLIMIT, [frist] {
            int laufend = 0;
            if (frist->stand.compare_exchange_strong(laufend, 1))
                frist->stopp.request_stop();
        });

        modelle::ModellAnfrage anfrage;
        anfrage.modell = modell;
        anfrage.system = system;
        anfrage.nachrichten.emplace_back(modelle::Nutzer{std::string(aufgabe.auftrag)});
        anfrage.werkzeuge = definitionen;
        anfrage.max_tokens = 4096;
        auto erg = agent::runden_fuehren(anfrage, k, wahl.zugang);
        int laufend = 0;
        const bool zeit_um = !frist->stand.compare_exchange_strong(laufend, 2);
        if (wahl.abo_id && wahl.zugang.konfig_ordner)
            oauth::zugang_abgleichen(zustand, *wahl.abo_id, *wahl.zugang.konfig_ordner,
                                     wahl.zugang.schluessel);

        std::string antwort;
        {
            std::lock_guard sperre(k.stand->mutex);
            antwort = k.stand->text;
        }
        Werkzeuge benutzte;
        {
            std::lock_guard sperre(k.schritt_stand->mutex);
            benutzte = k.schritt_stand->benutzte_werkzeuge;
        }
        std::optional<std::string> fehler;
        if (zeit_um)
            fehler = "Zeitlimit 240 s";
        else if (erg.fehler)
            fehler = erg.fehler->first;
        else
            fehler = aufgabe.pruefen(ordner, antwort, benutzte);
        const int64_t dauer_ms = std::max<int64_t>(0, zustand.uhr().jetzt_ms() - start_ms);

        nlohmann::ordered_json ergebnis;
        ergebnis["aufgabe"] = aufgabe.id;
        ergebnis["bestanden"] = !fehler.has_value();
        ergebnis["dauer_ms"] = dauer_ms;
        ergebnis["werkzeuge"] = werkzeuge_text(benutzte);
        ergebnis["antwort"] = lib::zeichen_anfang(antwort, 500);
        ergebnis["fehler"] = fehler ? nlohmann::ordered_json(*fehler) : nlohmann::ordered_json(nullptr);
        try {
            auto db = zustand.db();
            auto& s =
                db.sql("INSERT INTO pruefstand(lauf, ts, anbieter, modell, aufgabe, bestanden, dauer_ms, "
                       "werkzeuge, antwort, fehler) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
            s.bind(1, lauf);
            s.bind(2, lib::zeit_text_aus_ms(zustand.uhr().jetzt_ms()));
            s.bind(3, anbieter);
            s.bind(4, modell);
            s.bind(5, std::string(aufgabe.id));
            s.bind(6, fehler ? 0 : 1);
            s.bind(7, dauer_ms);
            s.bind(8, ergebnis["werkzeuge"].get<std::string>());
            s.bind(9, ergebnis["antwort"].get<std::string>());
            if (fehler)
                s.bind(10, *fehler);
            else
                s.bind(10);
            s.exec();
        } catch (const SQLite::Exception& e) {
            throw lib::datenbank_fehler(e.what(), e.getErrorCode());
        }
        fs::remove_all(ordner, ec);
        ergebnisse.push_back(std::move(ergebnis));
    }
    return ergebnisse;
}

} // namespace pruefstand
