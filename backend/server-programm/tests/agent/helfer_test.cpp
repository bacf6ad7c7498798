// A manager's look at its helpers' tasks and the record of a late result, on a real database file.
#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "ereignisse/ereignisse.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;

class Helfer : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", programm::konfig_vorgabe());

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "k"});
        for (const char* c : {"cm", "cn", "ch", "cf"})
            test::chat_anlegen(zustand, {.id = c, .konto = "k"});
        zustand.db()->exec(
            "INSERT INTO agenten(id, konto_id, art, name, chat_id, eltern_id, erstellt_at) VALUES "
            "('m', 'k', 'manager', 'M', 'cm', NULL, 't'), ('n', 'k', 'manager', 'N', 'cn', NULL, 't'), "
            "('h', 'k', 'helfer', 'Hilfe', 'ch', 'm', 't'), ('f', 'k', 'helfer', 'Fremd', 'cf', 'n', 't');"
            "INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at, ergebnis, "
            "fehler) VALUES "
            "('alt', 'k', 'h', 'manager', 'x', 'fertig', '2025-01-01', 'früher', NULL), "
            "('neu', 'k', 'h', 'manager', 'x', 'laeuft', '2025-01-02', NULL, ''), "
            "('hand', 'k', 'h', 'hand', 'x', 'laeuft', '2025-01-03', NULL, NULL), "
            "('fremd', 'k', 'f', 'manager', 'x', 'laeuft', '2025-01-02', NULL, NULL)");
    }
    agent::WerkzeugErgebnis stand(const std::string& id) { return agent::helfer_stand(zustand, "m", id); }
};

TEST_F(Helfer, StandEinesAuftrags) {
    struct Fall {
        const char* id;
        std::string text;
        bool fehler;
    };
    for (
        const auto& f : std::vector<Fall>{
            {"  ", "Feld „id“ fehlt: Aufgaben-Id aus helfer_beauftragen oder Id des Helfers.", true},
            {"fremd", "Kein Helfer-Auftrag „fremd“ von dir gefunden.", true},
            {"hand", "Kein Helfer-Auftrag „hand“ von dir gefunden.", true},
            // A helper's id shows its newest task from a manager; an empty error is left out.
            {" h ",
             R"({"aufgabe":"neu","ende_at":null,"erstellt_at":"2025-01-02","helfer":"Hilfe","start_at":null,)"
             R"("wird_nachgereicht":false,"zustand":"laeuft"})",
             false},
            {"alt",
             R"({"aufgabe":"alt","ende_at":null,"ergebnis":"früher","erstellt_at":"2025-01-01","helfer":"Hilfe",)"
             R"("start_at":null,"wird_nachgereicht":false,"zustand":"fertig"})",
             false}}) {
        auto e = stand(f.id);
        EXPECT_EQ(e.text, f.text) << f.id;
        EXPECT_EQ(e.fehler, f.fehler) << f.id;
    }
    // The result is cut by characters, never inside one.
    std::string lang;
    for (int i = 0; i < 20001; ++i)
        lang += "ä";
    {
        auto db = zustand.db();
        auto& u = db.sql("UPDATE aufgaben SET ergebnis=?1 WHERE id='alt'");
        u.bind(1, lang);
        u.exec();
    }
    auto bericht = json::parse(stand("alt").text);
    EXPECT_EQ(bericht["ergebnis"], lang.substr(0, 40000));
}

TEST_F(Helfer, VormerkungSchreibtEinmalUndNurScharf) {
    {
        agent::NachreichenVormerkung v;
        v.zustand = zustand;
        v.satz = {"neu", "m", "h", "Hilfe", "Prüfe \"a\"", "k", "2026-01-31T09:05:00.123Z"};
    }
    EXPECT_EQ(
        test::zeile_lesen(
            zustand,
            "SELECT COUNT(*) AS n FROM einstellungen WHERE schluessel LIKE 'helfer.nachreichen.%'")["n"],
        0);
    for (const char* auftrag : {"erst", "dann"}) {
        agent::NachreichenVormerkung v;
        v.zustand = zustand;
        v.satz = {"neu", "m", "h", "Hilfe", auftrag, "k", "2026-01-31T09:05:00.123Z"};
        v.scharf = true;
        agent::nachreichen_vormerken(v);
        EXPECT_FALSE(v.scharf);
    }
    EXPECT_EQ(
        test::zeile_lesen(zustand,
                          "SELECT wert FROM einstellungen WHERE schluessel='helfer.nachreichen.neu'")["wert"],
        R"({"aufgabe":"neu","manager_id":"m","helfer_id":"h","helfer":"Hilfe","auftrag":"dann","konto":"k",)"
        R"("seit":"2026-01-31T09:05:00.123Z"})");
    // Dropped while armed, the guard stores its record too.
    {
        agent::NachreichenVormerkung v;
        v.zustand = zustand;
        v.satz = {"alt", "m", "h", "Hilfe", "x", "k", "t"};
        v.scharf = true;
    }
    EXPECT_EQ(json::parse(stand("alt").text)["wird_nachgereicht"], true);
    EXPECT_EQ(json::parse(stand("neu").text)["wird_nachgereicht"], true);
}

} // namespace
