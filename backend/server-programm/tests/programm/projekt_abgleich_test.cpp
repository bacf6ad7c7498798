// Project sync between devices: the cloud's routes, and a cloud with two local installs on
// loopback that send their projects and take over each other's; a fake cloud answering 500.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "fake_anbieter.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"
#include "zugang/zugang.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* PASSWORT = "wolken-passwort";

class ProjektAbgleich : public test::ServerTest {
  protected:
    std::string cloud_token;

    void SetUp() override {
        SQLite::Database db = db::oeffnen(db_pfad);
        test::konto_anlegen(db, {.id = "w1",
                                 .email = "wolke@beispiel.de",
                                 .passwort_hash = passwort::hash_erzeugen(PASSWORT),
                                 .email_bestaetigt_at = "t"});
        cloud_token = test::sitzung_anlegen(db, {.konto = "w1"});
    }
    test::HttpAntwort put(const json& koerper, uint16_t ziel = 0, const std::string& token = "") {
        return test::anfrage(ziel ? ziel : port, "PUT", "/api/v1/projekt-abgleich",
                             {.token = token.empty() ? cloud_token : token, .koerper = koerper.dump()});
    }
    json alle() {
        auto a = test::anfrage(port, "GET", "/api/v1/projekt-abgleich", {.token = cloud_token});
        EXPECT_EQ(a.status, 200) << a.koerper;
        return json::parse(a.koerper);
    }
};

// A local install signed in to the cloud.
struct Geraet {
    test::TempOrdner ordner;
    uint16_t port = 0; // chosen by the system at the first start; a restart keeps it
    std::string db = ordner / "lokal.db";
    std::optional<test::Server> server;
    std::string token, konto;

    void starten(uint16_t cloud_port) {
        server.reset();
        server.emplace(test::server_umgebung(
            port, db, ordner.pfad().string(),
            {{"ZELTA_ART", "lokal"}, {"ZELTA_CLOUD", "http://127.0.0.1:" + std::to_string(cloud_port)}}));
        ASSERT_TRUE(server->warten_auf("(DB")) << server->fehlerausgabe();
        port = server->port();
    }
    void anmelden() {
        auto a =
            test::anfrage(port, "POST", "/api/v1/anmeldung",
                          {.koerper = json{{"email", "wolke@beispiel.de"}, {"passwort", PASSWORT}}.dump()});
        ASSERT_EQ(a.status, 200) << a.koerper;
        auto j = json::parse(a.koerper);
        token = j["sitzung"];
        konto = j["konto"]["id"];
    }
    fs::path arbeit() const { return ordner.pfad() / "arbeit" / konto; }
    json fremd() {
        auto a = test::anfrage(port, "GET", "/api/v1/projekt-abgleich/fremd", {.token = token});
        EXPECT_EQ(a.status, 200) << a.koerper;
        return json::parse(a.koerper);
    }
    std::string wert(const std::string& abfrage) { return test::sql_wert(db, abfrage); }
    // Asks for the other devices' projects (which starts a run) until the condition holds.
    bool anstossen_bis(const std::function<bool()>& bedingung) {
        return test::warten_bis([&] {
            fremd();
            return bedingung();
        });
    }
};

TEST_F(ProjektAbgleich, AblageDerCloudPrueftGeraetUndSaetze) {
    starten();
    struct Fall {
        json geraet;
        int status;
    };
    const std::string zweibyte = [] {
        std::string t;
        for (int i = 0; i < 32; ++i)
            t += "ä";
        return t;
    }();
    for (const Fall& f : std::vector<Fall>{{std::string(64, 'g'), 200},
                                           {zweibyte, 200},
                                           {std::string(65, 'g'), 400},
                                           {zweibyte + "ä", 400},
                                           {"", 400},
                                           {5, 400},
                                           {nullptr, 400}}) {
        json koerper = {{"projekte", json::array()}};
        if (!f.geraet.is_null())
            koerper["geraet"] = f.geraet;
        auto a = put(koerper);
        EXPECT_EQ(a.status, f.status) << f.geraet.dump();
        if (f.status == 400)
            EXPECT_EQ(a.koerper, R"({"fehler":"geraet_fehlt","meldung":"Gerät fehlt."})");
        else
            EXPECT_EQ(a.koerper, R"({"ok":true,"projekte":0})");
    }
    EXPECT_EQ(test::anfrage(port, "PUT", "/api/v1/projekt-abgleich", {.koerper = "{}"}).status, 401);

    const json baum = json::array({json{{"pfad", "o"}, {"ordner", true}, {"x", 1}},
                                   json{{"pfad", "d"}, {"groesse", 3}, {"sha", "ab"}, {"ordner", false}},
                                   json{{"pfad", "nur"}}, json("blank")});
    auto a =
        put({{"geraet", "g2"},
             {"name", "PC"},
             {"projekte", json::array({json{{"id", "p2"}, {"grunddaten", {{"name", "Zwei"}}}, {"baum", baum}},
                                       json{{"id", "p1"}, {"baum", {{"kein", "feld"}}}}})}});
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(a.koerper, R"({"ok":true,"projekte":2})");
    ASSERT_EQ(put({{"geraet", "g1"}, {"projekte", json::array({json{{"id", "p9"}}})}}).status, 200);
    json liste = alle()["projekte"];
    ASSERT_EQ(liste.size(), 3u);
    EXPECT_EQ(liste[0]["geraet"], "g1");
    EXPECT_EQ(liste[1]["id"], "p1");
    EXPECT_EQ(liste[1]["grunddaten"], nullptr);
    EXPECT_EQ(liste[1]["baum"], json::array());
    EXPECT_EQ(liste[2]["id"], "p2");
    EXPECT_EQ(liste[2]["baum"].dump(),
              R"([{"ordner":true,"pfad":"o"},{"groesse":3,"pfad":"d","sha":"ab"},)"
              R"({"groesse":null,"pfad":"nur","sha":null},{"groesse":null,"pfad":null,"sha":null}])");
    EXPECT_EQ(wert("SELECT grunddaten FROM projekt_abgleich WHERE projekt_id='p2'"), R"({"name":"Zwei"})");
    EXPECT_EQ(wert("SELECT COUNT(DISTINCT geaendert_at) FROM projekt_abgleich WHERE geraet='g2'"), "1");

    // A refused record or a duplicate id leaves the device's stored records as they were.
    auto leer = put({{"geraet", "g2"}, {"projekte", json::array({json{{"id", "neu"}}, json{{"id", ""}}})}});
    EXPECT_EQ(leer.status, 400);
    EXPECT_EQ(leer.koerper, R"({"fehler":"projekt_ungueltig","meldung":"Projekt ohne id."})");
    auto doppelt =
        put({{"geraet", "g2"}, {"projekte", json::array({json{{"id", "neu"}}, json{{"id", "neu"}}})}});
    EXPECT_EQ(doppelt.status, 500);
    EXPECT_EQ(wert("SELECT group_concat(projekt_id, ' ') FROM (SELECT projekt_id FROM projekt_abgleich WHERE "
                   "geraet='g2' ORDER BY projekt_id)"),
              "p1 p2");

    // The answer of a cloud: no run, the stored value passed on as it is.
    auto f = test::anfrage(port, "GET", "/api/v1/projekt-abgleich/fremd", {.token = cloud_token});
    EXPECT_EQ(f.koerper, R"({"projekte":[]})");
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('abgleich.fremd.w1', '{\"a\":1}')");
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/projekt-abgleich/fremd", {.token = cloud_token}).koerper,
              R"({"projekte":{"a":1}})");

    // A local install has no such route.
    Geraet lokal;
    lokal.starten(port);
    lokal.anmelden();
    auto hier = put({{"geraet", "g"}}, lokal.port, lokal.token);
    EXPECT_EQ(hier.status, 404);
    EXPECT_EQ(hier.koerper, R"({"fehler":"nicht_gefunden","meldung":"Nicht gefunden."})");
    EXPECT_EQ(test::anfrage(lokal.port, "GET", "/api/v1/projekt-abgleich", {.token = lokal.token}).status,
              404);
}

TEST_F(ProjektAbgleich, ZweiGeraeteTauschenIhreProjekteAus) {
    starten();
    Geraet d1, d2;
    d1.starten(port);
    d1.anmelden();
    test::sql_ausfuehren(d1.db,
                         "INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at, git_fern) VALUES "
                         "('proj1','" +
                             d1.konto + "','Web','web','t','git@x:web')");
    const fs::path web = d1.arbeit() / "web";
    fs::create_directories(web / "sub");
    fs::create_directories(web / "node_modules" / "paket");
    test::datei_schreiben(web / "a.txt", "hallo");
    test::datei_schreiben(web / "sub" / "b.txt", "");
    test::datei_schreiben(web / "node_modules" / "paket" / "c.js", "x");
    fs::create_directory_symlink(d1.ordner.pfad(), web / "verweis");

    ASSERT_TRUE(d1.anstossen_bis(
        [&] { return zahl("SELECT COUNT(*) FROM projekt_abgleich WHERE projekt_id='proj1'") == 1; }));
    const std::string geraet1 = d1.wert("SELECT wert FROM einstellungen WHERE schluessel='abgleich.geraet'");
    ASSERT_EQ(geraet1.size(), 24u);
    json gespeichert = alle()["projekte"][0];
    EXPECT_EQ(gespeichert["geraet"], geraet1);
    EXPECT_EQ(gespeichert["grunddaten"]["git_fern"], "git@x:web");
    EXPECT_EQ(gespeichert["grunddaten"]["agenten"], json::array());
    EXPECT_EQ(gespeichert["baum"],
              json::parse(
                  fmt::format(R"([{{"groesse":5,"pfad":"a.txt","sha":"{}"}},{{"ordner":true,"pfad":"sub"}},)"
                              R"({{"groesse":0,"pfad":"sub/b.txt","sha":"{}"}}])",
                              lib::sha256_hex("hallo"), lib::sha256_hex(""))));

    d2.starten(port);
    // The sign-in starts D2's first run. Its stored result is read from the file: every ask of the
    // route would start another run, which finds the project already there and rewrites the result.
    d2.anmelden();
    const std::string schluessel = "abgleich.fremd." + d2.konto;
    std::string erster;
    ASSERT_TRUE(test::warten_bis([&] {
        erster = d2.wert("SELECT COALESCE((SELECT wert FROM einstellungen WHERE schluessel='" + schluessel +
                         "'), '')");
        return !erster.empty();
    }));
    EXPECT_EQ(json::parse(erster),
              json::parse(fmt::format(R"([{{"auf_anderem_geraet":[{{"groesse":5,"pfad":"a.txt"}},)"
                                      R"({{"groesse":0,"pfad":"sub/b.txt"}}],"geraet":"{}","name":"Web",)"
                                      R"("neu_angelegt":true,"projekt_id":"proj1"}}])",
                                      geraet1)));
    EXPECT_EQ(
        d2.wert(
            "SELECT name || '|' || ordner || '|' || git_fern || '|' || art FROM projekte WHERE id='proj1' "
            "AND konto_id='" +
            d2.konto + "'"),
        "Web|web|git@x:web|projekt");
    EXPECT_TRUE(fs::is_directory(d2.arbeit() / "web" / "sub"));

    // Records that climb out, name control characters or lead out through a link create nothing.
    const fs::path draussen = d2.ordner.pfad() / "draussen";
    fs::create_directories(draussen);
    fs::create_directories(d2.arbeit() / "b2");
    fs::create_directory_symlink(draussen, d2.arbeit() / "b2" / "raus");
    const json boese = {json{{"id", "boese1"}, {"grunddaten", {{"name", "Boese"}, {"ordner", "../evil"}}}},
                        json{{"id", "boese3"}, {"grunddaten", {{"name", "Boese3"}, {"ordner", "zei\nle"}}}},
                        json{{"id", "boese2"},
                             {"grunddaten", {{"name", "Boese2"}, {"ordner", "b2"}}},
                             {"baum", json::array({json{{"pfad", "../evil2"}, {"ordner", true}},
                                                   json{{"pfad", "raus/x"}, {"ordner", true}},
                                                   json{{"pfad", "a\u0001b"}, {"ordner", true}},
                                                   json{{"pfad", "raus/datei"}, {"groesse", 1}},
                                                   json{{"pfad", "fehlt.txt"}, {"groesse", 7}}})}}};
    ASSERT_EQ(put({{"geraet", "fremdes-geraet"}, {"projekte", boese}}).status, 200);
    ASSERT_TRUE(d2.anstossen_bis([&] { return d2.fremd().dump().find("boese2") != std::string::npos; }));
    EXPECT_EQ(d2.wert("SELECT group_concat(id, ' ') FROM (SELECT id FROM projekte ORDER BY id)"),
              "boese2 proj1");
    EXPECT_FALSE(fs::exists(d2.ordner.pfad() / "arbeit" / "evil"));
    EXPECT_FALSE(fs::exists(d2.arbeit() / "evil2"));
    EXPECT_TRUE(fs::is_empty(draussen));
    EXPECT_FALSE(fs::exists(d2.arbeit() / "b2" / "a\u0001b"));
    for (const auto& e : d2.fremd()["projekte"])
        if (e["projekt_id"] == "boese2") {
            EXPECT_EQ(e["auf_anderem_geraet"], json::parse(R"([{"groesse":7,"pfad":"fehlt.txt"}])"));
        }

    // A cloud whose GET answers 500: the run fails and the stored result stays. Each ask above starts
    // a run; the server ends first, so no run still in flight rewrites the result after it is read.
    d2.server.reset();
    const std::string vorher =
        d2.wert("SELECT wert FROM einstellungen WHERE schluessel='" + schluessel + "'");
    test::FakeAnbieter fake;
    test::Skript ok, kaputt;
    ok.stuecke = {"{}"};
    kaputt.status = 500;
    kaputt.stuecke = {R"({"fehler":"intern"})"};
    fake.antworten({ok, kaputt});
    d2.starten(fake.port());
    EXPECT_EQ(d2.fremd()["projekte"], json::parse(vorher));
    ASSERT_TRUE(test::warten_bis([&] {
        return d2.server->fehlerausgabe().find("projekt-abgleich: Cloud 500\n") != std::string::npos;
    })) << d2.server->fehlerausgabe();
    auto anfragen = fake.anfragen();
    ASSERT_EQ(anfragen.size(), 2u);
    EXPECT_EQ(anfragen[0].methode, "PUT");
    EXPECT_EQ(anfragen[1].methode, "GET");
    const json gesendet = json::parse(anfragen[0].koerper);
    EXPECT_EQ(gesendet["geraet"],
              d2.wert("SELECT wert FROM einstellungen WHERE schluessel='abgleich.geraet'"));
    EXPECT_TRUE(gesendet["name"].is_string());
    EXPECT_EQ(anfragen[1].kopf["authorization"].substr(0, 7), "Bearer ");
    EXPECT_EQ(d2.wert("SELECT wert FROM einstellungen WHERE schluessel='abgleich.fremd." + d2.konto + "'"),
              vorher);
}

} // namespace
