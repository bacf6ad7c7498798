// Plans from files and as agents read them: the artefakt commands of the real program on a database
// file, loading with kept progress, the plan text, its paged and single-step views, the plan tools,
// and the owner plan's records and page.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "ereignisse/ereignisse.hpp"
#include "ergebnisse/ergebnisse.hpp"
#include "plaene/plaene.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string ZWEI_SCHRITTE = R"({"kopf":{"titel":"Start","ziel":"Login"},"schritte":[
  {"id":"s-1","titel":"Datenbank","anleitung":["Tabelle anlegen"]},
  {"id":"s-2","titel":"Login","status":"offen","bereich":"web","haengt_an":["s-1"],
   "anleitung":["Formular bauen"],"fertig_wenn":["Login geht"]}]})";

TEST(PlanBefehl, ProjektLadenSetzenUndLesen) {
    test::TempOrdner t;
    const std::string db = t / "zelta.db";
    std::string konto_id;
    {
        SQLite::Database v = db::oeffnen(db);
        konto_id = test::konto_anlegen(v, {.id = "ka", .email = "a@x"});
        test::konto_anlegen(v, {.id = "kb", .email = "b@x"});
        v.exec(
            "INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('p1','ka','P','p','t')");
    }
    const fs::path datei = t / "plan.json";
    test::datei_schreiben(datei, ZWEI_SCHRITTE);
    const test::Umgebung grund = {{"ZELTA_DB", db}, {"HOME", t.pfad().string()}};
    auto mit = [&](test::Umgebung mehr) {
        mehr.insert(mehr.begin(), grund.begin(), grund.end());
        return mehr;
    };
    const std::string name = ergebnisse::ergebnis_name("plan-P", konto_id);

    auto ohne_konto = test::befehl({"artefakt", "plan-projekt", "P", datei.string()}, grund);
    EXPECT_EQ(ohne_konto.code, 1);
    EXPECT_EQ(ohne_konto.fehler, "Konto fehlt (ZELTA_KONTO): der Plan gehört zum Projekt eines Kontos\n");
    auto falsch = test::befehl({"artefakt", "plan-projekt", "P", datei.string(), "--neu"},
                               mit({{"ZELTA_KONTO", "a@x"}}));
    EXPECT_NE(falsch.fehler.find("Aufruf: zelta-server artefakt"), std::string::npos) << falsch.fehler;

    auto geladen =
        test::befehl({"artefakt", "plan-projekt", "P", datei.string()}, mit({{"ZELTA_KONTO", "a@x"}}));
    ASSERT_EQ(geladen.code, 0) << geladen.fehler;
    EXPECT_EQ(geladen.aus, name + ": 2 Schritte geladen\n");
    auto text = test::befehl({"artefakt", "plan", name}, grund);
    EXPECT_NE(text.aus.find("Jetzt startbar (parallel): s-1\n"), std::string::npos) << text.aus;

    auto ohne_beleg = test::befehl({"artefakt", "plan-setzen", name, "s-1", "fertig"}, grund);
    EXPECT_EQ(ohne_beleg.code, 1);
    EXPECT_EQ(ohne_beleg.fehler, "fertig nur mit Beleg (was wurde geprueft, mit welchem Ergebnis)\n");
    // Another account does not see the plan and changes nothing.
    auto fremd = test::befehl({"artefakt", "plan-setzen", name, "s-1", "fertig", "geht"},
                              mit({{"ZELTA_KONTO", "b@x"}}));
    EXPECT_EQ(fremd.fehler, "Plan " + name + " nicht gefunden\n");
    auto gesetzt = test::befehl({"artefakt", "plan-setzen", name, "s-1", "fertig", "Tabelle da"},
                                mit({{"ZELTA_KONTO", "a@x"}, {"ZELTA_AGENT", "bauer"}}));
    ASSERT_EQ(gesetzt.code, 0) << gesetzt.fehler;
    EXPECT_EQ(gesetzt.aus, name + "/s-1: fertig\n");
    text = test::befehl({"artefakt", "plan", name}, grund);
    EXPECT_NE(text.aus.find("Jetzt startbar (parallel): s-2\n"), std::string::npos) << text.aus;
    EXPECT_NE(text.aus.find("Zuletzt: bauer "), std::string::npos) << text.aus;

    // Loading again keeps the recorded progress; --offen leaves the finished block out.
    geladen = test::befehl({"artefakt", "plan-projekt", "P", datei.string()}, mit({{"ZELTA_KONTO", "a@x"}}));
    EXPECT_EQ(geladen.aus, name + ": 2 Schritte geladen\n");
    text = test::befehl({"artefakt", "plan", name, "--offen"}, grund);
    EXPECT_NE(text.aus.find("· 1 von 2 Schritten fertig"), std::string::npos) << text.aus;
    EXPECT_EQ(text.aus.find("## [s-1]"), std::string::npos) << text.aus;
    EXPECT_NE(text.aus.find("## [s-2] Login · OFFEN"), std::string::npos) << text.aus;
    // With --ersetzen the file's values stand.
    geladen = test::befehl({"artefakt", "plan-projekt", "P", datei.string(), "--ersetzen"},
                           mit({{"ZELTA_KONTO", "ka"}}));
    EXPECT_EQ(geladen.code, 0) << geladen.fehler;
    text = test::befehl({"artefakt", "plan", name}, grund);
    EXPECT_NE(text.aus.find("· 0 von 2 Schritten fertig"), std::string::npos) << text.aus;
}

class PlanDatei : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", programm::konfig_vorgabe());
    db::Datenbank& datenbank = *zustand.datenbank;

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "k", .email = "k@b.de"});
        test::konto_anlegen(zustand, {.id = "f"});
        zustand.db()->exec(
            "INSERT INTO artefakte(id, name, titel, konto_id, erstellt_at, geaendert_at, art) VALUES "
            "('a1','plan-x','Plan X','k','t','t','plan')");
    }
    plaene::Antwort laden(const std::string& inhalt, bool ersetzen = false) {
        test::datei_schreiben(ordner / "p.json", inhalt);
        return plaene::plan_laden(datenbank, "plan-x", ordner / "p.json", ersetzen);
    }
    std::map<std::string, json> schritte() {
        std::map<std::string, json> aus;
        for (auto& e : plaene::sammlung_lesen(datenbank, "a1", "schritte"))
            aus[e.doc_id] = e.wert;
        return aus;
    }
    json kopf() {
        for (auto& e : plaene::sammlung_lesen(datenbank, "a1", "plan"))
            if (e.doc_id == "kopf")
                return e.wert;
        return json();
    }
};

TEST_F(PlanDatei, FehlerDerDatei) {
    struct Fall {
        std::string inhalt, fehler;
    } faelle[] = {
        {"{", "kein JSON: "},
        {"{\"schritte\":[]}", "Feld kopf fehlt"},
        {"{\"kopf\":{}}", "Feld schritte fehlt"},
        {"{\"kopf\":{},\"schritte\":[{\"id\":\"" + std::string(65, 'x') + "\"}]}", "Schritt 1: id fehlt"},
        {"{\"kopf\":{},\"schritte\":[{\"id\":\"a\"},{\"id\":\"a\"}]}", "id a doppelt"},
        {"{\"kopf\":{},\"schritte\":[{\"id\":\"a\",\"haengt_an\":[\"alt\"]}]}",
         "a: haengt_an alt gibt es nicht"},
        {"{\"kopf\":{},\"schritte\":[{\"id\":\"a\",\"status\":\"Fertig\"}]}",
         "a: status Fertig unbekannt (offen|laeuft|fertig|blockiert)"},
    };
    for (const auto& f : faelle) {
        auto a = laden(f.inhalt);
        EXPECT_FALSE(a.ok) << f.inhalt;
        EXPECT_TRUE(a.text.starts_with(f.fehler)) << a.text;
    }
    // Steps before the failing one stay written.
    EXPECT_EQ(schritte().size(), 1u);
    auto fehlt = plaene::plan_laden(datenbank, "plan-x", ordner / "gibt-es-nicht.json", false);
    EXPECT_EQ(fehlt.text, "No such file or directory");
    EXPECT_EQ(plaene::plan_laden(datenbank, "plan-y", ordner / "p.json", false).text,
              "Artefakt plan-y nicht gefunden (zuerst veroeffentlichen)");
    // 64 bytes are a valid id; a dependency may name a later step.
    auto gut = laden("{\"kopf\":{},\"schritte\":[{\"id\":\"" + std::string(64, 'x') +
                     "\",\"haengt_an\":[\"b\"]},{\"id\":\"b\"}]}");
    EXPECT_TRUE(gut.ok) << gut.text;
}

TEST_F(PlanDatei, NeuLadenBehaeltFortschritt) {
    ASSERT_TRUE(
        laden(R"({"kopf":{"titel":"eins"},"schritte":[{"id":"a"},{"id":"b"},{"id":"c"},{"id":"weg"}]})").ok);
    ASSERT_TRUE(plaene::schritt_setzen(datenbank, "plan-x", "a", "laeuft", "", "x").ok);
    ASSERT_TRUE(plaene::schritt_setzen(datenbank, "plan-x", "b", "laeuft", "", "y").ok);
    ASSERT_TRUE(plaene::schritt_setzen(datenbank, "plan-x", "c", "fertig", "geprüft", "z").ok);
    auto a = laden(R"({"kopf":{"titel":"zwei"},"schritte":[{"id":"a","status":"offen"},
        {"id":"b","status":"fertig","beleg":"Datei"},{"id":"c","status":"offen","x":1}]})");
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "plan-x: 3 Schritte geladen");
    auto s = schritte();
    EXPECT_EQ(s.size(), 3u); // "weg" is gone
    EXPECT_EQ(s["a"]["status"], "laeuft");
    EXPECT_EQ(s["a"]["von"], "x");
    EXPECT_EQ(s["b"]["status"], "fertig");
    EXPECT_EQ(s["b"]["beleg"], "Datei");
    EXPECT_EQ(s["c"]["status"], "fertig");
    EXPECT_EQ(s["c"]["beleg"], "geprüft");
    EXPECT_EQ(s["c"]["x"], 1);
    EXPECT_EQ(s["c"]["nr"], 3);
    EXPECT_EQ(kopf()["titel"], "zwei");
    EXPECT_TRUE(kopf()["geaendert"].is_string());

    // A failing fifth element leaves the first four written and the header as it was.
    auto kaputt = laden(R"({"kopf":{"titel":"drei"},"schritte":[{"id":"a","status":"blockiert"},{"id":"b"},
        {"id":"c"},{"id":"d"},{"nr":5}]})",
                        true);
    EXPECT_EQ(kaputt.text, "Schritt 5: id fehlt");
    s = schritte();
    EXPECT_EQ(s["a"]["status"], "blockiert");
    EXPECT_TRUE(s.contains("d"));
    EXPECT_EQ(kopf()["titel"], "zwei");
}

TEST_F(PlanDatei, PlanTextKopfUndSchrittBlock) {
    ASSERT_TRUE(laden(R"({"kopf":{"titel":"Nur Titel"},"schritte":[]})").ok);
    auto leer = plaene::plan_text(datenbank, "plan-x", false);
    ASSERT_TRUE(leer.ok) << leer.text;
    const std::string stand = kopf()["geaendert"];
    EXPECT_EQ(
        leer.text,
        "# PLAN plan-x – Nur Titel\n\nZiel: \nStand: " + stand +
            " · 0 von 0 Schritten fertig\n\n## So arbeitest du (jeder Agent, jedes Modell)\n"
            "1. Nimm EINEN Schritt mit Status `offen`, dessen `haengt_an` alle `fertig` sind (Liste „Jetzt "
            "startbar“).\n"
            "2. Melde ihn sofort: `zelta-server artefakt plan-setzen plan-x <id> laeuft \"<dein Name>\"`.\n"
            "3. Arbeite die Anleitung Zeile fuer Zeile ab. Aendere nur die genannten Dateien. Nichts aus "
            "„Nicht tun“.\n"
            "4. Fuehre jeden Pruef-Befehl aus. Erst wenn jedes Ergebnis passt und jedes „Fertig wenn“ "
            "stimmt, weiter.\n"
            "5. Melde: `zelta-server artefakt plan-setzen plan-x <id> fertig \"<Nachweis>\"`. Klemmt es: "
            "Status `blockiert` mit Grund in einem Satz.\n"
            "6. Nachweis = ein einfacher Satz, was der Owner jetzt kann oder was noch fehlt (z. B. „Login "
            "geht jetzt“). Keine Commits, Dateinamen, Befehle oder Zahlenkolonnen – Technik gehört in den "
            "Commit.\n\n\nJetzt startbar (parallel): –\n");
    EXPECT_EQ(plaene::plan_text(datenbank, "plan-y", false).text,
              "Artefakt plan-y nicht gefunden (zuerst veroeffentlichen)");

    ASSERT_TRUE(laden(R"({"kopf":{"titel":"T","regeln":"Klein bleiben",
        "bereiche":[{"id":"web","haengt_an":["db"]}],
        "fragen":[{"id":"q1","frage":"Farbe?"},{"id":"q2","frage":"Name?"}]},"schritte":[
        {"id":"s-2","titel":"Login","status":"offen","bereich":"web","haengt_an":["s-1"],
         "anleitung":["Formular bauen"],"fertig_wenn":["Login geht"]},
        {"id":"s-1","titel":"DB","bereich":"db","status":"fertig","beleg":"läuft","haengt_an":"s-0",
         "dateien":[{"pfad":"a.sql","was":"neu","stelle":""},{"pfad":"b.sql","was":"alt"}]},
        {"id":"s-0","titel":"Frei","bereich":"db","status":"laeuft",
         "code":[{"funktion":"f","datei":"x.cpp","verhalten":"tut"}],"pruefen":[{"befehl":"make","erwartet":"ok"}]},
        {"id":"s-3","titel":"Ohne","haengt_an":[]}]})")
                    .ok);
    zustand.db()->exec(
        "INSERT INTO artefakt_daten(artefakt_id, sammlung, doc_id, wert, konto_id, geaendert_at) "
        "VALUES ('a1','antworten','q1','{\"wahl\":\"ja\"}','k','t'),"
        "('a1','antworten','q2','{\"wahl\":\" \",\"anders\":\"\"}','k','t')");
    auto t = plaene::plan_text(datenbank, "plan-x", false);
    ASSERT_TRUE(t.ok) << t.text;
    EXPECT_NE(t.text.find("· 1 von 4 Schritten fertig"), std::string::npos);
    EXPECT_NE(t.text.find("- Regel: Klein bleiben\n"), std::string::npos);
    // s-2 waits for its area "web" on area "db", where s-0 still runs; s-3 is offen without dependencies.
    EXPECT_NE(t.text.find("\nJetzt startbar (parallel): s-3\n"), std::string::npos) << t.text;
    EXPECT_NE(
        t.text.find("\n## Owner-Fragen und Antworten\n- Farbe? [q1]: ja\n- Name? [q2]: NOCH OFFEN – nicht "
                    "darauf bauen\n"),
        std::string::npos)
        << t.text;
    EXPECT_NE(
        t.text.find("\n---\n## [s-2] Login · OFFEN\nBereich: web\nHaengt an: s-1\nAnleitung:\n1. Formular "
                    "bauen\nFertig wenn:\n1. Login geht\n"),
        std::string::npos)
        << t.text;
    EXPECT_NE(
        t.text.find("## [s-1] DB · FERTIG\nBereich: db\nHaengt an: s-0\nDateien:\n- a.sql (neu) – Stelle: \n"
                    "- b.sql (alt)\nBeleg: läuft\n"),
        std::string::npos)
        << t.text;
    EXPECT_NE(
        t.text.find("## [s-0] Frei · LAEUFT\nBereich: db\nCode-Aufbau:\n- `f` in x.cpp: tut\nPruefen:\n- "
                    "`make` → erwartet: ok\n"),
        std::string::npos)
        << t.text;
    EXPECT_NE(t.text.find("## [s-3] Ohne · OFFEN\nACHTUNG: noch keine Bauanleitung."), std::string::npos);
    // Steps in file order (nr), whatever their ids.
    EXPECT_LT(t.text.find("## [s-2]"), t.text.find("## [s-1]"));
    EXPECT_LT(t.text.find("## [s-0]"), t.text.find("## [s-3]"));
    // Once area "db" is done, s-2 can start too.
    ASSERT_TRUE(plaene::schritt_setzen(datenbank, "plan-x", "s-0", "fertig", "ok", "").ok);
    t = plaene::plan_text(datenbank, "plan-x", true);
    EXPECT_NE(t.text.find("\nJetzt startbar (parallel): s-2, s-3\n"), std::string::npos) << t.text;
    EXPECT_EQ(t.text.find("## [s-1]"), std::string::npos);
}

TEST_F(PlanDatei, SeitenUndEinzelschritt) {
    // Steps of about 9,000 characters: no two fit one page.
    std::string schritte;
    for (const char* id : {"S1", "S2", "S10", "S3"}) {
        if (!schritte.empty())
            schritte += ",";
        schritte += fmt::format(R"({{"id":"{}","titel":"T","status":"{}","anleitung":["{}"]}})", id,
                                std::string(id) == "S2" ? "fertig" : "offen", std::string(9000, 'x'));
    }
    ASSERT_TRUE(laden(R"({"kopf":{"titel":"Lang"},"schritte":[)" + schritte + "]}").ok);
    auto einer = plaene::plan_anzeigen(datenbank, "plan-x", true, " [S2] ", std::nullopt);
    ASSERT_TRUE(einer.ok) << einer.text;
    EXPECT_TRUE(einer.text.starts_with("# PLAN plan-x – Schritt S2\n\n---\n## [S2] T · FERTIG\n"))
        << einer.text.substr(0, 80);
    auto s1 = plaene::plan_anzeigen(datenbank, "plan-x", false, "S1", std::nullopt);
    EXPECT_TRUE(s1.text.starts_with("# PLAN plan-x – Schritt S1\n\n---\n## [S1] T")) << s1.text.substr(0, 60);
    auto fehlt = plaene::plan_anzeigen(datenbank, "plan-x", false, "S9", std::nullopt);
    EXPECT_FALSE(fehlt.ok);
    EXPECT_EQ(fehlt.text, "Schritt „S9“ gibt es im Plan plan-x nicht. Schritte: S1, S2, S10, S3.");

    auto seite = [&](std::optional<int64_t> p) {
        return plaene::plan_anzeigen(datenbank, "plan-x", false, "  ", p).text;
    };
    const std::string erste = seite(std::nullopt);
    EXPECT_TRUE(
        erste.ends_with("\n\n[Seite 1 von 4. Weiter: plan_lesen name=plan-x seite=2; ein einzelner Schritt: "
                        "plan_lesen name=plan-x schritt=<id>]"))
        << erste.substr(erste.size() - 150);
    EXPECT_EQ(seite(0), erste);
    const std::string letzte = seite(99);
    EXPECT_NE(letzte.find("[Seite 4 von 4. Weiter: plan_lesen name=plan-x seite=1;"), std::string::npos);
    EXPECT_NE(letzte.find("## [S3]"), std::string::npos);
    EXPECT_EQ(letzte.find("## [S10]"), std::string::npos);
    // Without a page number, a short plan comes whole and without a footer.
    ASSERT_TRUE(laden(R"({"kopf":{"titel":"Kurz"},"schritte":[{"id":"a","titel":"x"}]})").ok);
    auto kurz = plaene::plan_anzeigen(datenbank, "plan-x", false, std::nullopt, std::nullopt);
    EXPECT_EQ(kurz.text, plaene::plan_text(datenbank, "plan-x", false).text);
    EXPECT_NE(plaene::plan_anzeigen(datenbank, "plan-x", false, std::nullopt, 2).text.find("[Seite 1 von 1."),
              std::string::npos);
}

TEST_F(PlanDatei, WerkzeugeNurFuerSichtbarePlaene) {
    ASSERT_TRUE(laden(ZWEI_SCHRITTE).ok);
    auto fremd = plaene::plan_lesen_werkzeug(datenbank, "f", {{"name", "plan-x"}});
    EXPECT_FALSE(fremd.ok);
    EXPECT_EQ(fremd.text, "Plan plan-x nicht gefunden");
    auto setzen = plaene::plan_setzen_werkzeug(datenbank, "f",
                                               {{"name", "plan-x"}, {"id", "s-1"}, {"status", "laeuft"}});
    EXPECT_FALSE(setzen.ok);
    EXPECT_EQ(schritte()["s-1"]["status"], "offen");
    // Without a name the account learns its plans; one without plans gets nothing between ": " and ".".
    EXPECT_EQ(plaene::plan_lesen_werkzeug(datenbank, "k", {{"name", 5}}).text,
              "Feld „name“ fehlt: Name des Plans angeben. Deine Pläne: plan-x.");
    EXPECT_EQ(plaene::plan_setzen_werkzeug(datenbank, "f", json::object()).text,
              "Feld „name“ fehlt: Name des Plans angeben. Deine Pläne: .");

    auto lesen = plaene::plan_lesen_werkzeug(datenbank, "k", {{"name", "plan-x"}, {"schritt", " s-2 "}});
    EXPECT_TRUE(lesen.text.starts_with("# PLAN plan-x – Schritt s-2")) << lesen.text;
    // A status with a blank before it is passed on as it is, and refused.
    EXPECT_FALSE(plaene::plan_setzen_werkzeug(datenbank, "k",
                                              {{"name", "plan-x"}, {"id", "s-1"}, {"status", " fertig"}})
                     .ok);
    // For plan_setzen `id` is the step, never the plan; a blank `name` is passed over.
    setzen = plaene::plan_setzen_werkzeug(
        datenbank, "k",
        {{"name", "  "}, {"plan", "plan-x"}, {"id", "s-1"}, {"status", "laeuft"}, {"beleg", 5}});
    EXPECT_EQ(setzen.text, "plan-x/s-1: laeuft");
    EXPECT_EQ(schritte()["s-1"]["von"], "os-agent (k@b.de)");
    EXPECT_FALSE(schritte()["s-1"].contains("beleg"));
    EXPECT_FALSE(plaene::plan_setzen_werkzeug(datenbank, "k", {{"id", "plan-x"}, {"status", "laeuft"}}).ok);
}

// The page argument of plan_lesen: a whole number or digits with one leading "+" ask for a page,
// everything else for none (the whole text, as without the argument).
TEST_F(PlanDatei, SeiteDesLeseWerkzeugs) {
    ASSERT_TRUE(laden(ZWEI_SCHRITTE).ok);
    const auto ganz = plaene::plan_lesen_werkzeug(datenbank, "k", {{"id", "plan-x"}});
    ASSERT_TRUE(ganz.ok) << ganz.text;
    EXPECT_EQ(ganz.text.find("[Seite "), std::string::npos);
    const auto seite1 = plaene::plan_lesen_werkzeug(datenbank, "k", {{"name", "plan-x"}, {"seite", 1}}).text;
    EXPECT_NE(seite1.find("[Seite 1 von"), std::string::npos) << seite1;
    for (const json& wert : {json(1), json("1"), json(" +1 ")})
        EXPECT_EQ(plaene::plan_lesen_werkzeug(datenbank, "k", {{"name", "plan-x"}, {"seite", wert}}).text,
                  seite1)
            << wert.dump();
    for (const json& wert :
         {json(-1), json(2.5), json("zwei"), json(""), json("+"), json("99999999999999999999")})
        EXPECT_EQ(plaene::plan_lesen_werkzeug(datenbank, "k", {{"name", "plan-x"}, {"seite", wert}}).text,
                  ganz.text)
            << wert.dump();
    // nur_offen counts only as the JSON flag.
    EXPECT_EQ(plaene::plan_lesen_werkzeug(datenbank, "k", {{"name", "plan-x"}, {"nur_offen", "true"}}).text,
              ganz.text);
}

TEST(OwnerPlan, RecordsLesen) {
    auto gut = [](const std::string& text) {
        auto p = plan::owner_plan_lesen(text);
        EXPECT_TRUE(std::holds_alternative<plan::Plan>(p)) << (p.index() == 1 ? std::get<1>(p) : "");
        return p.index() == 0 ? std::get<0>(p) : plan::Plan{};
    };
    const std::string zeile =
        R"({"nr":"A1","bereich":"b","fertig":"f","haengt":"h","parallel":"p","owner":"ja"})";
    auto p = gut(
        R"({"stand":"x","projekte":[{"id":"i","name":"N","manager":null,"zeilen":[)" + zeile +
        R"(,{"nr":"A2","bereich":"b","fertig":"f","haengt":"h","parallel":"p","owner":"—","start":1}]}]})");
    ASSERT_EQ(p.projekte.size(), 1u);
    EXPECT_EQ(p.projekte[0].grenze, std::nullopt);
    EXPECT_EQ(p.projekte[0].manager, std::nullopt);
    EXPECT_EQ(p.projekte[0].zeilen[1].owner, "—");
    auto feld = gut(R"({"projekte":[["N",[)" + zeile + R"(],"G","m1"]]})");
    EXPECT_EQ(feld.projekte[0].grenze, "G");
    EXPECT_EQ(feld.projekte[0].manager, "m1");
    EXPECT_EQ(feld.projekte[0].zeilen[0].nr, "A1");

    for (
        const std::string& falsch :
        {std::string(
             R"({"projekte":[{"name":"N","zeilen":[{"nr":"A1","bereich":"b","fertig":"f","haengt":"h","parallel":"p"}]}]})"),
         std::string(
             R"({"projekte":[{"name":"N","zeilen":[{"nr":1,"bereich":"b","fertig":"f","haengt":"h","parallel":"p","owner":"x"}]}]})"),
         std::string(R"({"projekte":[{"name":"N","name":"M","zeilen":[]}]})"),
         std::string(R"({"projekte":[["N",[]]]})"), std::string(R"({"projekte":[]} x)"),
         std::string(200, '[') + std::string(200, ']')}) {
        auto f = plan::owner_plan_lesen(falsch);
        EXPECT_EQ(f.index(), 1u) << falsch;
    }
    auto ohne_owner = plan::owner_plan_lesen(
        R"({"projekte":[{"name":"N","zeilen":[{"nr":"A1","bereich":"b","fertig":"f","haengt":"h","parallel":"p"}]}]})");
    ASSERT_EQ(ohne_owner.index(), 1u);
    EXPECT_NE(std::get<1>(ohne_owner).find("„owner“ fehlt"), std::string::npos) << std::get<1>(ohne_owner);
    // The document the program carries reads.
    EXPECT_FALSE(gut(std::string(plan::eingebautes_dokument())).projekte.empty());
    EXPECT_EQ(
        plan::zeile_html({"1", "<b>", "&", "h", "p", "—"}),
        "<tr><td class=\"nr\">1</td><td>&lt;b&gt;</td><td>&amp;</td><td>h</td><td>p</td><td>—</td></tr>");
    EXPECT_EQ(
        plan::zeile_html({"1", "b", "f", "h", "p", "ja"}),
        "<tr><td class=\"nr\">1</td><td>b</td><td>f</td><td>h</td><td>p</td><td class=\"ja\">ja</td></tr>");
}

TEST(OwnerPlan, SeiteNurFuerDenOwnerAufDemSeitenHost) {
    test::TempOrdner t;
    auto konfig = programm::konfig_vorgabe();
    konfig.design = fs::path(t.pfad()) / "design";
    test::datei_schreiben(*konfig.design / "tokens.css", ":root{}");
    auto zustand = ereignisse::zustand_anlegen(t / "zelta.db", konfig);
    test::konto_anlegen(zustand, {.id = "o", .rolle = "staff", .hauptnutzer = true, .thema = "hell"});
    test::konto_anlegen(zustand, {.id = "s", .rolle = "staff"});
    const std::string owner = test::sitzung_anlegen(zustand, {.konto = "o", .id = "so"});
    const std::string staff = test::sitzung_anlegen(zustand, {.konto = "s", .id = "ss"});
    // The built-in plan's first project names this manager; its chat, last answer and newest task.
    test::chat_anlegen(zustand, {.id = "mc", .konto = "o", .modell = "modell<1>"});
    test::nachricht_anlegen(zustand, {.chat = "mc", .ts = "2026-01-01", .tokens_ein = 100});
    test::nachricht_anlegen(zustand, {.chat = "mc", .ts = "2026-01-02", .tokens_ein = 40});
    zustand.db()->exec(
        "INSERT INTO agenten(id, konto_id, art, name, chat_id, erstellt_at) VALUES "
        "('zelta-manager', 'o', 'manager', 'M', 'mc', 't');"
        "INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at, ergebnis) "
        "VALUES ('t1', 'o', 'zelta-manager', 'hand', 't', 'fehler', '2026-01-01', 'x'), "
        "('t2', 'o', 'zelta-manager', 'hand', 't', 'fertig', '2026-01-03', '&" +
        std::string(300, 'e') + "')");
    auto router = programm::router_bauen(zustand);
    auto holen = [&](const std::string& ziel, const std::string& token, const std::string& host) {
        return test::aufrufen(router, zustand, "GET", ziel, {.token = token, .kopf = {{"host", host}}});
    };
    auto a = holen("/plan", owner, "af.zelta.test");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(*a.kopf("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(*a.kopf("cache-control"), "no-store");
    EXPECT_NE(a.koerper.find("data-theme=\"hell\""), std::string::npos);
    EXPECT_NE(
        a.koerper.find("<h2>Sprache (kein Manager-Chat)</h2><dl><dt>Zustand</dt><dd>—</dd><dt>Zeit</dt><dd>—"
                       "</dd><dt>Modell</dt><dd>—</dd><dt>Kontext-Tokens</dt><dd>—</dd></dl><p "
                       "class=\"ergebnis\">—</p>"),
        std::string::npos)
        << a.koerper;
    EXPECT_NE(
        a.koerper.find("<h2>Zelta OS</h2><dl><dt>Zustand</dt><dd>fertig</dd><dt>Zeit</dt><dd>2026-01-03</dd>"
                       "<dt>Modell</dt><dd>modell&lt;1&gt;</dd><dt>Kontext-Tokens</dt><dd>40</dd></dl><p "
                       "class=\"ergebnis\">&amp;" +
                       std::string(119, 'e') + "</p>"),
        std::string::npos)
        << a.koerper;
    EXPECT_NE(a.koerper.find("<td class=\"ja\">ja, Abnahme</td>"), std::string::npos);
    EXPECT_NE(holen("/plan/?thema=dunkel", owner, "af.zelta.test").koerper.find("data-theme=\"dunkel\""),
              std::string::npos);
    EXPECT_EQ(holen("/plan", staff, "af.zelta.test").status, 404);
    // Without a session the pages host asks for the sign-in; other paths belong to the artefacts.
    EXPECT_EQ(holen("/plan", "", "af.zelta.test").status, 401);
    EXPECT_EQ(holen("/anderes/", owner, "af.zelta.test").status, 404);
    // The page's stylesheet comes from the same host.
    auto stil = holen("/design-tokens/tokens.css", "", "af.zelta.test");
    EXPECT_EQ(stil.status, 200);
    EXPECT_EQ(stil.koerper, ":root{}");
    // The app's own host has no such page.
    EXPECT_EQ(holen("/plan", owner, "zelta.test").koerper.find("<h1>Plan</h1>"), std::string::npos);
}

} // namespace
