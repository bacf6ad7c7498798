// The standing context of a compaction: the agent's decision book, the short status of its plans
// and the project status, read from a real database file.
#include "chats/verdichtung.hpp"
#include "ereignisse/ereignisse.hpp"
#include "main_agent/main_agent.hpp"
#include "plaene/plaene.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <cstdlib>
#include <ctime>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

class NachladeKontext : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", ereignisse::ServerKonfig{});

    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        test::konto_anlegen(zustand, {.id = "a"});
        test::chat_anlegen(zustand, {.id = "c", .konto = "a"});
        test::chat_anlegen(zustand, {.id = "ohne", .konto = "a"});
    }
    void sql(const std::string& text) { zustand.db()->exec(text); }
    void agent(const std::string& projekt_id, const std::string& auftrag = "") {
        sql(fmt::format(
            "INSERT INTO agenten(id, konto_id, art, name, projekt_id, chat_id, auftrag, erstellt_at) "
            "VALUES ('ag', 'a', 'manager', 'A', {}, 'c', '{}', 't')",
            projekt_id.empty() ? "NULL" : "'" + projekt_id + "'", auftrag));
    }
    void eintrag(int nr, const std::string& status, const std::string& ts = "2026-03-04T05:06:07.000Z",
                 const std::string& schritte = "") {
        sql(fmt::format(
            "INSERT INTO entscheidungen(id, agent_id, ts, von, an, schritte, text, status) VALUES "
            "('e{0}', 'ag', '{1}', 'owner', 'ag', '{2}', 'Text {0}', '{3}')",
            nr, ts, schritte, status));
    }
    // A plan artefact of the account with its steps.
    void plan(const std::string& name, const std::vector<json>& schritte) {
        {
            auto db = zustand.db();
            SQLite::Statement a(db.verbindung(),
                                "INSERT INTO artefakte(id, name, titel, konto_id, erstellt_at, "
                                "geaendert_at) VALUES (?1, ?1, 'T', 'a', 't', 't')");
            a.bind(1, name);
            a.exec();
            SQLite::Statement k(db.verbindung(),
                                "INSERT INTO artefakt_daten(artefakt_id, sammlung, doc_id, wert, "
                                "konto_id, geaendert_at) VALUES (?1, 'plan', 'kopf', '{}', 'a', 't')");
            k.bind(1, name);
            k.exec();
        }
        for (size_t i = 0; i < schritte.size(); ++i) {
            auto db = zustand.db();
            SQLite::Statement s(db.verbindung(),
                                "INSERT INTO artefakt_daten(artefakt_id, sammlung, doc_id, wert, "
                                "konto_id, geaendert_at) VALUES (?1, 'schritte', ?2, ?3, 'a', 't')");
            s.bind(1, name);
            s.bind(2, fmt::format("d{:03}", i));
            s.bind(3, schritte[i].dump());
            s.exec();
        }
    }
    std::string bauen() { return chats::nachlade_kontext_bauen(zustand, "c"); }
};

TEST_F(NachladeKontext, OhneAgentOderOhneInhaltLeer) {
    EXPECT_EQ(bauen(), "");
    agent("");
    EXPECT_EQ(bauen(), "");
}

TEST_F(NachladeKontext, BuchUndStandOhneProjekt) {
    agent("");
    eintrag(1, "gilt", "kein Zeitstempel");
    eintrag(2, "wichtig", "2026-03-04T05:06:07.000Z", "s-1,s-2");
    eintrag(3, "ueberholt");
    sql("INSERT INTO projekt_stand(schluessel, offen, laeuft, erledigt) VALUES ('ag', '[\"Tests\", 5]', "
        "'kaputt', '[{\"t\": \"Alt\", \"ts\": \"2000-01-01T00:00:00.000Z\"}, {\"t\": \"Neu\"}]')");
    EXPECT_EQ(bauen(),
              "# Nachgeladen nach dem Verdichten\n\n"
              "## Entscheidungs-Buch (letzte 40 Zeilen, wortgleich aus der Datenbank, neueste zuerst)\n"
              "- 2026-03-04 05:06 · von owner · an ag · s-1,s-2 · WICHTIG · Text 2\n"
              "- kein Zeitstempel · von owner · an ag · Text 1\n\n"
              "# Stand des Agenten\n## Offen\n- Tests\n## Läuft\n## Erledigt\n- Neu");
}

TEST_F(NachladeKontext, BuchWichtigVorGilt) {
    agent("");
    struct Fall {
        int wichtig, gilt;
        size_t zeilen, davon_wichtig;
    };
    for (const auto& f : std::vector<Fall>{{45, 0, 40, 40}, {3, 50, 40, 3}, {0, 2, 2, 0}}) {
        sql("DELETE FROM entscheidungen");
        int nr = 0;
        // Interleaved as recorded: the newest by time are the last recorded.
        for (int i = 0; i < std::max(f.wichtig, f.gilt); ++i) {
            const std::string ts = fmt::format("2026-01-01T00:{:02}:{:02}.000Z", i / 60, i % 60);
            if (i < f.wichtig)
                eintrag(++nr, "wichtig", ts);
            if (i < f.gilt)
                eintrag(++nr, "gilt", ts);
        }
        auto db = zustand.db();
        auto liste = entscheidungen::gueltige_eintraege(db, "ag", 40);
        ASSERT_EQ(liste.size(), f.zeilen) << f.wichtig << "/" << f.gilt;
        EXPECT_EQ(size_t(std::count_if(liste.begin(), liste.end(),
                                       [](const auto& e) { return e.status == "wichtig"; })),
                  f.davon_wichtig);
        EXPECT_TRUE(std::is_sorted(liste.begin(), liste.end(),
                                   [](const auto& a, const auto& b) { return a.rowid > b.rowid; }));
        EXPECT_EQ(liste.front().id, "e" + std::to_string(nr)) << "the last recorded comes first";
    }
}

TEST_F(NachladeKontext, StandHoechstens36Eintraege) {
    json offen = json::array(), laeuft = json::array(), erledigt = json::array();
    for (int i = 0; i < 20; ++i)
        offen.push_back("o" + std::to_string(i));
    for (int i = 0; i < 10; ++i)
        laeuft.push_back("l" + std::to_string(i));
    for (int i = 0; i < 10; ++i)
        erledigt.push_back({{"t", "e" + std::to_string(i)}});
    sql("INSERT INTO projekt_stand(schluessel, offen, laeuft, erledigt) VALUES ('p', '" + offen.dump() +
        "', '" + laeuft.dump() + "', '" + erledigt.dump() + "')");
    auto db = zustand.db();
    auto text = entscheidungen::stand_text(db, "p", "P", zustand.uhr().jetzt_ms());
    // Four too many: the oldest done entries go first.
    EXPECT_EQ(text.find("- e3\n"), std::string::npos);
    EXPECT_NE(text.find("## Erledigt\n- e4\n"), std::string::npos) << text;
    EXPECT_NE(text.find("- o19\n## Läuft"), std::string::npos) << text;
    EXPECT_EQ(entscheidungen::stand_text(db, "fehlt", "P", zustand.uhr().jetzt_ms()), "");
}

TEST_F(NachladeKontext, PlanKurzstand) {
    sql("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at, plan_bereich) VALUES ('p1', 'a', "
        "'Shop', 's', "
        "'t', ' Kasse ,, LAGER ')");
    agent("p1");
    std::vector<json> schritte;
    for (int i = 13; i >= 1; --i)
        schritte.push_back({{"nr", i},
                            {"bereich", "kasse"},
                            {"id", "s-" + std::to_string(i)},
                            {"titel", "T"},
                            {"status", "offen"}});
    schritte.push_back({{"bereich", "Lager"}, {"id", 7}, {"titel", "ohne nr"}, {"status", "Fertig"}});
    schritte.push_back(
        {{"nr", -1}, {"bereich", "lager"}, {"id", "s-0"}, {"titel", "vorn"}, {"status", "fertig"}});
    schritte.push_back({{"nr", 1}, {"bereich", " kasse"}, {"id", "x"}, {"titel", "Leerzeichen"}});
    plan("Plan's A", schritte);
    plan("fremd", {{{"nr", 1}, {"bereich", "anderes"}, {"status", "offen"}}});
    auto text = bauen();
    const std::string erwartet =
        "## Plan-Kurzstand Plan's A: 1 von 15 Schritten fertig\nOffen (ID, Titel):\n-  ohne nr [Fertig]\n"
        "- s-1 T [offen]\n- s-2 T [offen]\n- s-3 T [offen]\n- s-4 T [offen]\n- s-5 T [offen]\n- s-6 T "
        "[offen]\n"
        "- s-7 T [offen]\n- s-8 T [offen]\n- s-9 T [offen]\n- s-10 T [offen]\n- s-11 T [offen]\n"
        "- … und 2 weitere\nVolltext bei Bedarf: zelta-server artefakt plan 'Plan'\\''s A' --offen";
    EXPECT_NE(text.find(erwartet), std::string::npos) << text;
    EXPECT_EQ(text.find("fremd"), std::string::npos);

    // Without areas the instruction names the plan; two characters never match; all done.
    struct Fall {
        std::string auftrag, erwartet;
    };
    plan("ab", {{{"nr", 1}, {"status", "offen"}}});
    plan("Umbau", {{{"nr", 1}, {"status", "fertig"}}});
    for (const auto& f : std::vector<Fall>{
             {"Arbeite am UMBAU und ab", "## Plan-Kurzstand Umbau: 1 von 1 Schritten fertig, nichts offen"},
             {"", ""}}) {
        auto ergebnis = plaene::plan_kurzstand(*zustand.datenbank, "a", {}, f.auftrag, 12);
        EXPECT_EQ(ergebnis.value_or(""), f.erwartet) << f.auftrag;
    }
}

} // namespace
