// Handing a draft over to code against the real server on loopback and the machine's git: the
// branch with its pages and task file, the component detection on real stylesheet trees, and the
// built page read back with its stylesheets inlined.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include <fmt/format.h>

#include "db/db.hpp"
#include "design/inhalt.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// ---------------------------------------------------------------- component detection

class Bausteine : public ::testing::Test {
  protected:
    test::TempOrdner wurzel;
    void css(const std::string& rel, const std::string& text) { test::datei_schreiben(wurzel / rel, text); }
    json erkennen(const std::vector<std::string>& html) {
        json b = json::array();
        for (const auto& h : html)
            b.push_back({{"id", "s"}, {"name", "S"}, {"html", h}});
        return design::bausteine_erkennen(b, wurzel.pfad());
    }
    // The entry of one kind, or null.
    static json eintrag(const json& z, const std::string& art) {
        for (const auto& e : z)
            if (e["art"] == art)
                return e;
        return nullptr;
    }
};

TEST_F(Bausteine, OhneMarkupNichts) {
    css("a.css", ".btn {} .karte {}");
    const json leer = json::array();
    EXPECT_EQ(design::bausteine_erkennen(json::array(), wurzel.pfad()), leer);
    EXPECT_EQ(
        design::bausteine_erkennen(json::array({"<button>", {{"id", "x"}}, {{"html", 3}}}), wurzel.pfad()),
        leer);
    EXPECT_EQ(erkennen({""}), leer);
}

TEST_F(Bausteine, ArtenZaehlen) {
    struct Fall {
        std::string html;
        size_t knopf, feld, karte;
    };
    const std::vector<Fall> faelle = {
        {"<button>a</button><button x>b</button><BUTTON>c</BUTTON>", 3, 0, 0},
        // A tag name must end at a word boundary, also against letters outside ASCII.
        {"<buttons><buttonä><button-x><button\t>", 2, 0, 0},
        {"<input><TEXTAREA></textarea><select><inputs><selectx>", 0, 3, 0},
        {R"(<div class="box karte"></div><div class="karte box"></div><article><articles>)", 0, 0, 2},
        {R"(<p class="CARD"></p><p class="xcard"></p><p class="äkarte"></p><p class="a-card"></p>)", 0, 0, 2},
        // A value that is no card leaves the search going inside it.
        {R"(<p class="<article b"></p>)", 0, 0, 1},
    };
    for (const auto& f : faelle) {
        const json z = erkennen({f.html});
        const json k = eintrag(z, "knopf"), fe = eintrag(z, "feld"), ka = eintrag(z, "karte");
        EXPECT_EQ(k.is_null() ? 0 : k["anzahl"].get<size_t>(), f.knopf) << f.html;
        EXPECT_EQ(fe.is_null() ? 0 : fe["anzahl"].get<size_t>(), f.feld) << f.html;
        EXPECT_EQ(ka.is_null() ? 0 : ka["anzahl"].get<size_t>(), f.karte) << f.html;
    }
    // Screens are joined with a line feed, so tags of two screens never run together.
    EXPECT_TRUE(eintrag(erkennen({"<butto", "n>"}), "knopf").is_null());
}

TEST_F(Bausteine, OhneStilNeuUndReihenfolge) {
    const json z = erkennen({"<article></article><input><button>"});
    EXPECT_EQ(z.dump(), R"([{"anzahl":1,"art":"knopf","baustein":"Knopf","klassen":[],"neu":true},)"
                        R"({"anzahl":1,"art":"feld","baustein":"Feld","klassen":[],"neu":true},)"
                        R"({"anzahl":1,"art":"karte","baustein":"Karte","klassen":[],"neu":true}])");
}

TEST_F(Bausteine, KlassenPassen) {
    css("css/app.css", ".Btn-primary { } .btnPrimary{} .mybtn{} .knopf:hover {} a.button-gross {}\n"
                       ".feld, .eingabe-x{}.a.input{} .5rem{} .btn-x");
    const json z = erkennen({"<button><input>"});
    EXPECT_EQ(eintrag(z, "knopf")["klassen"],
              json({".Btn-primary (css/app.css)", ".knopf (css/app.css)", ".button-gross (css/app.css)"}));
    EXPECT_EQ(eintrag(z, "knopf")["neu"], false);
    EXPECT_EQ(eintrag(z, "feld")["klassen"],
              json({".feld (css/app.css)", ".eingabe-x (css/app.css)", ".input (css/app.css)"}));
}

TEST_F(Bausteine, HoechstensFuenfUndJedeKlasseEinmal) {
    css("s.css", ".card-1{} .card-2{} .card-3{} .card-1{} .card-4{} .card-5{} .card-6{} .card-7{}");
    const json k = eintrag(erkennen({"<article>"}), "karte")["klassen"];
    EXPECT_EQ(k, json({".card-1 (s.css)", ".card-2 (s.css)", ".card-3 (s.css)", ".card-4 (s.css)",
                       ".card-5 (s.css)"}));
}

TEST_F(Bausteine, NurGesehenesWirdGelesen) {
    css("ok/a/b/c/d/e.css", ".btn-tief6 {}");   // level 6
    css("ok/a/b/c/d/e/f.css", ".btn-tief7 {}"); // level 7
    for (const char* ordner : {"entwurf", ".git", ".zweige", "node_modules", "target"})
        css(fmt::format("{}/x.css", ordner),
            fmt::format(".btn-{} {{}}", ordner[0] == '.' ? ordner + 1 : ordner));
    css(".css", ".btn-punkt {}");
    css("gross.CSS", ".btn-gross {}");
    css("voll.css", ".btn-voll {}" + std::string(2'000'000 - 12, ' '));
    css("zu-voll.css", ".btn-zuvoll {}" + std::string(2'000'000 - 13, ' '));
    css("kaputt.css", ".btn-kaputt {} \xff");
    test::TempOrdner draussen;
    test::datei_schreiben(draussen / "v.css", ".btn-verweis {}");
    fs::create_directory_symlink(draussen.pfad(), wurzel / "verweis");
    fs::create_symlink(draussen / "v.css", wurzel / "datei-verweis.css");

    json k = eintrag(erkennen({"<button>"}), "knopf")["klassen"];
    std::sort(k.begin(), k.end());
    EXPECT_EQ(k, json({".btn-tief6 (ok/a/b/c/d/e.css)", ".btn-voll (voll.css)"}));
}

TEST_F(Bausteine, GleicheKlassen) {
    css("a.css", ".btn {} .kopf {} .Karte {}");
    const json z = erkennen({R"(<p class="kopf  btn)"
                             "\u3000"
                             R"(btn unbekannt"></p>)",
                             R"(<p class="karte kopf"></p><p class='btn'></p>)"});
    const json g = eintrag(z, "klassen");
    ASSERT_FALSE(g.is_null()) << z.dump();
    EXPECT_EQ(g.dump(), R"({"anzahl":2,"art":"klassen","baustein":"Gleiche Klassen",)"
                        R"x("klassen":[".kopf (a.css)",".btn (a.css)"],"neu":false})x");
    // Cards by their class word: "karte kopf" ends in no card word.
    EXPECT_TRUE(eintrag(z, "karte").is_null());
}

// ---------------------------------------------------------------- the routes

constexpr const char* DOC_ANFANG = "<!doctype html>\n<html lang=\"de\" data-theme=\"hell\">";

class Uebergabe : public test::ServerTest {
  protected:
    std::string token, token_b;
    fs::path repo = ordner / "repo";
    fs::path marke = ordner / "hook-lief";

    void SetUp() override {
        fs::create_directories(repo);
        git({"init", "-q", "-b", "main"});
        test::datei_schreiben(repo / "README", "x\n");
        git({"add", "-A"});
        git({"commit", "-q", "-m", "eins"});
        // A hook the project brought along: the branch service must never run it.
        for (const char* hook : {"post-checkout", "reference-transaction", "post-commit"}) {
            const fs::path h = repo / ".git" / "hooks" / hook;
            test::datei_schreiben(h, fmt::format("#!/bin/sh\necho {} >> '{}'\n", hook, marke.string()));
            ::chmod(h.c_str(), 0755);
        }
        {
            SQLite::Database db = db::oeffnen(db_pfad);
            test::konto_anlegen(db, {.id = "a", .email = "ada@x.de"});
            test::konto_anlegen(db, {.id = "b"});
            token = test::sitzung_anlegen(db, {.konto = "a"});
            token_b = test::sitzung_anlegen(db, {.konto = "b"});
            SQLite::Statement s(db, "INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES "
                                    "('p', 'a', 'Kasse', ?1, 't'), ('q', 'b', 'Fremd', 'q', 't')");
            s.bind(1, repo.string());
            s.exec();
        }
        grund_umgebung = {
            {"ZELTA_ART", "lokal"}, {"ZELTA_CLOUD", "aus"}, {"ZELTA_ARBEIT", ordner / "arbeit"}};
        starten();
    }
    void git(const std::vector<std::string>& a) { test::git(repo, a); }

    test::HttpAntwort rufen(const std::string& methode, const std::string& ziel,
                            const json& koerper = nullptr, const std::string& t = "") {
        test::Aufruf a{.token = t.empty() ? token : t, .koerper = koerper.is_null() ? "" : koerper.dump()};
        if (koerper.is_null())
            a.typ = "";
        return test::anfrage(port, methode, ziel, a);
    }
    json ok(const test::HttpAntwort& a, int status = 200) {
        EXPECT_EQ(a.status, status) << a.koerper;
        return json::parse(a.koerper, nullptr, false);
    }
    void fehler(const test::HttpAntwort& a, int status, const std::string& code, const std::string& text) {
        EXPECT_EQ(a.status, status) << a.koerper;
        const json j = json::parse(a.koerper, nullptr, false);
        EXPECT_EQ(j.value("fehler", ""), code) << a.koerper;
        EXPECT_EQ(j.value("meldung", ""), text) << a.koerper;
    }
    std::string entwurf(const std::string& satz, bool waehlen = true) {
        const json e = ok(rufen("POST", "/api/v1/design/projekte/p/entwuerfe", {{"satz", satz}}), 201);
        const std::string id = e["id"];
        if (waehlen) // the "Karten" template
            ok(rufen("POST", "/api/v1/design/entwuerfe/" + id + "/waehlen", {{"nr", 1}}));
        return id;
    }
    json uebergeben(const std::string& id, const json& koerper = json::object()) {
        return ok(rufen("POST", "/api/v1/design/entwuerfe/" + id + "/uebergabe", koerper), 201);
    }
    fs::path zweig_ordner(const std::string& zweig_id) {
        return wert("SELECT ordner FROM zweige WHERE id='" + zweig_id + "'");
    }
};

TEST_F(Uebergabe, ZweigSeitenUndAufgabe) {
    const std::string id = entwurf("Kasse <für> Café");
    test::StromLeser bus(port, "/api/v1/ereignisse", {.token = token});
    ASSERT_EQ(bus.status(), 200);
    const json v = uebergeben(id);
    const json& u = v["uebergabe"];
    const std::string uid = u["id"];
    EXPECT_TRUE(std::regex_match(uid, std::regex("[0-9a-f]{12}"))) << uid;
    const std::string aufgabe = "Entwurf „Kasse <für> Café“ (Version 1) umsetzen: 2 Bildschirm(e) (Start, "
                                "Details). Vorlage liegt im Zweig unter entwurf/. Bausteine: Knopf → neu "
                                "bauen; Karte → neu bauen.";
    EXPECT_EQ(u["aufgabe"], aufgabe);
    ASSERT_EQ(v["uebergaben"].size(), 1u);
    EXPECT_EQ(v["uebergaben"][0]["id"], uid);
    EXPECT_EQ(v["uebergaben"][0]["zweig_id"], u["zweig_id"]);
    EXPECT_EQ(v["id"], id);

    const fs::path zweig = zweig_ordner(u["zweig_id"]);
    EXPECT_EQ(wert("SELECT quelle || '|' || quelle_id || '|' || titel || '|' || zustand || '|' || projekt_id "
                   "FROM zweige WHERE id='" +
                   u["zweig_id"].get<std::string>() + "'"),
              "design|" + id + "|Entwurf umsetzen: Kasse <für> Café|offen|p");
    for (const char* b : {"start", "details"}) {
        const std::string seite = test::datei_lesen(zweig / "entwurf" / fmt::format("{}.html", b));
        EXPECT_TRUE(seite.starts_with(DOC_ANFANG)) << seite.substr(0, 80);
    }
    EXPECT_NE(test::datei_lesen(zweig / "entwurf" / "details.html").find("<title>Details</title>"),
              std::string::npos);
    const std::string datei = test::datei_lesen(zweig / "entwurf" / "aufgabe.json");
    const json a = json::parse(datei);
    EXPECT_EQ(datei, a.dump(2));
    EXPECT_TRUE(datei.starts_with("{\n  \"aufgabe\": \"Entwurf „Kasse")) << datei;
    EXPECT_EQ(a["aufgabe"], aufgabe);
    EXPECT_EQ(a["entwurf"], id);
    EXPECT_EQ(a["version"], 1);
    EXPECT_EQ(a["zuordnung"], u["zuordnung"]);
    EXPECT_EQ(u["zuordnung"][0]["art"], "knopf");
    EXPECT_EQ(wert("SELECT zuordnung FROM design_uebergaben WHERE id='" + uid + "'"),
              lib::json_schreiben(u["zuordnung"]));
    EXPECT_EQ(
        wert("SELECT entwurf_id || '|' || projekt_id || '|' || konto_id || '|' || (abweichung IS NULL) || "
             "(bild IS NULL) FROM design_uebergaben WHERE id='" +
             uid + "'"),
        id + "|p|a|11");

    bool gesehen = false;
    test::warten_bis([&] {
        if (auto rahmen = bus.naechster_rahmen(std::chrono::milliseconds(300)))
            if (const auto pos = rahmen->find("data: "); pos != std::string::npos)
                gesehen = gesehen || json::parse(rahmen->substr(pos + 6), nullptr, false) ==
                                         json({{"art", "laufzeit"}, {"stand", true}});
        return gesehen;
    });
    EXPECT_TRUE(gesehen);
    EXPECT_FALSE(fs::exists(marke)) << test::datei_lesen(marke);

    // The code base's classes come from the branch, which is made from the project's last commit.
    test::datei_schreiben(repo / "css" / "app.css", ".btn {}\n");
    git({"add", "-A"});
    git({"commit", "-q", "--no-verify", "-m", "stil"});
    fs::remove(marke);
    const json zweite = uebergeben(id, {{"projekt_id", nullptr}});
    EXPECT_EQ(
        zweite["uebergabe"]["aufgabe"],
        "Entwurf „Kasse <für> Café“ (Version 1) umsetzen: 2 Bildschirm(e) (Start, Details). Vorlage liegt "
        "im Zweig unter entwurf/. Bausteine: Knopf → .btn (css/app.css); Karte → neu bauen.");
    EXPECT_NE(zweite["uebergabe"]["id"], uid);
    EXPECT_NE(zweite["uebergabe"]["zweig_id"], u["zweig_id"]);
    EXPECT_EQ(zweite["uebergaben"].size(), 2u);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM zweige"), 2);
    EXPECT_FALSE(fs::exists(marke));
}

TEST_F(Uebergabe, Abweisungen) {
    const std::string offen = entwurf("Offen", false);
    const std::string id = entwurf("Kasse");
    struct Fall {
        std::string entwurf;
        json koerper;
        std::string token;
        int status;
        std::string code, text;
    };
    const std::vector<Fall> faelle = {
        {offen, json::object(), "", 409, "keine_variante", "Erst eine Variante wählen."},
        {id, {{"projekt_id", "q"}}, "", 404, "nicht_gefunden", "Nicht gefunden."},
        {id, {{"projekt_id", ""}}, "", 404, "nicht_gefunden", "Nicht gefunden."},
        {id, json::object(), token_b, 404, "nicht_gefunden", "Nicht gefunden."},
        {"gibtsnicht", json::object(), "", 404, "nicht_gefunden", "Nicht gefunden."},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.koerper.dump());
        fehler(rufen("POST", "/api/v1/design/entwuerfe/" + f.entwurf + "/uebergabe", f.koerper, f.token),
               f.status, f.code, f.text);
    }
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM zweige"), 0);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM design_uebergaben"), 0);
    EXPECT_EQ(rufen("POST", "/api/v1/design/entwuerfe/" + id + "/uebergabe", {{"projekt_id", 3}}).status,
              422);
}

// Links the project committed never carry the hand-over's files out of the branch.
TEST_F(Uebergabe, VerweiseImZweigWerdenNichtBeschrieben) {
    const std::string id = entwurf("Kasse");
    test::TempOrdner draussen;
    test::datei_schreiben(draussen / "start.html", "unberührt");
    fs::create_directory(repo / "entwurf");
    fs::create_symlink(draussen / "start.html", repo / "entwurf" / "start.html");
    git({"add", "-A"});
    git({"commit", "-q", "--no-verify", "-m", "verweis"});
    const json v = uebergeben(id);
    EXPECT_EQ(test::datei_lesen(draussen / "start.html"), "unberührt");
    const fs::path zweig = zweig_ordner(v["uebergabe"]["zweig_id"]);
    EXPECT_TRUE(test::datei_lesen(zweig / "entwurf" / "details.html").starts_with(DOC_ANFANG));

    git({"rm", "-q", "-r", "entwurf"});
    fs::create_directory_symlink(draussen.pfad(), repo / "entwurf");
    git({"add", "-A"});
    git({"commit", "-q", "--no-verify", "-m", "ordner-verweis"});
    const auto r = rufen("POST", "/api/v1/design/entwuerfe/" + id + "/uebergabe", json::object());
    EXPECT_EQ(r.status, 500) << r.koerper;
    EXPECT_EQ(test::datei_lesen(draussen / "start.html"), "unberührt");
    EXPECT_FALSE(fs::exists(draussen / "aufgabe.json"));
    EXPECT_FALSE(fs::exists(draussen / "details.html"));
}

TEST_F(Uebergabe, GebauteSeite) {
    const json v = uebergeben(entwurf("Kasse"));
    const std::string uid = v["uebergabe"]["id"];
    const fs::path zweig = zweig_ordner(v["uebergabe"]["zweig_id"]);
    const std::string pfad = "/api/v1/design/uebergaben/" + uid + "/gebaut";
    fehler(rufen("GET", pfad), 404, "nicht_gebaut", "Im Zweig gibt es noch kein index.html.");
    fehler(rufen("GET", pfad + "?datei=seiten/x.html"), 404, "nicht_gebaut",
           "Im Zweig gibt es noch kein seiten/x.html.");

    test::datei_schreiben(zweig / "style.css", "body{color:red}");
    test::datei_schreiben(zweig / "Main.CSS", "h1{}");
    test::datei_schreiben(zweig / "seiten" / "style.css", "p{}");
    test::datei_schreiben(ordner / "x.css", "draussen{}");
    fs::create_symlink(ordner / "x.css", zweig / "verweis.css");
    const std::string seite =
        "<head><link rel=\"stylesheet\" href=\"style.css\">|<link href=\"./style.css\" />|"
        "<LINK REL=\"stylesheet\" HREF=\"Main.CSS\">|<link href=\"/x.css\">|"
        "<link href=\"../x.css\">|<link href=\"fehlt.css\">|<link href=\"verweis.css\">|"
        "<link href=\"style.css?v=2\">|<link href='style.css'>|ä</head>";
    test::datei_schreiben(zweig / "index.html", seite);
    const json g = ok(rufen("GET", pfad + "?anders=1"));
    EXPECT_EQ(g["datei"], "index.html");
    EXPECT_EQ(g["html"],
              "<head><style>body{color:red}</style>|<style>body{color:red}</style>|<style>h1{}</style>|"
              "||||<link href=\"style.css?v=2\">|<link href='style.css'>|ä</head>");

    test::datei_schreiben(zweig / "seiten" / "start.html", "<link href=\"style.css\">");
    const json s = ok(rufen("GET", pfad + "?datei=seiten%2Fstart.html"));
    EXPECT_EQ(s["datei"], "seiten/start.html");
    EXPECT_EQ(s["html"], "<style>p{}</style>");

    for (const char* datei : {"../x.css", "/etc/passwd", "seiten/../../x.css"})
        fehler(rufen("GET", pfad + "?datei=" + datei), 404, "nicht_gefunden", "Nicht gefunden.");
    test::datei_schreiben(zweig / "kaputt.html", "\xff");
    fehler(rufen("GET", pfad + "?datei=kaputt.html"), 404, "nicht_gebaut",
           "Im Zweig gibt es noch kein kaputt.html.");
    EXPECT_EQ(rufen("GET", pfad + "?datei=a&datei=b").status, 400);
    fehler(rufen("GET", pfad, nullptr, token_b), 404, "nicht_gefunden", "Nicht gefunden.");
    sql("DELETE FROM zweige");
    fehler(rufen("GET", pfad), 404, "nicht_gefunden", "Nicht gefunden.");
}

} // namespace
