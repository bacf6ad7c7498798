// The extension tools carried out in a real chat answer: the scripted fake provider calls skill,
// memory, search and engine tools one round at a time against a fake engine service; and the
// executor's branches called directly (style file, extra files, engine down, brackets, demo tools).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "erweiterungen/erweiterungen.hpp"
#include "fake_anbieter.hpp"
#include "fake_engine.hpp"
#include "lib/lib.hpp"
#include "lokal_konfig.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

const std::string STIL_VORGABE = "\n\n## Stil dieses Nutzers\nNoch keiner vorgegeben: OS-Tokens gelten.";

class WerkzeugeImChat : public test::LokalChatTest {
  protected:
    test::FakeEngine engine;
    void SetUp() override {
        test::LokalChatTest::SetUp();
        sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('modell.basis.engine', '" + engine.basis() +
            "/v1')");
        engine.setzen("/v1/status", 200,
                      {{"modell", "m-q4"},
                       {"karten", {{{"nr", 0}, {"belegtGB", 12.34}, {"gesamtGB", 24}, {"tempC", 45.26}}}}});
        engine.setzen("/v1/pc", 200,
                      {{"cpuTempC", 54},
                       {"cpu", {{"last", 37.4}}},
                       {"ram", {{"belegtGB", 12.26}, {"gesamtGB", 31.9}}}});
        engine.setzen("/v1/laden", 200, {{"status", "gestartet"}});
    }
};

TEST_F(WerkzeugeImChat, SkillGedaechtnisSucheUndEngine) {
    sql("UPDATE konten SET hauptnutzer=1 WHERE id='a'");
    sql("INSERT INTO gedaechtnis(id, konto_id, text, erstellt_at, nicht_erwaehnen) VALUES "
        "('v1', 'a', 'Anna wohnt in Bremen', '1', 0), ('h1', 'a', 'Hund heißt Bello', '2', 1)");
    const std::vector<std::pair<std::string, json>> aufrufe{
        {"skill_laden", {{"name", " /af"}}},
        {"skill_laden", {{"name", "AF"}}},
        {"merken", {{"text", "Trinkt morgens grünen Tee"}}},
        {"merken", {{"text", "Trinkt morgens grünen Tee"}}},
        {"chats_suchen", {{"suche", "Tee"}}},
        {"engine_stand", json::object()},
        {"engine_steuern", {{"aktion", "laden"}, {"modell", "x-F16"}}},
        {"engine_steuern", {{"aktion", "laden"}, {"modell", "GPU-3"}}},
        {"engine_steuern", {{"aktion", "laden"}, {"modell", " m-q4 "}}},
    };
    std::vector<test::Skript> skripte;
    for (const auto& a : aufrufe)
        skripte.push_back(test::aufrufe_strom({a}));
    skripte.push_back(test::text_strom("fertig", 5, 1));
    fake.antworten(skripte);
    auto s = test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                           {.token = token, .koerper = json{{"text", "Wo wohnt Anna?"}}.dump()});
    ASSERT_EQ(s.status, 200) << s.koerper;
    ASSERT_TRUE(test::warten_bis(
        [&] { return wert("SELECT zustand FROM nachrichten WHERE rolle='ki' LIMIT 1") != "laeuft"; },
        std::chrono::seconds(60)));
    const auto zeilen =
        test::zeilen_lesen(db_pfad, "SELECT name, zustand, ergebnis FROM werkzeug_aufrufe ORDER BY rowid");
    ASSERT_EQ(zeilen.size(), aufrufe.size()) << wert("SELECT fehler FROM nachrichten WHERE rolle='ki'");
    std::vector<std::string> ergebnisse;
    for (const auto& z : zeilen)
        ergebnisse.push_back(z["zustand"].get<std::string>() + "|" + z["ergebnis"].get<std::string>());

    EXPECT_TRUE(ergebnisse[0].starts_with("fertig|# Skill af\nPflicht vor jeder HTML-Seite/Artefakt/Plan: "
                                          "Leitfaden, Stil, Plan-Format.\n\n# Artefakt-Leitfaden"))
        << ergebnisse[0].substr(0, 200);
    EXPECT_TRUE(ergebnisse[0].ends_with(
        "\n\nZusatz-Dateien (mit skill_laden name + datei laden): leitfaden-en.md" + STIL_VORGABE));
    EXPECT_EQ(ergebnisse[1], "fehler|Skill „AF“ gibt es nicht.");
    const std::string id = wert("SELECT id FROM gedaechtnis WHERE id NOT IN ('v1', 'h1')");
    EXPECT_EQ(ergebnisse[2], "fertig|Gemerkt (id " + id + ").");
    EXPECT_EQ(ergebnisse[3], "fertig|Schon gemerkt.");
    EXPECT_EQ(wert("SELECT chat_id FROM gedaechtnis WHERE id='" + id + "'"), "c");
    EXPECT_EQ(ergebnisse[4], "fehler|Suchwort zu kurz (mindestens 4 Buchstaben).");
    EXPECT_EQ(ergebnisse[5],
              "fertig|Grafikkarten:\n- Karte 0: 12,3 von 24,0 GB belegt (51 %), 45,3 °C\nModell "
              "geladen: m-q4.\nPC: CPU 54,0 °C, CPU-Last 37 %, RAM 12,3 von 31,9 GB.");
    EXPECT_EQ(ergebnisse[6], "fehler|Nur Q6 und darunter, und nie Bus 3 (Spielkarte).");
    EXPECT_EQ(ergebnisse[7], "fehler|Bus 3 ist die Spielkarte und wird nie benutzt.");
    EXPECT_EQ(ergebnisse[8], "fertig|Engine lädt m-q4 (gestartet).");
    // Only the accepted load reached the engine; the refused ones left no request, the bus-3 one no
    // audit row either.
    std::vector<std::string> laden;
    for (const auto& a : engine.anfragen())
        if (a.pfad == "/v1/laden")
            laden.push_back(a.koerper);
    EXPECT_EQ(laden, std::vector<std::string>{R"({"modell":"m-q4"})"});
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM protokoll WHERE aktion='engine_laden' AND konto_id='a' AND wer='a'"),
              2);

    // The first request: the memory block holds the visible fact, never the hidden one; the skills
    // part stands in the system text.
    const auto anfragen = fake.anfragen();
    ASSERT_FALSE(anfragen.empty());
    const json erste = json::parse(anfragen[0].koerper);
    const std::string system = erste["messages"][0]["content"];
    EXPECT_NE(system.find("Anna wohnt in Bremen"), std::string::npos);
    EXPECT_EQ(anfragen[0].koerper.find("Bello"), std::string::npos);
    EXPECT_NE(system.find("REGEL: vor jeder HTML-Seite/Artefakt: skill_laden af."), std::string::npos);
    EXPECT_EQ(wert("SELECT gedaechtnis_ids FROM nachrichten WHERE rolle='ki'"), R"(["v1"])");

    // The first message wrote the six built-in skills; an edit of the page guide lasts only until the
    // next message.
    const fs::path eingebaut = ordner.pfad() / "arbeit" / ".eingebaut-skills";
    size_t ordner_zahl = 0;
    for (const auto& e : fs::directory_iterator(eingebaut))
        ordner_zahl += e.is_directory();
    EXPECT_EQ(ordner_zahl, 6u);
    const auto original = lib::utf8_datei_lesen((eingebaut / "af" / "SKILL.md").string());
    ASSERT_TRUE(original);
    test::datei_schreiben(eingebaut / "af" / "SKILL.md", "---\nname: af\n---\nanders");
    fake.antworten({test::text_strom("ok", 1, 1)});
    const size_t vorher = fake.anfragen().size();
    ASSERT_EQ(test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                            {.token = token, .koerper = json{{"text", "Noch etwas"}}.dump()})
                  .status,
              200);
    ASSERT_TRUE(test::warten_bis([&] { return fake.anfragen().size() > vorher; }));
    EXPECT_EQ(lib::utf8_datei_lesen((eingebaut / "af" / "SKILL.md").string()), original);
}

class Ausfuehren : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    fs::path arbeit = ordner.pfad() / "arbeit";
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", test::konfig_mit_arbeit(arbeit));
    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "a"});
        test::konto_anlegen(zustand, {.id = "o", .hauptnutzer = true});
    }
    std::pair<bool, std::string> rufen(const std::string& konto, const std::string& name,
                                       erweiterungen::Herkunft art, const json& args,
                                       const std::optional<std::string>& projekt = std::nullopt) {
        erweiterungen::ErweiterungsWerkzeug w;
        w.definition.name = name;
        w.herkunft.art = art;
        return erweiterungen::werkzeug_ausfuehren(zustand, konto, w, args, projekt, std::string("c"));
    }
};

TEST_F(Ausfuehren, SkillStilUndZusatzDateien) {
    using erweiterungen::Herkunft;
    test::datei_schreiben(arbeit / "a" / ".zelta" / "skills" / "notiz" / "SKILL.md",
                          "---\nname: notiz\n---\nKurz.");
    test::datei_schreiben(arbeit / "a" / ".zelta" / "skills" / "notiz" / "teil" / "b.md", "B-Text");
    EXPECT_EQ(rufen("a", "skill_laden", Herkunft::skill, {{"name", "notiz"}}),
              std::make_pair(false,
                             std::string("# Skill notiz\n\n\nKurz.\n\nZusatz-Dateien (mit skill_laden name + "
                                         "datei laden): teil/b.md")));
    // A style file with only blank lines is no style; one with text stands after af only.
    test::datei_schreiben(arbeit / "a" / ".zelta" / "stil.md", "\n  \n");
    EXPECT_TRUE(rufen("a", "skill_laden", Herkunft::skill, {{"name", "af"}}).second.ends_with(STIL_VORGABE));
    test::datei_schreiben(arbeit / "a" / ".zelta" / "stil.md", "\n Ruhig, viel Weiß.\n");
    EXPECT_TRUE(rufen("a", "skill_laden", Herkunft::skill, {{"name", "af"}})
                    .second.ends_with("\n\n## Stil dieses Nutzers (.zelta/stil.md)\nRuhig, viel Weiß."));
    EXPECT_EQ(rufen("a", "skill_laden", Herkunft::skill, {{"name", "notiz"}}).second.find("Stil"),
              std::string::npos);

    struct Fall {
        json args;
        bool fehler;
        std::string text;
    };
    for (const auto& f : std::vector<Fall>{
             {{{"name", "notiz"}, {"datei", "teil/b.md"}}, false, "B-Text"},
             {{{"name", "af"}, {"datei", "leitfaden-en.md"}}, false, ""},
             {{{"name", "notiz"}, {"datei", "../../stil.md"}},
              true,
              "[ausserhalb_arbeitsordner] Pfad „../../stil.md“ liegt außerhalb deines Arbeitsordners. / Path "
              "„../../stil.md“ is outside your working folder."},
             {{{"name", "notiz"}, {"datei", "fehlt.md"}},
              true,
              "Datei fehlt.md im Skill notiz: No such file or directory"},
             {{{"name", "gibtsnicht"}, {"datei", "../x"}}, true, "Skill „gibtsnicht“ gibt es nicht."},
             {json("af"), true, "Skill „“ gibt es nicht."},
         }) {
        auto [fehler, text] = rufen("a", "skill_laden", Herkunft::skill, f.args);
        EXPECT_EQ(fehler, f.fehler) << f.args.dump();
        if (f.text.empty()) {
            EXPECT_TRUE(text.starts_with("# Artifact Guide for the new Zelta OS")) << text.substr(0, 80);
        } else {
            EXPECT_EQ(text, f.text) << f.args.dump();
        }
    }
    // Blanks as datei count as none: the skill text comes.
    EXPECT_TRUE(rufen("a", "skill_laden", Herkunft::skill, {{"name", "notiz"}, {"datei", "  "}})
                    .second.starts_with("# Skill notiz"));
}

TEST_F(Ausfuehren, GedaechtnisEngineUndVorfuehrung) {
    using erweiterungen::Herkunft;
    {
        auto db = zustand.db();
        db->exec(
            "INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('p', 'a', 'P', 'p', 't');"
            "INSERT INTO gedaechtnis(id, konto_id, text, erstellt_at) VALUES ('abc', 'a', 'x', 't'), "
            "('fremd', 'o', 'y', 't')");
    }
    EXPECT_EQ(rufen("a", "vergessen", Herkunft::gedaechtnis, {{"id", " [[abc]] "}}),
              std::make_pair(false, std::string("Vergessen.")));
    EXPECT_EQ(rufen("a", "vergessen", Herkunft::gedaechtnis, {{"id", "fremd"}}),
              std::make_pair(true, std::string("Eintrag „fremd“ gibt es nicht.")));
    EXPECT_EQ(rufen("a", "vergessen", Herkunft::gedaechtnis, json::object()).second,
              "Eintrag „“ gibt es nicht.");
    // Only the literal true binds the fact to the run's project; any other name remembers.
    EXPECT_TRUE(rufen("a", "irgendwas", Herkunft::gedaechtnis, {{"text", "Mag Jazz"}, {"projekt", "true"}},
                      std::string("p"))
                    .second.ends_with(")."));
    EXPECT_TRUE(rufen("a", "merken", Herkunft::gedaechtnis, {{"text", "Mag Rock sehr"}, {"projekt", true}},
                      std::string("p"))
                    .second.ends_with(", nur dieses Projekt)."));
    EXPECT_EQ(
        test::sql_wert(ordner / "zelta.db",
                       "SELECT group_concat(COALESCE(projekt_id, '-') || chat_id, ',') FROM gedaechtnis "
                       "WHERE quelle='agent'"),
        "-c,pc");
    {
        auto db = zustand.db();
        db->exec("UPDATE konten SET gedaechtnis_pausiert=1 WHERE id='a'");
    }
    EXPECT_EQ(rufen("a", "merken", Herkunft::gedaechtnis, {{"text", "Neu"}}),
              std::make_pair(
                  true, std::string("Nicht gemerkt: das Gedächtnis ist pausiert oder für diesen Chat aus.")));

    // The engine down: no answer within the time.
    test::ZuPort zu;
    {
        auto db = zustand.db();
        db::einstellung_setzen(db.verbindung(), "modell.basis.engine", "http://" + zu.adresse() + "/v1");
    }
    EXPECT_EQ(rufen("o", "engine_steuern", Herkunft::engine, {{"aktion", "entladen"}}),
              std::make_pair(true, std::string("Die ZELTA Engine ist gerade nicht erreichbar.")));
    EXPECT_EQ(
        rufen("a", "engine_stand", Herkunft::engine, {{"was", "karten"}}),
        std::make_pair(true, std::string("Die ZELTA Engine ist gerade nicht erreichbar (PC aus oder Engine "
                                         "nicht gestartet).")));
    EXPECT_EQ(rufen("a", "engine_steuern", Herkunft::engine, {{"aktion", "laden"}}).second,
              "Laden und Entladen darf nur der Hauptnutzer.");
    EXPECT_EQ(rufen("weg", "engine_steuern", Herkunft::engine, {{"aktion", "laden"}}).second,
              "Konto unbekannt.");
    EXPECT_EQ(rufen("o", "engine_steuern", Herkunft::engine, {{"aktion", "Laden"}}).second,
              "aktion: laden oder entladen.");
    EXPECT_EQ(
        test::sql_wert(ordner / "zelta.db", "SELECT COUNT(*) FROM protokoll WHERE aktion='engine_Laden'"),
        "1");

    EXPECT_EQ(rufen("a", "artefakt_veroeffentlichen", Herkunft::artefakt, {{"pfad", "a.html"}}),
              std::make_pair(true, std::string("artefakt_veroeffentlichen geht nur in einem Lauf.")));
    EXPECT_EQ(
        rufen("a", "artefakt_live_stellen", Herkunft::demo, {{"name", "x"}}),
        std::make_pair(true, std::string("Öffentliche Vorführungen gibt es auf diesem Server noch nicht.")));
}

} // namespace

namespace {

// The search and forget tools as a model calls them in a chat answer: the newest eight of twelve
// hits with the count, never a line of an agent's chat; a fact forgotten by its bracketed id.
TEST_F(WerkzeugeImChat, SucheUndVergessenDurchDenAnbieter) {
    sql("INSERT INTO chats(id, konto_id, titel, anbieter, modell, agent_id, erstellt_at, geaendert_at) "
        "VALUES "
        "('alt', 'a', 'Buchhaltung', 'lokal', 'm', NULL, 't', 't'), "
        "('ag', 'a', 'Agent', 'lokal', 'm', 'x', 't', 't');"
        "INSERT INTO gedaechtnis(id, konto_id, text, erstellt_at) VALUES ('v1', 'a', 'Zahlt per Karte', "
        "'1')");
    for (int i = 0; i < 12; ++i)
        sql("INSERT INTO nachrichten(id, chat_id, rolle, text, zustand, ts) VALUES ('n" + std::to_string(i) +
            "', 'alt', 'nutzer', 'Quittungen Nummer " + std::to_string(i) + "', 'fertig', '2026-01-" +
            (i < 9 ? "0" : "") + std::to_string(i + 1) + "')");
    sql("INSERT INTO nachrichten(id, chat_id, rolle, text, zustand, ts) VALUES "
        "('na', 'ag', 'nutzer', 'Quittungen vom Agenten', 'fertig', '2026-02-01')");
    fake.antworten({test::aufrufe_strom({{"chats_suchen", {{"suche", "Quittung"}}}}),
                    test::aufrufe_strom({{"vergessen", {{"id", "[[v1]]"}}}}),
                    test::text_strom("fertig", 5, 1)});
    ASSERT_EQ(test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                            {.token = token, .koerper = json{{"text", "Such bitte die Belege"}}.dump()})
                  .status,
              200);
    ASSERT_TRUE(test::warten_bis(
        [&] { return wert("SELECT zustand FROM nachrichten WHERE rolle='ki' LIMIT 1") != "laeuft"; },
        std::chrono::seconds(60)));
    const auto zeilen = test::zeilen_lesen(db_pfad, "SELECT ergebnis FROM werkzeug_aufrufe ORDER BY rowid");
    ASSERT_EQ(zeilen.size(), 2u);
    const std::string suche = zeilen[0]["ergebnis"];
    EXPECT_TRUE(suche.ends_with("\n(12 Treffer insgesamt, die neuesten 8 gezeigt)\n")) << suche;
    // Eight hit lines and the count line.
    EXPECT_EQ(std::count(suche.begin(), suche.end(), '\n'), 9) << suche;
    EXPECT_NE(suche.find("Quittungen Nummer 11"), std::string::npos);
    EXPECT_EQ(suche.find("Quittungen Nummer 3"), std::string::npos);
    EXPECT_EQ(suche.find("Agenten"), std::string::npos);
    EXPECT_EQ(zeilen[1]["ergebnis"], "Vergessen.");
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM gedaechtnis WHERE id='v1'"), 0);
    // The results went back to the provider as tool results.
    EXPECT_NE(fake.anfragen().back().koerper.find("Vergessen."), std::string::npos);
}

} // namespace
