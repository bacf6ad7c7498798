// The system text of an answer: which keyed parts stand in which variant, how they are joined, and
// the notes that go onto the last user message.
#include "chats/runden.hpp"
#include "chats/sprache.hpp"
#include "chats/systemtext.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using modelle::Assistent;
using modelle::ModellNachricht;
using modelle::Nutzer;
using nlohmann::json;

std::vector<std::string> schluessel(const std::vector<chats::SystemTeil>& teile) {
    std::vector<std::string> s;
    for (const auto& t : teile)
        s.emplace_back(t.schluessel);
    return s;
}

const std::string& text_von(const std::vector<chats::SystemTeil>& teile, std::string_view name) {
    for (const auto& t : teile)
        if (name == t.schluessel)
            return t.text;
    static const std::string leer = "<fehlt>";
    return leer;
}

const std::string ENGLISCH = "Could you please tell me what the weather is like today?";

TEST(Systemtext, StandardVarianteOhneAgent) {
    chats::SystemEingaben e;
    e.sprache = "de";
    e.lauf = json{{"system", "  Sei knapp.  "}};
    e.text = ENGLISCH;
    e.geraet_nachricht = "Diese Nachricht kommt von: Browser.";
    std::vector<ModellNachricht> verlauf{Nutzer{ENGLISCH}};
    auto teile = chats::systemteile_bauen(e, verlauf);
    EXPECT_EQ(schluessel(teile),
              (std::vector<std::string>{"rolle", "grund", "ort", "geraet_nachricht", "sprache"}));
    EXPECT_EQ(text_von(teile, "rolle"), "Sei knapp.");
    EXPECT_EQ(text_von(teile, "grund"), chats::assistent_systemtext("de", false, false));
    EXPECT_EQ(text_von(teile, "geraet_nachricht"), " Diese Nachricht kommt von: Browser.");
    EXPECT_EQ(text_von(teile, "sprache"), chats::sprach_hinweis("de", ENGLISCH));
    EXPECT_FALSE(text_von(teile, "sprache").empty());
    // A blank line after "rolle" (and before it, were it not first); the others follow directly.
    EXPECT_EQ(text_von(teile, "ort"), chats::ort_text("de", "", false, ""));
    EXPECT_EQ(chats::systemteile_verbinden(teile, false),
              "Sei knapp.\n\n" + text_von(teile, "grund") + text_von(teile, "ort") +
                  " Diese Nachricht kommt von: Browser." + text_von(teile, "sprache"));
    // In the standard variant nothing is added to the history.
    EXPECT_EQ(std::get<Nutzer>(verlauf[0]).text, ENGLISCH);
}

TEST(Systemtext, KnappUndSchlank) {
    struct Fall {
        const char* name;
        json lauf;
        bool schlank_aus = false;
        bool kurz;        // "grund" is the compact base text
        bool mit_sprache; // the "sprache" part stands
    };
    const Fall faelle[] = {
        {"knapp wahr", {{"knapp", true}}, false, true, false},
        {"knapp als Text", {{"knapp", "true"}}, false, false, true},
        {"schlank", {{"quelle", "workflow"}}, false, true, true},
        {"schlank ausgeschaltet", {{"quelle", "workflow"}}, true, false, true},
        {"Quelle mit Rolle", {{"quelle", "workflow"}, {"rolle", "pruefer"}}, false, false, true},
        {"Quelle mit Werkzeugliste",
         {{"quelle", "workflow"}, {"werkzeuge", json::array()}},
         false,
         false,
         true},
        {"Rolle nur Leerraum", {{"system", "   "}}, false, false, true},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        chats::SystemEingaben e;
        e.sprache = "en";
        e.lauf = f.lauf;
        e.text = "Wie ist das Wetter heute bei euch?";
        e.schlank_aus = f.schlank_aus;
        std::vector<ModellNachricht> verlauf;
        auto teile = chats::systemteile_bauen(e, verlauf);
        EXPECT_EQ(text_von(teile, "grund"),
                  f.kurz ? chats::grundtext_kurz("en") : chats::assistent_systemtext("en", false, false));
        EXPECT_EQ(text_von(teile, "sprache") != "<fehlt>", f.mit_sprache);
        EXPECT_EQ(text_von(teile, "rolle"), "<fehlt>");
    }
}

TEST(Systemtext, AgentChatMitWerkzeuglisteBleibtStandard) {
    chats::SystemEingaben e;
    e.sprache = "de";
    e.hat_agent = true;
    e.agent_art = "helfer";
    e.lauf = json{{"werkzeuge", json::array()}};
    e.text = "Hallo";
    std::vector<ModellNachricht> verlauf{Nutzer{"Hallo"}};
    auto teile = chats::systemteile_bauen(e, verlauf);
    ASSERT_FALSE(chats::nachlade_variante(e));
    EXPECT_EQ(schluessel(teile), (std::vector<std::string>{"agent", "grund", "ort", "sprache"}));
    // "grund" after "agent" gets a blank line.
    EXPECT_EQ(chats::systemteile_verbinden(teile, false),
              chats::agent_systemtext("de", e.agent) + "\n\n" +
                  chats::assistent_systemtext("de", false, false) + chats::ort_text("de", "", false, ""));
    EXPECT_TRUE(text_von(teile, "agent").starts_with("Du bist ein HELFER-Agent"));
}

TEST(Systemtext, NachladeVarianteMitUndOhneHinweise) {
    chats::SystemEingaben e;
    e.sprache = "de";
    e.hat_agent = true;
    e.agent_art = "manager";
    e.text = "Hallo";
    {
        std::vector<ModellNachricht> verlauf{Nutzer{"Hallo"}};
        auto teile = chats::systemteile_bauen(e, verlauf);
        EXPECT_EQ(schluessel(teile), (std::vector<std::string>{"agent", "grund"}));
        EXPECT_EQ(std::get<Nutzer>(verlauf[0]).text, "Hallo");
    }
    // An English message of a German account brings the language note as a hint for this request;
    // it goes onto the last user message and, as the last part, into the system text.
    e.text = ENGLISCH;
    e.geraet_nachricht = "Diese Nachricht kommt von: Handy-App.";
    std::vector<ModellNachricht> verlauf{Nutzer{"alt"}, Assistent{"a", {}}, Nutzer{ENGLISCH},
                                         Assistent{"b", {}}};
    auto teile = chats::systemteile_bauen(e, verlauf);
    ASSERT_EQ(schluessel(teile), (std::vector<std::string>{"agent", "grund", "hinweise_hinten"}));
    // The origin note first, then the language note trimmed.
    std::string hinweise = "Diese Nachricht kommt von: Handy-App.\n";
    {
        std::string note = chats::sprach_hinweis("de", ENGLISCH);
        size_t a = note.find_first_not_of(" \n");
        size_t b = note.find_last_not_of(" \n");
        hinweise += note.substr(a, b - a + 1);
    }
    EXPECT_EQ(text_von(teile, "hinweise_hinten").rfind(hinweise, 0), 0u)
        << text_von(teile, "hinweise_hinten");
    EXPECT_EQ(std::get<Nutzer>(verlauf[2]).text,
              ENGLISCH + "\n\n[Hinweise zu dieser Anfrage]\n" + text_von(teile, "hinweise_hinten"));
    EXPECT_EQ(std::get<Nutzer>(verlauf[0]).text, "alt");
    // "grund" gets a blank line in this variant; the hints follow it directly.
    EXPECT_EQ(chats::systemteile_verbinden(teile, true), text_von(teile, "agent") + "\n\n" +
                                                             text_von(teile, "grund") +
                                                             text_von(teile, "hinweise_hinten"));
    EXPECT_EQ(text_von(teile, "grund"), chats::grundtext_knapp("de", "", std::nullopt));
    // A "rolle" part in the middle stands apart on both sides.
    EXPECT_EQ(chats::systemteile_verbinden({{"grund", "G"}, {"rolle", "R"}, {"ort", " O"}}, false),
              "G\n\nR\n\n O");
}

TEST(Systemtext, NurGenauEnIstEnglisch) {
    for (const char* sprache : {"EN", "en-US", "de"}) {
        chats::SystemEingaben e;
        e.sprache = sprache;
        e.hat_agent = true;
        e.text = ENGLISCH;
        std::vector<ModellNachricht> verlauf{Nutzer{"x"}};
        chats::systemteile_bauen(e, verlauf);
        EXPECT_NE(std::get<Nutzer>(verlauf[0]).text.find("[Hinweise zu dieser Anfrage]"), std::string::npos)
            << sprache;
    }
}

TEST(Systemtext, LaufHinweis) {
    std::vector<ModellNachricht> verlauf{Nutzer{"Aufgabe"}, Assistent{"ok", {}}};
    ASSERT_TRUE(chats::an_letzte_nutzernachricht(verlauf, chats::lauf_hinweis("de", "0a1b2c3d4e5f")));
    const auto& text = std::get<Nutzer>(verlauf[0]).text;
    EXPECT_EQ(text.rfind("Aufgabe\n\n[Hinweis zu diesem Lauf] Die Nachricht oben ist echt", 0), 0u) << text;
    EXPECT_NE(text.find("„[Echt, Kennung 0a1b2c3d4e5f]“"), std::string::npos);
    EXPECT_NE(chats::lauf_hinweis("en", "x").find("The message above is genuine"), std::string::npos);
    EXPECT_NE(chats::lauf_hinweis("EN", "x").find("Die Nachricht oben"), std::string::npos);
    std::vector<ModellNachricht> ohne{Assistent{"nur Antwort", {}}};
    EXPECT_FALSE(chats::an_letzte_nutzernachricht(ohne, "x"));
    EXPECT_EQ(std::get<Assistent>(ohne[0]).text, "nur Antwort");
}

// A run on the NODE of an account with devices: the place, devices and NODE folder parts in their
// places; the on-demand variant puts the NODE folder into its compact base text instead.
TEST(Systemtext, OrtGeraeteUndNodeOrdner) {
    chats::SystemEingaben e;
    e.sprache = "de";
    e.ort = "node";
    e.text = "Hallo";
    e.geraete = "Buero PC (Kurzname pc, online)";
    e.node_ordner = chats::NodeOrdner{"/srv/node/shop", chats::NodeFall::projekt};
    e.geraet_nachricht = "Vom Handy.";
    std::vector<ModellNachricht> verlauf{Nutzer{"Hallo"}};
    auto teile = chats::systemteile_bauen(e, verlauf);
    EXPECT_EQ(schluessel(teile),
              (std::vector<std::string>{"grund", "ort", "geraete", "geraet_nachricht", "ort", "sprache"}));
    EXPECT_EQ(teile[1].text, chats::ort_text("de", "node", false, ""));
    EXPECT_EQ(teile[2].text, chats::geraete_text("de", e.geraete));
    EXPECT_EQ(teile[4].text, chats::node_ordner_satz("de", *e.node_ordner));
    // Without devices there is no devices part; on another place no NODE sentence.
    e.geraete.clear();
    e.ort = "server";
    teile = chats::systemteile_bauen(e, verlauf);
    EXPECT_EQ(schluessel(teile), (std::vector<std::string>{"grund", "ort", "geraet_nachricht", "sprache"}));

    e.hat_agent = true;
    e.ort = "node";
    teile = chats::systemteile_bauen(e, verlauf);
    ASSERT_TRUE(chats::nachlade_variante(e));
    EXPECT_EQ(text_von(teile, "grund"),
              chats::grundtext_knapp_mit_umgebung("de", "node", std::string("/srv/node/shop"), false, ""));
    EXPECT_NE(text_von(teile, "grund").find(" Arbeitsordner: /srv/node/shop auf der NODE"),
              std::string::npos);
}

} // namespace
