// How long storing a finished answer holds the database: the one transaction with the answer row,
// the chat, the task row, the subscription's usage and the booking lines of a pooled subscription,
// on a real database file. Run by hand: build/backend/server-programm/bench/speichern_bench [answers]
#include "chats/antwort.hpp"
#include "db/db.hpp"
#include "lib/lib.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const int anzahl = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    test::TempOrdner ordner;
    auto zustand = ereignisse::zustand_anlegen(ordner / "zelta.db", programm::konfig_vorgabe());
    test::konto_anlegen(zustand, {.id = "k"});
    test::konto_anlegen(zustand, {.id = "o"});
    test::chat_anlegen(zustand, {.id = "c", .konto = "k"});
    zustand.db()->exec(
        "INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, erstellt_at, geaendert_at) "
        "VALUES ('p', 'o', 'claude', 'abo', 'Pool', 't', 't')");
    std::vector<double> zeiten;
    zeiten.reserve(static_cast<size_t>(anzahl));
    for (int i = 0; i < anzahl; ++i) {
        const std::string id = "n" + std::to_string(i);
        test::nachricht_anlegen(
            zustand, {.id = id, .chat = "c", .rolle = "ki", .zustand = "laeuft", .ts = lib::jetzt_text()});
        modelle::ModellAnfrage anfrage;
        anfrage.modell = "claude-test";
        chats::AntwortAuftrag a{zustand,
                                "k",
                                "c",
                                id,
                                "de",
                                {},
                                {},
                                {},
                                chats::AntwortKanal(),
                                std::move(anfrage),
                                {},
                                std::string("p"),
                                nullptr,
                                nullptr,
                                nullptr,
                                {},
                                "",
                                "",
                                {},
                                std::nullopt,
                                nullptr};
        agent::LaufErgebnis erg;
        erg.tokens_ein = 1200;
        erg.tokens_aus = 300;
        erg.auslastung = nlohmann::json{{"h5", 12.5}, {"d7", 40.0}};
        chats::AntwortAusgang aus;
        aus.text = std::string(2000, 'x');
        aus.denken = std::string(500, 'y');
        nlohmann::json herkunft;
        std::optional<std::string> hinweis;
        const auto beginn = std::chrono::steady_clock::now();
        chats::antwort_speichern(a, erg, aus, herkunft, hinweis);
        zeiten.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - beginn).count());
    }
    std::sort(zeiten.begin(), zeiten.end());
    auto p = [&](double q) {
        return zeiten[std::min(zeiten.size() - 1, static_cast<size_t>(q * zeiten.size()))];
    };
    std::printf(
        "Antwort speichern (%d Antworten, Pool-Abo, 2 Buchungszeilen): p50 %.3f ms, p90 %.3f ms, p99 %.3f "
        "ms, max %.3f ms\n",
        anzahl, p(0.5), p(0.9), p(0.99), zeiten.back());
    std::printf("Buchungszeilen: %s\n",
                test::zeile_lesen(zustand, "SELECT COUNT(*) AS n FROM buchungen")["n"].dump().c_str());
    return 0;
}
