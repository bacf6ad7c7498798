// The task list of a chat: merge with its evidence test, the store, the bounded block and its
// replacement in a system text, the Markdown list and the reading of the extraction's answer.
#include "chats/aufgabenliste.hpp"
#include "ereignisse/ereignisse.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <gtest/gtest.h>

namespace {

using chat_aufgaben::ChatAufgabe;

ChatAufgabe aufgabe(std::string id, std::string text, std::string zustand, std::string quelle = "",
                    std::string beleg = "") {
    return {std::move(id), std::move(text), std::move(quelle), std::move(zustand), std::move(beleg)};
}

TEST(Aufgabenliste, BelegPruefen) {
    const std::string verlauf = "Fertig: commit 3F9A1C2E4B ist drin. Alle Tests grün! Sonst nichts.";
    struct Fall {
        const char* beleg;
        bool gilt;
    } faelle[] = {
        {"Commit 3f9a1c2e, 12 passed", true}, // hash inside a longer word
        {"Alle Tests grün … Build ok", true}, // first fragment
        {"abcdefab", false},                  // no digit: no hash, too short as fragment
        {"12345678", false},                  // no letter
        {"3f9a1c", false},                    // six characters
        {"kurz", false},                      // under six characters
        {"Build ok; nichts davon", false},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(chat_aufgaben::beleg_pruefen(f.beleg, verlauf), f.gilt) << f.beleg;
    EXPECT_FALSE(chat_aufgaben::beleg_pruefen("Commit 3f9a1c2e", ""));
    EXPECT_EQ(chat_aufgaben::vergleichstext("Login-Seite  bauen!"), "login seite bauen");
}

TEST(Aufgabenliste, ZusammenfuehrenHebtNurAn) {
    std::vector<ChatAufgabe> alt = {
        aufgabe("e", "Datenbank sichern", "erledigt", "Nachricht 3", "Commit 3f9a1c2e"),
        aufgabe("u", "Logo austauschen", "unklar"),
        aufgabe("o", "Login-Seite bauen.", "offen", "Nachricht 3")};
    std::vector<ChatAufgabe> neu = {
        aufgabe("e", "egal", "offen"),                                     // done stays done
        aufgabe("", "logo AUSTAUSCHEN", "offen", "Nachricht 8"),           // unclear rises, takes the source
        aufgabe("x9", "LOGIN-Seite bauen", "unklar", "Nachricht 9"),       // text match, no fall, source kept
        aufgabe("", "Tests schreiben", "erledigt", "Nachricht 4", "kurz"), // evidence refused: open
        aufgabe("", "tests schreiben!", "erledigt", "", "Commit 3f9a1c2e"), // same new task rises
    };
    auto liste = chat_aufgaben::zusammenfuehren(alt, neu, "commit 3f9a1c2e gemacht");
    ASSERT_EQ(liste.size(), 4u);
    EXPECT_EQ(liste[0], alt[0]);
    EXPECT_EQ(liste[1], aufgabe("u", "Logo austauschen", "offen", "Nachricht 8"));
    EXPECT_EQ(liste[2], alt[2]);
    EXPECT_EQ(liste[3].text, "Tests schreiben");
    EXPECT_EQ(liste[3].zustand, "erledigt");
    EXPECT_EQ(liste[3].beleg, "Commit 3f9a1c2e");
    EXPECT_EQ(liste[3].quelle, "Nachricht 4");
    EXPECT_EQ(liste[3].id.size(), 16u);
}

TEST(Aufgabenliste, BlockGrenzen) {
    std::vector<ChatAufgabe> liste;
    for (int i = 0; i < 85; ++i)
        liste.push_back(aufgabe("o" + std::to_string(i), "Offen " + std::to_string(i), "offen"));
    for (int i = 0; i < 3; ++i)
        liste.push_back(aufgabe("u" + std::to_string(i), "Unklar " + std::to_string(i), "unklar"));
    for (int i = 0; i < 20; ++i)
        liste.push_back(aufgabe("e" + std::to_string(i), "Fertig " + std::to_string(i), "erledigt", "",
                                i == 19 ? std::string(130, 'b') : "Beleg"));
    auto block = *chat_aufgaben::liste_schreiben(liste, false);
    EXPECT_TRUE(block.starts_with("<aufgabenliste>\nAufgabenliste dieses Chats"));
    EXPECT_NE(
        block.find("- [ ] Offen 79\nUnklar (nachfragen oder prüfen):\n- … und 8 weitere offene Aufgaben\n"
                   "Erledigt (mit Beleg):\n- [x] Fertig 5 – Beleg: Beleg\n"),
        std::string::npos)
        << block;
    EXPECT_EQ(block.find("Fertig 4 "), std::string::npos);
    EXPECT_TRUE(
        block.ends_with("- [x] Fertig 19 – Beleg: " + std::string(120, 'b') + " […] \n</aufgabenliste>"));

    std::vector<ChatAufgabe> englisch(liste.begin(), liste.begin() + 81);
    auto en = *chat_aufgaben::liste_schreiben(englisch, true);
    EXPECT_NE(en.find("Open:\n"), std::string::npos);
    EXPECT_NE(en.find("- … and 1 more open tasks\n</aufgabenliste>"), std::string::npos) << en;
    EXPECT_FALSE(chat_aufgaben::liste_schreiben({}, false));
}

TEST(Aufgabenliste, ErsetzenUndMarkdown) {
    const std::string block = "<aufgabenliste>\nX\n</aufgabenliste>";
    struct Fall {
        const char* text;
        std::string erwartet;
    } faelle[] = {
        {"System.  \n", "System.\n\n" + block},
        {"  \n", block},
        {"A <aufgabenliste>alt</aufgabenliste> B", "A  B\n\n" + block},
        {"A </aufgabenliste> <aufgabenliste> ", "A </aufgabenliste> <aufgabenliste>\n\n" + block},
        {"<aufgabenliste>1</aufgabenliste>x<aufgabenliste>2</aufgabenliste>",
         "x<aufgabenliste>2</aufgabenliste>\n\n" + block},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(chat_aufgaben::liste_ersetzen(f.text, block), f.erwartet) << f.text;
    EXPECT_EQ(
        chat_aufgaben::liste_als_text({aufgabe("e", "Sichern", "erledigt", "Nachricht 7", "Sicherung ok")}),
        "## Offene Aufgaben\nkeine\n\n## Erledigte Aufgaben (mit Beleg)\n- [x] Sichern (Nachricht 7) – "
        "Beleg: "
        "Sicherung ok");
}

TEST(Aufgabenliste, AntwortLesen) {
    using Liste = std::vector<ChatAufgabe>;
    auto lesen = [](std::string_view t) { return chat_aufgaben::antwort_lesen(t); };
    EXPECT_EQ(std::get<Liste>(lesen("- 1. **OFFEN** | | Login bauen\r\nfertig | | Nein\n")),
              (Liste{aufgabe("", "Login bauen", "offen")}));
    EXPECT_EQ(std::get<Liste>(lesen("erledigt | `a1` | Test | Nachricht 3 | `Commit | 3f9a1c2e`")),
              (Liste{aufgabe("a1", "Test", "erledigt", "Nachricht 3", "Commit | 3f9a1c2e")}));
    EXPECT_EQ(std::get<Liste>(lesen("Hier: [{\"text\":\" A \",\"zustand\":\"Fertig\"},{\"text\":\"\"}] ok")),
              (Liste{aufgabe("", "A", "unklar")}));
    for (const char* leer : {"", "Keine Aufgaben.", "(none)", "`leer`", "*keine*"})
        EXPECT_TRUE(std::get<Liste>(lesen(leer)).empty()) << leer;
    EXPECT_EQ(std::get<std::string>(lesen("Das war alles.")),
              "weder Zeilen im Format zustand | id | Text noch ein JSON-Array in der Antwort");
    EXPECT_TRUE(std::get<std::string>(lesen("[a] und [b]")).starts_with("JSON ungueltig: "));
}

TEST(Aufgabenliste, SpeichernAllesOderNichts) {
    test::TempOrdner ordner;
    auto zustand = ereignisse::zustand_anlegen(ordner / "zelta.db", programm::konfig_vorgabe());
    {
        auto db = zustand.db();
        chat_aufgaben::speichern(db, "c", {aufgabe("a", "Eins", "offen"), aufgabe("b", "Zwei", "unklar")});
        chat_aufgaben::speichern(
            db, "c", {aufgabe("b", "anders", "erledigt", "N 2", "Beleg!"), aufgabe("z", "Drei", "offen")});
        EXPECT_ANY_THROW(chat_aufgaben::speichern(
            db, "c", {aufgabe("a", "Eins", "erledigt", "", "x"), aufgabe("y", "Kaputt", "fertig")}));
        auto liste = chat_aufgaben::laden(db, "c");
        EXPECT_EQ(liste, (std::vector<ChatAufgabe>{aufgabe("a", "Eins", "offen"),
                                                   aufgabe("b", "Zwei", "erledigt", "N 2", "Beleg!"),
                                                   aufgabe("z", "Drei", "offen")}));
    }
}

} // namespace
