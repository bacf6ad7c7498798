// Tool names as models write them, and the tools a chat turn is offered.
#include <set>

#include <gtest/gtest.h>

#include "agent/agent.hpp"

namespace {

TEST(Werkzeugnamen, Aufloesen) {
    struct Fall {
        const char* geschrieben;
        const char* erwartet;
    };
    for (const auto& f : std::vector<Fall>{
             {"lesen", "lesen"},
             {"datei_lesen", "lesen"},
             {"read_file", "lesen"},
             {"report_stuck", "haenge_fest"},
             {"create_word", "buero_docx_erstellen"},
             {"datei_ändern", "aendern"},
             {"hänge_fest", "haenge_fest"},
             {"präsentation_pdf", "praesentation_pdf"},
             {"aufräumen", "buero_aufraeumen_ausfuehren"},
             {"befehl_ausführen", "shell"},
             {"ordner_anlegen", "ordner_anlegen"},
             {"team", "team"},
             {"use_tool", "werkzeug_nutzen"},
             // Umlaut forms of catalogue names or English aliases are no aliases.
             {"ändern", "ändern"},
             {"browser_öffnen", "browser_öffnen"},
             {"buero_docx_ändern", "buero_docx_ändern"},
             {"Lesen", "Lesen"},
             {" lesen", " lesen"},
             {"lesen ", "lesen "},
             {"gibt_es_nicht", "gibt_es_nicht"},
             {"", ""},
         })
        EXPECT_EQ(agent::werkzeug_name_aufloesen(f.geschrieben), f.erwartet) << f.geschrieben;
}

TEST(Werkzeugnamen, UmlautSchreibweise) {
    for (const auto& [ein, aus] :
         std::vector<std::pair<const char*, const char*>>{{"datei_aendern", "datei_ändern"},
                                                          {"aendern_aendern", "ändern_ändern"},
                                                          {"_aendern__oeffnen_", "_ändern__öffnen_"},
                                                          {"xaendern", "xaendern"},
                                                          {"Aendern", "Aendern"},
                                                          {"schliessen_pruefen", "schließen_prüfen"},
                                                          {"", ""}})
        EXPECT_EQ(agent::umlaut_schreibweise(ein), aus) << ein;
}

TEST(Werkzeugnamen, TabellenOhneDoppelteTexte) {
    auto aliase = agent::werkzeug_aliase();
    ASSERT_EQ(aliase.size(), 81u);
    std::set<std::string> gesehen;
    std::set<std::string_view> gruppen;
    for (const auto& g : agent::werkzeug_gruppen())
        gruppen.insert(g.schluessel);
    EXPECT_EQ(gruppen.size(), 9u);
    for (const auto& a : aliase) {
        // A text that is name of one row and alias of the same row counts once.
        std::set<std::string> zeile{std::string(a.name), std::string(a.deutsch), std::string(a.englisch),
                                    agent::umlaut_schreibweise(a.deutsch)};
        for (const auto& t : zeile)
            EXPECT_TRUE(gesehen.insert(t).second) << t;
        EXPECT_TRUE(gruppen.count(a.gruppe) && a.gruppe != "sonst") << a.name;
    }
}

TEST(Werkzeugangebot, NachModusOrtUndManager) {
    struct Fall {
        const char* modus;
        const char* ort;
        bool manager;
        size_t anzahl;
    };
    for (const auto& f : std::vector<Fall>{{"aus", "geraet", true, 0},
                                           {"aus", "server", false, 0},
                                           {"automatisch", "geraet", true, 53},
                                           {"automatisch", "geraet", false, 36},
                                           {"plan", "geraet", true, 23},
                                           {"automatisch", "server", false, 30},
                                           {"plan", "server", false, 16},
                                           {"", "server", false, 30},
                                           {"automatisch", "Geraet", false, 30}}) {
        auto namen = agent::werkzeuge_auswaehlen(f.modus, f.ort, f.manager);
        EXPECT_EQ(namen.size(), f.anzahl) << f.modus << " " << f.ort << " " << f.manager;
        if (std::string_view(f.modus) == "plan") {
            for (const auto& n : namen) {
                EXPECT_TRUE(werkzeuge::ist_lesend(n)) << n;
            }
        }
    }
    // Tests run on the server too: only tools acting on the user's device or screen stay off.
    EXPECT_EQ(agent::werkzeuge_auswaehlen("automatisch", "server", false),
              (std::vector<std::string>{"rueckfrage",
                                        "lesen",
                                        "liste",
                                        "glob",
                                        "grep",
                                        "websuche",
                                        "seiten_lesen",
                                        "seite_lesen",
                                        "ordner_anlegen",
                                        "schreiben",
                                        "aendern",
                                        "ablauf",
                                        "aenderungen_anwenden",
                                        "datei_diff",
                                        "tests_laufen",
                                        "video_ansehen",
                                        "video_auswerten",
                                        "bild_text_lesen",
                                        "kontext_stand",
                                        "kontext_verdichten",
                                        "befehl_status",
                                        "browser_steuern",
                                        "word",
                                        "excel",
                                        "praesentation_pdf",
                                        "heimnetz",
                                        "pc_suchen",
                                        "pc_lesen",
                                        "pc_liste",
                                        "bild_erzeugen"}));
    EXPECT_EQ(
        agent::werkzeuge_auswaehlen("plan", "server", false),
        (std::vector<std::string>{"rueckfrage", "lesen", "liste", "glob", "grep", "websuche", "seiten_lesen",
                                  "seite_lesen", "datei_diff", "bild_text_lesen", "kontext_stand",
                                  "befehl_status", "heimnetz", "pc_suchen", "pc_lesen", "pc_liste"}));
    auto hat = [](const std::vector<std::string>& l, const char* n) {
        return std::find(l.begin(), l.end(), n) != l.end();
    };
    auto pc = agent::werkzeuge_auswaehlen("automatisch", "pc", false);
    EXPECT_TRUE(hat(pc, "bildschirm") && hat(pc, "werkzeug_einrichten") && hat(pc, "shell"));
    auto vm = agent::werkzeuge_auswaehlen("automatisch", "vm", false);
    EXPECT_TRUE(hat(vm, "shell") && !hat(vm, "bildschirm") && !hat(vm, "werkzeug_einrichten"));
    EXPECT_FALSE(hat(agent::werkzeuge_auswaehlen("plan", "geraet", false), "pc_liste"));
    auto server = agent::werkzeuge_auswaehlen("automatisch", "server", false);
    EXPECT_TRUE(hat(server, "browser_steuern") && !hat(server, "shell") && hat(server, "word"));
}

} // namespace
