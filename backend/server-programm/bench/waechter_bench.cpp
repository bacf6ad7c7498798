// One watchdog pass over 100 project managers, in process on a real database file. Every manager has
// a finished task and an open plan step, so each is judged through to a nudge; the nudges are removed
// between passes, outside the measured time.
// Run by hand: build/backend/server-programm/bench/waechter_bench [managers] [runs]
#include "ereignisse/ereignisse.hpp"
#include "laufzeit/laufzeit.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

int main(int argc, char** argv) {
    const int anzahl = argc > 1 ? std::stoi(argv[1]) : 100;
    const int laeufe = argc > 2 ? std::stoi(argv[2]) : 20;
    test::TempOrdner ordner;
    auto zustand = ereignisse::zustand_starten(ordner / "zelta.db", ereignisse::ServerKonfig{});
    test::konto_anlegen(zustand, {.id = "a"});
    const int64_t jetzt = 1'903'860'000'000; // 2030-05-01T10:00:00Z
    {
        auto db = zustand.db();
        db->exec(
            "INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('p', 'a', 'P', 'p', 't'); "
            "INSERT INTO artefakte(id, name, titel, art, konto_id, projekt_id, erstellt_at, geaendert_at) "
            "VALUES ('plan', 'plan', 'Plan', 'plan', 'a', 'p', 't', 't'); INSERT INTO artefakt_daten("
            "artefakt_id, sammlung, doc_id, wert, konto_id, geaendert_at) VALUES ('plan', 'schritte', 's1', "
            "'{}', 'a', 't')");
        for (int i = 0; i < anzahl; ++i)
            db->exec(fmt::format(
                "INSERT INTO chats(id, konto_id, titel, anbieter, modell, wahrheit, erstellt_at, "
                "geaendert_at, "
                "modus, agent_id) VALUES ('c{0}', 'a', 'M', 'lokal', 'm', 0, 't', 't', 'automatisch', "
                "'m{0}'); "
                "INSERT INTO agenten(id, konto_id, art, name, chat_id, projekt_id, erstellt_at) VALUES "
                "('m{0}', "
                "'a', 'manager', 'Manager {0:03}', 'c{0}', 'p', 't'); INSERT INTO aufgaben(id, konto_id, "
                "agent_id, "
                "quelle, text, zustand, erstellt_at, ende_at, ergebnis) VALUES ('t{0}', 'a', 'm{0}', 'hand', "
                "'Auftrag', 'fertig', '2030-05-01T09:00:00.000Z', '2030-05-01T09:30:00.000Z', 'Erledigt.')",
                i));
    }
    std::vector<double> zeiten;
    size_t angestossen = 0;
    for (int l = 0; l < laeufe; ++l) {
        const auto start = std::chrono::steady_clock::now();
        const auto ergebnis = waechter::manager_pruefen(zustand, jetzt);
        zeiten.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        angestossen = std::count_if(ergebnis.begin(), ergebnis.end(), [](const auto& e) {
            return std::holds_alternative<waechter::Anstoss>(e.second);
        });
        auto db = zustand.db();
        db->exec("DELETE FROM aufgaben WHERE quelle='os-waechter'; DELETE FROM einstellungen WHERE "
                 "schluessel LIKE "
                 "'waechter.%'; DELETE FROM protokoll");
    }
    std::sort(zeiten.begin(), zeiten.end());
    std::printf(
        "Wächter-Durchgang: %d Manager, %zu angestoßen, Median %.2f ms, kleinster %.2f ms (%d Läufe)\n",
        anzahl, angestossen, zeiten[zeiten.size() / 2], zeiten.front(), laeufe);
    return 0;
}
