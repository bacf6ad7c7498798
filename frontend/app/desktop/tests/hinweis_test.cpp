// The notice bar: its page, and the real window under Xvfb with an xdotool click on its button.
#include "hilfen.hpp"
#include "hinweis/hinweis.hpp"
#include "kind.hpp"
#include "tokens_css.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace {

TEST(Hinweis, SeiteZeigtTexteMaskiertMitDenTokens) {
    EXPECT_EQ(desktop::hinweis::html_maskieren("<b>&amp;\"'</b>"), "&lt;b&gt;&amp;amp;\"'&lt;/b&gt;");
    const std::string seite = desktop::hinweis::seite_bauen("Achtung <b>fett</b>", "Halt & weg");
    EXPECT_TRUE(seite.starts_with("<!doctype html><html><head><meta charset=\"utf-8\"><style>")) << seite;
    EXPECT_NE(seite.find(desktop::TOKENS_CSS), std::string::npos);
    EXPECT_NE(seite.find("<span class=\"titel\" data-hinweis-titel>Achtung &lt;b&gt;fett&lt;/b&gt;</span>"),
              std::string::npos);
    EXPECT_NE(
        seite.find("data-hinweis-stopp onclick=\"this.disabled = true; window.ipc.postMessage('stopp');\">"
                   "Halt &amp; weg</button>"),
        std::string::npos)
        << seite;
    EXPECT_EQ(seite.find("<b>"), std::string::npos);
}

class HinweisFenster : public desktop_test::XvfbTest {
  protected:
    test::TempOrdner ordner;

    std::string xdotool(const std::vector<std::string>& argumente) {
        return desktop_test::ausfuehren("/usr/bin/xdotool", argumente,
                                        {"DISPLAY=" + anzeige(), "PATH=/usr/bin:/bin"})
            .aus;
    }
    std::unique_ptr<desktop_test::Kind> starten(const std::vector<std::string>& argumente,
                                                std::string& fenster) {
        auto k = std::make_unique<desktop_test::Kind>(ZELTA_OS_PROGRAMM, argumente,
                                                      desktop_test::app_umgebung(ordner.pfad(), anzeige()));
        std::vector<std::string> gefunden;
        EXPECT_TRUE(test::warten_bis(
            [&] {
                gefunden = desktop_test::fenster_von(k->pid(), anzeige());
                return !gefunden.empty();
            },
            std::chrono::seconds(20)))
            << k->fehlerausgabe();
        fenster = gefunden.empty() ? "" : gefunden.front();
        return k;
    }
};

TEST_F(HinweisFenster, LeisteObenMittigUndEinKlickSchreibtEinmalStopp) {
    std::string fenster;
    auto k = starten({"--hinweis"}, fenster);
    ASSERT_FALSE(fenster.empty());
    EXPECT_EQ(xdotool({"getwindowname", fenster}), "Zelta steuert den Bildschirm\n");
    // Centred on the 1600 pixels wide screen, 8 pixels below its top.
    EXPECT_EQ(xdotool({"getwindowgeometry", "--shell", fenster}),
              "WINDOW=" + fenster + "\nX=540\nY=8\nWIDTH=520\nHEIGHT=52\nSCREEN=0\n");
    // The button sits at the bar's right end; clicks go on until the page has drawn it. (A move with
    // --sync to where the pointer already is waits for xdotool's own time limit, so it moves once.)
    xdotool({"mousemove", "--sync", "1010", "34"});
    std::optional<std::string> zeile;
    for (int i = 0; i < 40 && !zeile; ++i) {
        xdotool({"click", "1"});
        zeile = k->zeile(std::chrono::milliseconds(250));
    }
    EXPECT_EQ(zeile, "stopp") << k->fehlerausgabe();
    // The button is disabled now: further clicks write nothing, and the bar stays.
    xdotool({"click", "1"});
    xdotool({"click", "1"});
    EXPECT_EQ(k->zeile(std::chrono::milliseconds(800)), std::nullopt);
    EXPECT_TRUE(k->laeuft());
    k->schreiben("Ende");
    EXPECT_EQ(k->ende(std::chrono::milliseconds(800)), std::nullopt);
    k->schreiben("  ende \t");
    EXPECT_EQ(k->ende(), 0);
}

TEST_F(HinweisFenster, EigenerTextUndEndeDerEingabe) {
    std::string fenster;
    auto k = starten({"--hinweis", "Agent <b>arbeitet</b>"}, fenster);
    ASSERT_FALSE(fenster.empty());
    // The window title stays the same whatever the text.
    EXPECT_EQ(xdotool({"getwindowname", fenster}), "Zelta steuert den Bildschirm\n");
    k->eingabe_schliessen();
    EXPECT_EQ(k->ende(), 0);
}

} // namespace
