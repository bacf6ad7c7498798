// The move of app chats: counts, pages and the page import on one database, and the whole pull
// between a cloud server and a local server on loopback.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "lib/lib.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"
#include "zugang/zugang.hpp"

namespace {

using nlohmann::json;

class UmzugDb : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    SQLite::Database db = db::oeffnen(ordner / "zelta.db");

    void SetUp() override {
        test::konto_anlegen(db, {.id = "a"});
        test::konto_anlegen(db, {.id = "b"});
        test::chat_anlegen(db, {.id = "app", .konto = "a"});
        test::chat_anlegen(db, {.id = "pc", .konto = "a"});
        test::chat_anlegen(db, {.id = "web", .konto = "a"});
        test::chat_anlegen(db, {.id = "fremd", .konto = "b"});
        db.exec("UPDATE chats SET herkunft='app' WHERE id IN ('app','fremd')");
        test::nachricht_anlegen(db, {.id = "n1", .chat = "app"});
        test::nachricht_anlegen(db, {.id = "n2", .chat = "pc", .ort = "pc"});
        test::nachricht_anlegen(db, {.id = "n3", .chat = "web", .ort = "server"});
        test::nachricht_anlegen(db, {.id = "n4", .chat = "fremd"});
    }
};

TEST_F(UmzugDb, ZaehlungNimmtNurDieAppChatsDesKontos) {
    json z = umzug::zaehlung_bilden(db, "a");
    ASSERT_EQ(z.size(), umzug::tabellen().size());
    EXPECT_EQ(z["chats"], (json{{"anzahl", 2}, {"sha", lib::sha256_hex("app\npc")}}));
    EXPECT_EQ(z["nachrichten"], (json{{"anzahl", 2}, {"sha", lib::sha256_hex("n1\nn2")}}));
    // Empty tables count 0 with the checksum of the empty text.
    EXPECT_EQ(z["gedaechtnis"], (json{{"anzahl", 0}, {"sha", lib::sha256_hex("")}}));
    // Keys sorted by bytes before hashing.
    for (const char* id : {"b", "a", "c"})
        db.exec(std::string("INSERT INTO gedaechtnis (id, konto_id, text, erstellt_at) VALUES ('") + id +
                "', 'a', 'x', 't')");
    EXPECT_EQ(umzug::zaehlung_bilden(db, "a")["gedaechtnis"]["sha"], lib::sha256_hex("a\nb\nc"));
    EXPECT_EQ(umzug::gesamt_zaehlen(umzug::zaehlung_bilden(db, "a")), 2 + 2 + 3);
    EXPECT_EQ(umzug::gesamt_zaehlen(json{{"chats", {{"anzahl", 2}}}, {"nachrichten", {{"anzahl", "7"}}}}), 2);
}

TEST_F(UmzugDb, SeitenMitWeiterUndWertkodierung) {
    db.exec("BEGIN");
    for (int i = 0; i < 400; ++i)
        db.exec("INSERT INTO gedaechtnis (id, konto_id, text, erstellt_at) VALUES ('g" +
                std::to_string(1000 + i) + "', 'a', 'x', 't')");
    db.exec("COMMIT");
    json voll = umzug::seite_lesen(db, "a", "gedaechtnis", 0, 400);
    EXPECT_EQ(voll["anzahl"], 400);
    ASSERT_TRUE(voll["weiter"].is_number_integer());
    EXPECT_EQ(voll["sha"], lib::sha256_hex(voll["zeilen"].get<std::string>()));
    json leer = umzug::seite_lesen(db, "a", "gedaechtnis", voll["weiter"].get<int64_t>(), 400);
    EXPECT_EQ(leer, (json{{"tabelle", "gedaechtnis"},
                          {"zeilen", "[]"},
                          {"sha", lib::sha256_hex("[]")},
                          {"anzahl", 0},
                          {"weiter", nullptr}}));

    // A blob, an infinite real, text that is not UTF-8; members in byte order, no blanks.
    db.exec("DELETE FROM gedaechtnis");
    db.exec(
        "INSERT INTO gedaechtnis (id, konto_id, text, quelle, erstellt_at, thema, nicht_erwaehnen) VALUES "
        "('g', 'a', X'01AB', 'q', 't', CAST(X'41FF42' AS TEXT), 9e999)");
    json seite = umzug::seite_lesen(db, "a", "gedaechtnis", 0, 400);
    EXPECT_EQ(
        seite["zeilen"],
        "[{\"chat_id\":null,\"erstellt_at\":\"t\",\"id\":\"g\",\"konto_id\":\"a\",\"nicht_erwaehnen\":null,"
        "\"projekt_id\":null,\"quelle\":\"q\",\"text\":{\"$blob\":\"01ab\"},\"thema\":\"A\xEF\xBF\xBD"
        "B\"}]");
    EXPECT_EQ(seite["weiter"], nullptr);

    try {
        umzug::seite_lesen(db, "a", "Chats", 0, 400);
        ADD_FAILURE() << "Chats ist keine Tabelle der Liste";
    } catch (const lib::Fehler& f) {
        EXPECT_EQ(f.status, 400);
        EXPECT_STREQ(f.kennung, "tabelle_unbekannt");
        EXPECT_EQ(f.meldung, "Unbekannte Tabelle.");
    }
    // Another account's app chat never shows, a plain web chat neither.
    EXPECT_EQ(umzug::seite_lesen(db, "b", "chats", 0, 400)["anzahl"], 1);
    EXPECT_EQ(umzug::seite_lesen(db, "a", "chats", 0, 400)["anzahl"], 2);
}

TEST_F(UmzugDb, AbschliessenNurBeiGleicherZaehlung) {
    EXPECT_THROW(umzug::abschliessen(db, "a", nullptr), lib::Fehler);
    json z = umzug::zaehlung_bilden(db, "a");
    json anders = z;
    anders["chats"]["anzahl"] = 3;
    try {
        umzug::abschliessen(db, "a", anders);
        ADD_FAILURE();
    } catch (const lib::Fehler& f) {
        EXPECT_EQ(f.status, 409);
        EXPECT_EQ(f.meldung, "Zählung oder Prüfsumme stimmt nicht überein.");
    }
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM chats WHERE umgezogen_at IS NOT NULL").getInt(), 0);
    EXPECT_EQ(umzug::abschliessen(db, "a", z), 2);
    EXPECT_EQ(
        db.execAndGet("SELECT group_concat(id) FROM (SELECT id FROM chats WHERE umgezogen_at IS NOT NULL "
                      "ORDER BY id)")
            .getString(),
        "app,pc");
    EXPECT_EQ(db.execAndGet("SELECT zahlen||' '||zeilen FROM umzug_stand WHERE konto_id='a'").getString(),
              R"({"agenten":0,"artefakt_daten":0,"artefakte":0,"chat_aufgaben":0,"chats":2,"gedaechtnis":0,)"
              R"("modell_runden":0,"nachrichten":2,"projekte":0,"verdichtungen":0,"werkzeug_aufrufe":0} 4)");
    const std::string erster = db.execAndGet("SELECT umgezogen_at FROM chats WHERE id='app'").getString();
    // A moved chat still counts, so a second completion with the same counts marks nothing new.
    EXPECT_EQ(umzug::abschliessen(db, "a", umzug::zaehlung_bilden(db, "a")), 0);
    EXPECT_EQ(db.execAndGet("SELECT umgezogen_at FROM chats WHERE id='app'").getString(), erster);
}

TEST_F(UmzugDb, SeiteEinspielenEinmalUndUmgeschrieben) {
    SQLite::Database lokal = db::oeffnen(ordner / "lokal.db");
    test::konto_anlegen(lokal, {.id = "L"});
    auto einspielen = [&](const std::string& tabelle, const std::string& zeilen,
                          std::optional<std::string> sha = std::nullopt) {
        return umzug::seite_einspielen(lokal, "L", tabelle, zeilen, sha.value_or(lib::sha256_hex(zeilen)));
    };
    const std::string chats =
        R"([{"id":"c1","konto_id":"cloud-a","titel":"T","anbieter":"claude","modell":"m","erstellt_at":"t",)"
        R"("geaendert_at":"t","umgezogen_at":"2026-01-01","gibt_es_nicht":1}])";
    EXPECT_EQ(std::get<int64_t>(einspielen("chats", chats)), 1);
    EXPECT_EQ(std::get<int64_t>(einspielen("chats", chats)), 1) << "the same page again";
    EXPECT_EQ(
        lokal.execAndGet("SELECT count(*)||konto_id||COALESCE(umgezogen_at,'-') FROM chats").getString(),
        "1L-");

    const std::string runden =
        R"([{"id":77,"nachricht_id":"n","chat_id":"c1","konto_id":"x","runde":1,"quelle":"q","start_at":"t",)"
        R"("ergebnis":"ok","tokens_ein":18446744073709551615,"tokens_aus":-5,"kontext":2.5}])";
    EXPECT_EQ(std::get<int64_t>(einspielen("modell_runden", runden)), 1);
    EXPECT_EQ(
        lokal
            .execAndGet("SELECT id<>77 AND konto_id='L' AND typeof(tokens_ein)='real' AND "
                        "typeof(tokens_aus)='integer' AND tokens_aus=-5 AND typeof(kontext)='real' FROM "
                        "modell_runden")
            .getInt(),
        1);
    EXPECT_EQ(
        lokal.execAndGet("SELECT schluessel FROM umzug_schluessel WHERE tabelle='modell_runden'").getString(),
        "77");

    const std::string gedaechtnis =
        R"([{"id":"g1","konto_id":"x","text":{"$blob":"01ab"},"quelle":{"$blob":"0g"},"erstellt_at":{"$blob":"abc"},)"
        R"("thema":[1,true],"nicht_erwaehnen":true,"chat_id":{"a":1}}])";
    EXPECT_EQ(std::get<int64_t>(einspielen("gedaechtnis", gedaechtnis)), 1);
    EXPECT_EQ(lokal
                  .execAndGet(
                      "SELECT hex(text)||'|'||quelle||'|'||erstellt_at||'|'||thema||'|'||nicht_erwaehnen||'|'"
                      "||chat_id FROM gedaechtnis")
                  .getString(),
              R"(01AB|{"$blob":"0g"}|{"$blob":"abc"}|[1,true]|1|{"a":1})");

    // Refusals write nothing.
    struct Fall {
        std::string tabelle, zeilen;
        std::optional<std::string> sha;
        std::string text;
    };
    for (const Fall& fall : std::vector<Fall>{
             {"chats", "[]", std::string(64, '0'), "Prüfsumme einer Seite stimmt nicht."},
             {"konten", "[]", std::nullopt, "Unbekannte Tabelle."},
             {"chats", "{}", std::nullopt, "Seite nicht lesbar."},
             {"chats", "[1]", std::nullopt, "Seite nicht lesbar."},
         }) {
        auto ergebnis = einspielen(fall.tabelle, fall.zeilen, fall.sha);
        ASSERT_TRUE(std::holds_alternative<std::string>(ergebnis)) << fall.text;
        EXPECT_EQ(std::get<std::string>(ergebnis), fall.text);
    }
    EXPECT_EQ(std::get<int64_t>(einspielen("chats", "[]")), 0);

    // A row the local table refuses rolls the whole page back, its keys included.
    const std::string kaputt =
        R"([{"id":"c2","titel":"T","anbieter":"claude","modell":"m","erstellt_at":"t",)"
        R"("geaendert_at":"t"},{"id":"c3","anbieter":"claude"}])";
    auto fehler = einspielen("chats", kaputt);
    ASSERT_TRUE(std::holds_alternative<std::string>(fehler));
    EXPECT_NE(std::get<std::string>(fehler).find("NOT NULL"), std::string::npos)
        << std::get<std::string>(fehler);
    EXPECT_EQ(lokal.execAndGet("SELECT count(*) FROM chats").getInt(), 1);
    EXPECT_EQ(lokal.execAndGet("SELECT count(*) FROM umzug_schluessel WHERE tabelle='chats'").getInt(), 1);
    EXPECT_EQ(lokal.execAndGet("PRAGMA foreign_keys").getInt(), 1);
}

// --- the whole pull between two servers ------------------------------------------------------

constexpr const char* PASSWORT = "wolken-passwort";

class UmzugServer : public test::ServerTest {
  protected:
    test::TempOrdner lokal_ordner;
    uint16_t lokal_port = 0; // chosen by the system at the first start; a restart keeps it
    std::string lokal_db = lokal_ordner / "lokal.db";
    std::optional<test::Server> lokal;
    std::string cloud_token;

    void SetUp() override {
        SQLite::Database db = db::oeffnen(db_pfad);
        test::konto_anlegen(db, {.id = "w1",
                                 .email = "wolke@beispiel.de",
                                 .passwort_hash = passwort::hash_erzeugen(PASSWORT),
                                 .email_bestaetigt_at = "t"});
        test::konto_anlegen(db, {.id = "w2"});
        cloud_token = test::sitzung_anlegen(db, {.konto = "w1"});
        db.exec(
            "INSERT INTO projekte (id, konto_id, name, ordner, erstellt_at) VALUES ('p1','w1','P','/p','t')");
        test::chat_anlegen(db, {.id = "app1", .konto = "w1", .projekt_id = "p1"});
        test::chat_anlegen(db, {.id = "app2", .konto = "w1"});
        test::chat_anlegen(db, {.id = "web", .konto = "w1"});
        test::chat_anlegen(db, {.id = "fremd", .konto = "w2"});
        db.exec("UPDATE chats SET herkunft='app' WHERE id IN ('app1','fremd')");
        db.exec("BEGIN");
        for (int i = 0; i < 450; ++i)
            test::nachricht_anlegen(db, {.id = "n" + std::to_string(i), .chat = "app1", .text = "Text äöü"});
        db.exec("COMMIT");
        test::nachricht_anlegen(db, {.id = "p", .chat = "app2", .ort = "geraet"});
        test::nachricht_anlegen(db, {.id = "w", .chat = "web"});
        test::nachricht_anlegen(db, {.id = "f", .chat = "fremd"});
        db.exec("INSERT INTO werkzeug_aufrufe (id, nachricht_id, name, args, kurz, zustand, ts) VALUES "
                "('t1','n1','lesen','{}','','fertig','t'), ('t2','w','lesen','{}','','fertig','t')");
        db.exec(
            "INSERT INTO modell_runden (nachricht_id, chat_id, konto_id, runde, quelle, start_at, ergebnis) "
            "VALUES ('n1','app1','w1',1,'chat','t','ok'), ('n2','app1','w1',2,'chat','t','ok')");
        db.exec("INSERT INTO gedaechtnis (id, konto_id, text, erstellt_at) VALUES ('g1','w1','Haus','t'), "
                "('g2','w2','x','t')");
        db.exec("INSERT INTO artefakte (id, name, titel, konto_id, erstellt_at, geaendert_at) VALUES "
                "('a1','seite-1','S','w1','t','t'), ('a2','seite-2','S','w2','t','t')");
        db.exec(
            "INSERT INTO artefakt_daten (artefakt_id, sammlung, doc_id, wert, konto_id, geaendert_at) VALUES "
            "('a1','s','d1','{}','w1','t'), ('a2','s','d2','{}','w2','t')");
    }
    // Adds so many messages that the pull takes many pages.
    void viele_nachrichten(int anzahl) {
        SQLite::Database db = db::oeffnen(db_pfad);
        db.exec("BEGIN");
        for (int i = 0; i < anzahl; ++i)
            test::nachricht_anlegen(
                db, {.id = "v" + std::to_string(i), .chat = "app2", .text = std::string(200, 'x')});
        db.exec("COMMIT");
    }
    std::string anmelden() {
        auto a =
            test::anfrage(lokal_port, "POST", "/api/v1/anmeldung",
                          {.koerper = json{{"email", "wolke@beispiel.de"}, {"passwort", PASSWORT}}.dump()});
        EXPECT_EQ(a.status, 200) << a.koerper;
        return a.status == 200 ? json::parse(a.koerper)["sitzung"].get<std::string>() : std::string();
    }
    json warten_auf_ende(const std::string& token) {
        json s;
        EXPECT_TRUE(test::warten_bis(
            [&] {
                s = stand(token);
                return s["zustand"] != "laedt";
            },
            std::chrono::seconds(60)))
            << s.dump();
        return s;
    }
    void lokal_starten() {
        lokal.emplace(test::server_umgebung(
            lokal_port, lokal_db, lokal_ordner.pfad().string(),
            {{"ZELTA_ART", "lokal"}, {"ZELTA_CLOUD", "http://127.0.0.1:" + std::to_string(port)}}));
        ASSERT_TRUE(lokal->warten_auf("(DB")) << lokal->fehlerausgabe();
        lokal_port = lokal->port();
    }
    json stand(const std::string& token) {
        auto a = test::anfrage(lokal_port, "GET", "/api/v1/umzug/stand", {.token = token});
        EXPECT_EQ(a.status, 200) << a.koerper;
        return json::parse(a.koerper, nullptr, false);
    }
};

TEST_F(UmzugServer, AnmeldungZiehtDieAppChatsUndDieCloudSperrtSie) {
    starten();
    lokal_starten();
    // The cloud side answers nothing of the local side and the other way round.
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/umzug/stand", {.token = cloud_token}).koerper,
              R"({"zustand":"keiner"})");
    EXPECT_EQ(test::anfrage(port, "POST", "/api/v1/umzug/wiederholen", {.token = cloud_token}).koerper,
              R"({"ok":true})");
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/umzug/zaehlung").status, 401);
    auto ohne_tabelle = test::anfrage(port, "GET", "/api/v1/umzug/seite?nach=1", {.token = cloud_token});
    EXPECT_EQ(ohne_tabelle.status, 400);
    EXPECT_EQ(
        test::anfrage(port, "GET", "/api/v1/umzug/seite?tabelle=chats&nach=x", {.token = cloud_token}).status,
        400);

    const std::string token = anmelden();
    const std::string lokal_id = test::sql_wert(lokal_db, "SELECT id FROM konten");
    EXPECT_EQ(test::anfrage(lokal_port, "GET", "/api/v1/umzug/zaehlung", {.token = token}).koerper,
              R"({"fehler":"nicht_gefunden","meldung":"Nicht gefunden."})");

    json s;
    ASSERT_TRUE(test::warten_bis(
        [&] {
            s = stand(token);
            return s["zustand"] != "laedt";
        },
        std::chrono::seconds(30)))
        << s.dump();
    EXPECT_EQ(s, (json{{"zustand", "fertig"}, {"prozent", 100}, {"fehler", nullptr}}));

    auto lokal_wert = [&](const std::string& sql) { return test::sql_wert(lokal_db, sql); };
    EXPECT_EQ(lokal_wert("SELECT group_concat(id) FROM (SELECT id FROM chats WHERE konto_id='" + lokal_id +
                         "' ORDER BY id)"),
              "app1,app2");
    EXPECT_EQ(lokal_wert("SELECT count(*) FROM nachrichten WHERE chat_id='app1' AND text='Text äöü'"), "450");
    EXPECT_EQ(lokal_wert("SELECT count(*) FROM nachrichten"), "451");
    EXPECT_EQ(lokal_wert("SELECT group_concat(id) FROM werkzeug_aufrufe"), "t1");
    EXPECT_EQ(lokal_wert("SELECT count(*)||'|'||min(konto_id) FROM modell_runden"), "2|" + lokal_id);
    EXPECT_EQ(lokal_wert("SELECT id||konto_id FROM projekte"), "p1" + lokal_id);
    EXPECT_EQ(lokal_wert("SELECT group_concat(id) FROM gedaechtnis"), "g1");
    EXPECT_EQ(lokal_wert("SELECT id||konto_id FROM artefakte"), "a1" + lokal_id);
    EXPECT_EQ(lokal_wert("SELECT doc_id||konto_id FROM artefakt_daten"), "d1" + lokal_id);
    EXPECT_EQ(lokal_wert("SELECT count(*) FROM chats WHERE umgezogen_at IS NOT NULL"), "0");
    EXPECT_NE(lokal_wert("SELECT wert FROM einstellungen WHERE schluessel='umzug.fertig." + lokal_id + "'"),
              "<keine Zeile>");
    EXPECT_EQ(lokal_wert("SELECT wert FROM einstellungen WHERE schluessel='umzug.cursor." + lokal_id +
                         ".nachrichten'"),
              wert("SELECT rowid FROM nachrichten WHERE id='n399'"));

    // The cloud marked exactly the app chats and keeps their rows.
    EXPECT_EQ(
        wert(
            "SELECT group_concat(id) FROM (SELECT id FROM chats WHERE umgezogen_at IS NOT NULL ORDER BY id)"),
        "app1,app2");
    EXPECT_EQ(wert("SELECT zeilen FROM umzug_stand WHERE konto_id='w1'"), "460");
    EXPECT_EQ(zahl("SELECT count(*) FROM nachrichten"), 453);

    // A restart of a finished move stays finished and pulls nothing again.
    EXPECT_EQ(test::anfrage(lokal_port, "POST", "/api/v1/umzug/wiederholen", {.token = token}).koerper,
              R"({"ok":true})");
    EXPECT_EQ(stand(token), (json{{"zustand", "fertig"}, {"prozent", 100}, {"fehler", nullptr}}));
}

TEST_F(UmzugServer, EinAbgebrochenerZugGehtNachDemNeustartWeiter) {
    viele_nachrichten(3000);
    starten();
    lokal_starten();
    const std::string token = anmelden();
    // The cloud stops answering while the pull runs; the local server dies in the middle.
    ASSERT_EQ(::kill(server->pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    lokal->signal_und_warten(SIGKILL);
    ASSERT_EQ(::kill(server->pid(), SIGCONT), 0);
    ASSERT_EQ(wert("SELECT count(*) FROM umzug_stand WHERE fertig_at IS NOT NULL"), "0")
        << "the pull must not have finished before the stop";
    const int64_t vorher = std::stoll(test::sql_wert(lokal_db, "SELECT count(*) FROM nachrichten"));
    EXPECT_LT(vorher, 3451);

    lokal_starten();
    EXPECT_EQ(warten_auf_ende(token), (json{{"zustand", "fertig"}, {"prozent", 100}, {"fehler", nullptr}}));
    EXPECT_EQ(test::sql_wert(lokal_db, "SELECT count(*) FROM nachrichten"), "3451");
    EXPECT_EQ(test::sql_wert(lokal_db, "SELECT count(DISTINCT id) FROM nachrichten"), "3451");
    EXPECT_EQ(test::sql_wert(lokal_db, "SELECT count(*) FROM umzug_schluessel"),
              wert("SELECT zeilen FROM umzug_stand"));
}

TEST_F(UmzugServer, OhneCloudSitzungEinFehlerUndWiederholenVersuchtEsNeu) {
    starten();
    {
        SQLite::Database db = db::oeffnen(lokal_db);
        test::konto_anlegen(db, {.id = "L"});
    }
    const std::string token = [&] {
        SQLite::Database db = db::oeffnen(lokal_db);
        return test::sitzung_anlegen(db, {.konto = "L"});
    }();
    lokal_starten();
    json s;
    ASSERT_TRUE(test::warten_bis([&] {
        s = stand(token);
        return s["zustand"] != "laedt";
    })) << s.dump();
    EXPECT_EQ(s,
              (json{{"zustand", "fehler"}, {"prozent", 0}, {"fehler", "Nicht bei der Cloud angemeldet."}}));

    // With a cloud token that the cloud does not know, the count request fails with its status.
    {
        SQLite::Database db = db::oeffnen(lokal_db);
        auto schluessel = test::datei_lesen(lokal_db + ".schluessel");
        geheim::Schluessel k{};
        std::copy_n(schluessel.begin(), k.size(), k.begin());
        db::einstellung_setzen(db, "cloud.sitzung.L", geheim::versiegeln(k, "unbekannt"));
    }
    EXPECT_EQ(test::anfrage(lokal_port, "POST", "/api/v1/umzug/wiederholen", {.token = token}).koerper,
              R"({"ok":true})");
    ASSERT_TRUE(test::warten_bis([&] {
        s = stand(token);
        return s["zustand"] != "laedt";
    })) << s.dump();
    EXPECT_EQ(s["fehler"], "Cloud antwortet mit 401.");
}

} // namespace
