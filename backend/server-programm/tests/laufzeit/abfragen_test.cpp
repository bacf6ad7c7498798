// The shared reads of agents and tasks and the recipient-name match, on the real database file.
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "laufzeit/laufzeit.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

class AbfragenTest : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    std::string pfad = ordner / "zelta.db";
    ereignisse::ServerZustand zustand = ereignisse::zustand_starten(pfad, ereignisse::ServerKonfig{});

    void SetUp() override { test::konto_anlegen(zustand, {.id = "a"}); }
    void sql(const std::string& text) {
        auto db = zustand.db();
        db->exec(text);
    }
    void agent(const std::string& id, const std::string& art, const std::string& name,
               const std::string& eltern = "NULL", const std::string& erstellt = "2030-01-01T00:00:00Z",
               const std::string& auftrag = "") {
        sql(fmt::format(
            "INSERT INTO chats(id, konto_id, titel, anbieter, modell, wahrheit, erstellt_at, "
            "geaendert_at, modus, agent_id) VALUES ('c-{0}', 'a', 'T', 'claude', 'm-{0}', 0, 't', "
            "'t', 'automatisch', '{0}'); INSERT INTO agenten(id, konto_id, art, name, chat_id, "
            "eltern_id, erstellt_at, auftrag) VALUES ('{0}', 'a', '{1}', '{2}', 'c-{0}', {3}, "
            "'{4}', '{5}')",
            id, art, name, eltern, erstellt, auftrag));
    }
    void aufgabe(const std::string& id, const std::string& agent, const std::string& quelle,
                 const std::string& zustand_text, const std::string& erstellt,
                 const std::string& start = "NULL", const std::string& nachricht = "NULL") {
        sql(fmt::format("INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at, "
                        "start_at, nachricht_id) VALUES ('{}', 'a', '{}', '{}', 'x', '{}', '{}', {}, {})",
                        id, agent, quelle, zustand_text, erstellt, start, nachricht));
    }
};

TEST_F(AbfragenTest, HelferauftragNachAufgabeOderHelfer) {
    agent("m", "manager", "Web");
    agent("m2", "manager", "Shop");
    agent("h", "helfer", "Setzer", "'m'");
    agent("h2", "helfer", "Fremd", "'m2'");
    aufgabe("t-alt", "h", "manager", "fertig", "2030-01-01T10:00:00Z");
    aufgabe("t-neu", "h", "manager", "laeuft", "2030-01-01T11:00:00Z", "'2030-01-01T11:00:01Z'");
    aufgabe("t-hand", "h", "hand", "wartet", "2030-01-01T12:00:00Z");
    aufgabe("t-fremd", "h2", "manager", "wartet", "2030-01-01T12:00:00Z");
    struct Fall {
        std::string manager, id;
        std::optional<std::string> aufgabe;
    };
    for (const auto& f : std::vector<Fall>{{"m", "h", "t-neu"},
                                           {"m", "t-alt", "t-alt"},
                                           {"m", "t-hand", std::nullopt},
                                           {"m", "t-fremd", std::nullopt},
                                           {"m2", "t-alt", std::nullopt},
                                           {"m2", "h2", "t-fremd"}}) {
        auto db = zustand.db();
        const auto a = laufzeit::helfer_auftrag_lesen(db, f.manager, f.id);
        ASSERT_EQ(a.has_value(), f.aufgabe.has_value()) << f.manager << " " << f.id;
        if (a) {
            EXPECT_EQ(a->id, *f.aufgabe) << f.id;
        }
    }
    auto db = zustand.db();
    const auto neu = laufzeit::helfer_auftrag_lesen(db, "m", "h");
    EXPECT_EQ(neu->helfer, "Setzer");
    EXPECT_EQ(neu->start_at, std::optional<std::string>("2030-01-01T11:00:01Z"));
    EXPECT_FALSE(neu->ende_at);
}

TEST_F(AbfragenTest, LaufendeAntwortIstDieZuletztGestartete) {
    agent("m", "manager", "Web");
    aufgabe("t1", "m", "hand", "laeuft", "2030-01-01T10:00:00Z", "'2030-01-01T10:05:00Z'", "'n-spaet'");
    aufgabe("t2", "m", "hand", "laeuft", "2030-01-01T10:01:00Z", "'2030-01-01T10:02:00Z'", "'n-frueh'");
    aufgabe("t3", "m", "hand", "fertig", "2030-01-01T10:09:00Z", "'2030-01-01T10:09:00Z'", "'n-fertig'");
    auto db = zustand.db();
    EXPECT_EQ(laufzeit::laufende_antwort(db, "m"), std::optional<std::string>("n-spaet"));
    EXPECT_FALSE(laufzeit::laufende_antwort(db, "niemand"));
    const auto schreiber = laufzeit::schreiber_der_antwort(db, "n-frueh");
    ASSERT_TRUE(schreiber);
    EXPECT_EQ(schreiber->id, "m");
    EXPECT_EQ(schreiber->konto_id, "a");
    EXPECT_FALSE(schreiber->eltern_id);
}

TEST_F(AbfragenTest, HelferlistenZahlUndAutomatischeHelfer) {
    agent("m", "manager", "Web");
    agent("h-b", "helfer", "Web-Helfer 2", "'m'", "2030-01-01T00:00:00Z");
    agent("h-a", "helfer", "Web-Helfer 1", "'m'", "2030-01-01T00:00:00Z");
    agent("h-alt", "helfer", "Zuerst", "'m'", "2029-12-31T00:00:00Z");
    agent("h-auto", "helfer", "Auto", "'m'", "2030-01-02T00:00:00Z", "Automatischer Helfer für Tests");
    agent("h-klein", "helfer", "Klein", "'m'", "2030-01-02T00:00:00Z", "automatischer helfer, klein");
    auto db = zustand.db();
    EXPECT_EQ(laufzeit::helfer_ids(db, "m"),
              (std::vector<std::string>{"h-alt", "h-a", "h-b", "h-auto", "h-klein"}));
    EXPECT_EQ(laufzeit::helfer_namen(db, "m"),
              (std::vector<std::string>{"Auto", "Klein", "Web-Helfer 1", "Web-Helfer 2", "Zuerst"}));
    EXPECT_EQ(laufzeit::eigene_helfer_zahl(db, "m"), 3);
    EXPECT_EQ(laufzeit::ist_automatischer_helfer(db, "h-auto"), std::optional<bool>(true));
    EXPECT_EQ(laufzeit::ist_automatischer_helfer(db, "h-klein"), std::optional<bool>(true));
    EXPECT_EQ(laufzeit::ist_automatischer_helfer(db, "h-a"), std::optional<bool>(false));
    EXPECT_FALSE(laufzeit::ist_automatischer_helfer(db, "fehlt"));
    EXPECT_TRUE(laufzeit::helfer_name_vergeben(db, "a", "Web-Helfer 1"));
    EXPECT_FALSE(laufzeit::helfer_name_vergeben(db, "a", "Web-Helfer 3"));
    const auto modell = laufzeit::agent_chat_modell_lesen(db, "m");
    ASSERT_TRUE(modell);
    EXPECT_EQ(modell->anbieter, "claude");
    EXPECT_EQ(modell->modell, "m-m");
}

TEST_F(AbfragenTest, NamePasst) {
    struct Fall {
        std::string gesucht, name;
        bool passt;
    };
    for (const auto& f : std::vector<Fall>{{"Buchhaltung-Manager ", "buchhaltung", true},
                                           {"Buchhaltung Manager", "buchhaltung", false},
                                           {"web", "  WEB-MANAGER ", true},
                                           {"ÄRZTE", "ärzte-Manager", true},
                                           {"web-manager-manager", "web", false},
                                           {"Webmanager", "web", false}})
        EXPECT_EQ(laufzeit::name_passt(f.gesucht, {"id", "manager", f.name}), f.passt)
            << f.gesucht << " / " << f.name;
}

TEST_F(AbfragenTest, UnlesbarerKandidatWirdUebersprungen) {
    agent("ich", "manager", "Main");
    agent("m1", "manager", "Alpha");
    agent("m2", "manager", "Beta");
    agent("m3", "helfer", "Gamma", "'m1'");
    // A name stored as bytes that are not text: the rows before and after it stay candidates.
    sql("UPDATE agenten SET name=x'ff42' WHERE id='m2'");
    auto db = zustand.db();
    const auto kandidaten = laufzeit::empfaenger_kandidaten(db, "a", "ich");
    std::vector<std::string> ids;
    for (const auto& k : kandidaten)
        ids.push_back(k.id + ":" + k.art + ":" + k.name);
    EXPECT_EQ(ids, (std::vector<std::string>{"m1:manager:Alpha", "m3:helfer:Gamma"}));
    std::vector<std::string> manager;
    for (const auto& m : laufzeit::andere_manager(db, "a", "m1"))
        manager.push_back(m.id);
    EXPECT_EQ(manager.size(), 2u);
}

} // namespace
