// Workflow runs on a real database file with a real project folder and its definition files: the
// project lookup, the start's checks and records, the steps whose orders go through the real chat
// send to a fake provider on loopback, conditions, repetitions, failure rules, budgets, stops, the
// time limit on a hand clock, follow-up runs and the repair at a server start.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "chats/chats.hpp"
#include "ereignisse/ereignisse.hpp"
#include "fake_anbieter.hpp"
#include "lib/lib.hpp"
#include "lokal_konfig.hpp"
#include "programm/programm.hpp"
#include "schritt_hilfe.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"
#include "workflows/workflows.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using test::konfig_mit_arbeit;

test::Skript gehalten(const std::string& text) {
    auto s = test::text_strom(text, 1, 1);
    s.halten = true;
    return s;
}

test::Skript abgelehnt() {
    test::Skript s;
    s.status = 400;
    s.kopf = {{"Content-Type", "application/json"}};
    s.stuecke = {R"({"error":{"message":"Modell kaputt"}})"};
    return s;
}

using test::schritt;

class WorkflowLauf : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    test::FakeAnbieter fake;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", konfig_mit_arbeit(ordner / "arbeit"));
    fs::path projekt = ordner.pfad() / "arbeit" / "k" / "eins";

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "k"});
        test::konto_anlegen(zustand, {.id = "x"});
        zustand.db()->exec("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('p1', 'k', "
                           "'Eins', 'eins', 't'), ('p2', 'k', 'Zwei', 'zwei', 't'), ('px', 'x', 'Fremd', "
                           "'fremd', 't')");
        db::einstellung_setzen(zustand.db().verbindung(), "modell.basis.lokal", fake.basis() + "/v1/");
    }
    void TearDown() override {
        fake.freigeben();
        test::warten_bis([&] {
            return wert("SELECT COUNT(*) FROM nachrichten WHERE rolle='ki' AND zustand='laeuft'") == "0" &&
                   wert("SELECT COUNT(*) FROM workflow_laeufe WHERE zustand='laeuft'") == "0";
        });
    }
    std::string wert(const std::string& sql) {
        auto db = zustand.db();
        SQLite::Statement s(db.verbindung(), sql);
        if (!s.executeStep() || s.getColumn(0).isNull())
            return "";
        return s.getColumn(0).getString();
    }
    std::vector<json> zeilen(const std::string& sql) { return test::zeilen_lesen(zustand, sql); }
    void definieren(const std::string& name, const json& d, const fs::path& wo = {}) {
        const fs::path ziel = (wo.empty() ? projekt : wo) / ".zelta" / "workflows";
        fs::create_directories(ziel);
        std::ofstream(ziel / (name + ".json")) << d.dump(2);
    }
    std::string starten(const std::string& name, const std::string& eingabe = "",
                        const std::string& projekt_id = "p1") {
        return workflows::lauf_starten(zustand, "k", projekt_id, name, eingabe, "hand",
                                       chats::auftrag_senden);
    }
    // The run's loop has ended (its steering left the registry).
    json abwarten(const std::string& id) {
        EXPECT_TRUE(
            test::warten_bis([&] { return !workflows::laufsteuerung_finden(id); }, std::chrono::seconds(30)));
        return zeilen("SELECT zustand, ausgabe, meldung, hinweis, tokens, agenten, eingabe, quelle FROM "
                      "workflow_laeufe WHERE id='" +
                      id + "'")
            .at(0);
    }
    std::vector<json> schritte(const std::string& id) {
        return zeilen(
            "SELECT schritt, nr, eintrag, zustand, versuch, chat_id, nachricht_id, ergebnis, fehler, "
            "protokoll, tokens_ein, tokens_aus FROM workflow_schritte WHERE lauf_id='" +
            id + "' ORDER BY nr, versuch, eintrag");
    }
    // The order texts that reached the model, each the last user message of its request.
    std::vector<std::string> auftraege() {
        std::vector<std::string> aus;
        for (const auto& a : fake.anfragen())
            aus.push_back(test::letzte_frage(a));
        return aus;
    }
};

TEST_F(WorkflowLauf, ProjektOrdnerNurDesEigenenKontos) {
    zustand.db()->exec("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('pa', 'k', "
                       "'Absolut', '/srv/anderswo', 't')");
    const fs::path wurzel = ordner.pfad() / "arbeit" / "k";
    struct Fall {
        std::string projekt;
        std::optional<fs::path> ordner;
    } faelle[] = {
        // Found although the folder was never made.
        {"p1", wurzel / "eins"},
        {"pa", fs::path("/srv/anderswo")},
        {"px", std::nullopt},
        {"fehlt", std::nullopt},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.projekt);
        if (f.ordner) {
            auto p = workflows::projekt_ordner_lesen(zustand, "k", f.projekt);
            EXPECT_EQ(p.ordner, *f.ordner);
        } else {
            try {
                workflows::projekt_ordner_lesen(zustand, "k", f.projekt);
                ADD_FAILURE() << "gefunden";
            } catch (const lib::Fehler& e) {
                EXPECT_EQ(e.status, 404);
                EXPECT_EQ(e.meldung, "Nicht gefunden.");
            }
        }
    }
    EXPECT_EQ(workflows::projekt_ordner_lesen(zustand, "k", "p1").name, "Eins");
}

TEST_F(WorkflowLauf, StartVerweigertOhneSpuren) {
    definieren("gut", {{"schritte", {schritt("a", "Tu was.")}}});
    definieren("kaputt", {{"schritte", json::array()}});
    definieren("typlos",
               {{"schritte", {schritt("a", "Tu was."), schritt("pruef", "Prüfe.", {{"typ", "pruefer"}})}}});
    definieren("gut", {{"schritte", {schritt("a", "Tu was.")}}}, ordner.pfad() / "arbeit" / "x" / "fremd");
    // The type exists, but only for another project of the account.
    zustand.db()->exec("INSERT INTO agenten_typen(id, konto_id, projekt_id, name, anbieter, modell, "
                       "rechte_modus, erstellt_at) VALUES ('t1', 'k', 'p2', 'pruefer', 'lokal', 'qwen-test', "
                       "'automatisch', 't')");
    struct Fall {
        const char* name;
        std::string projekt;
        std::string workflow;
        bool not_aus;
        uint16_t status;
        std::string kennung;
        std::string meldung;
    } faelle[] = {
        {"not_aus", "px", "gut", true, 423, "not_aus", "Not-Aus ist an: Agenten laufen nicht."},
        {"fremd", "px", "gut", false, 404, "nicht_gefunden", "Nicht gefunden."},
        {"fehlt", "p1", "nichtda", false, 404, "nicht_gefunden", "Nicht gefunden."},
        {"ungueltiger_name", "p1", "../gut", false, 404, "nicht_gefunden", "Nicht gefunden."},
        {"format", "p1", "kaputt", false, 400, "workflow_format", ""},
        {"typ", "p1", "typlos", false, 400, "typ_fehlt",
         "Schritt „pruef“: Agenten-Typ „pruefer“ gibt es nicht."},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        db::einstellung_setzen(zustand.db().verbindung(), "laufzeit.not_aus", f.not_aus ? "1" : "0");
        try {
            starten(f.workflow, "", f.projekt);
            ADD_FAILURE() << "gestartet";
        } catch (const lib::Fehler& e) {
            EXPECT_EQ(e.status, f.status);
            EXPECT_STREQ(e.kennung, f.kennung.c_str());
            if (!f.meldung.empty())
                EXPECT_EQ(e.meldung, f.meldung);
            else
                EXPECT_TRUE(e.meldung.starts_with("Zeile ")) << e.meldung;
        }
    }
    EXPECT_EQ(wert("SELECT COUNT(*) FROM workflow_laeufe"), "0");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM chats"), "0");
}

TEST_F(WorkflowLauf, ZweiSchritteReichenDieAusgabeWeiter) {
    const json d = {{"schritte",
                     {schritt("farbe", "Nenne eine Farbe für {{ eingabe }}."),
                      schritt("gedicht", "Schreibe über {{farbe}} ({{eintrag}}).")}}};
    definieren("dichten", d);
    fake.antworten({gehalten("Blau"), test::text_strom("Ein Gedicht über Blau", 20, 6)});
    auto strom = zustand.ereignisse->abonnieren("k");

    const std::string id = starten("dichten", "  Himmel \n");
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;
    // The start returns while the first agent still works.
    EXPECT_EQ(wert("SELECT zustand FROM workflow_laeufe WHERE id='" + id + "'"), "laeuft");
    std::ifstream datei(projekt / ".zelta" / "workflows" / "dichten.json");
    const std::string text((std::istreambuf_iterator<char>(datei)), std::istreambuf_iterator<char>());
    EXPECT_EQ(wert("SELECT definition FROM workflow_laeufe WHERE id='" + id + "'"), text);
    fake.freigeben();

    const json lauf = abwarten(id);
    EXPECT_EQ(lauf["zustand"], "fertig") << lauf.dump();
    EXPECT_EQ(lauf["eingabe"], "Himmel");
    EXPECT_EQ(lauf["quelle"], "hand");
    EXPECT_EQ(lauf["ausgabe"], "Ein Gedicht über Blau");
    EXPECT_EQ(lauf["meldung"], nullptr);
    EXPECT_EQ(lauf["agenten"], 2);
    EXPECT_EQ(lauf["tokens"], 2 + 26);
    EXPECT_EQ(auftraege(),
              (std::vector<std::string>{"Nenne eine Farbe für Himmel.", "Schreibe über Blau ()."}));

    const auto s = schritte(id);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0]["schritt"], "farbe");
    EXPECT_EQ(s[1]["nr"], 1);
    EXPECT_EQ(s[1]["zustand"], "fertig");
    EXPECT_EQ(s[1]["ergebnis"], "Ein Gedicht über Blau");
    EXPECT_EQ(s[1]["eintrag"], nullptr);
    EXPECT_EQ(s[1]["tokens_ein"], 20);
    EXPECT_EQ(s[1]["tokens_aus"], 6);
    const std::string chat = s[1]["chat_id"];
    EXPECT_EQ(wert("SELECT nachricht_id FROM workflow_schritte WHERE chat_id='" + chat + "'"),
              wert("SELECT id FROM nachrichten WHERE chat_id='" + chat + "' AND rolle='ki'"));
    EXPECT_EQ(wert("SELECT titel || '|' || agent_id || '|' || projekt_id FROM chats WHERE id='" + chat + "'"),
              "gedicht · |workflow:" + id + "|p1");
    EXPECT_EQ(json::parse(wert("SELECT lauf FROM chats WHERE id='" + chat + "'"))["ordner"],
              projekt.string());

    // The run object of the run queries.
    {
        auto db = zustand.db();
        SQLite::Statement q(db.verbindung(),
                            std::string("SELECT ") + workflows::LAUF_SPALTEN +
                                " FROM workflow_laeufe l JOIN projekte p ON p.id=l.projekt_id");
        ASSERT_TRUE(q.executeStep());
        const json a = workflows::lauf_ansicht(q);
        EXPECT_EQ(a.size(), 16u);
        EXPECT_EQ(a["id"], id);
        EXPECT_EQ(a["projekt"], "Eins");
        EXPECT_EQ(a["zweig_id"], nullptr);
        EXPECT_EQ(a["tokens"], 28);
        EXPECT_TRUE(a["ende_at"].is_string());
        EXPECT_FALSE(a.contains("definition"));
    }

    // Run events for this run, and the live parts of each agent starting with the start value.
    int stand = 0, enden = 0;
    std::map<std::string, json> erste_teile;
    while (auto e = strom.empfangen(std::chrono::milliseconds(0))) {
        const json& j = *e->inhalt;
        if (j["art"] != "workflow" || j["lauf"] != id)
            continue;
        if (j.contains("stand"))
            ++stand;
        else if (!erste_teile.contains(j["schritt"].get<std::string>()))
            // Each agent's live parts begin with the start value of the wait, which names its chat.
            erste_teile[j["schritt"]] = j["teil"];
        if (j.contains("teil") && j["teil"]["art"] == "ende")
            ++enden;
    }
    EXPECT_GE(stand, 1 + 2 * 2 + 1);
    EXPECT_EQ(enden, 2);
    ASSERT_EQ(erste_teile.size(), 2u);
    for (const auto& z : s) {
        const std::string zeile_id =
            wert("SELECT id FROM workflow_schritte WHERE chat_id='" + z["chat_id"].get<std::string>() + "'");
        EXPECT_EQ(erste_teile[zeile_id],
                  (json{{"art", "start"}, {"nachricht_id", z["nachricht_id"]}, {"chat", z["chat_id"]}}));
    }
}

// A definition with "zweig" works on a branch of its own: the run row names it, the agent's chat works
// in its worktree and the project folder stays as it was; a project without a repository refuses the
// start with git's text and leaves no run behind.
TEST_F(WorkflowLauf, ZweigLaufArbeitetImEigenenWorktree) {
    const json d = {{"zweig", true}, {"schritte", {schritt("a", "Tu was.")}}};
    definieren("ast", d);
    const std::string git = "git -C '" + projekt.string() + "' -c user.name=T -c user.email=t@t.invalid ";
    ASSERT_EQ(
        std::system((git + "init -q -b main && " + git + "add -A && " + git + "commit -q -m eins").c_str()),
        0);
    fake.antworten({test::text_strom("Erledigt", 1, 1)});

    const std::string id = starten("ast");
    const json lauf = abwarten(id);
    EXPECT_EQ(lauf["zustand"], "fertig") << lauf.dump();
    const auto z = zeilen("SELECT id, ordner, quelle, quelle_id, titel, zweig FROM zweige");
    ASSERT_EQ(z.size(), 1u);
    EXPECT_EQ(wert("SELECT zweig_id FROM workflow_laeufe WHERE id='" + id + "'"), z[0]["id"]);
    EXPECT_EQ(z[0]["quelle"], "workflow");
    EXPECT_EQ(z[0]["quelle_id"], id);
    EXPECT_EQ(z[0]["titel"], "Workflow ast");
    EXPECT_EQ(z[0]["zweig"], "zelta/lauf-" + z[0]["id"].get<std::string>());
    const auto s = schritte(id);
    ASSERT_EQ(s.size(), 1u);
    const std::string chat = s[0]["chat_id"];
    EXPECT_EQ(json::parse(wert("SELECT lauf FROM chats WHERE id='" + chat + "'"))["ordner"], z[0]["ordner"]);
    EXPECT_NE(z[0]["ordner"], projekt.string());
    EXPECT_TRUE(
        fs::exists(fs::path(z[0]["ordner"].get<std::string>()) / ".zelta" / "workflows" / "ast.json"));

    // The second project has no repository.
    definieren("ast", d, ordner.pfad() / "arbeit" / "k" / "zwei");
    try {
        starten("ast", "", "p2");
        ADD_FAILURE() << "gestartet";
    } catch (const lib::Fehler& e) {
        EXPECT_EQ(e.status, 502);
        EXPECT_STREQ(e.kennung, "git_fehler");
        EXPECT_FALSE(e.meldung.empty());
    }
    EXPECT_EQ(wert("SELECT COUNT(*) FROM workflow_laeufe WHERE projekt_id='p2'"), "0");
}

TEST_F(WorkflowLauf, BedingungUeberspringtUndFuerJedenVerteilt) {
    definieren(
        "pruefen",
        {{"schritte",
          {schritt("liste", "Nenne Dateien."),
           schritt("nur_ok", "Feiere {{liste}}.", {{"wenn", {{"schritt", "liste"}, {"enthaelt", "OK"}}}}),
           schritt("je", "Prüfe {{eintrag}} [{{nur_ok}}].", {{"fuer_jeden", "{{liste}}"}})}},
         {"ausgabe", {"nur_ok", "je"}}});
    fake.antworten(
        {test::text_strom("1. Alpha\n- Beta\n\n• Gamma\n3.5 Liter", 1, 1), test::text_strom("gut", 1, 1)});
    const std::string id = starten("pruefen");
    const json lauf = abwarten(id);
    EXPECT_EQ(lauf["zustand"], "fertig") << lauf.dump();
    EXPECT_EQ(lauf["ausgabe"], "## nur_ok\n\n\n\n## je\n\ngut\n\ngut\n\ngut\n\ngut");

    const auto s = schritte(id);
    ASSERT_EQ(s.size(), 6u);
    EXPECT_EQ(s[1]["schritt"], "nur_ok");
    EXPECT_EQ(s[1]["nr"], 1);
    EXPECT_EQ(s[1]["zustand"], "uebersprungen");
    EXPECT_EQ(s[1]["protokoll"], "Bedingung nicht erfüllt (liste).");
    EXPECT_EQ(s[1]["chat_id"], nullptr);
    std::vector<std::string> eintraege;
    for (size_t i = 2; i < s.size(); ++i)
        eintraege.push_back(s[i]["eintrag"]);
    EXPECT_EQ(eintraege, (std::vector<std::string>{"3.5 Liter", "Alpha", "Beta", "Gamma"}));
    auto a = auftraege();
    std::sort(a.begin() + 1, a.end());
    EXPECT_EQ(a, (std::vector<std::string>{"Nenne Dateien.", "Prüfe 3.5 Liter [].", "Prüfe Alpha [].",
                                           "Prüfe Beta [].", "Prüfe Gamma []."}));
    EXPECT_EQ(
        wert("SELECT titel FROM chats WHERE id=(SELECT chat_id FROM workflow_schritte WHERE eintrag='Beta')"),
        "je · Beta");
}

TEST_F(WorkflowLauf, FehlschlagNachRegel) {
    struct Fall {
        const char* name;
        json bei_fehler;
        std::vector<test::Skript> antworten;
        std::string zustand;
        std::optional<std::string> meldung;
        size_t zeilen_erster_schritt;
        int64_t agenten;
    } faelle[] = {
        // Three attempts, each with a row and a chat of its own, all failed: the run fails.
        {"wiederholen",
         {{"wiederholen", 2}},
         {abgelehnt()},
         "fehler",
         "Schritt „a“ ist fehlgeschlagen (1 von 1 Agenten).",
         3,
         3},
        // The second attempt succeeds: the run goes on.
        {"wiederholen_klappt",
         {{"wiederholen", 2}},
         {abgelehnt(), test::text_strom("gut", 1, 1)},
         "fertig",
         std::nullopt,
         2,
         3},
        {"abbrechen",
         "abbrechen",
         {abgelehnt()},
         "fehler",
         "Schritt „a“ ist fehlgeschlagen (1 von 1 Agenten).",
         1,
         1},
        {"weiter", "weiter", {abgelehnt(), test::text_strom("gut", 1, 1)}, "fertig", std::nullopt, 1, 2},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        definieren(f.name, {{"schritte",
                             {schritt("a", "Tu was.", {{"bei_fehler", f.bei_fehler}}),
                              schritt("b", "Dann [{{a}}].")}}});
        fake.antworten(f.antworten);
        const size_t vorher = fake.anfragen().size();
        const std::string id = starten(f.name);
        const json lauf = abwarten(id);
        EXPECT_EQ(lauf["zustand"], f.zustand) << lauf.dump();
        EXPECT_EQ(lauf["meldung"], f.meldung ? json(*f.meldung) : json(nullptr));
        EXPECT_EQ(lauf["agenten"], f.agenten);
        const auto s = schritte(id);
        size_t erste = 0, versuch = 0;
        std::set<std::string> chats;
        for (const auto& z : s)
            if (z["schritt"] == "a") {
                ++erste;
                EXPECT_EQ(z["versuch"], static_cast<int64_t>(++versuch));
                chats.insert(z["chat_id"].get<std::string>());
                if (z["zustand"] == "fehler") {
                    EXPECT_NE(z["fehler"].get<std::string>().find("Anbieter gerade nicht erreichbar"),
                              std::string::npos)
                        << z.dump();
                }
            }
        EXPECT_EQ(erste, f.zeilen_erster_schritt);
        EXPECT_EQ(chats.size(), erste);
        if (f.zustand == "fertig") {
            // A failed step with "weiter" hands on the empty output of its failed agent.
            EXPECT_EQ(auftraege().back(), std::string(f.name) == "weiter" ? "Dann []." : "Dann [gut].");
        } else {
            EXPECT_EQ(fake.anfragen().size() - vorher, f.zeilen_erster_schritt);
        }
    }
}

TEST_F(WorkflowLauf, TokenBudgetHaeltVorDemNaechstenSchritt) {
    definieren("teuer",
               {{"budget", {{"tokens", 10}}}, {"schritte", {schritt("a", "Viel."), schritt("b", "Mehr.")}}});
    fake.antworten({test::text_strom("lang", 12, 4)});
    const std::string id = starten("teuer");
    const json lauf = abwarten(id);
    EXPECT_EQ(lauf["zustand"], "braucht_dich");
    EXPECT_EQ(lauf["meldung"], "Budget erreicht (Token: 16 von 10) – gestoppt, keine weiteren Aufrufe.");
    EXPECT_EQ(lauf["hinweis"], "80 % vom Budget verbraucht (Token: 16 von 10).");
    EXPECT_EQ(lauf["ausgabe"], "lang");
    const auto s = schritte(id);
    ASSERT_EQ(s.size(), 1u);
    // The agent may use at most what is left of the run's budget.
    EXPECT_EQ(json::parse(wert("SELECT lauf FROM chats WHERE id='" + s[0]["chat_id"].get<std::string>() +
                               "'"))["token_grenze"],
              10);
    EXPECT_EQ(fake.anfragen().size(), 1u);
}

// The fake provider holds an answer only until its first release, so each case has a test of its own.
class WorkflowStopp : public WorkflowLauf, public ::testing::WithParamInterface<std::string> {};

TEST_P(WorkflowStopp, BrichtDieLaufendeAntwortAb) {
    auto uhr = std::make_shared<lib::Handuhr>(1'000'000);
    zustand.uhr_zeiger = uhr;
    definieren("stopp", {{"schritte", {schritt("a", "Lange."), schritt("b", "Nie.")}}});
    definieren("zeit",
               {{"budget", {{"sekunden", 5}}}, {"schritte", {schritt("a", "Lange."), schritt("b", "Nie.")}}});
    {
        const std::string name = GetParam();
        fake.antworten({gehalten("spät")});
        const std::string id = starten(name);
        ASSERT_TRUE(test::warten_bis([&] {
            return !wert("SELECT nachricht_id FROM workflow_schritte WHERE lauf_id='" + id + "'").empty();
        }));
        auto steuerung = workflows::laufsteuerung_finden(id);
        ASSERT_TRUE(steuerung);
        if (name == "stopp") {
            // What the stop of a run does: the flag, then the abort of its agents' answers.
            steuerung->nutzer_stopp.store(true);
            for (const auto& chat : steuerung->chats_kopieren())
                EXPECT_TRUE(laufzeit::antwort_abbrechen(zustand, chat, "Vom Nutzer gestoppt."));
        } else {
            uhr->vorstellen(std::chrono::seconds(4));
            EXPECT_FALSE(steuerung->zeit_abgelaufen.load());
            uhr->vorstellen(std::chrono::seconds(1));
            EXPECT_TRUE(steuerung->zeit_abgelaufen.load());
        }
        const json lauf = abwarten(id);
        EXPECT_EQ(lauf["zustand"], name == "stopp" ? "gestoppt" : "braucht_dich");
        EXPECT_EQ(lauf["meldung"], name == "stopp"
                                       ? json(nullptr)
                                       : json("Budget erreicht (Zeit: 5 s von 5 s) – gestoppt, keine "
                                              "weiteren Aufrufe."));
        const auto s = schritte(id);
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0]["zustand"], "gestoppt");
        EXPECT_EQ(wert("SELECT zustand FROM nachrichten WHERE id='" +
                       s[0]["nachricht_id"].get<std::string>() + "'"),
                  "abgebrochen");
        // The answer says why it ended: the time limit names itself, not the emergency stop.
        EXPECT_EQ(
            wert("SELECT fehler FROM nachrichten WHERE id='" + s[0]["nachricht_id"].get<std::string>() + "'"),
            name == "stopp" ? "Vom Nutzer gestoppt." : "Zeitgrenze des Workflows erreicht.");
        fake.freigeben();
        EXPECT_TRUE(test::warten_bis([&] {
            return wert("SELECT COUNT(*) FROM nachrichten WHERE rolle='ki' AND zustand='laeuft'") == "0";
        }));
    }
}

// The stop of the whole run through its steering, and its time limit on the shared clock.
INSTANTIATE_TEST_SUITE_P(Arten, WorkflowStopp, ::testing::Values("stopp", "zeit"));

TEST_F(WorkflowLauf, WerkzeugProtokollUndTokenGrenzeDesAgenten) {
    fs::create_directories(projekt);
    std::ofstream(projekt / "a.txt") << "Inhalt";
    // The agent's own limit is what is left of the run's budget; it ends the answer before its second
    // round, and a budget end is not retried.
    definieren("lesen",
               {{"budget", {{"tokens", 10}}},
                {"schritte", {schritt("a", "Lies a.txt.", {{"bei_fehler", {{"wiederholen", 1}}}})}}});
    fake.antworten({test::aufrufe_strom({{"lesen", {{"pfad", "a.txt"}}}}), test::text_strom("Nie.", 1, 1)});
    const std::string id = starten("lesen");
    const json lauf = abwarten(id);
    EXPECT_EQ(lauf["zustand"], "braucht_dich") << lauf.dump();
    EXPECT_EQ(lauf["meldung"], "Budget erreicht (Token: 12 von 10) – gestoppt, keine weiteren Aufrufe.");
    const auto s = schritte(id);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0]["zustand"], "braucht_dich");
    EXPECT_EQ(s[0]["fehler"], "Budget erreicht (Token).");
    EXPECT_EQ(s[0]["tokens_ein"], 10);
    EXPECT_EQ(s[0]["tokens_aus"], 2);
    const std::string protokoll = s[0]["protokoll"];
    EXPECT_TRUE(protokoll.starts_with("lesen ")) << protokoll;
    EXPECT_TRUE(protokoll.ends_with(" → fertig")) << protokoll;
    EXPECT_EQ(protokoll.find('\n'), std::string::npos) << protokoll;
    EXPECT_EQ(fake.anfragen().size(), 1u);
}

TEST_F(WorkflowLauf, NachfolgerStartetNurNachFertigemLauf) {
    definieren("erst", {{"schritte", {schritt("a", "Mach.")}}});
    definieren("dann",
               {{"ausloeser", {{"nach", "erst"}}}, {"schritte", {schritt("b", "Weiter mit {{eingabe}}")}}});
    definieren("anders", {{"ausloeser", {{"nach", "sonstwas"}}}, {"schritte", {schritt("c", "Nie.")}}});
    fake.antworten({test::text_strom("Ergebnis E", 1, 1), test::text_strom("fertig", 1, 1)});
    const std::string id = starten("erst");
    EXPECT_EQ(abwarten(id)["zustand"], "fertig");
    ASSERT_TRUE(test::warten_bis([&] {
        return wert("SELECT COUNT(*) FROM workflow_laeufe WHERE workflow='dann' AND zustand='fertig'") == "1";
    }));
    const auto folge = zeilen("SELECT workflow, quelle, eingabe FROM workflow_laeufe WHERE id<>'" + id + "'");
    ASSERT_EQ(folge.size(), 1u);
    EXPECT_EQ(folge[0], (json{{"workflow", "dann"}, {"quelle", "workflow"}, {"eingabe", "Ergebnis E"}}));
    EXPECT_EQ(auftraege().back(), "Weiter mit Ergebnis E");

    // A failed run starts no follower.
    fake.antworten({abgelehnt()});
    EXPECT_EQ(abwarten(starten("erst"))["zustand"], "fehler");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM workflow_laeufe WHERE workflow='dann'"), "1");
}

TEST_F(WorkflowLauf, NeustartSchliesstDenOffenenLauf) {
    definieren("lang", {{"schritte", {schritt("a", "Lange.")}}});
    fake.antworten({gehalten("spät")});
    const std::string id = starten("lang");
    ASSERT_TRUE(test::warten_bis([&] {
        return !wert("SELECT nachricht_id FROM workflow_schritte WHERE lauf_id='" + id + "'").empty();
    }));
    ereignisse::neustart_aufraeumen(zustand.db().verbindung());
    EXPECT_EQ(wert("SELECT zustand || '|' || meldung FROM workflow_laeufe WHERE id='" + id + "'"),
              "fehler|Server neu gestartet – Lauf abgebrochen.");
    EXPECT_EQ(wert("SELECT zustand FROM workflow_schritte WHERE lauf_id='" + id + "'"), "gestoppt");
    // The loop of the old process coming to its end does not take the repaired row back.
    fake.freigeben();
    const json lauf = abwarten(id);
    EXPECT_EQ(lauf["zustand"], "fehler");
    EXPECT_EQ(lauf["meldung"], "Server neu gestartet – Lauf abgebrochen.");
}

TEST(WorkflowAuftrag, PlatzhalterFuellen) {
    const std::map<std::string, std::string> ausgaben = {{"a", "A-Text {{b}}"}, {"b", "B"}};
    struct Fall {
        std::string auftrag;
        std::string erwartet;
    } faelle[] = {
        {"{{eingabe}}/{{ eintrag }}/{{a}}", "EIN/E1/A-Text {{b}}"},
        {"{{unbekannt}}|{{A}}", "|"},
        {"{{a b}} {{}} {a} {{b}", "{{a b}} {{}} {a} {{b}"},
        {"ohne", "ohne"},
        {"x{{b}}{{b}}y", "xBBy"},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(workflows::auftrag_fuellen(f.auftrag, "EIN", std::string("E1"), ausgaben), f.erwartet)
            << f.auftrag;
    EXPECT_EQ(workflows::auftrag_fuellen("[{{eintrag}}]", "", std::nullopt, ausgaben), "[]");
}

workflows::WorkflowBudget budget(std::optional<int64_t> tokens, std::optional<double> kosten,
                                 std::optional<int64_t> sekunden, std::optional<int64_t> agenten) {
    workflows::WorkflowBudget b;
    b.tokens = tokens;
    b.kosten_usd = kosten;
    b.sekunden = sekunden;
    b.agenten = agenten;
    return b;
}

TEST_F(WorkflowLauf, BudgetStandNimmtDenGroesstenAnteil) {
    zustand.db()->exec(
        "INSERT INTO workflow_laeufe(id, konto_id, projekt_id, workflow, quelle, definition, zustand, "
        "tokens, kosten_mikro, agenten, start_at) VALUES ('l', 'k', 'p1', 'w', 'hand', '', 'fertig', "
        "5, 123456, 2, 't')");
    struct Fall {
        workflows::WorkflowBudget budget;
        double sekunden;
        double anteil;
        std::string text;
    } faelle[] = {
        {budget(std::nullopt, std::nullopt, std::nullopt, std::nullopt), 0, 0, ""},
        {budget(std::nullopt, 1, std::nullopt, std::nullopt), 0, 0.123456, "Kosten: 0.1235 $ von 1 $"},
        {budget(std::nullopt, std::nullopt, 60, std::nullopt), 59.9, 59.9 / 60, "Zeit: 59 s von 60 s"},
        // Equal shares: the later limit wins.
        {budget(10, std::nullopt, std::nullopt, 4), 0, 0.5, "Agenten: 2 von 4"},
        {budget(4, 0.5, std::nullopt, 4), 0, 1.25, "Token: 5 von 4"},
    };
    auto db = zustand.db();
    for (const auto& f : faelle) {
        auto [anteil, text] = workflows::budget_stand(db.verbindung(), "l", f.budget, f.sekunden);
        EXPECT_DOUBLE_EQ(anteil, f.anteil) << f.text;
        EXPECT_EQ(text, f.text);
    }
    auto [anteil, text] = workflows::budget_stand(db.verbindung(), "fehlt",
                                                  budget(10, std::nullopt, std::nullopt, std::nullopt), 0);
    EXPECT_EQ(anteil, 0);
    EXPECT_EQ(text, "Token: 0 von 10");
}

TEST_F(WorkflowLauf, DatenbankFehlerEinesSchrittsEinmalAufStderr) {
    definieren("eins", {{"schritte", {schritt("a", "Mach.")}}});
    fake.antworten({test::text_strom("fertig", 1, 1)});
    // Every later write of the step's row fails; the run goes on without its bookkeeping.
    zustand.db()->exec("CREATE TRIGGER kaputt BEFORE UPDATE ON workflow_schritte BEGIN SELECT RAISE(ABORT, "
                       "'Platte voll'); END");
    testing::internal::CaptureStderr();
    const json lauf = abwarten(starten("eins"));
    const std::string fehler = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lauf["zustand"], "fertig");
    size_t zeilen = 0;
    for (size_t pos = fehler.find("workflow (schritt): datenbank: "); pos != std::string::npos;
         pos = fehler.find("workflow (schritt): datenbank: ", pos + 1))
        ++zeilen;
    EXPECT_EQ(zeilen, 1u) << fehler;
    EXPECT_NE(fehler.find("Platte voll"), std::string::npos) << fehler;
}

} // namespace
