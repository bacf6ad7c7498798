// `zelta-server projekt zusammenlegen` as a real child process on a seeded database file: the dry
// run, the merge with its report and its own check, and the idle answer of a second run.
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "laeufe/laeufe.hpp"
#include "projekte/projekte.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;

class ProjektZusammen : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    std::string db = ordner / "zelta.db";
    test::Umgebung umgebung = {{"ZELTA_DB", db}, {"HOME", ordner.pfad().string()}};
    const std::string sitzungs_chat = lokal_laeufe::kennung({"k", "sitzung12345", ""});

    test::Ergebnis lauf(std::vector<std::string> argumente) {
        argumente.insert(argumente.begin(), {"projekt", "zusammenlegen"});
        return test::befehl(argumente, umgebung);
    }
    void sql(const std::string& text) { test::sql_ausfuehren(db, text); }
    std::string wert(const std::string& abfrage) { return test::sql_wert(db, abfrage); }
    void schritt(const std::string& plan, const std::string& doc_id, const std::string& wert) {
        sql(fmt::format(
            "INSERT INTO artefakt_daten(artefakt_id, sammlung, doc_id, wert, konto_id, geaendert_at) "
            "VALUES ('{}','schritte','{}','{}','k','2026-01-02T00:00:00.000Z')",
            plan, doc_id, wert));
    }
    void SetUp() override {
        ASSERT_EQ(test::befehl({"einstellung", "x", "y"}, umgebung).code, 0);
        test::konto_anlegen(db, {.id = "k", .email = "anna@b.de"});
        sql("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at, art, eltern_id) VALUES "
            "('quelle1','k','Alt','/a','t','projekt',NULL), ('ziel','k','Neu','/n','t','projekt',NULL), "
            "('kind','k','Kind','/k','t','projekt','quelle1')");
    }
    // Answers, plans, local rounds and two tables of later migrations that name the source.
    void saat() {
        test::chat_anlegen(db, {.id = "c1", .konto = "k", .projekt_id = "quelle1"});
        test::nachricht_anlegen(db, {.chat = "c1", .rolle = "ki", .tokens_ein = 100, .tokens_aus = 10});
        test::nachricht_anlegen(db, {.chat = "c1", .rolle = "ki", .tokens_ein = 50, .tokens_aus = 5});
        test::nachricht_anlegen(db, {.chat = "c1"});
        test::chat_anlegen(db, {.id = "c2", .konto = "k", .projekt_id = "ziel"});
        test::nachricht_anlegen(db, {.chat = "c2", .rolle = "ki", .tokens_ein = 20, .tokens_aus = 2});
        test::chat_anlegen(db, {.id = "c3", .konto = "k", .lauf = R"({"projekt":"quelle1","rolle":"r"})"});
        test::chat_anlegen(db, {.id = "ag", .konto = "k", .agent_id = "ag"});
        sql("INSERT INTO agenten(id, konto_id, art, name, chat_id, erstellt_at, projekt_id) VALUES "
            "('ag','k','manager','M','ag','t','quelle1')");
        sql("CREATE TABLE namen_je_projekt(projekt_id TEXT NOT NULL, name TEXT NOT NULL, UNIQUE(projekt_id, "
            "name))");
        sql("INSERT INTO namen_je_projekt VALUES ('quelle1','x'), ('ziel','x'), ('quelle1','y')");
        sql("CREATE TABLE ohne_rowid(schluessel TEXT PRIMARY KEY, Von_Projekt TEXT) WITHOUT ROWID");
        sql("INSERT INTO ohne_rowid VALUES ('a','quelle1')");

        sql("INSERT INTO artefakte(id, name, titel, konto_id, erstellt_at, geaendert_at, projekt_id, art) "
            "VALUES "
            "('ap1','plan-alt-k','Plan Alt','k','t1','t1','quelle1','plan'), "
            "('zp1','plan-neu-k','Plan Neu','k','t0','t0','ziel','plan')");
        sql("INSERT INTO artefakt_fassungen(artefakt_id, nr, erstellt_at) VALUES ('ap1', 1, 't')");
        sql("INSERT INTO artefakt_daten(artefakt_id, sammlung, doc_id, wert, konto_id, geaendert_at) VALUES "
            "('ap1','plan','kopf','{}','k','t')");
        schritt("ap1", "s1", R"({"id":"s1","nr":1,"titel":"Eins"})");
        schritt("ap1", "s2", R"({"id":"s2","nr":2})");
        schritt("ap1", "s5", R"({"id":"s5","nr":5})");
        schritt("ap1", "ohne", R"({"id":"ohne"})");
        schritt("ap1", "null", R"({"nr":0})");
        schritt("ap1", "neg", R"({"nr":-3})");
        schritt("ap1", "kaputt", "kein json");
        schritt("ap1", "liste", "[1,2]");
        schritt("zp1", "z1", R"({"id":"z1","nr":7})");
        schritt("zp1", "s2", R"({"id":"s2","nr":3})");

        // A local session whose rounds name the source in another letter case, mirrored as the
        // receipt would have left it.
        sql("INSERT INTO lokal_sitzungen(konto_id, sitzung, agent, geraet, geaendert_at) VALUES "
            "('k','sitzung12345','','PC','t')");
        sql("INSERT INTO lokal_runden(konto_id, msg_id, sitzung, agent, lauf, geraet, projekt, start_at, "
            "ende_at, modell, tokens_ein, tokens_aus, eingang_at) VALUES "
            "('k','m-a','sitzung12345','','l1','PC','alt','2026-01-01T00:00:00Z','2026-01-01T00:00:05Z','mod'"
            ",30,3,"
            "'t'), "
            "('k','m-b','sitzung12345','','l1','PC','ALT','2026-01-01T00:01:00Z',NULL,'mod',10,1,'t')");
        SQLite::Database v(db, SQLite::OPEN_READWRITE);
        ASSERT_FALSE(lokal_laeufe::sitzung_spiegeln(v, "k", "sitzung12345", "",
                                                    projekt_liste::gespiegelten_chat_einordnen));
        ASSERT_EQ(test::sql_wert(db, "SELECT projekt_id FROM chats WHERE id='" + sitzungs_chat + "'"),
                  "quelle1");
    }
    // tabelle.spalte -> zeilen (and doppelt_entfernt where reported).
    static std::map<std::string, std::string> geaendert(const json& bericht) {
        std::map<std::string, std::string> aus;
        for (const auto& e : bericht["geaendert"])
            aus[e["tabelle"].get<std::string>() + "." + e["spalte"].get<std::string>()] =
                e["zeilen"].dump() +
                (e.contains("doppelt_entfernt") ? "/" + e["doppelt_entfernt"].dump() : "");
        return aus;
    }
};

TEST_F(ProjektZusammen, TrockenDannZusammenlegenDannNichtsZuTun) {
    saat();
    const json vorher = {{"gesamt", {{"antworten", 4}, {"runden_tokens", 44}, {"tokens", 231}}},
                         {"nach", {{"antworten", 1}, {"tokens", 22}}},
                         {"von", {{"antworten", 3}, {"tokens", 209}}}};

    const std::string datei = test::datei_lesen(db);
    auto trocken = lauf({"anna@b.de", "Alt", "Neu", "--trocken", "--bereich", "Umbau"});
    ASSERT_EQ(trocken.code, 0) << trocken.fehler;
    EXPECT_EQ(test::datei_lesen(db), datei);
    const json t = json::parse(trocken.aus);
    EXPECT_EQ(trocken.aus, t.dump(2) + "\n");
    EXPECT_EQ(t["von"], json({{"id", "quelle1"}, {"name", "Alt"}}));
    EXPECT_EQ(t["nach"], json({{"id", "ziel"}, {"name", "Neu"}}));
    EXPECT_EQ(t["bereich"], "Umbau");
    EXPECT_EQ(t["vorher"], vorher);
    EXPECT_EQ(t["plan_schritte"], 8);
    EXPECT_EQ(t["alte_plaene"], 1);
    EXPECT_EQ(t["stapel"], 500);
    EXPECT_EQ(t["trocken"], true);
    EXPECT_EQ(t["summen_gleich"], true);
    EXPECT_EQ(t["nachher_erwartet"], json({{"nach", {{"antworten", 4}, {"tokens", 231}}}}));
    EXPECT_EQ(geaendert(t), (std::map<std::string, std::string>{{"agenten.projekt_id", "1"},
                                                                {"artefakte.projekt_id", "1"},
                                                                {"chats.projekt_id", "2"},
                                                                {"modell_runden.projekt_id", "2"},
                                                                {"nachrichten.projekt_id", "1"},
                                                                {"namen_je_projekt.projekt_id", "2"},
                                                                {"ohne_rowid.Von_Projekt", "1"}}));

    auto echt = lauf({"anna@b.de", "Alt", "Neu"});
    ASSERT_EQ(echt.code, 0) << echt.fehler;
    const json e = json::parse(echt.aus);
    EXPECT_EQ(e["bereich"], "Alt");
    EXPECT_EQ(e["vorher"], vorher);
    EXPECT_EQ(e["nachher"], json({{"gesamt", vorher["gesamt"]},
                                  {"nach", {{"antworten", 4}, {"tokens", 231}}},
                                  {"von", {{"antworten", 0}, {"tokens", 0}}}}));
    EXPECT_EQ(e["plan_schritte"], 8);
    EXPECT_EQ(e["alte_plaene"], 1);
    EXPECT_EQ(e["lokal_sitzungen"], 1);
    EXPECT_EQ(e["verweise_rest"], 0);
    EXPECT_EQ(e["summen_gleich"], true);
    EXPECT_EQ(e["trocken"], false);
    EXPECT_EQ(e["stapel"], 500);
    // The source's plan is gone before the columns move; one name the target already had is removed.
    EXPECT_EQ(geaendert(e), (std::map<std::string, std::string>{{"agenten.projekt_id", "1/0"},
                                                                {"chats.lauf.projekt", "1"},
                                                                {"chats.projekt_id", "2/0"},
                                                                {"modell_runden.projekt_id", "2/0"},
                                                                {"nachrichten.projekt_id", "1/0"},
                                                                {"namen_je_projekt.projekt_id", "1/1"},
                                                                {"ohne_rowid.Von_Projekt", "1/0"}}));

    // Steps follow the target's highest number; a taken doc id gets the source's id prefix.
    EXPECT_EQ(wert("SELECT group_concat(doc_id || '=' || json_extract(wert,'$.nr') || ':' || "
                   "COALESCE(json_extract(wert,'$.bereich'),'-') || ':' || "
                   "COALESCE(json_extract(wert,'$.id'),'-'), ' ') "
                   "FROM (SELECT * FROM artefakt_daten WHERE artefakt_id='zp1' AND sammlung='schritte' ORDER "
                   "BY doc_id)"),
              "kaputt=8:Alt:kaputt liste=8:Alt:liste neg=8:Alt:neg null=8:Alt:null ohne=8:Alt:ohne "
              "s1=8:Alt:s1 s2=3:-:s2 s2-quelle=9:Alt:s2-quelle s5=12:Alt:s5 z1=7:-:z1");
    EXPECT_EQ(
        wert("SELECT json_extract(wert,'$.titel') || geaendert_at || konto_id FROM artefakt_daten WHERE "
             "artefakt_id='zp1' AND doc_id='s1'"),
        "Eins2026-01-02T00:00:00.000Zk");
    EXPECT_EQ(
        wert("SELECT (SELECT COUNT(*) FROM artefakte WHERE id='ap1') || (SELECT COUNT(*) FROM artefakt_daten "
             "WHERE artefakt_id='ap1') || (SELECT COUNT(*) FROM artefakt_fassungen WHERE artefakt_id='ap1')"),
        "000");
    EXPECT_EQ(
        wert("SELECT group_concat(id || ':' || COALESCE(eltern_id,'-'), ' ') FROM (SELECT * FROM projekte "
             "ORDER BY id)"),
        "kind:quelle1 ziel:-");
    EXPECT_EQ(
        wert(
            "SELECT json_extract(lauf,'$.projekt') || json_extract(lauf,'$.rolle') FROM chats WHERE id='c3'"),
        "zielr");
    EXPECT_EQ(wert("SELECT group_concat(projekt, ' ') FROM lokal_runden"), "Neu Neu");
    // The session's chat is rebuilt under the target: one message of both rounds, numbered again.
    EXPECT_EQ(
        wert("SELECT c.projekt_id || '|' || c.titel || '|' || n.projekt_id || '|' || n.tokens_ein || '|' || "
             "(SELECT group_concat(runde || ':' || projekt_id, ' ') FROM modell_runden WHERE chat_id=c.id) "
             "FROM chats c JOIN nachrichten n ON n.chat_id=c.id WHERE c.id='" +
             sitzungs_chat + "'"),
        "ziel|lokal · PC · Sitzung sitzung1|ziel|40|1:ziel 2:ziel");

    auto zweiter = lauf({"anna@b.de", "Alt", "Neu"});
    EXPECT_EQ(zweiter.code, 0) << zweiter.fehler;
    EXPECT_EQ(zweiter.aus, "{\n  \"grund\": \"Projekt Alt oder Neu gibt es bei diesem Konto nicht (schon "
                           "zusammengelegt?)\",\n  \"nichts_zu_tun\": true,\n  \"ok\": true\n}\n");
}

TEST_F(ProjektZusammen, OhneQuellplanBekommtDasZielEinenPlan) {
    auto a = lauf({"anna@b.de", "quelle1", "ziel"});
    ASSERT_EQ(a.code, 0) << a.fehler;
    const json e = json::parse(a.aus);
    EXPECT_EQ(e["plan_schritte"], 0);
    EXPECT_EQ(e["alte_plaene"], 0);
    EXPECT_EQ(e["lokal_sitzungen"], 0);
    EXPECT_EQ(e["bereich"], "quelle1");
    EXPECT_EQ(e["geaendert"], json::array());
    EXPECT_EQ(
        wert("SELECT name || '|' || titel || '|' || art || '|' || gruppe || '|' || length(id) FROM artefakte "
             "WHERE projekt_id='ziel'"),
        "plan-neu-k|Plan Neu|plan|Plan|20");
    EXPECT_EQ(wert("SELECT aktion || ziel FROM protokoll WHERE aktion='plan_angelegt'"),
              "plan_angelegtplan-neu-k");
}

TEST_F(ProjektZusammen, VerbliebenerVerweisMachtDiePruefungRot) {
    // A row that can neither take the target's id (its unique key is taken) nor be deleted (a trigger
    // keeps it) still names the source after the merge.
    sql("CREATE TABLE festgehalten(projekt_id TEXT UNIQUE)");
    sql("INSERT INTO festgehalten VALUES ('quelle1'), ('ziel')");
    sql("CREATE TRIGGER festgehalten_bleibt BEFORE DELETE ON festgehalten BEGIN SELECT RAISE(IGNORE); END");
    auto a = lauf({"anna@b.de", "Alt", "Neu"});
    EXPECT_EQ(a.code, 1);
    EXPECT_EQ(a.aus, "");
    const std::string anfang = "Pruefung rot nach dem Umhaengen: ";
    ASSERT_TRUE(a.fehler.starts_with(anfang)) << a.fehler;
    const json bericht = json::parse(a.fehler.substr(anfang.size()));
    EXPECT_EQ(bericht["verweise_rest"], 1);
    EXPECT_EQ(bericht["summen_gleich"], false);
    EXPECT_EQ(a.fehler, anfang + bericht.dump() + "\n");
    // What was done stays done: the source is gone, so a new run is idle.
    EXPECT_EQ(wert("SELECT COUNT(*) FROM projekte WHERE id='quelle1'"), "0");
    EXPECT_EQ(json::parse(lauf({"anna@b.de", "Alt", "Neu"}).aus)["nichts_zu_tun"], true);
}

TEST_F(ProjektZusammen, VerweiseInStapelnUndRestZaehlen) {
    sql("CREATE TABLE viele(projekt_id TEXT)");
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1200) INSERT INTO viele SELECT "
        "'quelle1' FROM n");
    test::chat_anlegen(db, {.id = "j1", .konto = "k", .lauf = R"({"projekt":"quelle1"})"});
    test::chat_anlegen(db, {.id = "j2", .konto = "k", .lauf = R"(kein json "quelle1")"});
    SQLite::Database v(db, SQLite::OPEN_READWRITE);
    const auto spalten = projekt_zusammen::verweis_spalten_finden(v);
    EXPECT_EQ(projekt_zusammen::verweise_zaehlen(v, spalten, "quelle1"), 1201);
    EXPECT_EQ(projekt_zusammen::spalte_umhaengen(v, "viele", "projekt_id", "quelle1", "ziel"),
              std::make_pair(int64_t{1200}, int64_t{0}));
    EXPECT_EQ(projekt_zusammen::verweise_zaehlen(v, spalten, "quelle1"), 1);
    EXPECT_EQ(test::sql_wert(db, "SELECT COUNT(*) FROM viele WHERE projekt_id='ziel'"), "1200");
}

TEST_F(ProjektZusammen, AblehnungenAendernNichts) {
    saat();
    struct Fall {
        std::vector<std::string> argumente;
        int code;
        std::string fehler;
    };
    const std::string aufruf = "Aufruf: zelta-server projekt zusammenlegen <email> <von> <nach> [--bereich "
                               "<name>] [--trocken]   (Umgebung: ZELTA_DB)\n";
    const std::string datei = test::datei_lesen(db);
    for (const Fall& f : std::vector<Fall>{
             {{"anna@b.de", "Alt"}, 2, aufruf},
             {{}, 2, aufruf},
             {{"ANNA@B.DE ", "Alt", "Neu"}, 1, "Konto ANNA@B.DE  nicht gefunden\n"},
             {{"nie@b.de", "Alt", "Neu"}, 1, "Konto nie@b.de nicht gefunden\n"},
             {{"anna@b.de", "ziel", "Neu"}, 1, "von und nach sind dasselbe Projekt\n"},
         }) {
        auto a = lauf(f.argumente);
        EXPECT_EQ(a.code, f.code) << f.fehler;
        EXPECT_EQ(a.fehler, f.fehler);
        EXPECT_EQ(a.aus, "");
    }
    EXPECT_EQ(test::datei_lesen(db), datei);
    // An e-mail in other letter case finds the account; a missing project is the idle answer.
    auto leer = lauf({"ANNA@b.de", "Alt", "Gibtsnicht"});
    EXPECT_EQ(leer.code, 0) << leer.fehler;
    EXPECT_EQ(json::parse(leer.aus)["nichts_zu_tun"], true);
}

} // namespace
