// Runtime agents and tasks over the real server on loopback, with two accounts: the refusals of
// creation and change with nothing written, the list with its Main manager, the chat tree, deletion
// with its cascade, task creation with reuse, the task lists and the stop by id prefix.
#include "db/db.hpp"
#include "konten_http.hpp"
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

class LaufzeitHttpTest : public test::KontenHttpTest {
  protected:
    void SetUp() override {
        SQLite::Database db = db::oeffnen(db_pfad);
        for (auto id : {"a", "b"}) {
            test::konto_anlegen(db, {.id = id});
            tokens[id] = test::sitzung_anlegen(db, {.konto = id});
        }
        db.exec("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES "
                "('pa', 'a', 'Eins', '/x/1', 't'), ('pa2', 'a', 'Zwei', '/x/2', 't'), "
                "('pb', 'b', 'Fremd', '/x/3', 't')");
        starten();
    }

    std::string agent(const std::string& konto, const json& koerper) {
        json mit = koerper;
        if (!mit.contains("anbieter")) {
            mit["anbieter"] = "lokal";
            mit["modell"] = "m1";
        }
        return los(konto, "POST", "/api/v1/laufzeit/agenten", mit, 201).value("id", "");
    }

    std::string zustand_der_daten() {
        return wert(
            "SELECT (SELECT count(*) FROM agenten) || '/' || (SELECT count(*) FROM chats) || '/' || "
            "(SELECT count(*) FROM aufgaben) || '/' || (SELECT group_concat(name || ':' || "
            "COALESCE(projekt_id, '-') || ':' || auftrag, ',') FROM (SELECT * FROM agenten ORDER BY id))");
    }
};

TEST_F(LaufzeitHttpTest, AnlegenLehntAbUndSchreibtDannNichts) {
    const std::string chef = agent("a", {{"art", "manager"}, {"name", "Chef"}});
    const std::string helfer = agent("a", {{"art", "helfer"}, {"name", "Hand"}, {"eltern_id", chef}});
    const std::string fremd = agent("b", {{"art", "manager"}, {"name", "Fremd"}});
    const std::string vorher = zustand_der_daten();

    struct Fall {
        json koerper;
        int status;
        std::string code, text;
    };
    const std::vector<Fall> faelle = {
        {{{"art", "manager"}, {"name", "  \t "}}, 400, "name_ungueltig", "Bitte einen Namen angeben."},
        {{{"art", "Manager"}, {"name", "X"}}, 400, "art_ungueltig", "Art: manager oder helfer."},
        {{{"art", "manager"}, {"name", "X"}, {"anbieter", "claude"}, {"modell", " "}},
         400,
         "modell_ungueltig",
         "Bitte Anbieter und Modell wählen."},
        {{{"art", "manager"}, {"name", "X"}, {"anbieter", "anthropic"}, {"modell", "m"}},
         400,
         "modell_ungueltig",
         "Bitte Anbieter und Modell wählen."},
        {{{"art", "manager"}, {"name", "X"}, {"anbieter", "engine"}, {"modell", "m"}},
         400,
         "anbieter_nicht_erlaubt",
         "Dieser Anbieter ist für dein Konto nicht wählbar."},
        {{{"art", "helfer"}, {"name", "X"}}, 400, "eltern_fehlt", "Bitte den Manager des Helfers wählen."},
        {{{"art", "helfer"}, {"name", "X"}, {"eltern_id", helfer}},
         400,
         "eltern_ungueltig",
         "Ein Helfer hängt an einem Manager."},
        {{{"art", "helfer"}, {"name", "X"}, {"eltern_id", fremd}}, 404, "nicht_gefunden", "Nicht gefunden."},
        {{{"art", "manager"}, {"name", "X"}, {"projekt_id", "pb"}}, 404, "nicht_gefunden", "Nicht gefunden."},
        {{{"art", "manager"}, {"name", "X"}, {"projekt_id", ""}, {"zweig_je_lauf", true}},
         400,
         "zweig_ohne_projekt",
         "Eigener Zweig je Lauf geht nur mit Projekt."},
        {{{"art", "manager"}, {"name", " Chef "}}, 409, "name_vergeben", "Diesen Namen gibt es schon."},
        {{{"art", "manager"}, {"name", "X"}, {"budget", {{"tokens", 0}}}},
         400,
         "budget_ungueltig",
         "Budget tokens: Zahl größer 0."},
        {{{"art", "manager"}, {"name", "X"}, {"budget", {{"sekunden", 0.5}}}},
         400,
         "budget_ungueltig",
         "Budget sekunden: Zahl größer 0."},
        {{{"art", "manager"}, {"name", "X"}, {"budget", {{"Tokens", 5}}}},
         400,
         "budget_ungueltig",
         "Unbekanntes Budget „Tokens“ (tokens, sekunden)."},
        {{{"art", "manager"}, {"name", "X"}, {"budget", json::array()}},
         400,
         "budget_ungueltig",
         "Budget: {tokens, sekunden}."},
    };
    for (const auto& f : faelle) {
        json k = f.koerper;
        if (!k.contains("anbieter") && !k.contains("modell")) {
            k["anbieter"] = "lokal";
            k["modell"] = "m1";
        }
        const json v = los("a", "POST", "/api/v1/laufzeit/agenten", k, f.status);
        EXPECT_EQ(v.value("fehler", ""), f.code) << k.dump();
        EXPECT_EQ(v.value("meldung", ""), f.text) << k.dump();
    }
    EXPECT_EQ(zustand_der_daten(), vorher);
}

TEST_F(LaufzeitHttpTest, AnlegenBautDenBaumUndDieListeZeigtEinenMain) {
    const std::string main =
        agent("a", {{"art", "manager"}, {"name", "Main"}, {"budget", {{"tokens", 2.9}}}});
    // A parent given for a manager is ignored: every later manager hangs under the Main manager.
    const json zweiter = los("a", "POST", "/api/v1/laufzeit/agenten",
                             {{"art", "manager"},
                              {"name", std::string(70, 'x') + "ö"},
                              {"anbieter", " claude "},
                              {"modell", " claude-sonnet-4-5 "},
                              {"eltern_id", "irgendwer"},
                              {"projekt_id", "pa"},
                              {"zweig_je_lauf", true}},
                             201);
    EXPECT_EQ(zweiter["name"], std::string(60, 'x'));
    EXPECT_EQ(zweiter["anbieter"], "claude");
    EXPECT_EQ(zweiter["modell"], "claude-sonnet-4-5");
    EXPECT_EQ(zweiter["eltern_id"], main);
    EXPECT_EQ(zweiter["zweig_je_lauf"], true);
    EXPECT_EQ(zweiter["pausiert"], false);
    EXPECT_EQ(zweiter["budget"], nullptr);
    const std::string helfer = agent("a", {{"art", "helfer"}, {"name", "Alpha"}, {"eltern_id", main}});
    agent("a", {{"art", "helfer"}, {"name", "beta"}, {"eltern_id", main}});
    // The same name in another project is free.
    agent("a", {{"art", "manager"}, {"name", "Main"}, {"projekt_id", "pa2"}});

    const json liste = los("a", "GET", "/api/v1/laufzeit/agenten");
    std::vector<std::string> namen;
    int mains = 0;
    for (const auto& a : liste["agenten"]) {
        namen.push_back(a["name"]);
        if (a["main"] == true) {
            ++mains;
            EXPECT_EQ(a["id"], main);
            EXPECT_EQ(a["budget"], json({{"tokens", 2}}));
        }
        EXPECT_EQ(a["zustand"], "bereit");
    }
    EXPECT_EQ(namen, (std::vector<std::string>{"Alpha", "beta", "Main", "Main", std::string(60, 'x')}));
    EXPECT_EQ(mains, 1);

    EXPECT_EQ(wert(fmt::format(
                  "SELECT c.manager_id || '|' || (SELECT chat_id FROM agenten WHERE id='{0}') || '|' || "
                  "c.eltern_chat_id FROM chats c JOIN agenten a ON a.chat_id=c.id WHERE a.id='{1}'",
                  main, helfer)),
              fmt::format("{0}|{1}|{1}", main,
                          wert(fmt::format("SELECT chat_id FROM agenten WHERE id='{}'", main))));
    EXPECT_EQ(wert(fmt::format("SELECT c.manager_id || c.modus || c.agent_id FROM chats c JOIN agenten a ON "
                               "a.chat_id=c.id WHERE a.id='{}'",
                               main)),
              main + "automatisch" + main);

    // The other account sees nothing of it and reaches none of it.
    EXPECT_EQ(los("b", "GET", "/api/v1/laufzeit/agenten")["agenten"], json::array());
    for (auto [methode, ziel] : {std::pair{"PATCH", "/api/v1/laufzeit/agenten/"},
                                 std::pair{"DELETE", "/api/v1/laufzeit/agenten/"}}) {
        const json v =
            los("b", methode, ziel + main, methode == std::string("PATCH") ? json::object() : json(), 404);
        EXPECT_EQ(v["fehler"], "nicht_gefunden");
    }
    EXPECT_EQ(los("b", "GET", "/api/v1/laufzeit/agenten/" + main + "/aufgaben", nullptr, 404)["fehler"],
              "nicht_gefunden");
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/laufzeit/agenten").status, 401);
}

TEST_F(LaufzeitHttpTest, AendernPrueftAllesVorDemSchreiben) {
    const std::string chef = agent("a", {{"art", "manager"}, {"name", "Chef"}});
    agent("a", {{"art", "manager"}, {"name", "Zweiter"}, {"projekt_id", "pa"}});
    const std::string vorher = zustand_der_daten();
    struct Fall {
        json koerper;
        int status;
        std::string code;
    };
    const std::vector<Fall> faelle = {
        {{{"name", "Neu"}, {"projekt_id", "pb"}}, 404, "nicht_gefunden"},
        {{{"auftrag", "x"}, {"budget", {{"tokens", -1}}}}, 400, "budget_ungueltig"},
        {{{"name", "Neu"}, {"anbieter", " claude"}}, 400, "modell_ungueltig"},
        {{{"name", "Neu"}, {"modell", "  "}}, 400, "modell_ungueltig"},
        {{{"auftrag", "x"}, {"anbieter", "engine"}}, 400, "anbieter_nicht_erlaubt"},
        // The rename alone is free, the move into the project meets the name there.
        {{{"name", "Zweiter"}, {"projekt_id", "pa"}}, 409, "name_vergeben"},
    };
    for (const auto& f : faelle) {
        const json v = los("a", "PATCH", "/api/v1/laufzeit/agenten/" + chef, f.koerper, f.status);
        EXPECT_EQ(v.value("fehler", ""), f.code) << f.koerper.dump();
    }
    EXPECT_EQ(zustand_der_daten(), vorher);

    const json neu = los("a", "PATCH", "/api/v1/laufzeit/agenten/" + chef,
                         {{"name", "  Boss "},
                          {"auftrag", " plant "},
                          {"projekt_id", "pa2"},
                          {"pausiert", true},
                          {"budget", {{"sekunden", 600}}},
                          {"modell", " m2 "}});
    EXPECT_EQ(neu["name"], "Boss");
    EXPECT_EQ(neu["auftrag"], "plant");
    EXPECT_EQ(neu["projekt_id"], "pa2");
    EXPECT_EQ(neu["pausiert"], true);
    EXPECT_EQ(neu["budget"], json({{"sekunden", 600}}));
    EXPECT_EQ(neu["anbieter"], "lokal");
    EXPECT_EQ(neu["modell"], "m2");
    EXPECT_EQ(wert(fmt::format("SELECT c.titel || '|' || c.projekt_id || '|' || a.budget FROM agenten a JOIN "
                               "chats c ON c.id=a.chat_id WHERE a.id='{}'",
                               chef)),
              "Boss|pa2|{\"sekunden\":600}");
    // Blank name and null budget change nothing; {} clears the budget; "" leaves the project.
    const json leer = los("a", "PATCH", "/api/v1/laufzeit/agenten/" + chef,
                          {{"name", "  "}, {"projekt_id", ""}, {"budget", json::object()}});
    EXPECT_EQ(leer["name"], "Boss");
    EXPECT_EQ(leer["projekt_id"], nullptr);
    EXPECT_EQ(leer["budget"], nullptr);
}

TEST_F(LaufzeitHttpTest, LoeschenNimmtHelferAufgabenUndChatsMit) {
    // The first manager is the Main one; the next hangs under it.
    const std::string bleibt = agent("a", {{"art", "manager"}, {"name", "Bleibt"}});
    const std::string chef = agent("a", {{"art", "manager"}, {"name", "Chef"}});
    const std::string h1 = agent("a", {{"art", "helfer"}, {"name", "H1"}, {"eltern_id", chef}});
    agent("a", {{"art", "helfer"}, {"name", "H2"}, {"eltern_id", chef}});
    sql(fmt::format(
        "INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at) VALUES "
        "('t1', 'a', '{}', 'manager', 'x', 'fertig', 't'), ('t2', 'a', '{}', 'hand', 'y', 'fertig', 't')",
        h1, bleibt));
    // Deleting a helper leaves its manager.
    EXPECT_EQ(los("a", "DELETE", "/api/v1/laufzeit/agenten/" + h1)["ok"], true);
    EXPECT_EQ(zahl("SELECT count(*) FROM agenten"), 3);
    EXPECT_EQ(los("a", "DELETE", "/api/v1/laufzeit/agenten/" + h1, nullptr, 404)["fehler"], "nicht_gefunden");

    EXPECT_EQ(los("a", "DELETE", "/api/v1/laufzeit/agenten/" + chef)["ok"], true);
    EXPECT_EQ(wert("SELECT group_concat(name) FROM agenten"), "Bleibt");
    EXPECT_EQ(zahl("SELECT count(*) FROM chats"), 1);
    EXPECT_EQ(wert("SELECT group_concat(id) FROM aufgaben"), "t2");
}

class LaufzeitAufgabenTest : public LaufzeitHttpTest {};

TEST_F(LaufzeitAufgabenTest, AnlegenNimmtGleichenTextWiederUndPrueftDenNotAus) {
    const std::string chef =
        agent("a", {{"art", "manager"}, {"name", "Chef"}, {"budget", {{"sekunden", 60}}}});
    // Held, so that no task starts and the rows keep the state this test gives them.
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('manager.angehalten." + chef + "', '{}')");
    const std::string ziel = "/api/v1/laufzeit/agenten/" + chef + "/aufgaben";
    const json erste = los("a", "POST", ziel, {{"text", "  Bericht schreiben "}}, 201);
    EXPECT_EQ(erste["text"], "Bericht schreiben");
    EXPECT_EQ(erste["quelle"], "hand");
    EXPECT_EQ(erste["agent"], "Chef");
    EXPECT_EQ(erste["budget"], json({{"sekunden", 60}}));
    EXPECT_EQ(erste["versuche"], 0);
    EXPECT_EQ(erste["abo_hinweis"], nullptr);
    EXPECT_EQ(erste.size(), 22u);
    const json zweite = los("a", "POST", ziel, {{"text", "Bericht schreiben"}}, 201);
    EXPECT_EQ(zweite["id"], erste["id"]);
    EXPECT_EQ(zahl("SELECT count(*) FROM aufgaben"), 1);

    // A failed task of the same text waits again; a finished one is not reused.
    sql("UPDATE aufgaben SET zustand='fehler', fehler='kaputt', ende_at='t'");
    const json dritte = los("a", "POST", ziel, {{"text", "Bericht schreiben"}}, 201);
    EXPECT_EQ(dritte["id"], erste["id"]);
    EXPECT_EQ(dritte["zustand"], "wartet");
    EXPECT_EQ(dritte["fehler"], nullptr);
    sql("UPDATE aufgaben SET zustand='fertig'");
    EXPECT_NE(los("a", "POST", ziel, {{"text", "Bericht schreiben"}}, 201)["id"], erste["id"]);

    EXPECT_EQ(los("a", "POST", ziel, {{"text", "  "}}, 400)["fehler"], "text_leer");
    const json anhang = los(
        "a", "POST", ziel,
        {{"text", " "}, {"anhaenge", {{{"pfad", "anhaenge/a.png"}}, {{"pfad", "anhaenge/../x"}}, "kein"}}},
        201);
    EXPECT_EQ(anhang["text"], "Siehe Anhang.");
    EXPECT_EQ(wert("SELECT anhaenge FROM aufgaben WHERE id='" + anhang["id"].get<std::string>() + "'"),
              R"([{"pfad":"anhaenge/a.png"}])");
    EXPECT_EQ(
        test::anfrage(port, "POST", ziel, {.token = tokens["a"], .koerper = R"({"anhaenge": []})"}).status,
        422);
    EXPECT_EQ(los("b", "POST", ziel, {{"text", "x"}}, 404)["fehler"], "nicht_gefunden");

    // A paused agent still takes a task by hand.
    los("a", "PATCH", "/api/v1/laufzeit/agenten/" + chef, {{"pausiert", true}});
    los("a", "POST", ziel, {{"text", "pausiert"}}, 201);

    const auto vorher = zahl("SELECT count(*) FROM aufgaben");
    for (const char* schalter : {"UPDATE konten SET not_aus=1 WHERE id='a'",
                                 "UPDATE konten SET not_aus=0; INSERT INTO einstellungen(schluessel, wert) "
                                 "VALUES ('laufzeit.not_aus', '1')"}) {
        sql(schalter);
        const json v = los("a", "POST", ziel, {{"text", "neu"}}, 423);
        EXPECT_EQ(v["fehler"], "not_aus");
        EXPECT_EQ(v["meldung"], "Not-Aus ist an: Agenten laufen nicht.");
    }
    // Only the single character 1 switches it on.
    sql("UPDATE einstellungen SET wert='1 ' WHERE schluessel='laufzeit.not_aus'");
    los("a", "POST", ziel, {{"text", "neu"}}, 201);
    EXPECT_EQ(zahl("SELECT count(*) FROM aufgaben"), vorher + 1);
}

TEST_F(LaufzeitAufgabenTest, EigenerZweigJeLaufWirdAbgelehnt) {
    const std::string mit =
        agent("a", {{"art", "manager"}, {"name", "Zweig"}, {"projekt_id", "pa"}, {"zweig_je_lauf", true}});
    const std::string geteilt = agent("a", {{"art", "manager"}, {"name", "Geteilt"}, {"projekt_id", "pa2"}});
    for (const auto& id : {mit, geteilt})
        sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('manager.angehalten." + id + "', '{}')");
    const json abgelehnt =
        los("a", "POST", "/api/v1/laufzeit/agenten/" + mit + "/aufgaben", {{"text", "Baue"}}, 409);
    EXPECT_EQ(abgelehnt, json({{"fehler", "zweig_fehlt"},
                               {"meldung", "Eigener Zweig je Lauf ist hier noch nicht verfügbar."}}));
    // The row stays as a failed task.
    EXPECT_EQ(
        wert(
            "SELECT zustand || '|' || fehler || '|' || (ende_at IS NOT NULL) FROM aufgaben WHERE agent_id='" +
            mit + "'"),
        "fehler|Eigener Zweig je Lauf ist hier noch nicht verfügbar.|1");
    // A project agent that works in the shared folder takes its task.
    los("a", "POST", "/api/v1/laufzeit/agenten/" + geteilt + "/aufgaben", {{"text", "Baue"}}, 201);
    EXPECT_EQ(wert("SELECT zustand FROM aufgaben WHERE agent_id='" + geteilt + "'"), "wartet");
}

TEST_F(LaufzeitAufgabenTest, ListenUndStoppMitPraefix) {
    const std::string chef = agent("a", {{"art", "manager"}, {"name", "Chef"}});
    const std::string fremd = agent("b", {{"art", "manager"}, {"name", "Fremd"}});
    // 101 tasks with one time: the row order decides, the later insert first.
    std::string werte;
    for (int i = 0; i < 101; ++i)
        werte += fmt::format("{}('{}', 'a', '{}', 'hand', 't{}', 'fertig', '2026-01-01T00:00:00.000Z')",
                             i ? "," : "", fmt::format("abcdef{:04}", i), chef, i);
    sql("INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at) VALUES " + werte);
    sql(fmt::format(
        "INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at, budget) VALUES "
        "('zzzzzz1', 'a', '{0}', 'hand', 'w', 'wartet', '2025-01-01T00:00:00.000Z', 'kein json'), "
        "('zzzzzz2', 'a', '{0}', 'hand', 'w2', 'wartet', '2025-01-01T00:00:00.000Z', NULL), "
        "('yyyyyyyy', 'b', '{1}', 'hand', 'f', 'wartet', '2025-01-01T00:00:00.000Z', NULL)",
        chef, fremd));

    const json eigene = los("a", "GET", "/api/v1/laufzeit/agenten/" + chef + "/aufgaben")["aufgaben"];
    ASSERT_EQ(eigene.size(), 100u);
    EXPECT_EQ(eigene[0]["id"], "abcdef0100");
    EXPECT_EQ(eigene[99]["id"], "abcdef0001");
    const json konto = los("a", "GET", "/api/v1/laufzeit/aufgaben")["aufgaben"];
    ASSERT_EQ(konto.size(), 30u);
    EXPECT_EQ(konto[29]["id"], "abcdef0071");
    EXPECT_EQ(los("b", "GET", "/api/v1/laufzeit/aufgaben")["aufgaben"].size(), 1u);

    struct Fall {
        std::string konto, schluessel;
        int status;
        std::string code;
    };
    const std::vector<Fall> faelle = {
        {"a", "zzzzz", 404, "nicht_gefunden"},  // five characters are no prefix
        {"a", "zzzzzz", 400, "mehrdeutig"},     // two tasks
        {"a", "______", 404, "nicht_gefunden"}, // the underscore is no wildcard
        {"a", "ABCDEF0099", 200, ""},           // ASCII letters without regard to case
        {"a", "yyyyyy", 404, "nicht_gefunden"}, // another account's task
        {"a", "ZZZZZZ1", 200, ""},
        {"a", "zzzzzz1", 200, ""}, // stopping again changes nothing
    };
    for (const auto& f : faelle) {
        const json v =
            los(f.konto, "POST", "/api/v1/laufzeit/aufgaben/" + f.schluessel + "/stopp", nullptr, f.status);
        if (f.status == 200) {
            EXPECT_EQ(v, json({{"ok", true}}));
        } else {
            EXPECT_EQ(v.value("fehler", ""), f.code) << f.schluessel;
        }
    }
    EXPECT_EQ(wert("SELECT zustand || '|' || (ende_at IS NOT NULL) FROM aufgaben WHERE id='zzzzzz1'"),
              "gestoppt|1");
    EXPECT_EQ(wert("SELECT zustand FROM aufgaben WHERE id='zzzzzz2'"), "wartet");
    EXPECT_EQ(wert("SELECT zustand FROM aufgaben WHERE id='abcdef0099'"), "fertig");
    EXPECT_EQ(wert("SELECT zustand FROM aufgaben WHERE id='yyyyyyyy'"), "wartet");
    const json zz = los("a", "GET", "/api/v1/laufzeit/agenten/" + chef + "/aufgaben")["aufgaben"];
    for (const auto& t : zz) {
        if (t["id"] == "zzzzzz1") {
            EXPECT_EQ(t["budget"], nullptr);
        }
    }
}

TEST_F(LaufzeitAufgabenTest, AntwortWirdFolgeaufgabe) {
    const std::string chef = agent("a", {{"art", "manager"}, {"name", "Chef"}});
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('manager.angehalten." + chef + "', '{}')");
    sql(fmt::format(
        "INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at) VALUES "
        "('frage1', 'a', '{0}', 'hand', 'x', 'braucht_dich', 't'), ('warte1', 'a', '{0}', 'hand', 'y', "
        "'wartet', 't')",
        chef));
    const auto ziel = [](const std::string& id) { return "/api/v1/laufzeit/aufgaben/" + id + "/antwort"; };
    struct Fall {
        std::string konto, id;
        json koerper;
        int status;
        std::string code, danach;
    };
    const std::vector<Fall> faelle = {
        {"a", "warte1", {{"text", "ja"}}, 409, "keine_frage", "braucht_dich"},
        {"b", "frage1", {{"text", "ja"}}, 404, "nicht_gefunden", "braucht_dich"},
        {"a", "frage", {{"text", "ja"}}, 404, "nicht_gefunden", "braucht_dich"},
        {"a", "frage1", {{"text", "   "}, {"erlauben", true}}, 400, "antwort_leer", "braucht_dich"},
    };
    for (const auto& f : faelle) {
        const json v = los(f.konto, "POST", ziel(f.id), f.koerper, f.status);
        EXPECT_EQ(v.value("fehler", ""), f.code) << f.id;
        EXPECT_EQ(wert("SELECT zustand FROM aufgaben WHERE id='frage1'"), f.danach);
    }
    EXPECT_EQ(wert("SELECT zustand FROM aufgaben WHERE id='warte1'"), "wartet");

    // When the answer cannot become a task, the question stays open.
    sql("UPDATE konten SET not_aus=1 WHERE id='a'");
    EXPECT_EQ(los("a", "POST", ziel("frage1"), {{"text", "ja"}}, 423)["fehler"], "not_aus");
    EXPECT_EQ(wert("SELECT zustand FROM aufgaben WHERE id='frage1'"), "braucht_dich");
    sql("UPDATE konten SET not_aus=0 WHERE id='a'");

    const json v = los("a", "POST", ziel("frage1"), {{"text", "  Ja, mach weiter "}});
    EXPECT_EQ(v["ok"], true);
    EXPECT_EQ(v["art"], "folge");
    const std::string neu = v["aufgabe"];
    EXPECT_EQ(wert("SELECT zustand || '|' || (ende_at IS NOT NULL) FROM aufgaben WHERE id='frage1'"),
              "gestoppt|1");
    EXPECT_EQ(
        wert("SELECT text || '|' || eltern_id || '|' || zustand || '|' || quelle FROM aufgaben WHERE id='" +
             neu + "'"),
        "Ja, mach weiter|frage1|wartet|hand");
}

TEST(LaufzeitBudget, PruefungUndKompakteForm) {
    struct Fall {
        json wert;
        std::optional<std::string> text;
        std::string fehler;
    };
    const std::vector<Fall> faelle = {
        {nullptr, std::nullopt, ""},
        {json::object(), std::nullopt, ""},
        {{{"sekunden", nullptr}}, std::nullopt, ""},
        {{{"tokens", 1000}, {"sekunden", nullptr}}, R"({"tokens":1000})", ""},
        {{{"tokens", 50000}, {"sekunden", 600}}, R"({"sekunden":600,"tokens":50000})", ""},
        {{{"tokens", 1e30}}, R"({"tokens":9223372036854775807})", ""},
        {{{"zeit", 5}, {"tokens", -1}}, std::nullopt, "Budget tokens: Zahl größer 0."},
        {{{"tokens", "5"}}, std::nullopt, "Budget tokens: Zahl größer 0."},
        {{{"tokens", 0.5}}, std::nullopt, "Budget tokens: Zahl größer 0."},
        {5, std::nullopt, "Budget: {tokens, sekunden}."},
    };
    for (const auto& f : faelle) {
        try {
            EXPECT_EQ(laufzeit::budget_pruefen(f.wert), f.text) << f.wert.dump();
            EXPECT_EQ(f.fehler, "") << f.wert.dump();
        } catch (const lib::Fehler& e) {
            EXPECT_EQ(e.status, 400);
            EXPECT_STREQ(e.kennung, "budget_ungueltig");
            EXPECT_EQ(e.meldung, f.fehler) << f.wert.dump();
        }
    }
}

} // namespace

namespace {

TEST(LaufzeitBefehl, AufgabeStoppenPerKennungsanfang) {
    test::TempOrdner t;
    const std::string db = t / "zelta.db";
    {
        SQLite::Database v = db::oeffnen(db);
        for (auto konto : {"a", "b"}) {
            test::konto_anlegen(v, {.id = konto});
            v.exec(fmt::format(
                "INSERT INTO chats(id, konto_id, titel, anbieter, modell, wahrheit, erstellt_at, "
                "geaendert_at, modus, agent_id) VALUES ('c{0}', '{0}', 'M', 'lokal', 'm', 0, 't', 't', "
                "'automatisch', 'g{0}'); INSERT INTO agenten(id, konto_id, art, name, chat_id, "
                "erstellt_at) VALUES ('g{0}', '{0}', 'manager', 'Main', 'c{0}', 't')",
                konto));
        }
        v.exec("INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at) VALUES "
               "('abcdef01', 'a', 'ga', 'hand', 'x', 'wartet', 't'), ('abcdef02', 'b', 'gb', 'hand', 'y', "
               "'wartet', "
               "'t'), ('fertig01', 'a', 'ga', 'hand', 'z', 'fertig', 't')");
    }
    const test::Umgebung umgebung = {{"ZELTA_DB", db}, {"HOME", t.pfad().string()}};
    const std::string aufruf =
        "Aufruf: zelta-server aufgabe stoppen <id-praefix> [--grund \"<text>\"]   (Umgebung: ZELTA_DB)\n";
    struct Fall {
        std::vector<std::string> worte;
        int code;
        std::string aus, fehler;
    };
    const std::vector<Fall> faelle = {
        {{"aufgabe", "stoppen"}, 2, "", aufruf},
        {{"aufgabe", "anhalten", "abcdef01"}, 2, "", aufruf},
        {{"aufgabe", "stoppen", "abcdef"}, 1, "", "Kennung passt zu mehreren Aufgaben – laenger angeben.\n"},
        {{"aufgabe", "stoppen", "abcde"}, 1, "", "Nicht gefunden.\n"},
        // The command line reaches every account's tasks.
        {{"aufgabe", "stoppen", "ABCDEF02", "--grund", "Owner sagt stopp"},
         0,
         "Aufgabe abcdef02: wartet -> gestoppt\n",
         ""},
        {{"aufgabe", "stoppen", "fertig"}, 0, "Aufgabe fertig01: fertig -> fertig\n", ""},
    };
    for (const auto& f : faelle) {
        const auto e = test::befehl(f.worte, umgebung);
        EXPECT_EQ(e.code, f.code) << f.worte.back();
        EXPECT_EQ(e.aus, f.aus) << f.worte.back();
        EXPECT_EQ(e.fehler, f.fehler) << f.worte.back();
    }
    EXPECT_EQ(test::sql_wert(db, "SELECT zustand || '|' || fehler FROM aufgaben WHERE id='abcdef02'"),
              "gestoppt|Owner sagt stopp");
    EXPECT_EQ(test::sql_wert(db, "SELECT zustand FROM aufgaben WHERE id='abcdef01'"), "wartet");
}

} // namespace

namespace {

TEST(LaufzeitBefehl, ProjektUmhaengenSchreibtAllesOderNichts) {
    test::TempOrdner t;
    const std::string db = t / "zelta.db";
    {
        SQLite::Database v = db::oeffnen(db);
        test::konto_anlegen(v, {.id = "a", .email = "Anna@X.de"});
        v.exec("INSERT INTO chats(id, konto_id, titel, anbieter, modell, wahrheit, erstellt_at, "
               "geaendert_at, modus, "
               "agent_id) VALUES ('c1', 'a', 'M', 'lokal', 'm', 0, 't', 't', 'automatisch', 'm1');"
               "INSERT INTO agenten(id, konto_id, art, name, chat_id, erstellt_at) VALUES "
               "('m1', 'a', 'manager', 'Main', 'c1', 't');"
               "INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('p1', 'a', 'Web', "
               "'projekte/w', "
               "'t')");
    }
    const test::Umgebung umgebung = {{"ZELTA_DB", db}, {"HOME", t.pfad().string()}};
    const auto stand = [&] {
        return test::sql_wert(
            db, "SELECT COALESCE(a.projekt_id, '-') || '|' || COALESCE(c.projekt_id, '-') || '|' || "
                "COALESCE((SELECT lokal_pfad FROM projekte), '-') FROM agenten a JOIN chats c ON "
                "c.id=a.chat_id");
    };
    const std::string aufruf =
        "Aufruf: zelta-server projekt umhaengen <email> <manager-id> <projekt-id|name> "
        "[--lokal <pfad>]   (Umgebung: ZELTA_DB)\n";
    struct Fall {
        std::vector<std::string> worte;
        int code;
        std::string aus, fehler, danach;
    };
    const std::vector<Fall> faelle = {
        {{"projekt", "umhaengen", "anna@x.de", "m1"}, 2, "", aufruf, "-|-|-"},
        {{"projekt", "umhaengen", "niemand@x.de", "m1", "Web"},
         1,
         "",
         "Konto niemand@x.de nicht gefunden\n",
         "-|-|-"},
        {{"projekt", "umhaengen", "anna@x.de", "m1", "Fremd"},
         1,
         "",
         "Projekt Fremd nicht gefunden\n",
         "-|-|-"},
        {{"projekt", "umhaengen", "anna@x.de", "m9", "Web"}, 1, "", "Manager m9 nicht gefunden\n", "-|-|-"},
        // A bad folder writes nothing at all.
        {{"projekt", "umhaengen", "anna@x.de", "m1", "Web", "--lokal", "a/b"},
         1,
         "",
         "Pfad ungueltig\n",
         "-|-|-"},
        {{"projekt", "umhaengen", "anna@x.de", "m1", "Web", "--lokal", "/a/../b"},
         1,
         "",
         "Pfad ungueltig\n",
         "-|-|-"},
        {{"projekt", "umhaengen", "ANNA@x.de", "--lokal", "C:\\Users\\x\\proj", "m1", "Web"},
         0,
         "Manager m1 haengt jetzt am Projekt p1\n",
         "",
         "p1|p1|C:/Users/x/proj"},
    };
    for (const auto& f : faelle) {
        const auto e = test::befehl(f.worte, umgebung);
        EXPECT_EQ(e.code, f.code) << f.worte.back();
        EXPECT_EQ(e.aus, f.aus) << f.worte.back();
        EXPECT_EQ(e.fehler, f.fehler) << f.worte.back();
        EXPECT_EQ(stand(), f.danach) << f.worte.back();
    }
}

} // namespace
