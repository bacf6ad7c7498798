// The program API against the real server: orders and their state, reports into a manager's chat
// with their events, the planner's announcement of reports the command line wrote, commit reports,
// the staff lists and the overall plan that tasks move.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "aussen/aussen.hpp"
#include "db/db.hpp"
#include "fake_anbieter.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <fmt/format.h>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class ProgrammApiTest : public test::ServerTest {
  protected:
    test::FakeAnbieter fake;
    std::string token, sitzung;

    void SetUp() override {
        {
            SQLite::Database v = db::oeffnen(db_pfad);
            test::konto_anlegen(v, {.id = "a", .rolle = "staff", .hauptnutzer = true});
            test::konto_anlegen(v, {.id = "b"});
            for (auto [id, konto, name, pausiert] : {std::tuple{"m1", "a", "Projekt-Manager", 1},
                                                     {"m2", "a", "Bau-Manager", 0},
                                                     {"mb", "b", "Fremd-Manager", 0}}) {
                v.exec(fmt::format(
                    "INSERT INTO chats(id, konto_id, titel, anbieter, modell, wahrheit, erstellt_at, "
                    "geaendert_at, modus, agent_id) VALUES ('c{0}', '{1}', 'M', 'lokal', 'qwen-test', 0, "
                    "'t', 't', 'automatisch', '{0}'); INSERT INTO agenten(id, konto_id, art, name, "
                    "chat_id, erstellt_at, pausiert) VALUES ('{0}', '{1}', 'manager', '{2}', 'c{0}', "
                    "'t', {3})",
                    id, konto, name, pausiert));
            }
            token =
                test::programm_token_anlegen(v, {.konto = "a", .id = "t1", .name = "k", .bereich = "/v1/"});
            sitzung = test::sitzung_anlegen(v, {.konto = "a"});
            db::einstellung_setzen(v, "modell.basis.lokal", fake.basis() + "/v1/");
        }
        grund_umgebung = {
            {"ZELTA_ART", "lokal"}, {"ZELTA_CLOUD", "aus"}, {"ZELTA_ARBEIT", ordner / "arbeit"}};
        starten();
    }
    void TearDown() override { server.reset(); }

    test::HttpAntwort aufruf(const std::string& methode, const std::string& ziel,
                             const json& koerper = nullptr) {
        test::Aufruf a{.token = token};
        if (!koerper.is_null())
            a.koerper = koerper.dump();
        return test::anfrage(port, methode, ziel, a);
    }
    static json lesen(const test::HttpAntwort& a) { return json::parse(a.koerper, nullptr, false); }
    // The report event of the message and the event right after it on the account's stream (other
    // events before it are passed over).
    std::vector<std::string> ereignisse_bis(test::StromLeser& strom, const std::string& nachricht,
                                            std::chrono::milliseconds frist) {
        std::vector<std::string> arten;
        const auto ende = std::chrono::steady_clock::now() + frist;
        while (std::chrono::steady_clock::now() < ende && arten.size() < 2) {
            auto rahmen = strom.naechster_rahmen(500ms);
            if (!rahmen)
                continue;
            auto daten = rahmen->find("data: ");
            if (daten == std::string::npos)
                continue;
            json e =
                json::parse(rahmen->substr(daten + 6, rahmen->find('\n', daten) - daten - 6), nullptr, false);
            if (!e.is_object())
                continue;
            const std::string art = e.value("art", "");
            if (!arten.empty())
                arten.push_back(art);
            else if (art == "meldung_chat" && e.value("nachricht", "") == nachricht)
                arten.push_back(art);
        }
        return arten;
    }
};

TEST_F(ProgrammApiTest, AuftragMitWahlUndStand) {
    // A held manager starts no task: the order stays waiting while the test reads its state, however
    // soon the planner's tick comes.
    {
        SQLite::Database v = db::oeffnen(db_pfad);
        v.exec("INSERT INTO einstellungen(schluessel, wert) VALUES ('manager.angehalten.m1', '{}')");
    }
    auto a = aufruf("POST", "/v1/zelta/auftrag",
                    {{"manager", " projekt "}, {"text", "x"}, {"denk", "high"}, {"von", "VSCODE-AUFSICHT"}});
    ASSERT_EQ(a.status, 201) << a.koerper;
    const json r = lesen(a);
    EXPECT_EQ(r["manager"], "Projekt-Manager");
    EXPECT_EQ(r["agent"], "m1");
    EXPECT_EQ(r["chat"], "cm1");
    EXPECT_EQ(r["wahl"], json({{"denk", "high"}}));
    const std::string id = r["id"];
    EXPECT_EQ(wert("SELECT aktion||' '||ziel||' '||ip FROM protokoll WHERE aktion='auftrag_aussen'"),
              "auftrag_aussen " + id + " programm:t1");
    EXPECT_EQ(wert("SELECT von||' '||agent_id FROM entscheidungen"), "vscode-aufsicht m1");
    EXPECT_EQ(json::parse(wert("SELECT vorgabe FROM aufgaben WHERE id='" + id + "'")),
              json({{"denk", "high"}}));

    auto s = aufruf("GET", "/v1/zelta/auftrag/" + id);
    ASSERT_EQ(s.status, 200) << s.koerper;
    const json stand = lesen(s);
    EXPECT_EQ(stand["art"], "aufgabe");
    EXPECT_EQ(stand["zustand"], "wartet");
    EXPECT_EQ(stand["beendet"], false);

    auto unbekannt = aufruf("POST", "/v1/zelta/auftrag", {{"manager", "Xy"}, {"text", "x"}});
    EXPECT_EQ(unbekannt.status, 404);
    EXPECT_EQ(lesen(unbekannt)["fehler"], "manager_unbekannt");
    EXPECT_EQ(lesen(unbekannt)["meldung"],
              "Manager „Xy“ gibt es nicht. Gültige Namen: Bau-Manager, Main, Projekt-Manager");
    auto denk = aufruf("POST", "/v1/zelta/auftrag", {{"manager", "Bau"}, {"text", "y"}, {"denk", "HIGH"}});
    EXPECT_EQ(lesen(denk)["fehler"], "denk_unbekannt");
    // An order of another account's agent, and a task of another account, stay out of reach.
    EXPECT_EQ(aufruf("POST", "/v1/zelta/auftrag", {{"manager", "Fremd"}, {"text", "x"}}).status, 404);
    EXPECT_EQ(aufruf("GET", "/v1/zelta/auftrag/gibtsnicht").status, 404);
    auto bereich = aufruf("GET", "/api/v1/owner-fragen");
    EXPECT_EQ(bereich.status, 403);
    EXPECT_EQ(lesen(bereich)["fehler"], "token_bereich");
}

TEST_F(ProgrammApiTest, MeldungMitEreignissenUndBefehlszeileDurchDenPlaner) {
    test::StromLeser strom(port, "/api/v1/ereignisse", {.cookie = sitzung});
    ASSERT_EQ(strom.status(), 200);
    auto a = aufruf("POST", "/v1/zelta/melden",
                    {{"manager", "Projekt"}, {"text", "  Build grün  "}, {"von", "ci"}, {"schritt", true}});
    ASSERT_EQ(a.status, 201) << a.koerper;
    const json r = lesen(a);
    EXPECT_EQ(r["manager"], "Projekt-Manager");
    const std::string id = r["id"];
    EXPECT_EQ(wert("SELECT rolle||'|'||zustand||'|'||text||'|'||meldung_von FROM nachrichten WHERE id='" +
                   id + "'"),
              "ki|fertig|Build grün|schritt:ci");
    EXPECT_EQ(ereignisse_bis(strom, id, 10s), (std::vector<std::string>{"meldung_chat", "laufzeit"}));
    auto leer = aufruf("POST", "/v1/zelta/melden", {{"manager", "Projekt"}, {"text", "   "}});
    EXPECT_EQ(leer.status, 400);
    EXPECT_EQ(lesen(leer)["meldung"], "Meldung leer oder zu lang (höchstens 2000 Zeichen).");

    // The command line writes straight into the database; the planner of the server announces it.
    auto befehl =
        test::befehl({"melden", "Bau", "Von draussen"}, test::server_umgebung(0, db_pfad, ordner / "home"));
    ASSERT_EQ(befehl.code, 0) << befehl.aus << befehl.fehler;
    const std::string neu = wert("SELECT id FROM nachrichten WHERE text='Von draussen'");
    EXPECT_EQ(ereignisse_bis(strom, neu, 20s), (std::vector<std::string>{"meldung_chat", "laufzeit"}));
}

TEST_F(ProgrammApiTest, CommitMeldungUndMehrdeutigesZiel) {
    sql("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('p1', 'a', 'Web', "
        "'projekte/w', 't');"
        "UPDATE agenten SET projekt_id='p1' WHERE id='m2';"
        "INSERT INTO agenten(id, konto_id, art, name, chat_id, erstellt_at, eltern_id, projekt_id) VALUES "
        "('h1', 'a', 'helfer', 'Helfer', 'cm2', 't', 'm2', 'p1')");
    auto a = aufruf("POST", "/v1/zelta/commit",
                    {{"ziel", " web "}, {"hash", "0123456789abcdef0123"}, {"nachricht", "Login repariert"}});
    ASSERT_EQ(a.status, 201) << a.koerper;
    EXPECT_EQ(lesen(a)["agent"], "m2");
    EXPECT_EQ(wert("SELECT agent_id||'|'||art||'|'||text FROM pfleger_ereignisse"),
              "m2|commit|0123456789ab: Login repariert | Dateien:");
    // The helper named directly: the event goes to its manager.
    EXPECT_EQ(lesen(aufruf("POST", "/v1/zelta/commit",
                           {{"ziel", "Helfer"}, {"hash", "1"}, {"nachricht", "m"}}))["agent"],
              "h1");
    // Two top-level managers of one project: refused instead of guessed.
    sql("UPDATE agenten SET projekt_id='p1' WHERE id='m1'");
    auto zwei = aufruf("POST", "/v1/zelta/commit", {{"ziel", "web"}, {"hash", "1"}, {"nachricht", "m"}});
    EXPECT_EQ(zwei.status, 404);
    EXPECT_EQ(lesen(zwei)["meldung"], "„web“ passt auf mehrere Agenten – bitte die Agent-Id angeben.");
    auto fremd =
        aufruf("POST", "/v1/zelta/commit", {{"ziel", "Fremd-Manager"}, {"hash", "1"}, {"nachricht", "m"}});
    EXPECT_EQ(lesen(fremd)["meldung"], "„Fremd-Manager“ ist weder Agent noch Projekt.");
}

TEST_F(ProgrammApiTest, OwnerFragenLaufMeldungenUndUebersicht) {
    sql("INSERT INTO owner_fragen(ts, manager, text, erledigt_at, quelle) VALUES "
        "('2026-01-02T00:00:00.000Z', 'P', "
        "'zwei', NULL, 'waechter'), ('2026-01-01T00:00:00.000Z', 'P', 'eins', '2026-01-03T00:00:00.000Z', "
        "'import');"
        "INSERT INTO lauf_meldungen(ts, lauf_id, nutzlast) VALUES ('2026-01-01T00:00:00.000Z', 'l1', "
        "'{\"meldung_nr\":99,\"x\":1}'), ('2026-01-02T00:00:00.000Z', 'l2', 'kein json')");
    const json offen = lesen(aufruf("GET", "/v1/zelta/owner-fragen"));
    ASSERT_EQ(offen["fragen"].size(), 1u) << offen.dump();
    EXPECT_EQ(offen["fragen"][0]["text"], "zwei");
    const json alle = lesen(aufruf("GET", "/v1/zelta/owner-fragen?alle=1"));
    ASSERT_EQ(alle["fragen"].size(), 2u);
    EXPECT_EQ(alle["fragen"][0]["text"], "eins");
    const json meldungen = lesen(aufruf("GET", "/v1/zelta/lauf-meldungen"));
    ASSERT_EQ(meldungen["meldungen"].size(), 2u);
    EXPECT_TRUE(meldungen["meldungen"][0].is_null());
    EXPECT_EQ(meldungen["meldungen"][1]["x"], 1);
    EXPECT_NE(meldungen["meldungen"][1]["meldung_nr"], 99);
    EXPECT_EQ(lesen(aufruf("GET", "/v1/zelta/lauf-meldungen?lauf=l1&limit=0"))["meldungen"].size(), 1u);
    EXPECT_EQ(aufruf("GET", "/v1/zelta/lauf-meldungen?limit=abc").status, 400);

    sql("INSERT INTO nachrichten(id, chat_id, rolle, text, zustand, ts, meldung_von) VALUES ('n1', 'cm1', "
        "'ki', "
        "'Bericht', 'fertig', '" +
        lib::jetzt_text() + "', 'ci')");
    test::Aufruf mit{.token = sitzung};
    const json u = lesen(test::anfrage(port, "GET", "/api/v1/artefakte/_os/meldungen", mit));
    // The owner's managers by name (the server's own Main among them), reports of the week.
    ASSERT_EQ(u["manager"].size(), 3u) << u.dump();
    EXPECT_EQ(u["manager"][0]["name"], "Bau-Manager");
    EXPECT_TRUE(u["manager"][0]["zuletzt"].is_null());
    EXPECT_EQ(u["manager"][2]["name"], "Projekt-Manager");
    EXPECT_EQ(u["manager"][2]["meldungen"][0]["von"], "ci");
}

TEST_F(ProgrammApiTest, GesamtplanNurDurchAufgabenDesEigenenKontos) {
    sql("INSERT INTO artefakte(id, name, titel, konto_id, erstellt_at, geaendert_at, art) VALUES ('gp', "
        "'gesamtplan', 'Plan', 'a', 't', 't', 'seite');"
        "INSERT INTO artefakt_daten(artefakt_id, sammlung, doc_id, wert, konto_id, geaendert_at) VALUES "
        "('gp', 'schritte', 'os-a1', '{\"status\":\"offen\",\"titel\":\"Eins\"}', 'a', 't'),"
        "('gp', 'schritte', 'os-b2', '{\"status\":\"offen\"}', 'a', 't')");
    fake.antworten({test::text_strom("erledigt", 3, 1)});
    // The other account's agent runs a task naming a step of this plan: nothing moves.
    sql("UPDATE agenten SET pausiert=0");
    {
        std::string fremd_token;
        {
            SQLite::Database v = db::oeffnen(db_pfad);
            fremd_token = test::programm_token_anlegen(v, {.konto = "b", .name = "f", .bereich = "/v1/"});
        }
        test::Aufruf f{.token = fremd_token,
                       .koerper = json({{"manager", "Fremd"}, {"text", "Baue os-b2"}}).dump()};
        auto a = test::anfrage(port, "POST", "/v1/zelta/auftrag", f);
        ASSERT_EQ(a.status, 201) << a.koerper;
        const std::string id = lesen(a)["id"];
        ASSERT_TRUE(test::warten_bis(
            [&] { return wert("SELECT zustand FROM aufgaben WHERE id='" + id + "'") == "fertig"; }, 20s));
    }
    EXPECT_EQ(json::parse(wert("SELECT wert FROM artefakt_daten WHERE doc_id='os-b2'"))["status"], "offen");

    auto a =
        aufruf("POST", "/v1/zelta/auftrag", {{"manager", "Bau"}, {"text", "Baue OS-A1 und os-a1 fertig"}});
    ASSERT_EQ(a.status, 201) << a.koerper;
    const std::string id = lesen(a)["id"];
    ASSERT_TRUE(test::warten_bis(
        [&] { return wert("SELECT zustand FROM aufgaben WHERE id='" + id + "'") == "fertig"; }, 20s));
    const json schritt = json::parse(wert("SELECT wert FROM artefakt_daten WHERE doc_id='os-a1'"));
    EXPECT_EQ(schritt["status"], "fertig");
    EXPECT_EQ(schritt["von"], "OS");
    EXPECT_EQ(schritt["beleg"], "Lauf im OS abgeschlossen.");
    EXPECT_EQ(schritt["titel"], "Eins");
    EXPECT_EQ(json::parse(wert("SELECT wert FROM artefakt_daten WHERE doc_id='os-b2'"))["status"], "offen");
}

TEST(SchrittKennungen, WortgrenzenUndReihenfolge) {
    EXPECT_EQ(
        aussen::schritt_kennungen("Mach OS-A1, dann os-a1 und web-x2 · os-b_ nicht, os-cä nicht, xos-d1"),
        (std::vector<std::string>{"os-a1", "web-x2"}));
    EXPECT_TRUE(aussen::schritt_kennungen("kein schritt").empty());
}

} // namespace
