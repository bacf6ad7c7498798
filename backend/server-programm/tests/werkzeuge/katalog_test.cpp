// The tool catalogue against the golden file written from the tables of every tool (name, flag,
// description, compact schema), and the lookups and lists cut from it.
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "test_daten.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace {

using nlohmann::json;

TEST(Katalog, GleichtDerGoldenenDateiByteFuerByte) {
    std::string geschrieben;
    for (const auto& e : werkzeuge::katalog_bauen())
        geschrieben += fmt::format("{}\t{}\t{}\t{}\n", e.name, e.lesend ? "lesend" : "handelnd",
                                   e.beschreibung, e.schema().dump());
    const std::string golden = test::golden_katalog_text();
    ASSERT_FALSE(golden.empty());
    // Line by line first, so a difference names its tool.
    std::istringstream a(geschrieben), b(golden);
    std::string za, zb;
    while (std::getline(b, zb)) {
        ASSERT_TRUE(std::getline(a, za)) << "fehlt: " << zb.substr(0, zb.find('\t'));
        EXPECT_EQ(za, zb);
    }
    EXPECT_EQ(geschrieben, golden);
}

TEST(Katalog, ZahlenReihenfolgeUndSchemagroessen) {
    auto katalog = werkzeuge::katalog_bauen();
    ASSERT_EQ(katalog.size(), 81u);
    EXPECT_EQ(katalog.front().name, "rueckfrage");
    EXPECT_EQ(katalog.back().name, "team");
    std::set<std::string_view> namen;
    int lesend = 0;
    for (const auto& e : katalog) {
        EXPECT_TRUE(namen.insert(e.name).second) << e.name;
        lesend += e.lesend;
    }
    EXPECT_EQ(lesend, 35);
    auto groesse = [](std::string_view name) {
        return werkzeuge::eintrag_finden(name)->schema().dump().size();
    };
    EXPECT_EQ(groesse("word"), 726u);
    EXPECT_EQ(groesse("excel"), 517u);
    EXPECT_EQ(groesse("buero_pdf"), 326u);
    // The one fractional bound keeps its fraction, the integer beside it none.
    auto video = werkzeuge::schema_video_ansehen().dump();
    EXPECT_NE(video.find(R"("bilder_je_sekunde":{"maximum":2,"minimum":0.5,"type":"number"})"),
              std::string::npos);
}

TEST(Katalog, NachschlagenNurMitGenauemNamen) {
    struct Fall {
        const char* name;
        bool gefunden;
        bool lesend;
    };
    for (const auto& f : std::vector<Fall>{{"lesen", true, true},
                                           {"schreiben", true, false},
                                           {"Lesen", false, false},
                                           {"lesen ", false, false},
                                           {"", false, false},
                                           {"browser_login_abfragen", false, false},
                                           {"browser_code_abfragen", false, false},
                                           {"buero_pdf_py", false, false},
                                           {"arbeit_stand", true, true},
                                           {"arbeit_stoppen", true, false}}) {
        EXPECT_EQ(werkzeuge::eintrag_finden(f.name) != nullptr, f.gefunden) << f.name;
        EXPECT_EQ(werkzeuge::ist_lesend(f.name), f.lesend) << f.name;
    }
    // One builder, two flags: the flag belongs to the entry.
    EXPECT_EQ(werkzeuge::eintrag_finden("arbeit_stand")->schema,
              werkzeuge::eintrag_finden("arbeit_stoppen")->schema);
}

TEST(Katalog, ListenUndSchemasGehoerenDemAufrufer) {
    auto erste = werkzeuge::katalog_bauen();
    erste.erase(erste.begin(), erste.begin() + 40);
    EXPECT_EQ(werkzeuge::katalog_bauen().size(), 81u);
    json a = werkzeuge::schema_lauf_id();
    json b = werkzeuge::schema_lauf_id();
    EXPECT_EQ(a, b);
    a["properties"]["lauf_id"]["type"] = "integer";
    EXPECT_NE(a, werkzeuge::schema_lauf_id());
    EXPECT_EQ(b, werkzeuge::schema_lauf_id());
    EXPECT_EQ(werkzeuge::schema_leer().dump(), R"({"properties":{},"type":"object"})");
    EXPECT_EQ(werkzeuge::schema_helfer_stand(),
              werkzeuge::eintrag_finden("buero_aufraeumen_ausfuehren")->schema());
}

std::vector<std::string> namen_von(const std::vector<werkzeuge::WerkzeugDefinition>& liste) {
    std::vector<std::string> namen;
    for (const auto& d : liste)
        namen.push_back(d.name);
    return namen;
}

TEST(Werkzeuglisten, AuswahlInKatalogreihenfolge) {
    struct Fall {
        std::vector<std::string> namen;
        std::vector<std::string> erwartet;
    };
    for (const auto& f : std::vector<Fall>{
             {{}, {}},
             {{"browser_klicken"}, {"browser"}},
             {{"word"}, {"word"}},
             {{"lesen", "rueckfrage"}, {"rueckfrage", "lesen"}},
             {{"lauf_stoppen", "team_stand", "arbeit"}, {"lauf", "team"}},
             {{"gibt_es_nicht", "lesen", "lesen"}, {"lesen"}},
         })
        EXPECT_EQ(namen_von(werkzeuge::werkzeuge_auflisten(f.namen)), f.erwartet);
    EXPECT_TRUE(werkzeuge::main_werkzeuge(false).empty());
    EXPECT_EQ(namen_von(werkzeuge::main_werkzeuge(true)),
              (std::vector<std::string>{"agent_beauftragen", "agenten_stand", "verlauf_suchen", "stand_alle",
                                        "abos_stand", "lauf"}));
}

TEST(Werkzeuglisten, DieDreiFormate) {
    EXPECT_EQ(werkzeuge::openai_liste_bauen({}), json::array());
    EXPECT_EQ(werkzeuge::anthropic_liste_bauen({}), json::array());
    EXPECT_EQ(werkzeuge::mcp_liste_bauen({}), json::array());
    auto liste = werkzeuge::werkzeuge_auflisten({"glob"});
    const std::string schema =
        R"({"properties":{"muster":{"type":"string"}},"required":["muster"],"type":"object"})";
    const std::string beschreibung = R"("Findet Dateien nach Muster, z. B. `src/**/*.rs`.")";
    EXPECT_EQ(werkzeuge::openai_liste_bauen(liste).dump(), R"([{"function":{"description":)" + beschreibung +
                                                               R"(,"name":"glob","parameters":)" + schema +
                                                               R"(},"type":"function"}])");
    EXPECT_EQ(werkzeuge::anthropic_liste_bauen(liste).dump(),
              R"([{"description":)" + beschreibung + R"(,"input_schema":)" + schema + R"(,"name":"glob"}])");
    // The hint comes from the catalogue by name, not from the definition's own flag.
    std::vector<werkzeuge::WerkzeugDefinition> mcp = {{"lesen", "x", json::object(), false},
                                                      {"skill_laden", "y", json::object(), true}};
    auto geschrieben = werkzeuge::mcp_liste_bauen(mcp);
    EXPECT_EQ(geschrieben[0]["annotations"]["readOnlyHint"], true);
    EXPECT_EQ(geschrieben[1]["annotations"]["readOnlyHint"], false);
    EXPECT_EQ(geschrieben[0]["inputSchema"], json::object());
}

TEST(Werkzeuge, GeraeteWerkzeuge) {
    for (const auto& [name, erwartet] :
         std::vector<std::pair<const char*, bool>>{{"rdp", true},
                                                   {"shell", true},
                                                   {"konsole", true},
                                                   {"bildschirm", true},
                                                   {"werkzeug_einrichten", true},
                                                   {"tests_laufen", false},
                                                   {"browser_", true},
                                                   {"browser_steuern", true},
                                                   {"browser", false},
                                                   {"Shell", false},
                                                   {"lesen", false}})
        EXPECT_EQ(werkzeuge::ist_geraete_werkzeug(name), erwartet) << name;
}

} // namespace
