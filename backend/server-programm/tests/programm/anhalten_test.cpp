// Holding a manager from the command line while the real server runs its task against a fake
// provider that stalls: the server's planner step stops the run, the command reports it.
#include "fake_anbieter.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

class ManagerAnhalten : public test::LokalChatTest {
  protected:
    json los(const std::string& methode, const std::string& ziel, const json& koerper) {
        const auto a = test::anfrage(port, methode, ziel, {.token = token, .koerper = koerper.dump()});
        EXPECT_EQ(a.status, 201) << a.koerper;
        return json::parse(a.koerper, nullptr, false);
    }
};

TEST_F(ManagerAnhalten, LaufendeAntwortWirdVomServerGestoppt) {
    const std::string chef =
        los("POST", "/api/v1/laufzeit/agenten",
            {{"art", "manager"}, {"name", "Website"}, {"anbieter", "lokal"}, {"modell", "qwen-test"}})
            .value("id", "");
    const std::string helfer = los("POST", "/api/v1/laufzeit/agenten",
                                   {{"art", "helfer"},
                                    {"name", "Setzer"},
                                    {"eltern_id", chef},
                                    {"anbieter", "lokal"},
                                    {"modell", "qwen-test"}})
                                   .value("id", "");
    ASSERT_FALSE(helfer.empty());
    test::Skript haengt = test::text_strom("Halb fertig", 30, 5);
    haengt.halten = true;
    fake.antworten({haengt});
    const std::string aufgabe =
        los("POST", "/api/v1/laufzeit/agenten/" + chef + "/aufgaben", {{"text", "Baue die Seite"}})
            .value("id", "");
    ASSERT_TRUE(test::warten_bis(
        [&] {
            return wert("SELECT zustand FROM aufgaben WHERE id='" + aufgabe + "'") == "laeuft" &&
                   fake.offen() == 1;
        },
        std::chrono::seconds(20)));
    sql("UPDATE konten SET rolle='staff', hauptnutzer=1, email='chef@x.de' WHERE id='a'");

    const test::Umgebung umgebung = {{"ZELTA_DB", db_pfad}, {"HOME", ordner.pfad().string()}};
    auto mit_owner = umgebung;
    mit_owner.emplace_back("ZELTA_OWNER", "chef@x.de");
    // Without --von and with another owner nothing is written.
    const auto ohne_von = test::befehl({"manager", "anhalten", "Website"}, mit_owner);
    EXPECT_EQ(ohne_von.code, 1);
    EXPECT_EQ(ohne_von.fehler, "Bitte --von <Rolle> angeben (z. B. vscode-aufsicht).\n");
    auto fremd = umgebung;
    fremd.emplace_back("ZELTA_OWNER", "jemand@x.de");
    const auto falsch = test::befehl({"manager", "anhalten", "Website", "--von", "aufsicht"}, fremd);
    EXPECT_EQ(falsch.code, 1);
    EXPECT_EQ(falsch.fehler, "Owner-Konto hat E-Mail chef@x.de, nicht jemand@x.de – nichts gemacht\n");
    EXPECT_EQ(zahl("SELECT count(*) FROM einstellungen WHERE schluessel LIKE 'manager.angehalten.%'"), 0);

    const auto halt = test::befehl({"manager", "anhalten", "Website", "--von", "aufsicht"}, mit_owner);
    EXPECT_EQ(halt.code, 0) << halt.fehler;
    EXPECT_EQ(halt.aus, "Website: angehalten · stoppe 1: Website (" + aufgabe +
                            ") · 0 wartende bleiben liegen\nGestoppt: 1 von 1 Läufen\n");
    EXPECT_TRUE(server->warten_auf("Manager angehalten: 1 Lauf/Laeufe gestoppt\n", std::chrono::seconds(5)))
        << server->ausgabe();
    EXPECT_EQ(wert("SELECT zustand FROM aufgaben WHERE id='" + aufgabe + "'"), "gestoppt");
    EXPECT_EQ(wert("SELECT json_extract(wert, '$.von') || '|' || json_extract(wert, '$.war_pausiert') FROM "
                   "einstellungen WHERE schluessel='manager.angehalten." +
                   chef + "'"),
              "aufsicht|0");
    EXPECT_EQ(wert("SELECT pausiert FROM agenten WHERE id='" + chef + "'"), "1");
    EXPECT_EQ(wert("SELECT wer || '|' || ip FROM protokoll WHERE aktion='manager_anhalten'"),
              "aufsicht|1 Laeufe");

    // A helper's task does not start while its manager is held.
    fake.freigeben();
    los("POST", "/api/v1/laufzeit/agenten/" + helfer + "/aufgaben", {{"text", "Setz den Text"}});
    EXPECT_EQ(wert("SELECT zustand FROM aufgaben WHERE agent_id='" + helfer + "'"), "wartet");
    const auto zeigen = test::befehl({"manager", "zeigen"}, mit_owner);
    EXPECT_EQ(zeigen.code, 0);
    EXPECT_NE(zeigen.aus.find("Website · angehalten seit 20"), std::string::npos) << zeigen.aus;
    EXPECT_NE(zeigen.aus.find(" von aufsicht · 0\n"), std::string::npos) << zeigen.aus;

    const auto frei = test::befehl({"manager", "freigeben", "website", "--von", "aufsicht"}, mit_owner);
    EXPECT_EQ(frei.aus, "Website: freigegeben · 1 wartende Aufträge starten jetzt\n");
    EXPECT_EQ(wert("SELECT pausiert FROM agenten WHERE id='" + chef + "'"), "0");
    const auto nochmal = test::befehl({"manager", "freigeben", "Website", "--von", "aufsicht"}, mit_owner);
    EXPECT_EQ(nochmal.aus, "Website: war nicht angehalten\n");
}

} // namespace
