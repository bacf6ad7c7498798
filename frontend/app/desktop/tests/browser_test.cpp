// The agent browser: its own-network guard, its proxy on loopback, and the real window under Xvfb
// driven through its line protocol.
#include "browser/browser.hpp"
#include "hilfen.hpp"
#include "kind.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A server on 127.0.0.1 that records the request line of every connection and answers 200.
class Aufzeichner {
  public:
    uint16_t port() const { return server_.port(); }
    std::vector<std::string> zeilen() {
        std::lock_guard g(m_);
        return zeilen_;
    }

  private:
    std::mutex m_;
    std::vector<std::string> zeilen_;
    desktop_test::LoopbackServer server_{[this](int c) {
        size_t ende;
        std::string kopf = desktop_test::anfrage_lesen(c, ende);
        {
            std::lock_guard g(m_);
            zeilen_.push_back(kopf.substr(0, kopf.find("\r\n")));
        }
        std::string antwort = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        (void)!::send(c, antwort.data(), antwort.size(), MSG_NOSIGNAL);
    }};
};

// Sends one request head to the proxy and gives what comes back until the connection ends.
std::string ueber_proxy(uint16_t proxy, const std::string& anfrage, const std::string& danach = "") {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(proxy);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return "keine Verbindung";
    (void)!::send(fd, anfrage.data(), anfrage.size(), MSG_NOSIGNAL);
    std::string aus;
    char block[4096];
    pollfd p{fd, POLLIN, 0};
    bool gesendet = danach.empty();
    while (::poll(&p, 1, 5000) == 1) {
        ssize_t n = ::recv(fd, block, sizeof block, 0);
        if (n <= 0)
            break;
        aus.append(block, static_cast<size_t>(n));
        if (!gesendet && aus.find("\r\n\r\n") != std::string::npos) {
            (void)!::send(fd, danach.data(), danach.size(), MSG_NOSIGNAL);
            gesendet = true;
        }
    }
    ::close(fd);
    return aus;
}

// A name of the hosts file, other than localhost, that stands for a loopback address; empty when
// there is none.
std::string loopback_name_suchen() {
    std::ifstream hosts("/etc/hosts");
    for (std::string zeile; std::getline(hosts, zeile);) {
        std::istringstream s(zeile);
        std::string adresse, name;
        s >> adresse;
        if (adresse.starts_with("127."))
            while (s >> name && !name.starts_with('#'))
                if (name != "localhost" && !name.ends_with(".localhost"))
                    return name;
    }
    return "";
}

TEST(BrowserWaechter, SperrtEigenesNetzInJederSchreibweise) {
    const std::vector<std::string> keine;
    for (const char* a : {
             "http://192.168.1.1/",
             "http://127.1/",
             "http://0x7f.0.0.1/",
             "http://2130706433/",
             "http://0177.0.0.1/",
             "http://[::ffff:127.0.0.1]/",
             "http://localhost/",
             "http://LOCALHOST:8080/x",
             "http://a.localhost/",
             "http://localhost./",
             "http://user:pw@127.0.0.1/",
             "http://[::1]:80/",
             "http://[fe80::1]/",
             "http://[fc00::5]/",
             "http://[ff02::1]/",
             "http://[::]/",
             "http://10.1.2.3/",
             "http://100.64.0.1/",
             "http://172.31.255.255/",
             "http://169.254.169.254/latest",
             "http://0.0.0.0/",
             "http://224.0.0.1/",
             "http://%31%32%37.0.0.1/",
             "http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/",
             "https://127.0.0.1:443/",
             "http:127.0.0.1/",
             "http:\\\\127.0.0.1\\",
             "ht\ttp://127.0.0.1/",
             "http://1.2.3.4.5/",
             "http://256.0.0.1/",
             "ftp://example.org/",
             "file:///etc/passwd",
             "HTTP://example.org/",
             "javascript:alert(1)",
             "about:config",
             "blob:http://example.org/x",
             "127.1",
             "localhost",
         })
        EXPECT_TRUE(desktop::browser::eigenes_netz_gesperrt(a, keine)) << a;
    for (const char* a :
         {"http://100.128.0.1/", "http://172.32.0.1/", "http://192.169.0.1/", "https://example.org/a?b#c",
          "http://example.org:8080/", "about:blank", "data:text/html,<img src=http://127.0.0.1/>",
          "http://[2001:db8::1]/", "http://8.8.8.8/", "example.org/pfad"})
        EXPECT_FALSE(desktop::browser::eigenes_netz_gesperrt(a, keine)) << a;
}

TEST(BrowserWaechter, AusnahmenNachNameUndPort) {
    auto ausnahmen = desktop::browser::ausnahmen_aus_text(" 192.168.1.1,router:8080 ,, [::1]\t127.0.0.1 ");
    EXPECT_EQ(ausnahmen, (std::vector<std::string>{"192.168.1.1", "router:8080", "[::1]", "127.0.0.1"}));
    EXPECT_FALSE(desktop::browser::eigenes_netz_gesperrt("http://192.168.1.1/", ausnahmen));
    EXPECT_FALSE(desktop::browser::eigenes_netz_gesperrt("http://ROUTER:8080/", ausnahmen));
    EXPECT_FALSE(desktop::browser::eigenes_netz_gesperrt("http://[::1]:3040/", ausnahmen));
    EXPECT_FALSE(desktop::browser::eigenes_netz_gesperrt("http://127.0.0.1:3040/", ausnahmen));
    // An exception names one spelling; the others of the same address stay refused.
    EXPECT_TRUE(desktop::browser::eigenes_netz_gesperrt("http://192.168.1.2/", ausnahmen));
    EXPECT_TRUE(desktop::browser::eigenes_netz_gesperrt("http://localhost:3040/", ausnahmen));
}

TEST(BrowserProxy, PrueftDasAufgeloesteZielUndVerbindetNurDorthin) {
    Aufzeichner ziel;
    const std::string port = std::to_string(ziel.port());
    // A name that resolves to loopback: the proxy must resolve it to refuse it.
    const std::string loopback_name = loopback_name_suchen();
    {
        desktop::browser::NetzProxy proxy({});
        ASSERT_TRUE(proxy.starten());
        std::vector<std::string> anfragen = {
            "GET http://127.0.0.1:" + port + "/a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
            "CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n",
            "GET http://[::ffff:127.0.0.1]:" + port + "/ HTTP/1.1\r\nHost: x\r\n\r\n",
            "GET http://localhost:" + port + "/ HTTP/1.1\r\nHost: x\r\n\r\n",
        };
        if (!loopback_name.empty())
            anfragen.push_back("GET http://" + loopback_name + ":" + port + "/ HTTP/1.1\r\nHost: x\r\n\r\n");
        for (const auto& a : anfragen) {
            std::string antwort = ueber_proxy(proxy.port(), a);
            EXPECT_TRUE(antwort.starts_with("HTTP/1.1 403")) << a << antwort;
            EXPECT_NE(antwort.find(desktop::browser::GESPERRT), std::string::npos) << antwort;
        }
        EXPECT_TRUE(ziel.zeilen().empty());
    }
    desktop::browser::NetzProxy frei({"127.0.0.1"});
    ASSERT_TRUE(frei.starten());
    // A plain request goes out in origin form; the answer is told to end the connection, so the client
    // cannot send a second, unchecked request on it.
    std::string antwort =
        ueber_proxy(frei.port(), "GET http://127.0.0.1:" + port +
                                     "/b?c=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-Connection: "
                                     "keep-alive\r\n\r\n");
    EXPECT_TRUE(antwort.starts_with("HTTP/1.1 200 OK\r\n")) << antwort;
    EXPECT_NE(antwort.find("Connection: close\r\n"), std::string::npos) << antwort;
    EXPECT_TRUE(antwort.ends_with("\r\n\r\nok")) << antwort;
    // A tunnel carries the bytes as they are.
    std::string tunnel = ueber_proxy(frei.port(), "CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\n\r\n",
                                     "GET /t HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(tunnel.starts_with("HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200 OK")) << tunnel;
    EXPECT_EQ(ziel.zeilen(), (std::vector<std::string>{"GET /b?c=1 HTTP/1.1", "GET /t HTTP/1.1"}));
}

// The window, started as its own process under Xvfb.
class BrowserFenster : public desktop_test::XvfbTest {
  protected:
    test::TempOrdner ordner;

    std::unique_ptr<desktop_test::Kind> starten(const std::vector<std::string>& mehr = {}) {
        auto umgebung = desktop_test::app_umgebung(ordner.pfad(), anzeige());
        umgebung.insert(umgebung.end(), mehr.begin(), mehr.end());
        auto k = std::make_unique<desktop_test::Kind>(ZELTA_OS_PROGRAMM,
                                                      std::vector<std::string>{"--browser"}, umgebung);
        auto erste = k->zeile(std::chrono::seconds(30));
        EXPECT_EQ(erste, R"({"ergebnis":"bereit","id":0,"ok":true})") << k->fehlerausgabe();
        return k;
    }
    static json antwort(desktop_test::Kind& k) {
        auto z = k.zeile();
        EXPECT_TRUE(z.has_value()) << k.fehlerausgabe();
        return z ? json::parse(*z) : json();
    }
};

TEST_F(BrowserFenster, ZeilenprotokollLesenTippenKlickenUndEnde) {
    auto k = starten();
    k->schreiben("{}");
    EXPECT_EQ(k->zeile(), R"({"fehler":"Befehl unbekannt.","id":0,"ok":false})");
    k->schreiben("nur Worte");
    k->schreiben("[1]");
    EXPECT_EQ(k->zeile(), R"({"fehler":"Befehl unbekannt.","id":0,"ok":false})");
    k->schreiben(R"({"befehl":"nichts","id":-3})");
    EXPECT_EQ(k->zeile(), R"({"fehler":"Befehl unbekannt.","id":0,"ok":false})");
    k->schreiben(R"({"befehl":"nichts","id":"7"})");
    EXPECT_EQ(k->zeile(), R"({"fehler":"Befehl unbekannt.","id":0,"ok":false})");

    const std::string seite = "data:text/html,<title>Formular</title><label for=n>Name</label>"
                              "<input id=n name=vorname value=x><button>Senden</button><a "
                              "href=\"https://example.org/z\">Weiter</a>";
    k->schreiben(json{{"befehl", "oeffnen"}, {"id", 1}, {"url", seite}}.dump());
    json a = antwort(*k);
    EXPECT_EQ(a, (json{{"ergebnis", {{"url", seite}}}, {"id", 1}, {"ok", true}}));
    k->schreiben(R"({"befehl":"lesen","id":2})");
    a = antwort(*k);
    ASSERT_EQ(a["id"], 2);
    EXPECT_EQ(a["ergebnis"]["titel"], "Formular");
    EXPECT_EQ(a["ergebnis"]["elemente"], (json{{{"art", "Feld"},
                                                {"href", nullptr},
                                                {"name", "vorname"},
                                                {"nr", 1},
                                                {"text", "Name"},
                                                {"wert", "x"}},
                                               {{"art", "Knopf"},
                                                {"href", nullptr},
                                                {"name", ""},
                                                {"nr", 2},
                                                {"text", "Senden"},
                                                {"wert", nullptr}},
                                               {{"art", "Link"},
                                                {"href", "https://example.org/z"},
                                                {"name", ""},
                                                {"nr", 3},
                                                {"text", "Weiter"},
                                                {"wert", nullptr}}}));
    k->schreiben(R"({"befehl":"tippen","id":3,"ziel":"1","text":"abc"})");
    EXPECT_EQ(antwort(*k),
              (json{{"ergebnis", {{"feld", "vorname"}, {"wert", "abc"}}}, {"id", 3}, {"ok", true}}));
    k->schreiben(R"({"befehl":"tippen","id":4,"ziel":"name","text":"über"})");
    EXPECT_EQ(antwort(*k),
              (json{{"ergebnis", {{"feld", "vorname"}, {"wert", "über"}}}, {"id", 4}, {"ok", true}}));
    k->schreiben(R"({"befehl":"tippen","id":5,"ziel":"#fehlt","text":"x"})");
    EXPECT_EQ(antwort(*k), (json{{"fehler", "Feld nicht gefunden: #fehlt"}, {"id", 5}, {"ok", false}}));
    // A click that changes no page is answered about 700 ms later with the address unchanged.
    auto vorher = std::chrono::steady_clock::now();
    k->schreiben(R"({"befehl":"klicken","id":6,"ziel":"Senden"})");
    EXPECT_EQ(antwort(*k), (json{{"ergebnis", {{"url", seite}}}, {"id", 6}, {"ok", true}}));
    EXPECT_GE(std::chrono::steady_clock::now() - vorher, std::chrono::milliseconds(650));
    k->schreiben(R"({"befehl":"klicken","id":7,"ziel":"Gibt es nicht"})");
    EXPECT_EQ(antwort(*k),
              (json{{"fehler", "Element nicht gefunden: Gibt es nicht"}, {"id", 7}, {"ok", false}}));
    // Hidden mode: the window lies far outside every screen.
    k->schreiben(R"({"befehl":"fenster","id":8})");
    a = antwort(*k);
    EXPECT_EQ(a["ergebnis"]["breite"], 1000);
    EXPECT_LT(a["ergebnis"]["x"].get<int>(), -10000);
    k->eingabe_schliessen();
    EXPECT_EQ(k->ende(), 0);
    EXPECT_TRUE(fs::is_directory(ordner.pfad() / "install" / "daten" / "browser-daten"));
}

TEST_F(BrowserFenster, EigenesNetzWirdNichtGeladen) {
    auto k = starten();
    const std::vector<std::string> gesperrt = {
        "http://192.168.1.1/",        "http://127.1/",     "http://0x7f.0.0.1/", "http://2130706433/",
        "http://[::ffff:127.0.0.1]/", "http://localhost/", "file:///etc/passwd",
    };
    uint64_t id = 10;
    for (const auto& url : gesperrt) {
        k->schreiben(json{{"befehl", "oeffnen"}, {"id", id}, {"url", url}}.dump());
        EXPECT_EQ(antwort(*k), (json{{"fehler", desktop::browser::GESPERRT}, {"id", id}, {"ok", false}}))
            << url;
        ++id;
    }
    k->eingabe_schliessen();
    EXPECT_EQ(k->ende(), 0);
}

// A page of its own reaches for a server on loopback: without an exception nothing arrives there,
// with 127.0.0.1 as exception the requests do.
TEST_F(BrowserFenster, SeiteErreichtLoopbackNurMitAusnahme) {
    for (bool mit_ausnahme : {false, true}) {
        Aufzeichner ziel;
        const std::string basis = "http://127.0.0.1:" + std::to_string(ziel.port());
        auto k = starten(mit_ausnahme ? std::vector<std::string>{"ZELTA_NETZ_AUSNAHMEN=127.0.0.1"}
                                      : std::vector<std::string>{});
        const std::string seite = "data:text/html,<title>t</title><img src=\"" + basis +
                                  "/bild\"><script>fetch(\"" + basis +
                                  "/holen\",{mode:\"no-cors\"}).finally(()=>{document.title=\"fertig\"});"
                                  "</script><a id=weg href=\"" +
                                  basis + "/weg\">weg</a>";
        k->schreiben(json{{"befehl", "oeffnen"}, {"id", 1}, {"url", seite}}.dump());
        EXPECT_EQ(antwort(*k)["ok"], true);
        // The page's fetch has settled (refused or answered) once its title changes.
        json titel;
        for (int i = 0; i < 50; ++i) {
            k->schreiben(R"({"befehl":"lesen","id":2})");
            titel = antwort(*k)["ergebnis"]["titel"];
            if (titel == "fertig")
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(titel, "fertig");
        k->schreiben(R"({"befehl":"klicken","id":3,"ziel":"#weg"})");
        json klick = antwort(*k);
        k->eingabe_schliessen();
        EXPECT_EQ(k->ende(), 0);
        auto zeilen = ziel.zeilen();
        std::sort(zeilen.begin(), zeilen.end());
        if (mit_ausnahme) {
            EXPECT_EQ(zeilen, (std::vector<std::string>{"GET /bild HTTP/1.1", "GET /holen HTTP/1.1",
                                                        "GET /weg HTTP/1.1"}));
            EXPECT_EQ(klick["ergebnis"]["url"], basis + "/weg");
        } else {
            EXPECT_TRUE(zeilen.empty()) << zeilen.front();
            EXPECT_NE(k->fehlerausgabe().find("browser: gesperrt (eigenes Netz): " + basis + "/weg"),
                      std::string::npos)
                << k->fehlerausgabe();
        }
    }
}

// A name the guard lets pass, since it reads no names, is refused by the proxy once it has resolved
// it: the plain page shows the refusal, the encrypted one does not load.
TEST_F(BrowserFenster, ProxySperrtNamenDieInsEigeneNetzFuehren) {
    const std::string name = loopback_name_suchen();
    if (name.empty())
        GTEST_SKIP() << "kein Name für 127.0.0.1 in /etc/hosts";
    Aufzeichner ziel;
    auto k = starten();
    const std::string basis = name + ":" + std::to_string(ziel.port());
    k->schreiben(json{{"befehl", "oeffnen"}, {"id", 1}, {"url", "http://" + basis + "/a"}}.dump());
    EXPECT_EQ(antwort(*k),
              (json{{"ergebnis", {{"url", "http://" + basis + "/a"}}}, {"id", 1}, {"ok", true}}));
    k->schreiben(R"({"befehl":"lesen","id":2})");
    json gelesen = antwort(*k);
    EXPECT_EQ(gelesen["ergebnis"]["text"], desktop::browser::GESPERRT) << gelesen;
    k->schreiben(json{{"befehl", "oeffnen"}, {"id", 3}, {"url", "https://" + basis + "/b"}}.dump());
    json a = antwort(*k);
    EXPECT_EQ(a["ok"], false) << a;
    EXPECT_EQ(a["id"], 3);
    k->eingabe_schliessen();
    EXPECT_EQ(k->ende(), 0);
    EXPECT_TRUE(ziel.zeilen().empty());
    EXPECT_NE(k->fehlerausgabe().find("browser: gesperrt (eigenes Netz): http://" + basis + "/a"),
              std::string::npos);
}

TEST_F(BrowserFenster, SichtbarAnDerGewuenschtenStelle) {
    auto k = starten({"ZELTA_BROWSER_SICHTBAR=1", "ZELTA_FENSTER_POS= 40 , 30.5"});
    k->schreiben(R"({"befehl":"fenster","id":1})");
    EXPECT_EQ(antwort(*k), (json{{"ergebnis", {{"breite", 1000}, {"hoehe", 720}, {"x", 40}, {"y", 30}}},
                                 {"id", 1},
                                 {"ok", true}}));
    EXPECT_FALSE(desktop_test::fenster_von(k->pid(), anzeige()).empty());
    k->eingabe_schliessen();
    EXPECT_EQ(k->ende(), 0);
}

} // namespace
