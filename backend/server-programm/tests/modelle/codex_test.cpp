// The Codex branch of the model call against a stand-in codex program that records its argument
// vector, environment, working folder and standard input and prints scripted JSON lines.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "modelle/befehl.hpp"
#include "test_hilfen.hpp"

using nlohmann::json;
using namespace modelle;
using namespace std::chrono_literals;

namespace {

std::string lesen(const std::string& pfad) {
    std::ifstream f(pfad);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> zeilen(const std::string& text) {
    std::vector<std::string> aus;
    std::stringstream s(text);
    for (std::string z; std::getline(s, z);)
        aus.push_back(z);
    return aus;
}

struct Lauf {
    ModellErgebnis ergebnis;
    std::vector<ModellEreignis> ereignisse;
};

class CodexTest : public ::testing::Test {
  protected:
    test::TempOrdner ordner;

    ModellZugang zugang(std::optional<std::string> schluessel = "sk-codex") {
        ModellZugang z;
        z.weg = Weg::codex_befehl;
        z.anbieter = "openai";
        z.befehl = {ZELTA_STUB_CODEX, "--ordner", ordner.pfad().string()};
        z.schluessel = std::move(schluessel);
        return z;
    }
    void skript(const std::string& text) { std::ofstream(ordner / "skript.txt") << text; }
    Lauf laufen(const ModellZugang& z, const ModellAnfrage& a, std::stop_token stopp = {}) {
        auto [sender, empfaenger] = kanal_anlegen();
        Lauf l;
        l.ergebnis = befehl::modell_aufrufen(z, a, sender, stopp);
        l.ereignisse = empfaenger.alle_nehmen();
        return l;
    }
    static ModellAnfrage anfrage() {
        ModellAnfrage a;
        a.modell = "gpt-5-codex";
        a.system = "System";
        a.nachrichten = {Nutzer{"Frage 1"}, Assistent{"Antwort 1", {}}, Nutzer{"Frage 2"}};
        a.werkzeuge = {{"lesen", "", json::object(), true}};
        a.anhang_teile = {{"image/png", "AAAA"}};
        return a;
    }
};

TEST_F(CodexTest, BefehlszeileUmgebungEingabeUndEreignisse) {
    skript("kein json\n"
           "{\"type\":\"thread.started\"}\n"
           "{\"type\":\"item.completed\",\"item\":{\"type\":\"reasoning\",\"text\":\"\"}}\n"
           "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"Hallo\"}}\n"
           "{\"type\":\"item.completed\",\"item\":{\"type\":\"command_execution\",\"text\":\"ls\"}}\n"
           "  {\"type\":\"turn.completed\",\"usage\":{\"input_tokens\":100,\"cached_input_tokens\":40,"
           "\"output_tokens\":7.5}}  \n");
    ::setenv("ZELTA_TEST_GEHEIMNIS", "streng-geheim", 1);
    ::setenv("OPENAI_API_KEY", "server-schluessel", 1);
    ::unsetenv("MCP_TOOL_TIMEOUT");
    ::setenv("CLAUDE_CODE_MCP_TOOL_IDLE_TIMEOUT", "55", 1);
    auto l = laufen(zugang(), anfrage());
    ::unsetenv("ZELTA_TEST_GEHEIMNIS");
    ::unsetenv("CLAUDE_CODE_MCP_TOOL_IDLE_TIMEOUT");
    EXPECT_FALSE(l.ergebnis) << l.ergebnis->meldung;

    EXPECT_EQ(zeilen(lesen(ordner / "argv.txt")),
              (std::vector<std::string>{ZELTA_STUB_CODEX, "--ordner", ordner.pfad().string(), "exec",
                                        "--json", "--skip-git-repo-check", "--sandbox", "read-only", "-m",
                                        "gpt-5-codex", "-"}));
    auto umgebung = zeilen(lesen(ordner / "env.txt"));
    auto hat = [&](const std::string& eintrag) {
        return std::find(umgebung.begin(), umgebung.end(), eintrag) != umgebung.end();
    };
    EXPECT_TRUE(hat("ZELTA_APP_LAUF=1"));
    EXPECT_TRUE(hat("OPENAI_API_KEY=sk-codex"));
    EXPECT_FALSE(hat("OPENAI_API_KEY=server-schluessel"));
    EXPECT_TRUE(hat("MCP_TOOL_TIMEOUT=3720000"));
    EXPECT_TRUE(hat("CLAUDE_CODE_MCP_TOOL_IDLE_TIMEOUT=55")); // the server's own value wins
    EXPECT_TRUE(hat(std::string("PATH=") + std::getenv("PATH")));
    for (const auto& e : umgebung)
        EXPECT_EQ(e.find("ZELTA_TEST_GEHEIMNIS"), std::string::npos);

    EXPECT_EQ(lesen(ordner / "stdin.txt"), "System\n\n" + befehl::verlauf_als_text(anfrage().nachrichten));
    // Its own working folder under zelta-modell-lauf, gone after the run.
    std::filesystem::path arbeit = lesen(ordner / "cwd.txt");
    EXPECT_EQ(arbeit.parent_path().filename(), "zelta-modell-lauf");
    EXPECT_FALSE(std::filesystem::exists(arbeit));

    ASSERT_EQ(l.ereignisse.size(), 3u);
    EXPECT_EQ(std::get<ereignis::Denken>(l.ereignisse[0]).text, "");
    EXPECT_EQ(std::get<ereignis::Text>(l.ereignisse[1]).text, "Hallo");
    EXPECT_EQ(std::get<ereignis::Verbrauch>(l.ereignisse[2]).tokens, (TokenVerbrauch{100, 0, 40, 0}));

    // A present but empty key is set empty; without a key the variable is not set at all.
    skript("");
    laufen(zugang(""), anfrage());
    EXPECT_NE(lesen(ordner / "env.txt").find("\nOPENAI_API_KEY=\n"), std::string::npos);
    ::setenv("MCP_TOOL_TIMEOUT", "99", 1);
    laufen(zugang(std::nullopt), anfrage());
    ::unsetenv("MCP_TOOL_TIMEOUT");
    ::unsetenv("OPENAI_API_KEY");
    EXPECT_EQ(lesen(ordner / "env.txt").find("OPENAI_API_KEY"), std::string::npos);
    EXPECT_NE(lesen(ordner / "env.txt").find("MCP_TOOL_TIMEOUT=99\n"), std::string::npos);
}

TEST_F(CodexTest, Ausgaenge) {
    std::string lang(350, 'e');
    struct Fall {
        const char* name;
        std::string skript;
        const char* code; // nullptr: success
        std::string meldung;
        std::vector<std::string> texte;
    } faelle[] = {
        {"turn.failed, dann exit 0",
         "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"a\"}}\n"
         "{\"type\":\"turn.failed\",\"error\":{\"message\":\"boom\"}}\n"
         "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"danach\"}}\n",
         "anbieter_fehler",
         "Codex meldet: boom",
         {"a"}},
        {"error mit message",
         "{\"type\":\"error\",\"message\":\"weg\"}\n@exit 1\n",
         "anbieter_fehler",
         "Codex meldet: weg",
         {}},
        {"error ohne Text",
         "{\"type\":\"error\",\"error\":{\"message\":5},\"message\":\"nicht diese\"}\n",
         "anbieter_fehler",
         "Codex meldet: unbekannt",
         {}},
        // Reconnect notices are progress: the program answers after them and the run succeeds.
        {"Reconnecting, dann Antwort",
         "{\"type\":\"error\",\"message\":\"Reconnecting... 1/5 (unexpected status 429 Too Many "
         "Requests)\"}\n"
         "{\"type\":\"error\",\"message\":\"Reconnecting... 2/5 (unexpected status 429 Too Many "
         "Requests)\"}\n"
         "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"Antwort\"}}\n"
         "{\"type\":\"turn.completed\",\"usage\":{\"input_tokens\":3,\"output_tokens\":1}}\n",
         nullptr,
         "",
         {"Antwort"}},
        // Without a completed turn the last notice is the failure, not the first.
        {"Reconnecting bis zum Ende",
         "{\"type\":\"error\",\"message\":\"Reconnecting... 1/5\"}\n"
         "{\"type\":\"error\",\"message\":\"stream disconnected: retry limit reached\"}\n@exit 1\n",
         "anbieter_fehler",
         "Codex meldet: stream disconnected: retry limit reached",
         {}},
        {"exit 2 ohne Ausgabe",
         "@stderr   fatal: kaputt  \n@exit 2\n",
         "befehl_fehler",
         "Programm endete mit exit code: 2: fatal: kaputt",
         {}},
        // The last 300 characters (the line feed included), then trimmed.
        {"langes stderr",
         "@stderr " + lang + "Ende\n@exit 3\n",
         "befehl_fehler",
         "Programm endete mit exit code: 3: " + std::string(295, 'e') + "Ende",
         {}},
        {"ungueltiges UTF-8 beendet das Lesen",
         "@ungueltig\n{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"x\"}}\n",
         nullptr,
         "",
         {}},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        skript(f.skript);
        auto l = laufen(zugang(), anfrage());
        std::vector<std::string> texte;
        for (const auto& e : l.ereignisse)
            if (auto* t = std::get_if<ereignis::Text>(&e))
                texte.push_back(t->text);
        EXPECT_EQ(texte, f.texte);
        if (!f.code) {
            EXPECT_FALSE(l.ergebnis) << l.ergebnis->meldung;
            continue;
        }
        ASSERT_TRUE(l.ergebnis);
        EXPECT_STREQ(l.ergebnis->code, f.code);
        EXPECT_EQ(l.ergebnis->meldung, f.meldung);
    }

    auto leer = zugang();
    leer.befehl.clear();
    auto l = laufen(leer, anfrage());
    ASSERT_TRUE(l.ergebnis);
    EXPECT_STREQ(l.ergebnis->code, "befehl_fehlt");
    EXPECT_EQ(l.ergebnis->meldung, "Kein Befehl eingestellt.");

    auto fehlt = zugang();
    fehlt.befehl = {"/nicht/da/codex"};
    l = laufen(fehlt, anfrage());
    ASSERT_TRUE(l.ergebnis);
    EXPECT_STREQ(l.ergebnis->code, "befehl_fehlt");
    EXPECT_EQ(l.ergebnis->meldung, "Programm „/nicht/da/codex“ nicht startbar: No such file or directory");

    // A file without an interpreter line is not handed to a shell.
    auto skriptdatei = ordner / "ohne_interpreter";
    std::ofstream(skriptdatei) << "touch " << (ordner / "shell_lief") << "\n";
    std::filesystem::permissions(skriptdatei, std::filesystem::perms::owner_all);
    fehlt.befehl = {skriptdatei};
    l = laufen(fehlt, anfrage());
    ASSERT_TRUE(l.ergebnis);
    EXPECT_EQ(l.ergebnis->meldung, "Programm „" + skriptdatei + "“ nicht startbar: Exec format error");
    EXPECT_FALSE(std::filesystem::exists(ordner / "shell_lief"));
}

TEST_F(CodexTest, StoppUndZeitlimitBeendenDasKind) {
    skript("{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"los\"}}\n@pid\n"
           "@schlafen 30000\n");
    std::stop_source stopp;
    std::jthread stopper([&] {
        // The stop must find the child asleep after its first event has been read; nothing outside
        // the call shows that moment, so give it time to get there.
        std::this_thread::sleep_for(300ms);
        stopp.request_stop();
    });
    auto beginn = std::chrono::steady_clock::now();
    auto l = laufen(zugang(), anfrage(), stopp.get_token());
    EXPECT_LT(std::chrono::steady_clock::now() - beginn, 1300ms);
    ASSERT_TRUE(l.ergebnis);
    EXPECT_STREQ(l.ergebnis->code, "abgebrochen");
    ASSERT_EQ(l.ereignisse.size(), 1u); // events sent before the stop stay
    pid_t pid = std::stoi(lesen(ordner / "pid.txt"));
    EXPECT_EQ(::kill(pid, 0), -1); // killed and reaped
    EXPECT_EQ(errno, ESRCH);

    auto alt = zeitgrenzen().befehl_gesamt;
    zeitgrenzen().befehl_gesamt = 300ms;
    beginn = std::chrono::steady_clock::now();
    l = laufen(zugang(), anfrage());
    zeitgrenzen().befehl_gesamt = alt;
    EXPECT_LT(std::chrono::steady_clock::now() - beginn, 1300ms);
    ASSERT_TRUE(l.ergebnis);
    EXPECT_STREQ(l.ergebnis->code, "befehl_fehler");
    EXPECT_EQ(::kill(std::stoi(lesen(ordner / "pid.txt")), 0), -1);
}

TEST_F(CodexTest, ZurueckgelasseneHelferHaltenDenAufrufNichtAuf) {
    skript(
        "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"fertig\"}}\n@enkel\n");
    auto beginn = std::chrono::steady_clock::now();
    auto l = laufen(zugang(), anfrage());
    EXPECT_LT(std::chrono::steady_clock::now() - beginn, 3s);
    EXPECT_FALSE(l.ergebnis) << l.ergebnis->meldung;
    ASSERT_EQ(l.ereignisse.size(), 1u);
    EXPECT_EQ(std::get<ereignis::Text>(l.ereignisse[0]).text, "fertig");
}

} // namespace
