// The run sync of the app against a fake server on 127.0.0.1 that speaks the server's sync routes, the
// one-shot modes as child processes, and the pairing settings of heimnetz.json and bruecke.json.
#include "bruecke/bruecke.hpp"
#include "eigen_git/mod.hpp"
#include "heimnetz/heimnetz.hpp"
#include "hilfen.hpp"
#include "kind.hpp"
#include "lokal_laeufe/lokal_laeufe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The server side of the run sync for one account: run list, manifest, pieces and the confirmation,
// each only with the right program token. The confirmation is accepted only with the checksum of the
// run's current manifest.
class FakeSyncServer {
  public:
    std::map<std::string, std::string> dateien = {{"werkzeug", "{\"schritte\":3}"},
                                                  {"sandkasten/mit leer/b%c.txt", "Inhalt äöü\n"}};
    json laeufe = json::array({{{"chat_id", "c1"}, {"geholt", false}, {"laeuft", false}},
                               {{"chat_id", "c2"}, {"geholt", true}, {"laeuft", false}}});
    std::string verfaelscht; // a piece served with other bytes than its manifest names

    uint16_t port() const { return server_.port(); }
    std::string pruefsumme() const {
        std::vector<eigen_git::ManifestPosten> posten;
        for (const auto& [k, b] : dateien)
            posten.push_back({k, b.size(), eigen_git::sha256_hex(b)});
        return eigen_git::manifest_pruefsumme(posten);
    }
    std::vector<std::string> anfragen() {
        std::lock_guard l(m_);
        return anfragen_;
    }
    std::vector<json> bestaetigungen() {
        std::lock_guard l(m_);
        return bestaetigt_;
    }

  private:
    std::mutex m_;
    std::vector<std::string> anfragen_;
    std::vector<json> bestaetigt_;

    static std::string dekodieren(std::string_view s) {
        std::string aus;
        for (size_t i = 0; i < s.size(); ++i)
            if (s[i] == '%' && i + 2 < s.size()) {
                aus += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
                i += 2;
            } else {
                aus += s[i];
            }
        return aus;
    }

    void bedienen(int c) {
        size_t kopf_ende;
        const std::string daten = desktop_test::anfrage_lesen(c, kopf_ende);
        if (kopf_ende == std::string::npos)
            return;
        const std::string erste = daten.substr(0, daten.find("\r\n"));
        const std::string koerper = daten.substr(kopf_ende + 4);
        {
            std::lock_guard l(m_);
            anfragen_.push_back(erste);
        }
        int status = 200;
        std::string typ = "application/json", antwort;
        const std::string methode = erste.substr(0, erste.find(' '));
        const std::string ziel = erste.substr(methode.size() + 1, erste.rfind(' ') - methode.size() - 1);
        const std::string vorn = "/api/v1/heimnetz/sync";
        if (daten.find("\r\nAuthorization: Bearer zxpr_t\r\n") == std::string::npos) {
            status = 401;
            antwort = R"({"fehler":"nicht_angemeldet","meldung":"Bitte anmelden."})";
        } else if (methode == "GET" && ziel == vorn + "/laeufe") {
            antwort = json{{"konto_id", "konto-7"}, {"konto_art", "app"}, {"laeufe", laeufe}}.dump();
        } else if (methode == "GET" && ziel == vorn + "/lauf/c1/manifest") {
            json posten = json::array();
            for (const auto& [k, b] : dateien)
                posten.push_back(
                    {{"kennung", k}, {"groesse", b.size()}, {"sha256", eigen_git::sha256_hex(b)}});
            antwort = json{{"posten", posten}, {"pruefsumme", pruefsumme()}}.dump();
        } else if (methode == "GET" && ziel.starts_with(vorn + "/lauf/c1/datei?kennung=") &&
                   dateien.count(dekodieren(ziel.substr(ziel.find('=') + 1)))) {
            std::string kennung = dekodieren(ziel.substr(ziel.find('=') + 1));
            typ = "application/octet-stream";
            antwort = kennung == verfaelscht ? dateien[kennung] + "x" : dateien[kennung];
        } else if (methode == "POST" && ziel == vorn + "/lauf/c1/geholt") {
            json k = json::parse(koerper);
            std::string summe = k.value("pruefsumme", "");
            for (char& ch : summe)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (summe != pruefsumme()) {
                status = 409;
                antwort = R"({"fehler":"holung_pruefsumme_falsch","meldung":"Die Pruefsumme passt nicht."})";
            } else {
                std::lock_guard l(m_);
                bestaetigt_.push_back(k);
                antwort =
                    json{{"geholt", true}, {"stuecke", dateien.size()}, {"pruefsumme", pruefsumme()}}.dump();
            }
        } else {
            status = 404;
            antwort = R"({"fehler":"nicht_gefunden","meldung":"Nicht gefunden."})";
        }
        std::string aus = "HTTP/1.1 " + std::to_string(status) +
                          (status == 200   ? " OK"
                           : status == 401 ? " Unauthorized"
                           : status == 409 ? " Conflict"
                                           : " Not Found") +
                          "\r\nContent-Type: " + typ +
                          "\r\nContent-Length: " + std::to_string(antwort.size()) +
                          "\r\nConnection: close\r\n\r\n" + antwort;
        (void)!::send(c, aus.data(), aus.size(), MSG_NOSIGNAL);
    }

    desktop_test::LoopbackServer server_{[this](int c) { bedienen(c); }};
};

class Sync : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    FakeSyncServer server;
    fs::path daten;

    void SetUp() override {
        // The settings change runs in this process, the modes in a child with the same folders.
        ::unsetenv("ZELTA_APP_ORDNER");
        ::unsetenv("ZELTA_LAEUFE_ORDNER");
        ::setenv("ZELTA_INSTALL_ORDNER", (ordner.pfad() / "install").c_str(), 1);
        daten = ordner.pfad() / "install" / "daten";
    }
    void koppeln() {
        EXPECT_EQ(desktop::heimnetz::einstellung_aendern(json{
                      {"server", "http://127.0.0.1:" + std::to_string(server.port()) + "/"},
                      {"token", "zxpr_t"}}.dump()),
                  std::nullopt);
    }
    test::Ergebnis modus(const std::string& wort) {
        auto umgebung = desktop_test::app_umgebung(ordner.pfad());
        desktop_test::setzen(umgebung, "HOSTNAME", "werkbank");
        return desktop_test::ausfuehren(ZELTA_OS_PROGRAMM, {wort}, umgebung);
    }
};

TEST_F(Sync, HoltDenLaufUndBestaetigtDieManifestPruefsumme) {
    koppeln();
    EXPECT_EQ(desktop_test::lesen(daten / "heimnetz.json"),
              R"({"server":"http://127.0.0.1:)" + std::to_string(server.port()) + R"(","token":"zxpr_t"})");
    auto e = modus("--sync-laeufe-einmal");
    EXPECT_EQ(e.aus, "sync-laeufe: 1 Laeufe geholt (2 Dateien), 1 uebersprungen, 0 Fehler\n") << e.fehler;
    EXPECT_EQ(e.code, 0);
    const fs::path lauf = daten / "laeufe" / "konto-7" / "c1";
    EXPECT_EQ(desktop_test::lesen(lauf / "werkzeug.json"), "{\"schritte\":3}");
    EXPECT_EQ(desktop_test::lesen(lauf / "sandkasten" / "mit leer" / "b%c.txt"), "Inhalt äöü\n");
    EXPECT_FALSE(fs::exists(daten / "laeufe" / "konto-7" / "c1.neu"));
    EXPECT_EQ(server.bestaetigungen(),
              (std::vector<json>{{{"geraet", "werkbank"}, {"pruefsumme", server.pruefsumme()}}}));
    // The identifier travels percent-encoded; the fetched run c2 is not asked for at all.
    auto anfragen = server.anfragen();
    EXPECT_NE(
        std::find(
            anfragen.begin(), anfragen.end(),
            "GET /api/v1/heimnetz/sync/lauf/c1/datei?kennung=sandkasten%2Fmit%20leer%2Fb%25c.txt HTTP/1.1"),
        anfragen.end());
    for (const auto& a : anfragen)
        EXPECT_EQ(a.find("/c2/"), std::string::npos) << a;
    EXPECT_TRUE(desktop_test::lesen(daten / "sync-laeufe.log")
                    .ends_with(" sync-laeufe: 1 Laeufe geholt (2 Dateien), 1 uebersprungen, 0 Fehler\n"));
}

// The whole road: the page in the app's window pairs the app through its message channel, then the
// one-shot sync fetches with that pairing.
class SyncMitFenster : public desktop_test::XvfbTest {
  protected:
    test::TempOrdner ordner;
    FakeSyncServer server;
};

TEST_F(SyncMitFenster, SeiteKoppeltUndEinmalAbgleichHolt) {
    ASSERT_FALSE(anzeige().empty());
    const std::string kopplung = json{
        {"server", "http://127.0.0.1:" + std::to_string(server.port()) + "/"},
        {"token", "zxpr_t"}}.dump();
    const std::string seite = "<!doctype html><title>k</title><script>setInterval(function () {"
                              " window.ipc.postMessage('heimnetz:' + " +
                              json(kopplung).dump() +
                              "); }, 300);"
                              "</script>";
    desktop_test::LoopbackServer seiten_server([&](int c) {
        size_t ende;
        desktop_test::anfrage_lesen(c, ende);
        std::string a = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                        std::to_string(seite.size()) + "\r\nConnection: close\r\n\r\n" + seite;
        (void)!::send(c, a.data(), a.size(), MSG_NOSIGNAL);
    });
    auto u = desktop_test::app_umgebung(ordner.pfad(), anzeige());
    desktop_test::setzen(u, "ZELTA_BASIS", "http://127.0.0.1:" + std::to_string(seiten_server.port()));
    desktop_test::setzen(u, "ZELTA_INSTANZ_PORT", "0");
    desktop_test::setzen(u, "HOSTNAME", "werkbank");
    const fs::path daten = ordner.pfad() / "install" / "daten";
    {
        desktop_test::Lauf app(ZELTA_OS_PROGRAMM, {}, u);
        EXPECT_TRUE(
            test::warten_bis([&] { return fs::exists(daten / "heimnetz.json"); }, std::chrono::seconds(30)))
            << app.fehlerausgabe();
    }
    EXPECT_EQ(desktop_test::lesen(daten / "heimnetz.json"),
              R"({"server":"http://127.0.0.1:)" + std::to_string(server.port()) + R"(","token":"zxpr_t"})");
    auto e = desktop_test::ausfuehren(ZELTA_OS_PROGRAMM, {"--sync-laeufe-einmal"}, u);
    EXPECT_EQ(e.aus, "sync-laeufe: 1 Laeufe geholt (2 Dateien), 1 uebersprungen, 0 Fehler\n") << e.fehler;
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(server.bestaetigungen(),
              (std::vector<json>{{{"geraet", "werkbank"}, {"pruefsumme", server.pruefsumme()}}}));
}

TEST_F(Sync, VeraenderteDateiHoltNichtsUndLaesstKeinNeuZurueck) {
    koppeln();
    server.verfaelscht = "sandkasten/mit leer/b%c.txt";
    auto e = modus("--sync-laeufe-einmal");
    EXPECT_EQ(e.aus, "sync-laeufe: 0 Laeufe geholt (0 Dateien), 1 uebersprungen, 1 Fehler\n"
                     "  c1: sandkasten/mit leer/b%c.txt: Groesse oder Pruefsumme stimmt nicht\n")
        << e.fehler;
    EXPECT_EQ(e.code, 1);
    EXPECT_FALSE(fs::exists(daten / "laeufe" / "konto-7" / "c1"));
    EXPECT_FALSE(fs::exists(daten / "laeufe" / "konto-7" / "c1.neu"));
    EXPECT_TRUE(server.bestaetigungen().empty());
}

TEST_F(Sync, FehlerDerQuelleUndUnbrauchbareKennungen) {
    // A run id that would leave the route is refused before any request; the others go on.
    server.laeufe.push_back({{"chat_id", "../x"}});
    server.laeufe.push_back({{"geholt", false}});
    koppeln();
    auto e = modus("--sync-laeufe-einmal");
    EXPECT_EQ(e.aus, "sync-laeufe: 1 Laeufe geholt (2 Dateien), 1 uebersprungen, 1 Fehler\n"
                     "  ../x: Chat-Kennung unbrauchbar: \"../x\"\n");
    EXPECT_EQ(e.code, 1);
    // A refused token: the server's status, reason and body.
    EXPECT_EQ(desktop::heimnetz::einstellung_aendern(json{
                  {"server", "http://127.0.0.1:" + std::to_string(server.port())},
                  {"token", "zxpr_falsch"}}.dump()),
              std::nullopt);
    e = modus("--sync-laeufe-einmal");
    EXPECT_EQ(e.aus,
              "sync-laeufe: Fehler 401 Unauthorized {\"fehler\":\"nicht_angemeldet\",\"meldung\":\"Bitte "
              "anmelden.\"}\n");
    EXPECT_EQ(e.code, 1);
}

TEST_F(Sync, OhneKopplung) {
    auto e = modus("--sync-laeufe-einmal");
    EXPECT_EQ(e.aus, "sync-laeufe: Fehler nicht gekoppelt (heimnetz.json ohne Token)\n");
    EXPECT_EQ(e.code, 1);
    e = modus("--lokal-laeufe-einmal");
    EXPECT_EQ(e.aus, "lokal-laeufe: nicht gekoppelt (heimnetz.json ohne Token)\n");
    EXPECT_EQ(e.code, 2);
    // Paired, the collection pass finds no sessions on this PC and sends nothing.
    koppeln();
    e = modus("--lokal-laeufe-einmal");
    EXPECT_EQ(e.aus, "lokal-laeufe: 0 Runden aus 0 Lese-Schritten gesendet\n");
    EXPECT_EQ(e.code, 0);
    EXPECT_TRUE(server.anfragen().empty());
}

// While another pass holds the sync lock (the app's thread), a one-shot pass waits for it.
TEST_F(Sync, EinmalLaufWartetAufDieSperreDesFadens) {
    koppeln();
    fs::create_directories(daten);
    int sperre = ::open((daten / "sync-laeufe.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(sperre, LOCK_EX), 0);
    auto umgebung = desktop_test::app_umgebung(ordner.pfad());
    desktop_test::Lauf lauf(ZELTA_OS_PROGRAMM, {"--sync-laeufe-einmal"}, umgebung);
    EXPECT_EQ(lauf.warten_auf_ende(std::chrono::milliseconds(1500)), std::nullopt);
    EXPECT_FALSE(fs::exists(daten / "laeufe" / "konto-7" / "c1.neu"));
    ::close(sperre);
    EXPECT_EQ(lauf.warten_auf_ende(), 0) << lauf.ausgabe() << lauf.fehlerausgabe();
    EXPECT_TRUE(fs::exists(daten / "laeufe" / "konto-7" / "c1" / "werkzeug.json"));
}

TEST_F(Sync, HeimnetzSchalterUndHttpsAusserhalbDesEigenenNetzes) {
    using desktop::heimnetz::einstellung_aendern;
    EXPECT_EQ(desktop::heimnetz::zustand_json()["an"], true);
    EXPECT_EQ(einstellung_aendern("shell:an"), std::nullopt);
    EXPECT_EQ(desktop_test::lesen(daten / "heimnetz.json"), R"({"shell_an":true})");
    einstellung_aendern("aus");
    einstellung_aendern("Ende");
    einstellung_aendern("freigabe:an");
    auto z = desktop::heimnetz::zustand_json();
    EXPECT_EQ(z["an"], false);
    EXPECT_EQ(z["shell"], true);
    EXPECT_EQ(z["shell_schreiben"], true);
    EXPECT_EQ(z["gekoppelt"], false);
    struct Fall {
        std::string server;
        bool angenommen;
    };
    for (const Fall& f : std::vector<Fall>{{"http://example.org", false},
                                           {"http://8.8.8.8:3040/", false},
                                           {"http://127.0.0.1.example.org/", false},
                                           {"http://", false},
                                           {"https://example.org/", true},
                                           {"http://192.168.1.5:3040/", true},
                                           {"http://[::1]:3040", true},
                                           {"http://localhost:3040", true},
                                           {"http://10.0.0.2", true}}) {
        fs::remove(daten / "heimnetz.json");
        auto antwort = einstellung_aendern(json{{"server", f.server}, {"token", "zxpr_abc"}}.dump());
        EXPECT_EQ(antwort.has_value(), !f.angenommen) << f.server;
        if (antwort) {
            EXPECT_EQ(*antwort, "Nur https:// – http:// geht nur im eigenen Netz.");
        }
        EXPECT_EQ(fs::exists(daten / "heimnetz.json"), f.angenommen) << f.server;
    }
    // The token itself never reaches the desktop log.
    EXPECT_EQ(desktop_test::lesen(daten / "update-protokoll.log").find("zxpr_"), std::string::npos);
    EXPECT_NE(desktop_test::lesen(daten / "update-protokoll.log").find("Nur https://"), std::string::npos);
}

TEST_F(Sync, RechnernameUndGeraetename) {
    struct Fall {
        const char* computername;
        const char* hostname;
        const char* host;
        std::string pc;     // the status object's computer name
        std::string geraet; // the name sent with a fetch confirmation
    };
    for (const Fall& f : std::vector<Fall>{{"BUERO", "linux", "h", "BUERO", "BUERO"},
                                           // A blank name ends the search; a name is taken as it is.
                                           {"  ", " werkbank ", "h", "PC", " werkbank "},
                                           {nullptr, " werkbank ", "h", " werkbank ", " werkbank "},
                                           {nullptr, nullptr, "h", "h", "app"},
                                           {nullptr, "", nullptr, "PC", "app"}}) {
        for (auto [name, wert] : {std::pair{"COMPUTERNAME", f.computername},
                                  std::pair{"HOSTNAME", f.hostname}, std::pair{"HOST", f.host}})
            wert ? ::setenv(name, wert, 1) : ::unsetenv(name);
        EXPECT_EQ(desktop::heimnetz::rechnername(), f.pc);
        EXPECT_EQ(desktop::heimnetz::zustand_json()["pc"], f.pc);
        EXPECT_EQ(desktop::lokal_laeufe::geraet_name(), f.geraet);
    }
}

TEST_F(Sync, BrueckeKoppelnLoesenUndNotAus) {
    using desktop::bruecke::einstellung_aendern;
    EXPECT_EQ(einstellung_aendern(R"({"server":"https://zelta.example/","token":"zxpr_b"})"), std::nullopt);
    EXPECT_EQ(desktop_test::lesen(daten / "bruecke.json"),
              R"({"server":"https://zelta.example/","token":"zxpr_b"})");
    EXPECT_EQ(desktop::bruecke::zustand_json(),
              (json{{"gekoppelt", true}, {"gesperrt", false}, {"verbunden", false}}));
    EXPECT_EQ(einstellung_aendern(R"({"server":"http://zelta.example","token":"zxpr_c"})"),
              "Nur https:// – http:// geht nur im eigenen Netz.");
    EXPECT_EQ(einstellung_aendern(R"({"server":"https://a","token":"zxst_b"})"), std::nullopt);
    EXPECT_EQ(einstellung_aendern(R"({"server":"ftp://a","token":"zxpr_b"})"), std::nullopt);
    EXPECT_EQ(desktop::bruecke::zugang_lesen(),
              (std::pair<std::string, std::string>{"https://zelta.example/", "zxpr_b"}));
    einstellung_aendern("stopp");
    EXPECT_EQ(desktop::bruecke::zustand_json()["gesperrt"], true);
    EXPECT_EQ(desktop::bruecke::nachrichten_nehmen(), (std::vector<json>{{{"typ", "bedienen.stopp"}}}));
    desktop::bruecke::not_aus = false;
    einstellung_aendern("aus");
    EXPECT_FALSE(fs::exists(daten / "bruecke.json"));
    EXPECT_EQ(desktop::bruecke::zugang_lesen(), std::nullopt);
}

TEST_F(Sync, BrueckenFadenPausenUndAbgelehntesToken) {
    using namespace desktop::bruecke;
    std::vector<int> pausen;
    std::vector<std::string> links;
    auto ist_lokal = [](const std::string& s) { return s.starts_with("http://127.0.0.1:3040"); };
    // Paired with the PC's own local server: never a link.
    einstellung_aendern(R"({"server":"http://127.0.0.1:3040/","token":"zxpr_l"})");
    int runden = 0;
    bruecken_faden(
        [&](const std::string& s, const std::string&) -> LinkEnde {
            links.push_back(s);
            return Beendet{};
        },
        ist_lokal, [&](std::chrono::seconds p) { pausen.push_back(static_cast<int>(p.count())); },
        [&] { return runden++ < 3; });
    EXPECT_TRUE(links.empty());
    EXPECT_EQ(pausen, (std::vector<int>{2, 2, 2}));
    // Links that fail at once: growing pauses up to 30 s; then the server refuses the token.
    einstellung_aendern(R"({"server":"https://zelta.example","token":"zxpr_r"})");
    pausen.clear();
    int n = 0;
    bruecken_faden(
        [&](const std::string& s, const std::string& t) -> LinkEnde {
            links.push_back(s + " " + t);
            verbunden = true;
            if (++n == 7)
                return TokenAbgelehnt{};
            return std::string("Verbindung abgelehnt");
        },
        ist_lokal, [&](std::chrono::seconds p) { pausen.push_back(static_cast<int>(p.count())); },
        [&] { return pausen.size() < 9; });
    EXPECT_EQ(links.size(), 7u);
    EXPECT_EQ(links.front(), "https://zelta.example zxpr_r");
    EXPECT_EQ(pausen, (std::vector<int>{2, 4, 8, 16, 30, 30, 30, 2, 2}));
    EXPECT_FALSE(verbunden);
    EXPECT_FALSE(fs::exists(daten / "bruecke.json"));
    const std::string log = desktop_test::lesen(daten / "update-protokoll.log");
    EXPECT_NE(log.find(" 0.3.50 bruecke: getrennt: Verbindung abgelehnt\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" 0.3.50 bruecke: Token abgelehnt, geloest\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("zxpr_"), std::string::npos);
}

} // namespace
