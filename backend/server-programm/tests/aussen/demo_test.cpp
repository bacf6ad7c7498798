// Public demo pages through the whole router on a loopback listener: the routes of the web
// interface, the public host with its sandbox, the sweep, the command line and Debian's Chromium.
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "aussen/aussen.hpp"
#include "ereignisse/ereignisse.hpp"
#include "fake_anbieter.hpp"
#include "lib/lib.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class DemoTest : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    http::Lauscher lauscher = std::get<http::Lauscher>(http::Lauscher::binden("127.0.0.1:0"));
    ereignisse::ServerZustand zustand = ereignisse::zustand_anlegen(ordner / "zelta.db", konfig());
    http::Router router = programm::router_bauen(zustand);
    std::thread dienst;
    std::string token, fremd;

    ereignisse::ServerKonfig konfig() {
        auto c = programm::konfig_vorgabe();
        c.arbeit = ordner / "arbeit";
        c.artefakte = ordner / "artefakte";
        return c;
    }
    fs::path seiten() { return ordner / "artefakte"; }
    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "a"});
        test::konto_anlegen(zustand, {.id = "b"});
        token = test::sitzung_anlegen(zustand, {.konto = "a"});
        fremd = test::sitzung_anlegen(zustand, {.konto = "b"});
        seite_anlegen("seite-a", "a", R"(<!doctype html><html><head><title>Demo A</title></head>
<body><p id="t">warte</p><script>
localStorage.setItem("x", "1");
zelta.daten.sammlung("s").setzen("d", {n: 2}).then(async () => {
  const alle = await zelta.daten.sammlung("s").alle();
  document.getElementById("t").textContent = "gespeichert " + localStorage.getItem("x") + " " + alle[0].wert.n;
  document.body.dataset.fertig = "1";
});
</script></body></html>)");
        // A link in the page folder to the installation's key file must never reach the public copy.
        test::datei_schreiben(ordner / "zelta.key", "geheim");
        fs::create_symlink(ordner / "zelta.key", seiten() / "seite-a" / "1" / "schluessel.txt");
        dienst = std::thread([this] { lauscher.bedienen(router, zustand, 4); });
    }
    void TearDown() override {
        lauscher.beenden();
        dienst.join();
    }
    void seite_anlegen(const std::string& name, const std::string& konto, const std::string& html) {
        auto db = zustand.db();
        SQLite::Statement s(db.verbindung(), "INSERT INTO artefakte(id, name, titel, konto_id, erstellt_at, "
                                             "geaendert_at, art, fassung) VALUES (?1, ?1, 'T', ?2, 't', 't', "
                                             "'seite', 1)");
        s.bind(1, name);
        s.bind(2, konto);
        s.exec();
        test::datei_schreiben(seiten() / name / "1" / "index.html", html);
    }
    std::string wert(const std::string& abfrage) {
        auto db = zustand.db();
        return db->execAndGet(abfrage).getString();
    }
    test::HttpAntwort api(const std::string& methode, const std::string& ziel,
                          const std::string& koerper = "", const std::string& mit = "") {
        test::Aufruf a{.token = mit.empty() ? token : mit};
        a.koerper = koerper;
        return test::anfrage(lauscher.port(), methode, ziel, a);
    }
    test::HttpAntwort oeffentlich(const std::string& methode, const std::string& pfad) {
        test::Aufruf a;
        a.kopf = {{"Host", "demo.localhost:" + std::to_string(lauscher.port())}};
        return test::anfrage(lauscher.port(), methode, pfad, a);
    }
    std::string live(const std::string& name = "seite-a") {
        auto a = api("POST", "/api/v1/artefakte/" + name + "/demo", "{}");
        EXPECT_EQ(a.status, 201) << a.koerper;
        return json::parse(a.koerper)["live"]["id"].get<std::string>();
    }
};

TEST_F(DemoTest, LiveOeffentlichUndHerunter) {
    auto a = api("POST", "/api/v1/artefakte/seite-a/demo", "{}");
    ASSERT_EQ(a.status, 201) << a.koerper;
    const json stand = json::parse(a.koerper);
    EXPECT_EQ(stand["darf"], true);
    EXPECT_EQ(stand["max_tage"], 7);
    const std::string id = stand["live"]["id"];
    EXPECT_TRUE(std::regex_match(id, std::regex("^[0-9a-f]{12}$")));
    // The public address follows the request's host.
    EXPECT_EQ(stand["live"]["url"], "http://demo.127.0.0.1/" + id + "/");
    EXPECT_EQ(stand["live"]["von"], "nutzer");

    auto umleitung = oeffentlich("GET", "/" + id);
    EXPECT_EQ(umleitung.status, 308);
    EXPECT_EQ(umleitung.kopf["location"], "/" + id + "/");
    auto seite = oeffentlich("GET", "/" + id + "/");
    ASSERT_EQ(seite.status, 200) << seite.koerper;
    EXPECT_TRUE(seite.kopf["content-type"].starts_with("text/html"));
    EXPECT_TRUE(seite.koerper.starts_with("<!doctype html><html><head><script>"))
        << seite.koerper.substr(0, 80);
    EXPECT_TRUE(seite.kopf["content-security-policy"].starts_with("sandbox allow-scripts allow-forms "));
    EXPECT_NE(seite.kopf["content-security-policy"].find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_EQ(seite.kopf["x-frame-options"], "DENY");
    EXPECT_EQ(seite.kopf["x-robots-tag"], "noindex, nofollow");
    auto post = oeffentlich("POST", "/" + id + "/");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.koerper, "Nur lesen.");
    // The demo host never reaches the API.
    EXPECT_EQ(oeffentlich("GET", "/api/v1/artefakte/seite-a/demo").status, 404);
    // The link to the key file was not copied, in either spelling of the path.
    EXPECT_FALSE(fs::exists(fs::symlink_status(seiten() / "_demo" / id / "schluessel.txt")));
    EXPECT_EQ(oeffentlich("GET", "/" + id + "/schluessel.txt").status, 404);
    EXPECT_EQ(oeffentlich("GET", "/" + id + "/%2e%2e/%2e%2e/zelta.key").status, 404);
    EXPECT_EQ(oeffentlich("GET", "/" + id + "/index%2ehtml").status, 200);
    EXPECT_EQ(oeffentlich("GET", "/robots.txt").koerper, "User-agent: *\nDisallow: /\n");
    EXPECT_EQ(oeffentlich("GET", "/0123456789AB/").status, 404);

    // Another account may not put the page online; a second demo of it is refused.
    EXPECT_EQ(api("POST", "/api/v1/artefakte/seite-a/demo", "{}", fremd).status, 404);
    auto zweimal = api("POST", "/api/v1/artefakte/seite-a/demo", "{}");
    EXPECT_EQ(zweimal.status, 409);
    EXPECT_NE(zweimal.koerper.find("Die Seite ist schon live. Erst herunternehmen."), std::string::npos);

    auto weg = api("DELETE", "/api/v1/artefakte/seite-a/demo");
    ASSERT_EQ(weg.status, 200) << weg.koerper;
    const json nachher = json::parse(weg.koerper);
    EXPECT_TRUE(nachher["live"].is_null());
    EXPECT_EQ(nachher["zuletzt"]["grund"], "heruntergenommen");
    auto gone = oeffentlich("GET", "/" + id + "/");
    EXPECT_EQ(gone.status, 410);
    EXPECT_EQ(gone.koerper, "Diese Seite ist nicht mehr öffentlich.\nThis page is no longer public.");
    EXPECT_FALSE(fs::exists(seiten() / "_demo" / id));
    EXPECT_EQ(
        wert("SELECT group_concat(aktion, ',') FROM (SELECT aktion FROM protokoll WHERE aktion LIKE 'demo%' "
             "ORDER BY rowid)"),
        "demo_live,demo_herunter");
    EXPECT_EQ(api("DELETE", "/api/v1/artefakte/seite-a/demo").status, 404);
}

TEST_F(DemoTest, AblaufUndLoeschenBeendenDieDemo) {
    const std::string id = live();
    const int64_t jetzt = std::time(nullptr);
    EXPECT_EQ(demo::ablauf_pruefen(zustand, jetzt + 6 * 86400), 0u);
    EXPECT_EQ(demo::ablauf_pruefen(zustand, jetzt + 7 * 86400 + 1), 1u);
    EXPECT_EQ(wert("SELECT ende_grund FROM demo_seiten WHERE id='" + id + "'"), "abgelaufen");
    EXPECT_EQ(wert("SELECT wer||' '||ziel FROM protokoll WHERE aktion='demo_abgelaufen'"),
              "zeitgeber seite-a " + id);
    EXPECT_FALSE(fs::exists(seiten() / "_demo" / id));
    EXPECT_EQ(oeffentlich("GET", "/" + id + "/").status, 410);

    // Deleting the page ends its new demo before the row goes.
    const std::string zweite = live();
    EXPECT_EQ(api("DELETE", "/api/v1/artefakte/seite-a").status, 200);
    EXPECT_EQ(wert("SELECT ende_grund FROM demo_seiten WHERE id='" + zweite + "'"), "geloescht");
    EXPECT_EQ(wert("SELECT count(*) FROM protokoll WHERE aktion='demo_geloescht'"), "1");
}

TEST_F(DemoTest, WerkzeugDerAgenten) {
    struct Fall {
        std::optional<std::string> konto;
        json argumente;
        std::string anfang;
    };
    const Fall faelle[] = {
        {std::nullopt, {{"name", "seite-a"}}, "Dieser Lauf hat kein Konto."},
        {"a", json::object(), "name (Name der Seite) fehlt"},
        {"b", {{"name", "seite-a"}}, "Seite seite-a gibt es in deinem Konto nicht."},
        {"a", {{"name", " seite-a "}, {"tage", 0}}, "Dauer: 1 bis 7 Tage."},
        {"a", {{"name", "seite-a"}, {"tage", 2.5}}, "Live: https://demo.zelta.app/"},
        {"a", {{"name", "seite-a"}}, "Die Seite ist schon live. Erst herunternehmen."},
    };
    std::string live_text;
    for (const auto& f : faelle) {
        const std::string text =
            demo::demo_werkzeug(zustand, f.konto, "artefakt_live_stellen", f.argumente).second;
        EXPECT_TRUE(text.starts_with(f.anfang)) << text;
        if (text.starts_with("Live: "))
            live_text = text;
    }
    // The answer shows the agent the exact call that takes the page down again.
    EXPECT_TRUE(live_text.ends_with(R"(; vorher: artefakt_herunternehmen {"name":"seite-a"}.)")) << live_text;
    EXPECT_EQ(
        wert("SELECT von||' '||(bis_unix-CAST(strftime('%s', erstellt_at) AS INTEGER)) FROM demo_seiten"),
        "ki 604800");
    EXPECT_TRUE(demo::demo_werkzeug(zustand, "a", "artefakt_herunternehmen", {{"name", "seite-a"}})
                    .second.starts_with("Heruntergenommen: https://demo.zelta.app/"));
    EXPECT_EQ(demo::demo_werkzeug(zustand, "a", "artefakt_herunternehmen", {{"name", "seite-a"}}).second,
              "seite-a war nicht live.");
}

TEST_F(DemoTest, BefehlszeileStelltLiveUndNimmtHerunter) {
    const test::Umgebung u = {{"ZELTA_DB", ordner / "zelta.db"},
                              {"HOME", ordner.pfad().string()},
                              {"ZELTA_DEMO_ADRESSE", " https://demo.beispiel.de/ "}};
    // The command line keeps its pages beside its database.
    fs::create_directories(ordner / "artefakte");
    auto an = test::befehl({"artefakt", "demo", "seite-a", "2"}, u);
    ASSERT_EQ(an.code, 0) << an.aus << an.fehler;
    EXPECT_TRUE(
        std::regex_search(an.aus, std::regex("https://demo\\.beispiel\\.de/[0-9a-f]{12}/ \\(Fassung 1\\)")))
        << an.aus;
    EXPECT_EQ(wert("SELECT wer||' '||von FROM demo_seiten"), "befehl befehl");
    auto weg = test::befehl({"artefakt", "demo-weg", "seite-a"}, u);
    EXPECT_EQ(weg.code, 0) << weg.fehler;
    EXPECT_EQ(wert("SELECT ende_grund FROM demo_seiten"), "heruntergenommen");
    EXPECT_NE(test::befehl({"artefakt", "demo-weg", "seite-a"}, u).aus.find("war nicht live"),
              std::string::npos);
}

TEST_F(DemoTest, ChromiumZeigtDieLiveSeite) {
    const std::string id = live();
    lib::ProzessAuftrag p;
    p.programm = "node";
    p.argumente = {std::string(ZELTA_AUSSEN_KLIENTEN) + "/demo_seite.mjs",
                   "http://demo.localhost:" + std::to_string(lauscher.port()) + "/" + id + "/"};
    p.umgebung = {"PATH=/usr/bin:/bin", "HOME=" + ordner.pfad().string()};
    p.ordner = ZELTA_AUSSEN_KLIENTEN;
    p.zeitlimit = std::chrono::seconds(90);
    std::string aus;
    auto e = lib::prozess_ausfuehren(p,
                                     [&](std::string_view zeile) {
                                         aus += zeile;
                                         return true;
                                     },
                                     {});
    ASSERT_EQ(e.exit_code, 0) << e.fehlerausgabe;
    const json r = json::parse(aus, nullptr, false);
    ASSERT_TRUE(r.is_object()) << aus;
    EXPECT_EQ(r["status"], 200);
    EXPECT_EQ(r["titel"], "Demo A");
    // The sandbox gives the page no storage of its own: the stand-ins hold what it saves.
    EXPECT_EQ(r["text"], "gespeichert 1 2") << r.dump();
    EXPECT_EQ(r["demo"], true);
    EXPECT_TRUE(r["thema"] == "hell" || r["thema"] == "dunkel") << r.dump();
    EXPECT_TRUE(r["fehler"].empty()) << r.dump();
}

} // namespace

namespace {

// The agent tool in a real chat run: it waits for the user's approval in every mode.
class DemoWerkzeugChat : public test::LokalChatTest {
  protected:
    void seite() {
        sql("INSERT INTO artefakte(id, name, titel, konto_id, erstellt_at, geaendert_at, art, fassung) "
            "VALUES "
            "('p1', 'seite-a', 'T', 'a', 't', 't', 'seite', 1)");
        test::datei_schreiben(ordner.pfad() / "artefakte" / "seite-a" / "1" / "index.html",
                              "<html><head></head></html>");
    }
    // Sends a message whose answer calls the tool, and answers its approval question.
    std::string senden_und_antworten(bool erlauben) {
        fake.antworten({test::aufrufe_strom({{"artefakt_live_stellen", {{"name", "seite-a"}, {"tage", 1}}}}),
                        test::text_strom("Fertig.", 10, 2)});
        test::HttpAntwort gesendet;
        std::thread t([&] {
            gesendet = test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                                     {.token = token, .koerper = json{{"text", "Stell sie live"}}.dump()});
        });
        std::string aufruf;
        EXPECT_TRUE(test::warten_bis([&] {
            aufruf = wert("SELECT COALESCE((SELECT id FROM werkzeug_aufrufe WHERE zustand='wartet'), '')");
            return !aufruf.empty();
        }));
        // Nothing is public while the question is open.
        EXPECT_EQ(zahl("SELECT count(*) FROM demo_seiten"), 0);
        auto r = test::anfrage(
            port, "POST", "/api/v1/chats/c/freigabe",
            {.token = token, .koerper = json{{"aufruf_id", aufruf}, {"erlauben", erlauben}}.dump()});
        EXPECT_EQ(r.status, 200) << r.koerper;
        t.join();
        EXPECT_EQ(gesendet.status, 200) << gesendet.koerper;
        EXPECT_TRUE(test::warten_bis([&] {
            return wert("SELECT zustand FROM werkzeug_aufrufe WHERE id='" + aufruf + "'") != "wartet";
        }));
        return aufruf;
    }
};

TEST_F(DemoWerkzeugChat, FreigabeVorDemLiveStellen) {
    seite();
    // Even the mode that asks for nothing else asks here.
    sql("UPDATE chats SET modus='bypass' WHERE id='c'");
    senden_und_antworten(false);
    EXPECT_TRUE(test::warten_bis([&] {
        return wert("SELECT zustand FROM nachrichten WHERE rolle='ki' "
                    "ORDER BY ts DESC LIMIT 1") == "fertig";
    }));
    EXPECT_EQ(zahl("SELECT count(*) FROM demo_seiten"), 0);
    const std::string erlaubt = senden_und_antworten(true);
    EXPECT_TRUE(test::warten_bis([&] { return zahl("SELECT count(*) FROM demo_seiten") == 1; }));
    EXPECT_EQ(wert("SELECT von FROM demo_seiten"), "ki");
    EXPECT_TRUE(
        wert("SELECT ergebnis FROM werkzeug_aufrufe WHERE id='" + erlaubt + "'").starts_with("Live: "));
}

} // namespace
