// The team tools of a team run on a real database: file claims all or nothing, splitting a waiting
// step, and the step's branches with their role checks, stuck reports and new steps.
#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "agent/schritt_team.hpp"
#include "arbeitsstil/arbeitsstil.hpp"
#include "ereignisse/ereignisse.hpp"
#include "fake_anbieter.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;

class TeamLauf : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", programm::konfig_vorgabe());

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "k"});
        for (const auto& [id, titel] : std::vector<std::pair<std::string, std::string>>{{"cp", "Planer"},
                                                                                        {"cm1", "Macher 1"},
                                                                                        {"cm2", "Macher 2"},
                                                                                        {"cp2", "Planer 2"},
                                                                                        {"ck", "macher"}})
            test::chat_anlegen(zustand, {.id = id, .konto = "k", .titel = titel, .agent_id = "rollen:r1"});
        test::chat_anlegen(zustand, {.id = "cx", .konto = "k", .titel = "Macher 9"});
        test::nachricht_anlegen(zustand, {.id = "n", .chat = "cm1", .rolle = "ki", .zustand = "laeuft"});
    }
    void exec(const std::string& sql) { zustand.db()->exec(sql); }
    json zeile(const std::string& abfrage) { return test::zeile_lesen(zustand, abfrage); }
    std::string wert(const std::string& abfrage) { return test::sql_wert(ordner / "zelta.db", abfrage); }

    // One call of the chat's run through the whole tool step.
    agent::WerkzeugErgebnis rufen(const std::string& chat, const std::string& name, const json& args) {
        agent::LaufKontext k;
        k.zustand = zustand;
        k.konto_id = "k";
        k.chat_id = chat;
        if (chat == "cm1")
            k.nachricht_id = "n";
        k.ordner = ordner.pfad() / "arbeit";
        k.werkzeug_modus = "automatisch";
        k.ort = "server";
        return agent::werkzeug_schritt(k, {"t1", name, args});
    }
    std::variant<std::string, team::DbFehler> beanspruchen(const std::string& lauf, const std::string& chat,
                                                           const std::string& wer,
                                                           const std::vector<std::string>& dateien) {
        auto db = zustand.db();
        return team::team_beanspruchen(db.verbindung(), lauf, chat, wer, dateien);
    }
    std::string beanspruchen_text(const std::string& lauf, const std::string& chat, const std::string& wer,
                                  const std::vector<std::string>& dateien) {
        auto erg = beanspruchen(lauf, chat, wer, dateien);
        EXPECT_TRUE(std::holds_alternative<std::string>(erg));
        return std::holds_alternative<std::string>(erg) ? std::get<std::string>(erg) : std::string();
    }
    // The run's steps as "nr titel groesse erst_nach zustand", in number order.
    std::vector<std::string> schritte() {
        std::vector<std::string> aus;
        auto db = zustand.db();
        SQLite::Statement s(db.verbindung(),
                            "SELECT nr || ' ' || titel || ' ' || groesse || ' ' || erst_nach || "
                            "' ' || zustand FROM lauf_schritte WHERE lauf_id='r1' ORDER BY nr");
        while (s.executeStep())
            aus.push_back(s.getColumn(0).getString());
        return aus;
    }
};

TEST_F(TeamLauf, BeanspruchenAllesOderNichts) {
    EXPECT_EQ(beanspruchen_text("r1", "cm1", "Macher 1", {}), "Keine Dateien angegeben: nichts beansprucht.");
    EXPECT_EQ(beanspruchen_text("r1", "cm1", "Macher 1", {"  ", "./", "././"}),
              "Keine Dateien angegeben: nichts beansprucht.");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM team_beanspruchungen"), "0");

    // Three spellings of one path, and the order of bytes rather than that of the request.
    EXPECT_EQ(
        beanspruchen_text("r1", "cm1", "Macher 1",
                          {" ./src\\main.rs", "src/main.rs", "./src/main.rs", "b.rs", "a.rs", "../x", "/y"}),
        "beansprucht: ../x, /y, a.rs, b.rs, src/main.rs");
    EXPECT_EQ(
        wert("SELECT group_concat(datei, '|') FROM (SELECT datei FROM team_beanspruchungen ORDER BY datei)"),
        "../x|/y|a.rs|b.rs|src/main.rs");
    const std::string seit = wert("SELECT seit FROM team_beanspruchungen WHERE datei='a.rs'");
    EXPECT_TRUE(seit.ends_with("Z") && seit.size() == 24) << seit;

    // One of three files is held by another maker of the run: nothing is written, only it is named.
    EXPECT_EQ(
        beanspruchen_text("r1", "cm2", "Macher 2", {"neu.rs", "b.rs", "anders.rs"}),
        "belegt von: b.rs (belegt von Macher 1) – nichts beansprucht. Arbeite an anderen Dateien oder warte, "
        "bis sie frei sind.");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM team_beanspruchungen WHERE chat_id='cm2'"), "0");

    // The holder's own file is no conflict and keeps its first row; another run has its own claims.
    exec("UPDATE team_beanspruchungen SET seit='alt', wer='alt' WHERE datei='a.rs'");
    EXPECT_EQ(beanspruchen_text("r1", "cm1", "Macher 1", {"a.rs", "c.rs"}), "beansprucht: a.rs, c.rs");
    EXPECT_EQ(zeile("SELECT seit, wer FROM team_beanspruchungen WHERE datei='a.rs'"),
              (json{{"seit", "alt"}, {"wer", "alt"}}));
    EXPECT_EQ(beanspruchen_text("r2", "cz", "Macher 1", {"a.rs"}), "beansprucht: a.rs");
}

TEST_F(TeamLauf, BeanspruchenGibtDenFehlerDerDatenbankZurueck) {
    // A transaction already open: the claim's own BEGIN fails and nothing else happens.
    exec("BEGIN");
    auto erg = beanspruchen("r1", "cm1", "Macher 1", {"a.rs"});
    exec("ROLLBACK");
    ASSERT_TRUE(std::holds_alternative<team::DbFehler>(erg));
    EXPECT_NE(std::get<team::DbFehler>(erg).text.find("transaction"), std::string::npos);
    // A failing insert undoes the claims before it.
    exec("CREATE TRIGGER nein BEFORE INSERT ON team_beanspruchungen WHEN NEW.datei='b.rs' BEGIN SELECT "
         "RAISE(ABORT, 'b verboten'); END");
    erg = beanspruchen("r1", "cm1", "Macher 1", {"a.rs", "b.rs"});
    ASSERT_TRUE(std::holds_alternative<team::DbFehler>(erg));
    EXPECT_EQ(std::get<team::DbFehler>(erg).text, "b verboten");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM team_beanspruchungen"), "0");
    // The connection is usable again afterwards.
    EXPECT_EQ(beanspruchen_text("r1", "cm1", "Macher 1", {"a.rs"}), "beansprucht: a.rs");
}

TEST_F(TeamLauf, SchrittTeilen) {
    exec("INSERT INTO lauf_schritte(lauf_id, nr, titel, groesse, erst_nach, zustand, details) VALUES "
         "('r1', 1, 'Eins', 'klein', '[]', 'fertig', '{}'), "
         "('r1', 2, 'Zwei', 'schwer', '[1]', 'wartet', '{\"dateien\":[\"a.rs\"]}'), "
         "('r1', 3, 'Drei', 'klein', '[1,2]', 'wartet', '{}'), "
         "('r1', 4, 'Vier', 'klein', '[3]', 'wartet', '{}'), "
         "('r1', 6, 'Sechs', 'klein', '[2,2]', 'wartet', '{}'), "
         "('r1', 7, 'Sieben', 'klein', 'kaputt 2', 'wartet', '{}'), "
         "('r2', 2, 'Fremd', 'klein', '[]', 'wartet', '{}')");
    const auto vorher = schritte();
    // Refusals change nothing: a step not waiting, no such step, a title of blanks, a number as text.
    struct Fall {
        const char* chat;
        json args;
        const char* text;
    };
    for (const auto& f : std::vector<Fall>{
             {"cp",
              {{"nr", 1}, {"titel_a", "a"}, {"titel_b", "b"}},
              "Nur ein wartender Schritt lässt sich teilen. "
              "Beide Titel sind Pflicht."},
             {"cp",
              {{"nr", 99}, {"titel_a", "a"}, {"titel_b", "b"}},
              "Nur ein wartender Schritt lässt sich teilen. "
              "Beide Titel sind Pflicht."},
             {"cp",
              {{"nr", 2}, {"titel_a", "a"}, {"titel_b", "  "}},
              "Nur ein wartender Schritt lässt sich teilen. "
              "Beide Titel sind Pflicht."},
             {"cp",
              {{"nr", "2"}, {"titel_a", "a"}, {"titel_b", "b"}},
              "Nur ein wartender Schritt lässt sich "
              "teilen. Beide Titel sind Pflicht."},
             {"cp",
              {{"titel_a", "a"}, {"titel_b", "b"}},
              "Nur ein wartender Schritt lässt sich teilen. Beide Titel "
              "sind Pflicht."},
             {"cm1",
              {{"nr", 2}, {"titel_a", "a"}, {"titel_b", "b"}},
              "Teilen darf nur die Leitung (Planer) eines "
              "Laufs."},
             {"cp2",
              {{"nr", 2}, {"titel_a", "a"}, {"titel_b", "b"}},
              "Teilen darf nur die Leitung (Planer) eines "
              "Laufs."},
         }) {
        auto e = rufen(f.chat, "schritt_teilen", f.args);
        EXPECT_TRUE(e.fehler) << f.args.dump();
        EXPECT_EQ(e.text, f.text) << f.args.dump();
    }
    EXPECT_EQ(schritte(), vorher);

    auto e = rufen("cp", "schritt_teilen", {{"nr", 2}, {"titel_a", " Zwei A "}, {"titel_b", "Zwei B"}});
    EXPECT_FALSE(e.fehler);
    EXPECT_EQ(e.text, "Geteilt: Schritt 2 bleibt, Schritt 8 wartet erst nach 2.");
    EXPECT_EQ(schritte(),
              (std::vector<std::string>{"1 Eins klein [] fertig", "2 Zwei A schwer [1] wartet",
                                        "3 Drei klein [1,8] wartet", "4 Vier klein [3] wartet",
                                        "6 Sechs klein [8] wartet", "7 Sieben klein kaputt 2 wartet",
                                        "8 Zwei B schwer [2] wartet"}));
    EXPECT_EQ(wert("SELECT details FROM lauf_schritte WHERE lauf_id='r1' AND nr=8"),
              "{\"dateien\":[\"a.rs\"]}");
    EXPECT_EQ(wert("SELECT titel || erst_nach FROM lauf_schritte WHERE lauf_id='r2'"), "Fremd[]");
}

TEST_F(TeamLauf, SchritteUndMeldungenDerMacher) {
    arbeitsstil::team_lauf_eintragen("r1");
    exec("INSERT INTO lauf_schritte(lauf_id, nr, titel, zustand, belegt_von, belegt_chat) VALUES "
         "('r1', 1, 'Grundgerüst', 'fertig', 1, NULL), ('r1', 2, 'Parser', 'belegt', 1, 'cm1')");

    // Only makers add steps; the role is read from the title's first bytes.
    for (const char* chat : {"cp", "ck", "cx"}) {
        auto e = agent::team_werkzeug_ausfuehren(
            [&] {
                agent::LaufKontext k;
                k.zustand = zustand;
                k.chat_id = chat;
                return k;
            }(),
            {"t", "neuer_schritt", {{"titel", "x"}}});
        ASSERT_TRUE(e);
        EXPECT_EQ(e->text, "Das geht nur in einem Macher-Lauf.") << chat;
        EXPECT_TRUE(e->fehler);
    }
    EXPECT_EQ(rufen("cm2", "neuer_schritt", {{"titel", "Tests"}}).text,
              "Titel fehlt, oder du hast gerade keinen belegten Schritt.");

    // Integers only in erst_nach, "schwer" only as written, `dateien` as given.
    auto e = rufen(
        "cm1", "neuer_schritt",
        {{"titel", " Tests "}, {"erst_nach", {1, 2.5, "3", 1}}, {"groesse", "Schwer"}, {"dateien", "t.rs"}});
    EXPECT_FALSE(e.fehler);
    EXPECT_EQ(e.text, "Neuer Schritt 3 ist angelegt. Er kommt nach deinem Schritt an einen Macher.");
    EXPECT_EQ(
        zeile("SELECT titel, groesse, erst_nach, zustand, details FROM lauf_schritte WHERE nr=3"),
        (json{{"titel", "Tests"},
              {"groesse", "klein"},
              {"erst_nach", "[1]"},
              {"zustand", "wartet"},
              {"details",
               R"({"dateien":"t.rs","fertig_wenn":"","groesse":"klein","pruefung":"","titel":" Tests "})"}}));
    // Without a known predecessor the step follows the maker's own.
    e = rufen("cm1", "neuer_schritt", {{"titel", "Doku"}, {"erst_nach", {42}}, {"groesse", "schwer"}});
    EXPECT_EQ(e.text, "Neuer Schritt 4 ist angelegt. Er kommt nach deinem Schritt an einen Macher.");
    EXPECT_EQ(zeile("SELECT groesse, erst_nach, json_extract(details, '$.dateien') AS d FROM lauf_schritte "
                    "WHERE nr=4"),
              (json{{"groesse", "schwer"}, {"erst_nach", "[2]"}, {"d", "[]"}}));
    EXPECT_EQ(wert("SELECT group_concat(von_wer || '>' || an || ': ' || text, ' | ') FROM lauf_nachrichten"),
              "System>planer: Neuer Schritt 3 · Tests (nach Schritt 1) | System>planer: Neuer Schritt 4 · "
              "Doku (nach "
              "Schritt 2)");
    exec("DELETE FROM lauf_nachrichten");

    // A member without a claimed step gives nothing back and marks nothing.
    e = rufen("cm2", "haenge_fest", {{"grund", "x"}});
    EXPECT_TRUE(e.fehler);
    EXPECT_EQ(e.text, "Du hast gerade keinen belegten Schritt.");
    EXPECT_FALSE(arbeitsstil::team_lauf_eintrag("r1")->angestossen);

    // The first hand-back lets another maker try, the second ends the step as failed.
    e = rufen("cm1", "haenge_fest", {{"grund", " Abhängigkeit fehlt "}});
    EXPECT_FALSE(e.fehler);
    EXPECT_EQ(e.text,
              "Gemeldet: Schritt 2 wird weitergegeben. Mach nichts mehr daran und beende mit einem Satz.");
    EXPECT_TRUE(arbeitsstil::team_lauf_eintrag("r1")->angestossen);
    EXPECT_EQ(
        zeile(
            "SELECT zustand, umverteilt, hinweis, abgegeben_von, belegt_von, belegt_chat FROM lauf_schritte "
            "WHERE nr=2"),
        (json{{"zustand", "wartet"},
              {"umverteilt", 1},
              {"hinweis", "Ein Vorgänger hängt fest: Abhängigkeit fehlt"},
              {"abgegeben_von", 1},
              {"belegt_von", nullptr},
              {"belegt_chat", nullptr}}));
    exec("UPDATE lauf_schritte SET zustand='belegt', belegt_von=2, belegt_chat='cm2' WHERE nr=2");
    EXPECT_FALSE(rufen("cm2", "haenge_fest", {{"grund", "wieder"}}).fehler);
    EXPECT_EQ(zeile("SELECT zustand, umverteilt, hinweis, abgegeben_von FROM lauf_schritte WHERE nr=2"),
              (json{{"zustand", "fehler"},
                    {"umverteilt", 2},
                    {"hinweis", "Hängt zweimal fest: wieder"},
                    {"abgegeben_von", nullptr}}));
    EXPECT_EQ(
        wert("SELECT group_concat(von_wer || '>' || an || ': ' || text, ' | ') FROM lauf_nachrichten"),
        "System>planer: Schritt 2 · Parser hängt fest: Abhängigkeit fehlt. Die Leitung gibt ihn an einen "
        "anderen Macher weiter. | System>planer: Schritt 2 · Parser hängt fest: wieder. Er ist damit "
        "fehlgeschlagen.");
    arbeitsstil::team_lauf_austragen("r1");
    // Marking a run that is not registered changes nothing.
    arbeitsstil::lauf_markieren("r1");
    EXPECT_FALSE(arbeitsstil::team_lauf_eintrag("r1"));
}

TEST_F(TeamLauf, BeanspruchenUndStandDurchDenSchritt) {
    auto e = rufen("cm1", "team_beanspruchen", json::object());
    EXPECT_FALSE(e.fehler);
    EXPECT_EQ(e.text, "Keine Dateien angegeben: nichts beansprucht.");
    e = rufen("cm1", "team_beanspruchen", {{"dateien", {"b.rs", 3, "a.rs"}}});
    EXPECT_EQ(e.text, "beansprucht: a.rs, b.rs");
    // A conflict is a normal result too, not a failed call.
    e = rufen("cm2", "team_beanspruchen", {{"dateien", {"a.rs"}}});
    EXPECT_FALSE(e.fehler);
    EXPECT_EQ(e.text,
              "belegt von: a.rs (belegt von Macher 1) – nichts beansprucht. Arbeite an anderen Dateien oder "
              "warte, bis sie frei sind.");
    EXPECT_FALSE(rufen("cm2", "team_beanspruchen", {{"dateien", {"c.rs"}}}).fehler);
    // A chat's files stay one entry, named by its first row, when another holder sorts between them.
    exec("UPDATE team_beanspruchungen SET wer='Macher 3' WHERE datei='b.rs'");

    e = rufen("cm2", "team_stand", json::object());
    EXPECT_FALSE(e.fehler);
    EXPECT_EQ(e.text,
              R"({"lauf_id":"r1","macher":[{"dateien":["a.rs","b.rs"],"eigen":false,"wer":"Macher 1"},)"
              R"({"dateien":["c.rs"],"eigen":true,"wer":"Macher 2"}]})");
    exec("DELETE FROM team_beanspruchungen");
    EXPECT_EQ(rufen("cm2", "team_stand", json::object()).text, R"({"lauf_id":"r1","macher":[]})");
    // The call went through the step with its row.
    EXPECT_EQ(zeile("SELECT name, zustand FROM werkzeug_aufrufe ORDER BY rowid DESC LIMIT 1"),
              (json{{"name", "team_beanspruchen"}, {"zustand", "fertig"}}));

    // Outside a run the admission refuses before the branch; the branch itself has its own text.
    e = rufen("cx", "team_stand", json::object());
    EXPECT_TRUE(e.fehler);
    agent::LaufKontext ohne;
    ohne.zustand = zustand;
    auto direkt = agent::team_werkzeug_ausfuehren(ohne, {"t", "team_beanspruchen", json::object()});
    ASSERT_TRUE(direkt);
    EXPECT_EQ(direkt->text, "Team-Werkzeuge gibt es nur in einem Macher-Lauf.");
    direkt = agent::team_werkzeug_ausfuehren(ohne, {"t", "haenge_fest", json::object()});
    EXPECT_EQ(direkt->text, "Das geht nur in einem Macher-Lauf.");
    EXPECT_FALSE(agent::team_werkzeug_ausfuehren(ohne, {"t", "lesen", json::object()}));
}

TEST_F(TeamLauf, ArbeitslaufWerkzeugeDesManagers) {
    test::konto_anlegen(zustand, {.id = "k2"});
    test::chat_anlegen(zustand, {.id = "cm", .konto = "k"});
    exec("INSERT INTO agenten(id, konto_id, name, art, chat_id, erstellt_at) VALUES "
         "('pm', 'k', 'Pm', 'manager', 'cm', 't0'), ('pn', 'k', 'Pn', 'manager', 'cm', 't1'), "
         "('fremd', 'k2', 'F', 'manager', 'cm', 't2')");
    exec("INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at, start_at) VALUES "
         "('a1', 'k', 'pm', 'manager', 'Parser bauen', 'laeuft', 't', '2026-03-01T09:00:00.000Z'), "
         "('a2', 'k', 'pm', 'manager', 'Fertig', 'fertig', 't', 't'), "
         "('a3', 'k', 'pm', 'manager', 'Ohne Lauf', 'laeuft', 't', 't'), "
         "('a4', 'k', 'pn', 'manager', 'Anderer', 'laeuft', 't', 't'), "
         "('b1', 'k2', 'fremd', 'manager', 'Fremd', 'laeuft', 't', 't')");
    exec("INSERT INTO rollen_laeufe(id, konto_id, aufgabe_id, auftrag, zustand, stand, start_at) VALUES "
         "('r0', 'k', 'a1', 'x', 'fertig', '{\"alt\":1}', '2026-02-01T00:00:00.000Z'), "
         "('r1', 'k', 'a1', 'x', 'laeuft', '{\"letzte_aktivitaet\":\"09:05\",\"phase\":\"bauen\"}', "
         "'2026-03-01T09:00:00.000Z'), ('r4', 'k', 'a4', 'x', 'laeuft', '{}', 't')");

    agent::LaufKontext k;
    k.zustand = zustand;
    k.konto_id = "k";
    auto rufen_als = [&](std::optional<std::string> agent_id, std::optional<std::string> chat,
                         const std::string& name, const json& args) {
        k.agent_id = std::move(agent_id);
        k.chat_id = std::move(chat);
        auto e = agent::arbeit_werkzeug_ausfuehren(k, {"t", name, args});
        EXPECT_TRUE(e) << name;
        return e.value_or(agent::WerkzeugErgebnis{});
    };

    // The gates test the run's ids only; a malformed maker count is no reason to pass them.
    struct Fall {
        std::optional<std::string> agent, chat;
        const char* name;
        json args;
        const char* text;
    };
    for (const auto& f : std::vector<Fall>{
             {std::nullopt,
              "cm",
              "arbeit_stoppen",
              {{"lauf_id", "a1"}},
              "Nur Manager-Agenten können Arbeit stoppen."},
             {std::nullopt, "cm", "plan_erweitern", json::object(),
              "Nur Manager-Agenten können Pläne erweitern."},
             {std::nullopt, "cm", "arbeit_neustarten", json::object(),
              "Nur Manager-Agenten können Arbeit neu starten."},
             {"pm", std::nullopt, "arbeit_neustarten", json::object(),
              "Nur Manager-Agenten können Arbeit neu starten."},
             {"pm",
              std::nullopt,
              "arbeit_vergeben",
              {{"macher_max", 2.5}},
              "Nur Manager-Agenten können Arbeit vergeben."},
             {"pm",
              "cm",
              "arbeit_vergeben",
              {{"macher_max", "3"}},
              "Macher: 1 bis 15 als ganze Zahl angeben."},
         }) {
        auto e = rufen_als(f.agent, f.chat, f.name, f.args);
        EXPECT_TRUE(e.fehler) << f.name;
        EXPECT_EQ(e.text, f.text) << f.name;
    }
    EXPECT_EQ(wert("SELECT COUNT(*) FROM aufgaben"), "5");

    // The state needs no agent, is one line of JSON from the newest role run, and stays in the account.
    // Without a change in this process the time of the last activity is unknown.
    auto stand = rufen_als(std::nullopt, std::nullopt, "arbeit_stand", {{"lauf_id", "a1"}});
    EXPECT_FALSE(stand.fehler);
    EXPECT_EQ(stand.text,
              R"({"auftrag":"Parser bauen","lauf_id":"a1","letzte_aktivitaet":"","seit":)"
              R"("2026-03-01T09:00:00.000Z","stand":{"letzte_aktivitaet":"09:05","phase":"bauen"},)"
              R"("zustand":"laeuft"})");
    for (const json& args : {json{{"lauf_id", "b1"}}, json{{"lauf_id", "fehlt"}}, json::object()}) {
        auto e = rufen_als("pm", "cm", "arbeit_stand", args);
        EXPECT_TRUE(e.fehler);
        EXPECT_EQ(e.text, "lauf_id unbekannt") << args;
    }

    // Stopping: only the agent's own running task with a running role run; its member answers end.
    arbeitsstil::LaufendeRolle rolle;
    rolle.chats = {"cm1", "cm2"};
    auto stopp = rolle.stopp;
    arbeitsstil::rollenlauf_anmelden("r1", rolle);
    test::nachricht_anlegen(zustand, {.id = "na", .chat = "cm2", .rolle = "ki", .zustand = "laeuft"});
    {
        auto laeufe = zustand.laeufe->sperren();
        (*laeufe)["cm2"].nachricht_id = "na";
    }
    for (const auto& [id, text] :
         std::vector<std::pair<std::string, std::string>>{{"a2", "Diese Arbeit läuft nicht (mehr)."},
                                                          {"a3", "Diese Arbeit läuft nicht (mehr)."},
                                                          {"a4", "lauf_id unbekannt"},
                                                          {"b1", "lauf_id unbekannt"}}) {
        auto e = rufen_als("pm", "cm", "arbeit_stoppen", {{"lauf_id", id}});
        EXPECT_TRUE(e.fehler) << id;
        EXPECT_EQ(e.text, text) << id;
    }
    EXPECT_FALSE(stopp->load());
    auto e = rufen_als("pm", "cm", "arbeit_stoppen", {{"lauf_id", "a1"}});
    EXPECT_FALSE(e.fehler);
    EXPECT_EQ(e.text, "gestoppt");
    EXPECT_TRUE(stopp->load());
    EXPECT_EQ(zustand.laeufe->sperren()->count("cm2"), 0u);
    EXPECT_EQ(zeile("SELECT zustand, fehler FROM nachrichten WHERE id='na'"),
              (json{{"zustand", "abgebrochen"},
                    {"fehler", "Gestoppt (Not-Aus, Aufgaben- oder Bildschirm-Stopp)"}}));
    arbeitsstil::rollenlauf_abmelden("r1");
    EXPECT_FALSE(agent::arbeit_werkzeug_ausfuehren(k, {"t", "lesen", json::object()}));
}

} // namespace

namespace {

// A maker's real answer run: the model claims files, one of them is another maker's, and the next
// round reads the refusal as the claim's result.
class TeamImLauf : public test::LokalChatTest {};

test::Skript sse_runde(const std::vector<json>& chunks) {
    std::vector<json> alle = chunks;
    alle.push_back(
        {{"choices", json::array()}, {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 2}}}});
    test::Skript s;
    s.kopf = {{"Content-Type", "text/event-stream"}};
    s.stuecke = {test::sse_openai(alle)};
    return s;
}

TEST_F(TeamImLauf, BelegteDateiKommtAlsErgebnisZumModell) {
    sql("UPDATE chats SET agent_id='rollen:r1', titel='Macher 1' WHERE id='c'");
    sql("INSERT INTO team_beanspruchungen(lauf_id, datei, chat_id, wer, seit) VALUES ('r1', 'b.rs', 'c2', "
        "'Macher 2', 't')");
    const json aufruf = {
        {"index", 0},
        {"id", "call_1"},
        {"type", "function"},
        {"function", {{"name", "teil_beanspruchen"}, {"arguments", R"({"dateien":["a.rs","b.rs"]})"}}}};
    fake.antworten(
        {sse_runde({{{"choices", {{{"delta", {{"tool_calls", {aufruf}}}}}}}},
                    {{"choices", {{{"delta", json::object()}, {"finish_reason", "tool_calls"}}}}}}),
         sse_runde({{{"choices", {{{"delta", {{"content", "Dann a.rs später."}}}}}}}})});
    auto r = test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                           {.token = token, .koerper = json{{"text", "Bau den Parser"}}.dump()});
    ASSERT_EQ(r.status, 200) << r.koerper;
    ASSERT_EQ(fake.anfragen().size(), 2u);
    std::string ergebnis;
    const json zweite = json::parse(fake.anfragen()[1].koerper);
    for (const auto& m : zweite["messages"])
        if (m["role"] == "tool")
            ergebnis = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    EXPECT_EQ(ergebnis,
              "belegt von: b.rs (belegt von Macher 2) – nichts beansprucht. Arbeite an anderen Dateien "
              "oder warte, bis sie frei sind.");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM team_beanspruchungen"), "1");
    EXPECT_EQ(wert("SELECT name || ' ' || zustand FROM werkzeug_aufrufe"), "team_beanspruchen fertig");
}

} // namespace
