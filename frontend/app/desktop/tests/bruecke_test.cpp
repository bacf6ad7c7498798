// What the desktop start and the window use of the device bridge: the bridge settings file, the
// emergency stop, the run registry, the PC-files state and the engine source state.
#include "bruecke/bruecke.hpp"
#include "hilfen.hpp"

#include <fstream>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

TEST(bruecke, einstellung_schreibt_loescht_und_haelt_an) {
    test::TempOrdner t;
    test::UmgebungSetzen app("ZELTA_APP_ORDNER", t.pfad().string());
    const fs::path datei = t.pfad() / "daten" / "bruecke.json";
    // Refused settings change nothing.
    for (const char* nein :
         {R"({"server":"http://a"})", R"({"server":"ftp://a","token":"zxpr_abc"})",
          R"({"server":"http://a","token":"zxst_abc"})", R"(["http://a","zxpr_abc"])", "kaputt"}) {
        desktop::bruecke::einstellung_aendern(nein);
        EXPECT_FALSE(fs::exists(datei)) << nein;
    }
    desktop::bruecke::einstellung_aendern(R"({"token":"zxpr_abc","server":"https://s.example","x":1})");
    EXPECT_EQ(desktop_test::lesen(datei), R"({"server":"https://s.example","token":"zxpr_abc"})");
    desktop::bruecke::einstellung_aendern("aus");
    EXPECT_FALSE(fs::exists(datei));

    EXPECT_FALSE(desktop::bruecke::not_aus);
    desktop::bruecke::einstellung_aendern("stopp");
    EXPECT_TRUE(desktop::bruecke::not_aus);
    const std::vector<nlohmann::json> erwartet{{{"typ", "bedienen.stopp"}}};
    EXPECT_EQ(desktop::bruecke::nachrichten_nehmen(), erwartet);
    EXPECT_TRUE(desktop::bruecke::nachrichten_nehmen().empty());
}

TEST(bruecke, laeufe_stand_und_engine_quelle) {
    EXPECT_EQ(desktop::lauf_pc::laeufe_anzahl(), 0u);
    desktop::lauf_pc::lauf_anmelden("l1");
    desktop::lauf_pc::lauf_anmelden("l2");
    desktop::lauf_pc::lauf_anmelden("l1");
    EXPECT_EQ(desktop::lauf_pc::laeufe_anzahl(), 2u);
    desktop::lauf_pc::lauf_abmelden("l1");
    EXPECT_EQ(desktop::lauf_pc::laeufe_anzahl(), 1u);

    test::TempOrdner t;
    test::UmgebungSetzen app("ZELTA_APP_ORDNER", t.pfad().string());
    EXPECT_EQ(pc_dateien::stand(), (nlohmann::json{{"freigaben", nlohmann::json::array()}}));
    fs::create_directories(t.pfad() / "daten");
    std::ofstream(t.pfad() / "daten" / "pc-freigaben.json") << R"({"freigaben":[{"pfad":"/home/a"}]})";
    EXPECT_EQ(pc_dateien::stand()["freigaben"][0]["pfad"], "/home/a");

    test::UmgebungSetzen quelle("ZELTA_KI_QUELLE", nullptr);
    EXPECT_EQ(bruecke::ki_stand_abgleichen(), "keine Engine-Quelle eingestellt");
}

TEST(bruecke, freigabe_ohne_fenster_ist_nein) {
    // Before the window exists there is nobody to ask: the question is refused at once.
    EXPECT_EQ(lauf_pc::freigabe_fragen({"x", "befehl", "ls", 30}), lauf_pc::FreigabeErgebnis::nein);
}

} // namespace
