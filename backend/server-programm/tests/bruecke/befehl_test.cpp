// A command to the desktop app and its reply over a real WebSocket link on loopback: the reply
// forms, the device choice's failures, the time limit, a link that ends while a command waits and
// replies that come in another order; then the PC file tools on top of it.
#include "bruecke/bruecke.hpp"
#include "bruecke_lauscher.hpp"
#include "engine/engine.hpp"
#include "ereignisse/ereignisse.hpp"
#include "fake_app.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using std::chrono::milliseconds;

const std::string ABGEBROCHEN =
    "Die Verbindung zur Desktop-App ist abgebrochen, bevor der Befehl fertig war. Bitte "
    "die App geöffnet lassen und es noch einmal versuchen.";

class BrueckeBefehl : public test::BrueckeLauscher {
  protected:
    void SetUp() override { starten({.id = "k"}); }
    // A greeted app of the account "k" that answers with `antworter`.
    std::unique_ptr<test::FakeApp> app(test::FakeApp::Antworter antworter, json faehigkeiten = {"pc_dateien"},
                                       const std::string& name = "Buero PC") {
        auto a = std::make_unique<test::FakeApp>(
            lauscher.port(), token,
            json{{"typ", "hallo"}, {"geraet_id", "pc1"}, {"pc", name}, {"faehigkeiten", faehigkeiten}},
            std::move(antworter));
        EXPECT_TRUE(test::warten_bis([&] { return bruecke::geraet_name("k", std::nullopt) == name; }));
        return a;
    }
    static std::string fehler(const bruecke::BefehlErgebnis& e) {
        return e.index() == 1 ? std::get<1>(e) : "(Antwort) " + std::get<0>(e).dump();
    }
};

TEST_F(BrueckeBefehl, AntwortformenDerApp) {
    // The app answers by the command's `fall`: each reply form the server has to tell apart.
    auto a = app([](const json& b) -> std::optional<json> {
        const std::string fall = b.value("fall", "");
        if (fall == "gut")
            return test::FakeApp::erfolg(b, {{"eintraege", json::array({"x"})}});
        if (fall == "fehler")
            return json{
                {"typ", "antwort"}, {"id", b["id"]}, {"ok", false}, {"fehler", "Kein Zugriff auf D:"}};
        if (fall == "ok_als_text")
            return json{{"typ", "antwort"}, {"id", b["id"]}, {"ok", "true"}, {"eintraege", json::array()}};
        if (fall == "fehler_zahl")
            return json{{"typ", "antwort"}, {"id", b["id"]}, {"ok", false}, {"fehler", 5}};
        if (fall == "lauf")
            return json{{"typ", "lauf.ergebnis"}, {"id", b["id"]}, {"ok", true}, {"ergebnis", "fertig"}};
        return std::nullopt;
    });
    auto gut = bruecke::befehl("k", "pc.liste", {{"fall", "gut"}, {"typ", "falsch"}, {"id", "alt"}},
                               std::chrono::seconds(5));
    ASSERT_EQ(gut.index(), 0u) << fehler(gut);
    const json& antwort = std::get<0>(gut);
    EXPECT_EQ(antwort["eintraege"], json::array({"x"}));
    EXPECT_EQ(antwort["ok"], true);
    // The command left with the call's own type and a fresh id of 16 hex digits, not the payload's.
    auto gesendet = a->empfangen();
    ASSERT_EQ(gesendet.size(), 1u);
    EXPECT_EQ(gesendet[0]["typ"], "pc.liste");
    EXPECT_NE(gesendet[0]["id"], "alt");
    EXPECT_EQ(gesendet[0]["id"].get<std::string>().size(), 16u);
    EXPECT_EQ(antwort["id"], gesendet[0]["id"]);

    for (const auto& [fall, text] :
         std::vector<std::pair<std::string, std::string>>{{"fehler", "Kein Zugriff auf D:"},
                                                          {"ok_als_text", "Gerät meldet einen Fehler."},
                                                          {"fehler_zahl", "Gerät meldet einen Fehler."}})
        EXPECT_EQ(fehler(bruecke::befehl("k", "pc.liste", {{"fall", fall}}, std::chrono::seconds(5))), text)
            << fall;
    auto lauf = bruecke::befehl("k", "lauf.werkzeug", {{"fall", "lauf"}}, std::chrono::seconds(5));
    ASSERT_EQ(lauf.index(), 0u) << fehler(lauf);
    EXPECT_EQ(std::get<0>(lauf)["ergebnis"], "fertig");
}

TEST_F(BrueckeBefehl, OhneGeraetNichtsGesendet) {
    EXPECT_EQ(fehler(bruecke::befehl("k", "pc.liste", json::object(), std::chrono::seconds(1))),
              bruecke::APP_NICHT_VERBUNDEN);
    auto a = app([](const json& b) { return std::optional<json>(test::FakeApp::erfolg(b, json::object())); });
    // A wanted device that is not there is named without the blanks around it; blanks alone are none.
    EXPECT_EQ(
        fehler(bruecke::befehl_senden("k", " Laptop ", "pc.liste", json::object(), std::chrono::seconds(1))),
        "Laptop ist nicht verbunden.");
    EXPECT_EQ(bruecke::befehl_senden("k", "   ", "pc.liste", json::object(), std::chrono::seconds(5)).index(),
              0u);
    EXPECT_EQ(a->empfangen().size(), 1u);
}

TEST_F(BrueckeBefehl, ZeitlimitUndSpaeteAntwort) {
    // The first command stays unanswered; with the second the app sends the first one's late reply,
    // then the second's own.
    std::mutex m;
    std::optional<json> erster;
    auto a = app([&](const json& b) -> std::optional<json> {
        std::lock_guard s(m);
        if (!erster) {
            erster = b;
            return std::nullopt;
        }
        return json::array({test::FakeApp::erfolg(*erster, {{"welcher", "spaet"}}),
                            test::FakeApp::erfolg(b, {{"welcher", "eigen"}})});
    });
    const auto beginn = std::chrono::steady_clock::now();
    EXPECT_EQ(fehler(bruecke::befehl("k", "pc.liste", json::object(), milliseconds(300))),
              "Keine Antwort von der Desktop-App (Zeitlimit).");
    EXPECT_GE(std::chrono::steady_clock::now() - beginn, milliseconds(300));
    auto zweiter = bruecke::befehl("k", "pc.liste", json::object(), std::chrono::seconds(5));
    ASSERT_EQ(zweiter.index(), 0u) << fehler(zweiter);
    EXPECT_EQ(std::get<0>(zweiter)["welcher"], "eigen");
}

TEST_F(BrueckeBefehl, VerbindungEndetWaehrendDesWartens) {
    auto a = app([](const json&) { return std::optional<json>(); });
    std::thread weg([&] {
        std::this_thread::sleep_for(milliseconds(300));
        a->trennen();
    });
    const auto beginn = std::chrono::steady_clock::now();
    EXPECT_EQ(fehler(bruecke::befehl("k", "pc.liste", json::object(), std::chrono::seconds(30))),
              ABGEBROCHEN);
    // At once, not at the end of the time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - beginn, std::chrono::seconds(10));
    weg.join();
}

TEST_F(BrueckeBefehl, ZweiBefehleAntwortenInUmgekehrterFolge) {
    // The app holds the first command back and answers both when the second came, the second first.
    std::mutex m;
    std::optional<json> erster;
    auto a = app([&](const json& b) -> std::optional<json> {
        std::lock_guard s(m);
        if (!erster) {
            erster = b;
            return std::nullopt;
        }
        return json::array({test::FakeApp::erfolg(b, {{"n", b["n"]}}),
                            test::FakeApp::erfolg(*erster, {{"n", (*erster)["n"]}})});
    });
    bruecke::BefehlErgebnis eins, zwei;
    std::thread t1([&] { eins = bruecke::befehl("k", "pc.liste", {{"n", 1}}, std::chrono::seconds(10)); });
    ASSERT_TRUE(test::warten_bis([&] {
        std::lock_guard s(m);
        return erster.has_value();
    }));
    std::thread t2([&] { zwei = bruecke::befehl("k", "pc.liste", {{"n", 2}}, std::chrono::seconds(10)); });
    t1.join();
    t2.join();
    ASSERT_EQ(eins.index(), 0u) << fehler(eins);
    ASSERT_EQ(zwei.index(), 0u) << fehler(zwei);
    EXPECT_EQ(std::get<0>(eins)["n"], 1);
    EXPECT_EQ(std::get<0>(zwei)["n"], 2);
}

TEST_F(BrueckeBefehl, AntwortNurVonDerEigenenVerbindungUndMitTextKennung) {
    // Replies that must not reach the waiting command: a number as id, and the right id from a
    // link the command did not go out on.
    std::mutex m;
    std::optional<json> befehl;
    auto a = app([&](const json& b) {
        std::lock_guard s(m);
        befehl = b;
        return std::optional<json>();
    });
    bruecke::BefehlErgebnis e;
    std::thread t([&] { e = bruecke::befehl("k", "pc.liste", json::object(), milliseconds(1500)); });
    ASSERT_TRUE(test::warten_bis([&] {
        std::lock_guard s(m);
        return befehl.has_value();
    }));
    json antwort = test::FakeApp::erfolg(*befehl, json::object());
    bruecke::nachricht_verarbeiten(zustand, "k", "fremde-kennung", antwort.dump());
    json als_zahl = antwort;
    als_zahl["id"] = 5;
    bruecke::nachricht_verarbeiten(zustand, "k", "fremde-kennung", als_zahl.dump());
    t.join();
    EXPECT_EQ(fehler(e), "Keine Antwort von der Desktop-App (Zeitlimit).");
}

TEST_F(BrueckeBefehl, BefehlGehtKompaktMitSortiertenSchluesselnHinaus) {
    test::AppVerbindung v(lauscher.port(), token);
    v.senden({{"typ", "hallo"}, {"geraet_id", "pc1"}, {"pc", "Buero PC"}});
    ASSERT_TRUE(test::warten_bis([] { return bruecke::geraet_name("k", std::nullopt) == "Buero PC"; }));
    auto e = std::async(std::launch::async, [] {
        return bruecke::befehl("k", "pc.liste", {{"z", 1}, {"args", {{"pfad", "C:/ä"}, {"b", true}}}},
                               std::chrono::seconds(5));
    });
    std::optional<std::string> roh;
    ASSERT_TRUE(test::warten_bis([&] {
        roh = v.lesen_roh(milliseconds(200));
        return roh && roh->find("pc.liste") != std::string::npos;
    }));
    EXPECT_TRUE(std::regex_match(
        *roh,
        std::regex(R"(\{"args":\{"b":true,"pfad":"C:/ä"\},"id":"[0-9a-f]{16}","typ":"pc.liste","z":1\})")))
        << *roh;
    v.senden(test::FakeApp::erfolg(json::parse(*roh), {{"gesamt", 0}}));
    ASSERT_EQ(e.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto aus = e.get();
    ASSERT_EQ(aus.index(), 0u) << fehler(aus);
    EXPECT_EQ(std::get<0>(aus)["gesamt"], 0);
}

TEST_F(BrueckeBefehl, PfadBefehlUndBildschirmaktion) {
    auto a = app([](const json& b) -> std::optional<json> {
        if (b.value("typ", "") == "bedienen.lauf")
            return std::nullopt;
        return test::FakeApp::erfolg(b, {{"erledigt", b["typ"]}});
    });
    auto pfad = bruecke::pc_pfad_befehl("k", "pc.lesen", "C:\\Daten\\a b.txt");
    ASSERT_EQ(pfad.index(), 0u) << fehler(pfad);
    auto befehl = a->empfangen().at(0);
    EXPECT_EQ(befehl["args"], (json{{"pfad", "C:/Daten/a b.txt"}}));
    EXPECT_EQ(befehl["modus"], "bypass");
    EXPECT_EQ(befehl["voll"], true);

    // With a run on the PC the run is announced first; without one the action stays on this machine.
    auto aktion =
        bruecke::bedienen_aktion_senden(bruecke::LaufZiel{"k", "lauf-1", std::nullopt},
                                        {{"aktion", "klicken"}}, [](const json&) -> bruecke::BefehlErgebnis {
                                            ADD_FAILURE() << "lokal ausgeführt";
                                            return std::string("lokal");
                                        });
    ASSERT_EQ(aktion.index(), 0u) << fehler(aktion);
    auto befehle = a->empfangen();
    ASSERT_EQ(befehle.size(), 3u);
    EXPECT_EQ(befehle[1], (json{{"typ", "bedienen.lauf"},
                                {"lauf", "lauf-1"},
                                {"zustand", "laeuft"},
                                {"nr", 0},
                                {"auftrag", "Auftrag aus dem Chat"}}));
    EXPECT_EQ(befehle[2]["typ"], "bedienen.aktion");
    EXPECT_EQ(befehle[2]["aktion"], (json{{"aktion", "klicken"}}));
    EXPECT_EQ(befehle[2]["lauf"], "lauf-1");
    auto lokal = bruecke::bedienen_aktion_senden(std::nullopt, {{"aktion", "taste"}},
                                                 [](const json& x) -> bruecke::BefehlErgebnis { return x; });
    ASSERT_EQ(lokal.index(), 0u);
    EXPECT_EQ(std::get<0>(lokal), (json{{"aktion", "taste"}}));
    EXPECT_EQ(a->empfangen().size(), 3u);
}

TEST_F(BrueckeBefehl, MeldungenDerAppUndIhrNotAus) {
    test::AppVerbindung v(lauscher.port(), token);
    v.senden({{"typ", "hallo"}, {"geraet_id", "pc1"}, {"pc", "Buero PC"}, {"faehigkeiten", {"pc_dateien"}}});
    ASSERT_TRUE(test::warten_bis([] { return bruecke::geraet_name("k", std::nullopt) == "Buero PC"; }));

    const json liste = {{{"name", "DISPLAY1"}, {"primaer", true}}};
    v.senden({{"typ", "monitore"}, {"liste", liste}});
    EXPECT_TRUE(test::warten_bis([&] { return bruecke::monitore_lesen("k") == liste; }));
    const json stand = {{"typ", "engine.status"}, {"online", true}, {"modelle", {"m"}}};
    v.senden(stand);
    EXPECT_TRUE(test::warten_bis([&] {
        auto g = bruecke::geraet_mit_faehigkeit("k", "pc_dateien");
        return g && g->name == "Buero PC" && g->engine_stand == stand;
    }));
    EXPECT_FALSE(bruecke::geraet_mit_faehigkeit("k", "engine"));
    v.senden({{"typ", "lokale_engine.stand"}, {"zustand", "laedt"}, {"fortschritt", 0.5}, {"fremd", 1}});
    EXPECT_TRUE(test::warten_bis([] {
        return lokale_engine::stand_lesen("k") == json{{"fortschritt", 0.5},
                                                       {"grund", nullptr},
                                                       {"karte", nullptr},
                                                       {"modelle", json::object()},
                                                       {"zustand", "laedt"}};
    }));

    // The app's emergency stop ends the account's running computer-use runs, and only those.
    zustand.db()->exec(
        "INSERT INTO bedien_laeufe(id, konto_id, auftrag, anbieter, modell, zustand, erstellt_at) "
        "VALUES ('l1', 'k', 'Mail lesen', 'a', 'm', 'laeuft', 't')");
    std::atomic<int> gestoppt{0}, fremd_gestoppt{0};
    bruecke::bedien_lauf_anmelden("l1", "k", [&] { ++gestoppt; });
    bruecke::bedien_lauf_anmelden("l2", "anderes", [&] { ++fremd_gestoppt; });
    v.senden({{"typ", "bedienen.stopp"}});
    auto lauf = v.warten_auf("bedienen.lauf", std::chrono::seconds(5));
    ASSERT_TRUE(lauf);
    EXPECT_EQ(*lauf, (json{{"typ", "bedienen.lauf"},
                           {"lauf", "l1"},
                           {"auftrag", "Mail lesen"},
                           {"nr", 0},
                           {"zustand", "gestoppt"}}));
    EXPECT_EQ(gestoppt.load(), 1);
    EXPECT_EQ(fremd_gestoppt.load(), 0);
    EXPECT_EQ(test::zeile_lesen(zustand, "SELECT zustand, ergebnis FROM bedien_laeufe WHERE id='l1'"),
              (json{{"ergebnis", "Not-Aus in der App."}, {"zustand", "gestoppt"}}));
    // A second stop finds nothing running.
    v.senden({{"typ", "bedienen.stopp"}});
    EXPECT_FALSE(v.warten_auf("bedienen.lauf", milliseconds(300)));
    bruecke::bedien_lauf_abmelden("l2");
}

const std::string ADRESSE = "zelta.test/app";
const std::string NICHT_VERBUNDEN =
    "Die Zelta-App ist am PC des Nutzers nicht verbunden, deshalb kann auf keine Dateien des PCs zugegriffen "
    "werden. Der Nutzer soll die Zelta-App am PC starten und anmelden (Download und Anleitung: "
    "zelta.test/app) und "
    "es danach noch einmal versuchen.";

pc_dateien::Ergebnis pc(const std::string& werkzeug, const json& args, std::optional<std::string> konto = "k",
                        const std::string& modus = "automatisch") {
    return pc_dateien::pc_werkzeug(werkzeug, args, konto, modus, true, nullptr, ADRESSE);
}

TEST_F(BrueckeBefehl, PcWerkzeugVerweigertVorDemBefehl) {
    EXPECT_EQ(pc("pc_liste", {{"pfad", "C:/"}}, std::nullopt).text, "Kein Konto für den Zugriff auf den PC.");
    EXPECT_EQ(pc("pc_liste", {{"pfad", "C:/"}}).text, NICHT_VERBUNDEN);
    EXPECT_EQ(pc("pc_liste", {{"pfad", "C:/"}, {"geraet", "Laptop"}}).text, "Laptop ist nicht verbunden.");
    // A device named by a number counts as not named.
    EXPECT_EQ(pc("pc_liste", {{"pfad", "C:/"}, {"geraet", 7}}).text, NICHT_VERBUNDEN);
    // Connected, but without the file capability: too old, whatever its version says.
    auto alt =
        app([](const json& b) { return std::optional<json>(test::FakeApp::erfolg(b, json::object())); },
            json::array({"engine"}));
    auto e = pc("pc_lesen", {{"pfad", "C:/a.txt"}});
    EXPECT_TRUE(e.fehler);
    EXPECT_EQ(e.text, "Die Zelta-App am PC des Nutzers ist zu alt für den Dateizugriff. Der Nutzer soll sie "
                      "aktualisieren (Download: zelta.test/app) und es danach noch einmal versuchen.");
    EXPECT_TRUE(alt->empfangen().empty());
}

TEST_F(BrueckeBefehl, PcWerkzeugSendetGefiltertUndZeigtDieAntwort) {
    auto a = app([](const json& b) -> std::optional<json> {
        if (b["typ"] == "pc.liste")
            return test::FakeApp::erfolg(
                b, {{"ordner", "C:/Daten"}, {"eintraege", {{{"pfad", "C:/Daten/a.txt"}, {"groesse", 12}}}}});
        if (b["typ"] == "pc.suchen")
            return json{
                {"typ", "antwort"}, {"id", b["id"]}, {"ok", false}, {"fehler", "Ordner gibt es nicht."}};
        if (b["typ"] == "pc.lesen")
            return test::FakeApp::erfolg(b, {{"pfad", "C:/a.txt"}, {"daten", "%%"}});
        return std::nullopt;
    });
    auto liste = pc("pc_liste", {{"pfad", "C:/Daten"}, {"sekunden", 9}, {"geraet", " Buero PC "}}, "k", "");
    EXPECT_FALSE(liste.fehler) << liste.text;
    EXPECT_EQ(liste.text, "Ordner C:/Daten – 1 Einträge:\nC:/Daten/a.txt  (12 Bytes)");
    auto befehl = a->empfangen().at(0);
    // Only the path goes to the app, with the chat's mode (even empty) and full access.
    EXPECT_EQ(befehl["args"], (json{{"pfad", "C:/Daten"}}));
    EXPECT_EQ(befehl["modus"], "");
    EXPECT_EQ(befehl["voll"], true);
    EXPECT_EQ(befehl.size(), 5u) << befehl.dump(); // args, id, modus, typ, voll

    auto suche = pc("pc_suchen", {{"ordner", "X:/"}, {"name", "*.pdf"}});
    EXPECT_TRUE(suche.fehler);
    EXPECT_EQ(suche.text, "Ordner gibt es nicht.");
    EXPECT_EQ(a->empfangen().at(1)["args"], (json{{"ordner", "X:/"}, {"name", "*.pdf"}}));
    auto lesen = pc("pc_lesen", {{"pfad", "C:/a.txt"}});
    EXPECT_TRUE(lesen.fehler);
    EXPECT_EQ(lesen.text, "Die App schickte keine gültigen Daten.");
}

} // namespace
