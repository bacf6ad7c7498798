// The installer notice: the page escapes the text, and a failed installation of zelta-os shows the
// notice window under Xvfb, which "Schließen" ends; without a display the text goes to standard error.
#include "einrichten/einrichten.hpp"

#include "einrichten_hilfen.hpp"

#include <thread>

namespace {

namespace fs = std::filesystem;
using testhilfe::lesen;
using testhilfe::schreiben;

TEST(Hinweis, SeiteZeigtTextWoertlich) {
    std::string seite = desktop::einrichten::hinweis_seite("Fehler <b>fett</b> & \"so\"\nzweite Zeile");
    EXPECT_NE(
        seite.find("<p class=\"hinweis-text\">Fehler &lt;b&gt;fett&lt;/b&gt; &amp; &quot;so&quot;\nzweite "
                   "Zeile</p>"),
        std::string::npos);
    EXPECT_TRUE(seite.starts_with("<!DOCTYPE html><html lang=\"de\"><head><meta charset=\"utf-8\"><style>"));
    EXPECT_NE(seite.find("--a-fehler-weich"), std::string::npos); // the whole token stylesheet is in it
    EXPECT_NE(seite.find("/* Installer-Hinweis (Fehler beim Installieren). Nur Werte aus "
                         "frontend/design-tokens/tokens.css. */"),
              std::string::npos);
    EXPECT_NE(seite.find("<button type=\"button\" id=\"zu\" autofocus>Schließen</button>"),
              std::string::npos);
}

class HinweisFenster : public desktop_test::XvfbTest {
  protected:
    testhilfe::TempOrdner t;
    fs::path programm = t.pfad() / "Downloads" / "zelta-os";
    void SetUp() override {
        schreiben(programm, lesen(testhilfe::echtes_programm()));
        fs::permissions(programm, fs::perms::owner_all);
        // The program folder cannot be created: the installation fails and says why.
        schreiben(t.pfad() / "install" / "Programm", "kein Ordner");
    }
};

TEST_F(HinweisFenster, FensterBisSchliessen) {
    desktop_test::Lauf lauf(programm.string(), {"--installieren"},
                            desktop_test::app_umgebung(t.pfad(), anzeige()));
    const desktop_test::Umgebung x{"DISPLAY=" + anzeige(), "PATH=/usr/bin:/bin"};
    std::vector<std::string> fenster;
    for (int i = 0; i < 200 && fenster.empty() && lauf.laeuft(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        fenster = desktop_test::fenster_von(lauf.pid(), anzeige());
    }
    ASSERT_FALSE(fenster.empty()) << lauf.fehlerausgabe();
    EXPECT_EQ(desktop_test::ausfuehren("/usr/bin/xdotool", {"getwindowname", fenster[0]}, x).aus,
              "Zelta OS\n");
    auto geometrie =
        desktop_test::ausfuehren("/usr/bin/xdotool", {"getwindowgeometry", "--shell", fenster[0]}, x).aus;
    EXPECT_NE(geometrie.find("WIDTH=440\nHEIGHT=240\n"), std::string::npos) << geometrie;
    // The window stays until its button is pressed; the button has the focus, so Enter presses it.
    // Before the page has loaded a key does nothing, so it repeats until the process ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(lauf.laeuft());
    std::optional<int> code;
    for (int i = 0; i < 40 && !code; ++i) {
        desktop_test::ausfuehren("/usr/bin/xdotool", {"windowfocus", "--sync", fenster[0], "key", "Return"},
                                 x);
        code = lauf.warten_auf_ende(std::chrono::milliseconds(500));
    }
    ASSERT_TRUE(code) << "Fenster nicht geschlossen";
    EXPECT_EQ(*code, 1); // the installation failed
}

TEST(HinweisOhneAnzeige, TextAufStandardfehler) {
    testhilfe::TempOrdner t;
    fs::path programm = t.pfad() / "zelta-os";
    schreiben(programm, lesen(testhilfe::echtes_programm()));
    fs::permissions(programm, fs::perms::owner_all);
    schreiben(t.pfad() / "install" / "Programm", "kein Ordner");
    auto r =
        desktop_test::ausfuehren(programm.string(), {"--installieren"}, desktop_test::app_umgebung(t.pfad()));
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.fehler.starts_with("Installation nicht möglich.\n")) << r.fehler;
    EXPECT_TRUE(r.fehler.ends_with(" (kein Fenster möglich: keine Anzeige)\n")) << r.fehler;
}

} // namespace
