// The plan step a delegation names: a finished helper whose result reports a commit for the step
// sets it done, and the manager reads the server's note after the helper's answer.
#include <gtest/gtest.h>

#include <thread>

#include "ereignisse/ereignisse.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"
#include "workflows/workflows.hpp"

namespace {

using nlohmann::json;

class DelegationPlanSchritt : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", programm::konfig_vorgabe());

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "k"});
        test::chat_anlegen(zustand, {.id = "cm", .konto = "k"});
        test::chat_anlegen(zustand, {.id = "ch", .konto = "k"});
        zustand.db()->exec(
            "INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('p1','k','Web','/w','t');"
            "INSERT INTO agenten(id, konto_id, art, name, chat_id, eltern_id, projekt_id, erstellt_at) "
            "VALUES "
            "('m','k','manager','M','cm',NULL,'p1','t0'), ('h','k','helfer','Pruefer','ch','m',NULL,'t1');"
            "INSERT INTO artefakte(id, name, titel, konto_id, erstellt_at, geaendert_at, projekt_id, art) "
            "VALUES "
            "('a1','plan-web','Plan Web','k','t','t','p1','plan');"
            "INSERT INTO artefakt_daten(artefakt_id, sammlung, doc_id, wert, konto_id, geaendert_at) VALUES "
            "('a1','plan','kopf','{}','k','t'), "
            "('a1','schritte','S3','{\"id\":\"S3\",\"status\":\"offen\"}','k','t')");
    }
    // The helper's task as the task runner would finish it, once the call has created it.
    agent::WerkzeugErgebnis beauftragen(const std::string& schritt, const std::string& ergebnis) {
        std::thread runner([&] {
            ASSERT_TRUE(test::warten_bis([&] {
                return test::zeile_lesen(
                           zustand,
                           "SELECT COUNT(*) AS n FROM aufgaben WHERE quelle='manager' AND zustand<>'fertig'")
                           ["n"] == 1;
            }));
            auto db = zustand.db();
            SQLite::Statement s(db.verbindung(), "UPDATE aufgaben SET zustand='fertig', ergebnis=?1 WHERE "
                                                 "quelle='manager' AND zustand<>'fertig'");
            s.bind(1, ergebnis);
            s.exec();
        });
        auto e = workflows::helfer_beauftragen(zustand, laufzeit::Dienste{}, "m", "Pruefer", "Prüfe S3", "",
                                               schritt, std::nullopt, 240.0, {});
        runner.join();
        return e;
    }
    std::string status() {
        return json::parse(
                   test::zeile_lesen(zustand, "SELECT wert FROM artefakt_daten WHERE doc_id='S3'")["wert"]
                       .get<std::string>())
            .value("status", "");
    }
};

TEST_F(DelegationPlanSchritt, ErgebnisMitCommitSetztDenSchrittAufFertig) {
    const std::string ergebnis = "S3 erledigt\nCommit ABC1234 auf main";
    // Without a step id the result stays as it is.
    auto ohne = beauftragen(" ", ergebnis);
    EXPECT_FALSE(ohne.fehler) << ohne.text;
    EXPECT_EQ(ohne.text, ergebnis);
    EXPECT_EQ(status(), "offen");

    auto mit = beauftragen("S3", ergebnis);
    EXPECT_FALSE(mit.fehler) << mit.text;
    EXPECT_EQ(mit.text, ergebnis +
                            "\n\n[Server: Plan-Schritt plan-web/S3 automatisch auf fertig gesetzt, Beleg "
                            "Commit abc1234. Kein plan_setzen noetig.]");
    EXPECT_EQ(status(), "fertig");
}

} // namespace
