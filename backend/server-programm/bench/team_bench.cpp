// A team run of 15 makers through the real server on loopback, each maker's turn streaming 2,000
// deltas from the fake provider, against the same 15 turns posted as plain chats of the same
// server: wall time and the server's CPU time of both, alternating, and their ratio. The team run
// adds the manager's turn, the planner's and two reviewer turns of a few tokens each.
// Run by hand: build/backend/server-programm/bench/team_bench [rounds] [ms between deltas]
#include "bench_hilfen.hpp"
#include "db/db.hpp"
#include "fake_anbieter.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using bench::ms;
using bench::Uhr;
using nlohmann::json;

constexpr int MACHER = 15;
constexpr int DELTAS = 2000;

// One maker turn: 2,000 content deltas of one word each, then the usage report.
test::Skript macher_strom(int pause_ms) {
    test::Skript s;
    s.kopf = {{"Content-Type", "text/event-stream"}};
    for (int i = 0; i < DELTAS; ++i)
        s.stuecke.push_back(test::sse_openai({{{"choices", {{{"delta", {{"content", "wort "}}}}}}}}, false));
    s.stuecke.push_back(test::sse_openai(
        {{{"choices", json::array()}, {"usage", {{"prompt_tokens", 400}, {"completion_tokens", DELTAS}}}}}));
    s.pause = std::chrono::milliseconds(pause_ms);
    return s;
}

struct Messung {
    double wand_ms = 0, cpu_s = 0;
};

bool warten_bis(const std::function<bool()>& fertig) {
    const auto ende = Uhr::now() + std::chrono::minutes(5);
    while (Uhr::now() < ende) {
        if (fertig())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    const int runden = argc > 1 ? std::stoi(argv[1]) : 3;
    const int pause_ms = argc > 2 ? std::stoi(argv[2]) : 1;
    test::TempOrdner ordner;
    test::FakeAnbieter fake;
    const std::string db_pfad = ordner / "zelta.db";
    std::string token;
    {
        SQLite::Database db = db::oeffnen(db_pfad);
        test::konto_anlegen(db, {.id = "a", .hauptnutzer = true});
        token = test::sitzung_anlegen(db, {.konto = "a"});
        test::chat_anlegen(db, {.id = "c", .titel = "", .anbieter = "lokal", .modell = "qwen-test"});
        for (int i = 0; i < MACHER; ++i)
            test::chat_anlegen(
                db, {.id = "p" + std::to_string(i), .titel = "", .anbieter = "lokal", .modell = "macher-m"});
        db::einstellung_setzen(db, "modell.basis.lokal", fake.basis() + "/v1/");
        db::einstellung_setzen(db, "wecker.an", "0");
        // The reviewer checks in the shell of this machine, which is its owner's alone.
        db.exec("UPDATE konten SET rolle='staff' WHERE id='a'");
        db.exec(
            "INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at, rollen) VALUES ('p1','a','Web',"
            "'web','t','{\"an\":true,\"planer\":{\"anbieter\":\"lokal\",\"modell\":\"planer-m\"},"
            "\"macher\":{\"anbieter\":\"lokal\",\"modell\":\"macher-m\"},\"pruefer\":{\"anbieter\":"
            "\"lokal\",\"modell\":\"pruefer-m\"},\"macher_max\":15}');"
            "INSERT INTO agenten(id, konto_id, art, name, projekt_id, chat_id, erstellt_at) VALUES "
            "('m1','a','manager','Mia','p1','c','t')");
    }
    std::optional<test::Server> server;
    server.emplace(test::server_umgebung(
        0, db_pfad, ordner.pfad().string(),
        {{"ZELTA_ART", "lokal"}, {"ZELTA_CLOUD", "aus"}, {"ZELTA_ARBEIT", ordner / "arbeit"}}));
    if (!server->warten_auf("(DB")) {
        std::printf("Server startet nicht: %s\n", server->fehlerausgabe().c_str());
        return 1;
    }
    const uint16_t port = server->port();
    const int pid = server->pid();
    auto zahl = [&](const std::string& abfrage) { return std::stoll(test::sql_wert(db_pfad, abfrage)); };
    auto ruhig = [&] {
        return warten_bis([&] {
            return zahl("SELECT COUNT(*) FROM aufgaben WHERE zustand IN ('laeuft','wartet')") == 0 &&
                   zahl("SELECT COUNT(*) FROM nachrichten WHERE zustand='laeuft'") == 0;
        });
    };

    json schritte = json::array();
    for (int i = 0; i < MACHER; ++i)
        schritte.push_back({{"titel", "Teil " + std::to_string(i + 1)}});
    int laeufe = 0;
    auto team = [&]() -> std::optional<Messung> {
        fake.antworten_fuer("qwen-test", {test::aufrufe_strom({{"arbeit_vergeben", {{"auftrag", "Bau"}}}}),
                                          test::text_strom("Vergeben.", 10, 2)});
        fake.antworten_fuer("planer-m", {test::text_strom(json{{"schritte", schritte}}.dump(), 30, 20)});
        fake.antworten_fuer("pruefer-m",
                            {test::aufrufe_strom({{"shell", {{"befehl", "true"}, {"erklaerung", "prüfen"}}}}),
                             test::text_strom("OK\nDETAILS:\nbeleg", 20, 3)});
        fake.antworten_fuer("macher-m", {macher_strom(pause_ms)});
        const double cpu = bench::prozess_cpu_s(pid);
        const auto start = Uhr::now();
        const auto a = test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                                     {.token = token, .koerper = json{{"text", "Bau"}}.dump()});
        if (a.status != 200)
            return std::nullopt;
        ++laeufe;
        if (!warten_bis([&] {
                return zahl("SELECT COUNT(*) FROM nachrichten WHERE rollenlauf IS NOT NULL AND "
                            "zustand<>'laeuft'") == laeufe;
            }))
            return std::nullopt;
        Messung m{ms(Uhr::now() - start), bench::prozess_cpu_s(pid) - cpu};
        const std::string zustand = test::sql_wert(
            db_pfad, "SELECT zustand FROM rollen_laeufe ORDER BY start_at DESC, rowid DESC LIMIT 1");
        const int64_t fertig = zahl("SELECT COUNT(*) FROM lauf_schritte WHERE lauf_id=(SELECT id FROM "
                                    "rollen_laeufe ORDER BY start_at DESC, rowid DESC LIMIT 1) AND "
                                    "zustand='fertig'");
        if (zustand != "ok" || fertig != MACHER) {
            std::printf("Team-Lauf endete %s mit %lld fertigen Schritten\n", zustand.c_str(),
                        static_cast<long long>(fertig));
            return std::nullopt;
        }
        return m;
    };
    int gesendet = 0;
    auto einzeln = [&]() -> std::optional<Messung> {
        fake.antworten_fuer("macher-m", {macher_strom(pause_ms)});
        const double cpu = bench::prozess_cpu_s(pid);
        const auto start = Uhr::now();
        std::vector<std::thread> faeden;
        std::atomic<int> gut{0};
        for (int i = 0; i < MACHER; ++i)
            faeden.emplace_back([&, i] {
                const auto a =
                    test::anfrage(port, "POST", "/api/v1/chats/p" + std::to_string(i) + "/nachrichten",
                                  {.token = token, .koerper = json{{"text", "Teil"}}.dump()});
                gut += a.status == 200;
            });
        for (auto& f : faeden)
            f.join();
        if (gut != MACHER)
            return std::nullopt;
        gesendet += MACHER;
        if (!warten_bis([&] {
                return zahl("SELECT COUNT(*) FROM nachrichten WHERE chat_id LIKE 'p%' AND rolle='ki' AND "
                            "zustand='fertig'") == gesendet;
            }))
            return std::nullopt;
        return Messung{ms(Uhr::now() - start), bench::prozess_cpu_s(pid) - cpu};
    };

    // A first round of each warms up what a server start leaves cold.
    if (!team() || !ruhig() || !einzeln() || !ruhig()) {
        std::printf("Aufwärmen gescheitert: %s\n", server->fehlerausgabe().c_str());
        return 1;
    }
    std::vector<double> team_wand, team_cpu, chat_wand, chat_cpu;
    for (int r = 0; r < runden; ++r) {
        auto t = team();
        if (!t || !ruhig()) {
            std::printf("Team-Lauf %d gescheitert\n", r + 1);
            return 1;
        }
        auto c = einzeln();
        if (!c || !ruhig()) {
            std::printf("Einzelne Chats %d gescheitert\n", r + 1);
            return 1;
        }
        std::printf(
            "Runde %d: Team-Lauf %.0f ms Wand / %.2f s CPU, einzelne Chats %.0f ms Wand / %.2f s CPU\n",
            r + 1, t->wand_ms, t->cpu_s, c->wand_ms, c->cpu_s);
        team_wand.push_back(t->wand_ms);
        team_cpu.push_back(t->cpu_s);
        chat_wand.push_back(c->wand_ms);
        chat_cpu.push_back(c->cpu_s);
    }
    // Where the last team run spent its time: each role chat's creation and its answer's start and
    // end, in ms after the start of the run's answer.
    std::printf(
        "Zeitleiste des letzten Team-Laufs (ms nach dem Start der Antwort):\n%s\n",
        test::sql_wert(
            db_pfad,
            "WITH lauf AS (SELECT r.id, julianday(n.ts) AS t0 FROM rollen_laeufe r JOIN nachrichten n ON "
            "n.id=r.nachricht_id ORDER BY r.start_at DESC, r.rowid DESC LIMIT 1) SELECT group_concat(zeile, "
            "char(10)) FROM (SELECT printf('%-28s Chat %6.0f  Antwort %6.0f bis %6.0f', c.titel, "
            "(julianday(c.erstellt_at) - lauf.t0) * 86400000, (julianday(m.ts) - lauf.t0) * 86400000, "
            "(julianday(m.ts) - lauf.t0) * 86400000 + m.dauer_ms) AS zeile FROM lauf JOIN chats c ON "
            "c.agent_id='rollen:' || lauf.id JOIN nachrichten m ON m.chat_id=c.id AND m.rolle='ki' ORDER BY "
            "c.erstellt_at, m.ts)")
            .c_str());
    const double tw = bench::perzentil(team_wand, 0.5), tc = bench::perzentil(team_cpu, 0.5);
    const double cw = bench::perzentil(chat_wand, 0.5), cc = bench::perzentil(chat_cpu, 0.5);
    std::printf(
        "%d Macher je %d Deltas (%d ms Abstand), Median über %d Runden: Team-Lauf %.0f ms / %.2f s CPU, "
        "einzelne Chats %.0f ms / %.2f s CPU; Team / Chats: Wand %.2fx, CPU %.2fx (Ziel höchstens "
        "1.25x)\n",
        MACHER, DELTAS, pause_ms, runden, tw, tc, cw, cc, tw / cw, cc > 0 ? tc / cc : 0.0);
    server.reset();
    return 0;
}
