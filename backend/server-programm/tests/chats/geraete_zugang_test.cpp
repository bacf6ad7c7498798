// The tool step reaching the user's devices as a chat's answer run sets it up: the PC file tools
// and the browser extension gate, through the real step, over a real device link on loopback with
// a fake desktop app.
#include "agent/agent.hpp"
#include "browser/browser.hpp"
#include "bruecke/bruecke.hpp"
#include "chats/antwort.hpp"
#include "ereignisse/ereignisse.hpp"
#include "fake_anbieter.hpp"
#include "fake_app.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <map>
#include <thread>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string ADRESSE = "zelta.test/app";

class GeraeteSchritt : public ::testing::Test {
  protected:
    explicit GeraeteSchritt(std::string art = "lokal") : art_(std::move(art)) {}
    std::string art_;
    test::TempOrdner ordner;
    http::Lauscher lauscher = std::get<http::Lauscher>(http::Lauscher::binden("127.0.0.1:0"));
    ereignisse::ServerZustand zustand = ereignisse::zustand_anlegen(ordner / "zelta.db", konfig());
    http::Router router = [] {
        http::Router r = bruecke::router();
        r.einbinden(browser_ext::router());
        return r;
    }();
    std::thread dienst;
    std::string token;
    agent::LaufKontext k;

    ereignisse::ServerKonfig konfig() {
        auto c = programm::konfig_vorgabe();
        c.arbeit = ordner / "arbeit";
        c.artefakte = ordner / "artefakte";
        c.art = art_;
        return c;
    }
    void SetUp() override {
        // This machine counts as a foreign session (a virtual machine); the tests are the user's PC.
        ::setenv("ZELTA_GERAET_FREMD_TEST", "nein", 1);
        dienst = std::thread([this] { lauscher.bedienen(router, zustand, 2); });
        test::konto_anlegen(zustand, {.id = "k"});
        test::chat_anlegen(zustand, {.id = "c", .konto = "k", .modus = "plan"});
        test::nachricht_anlegen(zustand, {.id = "n", .chat = "c", .rolle = "ki", .zustand = "laeuft"});
        token = test::programm_token_anlegen(zustand, {.konto = "k"});
        zustand.db()->exec("INSERT INTO einstellungen(schluessel, wert) VALUES ('app.adresse', '" + ADRESSE +
                           "')");
        k.zustand = zustand;
        k.nachricht_id = "n";
        k.konto_id = "k";
        k.chat_id = "c";
        k.ordner = ordner.pfad() / "arbeit" / "k";
        fs::create_directories(k.ordner);
        k.ort = "geraet";
        k.werkzeug_modus = "automatisch";
        k.gestoppt = std::make_shared<std::atomic<bool>>(false);
        k.geraete = chats::geraete_zugang(zustand, "k");
    }
    void TearDown() override {
        // The registry outlives the listener: the app's link must be gone before the next test.
        EXPECT_TRUE(test::warten_bis([] { return bruecke::geraete_liste("k").empty(); }));
        lauscher.beenden();
        dienst.join();
    }
    std::unique_ptr<test::FakeApp> app(test::FakeApp::Antworter antworter) {
        auto a = std::make_unique<test::FakeApp>(
            lauscher.port(), token,
            json{
                {"typ", "hallo"}, {"geraet_id", "pc1"}, {"pc", "Buero PC"}, {"faehigkeiten", {"pc_dateien"}}},
            std::move(antworter));
        EXPECT_TRUE(test::warten_bis([] { return bruecke::geraet_kann("k", std::nullopt, "pc_dateien"); }));
        return a;
    }
    agent::WerkzeugErgebnis rufen(const std::string& name, const json& args) {
        return agent::werkzeug_schritt(k, {"call_1", name, args});
    }
    // State and result of the one row the call left.
    std::string zeile() {
        auto db = zustand.db();
        SQLite::Statement s(db.verbindung(),
                            "SELECT zustand || '|' || COALESCE(ergebnis, '') FROM werkzeug_aufrufe");
        std::string aus;
        while (s.executeStep())
            aus += (aus.empty() ? "" : "\n") + s.getColumn(0).getString();
        return aus;
    }
    // The "erweiterung_noetig" events the account heard.
    static std::vector<json> noetig(ereignisse::EreignisSender::Empfaenger& strom) {
        std::vector<json> aus;
        while (auto ev = strom.empfangen(std::chrono::milliseconds(200)))
            if ((*ev->inhalt)["art"] == "erweiterung_noetig")
                aus.push_back(*ev->inhalt);
        return aus;
    }
};

// The PC file tools are a server run's way to the user's files (on the device the run has them).
TEST_F(GeraeteSchritt, PcListeOhneApp) {
    k.ort = "server";
    auto e = rufen("pc_liste", {{"pfad", "C:/Daten"}});
    EXPECT_TRUE(e.fehler);
    const std::string text =
        "Die Zelta-App ist am PC des Nutzers nicht verbunden, deshalb kann auf keine Dateien des PCs "
        "zugegriffen "
        "werden. Der Nutzer soll die Zelta-App am PC starten und anmelden (Download und Anleitung: " +
        ADRESSE + ") und es danach noch einmal versuchen.";
    EXPECT_EQ(e.text, text);
    EXPECT_EQ(zeile(), "fehler|" + text);
}

TEST_F(GeraeteSchritt, PcListeUeberDieAppImPlanModus) {
    auto a = app([](const json& b) -> std::optional<json> {
        if (b["typ"] != "pc.liste")
            return std::nullopt;
        return test::FakeApp::erfolg(
            b, {{"ordner", "C:/Daten"},
                {"gesamt", 2},
                {"eintraege",
                 {{{"pfad", "C:/Daten/Briefe"}, {"ordner", true}},
                  {{"pfad", "C:/Daten/a.txt"}, {"groesse", 2048}, {"geaendert", "2026-01-02"}}}}});
    });
    // Reading the PC is allowed in plan mode; the chat's mode goes to the app.
    k.werkzeug_modus.reset();
    k.ort = "server";
    auto e = rufen("pc_liste", {{"pfad", "C:/Daten"}});
    ASSERT_FALSE(e.fehler) << e.text;
    const std::string text = "Ordner C:/Daten – 2 Einträge:\nC:/Daten/Briefe/  (Ordner)\nC:/Daten/a.txt  (2 "
                             "KB, geändert 2026-01-02)";
    EXPECT_EQ(e.text, text);
    EXPECT_EQ(zeile(), "fertig|" + text);
    const auto befehle = a->empfangen();
    ASSERT_EQ(befehle.size(), 1u);
    EXPECT_EQ(befehle[0]["modus"], "plan");
    EXPECT_EQ(befehle[0]["voll"], true);
    EXPECT_EQ(befehle[0]["args"], (json{{"pfad", "C:/Daten"}}));
}

TEST_F(GeraeteSchritt, PcLesenZeigtDieDateiUndErweiterungGleichenNamensLiestDenPc) {
    auto a = app([](const json& b) -> std::optional<json> {
        return test::FakeApp::erfolg(b, {{"pfad", "C:/notiz.txt"}, {"daten", geheim::base64("Hallo PC\n")}});
    });
    // An extension tool of the same name never reaches the extension runtime.
    bool erweiterung_gerufen = false;
    k.ort = "server";
    k.erweiterungs_werkzeuge = {{"pc_lesen", true}};
    k.erweiterung = [&](const modelle::WerkzeugAnfrage&) -> std::optional<agent::WerkzeugErgebnis> {
        erweiterung_gerufen = true;
        return agent::WerkzeugErgebnis{"Erweiterung", false};
    };
    auto e = rufen("pc_lesen", {{"pfad", "C:/notiz.txt"}});
    ASSERT_FALSE(e.fehler) << e.text;
    EXPECT_TRUE(e.text.starts_with("Datei C:/notiz.txt (9 Bytes, geändert ?)\n")) << e.text;
    EXPECT_NE(e.text.find("Hallo PC"), std::string::npos) << e.text;
    EXPECT_FALSE(erweiterung_gerufen);
    EXPECT_EQ(a->empfangen().at(0)["typ"], "pc.lesen");
}

TEST_F(GeraeteSchritt, StoppBeendetDasWartenAufDieApp) {
    auto a = app([](const json&) { return std::optional<json>(); });
    k.ort = "server";
    std::thread stopp([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        k.gestoppt->store(true);
    });
    const auto beginn = std::chrono::steady_clock::now();
    auto e = rufen("pc_suchen", {{"ordner", "C:/"}, {"name", "*.pdf"}});
    stopp.join();
    // Long before the 120 s the search would be given.
    EXPECT_LT(std::chrono::steady_clock::now() - beginn, std::chrono::seconds(10));
    EXPECT_TRUE(e.fehler);
    EXPECT_EQ(e.text, "Gestoppt – kein weiterer Werkzeugaufruf.");
    EXPECT_EQ(a->empfangen().size(), 1u);
}

TEST_F(GeraeteSchritt, BrowserLokalOhneErweiterung) {
    auto strom = zustand.ereignisse->abonnieren("k");
    zustand.db()->exec("INSERT INTO einstellungen(schluessel, wert) VALUES ('erweiterung_vorbereitet', '1')");
    auto e = rufen("browser_steuern", {{"aktion", "tabs"}});
    const std::string text =
        "Die Browser-Erweiterung „Zelta PC-Zugriff“ ist nicht verbunden. Der Nutzer wird gefragt, "
        "sie zu installieren; danach noch einmal versuchen.";
    EXPECT_TRUE(e.fehler);
    EXPECT_EQ(e.text, text);
    EXPECT_EQ(zeile(), "abgelehnt|" + text);
    EXPECT_EQ(
        noetig(strom),
        (std::vector<json>{{{"art", "erweiterung_noetig"}, {"chat", "c"}, {"zustand", "wird_installiert"}}}));
}

TEST_F(GeraeteSchritt, BrowserLokalMitErweiterungEinesKontosGehtWeiter) {
    auto strom = zustand.ereignisse->abonnieren("k");
    // The extension in a browser on this computer, connected to the app's own server.
    auto link = std::make_unique<test::AppVerbindung>(
        lauscher.port(), "/api/v1/erweiterung/ws?token=" + browser_ext::erweiterung_token(zustand),
        std::vector<std::pair<std::string, std::string>>{{"Origin", "moz-extension://x"}});
    ASSERT_EQ((*link->lesen(std::chrono::seconds(5)))["typ"], "willkommen");
    // Past the gate the tool itself answers (here: the unknown action).
    auto e = rufen("browser_steuern", {{"aktion", "x"}});
    link.reset();
    EXPECT_TRUE(test::warten_bis([] { return !browser_ext::erweiterung_da(); }));
    EXPECT_TRUE(e.text.starts_with("Aktion „x“ gibt es nicht")) << e.text;
    EXPECT_TRUE(noetig(strom).empty());
    EXPECT_TRUE(zeile().starts_with("fehler|Aktion „x“")) << zeile();
}

TEST_F(GeraeteSchritt, BrowserOhneKontoUndAndereBrowserWerkzeugeOhneTor) {
    auto strom = zustand.ereignisse->abonnieren("k");
    // No extension link is registered: only the gate would refuse these.
    rufen("browser", {{"aktion", "steuern"}, {"was", "x"}});
    k.konto_id.clear();
    EXPECT_TRUE(rufen("browser_steuern", {{"aktion", "x"}}).text.starts_with("Aktion „x“ gibt es nicht"));
    EXPECT_TRUE(noetig(strom).empty());
}

// A server elsewhere asks the user's PC through its desktop app.
class GeraeteSchrittCloud : public GeraeteSchritt {
  protected:
    GeraeteSchrittCloud() : GeraeteSchritt("cloud") {}
};

TEST_F(GeraeteSchrittCloud, BrowserZustandDerAppEntscheidet) {
    const std::string nicht_verbunden =
        "Die Browser-Erweiterung „Zelta PC-Zugriff“ ist am PC des Nutzers nicht "
        "verbunden. Der Nutzer wird auf " +
        ADRESSE + " geführt, um sie zu installieren; danach noch einmal versuchen.";
    const std::string app_noetig =
        "Der PC des Nutzers ist nicht verbunden: Die Zelta-App läuft nicht oder ist nicht "
        "angemeldet. Der Nutzer wird auf " +
        ADRESSE +
        " geführt, um App und Erweiterung einzurichten; danach noch einmal "
        "versuchen.";
    auto strom = zustand.ereignisse->abonnieren("k");
    EXPECT_EQ(rufen("browser_steuern", {{"aktion", "tabs"}}).text, app_noetig);
    EXPECT_EQ(noetig(strom).at(0)["zustand"], "app_noetig");

    // The app answers the state query by what the test puts in; a silent app is an old one.
    std::mutex m;
    std::optional<json> antwort;
    auto a = app([&](const json& b) -> std::optional<json> {
        std::lock_guard s(m);
        if (b["typ"] != "browser.status" || !antwort)
            return std::nullopt;
        return test::FakeApp::erfolg(b, *antwort);
    });
    struct Fall {
        std::optional<json> antwort;
        std::string zustand, text;
    };
    for (const auto& f : std::vector<Fall>{
             {json{{"zustand", "getrennt"}}, "getrennt", nicht_verbunden},
             {json{{"zustand", 5}}, "fehler", nicht_verbunden},
             {json::object(), "fehler", nicht_verbunden},
             {std::nullopt, "app_veraltet",
              "Die Zelta-App des Nutzers ist zu alt für den Browser-Zugriff. Der Nutzer wird auf " + ADRESSE +
                  " geführt, um die App zu aktualisieren; danach noch einmal versuchen."},
         }) {
        {
            std::lock_guard s(m);
            antwort = f.antwort;
        }
        auto e = rufen("browser_steuern", {{"aktion", "tabs"}});
        EXPECT_TRUE(e.fehler);
        EXPECT_EQ(e.text, f.text) << f.zustand;
        auto ereignisse = noetig(strom);
        ASSERT_EQ(ereignisse.size(), 1u) << f.zustand;
        EXPECT_EQ(ereignisse[0],
                  (json{{"art", "erweiterung_noetig"}, {"chat", "c"}, {"zustand", f.zustand}}));
    }
    // Connected through the app: the gate lets the call go on.
    {
        std::lock_guard s(m);
        antwort = json{{"zustand", "verbunden"}};
    }
    auto e = rufen("browser_steuern", {{"aktion", "x"}});
    EXPECT_TRUE(e.text.starts_with("Aktion „x“ gibt es nicht")) << e.text;
    EXPECT_TRUE(noetig(strom).empty());
}

// A run on the user's PC publishes a result read there through the desktop app: a page with its
// picture folder (the secret beside it stays on the PC), a file, and the refusals.
TEST_F(GeraeteSchrittCloud, ErgebnisVomPcUeberDieApp) {
    k.ort = "pc";
    k.erweiterungs_werkzeuge.emplace_back("artefakt_veroeffentlichen", false);
    const std::map<std::string, json> dateien = {
        {"C:\\Berichte\\start.html", "<html><title>Vom PC</title></html>"},
        {"C:\\Berichte\\bilder\\a.png", "PNG"},
        {"C:\\Berichte\\bilder\\server.pem", "GEHEIM"},
        {"C:\\Daten\\Zahlen.csv", "1;2\n"},
    };
    const std::map<std::string, json> ordner_ = {
        {"C:\\Berichte",
         {{{"pfad", "C:\\Berichte\\bilder"}, {"ordner", true}},
          {{"pfad", "C:\\Berichte\\neben.txt"}, {"groesse", 1}}}},
        {"C:\\Berichte\\bilder",
         {{{"pfad", "C:\\Berichte\\bilder\\a.png"}, {"groesse", 3}},
          {{"pfad", "C:\\Berichte\\bilder\\server.pem"}, {"groesse", 6}}}},
    };
    auto a = app([&](const json& b) -> std::optional<json> {
        const std::string pfad = b["args"].value("pfad", "");
        if (b["typ"] == "pc.lesen") {
            auto it = dateien.find(pfad);
            if (it == dateien.end())
                return json{
                    {"typ", "antwort"}, {"id", b["id"]}, {"ok", false}, {"fehler", "Datei nicht gefunden."}};
            return test::FakeApp::erfolg(
                b, {{"pfad", pfad}, {"daten", geheim::base64(it->second.get<std::string>())}});
        }
        if (b["typ"] == "pc.liste") {
            auto it = ordner_.find(pfad);
            return test::FakeApp::erfolg(
                b, {{"ordner", pfad}, {"eintraege", it == ordner_.end() ? json::array() : it->second}});
        }
        return std::nullopt;
    });
    auto text = [&](const json& args) {
        auto e = rufen("artefakt_veroeffentlichen", args);
        return (e.fehler ? "FEHLER " : "") + e.text;
    };
    auto wert = [&](const std::string& sql) {
        auto db = zustand.db();
        SQLite::Statement s(db.verbindung(), sql);
        return s.executeStep() ? s.getColumn(0).getString() : "<keine Zeile>";
    };
    EXPECT_EQ(text({{"pfad", "c:/Berichte/start.html"}}),
              "Veröffentlicht: /start-k/ (Fassung 1). Steht in „Mein Plan“ unter „Ohne Projekt“.");
    const fs::path seite = ordner.pfad() / "artefakte" / "start-k" / "1";
    EXPECT_EQ(test::datei_lesen(seite / "index.html"), "<html><title>Vom PC</title></html>");
    EXPECT_EQ(test::datei_lesen(seite / "bilder" / "a.png"), "PNG");
    EXPECT_FALSE(fs::exists(seite / "bilder" / "server.pem"));
    EXPECT_FALSE(fs::exists(seite / "neben.txt"));
    EXPECT_EQ(wert("SELECT titel FROM artefakte WHERE name='start-k'"), "Vom PC");
    EXPECT_EQ(wert("SELECT quelle FROM artefakt_fassungen"), "pc:c:\\berichte\\start.html");
    // What went to the app: the page, its folder, the picture folder and the one picture, with the
    // chat's mode; the key file was never asked for.
    std::vector<std::string> gefragt;
    for (const auto& b : a->empfangen())
        if (b.contains("args"))
            gefragt.push_back(b["typ"].get<std::string>() + " " + b["args"].value("pfad", ""));
    EXPECT_EQ(gefragt, (std::vector<std::string>{"pc.lesen C:\\Berichte\\start.html", "pc.liste C:\\Berichte",
                                                 "pc.liste C:\\Berichte\\bilder",
                                                 "pc.lesen C:\\Berichte\\bilder\\a.png"}));
    EXPECT_EQ(a->empfangen().at(0)["modus"], "automatisch");

    EXPECT_EQ(text({{"pfad", "C:\\Daten\\Zahlen.csv"}}),
              "Veröffentlicht: /zahlen-csv-k/ (Fassung 1). Steht in „Mein Plan“ unter „Ohne Projekt“.");
    EXPECT_EQ(test::datei_lesen(ordner.pfad() / "artefakte" / "zahlen-csv-k" / "1" / "Zahlen.csv"), "1;2\n");

    const size_t vorher = a->empfangen().size();
    EXPECT_EQ(
        text({{"pfad", "C:/Users/x/.ssh/config"}}),
        "FEHLER [schluessel] C:\\Users\\x\\.ssh\\config ist ein Schlüssel oder eine Datei mit Geheimnissen: "
        "nur nutzen (z. B. ssh -i), nie lesen, schreiben oder ausgeben.");
    EXPECT_EQ(a->empfangen().size(), vorher);
    EXPECT_EQ(text({{"pfad", "C:/fehlt.txt"}}),
              "FEHLER Kann C:/fehlt.txt nicht lesen: Datei nicht gefunden.");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM artefakte"), "2");
}

TEST_F(GeraeteSchrittCloud, ErgebnisVomPcOhneApp) {
    k.ort = "pc";
    k.erweiterungs_werkzeuge.emplace_back("artefakt_veroeffentlichen", false);
    auto e = rufen("artefakt_veroeffentlichen", {{"pfad", "D:\\Bericht.pdf"}});
    EXPECT_TRUE(e.fehler);
    EXPECT_EQ(e.text,
              "Kann D:\\Bericht.pdf nicht lesen: Die Zelta-App ist am PC des Nutzers nicht verbunden, "
              "deshalb kann auf keine Dateien des PCs zugegriffen werden. Der Nutzer soll die Zelta-App am "
              "PC starten und anmelden (Download und Anleitung: " +
                  ADRESSE + ") und es danach noch einmal versuchen.");
    auto db = zustand.db();
    SQLite::Statement s(db.verbindung(), "SELECT COUNT(*) FROM artefakte");
    ASSERT_TRUE(s.executeStep());
    EXPECT_EQ(s.getColumn(0).getInt(), 0);
}

} // namespace
