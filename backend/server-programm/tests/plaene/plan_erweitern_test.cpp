// A manager's new plan steps on a real database file: numbering, skipped titles, dependencies, the
// plan found or created, and the tool reaching the store from a real answer run.
#include <gtest/gtest.h>

#include "ereignisse/ereignisse.hpp"
#include "fake_anbieter.hpp"
#include "plaene/plaene.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;

class PlanErweitern : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", programm::konfig_vorgabe());
    db::Datenbank& datenbank = *zustand.datenbank;

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "k"});
        test::konto_anlegen(zustand, {.id = "f"});
        test::chat_anlegen(zustand, {.id = "c", .konto = "k"});
        zustand.db()->exec(
            "INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('p1','k','Web','/w','t'), "
            "('p2','k','Shop','/s','t');"
            "INSERT INTO agenten(id, konto_id, art, name, projekt_id, chat_id, erstellt_at) VALUES "
            "('m1','k','manager','Mia','p1','c','t'), ('m2','k','manager','Max',NULL,'c','t'), "
            "('h1','k','helfer','Hugo','p1','c','t');"
            "INSERT INTO artefakte(id, name, titel, konto_id, erstellt_at, geaendert_at, projekt_id, art) "
            "VALUES ('a1','plan-web','Plan Web','k','t1','t1','p1','plan');"
            "INSERT INTO artefakt_daten(artefakt_id, sammlung, doc_id, wert, konto_id, geaendert_at) VALUES "
            "('a1','plan','kopf','{\"titel\":\"Web\",\"geaendert\":\"alt\"}','k','t'), "
            "('a1','schritte','s-1','{\"id\":\"s-1\",\"nr\":1,\"titel\":\"Entwurf\"}','k','t'), "
            "('a1','schritte','s-2','{\"id\":\"s-2\",\"nr\":2,\"titel\":\"login bauen\"}','k','t'), "
            "('a1','schritte','s-3','{\"id\":\"s-3\",\"nr\":3,\"titel\":\"Deploy\"}','k','t')");
    }
    json schritt(const std::string& artefakt, const std::string& doc) {
        auto z = test::zeile_lesen(zustand, "SELECT wert FROM artefakt_daten WHERE artefakt_id='" + artefakt +
                                                "' AND sammlung='schritte' AND doc_id='" + doc + "'");
        return z.is_null() ? json() : json::parse(z["wert"].get<std::string>());
    }
    int64_t anzahl(const std::string& artefakt) {
        return test::zeile_lesen(zustand, "SELECT COUNT(*) AS n FROM artefakt_daten WHERE artefakt_id='" +
                                              artefakt + "' AND sammlung='schritte'")["n"]
            .get<int64_t>();
    }
    plaene::Antwort erweitern(const std::string& agent, const json& args) {
        return plaene::plan_erweitern(datenbank, "k", agent, args);
    }
};

TEST_F(PlanErweitern, SchritteNumeriertMitAbhaengigkeitenUndUebersprungenen) {
    auto a = erweitern("m1", {{"plan", "plan-web"},
                              {"schritte",
                               {"Tests",
                                {{"titel", "  Login   Bauen "}},
                                {{"titel", "Seite"},
                                 {"beschreibung", " Seite bauen "},
                                 {"ziel", "fremd"},
                                 {"anleitung", {"fremd"}},
                                 {"fertig_wenn", "lädt"},
                                 {"erst_nach", {" Tests ", "s-1", "tests"}}},
                                {{"titel", 5}},
                                "tests"}}});
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text,
              "Plan plan-web: 2 neue Schritte angelegt, neue Schritt-IDs: s-4, s-5. Lies sie mit "
              "plan_lesen (name=plan-web) und arbeite sie ab. Übersprungen (3): „Login   Bauen“ (Titel "
              "gibt es schon: s-2); Schritt 4 ohne titel; „tests“ (Titel gibt es schon: s-4).");
    const json tests = schritt("a1", "s-4");
    EXPECT_EQ(tests["nr"], 4);
    EXPECT_EQ(tests["titel"], "Tests");
    EXPECT_EQ(tests["status"], "offen");
    EXPECT_EQ(tests["von"], "manager Mia");
    EXPECT_TRUE(lib::rfc3339_ms(tests["zeit"].get<std::string>()));
    EXPECT_FALSE(tests.contains("haengt_an"));
    EXPECT_FALSE(tests.contains("ziel"));
    const json seite = schritt("a1", "s-5");
    EXPECT_EQ(seite["beschreibung"], "Seite bauen");
    EXPECT_EQ(seite["ziel"], "Seite bauen");
    EXPECT_EQ(seite["anleitung"], json({"Seite bauen"}));
    EXPECT_EQ(seite["fertig_wenn"], json({"lädt"}));
    EXPECT_EQ(seite["haengt_an"], json({"s-4", "s-1"}));
    const json kopf = json::parse(
        test::zeile_lesen(zustand,
                          "SELECT wert FROM artefakt_daten WHERE sammlung='plan' AND doc_id='kopf'")["wert"]
            .get<std::string>());
    EXPECT_NE(kopf["geaendert"], "alt");
    EXPECT_EQ(kopf["titel"], "Web");

    // Everything skipped is an answer, not an error, and leaves the header alone.
    zustand.db()->exec("UPDATE artefakt_daten SET wert='{\"geaendert\":\"alt\"}' WHERE doc_id='kopf'");
    auto nichts = erweitern("m1", {{"plan", "a1"}, {"schritte", R"(["Deploy"])"}});
    EXPECT_TRUE(nichts.ok);
    EXPECT_EQ(
        nichts.text,
        "Plan plan-web: kein neuer Schritt angelegt. Übersprungen (1): „Deploy“ (Titel gibt es schon: s-3).");
    EXPECT_EQ(test::zeile_lesen(zustand, "SELECT wert FROM artefakt_daten WHERE doc_id='kopf'")["wert"],
              R"({"geaendert":"alt"})");
}

TEST_F(PlanErweitern, NummernFolgenDemHoechstenStand) {
    struct Fall {
        const char* wie;
        std::string vorher; // SQL run on the three stored steps first
        std::string erste_id;
    };
    for (const Fall& f : std::vector<Fall>{
             {"nr bis 7 bei drei Schritten",
              "UPDATE artefakt_daten SET wert=json_set(wert,'$.nr',7) WHERE doc_id='s-3'", "s-8"},
             {"fünf ohne Nummern",
              "UPDATE artefakt_daten SET wert=json_remove(wert,'$.nr') WHERE sammlung='schritte';"
              "INSERT INTO artefakt_daten(artefakt_id, sammlung, doc_id, wert, konto_id, geaendert_at) "
              "VALUES "
              "('a1','schritte','x','{}','k','t'), ('a1','schritte','y','kaputt','k','t')",
              "s-6"},
             {"s-4 vergeben bei Stand 3",
              "UPDATE artefakt_daten SET doc_id='s-4', wert=json_remove(wert,'$.nr') WHERE doc_id='s-3'",
              "s-5"},
         }) {
        zustand.db()->exec(
            "DELETE FROM artefakt_daten WHERE sammlung='schritte';"
            "INSERT INTO artefakt_daten(artefakt_id, sammlung, doc_id, wert, konto_id, geaendert_at) VALUES "
            "('a1','schritte','s-1','{\"nr\":1}','k','t'), ('a1','schritte','s-2','{\"nr\":2}','k','t'), "
            "('a1','schritte','s-3','{\"nr\":3}','k','t')");
        zustand.db()->exec(f.vorher);
        auto a = plaene::schritte_anhaengen(datenbank, "plan-web", json{"Neu"}, "v");
        ASSERT_TRUE(a.ok) << f.wie << ": " << a.text;
        EXPECT_NE(a.text.find("neue Schritt-IDs: " + f.erste_id + "."), std::string::npos)
            << f.wie << ": " << a.text;
        EXPECT_EQ(schritt("a1", f.erste_id)["titel"], "Neu") << f.wie;
    }
}

TEST_F(PlanErweitern, FehlerSchreibenNichts) {
    const json dreissig = [] {
        json l = json::array();
        for (int i = 1; i <= 30; ++i)
            l.push_back("T" + std::to_string(i));
        return l;
    }();
    json einunddreissig = dreissig;
    einunddreissig.push_back("T31");
    struct Fall {
        std::string agent, args, text;
    };
    const std::string form = R"(schritte muss eine Liste sein: [{"titel": "..."}, ...])";
    for (const Fall& f : std::vector<Fall>{
             {"h1", R"({"plan":"plan-web","schritte":["A"]})", "Nur Manager-Agenten können Pläne erweitern."},
             {"fremd", R"({"plan":"plan-web","schritte":["A"]})",
              "Nur Manager-Agenten können Pläne erweitern."},
             {"m1", R"({"plan":"plan-web"})", form},
             {"m1", R"({"plan":"plan-web","schritte":"A"})", form},
             {"m1", R"({"plan":"plan-web","schritte":{"titel":"A"}})", form},
             {"m1", R"({"plan":"plan-web","schritte":[]})",
              "schritte ist leer: mindestens ein Schritt mit titel angeben."},
             {"m1", R"({"plan":"plan-web","schritte":)" + einunddreissig.dump() + "}",
              "31 Schritte auf einmal sind zu viel: höchstens 30 je Aufruf. Teile die Liste."},
             {"m1", R"({"plan":"plan-web","schritte":["A",{"titel":"B","erst_nach":["C"]},"C"]})",
              "Schritt „B“: erst_nach „C“ gibt es nicht (nur Schritte des Plans oder frühere Schritte dieser "
              "Liste)."},
             {"m2", R"({"schritte":["A"]})",
              "Kein Plan angegeben und kein Projekt bekannt. Deine Pläne: plan-web."},
             {"m2", R"({"plan":"Garten","schritte":["A"]})",
              "Plan Garten nicht gefunden (Projekt Garten gibt es bei diesem Konto nicht). Deine Pläne: "
              "plan-web."},
             {"m2", R"({"projekt":"Garten","schritte":["A"]})",
              "Projekt Garten gibt es bei diesem Konto nicht"},
         }) {
        auto a = erweitern(f.agent, json::parse(f.args));
        EXPECT_FALSE(a.ok) << f.args;
        EXPECT_EQ(a.text, f.text) << f.args;
    }
    EXPECT_EQ(anzahl("a1"), 3);
    auto a = erweitern("m1", {{"name", " plan-web "}, {"schritte", dreissig}});
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(anzahl("a1"), 33);
    EXPECT_EQ(schritt("a1", "s-33")["titel"], "T30");
}

TEST_F(PlanErweitern, ProjektPlanWirdGefundenOderAngelegt) {
    // Without a plan name the manager's project decides; a project's name in `plan` means its plan.
    auto eigenes = erweitern("m1", {{"schritte", {"A"}}});
    ASSERT_TRUE(eigenes.ok) << eigenes.text;
    EXPECT_TRUE(eigenes.text.starts_with("Plan plan-web: 1 neue Schritte angelegt, neue Schritt-IDs: s-4."))
        << eigenes.text;

    auto neu = erweitern(
        "m2", {{"plan", "Shop"}, {"schritte", {"Kasse", {{"titel", "Versand"}, {"erst_nach", "Kasse"}}}}});
    ASSERT_TRUE(neu.ok) << neu.text;
    EXPECT_EQ(neu.text,
              "Plan plan-shop-k: 2 neue Schritte angelegt, neue Schritt-IDs: s-1, s-2. Lies sie mit "
              "plan_lesen (name=plan-shop-k) und arbeite sie ab.");
    const json neuer =
        test::zeile_lesen(zustand, "SELECT id, projekt_id, art FROM artefakte WHERE name='plan-shop-k'");
    EXPECT_EQ(neuer["projekt_id"], "p2");
    EXPECT_EQ(neuer["art"], "plan");
    const std::string id = neuer["id"];
    const json kopf =
        json::parse(test::zeile_lesen(zustand, "SELECT wert FROM artefakt_daten WHERE artefakt_id='" + id +
                                                   "' AND sammlung='plan' AND doc_id='kopf'")["wert"]
                        .get<std::string>());
    EXPECT_EQ(kopf["titel"], "plan-shop-k");
    EXPECT_EQ(kopf["ziel"], "");
    EXPECT_TRUE(lib::rfc3339_ms(kopf["geaendert"].get<std::string>()));
    EXPECT_EQ(schritt(id, "s-2")["haengt_an"], json({"s-1"}));
    EXPECT_EQ(schritt(id, "s-2")["von"], "manager Max");
    // Now listed, so a second call by name finds it and numbers on.
    auto weiter = erweitern("m2", {{"projekt", "p2"}, {"schritte", {"Kasse", "Retouren"}}});
    EXPECT_EQ(weiter.text,
              "Plan plan-shop-k: 1 neue Schritte angelegt, neue Schritt-IDs: s-3. Lies sie mit plan_lesen "
              "(name=plan-shop-k) und arbeite sie ab. Übersprungen (1): „Kasse“ (Titel gibt es schon: s-1).");
    EXPECT_EQ(test::zeile_lesen(zustand, "SELECT COUNT(*) AS n FROM artefakte WHERE art='plan'")["n"], 2);
}

TEST(PlanListen, ListeUndTitelschluessel) {
    EXPECT_EQ(plaene::liste_lesen(json("")), std::vector<std::string>{});
    EXPECT_EQ(plaene::liste_lesen(json("a")), std::vector<std::string>{"a"});
    EXPECT_EQ(plaene::liste_lesen(json::parse(R"(["", 5, {"x":1}])")),
              (std::vector<std::string>{"", "5", R"({"x":1})"}));
    for (const json& leer : {json(), json(3), json(true), json::object()})
        EXPECT_TRUE(plaene::liste_lesen(leer).empty()) << leer;
    EXPECT_EQ(plaene::titel_normalisieren("  Login \t  BAUEN Über "), "login bauen über");
}

// The tool from a real answer run: a manager's chat on the fake provider asks for new steps, the
// store has them and the model reads their ids as the tool result.
class PlanErweiternImLauf : public test::LokalChatTest {};

TEST_F(PlanErweiternImLauf, ManagerBekommtDieNeuenSchrittIds) {
    test::sql_ausfuehren(
        db_pfad,
        "INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('p1','a','Web','/w','t');"
        "INSERT INTO agenten(id, konto_id, art, name, projekt_id, chat_id, erstellt_at) VALUES "
        "('m1','a','manager','Mia','p1','c','t')");
    fake.antworten({test::aufrufe_strom({{"plan_erweitern", {{"schritte", {"Login bauen", "Tests"}}}}}),
                    test::text_strom("Angelegt.", 10, 2)});
    auto r = test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                           {.token = token, .koerper = json{{"text", "Plane den Login"}}.dump()});
    ASSERT_EQ(r.status, 200) << r.koerper;
    auto anfragen = fake.anfragen();
    ASSERT_EQ(anfragen.size(), 2u);
    std::string ergebnis;
    const json zweite = json::parse(anfragen[1].koerper);
    for (const auto& m : zweite["messages"])
        if (m["role"] == "tool")
            ergebnis = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    // The project had no plan: the manager's project gets one.
    EXPECT_EQ(ergebnis, "Plan plan-web-a: 2 neue Schritte angelegt, neue Schritt-IDs: s-1, s-2. Lies sie mit "
                        "plan_lesen (name=plan-web-a) und arbeite sie ab.");
    EXPECT_EQ(
        test::zeile_lesen(db_pfad,
                          "SELECT group_concat(json_extract(wert,'$.titel'), '|') AS t FROM "
                          "(SELECT wert FROM artefakt_daten WHERE sammlung='schritte' ORDER BY doc_id)")["t"],
        "Login bauen|Tests");
    EXPECT_EQ(test::zeile_lesen(db_pfad, "SELECT name || ' ' || zustand AS z FROM werkzeug_aufrufe")["z"],
              "plan_erweitern fertig");
}

} // namespace
