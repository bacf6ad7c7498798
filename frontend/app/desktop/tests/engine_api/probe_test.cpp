// The program's --lokal-probe mode as a child process: its report lines, the report file beside the
// program and its exit codes, with the engine's test model behind a catalogue id.
#include "basis/basis.hpp"

#include "testmodelle.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class Probe : public ::testing::Test {
  protected:
    // The program is linked in beside the report file it writes, in a folder of this test's own.
    fs::path ordner = fs::path(PROBE_ORDNER) / ("probe-" + std::to_string(getpid()));
    fs::path programm = ordner / "zelta-os";
    fs::path modelle = ordner / "modelle";

    void SetUp() override {
        fs::create_directories(modelle / "qwen3.8-27b-unzensiert");
        fs::create_hard_link(ZELTA_OS_PROGRAMM, programm);
        testgguf::testmodell(testgguf::Form{}, testgguf::Speicher::Q8_0, 1)
            .schreiben((modelle / "klein-q8_0.gguf").string());
        json katalog = {
            {"erlaubt", true},
            {"modelle",
             {{{"id", "probe-modell"},
               {"dateien",
                {{{"name", "klein-q8_0.gguf"}, {"bytes", 1}, {"sha256", std::string(64, '0')}}}}}}}};
        std::ofstream(modelle / "qwen3.8-27b-unzensiert" / "lokale-engine-meta.json") << katalog.dump();
    }
    void TearDown() override { fs::remove_all(ordner); }

    basis::ProzessErgebnis probe() {
        basis::ProzessAuftrag a;
        a.programm = programm.string();
        a.argumente = {"--lokal-probe", "probe-modell", "Hallo"};
        a.umgebung = basis::umgebung_uebernehmen({"PATH", "HOME", "TMPDIR"});
        a.umgebung.push_back("ZELTA_HIP_KARTEN=1:24");
        a.umgebung.push_back("ZELTA_KI_ORDNER=" + (ordner / "ki").string());
        a.umgebung.push_back("ZELTA_KI_MODELLE=" + modelle.string());
        a.umgebung.push_back("ZELTA_APP_ORDNER=" + (ordner / "app").string());
        a.umgebung.push_back("ZELTA_KERN_PROTOKOLL=" + (ordner / "kern.log").string());
        a.zeitlimit = std::chrono::seconds(120);
        return basis::prozess_ausfuehren(a);
    }
    std::string bericht() {
        std::ifstream datei(ordner / "lokal-probe.txt");
        std::ostringstream s;
        s << datei.rdbuf();
        return s.str();
    }
    static std::vector<std::string> zeilen_mit(const std::string& text, const std::string& anfang) {
        std::vector<std::string> z;
        std::istringstream s(text);
        for (std::string zeile; std::getline(s, zeile);)
            if (zeile.rfind(anfang, 0) == 0)
                z.push_back(zeile);
        return z;
    }
};

TEST_F(Probe, ModellDesKatalogsAntwortet) {
    basis::ProzessErgebnis r = probe();
    ASSERT_EQ(r.ende, basis::ProzessEnde::beendet) << r.fehlerausgabe;
    EXPECT_EQ(r.exit_code, 0) << r.ausgabe << r.fehlerausgabe;
    EXPECT_EQ(r.ausgabe, bericht()) << "the report file holds what standard output shows";
    const std::string& a = r.ausgabe;
    EXPECT_EQ(zeilen_mit(a, "PROBE engine="),
              std::vector<std::string>{"PROBE engine=eingebaut modelle=" + modelle.string() +
                                       " modell=probe-modell"});
    ASSERT_EQ(zeilen_mit(a, "PROBE auswahl=").size(), 1u);
    EXPECT_EQ(zeilen_mit(a, "PROBE auswahl=")[0].rfind("PROBE auswahl=Some((\"klein-q8_0\", [])) karte=", 0),
              0u);
    ASSERT_EQ(zeilen_mit(a, "PROBE status=").size(), 1u);
    EXPECT_EQ(zeilen_mit(a, "PROBE status=")[0].rfind("PROBE status=200 gesamt-s=", 0), 0u);
    EXPECT_NE(zeilen_mit(a, "PROBE status=")[0].find(" (inkl. Laden) completion_tokens=Some("),
              std::string::npos);
    ASSERT_EQ(zeilen_mit(a, "PROBE zweite-anfrage tokens=").size(), 1u);
    EXPECT_EQ(zeilen_mit(a, "PROBE antwort:").size(), 1u);
    EXPECT_EQ(zeilen_mit(a, "PROBE entladen, ende").size(), 1u);
    EXPECT_EQ(a.substr(a.size() - 21), "PROBE entladen, ende\n");
}

TEST_F(Probe, OhneModelldateiStatus503) {
    fs::remove(modelle / "klein-q8_0.gguf");
    basis::ProzessErgebnis r = probe();
    ASSERT_EQ(r.ende, basis::ProzessEnde::beendet) << r.fehlerausgabe;
    EXPECT_EQ(r.exit_code, 1) << r.ausgabe;
    ASSERT_EQ(zeilen_mit(r.ausgabe, "PROBE status=").size(), 1u) << r.ausgabe;
    EXPECT_EQ(zeilen_mit(r.ausgabe, "PROBE status=")[0].rfind("PROBE status=503 ", 0), 0u);
    EXPECT_TRUE(zeilen_mit(r.ausgabe, "PROBE zweite-anfrage").empty());
    EXPECT_NE(r.ausgabe.find("Modell „klein-q8_0“ liegt nicht im Modell-Ordner."), std::string::npos);
    EXPECT_EQ(zeilen_mit(r.ausgabe, "PROBE entladen, ende").size(), 1u);
    EXPECT_EQ(r.ausgabe, bericht());
}

} // namespace
