// End-to-end: the real zelta-server binary on a free loopback port with its database in a
// temporary folder.
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include "lib/lib.hpp"

#include <algorithm>
#include <csignal>
#include <fstream>

#include <SQLiteCpp/SQLiteCpp.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Umfeld {
    test::TempOrdner ordner;
    uint16_t port = 0; // chosen by the system at the first start; later starts keep it
    std::string db = ordner / "daten/server/zelta.db";

    Umfeld() {
        fs::create_directories(ordner.pfad() / "web" / "unter");
        fs::create_directories(ordner.pfad() / "design");
        test::datei_schreiben(ordner.pfad() / "web" / "index.html", "<html>index</html>");
        test::datei_schreiben(ordner.pfad() / "web" / "stil.css", "body{}");
        test::datei_schreiben(ordner.pfad() / "web" / "app-seite.html", "<html>app</html>");
        test::datei_schreiben(ordner.pfad() / "web" / "unter" / "a.js", "let a;");
        test::datei_schreiben(ordner.pfad() / "design" / "tokens.css", ":root{}");
        test::datei_schreiben(ordner.pfad() / "geheim.txt", "GEHEIM");
    }

    test::Umgebung umgebung(const test::Umgebung& mehr = {}) const {
        test::Umgebung web = {{"ZELTA_OBERFLAECHE", ordner / "web"}, {"ZELTA_DESIGN", ordner / "design"}};
        web.insert(web.end(), mehr.begin(), mehr.end());
        return test::server_umgebung(port, db, ordner.pfad().string(), web);
    }

    std::string startzeile() const {
        return "ZELTA OS Server laeuft auf http://127.0.0.1:" + std::to_string(port) + "  (DB " + db + ")\n";
    }
};

int64_t zaehlen(const std::string& db, const std::string& sql) {
    SQLite::Database d(db, SQLite::OPEN_READONLY);
    return d.execAndGet(sql).getInt64();
}

TEST(Server, ErsterUndZweiterStart) {
    Umfeld u;
    {
        test::Server s(u.umgebung());
        ASSERT_TRUE(s.warten_auf("(DB")) << s.fehlerausgabe();
        u.port = s.port();
        EXPECT_EQ(test::ohne_uebernahme(s.ausgabe()), u.startzeile());
        EXPECT_EQ(zaehlen(u.db, "SELECT count(*) FROM schema_stand WHERE name GLOB '[0-9][0-9][0-9]_*'"),
                  110);
        struct stat st {};
        ASSERT_EQ(::stat((u.db + ".schluessel").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 32);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(s.signal_und_warten(SIGTERM), 0);
    }
    std::string schluessel = test::datei_lesen(u.db + ".schluessel");
    int64_t zeilen = zaehlen(u.db, "SELECT count(*) FROM schema_stand");
    {
        test::Server s(u.umgebung());
        ASSERT_TRUE(s.warten_auf("(DB")) << s.fehlerausgabe();
        u.port = s.port();
        EXPECT_EQ(s.signal_und_warten(SIGINT), 0);
    }
    EXPECT_EQ(zaehlen(u.db, "SELECT count(*) FROM schema_stand"), zeilen);
    EXPECT_EQ(test::datei_lesen(u.db + ".schluessel"), schluessel);
}

TEST(Server, AdresseBelegtLaesstDatenbankUnberuehrt) {
    Umfeld u;
    test::Server erster(u.umgebung());
    ASSERT_TRUE(erster.warten_auf("(DB")) << erster.fehlerausgabe();
    u.port = erster.port();
    std::string andere_db = u.ordner / "zweite/zelta.db";
    auto e = test::befehl({}, u.umgebung({{"ZELTA_DB", andere_db}}));
    EXPECT_EQ(e.code, 1);
    std::string anfang = "Adresse 127.0.0.1:" + std::to_string(u.port) + " belegt (";
    EXPECT_EQ(e.fehler.rfind(anfang, 0), 0u) << e.fehler;
    std::string ende = "): ein Server laeuft schon, die Datenbank bleibt unberuehrt.\n";
    ASSERT_GE(e.fehler.size(), ende.size());
    EXPECT_EQ(e.fehler.substr(e.fehler.size() - ende.size()), ende);
    EXPECT_EQ(e.aus, "");
    EXPECT_FALSE(fs::exists(andere_db));
    EXPECT_FALSE(fs::exists(andere_db + ".schluessel"));
}

// One client connection kept open across requests, read exactly by Content-Length.
class OffeneVerbindung {
  public:
    explicit OffeneVerbindung(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in ziel{};
        ziel.sin_family = AF_INET;
        ziel.sin_port = htons(port);
        ziel.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&ziel), sizeof ziel) != 0)
            throw std::runtime_error("keine Verbindung");
        timeval frist{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &frist, sizeof frist);
    }
    ~OffeneVerbindung() { ::close(fd_); }

    struct Antwort {
        std::string kopf; // status line and head lines, header names as sent
        std::string koerper;
    };
    // Sends one request and reads one answer; a HEAD answer has no body whatever its length says.
    Antwort fragen(const std::string& methode, const std::string& mehr_kopf = "") {
        std::string anfrage = methode + " /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\n" + mehr_kopf + "\r\n";
        EXPECT_EQ(::send(fd_, anfrage.data(), anfrage.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(anfrage.size()));
        size_t ende;
        while ((ende = rest_.find("\r\n\r\n")) == std::string::npos)
            if (!lesen())
                return {};
        Antwort a{rest_.substr(0, ende + 2), ""};
        rest_.erase(0, ende + 4);
        std::string klein = a.kopf;
        std::transform(klein.begin(), klein.end(), klein.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        size_t stelle = klein.find("content-length: ");
        size_t laenge = stelle == std::string::npos ? 0 : std::stoul(klein.substr(stelle + 16));
        if (methode == "HEAD")
            laenge = 0;
        while (rest_.size() < laenge)
            if (!lesen())
                return a;
        a.koerper = rest_.substr(0, laenge);
        rest_.erase(0, laenge);
        return a;
    }
    // True when the server closed the connection with nothing more sent.
    bool geschlossen() { return rest_.empty() && !lesen(); }

  private:
    bool lesen() {
        char puffer[4096];
        ssize_t n = ::recv(fd_, puffer, sizeof puffer, 0);
        if (n <= 0)
            return false;
        rest_.append(puffer, static_cast<size_t>(n));
        return true;
    }
    int fd_ = -1;
    std::string rest_;
};

// /api/info is answered from bytes kept between requests: on a connection that stays open the
// answer still follows a change of the database, a HEAD request gets the head alone, and a request
// that closes the connection gets the same body and the close.
TEST(Server, InfoAufOffenerVerbindungBleibtFrisch) {
    Umfeld u;
    test::Server s(u.umgebung({{"ZELTA_ART", "lokal"}, {"ZELTA_CLOUD", "aus"}}));
    ASSERT_TRUE(s.warten_auf("(DB")) << s.fehlerausgabe();
    u.port = s.port();
    OffeneVerbindung v(u.port);

    auto erste = v.fragen("GET");
    ASSERT_EQ(erste.kopf.rfind("HTTP/1.1 200 ", 0), 0u) << erste.kopf;
    EXPECT_NE(erste.kopf.find("application/json"), std::string::npos);
    auto info = json::parse(erste.koerper);
    EXPECT_EQ(info["eingerichtet"], false);
    EXPECT_EQ(info["registrieren"], "einladung");
    EXPECT_EQ(v.fragen("GET").koerper, erste.koerper);

    // The HEAD answer carries the body's length; the next answer on the connection starts right
    // after its head.
    auto kopf = v.fragen("HEAD");
    EXPECT_EQ(kopf.kopf, erste.kopf);
    EXPECT_EQ(v.fragen("GET").koerper, erste.koerper);

    test::konto_anlegen(u.db, {.id = "k1", .email = "a@b.de", .anzeigename = "A", .passwort_hash = "x"});
    test::sql_ausfuehren(u.db,
                         "INSERT INTO einstellungen(schluessel, wert) VALUES ('registrieren', 'offen')");
    auto danach = v.fragen("GET");
    auto neu = json::parse(danach.koerper);
    EXPECT_EQ(neu["eingerichtet"], true);
    EXPECT_EQ(neu["registrieren"], "offen");
    EXPECT_EQ(neu["oberflaeche"], info["oberflaeche"]);

    auto zu = v.fragen("GET", "Connection: close\r\n");
    EXPECT_EQ(zu.koerper, danach.koerper);
    std::string klein = zu.kopf;
    std::transform(klein.begin(), klein.end(), klein.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    EXPECT_NE(klein.find("connection: close"), std::string::npos) << zu.kopf;
    EXPECT_TRUE(v.geschlossen());
}

TEST(Server, InfoUndRechteKatalog) {
    Umfeld u;
    test::Server s(
        u.umgebung({{"ZELTA_ART", "lokal"}, {"ZELTA_CLOUD", "aus"}, {"ZELTA_APP_FASSUNG", " 1.2.3 "}}));
    ASSERT_TRUE(s.warten_auf("(DB")) << s.fehlerausgabe();
    u.port = s.port();

    auto a = test::anfrage(u.port, "GET", "/api/info?egal=1");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.kopf["content-type"], "application/json");
    auto info = json::parse(a.koerper);
    std::vector<std::string> schluessel;
    for (auto& [k, _] : info.items())
        schluessel.push_back(k);
    EXPECT_EQ(schluessel,
              (std::vector<std::string>{"api", "app", "arbeitsort", "art", "commit", "eingerichtet",
                                        "oberflaeche", "pool", "produkt", "registrieren", "version"}));
    EXPECT_EQ(info["api"], 1);
    EXPECT_EQ(info["app"], " 1.2.3 ");
    EXPECT_EQ(info["arbeitsort"], "geraet");
    EXPECT_EQ(info["art"], "lokal");
    EXPECT_EQ(info["commit"], "unbekannt");
    EXPECT_EQ(info["eingerichtet"], false);
    EXPECT_EQ(info["pool"], false);
    EXPECT_EQ(info["produkt"], "Zelta OS");
    EXPECT_EQ(info["registrieren"], "einladung");
    EXPECT_EQ(info["version"], "0.1.0");
    // Compact: no blank after a separator.
    EXPECT_EQ(a.koerper.find("\": "), std::string::npos);
    EXPECT_EQ(a.koerper.find(", \""), std::string::npos);
    std::string kennung = info["oberflaeche"];
    EXPECT_EQ(kennung.size(), 64u);
    EXPECT_EQ(json::parse(test::anfrage(u.port, "GET", "/api/info").koerper)["oberflaeche"], kennung);

    // A touched file changes the fingerprint; an account and a setting show up.
    test::datei_schreiben(u.ordner.pfad() / "web" / "unter" / "a.js", "let ab;");
    test::konto_anlegen(u.db, {.id = "k1", .email = "a@b.de", .anzeigename = "A", .passwort_hash = "x"});
    test::sql_ausfuehren(u.db,
                         "INSERT INTO einstellungen(schluessel, wert) VALUES ('registrieren', 'offen')");
    auto danach = json::parse(test::anfrage(u.port, "GET", "/api/info").koerper);
    EXPECT_NE(danach["oberflaeche"], kennung);
    // The fingerprint is kept between changes and follows a file changed in a folder made since.
    EXPECT_EQ(json::parse(test::anfrage(u.port, "GET", "/api/info").koerper)["oberflaeche"],
              danach["oberflaeche"]);
    test::datei_schreiben(u.ordner.pfad() / "web" / "unter" / "a.js", "let ab, cd;");
    EXPECT_NE(json::parse(test::anfrage(u.port, "GET", "/api/info").koerper)["oberflaeche"],
              danach["oberflaeche"]);
    EXPECT_EQ(danach["eingerichtet"], true);
    EXPECT_EQ(danach["registrieren"], "offen");

    auto kopf = test::anfrage(u.port, "HEAD", "/api/info");
    EXPECT_EQ(kopf.status, 200);
    EXPECT_EQ(kopf.koerper, "");
    EXPECT_NE(kopf.kopf["content-length"], "0");

    auto k = test::anfrage(u.port, "GET", "/api/v1/rechte-katalog");
    EXPECT_EQ(k.status, 200);
    EXPECT_EQ(
        k.koerper,
        R"x({"rechte":[{"nur_owner":false,"recht":"support.konten_lesen","text":"Support: Konten ansehen"},)x"
        R"x({"nur_owner":false,"recht":"support.postausgang_lesen","text":"Support: Postausgang ansehen"},)x"
        R"x({"nur_owner":true,"recht":"engine.dev","text":"Dev-Modus Engine (nur der Owner vergibt es)"},)x"
        R"x({"nur_owner":true,"recht":"engine.lokal","text":"Lokale Engine auf dem eigenen PC (nur der Owner )x"
        R"x(vergibt es)"}],"rollen":["staff","mitglied","support"]})x");
    EXPECT_EQ(test::anfrage(u.port, "POST", "/api/v1/rechte-katalog").status, 405);
}

TEST(Server, InfoEinerCloudOhneWebOrdnerInhalt) {
    Umfeld u;
    fs::remove_all(u.ordner.pfad() / "web");
    fs::create_directories(u.ordner.pfad() / "web");
    test::Server s(u.umgebung());
    ASSERT_TRUE(s.warten_auf("(DB")) << s.fehlerausgabe();
    u.port = s.port();
    auto info = json::parse(test::anfrage(u.port, "GET", "/api/info").koerper);
    EXPECT_EQ(info["art"], "cloud");
    EXPECT_EQ(info["arbeitsort"], "server");
    EXPECT_EQ(info["pool"], true);
    EXPECT_EQ(info["app"], "");
    EXPECT_EQ(info["oberflaeche"], lib::sha256_hex(""));
}

TEST(Server, StatischeDateienUndFehlerform) {
    Umfeld u;
    // A link inside the web folder that points outside of it.
    fs::create_symlink(u.ordner.pfad() / "geheim.txt", u.ordner.pfad() / "web" / "verweis.txt");
    test::Server s(u.umgebung());
    ASSERT_TRUE(s.warten_auf("(DB")) << s.fehlerausgabe();
    u.port = s.port();

    struct Fall {
        const char* methode;
        const char* pfad;
        int status;
        const char* koerper;    // nullptr: not checked
        const char* kein_cache; // expected cache-control, "" = none
    };
    const Fall faelle[] = {
        {"GET", "/", 200, "<html>index</html>", "no-cache"},
        {"GET", "/tief/im/baum", 200, "<html>index</html>", "no-cache"},
        {"GET", "/stil.css", 200, "body{}", "no-cache"},
        {"GET", "/unter/a.js", 200, "let a;", "no-cache"},
        {"GET", "/app", 200, "<html>app</html>", ""},
        {"GET", "/app/", 200, "<html>app</html>", ""},
        {"GET", "/design-tokens/tokens.css", 200, ":root{}", ""},
        {"GET", "/design-tokens/fehlt.css", 404, nullptr, ""},
        {"POST", "/irgendwo", 405, nullptr, ""},
        {"GET", "/api/v1/gibt-es-nicht", 404, R"({"fehler":"nicht_gefunden","meldung":"Nicht gefunden."})",
         ""},
        {"POST", "/api/v1/gibt-es-nicht", 404, R"({"fehler":"nicht_gefunden","meldung":"Nicht gefunden."})",
         ""},
        // Escaped and plain climbs out of the folder never reach the secret.
        {"GET", "/%2e%2e/geheim.txt", 200, "<html>index</html>", "no-cache"},
        {"GET", "/..%2fgeheim.txt", 200, "<html>index</html>", "no-cache"},
        {"GET", "/unter/%2E%2E/%2E%2E/geheim.txt", 200, "<html>index</html>", "no-cache"},
        {"GET", "/design-tokens/%2e%2e/geheim.txt", 404, nullptr, ""},
        {"GET", "/verweis.txt", 200, "<html>index</html>", "no-cache"},
        {"GET", "/%00", 200, "<html>index</html>", "no-cache"},
    };
    for (const auto& f : faelle) {
        auto a = test::anfrage(u.port, f.methode, f.pfad);
        EXPECT_EQ(a.status, f.status) << f.methode << " " << f.pfad;
        if (f.koerper) {
            EXPECT_EQ(a.koerper, f.koerper) << f.pfad;
        }
        EXPECT_EQ(a.kopf.count("cache-control") ? a.kopf["cache-control"] : "", f.kein_cache) << f.pfad;
        EXPECT_EQ(a.koerper.find("GEHEIM"), std::string::npos) << f.pfad;
    }

    auto erst = test::anfrage(u.port, "GET", "/stil.css");
    ASSERT_TRUE(erst.kopf.count("etag"));
    auto bedingt =
        test::anfrage(u.port, "GET", "/stil.css", {.kopf = {{"If-None-Match", erst.kopf["etag"]}}});
    EXPECT_EQ(bedingt.status, 304);
    EXPECT_EQ(bedingt.kopf.count("cache-control"), 0u);
}

TEST(Server, StoppSchichtUndEndeNachSigterm) {
    Umfeld u;
    test::Server s(u.umgebung());
    ASSERT_TRUE(s.warten_auf("(DB")) << s.fehlerausgabe();
    u.port = s.port();
    ::kill(s.pid(), SIGTERM);
    // The process ends about 300 ms after the signal; until then every path but /api/info is refused.
    test::HttpAntwort abgelehnt;
    test::warten_bis(
        [&] {
            abgelehnt = test::anfrage(u.port, "GET", "/api/v1/rechte-katalog");
            return abgelehnt.status == 503;
        },
        std::chrono::milliseconds(250));
    auto info = test::anfrage(u.port, "GET", "/api/info?x=1");
    auto schraeg = test::anfrage(u.port, "GET", "/api/info/");
    EXPECT_EQ(abgelehnt.status, 503);
    EXPECT_EQ(abgelehnt.kopf["retry-after"], "1");
    EXPECT_EQ(abgelehnt.kopf["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(abgelehnt.koerper, "Server laeuft aus – bitte gleich erneut versuchen");
    EXPECT_EQ(info.status, 200);
    EXPECT_EQ(schraeg.status, 503);
    EXPECT_EQ(s.warten_auf_ende(), 0);
    EXPECT_NE(s.ausgabe().find("Beenden: 0 Laeufe unterbrochen – Antworten bleiben abgebrochen gespeichert, "
                               "Aufgaben laufen nach dem Start weiter\n"),
              std::string::npos)
        << s.ausgabe();
}

TEST(Server, StoppMitWartezeitOhneLaufendeAntworten) {
    Umfeld u;
    test::Server s(u.umgebung({{"ZELTA_STOPP_WARTEN", "45"}}));
    ASSERT_TRUE(s.warten_auf("(DB")) << s.fehlerausgabe();
    u.port = s.port();
    EXPECT_EQ(s.signal_und_warten(SIGINT, std::chrono::seconds(5)), 0);
    EXPECT_NE(s.ausgabe().find("Beenden: nichts laeuft mehr\n"), std::string::npos) << s.ausgabe();
}

TEST(Server, ErsterStaffVerlaesstDieUmgebung) {
    Umfeld u;
    test::Server s(u.umgebung({{"ZELTA_ERSTER_STAFF", "a@b.de|A|geheimes-passwort"}}));
    ASSERT_TRUE(s.warten_auf("(DB")) << s.fehlerausgabe();
    u.port = s.port();
    std::string umgebung = test::datei_lesen("/proc/" + std::to_string(s.pid()) + "/environ");
    ASSERT_FALSE(umgebung.empty());
    EXPECT_EQ(umgebung.find("geheimes-passwort"), std::string::npos);
}

TEST(Server, DatenbankNichtZuOeffnen) {
    Umfeld u;
    // A folder where the database file should be.
    fs::create_directories(u.db);
    auto e = test::befehl({}, u.umgebung());
    EXPECT_EQ(e.code, 101);
    EXPECT_EQ(e.fehler.rfind("Datenbank oeffnen: ", 0), 0u) << e.fehler;
}

TEST(Server, FalscheSchluesseldateiHaeltDenStartAuf) {
    Umfeld u;
    fs::create_directories(fs::path(u.db).parent_path());
    test::datei_schreiben(u.db + ".schluessel", std::string(31, 'x'));
    auto e = test::befehl({}, u.umgebung());
    EXPECT_EQ(e.code, 101);
    EXPECT_EQ(test::ohne_chat_ordnung(e.fehler), "Datenbank oeffnen: Schluesseldatei hat falsche Laenge\n");
    EXPECT_EQ(test::datei_lesen(u.db + ".schluessel"), std::string(31, 'x'));
}

} // namespace
