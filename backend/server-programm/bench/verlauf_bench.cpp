// A mirror pass of history files: 2,000 queued rows (chats and settled messages spread over three
// files) written by one pass, with the time the database lock is held and the whole pass, on a real
// database file. Run by hand: build/backend/server-programm/bench/verlauf_bench [passes]
#include "chats/chats.hpp"
#include "db/db.hpp"
#include "lib/lib.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const int durchlaeufe = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    test::TempOrdner ordner;
    auto zustand = ereignisse::zustand_anlegen(ordner / "zelta.db", programm::konfig_vorgabe());
    test::konto_anlegen(zustand, {.id = "k"});
    {
        auto db = zustand.db();
        verlauf_datei::tabellen_anlegen(db);
        db->exec("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('p1', 'k', 'Eins', "
                 "'eins', "
                 "'t'), ('p2', 'k', 'Zwei', 'zwei', 't')");
    }
    const std::string text(400, 'x');
    std::vector<double> gesperrt_ms, gesamt_ms;
    for (int d = 0; d < durchlaeufe; ++d) {
        const std::filesystem::path root = ordner / ("ws" + std::to_string(d));
        {
            auto db = zustand.db();
            db::Transaktion t(db.verbindung());
            db->exec("DELETE FROM verlauf_warteschlange");
            // 10 chats and 1,990 messages: exactly 2,000 rows once the chat-time triggers are coalesced.
            for (int c = 0; c < 10; ++c) {
                const std::string chat = "c" + std::to_string(d) + "_" + std::to_string(c);
                const char* projekt = c % 3 == 0 ? "NULL" : c % 3 == 1 ? "'p1'" : "'p2'";
                db->exec(
                    "INSERT INTO chats(id, konto_id, titel, anbieter, modell, erstellt_at, geaendert_at, "
                    "projekt_id) VALUES ('" +
                    chat + "', 'k', 'Chat', 'openai', 'm', 't', 't', " + projekt + ")");
                for (int n = 0; n < 199; ++n) {
                    SQLite::Statement s(
                        db.verbindung(),
                        "INSERT INTO nachrichten(id, chat_id, rolle, text, zustand, ts) VALUES (?1, "
                        "?2, ?3, ?4, 'fertig', ?5)");
                    s.bind(1, chat + "_" + std::to_string(n));
                    s.bind(2, chat);
                    s.bind(3, n % 2 ? "ki" : "nutzer");
                    s.bind(4, text);
                    s.bind(5, lib::jetzt_text());
                    s.exec();
                }
            }
            // Only the rows of the records themselves: the chat-time triggers add chat updates.
            db->exec("DELETE FROM verlauf_warteschlange WHERE seq NOT IN (SELECT MIN(seq) FROM "
                     "verlauf_warteschlange "
                     "GROUP BY art, id)");
            t.commit();
        }
        std::chrono::nanoseconds gesperrt{0};
        const auto start = std::chrono::steady_clock::now();
        const size_t zeilen = verlauf_datei::abarbeiten(zustand, root, &gesperrt);
        const auto dauer = std::chrono::steady_clock::now() - start;
        if (zeilen != 2000) {
            std::fprintf(stderr, "unerwartet: %zu Zeilen\n", zeilen);
            return 1;
        }
        gesperrt_ms.push_back(std::chrono::duration<double, std::milli>(gesperrt).count());
        gesamt_ms.push_back(std::chrono::duration<double, std::milli>(dauer).count());
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    auto hoechst = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
    std::printf("Spiegeldurchlauf 2000 Zeilen, %d Durchläufe: unter der Sperre Median %.2f ms (max %.2f), "
                "insgesamt Median %.2f ms (max %.2f)\n",
                durchlaeufe, median(gesperrt_ms), hoechst(gesperrt_ms), median(gesamt_ms),
                hoechst(gesamt_ms));
    return 0;
}
