// The pages host against the real server: frame, file answers, sandbox redirects and links, the
// session guard and the sign-in carry-over.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "artefakte/artefakte.hpp"
#include "db/db.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

class Seitenhost : public test::ServerTest {
  protected:
    std::string anna, bert;
    fs::path af = ordner.pfad() / "af";

    void anlegen() {
        SQLite::Database db = db::oeffnen(db_pfad);
        test::konto_anlegen(db, {.id = "anna", .thema = "hell"});
        test::konto_anlegen(db, {.id = "bert", .sprache = "en"});
        anna = test::sitzung_anlegen(db, {.konto = "anna"});
        bert = test::sitzung_anlegen(db, {.konto = "bert"});
        db.exec("INSERT INTO artefakte(id, name, titel, konto_id, fassung, erstellt_at, geaendert_at) VALUES "
                "('a1', 'bericht', 'A <b> & \"c\"', 'anna', 2, 't', 't'), "
                "('a2', 'werk', 'Werk', 'anna', 1, 't', 't');"
                "INSERT INTO artefakte(id, name, titel, konto_id, fassung, erstellt_at, geaendert_at, art, "
                "projekt_id) "
                "VALUES ('a3', 'plan-x', 'Plan', 'anna', 0, 't', 't', 'plan', 'p1');"
                "INSERT INTO artefakt_fassungen(artefakt_id, nr, erstellt_at, herkunft, chat_id) VALUES "
                "('a1', 1, 'zeit1', 'befehl', NULL), ('a1', 2, 'zeit2', 'befehl', '  '), "
                "('a2', 1, 'z', 'werkzeug', NULL);"
                "INSERT INTO artefakt_freigaben VALUES ('a1', 'bert')");
        for (const char* v : {"bericht/1", "bericht/2", "werk/1"}) {
            fs::create_directories(af / v);
            test::datei_schreiben(af / v / "index.html",
                                  "<html><head><title>x</title></head><body>seite</body></html>");
            test::datei_schreiben(af / v / "style.css", "p{}");
        }
    }
    void SetUp() override {
        anlegen();
        starten({{"ZELTA_ARTEFAKTE", af.string()}, {"ZELTA_ART", "lokal"}});
    }
    std::string host() { return "af.zelta.localhost:" + std::to_string(port); }
    test::HttpAntwort holen(const std::string& ziel, const std::string& cookie,
                            std::vector<std::pair<std::string, std::string>> kopf = {}) {
        kopf.insert(kopf.begin(), {"Host", host()});
        return test::anfrage(port, "GET", ziel, {.cookie = cookie, .typ = "", .kopf = kopf});
    }
};

TEST_F(Seitenhost, RahmenEntscheidetUeberSandkasten) {
    auto eigen = holen("/bericht/@1/", anna);
    ASSERT_EQ(eigen.status, 200) << eigen.koerper;
    EXPECT_NE(eigen.koerper.find("data-fremd=\"0\""), std::string::npos);
    EXPECT_NE(eigen.koerper.find("src=\"/bericht/@1/_inhalt/\" sandbox=\"allow-scripts allow-same-origin"),
              std::string::npos);
    EXPECT_NE(eigen.koerper.find("<title>A &lt;b&gt; &amp; &quot;c&quot;</title>"), std::string::npos);
    EXPECT_NE(eigen.koerper.find("data-theme=\"hell\""), std::string::npos);
    EXPECT_NE(eigen.koerper.find("data-at=\"zeit1\""), std::string::npos);
    EXPECT_NE(eigen.koerper.find("href=\"http://zelta.localhost:" + std::to_string(port) + "/\""),
              std::string::npos);
    EXPECT_EQ(eigen.kopf["x-frame-options"], "SAMEORIGIN");
    EXPECT_EQ(holen("/werk/", anna).koerper.find("data-fremd=\"0\""), std::string::npos);
    const auto geteilt = holen("/bericht/", bert);
    EXPECT_NE(geteilt.koerper.find("data-fremd=\"1\""), std::string::npos);
    EXPECT_NE(geteilt.koerper.find("lang=\"en\""), std::string::npos);
    EXPECT_NE(geteilt.koerper.find("data-darf-teilen=\"0\" data-darf-live=\"0\""), std::string::npos);
    EXPECT_TRUE(
        std::regex_search(geteilt.koerper, std::regex("src=\"/bericht/@2/_s/[0-9]+\\.[0-9a-f]{32}\\.d/\"")));
}

TEST_F(Seitenhost, BefehlszeilenFassungInDerCloudAbgeschottet) {
    starten({{"ZELTA_ARTEFAKTE", af.string()}, {"ZELTA_ART", "cloud"}});
    const auto a = holen("/bericht/@1/", anna);
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_NE(a.koerper.find("data-fremd=\"1\""), std::string::npos);
    EXPECT_EQ(a.koerper.find("allow-same-origin"), std::string::npos);
}

TEST_F(Seitenhost, InhaltUndGrenzen) {
    auto inhalt = holen("/bericht/@1/_inhalt/", anna);
    ASSERT_EQ(inhalt.status, 200);
    EXPECT_TRUE(inhalt.koerper.starts_with("<html><head><script src=\"/_zelta/daten.js\"></script>"));
    EXPECT_EQ(inhalt.kopf["x-content-type-options"], "nosniff");
    EXPECT_EQ(inhalt.kopf["x-frame-options"], "SAMEORIGIN");
    // A client that sends the dots as they are, as curl does with --path-as-is.
    for (const char* p : {"/bericht/@1/_inhalt/../x", "/bericht/@1/_inhalt/%2e%2e/%2e%2e/werk/1/index.html",
                          "/bericht/@1/_inhalt/..%2f..%2fwerk%2f1%2findex.html"}) {
        const std::string befehl = "curl --path-as-is -s -o /dev/null -w '%{http_code}' -H 'Host: " + host() +
                                   "' -b 'zelta_sitzung=" + anna +
                                   "' 'http://127.0.0.1:" + std::to_string(port) + p + "'";
        std::FILE* rohr = ::popen(befehl.c_str(), "r");
        ASSERT_NE(rohr, nullptr);
        char code[8] = {};
        const size_t n = std::fread(code, 1, sizeof code - 1, rohr);
        ::pclose(rohr);
        EXPECT_EQ(std::string(code, n), "404") << p;
    }
    for (const char* p :
         {"/bericht/@1/_inhalt/../x", "/bericht/@0/", "/bericht/@3/", "/bericht/@-1/", "/fehlt/"})
        EXPECT_EQ(holen(p, anna).status, 404) << p;
    EXPECT_EQ(holen("/bericht/@+2/", anna).status, 200);
    EXPECT_EQ(holen("/bericht", anna).kopf["location"], "/bericht/");
    EXPECT_EQ(holen("/plan-x/@1/x", anna).kopf["location"], "/_mein-plan/#p-p1");
    EXPECT_EQ(holen("/bericht/@1/_herunterladen", anna).kopf["content-disposition"],
              "attachment; filename=\"bericht-fassung-1.html\"");
    auto skript = holen("/_zelta/daten.js", "");
    EXPECT_EQ(skript.status, 200);
    EXPECT_EQ(skript.kopf["content-type"], "text/javascript; charset=utf-8");
}

TEST_F(Seitenhost, OhneSitzungUndFremdeAbrufe) {
    auto nav = holen("/bericht/?a=1", "", {{"Accept", "text/html,*/*"}});
    EXPECT_EQ(nav.status, 303);
    EXPECT_EQ(nav.kopf["location"], "http://zelta.localhost:" + std::to_string(port) +
                                        "/?weiter=http%3A%2F%2Faf.zelta.localhost%3A" + std::to_string(port) +
                                        "%2Fbericht%2F%3Fa%3D1");
    auto skript = holen("/bericht/", "");
    EXPECT_EQ(skript.status, 401);
    EXPECT_EQ(json::parse(skript.koerper)["meldung"], "Bitte anmelden.");
    EXPECT_EQ(holen("/bericht/", anna, {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}}).status,
              404);
    EXPECT_EQ(
        holen("/bericht/", anna, {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}}).status,
        200);
    // The JSON routes go on to the router, the sign-in route and others do not.
    EXPECT_EQ(holen("/api/v1/artefakte", anna).status, 200);
    EXPECT_EQ(holen("/api/v1/chats", anna).status, 404);
    // Other hosts never see the pages host.
    auto anders =
        test::anfrage(port, "GET", "/bericht/", {.cookie = anna, .typ = "", .kopf = {{"Host", "AF.x"}}});
    EXPECT_EQ(anders.koerper.find("data-fremd"), std::string::npos);
}

TEST_F(Seitenhost, SandkastenUmleitungUndLink) {
    auto umleitung = holen("/bericht/@2/style.css?v=1", bert);
    ASSERT_EQ(umleitung.status, 303);
    std::smatch m;
    const std::string ort = umleitung.kopf["location"];
    ASSERT_TRUE(std::regex_match(
        ort, m, std::regex("/bericht/@2/_s/([0-9]+\\.([0-9a-f]{32})\\.d)/style\\.css\\?v=1")))
        << ort;
    const std::string token = m[1];
    auto css = holen(ort, "");
    ASSERT_EQ(css.status, 200);
    EXPECT_EQ(
        css.kopf["content-security-policy"],
        "sandbox allow-scripts allow-forms allow-popups allow-popups-to-escape-sandbox allow-downloads");
    EXPECT_EQ(css.kopf["access-control-allow-origin"], "*");
    EXPECT_EQ(holen("/bericht/@1/_s/" + token + "/style.css", "").status, 404);
    std::string falsch = token;
    falsch[falsch.size() - 3] = falsch[falsch.size() - 3] == '0' ? '1' : '0';
    EXPECT_EQ(holen("/bericht/@2/_s/" + falsch + "/style.css", "").status, 404);
    EXPECT_EQ(holen("/bericht/@2/_s/" + token, "").kopf["location"], "/bericht/@2/_s/" + token + "/");
    auto hell = holen("/bericht/@2/_s/" + token.substr(0, token.size() - 1) + "h/", "");
    EXPECT_NE(hell.koerper.find("|| \"hell\""), std::string::npos);
    EXPECT_EQ(holen("/bericht/@2/index.html", bert, {{"Sec-Fetch-Dest", "document"}}).kopf["location"],
              "/bericht/@2/");
}

TEST_F(Seitenhost, AnmeldungUeberEinmalcode) {
    const std::string app = "zelta.localhost:" + std::to_string(port);
    const std::string ziel = "http://af." + app + "/bericht/";
    auto falsch =
        test::anfrage(port, "GET", "/api/v1/artefakte/anmelden?ziel=http%3A%2F%2Faf." + app + ".boese.de%2F",
                      {.cookie = anna, .typ = "", .kopf = {{"Host", app}}});
    EXPECT_EQ(falsch.status, 400);
    EXPECT_EQ(json::parse(falsch.koerper)["meldung"], "Ziel gehört nicht zu diesem OS.");
    auto start =
        test::anfrage(port, "GET", "/api/v1/artefakte/anmelden?ziel=" + artefakte::prozent_kodieren(ziel),
                      {.cookie = anna, .typ = "", .kopf = {{"Host", app}}});
    ASSERT_EQ(start.status, 303) << start.koerper;
    EXPECT_EQ(start.kopf.count("set-cookie"), 0u);
    const std::string ort = start.kopf["location"];
    ASSERT_TRUE(ort.starts_with("http://af." + app + "/_zelta/anmelden?code=")) << ort;
    const std::string pfad = ort.substr(ort.find("/_zelta/"));
    auto ein = holen(pfad, "");
    ASSERT_EQ(ein.status, 303);
    EXPECT_EQ(ein.kopf["location"], ziel);
    const std::string cookie = ein.kopf["set-cookie"];
    EXPECT_TRUE(cookie.starts_with("zelta_sitzung=" + anna + ";")) << cookie;
    EXPECT_EQ(cookie.find("Domain"), std::string::npos);
    EXPECT_NE(cookie.find("; SameSite=Lax;"), std::string::npos) << cookie;
    EXPECT_EQ(holen(pfad, "").status, 400);
    EXPECT_EQ(holen("/bericht/", anna).status, 200);
}

} // namespace
