// The keeper of the decision books against a fake Anthropic Messages provider on 127.0.0.1: the
// planner job picks agents with new events, the care run asks the model, applies the answer, marks
// the events and books its use; failures, the pace and the limit of runs at once.
#include "chats/chats.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "fake_anbieter.hpp"
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"
#include "main_agent/main_agent.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using nlohmann::json;

// 2031-03-01T08:00:00.000Z
constexpr int64_t START = 1930118400000;

test::Skript antwort(const std::string& text, int ein = 100, int aus = 40) {
    test::Skript s;
    s.kopf = {{"content-type", "text/event-stream"}};
    s.stuecke = {test::sse_anthropic({
        {{"type", "message_start"},
         {"message",
          {{"usage",
            {{"input_tokens", ein}, {"cache_read_input_tokens", 20}, {"cache_creation_input_tokens", 5}}}}}},
        {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}},
        {{"type", "message_delta"}, {"usage", {{"output_tokens", aus}}}},
        {{"type", "message_stop"}},
    })};
    return s;
}

class Pflege : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", ereignisse::ServerKonfig{});
    test::FakeAnbieter fake;
    // The state's clock: the job, its runs and the book read it.
    std::shared_ptr<lib::Handuhr> uhr = std::make_shared<lib::Handuhr>(START);
    int64_t jetzt() const { return uhr->jetzt_ms(); }

    void SetUp() override {
        zustand.uhr_zeiger = uhr;
        test::konto_anlegen(zustand, {.id = "k", .rolle = "staff", .hauptnutzer = true});
        auto db = zustand.db();
        db->exec(
            fmt::format("INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, zugang, erstellt_at, "
                        "geaendert_at) VALUES ('api', 'k', 'claude', 'api', 'API', '{}', 't', 't')",
                        geheim::versiegeln(*zustand.schluessel, "sk-ant-test")));
        db::einstellung_setzen(db.verbindung(), "modell.basis.claude", fake.basis());
    }
    void TearDown() override {
        // Runs still under way use the database and the fake provider.
        fake.freigeben();
        EXPECT_TRUE(test::warten_bis([] { return entscheidungen::laufende_pflegen() == 0; }));
    }
    void agent(const std::string& id, const std::string& projekt = "NULL") {
        test::chat_anlegen(zustand, {.id = "c-" + id, .konto = "k"});
        zustand.db()->exec(
            fmt::format("INSERT INTO agenten(id, konto_id, art, name, chat_id, auftrag, projekt_id, "
                        "erstellt_at) VALUES ('{0}', 'k', 'manager', 'Name {0}', 'c-{0}', "
                        "'Baut die Website.', {1}, 't')",
                        id, projekt));
    }
    void ereignis(const std::string& agent_id, const std::string& art, const std::string& text,
                  int64_t sekunden_alt = 0, int verarbeitet = 0) {
        auto db = zustand.db();
        auto& s = db.sql("INSERT INTO pfleger_ereignisse(id, agent_id, art, text, ts, verarbeitet) VALUES "
                         "(?1,?2,?3,?4,?5,?6)");
        s.bind(1, lib::zufall_kennung(8));
        s.bind(2, agent_id);
        s.bind(3, art);
        s.bind(4, text);
        s.bind(5, lib::zeit_text_aus_ms(jetzt() - sekunden_alt * 1000));
        s.bind(6, verarbeitet);
        s.exec();
        s.reset();
    }
    std::string wert(const std::string& sql) {
        auto db = zustand.db();
        SQLite::Statement s(db.verbindung(), sql);
        if (!s.executeStep())
            return "<keine Zeile>";
        return s.getColumn(0).isNull() ? "<NULL>" : s.getColumn(0).getString();
    }
    void vorstellen(int64_t sekunden) { uhr->vorstellen(std::chrono::seconds(sekunden)); }
    // One planner pass of the job and the end of the runs it started; gives their stderr lines.
    std::string durchgang() {
        testing::internal::CaptureStderr();
        entscheidungen::pflege_anstossen(zustand);
        EXPECT_TRUE(test::warten_bis([] { return entscheidungen::laufende_pflegen() == 0; }));
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(Pflege, AntwortInProsaWirdAngewendetUndGebucht) {
    agent("a1");
    const std::string alt = [&] {
        auto db = zustand.db();
        return *entscheidungen::eintragen(db, "a1", "pfleger", "Name a1", "Altes Login bleibt", jetzt()).id;
    }();
    ereignis("a1", "commit", "abc123 Login auf Passkeys umgestellt", 30);
    ereignis("a1", "owner", "Bitte nur noch Passkeys anbieten", 20);
    ereignis("a1", "ki", "Login ist fertig und getestet", 10);
    ereignis("a1", "ki", "schon verarbeitet und nicht mehr dran", 5, 1);
    const json inhalt = {
        {"neu", {{{"status", "wichtig"}, {"text", "Nur Passkeys"}}}},
        {"aendern", {{{"id", alt}, {"status", "ueberholt"}, {"grund", "Passkeys"}, {"durch", "neu:0"}}}},
        {"stand", {{"offen", {"Mails"}}, {"laeuft", json::array()}, {"erledigt", {"Login"}}}},
        {"frage", nullptr}};
    fake.antworten(
        {antwort("Gern, hier ist das Ergebnis:\n```json\n" + inhalt.dump() + "\n```\nViele Grüße")});

    const std::string zeilen = durchgang();
    EXPECT_NE(
        zeilen.find("pfleger a1: 3 Ereignisse -> 1 neu, 1 geändert, 0 abgelehnt; Token ein 125 aus 40\n"),
        std::string::npos)
        << zeilen;
    auto anfragen = fake.anfragen();
    ASSERT_EQ(anfragen.size(), 1u);
    EXPECT_EQ(anfragen[0].ziel, "/v1/messages");
    EXPECT_EQ(anfragen[0].kopf["x-api-key"], "sk-ant-test");
    const json koerper = json::parse(anfragen[0].koerper);
    EXPECT_EQ(koerper["model"], "claude-haiku-5-5");
    EXPECT_NE(koerper["system"].dump().find("Du pflegst das Entscheidungs-Buch eines Agenten."),
              std::string::npos);
    const std::string eingabe = koerper["messages"].dump();
    EXPECT_NE(eingabe.find(
                  "Neue Ereignisse:\\n- [commit] abc123 Login auf Passkeys umgestellt\\n- [owner] Bitte nur "
                  "noch Passkeys anbieten\\n- [ki] Login ist fertig und getestet\\n\\nAktive Einträge"),
              std::string::npos)
        << eingabe;
    EXPECT_NE(eingabe.find("- id=" + alt + " status=gilt von=pfleger "), std::string::npos);

    EXPECT_EQ(wert("SELECT status || '|' || von || '|' || an FROM entscheidungen WHERE text='Nur Passkeys'"),
              "wichtig|pfleger|Name a1");
    EXPECT_EQ(wert("SELECT status FROM entscheidungen WHERE id='" + alt + "'"), "ueberholt");
    EXPECT_EQ(wert("SELECT offen || laeuft FROM projekt_stand WHERE schluessel='a1'"), R"(["Mails"][])");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM pfleger_ereignisse WHERE verarbeitet=0"), "0");
    EXPECT_EQ(wert("SELECT letzte_pflege || '|' || aufrufe || '|' || tokens_ein || '|' || tokens_aus FROM "
                   "pfleger_stand WHERE agent_id='a1'"),
              lib::zeit_text_aus_ms(jetzt()) + "|1|125|40");

    // A new event: not before 60 s after the run.
    ereignis("a1", "lauf_ende", "Mails: Vorlage fehlt noch");
    fake.antworten({antwort(R"({"neu":[]})", 7, 3)});
    vorstellen(59);
    EXPECT_EQ(durchgang(), "");
    EXPECT_EQ(fake.anfragen().size(), 1u);
    vorstellen(1);
    EXPECT_NE(
        durchgang().find("pfleger a1: 1 Ereignisse -> 0 neu, 0 geändert, 0 abgelehnt; Token ein 32 aus 3"),
        std::string::npos);
    EXPECT_EQ(fake.anfragen().size(), 2u);
    EXPECT_EQ(wert("SELECT aufrufe || '|' || tokens_ein || '|' || tokens_aus FROM pfleger_stand"),
              "2|157|43");
}

TEST_F(Pflege, AnbieterFehlerMarkiertNichtsUndWartet300Sekunden) {
    agent("a1");
    ereignis("a1", "ki", "Die Seite ist jetzt online");
    test::Skript fehler;
    fehler.status = 500;
    fehler.stuecke = {R"({"type":"error","error":{"type":"api_error","message":"kaputt"}})"};
    fake.antworten({fehler});
    const std::string zeilen = durchgang();
    EXPECT_TRUE(zeilen.starts_with("pfleger a1: ")) << zeilen;
    EXPECT_EQ(wert("SELECT COUNT(*) FROM pfleger_ereignisse WHERE verarbeitet=0"), "1");
    EXPECT_EQ(wert("SELECT letzte_pflege || '|' || aufrufe || '|' || tokens_ein FROM pfleger_stand"),
              lib::zeit_text_aus_ms(jetzt() + 240000) + "|0|0");
    const size_t nach_fehler = fake.anfragen().size();
    ASSERT_GE(nach_fehler, 1u);

    fake.antworten({antwort("Heute nichts.")});
    vorstellen(299);
    durchgang();
    EXPECT_EQ(fake.anfragen().size(), nach_fehler);
    vorstellen(1);
    // No JSON: the events count as handed over, the run as done.
    const std::string zeilen2 = durchgang();
    EXPECT_NE(
        zeilen2.find("pfleger a1: 1 Ereignisse -> Antwort nicht lesbar (kein JSON in der Antwort); Token "
                     "ein 125 aus 40"),
        std::string::npos)
        << zeilen2;
    EXPECT_EQ(wert("SELECT COUNT(*) FROM pfleger_ereignisse WHERE verarbeitet=0"), "0");
    EXPECT_EQ(wert("SELECT aufrufe FROM pfleger_stand"), "1");
}

TEST_F(Pflege, RueckfrageAnDenManager) {
    agent("a1");
    ereignis("a1", "nutzer", "Sollen wir die alte Seite abschalten?");
    fake.antworten(
        {antwort(R"({"neu":[{"text":"erst"}],"frage":"Wird die alte Seite abgeschaltet?"})", 10, 1),
         antwort("Ja, Ende Mai.", 10, 2),
         antwort(R"({"neu":[{"text":"Alte Seite geht Ende Mai vom Netz"}]})", 10, 3)});
    EXPECT_NE(
        durchgang().find("pfleger a1: 1 Ereignisse -> 1 neu, 0 geändert, 0 abgelehnt; Token ein 105 aus 6"),
        std::string::npos);
    auto anfragen = fake.anfragen();
    ASSERT_EQ(anfragen.size(), 3u);
    const json zweite = json::parse(anfragen[1].koerper);
    EXPECT_NE(zweite["system"].dump().find("Du bist der Manager „Name a1“. Deine Rolle: Baut die Website."),
              std::string::npos)
        << zweite["system"].dump();
    EXPECT_NE(zweite["messages"].dump().find("Wird die alte Seite abgeschaltet?"), std::string::npos);
    EXPECT_NE(
        json::parse(anfragen[2].koerper)["messages"].dump().find(
            "Rückfrage an den Manager: Wird die alte Seite abgeschaltet?\\nAntwort des Managers: Ja, Ende "
            "Mai.\\nStelle jetzt keine Rückfrage mehr.\\n"),
        std::string::npos);
    // The third answer takes the place of the first.
    EXPECT_EQ(wert("SELECT group_concat(text, '|') FROM entscheidungen"),
              "Alte Seite geht Ende Mai vom Netz");
}

TEST_F(Pflege, GeloeschterAgentUndHoechstensVierLaeufe) {
    for (int i = 0; i < 6; ++i) {
        agent(fmt::format("m{}", i));
        ereignis(fmt::format("m{}", i), "ki", "Ein Ereignis zum Pflegen");
    }
    auto halten = antwort(R"({"neu":[]})");
    halten.halten = true;
    fake.antworten({halten});
    testing::internal::CaptureStderr();
    entscheidungen::pflege_anstossen(zustand);
    EXPECT_TRUE(test::warten_bis([&] { return fake.offen() == 4; }));
    EXPECT_EQ(entscheidungen::laufende_pflegen(), 4u);
    // A second pass while they run starts nobody.
    entscheidungen::pflege_anstossen(zustand);
    EXPECT_EQ(entscheidungen::laufende_pflegen(), 4u);
    fake.freigeben();
    EXPECT_TRUE(test::warten_bis([] { return entscheidungen::laufende_pflegen() == 0; }));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(fake.offen_max(), 4);
    // The others come in a later pass; the missing agent's event is marked without a call or a line.
    ereignis("weg", "ki", "Ein Agent, den es nicht mehr gibt");
    const std::string zeilen = durchgang();
    EXPECT_EQ(zeilen.find("pfleger weg"), std::string::npos) << zeilen;
    EXPECT_EQ(fake.anfragen().size(), 6u);
    EXPECT_EQ(wert("SELECT COUNT(*) FROM pfleger_ereignisse WHERE verarbeitet=0"), "0");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM pfleger_stand WHERE agent_id='weg'"), "0");
}

TEST_F(Pflege, PlanerTaktDesHaltersStoesstDiePflegeAn) {
    agent("a1");
    ereignis("a1", "ki", "Die Suche ist jetzt schneller");
    fake.antworten({antwort(R"({"neu":[{"text":"Suche beschleunigt"}]})")});
    laufzeit::Dienste dienste;
    dienste.pflege_anstossen = entscheidungen::pflege_anstossen;
    laufzeit::PlanerStand stand;
    stand.besitzer = "test";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    laufzeit::planer_takt(zustand, dienste, stand, [&] { return jetzt(); });
    EXPECT_TRUE(test::warten_bis([] { return entscheidungen::laufende_pflegen() == 0; }));
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(stand.halter);
    EXPECT_EQ(wert("SELECT text FROM entscheidungen"), "Suche beschleunigt");
}

TEST_F(Pflege, StuendlicherDurchgangLoeschtAlteEreignisse) {
    // The time of the last clean-up lives as long as the process: go far past every earlier run.
    static int64_t laeufe = 0;
    vorstellen(++laeufe * 365 * 24 * 3600);
    ereignis("x", "ki", "verarbeitet, 25 Stunden alt", 25 * 3600, 1);
    ereignis("x", "ki", "verarbeitet, 23 Stunden alt", 23 * 3600, 1);
    ereignis("x", "ki", "offen, 49 Stunden alt", 49 * 3600, 0);
    zustand.db()->exec(
        fmt::format("INSERT INTO entscheidungen(id, agent_id, ts, von, an, text, status, status_at) "
                    "VALUES ('alt', 'x', 't', 'pfleger', 'M', 'T', 'erledigt', '{}')",
                    lib::zeit_text_aus_ms(jetzt() - int64_t(8) * 24 * 3600 * 1000)));
    durchgang();
    EXPECT_EQ(wert("SELECT group_concat(text, '|') FROM pfleger_ereignisse"), "verarbeitet, 23 Stunden alt");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM entscheidungen"), "0");
}

} // namespace
