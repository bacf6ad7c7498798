// The program file end to end: its modes, and the desktop app under Xvfb with the real server child,
// its window and page, laeuft.json, the log, the second start and the servers it meets on its port.
#include "hilfen.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using desktop_test::Umgebung;

namespace {

const std::string PROGRAMM = ZELTA_OS_PROGRAMM;

TEST(modi, probe_und_reihenfolge) {
    test::TempOrdner t;
    const Umgebung u = desktop_test::app_umgebung(t.pfad());
    for (const auto& argumente :
         {std::vector<std::string>{"--probe"}, {"--installieren", "--probe"}, {"--browser", "--probe"}}) {
        const auto e = desktop_test::ausfuehren(PROGRAMM, argumente, u);
        EXPECT_EQ(e.code, 0) << argumente[0];
        EXPECT_EQ(e.aus, "zelta-os 0.3.50\n") << argumente[0];
        EXPECT_EQ(e.fehler, "");
    }
}

TEST(modi, probe_mit_grafiktreiber_fragt_die_eingebaute_engine) {
    test::TempOrdner t;
    Umgebung u = desktop_test::app_umgebung(t.pfad());
    desktop_test::setzen(u, "LD_LIBRARY_PATH", ZELTA_HIP_ATTRAPPE_ORDNER);
    const auto e = desktop_test::ausfuehren(PROGRAMM, {"--probe"}, u);
    EXPECT_EQ(e.code, 0) << e.fehler;
    EXPECT_EQ(e.aus, "zelta-os 0.3.50\n");
}

TEST(modi, server_als_spaeteres_argument_startet_keinen_server) {
    test::TempOrdner t;
    Umgebung u = desktop_test::app_umgebung(t.pfad()); // no DISPLAY: the window cannot open
    desktop_test::setzen(u, "ZELTA_BASIS", "http://fern.invalid");
    desktop_test::setzen(u, "ZELTA_INSTANZ_PORT", "0");
    const auto e = desktop_test::ausfuehren(PROGRAMM, {"x", "--server"}, u);
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.aus.find("Server laeuft"), std::string::npos) << e.aus;
    EXPECT_NE(e.fehler.find("das Fenster lässt sich nicht öffnen"), std::string::npos) << e.fehler;
    EXPECT_FALSE(fs::exists(t.pfad() / "install" / "daten" / "server"))
        << "kein Server-Kind bei fremder Basis";
}

// A loopback port held for a server child: bound with address reuse but not listening, so no other
// program gets it while the test runs and the child (which binds with address reuse) can take it.
class Platz {
  public:
    Platz() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int an = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &an, sizeof an);
        sockaddr_in adr{};
        adr.sin_family = AF_INET;
        adr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t laenge = sizeof adr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&adr), sizeof adr) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&adr), &laenge) != 0)
            ADD_FAILURE() << "kein Port";
        port_ = ntohs(adr.sin_port);
    }
    ~Platz() { ::close(fd_); }
    uint16_t port() const { return port_; }
    std::string adresse() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

std::optional<nlohmann::json> info(uint16_t port) {
    test::HttpAntwort a;
    try {
        a = test::anfrage(port, "GET", "/api/info");
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (a.status != 200)
        return std::nullopt;
    auto j = nlohmann::json::parse(a.koerper, nullptr, false);
    return j.is_discarded() ? std::nullopt : std::optional(j);
}

std::string letzte_zeile(const fs::path& datei) {
    std::ifstream ein(datei);
    std::string zeile, letzte;
    while (std::getline(ein, zeile))
        letzte = zeile;
    return letzte;
}

// The app's folder with the program file linked into <install>/Programm (so its oberflaeche folder
// beside it is the web interface the child serves) and an xdg-open that writes what it was asked to open.
struct AppAufbau {
    test::TempOrdner t;
    fs::path install = t.pfad() / "install";
    fs::path programm = install / "Programm" / "zelta-os";
    fs::path geoeffnet = t.pfad() / "geoeffnet";

    explicit AppAufbau(const std::string& seite) {
        fs::create_directories(programm.parent_path() / "oberflaeche");
        std::error_code fehler;
        fs::create_hard_link(PROGRAMM, programm, fehler);
        if (fehler)
            fs::copy_file(PROGRAMM, programm);
        std::ofstream(programm.parent_path() / "oberflaeche" / "index.html") << seite;
        fs::create_directories(t.pfad() / "bin");
        std::ofstream(t.pfad() / "bin" / "xdg-open")
            << "#!/bin/sh\necho \"$@\" >> '" << geoeffnet.string() << "'\n";
        fs::permissions(t.pfad() / "bin" / "xdg-open", fs::perms::owner_all);
    }
    Umgebung umgebung(const std::string& anzeige) const {
        Umgebung u = desktop_test::app_umgebung(t.pfad(), anzeige);
        desktop_test::setzen(u, "PATH", (t.pfad() / "bin").string() + ":/usr/bin:/bin");
        desktop_test::setzen(u, "ZELTA_INSTANZ_PORT", "0");
        return u;
    }
    std::string geoeffnete() const { return desktop_test::lesen(geoeffnet); }
    fs::path daten() const { return install / "daten"; }
};

// A page that answers keys: "o" opens an address naming the shell object's version, "z" closes the app.
const char* const TASTEN_SEITE = R"(<!doctype html><html><head><title>Tasten</title></head><body>
<script>
document.addEventListener('keydown', function (e) {
  if (e.key === 'o') window.ipc.postMessage('oeffnen:https://seite.test/' + window.ZELTA_HUELLE.version + '/' +
                                            window.ZELTA_HUELLE.plattform + '/' + document.title);
  if (e.key === 'z') window.ipc.postMessage('zu');
});
</script></body></html>)";

// Types a key into the window (focused first) until the condition holds.
bool tippen_bis(const std::string& anzeige, const std::string& fenster, const std::string& taste,
                const std::function<bool()>& bedingung) {
    return test::warten_bis(
        [&] {
            desktop_test::ausfuehren("/usr/bin/xdotool", {"windowfocus", "--sync", fenster},
                                     {"DISPLAY=" + anzeige, "PATH=/usr/bin:/bin"});
            std::vector<std::string> argumente{"key"};
            std::istringstream tasten(taste);
            for (std::string t; tasten >> t;)
                argumente.push_back(t);
            desktop_test::ausfuehren("/usr/bin/xdotool", argumente,
                                     {"DISPLAY=" + anzeige, "PATH=/usr/bin:/bin"});
            return test::warten_bis(bedingung, std::chrono::milliseconds(500));
        },
        std::chrono::seconds(30));
}

class app : public desktop_test::XvfbTest {};

TEST_F(app, normaler_start_zweite_instanz_und_schliessen) {
    ASSERT_FALSE(anzeige().empty());
    AppAufbau a(TASTEN_SEITE);
    Platz platz;
    Umgebung u = a.umgebung(anzeige());
    desktop_test::setzen(u, "ZELTA_LOKAL_ADRESSE", platz.adresse());
    // What an older version shipped beside the program goes at the start.
    std::ofstream(a.programm.parent_path() / "busybox") << "alt";
    desktop_test::Lauf lauf(a.programm.string(), {}, u);

    std::optional<nlohmann::json> antwort;
    ASSERT_TRUE(test::warten_bis([&] { return (antwort = info(platz.port())).has_value(); },
                                 std::chrono::seconds(20)))
        << lauf.fehlerausgabe();
    EXPECT_EQ((*antwort)["art"], "lokal");
    EXPECT_EQ((*antwort)["app"], "0.3.50");

    ASSERT_TRUE(test::warten_bis(
        [&] { return letzte_zeile(a.daten() / "update-protokoll.log").ends_with("gestartet"); },
        std::chrono::seconds(20)))
        << lauf.fehlerausgabe();
    EXPECT_TRUE(std::regex_match(letzte_zeile(a.daten() / "update-protokoll.log"),
                                 std::regex("\\d+ 0\\.3\\.50 gestartet")));
    // The tool setup ran at the start: this system's catalogue has no archive, so the built-in shell
    // is all it reports, and nothing was fetched.
    const std::string protokoll = desktop_test::lesen(a.daten() / "update-protokoll.log");
    EXPECT_TRUE(std::regex_search(protokoll, std::regex("(^|\\n)\\d+ 0\\.3\\.50 sh: eingebaut\\n")))
        << protokoll;
    EXPECT_EQ(protokoll.find("Download"), std::string::npos) << protokoll;
    EXPECT_FALSE(fs::exists(a.programm.parent_path() / "busybox"));
    EXPECT_EQ(desktop_test::lesen(a.daten() / "laeuft.json"),
              R"({"exe":")" + a.programm.string() + R"(","pid":)" + std::to_string(lauf.pid()) +
                  R"(,"plattform":"linux","server":"http://)" + platz.adresse() + R"(","version":"0.3.50"})");

    std::vector<std::string> fenster;
    ASSERT_TRUE(test::warten_bis(
        [&] { return !(fenster = desktop_test::fenster_von(lauf.pid(), anzeige())).empty(); }));
    // The window carries the program's own icon at 64 px: the pixel in column 32, row 20 has the
    // glyph's colour (ARGB 0xff8cc4ec), the corner pixel is transparent.
    std::vector<uint64_t> symbol;
    for (const auto& f : desktop_test::fenster_von(lauf.pid(), anzeige(), true)) {
        const auto e = desktop_test::ausfuehren(
            "/usr/bin/xprop", {"-id", f, "-f", "_NET_WM_ICON", "32c", "=$0+\n", "_NET_WM_ICON"},
            {"DISPLAY=" + anzeige(), "PATH=/usr/bin:/bin"});
        const auto gleich = e.aus.find('=');
        if (gleich == std::string::npos || e.aus.find("_NET_WM_ICON(CARDINAL)") != 0)
            continue;
        std::istringstream werte(e.aus.substr(gleich + 1));
        std::string wert;
        while (std::getline(werte, wert, ','))
            symbol.push_back(std::stoull(wert));
    }
    ASSERT_GE(symbol.size(), 2u + 64 * 64) << "kein Fenstersymbol";
    EXPECT_EQ(symbol[0], 64u);
    EXPECT_EQ(symbol[1], 64u);
    EXPECT_EQ(symbol[2], 0u);
    EXPECT_EQ(symbol[2 + 20 * 64 + 32], 0xff8cc4ecu);

    // The page in the window gets the keys, knows ZELTA_HUELLE, and its message reaches the app.
    ASSERT_TRUE(tippen_bis(anzeige(), fenster[0], "o", [&] { return !a.geoeffnete().empty(); }))
        << lauf.fehlerausgabe();
    EXPECT_EQ(a.geoeffnete(), "https://seite.test/0.3.50/linux/Tasten\n");

    // A second start finds the instance port taken, shows the first window and ends.
    std::vector<uint16_t> ports;
    ASSERT_TRUE(
        test::warten_bis([&] { return !(ports = desktop_test::lauschende_ports(lauf.pid())).empty(); }));
    ASSERT_EQ(ports.size(), 1u);
    Umgebung zweit = u;
    desktop_test::setzen(zweit, "ZELTA_INSTANZ_PORT", std::to_string(ports[0]));
    const auto zweite = desktop_test::ausfuehren(a.programm.string(), {}, zweit);
    EXPECT_EQ(zweite.code, 0) << zweite.fehler;
    EXPECT_TRUE(
        std::regex_match(letzte_zeile(a.daten() / "update-protokoll.log"),
                         std::regex("\\d+ 0\\.3\\.50 zweite Instanz: vorhandenes Fenster nach vorn geholt")));
    EXPECT_TRUE(lauf.laeuft());

    // "zu" from the page ends the app with 0, stores the window geometry and ends the server child.
    ASSERT_TRUE(tippen_bis(anzeige(), fenster[0], "z", [&] { return !lauf.laeuft(); }));
    EXPECT_EQ(lauf.warten_auf_ende(), 0);
    const auto lage = nlohmann::json::parse(desktop_test::lesen(a.daten() / "fenster.json"));
    EXPECT_EQ(lage["b"], 1280);
    EXPECT_EQ(lage["h"], 820);
    EXPECT_EQ(lage["max"], false);
    EXPECT_TRUE(test::warten_bis([&] { return !info(platz.port()); }, std::chrono::seconds(10)))
        << "das Server-Kind endet mit der App";
}

TEST_F(app, nach_update_wartet_auf_die_alte_fassung_und_beendet_sie_sonst) {
    AppAufbau a(TASTEN_SEITE);
    Platz platz;
    Umgebung u = a.umgebung(anzeige());
    desktop_test::setzen(u, "ZELTA_LOKAL_ADRESSE", platz.adresse());
    desktop_test::setzen(u, "ZELTA_BASIS", "http://fern.invalid");
    const std::string log = (a.daten() / "update-protokoll.log").string();
    {
        desktop_test::Lauf alt("/usr/bin/sleep", {"1"}, {});
        desktop_test::Lauf neu(a.programm.string(), {"--nach-update", std::to_string(alt.pid())}, u);
        ASSERT_TRUE(test::warten_bis([&] { return letzte_zeile(log).ends_with("gestartet"); },
                                     std::chrono::seconds(20)))
            << neu.fehlerausgabe();
        EXPECT_NE(desktop_test::lesen(log).find("Neustart nach Update: alte Fassung " +
                                                std::to_string(alt.pid()) + " ist beendet\n"),
                  std::string::npos)
            << desktop_test::lesen(log);
    }
    desktop_test::Lauf alt("/usr/bin/sleep", {"600"}, {});
    desktop_test::Lauf neu(a.programm.string(), {"--nach-update", std::to_string(alt.pid())}, u);
    const auto gestartet = [&] {
        const std::string text = desktop_test::lesen(log);
        size_t n = 0;
        for (size_t i = text.find(" gestartet\n"); i != std::string::npos;
             i = text.find(" gestartet\n", i + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(test::warten_bis([&] { return gestartet() == 2; }, std::chrono::seconds(30)))
        << neu.fehlerausgabe();
    EXPECT_NE(desktop_test::lesen(log).find("Neustart nach Update: alte Fassung " +
                                            std::to_string(alt.pid()) +
                                            " nicht von selbst beendet, beendet (true)\n"),
              std::string::npos)
        << desktop_test::lesen(log);
    EXPECT_EQ(alt.warten_auf_ende(std::chrono::seconds(1)), 128 + SIGKILL);
}

// The app in a process namespace of its own together with a fake server on its local address, so
// that ending the user's "zelta-os" processes reaches only the fake.
struct MitFake {
    AppAufbau a{TASTEN_SEITE};
    test::TempOrdner fake_ordner;
    fs::path fake = fake_ordner.pfad() / "zelta-os";
    fs::path portdatei = fake_ordner.pfad() / "port";
    std::unique_ptr<desktop_test::Lauf> lauf;

    MitFake(const std::string& anzeige, const std::string& koerper,
            const std::vector<std::pair<std::string, std::string>>& dazu = {}) {
        fs::copy_file(ZELTA_DESKTOP_HELFER, fake);
        fs::permissions(fake, fs::perms::owner_all);
        Umgebung u = a.umgebung(anzeige);
        for (const auto& [name, wert] : dazu)
            desktop_test::setzen(u, name, wert);
        lauf = std::make_unique<desktop_test::Lauf>(
            "/usr/bin/unshare",
            std::vector<std::string>{"--pid", "--fork", "--mount-proc", ZELTA_DESKTOP_HELFER, "namensraum",
                                     portdatei.string(), fake.string(), koerper, a.programm.string()},
            u);
    }
    uint16_t port() {
        std::string text;
        test::warten_bis([&] { return !(text = desktop_test::lesen(portdatei)).empty(); });
        return text.empty() ? 0 : static_cast<uint16_t>(std::stoul(text));
    }
};

TEST_F(app, veralteter_lokaler_server_wird_ersetzt) {
    MitFake m(anzeige(), R"({"art":"lokal","app":"0.3.49"})");
    const uint16_t port = m.port();
    ASSERT_NE(port, 0) << m.lauf->fehlerausgabe();
    std::optional<nlohmann::json> antwort;
    ASSERT_TRUE(test::warten_bis([&] { return (antwort = info(port)) && (*antwort)["app"] == "0.3.50"; },
                                 std::chrono::seconds(30)))
        << m.lauf->fehlerausgabe();
    EXPECT_EQ((*antwort)["art"], "lokal");
    EXPECT_TRUE(m.lauf->laeuft());
}

TEST_F(app, cloud_server_auf_dem_port_bleibt) {
    MitFake m(anzeige(), R"({"art":"cloud"})");
    const uint16_t port = m.port();
    ASSERT_NE(port, 0) << m.lauf->fehlerausgabe();
    ASSERT_TRUE(test::warten_bis(
        [&] { return letzte_zeile(m.a.daten() / "update-protokoll.log").ends_with("gestartet"); },
        std::chrono::seconds(20)))
        << m.lauf->fehlerausgabe();
    EXPECT_EQ(info(port), (nlohmann::json{{"art", "cloud"}}));
    EXPECT_FALSE(fs::exists(m.a.daten() / "server")) << "kein eigenes Kind neben dem laufenden Server";
}

TEST_F(app, lauscher_eines_anderen_benutzers_gilt_als_fehlgeschlagenes_kind) {
    if (::getuid() != 0)
        GTEST_SKIP() << "einen Lauscher eines anderen Benutzers anlegen kann nur root";
    AppAufbau a(TASTEN_SEITE);
    desktop_test::Lauf fremd(ZELTA_DESKTOP_HELFER,
                             {"server", "0", R"({"art":"lokal","app":"0.3.50"})", "65534"}, {});
    std::string port;
    ASSERT_TRUE(test::warten_bis([&] {
        const std::string aus = fremd.ausgabe();
        if (aus.rfind("port ", 0) != 0 || aus.back() != '\n')
            return false;
        port = aus.substr(5, aus.size() - 6);
        return true;
    })) << fremd.fehlerausgabe();
    Umgebung u = a.umgebung(anzeige());
    desktop_test::setzen(u, "ZELTA_LOKAL_ADRESSE", "127.0.0.1:" + port);
    desktop_test::Lauf lauf(a.programm.string(), {}, u);
    ASSERT_TRUE(test::warten_bis(
        [&] { return letzte_zeile(a.daten() / "update-protokoll.log").ends_with("gestartet"); },
        std::chrono::seconds(20)))
        << lauf.fehlerausgabe();
    const std::string text = "Auf 127.0.0.1:" + port + " lauscht ein Programm eines anderen Benutzers.";
    EXPECT_NE(desktop_test::lesen(a.daten() / "update-protokoll.log").find("lokal nicht gestartet: " + text),
              std::string::npos);
    EXPECT_NE(lauf.fehlerausgabe().find("lokal: " + text + "\n"), std::string::npos) << lauf.fehlerausgabe();
    EXPECT_TRUE(fremd.laeuft()) << "der fremde Lauscher wird weder gefragt noch beendet";
    EXPECT_FALSE(fs::exists(a.daten() / "server"));

    // Once the port is free, "Erneut versuchen" on the error page starts the app's own server.
    fremd.beenden();
    std::vector<std::string> fenster;
    ASSERT_TRUE(test::warten_bis(
        [&] { return !(fenster = desktop_test::fenster_von(lauf.pid(), anzeige())).empty(); }));
    const uint16_t p = static_cast<uint16_t>(std::stoul(port));
    std::optional<nlohmann::json> antwort;
    ASSERT_TRUE(tippen_bis(anzeige(), fenster[0], "Tab Return", [&] {
        return (antwort = info(p)) && (*antwort)["app"] == "0.3.50";
    })) << lauf.fehlerausgabe();

    // SIGTERM closes the app like its window's close button: exit code 0, and the child ends with it.
    ::kill(lauf.pid(), SIGTERM);
    EXPECT_EQ(lauf.warten_auf_ende(), 0);
    EXPECT_TRUE(test::warten_bis([&] { return !info(p); }, std::chrono::seconds(10)));
}

// Every process whose working folder or program is the given path (seen from outside the namespace).
std::vector<pid_t> prozesse_mit(const fs::path& ordner, const fs::path& programm) {
    std::vector<pid_t> aus;
    std::error_code f;
    for (const auto& e : fs::directory_iterator("/proc", f)) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(e.path() / "stat");
        std::string zeile;
        std::getline(stat, zeile);
        const size_t klammer = zeile.rfind(')');
        if (klammer == std::string::npos || zeile.substr(klammer + 2, 1) == "Z")
            continue;
        std::error_code g, h;
        if (fs::read_symlink(e.path() / "cwd", g) == ordner ||
            fs::read_symlink(e.path() / "exe", h) == programm)
            aus.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return aus;
}

// The engine service's children (API service and RAM watcher, the test suite's stand-in under Node.js)
// end with the app through its end step, which also writes the MoE pause file. (In the namespace a killed
// app takes everything with it, so the kill -9 case is shown with a stand-in app outside of one.)
TEST_F(app, ki_kinder_enden_mit_der_app) {
    test::TempOrdner t;
    const fs::path ki = t.pfad() / "ki";
    fs::create_directories(ki / "lader");
    for (const char* skript : {"api-dienst.cjs", "ram-waechter.cjs"})
        fs::copy_file(ZELTA_WURZEL_QUELLE "/frontend/app/desktop/tests/engine_api/ki_attrappe/dienst.cjs",
                      ki / "lader" / skript);
    Platz dienst;
    MitFake m(anzeige(), R"({"art":"lokal","app":"0.3.50"})",
              {{"ZELTA_KI_KERN", "dienst"},
               {"ZELTA_KI_APP", "an"},
               {"ZELTA_KI_ORDNER", ki.string()},
               {"ZELTA_ENGINE_ADRESSE", dienst.adresse()},
               {"ATTRAPPE_PROTOKOLL", (t.pfad() / "protokoll.jsonl").string()}});
    std::vector<pid_t> app, kinder;
    ASSERT_TRUE(test::warten_bis(
        [&] {
            app = prozesse_mit("/nirgends", m.a.programm);
            kinder = prozesse_mit(ki, "/nirgends");
            // The window's loop runs (and handles SIGTERM) once the start is logged.
            return app.size() == 1 && kinder.size() == 2 &&
                   letzte_zeile(m.a.daten() / "update-protokoll.log").ends_with("gestartet");
        },
        std::chrono::seconds(30)))
        << m.lauf->fehlerausgabe() << desktop_test::lesen(t.pfad() / "protokoll.jsonl");
    EXPECT_FALSE(fs::exists(ki / "zustand" / "moe-pause-app"));
    ASSERT_EQ(::kill(app[0], SIGTERM), 0);
    EXPECT_TRUE(
        test::warten_bis([&] { return prozesse_mit(ki, m.a.programm).empty(); }, std::chrono::seconds(15)))
        << m.lauf->fehlerausgabe();
    const std::string pause = desktop_test::lesen(ki / "zustand" / "moe-pause-app");
    EXPECT_TRUE(std::regex_match(pause, std::regex("App beendet \\d+\n"))) << pause;
}

} // namespace
