// Development servers of a preview: Debian's node and python3's http.server started through the
// built-in shell, forwarded to with cookies and frame headers dropped and redirects moved under the
// prefix, an environment without the server's variables, the stop that leaves no process of the
// tree, the failures of the start, and the log with the end of the server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "vorschau_hilfen.hpp"

namespace {

using namespace vorschau_test;
using namespace std::chrono_literals;

const char* const NODE_SERVER = R"js(const http = require('http');
http.createServer((q, a) => {
  if (q.url === '/weiter') {
    a.writeHead(302, { location: 'http://127.0.0.1:' + process.env.PORT + '/login', 'set-cookie': 'sid=1' });
    return a.end();
  }
  if (q.url.startsWith('/env')) {
    a.writeHead(200, { 'content-type': 'application/json', 'set-cookie': 'sid=1' });
    return a.end(JSON.stringify({ env: process.env, cookie: q.headers.cookie || null, url: q.url }));
  }
  a.writeHead(200, { 'content-type': 'text/html', 'set-cookie': 'sid=1', 'x-frame-options': 'DENY',
                     'cache-control': 'max-age=60' });
  a.end('<html><head></head><body><img src="/logo.png"></body></html>');
}).listen(Number(process.env.PORT), process.env.HOST, () => console.log('bereit auf ' + process.env.PORT));
)js";

bool port_offen(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

class VorschauProzess : public VorschauTest {
  protected:
    // The server's own variables, which no development server may see.
    test::UmgebungSetzen geheim{"ZELTA_GEHEIMNIS", "nicht-fuer-kinder"};
    // Debian's node and python3, not a version manager's stand-ins earlier on a developer's PATH.
    test::UmgebungSetzen pfad{"PATH", "/usr/bin:/bin"};

    json starten(const std::string& befehl) {
        auto a = los("POST", "/api/v1/projekte/p/vorschau", json{{"start", befehl}}.dump());
        EXPECT_EQ(a.status, 200) << a.koerper;
        return j(a);
    }
};

TEST_F(VorschauProzess, NodeWeitergeleitetUndGestoppt) {
    schreiben("server.js", NODE_SERVER);
    auto ereignisse = zustand.ereignisse->abonnieren("a");
    json s = starten("node server.js");
    ASSERT_EQ(s["zustand"], "laeuft") << s.dump();
    EXPECT_EQ(s["art"], "prozess");
    EXPECT_EQ(s["start"], "node server.js");
    EXPECT_EQ(s["kennung"], nullptr);
    const uint16_t port = s["port"];
    const std::string adresse = s["adresse"];
    auto e = ereignisse.empfangen(2s);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e->inhalt, (json{{"art", "vorschau"}, {"projekt", "p"}, {"stand", 1}}));
    EXPECT_EQ(test::datei_lesen(projekt / ".zelta" / "vorschau.json"),
              "{\n  \"start\": \"node server.js\"\n}");

    auto [seite, html] = holen(adresse);
    EXPECT_EQ(seite.status, 200);
    EXPECT_EQ(seite.kopf("set-cookie"), nullptr);
    EXPECT_EQ(seite.kopf("x-frame-options"), nullptr);
    EXPECT_EQ(*seite.kopf("cache-control"), "no-store");
    EXPECT_NE(html.find("<head><script id=\"zelta-hilfe\">"), std::string::npos);
    EXPECT_NE(html.find("src=\"" + adresse + "logo.png\""), std::string::npos);

    auto weiter = holen(adresse + "weiter").first;
    EXPECT_EQ(weiter.status, 302);
    EXPECT_EQ(*weiter.kopf("location"), adresse + "login");
    EXPECT_EQ(weiter.kopf("set-cookie"), nullptr);

    auto [env_antwort, env_text] =
        holen(adresse + "env?a=%20b", "GET", {.kopf = {{"cookie", "zelta_sitzung=x"}}});
    EXPECT_EQ(env_antwort.kopf("set-cookie"), nullptr);
    const json env = json::parse(env_text);
    EXPECT_EQ(env["cookie"], nullptr);
    EXPECT_EQ(env["url"], "/env?a=%20b");
    EXPECT_EQ(env["env"]["ZELTA_VORSCHAU_PFAD"], adresse);
    EXPECT_EQ(env["env"]["PORT"], std::to_string(port));
    EXPECT_EQ(env["env"]["HOST"], "127.0.0.1");
    for (auto& [name, _] : env["env"].items())
        EXPECT_TRUE(!name.starts_with("ZELTA_") || name == "ZELTA_VORSCHAU_PFAD") << name;

    const auto baum = baum_von(adresse);
    EXPECT_GE(baum.size(), 2u) << "Shell und node";
    auto stopp = los("DELETE", "/api/v1/projekte/p/vorschau");
    EXPECT_EQ(j(stopp), json::parse(R"({"gestoppt":true,"zustand":"aus"})"));
    EXPECT_TRUE(baum_von(adresse).empty()) << "nach dem Stopp läuft noch ein Prozess des Baums";
    EXPECT_FALSE(port_offen(port));
    EXPECT_EQ(holen(adresse).first.status, 404);
    for (auto ev = ereignisse.empfangen(2s); ev; ev = ereignisse.empfangen(200ms))
        if ((*ev->inhalt)["stand"] == 0)
            return;
    ADD_FAILURE() << "kein Ereignis mit stand 0";
}

TEST_F(VorschauProzess, PythonHttpServerUndSeinEnde) {
    schreiben("hallo.txt", "aus dem Projekt");
    json s = starten("python3 -m http.server $PORT --bind 127.0.0.1");
    ASSERT_EQ(s["zustand"], "laeuft") << s.dump();
    const std::string adresse = s["adresse"];
    auto [a, text] = holen(adresse + "hallo.txt");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(text, "aus dem Projekt");
    // Python ends on its own: the supervision reports it once, with python's output (the built-in
    // shell hands it on when the program ends) and the end line in the log.
    auto ereignisse = zustand.ereignisse->abonnieren("a");
    for (pid_t p : baum_von(adresse)) {
        std::ifstream ein("/proc/" + std::to_string(p) + "/cmdline", std::ios::binary);
        const std::string befehl((std::istreambuf_iterator<char>(ein)), std::istreambuf_iterator<char>());
        // Python's own arguments, not the shell's command text that names it too.
        if (befehl.find(std::string("-m\0http.server\0", 15)) != std::string::npos)
            ::kill(p, SIGTERM);
    }
    auto e = ereignisse.empfangen(3s);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e->inhalt, (json{{"art", "vorschau"}, {"projekt", "p"}, {"stand", 1}}));
    json nachher = j(los("GET", "/api/v1/projekte/p/vorschau"));
    EXPECT_EQ(nachher["zustand"], "fehler");
    EXPECT_EQ(nachher["kennung"], "vorschau_beendet");
    EXPECT_TRUE(nachher["protokoll"].back().get<std::string>().starts_with("[Ende: exit code: "))
        << nachher.dump();
    EXPECT_NE(nachher["protokoll"].dump().find("GET /hallo.txt"), std::string::npos) << nachher.dump();
    EXPECT_FALSE(ereignisse.empfangen(1500ms)) << "das Ende wird nur einmal gemeldet";
    EXPECT_EQ(holen(adresse + "hallo.txt").first.status, 503);
}

TEST_F(VorschauProzess, StartFehler) {
    json s = starten("gibtsnicht");
    EXPECT_EQ(s["zustand"], "fehler");
    EXPECT_EQ(s["kennung"], "vorschau_beendet");
    ASSERT_FALSE(s["protokoll"].empty());
    EXPECT_EQ(s["protokoll"].back(), "[Ende: exit code: 127]") << s["protokoll"].dump();
    EXPECT_NE(s["protokoll"].dump().find("gibtsnicht"), std::string::npos) << "die Meldung der Shell fehlt";

    vorschau::zeiten().bereit = 1500ms;
    const auto vorher = std::chrono::steady_clock::now();
    json falsch = starten("python3 -m http.server 0 --bind 127.0.0.1");
    vorschau::zeiten().bereit = 60s;
    EXPECT_GE(std::chrono::steady_clock::now() - vorher, 1500ms);
    EXPECT_EQ(falsch["zustand"], "fehler");
    EXPECT_EQ(falsch["kennung"], "vorschau_zeit");
    // The process runs on until the preview is stopped.
    EXPECT_FALSE(baum_von(falsch["adresse"]).empty());
    EXPECT_EQ(holen(falsch["adresse"].get<std::string>()).first.status, 503);
    los("DELETE", "/api/v1/projekte/p/vorschau");
    EXPECT_TRUE(baum_von(falsch["adresse"]).empty());
}

// The real server: its stop ends the development servers it started.
class VorschauServerStopp : public test::ServerTest {};

TEST_F(VorschauServerStopp, KeinProzessBleibt) {
    std::string token;
    {
        SQLite::Database db = db::oeffnen(db_pfad);
        test::konto_anlegen(db, {.id = "a", .rolle = "staff"});
        token = test::sitzung_anlegen(db, {.konto = "a"});
        db.exec(
            "INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('p', 'a', 'P', 'p', 't')");
    }
    const auto projekt = ordner.pfad() / "arbeit" / "a" / "p";
    test::datei_schreiben(projekt / "index.txt", "x");
    starten({{"ZELTA_ARBEIT", (ordner.pfad() / "arbeit").string()}, {"PATH", "/usr/bin:/bin"}});
    auto a = test::anfrage(
        port, "POST", "/api/v1/projekte/p/vorschau",
        {.token = token, .koerper = R"({"start":"python3 -m http.server $PORT --bind 127.0.0.1"})"});
    ASSERT_EQ(a.status, 200) << a.koerper;
    const json s = json::parse(a.koerper);
    ASSERT_EQ(s["zustand"], "laeuft") << a.koerper;
    const std::string adresse = s["adresse"];
    EXPECT_EQ(test::entstuecken(test::anfrage(port, "GET", adresse + "index.txt")), "x");
    ASSERT_FALSE(baum_von(adresse).empty());
    EXPECT_EQ(server->signal_und_warten(SIGTERM), 0);
    EXPECT_TRUE(baum_von(adresse).empty());
    EXPECT_FALSE(port_offen(s["port"].get<uint16_t>()));
}

} // namespace
