// The stop path: interrupting the registered answers so that their tasks resume after the next
// start, and reading the drain wait from the environment.
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "programm/auslaufen.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using test::TempOrdner;

const std::string ABGEBROCHEN = ereignisse::WERKZEUG_ABGEBROCHEN;

// What the stop path did to one registry entry, seen through its callbacks.
struct Beobachtet {
    int abgebrochen = 0;
    int tokens = 0;
    bool stopp_beim_abbrechen = false;
    std::vector<json> gesendet;
    // The answer row as the client finds it when it follows the reconnect request.
    std::optional<json> zeile_beim_senden;
};

class Auslaufen : public ::testing::Test {
  protected:
    TempOrdner ordner;
    // The command-line constructor: it repairs nothing, so the seeded rows stay as they are.
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", ereignisse::ServerKonfig{});
    std::map<std::string, Beobachtet> beobachtet;

    void SetUp() override {
        auto sperre = zustand.db();
        const std::string zeit = "2026-01-01T00:00:00.000Z";
        test::konto_anlegen(sperre, {.id = "k1", .email = "a@x", .anzeigename = "A", .zeit = zeit});
        for (const char* chat : {"c1", "c2", "c3"})
            test::chat_anlegen(
                sperre, {.id = chat, .konto = "k1", .titel = "C", .erstellt_at = zeit, .geaendert_at = zeit});
        sperre->exec("INSERT INTO agenten(id, konto_id, art, name, chat_id, erstellt_at) VALUES "
                     "('a1', 'k1', 'manager', 'Chef', 'c1', '2026-01-01T00:00:00.000Z');");
    }

    void nachricht(const std::string& id, const std::string& chat, const std::string& zustand,
                   std::optional<std::string> fehler, int64_t sekunden_her) {
        test::nachricht_anlegen(this->zustand, {.id = id,
                                                .chat = chat,
                                                .rolle = "ki",
                                                .text = "alt",
                                                .zustand = zustand,
                                                .ts = lib::zeitpunkt_in_sekunden(-sekunden_her),
                                                .denken = "alt gedacht",
                                                .fehler = std::move(fehler)});
    }

    void werkzeug(const std::string& id, const std::string& nachricht_id, const std::string& zustand,
                  const char* ergebnis) {
        auto sperre = zustand_db();
        SQLite::Statement s(sperre.verbindung(),
                            "INSERT INTO werkzeug_aufrufe(id, nachricht_id, name, args, kurz, "
                            "zustand, ergebnis, ts) VALUES (?1, ?2, 'lesen', '{}', 'k', ?3, ?4, "
                            "'2026-03-01T10:00:00.000Z')");
        s.bind(1, id);
        s.bind(2, nachricht_id);
        s.bind(3, zustand);
        if (ergebnis)
            s.bind(4, ergebnis);
        s.exec();
    }

    void aufgabe(const std::string& id, const std::string& nachricht_id, const std::string& zustand,
                 int versuche) {
        auto sperre = zustand_db();
        SQLite::Statement s(
            sperre.verbindung(),
            "INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, nachricht_id, zustand, "
            "versuche, wartet_bis, start_at, ende_at, erstellt_at) VALUES (?1, 'k1', 'a1', 'hand', "
            "'t', ?2, ?3, ?4, '2026-03-02T00:00:00.000Z', '2026-03-01T10:00:00.000Z', "
            "'2026-03-01T10:05:00.000Z', '2026-03-01T10:00:00.000Z')");
        s.bind(1, id);
        s.bind(2, nachricht_id);
        s.bind(3, zustand);
        s.bind(4, versuche);
        s.exec();
    }

    void eintragen(const std::string& chat, const std::string& nachricht_id, const std::string& text,
                   const std::string& denken) {
        ereignisse::LaufEintrag e;
        e.nachricht_id = nachricht_id;
        {
            std::lock_guard sperre(e.teil->mutex);
            e.teil->text = text;
            e.teil->denken = denken;
        }
        auto& b = beobachtet[chat];
        auto stopp = e.stopp;
        e.abbrechen = [&b, stopp] {
            ++b.abgebrochen;
            b.stopp_beim_abbrechen = stopp->load();
        };
        e.tokens_uebertragen = [&b] { ++b.tokens; };
        e.kanal_senden = [this, &b, nachricht_id](const json& j) {
            b.gesendet.push_back(j);
            b.zeile_beim_senden =
                test::zeile_lesen(zustand, "SELECT zustand FROM nachrichten WHERE id='" + nachricht_id + "'");
        };
        auto laeufe = zustand.laeufe->sperren();
        laeufe->emplace(chat, std::move(e));
    }

    db::Datenbank::Sperre zustand_db() { return zustand.db(); }
};

TEST_F(Auslaufen, LaufendeAntwortenWerdenUnterbrochenUndIhreAufgabenWarten) {
    nachricht("n1", "c1", "laeuft", std::nullopt, 5);
    nachricht("n2", "c2", "laeuft", "Anbieter meldet 529", 5);
    nachricht("n3", "c3", "laeuft", std::nullopt, 5); // not in the registry
    werkzeug("w1_x", "n1", "laeuft", "x");
    werkzeug("w1_fertig", "n1", "fertig", "ok");
    werkzeug("w2_leer", "n2", "laeuft", nullptr);
    werkzeug("w3", "n3", "laeuft", "y");
    aufgabe("t1", "n1", "laeuft", 2);
    aufgabe("t1_frage", "n1", "braucht_dich", 1);
    aufgabe("t2", "n2", "laeuft", 0);
    aufgabe("t3", "n3", "laeuft", 1);
    eintragen("c1", "n1", "Teil eins", "");
    eintragen("c2", "n2", "Teil zwei", "gedacht");

    const uint64_t n = auslaufen::laeufe_unterbrechen(zustand);

    EXPECT_EQ(n, 2u);
    EXPECT_TRUE(zustand.laeuft_aus->load());
    {
        auto laeufe = zustand.laeufe->sperren();
        EXPECT_TRUE(laeufe->empty());
    }
    for (const auto& chat : {"c1", "c2"}) {
        SCOPED_TRACE(chat);
        const auto& b = beobachtet[chat];
        EXPECT_EQ(b.abgebrochen, 1);
        EXPECT_TRUE(b.stopp_beim_abbrechen);
        EXPECT_EQ(b.tokens, 1);
        EXPECT_EQ(b.gesendet, (std::vector<json>{json{{"art", "neu_verbinden"}}}));
        EXPECT_EQ(b.zeile_beim_senden, std::optional<json>(json{{"zustand", "abgebrochen"}}));
    }

    // Messages: the partial output replaces the old text, an empty thinking text becomes NULL.
    const std::string abfrage = "SELECT text, denken, zustand, fehler FROM nachrichten WHERE id=";
    EXPECT_EQ(test::zeile_lesen(zustand, abfrage + "'n1'"),
              (json{{"text", "Teil eins"},
                    {"denken", nullptr},
                    {"zustand", "abgebrochen"},
                    {"fehler", "Server neu gestartet – Antwort abgebrochen"}}));
    EXPECT_EQ(test::zeile_lesen(zustand, abfrage + "'n2'"), (json{{"text", "Teil zwei"},
                                                                  {"denken", "gedacht"},
                                                                  {"zustand", "abgebrochen"},
                                                                  {"fehler", "Anbieter meldet 529"}}));
    EXPECT_EQ(test::zeile_lesen(zustand, abfrage + "'n3'"),
              (json{{"text", "alt"}, {"denken", "alt gedacht"}, {"zustand", "laeuft"}, {"fehler", nullptr}}));
    for (const auto& id : {"n1", "n2"}) {
        SCOPED_TRACE(id);
        // Seeded five seconds ago; the duration runs up to the interruption.
        auto dauer = test::zeile_lesen(zustand, std::string("SELECT dauer_ms FROM nachrichten WHERE id='") +
                                                    id + "'")["dauer_ms"];
        ASSERT_TRUE(dauer.is_number_integer()) << dauer;
        EXPECT_GE(dauer.get<int64_t>(), 4900);
        EXPECT_LT(dauer.get<int64_t>(), 60000);
    }

    // Tasks: back to waiting without counting an attempt; only running tasks of the interrupted answers.
    const std::string aufgaben = "SELECT zustand, versuche, letzter_fehler, fehler, wartet_bis, ende_at FROM "
                                 "aufgaben WHERE id=";
    EXPECT_EQ(test::zeile_lesen(zustand, aufgaben + "'t1'"), (json{{"zustand", "wartet"},
                                                                   {"versuche", 2},
                                                                   {"letzter_fehler", "Server neu gestartet"},
                                                                   {"fehler", nullptr},
                                                                   {"wartet_bis", nullptr},
                                                                   {"ende_at", nullptr}}));
    EXPECT_EQ(test::zeile_lesen(zustand, aufgaben + "'t2'"), (json{{"zustand", "wartet"},
                                                                   {"versuche", 0},
                                                                   {"letzter_fehler", "Server neu gestartet"},
                                                                   {"fehler", nullptr},
                                                                   {"wartet_bis", nullptr},
                                                                   {"ende_at", nullptr}}));
    const json unberuehrt = {{"letzter_fehler", nullptr},
                             {"fehler", nullptr},
                             {"wartet_bis", "2026-03-02T00:00:00.000Z"},
                             {"ende_at", "2026-03-01T10:05:00.000Z"}};
    auto erwartet_unberuehrt = [&](const char* z, int versuche) {
        json j = unberuehrt;
        j["zustand"] = z;
        j["versuche"] = versuche;
        return j;
    };
    EXPECT_EQ(test::zeile_lesen(zustand, aufgaben + "'t1_frage'"), erwartet_unberuehrt("braucht_dich", 1));
    EXPECT_EQ(test::zeile_lesen(zustand, aufgaben + "'t3'"), erwartet_unberuehrt("laeuft", 1));

    // Tool calls: the running ones of the interrupted answers end, an earlier result follows the reason.
    const std::string werkzeuge = "SELECT zustand, ergebnis FROM werkzeug_aufrufe WHERE id=";
    EXPECT_EQ(test::zeile_lesen(zustand, werkzeuge + "'w1_x'"),
              (json{{"zustand", "fehler"}, {"ergebnis", ABGEBROCHEN + "\nx"}}));
    EXPECT_EQ(test::zeile_lesen(zustand, werkzeuge + "'w2_leer'"),
              (json{{"zustand", "fehler"}, {"ergebnis", ABGEBROCHEN}}));
    EXPECT_EQ(test::zeile_lesen(zustand, werkzeuge + "'w1_fertig'"),
              (json{{"zustand", "fertig"}, {"ergebnis", "ok"}}));
    EXPECT_EQ(test::zeile_lesen(zustand, werkzeuge + "'w3'"),
              (json{{"zustand", "laeuft"}, {"ergebnis", "y"}}));
}

TEST_F(Auslaufen, InzwischenBeendeteAntwortBleibtWieSieIst) {
    nachricht("n1", "c1", "fertig", std::nullopt, 5);
    aufgabe("t1", "n1", "fertig", 1);
    eintragen("c1", "n1", "Teil", "gedacht");

    EXPECT_EQ(auslaufen::laeufe_unterbrechen(zustand), 1u);

    EXPECT_EQ(test::zeile_lesen(
                  zustand, "SELECT text, denken, zustand, fehler, dauer_ms FROM nachrichten WHERE id='n1'"),
              (json{{"text", "alt"},
                    {"denken", "alt gedacht"},
                    {"zustand", "fertig"},
                    {"fehler", nullptr},
                    {"dauer_ms", nullptr}}));
    EXPECT_EQ(test::zeile_lesen(zustand, "SELECT zustand, letzter_fehler FROM aufgaben WHERE id='t1'"),
              (json{{"zustand", "fertig"}, {"letzter_fehler", nullptr}}));
    EXPECT_EQ(beobachtet["c1"].gesendet, (std::vector<json>{json{{"art", "neu_verbinden"}}}));
}

TEST_F(Auslaufen, OhneLaeufeNurDasStoppzeichen) {
    EXPECT_EQ(auslaufen::laeufe_unterbrechen(zustand), 0u);
    EXPECT_TRUE(zustand.laeuft_aus->load());
}

TEST(AuslaufenWartezeit, WertAusDerUmgebung) {
    struct Fall {
        const char* wert;
        uint64_t sekunden;
    };
    const Fall faelle[] = {
        {nullptr, 0},
        {"", 0},
        {"45", 45},
        {"+45", 45},
        {"0", 0},
        {"0045", 45},
        {"-5", 0},
        {"-0", 0},
        {"abc", 0},
        {"4.5", 0},
        {"45s", 0},
        {" 45", 0},
        {"45 ", 0},
        {"+", 0},
        {"++45", 0},
        {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
        {"18446744073709551616", 0},
        {"000000000000000000000045", 45},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.wert ? std::string("'") + f.wert + "'" : "nicht gesetzt");
        test::UmgebungSetzen umgebung("ZELTA_STOPP_WARTEN", f.wert);
        EXPECT_EQ(auslaufen::stopp_warten_lesen(), f.sekunden);
    }
}

} // namespace
