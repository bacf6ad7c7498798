// The dashboard's readers on a migrated database with the shared rows, at a fixed instant two days
// after the end of summer time (2025-10-26), so that 22:30 UTC lands on both sides of it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "lib/lib.hpp"
#include "mein_plan/mein_plan.hpp"
#include "plan_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using json = nlohmann::json;
using mein_plan::KontoBereich;
using mein_plan::PlanAbfrage;

mein_plan::Zeitpunkt zeit(const std::string& text) {
    return mein_plan::Zeitpunkt(std::chrono::milliseconds(*lib::rfc3339_ms(text)));
}

const KontoBereich OWNER{"o"};
const KontoBereich ALLE{};

class Leser : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    SQLite::Database db = db::oeffnen(ordner / "zelta.db");
    mein_plan::Zeitpunkt jetzt = zeit("2025-10-28T10:00:00.000Z");

    void SetUp() override { db.exec(plan_test::plan_daten_sql(date::sys_days{date::year{2025} / 10 / 28})); }
    json start(const KontoBereich& b, PlanAbfrage a = {}) {
        return mein_plan::start_lesen(db, {"Owner@X", true}, b, a, jetzt, (ordner.pfad() / "af").string());
    }
    const json& projekt(const json& s, const std::string& id) {
        for (const auto& p : s["projekte"])
            if (p["id"] == id)
                return p;
        ADD_FAILURE() << "kein Projekt " << id;
        static const json leer;
        return leer;
    }
    static int64_t tag_tokens(const json& tage, const std::string& tag) {
        for (const auto& t : tage)
            if (t["tag"] == tag)
                return t["tokens"].get<int64_t>();
        ADD_FAILURE() << "kein Tag " << tag;
        return -1;
    }
};

template <class F> std::pair<int, std::string> fehler_von(F&& f) {
    try {
        f();
    } catch (const lib::Fehler& e) {
        return {e.status, e.kennung};
    }
    return {0, ""};
}

TEST(Zeitraum, TageUndBeginnInBerlin) {
    struct Fall {
        const char* jetzt;
        std::optional<std::string> zeitraum;
        const char* art;
        size_t tage;
        const char* erster;
        const char* letzter;
        const char* ab;
    };
    const Fall faelle[] = {
        {"2025-10-28T10:00:00.000Z", std::nullopt, "7", 7, "2025-10-22", "2025-10-28",
         "2025-10-21T22:00:00.000Z"},
        {"2025-10-28T10:00:00.000Z", " 30 ", "30", 30, "2025-09-29", "2025-10-28",
         "2025-09-28T22:00:00.000Z"},
        {"2025-01-14T23:30:00.000Z", "heute", "heute", 1, "2025-01-15", "2025-01-15",
         "2025-01-14T23:00:00.000Z"},
        {"2025-07-01T22:30:00.000Z", "heute", "heute", 1, "2025-07-02", "2025-07-02",
         "2025-07-01T22:00:00.000Z"},
        {"2025-07-01T10:00:00.000Z", "", "7", 7, "2025-06-25", "2025-07-01", "2025-06-24T22:00:00.000Z"},
    };
    for (const auto& f : faelle) {
        const auto z = mein_plan::zeitraum_json(mein_plan::zeitraum_bestimmen(f.zeitraum, zeit(f.jetzt)));
        EXPECT_EQ(z["art"], f.art) << f.jetzt;
        ASSERT_EQ(z["tage"].size(), f.tage) << f.jetzt;
        EXPECT_EQ(z["tage"].front(), f.erster) << f.jetzt;
        EXPECT_EQ(z["tage"].back(), f.letzter) << f.jetzt;
        EXPECT_EQ(z["ab"], f.ab) << f.jetzt;
    }
    for (const char* falsch : {"Heute", "1", "14"}) {
        auto [status, kennung] =
            fehler_von([&] { mein_plan::zeitraum_bestimmen(std::string(falsch), zeit(faelle[0].jetzt)); });
        EXPECT_EQ(status, 400) << falsch;
        EXPECT_STREQ(kennung.c_str(), "zeitraum_ungueltig");
    }
}

TEST(Zeitraum, StundeAufLokalenTag) {
    const std::pair<const char*, std::optional<std::string>> faelle[] = {
        {"2025-01-31T23", "2025-02-01"}, {"2025-07-01T22", "2025-07-02"}, {"2025-01-01T22", "2025-01-01"},
        {"2025-10-25T22", "2025-10-26"}, {"2025-10-26T22", "2025-10-26"}, {"2025-03-30T00", "2025-03-30"},
        {"2025-01-31 14", "2025-01-31"}, {"2025-01-31", "2025-01-31"},    {"2025-1-1", std::nullopt},
        {"2025-02-30T10", std::nullopt},
    };
    for (const auto& [stunde, erwartet] : faelle) {
        const auto tag = mein_plan::lokaler_tag(stunde);
        EXPECT_EQ(tag ? std::optional(mein_plan::tag_text(*tag)) : std::nullopt, erwartet) << stunde;
    }
}

TEST(Titel, ErsteZeileGekuerzt) {
    EXPECT_EQ(mein_plan::erste_zeile("\n\n  Hallo Welt  \r\nweiter", 5), "Hallo \u2026");
    EXPECT_EQ(mein_plan::erste_zeile("Hallo\nWelt", 5), "Hallo");
    EXPECT_EQ(mein_plan::erste_zeile(" \n \t\n", 5), "");
    EXPECT_EQ(mein_plan::erste_zeile("Ärger über", 5), "Ärger \u2026");
}

TEST_F(Leser, StartFigurenJeProjektUndTag) {
    const json s = start(OWNER);
    EXPECT_EQ(s["sicht"], json({{"art", "konto"}, {"konto", {{"id", "o"}, {"email", "Owner@X"}}}}));
    EXPECT_EQ(s["ich"], json({{"email", "Owner@X"}, {"owner", true}}));
    EXPECT_EQ(s["projekte_gezaehlt"], 2);
    EXPECT_EQ(s["runden_ab"], "2025-10-27T12:00:01.000Z");
    ASSERT_EQ(s["projekte"].size(), 3u) << "das Projekt des Mitglieds bleibt draußen";

    const json& alpha = projekt(s, "p1");
    EXPECT_EQ(alpha["kinder"], json::array({"p1k"}));
    EXPECT_EQ(alpha["zahlen"]["antworten"], 4) << "mit der Antwort des Unterprojekts";
    EXPECT_EQ(alpha["eigen"]["zahlen"]["antworten"], 3);
    // 22:30 UTC on 25 October (summer) is the 26th in Berlin; on the 27th (winter) still the 27th.
    EXPECT_EQ(tag_tokens(alpha["tage"], "2025-10-25"), 0);
    EXPECT_EQ(tag_tokens(alpha["tage"], "2025-10-26"), 66);
    EXPECT_EQ(tag_tokens(alpha["tage"], "2025-10-27"), 121);
    EXPECT_EQ(tag_tokens(alpha["eigen"]["tage"], "2025-10-26"), 11);
    EXPECT_FALSE(projekt(s, "p1k").contains("eigen"));
    EXPECT_EQ(alpha["plan"]["titel"], "Alpha-Plan");
    EXPECT_EQ(alpha["plan"]["gesamt"], 3);
    EXPECT_EQ(alpha["plan"]["fertig"], 1);
    ASSERT_EQ(alpha["plan"]["naechste"].size(), 2u);
    EXPECT_EQ(alpha["plan"]["naechste"][0]["id"], "s2") << "der laufende Schritt zuerst";
    EXPECT_EQ(alpha["plan"]["schritte"][0]["id"], "s2") << "nach nr geordnet";

    const json& beta = projekt(s, "p2");
    EXPECT_EQ(beta["zahlen"]["antworten"], 3) << "drei Antworten des Rollenlaufs";
    EXPECT_EQ(beta["zahlen"]["laeufe"]["gesamt"], 1) << "ein Lauf für den ganzen Rollenlauf";
    EXPECT_EQ(beta["zahlen"]["laeufe"]["ok"], 1);
    ASSERT_EQ(beta["ergebnisse_gesamt"], 2);
    EXPECT_EQ(beta["ergebnis"][0]["titel"], "Bericht q3");
    EXPECT_EQ(beta["ergebnis"][0]["chat"], "cm");
    EXPECT_TRUE(beta["ergebnis"][0]["chat_titel"].is_null()) << "der Chat gehört einem anderen Konto";
    EXPECT_EQ(beta["ergebnis"][1]["chat_titel"], "Chat Alpha");
    EXPECT_EQ(beta["ergebnis"][1]["download"], "/notiz/@1/_herunterladen");

    const json& ohne = s["ohne_projekt"];
    EXPECT_EQ(ohne["zahlen"]["antworten"], 2);
    EXPECT_EQ(ohne["zahlen"]["laeufe"]["gesamt"], 2);
    EXPECT_EQ(ohne["zahlen"]["verschwendet"]["tokens"], 220) << "der frühere Versuch der Aufgabe";
    ASSERT_EQ(ohne["chats"].size(), 1u);
    EXPECT_EQ(ohne["chats"][0]["id"], "c3");

    ASSERT_EQ(s["jetzt"].size(), 1u);
    EXPECT_EQ(s["jetzt"][0]["art"], "schritt");
    EXPECT_EQ(s["jetzt"][0]["wer"], "Agent Eins");
    EXPECT_EQ(s["jetzt"][0]["seit"], "2025-10-27T10:05:00.000Z");
    EXPECT_EQ(s["jetzt"][0]["projekt"], json({{"id", "p1"}, {"name", "Alpha"}}));
}

TEST_F(Leser, StartSichtUndProjektFilter) {
    const json alle = start(ALLE);
    EXPECT_EQ(alle["sicht"], json({{"art", "alle"}}));
    ASSERT_EQ(alle["projekte"].size(), 4u);
    for (const auto& p : alle["projekte"])
        EXPECT_TRUE(p.contains("nutzer")) << p["id"];
    EXPECT_EQ(projekt(alle, "pm")["nutzer"], json({{"id", "m"}, {"email", "mitglied@x"}}));

    const json gefiltert = start(OWNER, {.projekt = "p1"});
    ASSERT_EQ(gefiltert["projekte"].size(), 2u);
    EXPECT_EQ(gefiltert["projekte"][0]["id"], "p1");
    EXPECT_EQ(gefiltert["projekte"][1]["id"], "p1k");
    EXPECT_TRUE(gefiltert["ohne_projekt"].is_null());

    const json ohne = start(OWNER, {.projekt = "ohne"});
    EXPECT_TRUE(ohne["projekte"].empty());
    EXPECT_EQ(ohne["projekte_gezaehlt"], 2);
    EXPECT_EQ(ohne["ohne_projekt"]["zahlen"]["antworten"], 2);

    EXPECT_EQ(fehler_von([&] { start(OWNER, {.projekt = "pm"}); }),
              std::pair(404, std::string("nicht_gefunden")));
    EXPECT_EQ(fehler_von([&] { start(KontoBereich{"gibt-es-nicht"}); }),
              std::pair(404, std::string("nicht_gefunden")));
    EXPECT_EQ(start(ALLE, {.projekt = "pm"})["projekte"].size(), 1u);
}

TEST_F(Leser, SeitenbeschreibungAusDerDatei) {
    test::datei_schreiben(ordner.pfad() / "af" / "bericht-q3-a1b2c3" / "1" / "index.html",
                          "<html><head><meta name=\"Description\" content=\" Quartal &amp; mehr \"></head>"
                          "<body><h1>Bericht q3</h1></body></html>");
    test::datei_schreiben(ordner.pfad() / "af" / "notiz" / "1" / "index.html",
                          "<h1>Notiz</h1><p>Erster <b>Absatz</b>\n hier</p>");
    const json beta = projekt(start(OWNER), "p2");
    EXPECT_EQ(beta["ergebnis"][0]["beschreibung"], "Quartal & mehr");
    EXPECT_EQ(beta["ergebnis"][1]["beschreibung"], "Erster Absatz hier") << "die h1 gleicht dem Titel";
}

TEST_F(Leser, LaufListeMitVerschwendung) {
    const json l = mein_plan::laeufe_lesen(db, OWNER, {.sort = "verschwendet", .limit = 0}, jetzt);
    EXPECT_EQ(l["gesamt"], 7) << "ein Rollenlauf und sechs Antworten außerhalb";
    ASSERT_EQ(l["laeufe"].size(), 1u);
    EXPECT_EQ(l["laeufe"][0]["id"], "t1");
    EXPECT_EQ(l["laeufe"][0]["verschwendet"], 220);
    EXPECT_EQ(l["laeufe"][0]["titel"], "Bericht schreiben");

    const json alle = mein_plan::laeufe_lesen(db, OWNER, {.limit = 500}, jetzt);
    std::map<std::string, json> nach_id;
    for (const auto& e : alle["laeufe"])
        nach_id[e["id"]] = e;
    ASSERT_EQ(nach_id.size(), 7u);
    EXPECT_EQ(alle["laeufe"][0]["id"], "a4") << "neueste zuerst";
    EXPECT_EQ(nach_id["r1"]["art"], "arbeitsstil");
    EXPECT_EQ(nach_id["r1"]["tokens"], 99);
    EXPECT_EQ(nach_id["r1"]["dauer_ms"], 1800000);
    EXPECT_EQ(nach_id["r1"]["modelle"], json::array({"m1"}));
    EXPECT_EQ(nach_id["t2"]["versuch"], 2);
    EXPECT_EQ(nach_id["t2"]["verschwendet"], 0);
    EXPECT_EQ(nach_id["a1"]["runden"], 2);
    EXPECT_EQ(nach_id["a1"]["werkzeuge"], 4);
    EXPECT_EQ(nach_id["a1"]["werkzeug_fehler"], 1) << "der abgebrochene Aufruf zählt nicht";
    EXPECT_EQ(nach_id["a1"]["titel"], "Frage an Alpha");

    struct Fall {
        PlanAbfrage abfrage;
        const char* kennung;
    };
    const Fall faelle[] = {{{.sort = "Tokens"}, "sort_ungueltig"},
                           {{.ergebnis = "x"}, "ergebnis_wahl_ungueltig"},
                           {{.sort = "x", .ergebnis = "x"}, "sort_ungueltig"}};
    for (const auto& f : faelle)
        EXPECT_EQ(fehler_von([&] { mein_plan::laeufe_lesen(db, OWNER, f.abfrage, jetzt); }),
                  std::pair(400, std::string(f.kennung)));
    EXPECT_EQ(mein_plan::laeufe_lesen(db, OWNER, {.sort = " tokens ", .ergebnis = "ok", .limit = 2},
                                      jetzt)["laeufe"][0]["id"],
              "t1");
}

TEST_F(Leser, ZeitreiheNachModellUndZeit) {
    EXPECT_EQ(fehler_von([&] { mein_plan::zeitreihe_lesen(db, OWNER, {.gruppe = "nutzer"}, jetzt); }),
              std::pair(403, std::string("verboten")));
    EXPECT_EQ(
        fehler_von([&] { mein_plan::zeitreihe_lesen(db, OWNER, {.gruppe = "x", .mass = "Tokens"}, jetzt); }),
        std::pair(400, std::string("mass_ungueltig")));
    const json r = mein_plan::zeitreihe_lesen(db, OWNER, {.gruppe = " modell ", .mass = "zeit"}, jetzt);
    EXPECT_EQ(r["gruppe"], "modell");
    ASSERT_EQ(r["reihen"].size(), 2u);
    EXPECT_EQ(r["reihen"][0]["id"], "openai/m2") << "mehr Modellzeit zuerst";
    EXPECT_EQ(r["reihen"][0]["name"], "m2");
    EXPECT_EQ(r["reihen"][0]["summe"]["dauer_ms"], 3700);
    for (const auto& reihe : r["reihen"])
        EXPECT_EQ(reihe["wert"].size(), r["tage"].size());
    const json nutzer = mein_plan::zeitreihe_lesen(db, ALLE, {.gruppe = "nutzer"}, jetzt);
    ASSERT_EQ(nutzer["reihen"].size(), 2u);
    EXPECT_EQ(nutzer["reihen"][0]["name"], "mitglied@x");
}

TEST_F(Leser, ZeitreiheSpaeteWinterstundeAmNaechstenTag) {
    db.exec(
        "INSERT INTO nachrichten(id, chat_id, rolle, anbieter, modell, tokens_ein, tokens_aus, zustand, ts) "
        "VALUES ('w', 'c3', 'ki', 'openai', 'm9', 7, 0, 'fertig', '2025-01-31T23:10:00.000Z')");
    const json r = mein_plan::zeitreihe_lesen(db, OWNER, {.zeitraum = "heute", .gruppe = "modell"},
                                              zeit("2025-02-01T10:00:00.000Z"));
    EXPECT_EQ(r["tage"], json::array({"2025-02-01"}));
    // The fixture's later answers lie after the period's start too: listed, but with zero on its day.
    ASSERT_EQ(r["reihen"].size(), 3u);
    EXPECT_EQ(r["reihen"][0]["id"], "openai/m9");
    EXPECT_EQ(r["reihen"][0]["wert"][0]["neu"], 7);
    EXPECT_EQ(r["reihen"][1]["summe"]["tokens"], 0);
    EXPECT_EQ(r["reihen"][1]["wert"].size(), 1u);
}

TEST_F(Leser, LaufDetailRundenUndWerkzeuge) {
    const json l = mein_plan::lauf_lesen(db, OWNER, "antwort", "a1", jetzt);
    ASSERT_EQ(l["antworten"].size(), 1u);
    const json& a = l["antworten"][0];
    ASSERT_EQ(a["runden"].size(), 2u);
    const json& r0 = a["runden"][0]["werkzeuge"];
    ASSERT_EQ(r0.size(), 2u) << "ein NULL-Schritt zählt als 0";
    EXPECT_EQ(r0[0]["id"], "w1");
    EXPECT_EQ(r0[1]["id"], "w2");
    EXPECT_EQ(r0[1]["zustand"], "abgebrochen");
    EXPECT_TRUE(a["runden"][1]["werkzeuge"].empty());
    EXPECT_EQ(a["runden"][0]["neu"], 40);
    ASSERT_EQ(a["ohne_runde"].size(), 2u);
    EXPECT_EQ(a["ohne_runde"][0]["id"], "w3");
    EXPECT_EQ(a["ohne_runde"][0]["zustand"], "fehler");
    EXPECT_EQ(a["ohne_runde"][1]["id"], "w4");
    EXPECT_EQ(l["kopf"]["werkzeug_fehler"], 1);
    EXPECT_EQ(l["kopf"]["werkzeuge"], 4);
    EXPECT_EQ(l["kopf"]["tokens"], 110);
    EXPECT_TRUE(l["schritte"].empty());

    const json r = mein_plan::lauf_lesen(db, OWNER, "arbeitsstil", "r1", jetzt);
    EXPECT_EQ(r["antworten"].size(), 3u);
    EXPECT_EQ(r["kopf"]["tokens"], 99);
    EXPECT_EQ(r["kopf"]["dauer_ms"], 1800000);
    EXPECT_EQ(r["kopf"]["ergebnis"], "ok");

    for (auto [art, id] :
         {std::pair("Antwort", "a1"), std::pair("arbeitsstil ", "r1"), std::pair("antwort", "ma")})
        EXPECT_EQ(fehler_von([&] { mein_plan::lauf_lesen(db, OWNER, art, id, jetzt); }),
                  std::pair(404, std::string("nicht_gefunden")))
            << art << " " << id;
    EXPECT_EQ(mein_plan::lauf_lesen(db, ALLE, "antwort", "ma", jetzt)["kopf"]["nutzer"],
              json({{"id", "m"}, {"email", "mitglied@x"}}));
}

TEST_F(Leser, ModelleNachTokens) {
    const json m = mein_plan::modelle_lesen(db, OWNER, {.modell = "m1"}, jetzt);
    ASSERT_EQ(m["modelle"].size(), 2u) << "modell filtert hier nicht";
    EXPECT_EQ(m["modelle"][0]["modell"], "m2");
    EXPECT_EQ(m["modelle"][0]["tokens"], 407);
    EXPECT_EQ(m["modelle"][0]["verschwendet"]["tokens"], 220);
    EXPECT_EQ(m["modelle"][1]["tokens"], 264);
}

} // namespace
