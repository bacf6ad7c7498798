// The Windows built-ins through the real program's shell mode (zelta-os --sh -c).
#include "x_hilfen.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

using nlohmann::json;

struct Lauf {
    std::string ausgabe;
    int code = -1;
};

Lauf sh(const std::string& befehl) {
    geraet_test::Kind k({ZELTA_OS_PROGRAMM, "--sh", "-c", befehl});
    const auto code = k.warten_auf_ende(std::chrono::seconds(30));
    return {k.ausgabe(), code.value_or(-1)};
}

TEST(winbefehle, fehler_der_befehlszeile_und_selbstschutz) {
    const std::pair<const char*, const char*> faelle[] = {
        {"laden HTTP://x a", "laden: nur http:// oder https://: HTTP://x\n"},
        {"laden https://x",
         "laden: datei fehlt – laden <url> <datei> [--json] – Datei per HTTP(S) herunterladen\n"},
        {"reg lesen HKXX/a", "reg: unbekannte Wurzel 'HKXX' (HKCU, HKLM, HKCR, HKU)\n"},
        {"ping -n 0 h", "ping: -n braucht 1…100\n"},
        {"ping -n 101 h", "ping: -n braucht 1…100\n"},
        {"ping h -n", "ping: -n braucht 1…100\n"},
        {"ping ::1", "ping: ::1: keine IPv4-Adresse\n"},
        {"beenden $$", "beenden: die App beendet sich nicht selbst\n"},
        {"beenden gibt-es-nicht-zelta", "beenden: kein Prozess 'gibt-es-nicht-zelta'\n"},
        {"dienste", "dienste: auf diesem System nicht verfügbar\n"},
        {"zwischenablage x", "zwischenablage: auf diesem System nicht verfügbar\n"},
        {"dienst stop",
         "dienst: Dienstname fehlt – dienst start|stop|neu <name> [--json] – Dienst steuern (braucht "
         "oft Administratorrechte)\n"},
    };
    for (const auto& [befehl, erwartet] : faelle) {
        const auto l = sh(befehl);
        EXPECT_EQ(l.ausgabe, erwartet) << befehl;
        EXPECT_EQ(l.code, 1) << befehl;
    }
    EXPECT_EQ(
        sh("prozesse --json -h").ausgabe,
        "\"prozesse [name] [--json] – laufende Prozesse (pid, name, speicher_mb), optional nach Namensteil "
        "gefiltert\"\n");
}

TEST(winbefehle, ping_prozesse_und_beenden) {
    const auto p = sh("ping -n 2 127.0.0.1 --json");
    ASSERT_EQ(p.code, 0) << p.ausgabe;
    const json antwort = json::parse(p.ausgabe);
    EXPECT_EQ(antwort["empfangen"], 2);
    EXPECT_EQ(antwort["gesendet"], 2);
    EXPECT_EQ(antwort["ip"], "127.0.0.1");
    EXPECT_EQ(antwort["zeiten_ms"].size(), 2u);

    // A sleeping child is found by name and ended; the table shows name, pid and memory.
    geraet_test::Kind schlaefer({"sleep", "300"});
    const auto liste = sh("prozesse sleep");
    EXPECT_EQ(liste.ausgabe.substr(0, liste.ausgabe.find('\n')), "name\tpid\tspeicher_mb");
    EXPECT_NE(liste.ausgabe.find("sleep\t" + std::to_string(schlaefer.pid()) + "\t"), std::string::npos)
        << liste.ausgabe;
    const auto ende = sh("beenden -f " + std::to_string(schlaefer.pid()) + " --json");
    EXPECT_EQ(ende.ausgabe,
              "{\"art\":\"hart\",\"beendet\":[" + std::to_string(schlaefer.pid()) + "],\"fehler\":[]}\n");
    EXPECT_EQ(schlaefer.warten_auf_ende(), 128 + 9);
}

// laden fetches from a test server on loopback into the shell's working folder.
TEST(winbefehle, laden_von_loopback) {
    char muster[] = "/tmp/geraet-laden-XXXXXX";
    const std::string ordner = ::mkdtemp(muster);
    std::ofstream(ordner + "/quelle.txt") << "Inhalt der Datei";
    geraet_test::Kind server(
        {"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", ordner});
    ASSERT_TRUE(server.warten_auf("port ")) << server.ausgabe();
    const std::string text = server.ausgabe();
    const std::string port =
        text.substr(text.find("port ") + 5, text.find(' ', text.find("port ") + 5) - text.find("port ") - 5);
    const auto l = sh("cd " + ordner + " && laden http://127.0.0.1:" + port + "/quelle.txt ziel.txt --json");
    ASSERT_EQ(l.code, 0) << l.ausgabe;
    EXPECT_EQ(json::parse(l.ausgabe)["bytes"], 16);
    EXPECT_EQ(geraet_test::datei_lesen(ordner + "/ziel.txt"), "Inhalt der Datei");
    const auto fehlt = sh("cd " + ordner + " && laden http://127.0.0.1:" + port + "/fehlt.txt x.txt");
    EXPECT_EQ(fehlt.code, 1);
    EXPECT_EQ(fehlt.ausgabe.rfind("laden: Download: ", 0), 0u) << fehlt.ausgabe;
    EXPECT_FALSE(std::filesystem::exists(ordner + "/x.txt"));
    std::filesystem::remove_all(ordner);
}

} // namespace
