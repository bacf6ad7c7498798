// The data store of an artefact through the real server, and the attempt counter.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "artefakte/artefakte.hpp"
#include "db/db.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using json = nlohmann::json;

class ArtefaktDaten : public test::ServerTest {
  protected:
    std::string anna, bert, carl;

    void SetUp() override {
        SQLite::Database db = db::oeffnen(db_pfad);
        test::konto_anlegen(db, {.id = "anna"});
        test::konto_anlegen(db, {.id = "bert"});
        test::konto_anlegen(db, {.id = "carl"});
        anna = test::sitzung_anlegen(db, {.konto = "anna"});
        bert = test::sitzung_anlegen(db, {.konto = "bert"});
        carl = test::sitzung_anlegen(db, {.konto = "carl"});
        db.exec("INSERT INTO artefakte(id, name, titel, konto_id, fassung, erstellt_at, geaendert_at) VALUES "
                "('a1', 'x', 'X', 'anna', 1, 't', 't');"
                "INSERT INTO artefakt_freigaben VALUES ('a1', 'bert')");
        starten();
    }
    test::HttpAntwort setzen(const std::string& token, const std::string& s, const std::string& d,
                             const std::string& koerper) {
        return test::anfrage(port, "PUT", "/api/v1/artefakte/x/daten/" + s + "/" + d,
                             {.token = token, .koerper = koerper});
    }
    void fehler(const test::HttpAntwort& a, int status, const std::string& code,
                const std::string& text = "") {
        EXPECT_EQ(a.status, status) << a.koerper;
        const auto j = json::parse(a.koerper);
        EXPECT_EQ(j["fehler"], code) << a.koerper;
        if (!text.empty()) {
            EXPECT_EQ(j["meldung"], text);
        }
    }
};

TEST_F(ArtefaktDaten, SchreibenNachRolle) {
    auto eins = setzen(bert, "tabelle", "1", R"({ "x" : 1 })");
    ASSERT_EQ(eins.status, 200) << eins.koerper;
    const auto j = json::parse(eins.koerper);
    EXPECT_EQ(json({{"id", j["id"]}, {"wert", j["wert"]}}).dump(), R"({"id":"1","wert":{"x":1}})");
    EXPECT_TRUE(eins.koerper.starts_with("{\"at\":\"")) << eins.koerper;
    EXPECT_EQ(wert("SELECT wert || konto_id FROM artefakt_daten"), R"({"x":1}bert)");
    EXPECT_EQ(setzen(anna, "tabelle", "o", "1").status, 200);
    fehler(setzen(bert, "tabelle", "o", "2"), 403, "nicht_dein_eintrag",
           "Diesen Eintrag hat jemand anderes angelegt.");
    fehler(test::anfrage(port, "DELETE", "/api/v1/artefakte/x/daten/tabelle/o", {.token = bert, .typ = ""}),
           403, "nicht_dein_eintrag");
    // The owner overwrites the member's document and becomes its writer.
    EXPECT_EQ(setzen(anna, "tabelle", "1", "3").status, 200);
    fehler(setzen(bert, "tabelle", "1", "4"), 403, "nicht_dein_eintrag");
    fehler(setzen(carl, "tabelle", "2", "4"), 404, "nicht_gefunden", "Nicht gefunden.");
    EXPECT_EQ(
        test::anfrage(port, "DELETE", "/api/v1/artefakte/x/daten/tabelle/fehlt", {.token = bert, .typ = ""})
            .koerper,
        R"({"ok":true})");
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM protokoll WHERE aktion='artefakt_daten' AND ziel='x/tabelle/1'"), 2);
    auto liste =
        test::anfrage(port, "GET", "/api/v1/artefakte/x/daten?sammlung=tabelle", {.token = bert, .typ = ""});
    const auto daten = json::parse(liste.koerper)["daten"];
    ASSERT_EQ(daten.size(), 2u);
    EXPECT_EQ(daten[0]["von"], "anna@x.de");
    EXPECT_EQ(json::parse(test::anfrage(port, "GET",
                                        "/api/v1/artefakte/x/daten?sammlung=", {.token = bert, .typ = ""})
                              .koerper)["daten"],
              json::array());
}

TEST_F(ArtefaktDaten, EreignisNurFuerDenEigentuemer) {
    test::StromLeser s_anna(port, "/api/v1/ereignisse", {.cookie = anna});
    test::StromLeser s_bert(port, "/api/v1/ereignisse", {.cookie = bert});
    ASSERT_TRUE(s_anna.naechster_rahmen(std::chrono::seconds(5)));
    ASSERT_TRUE(s_bert.naechster_rahmen(std::chrono::seconds(5)));
    ASSERT_EQ(setzen(bert, "tabelle", "1", "{}").status, 200);
    const std::string art = R"("art":"artefakt_daten","name":"x","sammlung":"tabelle")";
    auto gesehen = [&](test::StromLeser& s, std::chrono::milliseconds bis) {
        const auto ende = std::chrono::steady_clock::now() + bis;
        while (std::chrono::steady_clock::now() < ende)
            if (auto r = s.naechster_rahmen(std::chrono::milliseconds(200));
                r && r->find(art) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(gesehen(s_anna, std::chrono::seconds(5)));
    EXPECT_FALSE(gesehen(s_bert, std::chrono::milliseconds(1500)));
}

TEST_F(ArtefaktDaten, NamenUndGroessen) {
    for (const std::string& s : std::vector<std::string>{"a.b", "", std::string(65, 's'), "a%20b", "%C3%A4"})
        fehler(setzen(bert, s.empty() ? "%20" : s, "d", "{}"), 400, "name_ungueltig",
               "Sammlung oder Kennung ungültig.");
    EXPECT_EQ(setzen(bert, std::string(64, 's'), std::string(128, 'd'), "{}").status, 200);
    fehler(setzen(bert, "s", std::string(129, 'd'), "{}"), 400, "name_ungueltig");
    EXPECT_EQ(setzen(bert, "s", "mit%20blank.%C3%A4", "{}").status, 200);
    // A JSON text of exactly 262144 bytes, then one more.
    const std::string genau = "\"" + std::string(262142, 'a') + "\"";
    EXPECT_EQ(setzen(bert, "s", "gross", genau).status, 200);
    fehler(setzen(bert, "s", "zu", "\"" + std::string(262143, 'a') + "\""), 400, "zu_gross",
           "Höchstens 256 KB je Eintrag.");
    EXPECT_EQ(setzen(bert, "s", "leer", "  " + genau + "  ").status, 200);
}

TEST_F(ArtefaktDaten, ObergrenzenDerEintraege) {
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 999) "
        "INSERT INTO artefakt_daten SELECT 'a1', 'm', i, '1', 'bert', 't' FROM n");
    EXPECT_EQ(setzen(bert, "m", "neu", "1").status, 200);
    fehler(setzen(bert, "m", "noch", "1"), 400, "zu_viele_daten",
           "Du hast auf dieser Seite schon zu viele Einträge angelegt.");
    EXPECT_EQ(setzen(bert, "m", "5", "2").status, 200);
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 8999) "
        "INSERT INTO artefakt_daten SELECT 'a1', 'o', i, '1', 'anna', 't' FROM n");
    EXPECT_EQ(setzen(anna, "o", "neu", "1").status, 200);
    fehler(setzen(anna, "o", "noch", "1"), 400, "zu_viele_daten",
           "Diese Seite hat keinen Platz mehr für neue Einträge.");
    EXPECT_EQ(setzen(anna, "o", "1", "2").status, 200);
}

TEST_F(ArtefaktDaten, FragenUndGrenzen) {
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(setzen(bert, "ki-fragen", "f" + std::to_string(i), R"({"status":"offen"})").status, 200);
    fehler(setzen(bert, "ki-fragen", "f3", R"({"status":"offen"})"), 429, "zu_viele_fragen",
           "Zu viele KI-Fragen in kurzer Zeit. Bitte kurz warten.");
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM artefakt_daten WHERE doc_id='f3'"), 0);
    EXPECT_EQ(setzen(bert, "ki-fragen", "f4", R"({"status":"fertig"})").status, 200);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(setzen(anna, "ki-fragen", "b" + std::to_string(i), R"({"status":"offen"})").status, 200);
    EXPECT_EQ(setzen(anna, "ki-fragen", "b10", R"({"status":"offen"})").status, 429);

    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('artefakt.ki_tagesgrenze', '50000')");
    auto g = json::parse(
        test::anfrage(port, "GET", "/api/v1/artefakte/x/grenzen", {.token = bert, .typ = ""}).koerper);
    EXPECT_EQ(g["rolle"], "mitglied");
    EXPECT_EQ(g["daten"]["du_eintraege"], 4);
    EXPECT_EQ(g["daten"]["du_eintraege_max"], 1000);
    EXPECT_EQ(g["ki"].dump(), R"({"pro_minute":3,"pro_tag":30,"tagesgrenze_tokens":50000})");
    sql("UPDATE einstellungen SET wert=' 50000' WHERE schluessel='artefakt.ki_tagesgrenze'");
    auto b = json::parse(
        test::anfrage(port, "GET", "/api/v1/artefakte/x/grenzen", {.token = anna, .typ = ""}).koerper);
    EXPECT_EQ(b["rolle"], "besitzer");
    EXPECT_TRUE(b["daten"]["du_bytes_max"].is_null());
    EXPECT_EQ(b["ki"].dump(), R"({"pro_minute":10,"pro_tag":null,"tagesgrenze_tokens":200000})");
}

TEST(ArtefaktVersuche, FensterUndStutzen) {
    using namespace std::chrono;
    const auto t = steady_clock::now();
    EXPECT_EQ(artefakte::versuche_zaehlen_zu("nie", seconds(60), t), 0u);
    for (int i = 0; i < 3; ++i)
        artefakte::versuch_merken_zu("k", t + seconds(i));
    EXPECT_EQ(artefakte::versuche_zaehlen_zu("k", seconds(60), t + seconds(60)), 2u);
    // The dropped one is gone for good, also for a longer window.
    EXPECT_EQ(artefakte::versuche_zaehlen_zu("k", seconds(86400), t + seconds(60)), 2u);
    EXPECT_TRUE(artefakte::versuch_erlaubt("e", 3, seconds(60)));
    EXPECT_TRUE(artefakte::versuch_erlaubt("e", 3, seconds(60)));
    EXPECT_TRUE(artefakte::versuch_erlaubt("e", 3, seconds(60)));
    EXPECT_FALSE(artefakte::versuch_erlaubt("e", 3, seconds(60)));
    EXPECT_EQ(artefakte::versuche_zaehlen("e", seconds(60)), 3u);

    const size_t vorher = artefakte::versuche_schluessel();
    for (size_t i = vorher; i < 50000; ++i)
        artefakte::versuch_merken_zu("alt" + std::to_string(i), t - seconds(86400));
    EXPECT_EQ(artefakte::versuche_schluessel(), 50000u);
    EXPECT_EQ(artefakte::versuche_zaehlen_zu("nie", seconds(60), t), 0u);
    EXPECT_EQ(artefakte::versuche_schluessel(), 50000u);
    artefakte::versuch_merken_zu("frisch", t);
    EXPECT_EQ(artefakte::versuche_zaehlen_zu("nie", seconds(60), t), 0u);
    // Left: "k" (its last attempt 2 s after t), "e" (now) and "frisch".
    EXPECT_EQ(artefakte::versuche_schluessel(), 3u);
}

} // namespace

namespace {

class ArtefaktDatenBefehl : public test::DatenbankTest {};

TEST_F(ArtefaktDatenBefehl, ListeUndNamen) {
    {
        auto db = datenbank->sperren();
        test::konto_anlegen(db, {.id = "anna"});
    }
    exec("INSERT INTO artefakte(id, name, titel, konto_id, fassung, erstellt_at, geaendert_at) VALUES "
         "('a1', 'plan-a', 'A', 'anna', 3, 't', 't'), ('a2', 'Plan-b', 'B', 'anna', 0, 't', 't'), "
         "('a3', 'pl', 'C', 'anna', 0, 't', 't');"
         "INSERT INTO artefakt_daten VALUES ('a1', 'b', '1', 'kein json', 'weg', 't2'), "
         "('a1', 'a', '2', '{\"x\":1}', 'anna', 't1')");
    const auto ok = artefakte::daten_json(*datenbank, "plan-a");
    ASSERT_TRUE(std::holds_alternative<json>(ok));
    EXPECT_EQ(std::get<json>(ok).dump(),
              R"({"daten":[{"at":"t1","id":"2","sammlung":"a","von":"anna@x.de","wert":{"x":1}},)"
              R"({"at":"t2","id":"1","sammlung":"b","von":null,"wert":null}],"fassung":3,"name":"plan-a"})");
    EXPECT_EQ(std::get<std::string>(artefakte::daten_json(*datenbank, "fehlt")), "Artefakt nicht gefunden");
    auto db = datenbank->sperren();
    SQLite::Statement s(*db, "SELECT name FROM artefakte ORDER BY name");
    EXPECT_EQ(artefakte::namen_mit_praefix(s, "pl"), (std::vector<std::string>{"pl", "plan-a"}));
}

} // namespace
