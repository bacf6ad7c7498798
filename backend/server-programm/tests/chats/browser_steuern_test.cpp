// The browser tool in the user's own browser on the real server over loopback: the tool step sends
// its commands over the extension's real WebSocket link, a fake extension answers them, and the
// tool's text is what the model gets back.
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "agent/agent.hpp"
#include "browser/browser.hpp"
#include "bruecke/bruecke.hpp"
#include "ereignisse/ereignisse.hpp"
#include "erweiterung_server.hpp"
#include "fake_anbieter.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kopf = std::vector<std::pair<std::string, std::string>>;

using test::ID_HERKUNFT;

using test::FakeErweiterung;
using test::gut;

const json SEITE = {{"titel", "Start"},
                    {"url", "https://a.test/"},
                    {"text", "  Hallo Welt \n"},
                    {"elemente",
                     {{{"nr", 1}, {"art", "Feld"}, {"text", "Name"}, {"name", "n"}, {"wert", "Eva"}},
                      {{"nr", 2},
                       {"art", "Link"},
                       {"text", "Mehr"},
                       {"name", ""},
                       {"wert", nullptr},
                       {"href", "https://a.test/m"}}}}};
const std::string SEITE_TEXT =
    "Seite: Start (https://a.test/)\n\nHallo Welt\n\nElemente (Nummer für browser_klicken / "
    "browser_tippen):\n[1] Feld „Name“ name=n = \"Eva\"\n[2] Link „Mehr“ -> https://a.test/m";
const std::string NICHT_VERBUNDEN =
    "Die Browser-Erweiterung „Zelta PC-Zugriff“ ist nicht verbunden. Der Nutzer wird "
    "gefragt, sie zu installieren; danach noch einmal versuchen.";

class BrowserSteuern : public test::ErweiterungsServer {
  protected:
    std::string token, token2;

    void SetUp() override {
        ErweiterungsServer::SetUp();
        token = koppeln(sitzung);
        token2 = koppeln(sitzung2);
    }
    std::unique_ptr<FakeErweiterung>
    erweiterung(const std::string& geraet, std::map<std::string, json> antworten, const std::string& t = {}) {
        auto e = std::make_unique<FakeErweiterung>(
            lauscher.port(), "/api/v1/pc-erweiterung/ws?token=" + (t.empty() ? token : t), geraet,
            std::move(antworten));
        return e;
    }
};

TEST_F(BrowserSteuern, AktionenIhreBefehleUndTexte) {
    struct Fall {
        json args;
        std::map<std::string, json> antworten;
        std::vector<json> befehle; // what the extension receives
        std::string text;
        bool fehler = false;
    };
    const json tabs = {{"arbeitstab", 7},
                       {"tabs",
                        {{{"tab", 7}, {"aktiv", true}, {"titel", "Start"}, {"url", "about:blank"}},
                         {{"tab", 9}, {"titel", "Mail"}}}}};
    const std::string url = "https://93.184.216.34/seite";
    const std::vector<Fall> faelle = {
        {{{"aktion", "tabs"}, {"tab", 3}},
         {{"tabs", gut(tabs)}},
         {{{"befehl", "tabs"}}},
         "Verbundene Geräte: Laptop (gewählt: Laptop)\nOffene Tabs (Nummer für tab):\n[7] aktiv arbeit Start "
         "– "
         "about:blank\n[9] Mail – "},
        {{{"aktion", "lesen"}, {"tab", "3"}},
         {{"lesen", gut(SEITE)}},
         {{{"befehl", "lesen"}, {"tab", "3"}}},
         SEITE_TEXT},
        {{{"aktion", "oeffnen"}, {"url", url}, {"lesen", false}, {"neu", "true"}},
         {{"oeffnen", gut({{"tab", 12}})}},
         {{{"befehl", "oeffnen"}, {"url", url}, {"tab", nullptr}, {"neu", false}}},
         "Tab 12 geöffnet: " + url},
        // Without a tab in the answer the reading goes to no particular tab.
        {{{"aktion", "oeffnen"}, {"url", url}, {"neu", true}, {"lesen", "nein"}},
         {{"oeffnen", gut({{"geladen", true}})}, {"lesen", gut(SEITE)}},
         {{{"befehl", "oeffnen"}, {"url", url}, {"tab", nullptr}, {"neu", true}},
          {{"befehl", "lesen"}, {"tab", nullptr}}},
         "Tab null geöffnet.\n" + SEITE_TEXT},
        {{{"aktion", "klicken"}, {"ziel", "Mehr"}},
         {{"klicken", gut({{"geklickt", "Mehr"}, {"url", "https://a.test/m"}, {"tab", 4}})},
          {"lesen", gut(SEITE)}},
         {{{"befehl", "klicken"}, {"tab", nullptr}, {"ziel", "Mehr"}}, {{"befehl", "lesen"}, {"tab", 4}}},
         "Geklickt „Mehr“. Jetzt: https://a.test/m\n\n" + SEITE_TEXT},
        {{{"aktion", "klicken"}, {"ziel", "2"}, {"lesen", false}},
         {{"klicken", gut({{"geklickt", "Mehr"}})}},
         {{{"befehl", "klicken"}, {"tab", nullptr}, {"ziel", "2"}}},
         "Geklickt „Mehr“"},
        {{{"aktion", "tippen"}, {"ziel", "Name"}, {"text", "Eva"}, {"enter", true}, {"tab", 5}},
         {{"tippen", gut({{"feld", "n"}, {"wert", "Eva"}})}},
         {{{"befehl", "tippen"}, {"tab", 5}, {"ziel", "Name"}, {"text", "Eva"}, {"enter", true}}},
         "Getippt in n: „Eva“"},
        {{{"aktion", "tippen"}, {"enter", 1}},
         {{"tippen", gut(5)}},
         {{{"befehl", "tippen"}, {"tab", nullptr}, {"ziel", ""}, {"text", ""}, {"enter", false}}},
         "Getippt in Feld: „“"},
        {{{"aktion", "schliessen"}},
         {{"schliessen", gut({{"geschlossen", 9}})}},
         {{{"befehl", "schliessen"}, {"tab", nullptr}}},
         "Tab 9 geschlossen."},
        {{{"aktion", "tab_waehlen"}, {"tab", 9}},
         {{"tab_waehlen", gut({{"tab", 9}, {"titel", "Mail"}})}},
         {{{"befehl", "tab_waehlen"}, {"tab", 9}}},
         "Arbeits-Tab ist jetzt 9 („Mail“)."},
        // The extension's own failures, and answers that are no success.
        {{{"aktion", "tippen"}, {"ziel", "pw"}},
         {{"tippen", {{"ok", false}, {"fehler", "Passwort-Feld: Passwörter tippt der Nutzer selbst."}}}},
         {{{"befehl", "tippen"}, {"tab", nullptr}, {"ziel", "pw"}, {"text", ""}, {"enter", false}}},
         "Passwort-Feld: Passwörter tippt der Nutzer selbst.",
         true},
        {{{"aktion", "schliessen"}},
         {{"schliessen", {{"ok", "true"}, {"ergebnis", {{"geschlossen", 1}}}}}},
         {{{"befehl", "schliessen"}, {"tab", nullptr}}},
         "Fehler in der Browser-Erweiterung",
         true},
        // A failing read after a click is the call's outcome.
        {{{"aktion", "klicken"}, {"ziel", "x"}},
         {{"klicken", gut({{"geklickt", "x"}, {"tab", 2}})},
          {"lesen", {{"ok", false}, {"fehler", "Kein Tab offen."}}}},
         {{{"befehl", "klicken"}, {"tab", nullptr}, {"ziel", "x"}}, {{"befehl", "lesen"}, {"tab", 2}}},
         "Kein Tab offen.",
         true},
        // Refused before anything is sent.
        {{{"aktion", "Tabs"}},
         {},
         {},
         "Aktion „Tabs“ gibt es nicht (tabs, oeffnen, lesen, klicken, tippen, foto, schliessen, "
         "tab_waehlen).",
         true},
    };
    for (const auto& f : faelle) {
        auto e = erweiterung("Laptop", f.antworten);
        auto r = werkzeug("k", f.args);
        EXPECT_EQ(r.text, f.text) << f.args.dump();
        EXPECT_EQ(r.fehler, f.fehler) << f.args.dump();
        EXPECT_EQ(e->befehle(), f.befehle) << f.args.dump();
    }

    // An address in the own network is refused by the address check; nothing reaches the browser.
    auto e = erweiterung("Laptop", {{"oeffnen", gut({{"tab", 1}})}});
    auto r = werkzeug("k", {{"aktion", "oeffnen"}, {"url", "http://127.0.0.1:8080/"}});
    EXPECT_TRUE(r.fehler);
    EXPECT_NE(r.text, NICHT_VERBUNDEN);
    EXPECT_TRUE(werkzeug("k", {{"aktion", "oeffnen"}}).fehler);
    EXPECT_TRUE(e->befehle().empty());
}

TEST_F(BrowserSteuern, FotoLandetImArbeitsordner) {
    struct Fall {
        json args;
        json bild;
        std::string text_anfang; // then the file name, when it is generated
        std::optional<std::string> datei;
    };
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "bild";
    const std::vector<Fall> faelle = {
        {{{"aktion", "foto"}, {"datei", "  "}},
         geheim::base64(png),
         "Bildschirmfoto des Tabs 3 („Start“) gespeichert: bilder/browser-",
         std::nullopt},
        {{{"aktion", "foto"}, {"datei", "shots/a.png"}},
         geheim::base64(png),
         "Bildschirmfoto des Tabs 3 („Start“) gespeichert: shots/a.png (12 Bytes). Mit lesen ansehen.",
         "shots/a.png"},
    };
    for (const auto& f : faelle) {
        auto e = erweiterung("Laptop", {{"foto", gut({{"tab", 3}, {"titel", "Start"}, {"bild", f.bild}})}});
        auto r = werkzeug("k", f.args);
        ASSERT_FALSE(r.fehler) << r.text;
        ASSERT_TRUE(r.text.starts_with(f.text_anfang)) << r.text;
        std::string datei = f.datei.value_or("");
        if (!f.datei) {
            // "bilder/browser-" and eight lowercase hex digits.
            datei = r.text.substr(r.text.find("bilder/"), 27);
            EXPECT_TRUE(RE2::FullMatch(datei, "bilder/browser-[0-9a-f]{8}\\.png")) << datei;
            EXPECT_TRUE(r.text.ends_with(".png (12 Bytes). Mit lesen ansehen.")) << r.text;
        }
        EXPECT_EQ(test::datei_lesen(arbeit("k") / datei), png);
        EXPECT_EQ(e->befehle(), (std::vector<json>{{{"befehl", "foto"}, {"tab", nullptr}}}));
    }

    // A broken picture and a name outside the work folder write nothing.
    const auto vorher = std::distance(fs::recursive_directory_iterator(arbeit("k")), {});
    {
        auto e = erweiterung("Laptop", {{"foto", gut({{"tab", 3}, {"bild", "kein base64!"}})}});
        auto r = werkzeug("k", {{"aktion", "foto"}});
        EXPECT_EQ(r.text, "Kein gültiges Bild von der Erweiterung.");
        EXPECT_TRUE(r.fehler);
    }
    {
        auto e = erweiterung("Laptop", {{"foto", gut({{"tab", 3}, {"bild", geheim::base64(png)}})}});
        auto r = werkzeug("k", {{"aktion", "foto"}, {"datei", "../raus.png"}});
        EXPECT_TRUE(r.fehler) << r.text;
        EXPECT_FALSE(fs::exists(arbeit("k").parent_path() / "raus.png"));
    }
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(arbeit("k")), {}), vorher);
}

TEST_F(BrowserSteuern, SchrittlisteMitGeraetenUndFehlschlag) {
    auto laptop =
        erweiterung("Laptop", {{"klicken", {{"ok", false}, {"fehler", "Element nicht gefunden: x"}}},
                               {"schliessen", gut({{"geschlossen", 1}})}});
    auto buero = erweiterung(
        "Büro-PC",
        {{"oeffnen", gut({{"tab", 5}})}, {"lesen", gut(SEITE)}, {"schliessen", gut({{"geschlossen", 5}})}});
    const std::string url = "https://93.184.216.34/";
    // The call names the office PC by a whole word of its name; the second step names the laptop.
    auto r = werkzeug("k", {{"geraet", "büro"},
                            {"schritte",
                             {{{"aktion", "oeffnen"}, {"url", url}},
                              {{"aktion", "klicken"}, {"ziel", "x"}, {"geraet", "LAPTOP"}},
                              {{"aktion", "schliessen"}}}}});
    EXPECT_TRUE(r.fehler);
    EXPECT_EQ(r.text, "1. oeffnen: Tab 5 geöffnet: " + url +
                          "\n2. klicken: FEHLER Element nicht gefunden: x – abgebrochen");
    // The middle step did not read the page, and the third step never ran.
    EXPECT_EQ(buero->befehle(),
              (std::vector<json>{{{"befehl", "oeffnen"}, {"url", url}, {"tab", nullptr}, {"neu", false}}}));
    EXPECT_EQ(laptop->befehle(),
              (std::vector<json>{{{"befehl", "klicken"}, {"tab", nullptr}, {"ziel", "x"}}}));

    // All steps well: the last one reads the page and shows all of it.
    r = werkzeug("k", {{"geraet", "Büro-PC"},
                       {"schritte", {{{"aktion", "schliessen"}}, {{"aktion", "oeffnen"}, {"url", url}}}}});
    EXPECT_FALSE(r.fehler);
    EXPECT_EQ(r.text, "1. schliessen: Tab 5 geschlossen.\n2. oeffnen: Tab 5 geöffnet.\n" + SEITE_TEXT);

    // A device name no link has, and one that fits neither exactly nor as a whole word: it is
    // looked for among the account's desktop apps, of which there is none.
    for (const std::string name : {"Tablet", "Bür"}) {
        r = werkzeug("k", {{"aktion", "tabs"}, {"geraet", name}});
        EXPECT_EQ(r.text, name + " ist nicht verbunden.");
    }
    EXPECT_EQ(laptop->befehle().size(), 1u);
    // Without a name the newest link is used.
    EXPECT_EQ(buero->befehle().size(), 4u);
}

TEST_F(BrowserSteuern, NurDieEigeneErweiterungUndNichtVerbunden) {
    auto fremd = erweiterung("Laptop", {{"tabs", gut({{"tabs", json::array()}})}});
    // The other account has no link of its own: the gate of the tool step stops it, and the
    // command itself finds neither a link nor a desktop app; the first account's extension hears
    // nothing.
    auto r = werkzeug("k2", {{"aktion", "tabs"}});
    EXPECT_TRUE(r.fehler);
    EXPECT_NE(r.text.find("nicht verbunden"), std::string::npos) << r.text;
    auto direkt =
        browser_ext::befehl_ausfuehren(zustand.uhr(), {{"befehl", "tabs"}}, "k2", std::nullopt, std::nullopt);
    ASSERT_EQ(direkt.index(), 1u);
    EXPECT_EQ(std::get<1>(direkt), bruecke::APP_NICHT_VERBUNDEN);
    EXPECT_TRUE(fremd->befehle().empty());

    // Once the other account pairs its own extension, its command goes there only.
    auto eigen = erweiterung("Laptop", {{"tabs", gut({{"tabs", json::array()}})}}, token2);
    r = werkzeug("k2", {{"aktion", "tabs"}});
    EXPECT_EQ(r.text, "Verbundene Geräte: Laptop (gewählt: Laptop)\nOffene Tabs (Nummer für tab):");
    EXPECT_EQ(eigen->befehle().size(), 1u);
    EXPECT_TRUE(fremd->befehle().empty());
}

TEST_F(BrowserSteuern, ZeitlimitAufDerUhrUndAbbruchDesLinks) {
    auto uhr = std::make_shared<lib::Handuhr>(1'000'000);
    zustand.uhr_zeiger = uhr;
    auto e = erweiterung("Laptop", {});
    auto r = std::async(std::launch::async, [&] { return werkzeug("k", {{"aktion", "lesen"}}); });
    ASSERT_TRUE(e->warten_auf(1));
    uhr->vorstellen(39'999ms);
    EXPECT_EQ(r.wait_for(200ms), std::future_status::timeout);
    uhr->vorstellen(1ms);
    ASSERT_EQ(r.wait_for(5s), std::future_status::ready);
    auto ergebnis = r.get();
    EXPECT_EQ(ergebnis.text, "Die Browser-Erweiterung antwortet nicht (40 s).");
    EXPECT_TRUE(ergebnis.fehler);

    // The link ends while a command waits: the wait ends at once, without the clock moving.
    r = std::async(std::launch::async, [&] { return werkzeug("k", {{"aktion", "tabs"}}); });
    ASSERT_TRUE(e->warten_auf(2));
    e.reset();
    ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(r.get().text, "Verbindung zur Browser-Erweiterung abgebrochen.");
}

// A real model turn on the desktop app's own server: the extension pairs and links app-locally,
// the model asks for the tab list, and the extension's answer comes back to the model.
class BrowserSteuernImChat : public test::LokalChatTest {};

TEST_F(BrowserSteuernImChat, ModellBekommtDieTabsDerErweiterung) {
    auto k = test::anfrage(
        port, "POST", "/api/v1/erweiterung/koppeln",
        {.koerper = "{}", .kopf = {{"Host", "127.0.0.1:" + std::to_string(port)}, {"Origin", ID_HERKUNFT}}});
    ASSERT_EQ(k.status, 200) << k.koerper;
    const std::string t = json::parse(k.koerper)["token"];
    FakeErweiterung e(
        port, "/api/v1/erweiterung/ws?token=" + t, "Heim-PC",
        {{"tabs", gut({{"arbeitstab", 4},
                       {"tabs", {{{"tab", 4}, {"titel", "Post"}, {"url", "https://p.test/"}}}}})}});
    fake.antworten({test::aufrufe_strom({{"browser_steuern", {{"aktion", "tabs"}}}}),
                    test::text_strom("Ein Tab ist offen.", 20, 4)});
    auto s = test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                           {.token = token, .koerper = json{{"text", "Welche Tabs sind offen?"}}.dump()});
    ASSERT_EQ(s.status, 200) << s.koerper;
    ASSERT_TRUE(test::warten_bis([&] {
        return wert("SELECT zustand FROM nachrichten WHERE chat_id='c' AND rolle='ki' ORDER BY ts DESC LIMIT "
                    "1") == "fertig";
    }));
    const std::string text =
        "Verbundene Geräte: Heim-PC (gewählt: Heim-PC)\nOffene Tabs (Nummer für tab):\n[4] "
        "arbeit Post – https://p.test/";
    EXPECT_EQ(wert("SELECT zustand || '|' || ergebnis FROM werkzeug_aufrufe WHERE name='browser_steuern'"),
              "fertig|" + text);
    EXPECT_EQ(e.befehle(), (std::vector<json>{{{"befehl", "tabs"}}}));
    const auto runden = fake.anfragen();
    ASSERT_EQ(runden.size(), 2u);
    EXPECT_NE(runden[1].koerper.find(json(text).dump().substr(1, 60)), std::string::npos);
}

} // namespace
