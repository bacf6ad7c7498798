// Research runs and the search routes against the real server on loopback: a fake model provider
// for planner and report, a fake SearXNG / Brave / page server in their wire formats.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "db/db.hpp"
#include "fake_anbieter.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A small HTTP/1.1 server on 127.0.0.1 answering GET requests by path; it records every request.
class WebFake {
  public:
    struct Antwort {
        int status = 200;
        std::string typ = "text/html; charset=utf-8";
        std::string koerper;
    };
    using Bediener =
        std::function<Antwort(const std::string& pfad, const std::map<std::string, std::string>& abfrage)>;

    explicit WebFake(Bediener b) : bediener_(std::move(b)) {
        std::tie(fd_, port_) = test::lauschen();
        faden_ = std::thread([this] { annehmen(); });
    }
    ~WebFake() {
        ende_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        faden_.join();
    }
    std::string basis() const { return fmt::format("http://127.0.0.1:{}", port_); }
    uint16_t port() const { return port_; }
    // Paths with their query as asked, and the headers (lower-case names).
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> anfragen() {
        std::lock_guard l(m_);
        return anfragen_;
    }
    size_t zahl(const std::string& ziel_anfang) {
        size_t n = 0;
        for (const auto& [z, k] : anfragen())
            n += z.rfind(ziel_anfang, 0) == 0 &&
                 (z.size() == ziel_anfang.size() || z[ziel_anfang.size()] == '?');
        return n;
    }

  private:
    void annehmen() {
        while (!ende_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                break;
            std::string roh;
            char puffer[4096];
            while (roh.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(c, puffer, sizeof puffer);
                if (n <= 0)
                    break;
                roh.append(puffer, static_cast<size_t>(n));
            }
            std::istringstream zeilen(roh);
            std::string methode, ziel, version, zeile;
            zeilen >> methode >> ziel >> version;
            std::getline(zeilen, zeile);
            std::map<std::string, std::string> kopf;
            while (std::getline(zeilen, zeile) && zeile != "\r") {
                auto p = zeile.find(':');
                if (p == std::string::npos)
                    continue;
                std::string name = zeile.substr(0, p);
                for (char& ch : name)
                    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                std::string wert = zeile.substr(p + 1);
                while (!wert.empty() && (wert.front() == ' '))
                    wert.erase(0, 1);
                while (!wert.empty() && (wert.back() == '\r'))
                    wert.pop_back();
                kopf[name] = wert;
            }
            {
                std::lock_guard l(m_);
                anfragen_.push_back({ziel, kopf});
            }
            const auto q = ziel.find('?');
            std::map<std::string, std::string> abfrage;
            if (q != std::string::npos)
                for (auto& [k, v] : http::abfrage_paare(ziel.substr(q + 1)))
                    abfrage[k] = v;
            Antwort a = bediener_(ziel.substr(0, q), abfrage);
            std::string aus =
                fmt::format("HTTP/1.1 {} X\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: "
                            "close\r\n\r\n{}",
                            a.status, a.typ, a.koerper.size(), a.koerper);
            size_t geschrieben = 0;
            while (geschrieben < aus.size()) {
                ssize_t n = ::write(c, aus.data() + geschrieben, aus.size() - geschrieben);
                if (n <= 0)
                    break;
                geschrieben += static_cast<size_t>(n);
            }
            ::close(c);
        }
    }

    Bediener bediener_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread faden_;
    std::atomic<bool> ende_{false};
    std::mutex m_;
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> anfragen_;
};

WebFake::Antwort seite(const std::string& titel, const std::string& text) {
    return {200, "text/html; charset=utf-8",
            fmt::format("<html><head><title>{}</title></head><body><p>{}</p></body></html>", titel, text)};
}

json searxng_treffer(const std::vector<std::tuple<std::string, std::string, std::string>>& t) {
    json r = json::array();
    for (const auto& [titel, url, inhalt] : t)
        r.push_back({{"title", titel}, {"url", url}, {"content", inhalt}});
    return {{"query", "x"}, {"results", r}, {"unresponsive_engines", json::array()}};
}

class Recherche : public test::ServerTest {
  protected:
    test::FakeAnbieter fake;
    std::string token, token_b;
    // What the fake SearXNG answers per question; pages by path.
    std::mutex m;
    std::map<std::string, json> suche;
    std::unique_ptr<WebFake> web;

    void SetUp() override {
        web = std::make_unique<WebFake>([this](const std::string& pfad,
                                               const std::map<std::string, std::string>& q) {
            std::lock_guard l(m);
            if (pfad == "/search") {
                auto it = suche.find(q.count("q") ? q.at("q") : "");
                return WebFake::Antwort{200, "application/json",
                                        (it == suche.end() ? searxng_treffer({}) : it->second).dump()};
            }
            if (pfad == "/html/")
                return WebFake::Antwort{200, "text/html",
                                        "<html><body><div class=\"no-results\">Keine Ergebnisse"
                                        "</div></body></html>"};
            if (pfad == "/res/v1/web/search")
                return WebFake::Antwort{
                    200, "application/json",
                    R"({"web":{"results":[{"title":"Brave-Treffer","url":"https://b.example/","description":"von Brave"}]}})"};
            if (pfad == "/p1" || pfad == "/p1/")
                return seite("Seite Eins", "Erster Inhalt über die Frage a mit genug Text.");
            if (pfad == "/p2")
                return seite("Seite Zwei", "Zweiter Inhalt über die Frage a.");
            if (pfad == "/p4") // a text page naming its title in a heading line
                return WebFake::Antwort{200, "text/plain; charset=utf-8",
                                        "# Seite Vier\n\nVierter Inhalt zu b."};
            return WebFake::Antwort{404, "text/plain", "nicht da"};
        });
        {
            SQLite::Database db = db::oeffnen(db_pfad);
            test::konto_anlegen(db, {.id = "a", .rolle = "staff"});
            test::konto_anlegen(db, {.id = "b"});
            token = test::sitzung_anlegen(db, {.konto = "a"});
            token_b = test::sitzung_anlegen(db, {.konto = "b"});
            db::einstellung_setzen(db, "modell.basis.lokal", fake.basis() + "/v1/");
            db::einstellung_setzen(db, "suche.searxng", web->basis());
            db::einstellung_setzen(db, "werkzeuge.suche_basis", web->basis());
        }
        grund_umgebung = {{"ZELTA_ART", "lokal"},
                          {"ZELTA_CLOUD", "aus"},
                          {"ZELTA_ARBEIT", ordner / "arbeit"},
                          {"ZELTA_NETZ_AUSNAHMEN", fmt::format("127.0.0.1:{}", web->port())}};
        starten();
    }
    void TearDown() override {
        fake.freigeben();
        server.reset();
    }

    test::HttpAntwort rufen(const std::string& methode, const std::string& ziel,
                            const json& koerper = nullptr, const std::string& t = "") {
        return test::anfrage(
            port, methode, ziel,
            {.token = t.empty() ? token : t, .koerper = koerper.is_null() ? "" : koerper.dump()});
    }
    json lesen(const std::string& id) {
        return json::parse(rufen("GET", "/api/v1/recherchen/" + id).koerper);
    }
    std::string start(const std::string& frage = "Was ist a und b?") {
        auto r =
            rufen("POST", "/api/v1/recherchen", {{"frage", frage}, {"anbieter", "lokal"}, {"modell", "m"}});
        EXPECT_EQ(r.status, 201) << r.koerper;
        return json::parse(r.koerper).value("id", "");
    }
    json ende_abwarten(const std::string& id) {
        json r;
        EXPECT_TRUE(test::warten_bis(
            [&] {
                r = lesen(id);
                return r.value("zustand", "") != "laeuft";
            },
            20s));
        return r;
    }
};

// ---------------------------------------------------------------- settings and direct search

TEST_F(Recherche, EinstellungenLesenSetzenUndBraveSchluessel) {
    sql("DELETE FROM einstellungen WHERE schluessel='suche.searxng'");
    auto r = rufen("GET", "/api/v1/suche/einstellungen");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(
        json::parse(r.koerper),
        json::parse(R"({"brave":false,"reihenfolge":["duckduckgo"],"searxng":null,"takt_je_minute":30})"));

    // Not staff: refused even with a wrong address, and nothing stored.
    r = rufen("PUT", "/api/v1/suche/einstellungen", {{"searxng", "ftp://x"}}, token_b);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(json::parse(r.koerper),
              json({{"fehler", "nur_staff"}, {"meldung", "Nur Staff stellt die Suche ein."}}));

    r = rufen("PUT", "/api/v1/suche/einstellungen",
              {{"brave_schluessel", "  KEY  "}, {"takt_je_minute", 50000}});
    ASSERT_EQ(r.status, 200) << r.koerper;
    auto v = json::parse(r.koerper);
    EXPECT_EQ(v["brave"], true);
    EXPECT_EQ(v["reihenfolge"], json({"brave", "duckduckgo"}));
    EXPECT_EQ(v["takt_je_minute"], 10000);
    const std::string gespeichert =
        wert("SELECT wert FROM einstellungen WHERE schluessel='suche.brave_schluessel'");
    EXPECT_TRUE(gespeichert.starts_with("v1:")) << gespeichert;
    EXPECT_EQ(gespeichert.find("KEY"), std::string::npos);

    // A capital scheme is no scheme: 400, and the key given with it is stored all the same.
    r = rufen("PUT", "/api/v1/suche/einstellungen", {{"brave_schluessel", "NEU"}, {"searxng", "HTTP://x"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.koerper)["fehler"], "adresse");
    EXPECT_NE(wert("SELECT wert FROM einstellungen WHERE schluessel='suche.brave_schluessel'"), gespeichert);
    r = rufen("PUT", "/api/v1/suche/einstellungen", {{"brave_schluessel", "  KEY  "}});
    ASSERT_EQ(r.status, 200);

    // The trimmed key goes to Brave's API with the request.
    sql(fmt::format("INSERT INTO einstellungen(schluessel, wert) VALUES ('suche.brave_basis', '{}')",
                    web->basis()));
    r = rufen("POST", "/api/v1/suche", {{"frage", "brave frage"}});
    ASSERT_EQ(r.status, 200) << r.koerper;
    EXPECT_EQ(json::parse(r.koerper),
              json::parse(
                  R"({"anbieter":"brave","treffer":[["Brave-Treffer","https://b.example/","von Brave"]]})"));
    bool gesehen = false;
    for (const auto& [ziel, kopf] : web->anfragen())
        if (ziel.rfind("/res/v1/web/search?", 0) == 0) {
            gesehen = true;
            EXPECT_NE(ziel.find("count=8"), std::string::npos) << ziel;
            EXPECT_EQ(kopf.at("x-subscription-token"), "KEY");
        }
    EXPECT_TRUE(gesehen);
}

TEST_F(Recherche, DirektsucheUeberSearxng) {
    suche["zelta suche"] = searxng_treffer({{"Treffer", "https://t.example/", "Auszug"}});
    auto r = rufen("POST", "/api/v1/suche", {{"frage", "   "}});
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(json::parse(r.koerper),
              json({{"fehler", "suche_fehlgeschlagen"}, {"meldung", "Feld „frage“ fehlt."}}));
    r = rufen("POST", "/api/v1/suche", {{"frage", "zelta suche"}}, token_b);
    ASSERT_EQ(r.status, 200) << r.koerper;
    EXPECT_EQ(json::parse(r.koerper),
              json::parse(R"({"anbieter":"searxng","treffer":[["Treffer","https://t.example/","Auszug"]]})"));
    EXPECT_EQ(web->zahl("/search"), 1u);
}

// An install linked to a cloud server searches through it: the run's search on this server reaches
// the peer's direct search with the account's cloud session, and the peer's SearXNG hits come back.
TEST_F(Recherche, VerbundenerServerSuchtUeberCloudPeer) {
    const std::string b = web->basis();
    suche["wolke"] = searxng_treffer({{"Aus der Wolke", b + "/p2", "vom Peer"}});
    const std::string peer_db = ordner / "peer/zelta.db";
    test::datei_schreiben(ordner / "peer/leer", "");
    {
        SQLite::Database db = db::oeffnen(peer_db);
        test::konto_anlegen(db, {.id = "p"});
        test::sitzung_anlegen(db, {.konto = "p", .token = "peer-sitzung"});
        db::einstellung_setzen(db, "suche.searxng", b);
    }
    test::Server peer(test::server_umgebung(0, peer_db, ordner / "peer", {{"ZELTA_CLOUD", "aus"}}));
    ASSERT_TRUE(peer.warten_auf("(DB")) << peer.fehlerausgabe();

    // This server searches only through the peer: no SearXNG of its own.
    sql("DELETE FROM einstellungen WHERE schluessel='suche.searxng'");
    starten({{"ZELTA_CLOUD", fmt::format("http://127.0.0.1:{}", peer.port())}});
    const std::string roh = test::datei_lesen(db_pfad + ".schluessel");
    ASSERT_EQ(roh.size(), 32u);
    geheim::Schluessel k;
    std::memcpy(k.data(), roh.data(), 32);
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('cloud.sitzung.a', '" +
        geheim::versiegeln(k, "peer-sitzung") + "')");

    fake.antworten({test::text_strom(R"(["wolke"])", 1, 1), test::text_strom("# W\nVom Peer [1].", 1, 1)});
    json r = ende_abwarten(start("Wolke?"));
    EXPECT_EQ(r["zustand"], "fertig") << r.dump();
    ASSERT_EQ(r["quellen"].size(), 1u) << r.dump();
    EXPECT_EQ(r["quellen"][0]["url"], b + "/p2");
    EXPECT_EQ(r["bericht"], "# W\nVom Peer [1].");
    EXPECT_EQ(web->zahl("/search"), 1u);

    // The direct search of this server leaves the cloud out: no hits, and the peer is not asked.
    auto d = rufen("POST", "/api/v1/suche", {{"frage", "wolke"}});
    ASSERT_EQ(d.status, 200) << d.koerper;
    EXPECT_EQ(json::parse(d.koerper)["treffer"], json::array());
    EXPECT_EQ(web->zahl("/search"), 1u);
}

// ---------------------------------------------------------------- full run

TEST_F(Recherche, VollerLaufMitBelegpruefung) {
    const std::string b = web->basis();
    suche["a"] = searxng_treffer({{"T1", b + "/p1", "s1"}, {"T2", b + "/p2", "s2"}, {"T3", b + "/p3", "s3"}});
    suche["b"] = searxng_treffer(
        {{"Skript", "javascript:alert(1)", "böse"}, {"T1/", b + "/p1/", "s1"}, {"T4", b + "/p4", "s4"}});
    fake.antworten({test::text_strom("```json\n[\"a\", 3, \"\", \" b \"]\n```", 10, 5),
                    test::text_strom("# Bericht\nEins [1].\nFalsch [9].\n\nZwei [2] [7].", 20, 7)});
    test::StromLeser bus(port, "/api/v1/ereignisse", {.token = token});
    const std::string id = start();
    ASSERT_EQ(id.size(), 16u);
    json r = ende_abwarten(id);
    EXPECT_EQ(r["zustand"], "fertig") << r.dump();
    EXPECT_EQ(r["schritt"], "fertig");
    EXPECT_EQ(r["bericht"],
              "# Bericht\nEins [1].\n\nZwei [2].\n\nHinweis: 1 Aussage(n) ohne Beleg gestrichen.");
    EXPECT_EQ(r["tokens"], 42);
    EXPECT_EQ(r["meldung"], nullptr);
    EXPECT_FALSE(r["ende_at"].is_null());

    // Three sources numbered 1 to 3; /p1 and /p1/ are one source; the script hit is dropped.
    const auto& q = r["quellen"];
    ASSERT_EQ(q.size(), 3u) << q.dump();
    std::set<std::string> urls;
    for (size_t i = 0; i < q.size(); ++i) {
        EXPECT_EQ(q[i]["nr"], i + 1);
        urls.insert(q[i]["url"].get<std::string>());
        EXPECT_FALSE(q[i]["titel"].get<std::string>().empty()) << q[i].dump();
        if (q[i]["url"] == b + "/p4") {
            EXPECT_EQ(q[i]["titel"], "Seite Vier");
            EXPECT_EQ(q[i]["auszug"], "# Seite Vier\n\nVierter Inhalt zu b.");
        }
    }
    EXPECT_EQ(urls.count(b + "/p2"), 1u);
    EXPECT_EQ(urls.count(b + "/p4"), 1u);
    EXPECT_EQ(urls.count(b + "/p1") + urls.count(b + "/p1/"), 1u);
    EXPECT_EQ(web->zahl("/p3"), 0u);
    ASSERT_EQ(r["teilfragen"].size(), 2u);
    EXPECT_EQ(r["teilfragen"][0]["frage"], "a");
    EXPECT_EQ(r["teilfragen"][1]["frage"], "b");
    EXPECT_EQ(r["teilfragen"][0]["zustand"], "fertig");
    EXPECT_EQ(r["teilfragen"][1]["treffer"], 2);
    EXPECT_EQ(r["teilfragen"][1]["quellen"].size(), 2u);

    // The report call got the numbered sources, the planner the question.
    auto anfragen = fake.anfragen();
    ASSERT_EQ(anfragen.size(), 2u);
    EXPECT_NE(anfragen[0].koerper.find("höchstens 3"), std::string::npos);
    EXPECT_NE(anfragen[1].koerper.find("Frage: Was ist a und b?"), std::string::npos);
    EXPECT_NE(anfragen[1].koerper.find("[3] "), std::string::npos);
    EXPECT_NE(anfragen[1].koerper.find("Seite Vier (" + b + "/p4)"), std::string::npos);

    // The page: artefact "recherche-<id>" from the run, with its public address.
    EXPECT_EQ(r["artefakt"], "recherche-" + id);
    EXPECT_EQ(wert("SELECT f.herkunft FROM artefakt_fassungen f JOIN artefakte a ON a.id=f.artefakt_id WHERE "
                   "a.name='recherche-" +
                   id + "'"),
              "recherche");
    EXPECT_EQ(r["artefakt_url"], fmt::format("http://af.127.0.0.1/recherche-{}/", id));

    // The event stream: "recherche" events, the last one the end.
    std::vector<json> ereignisse;
    test::warten_bis([&] {
        if (auto f = bus.naechster_rahmen(300ms)) {
            auto d = f->find("data: ");
            if (d != std::string::npos) {
                auto j = json::parse(f->substr(d + 6), nullptr, false);
                if (j.is_object() && j.value("art", "") == "recherche")
                    ereignisse.push_back(j);
            }
        }
        return !ereignisse.empty() && ereignisse.back().value("schritt", "") == "fertig";
    });
    ASSERT_FALSE(ereignisse.empty());
    EXPECT_EQ(ereignisse.back(),
              json({{"art", "recherche"}, {"id", id}, {"schritt", "fertig"}, {"zustand", "fertig"}}));
    EXPECT_EQ(ereignisse.front()["schritt"], "lesen");

    // The list shows it with its source count.
    auto liste = json::parse(rufen("GET", "/api/v1/recherchen").koerper)["recherchen"];
    ASSERT_EQ(liste.size(), 1u);
    EXPECT_EQ(liste[0]["quellen"], 3);
    EXPECT_EQ(rufen("POST", "/api/v1/recherchen/" + id + "/stopp").status, 409);
}

// The citation check, seen through whole runs with one source.
TEST_F(Recherche, BelegpruefungTabelle) {
    const std::string b = web->basis();
    suche["Frage?"] = searxng_treffer({{"T1", b + "/p1", "s1"}});
    struct Fall {
        std::string antwort, bericht;
    };
    const std::vector<Fall> faelle = {
        {"\n# T\nA [1] [2].\r\nNur [0] und [12].\n\n",
         "# T\nA [1].\n\nHinweis: 1 Aussage(n) ohne Beleg gestrichen."},
        {"## Abgleich [9]\nText[1]", "## Abgleich [9]\nText[1]"},
        {"# Nur Titel", "# Frage?\n\nNicht gefunden – keine Auskunft"},
        {"# T\nX [1000].\nY [\u0661].",
         "# Frage?\n\nNicht gefunden – keine Auskunft\n\nHinweis: 2 Aussage(n) ohne "
         "Beleg gestrichen."},
    };
    for (const auto& f : faelle) {
        fake.antworten({test::text_strom("nichts", 1, 1), test::text_strom(f.antwort, 1, 1)});
        json r = ende_abwarten(start("Frage?"));
        EXPECT_EQ(r["bericht"], f.bericht) << f.antwort;
    }
}

// ---------------------------------------------------------------- stop, failure, restart

TEST_F(Recherche, StoppBeimBerichtGibtZwischenstand) {
    const std::string b = web->basis();
    suche["a"] = searxng_treffer({{"T1", b + "/p1", "s1"}});
    test::Skript bericht = test::text_strom("# nie", 1, 1);
    bericht.halten = true;
    fake.antworten({test::text_strom(R"(["a"])", 3, 4), bericht});
    const std::string id = start("Frage zu a");
    ASSERT_TRUE(test::warten_bis([&] { return fake.offen() == 1 && fake.anfragen().size() == 2; }, 20s));
    auto s = rufen("POST", "/api/v1/recherchen/" + id + "/stopp");
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(json::parse(s.koerper), json({{"ok", true}}));
    json r = ende_abwarten(id);
    EXPECT_EQ(r["zustand"], "abgebrochen");
    EXPECT_EQ(r["schritt"], "abgleich");
    EXPECT_EQ(r["meldung"], "Abgebrochen – Zwischenstand.");
    const std::string text = r["bericht"].get<std::string>();
    EXPECT_TRUE(text.starts_with("# Zwischenstand (abgebrochen)\n\nFrage: Frage zu a\n\n## a\n- ")) << text;
    EXPECT_NE(text.find("[1]"), std::string::npos);
    EXPECT_EQ(r["artefakt"], "recherche-" + id);
    EXPECT_EQ(r["tokens"], 7);
    s = rufen("POST", "/api/v1/recherchen/" + id + "/stopp");
    EXPECT_EQ(s.status, 409);
    EXPECT_EQ(json::parse(s.koerper),
              json({{"fehler", "recherche_vorbei"}, {"meldung", "Diese Recherche läuft nicht mehr."}}));
}

TEST_F(Recherche, StoppBeimPlanenOhneBericht) {
    test::Skript plan = test::text_strom(R"(["a"])", 1, 1);
    plan.halten = true;
    fake.antworten({plan});
    const std::string id = start();
    ASSERT_TRUE(test::warten_bis([&] { return fake.offen() == 1; }, 20s));
    ASSERT_EQ(rufen("POST", "/api/v1/recherchen/" + id + "/stopp").status, 200);
    json r = ende_abwarten(id);
    EXPECT_EQ(r["zustand"], "abgebrochen");
    EXPECT_EQ(r["bericht"], nullptr);
    EXPECT_EQ(r["artefakt"], nullptr);
    EXPECT_EQ(r["teilfragen"], json::array());
    EXPECT_EQ(web->zahl("/search"), 0u);
    EXPECT_EQ(wert("SELECT COUNT(*) FROM artefakte"), "0");
}

TEST_F(Recherche, PlanerFehlerUndKeineQuellen) {
    fake.antworten(
        {{400, {{"Content-Type", "application/json"}}, {R"({"error":{"message":"Planer kaputt X"}})"}}});
    json r = ende_abwarten(start());
    EXPECT_EQ(r["zustand"], "fehler");
    EXPECT_EQ(r["schritt"], "abgleich");
    EXPECT_NE(r["meldung"].get<std::string>().find("Planer kaputt X"), std::string::npos) << r["meldung"];
    EXPECT_EQ(r["bericht"], nullptr);
    EXPECT_EQ(web->zahl("/search"), 0u);

    // No hits anywhere: the fixed text, without a report call.
    fake.antworten({test::text_strom(R"(["leer"])", 1, 1), test::text_strom("# nie", 1, 1)});
    const size_t vorher = fake.anfragen().size();
    r = ende_abwarten(start());
    EXPECT_EQ(r["zustand"], "fertig");
    EXPECT_EQ(r["bericht"], "# Keine Quellen gefunden\n\nNicht gefunden – keine Auskunft");
    EXPECT_EQ(fake.anfragen().size(), vorher + 1);
    EXPECT_EQ(r["teilfragen"][0]["zustand"], "fertig");
    EXPECT_EQ(r["teilfragen"][0]["treffer"], 0);
}

TEST_F(Recherche, NeustartNachKillSetztFehler) {
    test::Skript plan = test::text_strom(R"(["a"])", 1, 1);
    plan.halten = true;
    fake.antworten({plan});
    const std::string id = start();
    ASSERT_TRUE(test::warten_bis([&] { return fake.offen() == 1; }, 20s));
    server->signal_und_warten(SIGKILL);
    EXPECT_EQ(wert("SELECT zustand FROM recherchen WHERE id='" + id + "'"), "laeuft");
    starten();
    json r = lesen(id);
    EXPECT_EQ(r["zustand"], "fehler");
    EXPECT_EQ(r["meldung"], "Server neu gestartet.");
    EXPECT_FALSE(r["ende_at"].is_null());
    EXPECT_EQ(rufen("POST", "/api/v1/recherchen/" + id + "/stopp").status, 409);
}

// ---------------------------------------------------------------- API and export

class RechercheExport : public Recherche {
  protected:
    std::string id = "00000000000000aa";
    void fertige_zeile() {
        json quellen = json::array({{{"nr", 1},
                                     {"titel", "Erste & Quelle"},
                                     {"url", "https://e.example/1"},
                                     {"auszug", "x"},
                                     {"teilfrage", 0}},
                                    {{"nr", 2},
                                     {"titel", "Böse"},
                                     {"url", "javascript:alert(1)"},
                                     {"auszug", "y"},
                                     {"teilfrage", 0}},
                                    {{"nr", 3},
                                     {"titel", "Dritte"},
                                     {"url", "http://d.example/3"},
                                     {"auszug", "z"},
                                     {"teilfrage", 0}}});
        sql(fmt::format(
            "INSERT INTO recherchen(id, konto_id, frage, anbieter, modell, zustand, schritt, quellen, "
            "bericht, erstellt_at) VALUES ('{}', 'a', 'Wie geht Ä?', 'lokal', 'm', 'fertig', 'fertig', "
            "'{}', '# Bericht\n\nDer **Wert** stieg [1].\n- Punkt [3]\n\n| A | B |\n|---|---|\n| 1 | 2 |', "
            "'2026-01-01T00:00:00.000Z')",
            id, quellen.dump()));
    }
    std::string python(const std::string& skript, const std::string& datei) {
        std::string befehl = fmt::format("/usr/bin/python3 -c '{}' '{}' 2>&1", skript, datei);
        std::string aus;
        FILE* p = ::popen(befehl.c_str(), "r");
        char puffer[4096];
        while (size_t n = std::fread(puffer, 1, sizeof puffer, p))
            aus.append(puffer, n);
        ::pclose(p);
        return aus;
    }
};

TEST_F(RechercheExport, VierFormate) {
    fertige_zeile();
    const std::string pfad = "/api/v1/recherchen/" + id + "/export/";
    auto md = rufen("GET", pfad + "md");
    ASSERT_EQ(md.status, 200) << md.koerper;
    EXPECT_EQ(md.kopf["content-type"], "text/markdown; charset=utf-8");
    EXPECT_EQ(md.kopf["content-disposition"], "attachment; filename=\"recherche-" + id + ".md\"");
    EXPECT_TRUE(md.koerper.ends_with("\n\n## Quellen\n[1] Erste & Quelle – https://e.example/1\n[2] Böse – "
                                     "javascript:alert(1)\n[3] Dritte – http://d.example/3\n"))
        << md.koerper;

    auto html = rufen("GET", pfad + "html");
    ASSERT_EQ(html.status, 200);
    EXPECT_EQ(html.kopf["content-type"], "text/html; charset=utf-8");
    EXPECT_NE(html.koerper.find("<li id=\"q-1\" data-quelle=\"1\">"), std::string::npos);
    EXPECT_NE(html.koerper.find("<a class=\"beleg\" href=\"#q-1\">[1]</a>"), std::string::npos);
    EXPECT_NE(
        html.koerper.find("<a href=\"https://e.example/1\" target=\"_blank\" rel=\"noopener\">Erste &amp; "
                          "Quelle</a>"),
        std::string::npos);
    EXPECT_NE(html.koerper.find("<strong>Wert</strong>"), std::string::npos);
    EXPECT_NE(html.koerper.find("<th>A</th>"), std::string::npos);
    EXPECT_EQ(html.koerper.find("href=\"javascript:"), std::string::npos);
    EXPECT_NE(html.koerper.find("<span class=\"titel\">Böse</span>"), std::string::npos);

    auto docx = rufen("GET", pfad + "docx");
    ASSERT_EQ(docx.status, 200);
    EXPECT_EQ(docx.kopf["content-type"],
              "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
    const auto datei = ordner / "r.docx";
    test::datei_schreiben(datei, docx.koerper);
    EXPECT_EQ(python("import zipfile,sys; print(sorted(zipfile.ZipFile(sys.argv[1]).namelist()))", datei),
              "['[Content_Types].xml', '_rels/.rels', 'word/document.xml']\n");
    EXPECT_EQ(python("import docx,sys; d=docx.Document(sys.argv[1]); print(\"|\".join(p.text for p in "
                     "d.paragraphs)); s=d.sections[0]; print(s.page_width, s.page_height, s.left_margin)",
                     datei),
              // Empty lines of the report give no paragraphs.
              "Wie geht Ä?|Bericht|Der Wert stieg [1].|• Punkt [3]|| A | B ||"
              "|---|---||| 1 | 2 ||Quellen|[1] "
              "Erste & Quelle – https://e.example/1|[2] Böse – javascript:alert(1)|[3] Dritte – "
              "http://d.example/3\n7560310 10692130 720090\n");

    auto pdf = rufen("GET", pfad + "pdf");
    ASSERT_EQ(pdf.status, 200);
    EXPECT_EQ(pdf.kopf["content-type"], "application/pdf");
    EXPECT_TRUE(pdf.koerper.starts_with("%PDF"));
    EXPECT_NE(pdf.koerper.find("/MediaBox [0 0 595 842]"), std::string::npos);
    const auto pdf_datei = ordner / "r.pdf";
    test::datei_schreiben(pdf_datei, pdf.koerper);
    std::string text;
    {
        FILE* p = ::popen(("pdftotext -layout '" + pdf_datei + "' - 2>&1").c_str(), "r");
        char puffer[4096];
        while (size_t n = std::fread(puffer, 1, sizeof puffer, p))
            text.append(puffer, n);
        ::pclose(p);
    }
    EXPECT_NE(text.find("Wie geht Ä?"), std::string::npos) << text;
    EXPECT_NE(text.find("Der Wert stieg [1]."), std::string::npos) << text;
    EXPECT_NE(text.find("Quellen"), std::string::npos);
    EXPECT_NE(text.find("[3] Dritte – http://d.example/3"), std::string::npos) << text;

    auto falsch = rufen("GET", pfad + "MD");
    EXPECT_EQ(falsch.status, 400);
    EXPECT_EQ(json::parse(falsch.koerper),
              json({{"fehler", "format"}, {"meldung", "Format: md, html, docx oder pdf."}}));
    EXPECT_EQ(rufen("GET", pfad + "md", nullptr, token_b).status, 404);
}

TEST_F(RechercheExport, ZugriffListeUndLaufendeOhneBericht) {
    sql("INSERT INTO recherchen(id, konto_id, frage, anbieter, modell, erstellt_at) VALUES ('lauf', 'a', "
        "'q', 'l', "
        "'m', '2026-01-01T00:00:00.000Z')");
    for (const char* f : {"md", "xyz"}) {
        auto r = rufen("GET", std::string("/api/v1/recherchen/lauf/export/") + f);
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(json::parse(r.koerper)["fehler"], "kein_bericht");
    }
    for (const auto& [m, z] :
         std::vector<std::pair<std::string, std::string>>{{"GET", "/api/v1/recherchen/lauf"},
                                                          {"POST", "/api/v1/recherchen/lauf/stopp"},
                                                          {"DELETE", "/api/v1/recherchen/lauf"}}) {
        auto r = rufen(m, z, nullptr, token_b);
        EXPECT_EQ(r.status, 404) << m << z;
        EXPECT_EQ(json::parse(r.koerper)["fehler"], "nicht_gefunden");
    }
    EXPECT_EQ(wert("SELECT COUNT(*) FROM recherchen WHERE id='lauf'"), "1");

    auto r = rufen("POST", "/api/v1/recherchen", {{"frage", "   "}, {"anbieter", "lokal"}, {"modell", "m"}},
                   token_b);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.koerper),
              json({{"fehler", "frage_fehlt"}, {"meldung", "Bitte eine Frage eingeben."}}));
    EXPECT_EQ(rufen("POST", "/api/v1/recherchen", {{"frage", "x"}, {"anbieter", "lokal"}}, token_b).status,
              422);
    EXPECT_EQ(wert("SELECT COUNT(*) FROM recherchen WHERE konto_id='b'"), "0");

    for (int i = 0; i < 60; ++i)
        sql(fmt::format(
            "INSERT INTO recherchen(id, konto_id, frage, anbieter, modell, zustand, erstellt_at) VALUES "
            "('b{:02}', 'b', 'q', 'l', 'm', 'fertig', '2026-02-01T00:00:{:02}.000Z')",
            i, i));
    auto liste = json::parse(rufen("GET", "/api/v1/recherchen", nullptr, token_b).koerper)["recherchen"];
    ASSERT_EQ(liste.size(), 50u);
    EXPECT_EQ(liste[0]["id"], "b59");
    EXPECT_EQ(liste[49]["id"], "b10");
    EXPECT_EQ(liste[0]["quellen"], 0);

    EXPECT_EQ(rufen("DELETE", "/api/v1/recherchen/lauf").status, 200);
    EXPECT_EQ(rufen("GET", "/api/v1/recherchen/lauf").status, 404);
}

// The forwarded host counts only from a loopback peer; the test's own requests come from one.
TEST_F(RechercheExport, ArtefaktAdresseMitWeitergeleitetemHost) {
    fertige_zeile();
    sql("UPDATE recherchen SET artefakt='recherche-" + id + "'");
    auto r = test::anfrage(
        port, "GET", "/api/v1/recherchen/" + id,
        {.token = token, .kopf = {{"X-Forwarded-Host", "zelta.example"}, {"X-Forwarded-Proto", "https"}}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.koerper)["artefakt_url"], "https://af.zelta.example/recherche-" + id + "/");
}

} // namespace
