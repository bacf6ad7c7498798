// Computer-use runs against the real server on loopback in the local deployment, on a real X server
// of two monitors, with a scripted fake model provider: start, approval, the steps, the pause, stop
// and the refusals.
#include <gtest/gtest.h>

#include <regex>

#include "bedienen/bedienen.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "fake_anbieter.hpp"
#include "fake_app.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"
#include "x_hilfen.hpp"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

class Bedienen : public test::ServerTest {
  protected:
    geraet_test::Anzeige anzeige{"3840x1080"};
    test::FakeAnbieter fake;
    std::string token, token_b;

    void SetUp() override {
        ASSERT_TRUE(geraet_test::zwei_monitore_setzen());
        {
            SQLite::Database db = db::oeffnen(db_pfad);
            test::konto_anlegen(db, {.id = "a"});
            test::konto_anlegen(db, {.id = "b"});
            token = test::sitzung_anlegen(db, {.konto = "a"});
            token_b = test::sitzung_anlegen(db, {.konto = "b"});
            db::einstellung_setzen(db, "modell.basis.lokal", fake.basis() + "/v1/");
        }
        grund_umgebung = {{"ZELTA_ART", "lokal"},
                          {"ZELTA_CLOUD", "aus"},
                          {"ZELTA_ARBEIT", ordner / "arbeit"},
                          {"DISPLAY", anzeige.name()}};
        starten();
    }
    void TearDown() override { fake.freigeben(); }

    test::HttpAntwort rufen(const std::string& methode, const std::string& ziel,
                            const json& koerper = nullptr, const std::string& t = "") {
        return test::anfrage(
            port, methode, ziel,
            {.token = t.empty() ? token : t, .koerper = koerper.is_null() ? "" : koerper.dump()});
    }
    json starten_mit(json koerper) {
        koerper["anbieter"] = "lokal";
        if (!koerper.contains("modell"))
            koerper["modell"] = "m";
        const auto r = rufen("POST", "/api/v1/bedienen", koerper);
        EXPECT_EQ(r.status, 201) << r.koerper;
        return json::parse(r.koerper, nullptr, false);
    }
    json lauf(const std::string& id) { return json::parse(rufen("GET", "/api/v1/bedienen/" + id).koerper); }
    json warten_auf(const std::string& id, const std::string& zustand) {
        json l;
        EXPECT_TRUE(geraet_test::warten_bis(
            [&] {
                l = lauf(id);
                return l["zustand"] == zustand;
            },
            20s))
            << l;
        return l;
    }
    // The user text of every request to the fake provider for the model, in order.
    std::vector<std::string> nutzertexte(const std::string& modell) {
        std::vector<std::string> aus;
        for (const auto& a : fake.anfragen()) {
            const json k = json::parse(a.koerper, nullptr, false);
            if (!k.is_object() || k.value("model", "") != modell)
                continue;
            std::string text;
            const json& inhalt = k["messages"].back()["content"];
            if (inhalt.is_string())
                text = inhalt.get<std::string>();
            else
                for (const auto& teil : inhalt)
                    if (teil.value("type", "") == "text")
                        text += teil.value("text", "");
            aus.push_back(text);
        }
        return aus;
    }
};

std::string zeiger() {
    geraet_test::Kind k({"xdotool", "getmouselocation"});
    k.warten_auf_ende();
    return k.ausgabe().substr(0, k.ausgabe().find(" screen"));
}

TEST_F(Bedienen, lauf_auf_dem_zweiten_monitor_bis_fertig) {
    fake.antworten_fuer("m",
                        {test::text_strom("Ich klicke: {\"aktion\":\"klicken\",\"x\":100,\"y\":50} ok", 5, 5),
                         test::text_strom("{\"aktion\":\"tippen\",\"text\":\"hallo\"}", 5, 5),
                         test::text_strom("{\"aktion\":\"fertig\",\"text\":\"Erledigt\"}", 5, 5)});
    const json start =
        starten_mit({{"auftrag", "  Editor öffnen "}, {"monitor", "display2"}, {"grenze", 250}});
    const std::string id = start.value("id", "");
    ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << start;
    EXPECT_EQ(start["zustand"], "wartet_freigabe");
    const json wartend = lauf(id);
    EXPECT_EQ(wartend["auftrag"], "Editor öffnen");
    EXPECT_EQ(wartend["grenze"], 100);
    EXPECT_EQ(wartend["bereich"], json::parse("[1920,0,1920,1080]"));

    // Another account sees nothing of it and cannot answer its question.
    EXPECT_EQ(rufen("GET", "/api/v1/bedienen/" + id, nullptr, token_b).status, 404);
    EXPECT_EQ(rufen("POST", "/api/v1/bedienen/" + id + "/freigabe", {{"erlauben", true}}, token_b).status,
              404);

    const auto frei = rufen("POST", "/api/v1/bedienen/" + id + "/freigabe", {{"erlauben", true}});
    EXPECT_EQ(frei.status, 200);
    EXPECT_EQ(frei.koerper, R"({"ok":true})");
    const auto nochmal = rufen("POST", "/api/v1/bedienen/" + id + "/freigabe", {{"erlauben", true}});
    EXPECT_EQ(nochmal.status, 409);
    EXPECT_EQ(json::parse(nochmal.koerper)["fehler"], "freigabe_vorbei");

    const json fertig = warten_auf(id, "fertig");
    EXPECT_EQ(fertig["ergebnis"], "Erledigt");
    // The photo of the second monitor maps its pixel 100,50 to the screen's 2020,50.
    EXPECT_EQ(zeiger(), "x:2020 y:50");
    ASSERT_EQ(fertig["schritte"].size(), 3u) << fertig;
    EXPECT_EQ(fertig["schritte"][0]["aktion"], json::parse(R"({"aktion":"klicken","x":100,"y":50})"));
    EXPECT_EQ(fertig["schritte"][0]["bild"], true);
    EXPECT_EQ(fertig["schritte"][1]["text"], "Nichts getippt: erst fenster_fokus mit der id des Fensters.");
    EXPECT_EQ(fertig["schritte"][2]["text"], "Erledigt");

    const auto texte = nutzertexte("m");
    ASSERT_EQ(texte.size(), 3u);
    EXPECT_EQ(texte[0],
              "Auftrag: Editor öffnen\n\nBisherige Schritte:\n(noch keine)\n\nSchritt 1 von höchstens 100. "
              "Nächste Aktion als JSON:");
    EXPECT_NE(
        texte[2].find("2. {\"aktion\":\"tippen\",\"freigabe\":[1920,0,1920,1080],\"text\":\"hallo\"} -> "
                      "FEHLER: Nichts getippt: erst fenster_fokus mit der id des Fensters."),
        std::string::npos)
        << texte[2];
    EXPECT_TRUE(texte[2].ends_with("Schritt 3 von höchstens 100. Nächste Aktion als JSON:")) << texte[2];
    // The photo goes with every call.
    const json erste = json::parse(fake.anfragen().front().koerper);
    EXPECT_NE(erste.dump().find("data:image/png;base64,iVBORw0KGgo"), std::string::npos);

    const auto bild = rufen("GET", "/api/v1/bedienen/" + id + "/bild/+1");
    EXPECT_EQ(bild.status, 200);
    EXPECT_EQ(bild.kopf.at("content-type"), "image/png");
    EXPECT_EQ(bild.koerper.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(rufen("GET", "/api/v1/bedienen/" + id + "/bild/9").status, 404);
    EXPECT_EQ(rufen("GET", "/api/v1/bedienen/" + id + "/bild/x").status, 400);
    EXPECT_EQ(rufen("GET", "/api/v1/bedienen/" + id + "/bild/1", nullptr, token_b).status, 404);

    const json liste = json::parse(rufen("GET", "/api/v1/bedienen").koerper);
    EXPECT_EQ(liste["ort"], "geraet");
    EXPECT_EQ(liste["geraet"], nullptr);
    ASSERT_EQ(liste["laeufe"].size(), 1u);
    EXPECT_EQ(liste["laeufe"][0]["id"], id);
    EXPECT_EQ(json::parse(rufen("GET", "/api/v1/bedienen", nullptr, token_b).koerper)["laeufe"],
              json::array());
    // An ended run is not stopped again.
    EXPECT_EQ(rufen("POST", "/api/v1/bedienen/" + id + "/stopp").koerper, R"({"gestoppt":false,"ok":true})");
}

TEST_F(Bedienen, pause_weiter_ablehnung_und_stopp) {
    fake.antworten_fuer("p",
                        {test::text_strom(R"({"aktion":"pause_nutzer","grund":"Anmeldung nötig"})", 5, 5),
                         test::text_strom(R"({"aktion":"fertig"})", 5, 5)});
    const std::string p = starten_mit({{"auftrag", "Anmelden"}, {"modell", "p"}})["id"];
    EXPECT_EQ(lauf(p)["bereich"], json::parse("[0,0,1920,1080]")); // the main monitor
    EXPECT_EQ(json::parse(rufen("POST", "/api/v1/bedienen/" + p + "/weiter").koerper)["fehler"],
              "nicht_pausiert");
    rufen("POST", "/api/v1/bedienen/" + p + "/freigabe", {{"erlauben", true}});
    const json pausiert = warten_auf(p, "pausiert");
    EXPECT_EQ(pausiert["ergebnis"], "Anmeldung nötig – bitte selbst eingeben, dann Weiter.");
    EXPECT_EQ(rufen("POST", "/api/v1/bedienen/" + p + "/weiter").koerper, R"({"ok":true})");
    const json fertig = warten_auf(p, "fertig");
    EXPECT_EQ(fertig["ergebnis"], "fertig");
    EXPECT_EQ(fertig["schritte"][0]["text"], "Pause: Anmeldung nötig");
    EXPECT_NE(nutzertexte("p").back().find("1. pause_nutzer -> Nutzer hat weitergemacht"), std::string::npos);

    // Refused: the run ends without a model call.
    const std::string nein = starten_mit({{"auftrag", "Nein"}, {"modell", "n"}})["id"];
    rufen("POST", "/api/v1/bedienen/" + nein + "/freigabe", {{"erlauben", false}});
    EXPECT_EQ(warten_auf(nein, "abgelehnt")["ergebnis"], "Nicht freigegeben.");
    EXPECT_TRUE(nutzertexte("n").empty());

    // Stopped while it waits for approval: the question is gone.
    const std::string s = starten_mit({{"auftrag", "Stopp"}, {"bereich", {10, 20, 0, 0}}})["id"];
    EXPECT_EQ(lauf(s)["bereich"], json::parse("[10,20,1,1]"));
    EXPECT_EQ(rufen("POST", "/api/v1/bedienen/" + s + "/stopp", nullptr, token_b).status, 404);
    EXPECT_EQ(rufen("POST", "/api/v1/bedienen/" + s + "/stopp").koerper, R"({"gestoppt":true,"ok":true})");
    const json gestoppt = lauf(s);
    EXPECT_EQ(gestoppt["zustand"], "gestoppt");
    EXPECT_EQ(gestoppt["ergebnis"], "Not-Aus durch dich.");
    EXPECT_EQ(rufen("POST", "/api/v1/bedienen/" + s + "/freigabe", {{"erlauben", true}}).status, 409);
}

TEST_F(Bedienen, start_verweigert) {
    const std::tuple<json, int, std::string, std::string> faelle[] = {
        {{{"auftrag", "   "}}, 400, "auftrag_fehlt", "Bitte einen Auftrag eingeben."},
        {{{"auftrag", "x"}, {"monitor", 5}}, 400, "monitor_unbekannt", "Monitor 5 gibt es nicht."},
        {{{"auftrag", "x"}, {"bereich", {5000, 0, 10, 10}}},
         400,
         "bereich_ausserhalb",
         "Der Bereich liegt auf keinem bekannten Monitor."},
    };
    for (const auto& [koerper, status, fehler, meldung] : faelle) {
        json k = koerper;
        k["anbieter"] = "lokal";
        k["modell"] = "m";
        const auto r = rufen("POST", "/api/v1/bedienen", k);
        EXPECT_EQ(r.status, status) << koerper;
        EXPECT_EQ(r.koerper, json({{"fehler", fehler}, {"meldung", meldung}}).dump()) << koerper;
    }
    // The start record itself: required texts, whole numbers.
    const json kaputt[] = {
        {{"auftrag", "x"}, {"anbieter", "lokal"}},
        {{"auftrag", "x"}, {"anbieter", "lokal"}, {"modell", "m"}, {"grenze", 2.5}},
        {{"auftrag", "x"}, {"anbieter", "lokal"}, {"modell", "m"}, {"bereich", {1, 2.5, 3}}},
        {{"auftrag", "x"}, {"anbieter", "lokal"}, {"modell", "m"}, {"programm_erlaubt", "ja"}},
    };
    for (const auto& k : kaputt)
        EXPECT_EQ(rufen("POST", "/api/v1/bedienen", k).status, 422) << k;
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM bedien_laeufe"), 0);
    const auto ohne_grenze = rufen("POST", "/api/v1/bedienen",
                                   {{"auftrag", "x"},
                                    {"anbieter", "lokal"},
                                    {"modell", "m"},
                                    {"grenze", nullptr},
                                    {"monitor", "1"},
                                    {"bereich", {1, 2, 3}}});
    ASSERT_EQ(ohne_grenze.status, 201) << ohne_grenze.koerper;
    const json l = lauf(json::parse(ohne_grenze.koerper)["id"]);
    EXPECT_EQ(l["grenze"], 25);
    // Three numbers are no area: the monitor choice holds, the text 1 is the second monitor.
    EXPECT_EQ(l["bereich"], json::parse("[1920,0,1920,1080]"));
    rufen("POST", std::string("/api/v1/bedienen/") + l["id"].get<std::string>() + "/stopp");

    sql("UPDATE konten SET not_aus=1 WHERE id='a'");
    const auto aus =
        rufen("POST", "/api/v1/bedienen", {{"auftrag", "x"}, {"anbieter", "lokal"}, {"modell", "m"}});
    EXPECT_EQ(aus.status, 423);
    EXPECT_EQ(json::parse(aus.koerper)["fehler"], "not_aus");
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM bedien_laeufe"), 1);

    // Away from the PC the run needs the account's desktop app.
    starten({{"ZELTA_ART", "cloud"}});
    const auto ohne = rufen("POST", "/api/v1/bedienen",
                            {{"auftrag", "x"}, {"anbieter", "lokal"}, {"modell", "m"}}, token_b);
    EXPECT_EQ(ohne.status, 409);
    EXPECT_EQ(json::parse(ohne.koerper)["fehler"], "kein_geraet");
    EXPECT_EQ(json::parse(rufen("GET", "/api/v1/bedienen", nullptr, token_b).koerper),
              json::parse(R"({"geraet":null,"laeufe":[],"ort":"server"})"));
}

TEST(BedienenAktion, nur_ein_objekt_mit_aktion) {
    const std::pair<const char*, json> faelle[] = {
        {"vorher {\"aktion\":\"warten\",\"ms\":5} nachher", json::parse(R"({"aktion":"warten","ms":5})")},
        {"} dann {", nullptr},
        {"keine Klammern", nullptr},
        {"{\"aktion\":5}", nullptr},
        {"{\"aktion\":\"a\"", nullptr},
    };
    for (const auto& [text, erwartet] : faelle) {
        const auto a = bedienen::aktion_lesen(text);
        EXPECT_EQ(a.value_or(nullptr), erwartet) << text;
    }
}

} // namespace

namespace {

// Away from the PC: the account's desktop app takes the photos and the actions over the bridge.
class BedienenUeberApp : public test::ServerTest {
  protected:
    test::FakeAnbieter fake;
    std::string token;
    std::unique_ptr<test::FakeApp> app;

    void SetUp() override {
        std::string app_token;
        {
            SQLite::Database db = db::oeffnen(db_pfad);
            test::konto_anlegen(db, {.id = "a"});
            token = test::sitzung_anlegen(db, {.konto = "a"});
            app_token = test::programm_token_anlegen(db, {.konto = "a"});
        }
        grund_umgebung = {{"ZELTA_ART", "cloud"}, {"ZELTA_ARBEIT", ordner / "arbeit"}};
        starten();
        // The account's own provider subscription, sealed with the key the server made at its start.
        const auto schluessel = ereignisse::schluessel_laden(db_pfad + ".schluessel");
        sql("INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, zugang, erstellt_at, geaendert_at) "
            "VALUES "
            "('k', 'a', 'openai', 'api', 'Eigen', '" +
            geheim::versiegeln(schluessel, "sk-test") + "', 't', 't')");
        sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('modell.basis.openai', '" + fake.basis() +
            "/v1/')");
        app = std::make_unique<test::FakeApp>(
            port, app_token,
            json{{"typ", "hallo"},
                 {"geraet_id", "pc-1"},
                 {"pc", "Buero PC"},
                 {"plattform", "linux"},
                 {"version", "1.0"}},
            [](const json& b) -> std::optional<json> {
                if (b.value("typ", "") == "bedienen.foto")
                    return test::FakeApp::erfolg(
                        b, {{"png", "iVBORw0KGgo="}, {"bereich", {1920, 0, 1920, 1080}}});
                if (b.value("typ", "") == "bedienen.aktion")
                    return test::FakeApp::erfolg(b, {{"text", "erledigt"}});
                return std::nullopt;
            });
        app->senden(
            {{"typ", "monitore"},
             {"liste", json::parse(R"([{"nr":0,"name":"DISPLAY1","bereich":[0,0,1920,1080],"haupt":true},
                                              {"nr":1,"name":"DISPLAY2","bereich":[1920,0,1920,1080]}])")}});
        ASSERT_TRUE(geraet_test::warten_bis(
            [&] { return json::parse(rufen("GET", "/api/v1/bedienen").koerper)["geraet"] == "Buero PC"; }));
    }
    void TearDown() override {
        app.reset();
        fake.freigeben();
    }
    test::HttpAntwort rufen(const std::string& methode, const std::string& ziel,
                            const json& koerper = nullptr) {
        return test::anfrage(port, methode, ziel,
                             {.token = token, .koerper = koerper.is_null() ? "" : koerper.dump()});
    }
    std::vector<json> befehle(const std::string& typ) {
        std::vector<json> aus;
        for (const auto& n : app->empfangen())
            if (n.value("typ", "") == typ)
                aus.push_back(n);
        return aus;
    }
};

TEST_F(BedienenUeberApp, klick_ueber_die_app_und_ihr_stopp) {
    fake.antworten_fuer("m", {test::text_strom(R"({"aktion":"klicken","x":100,"y":50})", 5, 5),
                              test::text_strom(R"({"aktion":"fertig","text":"Erledigt"})", 5, 5)});
    // The app's monitor report may still be on its way: a run started before it has no area and is
    // stopped again.
    std::string id;
    ASSERT_TRUE(geraet_test::warten_bis([&] {
        const auto start =
            rufen("POST", "/api/v1/bedienen",
                  {{"auftrag", "Editor"}, {"anbieter", "openai"}, {"modell", "m"}, {"monitor", "display2"}});
        EXPECT_EQ(start.status, 201) << start.koerper;
        id = json::parse(start.koerper).value("id", "");
        if (!json::parse(rufen("GET", "/api/v1/bedienen/" + id).koerper)["bereich"].is_null())
            return true;
        rufen("POST", "/api/v1/bedienen/" + id + "/stopp");
        return false;
    }));
    // The app hears of the new run with its area before anything happens.
    json neu;
    ASSERT_TRUE(geraet_test::warten_bis([&] {
        for (const auto& b : befehle("bedienen.lauf"))
            if (b["lauf"] == id && b["zustand"] == "wartet_freigabe")
                neu = b;
        return !neu.is_null();
    }));
    EXPECT_EQ(neu["zustand"], "wartet_freigabe");
    EXPECT_EQ(neu["monitor"], json::parse("[1920,0,1920,1080]"));
    rufen("POST", "/api/v1/bedienen/" + id + "/freigabe", {{"erlauben", true}});
    ASSERT_TRUE(geraet_test::warten_bis(
        [&] { return json::parse(rufen("GET", "/api/v1/bedienen/" + id).koerper)["zustand"] == "fertig"; }));
    const auto aktionen = befehle("bedienen.aktion");
    ASSERT_EQ(aktionen.size(), 1u);
    EXPECT_EQ(aktionen[0]["aktion"],
              json::parse(R"({"aktion":"klicken","freigabe":[1920,0,1920,1080],"x":2020,"y":50})"));
    EXPECT_EQ(aktionen[0]["lauf"], id);
    EXPECT_EQ(befehle("bedienen.foto").front()["bereich"], json::parse("[1920,0,1920,1080]"));
    EXPECT_EQ(rufen("GET", "/api/v1/bedienen/" + id + "/bild/1").koerper,
              std::string("\x89PNG\r\n\x1a\n", 8));

    // The app's stop key ends the account's open runs.
    const auto zweiter =
        rufen("POST", "/api/v1/bedienen", {{"auftrag", "Noch"}, {"anbieter", "openai"}, {"modell", "m"}});
    const std::string z = json::parse(zweiter.koerper)["id"];
    app->senden({{"typ", "bedienen.stopp"}});
    json l;
    ASSERT_TRUE(geraet_test::warten_bis([&] {
        l = json::parse(rufen("GET", "/api/v1/bedienen/" + z).koerper);
        return l["zustand"] == "gestoppt";
    })) << l;
    EXPECT_EQ(l["ergebnis"], "Not-Aus in der App.");
    EXPECT_EQ(rufen("POST", "/api/v1/bedienen/" + z + "/freigabe", {{"erlauben", true}}).status, 409);
}

} // namespace
