// The start state of an agent: the pieces of a subscription line, the whole text over a real
// database for an ordinary account and for the main user's pool view, the open points of Main, and
// the rows that make the build fail.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "start_stand/start_stand.hpp"
#include "test_daten.hpp"

namespace {

using nlohmann::json;

// Far from the real clock in both directions, so the build's own time lies between them.
const std::string VORBEI = "2000-01-01T00:00:00.000Z";
const std::string KOMMT = "2999-05-06T07:08:09.000Z";

TEST(StartStandTeile, KurzUndFenster) {
    EXPECT_EQ(start_stand::kurz("a\n\n  b"), "a b");
    EXPECT_EQ(start_stand::kurz(std::string(80, 'x')), std::string(80, 'x'));
    EXPECT_EQ(start_stand::kurz(std::string(81, 'x')), std::string(80, 'x') + " …");
    EXPECT_EQ(start_stand::kurz(std::string(79, 'x') + "ää"), std::string(79, 'x') + "ä …");

    const std::string jetzt = "2026-03-01T10:00:00.000Z";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Fall {
        std::optional<double> wert;
        std::optional<std::string> reset;
        std::optional<int64_t> erwartet;
        std::string fenster; // fenster_text with the label "5 h"
    };
    for (const auto& f : std::vector<Fall>{
             {41.5, std::nullopt, 42, "5 h 42 %"},
             {41.49, std::nullopt, 41, "5 h 41 %"},
             {-2.5, std::nullopt, -3, "5 h -3 %"},
             {std::nullopt, std::nullopt, std::nullopt, "5 h ohne Wert"},
             // A window whose reset has come starts again, with or without a value.
             {std::nullopt, "2026-03-01T09:59:59.999Z", 0, "5 h 0 %"},
             {77.0, jetzt, 0, "5 h 0 %"},
             {std::nullopt, "2026-03-01T12:30:00.000Z", std::nullopt, "5 h ohne Wert"},
             {12.0, "2026-03-01T12:30:00.000Z", 12, "5 h 12 % (Reset 2026-03-01 12:30 UTC)"},
             {nan, std::nullopt, 0, "5 h 0 %"},
             {1e30, std::nullopt, std::numeric_limits<int64_t>::max(), "5 h 9223372036854775807 %"},
             {-1e30, std::nullopt, std::numeric_limits<int64_t>::min(), "5 h -9223372036854775808 %"},
         }) {
        SCOPED_TRACE(f.fenster);
        EXPECT_EQ(start_stand::auslastung_wert(f.wert, f.reset, jetzt), f.erwartet);
        EXPECT_EQ(start_stand::fenster_text("5 h", f.wert, f.reset, jetzt), f.fenster);
    }
    EXPECT_EQ(start_stand::reset_hinweis(jetzt, jetzt), "");
    EXPECT_EQ(start_stand::plan_klammer("max"), " (max)");
}

// Account "k" with the agent "x" (manager X) whose chat gets the message.
class StartStand : public test::DatenbankTest {
  protected:
    void SetUp() override {
        test::konto_anlegen(*datenbank, {.id = "k"});
        agent("x", "X");
    }
    void agent(const std::string& id, const std::string& name, const std::string& art = "manager",
               int pausiert = 0) {
        test::chat_anlegen(*datenbank, {.id = "c" + id, .konto = "k"});
        exec("INSERT INTO agenten(id, konto_id, art, name, chat_id, pausiert, erstellt_at) VALUES ('" + id +
             "', 'k', '" + art + "', '" + name + "', 'c" + id + "', " + std::to_string(pausiert) + ", 't')");
    }
    void aufgabe(const std::string& agent_id, const std::string& zustand) {
        static int nr = 0;
        exec("INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at) VALUES ('f" +
             std::to_string(++nr) + "', 'k', '" + agent_id + "', 'hand', 't', '" + zustand + "', 't')");
    }
    // abos(id, konto, anbieter, art, bezeichnung, plan, 5h, 7d, reset 5h, reset 7d, expired, pooled)
    void abo(const std::string& werte) {
        exec("INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, plan, auslastung_5h, auslastung_7d, "
             "reset_5h_at, reset_7d_at, anmeldung_abgelaufen_at, im_pool, erstellt_at, geaendert_at) VALUES "
             "(" +
             werte + ", 't', 't')");
    }
    std::string text(const std::optional<std::string>& abo_id = std::nullopt,
                     const std::optional<std::string>& denk = std::nullopt,
                     const std::optional<std::string>& hinweis = std::nullopt,
                     const std::string& agent_id = "x") {
        auto db = datenbank->sperren();
        return start_stand::stand_text(db, "k", agent_id, abo_id, denk, hinweis);
    }
};

TEST_F(StartStand, AllesAllein) {
    EXPECT_EQ(text(),
              "Du bist X. Bei dir warten 0 weitere Aufgaben.\n\n"
              "Manager (genaue Namen für agent_schreiben; nicht laufend: startet mit deiner Nachricht):\n"
              "- keine weiteren\n\nAbos:\n");
}

TEST_F(StartStand, ManagerUndAbosEinesKontos) {
    aufgabe("x", "wartet");
    aufgabe("x", "wartet");
    aufgabe("x", "laeuft");
    agent("m", "Main");
    agent("b", "Beta", "manager", 1);
    aufgabe("b", "laeuft");
    agent("g", "Gamma");
    aufgabe("g", "laeuft");
    agent("h", "Hilfe", "helfer");
    aufgabe("h", "laeuft");
    test::nachricht_anlegen(*datenbank, {.chat = "cg", .rolle = "ki", .text = "alt", .ts = "2026-01-01"});
    test::nachricht_anlegen(
        *datenbank,
        {.chat = "cg", .rolle = "ki", .text = "a\n\n  b " + std::string(90, 'z'), .ts = "2026-01-02"});
    test::nachricht_anlegen(*datenbank, {.chat = "cg", .rolle = "ki", .text = "", .ts = "2026-01-03"});
    test::nachricht_anlegen(
        *datenbank,
        {.chat = "cg", .rolle = "ki", .text = "läuft noch", .zustand = "laeuft", .ts = "2026-01-04"});
    test::nachricht_anlegen(*datenbank,
                            {.chat = "cm", .rolle = "nutzer", .text = "Frage", .ts = "2026-01-05"});
    test::konto_anlegen(*datenbank, {.id = "andere"});
    abo("'a1', 'k', 'claude', 'abo', 'Privat', 'max', 41.5, NULL, NULL, '" + KOMMT + "', NULL, 0");
    abo("'a2', 'k', 'openai', 'abo', 'Arbeit', NULL, NULL, 99, '" + VORBEI + "', NULL, NULL, 0");
    abo("'a3', 'k', 'claude', 'abo', 'Alt', 'pro', 1, 1, NULL, NULL, 't', 0");
    abo("'a4', 'k', 'openai', 'api', 'Schlüssel', NULL, 1, 1, NULL, NULL, NULL, 0");
    abo("'a5', 'andere', 'claude', 'abo', 'Fremd', NULL, 1, 1, NULL, NULL, NULL, 1");
    exec("UPDATE abos SET aktiv=0 WHERE id='a2'");
    abo("'a6', 'k', 'openai', 'abo', 'Neu', NULL, NULL, 99, '" + VORBEI + "', NULL, NULL, 0");

    EXPECT_EQ(text("a1", "hoch", "Abo voll"),
              "Du bist X. Bei dir warten 2 weitere Aufgaben.\n\n"
              "Manager (genaue Namen für agent_schreiben; nicht laufend: startet mit deiner Nachricht):\n"
              "- Beta: pausiert\n"
              "- Gamma: läuft · zuletzt: a b " +
                  std::string(76, 'z') +
                  " …\n"
                  "- Main: frei\n\n"
                  "Abos:\n"
                  "- Alt: Anmeldung abgelaufen, nicht nutzbar\n"
                  "- Neu: 5 h 0 %, 7 d 99 %\n"
                  "- Privat (max): 5 h 42 %, 7 d ohne Wert ← dieser Lauf\n");
}

TEST_F(StartStand, PoolSichtDesHauptnutzers) {
    exec("UPDATE konten SET hauptnutzer=1 WHERE id='k'");
    test::konto_anlegen(*datenbank, {.id = "andere"});
    exec("INSERT OR REPLACE INTO einstellungen(schluessel, wert) VALUES ('pool.reihenfolge', ' B , a,,')");
    abo("'p1', 'k', 'openai', 'abo', 'A', 'x5', 10, 20, NULL, NULL, NULL, 0");
    abo("'p2', 'andere', 'gemini', 'api', 'B', 'pro', 30, 40, NULL, NULL, NULL, 1");
    abo("'p3', 'andere', 'claude', 'abo', 'Z', ' ULTRA ', 50, 60, NULL, '" + KOMMT + "', NULL, 1");
    abo("'p4', 'k', 'xai', 'abo', 'C', NULL, NULL, NULL, NULL, NULL, NULL, 0");
    abo("'p5', 'k', 'openai', 'abo', 'D', 'x20', 1, 2, NULL, NULL, 't', 0");
    abo("'p6', 'andere', 'openai', 'abo', 'Privat anderer', NULL, 1, 2, NULL, NULL, NULL, 0");
    const std::string kopf = "Du bist X. Bei dir warten 0 weitere Aufgaben.\n\n"
                             "Manager (genaue Namen für agent_schreiben; nicht laufend: startet mit deiner "
                             "Nachricht):\n- keine weiteren\n";
    EXPECT_EQ(text("p1", "mittel", "Ersatz"),
              kopf + "\nAbos in Reihenfolge (pool.reihenfolge: B → a; volle werden übersprungen):\n"
                     "- Z ( ULTRA ): 7 d 60 % (Reset 2999-05-06 07:08 UTC)\n"
                     "1. B (pro, api): 5 h 30 %, 7 d 40 %\n"
                     "2. A (x5): 5 h 10 %, 7 d 20 % ← zahlt diesen Lauf\n"
                     "- C: 5 h ohne Wert, 7 d ohne Wert\n"
                     "- D: Anmeldung abgelaufen, nicht nutzbar\n"
                     "Dieser Lauf: Denkstufe mittel (Ersatz)\n");

    exec("DELETE FROM einstellungen WHERE schluessel='pool.reihenfolge'");
    auto db = datenbank->sperren();
    EXPECT_EQ(
        start_stand::abo_pool_text(db, "k", std::nullopt, "hoch", std::nullopt, "2026"),
        "\nAbos (keine Reihenfolge eingestellt: frühester 7-Tage-Reset zuerst; volle werden übersprungen):\n"
        "- Z ( ULTRA ): 7 d 60 % (Reset 2999-05-06 07:08 UTC)\n"
        "- A (x5): 5 h 10 %, 7 d 20 %\n"
        "- B (pro, api): 5 h 30 %, 7 d 40 %\n"
        "- C: 5 h ohne Wert, 7 d ohne Wert\n"
        "- D: Anmeldung abgelaufen, nicht nutzbar\n"
        "Dieser Lauf: Denkstufe hoch\n");
    // Neither staff nor main user: only the pool's name.
    EXPECT_EQ(start_stand::abo_pool_text(db, "andere", std::nullopt, "hoch", std::nullopt, "2026"),
              "\nAbo: Abo-Pool\n");
    EXPECT_TRUE(start_stand::ist_hauptnutzer(db, "k"));
    EXPECT_FALSE(start_stand::ist_hauptnutzer(db, "andere"));
    EXPECT_FALSE(start_stand::ist_hauptnutzer(db, "fehlt"));
}

TEST_F(StartStand, OffenePunkteNurFuerMain) {
    exec("INSERT INTO artefakte(id, name, titel, konto_id, erstellt_at, geaendert_at) VALUES "
         "('os', 'os-offen', 'Offen', 'k', 't', 't')");
    const std::vector<std::string> werte = {
        R"({"id":"ohne-nr","titel":"kommt nach den Nummern","bereich":"os"})",
        R"({"nr":3,"id":"drei","titel":"Drei\n  Zeilen","bereich":"os","status":"offen"})",
        R"({"nr":1,"id":"eins","titel":"fertig","bereich":"os","status":"erledigt"})",
        R"({"nr":2,"id":"zwei","titel":"Zwei","bereich":"os"})",
        R"({"nr":0,"id":"web","titel":"anderer Bereich","bereich":"web"})",
        R"({"nr":18446744073709551615,"id":"riesig","titel":"zu gross","bereich":"os"})",
        R"({"nr":2.5,"id":"bruch","titel":"Bruch","bereich":"os"})",
        "kein json",
    };
    for (size_t i = 0; i < werte.size(); ++i) {
        auto db = datenbank->sperren();
        SQLite::Statement s(db.verbindung(),
                            "INSERT INTO artefakt_daten(artefakt_id, sammlung, doc_id, wert, konto_id, "
                            "geaendert_at) VALUES ('os', 'schritte', ?1, ?2, 'k', 't')");
        s.bind(1, "d" + std::to_string(i));
        s.bind(2, werte[i]);
        s.exec();
    }
    const std::string regel =
        "Regel: Ist ein Punkt fertig, startest du selbst den nächsten offenen Punkt dieser "
        "Reihenfolge und hältst nicht an, solange Punkte offen sind.";
    for (const std::string name : {"Main", "MAIN", "main"}) {
        exec("UPDATE agenten SET name='" + name + "' WHERE id='x'");
        const std::string t = text();
        EXPECT_TRUE(t.ends_with("\nAbos:\n\n\nNächste offene Punkte in Reihenfolge (Liste os-offen):\n"
                                "- zwei: Zwei\n- drei: Drei Zeilen\n- ohne-nr: kommt nach den Nummern\n" +
                                regel))
            << t;
    }
    exec("UPDATE agenten SET name='Mainz' WHERE id='x'");
    EXPECT_TRUE(text().ends_with("\nAbos:\n")) << text();

    auto db = datenbank->sperren();
    EXPECT_EQ(start_stand::offene_punkte_text({}, "os"),
              "\n\nNächste offene Punkte in Reihenfolge (Liste os-offen):\n- keine\n" + regel);
    EXPECT_TRUE(start_stand::offene_punkte_lesen(db, "fehlt").empty());
}

// A row that cannot be read as its type ends the build with an error instead of a wrong text.
TEST_F(StartStand, KaputteZeilenScheitern) {
    struct Fall {
        std::string name, sql;
    };
    for (const auto& f : std::vector<Fall>{
             {"Zahl als Text in der Auslastung",
              "INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, auslastung_5h, erstellt_at, "
              "geaendert_at) VALUES ('kaputt', 'k', 'claude', 'abo', 'K', 'viel', 't', 't')"},
             {"Bezeichnung als Bytes",
              "INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, erstellt_at, geaendert_at) VALUES "
              "('kaputt', 'k', 'claude', 'abo', X'4B', 't', 't')"},
             {"Name eines Managers als Bytes",
              "INSERT OR IGNORE INTO chats(id, konto_id, titel, anbieter, modell, erstellt_at, geaendert_at) "
              "VALUES ('cp', 'k', 'T', 'claude', 'm', 't', 't'); INSERT INTO agenten(id, konto_id, art, "
              "name, "
              "chat_id, erstellt_at) VALUES ('p', 'k', 'manager', X'50', 'cp', 't')"},
         }) {
        SCOPED_TRACE(f.name);
        exec(f.sql);
        EXPECT_THROW(text(), std::exception);
        exec("DELETE FROM abos WHERE id='kaputt'; DELETE FROM agenten WHERE id='p'");
        EXPECT_NO_THROW(text());
    }
    EXPECT_THROW(text(std::nullopt, std::nullopt, std::nullopt, "fehlt"), std::exception);
}

} // namespace
