// The self-update against nginx on 127.0.0.1 serving the update answer and the package: the program
// (the tests' stand-in of the entry, copied into an app folder) checks, downloads, verifies, swaps,
// and restarts into the new version with --nach-update; each failure leaves the program file as it was.
#include "einrichten_hilfen.hpp"

#include <thread>

#include <arpa/inet.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

namespace {

namespace fs = std::filesystem;
using testhilfe::lesen;
using testhilfe::schreiben;

struct Angebot {
    std::string version = "0.3.51";
    std::string probe_zeile = "zelta-os 0.3.51"; // what the new program answers to --probe
    std::string signiert_version;                // empty: the offered version
    bool sha_falsch = false;
};

struct UpdateTest : ::testing::Test {
    testhilfe::TempOrdner t;
    fs::path www = t.pfad() / "www";
    fs::path d = t.pfad() / "app";
    fs::path programm = d / "zelta-os";
    test::ZuPort platz{true};
    std::optional<desktop_test::Lauf> nginx;
    testhilfe::Schluessel schluessel;
    desktop_test::Umgebung umgebung = desktop_test::app_umgebung(t.pfad());

    void SetUp() override {
        schluessel = testhilfe::schluessel_erzeugen(t.pfad());
        schreiben(programm, lesen(ZELTA_EINRICHTEN_PROGRAMM));
        fs::permissions(programm, fs::perms::owner_all);
        schreiben(d / "oberflaeche" / "index.html", "alt");
        fs::create_directories(www);
        fs::create_directories(t.pfad() / "nginx-tmp");
        // nginx binds the port the test holds (both with SO_REUSEPORT), so no other process takes it.
        schreiben(
            t.pfad() / "nginx.conf",
            "daemon off;\nmaster_process off;\nworker_processes 1;\npid " +
                (t.pfad() / "nginx.pid").string() + ";\nerror_log " +
                (t.pfad() / "nginx-fehler.log").string() +
                ";\nevents { worker_connections 64; }\nhttp {\n  access_log " +
                (t.pfad() / "nginx-zugriffe.log").string() + ";\n  client_body_temp_path " +
                (t.pfad() / "nginx-tmp").string() + ";\n  proxy_temp_path " +
                (t.pfad() / "nginx-tmp").string() + ";\n  fastcgi_temp_path " +
                (t.pfad() / "nginx-tmp").string() + ";\n  uwsgi_temp_path " +
                (t.pfad() / "nginx-tmp").string() + ";\n  scgi_temp_path " +
                (t.pfad() / "nginx-tmp").string() +
                ";\n  server {\n    listen 127.0.0.1:" + std::to_string(platz.port()) +
                " reuseport;\n    location = /api/v1/updates/linux { default_type application/json; alias " +
                (www / "antwort.json").string() + "; }\n    location /pakete/ { alias " + www.string() +
                "/; }\n  }\n}\n");
        nginx.emplace("/usr/sbin/nginx",
                      std::vector<std::string>{"-p", t.pfad().string(), "-c",
                                               (t.pfad() / "nginx.conf").string(), "-e",
                                               (t.pfad() / "nginx-fehler.log").string()},
                      umgebung);
        ASSERT_TRUE(lauscht()) << lesen(t.pfad() / "nginx-fehler.log") << nginx->fehlerausgabe();
        desktop_test::setzen(umgebung, "ZELTA_UPDATE_QUELLE",
                             "http://127.0.0.1:" + std::to_string(platz.port()));
        desktop_test::setzen(umgebung, "ZELTA_UPDATE_PRUEFSCHLUESSEL", schluessel.oeffentlich_hex);
        desktop_test::setzen(umgebung, "ZELTA_APP_ORDNER", (t.pfad() / "wurzel").string());
        // The restarted zelta-os goes to no local server and takes any free instance port.
        desktop_test::setzen(umgebung, "ZELTA_BASIS", "http://192.0.2.1:9/");
        desktop_test::setzen(umgebung, "ZELTA_INSTANZ_PORT", "0");
    }

    bool lauscht() {
        for (int i = 0; i < 100; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in adr{};
            adr.sin_family = AF_INET;
            adr.sin_port = htons(platz.port());
            adr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&adr), sizeof adr) == 0;
            ::close(fd);
            if (ok)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // The new program: answers the probe with its version, and otherwise records how it was started
    // and goes on as zelta-os itself.
    std::string neues_programm(const std::string& probe_zeile) {
        const std::string tmp = (t.pfad() / "neustart.tmp").string();
        return "#!/bin/sh\nif [ \"$1\" = --probe ]; then echo '" + probe_zeile +
               "'; exit 0; fi\nprintf '%s\\n' \"$@\" > " + tmp +
               "\necho \"ZELTA_NACH_UPDATE=$ZELTA_NACH_UPDATE\" >> " + tmp + "\nmv " + tmp + " " +
               (t.pfad() / "neustart").string() + "\nexec " + testhilfe::echtes_programm().string() +
               " \"$@\"\n";
    }

    void anbieten(const Angebot& a) {
        std::string paket = testhilfe::zip_bauen(
            {{"zelta-os", neues_programm(a.probe_zeile)}, {"oberflaeche/index.html", "neu"}});
        schreiben(www / "paket.zip", paket);
        std::string sha = basis::sha256_hex(paket);
        std::string signiert = a.signiert_version.empty() ? a.version : a.signiert_version;
        nlohmann::json antwort = {
            {"neu", true},
            {"version", a.version},
            {"adresse", "/pakete/paket.zip"},
            {"sha256", a.sha_falsch ? basis::sha256_hex("anderes") : sha},
            {"signatur", testhilfe::signieren(schluessel, "zelta-os-update|linux|" + signiert + "|" + sha)}};
        schreiben(www / "antwort.json", antwort.dump());
    }

    void unveraendert() {
        EXPECT_EQ(lesen(programm), lesen(ZELTA_EINRICHTEN_PROGRAMM));
        EXPECT_EQ(lesen(d / "oberflaeche" / "index.html"), "alt");
        EXPECT_FALSE(fs::exists(d / "oberflaeche.alt"));
        EXPECT_FALSE(fs::exists(d / "zelta-os.alt"));
        EXPECT_FALSE(fs::exists(d / "zelta-os.neu"));
        EXPECT_FALSE(fs::exists(d / ".zelta-update"));
        EXPECT_FALSE(fs::exists(d / ".zelta-paket"));
    }
};

std::string stand(const std::string& s) {
    return "skript window.zeltaUpdate && window.zeltaUpdate(\"" + s + "\")\n";
}

TEST_F(UpdateTest, LaedtSetztEinUndStartetNeu) {
    anbieten({});
    desktop_test::Lauf app(programm.string(), {"--update-pruefen"}, umgebung);
    ASSERT_EQ(app.warten_auf_ende(std::chrono::seconds(60)), 0) << app.ausgabe() << app.fehlerausgabe();
    EXPECT_EQ(app.ausgabe(), stand("laedt") + stand("neustart"));
    EXPECT_EQ(lesen(programm), neues_programm("zelta-os 0.3.51"));
    EXPECT_EQ(lesen(d / "zelta-os.alt"), lesen(ZELTA_EINRICHTEN_PROGRAMM));
    EXPECT_EQ(lesen(d / "oberflaeche" / "index.html"), "neu");
    EXPECT_EQ(lesen(d / "oberflaeche.alt" / "index.html"), "alt");
    EXPECT_FALSE(fs::exists(d / ".zelta-update"));
    EXPECT_FALSE(fs::exists(d / ".zelta-paket"));
    EXPECT_FALSE(fs::exists(d / "zelta-os.neu"));
    EXPECT_NE(
        lesen(t.pfad() / "nginx-zugriffe.log").find("\"GET /api/v1/updates/linux?von=0.3.50 HTTP/1.1\" 200"),
        std::string::npos)
        << lesen(t.pfad() / "nginx-zugriffe.log");
    // The new version was started with the old one's arguments, --nach-update and the old process id.
    auto ende = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(t.pfad() / "neustart") && std::chrono::steady_clock::now() < ende)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(lesen(t.pfad() / "neustart"),
              "--update-pruefen\n--nach-update\n" + std::to_string(app.pid()) + "\nZELTA_NACH_UPDATE=1\n");
    // zelta-os itself, started that way, saw the old version end.
    const fs::path log = t.pfad() / "wurzel" / "daten" / "update-protokoll.log";
    const std::string zeile =
        " 0.3.50 Neustart nach Update: alte Fassung " + std::to_string(app.pid()) + " ist beendet\n";
    while (lesen(log).find(zeile) == std::string::npos && std::chrono::steady_clock::now() < ende)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(lesen(log).find(zeile), std::string::npos) << lesen(log) << app.fehlerausgabe();
}

TEST_F(UpdateTest, WartetAufLaufendeLaeufe) {
    anbieten({});
    const fs::path laeufe = t.pfad() / "laeufe";
    schreiben(laeufe, "2");
    desktop_test::Lauf app(programm.string(), {"--update-pruefen", "--laeufe-datei", laeufe.string()},
                           umgebung);
    auto warten_auf = [&](const std::string& text) {
        auto ende = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (app.ausgabe().find(text) == std::string::npos && std::chrono::steady_clock::now() < ende)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return app.ausgabe().find(text) != std::string::npos;
    };
    ASSERT_TRUE(warten_auf(stand("wartet:2"))) << app.ausgabe() << app.fehlerausgabe();
    // Installed already; the restart waits for the runs.
    EXPECT_EQ(lesen(programm), neues_programm("zelta-os 0.3.51"));
    schreiben(laeufe, "1");
    ASSERT_TRUE(warten_auf(stand("wartet:1")));
    EXPECT_EQ(app.ausgabe().find("neustart"), std::string::npos);
    schreiben(laeufe, "0");
    ASSERT_EQ(app.warten_auf_ende(std::chrono::seconds(30)), 0);
    EXPECT_EQ(app.ausgabe(), stand("laedt") + stand("wartet:2") + stand("wartet:1") + stand("neustart"));
}

TEST_F(UpdateTest, FehlerLassenDasProgrammStehen) {
    struct Fall {
        Angebot angebot;
        std::string fehler;
    } faelle[] = {
        {{"0.3.51", "zelta-os 0.3.51", "", true}, "Pruefsumme stimmt nicht"},
        {{"0.3.51", "zelta-os 0.3.51", "0.3.52", false}, "Signatur ungueltig – Update abgelehnt"},
        {{"0.3.51", "zelta-os 0.3.49", "", false}, "Probe-Start meldet „zelta-os 0.3.49“"},
        {{"0.3.49", "zelta-os 0.3.49", "", false}, "keine neuere Fassung"},
        {{"0.3.50", "zelta-os 0.3.50", "", false}, "keine neuere Fassung"},
    };
    for (const auto& f : faelle) {
        anbieten(f.angebot);
        auto r = desktop_test::ausfuehren(programm.string(), {"--update-pruefen"}, umgebung);
        EXPECT_EQ(r.code, 3) << f.fehler;
        bool angeboten = f.fehler != "keine neuere Fassung";
        EXPECT_EQ(r.aus, (angeboten ? stand("laedt") : "") + stand("fehler") + "keine Aenderung\n")
            << f.fehler;
        EXPECT_EQ(r.fehler, "Update: " + f.fehler + "\n");
        unveraendert();
        std::string log = lesen(t.pfad() / "wurzel" / "daten" / "update-protokoll.log");
        EXPECT_TRUE(log.ends_with(" 0.3.50 " + f.fehler + "\n")) << log;
    }
    // A silent check (the one at app start) of an older offer says nothing at all.
    anbieten({"0.3.49", "zelta-os 0.3.49", "", false});
    auto r = desktop_test::ausfuehren(programm.string(), {"--update-pruefen", "--still-pruefen"}, umgebung);
    EXPECT_EQ(r.aus, "keine Aenderung\n");
    EXPECT_EQ(r.fehler, "");
    unveraendert();
    EXPECT_FALSE(fs::exists(t.pfad() / "neustart"));
}

} // namespace
