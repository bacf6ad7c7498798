// The runtime status view and one planner pass for one account with 200 agents and 5,000 tasks, in
// process on a real database file. The chat send refuses every start ("chat_laeuft"), so the pass
// walks every agent's dispatch checks without starting answers.
// Run by hand: build/backend/server-programm/bench/laufzeit_bench [agents] [tasks] [runs]
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

namespace {

using Uhr = std::chrono::steady_clock;

double ms(Uhr::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> w) {
    std::sort(w.begin(), w.end());
    return w.empty() ? 0 : w[w.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const int agenten = argc > 1 ? std::stoi(argv[1]) : 200;
    const int aufgaben = argc > 2 ? std::stoi(argv[2]) : 5000;
    const int laeufe = argc > 3 ? std::stoi(argv[3]) : 20;
    test::TempOrdner ordner;
    const std::string pfad = ordner / "zelta.db";
    auto zustand = ereignisse::zustand_starten(pfad, ereignisse::ServerKonfig{});
    test::konto_anlegen(zustand, {.id = "a"});
    {
        auto db = zustand.db();
        db::Transaktion t(db.verbindung());
        for (int i = 0; i < agenten; ++i) {
            db->exec(fmt::format(
                "INSERT INTO chats(id, konto_id, titel, anbieter, modell, wahrheit, erstellt_at, "
                "geaendert_at, modus, agent_id) VALUES ('c{0}', 'a', 'A{0}', 'lokal', 'm', 0, "
                "'2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', 'automatisch', 'g{0}');"
                "INSERT INTO agenten(id, konto_id, art, name, eltern_id, chat_id, erstellt_at) VALUES "
                "('g{0}', 'a', '{1}', 'Agent {0}', {2}, 'c{0}', '2026-01-01T00:00:00.000Z')",
                i, i % 5 == 0 ? "manager" : "helfer", i % 5 == 0 ? "NULL" : fmt::format("'g{}'", i - i % 5)));
        }
        const char* zustaende[] = {"fertig", "fehler", "gestoppt", "wartet", "fertig"};
        SQLite::Statement s(
            db.verbindung(),
            "INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at, ende_at) "
            "VALUES (?1, 'a', ?2, 'hand', ?3, ?4, ?5, ?5)");
        for (int i = 0; i < aufgaben; ++i) {
            s.bind(1, fmt::format("t{:08}", i));
            s.bind(2, fmt::format("g{}", i % agenten));
            s.bind(3, fmt::format("Aufgabe {}", i));
            s.bind(4, zustaende[i % 5]);
            s.bind(5, lib::zeit_text_aus_ms(1'767'225'600'000 + i * 1000LL));
            s.exec();
            s.reset();
        }
        t.commit();
    }

    laufzeit::Dienste dienste;
    dienste.anmelden = [](http::Anfrage&, ereignisse::ServerZustand&) {
        return laufzeit::Kennung{"a", "mitglied"};
    };
    dienste.senden = [](ereignisse::ServerZustand&, const std::string&, const std::string&,
                        const std::string&, const nlohmann::json&,
                        const std::string&) -> laufzeit::Gestartet {
        throw lib::Fehler(409, "chat_laeuft", "laeuft");
    };
    const http::Router router = laufzeit::router(dienste);

    laufzeit::PlanerStand planer;
    planer.besitzer = "bench-1";
    std::vector<double> stand, pass;
    size_t groesse = 0;
    for (int i = 0; i < laeufe; ++i) {
        const auto t0 = Uhr::now();
        const auto antwort = test::aufrufen(router, zustand, "GET", "/api/v1/laufzeit/stand");
        stand.push_back(ms(Uhr::now() - t0));
        groesse = antwort.koerper.size();
        if (antwort.status != 200) {
            std::fprintf(stderr, "stand: %d\n", antwort.status);
            return 1;
        }
        const auto t1 = Uhr::now();
        laufzeit::planer_takt(zustand, dienste, planer,
                              [] { return lib::jetzt_ms() + 3'600'000LL * 24 * 365; });
        pass.push_back(ms(Uhr::now() - t1));
    }
    std::printf("%d agents, %d tasks, %d runs\n", agenten, aufgaben, laeufe);
    std::printf("status view: median %.2f ms, max %.2f ms, %zu bytes\n", median(stand),
                *std::max_element(stand.begin(), stand.end()), groesse);
    std::printf("planner pass: median %.2f ms, max %.2f ms\n", median(pass),
                *std::max_element(pass.begin(), pass.end()));
    return 0;
}
