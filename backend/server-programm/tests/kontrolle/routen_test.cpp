// The control routes through their router, in process on a real database: the rules API, the hooks
// API with the test run (a real command in the built-in shell), the chat rewind and the project
// discard with its undo on real files.
#include "ereignisse/ereignisse.hpp"
#include "kontrolle/kontrolle.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <filesystem>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class Kontrolle : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    std::optional<ereignisse::ServerZustand> zustand;
    std::optional<http::Router> router;
    fs::path wurzel;
    std::string token;

    void SetUp() override {
        wurzel = ordner / "arbeit";
        anlegen("lokal");
    }

    void anlegen(const std::string& art) {
        ereignisse::ServerKonfig konfig;
        konfig.art = art;
        zustand.reset();
        zustand = ereignisse::zustand_anlegen(ordner / fmt::format("zelta-{}.db", art), konfig);
        test::konto_anlegen(*zustand, {.id = "k"});
        test::konto_anlegen(*zustand, {.id = "j"});
        token = test::sitzung_anlegen(*zustand, {.konto = "k"});
        router.emplace(kontrolle::router({.arbeitswurzel = [w = wurzel](const ereignisse::ServerZustand&,
                                                                        const std::string&) { return w; }},
                                         kontrolle::HookStart{std::chrono::seconds(2)}));
    }

    http::Antwort rufen(const std::string& methode, const std::string& ziel, const std::string& koerper = "",
                        const std::string& typ = "application/json") {
        return test::aufrufen(*router, *zustand, methode, ziel,
                              {.token = token, .koerper = koerper, .typ = typ});
    }
    http::Antwort rufen(const std::string& methode, const std::string& ziel, const json& koerper) {
        return rufen(methode, ziel, koerper.dump());
    }
    static json lesen(const http::Antwort& a) { return json::parse(a.koerper); }
    static std::string fehler(const http::Antwort& a) {
        const json j = json::parse(a.koerper);
        return fmt::format("{} {} {}", a.status, j["fehler"].get<std::string>(),
                           j["meldung"].get<std::string>());
    }

    void exec(const std::string& sql) { zustand->db()->exec(sql); }
    int64_t zahl(const std::string& sql) {
        auto db = zustand->db();
        return db->execAndGet(sql).getInt64();
    }
};

// --- rules ---

TEST_F(Kontrolle, RegelnAnlegenPruefenUndAblehnen) {
    const json regel = {{"art", "verbieten"}, {"muster", "Bash(rm *)"}};
    auto a = rufen("POST", "/api/v1/rechte", regel);
    ASSERT_EQ(a.status, 201) << a.koerper;
    const std::string id = lesen(a)["id"];
    EXPECT_TRUE(RE2::FullMatch(id, "[0-9a-f]{16}")) << id;
    a = rufen("POST", "/api/v1/rechte", regel);
    ASSERT_EQ(a.status, 201);
    EXPECT_EQ(lesen(a)["id"], id);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM rechte_regeln"), 1);
    EXPECT_EQ(
        zahl("SELECT COUNT(*) FROM protokoll WHERE aktion='regel_neu' AND wer='k' AND ziel='Bash(rm *)' "
             "AND konto_id IS NULL"),
        2);

    exec("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('p', 'k', 'P', 'p', 't')");
    test::chat_anlegen(*zustand, {.id = "cj", .konto = "j"});
    struct Fall {
        json koerper;
        std::string erwartet;
    };
    const Fall faelle[] = {
        {{{"art", "verbieten"}, {"muster", "Foo(x)"}}, "400 muster_ungueltig Werkzeug „foo“ gibt es nicht."},
        {{{"art", "Verbieten"}, {"muster", "shell"}},
         "400 art_ungueltig Art: erlauben, fragen oder verbieten."},
        // The kind is tested before the pattern, the pattern before the scope.
        {{{"art", "nie"}, {"muster", "Foo"}}, "400 art_ungueltig Art: erlauben, fragen oder verbieten."},
        {{{"bereich", "Chat"}, {"art", "fragen"}, {"muster", "Foo"}},
         "400 muster_ungueltig Werkzeug „foo“ gibt es nicht."},
        {{{"bereich", "Chat"}, {"art", "fragen"}, {"muster", "shell"}},
         "400 bereich_ungueltig Bereich: konto, projekt oder chat."},
        {{{"bereich", "chat"}, {"art", "fragen"}, {"muster", "shell"}},
         "400 ziel_fehlt Bitte ein Projekt wählen."},
        {{{"bereich", "chat"}, {"ziel", ""}, {"art", "fragen"}, {"muster", "shell"}},
         "400 ziel_fehlt Bitte ein Projekt wählen."},
        {{{"bereich", "chat"}, {"ziel", "cj"}, {"art", "fragen"}, {"muster", "shell"}},
         "404 nicht_gefunden Nicht gefunden."},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(fehler(rufen("POST", "/api/v1/rechte", f.koerper)), f.erwartet) << f.koerper.dump();
    a = rufen("POST", "/api/v1/rechte", regel.dump(), "text/plain");
    EXPECT_EQ(a.status, 415);
    EXPECT_EQ(a.koerper, "Expected request with `Content-Type: application/json`");
    EXPECT_EQ(rufen("POST", "/api/v1/rechte", json{{"art", "fragen"}}).status, 422);
    // Nothing was written on any refusal.
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM rechte_regeln"), 1);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM protokoll"), 2);

    // A konto rule drops its target; a project rule shows its project's name until it goes.
    ASSERT_EQ(rufen("POST", "/api/v1/rechte",
                    json{{"bereich", "konto"}, {"ziel", "x"}, {"art", "erlauben"}, {"muster", "shell(ls)"}})
                  .status,
              201);
    exec("UPDATE rechte_regeln SET erstellt_at='2020-01-01T00:00:00.000Z' WHERE art='erlauben'");
    ASSERT_EQ(rufen("POST", "/api/v1/rechte",
                    json{{"bereich", "projekt"}, {"ziel", "p"}, {"art", "fragen"}, {"muster", "lesen(.env)"}})
                  .status,
              201);
    json liste = lesen(rufen("GET", "/api/v1/rechte"));
    ASSERT_EQ(liste["regeln"].size(), 3u);
    EXPECT_EQ(liste["regeln"][0]["art"], "verbieten");
    EXPECT_EQ(liste["regeln"][1]["ziel_name"], "P");
    EXPECT_EQ(liste["regeln"][2]["ziel"], nullptr);
    EXPECT_EQ(liste["regeln"][2]["ziel_name"], nullptr);
    EXPECT_EQ(liste["projekte"], json::parse(R"([{"id":"p","name":"P"}])"));
    exec("DELETE FROM projekte WHERE id='p'");
    EXPECT_EQ(lesen(rufen("GET", "/api/v1/rechte"))["regeln"][1]["ziel_name"], nullptr);

    // Deleting: once, then 404; another account's rule is not found.
    exec("INSERT INTO rechte_regeln(id, konto_id, bereich, art, muster, erstellt_at) VALUES "
         "('fremd', 'j', 'konto', 'fragen', 'shell', 't')");
    EXPECT_EQ(fehler(rufen("DELETE", "/api/v1/rechte/fremd")), "404 nicht_gefunden Nicht gefunden.");
    EXPECT_EQ(rufen("DELETE", "/api/v1/rechte/" + id).status, 200);
    EXPECT_EQ(rufen("DELETE", "/api/v1/rechte/" + id).status, 404);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM rechte_regeln WHERE id='fremd'"), 1);
}

// --- hooks ---

TEST_F(Kontrolle, HookAnlegenSchaltenTestenUndProtokoll) {
    auto a = rufen("POST", "/api/v1/hooks",
                   json{{"ereignis", "lauf_fertig"}, {"befehl", "  cat  "}, {"an", false}});
    ASSERT_EQ(a.status, 201) << a.koerper;
    json hook = lesen(a);
    EXPECT_EQ(hook["befehl"], "cat");
    EXPECT_EQ(hook["muster"], "");
    EXPECT_EQ(hook["an"], true);
    EXPECT_EQ(hook["laeufe"], 0);
    const std::string id = hook["id"];
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM protokoll WHERE aktion='hook_neu' AND ziel='lauf_fertig'"), 1);

    a = rufen("PATCH", "/api/v1/hooks/" + id, json{{"an", false}});
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(lesen(a)["an"], false);
    EXPECT_EQ(lesen(rufen("PATCH", "/api/v1/hooks/" + id, json::object()))["an"], false);

    // The test runs a switched-off hook too, with the event's sample on standard input.
    a = rufen("POST", "/api/v1/hooks/" + id + "/testen");
    ASSERT_EQ(a.status, 200) << a.koerper;
    json test = lesen(a);
    EXPECT_EQ(test["ausgabe"],
              R"({"ereignis":"lauf_fertig","test":true,"text":"Antwort","zustand":"fertig"})");
    EXPECT_EQ(test["blockiert"], nullptr);
    EXPECT_EQ(test["exit_code"], 0);
    EXPECT_EQ(test["fehler"], "");
    EXPECT_TRUE(fs::is_directory(wurzel)); // made for the command
    json log = lesen(rufen("GET", "/api/v1/hooks/" + id + "/protokoll"))["eintraege"];
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["test"], true);
    EXPECT_EQ(log[0]["eingabe"], test["ausgabe"]);
    EXPECT_EQ(lesen(rufen("GET", "/api/v1/hooks"))["hooks"][0]["laeufe"], 1);

    // A stop gives its reason; the time limit has no exit code and says so.
    auto stopp = lesen(rufen("POST", "/api/v1/hooks",
                             json{{"ereignis", "vor_werkzeug"},
                                  {"muster", " shell(rm *) "},
                                  {"befehl", "echo '  nein' >&2; exit 2"}}));
    EXPECT_EQ(stopp["muster"], "shell(rm *)");
    test = lesen(rufen("POST", "/api/v1/hooks/" + stopp["id"].get<std::string>() + "/testen"));
    EXPECT_EQ(test["blockiert"], "nein");
    EXPECT_EQ(test["exit_code"], 2);
    EXPECT_EQ(test["eingabe"], json::parse(R"({"eingabe":{"befehl":"rm test.txt"},"ereignis":"vor_werkzeug",
                                             "test":true,"werkzeug":"shell"})"));
    auto schlaf =
        lesen(rufen("POST", "/api/v1/hooks", json{{"ereignis", "sitzung_start"}, {"befehl", "sleep 5"}}));
    test = lesen(rufen("POST", "/api/v1/hooks/" + schlaf["id"].get<std::string>() + "/testen"));
    EXPECT_EQ(test["exit_code"], nullptr);
    EXPECT_EQ(test["fehler"], "\nZeitgrenze 2 s überschritten, Befehl beendet.");

    struct Fall {
        json koerper;
        std::string erwartet;
    };
    const Fall faelle[] = {
        {{{"ereignis", " lauf_fertig"}, {"befehl", "x"}},
         "400 ereignis_ungueltig Dieses Ereignis gibt es nicht."},
        {{{"ereignis", "LAUF_FERTIG"}, {"befehl", "x"}},
         "400 ereignis_ungueltig Dieses Ereignis gibt es nicht."},
        {{{"ereignis", "lauf_fertig"}, {"befehl", " \n "}}, "400  Bitte einen Befehl eingeben."},
        {{{"ereignis", "lauf_fertig"}, {"befehl", std::string(2001, 'x') + std::string(2000, 'y')}},
         "400  Der Befehl ist zu lang (höchstens 4000 Zeichen)."},
        {{{"ereignis", "lauf_fertig"}, {"befehl", "x"}, {"muster", "shell(git *"}},
         "400 muster_ungueltig Klammer schließt nicht: Form werkzeug(muster)."},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(fehler(rufen("POST", "/api/v1/hooks", f.koerper)), f.erwartet) << f.koerper.dump();
    // 4000 bytes pass, blanks around them are dropped.
    a = rufen("POST", "/api/v1/hooks",
              json{{"ereignis", "lauf_fertig"}, {"befehl", "  " + std::string(4000, 'e') + " "}});
    ASSERT_EQ(a.status, 201);
    EXPECT_EQ(lesen(a)["befehl"].get<std::string>().size(), 4000u);
    EXPECT_EQ(rufen("POST", "/api/v1/hooks", json{{"ereignis", "lauf_fertig"}}).status, 422);

    // Delete: the log goes with the hook; then 404 for both.
    EXPECT_EQ(rufen("DELETE", "/api/v1/hooks/" + id).status, 200);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM hook_protokoll WHERE hook_id='" + id + "'"), 0);
    EXPECT_EQ(rufen("DELETE", "/api/v1/hooks/" + id).status, 404);
    EXPECT_EQ(rufen("GET", "/api/v1/hooks/" + id + "/protokoll").status, 404);
    EXPECT_EQ(rufen("PATCH", "/api/v1/hooks/" + id, json{{"an", true}}).status, 404);
}

TEST_F(Kontrolle, HooksInDerCloudNurFuerStaff) {
    anlegen("cloud");
    exec("INSERT INTO hooks(id, konto_id, ereignis, befehl, erstellt_at) VALUES ('h', 'k', 'lauf_fertig', "
         "'echo x', 't')");
    json liste = lesen(rufen("GET", "/api/v1/hooks"));
    EXPECT_EQ(liste["darf_anlegen"], false);
    EXPECT_EQ(liste["ereignisse"], json::parse(R"(["vor_werkzeug","nach_werkzeug","nachricht_gesendet",
                                                 "sitzung_start","lauf_fertig","freigabe_noetig"])"));
    const std::string nur = "403 hooks_nur_staff Auf dem Server dürfen nur Staff-Konten Hooks anlegen.";
    EXPECT_EQ(fehler(rufen("POST", "/api/v1/hooks", json{{"ereignis", "lauf_fertig"}, {"befehl", "echo"}})),
              nur);
    EXPECT_EQ(fehler(rufen("PATCH", "/api/v1/hooks/h", json{{"an", false}})), nur);
    EXPECT_EQ(fehler(rufen("PATCH", "/api/v1/hooks/h", json::object())), nur);
    EXPECT_EQ(fehler(rufen("POST", "/api/v1/hooks/h/testen")), nur);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM hook_protokoll"), 0);
    EXPECT_EQ(rufen("GET", "/api/v1/hooks/h/protokoll").status, 200);
    EXPECT_EQ(rufen("DELETE", "/api/v1/hooks/h").status, 200);

    exec("UPDATE konten SET rolle='staff' WHERE id='k'");
    EXPECT_EQ(lesen(rufen("GET", "/api/v1/hooks"))["darf_anlegen"], true);
    EXPECT_EQ(rufen("POST", "/api/v1/hooks", json{{"ereignis", "lauf_fertig"}, {"befehl", "echo"}}).status,
              201);
}

// --- rewind, discard, undo on rows written here ---

class Rueck : public Kontrolle {
  protected:
    int ts_zaehler = 0;

    void SetUp() override {
        Kontrolle::SetUp();
        fs::create_directories(wurzel);
        exec(
            "INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('p', 'k', 'P', 'p', 't')");
        test::chat_anlegen(*zustand, {.id = "c", .konto = "k"});
        test::chat_anlegen(*zustand, {.id = "d", .konto = "k"});
        exec("INSERT INTO agenten(id, konto_id, art, name, chat_id, projekt_id, erstellt_at) VALUES "
             "('a1', 'k', 'manager', 'A', 'c', 'p', 't'), ('a2', 'k', 'helfer', 'B', 'd', 'p', 't')");
    }

    static std::string zeit(int sekunde) { return fmt::format("2026-03-01T10:00:{:02}.000Z", sekunde); }

    void nachricht(const std::string& id, const std::string& chat, const std::string& rolle, int sekunde) {
        test::nachricht_anlegen(*zustand, {.id = id, .chat = chat, .rolle = rolle, .ts = zeit(sekunde)});
    }
    // The state of a file before an answer's change; none: the file did not exist.
    void stand(const std::string& chat, const std::string& antwort, const std::string& pfad,
               const std::optional<std::string>& inhalt, int sekunde) {
        SQLite::Statement s(*zustand->db(),
                            "INSERT INTO datei_staende(chat_id, nachricht_id, pfad, voll, inhalt, "
                            "ts) VALUES (?1,?2,?3,?4,?5,?6)");
        s.bind(1, chat);
        s.bind(2, antwort);
        s.bind(3, pfad);
        s.bind(4, (wurzel / pfad).string());
        if (inhalt)
            s.bind(5, inhalt->data(), static_cast<int>(inhalt->size()));
        else
            s.bind(5);
        s.bind(6, zeit(sekunde));
        s.exec();
    }
    std::optional<std::string> datei(const std::string& pfad) {
        if (!fs::exists(wurzel / pfad))
            return std::nullopt;
        return test::datei_lesen(wurzel / pfad);
    }
};

TEST_F(Rueck, ZurueckspulenVorschauUndGrenzen) {
    nachricht("n1", "c", "nutzer", 1);
    nachricht("k1", "c", "ki", 2);
    nachricht("n2", "c", "nutzer", 3);
    nachricht("k2", "c", "ki", 4);
    nachricht("k3", "c", "ki", 5);
    stand("c", "k1", "vorher.txt", "alt", 2); // before the chosen message: stays as it is
    stand("c", "k2", "a.txt", "erst", 4);
    stand("c", "k3", "a.txt", "zweit", 5);
    stand("c", "k2", "neu/b.txt", std::nullopt, 4);
    test::datei_schreiben(wurzel / "vorher.txt", "jetzt");
    test::datei_schreiben(wurzel / "a.txt", "dritt");
    test::datei_schreiben(wurzel / "neu/b.txt", "angelegt");

    json v = lesen(rufen("GET", "/api/v1/chats/c/zurueck/n2"));
    EXPECT_EQ(v, json::parse(R"({"dateien":[
        {"danach":"erst","gleich":false,"jetzt":"dritt","pfad":"a.txt"},
        {"danach":null,"gleich":false,"jetzt":"angelegt","pfad":"neu/b.txt"}],"nachrichten":3})"));
    EXPECT_EQ(fehler(rufen("GET", "/api/v1/chats/c/zurueck/k2")), "404 nicht_gefunden Nicht gefunden.");

    struct Fall {
        json koerper;
        std::string erwartet;
    };
    const Fall faelle[] = {
        {{{"nachricht_id", "n2"}, {"art", "Beides"}}, "400 art_ungueltig Art: beides, chat oder dateien."},
        {{{"nachricht_id", "k2"}, {"art", "beides"}}, "404 nicht_gefunden Nicht gefunden."},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(fehler(rufen("POST", "/api/v1/chats/c/zurueck", f.koerper)), f.erwartet);

    // While an answer runs, the rewind waits; the preview still answers.
    {
        auto v = zustand->laeufe->vormerken("c");
        ASSERT_TRUE(v);
        EXPECT_EQ(
            fehler(rufen("POST", "/api/v1/chats/c/zurueck", json{{"nachricht_id", "n2"}, {"art", "beides"}})),
            "409 chat_laeuft In diesem Chat läuft gerade eine Antwort.");
        EXPECT_EQ(rufen("GET", "/api/v1/chats/c/zurueck/n2").status, 200);
    }

    auto a = rufen("POST", "/api/v1/chats/c/zurueck", json{{"nachricht_id", "n2"}, {"art", "dateien"}});
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(lesen(a), json::parse(R"({"dateien":["a.txt","neu/b.txt"],"nachrichten_weg":0,"ok":true})"));
    EXPECT_EQ(datei("a.txt"), "erst");
    EXPECT_EQ(datei("neu/b.txt"), std::nullopt);
    EXPECT_EQ(datei("vorher.txt"), "jetzt");
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM nachrichten WHERE chat_id='c'"), 5);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM datei_staende"), 1);
    // Again: nothing left to restore.
    EXPECT_EQ(lesen(rufen("POST", "/api/v1/chats/c/zurueck",
                          json{{"nachricht_id", "n2"}, {"art", "dateien"}}))["dateien"],
              json::array());

    a = rufen("POST", "/api/v1/chats/c/zurueck", json{{"nachricht_id", "n2"}, {"art", "chat"}});
    EXPECT_EQ(lesen(a), json::parse(R"({"dateien":[],"nachrichten_weg":3,"ok":true})"));
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM nachrichten WHERE chat_id='c'"), 2);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM protokoll WHERE aktion='zurueckspulen' AND wer='k'"), 3);
}

TEST_F(Rueck, OrdnerDerZumLinkWurdeWirdNichtBeschrieben) {
    nachricht("n1", "c", "nutzer", 1);
    nachricht("k1", "c", "ki", 2);
    stand("c", "k1", "sub/b.txt", "alt", 2);
    const fs::path draussen = ordner / "draussen";
    test::datei_schreiben(draussen / "b.txt", "fremd");
    fs::create_symlink(draussen, wurzel / "sub");
    auto a = rufen("POST", "/api/v1/chats/c/zurueck", json{{"nachricht_id", "n1"}, {"art", "beides"}});
    EXPECT_EQ(fehler(a),
              "500 datei_fehler sub/b.txt: Der Ordner sub ist jetzt ein Link; dort wird nichts geschrieben.");
    EXPECT_EQ(test::datei_lesen(draussen / "b.txt"), "fremd");
    // Nothing went from the database, so the rewind can be repeated once the link is gone.
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM nachrichten"), 2);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM datei_staende"), 1);
    fs::remove(wurzel / "sub");
    ASSERT_EQ(
        rufen("POST", "/api/v1/chats/c/zurueck", json{{"nachricht_id", "n1"}, {"art", "beides"}}).status,
        200);
    EXPECT_EQ(datei("sub/b.txt"), "alt");
    // A path that left the work root is not written either.
    nachricht("n2", "c", "nutzer", 3);
    nachricht("k2", "c", "ki", 4);
    exec(fmt::format(
        "INSERT INTO datei_staende(chat_id, nachricht_id, pfad, voll, inhalt, ts) VALUES ('c', 'k2', "
        "'x', '{}', 'x', 't')",
        (draussen / "b.txt").string()));
    EXPECT_EQ(
        fehler(rufen("POST", "/api/v1/chats/c/zurueck", json{{"nachricht_id", "n2"}, {"art", "dateien"}})),
        "500 datei_fehler x: liegt nicht mehr im Arbeitsordner.");
    EXPECT_EQ(test::datei_lesen(draussen / "b.txt"), "fremd");
}

TEST_F(Rueck, VerwerfenUndRueckgaengig) {
    nachricht("n1", "c", "nutzer", 1);
    nachricht("k1", "c", "ki", 2);
    nachricht("m1", "d", "nutzer", 1);
    nachricht("l1", "d", "ki", 3);
    stand("c", "k1", "alt.txt", "vorher", 2);      // before `seit`
    stand("c", "k1", "neu.txt", std::nullopt, 20); // created by an agent since then
    stand("c", "k1", "beide.txt", "eins", 21);
    stand("d", "l1", "beide.txt", "zwei", 22); // the other chat's later state is not used
    test::datei_schreiben(wurzel / "alt.txt", "geaendert");
    test::datei_schreiben(wurzel / "neu.txt", "vom agenten");
    test::datei_schreiben(wurzel / "beide.txt", "drei");

    // Plain words, a date alone, nothing: refused before the project is looked at.
    for (const std::string seit : {"gestern", "2026-03-01", ""})
        EXPECT_EQ(fehler(rufen("POST", "/api/v1/projekte/fremd/verwerfen", json{{"seit", seit}})),
                  "400 seit_ungueltig Zeitpunkt fehlt.");
    EXPECT_EQ(fehler(rufen("POST", "/api/v1/projekte/fremd/verwerfen", json{{"seit", zeit(0)}})),
              "404 nicht_gefunden Nicht gefunden.");
    {
        auto v = zustand->laeufe->vormerken("d");
        EXPECT_EQ(fehler(rufen("POST", "/api/v1/projekte/p/verwerfen", json{{"seit", zeit(10)}})),
                  "409 chat_laeuft Ein Agent dieses Projekts arbeitet gerade – erst stoppen oder warten.");
        EXPECT_EQ(rufen("POST", "/api/v1/projekte/p/rueckgaengig").status, 409);
    }
    // 11:00:10+01:00 is 10:00:10Z; with "t" and no fraction.
    auto a = rufen("POST", "/api/v1/projekte/p/verwerfen", json{{"seit", "2026-03-01t11:00:10+01:00"}});
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(lesen(a), json::parse(R"({"dateien":["neu.txt","beide.txt"],"ok":true})"));
    EXPECT_EQ(datei("neu.txt"), std::nullopt);
    EXPECT_EQ(datei("beide.txt"), "eins");
    EXPECT_EQ(datei("alt.txt"), "geaendert");
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM datei_staende"), 1);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM protokoll WHERE aktion='verwerfen' AND ziel='p'"), 1);

    a = rufen("POST", "/api/v1/projekte/p/rueckgaengig");
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(lesen(a), json::parse(R"({"dateien":["neu.txt","beide.txt"],"ok":true})"));
    EXPECT_EQ(datei("neu.txt"), "vom agenten");
    EXPECT_EQ(datei("beide.txt"), "drei");
    EXPECT_EQ(fehler(rufen("POST", "/api/v1/projekte/p/rueckgaengig")),
              "404 nichts_zurueck Nichts zum Rückgängigmachen.");

    // A discard that finds nothing leaves an empty generation: nothing to undo.
    EXPECT_EQ(lesen(rufen("POST", "/api/v1/projekte/p/verwerfen", json{{"seit", zeit(10)}}))["dateien"],
              json::array());
    EXPECT_EQ(rufen("POST", "/api/v1/projekte/p/rueckgaengig").status, 404);
}

} // namespace
