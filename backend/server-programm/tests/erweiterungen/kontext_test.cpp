// The extension context of a chat message over a real database and work folder: the tools in their
// order with their flags and languages, the prompt text with the skills and the page rule, the
// engine tools of the owner and of a granted account, and the built-in skills on disk.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "erweiterungen/erweiterungen.hpp"
#include "lib/lib.hpp"
#include "lokal_konfig.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

const std::vector<std::string> EINGEBAUT = {"af",
                                            "bericht-aus-tabellen",
                                            "mails-zusammenfassen",
                                            "protokoll-aus-notizen",
                                            "rechnung-schreiben",
                                            "rechnungen-sammeln"};

std::vector<std::string> namen(const erweiterungen::ChatErweiterungen& k) {
    std::vector<std::string> aus;
    for (const auto& w : k.werkzeuge)
        aus.push_back(w.definition.name);
    return aus;
}

class ChatKontext : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    fs::path arbeit = ordner.pfad() / "arbeit";
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", test::konfig_mit_arbeit(arbeit));

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "n"});
        test::konto_anlegen(zustand, {.id = "e", .sprache = "en"});
        test::konto_anlegen(zustand, {.id = "o", .rolle = "staff", .hauptnutzer = true});
        test::konto_anlegen(zustand, {.id = "g"});
        auto db = zustand.db();
        db->exec("INSERT INTO konto_rechte(konto_id, recht, ziel, erteilt_von, erteilt_at) VALUES "
                 "('g', 'engine.modell', 'klein-q4', 'o', 't')");
    }
    fs::path eingebaut() const { return arbeit / ".eingebaut-skills"; }
};

TEST_F(ChatKontext, FrischesKontoOhneOwnerInDerReihenfolgeMitSkillsUndRegel) {
    const auto k = erweiterungen::chat_werkzeuge(zustand, "n", std::nullopt, "de");
    EXPECT_EQ(namen(k), (std::vector<std::string>{"merken", "vergessen", "chats_suchen",
                                                  "artefakt_veroeffentlichen", "skill_laden"}));
    // Writing tools never count as reading: merken and vergessen change the memory store.
    std::vector<bool> lesend;
    for (const auto& w : k.werkzeuge)
        lesend.push_back(w.definition.lesend);
    EXPECT_EQ(lesend, (std::vector<bool>{false, false, true, false, true}));
    EXPECT_EQ(k.werkzeuge[0].herkunft.art, erweiterungen::Herkunft::gedaechtnis);
    EXPECT_EQ(k.werkzeuge[4].herkunft.art, erweiterungen::Herkunft::skill);
    EXPECT_EQ(*k.werkzeuge[0].definition.parameter,
              (json{{"type", "object"},
                    {"properties", {{"text", {{"type", "string"}}}, {"projekt", {{"type", "boolean"}}}}},
                    {"required", {"text"}}}));
    EXPECT_TRUE(k.werkzeuge[0].definition.beschreibung.starts_with("Merkt sich einen dauerhaften Fakt"));

    const std::string kopf = "\n\nSkills (passt eine Aufgabe, zuerst die Anleitung mit skill_laden laden):";
    EXPECT_TRUE(k.text.starts_with(kopf +
                                   "\n- af: Pflicht vor jeder HTML-Seite/Artefakt/Plan: Leitfaden, Stil, "
                                   "Plan-Format.\n- bericht-aus-tabellen: Bericht aus Tabellen:"))
        << k.text;
    EXPECT_TRUE(k.text.ends_with("\nREGEL: vor jeder HTML-Seite/Artefakt: skill_laden af.")) << k.text;
    size_t zeilen = 0;
    for (size_t p = k.text.find("\n- "); p != std::string::npos; p = k.text.find("\n- ", p + 1))
        ++zeilen;
    EXPECT_EQ(zeilen, 6u);

    // The six built-in folders exist after the first collection, each with its extra file.
    for (const auto& name : EINGEBAUT) {
        EXPECT_TRUE(fs::is_regular_file(eingebaut() / name / "SKILL.md")) << name;
        size_t dateien = 0;
        for (const auto& e : fs::directory_iterator(eingebaut() / name))
            dateien += e.is_regular_file();
        EXPECT_EQ(dateien, 2u) << name;
    }
}

// Plans the account sees bring plan_lesen and plan_setzen before the skill tool, and a plan part
// before the skills in the text; another account's plan is neither offered nor named.
TEST_F(ChatKontext, SichtbarePlaeneVorDenSkills) {
    {
        auto db = zustand.db();
        for (const char* zeile : {"('p1','b','B','n')", "('p2','a','A','n')", "('p3','fremd','F','e')"})
            db->exec(std::string(
                         "INSERT INTO artefakte(id, name, titel, konto_id, erstellt_at, geaendert_at, "
                         "art) SELECT column1, column2, column3, column4, 't', 't', 'plan' FROM (VALUES ") +
                     zeile + ")");
        db->exec("INSERT INTO artefakt_daten(artefakt_id, sammlung, doc_id, wert, konto_id, geaendert_at) "
                 "SELECT id, 'plan', 'kopf', '{}', konto_id, 't' FROM artefakte");
    }
    const auto k = erweiterungen::chat_werkzeuge(zustand, "n", std::nullopt, "de");
    EXPECT_EQ(namen(k),
              (std::vector<std::string>{"merken", "vergessen", "chats_suchen", "artefakt_veroeffentlichen",
                                        "plan_lesen", "plan_setzen", "skill_laden"}));
    EXPECT_TRUE(k.text.starts_with("\n\nPläne (plan_lesen / plan_setzen): a, b\n\nSkills")) << k.text;
    EXPECT_TRUE(k.werkzeuge[4].definition.lesend);
    EXPECT_FALSE(k.werkzeuge[5].definition.lesend);
    const auto en = erweiterungen::chat_werkzeuge(zustand, "e", std::nullopt, "en");
    EXPECT_TRUE(en.text.starts_with("\n\nPlans (plan_lesen / plan_setzen): fremd\n\n")) << en.text;
}

TEST_F(ChatKontext, EnglischNurFuerEnUndEngineNachRecht) {
    const auto en = erweiterungen::chat_werkzeuge(zustand, "e", std::nullopt, "en");
    EXPECT_EQ(en.werkzeuge[0].definition.beschreibung.substr(0, 33), "Remembers a lasting fact about th");
    EXPECT_EQ(
        en.werkzeuge.back().definition.beschreibung,
        "Loads the full instructions of a skill (name from the skill list). Optional `datei` loads an extra "
        "file of the skill.");
    EXPECT_TRUE(en.text.starts_with("\n\nSkills (load the instructions with skill_laden when a task fits):"));
    EXPECT_TRUE(en.text.ends_with("\nRULE: before any HTML page/artifact: skill_laden af (English: "
                                  "datei=leitfaden-en.md)."));
    for (const char* sprache : {"EN", "en-GB", ""})
        EXPECT_TRUE(erweiterungen::chat_werkzeuge(zustand, "e", std::nullopt, sprache)
                        .werkzeuge[0]
                        .definition.beschreibung.starts_with("Merkt sich"))
            << sprache;

    const auto owner = namen(erweiterungen::chat_werkzeuge(zustand, "o", std::nullopt, "de"));
    EXPECT_EQ(owner,
              (std::vector<std::string>{"merken", "vergessen", "chats_suchen", "engine_stand",
                                        "engine_steuern", "artefakt_veroeffentlichen", "skill_laden"}));
    const auto recht = namen(erweiterungen::chat_werkzeuge(zustand, "g", std::nullopt, "de"));
    EXPECT_EQ(recht[3], "engine_stand");
    EXPECT_EQ(recht[4], "artefakt_veroeffentlichen");
    const auto fremd = namen(erweiterungen::chat_werkzeuge(zustand, "fehlt", std::nullopt, "de"));
    EXPECT_EQ(std::count(fremd.begin(), fremd.end(), "engine_stand"), 0);
}

TEST_F(ChatKontext, EingebauteSkillsKehrenZurueckUndWerdenVerdeckt) {
    erweiterungen::chat_werkzeuge(zustand, "n", std::nullopt, "de");
    const fs::path af = eingebaut() / "af" / "SKILL.md";
    const auto original = lib::utf8_datei_lesen(af.string());
    ASSERT_TRUE(original);
    EXPECT_TRUE(
        original->starts_with("---\nname: af\ndescription: Pflicht vor jeder HTML-Seite/Artefakt/Plan: "
                              "Leitfaden, Stil, Plan-Format.\n---\n\n# Artefakt-Leitfaden"));
    test::datei_schreiben(af, "---\nname: af\ndescription: geändert\n---\n\nanders\n");
    test::datei_schreiben(eingebaut() / "bericht-aus-tabellen" / "SKILL.md", "\xff\xfe kaputt");
    fs::remove(eingebaut() / "af" / "leitfaden-en.md");

    // A folder the table does not name is never read as a built-in skill.
    test::datei_schreiben(eingebaut() / "extra" / "SKILL.md", "---\nname: extra\n---\nx");

    auto skills = erweiterungen::skills_sammeln(zustand, "n", std::nullopt);
    EXPECT_EQ(lib::utf8_datei_lesen(af.string()), original);
    EXPECT_TRUE(fs::is_regular_file(eingebaut() / "af" / "leitfaden-en.md"));
    ASSERT_EQ(skills.size(), 6u);
    EXPECT_EQ(skills[0].name, "af");
    EXPECT_EQ(skills[0].quelle, "eingebaut");
    EXPECT_EQ(skills[0].dateien, std::vector<std::string>{"leitfaden-en.md"});
    EXPECT_EQ(skills[1].name, "bericht-aus-tabellen");

    // A project skill named af hides the built-in one; a skill folder linked from outside is skipped.
    {
        auto db = zustand.db();
        db->exec("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('p', 'n', 'P', "
                 "'proj', 't'), "
                 "('q', 'o', 'Q', 'fremd', 't')");
    }
    test::datei_schreiben(arbeit / "n" / "proj" / ".zelta" / "skills" / "eigen" / "SKILL.md",
                          "---\nname: af\ndescription: Mein Leitfaden\n---\n\nSo.\n");
    test::datei_schreiben(ordner.pfad() / "draussen" / "SKILL.md", "---\nname: draussen\n---\nx");
    fs::create_directories(arbeit / "n" / ".zelta" / "skills");
    fs::create_directory_symlink(ordner.pfad() / "draussen", arbeit / "n" / ".zelta" / "skills" / "link");
    skills = erweiterungen::skills_sammeln(zustand, "n", std::string("p"));
    ASSERT_EQ(skills.size(), 6u);
    EXPECT_EQ(skills[0].name, "af");
    EXPECT_EQ(skills[0].quelle, "projekt");
    EXPECT_EQ(skills[0].beschreibung, "Mein Leitfaden");
    for (const auto& s : skills)
        EXPECT_NE(s.name, "draussen");
    // Another account's project gives no project skills.
    skills = erweiterungen::skills_sammeln(zustand, "n", std::string("q"));
    EXPECT_EQ(skills[0].quelle, "eingebaut");
}

// Under the default work root in the shared temporary folder the built-in folder is made 0700 and
// used only while it is a real folder of this user.
TEST(EingebauteSkills, StandardOrdnerNurWennEigen) {
    test::TempOrdner tmp;
    test::UmgebungSetzen umgebung("TMPDIR", tmp.pfad().string());
    test::TempOrdner db;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(db / "zelta.db", ereignisse::ServerKonfig{});
    const fs::path ordner = tmp.pfad() / "zelta-arbeit" / ".eingebaut-skills";
    EXPECT_EQ(erweiterungen::eingebaute_skills_schreiben(zustand), ordner);
    EXPECT_EQ(fs::status(ordner).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(fs::is_regular_file(ordner / "af" / "SKILL.md"));

    ASSERT_EQ(::chown(ordner.c_str(), 65534, 65534), 0);
    EXPECT_EQ(erweiterungen::eingebaute_skills_schreiben(zustand), std::nullopt);
    fs::remove_all(ordner);
    fs::create_directories(tmp.pfad() / "anderswo");
    fs::create_directory_symlink(tmp.pfad() / "anderswo", ordner);
    EXPECT_EQ(erweiterungen::eingebaute_skills_schreiben(zustand), std::nullopt);
    EXPECT_TRUE(fs::is_empty(tmp.pfad() / "anderswo"));
}

TEST(SkillMd, KopfUndRumpf) {
    struct Fall {
        std::string inhalt;
        std::optional<std::string> name;
        std::string beschreibung, anleitung;
    };
    const std::vector<Fall> faelle{
        {"---\nname: a\ndescription: d\n---\n\nTu es.\n", "a", "d", "Tu es.\n"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF---\r\nname: \"\"b\"\r\ndescription: x\r\nbeschreibung: y\r\n-----\r\n\r\n "
         " z",
         "b", "y", "  z"},
        {"ohne Kopf", std::nullopt, "", "ohne Kopf"},
        {"---\nname: a\nkein Ende", std::nullopt, "", "---\nname: a\nkein Ende"},
        {"---\n---\nx", std::nullopt, "", "---\n---\nx"},
        {"---\nName: gross\nname:\n---\nrest", "", "", "rest"},
    };
    for (const auto& f : faelle) {
        const auto s = erweiterungen::skill_md_lesen(f.inhalt);
        EXPECT_EQ(s.name, f.name) << f.inhalt;
        EXPECT_EQ(s.beschreibung, f.beschreibung) << f.inhalt;
        EXPECT_EQ(s.anleitung, f.anleitung) << f.inhalt;
    }
    erweiterungen::Skill s;
    s.name = "x";
    s.beschreibung = "d";
    s.anleitung = "\n  tu es \n";
    EXPECT_EQ(erweiterungen::skill_text(s), "# Skill x\nd\n\ntu es");
    s.dateien = {"a.md", "b/c.txt"};
    EXPECT_EQ(erweiterungen::skill_text(s),
              "# Skill x\nd\n\ntu es\n\nZusatz-Dateien (mit skill_laden name + datei laden): a.md, b/c.txt");
}

TEST(SkillOrdner, HoechstensFuenfzigZusatzDateienOhneSkillMd) {
    test::TempOrdner t;
    const fs::path o = t.pfad() / "s";
    test::datei_schreiben(o / "SKILL.md", "x");
    test::datei_schreiben(o / "unter" / "SKILL.md", "x");
    for (int i = 0; i < 60; ++i)
        test::datei_schreiben(o / ("d" + std::to_string(i) + ".txt"), "x");
    auto dateien = erweiterungen::zusatz_dateien_lesen(o);
    EXPECT_EQ(dateien.size(), 50u);
    EXPECT_EQ(std::count_if(dateien.begin(), dateien.end(),
                            [](const std::string& d) { return d.ends_with("SKILL.md"); }),
              0);
}

} // namespace
