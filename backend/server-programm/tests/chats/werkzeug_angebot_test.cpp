// The tools of a chat: the grouped listing route, the labels and short descriptions, the filters of
// the send and the offer of one message.
#include "chats/werkzeug_angebot.hpp"
#include "fake_anbieter.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"
#include "werkzeuge/werkzeuge.hpp"

#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

std::vector<std::string> namen_von(const std::vector<chats::WerkzeugDefinition>& d) {
    std::vector<std::string> aus;
    for (const auto& w : d)
        aus.push_back(w.name);
    return aus;
}

chats::WerkzeugDefinition def(const std::string& name) {
    chats::WerkzeugDefinition d;
    d.name = name;
    return d;
}

bool hat(const std::vector<std::string>& liste, const std::string& name) {
    return std::find(liste.begin(), liste.end(), name) != liste.end();
}

} // namespace

TEST(ChatsWerkzeugGruppen, GruppeBezeichnungUndZugehoerigkeit) {
    struct Fall {
        const char* gruppe;
        const char* sprache;
        const char* erwartet;
    };
    for (const auto& f : std::vector<Fall>{{"pc", "de", "PC & Heimnetz"},
                                           {"pc", "", "PC & Heimnetz"},
                                           {"pc", "EN", "PC & Heimnetz"},
                                           {"pc", "en", "PC & Home network"},
                                           {"sonst", "en", "Other"},
                                           {"unbekannt", "de", "unbekannt"},
                                           {"", "de", ""}})
        EXPECT_EQ(chats::gruppe_bezeichnung(f.gruppe, f.sprache), f.erwartet) << f.gruppe << " " << f.sprache;

    // An English label resolves to its catalogue name; a tool without a row is "sonst" only.
    EXPECT_TRUE(chats::werkzeug_gruppe_passt("dateien", "read_file"));
    EXPECT_TRUE(chats::werkzeug_gruppe_passt("dateien", "datei_lesen"));
    EXPECT_FALSE(chats::werkzeug_gruppe_passt("suchen", "read_file"));
    EXPECT_TRUE(chats::werkzeug_gruppe_passt("sonst", "mcp_kalender"));
    for (const auto& g : {"dateien", "suchen", "office", "bilder", "ablauf", "pc", "manager", "team"})
        EXPECT_FALSE(chats::werkzeug_gruppe_passt(g, "mcp_kalender")) << g;
}

TEST(ChatsWerkzeugGruppen, KurzbeschreibungAusTabelleOderKatalogtext) {
    EXPECT_EQ(chats::werkzeug_kurzbeschreibung("lesen", "egal", "en"), "Reads the content of a file.");
    EXPECT_EQ(chats::werkzeug_kurzbeschreibung("heimnetz", "egal", "de"), "Prüft Geräte im Heimnetz.");
    EXPECT_EQ(chats::werkzeug_kurzbeschreibung("x", "Liest Dateien (schnell). Mehr Text", "de"),
              "Liest Dateien");
    EXPECT_EQ(chats::werkzeug_kurzbeschreibung("x", "  Zählt Wörter. Danach", "en"), "Zählt Wörter");
    EXPECT_EQ(chats::werkzeug_kurzbeschreibung("x", "(vorn) Rest.", "de"), "");
    std::string lang;
    for (int i = 0; i < 100; ++i)
        lang += "äb";
    EXPECT_EQ(chats::werkzeug_kurzbeschreibung("x", lang, "de"), lang.substr(0, 45 * 3));

    // Every row of the label table has its own short description, a sentence ending with a full stop.
    for (const auto& e : werkzeuge::katalog_bauen()) {
        auto de = chats::werkzeug_kurzbeschreibung(e.name, "OHNE", "de");
        auto en = chats::werkzeug_kurzbeschreibung(e.name, "OHNE", "en");
        if (chats::werkzeug_gruppe_passt("sonst", e.name))
            continue;
        EXPECT_TRUE(de.ends_with(".") && en.ends_with(".") && de != en) << e.name;
    }
}

TEST(ChatsWerkzeugGruppen, JsonBauer) {
    auto lesen = def("lesen");
    lesen.beschreibung = "Liest eine Textdatei.";
    EXPECT_EQ(
        chats::werkzeuge_als_json({lesen}, "en"),
        json::parse(R"([{"alt":"lesen","name":"read_file","beschreibung":"Reads the content of a file."}])"));
    auto g = chats::gruppen_als_json({{"dateien", {lesen}}, {"sonst", {def("mcp_x")}}}, "de");
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[0]["name"], "Dateien & Code");
    EXPECT_EQ(g[0]["werkzeuge"][0]["name"], "datei_lesen");
    EXPECT_EQ(g[1]["art"], "sonst");
    EXPECT_EQ(g[1]["werkzeuge"][0]["name"], "mcp_x");
}

TEST(ChatsWerkzeugFilter, Namenslisten) {
    const std::vector<std::string> alle{
        "lesen",           "ausrollen",         "abos_stand",     "stand_alle",
        "projekt_anlegen", "agent_beauftragen", "verlauf_suchen", "shell"};
    auto main = alle;
    chats::main_werkzeuge_entfernen(main, true);
    EXPECT_EQ(main, alle);
    auto anders = alle;
    chats::main_werkzeuge_entfernen(anders, false);
    EXPECT_EQ(anders, (std::vector<std::string>{"lesen", "projekt_anlegen", "shell"}));
    auto ohne = alle;
    chats::projekt_anlegen_entfernen(ohne);
    chats::ausrollen_entfernen(ohne);
    EXPECT_FALSE(hat(ohne, "projekt_anlegen") || hat(ohne, "ausrollen"));
    EXPECT_EQ(ohne.size(), alle.size() - 2);
    std::vector<std::string> fragen{"rueckfrage", "lesen", "rueckfrage"};
    chats::rueckfrage_entfernen(fragen, false);
    EXPECT_EQ(fragen.size(), 3u);
    chats::rueckfrage_entfernen(fragen, true);
    EXPECT_EQ(fragen, std::vector<std::string>{"lesen"});
}

TEST(ChatsWerkzeugFilter, Definitionslisten) {
    std::vector<chats::WerkzeugDefinition> d{def("lesen"), def("Shell"), def("shell"), def("ablauf"),
                                             def("schreiben")};
    auto schlank = d;
    chats::schlanke_werkzeuge(schlank);
    EXPECT_EQ(namen_von(schlank), (std::vector<std::string>{"shell", "ablauf", "schreiben"}));
    std::vector<chats::WerkzeugDefinition> keine{def("lesen"), def("grep")};
    chats::schlanke_werkzeuge(keine);
    EXPECT_TRUE(keine.empty());

    auto liste = d;
    chats::werkzeuge_nach_liste(liste, json::parse(R"(["lesen", "shell", 3])"));
    EXPECT_EQ(namen_von(liste), (std::vector<std::string>{"lesen", "shell"}));
    auto leer = d;
    chats::werkzeuge_nach_liste(leer, json::parse(R"([3, null])"));
    EXPECT_TRUE(leer.empty());

    std::vector<chats::WerkzeugDefinition> quelle{def("abos_stand"), def("abos_stand_neu"),
                                                  def("agenten_stand")};
    std::vector<chats::WerkzeugDefinition> ziel{def("lesen")};
    chats::stand_werkzeuge_weglassen(quelle, ziel);
    EXPECT_TRUE(quelle.empty());
    EXPECT_EQ(namen_von(ziel), (std::vector<std::string>{"lesen", "abos_stand_neu"}));
}

TEST(ChatsWerkzeugAngebot, StichwortePassen) {
    struct Fall {
        const char* text;
        const char* werkzeug;
        bool passt;
    };
    for (const auto& f : std::vector<Fall>{
             {"Schau dir den Besuch an", "websuche", true}, // "such" inside a word
             {"Wie geht es dir?", "websuche", false},
             {"nutze websuche bitte", "websuche", true}, // the tool's own name
             {"Zwei PCs im Büro", "pc_suchen", true},
             {"Mein APC-Gerät", "pc_liste", true},
             {"Wie geht es dir?", "pc_lesen", false},
             {"Klick auf Weiter", "browser_klicken", true},
             {"Wie geht es dir?", "browser_steuern", false},
             {"Wie geht es dir?", "browser", true},
             {"Mach eine Excel-Liste", "buero_xlsx_schreiben", true},
             {"Räum den Ordner auf und AUFRÄUMEN", "buero_aufraeumen_vorschau", true},
             {"Wie geht es dir?", "buero_lesen", false},
             {"Mal mir einen Hund", "bild_erzeugen", true},
             {"Mal sehen", "bild_erzeugen", false},
             {"Wie geht es dir?", "lesen", true},
         }) {
        auto gewaehlt = chats::werkzeuge_nach_stichworten({f.werkzeug}, f.text);
        EXPECT_EQ(!gewaehlt.empty(), f.passt) << f.text << " / " << f.werkzeug;
    }
}

TEST(ChatsWerkzeugAngebot, BildWunsch) {
    struct Fall {
        const char* text;
        bool bild;
    };
    for (const auto& f : std::vector<Fall>{{"Mal mir einen Hund", true},
                                           {"mal uns was", true},
                                           {"Mal sehen", false},
                                           {"Ein Hintergrundbild bitte", true},
                                           {"Logofarben?", true},
                                           {"Eine ILLUSTRATION", true},
                                           {"Urlaubsbilder sortieren", true},
                                           {"Ein Bildschirm", false},
                                           {"Das Gebilde", false},
                                           {"Abild", true}, // five bytes ending in "bild"
                                           {"xbil", false},
                                           {"", false},
                                           {"!!! ...", false}})
        EXPECT_EQ(chats::bild_wunsch(f.text), f.bild) << f.text;
}

TEST(ChatsWerkzeugAngebot, EngineWerkzeuge) {
    EXPECT_TRUE(chats::engine_werkzeug_passt("kalender", "egal"));
    EXPECT_TRUE(chats::engine_werkzeug_passt("engine_laden", "Lade das auf die GPU"));
    EXPECT_TRUE(chats::engine_werkzeug_passt("engine_laden", "ENGINE_LADEN jetzt"));
    EXPECT_FALSE(chats::engine_werkzeug_passt("engine_laden", "Mach eine Tabelle"));
}

TEST(ChatsWerkzeugAngebot, NachladeWerkzeugeUndBezeichnungen) {
    auto de = chats::nachlade_werkzeuge("de");
    auto en = chats::nachlade_werkzeuge("en");
    ASSERT_EQ(namen_von(de), (std::vector<std::string>{"werkzeug_suchen", "werkzeug_nutzen"}));
    EXPECT_EQ(de[0].beschreibung, "Zeigt weitere Werkzeuge mit Parametern. Optional `frage` filtert.");
    EXPECT_EQ(en[1].beschreibung, "Runs a tool from werkzeug_suchen: name + args.");
    EXPECT_TRUE(de[0].lesend);
    EXPECT_FALSE(de[1].lesend);
    EXPECT_EQ((*de[1].parameter)["required"], json::array({"name"}));
    EXPECT_EQ((*de[1].parameter)["properties"]["args"]["type"], "object");

    auto benannt = chats::werkzeuge_bezeichnen({def("lesen"), def("mcp_x"), def("team_beanspruchen")}, "en");
    EXPECT_EQ(namen_von(benannt), (std::vector<std::string>{"read_file", "mcp_x", "claim_part"}));
    EXPECT_EQ(chats::werkzeug_bezeichnung("lesen", "EN"), "datei_lesen");
}

// The offer rules of one message, each row one situation.
TEST(ChatsWerkzeugAngebot, Angebotsregeln) {
    const std::vector<std::string> kandidaten{"rueckfrage",      "lesen",   "websuche",     "pc_suchen",
                                              "shell",           "ablauf",  "abos_stand",   "stand_alle",
                                              "projekt_anlegen", "aendern", "bild_erzeugen"};
    struct Fall {
        const char* name;
        chats::AngebotEingaben e;
        std::vector<std::string> mit;
        std::vector<std::string> ohne;
    };
    auto basis = [&] {
        chats::AngebotEingaben e;
        e.kandidaten = kandidaten;
        e.sprache = "de";
        e.lauf = json::object();
        return e;
    };
    std::vector<Fall> faelle;
    {
        auto e = basis();
        e.text = "Hallo";
        faelle.push_back({"ohne Agent alles ausser Main",
                          e,
                          {"rueckfrage", "websuche", "pc_suchen", "bild_erzeugen"},
                          {"abos_stand", "stand_alle", "projekt_anlegen"}});
    }
    {
        auto e = basis();
        e.hat_agent = true;
        e.agent_art = "manager";
        e.ist_main = true;
        e.text = "Hallo";
        faelle.push_back({"Main behaelt seine Werkzeuge",
                          e,
                          {"abos_stand", "stand_alle", "projekt_anlegen", "lesen"},
                          {"rueckfrage", "websuche", "pc_suchen", "bild_erzeugen", "agent_schreiben"}});
    }
    {
        auto e = basis();
        e.hat_agent = true;
        e.agent_art = "helfer";
        e.text = "Recherchiere online und mal mir ein Bild";
        faelle.push_back({"Helfer mit Stichworten",
                          e,
                          {"websuche", "bild_erzeugen", "agent_schreiben"},
                          {"pc_suchen", "rueckfrage", "abos_stand"}});
    }
    {
        auto e = basis();
        e.lauf = {{"rolle", "Prüfer"}};
        e.text = "Hallo";
        faelle.push_back({"Rolle ohne Agent filtert", e, {"lesen", "shell"}, {"rueckfrage", "websuche"}});
    }
    {
        auto e = basis();
        e.lauf = {{"werkzeuge", {"lesen", 3}}};
        e.text = "Hallo";
        faelle.push_back({"Liste der Einstellungen", e, {"lesen"}, {"shell", "websuche"}});
    }
    for (const auto& f : faelle) {
        auto namen = namen_von(chats::werkzeug_angebot(f.e).geladen);
        for (const auto& n : f.mit)
            EXPECT_TRUE(hat(namen, n)) << f.name << ": " << n;
        for (const auto& n : f.ohne)
            EXPECT_FALSE(hat(namen, n)) << f.name << ": " << n;
    }

    // Lean: the five names that were offered plus the two on-demand tools; the rest stays loadable.
    auto e = basis();
    e.lauf = {{"quelle", "vscode"}};
    e.schlank = true;
    e.text = "Hallo";
    auto schlank = chats::werkzeug_angebot(e);
    EXPECT_EQ(namen_von(schlank.geladen),
              (std::vector<std::string>{"aendern", "ablauf", "shell", "werkzeug_suchen", "werkzeug_nutzen"}));
    EXPECT_TRUE(hat(namen_von(schlank.nachladbar), "lesen"));

    // On demand: "lesen", the two meta tools, the manager's two tools; the full set is loadable.
    auto n = basis();
    n.hat_agent = true;
    n.agent_art = "manager";
    n.nachlade_variante = true;
    n.kandidaten.push_back("helfer_beauftragen");
    n.kandidaten.push_back("plan_erweitern");
    auto nach = chats::werkzeug_angebot(n);
    EXPECT_EQ(namen_von(nach.geladen),
              (std::vector<std::string>{"lesen", "werkzeug_suchen", "werkzeug_nutzen", "helfer_beauftragen",
                                        "plan_erweitern"}));
    EXPECT_TRUE(hat(namen_von(nach.nachladbar), "websuche"));
    EXPECT_FALSE(hat(namen_von(nach.nachladbar), "rueckfrage"));
}

class ChatsWerkzeugListe : public test::LokalChatTest {};

TEST_F(ChatsWerkzeugListe, GruppiertInSpracheUndNurEigeneChats) {
    auto a = test::anfrage(port, "GET", "/api/v1/chats/c/werkzeuge", {.token = token});
    ASSERT_EQ(a.status, 200) << a.koerper;
    auto gruppen = json::parse(a.koerper)["gruppen"];
    std::vector<std::string> arten;
    std::set<std::string> alle;
    for (const auto& g : gruppen) {
        arten.push_back(g["art"]);
        EXPECT_FALSE(g["werkzeuge"].empty());
        for (const auto& w : g["werkzeuge"])
            alle.insert(w["alt"].get<std::string>());
    }
    // The fixed selection (automatic mode on the node, no manager) has no manager or team tools.
    EXPECT_EQ(arten, (std::vector<std::string>{"dateien", "suchen", "office", "bilder", "ablauf", "pc"}));
    EXPECT_TRUE(alle.count("browser") && alle.count("lesen") && alle.count("pc_suchen"));
    for (const auto& einzeln :
         {"browser_steuern", "browser_foto", "browser_oeffnen", "team_stand", "lauf_stoppen"})
        EXPECT_FALSE(alle.count(einzeln)) << einzeln;
    EXPECT_EQ(gruppen[0]["name"], "Dateien & Code");

    sql("UPDATE konten SET sprache='en' WHERE id='a'");
    auto en = json::parse(test::anfrage(port, "GET", "/api/v1/chats/c/werkzeuge", {.token = token}).koerper);
    EXPECT_EQ(en["gruppen"][0]["name"], "Files & Code");
    bool gefunden = false;
    for (const auto& w : en["gruppen"][0]["werkzeuge"])
        if (w["alt"] == "lesen") {
            gefunden = true;
            EXPECT_EQ(
                w,
                json::parse(
                    R"({"alt":"lesen","name":"read_file","beschreibung":"Reads the content of a file."})"));
        }
    EXPECT_TRUE(gefunden);
    // "EN" is not "en": German.
    EXPECT_EQ(chats::werkzeug_gruppen_liste("EN")["gruppen"][0]["name"], "Dateien & Code");

    test::konto_anlegen(db_pfad, {.id = "b"});
    test::chat_anlegen(db_pfad, {.id = "fremd", .konto = "b"});
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/chats/fremd/werkzeuge", {.token = token}).status, 404);
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/chats/c/werkzeuge", {}).status, 401);
}
