// The built-ins on the registry, the environment, the system's drives and adapters, starting, links
// and windows, through the real program's shell mode (zelta-os --sh -c) with an app folder of its own.
#include "x_hilfen.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

struct Lauf {
    std::string ausgabe;
    int code = -1;
};

class Befehle : public ::testing::Test {
  protected:
    void SetUp() override {
        char muster[] = "/tmp/geraet-winbefehle-XXXXXX";
        ordner_ = ::mkdtemp(muster);
        fs::create_directories(ordner_ + "/bin");
    }
    void TearDown() override { fs::remove_all(ordner_); }

    Lauf sh(const std::string& befehl, std::vector<std::string> umgebung = {}) {
        umgebung.push_back("ZELTA_APP_ORDNER=" + ordner_ + "/app");
        umgebung.push_back("XDG_CONFIG_HOME=" + ordner_ + "/konfig");
        umgebung.push_back("HOME=" + ordner_);
        geraet_test::Kind k({ZELTA_OS_PROGRAMM, "--sh", "-c", "cd " + ordner_ + " && " + befehl}, umgebung);
        const auto code = k.warten_auf_ende(std::chrono::seconds(30));
        return {k.ausgabe(), code.value_or(-1)};
    }
    json sh_json(const std::string& befehl) {
        const auto l = sh(befehl + " --json");
        EXPECT_EQ(l.code, 0) << befehl << ": " << l.ausgabe;
        return json::parse(l.ausgabe, nullptr, false);
    }
    // A program "xdg-open" on PATH that writes what it was asked to open into a file.
    std::vector<std::string> mit_oeffner() {
        const std::string p = ordner_ + "/bin/xdg-open";
        std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << ordner_ << "/geoeffnet.neu && mv "
                         << ordner_ << "/geoeffnet.neu " << ordner_ << "/geoeffnet\n";
        fs::permissions(p, fs::perms::owner_all);
        return {"PATH=" + ordner_ + "/bin:/usr/bin:/bin"};
    }
    // Shell text that waits up to 10 s for the file: the test ends the shell's process group, and with
    // it what the shell started, when the shell ends.
    static std::string bis_da(const std::string& name) {
        return " && i=0; while [ ! -e " + name + " ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done";
    }
    std::string warten_auf_datei(const std::string& name) {
        const std::string p = ordner_ + "/" + name;
        EXPECT_TRUE(geraet_test::warten_bis([&] { return fs::exists(p); })) << name;
        return geraet_test::datei_lesen(p);
    }
    std::string ordner_;
};

TEST_F(Befehle, reg_schreibt_liest_und_schuetzt_haupt_schluessel) {
    const std::pair<std::string, std::string> faelle[] = {
        {"reg schreiben HKCU/Software/Zt zahl -1 --typ dword", "meldung: geschrieben\nok: true\n"},
        {"reg lesen HKCU/Software/Zt zahl", "4294967295\n"},
        {"reg schreiben hkcu:/software/zt/ gross 0x10 --typ REG_QWORD", "meldung: geschrieben\nok: true\n"},
        {"reg lesen HKCU/Software/Zt GROSS --json", "16\n"},
        {"reg schreiben HKCU/Software/Zt liste 'a||b' --typ multi_sz", "meldung: geschrieben\nok: true\n"},
        {"reg lesen HKCU/Software/Zt liste --json", "[\"a\",\"b\"]\n"},
        {"reg schreiben HKLM/SOFTWARE/Zt/Tief '' Standard", "meldung: geschrieben\nok: true\n"},
        {"reg lesen HKLM/SOFTWARE/Zt/Tief", "Standard\n"},
        {"reg liste HKCU/Software --json", "{\"schluessel\":[\"Zt\"],\"werte\":[]}\n"},
        {"reg liste HKCU/Software/Zt --json",
         "{\"schluessel\":[],\"werte\":[{\"name\":\"zahl\",\"typ\":\"dword\",\"wert\":4294967295},{\"name\":"
         "\"gross\",\"typ\":\"qword\",\"wert\":16},{\"name\":\"liste\",\"typ\":\"multi_sz\",\"wert\":[\"a\","
         "\"b\"]}]}\n"},
        {"reg lesen HKCU/Software/Fehlt x", "reg: Schluessel Software\\Fehlt: nicht gefunden\n"},
        {"reg lesen HKCU/Software/Zt fehlt", "reg: Wert fehlt: nicht gefunden\n"},
        {"reg lesen HKCU/Software/Zt", "reg: Standardwert: nicht gefunden\n"},
        {"reg loeschen HKCU/Software/Zt fehlt", "reg: Wert fehlt: nicht gefunden\n"},
        {"reg loeschen HKCU/Software", "reg: ganzer Wurzel- oder Haupt-Schluessel wird nicht geloescht\n"},
        {"reg loeschen HKLM/SOFTWARE", "reg: ganzer Wurzel- oder Haupt-Schluessel wird nicht geloescht\n"},
        {"reg loeschen HKCU", "reg: ganzer Wurzel- oder Haupt-Schluessel wird nicht geloescht\n"},
        {"reg schreiben HKCU/X n 4294967296 --typ dword", "reg: zu gross fuer dword: 4294967296\n"},
        {"reg schreiben HKCU/X n 0x1p --typ qword", "reg: keine Zahl: '0x1p'\n"},
        {"reg schreiben HKCU/X n v --typ -h",
         "reg: unbekannter Typ '-h' (sz, dword, qword, expand_sz, multi_sz)\n"},
        {"reg loeschen HKCU/Software/Zt zahl", "meldung: Wert geloescht\nok: true\n"},
        {"reg loeschen HKCU/Software/Zt", "meldung: Schluessel geloescht\nok: true\n"},
        {"reg lesen HKCU/Software/Zt gross", "reg: Schluessel Software\\Zt: nicht gefunden\n"},
        {"reg lesen HKLM/SOFTWARE/Zt/Tief", "Standard\n"},
    };
    for (const auto& [befehl, erwartet] : faelle) {
        const auto l = sh(befehl);
        EXPECT_EQ(l.ausgabe, erwartet) << befehl;
        EXPECT_EQ(l.code, erwartet.starts_with("reg: ") ? 1 : 0) << befehl;
    }
    // The per-user Run key is the desktop's autostart folder.
    const std::string run = "HKCU/Software/Microsoft/Windows/CurrentVersion/Run";
    EXPECT_EQ(sh("reg schreiben " + run + " 'Zelta OS' '/x/zelta-os --autostart'").code, 0);
    EXPECT_EQ(
        sh_json("reg liste " + run),
        json::parse(
            R"({"schluessel":[],"werte":[{"name":"Zelta OS","typ":"sz","wert":"/x/zelta-os --autostart"}]})"));
    EXPECT_NE(geraet_test::datei_lesen(ordner_ + "/konfig/autostart/zelta-os.desktop")
                  .find("Exec=/x/zelta-os --autostart"),
              std::string::npos);
    // The values live in the app folder's registry file, where the desktop app reads them too.
    const json datei = json::parse(geraet_test::datei_lesen(ordner_ + "/app/daten/registry.json"));
    EXPECT_EQ(datei["HKEY_LOCAL_MACHINE"]["SOFTWARE\\Zt\\Tief"][""],
              (json{{"typ", "REG_SZ"}, {"wert", "Standard"}}));
}

TEST_F(Befehle, umgebung_bleibt_und_erreicht_gestartete_programme) {
    EXPECT_EQ(sh("umgebung ZT_X abc --json").ausgabe,
              "{\"meldung\":\"gesetzt (neue Programme sehen es)\",\"ok\":true}\n");
    // The same shell sees it at once; a later shell has it from the registry.
    EXPECT_EQ(sh("umgebung ZT_Y '%ZT_X%-zwei' && printenv ZT_Y").ausgabe,
              "meldung: gesetzt (neue Programme sehen es)\nok: true\n%ZT_X%-zwei\n");
    EXPECT_EQ(sh_json("umgebung"),
              json::parse(R"([{"name":"ZT_X","wert":"abc"},{"name":"ZT_Y","wert":"%ZT_X%-zwei"}])"));
    EXPECT_EQ(sh_json("reg liste HKCU/Environment")["werte"][1]["typ"], "expand_sz");
    EXPECT_EQ(sh("umgebung ZT_X").ausgabe, "abc\n");

    // A program started anew gets both, the expandable one expanded; the shell's own environment had
    // neither.
    const auto l =
        sh("starten /usr/bin/python3 -c \"import os; open('umgebung.neu','w').write(os.environ.get("
           "'ZT_X','-') + ' ' + os.environ.get('ZT_Y','-')); os.rename('umgebung.neu','umgebung')\"" +
           bis_da("umgebung"));
    EXPECT_EQ(l.ausgabe, "meldung: gestartet: /usr/bin/python3\nok: true\n");
    EXPECT_EQ(warten_auf_datei("umgebung"), "abc abc-zwei");

    EXPECT_EQ(sh("umgebung ZT_X '' && printenv ZT_X; echo $?").ausgabe,
              "meldung: geloescht (neue Programme sehen es)\nok: true\n1\n");
    const auto weg = sh("umgebung ZT_X");
    EXPECT_EQ(weg.ausgabe, "umgebung: Wert ZT_X: nicht gefunden\n");
    EXPECT_EQ(weg.code, 1);
    EXPECT_EQ(sh("umgebung ZT_X ''").ausgabe, "umgebung: Wert ZT_X: nicht gefunden\n");
}

TEST_F(Befehle, programme_aus_den_uninstall_schluesseln) {
    const std::string u = "SOFTWARE/Microsoft/Windows/CurrentVersion/Uninstall";
    const std::string setzen = "reg schreiben HKLM/" + u +
                               "/beta DisplayName 'Beta Werkzeug' && "
                               "reg schreiben HKLM/" +
                               u +
                               "/beta DisplayVersion 1.0 && "
                               "reg schreiben HKCU/" +
                               u +
                               "/beta DisplayName 'Beta Werkzeug' && "
                               "reg schreiben HKCU/" +
                               u +
                               "/beta DisplayVersion 1.0 && "
                               "reg schreiben HKCU/" +
                               u +
                               "/alpha DisplayName alpha && "
                               "reg schreiben HKCU/" +
                               u +
                               "/alpha Publisher KVT && "
                               "reg schreiben HKCU/" +
                               u +
                               "/alpha DisplayVersion 7 --typ dword && "
                               "reg schreiben HKCU/" +
                               u +
                               "/teil DisplayName Systemteil && "
                               "reg schreiben HKCU/" +
                               u +
                               "/teil SystemComponent 1 --typ dword && "
                               "reg schreiben HKCU/" +
                               u + "/leer Publisher niemand";
    ASSERT_EQ(sh(setzen).code, 0);
    EXPECT_EQ(sh_json("programme"), json::parse(R"([
        {"hersteller":"KVT","name":"alpha","quelle":"benutzer","version":"7"},
        {"hersteller":"","name":"Beta Werkzeug","quelle":"64","version":"1.0"}])"));
    EXPECT_EQ(sh("programme WERKZEUG").ausgabe,
              "hersteller\tname\tquelle\tversion\n\tBeta Werkzeug\t64\t1.0\n");
}

TEST_F(Befehle, systeminfo_laufwerke_und_netz) {
    const json info = sh_json("systeminfo");
    std::vector<std::string> schluessel;
    for (auto it = info.begin(); it != info.end(); ++it)
        schluessel.push_back(it.key());
    EXPECT_EQ(schluessel, (std::vector<std::string>{"benutzer", "kerne", "laufwerke", "prozessor",
                                                    "ram_frei_gb", "ram_gesamt_gb", "rechner", "windows"}));
    EXPECT_EQ(info["kerne"], ::sysconf(_SC_NPROCESSORS_ONLN));
    char rechner[256] = {};
    ::gethostname(rechner, sizeof rechner);
    EXPECT_EQ(info["rechner"], rechner);
    EXPECT_GT(info["ram_gesamt_gb"].get<double>(), 0.0);
    EXPECT_NE(info["windows"].get<std::string>().find("Linux"), std::string::npos) << info["windows"];

    // The root file system, with the space statvfs gives in GB of one decimal.
    const json laufwerke = sh_json("laufwerke");
    const auto wurzel =
        std::find_if(laufwerke.begin(), laufwerke.end(), [](const json& l) { return l["laufwerk"] == "/"; });
    ASSERT_NE(wurzel, laufwerke.end()) << laufwerke;
    EXPECT_EQ((*wurzel)["art"], "fest");
    struct statvfs s {};
    ASSERT_EQ(::statvfs("/", &s), 0);
    const double gesamt = std::round(double(s.f_blocks) * s.f_frsize / 1073741824.0 * 10.0) / 10.0;
    EXPECT_EQ((*wurzel)["gesamt_gb"].get<double>(), gesamt);
    // The free space of a shared disk moves between two calls; the line's form and total do not.
    const std::string ende = " GB frei von " + json(gesamt).dump() + " GB";
    EXPECT_TRUE(std::any_of(info["laufwerke"].begin(), info["laufwerke"].end(), [&](const json& z) {
        const std::string t = z.get<std::string>();
        return t.starts_with("/ ") && t.ends_with(ende) && std::isdigit(static_cast<unsigned char>(t[2])) &&
               t.find(" GB frei von ") == t.size() - ende.size();
    })) << info["laufwerke"];

    const json netz = sh_json("netz");
    const auto lo = std::find_if(netz.begin(), netz.end(), [](const json& a) { return a["name"] == "lo"; });
    ASSERT_NE(lo, netz.end()) << netz;
    EXPECT_EQ((*lo)["status"], "verbunden");
    EXPECT_EQ((*lo)["mac"], "");
    EXPECT_EQ((*lo)["beschreibung"], "Loopback");
    EXPECT_NE(std::find((*lo)["ips"].begin(), (*lo)["ips"].end(), json("127.0.0.1/8")), (*lo)["ips"].end())
        << *lo;
}

TEST_F(Befehle, starten_oeffnet_adressen_und_dokumente) {
    const auto oeffner = mit_oeffner();
    EXPECT_EQ(sh("starten https://beispiel.invalid/seite" + bis_da("geoeffnet"), oeffner).ausgabe,
              "meldung: gestartet: https://beispiel.invalid/seite\nok: true\n");
    EXPECT_EQ(warten_auf_datei("geoeffnet"), "https://beispiel.invalid/seite\n");
    fs::remove(ordner_ + "/geoeffnet");
    std::ofstream(ordner_ + "/bericht.pdf") << "%PDF";
    EXPECT_EQ(sh("starten bericht.pdf" + bis_da("geoeffnet"), oeffner).ausgabe,
              "meldung: gestartet: " + ordner_ + "/bericht.pdf\nok: true\n");
    EXPECT_EQ(warten_auf_datei("geoeffnet"), ordner_ + "/bericht.pdf\n");

    const std::pair<std::string, std::string> fehler[] = {
        {"starten gibt-es-nicht-zt", "starten: gibt-es-nicht-zt: nicht gefunden\n"},
        // No shell is ever started, by name or as a script.
        {"starten bash -c 'touch x'", "starten: bash: nicht gefunden\n"},
        {"starten ftp://beispiel.invalid/x",
         "starten: ftp://beispiel.invalid/x: kein Programm fuer diesen Dateityp\n"},
    };
    for (const auto& [befehl, erwartet] : fehler) {
        const auto l = sh(befehl, oeffner);
        EXPECT_EQ(l.ausgabe, erwartet) << befehl;
        EXPECT_EQ(l.code, 1) << befehl;
    }
    std::ofstream(ordner_ + "/lauf.sh") << "#!/bin/sh\ntouch " << ordner_ << "/lief\n";
    fs::permissions(ordner_ + "/lauf.sh", fs::perms::owner_all);
    EXPECT_EQ(sh("starten lauf.sh", oeffner).ausgabe, "starten: lauf.sh: nicht gefunden\n");
    EXPECT_FALSE(fs::exists(ordner_ + "/lief"));
    // Without an opener on the system a document has no program.
    EXPECT_EQ(sh("starten bericht.pdf", {"PATH=/nirgends"}).ausgabe,
              "starten: bericht.pdf: kein Programm fuer diesen Dateityp\n");
}

TEST_F(Befehle, verknuepfung_schreibt_desktop_eintraege) {
    EXPECT_EQ(sh_json("verknuepfung /usr/bin/env Editor 'a b' c"),
              (json{{"lnk", ordner_ + "/Editor.desktop"}, {"ziel", "/usr/bin/env"}}));
    const std::string inhalt = geraet_test::datei_lesen(ordner_ + "/Editor.desktop");
    EXPECT_EQ(inhalt, "[Desktop Entry]\nType=Application\nName=Editor\nExec=\"/usr/bin/env\" \"a b\" \"c\"\n"
                      "Path=/usr/bin\n");
    // A target the file system does not know stays as typed; the link ending becomes the desktop's.
    EXPECT_EQ(sh_json("verknuepfung notepad.exe Start.LNK"),
              (json{{"lnk", ordner_ + "/Start.desktop"}, {"ziel", "notepad.exe"}}));
    EXPECT_EQ(geraet_test::datei_lesen(ordner_ + "/Start.desktop"),
              "[Desktop Entry]\nType=Application\nName=Start\nExec=\"notepad.exe\"\n");
    EXPECT_EQ(sh("verknuepfung /usr/bin/env fehlt/Editor").ausgabe.rfind("verknuepfung: Verknuepfung: ", 0),
              0u);
}

TEST_F(Befehle, fenster_vom_x_server) {
    EXPECT_EQ(sh("fenster", {"DISPLAY="}).ausgabe,
              "fenster: Fensterliste nicht lesbar: kein Desktop (DISPLAY).\n");
    geraet_test::Anzeige anzeige{"1280x720"};
    auto fenster = geraet_test::testfenster("Zelta Fensterliste");
    const uint64_t id = geraet_test::fenster_id("Zelta Fensterliste");
    const json liste = sh_json("fenster");
    const auto f = std::find_if(liste.begin(), liste.end(), [&](const json& e) { return e["id"] == id; });
    ASSERT_NE(f, liste.end()) << liste;
    EXPECT_EQ(*f, (json{{"id", id},
                        {"pid", fenster->pid()},
                        {"prozess", (*f)["prozess"]},
                        {"titel", "Zelta Fensterliste"}}));
    EXPECT_FALSE((*f)["prozess"].get<std::string>().empty());
}

} // namespace
