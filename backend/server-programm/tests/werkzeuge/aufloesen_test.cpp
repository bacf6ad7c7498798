// Combined tools resolved to their single tools, and the short line of a call.
#include <gtest/gtest.h>

#include "werkzeuge/werkzeuge.hpp"

namespace {

using nlohmann::json;

// "-" for none, "!text" for a refusal, "name json" for a target.
std::string beschreiben(const werkzeuge::Aufloesung& a) {
    if (std::holds_alternative<std::monostate>(a))
        return "-";
    if (const auto* ab = std::get_if<werkzeuge::AufloesungAbgelehnt>(&a))
        return "!" + ab->text;
    const auto& z = std::get<werkzeuge::AufloesungZiel>(a);
    return z.name + " " + z.argumente.dump();
}

TEST(Sammelwerkzeuge, AgentFamilie) {
    struct Fall {
        const char* name;
        const char* argumente;
        const char* erwartet;
    };
    for (const auto& f : std::vector<Fall>{
             {"browser", R"({"aktion":"steuern","art":"tabs","schritte":[{"a":1}]})",
              R"(browser_steuern {"aktion":"tabs","art":"tabs","schritte":[{"a":1}]})"},
             {"browser", R"({"aktion":"oeffnen","url":"https://a.example"})",
              R"(browser_oeffnen {"url":"https://a.example"})"},
             {"arbeit", R"({"aktion":"pause"})",
              "!Unbekannte Aktion „pause“ für arbeit. Erlaubt: vergeben, stand, neustarten, stoppen."},
             {"lauf", R"({"id":"x"})", "!Unbekannte Aktion „“ für lauf. Erlaubt: nachricht, stoppen."},
             {"lauf", R"({"aktion":5})", "!Unbekannte Aktion „“ für lauf. Erlaubt: nachricht, stoppen."},
             {"lauf", R"([1])", "!Unbekannte Aktion „“ für lauf. Erlaubt: nachricht, stoppen."},
             {"lauf", R"({"aktion":" stoppen"})",
              "!Unbekannte Aktion „ stoppen“ für lauf. Erlaubt: nachricht, stoppen."},
             {"lauf", R"({"aktion":"stoppen","id":"a1","grund":"g"})",
              R"(lauf_stoppen {"grund":"g","id":"a1"})"},
             {"team", R"({"aktion":"stand"})", "team_stand {}"},
             {"browser_lesen", R"({"aktion":"lesen"})", "-"},
             {"word", R"({"aktion":"lesen"})", "-"},
         })
        EXPECT_EQ(beschreiben(werkzeuge::sammel_aktion_aufloesen(f.name, json::parse(f.argumente))),
                  f.erwartet)
            << f.name << " " << f.argumente;
}

TEST(Sammelwerkzeuge, BueroFamilie) {
    struct Fall {
        const char* name;
        const char* argumente;
        const char* erwartet;
    };
    for (
        const auto& f : std::vector<Fall>{
            {"word", R"({"aktion":"ersetzen","datei":"a.docx","alt":"x"})",
             R"(buero_docx_aendern {"aktion":"ersetzen","alt":"x","datei":"a.docx","ersetzen":[{"alt":"x","neu":""}],"pfad":"a.docx"})"},
            {"word", R"({"aktion":"ersetzen","pfad":"b.docx","ersetzen":[{"alt":"1","neu":"2"}],"alt":"x"})",
             R"(buero_docx_aendern {"aktion":"ersetzen","alt":"x","ersetzen":[{"alt":"1","neu":"2"}],"pfad":"b.docx"})"},
            {"excel", R"({"aktion":"lesen","datei":"t.xlsx"})",
             R"(buero_lesen {"aktion":"lesen","datei":"t.xlsx","pfad":"t.xlsx"})"},
            {"word", R"({"aktion":"lesen","pfad":"p.docx"})",
             R"(buero_lesen {"aktion":"lesen","pfad":"p.docx"})"},
            {"praesentation_pdf", R"({"aktion":"pdf","art":""})",
             "!pdf: „art“ fehlt (zusammenfuegen, teilen, formular, aus_markdown, aus_docx)."},
            {"praesentation_pdf", R"({"aktion":"pdf","art":"teilen","pfad":"a.pdf"})",
             R"(buero_pdf {"aktion":"teilen","art":"teilen","pfad":"a.pdf"})"},
            {"praesentation_pdf", R"({"aktion":"pdf_felder","datei":"f.pdf"})",
             R"(buero_pdf_py {"aktion":"pdf_felder","datei":"f.pdf","pfad":"f.pdf"})"},
            {"excel", R"({"aktion":"Lesen"})",
             "!Unbekannte Aktion „Lesen“ für excel. Erlaubt: schreiben, zelle, lesen, diagramm, "
             "bild_einfuegen."},
            {"Word", R"({"aktion":"lesen"})", "-"},
            {"buero_lesen", R"({"datei":"x"})", "-"},
            {"browser_lesen", R"({})", "-"},
        })
        EXPECT_EQ(beschreiben(werkzeuge::buero_aktion_aufloesen(f.name, json::parse(f.argumente))),
                  f.erwartet)
            << f.name << " " << f.argumente;
    EXPECT_TRUE(werkzeuge::ist_sammel_einzelwerkzeug("browser_code_abfragen"));
    EXPECT_TRUE(werkzeuge::ist_sammel_einzelwerkzeug("team_stand"));
    EXPECT_FALSE(werkzeuge::ist_sammel_einzelwerkzeug("team"));
    EXPECT_FALSE(werkzeuge::ist_sammel_einzelwerkzeug("buero_lesen"));
}

TEST(Kurzzeile, JeWerkzeug) {
    const std::string lang(300, 'p');
    const std::string umlaute = std::string(200, 'a').replace(159, 1, "ä");
    struct Fall {
        const char* name;
        json argumente;
        std::string erwartet;
    };
    for (const auto& f : std::vector<Fall>{
             {"shell", {{"erklaerung", "   "}, {"befehl", "ls"}}, "shell ls"},
             {"shell", {{"erklaerung", "Liste"}, {"befehl", "ls"}}, "shell Liste"},
             {"konsole", json::object(), "konsole sh:"},
             {"heimnetz", {{"aktion", "scan"}, {"host", "pc1"}}, "heimnetz scan pc1"},
             {"heimnetz", {{"aktion", "http"}, {"url", "u"}, {"befehl", "b"}}, "heimnetz http u  b"},
             {"pc_suchen", {{"name", "report"}}, "pc_suchen report"},
             {"pc_suchen", {{"ordner", "Desktop"}, {"inhalt", "Miete"}}, "pc_suchen Desktop · Miete"},
             {"lesen", {{"pfad", 5}}, "lesen"},
             {"lesen", {{"pfad", lang}}, "lesen " + lang.substr(0, 160)},
             // 160 characters: 159 letters and the two bytes of "ä".
             {"lesen", {{"pfad", umlaute}}, "lesen " + umlaute.substr(0, 161)},
             {"unbekannt", {{"b", 5}, {"a", "x"}}, "unbekannt x"},
             {"unbekannt", {{"b", 5}, {"a", json::array()}}, "unbekannt"},
             {"browser", {{"url", "u"}, {"aktion", "oeffnen"}}, "browser oeffnen"},
             {"konsole", nullptr, "konsole sh:"},
             {"lauf_nachricht", json::array(), "lauf_nachricht :"},
             {"lauf_stoppen", nullptr, "lauf_stoppen"},
             {"lauf_stoppen", {{"id", "a1"}, {"grund", "genug"}}, "lauf_stoppen a1 genug"},
             {"agent_schreiben", {{"an", "Max"}, {"text", "Hallo"}}, "agent_schreiben Max: Hallo"},
             {"browser_tippen", {{"ziel", "3"}, {"text", "abc"}}, "browser_tippen 3: abc"},
             {"rdp", {{"aktion", "befehl"}, {"befehl", "dir"}}, "rdp befehl dir"},
         })
        EXPECT_EQ(werkzeuge::aufruf_kurzfassen(f.name, f.argumente), f.erwartet)
            << f.name << " " << f.argumente;
}

} // namespace
