// What a preview would show for a project folder: the kind of its web app from the settings file,
// package.json, server scripts and index.html files; the description with its roles; the stored
// start command; and the file fingerprint with the folders it leaves out.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_hilfen.hpp"
#include "vorschau/innen.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

json beschreibung(const fs::path& p) {
    const auto art = vorschau::art_ermitteln(p);
    return art ? vorschau::art_beschreiben(*art, p) : json(nullptr);
}

TEST(VorschauArt, ErkennungInDerReihenfolge) {
    struct Fall {
        const char* name;
        std::vector<std::pair<std::string, std::string>> dateien;
        json erwartet;
    };
    const std::string index = "<html></html>";
    const std::vector<Fall> faelle{
        {"start gewinnt",
         {{".zelta/vorschau.json", R"({"start":"  node x.js \n"})"}, {"index.html", index}},
         {{"art", "prozess"}, {"start", "node x.js"}, {"rollen", json::array()}}},
        {"leerer start, leeres npm-Skript",
         {{".zelta/vorschau.json", R"({"start":" \t "})"}, {"package.json", R"({"scripts":{"start":""}})"}},
         {{"art", "prozess"}, {"start", "npm start"}, {"rollen", json::array()}}},
        {"npm-Skript als Zahl zählt nicht", {{"package.json", R"({"scripts":{"start":1}})"}}, nullptr},
        {"server.js allein",
         {{"server.js", ""}},
         {{"art", "prozess"}, {"start", "node server.js"}, {"rollen", json::array()}}},
        {"app.js allein",
         {{"app.js", ""}},
         {{"art", "prozess"}, {"start", "node app.js"}, {"rollen", json::array()}}},
        {"beide Skripte",
         {{"app.js", ""}, {"server.js", ""}},
         {{"art", "prozess"}, {"start", "node server.js"}, {"rollen", json::array()}}},
        {"server.js neben index.html",
         {{"server.js", ""}, {"index.html", index}},
         {{"art", "statisch"}, {"ordner", ""}, {"rollen", json::array()}}},
        {"dist vor dem Ordner",
         {{"dist/index.html", index}, {"index.html", index}},
         {{"art", "statisch"}, {"ordner", "dist"}, {"rollen", json::array()}}},
        {"eigener Ordner zuerst",
         {{".zelta/vorschau.json", R"({"ordner":"web/neu"})"},
          {"web/neu/index.html", index},
          {"dist/index.html", index}},
         {{"art", "statisch"}, {"ordner", "web/neu"}, {"rollen", json::array()}}},
        {"eigener Ordner ohne index.html",
         {{".zelta/vorschau.json", R"({"ordner":"web"})"},
          {"web/a.html", index},
          {"public/index.html", index}},
         {{"art", "statisch"}, {"ordner", "public"}, {"rollen", json::array()}}},
        {"Ordner mit .. zählt nicht",
         {{".zelta/vorschau.json", R"({"ordner":"web..neu"})"},
          {"web..neu/index.html", index},
          {"build/index.html", index}},
         {{"art", "statisch"}, {"ordner", "build"}, {"rollen", json::array()}}},
        {"Rollen nach Namen",
         {{".zelta/vorschau.json", R"({"rollen":{"b":"/b","a":"/a","c":3}})"}, {"index.html", index}},
         {{"art", "statisch"},
          {"ordner", ""},
          {"rollen", json::parse(R"([{"name":"a","pfad":"/a"},{"name":"b","pfad":"/b"}])")}}},
        {"Rollen als Liste",
         {{".zelta/vorschau.json", R"({"rollen":["a"]})"}, {"index.html", index}},
         {{"art", "statisch"}, {"ordner", ""}, {"rollen", json::array()}}},
        {"kaputte Einstellungen", {{".zelta/vorschau.json", "{kaputt"}, {"package.json", "[1]"}}, nullptr},
    };
    for (const auto& f : faelle) {
        test::TempOrdner t;
        for (const auto& [name, inhalt] : f.dateien)
            test::datei_schreiben(t.pfad() / name, inhalt);
        EXPECT_EQ(beschreibung(t.pfad()), f.erwartet) << f.name;
    }
}

TEST(VorschauArt, StartBefehlSpeichern) {
    test::TempOrdner t;
    test::datei_schreiben(t.pfad() / ".zelta/vorschau.json", R"({"ordner":"web","x":[1],"start":"alt"})");
    vorschau::start_befehl_speichern(t.pfad(), "npm run dev");
    EXPECT_EQ(test::datei_lesen(t.pfad() / ".zelta/vorschau.json"),
              "{\n  \"ordner\": \"web\",\n  \"start\": \"npm run dev\",\n  \"x\": [\n    1\n  ]\n}");
    test::datei_schreiben(t.pfad() / ".zelta/vorschau.json", "[1,2]");
    vorschau::start_befehl_speichern(t.pfad(), "a");
    EXPECT_EQ(test::datei_lesen(t.pfad() / ".zelta/vorschau.json"), "{\n  \"start\": \"a\"\n}");
}

TEST(VorschauArt, FingerabdruckLaesstOrdnerAus) {
    test::TempOrdner t;
    // A project folder itself named "target" is walked like any other.
    const fs::path p = t.pfad() / "target";
    test::datei_schreiben(p / "src/a.js", "a");
    uint64_t alt = vorschau::ordner_fingerabdruck(p);
    EXPECT_EQ(vorschau::ordner_fingerabdruck(p), alt);
    for (const char* aus :
         {"node_modules/x.js", "target/y", ".git/HEAD", ".zweige/z", "src/node_modules/q.js"}) {
        test::datei_schreiben(p / aus, "neu");
        EXPECT_EQ(vorschau::ordner_fingerabdruck(p), alt) << aus;
    }
    test::datei_schreiben(p / "src/a.js", "b");
    EXPECT_NE(vorschau::ordner_fingerabdruck(p), alt);
    fs::create_symlink(p / "src/a.js", p / "link.js");
    alt = vorschau::ordner_fingerabdruck(p);
    test::datei_schreiben(p / "src/node_modules/r.js", "neu");
    EXPECT_EQ(vorschau::ordner_fingerabdruck(p), alt);
}

} // namespace
