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
#include "zugang/zugang.hpp"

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

struct Zeile {
    const std::string& lauf;
    const std::string& anbieter;
    const std::string& modell;
    std::string aufgabe;
    int64_t dauer_ms;
    std::string werkzeuge;
    std::string antwort;
    std::optional<std::string> fehler; // none: passed
};

// One row of `pruefstand`, stamped now; throws lib::datenbank_fehler's record when the insert fails.
void zeile_schreiben(const ereignisse::ServerZustand& zustand, const Zeile& z) {
    try {
        auto db = zustand.db();
        auto& s = db.sql("INSERT INTO pruefstand(lauf, ts, anbieter, modell, aufgabe, bestanden, dauer_ms, "
                         "werkzeuge, antwort, fehler) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
        s.bind(1, z.lauf);
        s.bind(2, lib::zeit_text_aus_ms(zustand.uhr().jetzt_ms()));
        s.bind(3, z.anbieter);
        s.bind(4, z.modell);
        s.bind(5, z.aufgabe);
        s.bind(6, z.fehler ? 0 : 1);
        s.bind(7, z.dauer_ms);
        s.bind(8, z.werkzeuge);
        s.bind(9, z.antwort);
        if (z.fehler)
            s.bind(10, *z.fehler);
        else
            s.bind(10);
        s.exec();
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
}

// The place of work of this server: the PC of a local install, else the server itself.
std::string ort_des_servers(const ereignisse::ServerZustand& zustand) {
    return zustand.konfig().art == "lokal" ? "geraet" : "server";
}

const std::vector<std::string_view> ANBIETER = {"claude",     "openai", "xai",        "gemini",
                                                "openrouter", "engine", "duvavazudi", "lokal"};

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

nlohmann::json aufgaben_ansicht(std::string_view ort) {
    nlohmann::json liste = nlohmann::json::array();
    for (const auto& a : aufgaben_fuer_ort(ort))
        liste.push_back({{"id", a.id}, {"titel", a.titel}});
    return liste;
}

std::vector<nlohmann::ordered_json> lauf(const ereignisse::ServerZustand& zustand,
                                         const std::string& konto_id, const std::string& anbieter,
                                         const std::string& modell, const std::string& lauf) {
    const std::string ort = ort_des_servers(zustand);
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
        zeile_schreiben(zustand, {lauf, anbieter, modell, std::string(aufgabe.id), dauer_ms,
                                  ergebnis["werkzeuge"].get<std::string>(),
                                  ergebnis["antwort"].get<std::string>(), fehler});
        fs::remove_all(ordner, ec);
        ergebnisse.push_back(std::move(ergebnis));
    }
    return ergebnisse;
}

LaufendeListe LAUFENDE_PRUEFSTAENDE;

void lauf_und_austragen(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                        const std::string& anbieter, const std::string& modell, const std::string& lauf,
                        const std::string& schluessel) {
    std::optional<std::string> abbruch;
    try {
        pruefstand::lauf(zustand, konto_id, anbieter, modell, lauf);
    } catch (const lib::Fehler& f) {
        abbruch = f.meldung;
    } catch (const std::exception& e) {
        abbruch = e.what();
    }
    // A run that ended early shows as failed rows for the tasks it never booked, not as gaps.
    if (abbruch) {
        try {
            std::vector<std::string> gebucht;
            {
                auto db = zustand.db();
                auto& s =
                    db.sql("SELECT aufgabe FROM pruefstand WHERE lauf=?1 AND anbieter=?2 AND modell=?3");
                s.bind(1, lauf);
                s.bind(2, anbieter);
                s.bind(3, modell);
                while (s.executeStep())
                    gebucht.push_back(s.getColumn(0).getString());
                s.reset();
            }
            for (const auto& a : aufgaben_fuer_ort(ort_des_servers(zustand)))
                if (std::find(gebucht.begin(), gebucht.end(), a.id) == gebucht.end())
                    zeile_schreiben(zustand, {lauf, anbieter, modell, std::string(a.id), 0, "", "", abbruch});
        } catch (const SQLite::Exception& e) {
            std::cerr << fmt::format("datenbank: {}\n", e.what());
        } catch (const std::exception&) {
            // zeile_schreiben has already written the database's text.
        }
    }
    std::lock_guard sperre(LAUFENDE_PRUEFSTAENDE.mutex);
    std::erase(LAUFENDE_PRUEFSTAENDE.schluessel, schluessel);
}

namespace {

using json = nlohmann::json;

json text_oder_null(const SQLite::Column& spalte) {
    return spalte.isNull() ? json(nullptr) : json(spalte.getString());
}

} // namespace

http::Antwort starten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const json start = lib::record_lesen(http::json_koerper(anfrage), {"anbieter", "modell"});
    const std::string anbieter = lib::text_feld(start, "anbieter");
    const std::string modell = lib::trimmen_unicode(lib::text_feld(start, "modell"));
    if (wer.konto.rolle != "staff")
        throw lib::fehler_verboten();
    if (std::find(ANBIETER.begin(), ANBIETER.end(), anbieter) == ANBIETER.end() || modell.empty())
        throw lib::fehler_ungueltig("anbieter_unbekannt", "Anbieter und Modell angeben.");
    const std::string schluessel = fmt::format("{}|{}", anbieter, modell);
    {
        // One critical section from the check to the entry: two starts of one pair never both pass.
        std::lock_guard sperre(LAUFENDE_PRUEFSTAENDE.mutex);
        auto& liste = LAUFENDE_PRUEFSTAENDE.schluessel;
        if (std::find(liste.begin(), liste.end(), schluessel) != liste.end())
            throw lib::Fehler(409, "pruefstand_laeuft", "Dieser Prüfstand läuft schon.");
        {
            auto db = zustand.db();
            chats::modell_zugang_waehlen(zustand, db, wer.konto.id, anbieter, std::nullopt);
        }
        liste.push_back(schluessel);
    }
    std::string lauf = lib::zufall_kennung(3);
    lib::im_hintergrund([zustand, konto_id = wer.konto.id, anbieter, modell, lauf, schluessel] {
        lauf_und_austragen(zustand, konto_id, anbieter, modell, lauf, schluessel);
    });
    return http::Antwort::json(json{{"lauf", std::move(lauf)}}, 202);
}

http::Antwort ergebnisse(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    sitzung::staff_pruefen(anfrage, zustand);
    std::vector<std::string> laufend;
    {
        std::lock_guard sperre(LAUFENDE_PRUEFSTAENDE.mutex);
        laufend = LAUFENDE_PRUEFSTAENDE.schluessel;
    }
    auto laeuft = [&](const std::string& schluessel) {
        return std::find(laufend.begin(), laufend.end(), schluessel) != laufend.end();
    };
    json zeilen = json::array();
    auto suchen = [&](const std::string& anbieter, const std::string& modell) -> json* {
        for (auto& z : zeilen)
            if (z["anbieter"] == anbieter && z["modell"] == modell)
                return &z;
        return nullptr;
    };
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT p.anbieter, p.modell, p.aufgabe, p.bestanden, p.dauer_ms, p.werkzeuge, "
                         "p.antwort, p.fehler, p.ts FROM pruefstand p WHERE p.id = (SELECT MAX(q.id) FROM "
                         "pruefstand q WHERE q.anbieter=p.anbieter AND q.modell=p.modell AND "
                         "q.aufgabe=p.aufgabe) ORDER BY p.anbieter, p.modell");
        while (s.executeStep()) {
            const std::string anbieter = s.getColumn(0).getString();
            const std::string modell = s.getColumn(1).getString();
            const std::string ts = s.getColumn(8).getString();
            json* zeile = suchen(anbieter, modell);
            if (!zeile) {
                zeilen.push_back({{"anbieter", anbieter},
                                  {"modell", modell},
                                  {"ergebnisse", json::object()},
                                  {"ts", ts},
                                  {"laeuft", laeuft(fmt::format("{}|{}", anbieter, modell))}});
                zeile = &zeilen.back();
            }
            (*zeile)["ergebnisse"][s.getColumn(2).getString()] = {
                {"bestanden", s.getColumn(3).getInt64() == 1},
                {"dauer_ms", s.getColumn(4).getInt64()},
                {"werkzeuge", text_oder_null(s.getColumn(5))},
                {"antwort", text_oder_null(s.getColumn(6))},
                {"fehler", text_oder_null(s.getColumn(7))}};
            if ((*zeile)["ts"].get<std::string>() < ts)
                (*zeile)["ts"] = ts;
        }
        s.reset();
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    for (const auto& schluessel : laufend) {
        const size_t strich = schluessel.find('|');
        const std::string anbieter = schluessel.substr(0, strich);
        const std::string modell = strich == std::string::npos ? "" : schluessel.substr(strich + 1);
        if (!suchen(anbieter, modell))
            zeilen.push_back({{"anbieter", anbieter},
                              {"modell", modell},
                              {"ergebnisse", json::object()},
                              {"ts", nullptr},
                              {"laeuft", true}});
    }
    return http::Antwort::json(
        json{{"aufgaben", aufgaben_ansicht(ort_des_servers(zustand))}, {"zeilen", std::move(zeilen)}});
}

http::Router routen() {
    http::Router router;
    router.route("GET", "/api/v1/pruefstand", ergebnisse, {.blockierend = true});
    router.route("POST", "/api/v1/pruefstand", starten, {.blockierend = true});
    return router;
}

} // namespace pruefstand
