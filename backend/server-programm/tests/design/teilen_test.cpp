// A draft shared as an artefact page against the real server on loopback: the published files, the
// grant by e-mail, the page address, the comments of the page's collection coming back into the
// draft, and the page itself in Chromium opened by the account it is shared with.
#include <gtest/gtest.h>

#include <regex>
#include <stop_token>

#include <fmt/format.h>

#include "db/db.hpp"
#include "design/design.hpp"
#include "design/hilfen.hpp"
#include "design/inhalt.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* KLICK = "<script>document.addEventListener(\"click\"";

std::vector<std::string> dateien(const fs::path& ordner) {
    std::vector<std::string> namen;
    for (const auto& e : fs::recursive_directory_iterator(ordner))
        namen.push_back(fs::relative(e.path(), ordner).string());
    std::sort(namen.begin(), namen.end());
    return namen;
}

class TeilenTest : public design_test::DesignAufrufe {
  protected:
    void SetUp() override {
        {
            SQLite::Database db = db::oeffnen(db_pfad);
            test::konto_anlegen(db, {.id = "a", .email = "ada@x.de"});
            test::konto_anlegen(db, {.id = "b", .email = "Other@x.de"});
            test::konto_anlegen(db, {.id = "c", .email = "jörg@x.de"});
            token = test::sitzung_anlegen(db, {.konto = "a"});
            token_b = test::sitzung_anlegen(db, {.konto = "b"});
            db.exec(
                "INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('p', 'a', 'Kasse', "
                "'p', 't')");
        }
        fs::create_directories(ordner / "tmp");
        grund_umgebung = {{"ZELTA_ART", "lokal"},
                          {"ZELTA_CLOUD", "aus"},
                          {"ZELTA_ARBEIT", ordner / "arbeit"},
                          {"ZELTA_ARTEFAKTE", ordner / "artefakte"},
                          {"TMPDIR", ordner / "tmp"}};
        starten();
    }

    // A template draft with the "Karten" variant chosen: screens start and details.
    std::string gewaehlt() {
        const json e =
            ok(rufen("POST", "/api/v1/design/projekte/p/entwuerfe", {{"satz", "Kasse <für> Café"}}), 201);
        const std::string id = e["id"];
        ok(rufen("POST", "/api/v1/design/entwuerfe/" + id + "/waehlen", {{"nr", 1}}));
        return id;
    }
    std::vector<std::string> reste() {
        std::vector<std::string> r;
        for (const auto& e : fs::directory_iterator(ordner.pfad() / "tmp"))
            if (e.path().filename().string().starts_with("zelta-entwurf-"))
                r.push_back(e.path().string());
        return r;
    }
};

TEST_F(TeilenTest, VeroeffentlichtDieSeiteUndGibtFrei) {
    const std::string id = gewaehlt();
    const json v = ok(rufen("POST", "/api/v1/design/entwuerfe/" + id + "/teilen", {{"email", " OTHER@x.de "}},
                            "", {{"Host", "localhost:3040"}}));
    EXPECT_EQ(v["artefakt"], "entwurf-" + id);
    EXPECT_EQ(v["artefakt_url"], "http://af.localhost:3040/entwurf-" + id + "/");
    EXPECT_EQ(v["freigaben"], json::array({"Other@x.de"}));
    EXPECT_EQ(v["version"], 1);
    EXPECT_EQ(wert("SELECT artefakt FROM entwuerfe WHERE id='" + id + "'"), "entwurf-" + id);
    EXPECT_EQ(wert("SELECT titel||' | '||fassung FROM artefakte WHERE name='entwurf-" + id + "'"),
              "Entwurf: Kasse <für> Café | 1");
    EXPECT_EQ(
        wert("SELECT notiz||' | '||herkunft||' | '||konto_id||' | '||projekt_id FROM artefakt_fassungen"),
        "Entwurf Version 1 | entwurf | a | p");

    const fs::path fassung = ordner.pfad() / "artefakte" / ("entwurf-" + id) / "1";
    EXPECT_EQ(dateien(fassung), (std::vector<std::string>{"b-details.html", "b-start.html", "index.html"}));
    const json bildschirme = v["aktuell"]["bildschirme"];
    ASSERT_EQ(bildschirme.size(), 2u);
    for (const auto& b : bildschirme) {
        const std::string doc = test::datei_lesen(fassung / ("b-" + b["id"].get<std::string>() + ".html"));
        // The screen's own document with the click script right before its end.
        const size_t klick = doc.find(KLICK);
        ASSERT_NE(klick, std::string::npos);
        EXPECT_EQ(doc.find("</body>"), doc.find("</script>", klick) + 9);
        EXPECT_NE(doc.find("<body>" + b["html"].get<std::string>()), std::string::npos);
        EXPECT_NE(doc.find("<title>" + b["name"].get<std::string>() + "</title>"), std::string::npos);
    }
    const std::string seite = test::datei_lesen(fassung / "index.html");
    EXPECT_NE(seite.find("<title>Entwurf: Kasse &lt;für&gt; Café</title>"), std::string::npos);
    EXPECT_NE(
        seite.find(
            "<figure data-bildschirm=\"start\"><figcaption>Start</figcaption><iframe "
            "src=\"b-start.html\" title=\"Start\"></iframe></figure><figure data-bildschirm=\"details\">"),
        std::string::npos);
    EXPECT_NE(
        seite.find(
            "<option value=\"start\">Start</option><option value=\"details\">Details</option></select>"),
        std::string::npos);
    EXPECT_TRUE(reste().empty());

    // Sharing again publishes the next version and keeps the one grant.
    const json zweit =
        ok(rufen("POST", "/api/v1/design/entwuerfe/" + id + "/teilen", {{"email", "other@X.de"}}));
    EXPECT_EQ(zweit["freigaben"], json::array({"Other@x.de"}));
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM artefakt_freigaben"), 1);
    EXPECT_EQ(wert("SELECT fassung FROM artefakte"), "2");
    EXPECT_TRUE(reste().empty());
}

TEST_F(TeilenTest, AntwortenUndFehler) {
    const std::string id = gewaehlt();
    const std::string pfad = "/api/v1/design/entwuerfe/" + id + "/teilen";
    struct Fall {
        json koerper;
        int status;
        std::string fehler, meldung;
    };
    const Fall faelle[] = {
        {json::object(), 200, "", ""},
        {{{"email", "  "}}, 200, "", ""},
        {{{"email", nullptr}}, 200, "", ""},
        {{{"email", " nobody@x "}}, 404, "konto_unbekannt", "Konto nobody@x nicht gefunden"},
        // The address is compared with ASCII letters folded only.
        {{{"email", "JÖRG@x.de"}}, 404, "konto_unbekannt", "Konto JÖRG@x.de nicht gefunden"},
    };
    int64_t fassung = 0;
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.koerper.dump());
        const auto a = rufen("POST", pfad, f.koerper);
        EXPECT_EQ(a.status, f.status) << a.koerper;
        const json j = json::parse(a.koerper);
        if (f.status == 200) {
            EXPECT_EQ(j["freigaben"], json::array());
        } else {
            EXPECT_EQ(j["fehler"], f.fehler);
            EXPECT_EQ(j["meldung"], f.meldung);
        }
        // Refused grant or not: the page is published and recorded.
        EXPECT_EQ(zahl("SELECT fassung FROM artefakte WHERE name='entwurf-" + id + "'"), ++fassung);
        EXPECT_EQ(wert("SELECT artefakt FROM entwuerfe WHERE id='" + id + "'"), "entwurf-" + id);
        EXPECT_TRUE(reste().empty());
    }
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM artefakt_freigaben"), 0);

    // Before a variant is chosen there is nothing to share; another account's draft is not found.
    const json neu = ok(rufen("POST", "/api/v1/design/projekte/p/entwuerfe", {{"satz", "Neu"}}), 201);
    const auto ohne =
        rufen("POST", "/api/v1/design/entwuerfe/" + neu["id"].get<std::string>() + "/teilen", json::object());
    EXPECT_EQ(ohne.status, 409) << ohne.koerper;
    EXPECT_EQ(json::parse(ohne.koerper)["fehler"], "keine_variante");
    test::Aufruf fremd{.token = token_b, .koerper = "{}"};
    EXPECT_EQ(test::anfrage(port, "POST", pfad, fremd).status, 404);
    // The body reader refuses a request without a JSON body before anything is built.
    EXPECT_EQ(rufen("POST", pfad).status, 415);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM artefakte"), static_cast<int64_t>(1));
    EXPECT_EQ(zahl("SELECT fassung FROM artefakte"), fassung);
}

// Screen ids become file names and attributes as they stand: an id of another form never gets
// there, whatever wrote it into the version.
TEST_F(TeilenTest, BildschirmKennungenWerdenBeimSchreibenGeprueft) {
    const std::string id = gewaehlt();
    const json inhalt = {{"bildschirme",
                          {{{"id", "../../weg"}, {"name", "Aus"}, {"html", "<p>x</p>"}},
                           {{"id", "a\" onload=\"x"}, {"name", "Attr"}, {"html", "<p>x</p>"}},
                           {{"id", 7}, {"name", "Zahl <\"b\">"}, {"html", "<p>ohne Ende"}},
                           {{"id", "ok-1"}, {"html", "<body>a</body><body>b</body>"}}}},
                         {"regler", json::array()},
                         {"werte", json::object()}};
    sql(fmt::format("UPDATE entwurf_versionen SET inhalt='{}' WHERE entwurf_id='{}'", inhalt.dump(), id));
    ok(rufen("POST", "/api/v1/design/entwuerfe/" + id + "/teilen", json::object()));
    const fs::path fassung = ordner.pfad() / "artefakte" / ("entwurf-" + id) / "1";
    EXPECT_EQ(dateien(fassung), (std::vector<std::string>{"b-b.html", "b-ok-1.html", "index.html"}));
    EXPECT_FALSE(fs::exists(ordner.pfad() / "artefakte" / "weg.html"));
    const std::string seite = test::datei_lesen(fassung / "index.html");
    EXPECT_EQ(seite.find("onload"), std::string::npos);
    EXPECT_NE(
        seite.find("<figure data-bildschirm=\"b\"><figcaption>Zahl &lt;&quot;b&quot;&gt;</figcaption><iframe "
                   "src=\"b-b.html\" title=\"Zahl &lt;&quot;b&quot;&gt;\"></iframe></figure>"),
        std::string::npos);
    EXPECT_NE(
        seite.find("<option value=\"b\">Zahl &lt;&quot;b&quot;&gt;</option><option value=\"ok-1\"></option>"),
        std::string::npos);
    // The page document always ends with </body></html>; the inner body of the second screen shows
    // that the script goes before the last one.
    const std::string b = test::datei_lesen(fassung / "b-ok-1.html");
    EXPECT_NE(b.find("<body>a</body><body>b</body>" + std::string(KLICK)), std::string::npos);
    EXPECT_TRUE(b.ends_with("</script></body></html>"));
}

TEST(TeilenSeite, KlickskriptUndLeereSeite) {
    struct Fall {
        std::string html, erwartet;
    };
    const std::string skript = design::klickskript_einfuegen("");
    EXPECT_TRUE(skript.starts_with(KLICK)) << skript;
    EXPECT_TRUE(skript.ends_with("</script>"));
    EXPECT_EQ(skript.find('\n'), std::string::npos);
    const Fall faelle[] = {
        {"<p>ohne</p>", "<p>ohne</p>" + skript},
        {"<body>a</body>x", "<body>a" + skript + "</body>x"},
        {"<body>a</body><body>b</body>", "<body>a</body><body>b" + skript + "</body>"},
        {"<BODY>a</BODY>", "<BODY>a</BODY>" + skript},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(design::klickskript_einfuegen(f.html), f.erwartet) << f.html;

    const std::string leer = design::teilseite_html("T & <x>", {});
    EXPECT_TRUE(
        leer.starts_with("<!doctype html><html lang=\"de\"><head><meta charset=\"utf-8\"><meta "
                         "name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>T &amp; "
                         "&lt;x&gt;</title>\n<style>" +
                         std::string(design::TOKENS_CSS) + "\nbody { margin: 0;"));
    EXPECT_NE(
        leer.find("@media (max-width: 760px) { main { grid-template-columns: 1fr; } }\n</style></head><body>"
                  "<main><section></section>\n<aside>"),
        std::string::npos);
    EXPECT_NE(leer.find("data-k-bildschirm></select>"), std::string::npos);
    EXPECT_TRUE(leer.ends_with("})();\n</script></body></html>"));
}

TEST_F(TeilenTest, SeitenkommentareKommenEinmalInDenEntwurf) {
    const std::string id = gewaehlt();
    ok(rufen("POST", "/api/v1/design/entwuerfe/" + id + "/teilen", {{"email", "other@x.de"}}));
    const std::string aid = wert("SELECT id FROM artefakte WHERE name='entwurf-" + id + "'");
    const std::string lang = std::string(2500, 'a');
    const std::string ae = "\xC3\xA4";
    std::string ae_lang;
    for (int i = 0; i < 2100; ++i)
        ae_lang += ae;
    sql("INSERT INTO artefakte(id, name, titel, konto_id, fassung, erstellt_at, geaendert_at) VALUES "
        "('anders', "
        "'anders', 'A', 'a', 1, 't', 't')");
    struct Doc {
        std::string artefakt, sammlung, doc, wert, konto;
    };
    const Doc docs[] = {
        {aid, "kommentare", "k1", R"({"text":"  Knopf größer  ","bildschirm":"start","element":"e3"})", "b"},
        {aid, "kommentare", "k2", R"({"text":")" + lang + R"(","bildschirm":7})", "b"},
        {aid, "kommentare", "k3", R"({"text":")" + ae_lang + R"("})", "geloescht"},
        {aid, "kommentare", "kaputt", "{nicht json", "b"},
        {aid, "kommentare", "ohne", R"({"bildschirm":"start"})", "b"},
        {aid, "kommentare", "leer", R"({"text":" \u3000 "})", "b"},
        {aid, "kommentare", "zahl", R"({"text":5})", "b"},
        {aid, "andere", "x1", R"({"text":"andere Sammlung"})", "b"},
        {"anders", "kommentare", "x2", R"({"text":"anderes Artefakt"})", "b"},
    };
    for (const auto& d : docs)
        sql(fmt::format(
            "INSERT INTO artefakt_daten(artefakt_id, sammlung, doc_id, wert, konto_id, geaendert_at) "
            "VALUES ('{}', '{}', '{}', '{}', '{}', '2026-01-0{}T00:00:00.000Z')",
            d.artefakt, d.sammlung, d.doc, d.wert, d.konto, d.doc == "k1" ? 1 : 2));

    const auto holen = [&] { return ok(rufen("GET", "/api/v1/design/entwuerfe/" + id))["kommentare"]; };
    const json k = holen();
    ASSERT_EQ(k.size(), 3u) << k.dump();
    EXPECT_EQ(k[0]["id"], "af-k1");
    EXPECT_EQ(k[0]["text"], "  Knopf größer  ");
    EXPECT_EQ(k[0]["bildschirm"], "start");
    EXPECT_EQ(k[0]["element"], "e3");
    EXPECT_EQ(k[0]["von"], "Other@x.de");
    EXPECT_EQ(k[0]["quelle"], "af");
    EXPECT_EQ(k[0]["zustand"], "offen");
    EXPECT_EQ(k[0]["an_agent"], false);
    EXPECT_EQ(k[0]["version"], nullptr);
    EXPECT_EQ(k[0]["at"], "2026-01-01T00:00:00.000Z");
    std::map<std::string, json> nach_id;
    for (const auto& c : k)
        nach_id[c["id"]] = c;
    EXPECT_EQ(nach_id["af-k2"]["text"], std::string(2000, 'a'));
    EXPECT_EQ(nach_id["af-k2"]["bildschirm"], "");
    EXPECT_EQ(nach_id["af-k2"]["element"], "");
    std::string ae_2000;
    for (int i = 0; i < 2000; ++i)
        ae_2000 += ae;
    EXPECT_EQ(nach_id["af-k3"]["text"], ae_2000);
    EXPECT_EQ(nach_id["af-k3"]["von"], "");

    // Taken over once: a later edit of the page document and the app's own change both stay as they are.
    sql("UPDATE artefakt_daten SET wert='{\"text\":\"neu\"}' WHERE doc_id='k1'");
    sql("UPDATE entwurf_kommentare SET zustand='erledigt' WHERE id='af-k2'");
    const json zweit = holen();
    EXPECT_EQ(zweit.size(), 3u);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM entwurf_kommentare"), 3);
    EXPECT_EQ(wert("SELECT text FROM entwurf_kommentare WHERE id='af-k1'"), "  Knopf größer  ");
    EXPECT_EQ(wert("SELECT zustand FROM entwurf_kommentare WHERE id='af-k2'"), "erledigt");
}

// The account the page is shared with opens it in Chromium: the click in a screen reaches the page
// as a frame message (the screens run in the page's sandbox), the comment goes into the page's
// collection and from there into the draft, once.
TEST_F(TeilenTest, ChromiumKlickUndKommentar) {
    const std::string id = gewaehlt();
    const json v = ok(rufen("POST", "/api/v1/design/entwuerfe/" + id + "/teilen", {{"email", "other@x.de"}}));
    std::smatch m;
    const std::string details = v["aktuell"]["bildschirme"][1]["html"];
    ASSERT_TRUE(std::regex_search(details, m, std::regex("<button[^>]* data-a=\"(e[0-9]+)\""))) << details;
    const std::string knopf = m[1];

    std::string aus;
    const auto e = design_test::web_skript(
        "teilseite.mjs",
        {fmt::format("http://af.localhost:{}/entwurf-{}/", port, id), token_b, "Bitte größer"},
        ordner.pfad().string(), aus);
    ASSERT_EQ(e.exit_code, 0) << e.fehler << e.fehlerausgabe << aus;
    const json r = json::parse(aus, nullptr, false);
    ASSERT_TRUE(r.is_object()) << aus;
    EXPECT_EQ(r["fehler"], json::array());
    EXPECT_EQ(r["nachrichten"], json::array({{{"zelta", "entwurf-ziel"}, {"a", knopf}, {"tag", "button"}}}));
    EXPECT_EQ(r["gewaehlt"], "Gewählt: button (" + knopf + ")");
    EXPECT_EQ(r["bildschirm"], "details");
    EXPECT_EQ(r["textfeld"], "");
    ASSERT_EQ(r["liste"].size(), 1u) << aus;
    EXPECT_EQ(r["liste"][0]["text"], "Bitte größer");
    EXPECT_EQ(r["liste"][0]["unter"], "Other@x.de · details");
    const std::string doc = r["liste"][0]["id"];
    EXPECT_TRUE(std::regex_match(doc, std::regex("[0-9a-z]{8,}"))) << doc;

    for (int mal = 0; mal < 2; ++mal) {
        const json k = ok(rufen("GET", "/api/v1/design/entwuerfe/" + id))["kommentare"];
        ASSERT_EQ(k.size(), 1u) << k.dump();
        EXPECT_EQ(k[0]["id"], "af-" + doc);
        EXPECT_EQ(k[0]["quelle"], "af");
        EXPECT_EQ(k[0]["element"], knopf);
        EXPECT_EQ(k[0]["bildschirm"], "details");
        EXPECT_EQ(k[0]["von"], "Other@x.de");
        EXPECT_EQ(k[0]["text"], "Bitte größer");
    }
}

// The page address takes a proxy's forwarding headers only from this machine; in process, so that
// the peer can be one from outside.
TEST(TeilenAdresse, WeiterleitungNurVonDieserMaschine) {
    test::TempOrdner ordner;
    struct Fall {
        std::string peer;
        std::vector<std::pair<std::string, std::string>> kopf;
        bool https;
        std::string adresse;
    };
    const std::vector<std::pair<std::string, std::string>> vorne = {
        {"x-forwarded-host", "vorne:8443"}, {"x-forwarded-proto", "https"}, {"host", "127.0.0.1:3040"}};
    const Fall faelle[] = {
        {"127.0.0.1", {{"host", "localhost:3040"}}, false, "http://af.localhost:3040/entwurf-a1/"},
        {"127.0.0.1", vorne, false, "https://af.vorne:8443/entwurf-a1/"},
        {"::1", vorne, false, "https://af.vorne:8443/entwurf-a1/"},
        {"192.0.2.7", vorne, false, "http://af.127.0.0.1:3040/entwurf-a1/"},
        {"::ffff:192.0.2.7", vorne, true, "https://af.127.0.0.1:3040/entwurf-a1/"},
        {"127.0.0.1", {}, false, "http://af.localhost/entwurf-a1/"},
        {"127.0.0.1", {}, true, "https://af.localhost/entwurf-a1/"},
        {"127.0.0.1",
         {{"x-forwarded-host", "v\xC3\xB6rne"}, {"host", "gut:1"}},
         false,
         "http://af.localhost/entwurf-a1/"},
    };
    const http::Router router = design::routen();
    for (const bool https : {false, true}) {
        ereignisse::ServerKonfig konfig;
        konfig.https = https;
        ereignisse::ServerZustand zustand =
            ereignisse::zustand_anlegen(ordner / fmt::format("zelta-{}.db", https), konfig);
        test::konto_anlegen(zustand, {.id = "a"});
        const std::string token = test::sitzung_anlegen(zustand, {.konto = "a"});
        {
            auto db = zustand.db();
            db->exec(
                "INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('p', 'a', 'K', 'p', "
                "'t');INSERT INTO entwuerfe(id, konto_id, projekt_id, titel, satz, quelle, varianten, "
                "artefakt, erstellt_at, geaendert_at) VALUES ('e1', 'a', 'p', 'T', 'S', 'vorlage', '[]', "
                "'entwurf-a1', 't', 't')");
        }
        for (const auto& f : faelle) {
            if (f.https != https)
                continue;
            SCOPED_TRACE(f.peer + " " + f.adresse);
            const auto a = test::aufrufen(router, zustand, "GET", "/api/v1/design/entwuerfe/e1",
                                          {.token = token, .kopf = f.kopf, .peer = f.peer});
            ASSERT_EQ(a.status, 200) << a.koerper;
            EXPECT_EQ(json::parse(a.koerper)["artefakt_url"], f.adresse);
        }
    }
}

} // namespace
