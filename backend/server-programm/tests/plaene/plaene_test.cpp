// Plans on a real database file: the plan of a project, setting a step, and the completion of a
// step from a helper's result with the notes the manager reads.
#include <gtest/gtest.h>

#include "ereignisse/ereignisse.hpp"
#include "ergebnisse/ergebnisse.hpp"
#include "plaene/plaene.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;

TEST(PlanErgebnis, CommitKennungUndBlockade) {
    struct Fall {
        std::string text;
        std::optional<std::string> commit;
    };
    for (const Fall& f : std::vector<Fall>{
             {"S3 erledigt\nCommit ABC1234 auf main", "abc1234"},
             {"commit: deadbee1", "deadbee1"},
             {"Commits deadbee1", "deadbee1"},
             {"vorher cafe123 dann commit 1234abcd", "1234abcd"},
             {"erst cafe123, dann S3", "cafe123"},
             {"1234567 und abcdefa", std::nullopt},
             {"abc123 und a1b2c3d4e5f6a1b2c3d4e5f6a1b2c3d4e5f6a1b2c", std::nullopt},
             {"a1b2c3d4e5f6a1b2c3d4e5f6a1b2c3d4e5f6a1b2", "a1b2c3d4e5f6a1b2c3d4e5f6a1b2c3d4e5f6a1b2"},
             {"commitx zzz deadbee1", "deadbee1"}})
        EXPECT_EQ(plaene::commit_finden(f.text), f.commit) << f.text;

    struct Kennung {
        std::string text;
        bool treffer;
    };
    for (const Kennung& k : std::vector<Kennung>{{"S3 erledigt", true},
                                                 {"S3: erledigt", true},
                                                 {"[S3] erledigt", true},
                                                 {"S31 erledigt", false},
                                                 {"S3-b erledigt", false},
                                                 {"x_S3 erledigt", false},
                                                 {"äS3 erledigt", false},
                                                 {"S31 und dann S3", true},
                                                 {"", false}})
        EXPECT_EQ(plaene::kennung_im_text(k.text, " S3 "), k.treffer) << k.text;
    EXPECT_FALSE(plaene::kennung_im_text("S3", "  "));

    EXPECT_EQ(plaene::blockadewort("Alles gut, NICHTS offen"), "nicht");
    EXPECT_EQ(plaene::blockadewort("ein Vorteil"), "teil");
    EXPECT_EQ(plaene::blockadewort("Fertig und gemessen"), std::nullopt);

    struct Einordnen {
        std::string text;
        plaene::Einordnung::Art art;
        std::string wort;
    };
    for (const Einordnen& e : std::vector<Einordnen>{
             {"\n  \nS3 erledigt\nCommit ABC1234 auf main", plaene::Einordnung::fertig, ""},
             {"Erledigt\nS3 mit Commit abc1234", plaene::Einordnung::keine, ""},
             {"S3 erledigt, nichts kaputt, commit abc1234", plaene::Einordnung::offen, "nicht"},
             {"S3 blockiert, kein Commit", plaene::Einordnung::keine, ""}}) {
        const auto aus = plaene::helfer_ergebnis_einordnen(e.text, "S3");
        EXPECT_EQ(aus.art, e.art) << e.text;
        EXPECT_EQ(aus.wort, e.wort) << e.text;
    }
}

TEST(PlanErgebnis, ArtefaktName) {
    EXPECT_EQ(ergebnisse::ergebnis_name("plan-Übergröße & Co.", "AbCdEf99"), "plan-uebergroesse-co-abcdef");
    EXPECT_EQ(ergebnisse::ergebnis_name("Bericht-abcdef", "abcdef12"), "bericht-abcdef");
    EXPECT_EQ(ergebnisse::ergebnis_name("!!!", "k"), "ergebnis-k");
    const std::string lang = ergebnisse::ergebnis_name(std::string(80, 'a') + " b", "konto1");
    EXPECT_EQ(lang, std::string(57, 'a') + "-konto1");
}

class PlanSpeicher : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", programm::konfig_vorgabe());
    db::Datenbank& datenbank = *zustand.datenbank;

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "k", .email = "k@b.de"});
        test::konto_anlegen(zustand, {.id = "f"});
        zustand.db()->exec(
            "INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('p1','k','Web','/w','t'), "
            "('p2','k','p1','/x','t'), ('pf','f','Fremd','/f','t');"
            "INSERT INTO artefakte(id, name, titel, konto_id, erstellt_at, geaendert_at, projekt_id, art) "
            "VALUES "
            "('a1','plan-web','Plan Web','k','t1','t1','p1','plan'), "
            "('a0','plan-fremd','Plan F','f','t0','t0','pf','plan');"
            "INSERT INTO artefakt_daten(artefakt_id, sammlung, doc_id, wert, konto_id, geaendert_at) VALUES "
            "('a1','plan','kopf','{}','k','t'), ('a0','plan','kopf','{}','f','t'), "
            "('a1','schritte','S3','{\"id\":\"S3\",\"nr\":3,\"status\":\"laeuft\",\"titel\":\"Login\"}','k','"
            "t'), "
            "('a1','schritte','S4','{\"id\":\"S4\",\"status\":\"fertig\",\"beleg\":\"alt\"}','k','t'), "
            "('a1','schritte','S5','kein json','k','t'), "
            "('a0','schritte','S3','{\"status\":\"offen\"}','f','t')");
    }
    json schritt(const std::string& artefakt, const std::string& doc) {
        return json::parse(
            test::zeile_lesen(zustand, "SELECT wert FROM artefakt_daten WHERE artefakt_id='" + artefakt +
                                           "' AND sammlung='schritte' AND doc_id='" + doc + "'")["wert"]
                .get<std::string>());
    }
};

TEST_F(PlanSpeicher, PlanAnlegenEinmalJeProjekt) {
    EXPECT_EQ(plaene::plan_anlegen(datenbank, "k@b.de", "Web").text, "plan-web");
    // An id wins over a name; the new plan is not listed before it has a header.
    auto neu = plaene::plan_anlegen(datenbank, "k", "p1");
    EXPECT_TRUE(neu.ok);
    EXPECT_EQ(neu.text, "plan-web");
    auto zweites = plaene::plan_anlegen(datenbank, "K@B.DE", "p2");
    ASSERT_TRUE(zweites.ok) << zweites.text;
    EXPECT_EQ(zweites.text, "plan-p1-k");
    EXPECT_EQ(plaene::plan_anlegen(datenbank, "k", "p2").text, "plan-p1-k");
    EXPECT_EQ(
        test::zeile_lesen(zustand, "SELECT COUNT(*) AS n FROM protokoll WHERE aktion='plan_angelegt'")["n"],
        1);
    EXPECT_EQ(plaene::plan_pruefen(datenbank, "k", "plan-p1-k"), "Plan plan-p1-k nicht gefunden");
    EXPECT_EQ(plaene::plan_pruefen(datenbank, "k", "plan-web"), std::nullopt);

    struct Fall {
        std::string konto, projekt, fehler;
    };
    zustand.db()->exec(
        "INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('p3','k','Fremd','/y','t');"
        "INSERT INTO artefakte(id, name, titel, konto_id, erstellt_at, geaendert_at) VALUES "
        "('x','plan-fremd-k','X','f','t','t')");
    for (const Fall& f : std::vector<Fall>{{"nie@b.de", "Web", "Konto nie@b.de nicht gefunden"},
                                           {"k", "Fremd2", "Projekt Fremd2 gibt es bei diesem Konto nicht"},
                                           {"k", "pf", "Projekt pf gibt es bei diesem Konto nicht"},
                                           {"k", "p3", "Name plan-fremd-k ist schon vergeben"}}) {
        auto a = plaene::plan_anlegen(datenbank, f.konto, f.projekt);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text, f.fehler);
    }
}

TEST_F(PlanSpeicher, SchrittSetzenUndAutoFertig) {
    struct Fall {
        std::string plan, schritt, status, beleg, text;
    };
    for (const Fall& f : std::vector<Fall>{
             {"plan-web", "S3", "Fertig", "x", "status Fertig unbekannt (offen|laeuft|fertig|blockiert)"},
             {"plan-nie", "S3", "offen", "", "Artefakt plan-nie nicht gefunden (zuerst veroeffentlichen)"},
             {"plan-web", "S9", "offen", "", "Schritt S9 gibt es nicht"},
             {"plan-web", "S3", "fertig", "  ",
              "fertig nur mit Beleg (was wurde geprueft, mit welchem Ergebnis)"}}) {
        auto a = plaene::schritt_setzen(datenbank, f.plan, f.schritt, f.status, f.beleg, "v");
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text, f.text);
    }
    EXPECT_EQ(schritt("a1", "S3")["status"], "laeuft");
    // A step stored as unreadable text is rewritten as an object.
    EXPECT_EQ(plaene::schritt_setzen(datenbank, "plan-web", "S5", "blockiert", "", "").text,
              "plan-web/S5: blockiert");
    EXPECT_EQ(schritt("a1", "S5")["von"], "");

    const std::string ergebnis = "S3 erledigt\nCommit ABC1234 auf main";
    // Not the account's plan, no plan at all, and a step already done give no note.
    EXPECT_EQ(plaene::schritt_auto_fertig(datenbank, "k", std::nullopt, "plan-fremd", "S3", "H", ergebnis),
              std::nullopt);
    EXPECT_EQ(plaene::schritt_auto_fertig(datenbank, "k", std::nullopt, "", "S3", "H", ergebnis),
              std::nullopt);
    EXPECT_EQ(plaene::schritt_auto_fertig(datenbank, "k", "p1", "", "S4", "H", "S4 fertig, commit abc1234"),
              std::nullopt);
    EXPECT_EQ(schritt("a1", "S4")["beleg"], "alt");
    EXPECT_EQ(schritt("a0", "S3")["status"], "offen");

    EXPECT_EQ(
        plaene::schritt_auto_fertig(datenbank, "k", "p1", "", "S3", "H1", "S3 teilweise, commit abc1234"),
        "[Server: Plan-Schritt S3 bleibt offen: das Ergebnis enthaelt „teil“. Beleg-Kandidat Commit abc1234. "
        "Kein Auto-Fertig; plan_setzen noetig.]");
    EXPECT_EQ(schritt("a1", "S3")["status"], "laeuft");
    EXPECT_EQ(plaene::schritt_auto_fertig(datenbank, "k", "p1", "", " S3 ", "H1", ergebnis),
              "[Server: Plan-Schritt plan-web/S3 automatisch auf fertig gesetzt, Beleg Commit abc1234. Kein "
              "plan_setzen noetig.]");
    const json s = schritt("a1", "S3");
    EXPECT_EQ(s["status"], "fertig");
    EXPECT_EQ(s["beleg"], "Commit abc1234 (Helfer H1)");
    EXPECT_EQ(s["von"], "os-server (Helfer H1)");
    EXPECT_EQ(s["titel"], "Login");
    EXPECT_EQ(s["nr"], 3);
    EXPECT_TRUE(lib::rfc3339_ms(s["zeit"].get<std::string>()));
}

} // namespace
