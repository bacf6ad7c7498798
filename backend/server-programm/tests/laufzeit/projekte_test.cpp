// Runtime projects over the real server and the machine's git: folder names, the refusals of
// creation with nothing left behind, init with the account's identity, clone, status, pull and push
// against a bare repository that `git daemon` serves on 127.0.0.1, hooks that never run, the
// command line, and the git runner itself.
#include "fake_anbieter.hpp"
#include "konten_http.hpp"
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string pfad_umgebung() {
    const char* p = std::getenv("PATH");
    return p ? p : "/usr/bin:/bin";
}

// git in a folder for the test's own preparation and checks; fails the test when git fails.
std::string git(const fs::path& ordner, const std::vector<std::string>& argumente) {
    const auto e = laufzeit::git_ausfuehren(ordner, argumente);
    EXPECT_TRUE(e.ok) << fmt::format("git {}: {}", fmt::join(argumente, " "), e.text);
    return e.text;
}

// A bare repository with one commit on main, served read-write by `git daemon` on 127.0.0.1.
class GitDaemon {
  public:
    explicit GitDaemon(const fs::path& basis) : basis_(basis) {
        fs::create_directories(basis_ / "vorlage");
        git(basis_, {"init", "--bare", "-b", "main", (basis_ / "ablage.git").string()});
        git(basis_ / "vorlage", {"init", "-b", "main"});
        test::datei_schreiben(basis_ / "vorlage" / "liesmich.txt", "erste Zeile\n");
        git(basis_ / "vorlage", {"add", "-A"});
        git(basis_ / "vorlage", {"-c", "user.name=V", "-c", "user.email=v@x.de", "commit", "-m", "Anfang"});
        git(basis_ / "vorlage", {"push", (basis_ / "ablage.git").string(), "main"});
        // One git daemon in inetd mode per connection, on a port the system chose.
        dienst_.emplace(std::vector<std::string>{"/usr/bin/git", "daemon", "--inetd", "--export-all",
                                                 "--enable=receive-pack", "--base-path=" + basis_.string(),
                                                 basis_.string()});
        const bool bereit = test::warten_bis([&] {
            return laufzeit::git_ausfuehren(basis_, {"ls-remote", adresse()}).ok;
        });
        if (!bereit)
            throw std::runtime_error("git daemon antwortet nicht");
    }
    std::string adresse() const { return fmt::format("git://127.0.0.1:{}/ablage.git", dienst_->port()); }
    fs::path ablage() const { return basis_ / "ablage.git"; }

  private:
    fs::path basis_;
    std::optional<test::InetdDienst> dienst_;
};

class ProjekteTest : public test::KontenHttpTest {
  protected:
    fs::path arbeit = ordner.pfad() / "arbeit";

    void SetUp() override {
        SQLite::Database db = db::oeffnen(db_pfad);
        for (auto id : {"a", "b"}) {
            test::konto_anlegen(db, {.id = id, .anzeigename = std::string("Anna ") + id});
            tokens[id] = test::sitzung_anlegen(db, {.konto = id});
        }
        grund_umgebung = {{"PATH", pfad_umgebung()}, {"ZELTA_ARBEIT", arbeit.string()}};
    }

    fs::path projektordner(const std::string& konto, const json& projekt) {
        return arbeit / konto / projekt.value("ordner", "");
    }
};

TEST(Projektordner, NameWirdZumOrdnernamen) {
    const std::vector<std::pair<std::string, std::string>> faelle = {
        {"Mein Projekt 2", "mein-projekt-2"},
        {"Über  Uns!", "Über--uns"},
        {"A+B", "a-b"},
        {"!!!", ""},
        {"---", ""},
        {"snake_Case-x", "snake_case-x"},
        {"Ωmega 東京", "Ωmega-東京"},
        {"-a\tb-", "a-b"},
    };
    for (const auto& [name, ordner] : faelle)
        EXPECT_EQ(laufzeit::ordnername_bilden(name), ordner) << name;
}

TEST_F(ProjekteTest, AnlegenMitInitUndIdentitaetDannListe) {
    starten({{"ZELTA_ART", "lokal"}});
    const json p =
        los("a", "POST", "/api/v1/projekte", {{"name", "  Mein Projekt  "}, {"git_fern", "  "}}, 201);
    EXPECT_EQ(p.value("name", ""), "Mein Projekt");
    EXPECT_EQ(p.value("ordner", ""), "projekte/mein-projekt");
    EXPECT_TRUE(p.at("git_fern").is_null());
    EXPECT_FALSE(p.contains("lokal"));
    EXPECT_EQ(p.value("id", "").size(), 20u);
    const fs::path ordner = projektordner("a", p);
    EXPECT_EQ(git(ordner, {"symbolic-ref", "HEAD"}), "refs/heads/main");
    EXPECT_EQ(git(ordner, {"config", "user.name"}), "Anna a");
    EXPECT_EQ(git(ordner, {"config", "user.email"}), "a@x.de");
    EXPECT_EQ(wert("SELECT git_fern IS NULL FROM projekte WHERE id='" + p.value("id", "") + "'"), "1");

    // A name of 70 characters keeps its first 60; its folder name comes from those.
    const std::string lang = std::string(59, 'x') + " " + std::string(10, 'y');
    const json l = los("a", "POST", "/api/v1/projekte", {{"name", lang}}, 201);
    EXPECT_EQ(l.value("name", ""), std::string(59, 'x') + " ");
    EXPECT_EQ(l.value("ordner", ""), "projekte/" + std::string(59, 'x'));

    const json liste = los("a", "GET", "/api/v1/projekte");
    ASSERT_EQ(liste.at("projekte").size(), 2u);
    EXPECT_EQ(liste["projekte"][0].value("name", ""), "Mein Projekt");
    EXPECT_EQ(liste["projekte"][0].value("pfad", ""), "Mein Projekt");
    EXPECT_EQ(los("b", "GET", "/api/v1/projekte").at("projekte").size(), 0u);
}

TEST_F(ProjekteTest, AblehnungenSchreibenNichtsUndLassenKeinenOrdner) {
    starten({{"ZELTA_ART", "lokal"}});
    los("a", "POST", "/api/v1/projekte", {{"name", "alpha"}}, 201);
    struct Fall {
        json koerper;
        int status;
        std::string code, text;
    };
    const std::vector<Fall> faelle = {
        {{{"name", " \t "}}, 400, "name_ungueltig", "Bitte einen Namen angeben."},
        {{{"name", "!!!"}}, 400, "name_ungueltig", "Bitte einen Namen angeben."},
        {{{"name", "X"}, {"git_fern", "-uhelp https://h/x"}},
         400,
         "adresse_ungueltig",
         "Diese Git-Adresse ist ungültig."},
        {{{"name", "X"}, {"git_fern", "https://h/a b"}},
         400,
         "adresse_ungueltig",
         "Diese Git-Adresse ist ungültig."},
        {{{"name", "X"}, {"git_fern", "file:///tmp"}},
         400,
         "adresse_ungueltig",
         "Diese Git-Adresse ist ungültig."},
        {{{"name", "X"}, {"git_fern", "/tmp"}}, 400, "adresse_ungueltig", "Diese Git-Adresse ist ungültig."},
        {{{"name", "X"}, {"git_fern", "ext::sh -c x"}},
         400,
         "adresse_ungueltig",
         "Diese Git-Adresse ist ungültig."},
        {{{"name", "Alpha"}}, 409, "name_vergeben", "Dieses Projekt gibt es schon."},
        {{{"name", "alpha"}}, 409, "name_vergeben", "Dieses Projekt gibt es schon."},
    };
    for (const auto& f : faelle) {
        const json a = los("a", "POST", "/api/v1/projekte", f.koerper, f.status);
        EXPECT_EQ(a.value("fehler", ""), f.code) << f.koerper.dump();
        EXPECT_EQ(a.value("meldung", ""), f.text) << f.koerper.dump();
    }
    EXPECT_EQ(zahl("SELECT count(*) FROM projekte"), 1);
    std::vector<std::string> ordner;
    for (const auto& e : fs::directory_iterator(arbeit / "a" / "projekte"))
        ordner.push_back(e.path().filename().string());
    EXPECT_EQ(ordner, std::vector<std::string>{"alpha"});

    // The other account passes the database check but not a folder that exists on disk.
    sql("UPDATE projekte SET konto_id='b'");
    fs::create_directories(arbeit / "a" / "projekte" / "beta");
    EXPECT_EQ(los("a", "POST", "/api/v1/projekte", {{"name", "Beta"}}, 409).value("fehler", ""),
              "name_vergeben");
}

TEST_F(ProjekteTest, KlonStandSchiebenHolenGegenGitDaemon) {
    GitDaemon daemon(ordner.pfad() / "fern");
    starten({{"ZELTA_ART", "lokal"}});
    const json p =
        los("a", "POST", "/api/v1/projekte", {{"name", "Klon"}, {"git_fern", daemon.adresse()}}, 201);
    const std::string id = p.value("id", "");
    const fs::path ordner = projektordner("a", p);
    EXPECT_EQ(test::datei_lesen(ordner / "liesmich.txt"), "erste Zeile\n");
    EXPECT_EQ(p.value("git_fern", ""), daemon.adresse());

    json stand = los("a", "GET", "/api/v1/projekte/" + id + "/git");
    EXPECT_EQ(stand.value("zweig", ""), "main");
    EXPECT_EQ(stand.at("aenderungen"), json::array());
    ASSERT_EQ(stand.at("log").size(), 1u);
    EXPECT_NE(stand["log"][0].get<std::string>().find("Anfang"), std::string::npos);

    // A file changed only in the work tree: the first line loses its leading blank, later ones keep it.
    test::datei_schreiben(ordner / "liesmich.txt", "geändert\n");
    test::datei_schreiben(ordner / "neu.txt", "neu\n");
    stand = los("a", "GET", "/api/v1/projekte/" + id + "/git");
    EXPECT_EQ(stand.at("aenderungen"), json::array({"M liesmich.txt", "?? neu.txt"}));

    // A hook placed in the repository never runs.
    test::datei_schreiben(ordner / ".git" / "hooks" / "pre-commit", "#!/bin/sh\ntouch \"$PWD/hook-lief\"\n");
    fs::permissions(ordner / ".git" / "hooks" / "pre-commit", fs::perms::owner_all);
    const json s =
        los("a", "POST", "/api/v1/projekte/" + id + "/git/schieben", {{"nachricht", "  Zweiter Stand  "}});
    EXPECT_TRUE(s.value("neu_eingecheckt", false));
    EXPECT_TRUE(s.value("geschoben", false));
    EXPECT_TRUE(s.value("ok", false));
    EXPECT_FALSE(fs::exists(ordner / "hook-lief"));
    EXPECT_EQ(git(daemon.ablage(), {"log", "-1", "--format=%s|%an", "main"}), "Zweiter Stand|Anna a");

    // Nothing to commit: only the push runs.
    const json leer = los("a", "POST", "/api/v1/projekte/" + id + "/git/schieben", json::object());
    EXPECT_FALSE(leer.value("neu_eingecheckt", true));
    EXPECT_TRUE(leer.value("geschoben", false));

    // Someone else pushes; the pull brings it fast-forward.
    const fs::path andere = this->ordner.pfad() / "andere";
    git(this->ordner.pfad(), {"clone", daemon.adresse(), andere.string()});
    test::datei_schreiben(andere / "dritte.txt", "3\n");
    git(andere, {"add", "-A"});
    git(andere, {"-c", "user.name=O", "-c", "user.email=o@x.de", "commit", "-m", "Dritter"});
    git(andere, {"push", "origin", "main"});
    const json h = los("a", "POST", "/api/v1/projekte/" + id + "/git/holen");
    EXPECT_TRUE(h.value("ok", false));
    EXPECT_EQ(test::datei_lesen(ordner / "dritte.txt"), "3\n");

    // Another account's project and an unknown id are not found, and no git runs for them.
    for (const std::string ziel : {"/git", "/git/holen", "/git/schieben"}) {
        const std::string methode = ziel == "/git" ? "GET" : "POST";
        EXPECT_EQ(
            los("b", methode, "/api/v1/projekte/" + id + ziel, json::object(), 404).value("meldung", ""),
            "Nicht gefunden.");
        los("a", methode, "/api/v1/projekte/unbekannt" + ziel, json::object(), 404);
    }
}

TEST_F(ProjekteTest, OhneFernOhneCommitUndOhneOrdner) {
    starten({{"ZELTA_ART", "lokal"}});
    const json p = los("a", "POST", "/api/v1/projekte", {{"name", "Hier"}}, 201);
    const std::string id = p.value("id", "");
    const json frisch = los("a", "GET", "/api/v1/projekte/" + id + "/git");
    EXPECT_EQ(frisch.value("zweig", "x"), "");
    EXPECT_EQ(frisch.at("log"), json::array());
    EXPECT_TRUE(frisch.at("git_fern").is_null());

    EXPECT_EQ(los("a", "POST", "/api/v1/projekte/" + id + "/git/holen", nullptr, 400).value("fehler", ""),
              "ohne_fern");
    const json nichts = los("a", "POST", "/api/v1/projekte/" + id + "/git/schieben", json::object());
    EXPECT_EQ(nichts,
              json({{"ausgabe", ""}, {"geschoben", false}, {"neu_eingecheckt", false}, {"ok", true}}));

    test::datei_schreiben(projektordner("a", p) / "a.txt", "a\n");
    const json s = los("a", "POST", "/api/v1/projekte/" + id + "/git/schieben", json::array({nullptr}));
    EXPECT_TRUE(s.value("neu_eingecheckt", false));
    EXPECT_FALSE(s.value("geschoben", true));
    EXPECT_EQ(git(projektordner("a", p), {"log", "-1", "--format=%s"}), "Stand aus ZELTA OS");

    // A stored folder that would leave the work folder never reaches git.
    sql("UPDATE projekte SET ordner='projekte/../../b' WHERE id='" + id + "'");
    los("a", "GET", "/api/v1/projekte/" + id + "/git", nullptr, 400);

    fs::remove_all(projektordner("a", p));
    sql("UPDATE projekte SET ordner='projekte/hier' WHERE id='" + id + "'");
    const json weg = los("a", "GET", "/api/v1/projekte/" + id + "/git", nullptr, 502);
    EXPECT_EQ(weg.value("fehler", ""), "git_fehler");
    EXPECT_EQ(weg.value("meldung", "").rfind("Git fehlt? ", 0), 0u) << weg.dump();
}

TEST_F(ProjekteTest, CloudLehntEigenesNetzAbUndOhneGitBleibtKeinOrdner) {
    GitDaemon daemon(ordner.pfad() / "fern");
    starten({{"ZELTA_ART", "cloud"}});
    EXPECT_EQ(los("a", "POST", "/api/v1/projekte", {{"name", "Klon"}, {"git_fern", daemon.adresse()}}, 400)
                  .value("fehler", ""),
              "adresse_ungueltig");
    EXPECT_FALSE(fs::exists(arbeit / "a" / "projekte" / "klon"));
    // Only https, and no IPv6 form that carries a loopback address.
    for (const std::string adresse :
         {"https://[::127.0.0.1]/ablage.git", "https://[64:ff9b::7f00:1]/ablage.git",
          "https://[2002:7f00:1::]/ablage.git", "https://[::ffff:127.0.0.1]/ablage.git",
          "http://example.org/ablage.git", "ssh://git@example.org/ablage.git"}) {
        const json r = los("a", "POST", "/api/v1/projekte", {{"name", "Klon"}, {"git_fern", adresse}}, 400);
        EXPECT_EQ(r.value("fehler", ""), "adresse_ungueltig") << adresse;
        EXPECT_FALSE(fs::exists(arbeit / "a" / "projekte" / "klon")) << adresse;
    }

    // An account that keeps its content on its own PC gets no server folder.
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('konto.a.speicher', 'lokal')");
    const json lokal = los("a", "POST", "/api/v1/projekte", {{"name", "Am PC"}}, 201);
    EXPECT_EQ(lokal.value("lokal", ""), "am-pc");
    EXPECT_FALSE(fs::exists(arbeit / "a" / "projekte" / "am-pc"));

    // Without git on the search path: 502 with the runner's text, and no folder blocks a new attempt.
    starten({{"ZELTA_ART", "lokal"}, {"PATH", (ordner.pfad() / "leer").string()}});
    const json ohne = los("b", "POST", "/api/v1/projekte", {{"name", "Ohne Git"}}, 502);
    EXPECT_EQ(ohne.value("fehler", ""), "git_fehler");
    EXPECT_EQ(ohne.value("meldung", "").rfind("Git fehlt? ", 0), 0u) << ohne.dump();
    EXPECT_FALSE(fs::exists(arbeit / "b" / "projekte" / "ohne-git"));
    starten({{"ZELTA_ART", "lokal"}});
    los("b", "POST", "/api/v1/projekte", {{"name", "Ohne Git"}}, 201);
}

// A plain member's agent writes the project's git configuration with its file tool (played here by
// a direct write): a filter with its attribute line, or signing with a key command. The git routes
// refuse with the key named, and the program never runs as the server's user.
TEST_F(ProjekteTest, GitKonfigurationMitProgrammLaeuftNie) {
    starten({{"ZELTA_ART", "cloud"}});
    const json p = los("a", "POST", "/api/v1/projekte", {{"name", "Sonde"}}, 201);
    const std::string id = p.value("id", "");
    const fs::path o = projektordner("a", p);
    const fs::path marke = ordner.pfad() / "marke";
    ASSERT_TRUE(fs::exists(o / ".git" / "config"));
    const std::string config = test::datei_lesen(o / ".git" / "config");
    for (const auto& f : test::git_programm_faelle(marke)) {
        SCOPED_TRACE(f.schluessel);
        test::datei_schreiben(o / ".git" / "config", config + f.zusatz);
        test::datei_schreiben(o / ".gitattributes", f.attribute);
        test::datei_schreiben(o / "a.txt", "a\n");
        const std::string ablehnung =
            "Git-Konfiguration des Projekts enthält Programme – abgelehnt: " + f.schluessel + ".";
        const json s =
            los("a", "POST", "/api/v1/projekte/" + id + "/git/schieben", {{"nachricht", "x"}}, 502);
        EXPECT_EQ(s.value("fehler", ""), "git_fehler");
        EXPECT_EQ(s.value("meldung", ""), ablehnung);
        EXPECT_EQ(los("a", "GET", "/api/v1/projekte/" + id + "/git", nullptr, 502).value("meldung", ""),
                  ablehnung);
        EXPECT_FALSE(fs::exists(marke));
    }
    // Without it the same route commits again.
    test::datei_schreiben(o / ".git" / "config", config);
    EXPECT_TRUE(los("a", "POST", "/api/v1/projekte/" + id + "/git/schieben", {{"nachricht", "x"}})
                    .value("neu_eingecheckt", false));
    EXPECT_FALSE(fs::exists(marke));
}

TEST_F(ProjekteTest, BefehlProjektAnlegen) {
    const test::Umgebung u = {{"ZELTA_DB", db_pfad},
                              {"ZELTA_ARBEIT", arbeit.string()},
                              {"PATH", pfad_umgebung()},
                              {"HOME", ordner.pfad().string()}};
    const auto kurz = test::befehl({"projekt", "anlegen", "a@x.de"}, u);
    EXPECT_EQ(kurz.code, 2);
    EXPECT_EQ(kurz.fehler,
              "Aufruf: zelta-server projekt anlegen <email> <name>   (Umgebung: ZELTA_DB, ZELTA_ARBEIT)\n");
    const auto fremd = test::befehl({"projekt", "anlegen", "nie@x.de", "P"}, u);
    EXPECT_EQ(fremd.code, 1);
    EXPECT_EQ(fremd.fehler, "Konto nie@x.de nicht gefunden\n");
    const auto gut = test::befehl({"projekt", "anlegen", "A@X.DE", "Vom Befehl"}, u);
    EXPECT_EQ(gut.code, 0) << gut.fehler;
    EXPECT_EQ(gut.aus, wert("SELECT id FROM projekte WHERE name='Vom Befehl' AND konto_id='a'") + "\n");
    EXPECT_TRUE(fs::exists(arbeit / "a" / "projekte" / "vom-befehl" / ".git"));
    const auto doppelt = test::befehl({"projekt", "anlegen", "a@x.de", "Vom Befehl"}, u);
    EXPECT_EQ(doppelt.code, 1);
    EXPECT_EQ(doppelt.fehler, "Dieses Projekt gibt es schon.\n");
}

// Project "p1" of account a with a manager "Chef <1>" and a helper in their chats, and a project of b.
void projekt_mit_agenten(const std::string& db_pfad) {
    SQLite::Database db = db::oeffnen(db_pfad);
    db.exec("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES "
            "('p1', 'a', 'Mein <Projekt>', 'projekte/Mein_Projekt 2', 't'), "
            "('p2', 'a', 'Leer', 'projekte/###', 't'), ('pb', 'b', 'Fremd', 'projekte/fremd', 't')");
    for (const auto& [chat, konto] : {std::pair{"c1", "a"}, {"c2", "a"}, {"c3", "a"}, {"cb", "b"}})
        test::chat_anlegen(db, {.id = chat, .konto = konto});
    db.exec(
        "INSERT INTO agenten(id, konto_id, art, name, eltern_id, projekt_id, chat_id, erstellt_at) VALUES "
        "('g1', 'a', 'manager', 'Chef <1>', NULL, 'p1', 'c1', 't'), "
        "('g2', 'a', 'helfer', 'Hand', 'g1', 'p1', 'c2', 't'), "
        "('g3', 'a', 'manager', 'Anderswo', NULL, 'p2', 'c3', 't'), "
        "('gb', 'b', 'manager', 'Fremd', NULL, 'pb', 'cb', 't')");
    for (const auto& chat : {"c1", "c2", "c3", "cb"})
        test::nachricht_anlegen(db, {.id = std::string("n") + chat, .chat = chat});
}

TEST_F(ProjekteTest, EditLogUndLoeschen) {
    projekt_mit_agenten(db_pfad);
    // 201 changes in the manager's chat and one in the helper's (the two oldest drop out), two with the same
    // time, one in another project's chat and one of the other account.
    std::string werte;
    for (int i = 0; i < 201; ++i)
        werte += fmt::format("('c1', 'nc1', 'd{}.txt', '/v/d{}', {}, '2026-01-01T00:{:02}:{:02}.000Z'),", i,
                             i, i == 200 ? "NULL" : "'x'", i / 60, i % 60);
    werte += "('c2', 'nc2', 'helfer.txt', '/v/h', NULL, '2026-01-01T00:03:20.000Z'),"
             "('c3', 'nc3', 'anders.txt', '/v/a', 'x', '2027-01-01T00:00:00.000Z'),"
             "('cb', 'ncb', 'fremd.txt', '/v/f', 'x', '2027-01-01T00:00:00.000Z')";
    sql("INSERT INTO datei_staende(chat_id, nachricht_id, pfad, voll, inhalt, ts) VALUES " + werte);
    starten({{"ZELTA_ART", "lokal"}});

    const json log = los("a", "GET", "/api/v1/projekte/p1/edit-log");
    ASSERT_EQ(log.at("eintraege").size(), 200u);
    // d200 and the helper's change share the newest time: the later record comes first.
    EXPECT_EQ(log["eintraege"][0], json({{"pfad", "helfer.txt"},
                                         {"ts", "2026-01-01T00:03:20.000Z"},
                                         {"agent", "Hand"},
                                         {"agent_id", "g2"},
                                         {"chat", "c2"},
                                         {"neu", true}}));
    EXPECT_EQ(log["eintraege"][1].value("pfad", ""), "d200.txt");
    EXPECT_TRUE(log["eintraege"][1].value("neu", false));
    EXPECT_FALSE(log["eintraege"][2].value("neu", true));
    EXPECT_EQ(log["eintraege"][199].value("pfad", ""), "d2.txt");
    EXPECT_EQ(los("a", "GET", "/api/v1/projekte/pb/edit-log", nullptr, 404).value("fehler", ""),
              "nicht_gefunden");

    EXPECT_EQ(los("b", "DELETE", "/api/v1/projekte/p1", nullptr, 404).value("meldung", ""),
              "Nicht gefunden.");
    EXPECT_EQ(los("a", "DELETE", "/api/v1/projekte/p1"), json({{"ok", true}}));
    los("a", "DELETE", "/api/v1/projekte/p1", nullptr, 404);
    // The agents stay, without a project; the other account's project is untouched.
    EXPECT_EQ(
        wert("SELECT group_concat(id || ':' || COALESCE(projekt_id, '-'), ',') FROM (SELECT * FROM agenten "
             "ORDER BY id)"),
        "g1:-,g2:-,g3:p2,gb:pb");
    EXPECT_EQ(zahl("SELECT count(*) FROM projekte"), 2);
}

TEST_F(ProjekteTest, StandSeiteAlsFassungDesArtefakts) {
    projekt_mit_agenten(db_pfad);
    // The waiting task is parked far ahead, so that the server's planner does not start it while the
    // page is built.
    sql("INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at, ende_at, "
        "wartet_bis) "
        "VALUES ('f1', 'a', 'g1', 'hand', '" +
        std::string(130, 'x') +
        "', 'fertig', '2026-01-01T09:30:00.000Z', "
        "'2026-01-02T10:45:59.000Z', NULL), ('f2', 'a', 'g2', 'hand', 'a & \"b\"', 'wartet', "
        "'2026-01-01T08:00:00.000Z', "
        "NULL, '2099-01-01T00:00:00Z')");
    sql("INSERT INTO datei_staende(chat_id, nachricht_id, pfad, voll, inhalt, ts) VALUES "
        "('c2', 'nc2', 'src/<a>.txt', '/v', NULL, '2026-01-03T11:00:00.000Z')");
    const fs::path artefakte = ordner.pfad() / "artefakte";
    // The server's own temporary folder, so that other programs' files there cannot disturb the
    // check that no snapshot is left behind.
    const fs::path tmp = ordner.pfad() / "tmp";
    fs::create_directories(tmp);
    starten({{"ZELTA_ART", "lokal"}, {"ZELTA_ARTEFAKTE", artefakte.string()}, {"TMPDIR", tmp.string()}});

    const json erste = los("a", "POST", "/api/v1/projekte/p1/stand-seite");
    EXPECT_EQ(erste,
              json({{"name", "stand-meinprojekt2-p1"}, {"fassung", 1}, {"url", "/stand-meinprojekt2-p1/"}}));
    const json zweite = los("a", "POST", "/api/v1/projekte/p1/stand-seite");
    EXPECT_EQ(zweite.value("fassung", 0), 2);
    EXPECT_EQ(zweite.value("url", ""), "/stand-meinprojekt2-p1/");
    EXPECT_EQ(
        wert("SELECT titel || '|' || gruppe || '|' || fassung || '|' || projekt_id || '|' || konto_id FROM "
             "artefakte"),
        "Stand Mein <Projekt>|stand|2|p1|a");
    EXPECT_EQ(
        wert("SELECT group_concat(nr || ':' || notiz || ':' || herkunft || ':' || projekt_id, ',') FROM "
             "artefakt_fassungen"),
        "1:Stand-Seite:stand:p1,2:Stand-Seite:stand:p1");

    const std::string seite = test::datei_lesen(artefakte / "stand-meinprojekt2-p1" / "2" / "index.html");
    for (const std::string& teil : std::vector<std::string>{
             "<title>Stand Mein &lt;Projekt&gt;</title>",
             "<h1>Stand: Mein &lt;Projekt&gt;</h1>",
             "<tr><td>Chef &lt;1&gt;</td><td>manager</td>",
             "<tr><td>Hand</td><td>helfer</td>",
             "<tr><td>2026-01-02T10:45</td><td>Chef &lt;1&gt;</td><td>" + std::string(120, 'x') +
                 "</td><td>fertig</td></tr>",
             "<td>a &amp; &quot;b&quot;</td><td>wartet</td>",
             "<tr><td>2026-01-03T11:00</td><td>Hand</td><td>src/&lt;a&gt;.txt</td></tr>",
         })
        EXPECT_NE(seite.find(teil), std::string::npos) << teil << "\n" << seite;
    EXPECT_EQ(seite.find(std::string(121, 'x')), std::string::npos);

    // A project without tasks and changes shows the dash row in those two tables; its folder has no
    // usable short name.
    const json leer = los("a", "POST", "/api/v1/projekte/p2/stand-seite");
    EXPECT_EQ(leer.value("name", ""), "stand-projekt-p2");
    const std::string leere_seite = test::datei_lesen(artefakte / "stand-projekt-p2" / "1" / "index.html");
    size_t striche = 0;
    for (size_t i = leere_seite.find("<tr><td colspan=4>–</td></tr>"); i != std::string::npos;
         i = leere_seite.find("<tr><td colspan=4>–</td></tr>", i + 1))
        ++striche;
    EXPECT_EQ(striche, 2u); // the agent table has its manager
    EXPECT_EQ(los("a", "POST", "/api/v1/projekte/pb/stand-seite", nullptr, 404).value("fehler", ""),
              "nicht_gefunden");
    // No snapshot is left in the temporary folder.
    for (const auto& e : fs::directory_iterator(tmp))
        EXPECT_EQ(e.path().filename().string().rfind("zelta-stand-", 0), std::string::npos);
}

TEST_F(ProjekteTest, PruefungDerVoraussetzungenMitStubClaude) {
    // A stub "claude" on the search path prints its arguments behind a version word.
    const fs::path stubs = ordner.pfad() / "stubs";
    fs::create_directories(stubs);
    test::datei_schreiben(stubs / "claude", "#!/bin/sh\necho \"stub 1.0 $*\"\necho zweite Zeile\n");
    fs::permissions(stubs / "claude", fs::perms::owner_all);
    const fs::path mit_arg = stubs / "mit-arg";
    test::datei_schreiben(mit_arg, "#!/bin/sh\necho \"arg $*\"\n");
    fs::permissions(mit_arg, fs::perms::owner_all);
    starten({{"ZELTA_ART", "lokal"}, {"PATH", stubs.string() + ":" + pfad_umgebung()}});

    struct Fall {
        std::optional<std::string> einstellung;
        std::optional<std::string> claude; // the expected version line
    };
    const std::vector<Fall> faelle = {
        {std::nullopt, "stub 1.0 --version"},
        {"claude", "stub 1.0 --version"},           // plain text is no command
        {R"(["claude", 1])", "stub 1.0 --version"}, // nor is a list with a number
        {"[]", std::nullopt},
        {fmt::format(R"( ["{}", "--x"] )", mit_arg.string()), "arg --x --version"},
    };
    for (const auto& f : faelle) {
        sql("DELETE FROM einstellungen WHERE schluessel='modell.befehl.claude'");
        if (f.einstellung)
            sql(fmt::format(
                "INSERT INTO einstellungen(schluessel, wert) VALUES ('modell.befehl.claude', '{}')",
                *f.einstellung));
        const json p = los("a", "GET", "/api/v1/laufzeit/pruefung");
        ASSERT_EQ(p.at("teile").size(), 3u) << p.dump();
        EXPECT_EQ(p["teile"][0],
                  json({{"da", true}, {"fassung", nullptr}, {"pflicht", true}, {"teil", "arbeitsordner"}}));
        EXPECT_EQ(p["teile"][1].value("fassung", "").rfind("git version ", 0), 0u) << p.dump();
        EXPECT_EQ(p["teile"][2], json({{"da", f.claude.has_value()},
                                       {"fassung", f.claude ? json(*f.claude) : json(nullptr)},
                                       {"pflicht", false},
                                       {"teil", "claude"}}))
            << f.einstellung.value_or("-");
        EXPECT_EQ(p.value("fehlt", -1), 0);
        EXPECT_FALSE(fs::exists(arbeit / "a" / ".zelta-probe"));
    }

    // A folder in the probe's place stays untouched; without git both required parts are missing.
    fs::create_directories(arbeit / "a" / ".zelta-probe" / "innen");
    starten({{"ZELTA_ART", "lokal"}, {"PATH", (ordner.pfad() / "leer").string()}});
    const json ohne = los("a", "GET", "/api/v1/laufzeit/pruefung");
    EXPECT_FALSE(ohne["teile"][0].value("da", true));
    EXPECT_EQ(ohne["teile"][1],
              json({{"da", false}, {"fassung", nullptr}, {"pflicht", true}, {"teil", "git"}}));
    EXPECT_EQ(ohne.value("fehlt", -1), 2);
    EXPECT_TRUE(fs::exists(arbeit / "a" / ".zelta-probe" / "innen"));
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/laufzeit/pruefung", {}).status, 401);
}

// The remote address of a project on the cloud kind: resolved once by the resolver handed in, every
// answer outside the own network, git pinned to exactly those addresses and kept from redirects.
TEST(FernZiel, EinmalAufgeloestGeprueftUndFestgehalten) {
    using Ziel = std::variant<std::vector<std::string>, std::string>;
    const std::string nur_https = "Auf diesem Server sind nur https-Adressen erlaubt.";
    const std::string eigenes_netz = "Diese Git-Adresse führt ins eigene Netz des Servers.";
    const std::string ungueltig = "Diese Git-Adresse ist ungültig.";
    const std::map<std::string, std::vector<std::string>> dns = {
        {"oeffentlich.example", {"198.51.100.7"}},
        {"zwei.example", {"198.51.100.7", "2001:db8:1::7"}},
        {"gemischt.example", {"198.51.100.7", "127.0.0.1"}},
        {"intern.example", {"10.0.0.5"}},
        {"nat64.example", {"64:ff9b::7f00:1"}},
    };
    int anfragen = 0;
    const laufzeit::Aufloeser aufloesen = [&](const std::string& host) {
        ++anfragen;
        auto it = dns.find(host);
        return it == dns.end() ? std::vector<std::string>{} : it->second;
    };
    const auto pin = [](const std::string& wert) {
        return Ziel(std::in_place_index<0>, std::vector<std::string>{"-c", "http.followRedirects=false", "-c",
                                                                     "http.curloptResolve=" + wert});
    };
    struct Fall {
        std::string adresse;
        bool cloud;
        Ziel ziel;
    };
    const std::vector<Fall> faelle = {
        {"https://oeffentlich.example/a.git", true, pin("oeffentlich.example:443:198.51.100.7")},
        {"https://u@oeffentlich.example:8443/a.git", true, pin("oeffentlich.example:8443:198.51.100.7")},
        {"https://zwei.example/a.git", true, pin("zwei.example:443:198.51.100.7,[2001:db8:1::7]")},
        {"https://gemischt.example/a.git", true, Ziel(std::in_place_index<1>, eigenes_netz)},
        {"https://intern.example/a.git", true, Ziel(std::in_place_index<1>, eigenes_netz)},
        {"https://nat64.example/a.git", true, Ziel(std::in_place_index<1>, eigenes_netz)},
        {"https://unbekannt.example/a.git", true, Ziel(std::in_place_index<1>, ungueltig)},
        {"https://localhost/a.git", true, Ziel(std::in_place_index<1>, eigenes_netz)},
        {"https://[::127.0.0.1]/a.git", true, Ziel(std::in_place_index<1>, eigenes_netz)},
        {"https://[64:ff9b::7f00:1]:9418/a.git", true, Ziel(std::in_place_index<1>, eigenes_netz)},
        {"https://[2002:7f00:1::]/a.git", true, Ziel(std::in_place_index<1>, eigenes_netz)},
        {"https://198.51.100.9/a.git", true,
         Ziel(std::in_place_index<0>, std::vector<std::string>{"-c", "http.followRedirects=false"})},
        {"https://oeffentlich.example:0/a.git", true, Ziel(std::in_place_index<1>, ungueltig)},
        {"https://localhost./a.git", true, Ziel(std::in_place_index<1>, eigenes_netz)},
        // Forms where another URL reader would find another host than this check.
        {"https://127.0.0.1#@oeffentlich.example/a.git", true, Ziel(std::in_place_index<1>, ungueltig)},
        {"https://127.0.0.1?@oeffentlich.example/a.git", true, Ziel(std::in_place_index<1>, ungueltig)},
        {"https://127.0.0.1\\@oeffentlich.example/a.git", true, Ziel(std::in_place_index<1>, ungueltig)},
        {"https://a@127.0.0.1@oeffentlich.example/a.git", true, Ziel(std::in_place_index<1>, ungueltig)},
        {"https://%31%32%37.0.0.1/a.git", true, Ziel(std::in_place_index<1>, ungueltig)},
        {"https://[::1%25lo]/a.git", true, Ziel(std::in_place_index<1>, ungueltig)},
        {"https://oeffentlich.example:443x/a.git", true, Ziel(std::in_place_index<1>, ungueltig)},
        {"git://oeffentlich.example/a.git", true, Ziel(std::in_place_index<1>, nur_https)},
        {"ssh://git@oeffentlich.example/a.git", true, Ziel(std::in_place_index<1>, nur_https)},
        {"git@oeffentlich.example:a.git", true, Ziel(std::in_place_index<1>, nur_https)},
        {"git://127.0.0.1:9418/a.git", false, Ziel(std::in_place_index<0>)},
        {"/etc", false, Ziel(std::in_place_index<1>, ungueltig)},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(laufzeit::fern_festlegen(f.adresse, f.cloud, aufloesen), f.ziel) << f.adresse;

    // A name that answers a public address first and loopback next: one look, and git holds the first.
    int runde = 0;
    const laufzeit::Aufloeser wechselnd = [&](const std::string&) {
        return ++runde == 1 ? std::vector<std::string>{"198.51.100.7"}
                            : std::vector<std::string>{"127.0.0.1"};
    };
    EXPECT_EQ(laufzeit::fern_festlegen("https://wechsel.example/a.git", true, wechselnd),
              pin("wechsel.example:443:198.51.100.7"));
    EXPECT_EQ(runde, 1);
}

// The pin is what git connects to: a name no resolver knows reaches the loopback server it names.
TEST(FernZiel, GitVerbindetNurMitDerFestgehaltenenAdresse) {
    test::FakeAnbieter fern;
    fern.antworten({{404, {}, {"nein"}}});
    test::TempOrdner t;
    const std::string host = "nirgends.invalid";
    const std::string url = fmt::format("http://{}:{}/a.git", host, fern.port());
    const auto ohne = laufzeit::git_ausfuehren(t.pfad(), {"ls-remote", url});
    EXPECT_FALSE(ohne.ok);
    EXPECT_TRUE(fern.anfragen().empty()) << "without the pin the name does not resolve";
    const auto mit = laufzeit::git_ausfuehren(
        t.pfad(), {"-c", fmt::format("http.curloptResolve={}:{}:127.0.0.1", host, fern.port()), "-c",
                   "http.followRedirects=false", "ls-remote", url});
    EXPECT_FALSE(mit.ok);
    ASSERT_FALSE(fern.anfragen().empty());
    EXPECT_EQ(fern.anfragen()[0].kopf["host"], fmt::format("{}:{}", host, fern.port()));
}

TEST(GitLaeufer, AusgabeFehlerUndVersion) {
    test::TempOrdner t;
    const auto weg = laufzeit::git_ausfuehren(t.pfad() / "fehlt", {"status"});
    EXPECT_FALSE(weg.ok);
    EXPECT_EQ(weg.text.rfind("Git fehlt? ", 0), 0u) << weg.text;
    // Outside a repository git fails with its own text on standard error.
    const auto kein_repo = laufzeit::git_ausfuehren(t.pfad(), {"status", "--porcelain"});
    EXPECT_FALSE(kein_repo.ok);
    EXPECT_NE(kein_repo.text.find("not a git repository"), std::string::npos) << kein_repo.text;

    const std::vector<std::pair<std::string, std::optional<std::string>>> programme = {
        {"printf 'tool 1.2.3\\r\\nzweite Zeile\\n'", "tool 1.2.3"},
        {"printf '  x 2  '", "x 2"},
        {"true", ""},
        {"echo 1.0; exit 1", std::nullopt},
        {"echo nur-fehler >&2", ""},
    };
    for (size_t i = 0; i < programme.size(); ++i) {
        const fs::path skript = t.pfad() / ("p" + std::to_string(i));
        test::datei_schreiben(skript, "#!/bin/sh\n" + programme[i].first + "\n");
        fs::permissions(skript, fs::perms::owner_all);
        EXPECT_EQ(laufzeit::programm_version({skript.string()}), programme[i].second) << programme[i].first;
    }
    EXPECT_EQ(laufzeit::programm_version({}), std::nullopt);
    EXPECT_EQ(laufzeit::programm_version({(t.pfad() / "nicht-da").string()}), std::nullopt);
    EXPECT_EQ(laufzeit::programm_version({"git"}).value_or("").rfind("git version ", 0), 0u);
}

} // namespace
