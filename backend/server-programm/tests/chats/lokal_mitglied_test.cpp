// On a local install the machine is the owner's: the agent of a second account asks for the shell,
// the background shell, the console, a test run and a tool install over the real server on
// loopback and gets the answer of the cloud kind, while the owner's agent runs the same command.
#include <filesystem>

#include "fake_anbieter.hpp"
#include "test_daten.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class LokalMitglied : public test::LokalChatTest {
  protected:
    // Sends the message in the chat and waits until its answer has ended.
    void senden_und_warten(const std::string& chat, const std::string& sitzung) {
        auto s = test::anfrage(port, "POST", "/api/v1/chats/" + chat + "/nachrichten",
                               {.token = sitzung, .koerper = json{{"text", "Bitte ausführen."}}.dump()});
        ASSERT_EQ(s.status, 200) << s.koerper;
        ASSERT_TRUE(test::warten_bis([&] {
            return wert("SELECT zustand FROM nachrichten WHERE chat_id='" + chat +
                        "' AND rolle='ki' ORDER BY ts DESC LIMIT 1") == "fertig";
        }));
    }
    std::string ergebnis(const std::string& chat, const std::string& name) {
        return wert("SELECT w.zustand || '|' || w.ergebnis FROM werkzeug_aufrufe w JOIN nachrichten n ON "
                    "n.id=w.nachricht_id WHERE n.chat_id='" +
                    chat + "' AND w.name='" + name + "' ORDER BY w.rowid LIMIT 1");
    }
};

TEST_F(LokalMitglied, BekommtDieAntwortDerCloud) {
    std::string besitzer;
    {
        SQLite::Database db = db::oeffnen(db_pfad);
        test::konto_anlegen(db, {.id = "o", .rolle = "staff", .hauptnutzer = true});
        besitzer = test::sitzung_anlegen(db, {.konto = "o", .id = "so", .geraet = "go", .plattform = ""});
        test::chat_anlegen(
            db, {.id = "co", .konto = "o", .titel = "", .anbieter = "lokal", .modell = "qwen-test"});
    }
    const std::string befehl = "echo $((6*7)) > beweis.txt; cat beweis.txt";
    fake.antworten({test::aufrufe_strom({{"shell", {{"befehl", befehl}}},
                                         {"shell", {{"befehl", befehl}, {"hintergrund", true}}},
                                         {"konsole", {{"befehl", befehl}}},
                                         {"tests_laufen", {{"ordner", ""}}},
                                         {"werkzeug_einrichten", {{"name", "git"}}}}),
                    test::text_strom("Erledigt.", 20, 4),
                    test::aufrufe_strom({{"shell", {{"befehl", befehl}}}}),
                    test::text_strom("Erledigt.", 20, 4)});

    senden_und_warten("c", token);
    for (const char* name : {"shell", "konsole", "tests_laufen", "werkzeug_einrichten"})
        EXPECT_EQ(ergebnis("c", name), "fehler|Geht nur in der Desktop-App") << name;
    EXPECT_EQ(wert("SELECT COUNT(*) FROM werkzeug_aufrufe WHERE name='shell' AND ergebnis='Geht nur in der "
                   "Desktop-App'"),
              "2");
    for (const auto& e : fs::recursive_directory_iterator(ordner / "arbeit"))
        EXPECT_NE(e.path().filename(), "beweis.txt") << e.path();

    senden_und_warten("co", besitzer);
    EXPECT_EQ(ergebnis("co", "shell").rfind("fertig|42\n[Exit-Code 0]", 0), 0u) << ergebnis("co", "shell");
}

} // namespace
