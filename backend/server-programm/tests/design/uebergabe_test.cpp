// Handing a draft over to code against the real server on loopback and the machine's git: the
// branch with its pages and task file, the component detection on real stylesheet trees, and the
// built page read back with its stylesheets inlined.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <cstring>
#include <regex>

#include <fmt/format.h>

#include "basis/basis.hpp"
#include "db/db.hpp"
#include "design/hilfen.hpp"
#include "design/inhalt.hpp"
#include "kind_hilfen.hpp"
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

class Uebergabe : public design_test::DesignAufrufe {
  protected:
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

// Another project of the account receives the branch; the pages keep the draft's own design.
TEST_F(Uebergabe, InAnderesProjekt) {
    const fs::path zweites = ordner / "zweites";
    fs::create_directories(zweites);
    test::git(zweites, {"init", "-q", "-b", "main"});
    test::git(zweites, {"commit", "-q", "--allow-empty", "-m", "eins"});
    sql("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('p2', 'a', 'Zwei', '" +
        zweites.string() + "', 't')");
    ok(rufen("PUT", "/api/v1/design/projekte/p/system", {{"werte", {{"--a-akzent", "#123456"}}}}));
    ok(rufen("PUT", "/api/v1/design/projekte/p2/system", {{"werte", {{"--a-akzent", "#654321"}}}}));
    const std::string id = entwurf("Kasse");
    const json v = uebergeben(id, {{"projekt_id", "p2"}});
    const std::string zweig_id = v["uebergabe"]["zweig_id"];
    EXPECT_EQ(wert("SELECT projekt_id FROM zweige WHERE id='" + zweig_id + "'"), "p2");
    EXPECT_EQ(wert("SELECT projekt_id FROM design_uebergaben WHERE id='" +
                   v["uebergabe"]["id"].get<std::string>() + "'"),
              "p2");
    const fs::path zweig = zweig_ordner(zweig_id);
    EXPECT_TRUE(fs::exists(zweig / ".git")) << zweig; // a worktree of the second project
    const std::string seite = test::datei_lesen(zweig / "entwurf" / "start.html");
    EXPECT_NE(seite.find("#123456"), std::string::npos);
    EXPECT_EQ(seite.find("#654321"), std::string::npos);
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

namespace {

// ---------------------------------------------------------------- the pixel comparison

design::Rasterbild bild(uint32_t w, uint32_t h, std::array<unsigned char, 4> farbe = {100, 100, 100, 255}) {
    design::Rasterbild b{w, h, {}};
    for (size_t i = 0; i < size_t{w} * h; ++i)
        b.pixel.append(reinterpret_cast<const char*>(farbe.data()), 4);
    return b;
}
void setzen(design::Rasterbild& b, uint32_t x, uint32_t y, std::array<unsigned char, 4> farbe) {
    std::memcpy(b.pixel.data() + (size_t{y} * b.breite + x) * 4, farbe.data(), 4);
}
std::array<unsigned char, 4> pixel(const design::Rasterbild& b, uint32_t x, uint32_t y) {
    std::array<unsigned char, 4> p;
    std::memcpy(p.data(), b.pixel.data() + (size_t{y} * b.breite + x) * 4, 4);
    return p;
}
using Farbe = std::array<unsigned char, 4>;
constexpr Farbe WEISS = {255, 255, 255, 255}, ROT = {220, 30, 30, 255};

design::Rasterbild lesen(const std::string& png) {
    auto r = design::png_lesen(png);
    if (auto* f = std::get_if<std::string>(&r)) {
        ADD_FAILURE() << *f;
        return {};
    }
    return std::get<design::Rasterbild>(r);
}

TEST(Bildvergleich, Schwellen) {
    struct Fall {
        Farbe gebaut;
        bool anders;
    };
    const std::vector<Fall> faelle = {
        {{124, 100, 100, 255}, false}, {{125, 100, 100, 255}, true}, {{76, 100, 100, 255}, false},
        {{75, 100, 100, 255}, true},   {{100, 125, 100, 255}, true}, {{100, 100, 125, 255}, true},
        {{124, 124, 124, 255}, false}, {{100, 100, 100, 0}, false},
    };
    for (const auto& f : faelle) {
        design::Rasterbild a = bild(3, 1), b = bild(3, 1);
        setzen(b, 1, 0, f.gebaut);
        const auto v = design::bilder_vergleichen(a, b);
        EXPECT_EQ(v.abweichung, f.anders ? 33.33 : 0.0) << int(f.gebaut[0]) << "," << int(f.gebaut[1]) << ","
                                                        << int(f.gebaut[2]) << "," << int(f.gebaut[3]);
        const auto leinwand = lesen(v.bild);
        ASSERT_EQ(leinwand.breite, 9u);
        ASSERT_EQ(leinwand.hoehe, 1u);
        EXPECT_EQ(pixel(leinwand, 4, 0), f.gebaut);
        // 128 + (100 + 100 + 100) / 6 = 178: the draft's pixel in light grey.
        EXPECT_EQ(pixel(leinwand, 7, 0), f.anders ? ROT : Farbe({178, 178, 178, 255}));
        EXPECT_EQ(pixel(leinwand, 6, 0), Farbe({178, 178, 178, 255}));
    }
}

TEST(Bildvergleich, Anteile) {
    struct Fall {
        uint32_t w, h, anders;
        double abweichung;
    };
    // Halves round away from zero: 1 of 4000 is 2.5 hundredths of a percent, 0.03.
    const std::vector<Fall> faelle = {{3, 3, 1, 11.11}, {3, 1, 2, 66.67}, {80, 50, 1, 0.03},
                                      {4, 2, 1, 12.5},  {2, 2, 0, 0.0},   {5, 1, 5, 100.0}};
    for (const auto& f : faelle) {
        design::Rasterbild a = bild(f.w, f.h), b = bild(f.w, f.h);
        for (uint32_t i = 0; i < f.anders; ++i)
            setzen(b, i % f.w, i / f.w, {200, 100, 100, 255});
        EXPECT_EQ(design::bilder_vergleichen(a, b).abweichung, f.abweichung) << f.w << "×" << f.h;
    }
}

// A comparison picture of many megabytes is packed in bands of rows at once: every band counts its
// own rows and draws its own panels. Every 100th row of the built page differs (12 of 1200 rows).
TEST(Bildvergleich, GrossesBildInBaendern) {
    const uint32_t w = 1200, h = 1200;
    design::Rasterbild a = bild(w, h), b = bild(w, h);
    for (uint32_t y = 0; y < h; y += 100)
        for (uint32_t x = 0; x < w; ++x)
            setzen(b, x, y, {200, 100, 100, 255});
    const auto v = design::bilder_vergleichen(a, b);
    EXPECT_EQ(v.abweichung, 1.0);
    const auto l = lesen(v.bild);
    ASSERT_EQ(l.breite, 3 * w);
    ASSERT_EQ(l.hoehe, h);
    for (uint32_t y = 0; y < h; ++y) {
        const bool anders = y % 100 == 0;
        for (uint32_t x : {0u, w - 1}) {
            ASSERT_EQ(pixel(l, x, y), pixel(a, x, y)) << x << "," << y;
            ASSERT_EQ(pixel(l, w + x, y), pixel(b, x, y)) << x << "," << y;
            ASSERT_EQ(pixel(l, 2 * w + x, y), anders ? ROT : Farbe({178, 178, 178, 255})) << x << "," << y;
        }
    }
}

TEST(Bildvergleich, UngleicheGroessen) {
    // Draft 100×50, built 80×60, equal wherever both exist.
    const design::Rasterbild a = bild(100, 50, {10, 20, 30, 255}), b = bild(80, 60, {10, 20, 30, 255});
    const auto v = design::bilder_vergleichen(a, b);
    EXPECT_EQ(v.abweichung, 33.33);
    const auto l = lesen(v.bild);
    ASSERT_EQ(l.breite, 300u);
    ASSERT_EQ(l.hoehe, 60u);
    EXPECT_EQ(l.pixel.size(), 300u * 60 * 4);
    const Farbe grau = {138, 138, 138, 255}, farbe = {10, 20, 30, 255};
    struct Punkt {
        uint32_t x, y;
        Farbe erwartet;
    };
    const std::vector<Punkt> punkte = {
        {0, 0, farbe},   {99, 49, farbe},  {99, 50, WEISS}, {90, 55, WEISS},  // draft panel
        {100, 0, farbe}, {179, 59, farbe}, {180, 0, WEISS}, {190, 55, WEISS}, // built panel
        {200, 0, grau},  {279, 49, grau},  {280, 10, ROT},  {279, 50, ROT},
        {290, 55, ROT}, // the corner neither covers
    };
    for (const auto& p : punkte)
        EXPECT_EQ(pixel(l, p.x, p.y), p.erwartet) << p.x << "," << p.y;
    // A picture of no pixels compares as nothing.
    EXPECT_EQ(design::bilder_vergleichen(bild(0, 0), bild(0, 5)).abweichung, 0.0);
    EXPECT_EQ(design::bilder_vergleichen(bild(100, 100), bild(100, 50)).abweichung, 50.0);
}

} // namespace

namespace {

// Pairs of pictures written by Debian's python3 with PIL (and by hand where PIL cannot write the
// layout): each special layout beside the same pixels as plain 8-bit RGBA.
constexpr const char* PAARE = R"PY(
import sys, os, struct, zlib, io
from PIL import Image
ziel = sys.argv[1]
def pfad(n): return os.path.join(ziel, n)
def chunk(typ, daten):
    return struct.pack('>I', len(daten)) + typ + daten + struct.pack('>I', zlib.crc32(typ + daten))
def roh(w, h, tiefe, farbtyp, roh_daten, interlace):
    kopf = struct.pack('>IIBBBBB', w, h, tiefe, farbtyp, 0, 0, interlace)
    return b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', kopf) + chunk(b'IDAT', zlib.compress(roh_daten)) + chunk(b'IEND', b'')

a = Image.new('RGBA', (3, 3), (100, 100, 100, 255)); a.save(pfad('a.png'))
b = a.copy(); b.putpixel((1, 1), (125, 100, 100, 255)); b.save(pfad('b.png'))

im = Image.new('1', (9, 4)); im.putdata([((x + y) % 3 == 0) * 255 for y in range(4) for x in range(9)])
im.save(pfad('grau1.png')); im.convert('RGBA').save(pfad('grau1_rgba.png'))

pal = [(10, 20, 30), (200, 100, 50), (0, 255, 0)]
im = Image.new('P', (5, 3)); im.putpalette([c for p in pal for c in p]); im.putdata([(x * y) % 3 for y in range(3) for x in range(5)])
im.save(pfad('palette.png'), transparency=bytes([0, 90]))
Image.open(pfad('palette.png')).convert('RGBA').save(pfad('palette_rgba.png'))

w, h = 6, 3
s16 = [((x * 9000 + 255) % 65536, (y * 20000 + 1) % 65536, (x * y * 4000) % 65536) for y in range(h) for x in range(w)]
z = b''.join(b'\x00' + b''.join(struct.pack('>HHH', *s16[y * w + x]) for x in range(w)) for y in range(h))
open(pfad('rgb16.png'), 'wb').write(roh(w, h, 16, 2, z, 0))
im = Image.new('RGBA', (w, h)); im.putdata([(r >> 8, g >> 8, b >> 8, 255) for r, g, b in s16]); im.save(pfad('rgb16_rgba.png'))

w, h = 11, 7
px = [((x * 19) % 256, (y * 29) % 256, (x + y) * 7 % 256) for y in range(h) for x in range(w)]
z = b''
for x0, y0, dx, dy in [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]:
    for y in range(y0, h, dy):
        spalten = range(x0, w, dx)
        if spalten:
            z += b'\x00' + b''.join(bytes(px[y * w + x]) for x in spalten)
open(pfad('adam7.png'), 'wb').write(roh(w, h, 8, 2, z, 1))
im = Image.new('RGBA', (w, h)); im.putdata([p + (255,) for p in px]); im.save(pfad('adam7_rgba.png'))

Image.new('RGBA', (100, 50), (10, 20, 30, 255)).save(pfad('gross_a.png'))
Image.new('RGBA', (80, 60), (10, 20, 30, 255)).save(pfad('gross_b.png'))
Image.new('L', (65535, 1)).save(pfad('breit.png'))
Image.new('L', (1, 65535)).save(pfad('hoch.png'))
Image.new('RGB', (4, 4), (1, 2, 3)).save(pfad('bild.jpg'), 'JPEG')
ganz = open(pfad('gross_a.png'), 'rb').read()
idat = ganz.index(b'IDAT')
open(pfad('kaputt.png'), 'wb').write(ganz[:idat + 4 + (struct.unpack('>I', ganz[idat - 4:idat])[0] // 2)])
)PY";

class Abgleich : public Uebergabe {
  protected:
    test::TempOrdner bilder;
    std::string uid;

    void SetUp() override {
        Uebergabe::SetUp();
        const auto lauf = test::python(PAARE, {bilder.pfad().string()});
        ASSERT_EQ(lauf.code, 0) << lauf.fehler;
        uid = uebergeben(entwurf("Kasse"))["uebergabe"]["id"];
    }
    std::string b64(const std::string& name) { return basis::base64(test::datei_lesen(bilder / name)); }
    test::HttpAntwort abgleichen(const std::string& entwurf_png, const std::string& gebaut_png,
                                 const std::string& t = "", const std::string& u = "") {
        return rufen("POST", "/api/v1/design/uebergaben/" + (u.empty() ? uid : u) + "/abgleich",
                     {{"entwurf_png", entwurf_png}, {"gebaut_png", gebaut_png}}, t);
    }
};

TEST_F(Abgleich, VergleichSpeichernUndBild) {
    const std::string bildpfad = "/api/v1/design/uebergaben/" + uid + "/bild";
    fehler(rufen("GET", bildpfad), 404, "nicht_gefunden", "Nicht gefunden.");
    const auto r = abgleichen(b64("a.png"), "data:image/png;base64," + b64("b.png"));
    ASSERT_EQ(r.status, 200) << r.koerper;
    EXPECT_EQ(r.koerper, R"({"abweichung":11.11,"bild":")" + bildpfad + R"(","breite":9,"hoehe":3})");
    const fs::path datei = fs::path(ordner / "arbeit") / "a" / ".design" / ("abgleich-" + uid + ".png");
    EXPECT_EQ(wert("SELECT abweichung || '|' || bild FROM design_uebergaben WHERE id='" + uid + "'"),
              "11.11|" + datei.string());

    const auto g = rufen("GET", bildpfad);
    ASSERT_EQ(g.status, 200);
    EXPECT_EQ(g.kopf.at("content-type"), "image/png");
    EXPECT_EQ(g.kopf.at("cache-control"), "no-cache");
    EXPECT_EQ(g.koerper, test::datei_lesen(datei));
    const auto pruef = test::ausfuehren("pngcheck", {datei.string()});
    EXPECT_EQ(pruef.code, 0) << pruef.aus;
    const auto leinwand = lesen(g.koerper);
    EXPECT_EQ(leinwand.breite, 9u);
    EXPECT_EQ(pixel(leinwand, 7, 1), ROT);
    fehler(rufen("GET", bildpfad, nullptr, token_b), 404, "nicht_gefunden", "Nicht gefunden.");
    const json ansicht =
        ok(rufen("GET", "/api/v1/design/entwuerfe/" +
                            wert("SELECT entwurf_id FROM design_uebergaben WHERE id='" + uid + "'")));
    EXPECT_EQ(ansicht["uebergaben"][0]["abweichung"], 11.11);
    EXPECT_EQ(ansicht["uebergaben"][0]["bild"], bildpfad);

    // The next comparison replaces the picture.
    const auto zweite = abgleichen(b64("gross_a.png"), b64("gross_b.png"));
    EXPECT_EQ(zweite.koerper, R"({"abweichung":33.33,"bild":")" + bildpfad + R"(","breite":300,"hoehe":60})");
    const auto neu = lesen(rufen("GET", bildpfad).koerper);
    EXPECT_EQ(neu.breite, 300u);
    EXPECT_EQ(neu.hoehe, 60u);
    fs::remove(datei);
    fehler(rufen("GET", bildpfad), 404, "nicht_gefunden", "Nicht gefunden.");
}

TEST_F(Abgleich, GleicheBilderInJederForm) {
    for (const char* name : {"grau1", "palette", "rgb16", "adam7"}) {
        const auto r = abgleichen(b64(fmt::format("{}.png", name)), b64(fmt::format("{}_rgba.png", name)));
        EXPECT_EQ(json::parse(r.koerper, nullptr, false).value("abweichung", -1.0), 0.0) << name << r.koerper;
    }
}

TEST_F(Abgleich, Abweisungen) {
    const std::string gut = b64("a.png");
    std::string umbruch = gut;
    umbruch.insert(8, "\n");
    std::string ohne_auffuellung = b64("kaputt.png");
    while (ohne_auffuellung.ends_with('='))
        ohne_auffuellung.pop_back();
    struct Fall {
        std::string entwurf, gebaut, anfang;
    };
    const std::vector<Fall> faelle = {
        {b64("bild.jpg"), gut, "kein PNG: "},
        {gut, b64("kaputt.png"), "PNG kaputt: "},
        {umbruch, gut, "Bild ist kein gültiges Base64."},
        {gut, ohne_auffuellung, "Bild ist kein gültiges Base64."},
        {"", gut, "kein PNG: "},
        // Both faulty: the draft's fault is named.
        {b64("bild.jpg"), "x", "kein PNG: "},
        // Each picture is small; their canvas would be 196605 × 65535 pixels.
        {b64("breit.png"), b64("hoch.png"),
         "Vergleichsbild zu groß: 196605 × 65535 Pixel, höchstens 192 MiB RGBA"},
    };
    for (const auto& f : faelle) {
        const auto r = abgleichen(f.entwurf, f.gebaut);
        EXPECT_EQ(r.status, 400) << r.koerper;
        const json j = json::parse(r.koerper, nullptr, false);
        EXPECT_EQ(j.value("fehler", ""), "bild_ungueltig") << r.koerper;
        EXPECT_TRUE(j.value("meldung", "").starts_with(f.anfang)) << r.koerper;
    }
    // The server lives on, and nothing was stored.
    EXPECT_EQ(rufen("GET", "/api/v1/design/uebergaben/" + uid + "/gebaut").status, 404);
    EXPECT_EQ(wert("SELECT COUNT(*) FROM design_uebergaben WHERE abweichung IS NULL AND bild IS NULL"), "1");
    EXPECT_FALSE(fs::exists(fs::path(ordner / "arbeit") / "a" / ".design"));

    for (const auto& [t, u] : {std::pair<std::string, std::string>{token_b, ""}, {"", "000000000000"}})
        fehler(abgleichen(gut, gut, t, u), 404, "nicht_gefunden", "Nicht gefunden.");
    sql("DELETE FROM zweige");
    fehler(abgleichen(gut, gut), 404, "nicht_gefunden", "Nicht gefunden.");
}

} // namespace
