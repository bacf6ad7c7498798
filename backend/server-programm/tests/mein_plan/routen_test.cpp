// The dashboard routes, the plan page and the mein-plan command against the real server and the
// real program, on the shared rows dated relative to today.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>

#include "db/db.hpp"
#include "lib/lib.hpp"
#include "mein_plan/mein_plan.hpp"
#include "plan_daten.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

class PlanRouten : public test::ServerTest {
  protected:
    std::string owner, mitglied, quote, programm;

    void SetUp() override {
        {
            SQLite::Database db = db::oeffnen(db_pfad);
            db.exec(plan_test::plan_daten_sql(plan_test::heute_utc()));
            test::konto_anlegen(db, {.id = "q", .email = "q\"<{x@x"});
            owner = test::sitzung_anlegen(db, {.konto = "o"});
            mitglied = test::sitzung_anlegen(db, {.konto = "m"});
            quote = test::sitzung_anlegen(db, {.konto = "q"});
            programm = test::programm_token_anlegen(db, {.konto = "o", .bereich = "/api/v1/artefakte/_os"});
            // A chat title that would end the page's script element if it were embedded as it is.
            db.exec(
                "INSERT INTO chats(id, konto_id, titel, anbieter, modell, erstellt_at, geaendert_at) VALUES "
                "('c9', 'o', '</script><b>x', 'openai', 'm1', 't', 't');"
                "INSERT INTO nachrichten(id, chat_id, rolle, text, ts) VALUES ('u9', 'c9', 'nutzer', 'x', "
                "'t')");
        }
        starten();
    }
    test::HttpAntwort holen(const std::string& ziel, const std::string& cookie,
                            std::vector<std::pair<std::string, std::string>> kopf = {{"x-zelta", "1"}}) {
        return test::anfrage(port, "GET", ziel, {.cookie = cookie, .typ = "", .kopf = std::move(kopf)});
    }
    test::HttpAntwort seite(const std::string& ziel, const std::string& cookie) {
        return test::anfrage(
            port, "GET", ziel,
            {.cookie = cookie, .typ = "", .kopf = {{"Host", "af.zelta.localhost:" + std::to_string(port)}}});
    }
    test::Ergebnis befehl(std::vector<std::string> argumente) {
        argumente.insert(argumente.begin(), "mein-plan");
        return test::befehl(argumente, {{"ZELTA_DB", db_pfad}, {"HOME", ordner.pfad().string()}});
    }
    static const json& projekt(const json& s, const std::string& id) {
        for (const auto& p : s["projekte"])
            if (p["id"] == id)
                return p;
        static const json leer;
        ADD_FAILURE() << "kein Projekt " << id;
        return leer;
    }
};

TEST_F(PlanRouten, StartAnsichtZaehltKinderUndRollenlaeufe) {
    const auto a = holen("/api/v1/artefakte/_os/start?zeitraum=7", owner);
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(a.kopf.at("content-type").find("application/json"), 0u);
    const json s = json::parse(a.koerper);
    const auto jetzt =
        std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    ASSERT_EQ(s["zeitraum"]["tage"].size(), 7u);
    EXPECT_EQ(s["zeitraum"]["tage"].back(), mein_plan::tag_text(mein_plan::berliner_tag(jetzt)));
    EXPECT_EQ(projekt(s, "p1")["zahlen"]["antworten"], 4);
    EXPECT_EQ(projekt(s, "p1")["eigen"]["zahlen"]["antworten"], 3);
    EXPECT_EQ(projekt(s, "p2")["zahlen"]["antworten"], 3);
    EXPECT_EQ(projekt(s, "p2")["zahlen"]["laeufe"]["gesamt"], 1);
    EXPECT_FALSE(projekt(s, "p1").contains("nutzer"));

    const json alle = json::parse(holen("/api/v1/artefakte/_os/start?alle=ja", owner).koerper);
    EXPECT_EQ(alle["sicht"], json({{"art", "alle"}}));
    for (const auto& p : alle["projekte"])
        EXPECT_TRUE(p.contains("nutzer")) << p["id"];
    const json gross = json::parse(holen("/api/v1/artefakte/_os/start?alle=Ja", owner).koerper);
    EXPECT_EQ(gross["sicht"]["art"], "konto") << "nur genau true, ja oder 1";
}

TEST_F(PlanRouten, AbrufSchutzUndSicht) {
    struct Fall {
        std::string ziel;
        test::Aufruf aufruf;
        int status;
        std::string kennung, meldung;
    };
    const std::string start = "/api/v1/artefakte/_os/start";
    const std::vector<Fall> faelle = {
        {start + "?alle=1",
         {.cookie = mitglied, .typ = "", .kopf = {{"x-zelta", "1"}}},
         403,
         "verboten",
         "Dafür fehlt dir das Recht."},
        {start + "?konto=m",
         {.cookie = mitglied, .typ = "", .kopf = {{"x-zelta", "1"}}},
         403,
         "verboten",
         "Dafür fehlt dir das Recht."},
        {start,
         {.cookie = owner, .typ = "", .kopf = {{"x-zelta", "1"}, {"sec-fetch-dest", "document"}}},
         403,
         "abruf_verboten",
         "Board-Daten gibt es nur als Abruf der eigenen Seite."},
        {start,
         {.cookie = owner, .typ = "", .kopf = {{"x-zelta", "1"}, {"sec-fetch-site", "cross-site"}}},
         403,
         "abruf_verboten",
         "Board-Daten gibt es nur als Abruf der eigenen Seite."},
        {start,
         {.cookie = owner,
          .typ = "",
          .kopf = {{"sec-fetch-site", "same-origin"}, {"sec-fetch-dest", "empty"}}},
         403,
         "kopf_fehlt",
         "Anfrage ohne x-zelta-Kopf abgelehnt."},
        {start,
         {.cookie = owner, .typ = "", .kopf = {{"x-zelta", "1"}, {"sec-fetch-site", " Same-Origin "}}},
         200,
         "",
         ""},
        {start, {.token = programm, .typ = ""}, 200, "", ""},
        {start, {.typ = ""}, 401, "nicht_angemeldet", "Bitte anmelden."},
        {"/api/v1/artefakte/_os/zeitreihe?gruppe=nutzer",
         {.cookie = owner, .typ = "", .kopf = {{"x-zelta", "1"}}},
         403,
         "verboten",
         "Dafür fehlt dir das Recht."},
        {"/api/v1/artefakte/_os/laeufe?sort=Tokens",
         {.cookie = owner, .typ = "", .kopf = {{"x-zelta", "1"}}},
         400,
         "sort_ungueltig",
         "Sortierung: start, tokens, dauer oder verschwendet."},
        {"/api/v1/artefakte/_os/lauf/Antwort/a1",
         {.cookie = owner, .typ = "", .kopf = {{"x-zelta", "1"}}},
         404,
         "nicht_gefunden",
         "Nicht gefunden."},
    };
    for (const auto& f : faelle) {
        const auto a = test::anfrage(port, "GET", f.ziel, f.aufruf);
        EXPECT_EQ(a.status, f.status) << f.ziel << " " << a.koerper;
        if (f.kennung.empty())
            continue;
        const json k = json::parse(a.koerper, nullptr, false);
        EXPECT_EQ(k, json({{"fehler", f.kennung}, {"meldung", f.meldung}})) << f.ziel;
    }
    const auto doppelt = holen("/api/v1/artefakte/_os/laeufe?zeitraum=7&zeitraum=30", owner);
    EXPECT_EQ(doppelt.status, 400);
    EXPECT_TRUE(json::parse(doppelt.koerper, nullptr, false).is_discarded())
        << "die Absage des Abfragelesers";
    EXPECT_EQ(holen("/api/v1/artefakte/_os/laeufe?limit=zehn", owner).status, 400);
}

TEST_F(PlanRouten, BefehlGibtDieselbenLaeufeWieHttp) {
    const auto a = holen("/api/v1/artefakte/_os/laeufe?sort=verschwendet&limit=0", owner);
    ASSERT_EQ(a.status, 200) << a.koerper;
    const json http = json::parse(a.koerper);
    ASSERT_EQ(http["laeufe"].size(), 1u);
    EXPECT_EQ(http["laeufe"][0]["id"], "t1");
    EXPECT_EQ(http["laeufe"][0]["verschwendet"], 220);
    EXPECT_EQ(http["gesamt"], 7);

    const auto b = befehl({"OWNER@x", "--teil", "laeufe", "--sort", "verschwendet", "--limit", "0"});
    ASSERT_EQ(b.code, 0) << b.fehler;
    EXPECT_EQ(json::parse(b.aus), http);
    EXPECT_NE(b.aus.find("\n  \"gesamt\": 7"), std::string::npos) << "zwei Blanks je Ebene";

    const auto lauf = befehl({"owner@x", "--lauf", "antwort/a1"});
    ASSERT_EQ(lauf.code, 0) << lauf.fehler;
    EXPECT_EQ(json::parse(lauf.aus),
              json::parse(holen("/api/v1/artefakte/_os/lauf/antwort/a1", owner).koerper));
}

TEST_F(PlanRouten, BefehlFehler) {
    const std::string aufruf = "Aufruf: zelta-server mein-plan <email> [--alle] [--konto <id>] [--zeitraum "
                               "heute|7|30] [--teil start|zeitreihe|laeufe|modelle] [--lauf <art>/<id>]";
    struct Fall {
        std::vector<std::string> argumente;
        std::string fehler;
    };
    const std::vector<Fall> faelle = {
        {{}, aufruf},
        {{"--alle"}, aufruf},
        {{"mitglied@x", "--konto", "m"}, "Dafür fehlt dir das Recht. (403)"},
        {{"mitglied@x", "--alle"}, "Dafür fehlt dir das Recht. (403)"},
        {{"staff@x", "--alle"}, "Dafür fehlt dir das Recht. (403)"},
        {{"-v"}, "Konto -v nicht gefunden"},
        {{"owner@x", "--konto=x"}, "Unbekannter Schalter --konto=x"},
        {{"owner@x", "--limit", "5x"}, "--limit: Zahl"},
        {{"owner@x", "--zeitraum"}, "--zeitraum: Wert fehlt"},
        {{"owner@x", "--teil", "Start"}, "--teil Start: start, zeitreihe, laeufe, modelle oder lauf"},
        {{"owner@x", "--teil", "lauf"}, "--lauf <art>/<id> (art: arbeitsstil oder antwort)"},
        {{"owner@x", "--zeitraum", "14"}, "Zeitraum: heute, 7 oder 30. (400)"},
    };
    for (const auto& f : faelle) {
        const auto e = befehl(f.argumente);
        EXPECT_EQ(e.code, 1) << f.fehler;
        EXPECT_EQ(e.fehler, f.fehler + "\n");
        EXPECT_EQ(e.aus, "");
    }
    const json eigen = json::parse(befehl({"mitglied@x", "--teil", "modelle"}).aus);
    ASSERT_EQ(eigen["modelle"].size(), 1u);
    EXPECT_EQ(eigen["modelle"][0]["tokens"], 1100);
    const json zwei = json::parse(befehl({"owner@x", "--konto", "m", "--alle", "--teil", "modelle"}).aus);
    EXPECT_EQ(zwei, eigen) << "konto vor alle";

    const std::string fehlt = (ordner.pfad() / "nicht-da.db").string();
    const auto e =
        test::befehl({"mein-plan", "owner@x"}, {{"ZELTA_DB", fehlt}, {"HOME", ordner.pfad().string()}});
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.fehler.rfind("Datenbank " + fehlt + ": ", 0), 0u) << e.fehler;
    EXPECT_FALSE(fs::exists(fehlt));
}

TEST_F(PlanRouten, PlanSeite) {
    auto verboten = seite("/_mein-plan/?alle=1", quote);
    EXPECT_EQ(verboten.status, 403);
    EXPECT_EQ(verboten.kopf["x-frame-options"], "SAMEORIGIN");
    EXPECT_EQ(verboten.kopf["x-content-type-options"], "nosniff");
    EXPECT_EQ(verboten.kopf["content-type"], "text/html; charset=utf-8");
    EXPECT_NE(verboten.koerper.find("<span data-email>q&quot;&lt;&#123;x@x</span>"), std::string::npos);
    std::smatch treffer;
    ASSERT_TRUE(
        std::regex_search(verboten.koerper, treffer, std::regex("window\\.MP = \\{ daten: (.*), t: \\{")));
    const json daten = json::parse(treffer[1].str());
    EXPECT_EQ(daten["fehler"]["status"], 403);
    EXPECT_EQ(daten["fehler"]["kennung"], "verboten");
    EXPECT_EQ(daten["ich"], json({{"email", "q\"<{x@x"}, {"owner", false}}));
    EXPECT_EQ(treffer[1].str().find('<'), std::string::npos);

    auto eigen = seite("/_mein-plan/?zeitraum=30&zeitraum=heute", owner);
    ASSERT_EQ(eigen.status, 200) << eigen.koerper;
    ASSERT_TRUE(
        std::regex_search(eigen.koerper, treffer, std::regex("window\\.MP = \\{ daten: (.*), t: \\{")));
    const json start = json::parse(treffer[1].str());
    EXPECT_EQ(start["zeitraum"]["art"], "heute") << "der letzte Wert zählt";
    EXPECT_EQ(start["ohne_projekt"]["chats"][0]["titel"], "</script><b>x");
    EXPECT_NE(treffer[1].str().find("\\u003c/script>"), std::string::npos);
    EXPECT_NE(eigen.koerper.find("<script src=\"/_zelta/mein-plan.js\"></script>"), std::string::npos);

    auto skript = seite("/_zelta/mein-plan.js", owner);
    EXPECT_EQ(skript.status, 200);
    EXPECT_EQ(skript.kopf["content-type"], "text/javascript; charset=utf-8");
}

TEST_F(PlanRouten, PlanSeiteInChromium) {
    std::string ausgabe;
    lib::ProzessAuftrag auftrag;
    auftrag.programm = "node";
    auftrag.argumente = {ZELTA_MEIN_PLAN_TESTS "/plan_seite.mjs", std::to_string(port), owner,
                         ZELTA_WEB_TESTS};
    auftrag.umgebung = lib::umgebung_uebernehmen({"PATH", "HOME", "LANG", "TMPDIR", "ZELTA_CHROMIUM"});
    auftrag.zeitlimit = std::chrono::seconds(120);
    const auto e = lib::prozess_ausfuehren(auftrag,
                                           [&ausgabe](std::string_view zeile) {
                                               ausgabe = zeile;
                                               return true;
                                           },
                                           {});
    ASSERT_EQ(e.exit_code, 0) << e.fehler << e.fehlerausgabe;
    const json aus = json::parse(ausgabe);
    EXPECT_EQ(aus["fehler"], json::array()) << "Skriptfehler der Seite";
    EXPECT_EQ(aus["kacheln"], 4);
    EXPECT_EQ(aus["projekte"], json::array({"p1", "p2"})) << "das Unterprojekt steht in seinem Elternteil";
    EXPECT_EQ(aus["jetzt"], 1);
    EXPECT_EQ(aus["g1_tage"], aus["zr_tage"]);
    EXPECT_EQ(aus["g1_tage"].size(), 7u);
    EXPECT_EQ(aus["g1_reihen"], aus["zr_reihen"]);
    EXPECT_EQ(aus["g1_reihen"].size(), 4u) << "Alpha, Alpha Kind, Beta, ohne Projekt";
    EXPECT_EQ(aus["ohne_chat"], "</script><b>x") << "Daten nur als Text";
    EXPECT_EQ(aus["adresse"], "/_mein-plan/?zeitraum=30");
    EXPECT_EQ(aus["neu_geladen"], true);
}

} // namespace
