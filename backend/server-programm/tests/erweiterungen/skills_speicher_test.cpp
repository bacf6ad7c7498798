// The skill store through its routes: creation with its exact SKILL.md, the refusals, reading,
// deleting, hand-written files, and folders that are links.
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "erweiterungen/erweiterungen.hpp"
#include "plugin_routen_hilfen.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class SkillRouten : public erweiterungen_test::RoutenTest {
  protected:
    std::string token;

    void SetUp() override {
        zustand_anlegen("server");
        test::konto_anlegen(*zustand, {.id = "k"});
        test::konto_anlegen(*zustand, {.id = "b"});
        token = test::sitzung_anlegen(*zustand, {.konto = "k"});
        zustand->db()->exec("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES "
                            "('p','k','P','proj','t'), ('pb','b','PB','projb','t')");
    }
    http::Antwort rufen(const std::string& methode, const std::string& ziel, const json& koerper = nullptr) {
        return rufen_als(token, methode, ziel, koerper);
    }
    fs::path konto_skills() { return erweiterungen::skills::konto_ordner(*zustand, "k"); }
};

std::string lesen(const fs::path& p) {
    std::ifstream ein(p, std::ios::binary);
    std::stringstream s;
    s << ein.rdbuf();
    return s.str();
}

TEST_F(SkillRouten, AnlegenLesenLoeschen) {
    auto a = rufen("POST", "/api/v1/skills",
                   {{"name", " Rechnung "},
                    {"beschreibung", "a\nb"},
                    {"anleitung", "tu es"},
                    {"dateien", {{"x/h.md", "h"}, {"x/SKILL.md", "nie"}}}});
    ASSERT_EQ(a.status, 201) << a.koerper;
    json s = json::parse(a.koerper);
    EXPECT_EQ(s["name"], "rechnung");
    EXPECT_EQ(s["quelle"], "konto");
    EXPECT_EQ(s["anleitung"], "tu es\n");
    EXPECT_EQ(s["dateien"], json::parse(R"(["x/h.md"])"));
    EXPECT_EQ(lesen(konto_skills() / "rechnung" / "SKILL.md"),
              "---\nname: rechnung\ndescription: a b\n---\n\ntu es\n");
    EXPECT_FALSE(fs::exists(konto_skills() / "rechnung" / "x" / "SKILL.md"));

    struct Fall {
        json koerper;
        int status;
        std::string code;
    };
    for (const auto& f : std::vector<Fall>{
             {{{"name", "rechnung"}, {"beschreibung", "b"}, {"anleitung", "a"}}, 409, "name_vergeben"},
             {{{"name", "neu"}, {"beschreibung", "b"}, {"anleitung", "a"}, {"dateien", {{"../y", "z"}}}},
              400,
              "skill_datei"},
             {{{"name", "a b"}, {"beschreibung", "b"}, {"anleitung", "a"}}, 400, "name_ungueltig"},
             {{{"name", std::string(61, 'a')}, {"beschreibung", "b"}, {"anleitung", "a"}},
              400,
              "name_ungueltig"},
             {{{"name", "bär"}, {"beschreibung", "b"}, {"anleitung", "a"}}, 400, "name_ungueltig"},
             {{{"name", "leer"}, {"beschreibung", " "}, {"anleitung", "a"}}, 400, "skill_unvollstaendig"},
             {{{"name", "fremd"}, {"beschreibung", "b"}, {"anleitung", "a"}, {"projekt_id", "pb"}},
              404,
              "nicht_gefunden"},
         }) {
        auto r = rufen("POST", "/api/v1/skills", f.koerper);
        EXPECT_EQ(r.status, f.status) << f.koerper << r.koerper;
        EXPECT_EQ(json::parse(r.koerper)["fehler"], f.code) << f.koerper;
    }
    // The refused file stays out, SKILL.md was written before it.
    EXPECT_TRUE(fs::exists(konto_skills() / "neu" / "SKILL.md"));
    EXPECT_FALSE(fs::exists(ordner.pfad() / "arbeit-server" / "k" / ".zelta" / "skills" / "y"));
    EXPECT_FALSE(fs::exists(ordner.pfad() / "arbeit-server" / "projb"));

    // A project skill comes first and hides the account's skill of that name.
    ASSERT_EQ(rufen("POST", "/api/v1/skills",
                    {{"name", "rechnung"}, {"beschreibung", "p"}, {"anleitung", "p"}, {"projekt_id", "p"}})
                  .status,
              201);
    EXPECT_TRUE(fs::exists(ordner.pfad() / "arbeit-server" / "k" / "proj" / ".zelta" / "skills" / "rechnung" /
                           "SKILL.md"));
    EXPECT_EQ(json::parse(rufen("GET", "/api/v1/skills/rechnung?projekt=p").koerper)["quelle"], "projekt");
    EXPECT_EQ(rufen("GET", "/api/v1/skills/Rechnung").status, 404);

    ASSERT_EQ(rufen("DELETE", "/api/v1/skills/rechnung").status, 200);
    EXPECT_FALSE(fs::exists(konto_skills() / "rechnung"));
    EXPECT_EQ(rufen("DELETE", "/api/v1/skills/rechnung").status, 404);
}

TEST_F(SkillRouten, HandgeschriebenUndVerknuepfungen) {
    test::datei_schreiben(konto_skills() / "frei" / "SKILL.md", "\xEF\xBB\xBFNur Text.\r\nZwei.");
    test::datei_schreiben(
        konto_skills() / "zitat" / "SKILL.md",
        "---\r\nname: \"zitiert\"\r\nbeschreibung:  mit: Doppelpunkt \r\n---\r\n\r\n--Los.\r\n");
    // A linked skill folder pointing outside, and a linked SKILL.md, are not collected.
    const fs::path draussen = ordner.pfad() / "draussen";
    test::datei_schreiben(draussen / "SKILL.md", "---\nname: fremd\n---\nx");
    fs::create_directory_symlink(draussen, konto_skills() / "link");
    fs::create_directories(konto_skills() / "datei-link");
    fs::create_symlink(draussen / "SKILL.md", konto_skills() / "datei-link" / "SKILL.md");

    // The account's own skills come first; the built-in ones follow them.
    json liste = json::parse(rufen("GET", "/api/v1/skills").koerper)["skills"];
    ASSERT_GE(liste.size(), 3u) << liste;
    EXPECT_EQ(liste[2]["quelle"], "eingebaut") << liste;
    for (size_t i = 2; i < liste.size(); ++i)
        EXPECT_EQ(liste[i]["quelle"], "eingebaut") << liste[i];
    EXPECT_EQ(liste[0]["name"], "frei");
    EXPECT_EQ(liste[0]["beschreibung"], "");
    EXPECT_EQ(liste[1]["name"], "zitiert");
    EXPECT_EQ(liste[1]["beschreibung"], "mit: Doppelpunkt");
    EXPECT_EQ(json::parse(rufen("GET", "/api/v1/skills/frei").koerper)["anleitung"], "Nur Text.\nZwei.");
    EXPECT_EQ(json::parse(rufen("GET", "/api/v1/skills/zitiert").koerper)["anleitung"], "Los.\n");

    // Removing never follows a link: the target outside stays.
    EXPECT_EQ(erweiterungen::skills::ordner_entfernen(konto_skills(), konto_skills() / "link"), std::nullopt);
    EXPECT_TRUE(fs::exists(draussen / "SKILL.md"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(konto_skills() / "link")));
    // Making a folder through a link is refused.
    fs::create_directory_symlink(draussen, konto_skills() / "weg");
    EXPECT_TRUE(erweiterungen::skills::ordner_anlegen(konto_skills(), konto_skills() / "weg" / "neu"));
    EXPECT_FALSE(fs::exists(draussen / "neu"));
    // Nor is a skill written through a linked .zelta folder.
    const fs::path zelta = ordner.pfad() / "arbeit-server" / "k" / ".zelta";
    fs::remove_all(zelta);
    fs::create_directory_symlink(draussen, zelta);
    auto r = rufen("POST", "/api/v1/skills", {{"name", "x"}, {"beschreibung", "b"}, {"anleitung", "a"}});
    EXPECT_EQ(r.status, 400) << r.koerper;
    EXPECT_FALSE(fs::exists(draussen / "skills"));
}

TEST_F(SkillRouten, PluginSkillGehoertZumPlugin) {
    erweiterungen::Plugin p;
    p.name = "werk";
    p.version = "1";
    p.skills = {{"hilfe", "H", "tu", {}}};
    zustand->db()->exec(
        "INSERT INTO plugins(id, konto_id, name, version, quelle, pruefsumme, inhalt, installiert_at) "
        "VALUES ('pl','k','werk','1','datei','s','{}','t')");
    erweiterungen::plugin_einspielen(*zustand, "k", "pl", p);
    json s = json::parse(rufen("GET", "/api/v1/skills/hilfe").koerper);
    EXPECT_EQ(s["quelle"], "plugin:werk");
    auto r = rufen("DELETE", "/api/v1/skills/hilfe");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(json::parse(r.koerper)["fehler"], "gehoert_zu_plugin");
}

} // namespace
