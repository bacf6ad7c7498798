// A manager carrying on by itself: the self-continuation chain and the plan continuation with its
// stop reasons, against a real database file (no chat send, so the created tasks stay waiting).
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

class FortsetzungTest : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    std::string pfad = ordner / "zelta.db";
    ereignisse::ServerZustand zustand = ereignisse::zustand_starten(pfad, ereignisse::ServerKonfig{});
    laufzeit::Dienste dienste;
    const int64_t jetzt = *lib::rfc3339_ms("2030-06-01T12:00:00.000Z");

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "a"});
        sql("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('p', 'a', 'Web', 'web', "
            "'t')");
        sql("INSERT INTO chats(id, konto_id, titel, anbieter, modell, wahrheit, erstellt_at, geaendert_at, "
            "modus, "
            "agent_id) VALUES ('cm', 'a', 'M', 'lokal', 'm', 0, 't', 't', 'automatisch', 'm'), ('ch', 'a', "
            "'H', "
            "'lokal', 'm', 0, 't', 't', 'automatisch', 'h')");
        sql("INSERT INTO agenten(id, konto_id, art, name, chat_id, projekt_id, erstellt_at) VALUES ('m', "
            "'a', "
            "'manager', 'Web', 'cm', 'p', 't')");
        sql("INSERT INTO agenten(id, konto_id, art, name, chat_id, eltern_id, projekt_id, erstellt_at) "
            "VALUES "
            "('h', 'a', 'helfer', 'H', 'ch', 'm', 'p', 't')");
    }
    void sql(const std::string& text) {
        auto db = zustand.db();
        db->exec(text);
    }
    std::string wert(const std::string& abfrage) { return test::sql_wert(pfad, abfrage); }

    void fertig(const std::string& id, const std::string& agent, const std::string& text,
                const std::optional<std::string>& eltern = std::nullopt,
                const std::string& zeit = "2030-06-01T11:00:00.000Z",
                const std::string& zustand_ = "fertig") {
        sql(fmt::format(
            "INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at, eltern_id) "
            "VALUES ('{}', 'a', '{}', 'manager', '{}', '{}', '{}', {})",
            id, agent, text, zustand_, zeit, eltern ? "'" + *eltern + "'" : "NULL"));
    }
};

TEST(LaufzeitWeiterFrage, LetzteZeichenUndFragezeichen) {
    struct Fall {
        std::string text;
        uint64_t kette, max;
        bool ja;
    };
    const std::string lang = "Soll ich weitermachen? " + std::string(300, 'x') + "?";
    const std::vector<Fall> faelle = {
        {"Fertig. Soll ich weitermachen?", 0, 3, true},
        {"Fertig. SOLL ICH WEITERMACHEN?  \n", 2, 3, true},
        {"Fertig. Soll ich weitermachen?", 3, 3, false},
        {"Soll ich weitermachen? Gut.", 0, 3, false},
        {"Wie heißt du?", 0, 3, false},
        {"Als Nächstes die Tests?", 0, 3, true},
        {lang, 0, 3, false},
        {"Weiter?", 0, 0, false},
        {"", 0, 3, false},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(laufzeit::frage_nach_weiter(f.text, f.kette, f.max), f.ja) << f.text;

    EXPECT_EQ(laufzeit::offen_zahl_lesen("Plan weiter: [offen 5] Im Plan"), 5u);
    EXPECT_EQ(laufzeit::offen_zahl_lesen("[offen  +7 ]"), 7u);
    EXPECT_EQ(laufzeit::offen_zahl_lesen("[offen -1]"), std::nullopt);
    EXPECT_EQ(laufzeit::offen_zahl_lesen("kein Marker"), std::nullopt);
}

TEST_F(FortsetzungTest, SelbstWeiterBisDreiVonDrei) {
    fertig("t0", "m", "Baue die Seite");
    std::string letzte = "t0";
    for (int n = 1; n <= 4; ++n) {
        laufzeit::selbst_weiter_pruefen(zustand, dienste, "a", "m",
                                        {letzte, "fertig", "Erledigt. Soll ich weitermachen?"});
        const std::string neu =
            wert("SELECT COALESCE((SELECT id FROM aufgaben WHERE eltern_id='" + letzte + "'), '')");
        if (n == 4) {
            EXPECT_EQ(neu, "") << "nach 3/3 kommt keine weitere";
            break;
        }
        ASSERT_NE(neu, "") << n;
        EXPECT_EQ(wert("SELECT quelle || '|' || zustand || '|' || text FROM aufgaben WHERE id='" + neu + "'"),
                  fmt::format(
                      "manager|wartet|Mach selbst weiter: Nimm deinen Vorschlag (die erste Möglichkeit) und "
                      "arbeite den nächsten Schritt selbst ab. Frag nur bei einem echten Block. ({}/3)",
                      n));
        sql("UPDATE aufgaben SET zustand='fertig' WHERE id='" + neu + "'");
        letzte = neu;
    }
    // A helper's question, a stopped task, the switch and a maximum of 0 create nothing.
    const auto zahl = [&] { return wert("SELECT count(*) FROM aufgaben"); };
    const std::string vorher = zahl();
    fertig("th", "h", "x");
    laufzeit::selbst_weiter_pruefen(zustand, dienste, "a", "h", {"th", "fertig", "Weiter?"});
    laufzeit::selbst_weiter_pruefen(zustand, dienste, "a", "m", {"t0", "gestoppt", "Weiter?"});
    sql("INSERT OR REPLACE INTO einstellungen(schluessel, wert) VALUES ('manager.selbst_weiter', 'aus')");
    laufzeit::selbst_weiter_pruefen(zustand, dienste, "a", "m", {"t0", "fertig", "Weiter?"});
    sql("DELETE FROM einstellungen WHERE schluessel='manager.selbst_weiter'");
    sql("INSERT OR REPLACE INTO einstellungen(schluessel, wert) VALUES ('manager.selbst_weiter_max', '0')");
    laufzeit::selbst_weiter_pruefen(zustand, dienste, "a", "m", {"t0", "fertig", "Weiter?"});
    EXPECT_EQ(zahl(), std::to_string(std::stoi(vorher) + 1));
    // Letters count as the default 3.
    sql("UPDATE einstellungen SET wert='drei' WHERE schluessel='manager.selbst_weiter_max'");
    laufzeit::selbst_weiter_pruefen(zustand, dienste, "a", "m", {"t0", "fertig", "Weiter?"});
    EXPECT_EQ(wert("SELECT substr(text, -5) FROM aufgaben WHERE eltern_id='t0' AND zustand='wartet'"),
              "(1/3)");
}

TEST_F(FortsetzungTest, PlanWeiterMitDenVierStoppgruenden) {
    sql("INSERT INTO artefakte(id, name, titel, art, konto_id, projekt_id, erstellt_at, geaendert_at) VALUES "
        "('plan1', 'webplan', 'Plan', 'plan', 'a', 'p', '2030-01-01T00:00:00.000Z', 't')");
    const auto schritt = [&](const std::string& doc, int nr, const std::string& titel,
                             const std::string& status) {
        sql(fmt::format(
            "INSERT INTO artefakt_daten(artefakt_id, sammlung, doc_id, wert, konto_id, geaendert_at) VALUES "
            "('plan1', 'schritte', '{}', '{{\"nr\":{},\"titel\":\"{}\",\"status\":\"{}\"}}', 'a', 't')",
            doc, nr, titel, status));
    };
    schritt("a", 5, "Fünf", "offen");
    schritt("b", 1, "Eins", "laeuft");
    schritt("c", 2, "Zwei", "fertig");
    schritt("d", 3, "Drei", "offen");
    schritt("e", 4, "Vier", "offen");
    schritt("f", 9, "Neun", "offen");
    sql("INSERT INTO artefakt_daten(artefakt_id, sammlung, doc_id, wert, konto_id, geaendert_at) VALUES "
        "('plan1', 'schritte', 'g', 'kein json', 'a', 't')");
    {
        auto db = zustand.db();
        const auto stand = laufzeit::plan_offene_schritte(db.verbindung(), "p");
        ASSERT_TRUE(stand);
        EXPECT_EQ(stand->offen, 5u);
        EXPECT_EQ(stand->beispiele, (std::vector<std::string>{"Eins", "Drei", "Vier"}));
    }
    const auto pruefen = [&](const std::string& id) {
        testing::internal::CaptureStderr();
        laufzeit::plan_weiter_pruefen(zustand, dienste, "a", "m", {id, "fertig", "ok"}, jetzt);
        return testing::internal::GetCapturedStderr();
    };
    fertig("t0", "m", "Start");
    EXPECT_EQ(pruefen("t0"), "");
    const std::string neu = wert("SELECT id FROM aufgaben WHERE eltern_id='t0'");
    EXPECT_EQ(
        wert("SELECT text FROM aufgaben WHERE id='" + neu + "'"),
        "Plan weiter: [offen 5] Im Plan webplan sind noch 5 Schritte offen (z. B. Eins | Drei | Vier). Lies "
        "den "
        "Plan mit plan_lesen (name=webplan, nur_offen=true), nimm den nächsten Bereich und starte 2–4 Helfer "
        "gleichzeitig mit helfer_beauftragen (mehrere Aufrufe in EINER Antwort). Gib bei helfer_beauftragen "
        "schritt=<ID> mit: nennt der Helfer einen Commit, setzt der Server den Schritt selbst auf fertig "
        "(nie "
        "plan_setzen fertig); danach nimm den nächsten offenen Schritt. Hör erst auf, wenn alle Schritte "
        "fertig "
        "oder wegen einer Owner-Entscheidung blockiert sind; blockierte Schritte mit Grund auf blockiert "
        "setzen.");
    // Open work of the manager: silent.
    EXPECT_EQ(pruefen("t0"), "");
    EXPECT_EQ(wert("SELECT count(*) FROM aufgaben WHERE eltern_id='t0'"), "1");
    sql("DELETE FROM aufgaben WHERE id='" + neu + "'");

    // No progress: three newest plan tasks with the current count 5.
    for (int i = 0; i < 3; ++i)
        fertig(fmt::format("alt{}", i), "m", "Plan weiter: [offen 5] x", std::nullopt,
               fmt::format("2030-06-01T0{}:00:00.000Z", i + 1));
    EXPECT_EQ(pruefen("t0"), "plan_weiter m: Stopp – kein Fortschritt in 3 Folgen\n");
    // One step less: the next task comes.
    sql("UPDATE artefakt_daten SET wert='{\"nr\":9,\"status\":\"fertig\"}' WHERE doc_id='f'");
    EXPECT_EQ(pruefen("t0"), "");
    EXPECT_NE(wert("SELECT text FROM aufgaben WHERE eltern_id='t0'").find("[offen 4]"), std::string::npos);
    sql("DELETE FROM aufgaben WHERE eltern_id='t0'");

    // The hourly maximum counts plan tasks of the last hour.
    sql("INSERT OR REPLACE INTO einstellungen(schluessel, wert) VALUES ('manager.plan_weiter_max_h', '2')");
    sql("UPDATE aufgaben SET erstellt_at='2030-06-01T11:30:00.000Z' WHERE id IN ('alt0', 'alt1')");
    EXPECT_EQ(pruefen("t0"), "plan_weiter m: Stopp – Höchstzahl pro Stunde erreicht\n");
    sql("DELETE FROM einstellungen WHERE schluessel='manager.plan_weiter_max_h'");

    // Three failures just before the finished task.
    sql("DELETE FROM aufgaben WHERE id LIKE 'alt%'");
    for (int i = 0; i < 3; ++i)
        fertig(fmt::format("f{}", i), "m", "kaputt", std::nullopt,
               fmt::format("2030-06-01T0{}:00:00.000Z", i + 1), "fehler");
    fertig("t1", "m", "Start", std::nullopt, "2030-06-01T11:00:00.000Z");
    EXPECT_EQ(pruefen("t1"), "plan_weiter m: Stopp – 3 Fehler in Folge\n");

    // Nothing open.
    sql("UPDATE artefakt_daten SET wert='{\"status\":\"fertig\"}'");
    EXPECT_EQ(pruefen("t1"), "plan_weiter m: Stopp – kein offener Schritt\n");
    // Switched off, or the emergency stop: silent.
    sql("INSERT OR REPLACE INTO einstellungen(schluessel, wert) VALUES ('manager.plan_weiter', 'aus')");
    EXPECT_EQ(pruefen("t1"), "");
}

} // namespace
