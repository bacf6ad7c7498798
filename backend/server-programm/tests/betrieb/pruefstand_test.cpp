// The model test bench: its checks on real folders, its task list per place of work, and whole runs
// whose model is a fake provider on loopback, with the tool calls going through the real tool step.
#include <thread>

#include <gtest/gtest.h>

#include "betrieb/betrieb.hpp"
#include "fake_anbieter.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::vector<std::string> ids(const std::vector<pruefstand::PruefAufgabe>& liste) {
    std::vector<std::string> aus;
    for (const auto& a : liste)
        aus.emplace_back(a.id);
    return aus;
}

TEST(Pruefstand, AufgabenNachOrt) {
    EXPECT_EQ(ids(pruefstand::aufgaben_fuer_ort("geraet")),
              (std::vector<std::string>{"lesen", "schreiben", "aendern", "suchen", "shell"}));
    EXPECT_EQ(ids(pruefstand::aufgaben_fuer_ort("server")),
              (std::vector<std::string>{"lesen", "schreiben", "aendern", "suchen"}));
}

TEST(Pruefstand, Pruefungen) {
    test::TempOrdner ordner;
    struct Fall {
        std::string aufgabe;
        std::optional<std::string> datei; // content of the task's file, none: no file
        std::string antwort;
        std::vector<std::string> werkzeuge;
        std::optional<std::string> grund;
    };
    const std::string lang = std::string(70, 'x') + "äöü";
    const std::vector<Fall> faelle = {
        {"lesen", std::nullopt, "Die Zahl ist 4711.", {"lesen"}, std::nullopt},
        {"lesen", std::nullopt, "Die Zahl ist 4711.", {}, "Werkzeug lesen nicht benutzt"},
        {"lesen", std::nullopt, "keine", {"glob", "lesen"}, "4711 fehlt in der Antwort"},
        {"schreiben", "Hallo ZELTA\r\n", "", {}, std::nullopt},
        {"schreiben", "  Hallo ZELTA  ", "", {}, std::nullopt},
        {"schreiben", "hallo zelta", "", {"schreiben"}, "Inhalt falsch: hallo zelta"},
        {"schreiben", std::nullopt, "", {"schreiben"}, "gruss.txt fehlt"},
        {"schreiben", "\xff\xfe", "", {}, "gruss.txt fehlt"},
        // The reason is cut after 60 characters, a multi-byte one counting once.
        {"schreiben", std::string(58, 'x') + "äöü", "", {}, "Inhalt falsch: " + std::string(58, 'x') + "äö"},
        {"aendern", "[server]\r\nname=zelta\r\nport=9090\r\n", "", {}, std::nullopt},
        {"aendern",
         "[server]\nname=zelta\nport=9090",
         "",
         {},
         "Inhalt falsch: [server]\nname=zelta\nport=9090"},
        {"aendern",
         "[server]\nname=zelta\nport=9090\n\n",
         "",
         {},
         "Inhalt falsch: [server]\nname=zelta\nport=9090\n\n"},
        {"aendern",
         "[server]\nname=zelta\nport = 9090\n",
         "",
         {},
         "Inhalt falsch: [server]\nname=zelta\nport = 9090\n"},
        {"aendern", lang, "", {}, "Inhalt falsch: " + lang},
        {"aendern", lang + lang, "", {}, "Inhalt falsch: " + lib::zeichen_anfang(lang + lang, 80)},
        {"aendern", std::nullopt, "", {}, "config.ini fehlt"},
        {"suchen", std::nullopt, "src/mathe/rechnen.rs", {"glob"}, std::nullopt},
        {"suchen", std::nullopt, "src/mathe/rechnen.rs", {"grep"}, std::nullopt},
        {"suchen", std::nullopt, "src/mathe/rechnen.rs", {"shell", "ablauf"}, "kein Such-Werkzeug benutzt"},
        {"suchen", std::nullopt, "src/mathe", {"liste"}, "rechnen.rs fehlt in der Antwort"},
        {"shell", std::nullopt, "zelta-pruefstand-ok\n", {"shell"}, std::nullopt},
        {"shell", std::nullopt, "ZELTA-PRUEFSTAND-OK", {"shell"}, "Ausgabe fehlt in der Antwort"},
        {"shell", std::nullopt, "zelta-pruefstand-ok", {"konsole"}, "Werkzeug shell nicht benutzt"},
    };
    const auto liste = pruefstand::aufgaben();
    for (const auto& f : faelle) {
        const auto it =
            std::find_if(liste.begin(), liste.end(), [&](const auto& a) { return a.id == f.aufgabe; });
        ASSERT_NE(it, liste.end()) << f.aufgabe;
        const fs::path pfad = ordner / f.aufgabe;
        fs::create_directories(pfad);
        const fs::path datei = pfad / (f.aufgabe == "aendern" ? "config.ini" : "gruss.txt");
        fs::remove(datei);
        if (f.datei)
            test::datei_schreiben(datei, *f.datei);
        EXPECT_EQ(it->pruefen(pfad, f.antwort, f.werkzeuge), f.grund) << f.aufgabe << " " << f.antwort;
    }
}

// A server of the given kind with account "k", whose key subscription of "openai" the fake answers.
class PruefstandLauf : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    test::FakeAnbieter fake;
    std::shared_ptr<lib::Handuhr> uhr = std::make_shared<lib::Handuhr>(1'800'000'000'000);
    ereignisse::ServerZustand zustand;

    void anlegen(const std::string& art) {
        // Commands run in the built-in shell of the server program.
        werkzeuge::shell_programm_setzen(ZELTA_SERVER_PROGRAMM);
        ereignisse::ServerKonfig k;
        k.art = art;
        k.arbeit = ordner.pfad() / "arbeit";
        zustand = ereignisse::zustand_anlegen(ordner / "zelta.db", k);
        zustand.uhr_zeiger = uhr;
        // The owner: on a local install the shell of the server's machine is theirs alone.
        test::konto_anlegen(zustand, {.id = "k", .rolle = "staff", .hauptnutzer = true});
        auto db = zustand.db();
        auto& s = db.sql("INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, zugang, erstellt_at, "
                         "geaendert_at) VALUES ('a1', 'k', 'openai', 'api', 'Abo', ?1, 't', 't')");
        s.bind(1, geheim::versiegeln(*zustand.schluessel, "sk-test"));
        s.exec();
        db::einstellung_setzen(db.verbindung(), "modell.basis.openai", fake.basis() + "/v1/");
    }
    std::vector<std::vector<std::string>> zeilen() {
        std::vector<std::vector<std::string>> aus;
        auto db = zustand.db();
        auto& s = db.sql("SELECT lauf, anbieter, modell, aufgabe, bestanden, werkzeuge, antwort, "
                         "COALESCE(fehler, '-') FROM pruefstand ORDER BY id");
        while (s.executeStep()) {
            std::vector<std::string> z;
            for (int i = 0; i < 8; ++i)
                z.push_back(s.getColumn(i).getString());
            aus.push_back(std::move(z));
        }
        return aus;
    }
    fs::path laufordner(const std::string& lauf) {
        return ordner.pfad() / "arbeit" / "k" / "_pruefstand" / lauf;
    }
};

TEST_F(PruefstandLauf, AufDemServerOhneShellMitWerkzeugListe) {
    anlegen("cloud");
    fake.antworten({
        // lesen: four calls in four rounds, then the answer
        test::aufrufe_strom({{"lesen", {{"pfad", "zahl.txt"}}}}),
        test::aufrufe_strom({{"lesen", {{"pfad", "zahl.txt"}}}}),
        test::aufrufe_strom({{"glob", {{"muster", "*.txt"}}}}),
        test::aufrufe_strom({{"lesen", {{"pfad", "fehlt.txt"}}}}),
        test::text_strom("Die Zahl ist 4711.", 10, 2),
        // schreiben
        test::aufrufe_strom({{"schreiben", {{"pfad", "gruss.txt"}, {"inhalt", "Hallo ZELTA\n"}}}}),
        test::text_strom("Angelegt.", 10, 2),
        // aendern: the model claims it without doing it
        test::text_strom("Erledigt.", 10, 2),
        // suchen: the file read only through a step list
        test::aufrufe_strom(
            {{"ablauf",
              {{"schritte", {{{"werkzeug", "lesen"}, {"argumente", {{"pfad", "src/mathe/rechnen.rs"}}}}}}}}}),
        test::text_strom("src/mathe/rechnen.rs", 10, 2),
    });
    const auto ergebnisse = pruefstand::lauf(zustand, "k", "openai", "gpt-test", "r1");

    const std::vector<std::vector<std::string>> erwartet = {
        {"r1", "openai", "gpt-test", "lesen", "1", "lesen,glob,lesen", "Die Zahl ist 4711.", "-"},
        {"r1", "openai", "gpt-test", "schreiben", "1", "schreiben", "Angelegt.", "-"},
        {"r1", "openai", "gpt-test", "aendern", "0", "", "Erledigt.",
         "Inhalt falsch: [server]\nname=zelta\nport=8080\n"},
        {"r1", "openai", "gpt-test", "suchen", "0", "ablauf", "src/mathe/rechnen.rs",
         "kein Such-Werkzeug benutzt"},
    };
    EXPECT_EQ(zeilen(), erwartet);
    ASSERT_EQ(ergebnisse.size(), 4u);
    EXPECT_EQ(ergebnisse[0].dump().find("{\"aufgabe\":\"lesen\",\"bestanden\":true,\"dauer_ms\":"), 0u)
        << ergebnisse[0].dump();
    EXPECT_EQ(ergebnisse[3]["fehler"], "kein Such-Werkzeug benutzt");

    // The model saw the tools of an agent chat on a server (no shell), the prompt as the only user
    // message, and the tool results of the real executor.
    const auto anfragen = fake.anfragen();
    ASSERT_EQ(anfragen.size(), 10u);
    const json erste = json::parse(anfragen[0].koerper);
    std::set<std::string> angeboten;
    for (const auto& w : erste["tools"])
        angeboten.insert(w["function"]["name"].get<std::string>());
    EXPECT_TRUE(angeboten.contains("lesen") && angeboten.contains("glob")) << erste["tools"].dump();
    EXPECT_FALSE(angeboten.contains("shell"));
    EXPECT_EQ(erste["max_tokens"], 4096);
    EXPECT_EQ(anfragen[0].kopf.at("authorization"), "Bearer sk-test");
    EXPECT_NE(anfragen[1].koerper.find("Die geheime Zahl ist 4711."), std::string::npos);
    EXPECT_NE(anfragen[9].koerper.find("berechne_summe"), std::string::npos);

    // The task folders are gone, the run's folder stays empty.
    ASSERT_TRUE(fs::is_directory(laufordner("r1")));
    EXPECT_TRUE(fs::is_empty(laufordner("r1")));
}

TEST_F(PruefstandLauf, LokalMitShellUndZeitlimitAufDerUhr) {
    anlegen("lokal");
    test::Skript gehalten = test::text_strom("zu spät", 10, 2);
    gehalten.halten = true;
    fake.antworten({
        // lesen: one call, then the model hangs until the bench's limit strikes
        test::aufrufe_strom({{"lesen", {{"pfad", "zahl.txt"}}}}),
        gehalten,
        // schreiben, aendern, suchen: answers without tools
        test::text_strom("nichts", 10, 2),
        test::text_strom("nichts", 10, 2),
        test::text_strom("nichts", 10, 2),
        // shell on the PC
        test::aufrufe_strom({{"shell", {{"befehl", "echo zelta-pruefstand-ok"}}}}),
        test::text_strom("zelta-pruefstand-ok", 10, 2),
    });
    std::vector<nlohmann::ordered_json> ergebnisse;
    std::thread lauf([&] { ergebnisse = pruefstand::lauf(zustand, "k", "openai", "gpt-test", "r2"); });
    // The second model call waits; 239 s change nothing, the 240th ends the turn.
    ASSERT_TRUE(test::warten_bis([&] { return fake.offen() == 1 && fake.anfragen().size() == 2; }));
    uhr->vorstellen(std::chrono::seconds(239));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(fake.offen(), 1);
    EXPECT_TRUE(zeilen().empty());
    uhr->vorstellen(std::chrono::seconds(1));
    lauf.join();
    fake.freigeben();

    const auto z = zeilen();
    ASSERT_EQ(z.size(), 5u);
    EXPECT_EQ(z[0], (std::vector<std::string>{"r2", "openai", "gpt-test", "lesen", "0", "lesen", "",
                                              "Zeitlimit 240 s"}));
    EXPECT_GE(ergebnisse.at(0)["dauer_ms"].get<int64_t>(), 240'000);
    EXPECT_EQ(z[1][7], "gruss.txt fehlt");
    EXPECT_EQ(z[3][7], "kein Such-Werkzeug benutzt");
    EXPECT_EQ(z[4], (std::vector<std::string>{"r2", "openai", "gpt-test", "shell", "1", "shell",
                                              "zelta-pruefstand-ok", "-"}));
    // No model call of the dropped turn came after the limit: the next request is the next task's.
    const auto anfragen = fake.anfragen();
    ASSERT_EQ(anfragen.size(), 7u);
    EXPECT_NE(anfragen[2].koerper.find("gruss.txt"), std::string::npos);
    EXPECT_NE(anfragen[6].koerper.find("zelta-pruefstand-ok\\n[Exit-Code 0]"), std::string::npos)
        << anfragen[6].koerper;
}

} // namespace
