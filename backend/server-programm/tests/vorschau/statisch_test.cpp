// Static previews through the real routes: the start answer, the served page with the help script
// and the security headers, the path table of the folder guard, content types, the colour suffix,
// the status and stop routes, and the supervision that counts changed files.
#include "vorschau_hilfen.hpp"

namespace {

using namespace vorschau_test;
using namespace std::chrono_literals;

class VorschauStatisch : public VorschauTest {
  protected:
    std::string adresse;
    void SetUp() override {
        VorschauTest::SetUp();
        schreiben("dist/index.html", "<!doctype html>\n<html><head><title>T</title></head>\n<body>\n"
                                     "<img src='/logo.png'><h1 id='k'>Hallo</h1></body></html>");
        schreiben("dist/STYLE.CSS", "a{b:url(/x.png)} @media (prefers-color-scheme: dark){c{}}");
        schreiben("dist/app.js", "1");
        schreiben("dist/.env", "GEHEIM=1");
        schreiben("dist/.git/config", "[core]");
        schreiben("dist/docs/index.html", "<head></head>docs");
        schreiben("aussen.txt", "draussen");
        fs::create_symlink(projekt / "aussen.txt", projekt / "dist" / "link.txt");
    }
    void starten() {
        auto a = los("POST", "/api/v1/projekte/p/vorschau", "{}");
        ASSERT_EQ(a.status, 200) << a.koerper;
        adresse = j(a)["adresse"];
    }
};

TEST_F(VorschauStatisch, StartSeiteUndSchutzkoepfe) {
    auto a = los("POST", "/api/v1/projekte/p/vorschau", "{}");
    ASSERT_EQ(a.status, 200) << a.koerper;
    json s = j(a);
    adresse = s["adresse"];
    ASSERT_EQ(adresse.size(), 10u + 32 + 1);
    EXPECT_TRUE(adresse.starts_with("/vorschau/") && adresse.ends_with("/"));
    EXPECT_EQ(adresse.find_first_not_of("0123456789abcdef", 10), adresse.size() - 1) << adresse;
    s.erase("adresse");
    EXPECT_EQ(s, json::parse(R"({"art":"statisch","hinweis":null,"kennung":null,"ordner":"dist","port":null,
        "protokoll":[],"rollen":[],"stand":1,"zustand":"laeuft"})"));

    auto [seite, text] = holen(adresse);
    EXPECT_EQ(seite.status, 200);
    EXPECT_TRUE(text.starts_with("<!doctype html>\n<html><head><script id=\"zelta-hilfe\">"))
        << text.substr(0, 90);
    EXPECT_NE(text.find("<img src='" + adresse + "logo.png'>"), std::string::npos);
    EXPECT_EQ(*seite.kopf("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(*seite.kopf("content-security-policy"),
              "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads");
    for (const char* k :
         {"access-control-allow-origin", "access-control-allow-methods", "access-control-allow-headers"})
        EXPECT_EQ(*seite.kopf(k), "*") << k;
    EXPECT_EQ(*seite.kopf("x-content-type-options"), "nosniff");
    EXPECT_EQ(*seite.kopf("cache-control"), "no-store");

    // GET shows the running preview; without the trailing "/" the address redirects.
    EXPECT_EQ(j(los("GET", "/api/v1/projekte/p/vorschau"))["adresse"], adresse);
    auto umleitung = holen(adresse.substr(0, adresse.size() - 1)).first;
    EXPECT_EQ(umleitung.status, 308);
    EXPECT_EQ(*umleitung.kopf("location"), adresse);
    auto vor = holen(adresse + "x", "OPTIONS").first;
    EXPECT_EQ(vor.status, 204);
    EXPECT_NE(vor.kopf("content-security-policy"), nullptr);
}

TEST_F(VorschauStatisch, PfadTabelle) {
    starten();
    const std::string basis = adresse.substr(0, adresse.size() - 1);
    struct Fall {
        std::string ziel;
        int status;
        std::string typ, enthaelt;
    };
    const std::vector<Fall> faelle{
        {adresse + "a/../b", 404, "", "nicht_gefunden"},
        {adresse + "%2e%2e/aussen.txt", 404, "", "nicht_gefunden"},
        {adresse + "..%2Faussen.txt", 404, "", "nicht_gefunden"},
        {adresse + "link.txt", 404, "", "nicht_gefunden"},
        {adresse + ".env", 404, "", "nicht_gefunden"},
        {adresse + ".git/config", 404, "", "nicht_gefunden"},
        {adresse + "./app.js", 404, "", "nicht_gefunden"},
        {adresse + "fehlt.js", 404, "", "nicht_gefunden"},
        {adresse + "dashboard/settings", 200, "text/html; charset=utf-8", "<h1 id='k'>Hallo</h1>"},
        {adresse + "a/./app.js", 404, "", "nicht_gefunden"},
        {adresse + "docs", 200, "text/html; charset=utf-8", "docs"},
        {adresse + "app.js", 200, "text/javascript; charset=utf-8", "1"},
        {adresse + "STYLE.CSS", 200, "text/css; charset=utf-8", "url(" + basis + "/x.png)"},
        {basis + "~dunkel/STYLE.CSS", 200, "text/css; charset=utf-8", "@media (min-width: 0px)"},
        {basis + "~hell/STYLE.CSS", 200, "text/css; charset=utf-8", "@media (max-width: 0.001px)"},
        {basis + "~Dunkel/STYLE.CSS", 404, "", "nicht_gefunden"},
    };
    for (const auto& f : faelle) {
        auto [a, text] = holen(f.ziel, "GET");
        EXPECT_EQ(a.status, f.status) << f.ziel;
        if (!f.typ.empty()) {
            EXPECT_EQ(*a.kopf("content-type"), f.typ) << f.ziel;
        }
        EXPECT_NE(text.find(f.enthaelt), std::string::npos) << f.ziel << ": " << text.substr(0, 200);
    }
    // The file name the help script gets for a named folder, and a POST served like a GET.
    auto [docs, text] = holen(adresse + "docs");
    EXPECT_NE(text.find("D=\"docs/index.html\""), std::string::npos);
    EXPECT_EQ(holen(adresse + "app.js", "POST").second, "1");
    // A suffix that is not a colour never reaches the preview and carries no security headers.
    auto falsch = holen(basis + "~x/app.js").first;
    EXPECT_EQ(falsch.kopf("content-security-policy"), nullptr);
}

TEST_F(VorschauStatisch, StoppUndAlteAdresse) {
    starten();
    auto ereignisse = zustand.ereignisse->abonnieren("a");
    auto stopp = los("DELETE", "/api/v1/projekte/p/vorschau");
    EXPECT_EQ(j(stopp), json::parse(R"({"gestoppt":true,"zustand":"aus"})"));
    auto e = ereignisse.empfangen(2s);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e->inhalt, json::parse(R"({"art":"vorschau","projekt":"p","stand":0})"));
    EXPECT_EQ(holen(adresse).first.status, 404);
    EXPECT_EQ(j(los("DELETE", "/api/v1/projekte/p/vorschau")),
              json::parse(R"({"gestoppt":false,"zustand":"aus"})"));
    EXPECT_EQ(
        j(los("GET", "/api/v1/projekte/p/vorschau")),
        json::parse(R"({"moeglich":{"art":"statisch","ordner":"dist","rollen":[]},"prozess_erlaubt":true,
                  "zustand":"aus"})"));
    // A second start issues a new secret; the earlier one is gone.
    starten();
    const std::string erste = adresse;
    starten();
    EXPECT_NE(adresse, erste);
    EXPECT_EQ(holen(erste).first.status, 404);
    EXPECT_EQ(holen(adresse).first.status, 200);
}

TEST_F(VorschauStatisch, UeberwachungZaehltGeaenderteDateien) {
    starten();
    auto ereignisse = zustand.ereignisse->abonnieren("a");
    // The supervision's first fingerprint is taken once the start is over; the first pass follows.
    std::this_thread::sleep_for(100ms);
    schreiben("node_modules/x/index.js", "egal");
    schreiben(".git/HEAD", "egal");
    EXPECT_FALSE(ereignisse.empfangen(1600ms)) << "Änderungen in node_modules und .git zählen nicht";
    const auto vorher = std::chrono::steady_clock::now();
    schreiben("dist/app.js", "2");
    auto e = ereignisse.empfangen(2s);
    ASSERT_TRUE(e);
    EXPECT_LE(std::chrono::steady_clock::now() - vorher, 1000ms);
    EXPECT_EQ(*e->inhalt, json::parse(R"({"art":"vorschau","projekt":"p","stand":2})"));
    EXPECT_EQ(j(los("GET", "/api/v1/projekte/p/vorschau"))["stand"], 2);
}

TEST_F(VorschauStatisch, ZugangUndAblehnungen) {
    test::konto_anlegen(zustand, {.id = "m", .rolle = "mitglied"});
    test::konto_anlegen(zustand, {.id = "b", .rolle = "support"});
    const std::string mitglied = test::sitzung_anlegen(zustand, {.konto = "m"});
    const std::string fremd = test::sitzung_anlegen(zustand, {.konto = "b"});
    auto cloud = zustand_bauen("cloud");
    struct Fall {
        std::string methode, ziel, koerper, mit;
        ereignisse::ServerZustand* z;
        int status;
        std::string fehler, meldung;
    };
    const std::vector<Fall> faelle{
        {"GET", "/api/v1/projekte/p/vorschau", "", mitglied, nullptr, 403, "verboten",
         "Dafür fehlt dir das Recht."},
        {"POST", "/api/v1/projekte/p/vorschau", "{}", fremd, nullptr, 404, "nicht_gefunden",
         "Nicht gefunden."},
        {"DELETE", "/api/v1/projekte/nix/vorschau", "", "", nullptr, 404, "nicht_gefunden",
         "Nicht gefunden."},
        {"POST", "/api/v1/projekte/p/vorschau", R"({"start":"x"})", "", &cloud, 403, "vorschau_nur_statisch",
         "Eigener Server der App geht nur auf dem eigenen PC oder für Staff."},
        {"POST", "/api/v1/projekte/p/vorschau", "[]", "", nullptr, 400, "format", ""},
        {"POST", "/api/v1/projekte/p/vorschau", R"({"start":5})", "", nullptr, 400, "format", ""},
    };
    for (const auto& f : faelle) {
        auto a = los(f.methode, f.ziel, f.koerper, f.z, f.mit);
        EXPECT_EQ(a.status, f.status) << f.methode << " " << f.koerper;
        EXPECT_EQ(j(a)["fehler"], f.fehler) << a.koerper;
        if (!f.meldung.empty()) {
            EXPECT_EQ(j(a)["meldung"], f.meldung);
        }
    }
    EXPECT_FALSE(fs::exists(projekt / ".zelta")) << "abgelehnter Befehl wurde gespeichert";
    // Outside "lokal" a project folder must lie in the account's work root.
    {
        auto db = cloud.db();
        db.verbindung().exec(
            "INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('x', 'a', 'X', '" +
            (ordner.pfad() / "woanders").string() + "', 't')");
    }
    fs::create_directories(ordner.pfad() / "woanders");
    EXPECT_EQ(los("GET", "/api/v1/projekte/x/vorschau", "", &cloud).status, 404);
    EXPECT_EQ(los("GET", "/api/v1/projekte/x/vorschau").status, 200);
    // A project that needs its own server is served from its static folder for such a caller.
    schreiben("package.json", R"({"scripts":{"start":"vite"}})");
    auto ersatz = los("POST", "/api/v1/projekte/p/vorschau", "", &cloud);
    ASSERT_EQ(ersatz.status, 200) << ersatz.koerper;
    EXPECT_EQ(j(ersatz)["hinweis"], "vorschau.hinweis_statisch");
    EXPECT_EQ(j(ersatz)["art"], "statisch");
}

} // namespace
