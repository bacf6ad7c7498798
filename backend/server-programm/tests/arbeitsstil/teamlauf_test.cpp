// Team runs through the real server: a manager's turn on the fake provider hands out an order, and
// the planner, the makers and the reviewer each answer in their own role chat on the same fake
// provider (told apart by their model names), until the run ends with its report.
#include <gtest/gtest.h>

#include <fstream>

#include "fake_anbieter.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

const char* const ROLLEN = R"({"an":true,"planer":{"anbieter":"lokal","modell":"planer-m"},)"
                           R"("macher":{"anbieter":"lokal","modell":"macher-m"},)"
                           R"("pruefer":{"anbieter":"lokal","modell":"pruefer-m"},"macher_max":1})";

class TeamlaufImServer : public test::LokalChatTest {
  protected:
    void SetUp() override {
        LokalChatTest::SetUp();
        // The owner's alarm would wake the first manager it finds, the test's, and hold its chat.
        sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('wecker.an', '0')");
        // The makers build and test in the shell of this machine, which is its owner's alone.
        sql("UPDATE konten SET rolle='staff', hauptnutzer=1 WHERE id='a'");
    }
    void projekt(const std::string& rollen) {
        sql("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at, rollen) VALUES "
            "('p1','a','Web','web',"
            "'t'," +
            rollen +
            ");"
            "INSERT INTO agenten(id, konto_id, art, name, projekt_id, chat_id, erstellt_at) VALUES "
            "('m1','a','manager','Mia','p1','c','t')");
    }
    void manager(std::vector<test::Skript> skripte) { fake.antworten_fuer("qwen-test", std::move(skripte)); }
    void senden(const std::string& text) {
        auto r = test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                               {.token = token, .koerper = json{{"text", text}}.dump()});
        ASSERT_EQ(r.status, 200) << r.koerper;
    }
    // The result of the manager's last tool call, as the model read it in its next round.
    std::string werkzeug_ergebnis() {
        std::string ergebnis;
        for (const auto& a : fake.anfragen()) {
            const json k = json::parse(a.koerper, nullptr, false);
            if (!k.is_object() || k.value("model", "") != "qwen-test")
                continue;
            for (const auto& m : k["messages"])
                if (m["role"] == "tool")
                    ergebnis =
                        m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
        }
        return ergebnis;
    }
    std::vector<json> anfragen_von(const std::string& modell) {
        std::vector<json> aus;
        for (const auto& a : fake.anfragen()) {
            json k = json::parse(a.koerper, nullptr, false);
            if (k.is_object() && k.value("model", "") == modell)
                aus.push_back(std::move(k));
        }
        return aus;
    }
    bool ende_abwarten(const std::string& aufgabe_id) {
        return test::warten_bis(
            [&] { return wert("SELECT zustand FROM aufgaben WHERE id='" + aufgabe_id + "'") != "laeuft"; },
            std::chrono::seconds(60));
    }
    // The manager's answer to `text` hands out an order: the new task's id once its run has ended,
    // empty (and the test failed) when none started or it did not end.
    std::string vergeben_und_abwarten(const std::string& text) {
        senden(text);
        const std::string id = werkzeug_ergebnis();
        if (id.size() != 10u) {
            ADD_FAILURE() << "kein Lauf: " << id;
            return {};
        }
        if (!ende_abwarten(id)) {
            ADD_FAILURE() << "der Lauf endet nicht";
            return {};
        }
        return id;
    }
    // A maker's turn: it writes the file, then ends with its sentence.
    static std::vector<test::Skript> schreibt(const std::string& datei, const std::string& inhalt,
                                              const std::string& satz) {
        return {test::aufrufe_strom({{"schreiben", {{"pfad", datei}, {"inhalt", inhalt}}}}),
                test::text_strom(satz, 40, 5)};
    }
    // A reviewer's turn that checks in the shell and passes.
    static std::vector<test::Skript> prueft_gruen() {
        return {test::aufrufe_strom({{"shell", {{"befehl", "cat a.txt"}, {"erklaerung", "x"}}}}),
                test::text_strom("OK\nDETAILS:\nbeleg", 20, 3)};
    }
    // The titles of the role chats in the order they were opened.
    std::string rollen_chats() {
        return wert("SELECT group_concat(titel, '|') FROM (SELECT titel FROM chats WHERE agent_id LIKE "
                    "'rollen:%' ORDER BY erstellt_at, titel)");
    }
    // The manager's tool arbeit_stand for the task, as the model read it.
    json arbeit_stand_abfragen(const std::string& aufgabe_id) {
        // The manager's follow-up task of a finished run may still hold its chat.
        test::warten_bis(
            [&] { return zahl("SELECT COUNT(*) FROM aufgaben WHERE zustand IN ('laeuft', 'wartet')") == 0; });
        manager({test::aufrufe_strom({{"arbeit_stand", {{"lauf_id", aufgabe_id}}}}),
                 test::text_strom("So.", 10, 2)});
        senden("Wie steht es?");
        return json::parse(werkzeug_ergebnis(), nullptr, false);
    }
    // The order's text as the model saw it in the first request of that model.
    std::string erste_nutzernachricht(const std::string& modell) {
        auto liste = anfragen_von(modell);
        if (liste.empty())
            return {};
        for (const auto& m : liste.front()["messages"])
            if (m["role"] == "user")
                return m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
        return {};
    }
};

// Reads the account's event stream until the run's end event came (or the wait is over): the
// "rollenlauf" events and the "laufzeit" end parts, in the order they arrived.
struct Busbild {
    std::vector<json> staende;
    std::vector<json> enden;
};
Busbild bus_lesen(test::StromLeser& bus) {
    Busbild aus;
    test::warten_bis(
        [&] {
            while (auto r = bus.naechster_rahmen(std::chrono::milliseconds(200))) {
                for (size_t i = 0; (i = r->find("data: ", i)) != std::string::npos;) {
                    const size_t ende = r->find('\n', i);
                    json w = json::parse(r->substr(i + 6, ende - i - 6), nullptr, false);
                    i = ende;
                    if (!w.is_object())
                        continue;
                    if (w.value("art", "") == "rollenlauf")
                        aus.staende.push_back(std::move(w));
                    else if (w.value("art", "") == "laufzeit" && w.contains("teil") &&
                             w["teil"].value("art", "") == "ende")
                        aus.enden.push_back(w["teil"]);
                }
                if (!aus.enden.empty())
                    return true;
            }
            return !aus.enden.empty();
        },
        std::chrono::seconds(60));
    return aus;
}

// The phases in the order the events showed them, repeats of one phase once.
std::vector<std::string> phasen(const std::vector<json>& staende) {
    std::vector<std::string> aus;
    for (const auto& e : staende) {
        const std::string p = e["stand"].value("phase", "");
        if (aus.empty() || aus.back() != p)
            aus.push_back(p);
    }
    return aus;
}

test::Skript plan(const json& schritte) {
    return test::text_strom(json{{"schritte", schritte}}.dump(), 30, 20);
}

TEST_F(TeamlaufImServer, ArbeitVergebenFuehrtVomAuftragBisZumBericht) {
    projekt(std::string("'") + ROLLEN + "'");
    manager({test::aufrufe_strom(
                 {{"arbeit_vergeben", {{"auftrag", "Bau a und b"}, {"dateien", {"a.txt", "b.txt"}}}}}),
             test::text_strom("Vergeben.", 10, 2)});
    fake.antworten_fuer("planer-m",
                        {plan({{{"titel", "a schreiben"}, {"dateien", {"a.txt"}}, {"pruefung", "cat a.txt"}},
                               {{"titel", "b schreiben"}, {"dateien", {"b.txt"}}, {"erst_nach", {1}}}})});
    fake.antworten_fuer("macher-m",
                        {test::aufrufe_strom({{"schreiben", {{"pfad", "a.txt"}, {"inhalt", "A"}}}}),
                         test::text_strom("Arbeit:\na steht.", 40, 5),
                         test::aufrufe_strom({{"schreiben", {{"pfad", "b.txt"}, {"inhalt", "B"}}}}),
                         test::text_strom("b steht.", 50, 5)});
    fake.antworten_fuer(
        "pruefer-m",
        {test::aufrufe_strom({{"shell", {{"befehl", "cat a.txt b.txt"}, {"erklaerung", "prüfen"}}}}),
         test::text_strom("OK\nDETAILS:\nAB", 20, 3)});
    test::StromLeser bus(port, "/api/v1/ereignisse", {.token = token});
    ASSERT_EQ(bus.status(), 200);
    senden("Bau a und b");
    const std::string id = werkzeug_ergebnis();
    ASSERT_EQ(id.size(), 10u) << id;
    ASSERT_TRUE(ende_abwarten(id));
    const Busbild bild = bus_lesen(bus);
    ASSERT_FALSE(bild.staende.empty());
    EXPECT_EQ(phasen(bild.staende), (std::vector<std::string>{"planer", "macher", "pruefer", "fertig"}));
    ASSERT_EQ(bild.enden.size(), 1u);
    EXPECT_EQ(bild.enden[0], (json{{"art", "ende"}, {"fehler", nullptr}, {"zustand", "fertig"}}));
    const std::string lauf_id = wert("SELECT id FROM rollen_laeufe WHERE aufgabe_id='" + id + "'");
    const json& letzter = bild.staende.back();
    EXPECT_EQ(letzter["lauf"], lauf_id);
    EXPECT_EQ(letzter["chat"], "c");
    EXPECT_EQ(letzter["stand"]["ergebnis"], "ok");
    EXPECT_EQ(letzter["stand"]["stufe"]["text"], "Stufe 1 von 1 · Modell");
    EXPECT_EQ(letzter["stand"]["planer"]["zustand"], "ok");
    EXPECT_EQ(letzter["stand"]["pruefer"]["runden"], 1);
    ASSERT_EQ(letzter["stand"]["schritte"].size(), 2u);
    EXPECT_EQ(letzter["stand"]["schritte"][0]["zustand"], "ok");
    EXPECT_EQ(letzter["stand"]["schritte"][0]["satz"], "a steht.");
    EXPECT_EQ(letzter["stand"]["schritte"][1]["macher"], 2);
    // The row holds the newest state as compact text with its keys in byte order.
    const std::string gespeichert = wert("SELECT stand FROM rollen_laeufe WHERE id='" + lauf_id + "'");
    EXPECT_EQ(json::parse(gespeichert), letzter["stand"]);
    EXPECT_EQ(gespeichert.rfind("{\"ergebnis\":\"ok\",\"phase\":\"fertig\",\"planer\":", 0), 0u)
        << gespeichert;
    const auto ansicht = test::anfrage(port, "GET", "/api/v1/rollen-laeufe/" + lauf_id, {.token = token});
    ASSERT_EQ(ansicht.status, 200) << ansicht.koerper;
    const json lauf = json::parse(ansicht.koerper);
    EXPECT_EQ(lauf["stand"], json::parse(gespeichert));
    EXPECT_EQ(lauf["zustand"], "ok");
    EXPECT_GT(lauf["tokens_ein"].get<int64_t>(), 0);
    const json stand_werkzeug = arbeit_stand_abfragen(id);
    EXPECT_EQ(stand_werkzeug["stand"], json::parse(gespeichert));
    EXPECT_TRUE(stand_werkzeug["letzte_aktivitaet"].get<std::string>().ends_with("Z")) << stand_werkzeug;
    // After a restart the stored state answers, without a time of the last change.
    starten();
    const json nach_neustart = arbeit_stand_abfragen(id);
    EXPECT_EQ(nach_neustart["stand"], json::parse(gespeichert));
    EXPECT_EQ(nach_neustart["letzte_aktivitaet"], "");

    EXPECT_EQ(wert("SELECT zustand || ' ' || quelle FROM aufgaben WHERE id='" + id + "'"), "fertig manager");
    EXPECT_EQ(wert("SELECT zustand FROM rollen_laeufe WHERE aufgabe_id='" + id + "'"), "ok");
    EXPECT_EQ(wert("SELECT group_concat(nr || ' ' || zustand, ', ') FROM lauf_schritte"),
              "1 fertig, 2 fertig");
    // The makers wrote in the project's folder, the one every role chat names.
    const fs::path ordner =
        json::parse(wert("SELECT lauf FROM chats WHERE titel LIKE 'Macher 1%'"))["ordner"];
    EXPECT_EQ(ordner.filename(), "web");
    std::ifstream a(ordner / "a.txt"), b(ordner / "b.txt");
    std::string inhalt_a, inhalt_b;
    a >> inhalt_a;
    b >> inhalt_b;
    EXPECT_EQ(inhalt_a + inhalt_b, "AB");
    // One maker carried its chat from step 1 to step 2; the planner could not write.
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM chats WHERE agent_id LIKE 'rollen:%'"), 3);
    EXPECT_EQ(
        wert("SELECT group_concat(titel, '|') FROM (SELECT titel FROM chats WHERE agent_id LIKE 'rollen:%' "
             "ORDER BY titel)"),
        "Macher 1 · a schreiben|Planer|Prüfer · Runde 1");
    EXPECT_EQ(
        zahl("SELECT COUNT(*) FROM rechte_regeln r JOIN chats c ON c.id=r.ziel WHERE c.titel='Planer' AND "
             "r.muster='schreiben' AND r.art='verbieten'"),
        1);
    EXPECT_EQ(erste_nutzernachricht("planer-m"), "Aufgabe:\nBau a und b\n\nDateien: a.txt, b.txt");
    EXPECT_NE(erste_nutzernachricht("macher-m").find("Dein Schritt 1: a schreiben"), std::string::npos);
    const std::string pruefauftrag = erste_nutzernachricht("pruefer-m");
    EXPECT_NE(pruefauftrag.find("Geänderte Dateien (nur diese lesen): a.txt, b.txt"), std::string::npos);
    EXPECT_NE(
        pruefauftrag.find("Schritt 1: a schreiben | Dateien: a.txt | Prüfung: cat a.txt | Fertig wenn:  | "
                          "Macher sagt: a steht."),
        std::string::npos);

    // The report is the answer in the manager's chat, and the manager hears of the end.
    const json antwort = test::zeile_lesen(db_pfad, "SELECT text, zustand, tokens_ein FROM nachrichten WHERE "
                                                    "rollenlauf IS NOT NULL");
    EXPECT_EQ(antwort["zustand"], "fertig");
    EXPECT_EQ(antwort["text"],
              "Fertig: a schreiben, b schreiben.\n\n- a schreiben: a steht. Beleg: Prüfer ok in "
              "Runde 1; Prüfung: cat a.txt.\n- b schreiben: b steht. Beleg: Prüfer ok in Runde 1; "
              "Prüfung: Prüfer-Befund.");
    EXPECT_GT(antwort["tokens_ein"].get<int64_t>(), 0);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM aufgaben WHERE text LIKE 'Arbeit " + id + " ist fertig: Fertig: %'"),
              1);
}

TEST_F(TeamlaufImServer, ArbeitStoppenBeendetDenLaufendenPlaner) {
    projekt(std::string("'") + ROLLEN + "'");
    manager({test::aufrufe_strom({{"arbeit_vergeben", {{"auftrag", "Bau a"}}}}),
             test::text_strom("Vergeben.", 10, 2)});
    test::Skript gehalten = plan({{{"titel", "a schreiben"}}});
    gehalten.halten = true;
    fake.antworten_fuer("planer-m", {gehalten});
    senden("Bau a");
    const std::string id = werkzeug_ergebnis();
    ASSERT_EQ(id.size(), 10u) << id;
    ASSERT_TRUE(test::warten_bis([&] { return !anfragen_von("planer-m").empty(); }));

    manager(
        {test::aufrufe_strom({{"arbeit_stoppen", {{"lauf_id", id}}}}), test::text_strom("Gestoppt.", 10, 2)});
    senden("Halt");
    EXPECT_EQ(werkzeug_ergebnis(), "gestoppt");
    ASSERT_TRUE(ende_abwarten(id));
    fake.freigeben();
    EXPECT_EQ(wert("SELECT zustand FROM aufgaben WHERE id='" + id + "'"), "gestoppt");
    EXPECT_EQ(wert("SELECT zustand FROM rollen_laeufe WHERE aufgabe_id='" + id + "'"), "gestoppt");
    EXPECT_EQ(wert("SELECT zustand FROM nachrichten WHERE rollenlauf IS NOT NULL"), "abgebrochen");
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM lauf_schritte"), 0); // the plan never came
    const json stand = json::parse(wert("SELECT stand FROM rollen_laeufe WHERE aufgabe_id='" + id + "'"));
    EXPECT_EQ(stand["phase"], "fertig");
    EXPECT_EQ(stand["ergebnis"], "gestoppt");
    EXPECT_EQ(stand["planer"]["zustand"], "laeuft");
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM aufgaben WHERE text LIKE 'Arbeit %'"), 0);
    // A second stop finds nothing running.
    ASSERT_TRUE(test::warten_bis([&] {
        return zahl("SELECT COUNT(*) FROM nachrichten WHERE chat_id='c' AND zustand='laeuft'") == 0;
    }));
    manager(
        {test::aufrufe_strom({{"arbeit_stoppen", {{"lauf_id", id}}}}), test::text_strom("Schon.", 10, 2)});
    senden("Halt");
    EXPECT_EQ(werkzeug_ergebnis(), "Diese Arbeit läuft nicht (mehr).");
}

TEST_F(TeamlaufImServer, NachrichtAnDenPlanerUndTeamansicht) {
    projekt(std::string("'") + ROLLEN + "'");
    test::konto_anlegen(db_pfad, {.id = "b"});
    const std::string fremd = test::sitzung_anlegen(db_pfad, {.konto = "b"});
    manager({test::aufrufe_strom({{"arbeit_vergeben", {{"auftrag", "Bau a"}}}}),
             test::text_strom("Vergeben.", 10, 2)});
    test::Skript schauen = test::aufrufe_strom({{"liste", {{"pfad", "."}}}});
    schauen.halten = true;
    fake.antworten_fuer("planer-m", {schauen, plan({{{"titel", "a schreiben"}}})});
    fake.antworten_fuer("macher-m",
                        {test::aufrufe_strom({{"schreiben", {{"pfad", "a.txt"}, {"inhalt", "A"}}}}),
                         test::text_strom("a steht.", 40, 5)});
    fake.antworten_fuer("pruefer-m",
                        {test::aufrufe_strom({{"shell", {{"befehl", "cat a.txt"}, {"erklaerung", "x"}}}}),
                         test::text_strom("OK\nDETAILS:\nbeleg", 20, 3)});
    senden("Bau a");
    const std::string id = werkzeug_ergebnis();
    ASSERT_EQ(id.size(), 10u) << id;
    ASSERT_TRUE(test::warten_bis([&] { return !anfragen_von("planer-m").empty(); }));
    const std::string lauf_id = wert("SELECT id FROM rollen_laeufe WHERE aufgabe_id='" + id + "'");
    auto schicken = [&](const json& koerper, const std::string& mit) {
        return test::anfrage(port, "POST", "/api/v1/rollen-laeufe/" + lauf_id + "/nachricht",
                             {.token = mit, .koerper = koerper.dump()});
    };
    struct Fall {
        json koerper;
        std::string meldung;
    };
    const std::vector<Fall> abgelehnt = {
        {{{"an", "Macher 9"}, {"text", "Hallo"}}, "Kein Empfänger „Macher 9“ in diesem Lauf."},
        {{{"an", "planer"}, {"text", std::string(2001, 'x')}},
         "Die Nachricht ist zu lang (höchstens 2000 Zeichen)."},
    };
    for (const auto& f : abgelehnt) {
        const auto a = schicken(f.koerper, token);
        ASSERT_EQ(a.status, 400) << a.koerper;
        EXPECT_EQ(json::parse(a.koerper), (json{{"fehler", "nachricht"}, {"meldung", f.meldung}}));
    }
    EXPECT_EQ(schicken({{"an", "PLANER"}, {"text", "Bitte klein planen."}}, fremd).status, 404);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM lauf_nachrichten"), 0);
    const auto gut = schicken({{"an", "PLANER"}, {"text", "Bitte klein planen."}}, token);
    ASSERT_EQ(gut.status, 200) << gut.koerper;
    const json antwort = json::parse(gut.koerper);
    EXPECT_EQ(antwort["ok"], true);
    EXPECT_TRUE(antwort["id"].is_number_integer());
    fake.freigeben();
    ASSERT_TRUE(ende_abwarten(id));

    // The planner read the message with its next round.
    const auto planer = anfragen_von("planer-m");
    ASSERT_GE(planer.size(), 2u);
    EXPECT_NE(planer[1].dump().find("Nachricht von Nutzer: Bitte klein planen."), std::string::npos);
    const auto ansicht =
        test::anfrage(port, "GET", "/api/v1/rollen-laeufe/" + lauf_id + "/team", {.token = token});
    ASSERT_EQ(ansicht.status, 200) << ansicht.koerper;
    const json team = json::parse(ansicht.koerper);
    EXPECT_EQ(team["lauf_id"], lauf_id);
    EXPECT_EQ(team["macher"], json::array());
    ASSERT_EQ(team["gespraeche"].size(), 1u);
    const json& n = team["gespraeche"][0];
    EXPECT_EQ(n["id"], antwort["id"]);
    EXPECT_EQ(n["von"], "Nutzer");
    EXPECT_EQ(n["an"], "PLANER");
    EXPECT_EQ(n["text"], "Bitte klein planen.");
    EXPECT_EQ(n["zugestellt"], json::array({"Planer"}));
    for (const char* pfad : {"/team", ""})
        EXPECT_EQ(
            test::anfrage(port, "GET", "/api/v1/rollen-laeufe/" + lauf_id + pfad, {.token = fremd}).status,
            404)
            << pfad;
}

TEST_F(TeamlaufImServer, NeustartMitHinweisNachEinemFehlschlag) {
    projekt(std::string("'") + ROLLEN + "'");
    sql("INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at) VALUES "
        "('alt','a','m1','manager','Bau a','fehler','t')");
    manager({test::aufrufe_strom({{"arbeit_neustarten", {{"lauf_id", "alt"}, {"hinweis", "  Nimm a.txt "}}}}),
             test::text_strom("Neu.", 10, 2)});
    fake.antworten_fuer("planer-m", {plan({{{"titel", "a schreiben"}}})});
    fake.antworten_fuer("macher-m",
                        {test::aufrufe_strom({{"schreiben", {{"pfad", "a.txt"}, {"inhalt", "A"}}}}),
                         test::text_strom("a steht.", 40, 5)});
    fake.antworten_fuer("pruefer-m",
                        {test::aufrufe_strom({{"shell", {{"befehl", "cat a.txt"}, {"erklaerung", "x"}}}}),
                         test::text_strom("OK", 20, 3)});
    senden("Noch einmal");
    const std::string antwort = werkzeug_ergebnis();
    const std::string vorn = "neu gestartet – neue lauf_id ";
    ASSERT_TRUE(antwort.starts_with(vorn)) << antwort;
    const std::string neu = antwort.substr(vorn.size());
    ASSERT_TRUE(ende_abwarten(neu));
    EXPECT_EQ(wert("SELECT zustand FROM aufgaben WHERE id='alt'"), "gestoppt");
    EXPECT_EQ(wert("SELECT zustand || '|' || text FROM aufgaben WHERE id='" + neu + "'"),
              "fertig|Bau a\n\nHinweis vom Manager: Nimm a.txt");
    EXPECT_EQ(erste_nutzernachricht("planer-m"), "Aufgabe:\nBau a\n\nHinweis vom Manager: Nimm a.txt");
}

TEST_F(TeamlaufImServer, AbgelehntePruefungSchicktDenSchrittZurueck) {
    projekt(std::string("'") + ROLLEN + "'");
    manager({test::aufrufe_strom({{"arbeit_vergeben", {{"auftrag", "Bau a"}}}}),
             test::text_strom("Vergeben.", 10, 2)});
    fake.antworten_fuer("planer-m", {plan({{{"titel", "a schreiben"}, {"pruefung", "cat a.txt"}}})});
    fake.antworten_fuer("macher-m",
                        {test::aufrufe_strom({{"schreiben", {{"pfad", "a.txt"}, {"inhalt", "x"}}}}),
                         test::text_strom("a steht.", 40, 5),
                         test::aufrufe_strom({{"schreiben", {{"pfad", "a.txt"}, {"inhalt", "A"}}}}),
                         test::text_strom("a ist jetzt richtig.", 40, 5)});
    const test::Skript pruefen =
        test::aufrufe_strom({{"shell", {{"befehl", "cat a.txt"}, {"erklaerung", "x"}}}});
    fake.antworten_fuer("pruefer-m",
                        {pruefen, test::text_strom("FEHLER\n- [Schritt 1] In a.txt steht x.", 20, 3), pruefen,
                         test::text_strom("OK", 20, 3)});
    senden("Bau a");
    const std::string id = werkzeug_ergebnis();
    ASSERT_EQ(id.size(), 10u) << id;
    ASSERT_TRUE(ende_abwarten(id));
    EXPECT_EQ(wert("SELECT zustand FROM aufgaben WHERE id='" + id + "'"), "fertig");
    // The second round opened a fresh reviewer chat and a "Fix" chat for the step sent back.
    EXPECT_EQ(rollen_chats(),
              "Planer|Macher 1 · a schreiben|Prüfer · Runde 1|Macher 1 · Fix · a schreiben|Prüfer · Runde 2");
    std::string fix_auftrag;
    for (const auto& k : anfragen_von("macher-m"))
        for (const auto& m : k["messages"])
            if (m["role"] == "user" && m["content"].is_string())
                fix_auftrag = m["content"].get<std::string>();
    EXPECT_TRUE(
        fix_auftrag.ends_with("Hinweis aus dem letzten Versuch:\nDer Prüfer meldet:\n- In a.txt steht x.\n"
                              "Behebe genau das, sonst nichts. Am Ende genau ein Satz."))
        << fix_auftrag;
    EXPECT_EQ(wert("SELECT text FROM nachrichten WHERE rollenlauf IS NOT NULL"),
              "Fertig: a schreiben.\n\n- a schreiben: a ist jetzt richtig. Beleg: Prüfer ok in Runde 2; "
              "Prüfung: cat "
              "a.txt.");
}

TEST_F(TeamlaufImServer, GescheiterterStartLaesstKeineLaufendeAntwort) {
    projekt(std::string("'") + ROLLEN + "'");
    sql("CREATE TRIGGER voll BEFORE INSERT ON rollen_laeufe BEGIN SELECT RAISE(ABORT, 'voll'); END");
    manager({test::aufrufe_strom({{"arbeit_vergeben", {{"auftrag", "Bau a"}}}}),
             test::text_strom("Nein.", 10, 2)});
    senden("Los");
    EXPECT_NE(werkzeug_ergebnis().size(), 10u);
    // The order's message and the answer went with the failed run row.
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM nachrichten WHERE rollenlauf IS NOT NULL OR text='Bau a'"), 0);
    EXPECT_EQ(wert("SELECT zustand || ' ' || COALESCE(nachricht_id, '-') FROM aufgaben"), "fehler -");
}

TEST_F(TeamlaufImServer, VollerKontextGibtDenSchrittMitNotizWeiter) {
    projekt(std::string("'") + ROLLEN + "'");
    manager({test::aufrufe_strom({{"arbeit_vergeben", {{"auftrag", "Bau a und b"}}}}),
             test::text_strom("Vergeben.", 10, 2)});
    fake.antworten_fuer("planer-m",
                        {plan({{{"titel", "a schreiben"}}, {{"titel", "b schreiben"}, {"erst_nach", {1}}}})});
    // The local model's window is 128,000 tokens: 115,200 in the first step's last round reach 90 %.
    fake.antworten_fuer("macher-m",
                        {test::aufrufe_strom({{"schreiben", {{"pfad", "a.txt"}, {"inhalt", "A"}}}}),
                         test::text_strom("a steht.", 115200, 5),
                         test::text_strom("  Notiz: a ist fertig.  ", 40, 5),
                         test::aufrufe_strom({{"schreiben", {{"pfad", "b.txt"}, {"inhalt", "B"}}}}),
                         test::text_strom("b steht.", 50, 5)});
    fake.antworten_fuer(
        "pruefer-m", {test::aufrufe_strom({{"shell", {{"befehl", "cat a.txt b.txt"}, {"erklaerung", "x"}}}}),
                      test::text_strom("OK\nDETAILS:\nbeleg", 20, 3)});
    senden("Los");
    const std::string id = werkzeug_ergebnis();
    ASSERT_EQ(id.size(), 10u) << id;
    ASSERT_TRUE(ende_abwarten(id));
    EXPECT_EQ(wert("SELECT zustand FROM aufgaben WHERE id='" + id + "'"), "fertig");
    // The second step went to a new chat whose order carries the note.
    EXPECT_EQ(rollen_chats(), "Planer|Macher 1 · a schreiben|Macher 2 · b schreiben|Prüfer · Runde 1");
    const auto macher = anfragen_von("macher-m");
    ASSERT_EQ(macher.size(), 5u);
    const std::string bitte = macher[2]["messages"].back()["content"];
    EXPECT_TRUE(bitte.starts_with("Dein Kontext wird gleich voll.")) << bitte;
    std::string auftrag;
    for (const auto& m : macher[3]["messages"])
        if (m["role"] == "user")
            auftrag = m["content"];
    EXPECT_TRUE(
        auftrag.ends_with("\n\nÜbergabe deines Vorgängers (sein Kontext war voll):\nNotiz: a ist fertig.\n"
                          "Fange dort an, wo dein Vorgänger aufgehört hat. Am Ende genau ein Satz."))
        << auftrag;
}

TEST_F(TeamlaufImServer, EigeneLeiterDesManagersErsetztDieDesProjekts) {
    const json stufe = {{"anbieter", "lokal"}, {"modell", "planer-m"}, {"denk", "low"}};
    json allgemein = json::array();
    for (const char* denk : {"low", "medium", "xhigh"}) {
        json s = stufe;
        s["denk"] = denk;
        allgemein.push_back(s);
    }
    json rollen = json::parse(ROLLEN);
    rollen["leiter"] = json::array({allgemein[0], allgemein[1]});
    projekt("'" + rollen.dump() + "'");
    sql("INSERT OR REPLACE INTO einstellungen(schluessel, wert) VALUES ('helfer.leiter', '" +
        allgemein.dump() + "')");
    sql("UPDATE agenten SET helfer_leiter='" + allgemein.dump() + "' WHERE id='m1'");
    manager({test::aufrufe_strom({{"arbeit_vergeben", {{"auftrag", "Bau a"}}}}),
             test::text_strom("Vergeben.", 10, 2)});
    // Every stage's planner fails.
    std::vector<test::Skript> fehler;
    for (int i = 0; i < 3; ++i)
        fehler.push_back(test::json_skript(400, R"({"error":{"message":"kaputt"}})"));
    fake.antworten_fuer("planer-m", fehler);
    senden("Los");
    const std::string id = werkzeug_ergebnis();
    ASSERT_EQ(id.size(), 10u) << id;
    ASSERT_TRUE(ende_abwarten(id));
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM rollen_laeufe WHERE aufgabe_id='" + id + "'"), 3);
    const json zweite = json::parse(wert("SELECT stand FROM rollen_laeufe WHERE aufgabe_id='" + id +
                                         "' ORDER BY start_at, rowid LIMIT 1 OFFSET 1"));
    EXPECT_EQ(zweite["stufe"]["text"], "Stufe 2 von 3 · Modell");
    EXPECT_EQ(zweite["planer"]["zustand"], "fehler");
    const std::string text = wert("SELECT text FROM nachrichten WHERE rollenlauf IS NOT NULL");
    EXPECT_TRUE(text.starts_with("Modell und Modell und Modell haben es nicht geschafft: Planer: ")) << text;
    // The third stage thinks at "xhigh" and still gets its planner.
    const auto planer = anfragen_von("planer-m");
    ASSERT_EQ(planer.size(), 3u);
}

TEST_F(TeamlaufImServer, OkOhneEigenePruefungScheitertNachDreiRunden) {
    projekt(std::string("'") + ROLLEN + "'");
    // The follow-up task's answer waits: a finished answer of the manager would stop its failed tasks.
    test::Skript nachfolge = test::text_strom("Gesehen.", 10, 2);
    nachfolge.halten = true;
    manager({test::aufrufe_strom({{"arbeit_vergeben", {{"auftrag", "Bau a"}}}}),
             test::text_strom("Vergeben.", 10, 2), nachfolge});
    fake.antworten_fuer("planer-m", {plan({{{"titel", "a schreiben"}}})});
    fake.antworten_fuer("macher-m", schreibt("a.txt", "A", "a steht."));
    // The reviewer claims success in every round without running a check of its own.
    fake.antworten_fuer("pruefer-m", {test::text_strom("OK", 20, 3)});
    const std::string id = vergeben_und_abwarten("Bau a");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM chats WHERE titel LIKE 'Prüfer · Runde %'"), 3);
    EXPECT_EQ(wert("SELECT zustand FROM rollen_laeufe WHERE aufgabe_id='" + id + "'"), "fehler");
    EXPECT_EQ(wert("SELECT zustand || '|' || fehler FROM nachrichten WHERE rollenlauf IS NOT NULL"),
              "fehler|Prüfer: nicht ok nach 2 Runden");
    EXPECT_EQ(wert("SELECT zustand || '|' || fehler FROM aufgaben WHERE id='" + id + "'"),
              "fehler|Prüfer nicht ok – siehe Liste");
    const std::string text = wert("SELECT text FROM nachrichten WHERE rollenlauf IS NOT NULL");
    EXPECT_NE(text.find("Prüfer hat keine eigene, grüne Prüfung belegt."), std::string::npos) << text;
    const json stand = json::parse(wert("SELECT stand FROM rollen_laeufe WHERE aufgabe_id='" + id + "'"));
    EXPECT_EQ(stand["pruefer"]["runden"], 3);
    EXPECT_EQ(stand["ergebnis"], "fehler");
    // The manager gets a follow-up task, and the keeper of its decision book hears of the end.
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM aufgaben WHERE text='Arbeit " + id +
                   " ist fehler: ' || (SELECT text "
                   "FROM nachrichten WHERE rollenlauf IS NOT NULL)"),
              1);
    EXPECT_EQ(wert("SELECT group_concat(agent_id, ',') FROM pfleger_ereignisse WHERE art='lauf_ende' AND "
                   "text LIKE '[fehler] %Prüfer hat keine eigene, grüne Prüfung belegt.%'"),
              "m1");
    fake.freigeben();
}

TEST_F(TeamlaufImServer, ProjektleiterMitScheiterndemPlanerLaeuftZweiStufen) {
    const json allgemein = {{{"anbieter", "lokal"}, {"modell", "x-haiku"}, {"denk", "low"}},
                            {{"anbieter", "lokal"}, {"modell", "x-sonnet"}, {"denk", "medium"}},
                            {{"anbieter", "lokal"}, {"modell", "x-opus"}, {"denk", "high"}}};
    json rollen = json::parse(ROLLEN);
    // The saved steps count only by their number: the stages come from the general ladder.
    rollen["leiter"] = json::array({allgemein[0], allgemein[0]});
    projekt("'" + rollen.dump() + "'");
    sql("INSERT OR REPLACE INTO einstellungen(schluessel, wert) VALUES ('helfer.leiter', '" +
        allgemein.dump() + "')");
    // The follow-up task's answer waits: a finished answer of the manager would stop its failed tasks.
    test::Skript nachfolge = test::text_strom("Gesehen.", 10, 2);
    nachfolge.halten = true;
    manager({test::aufrufe_strom({{"arbeit_vergeben", {{"auftrag", "Bau a"}}}}),
             test::text_strom("Vergeben.", 10, 2), nachfolge});
    for (const char* modell : {"x-haiku", "x-sonnet"})
        fake.antworten_fuer(modell, {test::json_skript(400, R"({"error":{"message":"kaputt"}})")});
    const std::string id = vergeben_und_abwarten("Los");
    ASSERT_FALSE(id.empty());
    // Two rows of one task and one answer; the second stage's planner ran on the second step.
    EXPECT_EQ(wert("SELECT COUNT(*) || '|' || COUNT(DISTINCT id) || '|' || COUNT(DISTINCT nachricht_id) FROM "
                   "rollen_laeufe WHERE aufgabe_id='" +
                   id + "'"),
              "2|2|1");
    EXPECT_EQ(wert("SELECT group_concat(zustand, ',') FROM rollen_laeufe WHERE aufgabe_id='" + id + "'"),
              "fehler,fehler");
    const json zweite = json::parse(wert("SELECT stand FROM rollen_laeufe WHERE aufgabe_id='" + id +
                                         "' ORDER BY start_at, rowid LIMIT 1 OFFSET 1"));
    EXPECT_EQ(zweite["stufe"]["text"], "Stufe 2 von 2 · Sonnet");
    EXPECT_EQ(zweite["planer"]["zustand"], "fehler");
    EXPECT_EQ(wert("SELECT group_concat(modell, ',') FROM (SELECT modell FROM chats WHERE titel='Planer' "
                   "ORDER BY erstellt_at, rowid)"),
              "x-haiku,x-sonnet");
    EXPECT_TRUE(anfragen_von("x-opus").empty());
    const std::string text = wert("SELECT text FROM nachrichten WHERE rollenlauf IS NOT NULL");
    const std::string vorn = "Haiku und Sonnet haben es nicht geschafft: Planer: ";
    EXPECT_TRUE(text.starts_with(vorn) && text.size() > vorn.size()) << text;
    EXPECT_EQ(wert("SELECT zustand FROM aufgaben WHERE id='" + id + "'"), "fehler");
    fake.freigeben();
}

TEST_F(TeamlaufImServer, LebendeEngineArbeitetAlsErsteStufe) {
    // The engine answers its model list on the fake provider; the catalogue route looks at it.
    sql("INSERT OR REPLACE INTO einstellungen(schluessel, wert) VALUES ('modell.basis.engine', '" +
        fake.basis() + "/v1/')");
    fake.antworten({test::json_skript(200, R"({"data":[{"id":"engine-m"},{"id":"engine-zwei"}]})")});
    ASSERT_EQ(test::anfrage(port, "GET", "/api/v1/modelle", {.token = token}).status, 200);
    const json stufe = {{"anbieter", "lokal"}, {"modell", "planer-m"}, {"denk", "low"}};
    json rollen = json::parse(ROLLEN);
    rollen["leiter"] = json::array({stufe});
    projekt("'" + rollen.dump() + "'");
    sql("INSERT OR REPLACE INTO einstellungen(schluessel, wert) VALUES ('helfer.leiter', '[" + stufe.dump() +
        "]')");
    manager({test::aufrufe_strom({{"arbeit_vergeben", {{"auftrag", "Bau a"}}}}),
             test::text_strom("Vergeben.", 10, 2)});
    // Planner and reviewer of the engine stage are those of the ladder's first step.
    fake.antworten_fuer("planer-m",
                        {plan({{{"titel", "a schreiben"}}}),
                         test::aufrufe_strom({{"shell", {{"befehl", "cat a.txt"}, {"erklaerung", "x"}}}}),
                         test::text_strom("OK\nDETAILS:\nbeleg", 20, 3)});
    fake.antworten_fuer("engine-m", schreibt("a.txt", "A", "a steht."));
    const std::string id = vergeben_und_abwarten("Los");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(wert("SELECT zustand FROM aufgaben WHERE id='" + id + "'"), "fertig");
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM rollen_laeufe WHERE aufgabe_id='" + id + "'"), 1);
    EXPECT_EQ(wert("SELECT anbieter || '/' || modell FROM nachrichten WHERE rollenlauf IS NOT NULL"),
              "engine/engine-m");
    EXPECT_EQ(wert("SELECT anbieter || '/' || modell FROM chats WHERE titel='Macher 1 · a schreiben'"),
              "engine/engine-m");
    EXPECT_EQ(wert("SELECT anbieter || '/' || modell FROM chats WHERE titel='Planer'"), "lokal/planer-m");
    EXPECT_FALSE(anfragen_von("engine-m").empty());
    const json stand = json::parse(wert("SELECT stand FROM rollen_laeufe WHERE aufgabe_id='" + id + "'"));
    EXPECT_EQ(stand["stufe"]["text"], "Stufe 1 von 2 · Engine");
}

TEST_F(TeamlaufImServer, SchwererSchrittNimmtDasModellAusHelferAufstieg) {
    projekt(std::string("'") + ROLLEN + "'");
    sql("INSERT OR REPLACE INTO einstellungen(schluessel, wert) VALUES ('helfer.aufstieg', "
        "'[{\"anbieter\":\"lokal\",\"modell\":\"Macher.M\"},{\"anbieter\":\"lokal\",\"modell\":\"macher-"
        "stark\",\"denk\":\"high\"}]')");
    manager({test::aufrufe_strom({{"arbeit_vergeben", {{"auftrag", "Bau a und b"}}}}),
             test::text_strom("Vergeben.", 10, 2)});
    fake.antworten_fuer("planer-m", {plan({{{"titel", "a schreiben"}, {"groesse", "schwer"}},
                                           {{"titel", "b schreiben"}, {"erst_nach", {1}}}})});
    fake.antworten_fuer("macher-stark", schreibt("a.txt", "A", "a steht."));
    fake.antworten_fuer("macher-m", schreibt("b.txt", "B", "b steht."));
    fake.antworten_fuer("pruefer-m", prueft_gruen());
    const std::string id = vergeben_und_abwarten("Los");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(wert("SELECT zustand FROM aufgaben WHERE id='" + id + "'"), "fertig");
    // The hard step climbed to the list's next model with its level; the small one stayed.
    EXPECT_EQ(
        wert("SELECT modell || '|' || json_extract(lauf, '$.denk') FROM chats WHERE titel='Macher 1 · a "
             "schreiben'"),
        "macher-stark|high");
    EXPECT_EQ(wert("SELECT modell FROM chats WHERE titel='Macher 2 · b schreiben'"), "macher-m");
    EXPECT_EQ(anfragen_von("macher-stark").size(), 2u);
}

TEST_F(TeamlaufImServer, AblehnungenStartenNichts) {
    struct Fall {
        const char* name;
        std::string rollen;
        json args;
        std::string text;
    };
    const std::string zwei_anbieter =
        std::string(ROLLEN).replace(std::string(ROLLEN).find("\"lokal\""), 7, "\"openai\"");
    const std::vector<Fall> faelle = {
        {"ohne Rolleneinstellung",
         "NULL",
         {{"auftrag", "Bau"}},
         "Dieses Projekt hat keinen Arbeitsstil – baue selbst."},
        {"Arbeitsstil aus",
         "'{\"an\":false,\"planer\":{\"anbieter\":\"lokal\",\"modell\":\"p\"},\"macher\":{"
         "\"anbieter\":\"lokal\",\"modell\":\"m\"},\"pruefer\":{\"anbieter\":\"lokal\",\"modell\":"
         "\"r\"}}'",
         {{"auftrag", "Bau"}},
         "Dieses Projekt hat keinen Arbeitsstil – baue selbst."},
        {"leerer Auftrag",
         std::string("'") + ROLLEN + "'",
         {{"auftrag", "  "}},
         "Feld „auftrag“ fehlt: der Auftrag ist leer. Es wurde kein Lauf gestartet."},
        {"zu viele Macher",
         std::string("'") + ROLLEN + "'",
         {{"auftrag", "Bau"}, {"macher_max", 20}},
         "Macher: 1 bis 15 (angefragt: 20). Der Lauf startet nicht."},
        {"Abo bei zwei Anbietern",
         "'" + zwei_anbieter + "'",
         {{"auftrag", "Bau"}, {"abo", "mein"}},
         "Das Abo passt nicht: die Rollen dieses Laufs nutzen mehrere Anbieter (lokal, openai). Der Lauf "
         "startet "
         "nicht."},
    };
    for (const auto& f : faelle) {
        sql("DELETE FROM agenten; DELETE FROM projekte;");
        projekt(f.rollen);
        manager({test::aufrufe_strom({{"arbeit_vergeben", f.args}}), test::text_strom("Nein.", 10, 2)});
        senden("Bau");
        EXPECT_EQ(werkzeug_ergebnis(), f.text) << f.name;
    }
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM aufgaben"), 0);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM rollen_laeufe"), 0);
}

} // namespace
