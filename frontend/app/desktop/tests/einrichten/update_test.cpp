// The self-update against nginx on 127.0.0.1 serving the update answer and the package: the old
// version checks, downloads, verifies, swaps and restarts into the new version with --nach-update;
// each failure leaves the program file as it was.
#include "einrichten_hilfen.hpp"

#include <thread>

#include <csignal>

#include <nlohmann/json.hpp>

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

// The update source: nginx on 127.0.0.1 serving the update answer, the package and a page, and the
// key pair that signs the packages. nginx binds the port the test holds (both with SO_REUSEPORT), so
// no other process takes it in between.
class UpdateQuelle {
  public:
    explicit UpdateQuelle(const fs::path& ordner) : t_(ordner), www_(ordner / "www") {
        schluessel = testhilfe::schluessel_erzeugen(t_);
        fs::create_directories(www_);
        const std::string tmp = (t_ / "nginx-tmp").string();
        fs::create_directories(tmp);
        std::string konfig =
            "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + (t_ / "nginx.pid").string() +
            ";\nerror_log " + (t_ / "nginx-fehler.log").string() +
            ";\nevents { worker_connections 64; }\nhttp {\n  access_log " + zugriffe().string() + ";\n";
        for (const char* art : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            konfig += std::string("  ") + art + "_temp_path " + tmp + ";\n";
        konfig += "  server {\n    listen 127.0.0.1:" + std::to_string(platz_.port()) +
                  " reuseport;\n    root " + www_.string() +
                  ";\n    location = /api/v1/updates/linux { default_type application/json; alias " +
                  (www_ / "antwort.json").string() + "; }\n    location /stand/ { return 204; }\n  }\n}\n";
        schreiben(t_ / "nginx.conf", konfig);
        nginx_.emplace("/usr/sbin/nginx",
                       std::vector<std::string>{"-p", t_.string(), "-c", (t_ / "nginx.conf").string(), "-e",
                                                (t_ / "nginx-fehler.log").string()},
                       desktop_test::Umgebung{"PATH=/usr/sbin:/usr/bin:/bin"});
        EXPECT_TRUE(test::warten_bis(
            [&] {
                return desktop_test::ausfuehren("/usr/bin/curl", {"-s", adresse() + "/stand/"}, {}).code == 0;
            },
            std::chrono::seconds(10)))
            << lesen(t_ / "nginx-fehler.log");
    }

    std::string adresse() const { return "http://127.0.0.1:" + std::to_string(platz_.port()); }
    fs::path zugriffe() const { return t_ / "nginx-zugriffe.log"; }
    const fs::path& www() const { return www_; }

    // The new program: answers the probe with its version, and otherwise records how it was started
    // and goes on as zelta-os itself.
    std::string neues_programm(const std::string& probe_zeile) const {
        const std::string tmp = (t_ / "neustart.tmp").string();
        return "#!/bin/sh\nif [ \"$1\" = --probe ]; then echo '" + probe_zeile +
               "'; exit 0; fi\nprintf '%s\\n' \"$@\" > " + tmp +
               "\necho \"ZELTA_NACH_UPDATE=$ZELTA_NACH_UPDATE\" >> " + tmp + "\nmv " + tmp + " " +
               neustart().string() + "\nexec " + testhilfe::echtes_programm().string() + " \"$@\"\n";
    }
    // Written by the new program when it starts as the app.
    fs::path neustart() const { return t_ / "neustart"; }

    void anbieten(const Angebot& a) {
        std::string paket = testhilfe::zip_bauen(
            {{"zelta-os", neues_programm(a.probe_zeile)}, {"oberflaeche/index.html", "neu"}});
        schreiben(www_ / "pakete" / "paket.zip", paket);
        std::string sha = basis::sha256_hex(paket);
        std::string signiert = a.signiert_version.empty() ? a.version : a.signiert_version;
        nlohmann::json antwort = {
            {"neu", true},
            {"version", a.version},
            {"adresse", "/pakete/paket.zip"},
            {"sha256", a.sha_falsch ? basis::sha256_hex("anderes") : sha},
            {"signatur", testhilfe::signieren(schluessel, "zelta-os-update|linux|" + signiert + "|" + sha)}};
        schreiben(www_ / "antwort.json", antwort.dump());
    }
    void nichts_anbieten() { schreiben(www_ / "antwort.json", R"({"neu":false})"); }

    testhilfe::Schluessel schluessel;

  private:
    fs::path t_, www_;
    test::ZuPort platz_{true};
    std::optional<desktop_test::Lauf> nginx_;
};

// The environment of an app that updates from `quelle`.
desktop_test::Umgebung update_umgebung(const fs::path& ordner, const UpdateQuelle& quelle,
                                       const std::string& anzeige) {
    desktop_test::Umgebung u = desktop_test::app_umgebung(ordner, anzeige);
    desktop_test::setzen(u, "ZELTA_UPDATE_QUELLE", quelle.adresse());
    desktop_test::setzen(u, "ZELTA_UPDATE_PRUEFSCHLUESSEL", quelle.schluessel.oeffentlich_hex);
    desktop_test::setzen(u, "ZELTA_INSTANZ_PORT", "0");
    return u;
}

bool warten_auf_datei(const fs::path& datei, const std::string& text,
                      std::chrono::seconds frist = std::chrono::seconds(30)) {
    return test::warten_bis([&] { return lesen(datei).find(text) != std::string::npos; }, frist);
}

// The old version is the tests' stand-in of the entry, whose event loop prints the statuses.
struct UpdateTest : ::testing::Test {
    testhilfe::TempOrdner t;
    UpdateQuelle quelle{t.pfad()};
    fs::path d = t.pfad() / "app";
    fs::path programm = d / "zelta-os";
    desktop_test::Umgebung umgebung = update_umgebung(t.pfad(), quelle, "");

    void SetUp() override {
        schreiben(programm, lesen(ZELTA_EINRICHTEN_PROGRAMM));
        fs::permissions(programm, fs::perms::owner_all);
        schreiben(d / "oberflaeche" / "index.html", "alt");
        desktop_test::setzen(umgebung, "ZELTA_APP_ORDNER", (t.pfad() / "wurzel").string());
        // The restarted zelta-os goes to no local server and has no display: it ends after its start.
        desktop_test::setzen(umgebung, "ZELTA_BASIS", "http://192.0.2.1:9/");
    }
    void anbieten(const Angebot& a) { quelle.anbieten(a); }
    std::string neues_programm(const std::string& zeile) { return quelle.neues_programm(zeile); }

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
    EXPECT_NE(lesen(quelle.zugriffe()).find("\"GET /api/v1/updates/linux?von=0.3.50 HTTP/1.1\" 200"),
              std::string::npos)
        << lesen(quelle.zugriffe());
    // The new version was started with the old one's arguments, --nach-update and the old process id.
    ASSERT_TRUE(test::warten_bis([&] { return fs::exists(quelle.neustart()); }, std::chrono::seconds(20)));
    EXPECT_EQ(lesen(quelle.neustart()),
              "--update-pruefen\n--nach-update\n" + std::to_string(app.pid()) + "\nZELTA_NACH_UPDATE=1\n");
    // zelta-os itself, started that way, saw the old version end.
    const fs::path log = t.pfad() / "wurzel" / "daten" / "update-protokoll.log";
    const std::string zeile =
        " 0.3.50 Neustart nach Update: alte Fassung " + std::to_string(app.pid()) + " ist beendet\n";
    EXPECT_TRUE(warten_auf_datei(log, zeile)) << lesen(log) << app.fehlerausgabe();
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
    // A package above 512 MiB is refused when its size is announced, before anything is written (the
    // file on the server is sparse).
    anbieten({"0.3.51", "zelta-os 0.3.51", "", false});
    {
        std::ofstream(quelle.www() / "pakete" / "gross");
        fs::resize_file(quelle.www() / "pakete" / "gross", (uint64_t{512} << 20) + 1);
        auto antwort = nlohmann::json::parse(lesen(quelle.www() / "antwort.json"));
        antwort["adresse"] = "/pakete/gross";
        schreiben(quelle.www() / "antwort.json", antwort.dump());
        auto r = desktop_test::ausfuehren(programm.string(), {"--update-pruefen"}, umgebung);
        EXPECT_EQ(r.fehler, "Update: Laden: mehr als 512 MiB\n");
        unveraendert();
    }
    // A silent check (the one at app start) of an older offer says nothing at all.
    anbieten({"0.3.49", "zelta-os 0.3.49", "", false});
    auto r = desktop_test::ausfuehren(programm.string(), {"--update-pruefen", "--still-pruefen"}, umgebung);
    EXPECT_EQ(r.aus, "keine Aenderung\n");
    EXPECT_EQ(r.fehler, "");
    unveraendert();
    EXPECT_FALSE(fs::exists(quelle.neustart()));
}

// The whole way in zelta-os itself: the page of the base address asks for the update, the statuses
// reach it, and the app restarts into the new version, which sees the old one end.
class UpdateImFenster : public desktop_test::XvfbTest {};

TEST_F(UpdateImFenster, SeiteFragtUndAppStartetNeu) {
    ASSERT_FALSE(anzeige().empty());
    testhilfe::TempOrdner t;
    UpdateQuelle quelle(t.pfad());
    // The page reports each status back to nginx and asks for an update once it is loaded.
    schreiben(
        quelle.www() / "index.html",
        "<!doctype html><html><body><script>window.zeltaUpdate = function (s) { fetch('/stand/' + s); };"
        "window.ipc.postMessage('update');</script></body></html>");
    quelle.anbieten({});
    const fs::path p = t.pfad() / "install" / "Programm";
    schreiben(p / "zelta-os", lesen(testhilfe::echtes_programm()));
    fs::permissions(p / "zelta-os", fs::perms::owner_all);
    schreiben(p / "oberflaeche" / "index.html", "alt");
    desktop_test::Umgebung u = update_umgebung(t.pfad(), quelle, anzeige());
    desktop_test::setzen(u, "ZELTA_BASIS", quelle.adresse() + "/");
    desktop_test::Lauf app((p / "zelta-os").string(), {}, u);
    // Once the package is fetched, the source offers nothing more, so the restarted app's own
    // request finds no newer version.
    ASSERT_TRUE(warten_auf_datei(quelle.zugriffe(), "GET /pakete/paket.zip")) << app.fehlerausgabe();
    quelle.nichts_anbieten();
    ASSERT_EQ(app.warten_auf_ende(std::chrono::seconds(60)), 0) << app.fehlerausgabe();
    const std::string pid = std::to_string(app.pid());
    EXPECT_TRUE(warten_auf_datei(t.pfad() / "install" / "daten" / "update-protokoll.log",
                                 " 0.3.50 Neustart nach Update: alte Fassung " + pid + " ist beendet\n"));
    EXPECT_EQ(lesen(quelle.neustart()), "--nach-update\n" + pid + "\nZELTA_NACH_UPDATE=1\n");
    const std::string zugriffe = lesen(quelle.zugriffe());
    size_t laedt = zugriffe.find("GET /stand/laedt"), neustart = zugriffe.find("GET /stand/neustart");
    EXPECT_NE(laedt, std::string::npos) << zugriffe;
    EXPECT_NE(neustart, std::string::npos) << zugriffe;
    EXPECT_LT(laedt, neustart);
    EXPECT_LT(zugriffe.find("GET /api/v1/updates/linux?von=0.3.50"), laedt);
    EXPECT_EQ(lesen(p / "zelta-os"), quelle.neues_programm("zelta-os 0.3.51"));
    EXPECT_EQ(lesen(p / "zelta-os.alt"), lesen(testhilfe::echtes_programm()));
    EXPECT_EQ(lesen(p / "oberflaeche" / "index.html"), "neu");
    EXPECT_EQ(lesen(p / "oberflaeche.alt" / "index.html"), "alt");
    EXPECT_FALSE(fs::exists(p / ".zelta-update"));
    EXPECT_FALSE(fs::exists(p / "zelta-os.neu"));
    // The restarted app asked the source again and found nothing newer.
    EXPECT_TRUE(warten_auf_datei(quelle.zugriffe(), "GET /stand/fehler"));
    // The new instance runs in the old one's process group.
    ::kill(-app.pid(), SIGKILL);
}

} // namespace
