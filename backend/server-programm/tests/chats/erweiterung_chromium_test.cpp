// The extension itself in Debian's Chromium (headless, loaded from the folder the server prepares)
// against the desktop app's server in this process: it links by itself, and the browser tool drives
// a page of a small page server on loopback through it; the link comes back after a server restart.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "browser/browser.hpp"
#include "db/db.hpp"
#include "erweiterung_server.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const CHROMIUM = "/usr/bin/chromium";

const std::string ANMELDESEITE = R"(<!doctype html><html><head><title>Anmeldung</title></head><body>
<h1>Willkommen</h1><form action="/fertig"><label for="n">Name</label><input id="n" name="nutzer">
<label for="p">Kennwort</label><input id="p" name="kennwort" type="password" value="geheim">
<button type="submit">Anmelden</button></form></body></html>)";

// Answers every request on 127.0.0.1 with the sign-in page.
class SeitenServer {
  public:
    SeitenServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t l = sizeof a;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
        port_ = ntohs(a.sin_port);
        faden_ = std::thread([this] {
            while (true) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0)
                    return;
                std::string anfrage;
                char puffer[4096];
                while (anfrage.find("\r\n\r\n") == std::string::npos) {
                    ssize_t n = ::recv(c, puffer, sizeof puffer, 0);
                    if (n <= 0)
                        break;
                    anfrage.append(puffer, static_cast<size_t>(n));
                }
                const std::string antwort = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                                            "Content-Length: " +
                                            std::to_string(ANMELDESEITE.size()) +
                                            "\r\nConnection: close\r\n\r\n" + ANMELDESEITE;
                ::send(c, antwort.data(), antwort.size(), MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    ~SeitenServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        faden_.join();
    }
    std::string adresse() const { return "http://127.0.0.1:" + std::to_string(port_) + "/anmelden"; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread faden_;
};

// Chromium as a child in its own process group, ended with the group.
class Chromium {
  public:
    Chromium(const fs::path& erweiterung, const fs::path& profil) {
        std::vector<std::string> args = {CHROMIUM,
                                         "--headless=new",
                                         "--no-sandbox",
                                         "--no-first-run",
                                         "--disable-gpu",
                                         "--load-extension=" + erweiterung.string(),
                                         "--disable-extensions-except=" + erweiterung.string(),
                                         "--user-data-dir=" + profil.string()};
        args.push_back("about:blank");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            // Its complaints about the missing desktop bus say nothing about the test.
            if (int leer = ::open("/dev/null", O_WRONLY); leer >= 0) {
                ::dup2(leer, 1);
                ::dup2(leer, 2);
            }
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(CHROMIUM, argv.data());
            ::_exit(127);
        }
    }
    ~Chromium() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

  private:
    pid_t pid_ = -1;
};

class ErweiterungImChromium : public test::ErweiterungsServer {
  protected:
    ErweiterungImChromium() : ErweiterungsServer("lokal") {}
    test::TempOrdner profil;
    test::UmgebungSetzen ausnahmen{"ZELTA_NETZ_AUSNAHMEN", "127.0.0.1"};

    json status() {
        auto a =
            test::anfrage(lauscher.port(), "GET", "/api/v1/browser-erweiterung/status", {.token = sitzung});
        return json::parse(a.koerper, nullptr, false);
    }
};

TEST_F(ErweiterungImChromium, VerbindetSichUndFuehrtBefehleAus) {
    if (!fs::exists(CHROMIUM))
        GTEST_SKIP() << "kein Chromium unter " << CHROMIUM;
    const std::string port = std::to_string(lauscher.port());
    auto v = test::anfrage(lauscher.port(), "POST", "/api/v1/browser-erweiterung/vorbereiten",
                           {.token = sitzung, .kopf = {{"Host", "127.0.0.1:" + port}}});
    ASSERT_EQ(v.status, 200) << v.koerper;
    const fs::path ordner = json::parse(v.koerper)["ordner"].get<std::string>();
    SeitenServer seiten;
    {
        Chromium browser(ordner, profil.pfad());
        // Linked, and its hello (which follows the link at once) taken in.
        ASSERT_TRUE(test::warten_bis([&] { return status()["version"] != ""; }, 30s)) << status().dump();
        const json s = status();
        EXPECT_EQ(s["zustand"], "verbunden");
        EXPECT_EQ(s["browser"], "Chrome");
        EXPECT_EQ(s["version"], "1.2.2");

        auto r = werkzeug("k", {{"aktion", "oeffnen"}, {"url", seiten.adresse()}});
        ASSERT_FALSE(r.fehler) << r.text;
        EXPECT_TRUE(r.text.starts_with("Tab ")) << r.text;
        EXPECT_NE(r.text.find(" geöffnet.\nSeite: Anmeldung (" + seiten.adresse() + ")"), std::string::npos)
            << r.text;

        r = werkzeug("k", {{"aktion", "lesen"}});
        ASSERT_FALSE(r.fehler) << r.text;
        EXPECT_NE(r.text.find("(Passwort-Feld)"), std::string::npos) << r.text;
        EXPECT_EQ(r.text.find("geheim"), std::string::npos) << r.text;

        r = werkzeug("k", {{"aktion", "tippen"}, {"ziel", "kennwort"}, {"text", "x"}});
        EXPECT_TRUE(r.fehler);
        EXPECT_EQ(r.text, "Passwort-Feld: Passwörter tippt der Nutzer selbst.");

        r = werkzeug("k", {{"aktion", "foto"}});
        ASSERT_FALSE(r.fehler) << r.text;
        bool png = false;
        for (const auto& d : fs::directory_iterator(arbeit("k") / "bilder")) {
            std::ifstream ein(d.path(), std::ios::binary);
            char kopf[8] = {};
            ein.read(kopf, 8);
            png = png || std::string(kopf, 8) == "\x89PNG\r\n\x1a\n";
        }
        EXPECT_TRUE(png) << r.text;

        r = werkzeug("k", {{"aktion", "xyz"}});
        EXPECT_TRUE(r.fehler);
        EXPECT_TRUE(r.text.starts_with("Aktion „xyz“ gibt es nicht (")) << r.text;

        // Credentials for another site stay out of this page.
        auto f = browser_ext::befehl_ausfuehren(
            zustand.uhr(),
            {{"befehl", "fuellen"}, {"seite", "bank.example"}, {"benutzer", "eva"}, {"passwort", "pw"}},
            std::nullopt, std::nullopt, std::nullopt);
        EXPECT_EQ(f.index(), 1u);
        r = werkzeug("k", {{"aktion", "lesen"}});
        EXPECT_NE(r.text.find("Name"), std::string::npos) << r.text;
        EXPECT_EQ(r.text.find("eva"), std::string::npos) << r.text;
    }
    EXPECT_TRUE(test::warten_bis([] { return !browser_ext::erweiterung_da(); }, 10s));
}

// The desktop app's server as its own process, restarted on its port while the browser runs.
TEST(ErweiterungNachNeustart, LinkKommtNachDemNeustartZurueck) {
    if (!fs::exists(CHROMIUM))
        GTEST_SKIP() << "kein Chromium unter " << CHROMIUM;
    test::TempOrdner ordner, profil;
    const std::string db_pfad = ordner / "zelta.db";
    std::string sitzung;
    {
        SQLite::Database db = db::oeffnen(db_pfad);
        test::konto_anlegen(db, {.id = "a", .anzeigename = "A"});
        sitzung = test::sitzung_anlegen(db, {.konto = "a", .id = "s", .geraet = "g", .plattform = ""});
    }
    auto umgebung = [&](uint16_t port) {
        return test::server_umgebung(port, db_pfad, ordner.pfad().string(),
                                     {{"ZELTA_ART", "lokal"},
                                      {"ZELTA_CLOUD", "aus"},
                                      {"ZELTA_ARBEIT", ordner / "arbeit"},
                                      {"ZELTA_APP_ORDNER", ordner / "app"},
                                      {"ZELTA_GERAET_FREMD_TEST", "nein"}});
    };
    auto server = std::make_unique<test::Server>(umgebung(0));
    ASSERT_TRUE(server->warten_auf("(DB")) << server->fehlerausgabe();
    const uint16_t port = server->port();
    // The server of the desktop app makes the app's relay secret at its start.
    const fs::path geheimnis = ordner.pfad() / "app" / "daten" / "app-geheimnis";
    ASSERT_TRUE(fs::exists(geheimnis));
    EXPECT_EQ(fs::status(geheimnis).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    auto zustand = [&] {
        auto a = test::anfrage(port, "GET", "/api/v1/browser-erweiterung/status", {.token = sitzung});
        return json::parse(a.koerper, nullptr, false).value("zustand", "");
    };
    auto v = test::anfrage(port, "POST", "/api/v1/browser-erweiterung/vorbereiten",
                           {.token = sitzung, .kopf = {{"Host", "127.0.0.1:" + std::to_string(port)}}});
    ASSERT_EQ(v.status, 200) << v.koerper;
    const fs::path erweiterung = json::parse(v.koerper)["ordner"].get<std::string>();

    Chromium browser(erweiterung, profil.pfad());
    ASSERT_TRUE(test::warten_bis([&] { return zustand() == "verbunden"; }, 30s));
    ASSERT_TRUE(server->signal_und_warten(SIGKILL));
    // The same port again, as the desktop app restarts its server.
    server = std::make_unique<test::Server>(umgebung(port));
    ASSERT_TRUE(server->warten_auf("(DB")) << server->fehlerausgabe();
    const auto beginn = std::chrono::steady_clock::now();
    EXPECT_TRUE(test::warten_bis([&] { return zustand() == "verbunden"; }, 30s));
    EXPECT_LT(std::chrono::steady_clock::now() - beginn, 30s);
}

} // namespace
