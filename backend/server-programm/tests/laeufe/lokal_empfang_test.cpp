// The receipt of local runs against the real server over loopback: uploads of a paired device are
// stored and mirrored as hidden chats in one transaction, refusals leave nothing behind.
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;

// A round in the upload form as the collector sends it.
json runde(const std::string& id, int64_t aus = 40) {
    return {{"id", id},
            {"lauf", "u-1"},
            {"start", "2026-12-16T15:23:30.000Z"},
            {"ende", "2026-12-16T15:23:37.123Z"},
            {"dauer_ms", 7123},
            {"spanne_ms", 7123},
            {"modell", "modell-a"},
            {"ein", 1200},
            {"cache", 1000},
            {"cache_neu", 100},
            {"aus", aus},
            {"werkzeuge", 1},
            {"ergebnis", "werkzeug"},
            {"projekt", "Webshop"}};
}

json sitzung(const std::string& id, json runden, json laeufe = json::array()) {
    return {{"sitzung", id}, {"agent", ""}, {"titel", ""}, {"laeufe", laeufe}, {"runden", runden}};
}

class LokalEmpfang : public test::ServerTest {
  protected:
    std::string token, browser;

    void SetUp() override {
        {
            SQLite::Database db = db::oeffnen(db_pfad);
            test::konto_anlegen(db, {.id = "a", .anzeigename = "A"});
            db.exec("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES "
                    "('p1','a','webshop','/w','t')");
            token = test::programm_token_anlegen(
                db, {.konto = "a", .id = "t1", .name = "Heimnetz Werkbank", .bereich = "/api/v1/heimnetz/"});
            browser = test::sitzung_anlegen(db, {.konto = "a"});
        }
        grund_umgebung = {{"ZELTA_ART", "lokal"}, {"ZELTA_CLOUD", "aus"}};
        starten();
    }
    void TearDown() override { server.reset(); }

    test::HttpAntwort senden(const std::string& koerper, const std::string& mit = "",
                             const std::string& typ = "application/json") {
        return test::anfrage(port, "POST", "/api/v1/heimnetz/lokal-laeufe",
                             {.token = mit.empty() ? token : mit, .koerper = koerper, .typ = typ});
    }
    json senden_ok(const json& koerper) {
        const auto a = senden(koerper.dump());
        EXPECT_EQ(a.status, 200) << a.koerper;
        return json::parse(a.koerper, nullptr, false);
    }
    int64_t gespeichert() {
        return zahl("SELECT (SELECT COUNT(*) FROM lokal_sitzungen) + (SELECT COUNT(*) FROM lokal_laeufe) + "
                    "(SELECT COUNT(*) FROM lokal_runden) + (SELECT COUNT(*) FROM chats WHERE agent_id LIKE "
                    "'lokal:%')");
    }
};

TEST_F(LokalEmpfang, SitzungWirdVerborgenerChatUndWiederholungZaehltAlsErsetzt) {
    // Two lines of one message id (5, then 40 output tokens) became one round with the larger count.
    const json koerper = {{"sitzungen",
                           {sitzung("1a2b3c4d5e6f", {runde("msg_01")},
                                    {{{"lauf", "u-1"}, {"zustand", "fertig"}, {"fehler", ""}}})}}};
    EXPECT_EQ(senden_ok(koerper),
              (json{{"ok", true}, {"neu", 1}, {"ersetzt", 0}, {"uebergangen", 0}, {"sitzungen", 1}}));

    const std::string chat = wert("SELECT id FROM chats WHERE agent_id LIKE 'lokal:%'");
    EXPECT_TRUE(std::regex_match(chat, std::regex("lokal-[0-9a-f]{24}"))) << chat;
    EXPECT_EQ(
        wert("SELECT titel || '|' || agent_id || '|' || modell || '|' || projekt_id FROM chats WHERE id='" +
             chat + "'"),
        "lokal \u00b7 Werkbank \u00b7 Sitzung 1a2b3c4d|lokal:Werkbank|modell-a|p1");
    EXPECT_EQ(json::parse(wert("SELECT lauf FROM chats WHERE id='" + chat + "'")),
              (json{{"agent", ""}, {"geraet", "Werkbank"}, {"lokal", true}, {"sitzung", "1a2b3c4d5e6f"}}));
    EXPECT_EQ(wert("SELECT tokens_aus || '|' || tokens_ein || '|' || zustand || '|' || ort FROM nachrichten "
                   "WHERE chat_id='" +
                   chat + "'"),
              "40|1200|fertig|lokal \u00b7 Werkbank");
    EXPECT_EQ(
        wert("SELECT werkzeuge || '|' || ergebnis || '|' || tokens_aus FROM modell_runden WHERE chat_id='" +
             chat + "'"),
        "1|werkzeug|40");
    const std::string eingang = wert("SELECT eingang_at FROM lokal_runden");
    EXPECT_TRUE(std::regex_match(eingang, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << eingang;

    // The same upload again changes nothing but the counts.
    EXPECT_EQ(senden_ok(koerper),
              (json{{"ok", true}, {"neu", 0}, {"ersetzt", 1}, {"uebergangen", 0}, {"sitzungen", 1}}));
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM chats WHERE agent_id LIKE 'lokal:%'"), 1);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM nachrichten WHERE chat_id='" + chat + "'"), 1);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM modell_runden WHERE chat_id='" + chat + "'"), 1);
    EXPECT_EQ(wert("SELECT eingang_at FROM lokal_runden"), eingang);
}

TEST_F(LokalEmpfang, AbgelehnteSendungenSpeichernNichts) {
    json zu_viel = {{"sitzungen", {sitzung("s1", json::array()), sitzung("s2", json::array())}}};
    for (int i = 0; i < 5001; ++i)
        zu_viel["sitzungen"][i % 2]["runden"].push_back(i == 0 ? runde("r0") : json::object());
    json zweite_leer = {{"sitzungen", {sitzung("s1", {runde("r1")}), sitzung("   ", {runde("r2")})}}};
    struct Fall {
        std::string name, koerper, mit, typ;
        int status;
        std::string fehler, meldung;
    };
    const std::vector<Fall> faelle = {
        {"5001 Runden", zu_viel.dump(), "", "application/json", 400, "lokal_zu_viel",
         "Zu viele Runden in einer Sendung."},
        {"ohne sitzungen", R"({"runden":[]})", "", "application/json", 400, "lokal_form",
         "Feld sitzungen fehlt."},
        {"sitzungen als Objekt", R"({"sitzungen":{}})", "", "application/json", 400, "lokal_form",
         "Feld sitzungen fehlt."},
        {"Liste statt Objekt", R"([1])", "", "application/json", 400, "lokal_form", "Feld sitzungen fehlt."},
        {"zweite Sitzung leer", zweite_leer.dump(), "", "application/json", 400, "lokal_form",
         "Sitzung fehlt."},
        {"Element kein Objekt", R"({"sitzungen":[7]})", "", "application/json", 400, "lokal_form",
         "Sitzung fehlt."},
        {"Browser-Sitzung", zweite_leer.dump(), browser, "application/json", 403, "nur_geraet",
         "Lokale Läufe liefert nur ein Gerät mit seinem Geräte-Token ein."},
        {"kein JSON", R"({"sitzungen":[)", "", "application/json", 400, "", ""},
        {"falscher Typ", zweite_leer.dump(), "", "text/plain", 415, "", ""},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        const auto a = senden(f.koerper, f.mit, f.typ);
        if (f.fehler.empty()) {
            EXPECT_GE(a.status, 400) << a.koerper;
            EXPECT_LT(a.status, 500) << a.koerper;
        } else {
            EXPECT_EQ(a.status, f.status) << a.koerper;
            EXPECT_EQ(json::parse(a.koerper, nullptr, false),
                      (json{{"fehler", f.fehler}, {"meldung", f.meldung}}));
        }
        EXPECT_EQ(gespeichert(), 0);
    }
}

TEST_F(LokalEmpfang, GenauFuenftausendRundenWerdenGespeichert) {
    // Every text at its longest: a full batch the collector may send, larger than 2 MiB.
    json runden = json::array();
    for (int i = 0; i < 5000; ++i) {
        json r = runde(fmt::format("{:m>100}", i));
        r["lauf"] = r["modell"] = r["projekt"] = std::string(80, 'x');
        runden.push_back(std::move(r));
    }
    const std::string koerper = json{{"sitzungen", {sitzung("s1", runden)}}}.dump();
    ASSERT_GT(koerper.size(), 2u * 1024 * 1024);
    const auto a = senden(koerper);
    ASSERT_EQ(a.status, 200) << a.koerper;
    const json antwort = json::parse(a.koerper);
    EXPECT_EQ(antwort["neu"], 5000);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM lokal_runden"), 5000);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM modell_runden"), 5000);
}

TEST_F(LokalEmpfang, FelderWerdenBegrenztUndMangelhaftesUebergangen) {
    senden_ok({{"sitzungen", {sitzung("andere", {runde("fremd", 9)})}}});

    json doppelt = runde("doppelt", 10);
    json doppelt_spaeter = runde("doppelt", 20);
    json ende_falsch = runde("ende_falsch");
    ende_falsch["ende"] = "gestern";
    json zahlen = runde("zahlen");
    zahlen["ein"] = -5;
    zahlen["cache"] = 1.5;
    zahlen["aus"] = "7";
    zahlen["werkzeuge"] = 18446744073709551615ull;
    zahlen["ergebnis"] = "Werkzeug";
    zahlen["projekt"] = nullptr;
    json ohne_lauf = runde("ohne_lauf");
    ohne_lauf.erase("lauf");
    json kurzer_start = runde("kurzer_start");
    kurzer_start["start"] = "2025-03-01";
    json lang = runde("lang");
    lang["modell"] = "  " + std::string(100, 'm') + "  ";
    json s =
        sitzung("  1a2b3c4d5e6f  ",
                {doppelt, runde("  "), ohne_lauf, kurzer_start, ende_falsch, zahlen, doppelt_spaeter,
                 runde("fremd", 99), lang},
                {{{"lauf", "u-1"}, {"zustand", "laeuft"}, {"fehler", "irgendwas"}},
                 {{"lauf", "u-2"}, {"zustand", "abgebrochen"}, {"fehler", "Vom Nutzer gestoppt (lokal)"}},
                 {{"lauf", ""}, {"zustand", "fehler"}}});
    s["titel"] = std::string(130, 't');
    EXPECT_EQ(senden_ok({{"sitzungen", {s}}}),
              (json{{"ok", true}, {"neu", 4}, {"ersetzt", 1}, {"uebergangen", 1}, {"sitzungen", 1}}));

    EXPECT_EQ(wert("SELECT group_concat(msg_id, ' ') FROM (SELECT msg_id FROM lokal_runden WHERE "
                   "sitzung='1a2b3c4d5e6f' ORDER BY msg_id)"),
              "doppelt ende_falsch lang zahlen");
    EXPECT_EQ(wert("SELECT tokens_aus FROM lokal_runden WHERE msg_id='doppelt'"), "20");
    EXPECT_EQ(wert("SELECT sitzung || '|' || tokens_aus FROM lokal_runden WHERE msg_id='fremd'"), "andere|9");
    EXPECT_EQ(wert("SELECT ende_at FROM lokal_runden WHERE msg_id='ende_falsch'"),
              "2026-12-16T15:23:30.000Z");
    EXPECT_EQ(
        wert("SELECT tokens_ein || '|' || tokens_cache || '|' || tokens_aus || '|' || werkzeuge || '|' || "
             "ergebnis || '|' || (projekt IS NULL) FROM lokal_runden WHERE msg_id='zahlen'"),
        "0|0|0|0|text|1");
    EXPECT_EQ(wert("SELECT modell FROM lokal_runden WHERE msg_id='lang'"), std::string(80, 'm'));
    EXPECT_EQ(wert("SELECT length(titel) FROM lokal_sitzungen WHERE sitzung='1a2b3c4d5e6f'"), "120");
    EXPECT_EQ(wert("SELECT group_concat(lauf || ':' || zustand || ':' || COALESCE(fehler, 'NULL'), ' ') FROM "
                   "(SELECT * FROM lokal_laeufe WHERE sitzung='1a2b3c4d5e6f' ORDER BY lauf)"),
              "u-1:fertig:NULL u-2:abgebrochen:Vom Nutzer gestoppt (lokal)");
}

TEST_F(LokalEmpfang, GeraetenameAusDemTokennamen) {
    struct Fall {
        std::string name, geraet;
    };
    const std::vector<Fall> faelle = {{"Heimnetz Werkbank", "Werkbank"},
                                      {"Heimnetz ", "PC"},
                                      {"   ", "PC"},
                                      {"Heimnetz", "Heimnetz"},
                                      {"Heimnetz  Laptop  ", "Laptop"}};
    int nr = 0;
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        const std::string id = "g" + std::to_string(++nr);
        std::string mit;
        {
            SQLite::Database db = db::oeffnen(db_pfad);
            mit = test::programm_token_anlegen(
                db, {.konto = "a", .id = id, .name = f.name, .bereich = "/api/v1/heimnetz/"});
        }
        const auto a = senden(json{{"sitzungen", {sitzung(id, {runde("r-" + id)})}}}.dump(), mit);
        ASSERT_EQ(a.status, 200) << a.koerper;
        EXPECT_EQ(wert("SELECT geraet FROM lokal_sitzungen WHERE sitzung='" + id + "'"), f.geraet);
        EXPECT_EQ(wert("SELECT agent_id FROM chats WHERE json_extract(lauf, '$.sitzung')='" + id + "'"),
                  "lokal:" + f.geraet);
    }
}

} // namespace
