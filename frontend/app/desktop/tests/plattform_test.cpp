// The platform layer of the desktop app: the desktop log, registry values, links, processes and
// graphics adapters, each on real files and real processes.
#include "geraet.hpp"
#include "hilfen.hpp"
#include "update/protokoll.hpp"
#include "win/win.hpp"

#include <fcntl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using desktop::win::Hive;
using desktop::win::RegWert;

namespace {

struct AppOrdner {
    test::TempOrdner t;
    test::UmgebungSetzen install{"ZELTA_INSTALL_ORDNER", t.pfad().string()};
    test::UmgebungSetzen app{"ZELTA_APP_ORDNER", nullptr};
    test::UmgebungSetzen heim{"HOME", (t.pfad() / "heim").string()};
    test::UmgebungSetzen xdg_config{"XDG_CONFIG_HOME", nullptr};
    test::UmgebungSetzen xdg_data{"XDG_DATA_HOME", nullptr};
};

TEST(protokoll, legt_ordner_an_und_haengt_zeilen_an) {
    AppOrdner o;
    const fs::path log = o.t.pfad() / "daten" / "update-protokoll.log";
    desktop::update::protokoll_schreiben("erste");
    // A reader holding the file open does not stop the next line.
    const int leser = ::open(log.c_str(), O_RDONLY);
    ASSERT_GE(leser, 0);
    desktop::update::protokoll_schreiben("zwei\nzeilen");
    ::close(leser);
    const std::string text = desktop_test::lesen(log);
    EXPECT_TRUE(std::regex_match(text, std::regex("\\d+ 0\\.3\\.50 erste\n\\d+ 0\\.3\\.50 zwei\nzeilen\n")))
        << text;
}

TEST(protokoll, viele_faeden_verlieren_und_mischen_keine_zeile) {
    AppOrdner o;
    std::vector<std::thread> faeden;
    for (int f = 0; f < 8; ++f)
        faeden.emplace_back([f] {
            for (int i = 0; i < 200; ++i)
                desktop::update::protokoll_schreiben("faden " + std::to_string(f) + " " +
                                                     std::string(300, 'x'));
        });
    for (auto& f : faeden)
        f.join();
    std::ifstream ein(o.t.pfad() / "daten" / "update-protokoll.log");
    std::string zeile;
    int anzahl = 0;
    const std::regex form("\\d+ 0\\.3\\.50 faden \\d x{300}");
    while (std::getline(ein, zeile)) {
        ++anzahl;
        ASSERT_TRUE(std::regex_match(zeile, form)) << zeile.substr(0, 80);
    }
    EXPECT_EQ(anzahl, 1600);
}

TEST(protokoll, ohne_schreibbaren_ordner_still) {
    test::TempOrdner t;
    std::ofstream(t.pfad() / "datei") << "x";
    test::UmgebungSetzen app("ZELTA_APP_ORDNER", (t.pfad() / "datei" / "unter").string());
    desktop::update::protokoll_schreiben("geht nirgends hin");
    EXPECT_FALSE(fs::exists(t.pfad() / "datei" / "unter"));
}

TEST(registry, werte_typen_schluessel_und_gross_klein) {
    AppOrdner o;
    const std::string eintrag = std::string(desktop::win::UNINSTALL_SCHLUESSEL) + "\\Zelta OS";
    EXPECT_FALSE(desktop::win::reg_wert_vorhanden(Hive::aktueller_benutzer, eintrag, "DisplayName"));
    ASSERT_EQ(desktop::win::reg_wert_setzen(Hive::aktueller_benutzer, eintrag, "DisplayName",
                                            RegWert::als_text("Zelta OS")),
              std::nullopt);
    ASSERT_EQ(
        desktop::win::reg_wert_setzen(Hive::aktueller_benutzer, eintrag, "NoModify", RegWert::als_zahl(1)),
        std::nullopt);
    // Key and value names compare without letter case, as in the registry; the other hive is separate.
    auto wert = desktop::win::reg_wert_lesen(Hive::aktueller_benutzer,
                                             "software\\MICROSOFT\\windows\\"
                                             "CurrentVersion\\Uninstall\\zelta os",
                                             "displayname");
    ASSERT_TRUE(wert);
    EXPECT_EQ(wert->typ, RegWert::Typ::text);
    EXPECT_EQ(wert->text, "Zelta OS");
    EXPECT_FALSE(desktop::win::reg_wert_vorhanden(Hive::lokale_maschine, eintrag, "DisplayName"));
    // The file holds typed values, readable by anyone who looks.
    const auto datei = nlohmann::json::parse(desktop_test::lesen(o.t.pfad() / "daten" / "registry.json"));
    EXPECT_EQ(datei["HKEY_CURRENT_USER"][eintrag]["NoModify"],
              (nlohmann::json{{"typ", "REG_DWORD"}, {"wert", 1}}));
    EXPECT_EQ(datei["HKEY_CURRENT_USER"][eintrag]["DisplayName"]["wert"], "Zelta OS");

    ASSERT_EQ(desktop::win::reg_wert_setzen(Hive::aktueller_benutzer, eintrag + "\\Unter", "x",
                                            RegWert::als_zahl(2)),
              std::nullopt);
    EXPECT_EQ(desktop::win::reg_unterschluessel(Hive::aktueller_benutzer, desktop::win::UNINSTALL_SCHLUESSEL),
              std::vector<std::string>{"Zelta OS"});
    EXPECT_TRUE(desktop::win::reg_wert_loeschen(Hive::aktueller_benutzer, eintrag, "NoModify"));
    EXPECT_FALSE(desktop::win::reg_wert_loeschen(Hive::aktueller_benutzer, eintrag, "NoModify"));
    EXPECT_TRUE(desktop::win::reg_wert_vorhanden(Hive::aktueller_benutzer, eintrag, "DisplayName"));
    EXPECT_TRUE(desktop::win::reg_schluessel_loeschen(Hive::aktueller_benutzer, eintrag));
    EXPECT_FALSE(desktop::win::reg_wert_vorhanden(Hive::aktueller_benutzer, eintrag, "DisplayName"));
    EXPECT_FALSE(desktop::win::reg_wert_vorhanden(Hive::aktueller_benutzer, eintrag + "\\Unter", "x"));
}

TEST(registry, unlesbare_datei_heisst_leer_und_wird_ersetzt) {
    AppOrdner o;
    fs::create_directories(o.t.pfad() / "daten");
    std::ofstream(o.t.pfad() / "daten" / "registry.json") << "{kaputt";
    EXPECT_FALSE(desktop::win::reg_wert_vorhanden(Hive::aktueller_benutzer, "A", "b"));
    ASSERT_EQ(desktop::win::reg_wert_setzen(Hive::aktueller_benutzer, "A", "b", RegWert::als_text("c")),
              std::nullopt);
    EXPECT_EQ(desktop::win::reg_wert_lesen(Hive::aktueller_benutzer, "A", "b")->text, "c");
}

TEST(registry, viele_schreiber_verlieren_keinen_wert) {
    AppOrdner o;
    std::vector<std::thread> faeden;
    for (int f = 0; f < 6; ++f)
        faeden.emplace_back([f] {
            for (int i = 0; i < 20; ++i)
                desktop::win::reg_wert_setzen(Hive::aktueller_benutzer, "K",
                                              "w" + std::to_string(f * 100 + i),
                                              RegWert::als_zahl(static_cast<uint32_t>(i)));
        });
    for (auto& f : faeden)
        f.join();
    for (int f = 0; f < 6; ++f)
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(desktop::win::reg_wert_vorhanden(Hive::aktueller_benutzer, "K",
                                                         "w" + std::to_string(f * 100 + i)));
}

TEST(registry, run_wert_ist_der_autostart_eintrag) {
    AppOrdner o;
    const std::string befehl = "\"" + (o.t.pfad() / "Programm" / "zelta-os").string() + "\"";
    EXPECT_FALSE(
        desktop::win::reg_wert_vorhanden(Hive::aktueller_benutzer, desktop::win::RUN_SCHLUESSEL, "Zelta OS"));
    ASSERT_EQ(desktop::win::reg_wert_setzen(Hive::aktueller_benutzer, desktop::win::RUN_SCHLUESSEL,
                                            "Zelta OS", RegWert::als_text(befehl)),
              std::nullopt);
    const fs::path eintrag = o.t.pfad() / "heim" / ".config" / "autostart" / "zelta-os.desktop";
    const std::string text = desktop_test::lesen(eintrag);
    EXPECT_NE(text.find("Exec=" + befehl + "\n"), std::string::npos) << text;
    EXPECT_EQ(desktop::win::reg_wert_lesen(Hive::aktueller_benutzer, desktop::win::RUN_SCHLUESSEL, "Zelta OS")
                  ->text,
              befehl);
    EXPECT_FALSE(fs::exists(desktop::win::registry_datei()));
    const auto pruefung = desktop_test::ausfuehren("/usr/bin/desktop-file-validate", {eintrag.string()},
                                                   {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(pruefung.code, 0) << pruefung.aus << pruefung.fehler;
    EXPECT_TRUE(
        desktop::win::reg_wert_loeschen(Hive::aktueller_benutzer, desktop::win::RUN_SCHLUESSEL, "Zelta OS"));
    EXPECT_FALSE(fs::exists(eintrag));
}

TEST(verknuepfung, desktop_datei_gueltig_ersetzt_und_lesbar) {
    AppOrdner o;
    const fs::path programm = o.t.pfad() / "Zelta OS $x" / "Programm" / "zelta-os";
    const fs::path link = o.t.pfad() / "Zelta OS.desktop";
    std::ofstream(link) << "alt";
    ASSERT_EQ(desktop::win::verknuepfung_anlegen(link, programm, programm.parent_path(),
                                                 programm.parent_path() / "zelta-os.ico"),
              std::nullopt);
    const std::string text = desktop_test::lesen(link);
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u) << text;
    EXPECT_NE(text.find("Name=Zelta OS\n"), std::string::npos);
    EXPECT_EQ(desktop::win::verknuepfung_ziel(text), programm.string());
    const auto pruefung =
        desktop_test::ausfuehren("/usr/bin/desktop-file-validate", {link.string()}, {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(pruefung.code, 0) << pruefung.aus << pruefung.fehler;

    const auto fehler =
        desktop::win::verknuepfung_anlegen(o.t.pfad() / "fehlt" / "x.desktop", programm, "/", "/");
    ASSERT_TRUE(fehler);
    EXPECT_EQ(*fehler, "No such file or directory");
}

TEST(verknuepfung, bekannte_ordner) {
    AppOrdner o;
    const fs::path heim = o.t.pfad() / "heim";
    EXPECT_EQ(desktop::win::bekannter_ordner(desktop::win::BekannterOrdner::desktop), heim / "Desktop");
    EXPECT_EQ(desktop::win::bekannter_ordner(desktop::win::BekannterOrdner::programme),
              heim / ".local" / "share" / "applications");
    fs::create_directories(heim / ".config");
    std::ofstream(heim / ".config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
    EXPECT_EQ(desktop::win::bekannter_ordner(desktop::win::BekannterOrdner::desktop), heim / "Schreibtisch");
    test::UmgebungSetzen daten("XDG_DATA_HOME", "/xdg/daten");
    EXPECT_EQ(desktop::win::bekannter_ordner(desktop::win::BekannterOrdner::programme),
              fs::path("/xdg/daten/applications"));
}

// A copy of a program under another name in its own folder, started as a child that keeps running.
struct Kopie {
    test::TempOrdner t;
    fs::path datei;
    Kopie(const std::string& name) : datei(t.pfad() / name) {
        fs::copy_file("/usr/bin/sleep", datei);
        fs::permissions(datei, fs::perms::owner_all);
    }
};

TEST(prozesse, nach_name_in_jeder_schreibweise_und_nur_dieser) {
    Kopie kopie("ZELTA-SCHLAF");
    desktop_test::Lauf a(kopie.datei.string(), {"60"}, {});
    desktop_test::Lauf b(kopie.datei.string(), {"60"}, {});
    desktop_test::Lauf anders("/usr/bin/sleep", {"60"}, {});
    ASSERT_TRUE(test::warten_bis([&] {
        return desktop::win::prozess_programm(a.pid()) == kopie.datei &&
               desktop::win::prozess_programm(b.pid()) == kopie.datei;
    }));
    EXPECT_EQ(desktop::win::prozess_benutzer(a.pid()), ::getuid());
    const auto pfade = desktop::win::prozess_pfade_lesen();
    EXPECT_NE(std::find(pfade.begin(), pfade.end(), kopie.datei.string()), pfade.end());
    EXPECT_EQ(desktop::win::prozesse_beenden("zelta-schlaf"), 2u);
    EXPECT_EQ(a.warten_auf_ende(std::chrono::seconds(5)), 128 + SIGKILL);
    EXPECT_EQ(b.warten_auf_ende(std::chrono::seconds(5)), 128 + SIGKILL);
    EXPECT_TRUE(anders.laeuft());
}

TEST(prozesse, im_ordner_nur_wenn_zelta_os_dort_liegt_und_nicht_darunter) {
    Kopie kopie("schlaf");
    fs::create_directories(kopie.t.pfad() / "Programm");
    fs::copy_file("/usr/bin/sleep", kopie.t.pfad() / "Programm" / "zelta-os");
    desktop_test::Lauf oben(kopie.datei.string(), {"60"}, {});
    desktop_test::Lauf unten((kopie.t.pfad() / "Programm" / "zelta-os").string(), {"60"}, {});
    ASSERT_TRUE(test::warten_bis([&] { return desktop::win::prozess_programm(oben.pid()) == kopie.datei; }));
    // No zelta-os in the folder: nothing is touched.
    desktop::win::prozesse_im_ordner_beenden(kopie.t.pfad());
    EXPECT_TRUE(oben.laeuft());
    fs::copy_file("/usr/bin/sleep", kopie.t.pfad() / "zelta-os");
    desktop::win::prozesse_im_ordner_beenden(kopie.t.pfad());
    EXPECT_EQ(oben.warten_auf_ende(std::chrono::seconds(5)), 128 + SIGKILL);
    EXPECT_TRUE(unten.laeuft());
}

TEST(prozesse, warten_und_beenden) {
    desktop_test::Lauf kurz("/usr/bin/sleep", {"0.3"}, {});
    desktop_test::Lauf lang("/usr/bin/sleep", {"60"}, {});
    EXPECT_FALSE(desktop::win::prozess_warten(lang.pid(), std::chrono::milliseconds(100)));
    EXPECT_TRUE(desktop::win::prozess_warten(kurz.pid(), std::chrono::seconds(5)));
    EXPECT_TRUE(desktop::win::prozess_beenden(lang.pid(), std::chrono::seconds(5)));
    EXPECT_EQ(lang.warten_auf_ende(std::chrono::seconds(5)), 128 + SIGKILL);
    // A process that no longer exists counts as ended.
    EXPECT_TRUE(desktop::win::prozess_warten(lang.pid(), std::chrono::milliseconds(10)));
}

void schreiben(const fs::path& datei, const std::string& text) {
    fs::create_directories(datei.parent_path());
    std::ofstream(datei) << text << "\n";
}

TEST(grafik, nur_karten_mit_pci_hersteller_in_kartenfolge) {
    test::TempOrdner t;
    const fs::path drm = t.pfad();
    // card0: a virtual output without a PCI device; card1 and card10 are hardware.
    schreiben(drm / "card0" / "dev", "226:0");
    schreiben(drm / "card10" / "device" / "vendor", "0x10de");
    schreiben(drm / "card10" / "device" / "device", "0x2204");
    schreiben(drm / "card1" / "device" / "vendor", "0x1002");
    schreiben(drm / "card1" / "device" / "device", "0x744c");
    schreiben(drm / "card1" / "device" / "product_name", "Radeon RX 7900 XTX");
    schreiben(drm / "card1" / "device" / "mem_info_vram_total", "25753026560");
    schreiben(drm / "card1" / "device" / "subsystem_vendor", "0x1002");
    schreiben(drm / "card1" / "device" / "subsystem_device", "0x0e3b");
    schreiben(drm / "card1-DP-1" / "status", "connected");
    schreiben(drm / "card10-HDMI-A-1" / "status", "disconnected");
    schreiben(drm / "renderD128" / "dev", "226:128");
    const auto liste = desktop::win::gpu_adapter_lesen_aus(drm);
    ASSERT_EQ(liste.size(), 2u);
    EXPECT_EQ(liste[0].name, "Radeon RX 7900 XTX");
    EXPECT_EQ(liste[0].luid_niedrig, 1u);
    EXPECT_EQ(liste[0].videospeicher, 25753026560u);
    EXPECT_EQ(liste[0].subsystem_id, 0x0e3b1002u);
    EXPECT_TRUE(liste[0].zeigt_an);
    EXPECT_FALSE(liste[0].erster); // card0 came first in the enumeration
    EXPECT_EQ(liste[1].luid_niedrig, 10u);
    EXPECT_EQ(liste[1].name, "10de:2204");
    EXPECT_EQ(liste[1].videospeicher, 0u);
    EXPECT_FALSE(liste[1].zeigt_an);
    EXPECT_TRUE(desktop::win::gpu_adapter_lesen_aus(drm / "fehlt").empty());
}

// The X server fixture: the display answers and is gone after the suite.
class xvfb : public desktop_test::XvfbTest {};

TEST_F(xvfb, anzeige_antwortet) {
    ASSERT_FALSE(anzeige().empty());
    const auto e = desktop_test::ausfuehren("/usr/bin/xdotool", {"getdisplaygeometry"},
                                            {"DISPLAY=" + anzeige(), "PATH=/usr/bin:/bin"});
    EXPECT_EQ(e.code, 0) << e.fehler;
    EXPECT_EQ(e.aus, "1600 1000\n");
}

} // namespace

namespace {

TEST(befehl, windows_shell_startet_nie) {
    const auto cmd = geraet::befehl_neu("C:\\Windows\\System32\\CMD.exe");
    EXPECT_EQ(cmd.programm, "ZELTA-OS-startet-kein-C__Windows_System32_CMD.exe");
    EXPECT_TRUE(std::holds_alternative<std::error_code>(geraet::befehl_starten(cmd)));
    EXPECT_EQ(geraet::befehl_neu("/usr/bin/pwsh").programm, "ZELTA-OS-startet-kein-_usr_bin_pwsh");
    // Nor a shell of this system, by name or as a script.
    EXPECT_EQ(geraet::befehl_neu("/bin/sh").programm, "ZELTA-OS-startet-kein-_bin_sh");
    EXPECT_EQ(geraet::befehl_neu("BASH").programm, "ZELTA-OS-startet-kein-BASH");
    EXPECT_EQ(geraet::befehl_neu("/tmp/x/lauf.SH").programm, "ZELTA-OS-startet-kein-_tmp_x_lauf.SH");
    // Another program keeps its path and this process's environment, and starts.
    test::UmgebungSetzen merk("ZELTA_BEFEHL_TEST", "ja");
    auto echt = geraet::befehl_neu("/usr/bin/python3");
    EXPECT_EQ(echt.programm, "/usr/bin/python3");
    EXPECT_NE(std::find(echt.umgebung.begin(), echt.umgebung.end(), "ZELTA_BEFEHL_TEST=ja"),
              echt.umgebung.end());
    test::TempOrdner t;
    echt.argumente = {"-c", "import os; open('" + (t.pfad() / "aus").string() +
                                "', 'w').write(os.environ['ZELTA_BEFEHL_TEST'] + '\\n')"};
    const auto pid = geraet::befehl_starten(echt);
    ASSERT_TRUE(std::holds_alternative<pid_t>(pid));
    int status = 0;
    ASSERT_EQ(::waitpid(std::get<pid_t>(pid), &status, 0), std::get<pid_t>(pid));
    EXPECT_EQ(desktop_test::lesen(t.pfad() / "aus"), "ja\n");
}

TEST(befehl, fremde_sitzung) {
    // The processor's hypervisor flag, as the kernel reports it, decides without other signs.
    const bool vm = desktop_test::lesen("/proc/cpuinfo").find(" hypervisor") != std::string::npos;
    test::UmgebungSetzen ohne_ssh("SSH_CONNECTION", nullptr);
    EXPECT_EQ(geraet::in_virtueller_maschine(), vm);
    const std::tuple<const char*, const char*, bool> faelle[] = {{nullptr, nullptr, vm},
                                                                 {"ja", nullptr, true},
                                                                 {"nein", nullptr, false},
                                                                 {"JA", nullptr, vm},
                                                                 {nullptr, "10.0.0.1 5 10.0.0.2 22", true},
                                                                 {"nein", "10.0.0.1 5 10.0.0.2 22", false}};
    for (const auto& [wert, ssh, erwartet] : faelle) {
        test::UmgebungSetzen u("ZELTA_GERAET_FREMD_TEST", wert);
        test::UmgebungSetzen s("SSH_CONNECTION", ssh);
        EXPECT_EQ(geraet::ist_fremde_sitzung(), erwartet)
            << (wert ? wert : "(nicht gesetzt)") << (ssh ? ssh : "");
    }
}

} // namespace
