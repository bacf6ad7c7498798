// How long the send path keeps the database lock from everyone else, for a chat with 2,000
// messages: a probe thread takes the lock over and over while messages are sent and answered by a
// fake provider on loopback, and records how long each take had to wait. Also the time of the send
// call itself. Run by hand: build/backend/server-programm/bench/sperre_bench [messages] [sends]
#include "bench_hilfen.hpp"
#include "chats/chats.hpp"
#include "db/db.hpp"
#include "fake_anbieter.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using bench::ms;
using bench::perzentil;
using bench::Uhr;
using nlohmann::json;

test::Skript antwort() {
    return test::text_strom("Gut.", 9, 1);
}

} // namespace

int main(int argc, char** argv) {
    const int nachrichten = argc > 1 ? std::stoi(argv[1]) : 2000;
    const int sendungen = argc > 2 ? std::stoi(argv[2]) : 30;
    test::TempOrdner ordner;
    test::FakeAnbieter fake;
    fake.antworten({antwort()});
    auto konfig = programm::konfig_vorgabe();
    konfig.art = "lokal";
    konfig.arbeit = ordner.pfad() / "arbeit";
    ereignisse::ServerZustand zustand = ereignisse::zustand_anlegen(ordner / "zelta.db", konfig);
    {
        auto db = zustand.db();
        test::konto_anlegen(db, {.id = "a"});
        test::chat_anlegen(db, {.titel = "Lang", .anbieter = "lokal", .modell = "qwen-test"});
        db::einstellung_setzen(db.verbindung(), "modell.basis.lokal", fake.basis() + "/v1/");
        db::Transaktion t(db.verbindung());
        const std::string absatz(400, 'x');
        for (int i = 0; i < nachrichten; ++i) {
            char ts[32];
            std::snprintf(ts, sizeof ts, "2026-01-01T00:%02d:%02d.%03dZ", (i / 60000) % 60, (i / 1000) % 60,
                          i % 1000);
            test::nachricht_anlegen(
                db, {.rolle = i % 2 ? "ki" : "nutzer", .text = absatz + std::to_string(i), .ts = ts});
        }
        t.commit();
    }
    const std::string token = test::sitzung_anlegen(zustand, {.konto = "a"});

    std::atomic<bool> ende{false};
    std::vector<double> wartezeiten;
    std::thread sonde([&] {
        while (!ende.load()) {
            auto t0 = Uhr::now();
            { auto db = zustand.db(); }
            wartezeiten.push_back(ms(Uhr::now() - t0));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    std::vector<double> sendedauer;
    for (int i = 0; i < sendungen; ++i) {
        auto t0 = Uhr::now();
        auto a = test::aufrufen(chats::nachricht_posten, zustand, "POST", "/api/v1/chats/c/nachrichten",
                                {.token = token,
                                 .koerper = json{{"text", "Frage " + std::to_string(i)}}.dump(),
                                 .parameter = {{"id", "c"}}});
        sendedauer.push_back(ms(Uhr::now() - t0));
        if (a.status != 200) {
            std::printf("Senden: %d %s\n", a.status, a.koerper.c_str());
            ende.store(true);
            sonde.join();
            return 1;
        }
        // The next send waits until this answer has ended.
        while (zustand.laeufe->sperren()->count("c"))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ende.store(true);
    sonde.join();
    std::printf("Chat mit %d Nachrichten, %d Sendungen\n", nachrichten, sendungen);
    std::printf("  Sendeaufruf: p50 %.2f ms, max %.2f ms\n", perzentil(sendedauer, 0.5),
                *std::max_element(sendedauer.begin(), sendedauer.end()));
    std::printf("  Warten anderer auf die Sperre: p50 %.3f ms, p99 %.2f ms, max %.2f ms (%zu Proben)\n",
                perzentil(wartezeiten, 0.5), perzentil(wartezeiten, 0.99),
                *std::max_element(wartezeiten.begin(), wartezeiten.end()), wartezeiten.size());
}
