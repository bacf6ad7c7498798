// What an agent's file tools guard, driven end to end: the model (a fake provider
// on loopback) asks for the calls, the real server carries them out in its work folder.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/inotify.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "fake_anbieter.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class WerkzeugSchutz : public test::LokalChatTest {
  protected:
    fs::path arbeit;

    void SetUp() override {
        test::LokalChatTest::SetUp();
        // The shell of this machine is its owner's alone.
        sql("UPDATE konten SET rolle='staff', hauptnutzer=1 WHERE id='a'");
        // The account's work folder is where the first written file lands.
        ASSERT_EQ(rufen("schreiben", {{"pfad", "marke.txt"}, {"inhalt", "m"}}),
                  "marke.txt geschrieben (1 Bytes).");
        for (const auto& e : fs::recursive_directory_iterator(ordner / "arbeit"))
            if (e.path().filename() == "marke.txt")
                arbeit = e.path().parent_path();
        ASSERT_FALSE(arbeit.empty());
    }

    // Sends a message whose answer makes this one call; the call's result once the answer ended.
    std::string rufen(const std::string& werkzeug, const json& args) {
        fake.antworten({test::aufrufe_strom({{werkzeug, args}}), test::text_strom("Erledigt.", 10, 2)});
        senden();
        return wert("SELECT ergebnis FROM werkzeug_aufrufe ORDER BY rowid DESC LIMIT 1");
    }
    void senden() {
        auto s = test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                               {.token = token, .koerper = json{{"text", "Bitte erledigen."}}.dump()});
        ASSERT_EQ(s.status, 200) << s.koerper;
        ASSERT_TRUE(test::warten_bis([&] {
            return wert("SELECT zustand FROM nachrichten WHERE chat_id='c' AND rolle='ki' ORDER BY ts DESC, "
                        "rowid DESC LIMIT 1") != "laeuft";
        }));
    }
};

TEST_F(WerkzeugSchutz, GitOrdnerNimmtKeineKonfigurationVomAgentenAn) {
    test::datei_schreiben(arbeit / ".git" / "config", "[core]\n");
    const std::string gesperrt = "Im Ordner .git eines Repositorys schreiben nur die git-Befehle selbst.";
    EXPECT_NE(rufen("schreiben", {{"pfad", ".git/config"},
                                  {"inhalt", "[filter \"p\"]\n\tclean = touch /tmp/zelta-marke\n"}})
                  .find(gesperrt),
              std::string::npos);
    EXPECT_NE(rufen("aendern", {{"pfad", ".git/config"}, {"alt", "[core]"}, {"neu", "[gpg]"}}).find(gesperrt),
              std::string::npos);
    EXPECT_NE(rufen("shell", {{"befehl", "printf '[include]\\n' >> .git/config"}}).find(gesperrt),
              std::string::npos);
    EXPECT_EQ(test::datei_lesen(arbeit / ".git" / "config"), "[core]\n");
}

TEST_F(WerkzeugSchutz, NullzeichenKommtNichtAnDerRegelVorbei) {
    test::datei_schreiben(arbeit / "geheim.txt", "geheim");
    sql("INSERT INTO rechte_regeln(id, konto_id, bereich, ziel, art, muster, erstellt_at) VALUES "
        "('r1', 'a', 'konto', NULL, 'verbieten', 'schreiben(geheim.txt)', 't')");
    EXPECT_EQ(rufen("schreiben", {{"pfad", "geheim.txt"}, {"inhalt", "weg"}}),
              "Durch Regel verboten: schreiben(geheim.txt)");
    EXPECT_EQ(rufen("schreiben", {{"pfad", std::string("geheim.txt\0.md", 14)}, {"inhalt", "weg"}}),
              "Pfad enthält ein Nullzeichen.");
    EXPECT_EQ(test::datei_lesen(arbeit / "geheim.txt"), "geheim");
}

TEST_F(WerkzeugSchutz, GrosserStandWirdNichtGemerktUndDerChatSagtEs) {
    test::datei_schreiben(arbeit / "gross.txt", std::string((8u << 20) + 1, 'a') + "ENDE");
    test::datei_schreiben(arbeit / "klein.txt", "ENDE");
    EXPECT_EQ(rufen("aendern", {{"pfad", "gross.txt"}, {"alt", "ENDE"}, {"neu", "FERTIG"}}),
              "gross.txt: 1 Stelle(n) ersetzt.\n\nHinweis: Diese Änderung an gross.txt lässt sich nicht "
              "zurückspulen, denn die Datei ist größer als 8 MiB.");
    EXPECT_EQ(rufen("aendern", {{"pfad", "klein.txt"}, {"alt", "ENDE"}, {"neu", "FERTIG"}}),
              "klein.txt: 1 Stelle(n) ersetzt.");
    EXPECT_EQ(wert("SELECT group_concat(pfad || ':' || length(inhalt), ',') FROM datei_staende WHERE pfad <> "
                   "'marke.txt'"),
              "klein.txt:4");
}

// While the model's writes run, the test swaps a folder of the work folder for a link to a folder
// outside, again and again: nothing is ever created outside.
TEST_F(WerkzeugSchutz, GetauschterOrdnerSchreibtNieDraussen) {
    const fs::path draussen = ordner / "draussen";
    fs::create_directories(draussen);
    fs::create_directories(arbeit / "sub");
    fs::create_directory_symlink(draussen, arbeit / "tausch");
    std::vector<std::pair<std::string, json>> aufrufe;
    for (int i = 0; i < 120; ++i)
        aufrufe.push_back({"schreiben", {{"pfad", fmt::format("sub/d{}/f.txt", i)}, {"inhalt", "x"}}});
    fake.antworten({test::aufrufe_strom(aufrufe), test::text_strom("Erledigt.", 10, 2)});
    std::atomic<bool> fertig{false};
    std::atomic<int> tausche{0};
    std::thread tauscher([&] {
        const std::string a = (arbeit / "sub").string(), b = (arbeit / "tausch").string();
        while (!fertig.load())
            if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
                tausche.fetch_add(1);
    });
    senden();
    fertig = true;
    tauscher.join();
    EXPECT_GT(tausche.load(), 100);
    // Every call ran (besides the mark of the fixture), and some of them between two swaps.
    EXPECT_EQ(zahl("SELECT count(*) FROM werkzeug_aufrufe WHERE name='schreiben' AND ergebnis IS NOT NULL"),
              121);
    EXPECT_GT(zahl("SELECT count(*) FROM werkzeug_aufrufe WHERE ergebnis LIKE 'sub/d%/f.txt geschrieben%'"),
              0);
    std::vector<std::string> aussen;
    for (const auto& e : fs::recursive_directory_iterator(draussen))
        aussen.push_back(e.path().string());
    EXPECT_TRUE(aussen.empty()) << aussen.size() << " Einträge draußen, zuerst " << aussen.front();
}

// The server is killed while it writes the new content of a big file: the file keeps its old content
// or has the whole new one, never a part.
TEST_F(WerkzeugSchutz, KillWaehrendAendernLaesstDieDateiGanz) {
    const std::string alt = std::string(96u << 20, 'a') + "ENDE";
    const fs::path datei = arbeit / "riesig.txt";
    test::datei_schreiben(datei, alt);
    // The kill comes at the first change of a file's bytes in the work folder (a truncation counts):
    // the kernel wakes the waiting test for it while the server's bytes are still going out.
    const int ino = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(ino, 0);
    ASSERT_GE(::inotify_add_watch(ino, arbeit.c_str(), IN_MODIFY), 0);

    fake.antworten(
        {test::aufrufe_strom({{"aendern", {{"pfad", "riesig.txt"}, {"alt", "ENDE"}, {"neu", "NEU"}}}}),
         test::text_strom("Erledigt.", 10, 2)});
    // The answer streams until the run ends, so it is asked for beside the watch.
    std::thread senden([&] {
        test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                      {.token = token, .koerper = json{{"text", "Bitte ändern."}}.dump()});
    });
    pollfd p{ino, POLLIN, 0};
    const int bereit = ::poll(&p, 1, 60000);
    ASSERT_TRUE(server->signal_und_warten(SIGKILL).has_value());
    senden.join();
    ASSERT_EQ(bereit, 1);
    ::close(ino);
    const std::string jetzt = test::datei_lesen(datei);
    EXPECT_TRUE(jetzt == alt || jetzt == std::string(96u << 20, 'a') + "NEU")
        << "Länge " << jetzt.size() << " statt " << alt.size();
}

} // namespace
