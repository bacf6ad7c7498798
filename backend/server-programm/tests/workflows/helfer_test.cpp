// A manager's delegation to its helpers on a real database file: the automatic helper and the
// result in time, the stored record of a late or abandoned wait, the refusal of an order still
// owed, the refusals of the call and the choice among busy helpers. The helper's task is finished by
// a second thread playing the task runner.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/agent.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"
#include "workflows/workflows.hpp"

namespace {

using nlohmann::json;

class Delegation : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", programm::konfig_vorgabe());

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "k"});
        test::chat_anlegen(zustand, {.id = "cm", .konto = "k", .anbieter = "openai", .modell = "gpt-x"});
        zustand.db()->exec(
            "INSERT INTO agenten(id, konto_id, art, name, chat_id, eltern_id, erstellt_at) VALUES "
            "('m', 'k', 'manager', 'M', 'cm', NULL, 't0');"
            "INSERT INTO nachrichten(id, chat_id, rolle, text, zustand, ts) VALUES ('antwort', 'cm', "
            "'ki', '', 'laeuft', 't');"
            "INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at, nachricht_id) "
            "VALUES ('eigen', 'k', 'm', 'hand', 'Baue die Seite', 'laeuft', 't', 'antwort')");
    }
    agent::WerkzeugErgebnis beauftragen(const std::string& helfer, const std::string& auftrag,
                                        double grenze = 0.0, std::function<bool()> abgebrochen = {},
                                        const std::string& manager = "m") {
        return workflows::helfer_beauftragen(zustand, laufzeit::Dienste{}, manager, helfer, auftrag, "", "",
                                             std::string("antwort"), grenze, std::move(abgebrochen));
    }
    json zeile(const std::string& sql) { return test::zeile_lesen(zustand, sql); }
    std::string nachreichen() {
        return zeile("SELECT COALESCE(group_concat(wert, '|'), '') AS w FROM einstellungen WHERE schluessel "
                     "LIKE 'helfer.nachreichen.%'")["w"];
    }
    void helfer(const std::string& id, const std::string& name, bool automatisch,
                const std::string& erstellt) {
        test::chat_anlegen(zustand, {.id = "c" + id, .konto = "k"});
        auto db = zustand.db();
        SQLite::Statement s(db.verbindung(),
                            "INSERT INTO agenten(id, konto_id, art, name, chat_id, eltern_id, "
                            "auftrag, erstellt_at) VALUES (?1,'k','helfer',?2,?3,'m',?4,?5)");
        s.bind(1, id);
        s.bind(2, name);
        s.bind(3, "c" + id);
        s.bind(4, automatisch ? "Automatischer Helfer von M: erledige" : "Prüft Texte.");
        s.bind(5, erstellt);
        s.exec();
    }
    void beschaeftigen(const std::string& helfer_id) {
        zustand.db()->exec("INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at) "
                           "VALUES ('offen_" +
                           helfer_id + "', 'k', '" + helfer_id + "', 'manager', 'alt', 'laeuft', 't')");
    }
};

TEST_F(Delegation, AutomatischerHelferLiefertSeinErgebnisRechtzeitig) {
    // The task runner of this test: it finishes the helper's task once the call created it.
    std::thread runner([this] {
        ASSERT_TRUE(test::warten_bis(
            [&] { return zeile("SELECT COUNT(*) AS n FROM aufgaben WHERE quelle='manager'")["n"] == 1; }));
        zustand.db()->exec(
            "UPDATE aufgaben SET zustand='fertig', ergebnis='Drei Logos' WHERE quelle='manager'");
    });
    auto e = beauftragen("Grafik", "Mach drei Logos", 240.0);
    runner.join();
    EXPECT_FALSE(e.fehler) << e.text;
    EXPECT_EQ(e.text, "Drei Logos");
    const json h =
        zeile("SELECT a.name, a.art, a.auftrag, a.eltern_id, a.projekt_id, c.titel, c.anbieter, c.modell, "
              "c.modus, c.agent_id=a.id AS eigen FROM agenten a JOIN chats c ON c.id=a.chat_id WHERE "
              "a.eltern_id='m'");
    EXPECT_EQ(h["name"], "M-Helfer 1");
    EXPECT_EQ(h["art"], "helfer");
    EXPECT_EQ(h["auftrag"],
              "Automatischer Helfer von M: erledige genau den Teilauftrag und antworte mit dem Ergebnis.");
    EXPECT_TRUE(h["projekt_id"].is_null());
    EXPECT_EQ(h["titel"], "M-Helfer 1");
    EXPECT_EQ(h["anbieter"], "openai");
    EXPECT_EQ(h["modell"], "gpt-x");
    EXPECT_EQ(h["modus"], "automatisch");
    EXPECT_EQ(h["eigen"], 1);
    const json f = zeile("SELECT text, eltern_id, quelle FROM aufgaben WHERE quelle='manager'");
    EXPECT_EQ(f["text"], "Mach drei Logos");
    EXPECT_EQ(f["eltern_id"], "eigen");
    EXPECT_EQ(nachreichen(), "");
}

TEST_F(Delegation, ZeitUmHinterlegtDenSatzUndDoppelterAuftragWirdAbgelehnt) {
    const std::string vorher = lib::jetzt_text();
    auto e = beauftragen(" Grafik ", " Mal was ");
    const std::string aufgabe = zeile("SELECT id FROM aufgaben WHERE quelle='manager'")["id"];
    const std::string helfer_id = zeile("SELECT id FROM agenten WHERE eltern_id='m'")["id"];
    EXPECT_FALSE(e.fehler);
    EXPECT_EQ(e.text, "Helfer läuft weiter, Ergebnis wird nachgereicht. Aufgabe " + aufgabe +
                          ". Stand: helfer_stand mit dieser Id. Starte keinen zweiten Helfer dafür.");
    const std::string satz =
        zeile("SELECT wert FROM einstellungen WHERE schluessel='helfer.nachreichen." + aufgabe + "'")["wert"];
    const std::string kopf = R"({"aufgabe":")" + aufgabe + R"(","manager_id":"m","helfer_id":")" + helfer_id +
                             R"(","helfer":"Grafik","auftrag":" Mal was ","konto":"k","seit":")";
    ASSERT_EQ(satz.substr(0, kopf.size()), kopf) << satz;
    const std::string seit = json::parse(satz)["seit"];
    EXPECT_GE(seit, vorher);
    EXPECT_EQ(seit.size(), 24u);
    EXPECT_EQ(seit.back(), 'Z');

    // Same order, other helper name: refused while the task is open, also with other blanks.
    const std::string abgelehnt =
        "Helfer Grafik arbeitet noch an diesem Auftrag (Aufgabe " + aufgabe +
        "). Das Ergebnis wird nachgereicht („Nachgereicht: Helfer " + helfer_id +
        "“); Stand mit helfer_stand. Starte keinen zweiten Helfer für dieselbe Sache.";
    for (const auto& [name, auftrag] :
         std::vector<std::pair<std::string, std::string>>{{"Text", "Mal was"}, {"Grafik", "\tMal was\n"}}) {
        auto d = beauftragen(name, auftrag);
        EXPECT_TRUE(d.fehler) << name;
        EXPECT_EQ(d.text, abgelehnt) << name;
    }
    // Letter case counts: another order for another helper.
    EXPECT_FALSE(beauftragen("Text", "MAL WAS").fehler);
    EXPECT_EQ(zeile("SELECT COUNT(*) AS n FROM aufgaben WHERE quelle='manager'")["n"], 2);
    // Once the task ended, the same order is taken again.
    zustand.db()->exec("UPDATE aufgaben SET zustand='fertig' WHERE id='" + aufgabe + "'");
    EXPECT_FALSE(beauftragen("Grafik", "Mal was").fehler);
}

TEST_F(Delegation, AbgebrochenesWartenHinterlegtDenSatzMitDemBeginn) {
    const std::string vorher = lib::jetzt_text();
    std::atomic<int> gefragt{0};
    auto e = beauftragen("Grafik", "Mal was", 240.0, [&] { return ++gefragt >= 3; });
    EXPECT_TRUE(e.fehler);
    EXPECT_EQ(gefragt.load(), 3);
    const json satz = json::parse(nachreichen());
    EXPECT_EQ(satz["helfer"], "Grafik");
    EXPECT_GE(satz["seit"].get<std::string>(), vorher);
    // Begun before the two sleeps of 250 ms, not at the cancellation.
    EXPECT_LT(*lib::rfc3339_ms(satz["seit"].get<std::string>()), lib::jetzt_ms() - 400);
}

TEST_F(Delegation, AblehnungenDesAufrufs) {
    helfer("anna", "Anna", false, "t1");
    helfer("auto9", "M-Helfer 9", true, "t2");
    zustand.db()->exec(
        "INSERT INTO agenten(id, konto_id, art, name, chat_id, eltern_id, erstellt_at, pausiert) "
        "VALUES ('ruhe', 'k', 'helfer', 'Ruhe', 'cauto9', 'm', 't3', 1)");
    struct Fall {
        std::string helfer, auftrag, manager, text;
    };
    for (const auto& f : std::vector<Fall>{
             {"  ", "x", "m", "Feld „helfer“ fehlt: Name des Helfers angeben."},
             {"", " ", "m", "Feld „helfer“ fehlt: Name des Helfers angeben."},
             {"Anna", " \n", "m", "Feld „auftrag“ fehlt: der Auftrag ist leer."},
             {"Anna", "x", "weg", "Manager unbekannt."},
             // Named helpers exist: no automatic one is used, also not the one called by its name.
             {" Niemand ", "x", "m",
              "Helfer „ Niemand “ gibt es nicht. Deine Helfer: Anna, M-Helfer 9, Ruhe."},
             {"m-helfer 9", "x", "m",
              "Helfer „m-helfer 9“ gibt es nicht. Deine Helfer: Anna, M-Helfer 9, Ruhe."},
             {"ruhe", "x", "m", "Dieser Agent ist pausiert."},
         }) {
        auto e = beauftragen(f.helfer, f.auftrag, 0.0, {}, f.manager);
        EXPECT_TRUE(e.fehler) << f.helfer;
        EXPECT_EQ(e.text, f.text) << f.helfer;
    }
    EXPECT_EQ(zeile("SELECT COUNT(*) AS n FROM aufgaben WHERE quelle='manager'")["n"], 0);
    EXPECT_EQ(nachreichen(), "");

    // A named helper found without regard to case and blanks; its stopped task is the failure, with
    // the name as the manager wrote it.
    std::thread runner([this] {
        ASSERT_TRUE(test::warten_bis(
            [&] { return zeile("SELECT COUNT(*) AS n FROM aufgaben WHERE agent_id='anna'")["n"] == 1; }));
        zustand.db()->exec("UPDATE aufgaben SET zustand='gestoppt' WHERE agent_id='anna'");
    });
    auto e = beauftragen(" aNNa ", "Lies Korrektur", 240.0);
    runner.join();
    EXPECT_TRUE(e.fehler);
    EXPECT_EQ(e.text, "Helfer  aNNa : gestoppt.");
    EXPECT_EQ(nachreichen(), "");

    // While a record for Anna is owed, another order to her is refused too.
    EXPECT_FALSE(beauftragen("Anna", "Erster Teil").fehler);
    const std::string offen = zeile("SELECT id FROM aufgaben WHERE text='Erster Teil'")["id"];
    e = beauftragen("anna", "Zweiter Teil");
    EXPECT_TRUE(e.fehler);
    EXPECT_EQ(e.text,
              "Helfer Anna arbeitet noch an diesem Auftrag (Aufgabe " + offen +
                  "). Das Ergebnis wird nachgereicht („Nachgereicht: Helfer anna“); Stand mit helfer_stand. "
                  "Starte keinen zweiten Helfer für dieselbe Sache.");
    // A record of another manager never blocks.
    zustand.db()->exec("UPDATE einstellungen SET wert=replace(wert, '\"manager_id\":\"m\"', "
                       "'\"manager_id\":\"anderer\"') WHERE schluessel LIKE 'helfer.nachreichen.%'");
    EXPECT_FALSE(beauftragen("anna", "Zweiter Teil").fehler);
}

TEST_F(Delegation, WahlUnterBeschaeftigtenAutomatischenHelfern) {
    helfer("h1", "M-Helfer 1", true, "0001");
    helfer("h2", "M-Helfer 2", true, "0002");
    beschaeftigen("h1");
    // Each call leaves a record of its late result; dropped here, so that only the choice decides.
    const auto beauftragen = [this](const std::string& name, const std::string& auftrag) {
        Delegation::beauftragen(name, auftrag);
        zustand.db()->exec("DELETE FROM einstellungen WHERE schluessel LIKE 'helfer.nachreichen.%'");
    };
    // The one named is busy: the first idle one takes it.
    beauftragen("M-Helfer 1", "A");
    EXPECT_EQ(zeile("SELECT agent_id FROM aufgaben WHERE text='A'")["agent_id"], "h2");
    // All busy with fewer than four: a new one, numbered past the count.
    beauftragen("Neu", "B");
    EXPECT_EQ(
        zeile("SELECT a.name FROM aufgaben f JOIN agenten a ON a.id=f.agent_id WHERE f.text='B'")["name"],
        "M-Helfer 3");
    helfer("h4", "M-Helfer 4", true, "0004");
    beschaeftigen("h4");
    // Four, all busy: the one named, else the first by creation.
    beauftragen("M-Helfer 2", "C");
    EXPECT_EQ(zeile("SELECT agent_id FROM aufgaben WHERE text='C'")["agent_id"], "h2");
    beauftragen("Irgendwer", "D");
    EXPECT_EQ(zeile("SELECT agent_id FROM aufgaben WHERE text='D'")["agent_id"], "h1");
    EXPECT_EQ(zeile("SELECT COUNT(*) AS n FROM agenten WHERE eltern_id='m'")["n"], 4);
}

TEST_F(Delegation, GleichzeitigeAufrufeNehmenNichtDenselbenHelfer) {
    std::vector<std::thread> aufrufe;
    for (int i = 0; i < 3; ++i)
        aufrufe.emplace_back([this, i] { beauftragen("Teil", "Teil " + std::to_string(i)); });
    for (auto& t : aufrufe)
        t.join();
    EXPECT_EQ(zeile("SELECT COUNT(DISTINCT agent_id) AS n FROM aufgaben WHERE quelle='manager'")["n"], 3);
    EXPECT_EQ(
        zeile("SELECT group_concat(name, ',') AS n FROM (SELECT name FROM agenten WHERE eltern_id='m' ORDER "
              "BY name)")["n"],
        "M-Helfer 1,M-Helfer 2,M-Helfer 3");
}

TEST(ManagerWerkzeugeImSchritt, OhneAgentUndOhneChatKeinAufruf) {
    agent::LaufKontext k;
    bool gerufen = false;
    k.manager_werkzeug = [&](const std::string&, const json&) {
        gerufen = true;
        return std::optional<agent::WerkzeugErgebnis>(agent::WerkzeugErgebnis{"ja", false});
    };
    modelle::WerkzeugAnfrage aufruf{"w1", "helfer_beauftragen", {{"helfer", "A"}, {"auftrag", "B"}}};
    auto e = agent::agent_werkzeug_ausfuehren(k, aufruf);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->fehler);
    EXPECT_EQ(e->text, "Nur Manager-Agenten können Helfer beauftragen.");
    EXPECT_FALSE(gerufen);
    k.agent_id = "m";
    e = agent::agent_werkzeug_ausfuehren(k, aufruf);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text, "ja");
    EXPECT_TRUE(gerufen);

    // The project tool needs a chat of an account before anything is asked.
    gerufen = false;
    modelle::WerkzeugAnfrage projekt{"w2", "projekt_anlegen", {{"name", "Website"}}};
    for (const auto& [chat, konto] :
         std::vector<std::pair<std::optional<std::string>, std::string>>{{std::nullopt, "k"}, {"cm", ""}}) {
        k.chat_id = chat;
        k.konto_id = konto;
        e = agent::agent_werkzeug_ausfuehren(k, projekt);
        ASSERT_TRUE(e);
        EXPECT_TRUE(e->fehler);
        EXPECT_EQ(e->text, "Projekt anlegen geht nur im Chat eines Kontos.");
    }
    EXPECT_FALSE(gerufen);
}

} // namespace
