// The emergency stop on both levels and the runtime status view, over the real server on loopback.
#include "db/db.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

class NotAusTest : public test::ServerTest {
  protected:
    std::map<std::string, std::string> tokens;

    // "chef": staff and main user; "staff": staff only; "a" and "b" members with one agent each.
    void SetUp() override {
        SQLite::Database db = db::oeffnen(db_pfad);
        test::konto_anlegen(db, {.id = "chef", .rolle = "staff", .hauptnutzer = true});
        test::konto_anlegen(db, {.id = "staff", .rolle = "staff"});
        test::konto_anlegen(db, {.id = "a"});
        test::konto_anlegen(db, {.id = "b"});
        for (auto id : {"chef", "staff", "a", "b"})
            tokens[id] = test::sitzung_anlegen(db, {.konto = id});
        // The owner's Main would get the alarm clock's task on the first planner tick.
        db::einstellung_setzen(db, "wecker.an", "0");
        for (auto konto : {"a", "b"}) {
            db.exec(fmt::format(
                "INSERT INTO chats(id, konto_id, titel, anbieter, modell, wahrheit, erstellt_at, "
                "geaendert_at, modus, agent_id) VALUES ('c{0}', '{0}', 'M', 'lokal', 'm1', 0, 't', "
                "'t', 'automatisch', 'g{0}');"
                "INSERT INTO agenten(id, konto_id, art, name, chat_id, erstellt_at) VALUES "
                "('g{0}', '{0}', 'manager', 'Main', 'c{0}', 't');"
                "INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at) "
                "VALUES ('w{0}', '{0}', 'g{0}', 'hand', 'x', 'wartet', 't'), "
                "('f{0}', '{0}', 'g{0}', 'hand', 'y', 'fertig', 't');"
                // Held, so that the planner starts none of the waiting tasks.
                "INSERT INTO einstellungen(schluessel, wert) VALUES ('manager.angehalten.g{0}', '{{}}')",
                konto));
        }
    }

    test::HttpAntwort los(const std::string& konto, const std::string& methode, const std::string& ziel,
                          const std::string& koerper = "") {
        return test::anfrage(port, methode, ziel, {.token = tokens[konto], .koerper = koerper});
    }

    std::string aufgaben() {
        return wert("SELECT group_concat(id || ':' || zustand || ':' || COALESCE(fehler, '-'), ',') FROM "
                    "(SELECT * FROM aufgaben ORDER BY id)");
    }
};

TEST_F(NotAusTest, SchalterUndIhreWirkung) {
    starten();
    struct Fall {
        std::string wer, methode, ziel, koerper;
        int status;
        std::string antwort; // the body, or the error code
        std::string aufgaben;
        std::string protokoll; // audit actions so far
    };
    const std::string vorher = "fa:fertig:-,fb:fertig:-,wa:wartet:-,wb:wartet:-";
    const std::vector<Fall> faelle = {
        {"a", "GET", "/api/v1/verwaltung/not-aus", "", 403, "verboten", vorher, ""},
        {"staff", "GET", "/api/v1/verwaltung/not-aus", "", 200, R"({"an":false})", vorher, ""},
        {"staff", "POST", "/api/v1/verwaltung/not-aus", R"({"an":true})", 403, "verboten", vorher, ""},
        {"chef", "POST", "/api/v1/verwaltung/not-aus", R"({"an":"ja"})", 422, "", vorher, ""},
        {"a", "POST", "/api/v1/laufzeit/not-aus", R"({"an":true})", 200, R"({"an":true,"gestoppt":0})",
         "fa:fertig:-,fb:fertig:-,wa:gestoppt:Not-Aus,wb:wartet:-", "not_aus_konto_an"},
        {"b", "GET", "/api/v1/laufzeit/not-aus", "", 200, R"({"alle":false,"an":false})",
         "fa:fertig:-,fb:fertig:-,wa:gestoppt:Not-Aus,wb:wartet:-", "not_aus_konto_an"},
        {"staff", "POST", "/api/v1/verwaltung/konten/niemand/not-aus", R"({"an":true})", 404,
         "nicht_gefunden", "fa:fertig:-,fb:fertig:-,wa:gestoppt:Not-Aus,wb:wartet:-", "not_aus_konto_an"},
        {"a", "POST", "/api/v1/laufzeit/not-aus", R"({"an":false})", 200, R"({"an":false,"gestoppt":0})",
         "fa:fertig:-,fb:fertig:-,wa:gestoppt:Not-Aus,wb:wartet:-", "not_aus_konto_an,not_aus_konto_aus"},
        {"chef", "POST", "/api/v1/verwaltung/not-aus", R"({"an":true})", 200, R"({"an":true,"gestoppt":0})",
         "fa:fertig:-,fb:fertig:-,wa:gestoppt:Not-Aus,wb:gestoppt:Not-Aus",
         "not_aus_konto_an,not_aus_konto_aus,not_aus_an"},
        {"b", "GET", "/api/v1/laufzeit/not-aus", "", 200, R"({"alle":true,"an":false})",
         "fa:fertig:-,fb:fertig:-,wa:gestoppt:Not-Aus,wb:gestoppt:Not-Aus",
         "not_aus_konto_an,not_aus_konto_aus,not_aus_an"},
        {"chef", "POST", "/api/v1/verwaltung/not-aus", R"({"an":false})", 200, R"({"an":false,"gestoppt":0})",
         "fa:fertig:-,fb:fertig:-,wa:gestoppt:Not-Aus,wb:gestoppt:Not-Aus",
         "not_aus_konto_an,not_aus_konto_aus,not_aus_an,not_aus_aus"},
        {"staff", "POST", "/api/v1/verwaltung/konten/b/not-aus", R"({"an":true})", 200,
         R"({"an":true,"gestoppt":0})", "fa:fertig:-,fb:fertig:-,wa:gestoppt:Not-Aus,wb:gestoppt:Not-Aus",
         "not_aus_konto_an,not_aus_konto_aus,not_aus_an,not_aus_aus,not_aus_konto_an"},
        {"b", "GET", "/api/v1/laufzeit/not-aus", "", 200, R"({"alle":false,"an":true})",
         "fa:fertig:-,fb:fertig:-,wa:gestoppt:Not-Aus,wb:gestoppt:Not-Aus",
         "not_aus_konto_an,not_aus_konto_aus,not_aus_an,not_aus_aus,not_aus_konto_an"},
    };
    for (const auto& f : faelle) {
        const auto a = los(f.wer, f.methode, f.ziel, f.koerper);
        EXPECT_EQ(a.status, f.status)
            << f.wer << " " << f.methode << " " << f.ziel << " " << f.koerper << ": " << a.koerper;
        if (f.status == 200) {
            EXPECT_EQ(a.koerper, f.antwort) << f.ziel;
        } else if (!f.antwort.empty()) {
            EXPECT_EQ(json::parse(a.koerper, nullptr, false).value("fehler", ""), f.antwort) << f.ziel;
        }
        EXPECT_EQ(aufgaben(), f.aufgaben) << f.wer << " " << f.ziel << " " << f.koerper;
        EXPECT_EQ(
            wert("SELECT COALESCE(group_concat(aktion), '') FROM (SELECT aktion FROM protokoll WHERE aktion "
                 "LIKE 'not_aus%' ORDER BY rowid)"),
            f.protokoll)
            << f.ziel << " " << f.koerper;
    }
    EXPECT_EQ(
        wert("SELECT wer || '|' || konto_id FROM protokoll WHERE aktion='not_aus_konto_an' ORDER BY rowid "
             "DESC LIMIT 1"),
        "staff|b");
    // A value other than the single character 1 counts as off.
    sql("UPDATE einstellungen SET wert='true' WHERE schluessel='laufzeit.not_aus'");
    EXPECT_EQ(los("staff", "GET", "/api/v1/verwaltung/not-aus").koerper, R"({"an":false})");
}

TEST_F(NotAusTest, StandZeigtAgentenAufgabenUndProjekte) {
    sql("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at, art) VALUES ('p1', 'a', 'Oben', "
        "'projekte/o', "
        "'t', 'projekt'); INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at, art, eltern_id) "
        "VALUES "
        "('p2', 'a', 'unten', 'projekte/u', 't', 'projekt', 'p1');"
        "INSERT INTO nachrichten(id, chat_id, rolle, text, anbieter, modell, zustand, ts) VALUES "
        "('n1', 'ca', 'ki', 'x', 'claude', '', 'fertig', 't');"
        "UPDATE aufgaben SET nachricht_id='n1' WHERE id='fa'");
    // An outside run of the account shows in the side bar (the start's repair ends its answer).
    sql("INSERT INTO chats(id, konto_id, titel, anbieter, modell, erstellt_at, geaendert_at, lauf) VALUES "
        "('aus', 'a', 'glutofen bauen', 'claude', 'm', '2030-01-01', '2030-01-01', '{\"extern\":true}');"
        "INSERT INTO nachrichten(id, chat_id, rolle, text, zustand, ts) VALUES ('na', 'aus', 'ki', 'halb', "
        "'laeuft', '2030-01-01')");
    starten({{"ZELTA_ART", "lokal"}});
    const auto a = los("a", "GET", "/api/v1/laufzeit/stand");
    ASSERT_EQ(a.status, 200) << a.koerper;
    const json v = json::parse(a.koerper);
    std::vector<std::string> schluessel;
    for (const auto& [k, w] : v.items())
        schluessel.push_back(k);
    EXPECT_EQ(schluessel, (std::vector<std::string>{"agenten", "arbeitsort", "aussen", "explorer_wurzel",
                                                    "laufend", "not_aus", "projekte", "protokoll"}));
    ASSERT_EQ(v["agenten"].size(), 1u);
    EXPECT_EQ(v["agenten"][0]["zustand"], "wartet");
    EXPECT_EQ(v["agenten"][0]["main"], true);
    ASSERT_EQ(v["laufend"].size(), 1u);
    EXPECT_EQ(v["laufend"][0]["anbieter"], "lokal");
    EXPECT_EQ(v["laufend"][0]["abo"], nullptr);
    ASSERT_EQ(v["protokoll"].size(), 1u);
    // Provider from the answer, model from the agent's chat because the answer's is empty.
    EXPECT_EQ(v["protokoll"][0]["anbieter"], "claude");
    EXPECT_EQ(v["protokoll"][0]["modell"], "m1");
    ASSERT_EQ(v["aussen"].size(), 1u);
    EXPECT_EQ(v["aussen"][0]["id"], "aus");
    EXPECT_EQ(v["aussen"][0]["zustand"], "abgebrochen");
    EXPECT_EQ(v["aussen"][0]["agent_id"], nullptr);
    EXPECT_EQ(v["aussen"][0]["letzte"], "halb");
    EXPECT_FALSE(v["aussen"][0].contains("konto"));
    EXPECT_EQ(v["arbeitsort"], "geraet");
    EXPECT_EQ(v["not_aus"], false);
    ASSERT_EQ(v["projekte"].size(), 2u);
    EXPECT_EQ(v["projekte"][1]["pfad"], "Oben → unten");

    // Without a session: only a call from this machine to a local server, answered for the main user.
    struct Fall {
        std::vector<std::pair<std::string, std::string>> kopf;
        int status;
    };
    const std::string host = fmt::format("127.0.0.1:{}", port);
    const std::vector<Fall> faelle = {
        {{}, 200},
        {{{"X-Forwarded-For", "10.0.0.1"}}, 401},
    };
    for (const auto& f : faelle) {
        const auto r = test::anfrage(port, "GET", "/api/v1/laufzeit/stand", {.kopf = f.kopf});
        EXPECT_EQ(r.status, f.status) << r.koerper;
        if (r.status == 200) {
            // The main user has only the Main manager the server start gave it.
            const json agenten = json::parse(r.koerper)["agenten"];
            ASSERT_EQ(agenten.size(), 1u) << r.koerper;
            EXPECT_EQ(agenten[0]["name"], "Main");
        }
    }
    sql("UPDATE konten SET hauptnutzer=0");
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/laufzeit/stand").status, 401);
    sql("UPDATE konten SET hauptnutzer=1 WHERE id='a'");
    EXPECT_EQ(json::parse(test::anfrage(port, "GET", "/api/v1/laufzeit/stand").koerper)["agenten"].size(),
              1u);
    starten({{"ZELTA_ART", "cloud"}});
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/laufzeit/stand").status, 401);
    EXPECT_EQ(json::parse(los("a", "GET", "/api/v1/laufzeit/stand").koerper)["arbeitsort"], "server");
}

} // namespace
