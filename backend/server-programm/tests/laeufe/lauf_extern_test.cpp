// Outside runs against the real server: order, status, stop, end report, messages, the command
// line and the continuation after a hard restart, with the fake provider on loopback.
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "fake_anbieter.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class LaufExternTest : public test::ServerTest {
  protected:
    test::FakeAnbieter fake;
    std::string token, fremd_token;

    void SetUp() override {
        {
            SQLite::Database db = db::oeffnen(db_pfad);
            test::konto_anlegen(db, {.id = "a", .anzeigename = "A"});
            test::konto_anlegen(db, {.id = "b", .anzeigename = "B"});
            test::chat_anlegen(db, {.titel = "", .anbieter = "lokal", .modell = "qwen-test"});
            token = test::programm_token_anlegen(
                db, {.konto = "a", .id = "t1", .name = "t", .bereich = "/v1/zelta/"});
            fremd_token = test::programm_token_anlegen(
                db, {.konto = "b", .id = "t2", .name = "u", .bereich = "/v1/zelta/"});
            db::einstellung_setzen(db, "modell.basis.lokal", fake.basis() + "/v1/");
        }
        // Every wait of outside runs at five thousandths: limit wait 4.5 s, report pauses 10/20 ms.
        grund_umgebung = {{"ZELTA_ART", "lokal"},
                          {"ZELTA_CLOUD", "aus"},
                          {"ZELTA_ARBEIT", ordner / "arbeit"},
                          {"ZELTA_LAUF_ZEITMASS", "5"}};
        starten();
    }
    void TearDown() override { server.reset(); }

    test::HttpAntwort aufruf(const std::string& methode, const std::string& ziel,
                             const json& koerper = nullptr, const std::string& mit = "") {
        test::Aufruf a{.token = mit.empty() ? token : mit};
        if (!koerper.is_null())
            a.koerper = koerper.dump();
        return test::anfrage(port, methode, ziel, a);
    }
    static json lesen(const test::HttpAntwort& a) { return json::parse(a.koerper, nullptr, false); }

    json starten_lauf(const std::string& auftrag) {
        auto a = aufruf("POST", "/v1/zelta/lauf",
                        {{"auftrag", auftrag}, {"anbieter", "lokal"}, {"modell", "qwen-test"}});
        EXPECT_EQ(a.status, 201) << a.koerper;
        return lesen(a);
    }
    json stand(const std::string& id) { return lesen(aufruf("GET", "/v1/zelta/lauf/" + id)); }
    bool warten_auf_zustand(const std::string& id, const std::string& zustand,
                            std::chrono::milliseconds frist = 20s) {
        return test::warten_bis([&] { return stand(id).value("zustand", "") == zustand; }, frist);
    }
};

TEST_F(LaufExternTest, AuftragLaeuftBisFertigUndBleibtImKonto) {
    fake.antworten({test::text_strom("Hallo zurück", 5, 3)});
    auto a = aufruf("POST", "/v1/zelta/lauf",
                    {{"auftrag", "  Sag hallo  "}, {"anbieter", "lokal"}, {"modell", "qwen-test"}});
    ASSERT_EQ(a.status, 201) << a.koerper;
    const json start = lesen(a);
    std::set<std::string> schluessel;
    for (auto& [k, v] : start.items())
        schluessel.insert(k);
    EXPECT_EQ(schluessel, (std::set<std::string>{"anbieter", "id", "modell", "modus", "nachricht", "ort",
                                                 "ort_grund", "titel", "zustand"}));
    EXPECT_EQ(start["modus"], "bypass");
    EXPECT_EQ(start["titel"], "Sag hallo");
    const std::string id = start["id"];
    EXPECT_EQ(json::parse(wert("SELECT lauf FROM chats WHERE id='" + id + "'")),
              (json{{"extern", true}, {"quelle", "programm:t1"}}));
    EXPECT_EQ(wert("SELECT text FROM nachrichten WHERE chat_id='" + id + "' AND rolle='nutzer'"),
              "Sag hallo");

    ASSERT_TRUE(warten_auf_zustand(id, "fertig")) << stand(id).dump();
    const json ende = stand(id);
    EXPECT_EQ(ende.size(), 25u) << ende.dump();
    EXPECT_EQ(ende["antwort"], "Hallo zurück");
    EXPECT_EQ(ende["beendet"], true);
    EXPECT_EQ(ende["extern"], true);

    // Another account, and the account's own chat that is no outside run, read as absent to a token.
    for (const auto& [ziel, mit] : std::vector<std::pair<std::string, std::string>>{
             {"/v1/zelta/lauf/" + id, fremd_token}, {"/v1/zelta/lauf/c", token}}) {
        auto g = aufruf("GET", ziel, nullptr, mit);
        EXPECT_EQ(g.status, 404) << ziel << " " << g.koerper;
        EXPECT_EQ(lesen(g)["fehler"], "nicht_gefunden");
    }
    EXPECT_EQ(aufruf("POST", "/v1/zelta/lauf/c/stopp").status, 404);
    EXPECT_EQ(aufruf("POST", "/v1/zelta/lauf/c/nachricht", {{"text", "x"}}).status, 404);
    // The end report of the finished answer is kept once, and audited.
    ASSERT_TRUE(test::warten_bis(
        [&] { return zahl("SELECT COUNT(*) FROM lauf_meldungen WHERE lauf_id='" + id + "'") == 1; }));
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM protokoll WHERE aktion='lauf_extern_ende' AND ziel='" + id + "'"),
              1);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM protokoll WHERE aktion='lauf_extern_start' AND ziel='" + id + "'"),
              1);
}

TEST_F(LaufExternTest, AbgelehnteAuftraegeHinterlassenKeinenChat) {
    fake.antworten({test::text_strom("nie", 1, 1)});
    struct Fall {
        json koerper;
        int status;
        std::string fehler, meldung;
    };
    const std::vector<Fall> faelle = {
        {{{"auftrag", "   "}}, 400, "text_leer", "Auftrag leer oder zu lang."},
        {{{"auftrag", std::string(200001, 'x')}}, 400, "text_leer", "Auftrag leer oder zu lang."},
        {{{"auftrag", "a"}, {"modus", "Bypass"}},
         400,
         "modus_ungueltig",
         "Modus: aus, fragen, automatisch, plan oder bypass."},
        {{{"auftrag", "a"}, {"ort", std::string(61, 'y')}}, 400, "ort_ungueltig", "Ort: auto, pc oder node."},
        {{{"auftrag", "a"}, {"ort", "Buero-PC"}}, 409, "kein_geraet", "Buero-PC ist nicht verbunden."},
        {{{"auftrag", "a"}, {"anbieter", "lokal"}, {"modell", "qwen-test"}, {"projekt", "gibtsnicht"}},
         404,
         "nicht_gefunden",
         "Nicht gefunden."},
        {{{"titel", "ohne Auftrag"}}, 422, "", ""},
        {{{"auftrag", 5}}, 422, "", ""},
    };
    for (const auto& f : faelle) {
        auto a = aufruf("POST", "/v1/zelta/lauf", f.koerper);
        EXPECT_EQ(a.status, f.status) << f.koerper.dump() << " " << a.koerper;
        if (!f.fehler.empty()) {
            EXPECT_EQ(lesen(a)["fehler"], f.fehler) << a.koerper;
            EXPECT_EQ(lesen(a)["meldung"], f.meldung) << a.koerper;
        }
    }
    // An order body beyond 1 MiB is not read at all.
    EXPECT_EQ(aufruf("POST", "/v1/zelta/lauf", {{"auftrag", std::string(1024 * 1024 + 1, 'z')}}).status, 413);
    // The emergency stop refuses the send: the chat the order made is gone again.
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('laufzeit.not_aus', '1')");
    auto a =
        aufruf("POST", "/v1/zelta/lauf", {{"auftrag", "a"}, {"anbieter", "lokal"}, {"modell", "qwen-test"}});
    EXPECT_EQ(a.status, 423) << a.koerper;
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM chats WHERE lauf IS NOT NULL"), 0);
    EXPECT_TRUE(fake.anfragen().empty());
}

TEST_F(LaufExternTest, StoppHaeltLaufAnUndMeldungGehtMaskiertRaus) {
    test::FakeAnbieter empfaenger; // the capture server of lauf.melde_url, answering 500
    test::Skript kaputt;
    kaputt.status = 500;
    kaputt.stuecke = {"nein"};
    empfaenger.antworten({kaputt});
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('lauf.melde_url', '" + empfaenger.basis() +
        "/melden')");
    test::Skript haengt = test::text_strom("IBAN DE89 3704 0044 0532 0130 00 bitte", 1, 1);
    haengt.halten = true;
    fake.antworten({haengt});

    const std::string id = starten_lauf("Warte lange")["id"];
    ASSERT_TRUE(test::warten_bis([&] { return fake.offen() == 1; }));
    auto s = aufruf("POST", "/v1/zelta/lauf/" + id + "/stopp");
    ASSERT_EQ(s.status, 200) << s.koerper;
    EXPECT_EQ(lesen(s), (json{{"id", id}, {"lief", true}, {"ok", true}}));
    const json gestoppt = stand(id);
    EXPECT_EQ(gestoppt["zustand"], "gestoppt") << gestoppt.dump();
    EXPECT_EQ(gestoppt["fehler"], "Gestoppt von t (lauf-stoppen)");
    EXPECT_EQ(lesen(aufruf("POST", "/v1/zelta/lauf/" + id + "/stopp"))["lief"], false);

    // Three attempts at the receiver, one stored report, one audited failure.
    ASSERT_TRUE(test::warten_bis([&] { return empfaenger.anfragen().size() == 3; }));
    ASSERT_TRUE(test::warten_bis(
        [&] { return zahl("SELECT COUNT(*) FROM protokoll WHERE aktion='lauf_melde_fehler'") == 1; }));
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM lauf_meldungen"), 1);
    EXPECT_EQ(wert("SELECT ziel FROM protokoll WHERE aktion='lauf_melde_fehler'"),
              "url: Antwort 500 Internal Server Error");
    const json koerper = json::parse(empfaenger.anfragen()[0].koerper);
    EXPECT_EQ(koerper["ereignis"], "lauf_fertig");
    EXPECT_EQ(koerper["zustand"], "gestoppt");
    EXPECT_EQ(empfaenger.anfragen()[0].kopf["content-type"], "application/json");
    fake.freigeben();
}

TEST_F(LaufExternTest, AntwortImBerichtWirdMaskiertUndHttpNurAnDiesenRechner) {
    test::FakeAnbieter empfaenger;
    test::Skript gut;
    gut.status = 204;
    empfaenger.antworten({gut});
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('lauf.melde_url', '" + empfaenger.basis() +
        "/melden')");
    fake.antworten({test::text_strom("Überweise an DE89 3704 0044 0532 0130 00.", 1, 1)});
    const std::string id = starten_lauf("Sag die IBAN")["id"];
    ASSERT_TRUE(test::warten_bis([&] { return empfaenger.anfragen().size() == 1; }))
        << server->fehlerausgabe();
    const json koerper = json::parse(empfaenger.anfragen()[0].koerper);
    EXPECT_EQ(koerper["id"], id);
    EXPECT_EQ(koerper["antwort"].get<std::string>().find("DE89"), std::string::npos) << koerper.dump();
    EXPECT_NE(koerper["antwort"].get<std::string>().find("[IBAN]"), std::string::npos) << koerper.dump();
    EXPECT_EQ(stand(id)["antwort"], "Überweise an DE89 3704 0044 0532 0130 00.");

    // Plain http to another machine is refused without a request.
    sql("UPDATE einstellungen SET wert='http://192.0.2.1/melden' WHERE schluessel='lauf.melde_url'");
    const std::string zweiter = starten_lauf("Noch einmal")["id"];
    ASSERT_TRUE(test::warten_bis(
        [&] { return zahl("SELECT COUNT(*) FROM protokoll WHERE aktion='lauf_melde_fehler'") == 1; }));
    EXPECT_NE(
        wert("SELECT ziel FROM protokoll WHERE aktion='lauf_melde_fehler'").find("nur an diesen Rechner"),
        std::string::npos);
    EXPECT_EQ(empfaenger.anfragen().size(), 1u);
}

TEST_F(LaufExternTest, NachrichtWaehrendDesLaufsGehtInDieNaechsteAnfrage) {
    test::Skript erst = test::text_strom("Ich arbeite", 1, 1);
    erst.halten = true;
    fake.antworten({erst, test::text_strom("Verstanden", 1, 1)});
    const std::string id = starten_lauf("Arbeite")["id"];
    ASSERT_TRUE(test::warten_bis([&] { return fake.offen() == 1; }));
    auto n = aufruf("POST", "/v1/zelta/lauf/" + id + "/nachricht", {{"text", "  Bitte auch Tests  "}});
    ASSERT_EQ(n.status, 202) << n.koerper;
    const json antwort = lesen(n);
    EXPECT_EQ(antwort["zustellung"], "sofort");
    EXPECT_EQ(antwort["text"], "Bitte auch Tests");
    EXPECT_EQ(antwort["aufgabe"], nullptr);
    fake.freigeben();
    ASSERT_TRUE(warten_auf_zustand(id, "fertig")) << stand(id).dump();
    const auto anfragen = fake.anfragen();
    ASSERT_GE(anfragen.size(), 2u);
    EXPECT_NE(anfragen.back().koerper.find("Bitte auch Tests"), std::string::npos);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM lauf_nachschub"), 0);

    auto spaet = aufruf("POST", "/v1/zelta/lauf/" + id + "/nachricht", {{"text", "noch was"}});
    EXPECT_EQ(spaet.status, 409);
    EXPECT_EQ(lesen(spaet)["fehler"], "lauf_fertig");
    EXPECT_EQ(lesen(spaet)["meldung"], "Lauf ist fertig – starte eine Fortsetzung");
    EXPECT_EQ(aufruf("POST", "/v1/zelta/lauf/" + id + "/nachricht", {{"text", " \n "}}).status, 400);
}

TEST_F(LaufExternTest, Befehlszeile) {
    fake.antworten({test::text_strom("Hallo vom Lauf", 1, 1)});
    const std::string datei = ordner / "token";
    test::datei_schreiben(datei, "\n  " + token + "  \n");
    const std::string server_url = "http://127.0.0.1:" + std::to_string(port) + "/";
    const test::Umgebung umgebung = {{"HOME", ordner.pfad().string()}};
    auto r = test::befehl({"lauf-starten", "--auftrag", "Sag hallo", "--anbieter", "lokal", "--modell",
                           "qwen-test", "--token-datei", datei, "--server", server_url, "--warten", "120"},
                          umgebung);
    ASSERT_EQ(r.code, 0) << r.aus << r.fehler;
    std::vector<std::string> zeilen;
    for (size_t a = 0, e; a < r.aus.size(); a = e + 1) {
        e = r.aus.find('\n', a);
        if (e == std::string::npos)
            e = r.aus.size();
        zeilen.push_back(r.aus.substr(a, e - a));
    }
    ASSERT_EQ(zeilen.size(), 3u) << r.aus;
    EXPECT_TRUE(zeilen[0].starts_with("Lauf ")) << zeilen[0];
    EXPECT_NE(zeilen[0].find("gestartet · Ort "), std::string::npos) << zeilen[0];
    EXPECT_NE(zeilen[1].find(" · Sag hallo · fertig · Ort "), std::string::npos) << zeilen[1];
    EXPECT_EQ(zeilen[2], "Hallo vom Lauf");
    const std::string id = zeilen[0].substr(5, 20);

    auto leer = test::befehl(
        {"lauf-starten", "--auftrag", "   ", "--token-datei", datei, "--server", server_url}, umgebung);
    EXPECT_EQ(leer.code, 1);
    EXPECT_EQ(leer.fehler, "Lauf nicht gestartet (400): Auftrag leer oder zu lang.\n");

    auto spaet = test::befehl(
        {"lauf-nachricht", id, "--text", "noch was", "--token-datei", datei, "--server", server_url},
        umgebung);
    EXPECT_EQ(spaet.code, 1);
    EXPECT_EQ(spaet.fehler, "Lauf " + id + ": Lauf ist fertig – starte eine Fortsetzung (409).\n");

    auto stopp = test::befehl({"lauf-stoppen", id, "--token-datei", datei, "--server", server_url}, umgebung);
    EXPECT_EQ(stopp.code, 0) << stopp.fehler;
    EXPECT_EQ(stopp.aus, "Lauf " + id + ": lief nicht mehr (nichts zu stoppen)\n");

    // A token on the command line works but warns; none at all is refused.
    auto warnung = test::befehl({"lauf-stoppen", id, "--token", token, "--server", server_url}, umgebung);
    EXPECT_EQ(warnung.code, 0);
    EXPECT_NE(warnung.fehler.find("--token-datei"), std::string::npos);
    auto ohne = test::befehl({"lauf-stoppen", id, "--server", server_url}, umgebung);
    EXPECT_EQ(ohne.code, 1);
    EXPECT_TRUE(ohne.fehler.starts_with("Programm-Token fehlt")) << ohne.fehler;
    // Over plain http the token goes only to this machine.
    auto fern = test::befehl(
        {"lauf-stoppen", id, "--token-datei", datei, "--server", "http://192.0.2.1:3040"}, umgebung);
    EXPECT_EQ(fern.code, 1);
    EXPECT_NE(fern.fehler.find("nur an diesen Rechner"), std::string::npos) << fern.fehler;

    auto status =
        test::befehl({"lauf-status", id}, {{"ZELTA_DB", db_pfad}, {"HOME", ordner.pfad().string()}});
    EXPECT_EQ(status.code, 0) << status.fehler;
    EXPECT_EQ(status.aus.substr(status.aus.find('\n') + 1), "Hallo vom Lauf\n");
}

TEST_F(LaufExternTest, NachNeustartWartenderLaufNimmtNachrichtMit) {
    const std::string jetzt = wert("SELECT strftime('%Y-%m-%dT%H:%M:%fZ','now')");
    sql("INSERT INTO chats(id, konto_id, titel, anbieter, modell, erstellt_at, geaendert_at, modus, lauf) "
        "VALUES "
        "('w1', 'a', 'W', 'lokal', 'qwen-test', '" +
        jetzt + "', '" + jetzt + "', 'bypass', '{\"extern\":true,\"quelle\":\"programm:t1\"}')");
    sql("INSERT INTO nachrichten(id, chat_id, rolle, text, zustand, ts) VALUES ('u1', 'w1', 'nutzer', 'Tu "
        "was', "
        "'fertig', '" +
        jetzt + "')");
    sql("INSERT INTO nachrichten(id, chat_id, rolle, text, zustand, fehler, ts) VALUES ('k1', 'w1', 'ki', "
        "'', "
        "'fehler', 'Limit (alle Abos voll) – wartet, läuft danach weiter', '" +
        jetzt + "')");
    fake.antworten({test::text_strom("weiter gemacht", 1, 1)});
    starten();
    ASSERT_TRUE(server->warten_auf("Nach Neustart: 1 Laeufe von aussen warten weiter auf ein Abo-Limit"))
        << server->ausgabe();
    auto n = aufruf("POST", "/v1/zelta/lauf/w1/nachricht", {{"text", "Denk an die Doku"}});
    ASSERT_EQ(n.status, 202) << n.koerper;
    EXPECT_EQ(lesen(n)["zustellung"], "wartet");
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM lauf_nachschub WHERE chat_id='w1' AND aufgabe_id IS NULL"), 1);
    EXPECT_EQ(json::parse(wert("SELECT lauf FROM chats WHERE id='w1'"))["limit_bis"].is_string(), true);

    // After the wait the run goes on and its next answer takes the queued text.
    ASSERT_TRUE(warten_auf_zustand("w1", "fertig", 30s)) << stand("w1").dump() << server->fehlerausgabe();
    EXPECT_EQ(wert("SELECT fehler FROM nachrichten WHERE id='k1'"), "Limit (alle Abos voll) – fortgesetzt");
    EXPECT_EQ(json::parse(wert("SELECT lauf FROM chats WHERE id='w1'"))["limit_fortsetzungen"], 1);
    ASSERT_FALSE(fake.anfragen().empty());
    EXPECT_NE(fake.anfragen().back().koerper.find("Denk an die Doku"), std::string::npos);
    EXPECT_NE(fake.anfragen().back().koerper.find("[Fortsetzung]"), std::string::npos);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM lauf_nachschub WHERE zugestellt_at IS NOT NULL"), 1);
}

TEST_F(LaufExternTest, HarterAbbruchWirdFortgesetztAberNichtEinViertesMal) {
    test::Skript haengt = test::text_strom("nie fertig", 1, 1);
    haengt.halten = true;
    fake.antworten({haengt});
    const std::string id = starten_lauf("Lange Arbeit")["id"];
    ASSERT_TRUE(test::warten_bis([&] { return fake.offen() == 1; }));

    starten(); // the old server ends with SIGKILL
    ASSERT_TRUE(server->warten_auf("Fortgesetzt nach Neustart: 1 Laeufe von aussen (" + id + ")"))
        << server->ausgabe();
    EXPECT_EQ(json::parse(wert("SELECT lauf FROM chats WHERE id='" + id + "'"))["fortsetzungen"], 1);
    EXPECT_EQ(
        zahl("SELECT COUNT(*) FROM protokoll WHERE aktion='lauf_extern_fortgesetzt' AND ziel='" + id + "'"),
        1);
    ASSERT_TRUE(test::warten_bis([&] { return fake.offen() == 2; })) << fake.offen();
    EXPECT_NE(fake.anfragen().back().koerper.find("Server neu gestartet"), std::string::npos);

    // A run continued three times already stays cut off, with the reason in its answer.
    sql("UPDATE chats SET lauf=json_set(lauf, '$.fortsetzungen', 3) WHERE id='" + id + "'");
    starten();
    ASSERT_TRUE(test::warten_bis([&] {
        return wert("SELECT fehler FROM nachrichten WHERE chat_id='" + id +
                    "' AND rolle='ki' ORDER BY rowid DESC LIMIT 1")
                   .find("nicht fortgesetzt: schon 3 Mal fortgesetzt") != std::string::npos;
    })) << server->ausgabe();
    EXPECT_TRUE(test::warten_bis([&] {
        return zahl("SELECT COUNT(*) FROM protokoll WHERE aktion='lauf_extern_nicht_fortgesetzt' AND "
                    "ip='zu_oft'") == 1;
    }));
    EXPECT_EQ(server->ausgabe().find("Fortgesetzt nach Neustart"), std::string::npos);
    fake.freigeben();
}

} // namespace
