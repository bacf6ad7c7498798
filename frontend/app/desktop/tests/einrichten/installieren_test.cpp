// Installer mode, registration and uninstall of zelta-os started as a child, in a temporary home with
// its own install folder.
#include "einrichten/einrichten.hpp"
#include "umzug.hpp"
#include "win/win.hpp"
#include "win32/bekannte_ordner.hpp"

#include "einrichten_hilfen.hpp"

#include <thread>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using namespace desktop;
using desktop_test::ausfuehren;
using testhilfe::lesen;
using testhilfe::schreiben;

struct InstallTest : ::testing::Test {
    testhilfe::TempOrdner t;
    fs::path i = t.pfad() / "install";
    fs::path heim = t.pfad() / "heim";
    fs::path download = t.pfad() / "Downloads";
    desktop_test::Umgebung umgebung = desktop_test::app_umgebung(t.pfad());

    void SetUp() override {
        desktop_test::setzen(umgebung, "ZELTA_KEIN_POPUP", "1");
        // A normal start goes to no local server and takes any free instance port.
        desktop_test::setzen(umgebung, "ZELTA_BASIS", "http://192.0.2.1:9/");
        desktop_test::setzen(umgebung, "ZELTA_INSTANZ_PORT", "0");
        fs::create_directories(download);
        fs::create_directories(heim / "Desktop");
    }
    // zelta-os copied to `ziel`, optionally with a package appended.
    fs::path programm_nach(const fs::path& ziel, const std::string& paket = "") {
        schreiben(ziel, lesen(testhilfe::echtes_programm()) + paket);
        fs::permissions(ziel, fs::perms::owner_all);
        return ziel;
    }
    nlohmann::json uninstall_werte() {
        auto reg = nlohmann::json::parse(lesen(i / "daten" / "registry.json"), nullptr, false);
        if (reg.is_discarded())
            return nullptr;
        for (auto& [schluessel, werte] : reg["HKEY_CURRENT_USER"].items())
            if (schluessel.ends_with("\\Uninstall\\Zelta OS"))
                return werte;
        return nullptr;
    }
};

TEST_F(InstallTest, InstallierenStillUndRegistrierung) {
    schreiben(download / "oberflaeche" / "index.html", "<p>");
    fs::path q = programm_nach(download / "zelta-os");
    auto r = ausfuehren(q.string(), {"--installieren", "--still"}, umgebung);
    ASSERT_EQ(r.code, 0) << r.fehler;
    const fs::path x = i / "Programm" / "zelta-os";
    EXPECT_EQ(r.aus, "installiert: " + x.string() + "\n");
    EXPECT_EQ(lesen(x), lesen(q));
    EXPECT_EQ(lesen(i / "Programm" / "oberflaeche" / "index.html"), "<p>");

    nlohmann::json werte = uninstall_werte();
    ASSERT_TRUE(werte.is_object()) << lesen(i / "daten" / "registry.json");
    EXPECT_EQ(werte["DisplayName"]["wert"], "Zelta OS");
    EXPECT_EQ(werte["DisplayVersion"]["wert"], "0.3.50");
    EXPECT_EQ(werte["Publisher"]["wert"], "KVT");
    EXPECT_EQ(werte["UninstallString"]["wert"], "\"" + x.string() + "\" --deinstallieren");
    EXPECT_EQ(werte["InstallLocation"]["wert"], (i / "Programm").string());
    EXPECT_EQ(werte["DisplayIcon"]["wert"], (i / "Programm" / "zelta-os.ico").string());
    EXPECT_EQ(werte["NoModify"]["typ"], "REG_DWORD");
    EXPECT_EQ(werte["NoModify"]["wert"], 1);

    // The icon file, read back by Pillow.
    const fs::path ico = i / "Programm" / "zelta-os.ico";
    EXPECT_EQ(fs::file_size(ico), 285478u);
    auto pil = testhilfe::ausfuehren("/usr/bin/python3",
                                     {"-c",
                                      "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
                                      "im.size = (32, 32)\nprint(im.convert('RGBA').getpixel((16, 2)))",
                                      ico.string()});
    EXPECT_EQ(pil.aus, "(21, 24, 27, 255)\n") << pil.fehler;

    // Both shell links exist, validate and start the installed program.
    for (const fs::path& link :
         {heim / ".local/share/applications/zelta-os.desktop", heim / "Desktop/zelta-os.desktop"}) {
        ASSERT_TRUE(fs::exists(link)) << link;
        auto v = testhilfe::ausfuehren("desktop-file-validate", {link.string()});
        EXPECT_EQ(v.code, 0) << link << ": " << v.aus << v.fehler;
        EXPECT_TRUE(ordner::verknuepfung_zeigt_auf(lesen(link), x)) << lesen(link);
    }
}

TEST_F(InstallTest, SetupDateiMitPaketUndNameEntscheidet) {
    std::string paket = testhilfe::zip_bauen({{"zelta-os", lesen(testhilfe::echtes_programm())},
                                              {"design-tokens/", ""},
                                              {"oberflaeche/index.html", "aus dem Paket"}});
    fs::path setup = programm_nach(download / "Zelta-Setup", paket);
    auto r = ausfuehren(setup.string(), {"--still"}, umgebung);
    ASSERT_EQ(r.code, 0) << r.aus << r.fehler;
    EXPECT_EQ(r.aus, "installiert: " + (i / "Programm" / "zelta-os").string() + "\n");
    EXPECT_EQ(lesen(i / "Programm" / "oberflaeche" / "index.html"), "aus dem Paket");
    EXPECT_TRUE(fs::is_directory(i / "Programm" / "design-tokens"));
    EXPECT_FALSE(fs::exists(i / "Programm_neu"));
    // Inside the program folder the same file name starts the app normally (here without a display,
    // so it ends there), and nothing is installed again.
    fs::remove(i / "daten" / "registry.json");
    fs::path drinnen = programm_nach(i / "Programm" / "Zelta-Setup", paket);
    r = ausfuehren(drinnen.string(), {"--still"}, umgebung);
    EXPECT_EQ(r.aus, "");
    EXPECT_EQ(r.fehler.find("Installation"), std::string::npos) << r.fehler;
    EXPECT_FALSE(fs::exists(i / "daten" / "registry.json"));
}

TEST_F(InstallTest, FehlschlagEndetMitGrund) {
    // The program folder cannot be created (a file stands in its place): non-zero, the reason on
    // standard error.
    schreiben(i / "Programm", "kein Ordner");
    fs::path q = programm_nach(download / "zelta-os");
    auto r = ausfuehren(q.string(), {"--installieren", "--still"}, umgebung);
    EXPECT_NE(r.code, 0);
    EXPECT_TRUE(r.aus.empty()) << r.aus;
    EXPECT_TRUE(r.fehler.starts_with("Installation nicht möglich.\n" + (i / "Programm").string() + ": "))
        << r.fehler;
    EXPECT_NE(r.fehler.find("Lösung:\n1) Zelta OS schließen"), std::string::npos);
}

TEST(Laufzeit, OhneWebKitKeineInstallation) {
    EXPECT_EQ(einrichten::laufzeit_pruefen(), std::nullopt);
    auto fehlt = einrichten::laufzeit_pruefen("libwebkit2gtk-fehlt-4.1.so.0");
    ASSERT_TRUE(fehlt);
    EXPECT_EQ(*fehlt, "Es fehlt: WebKitGTK 4.1. Bitte zuerst installieren (https://webkitgtk.org/).");
    testing::internal::CaptureStderr();
    int code = einrichten::installer_modus_mit({"zelta-os", "--installieren", "--still"},
                                               {.webkit_bibliothek = "libwebkit2gtk-fehlt-4.1.so.0"});
    std::string fehler = testing::internal::GetCapturedStderr();
    EXPECT_NE(code, 0);
    EXPECT_TRUE(fehler.starts_with("Installation nicht möglich: Es fehlt: WebKitGTK 4.1.")) << fehler;
    EXPECT_NE(fehler.find("Für Virenscanner (z. B. Norton) als Ausnahme freigeben:"), std::string::npos);
}

TEST_F(InstallTest, DeinstallierenLaesstDatenStehen) {
    fs::path q = programm_nach(download / "zelta-os");
    ASSERT_EQ(ausfuehren(q.string(), {"--installieren", "--still"}, umgebung).code, 0);
    schreiben(i / "daten" / "notizen.txt", "bleibt");
    schreiben(i / "workspace" / "projekt" / "a.txt", "bleibt");
    const fs::path x = i / "Programm" / "zelta-os";
    auto r = ausfuehren(x.string(), {"--deinstallieren", "--still"}, umgebung);
    ASSERT_EQ(r.code, 0) << r.fehler;
    auto ende = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (fs::exists(i / "Programm") && std::chrono::steady_clock::now() < ende)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(i / "Programm"));
    EXPECT_EQ(lesen(i / "daten" / "notizen.txt"), "bleibt");
    EXPECT_EQ(lesen(i / "workspace" / "projekt" / "a.txt"), "bleibt");
    EXPECT_TRUE(uninstall_werte().is_null());
    EXPECT_FALSE(fs::exists(heim / ".local/share/applications/zelta-os.desktop"));
    EXPECT_FALSE(fs::exists(heim / "Desktop/zelta-os.desktop"));
}

TEST_F(InstallTest, OrdnerEntfernenNurMitGueltigerNummerUndMarke) {
    // The id of a process that has ended: nothing to wait for.
    std::string weg;
    {
        desktop_test::Lauf kurz("/bin/true", {}, umgebung);
        weg = std::to_string(kurz.pid());
        kurz.warten_auf_ende();
    }
    struct Fall {
        std::string ordner_name;
        std::vector<std::string> dateien;
        std::string pid;
        bool geloescht;
    } faelle[] = {
        {"x", {"zelta-os"}, "42a", false},
        {"x", {"zelta-os"}, "-42", false},
        {"x", {"zelta-os"}, "4294967296", false},
        {"x", {"zelta-os"}, "+", false},
        {"x", {"anderes"}, weg, false},
        {"x", {"zelta-os.alt", "daten/notizen.txt"}, weg, false},
        {"x", {"zelta-os.alt"}, "+4294967295", true},
        {"x", {"zelta-os", "oberflaeche/index.html"}, "+" + weg, true},
    };
    for (const auto& f : faelle) {
        const fs::path g = t.pfad() / f.ordner_name;
        for (const auto& d : f.dateien)
            schreiben(g / d, "x");
        auto r = ausfuehren(ZELTA_OS_PROGRAMM, {"--ordner-entfernen", g.string(), f.pid}, umgebung);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(!fs::exists(g), f.geloescht) << f.pid << " " << f.dateien[0];
        std::error_code fehler;
        fs::remove_all(g, fehler);
    }
}

TEST_F(InstallTest, OrdnerEntfernenWartetAufDenProzess) {
    const fs::path g = t.pfad() / "Programm";
    schreiben(g / "zelta-os", "x");
    desktop_test::Lauf alt("/bin/sleep", {"30"}, umgebung);
    desktop_test::Lauf entferner(ZELTA_OS_PROGRAMM,
                                 {"--ordner-entfernen", g.string(), std::to_string(alt.pid())}, umgebung);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(fs::exists(g / "zelta-os")); // still waiting
    alt.beenden();
    EXPECT_EQ(entferner.warten_auf_ende(std::chrono::seconds(10)), 0);
    EXPECT_FALSE(fs::exists(g));
}

} // namespace

namespace {

TEST(Autostart, RegistrierungNimmtEinenVorhandenenEintragMit) {
    testhilfe::TempOrdner t;
    const fs::path heim = t.pfad() / "heim";
    test::UmgebungSetzen h("HOME", heim.string());
    test::UmgebungSetzen c("XDG_CONFIG_HOME", (heim / ".config").string());
    test::UmgebungSetzen d("XDG_DATA_HOME", (heim / ".local/share").string());
    test::UmgebungSetzen i("ZELTA_INSTALL_ORDNER", (t.pfad() / "install").string());
    test::UmgebungSetzen a("ZELTA_APP_ORDNER", std::nullopt);
    auto run = [] {
        return desktop::win::reg_wert_lesen(desktop::win::Hive::aktueller_benutzer,
                                            desktop::win::RUN_SCHLUESSEL, "Zelta OS");
    };
    EXPECT_TRUE(einrichten::autostart_setzen(false)); // no entry: already off
    const fs::path x = t.pfad() / "install" / "Programm" / "zelta-os";
    fs::create_directories(x.parent_path());
    // Off stays off through a registration.
    ASSERT_EQ(einrichten::registrieren(x), std::nullopt);
    EXPECT_FALSE(run());
    // On: the entry names the running program, and a registration points it at the new one.
    ASSERT_TRUE(einrichten::autostart_setzen(true));
    ASSERT_TRUE(run());
    EXPECT_EQ(run()->text, "\"" + win32::programm_datei()->string() + "\" --autostart");
    ASSERT_EQ(einrichten::registrieren(x), std::nullopt);
    EXPECT_EQ(run()->text, "\"" + x.string() + "\" --autostart");
    EXPECT_TRUE(einrichten::autostart_setzen(false));
    EXPECT_FALSE(run());
    EXPECT_EQ(einrichten::registrieren("zelta-os"), "exe ohne Ordner");
}

} // namespace
