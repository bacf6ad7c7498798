// What becomes of a task whose answer failed or hit a limit, on a real database file: repair waits by
// attempt and setting, the final failure told to the parent, the limit and pool waits with their
// times, the restart text with the interrupted run's tool calls, and the guard against managers
// starting each other in circles, the folding of manager messages, and the user's reply to a task
// that waits for them.
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

class WiederholenTest : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    std::string pfad = ordner / "zelta.db";
    ereignisse::ServerZustand zustand = ereignisse::zustand_starten(pfad, ereignisse::ServerKonfig{});
    laufzeit::Dienste dienste;

    void SetUp() override {
        auto db = zustand.db();
        test::konto_anlegen(db.verbindung(), {.id = "a"});
        for (const auto& chat : {"c1", "c2"})
            test::chat_anlegen(db.verbindung(), {.id = chat});
        db.verbindung().exec(
            "INSERT INTO agenten(id, konto_id, art, name, eltern_id, chat_id, erstellt_at) VALUES "
            "('chef', 'a', 'manager', 'Chef', NULL, 'c1', 't'), ('hand', 'a', 'helfer', 'Hand', 'chef', "
            "'c2', 't')");
        test::nachricht_anlegen(db.verbindung(), {.id = "n1", .chat = "c2", .rolle = "ki"});
    }

    void sql(const std::string& text) { zustand.db().verbindung().exec(text); }
    std::string wert(const std::string& abfrage) { return test::sql_wert(pfad, abfrage); }

    // A failed task of the helper bound to answer n1.
    void fehlgeschlagen(int versuche) {
        sql("DELETE FROM aufgaben");
        sql(fmt::format(
            "INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, nachricht_id, zustand, fehler, "
            "ende_at, erstellt_at, versuche) VALUES ('f1', 'a', 'hand', 'hand', 'Baue X', 'n1', 'fehler', "
            "'kaputt', 't', 't', {})",
            versuche));
    }

    void einstellung(const std::optional<std::string>& wert) {
        sql("DELETE FROM einstellungen WHERE schluessel='laufzeit.fix_warten_s'");
        if (wert)
            sql(fmt::format(
                "INSERT INTO einstellungen(schluessel, wert) VALUES ('laufzeit.fix_warten_s', '{}')", *wert));
    }

    // Seconds from now to the task's wartet_bis, read right after the call that set it.
    int64_t warten_s(int64_t vorher_ms) {
        const auto bis = lib::rfc3339_ms(wert("SELECT wartet_bis FROM aufgaben WHERE id='f1'"));
        EXPECT_TRUE(bis.has_value());
        return (bis.value_or(0) - vorher_ms / 1000 * 1000) / 1000;
    }
};

TEST_F(WiederholenTest, ReparaturWartetJeVersuchUndEinstellung) {
    struct Fall {
        std::optional<std::string> einstellung;
        int versuche;
        int64_t sekunden;
    };
    const std::vector<Fall> faelle = {
        {std::nullopt, 0, 20}, {std::nullopt, 1, 60}, {std::nullopt, 2, 180},
        {"+5", 0, 5},          {"abc", 1, 60},        {"", 0, 20},
        {"0", 2, 0},           {"-5", 0, -5},         {"99999999999", 2, 7 * 86400},
    };
    for (const auto& f : faelle) {
        einstellung(f.einstellung);
        fehlgeschlagen(f.versuche);
        const int64_t vorher = lib::jetzt_ms();
        laufzeit::fehler_wiederholen(zustand, dienste, "n1", "", "Timeout beim Bauen");
        const int64_t w = warten_s(vorher);
        EXPECT_GE(w, f.sekunden) << f.einstellung.value_or("-") << " " << f.versuche;
        EXPECT_LE(w, f.sekunden + 1) << f.einstellung.value_or("-") << " " << f.versuche;
        EXPECT_EQ(
            wert("SELECT zustand || '|' || versuche || '|' || letzter_fehler || '|' || (fehler IS NULL) || "
                 "(ende_at IS NULL) FROM aufgaben"),
            fmt::format("wartet|{}|Timeout beim Bauen|11", f.versuche + 1));
    }
    // A long error text keeps its first 400 characters, counted as characters.
    fehlgeschlagen(0);
    std::string lang;
    for (int i = 0; i < 500; ++i)
        lang += "ä";
    laufzeit::fehler_wiederholen(zustand, dienste, "n1", "", lang);
    EXPECT_EQ(wert("SELECT length(letzter_fehler) FROM aufgaben"), "400");
}

TEST_F(WiederholenTest, OhneReparaturKontextLimitUndEndgueltigerFehler) {
    // Codes a repair cannot mend change nothing.
    for (const char* code : {"gestoppt", "grenze_erreicht", "budget", "zugang_fehlt"}) {
        fehlgeschlagen(0);
        laufzeit::fehler_wiederholen(zustand, dienste, "n1", code, "x");
        EXPECT_EQ(wert("SELECT zustand || '|' || versuche || '|' || fehler FROM aufgaben"), "fehler|0|kaputt")
            << code;
    }
    // The context limit requeues at once and does not count, also after three attempts.
    fehlgeschlagen(3);
    laufzeit::fehler_wiederholen(zustand, dienste, "n1", "kontext_limit", "zu lang");
    EXPECT_EQ(
        wert("SELECT zustand || '|' || versuche || '|' || letzter_fehler || '|' || COALESCE(wartet_bis, '-') "
             "FROM aufgaben"),
        "wartet|3|kontext_limit|-");
    // The fourth failure ends the task and starts the parent with the news.
    fehlgeschlagen(3);
    laufzeit::fehler_wiederholen(zustand, dienste, "n1", "http_500", "Anbieter kaputt");
    EXPECT_EQ(wert("SELECT zustand || '|' || fehler FROM aufgaben WHERE id='f1'"),
              "fehler|Nach 3 Fix-Versuchen gestoppt: Anbieter kaputt");
    EXPECT_EQ(wert("SELECT quelle || '|' || zustand || '|' || text FROM aufgaben WHERE agent_id='chef'"),
              "manager|wartet|[Unterlauf] Arbeit f1 ist gescheitert – braucht dich: Anbieter kaputt");
    // A task that no longer stands at 'fehler' is left alone.
    sql("UPDATE aufgaben SET zustand='fertig' WHERE id='f1'");
    laufzeit::fehler_wiederholen(zustand, dienste, "n1", "", "spaet");
    EXPECT_EQ(wert("SELECT zustand FROM aufgaben WHERE id='f1'"), "fertig");
}

TEST_F(WiederholenTest, GrenzeUndPoolWartenBisZumFruehestenZeitpunkt) {
    const int64_t jetzt = lib::jetzt_ms();
    const auto zeit = [&](int64_t sekunden) { return lib::zeit_text_aus_ms(jetzt + sekunden * 1000); };
    std::optional<std::string> pool;
    dienste.pool_frei_ab = [&](db::Datenbank::Sperre&, const std::string& anbieter) {
        EXPECT_EQ(anbieter, "claude");
        return pool;
    };
    dienste.zeit_kurz = [](std::string_view t) { return "kurz " + std::string(t.substr(11, 5)); };
    sql("INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, erstellt_at, geaendert_at) VALUES "
        "('abo1', 'a', 'claude', 'abo', 'Max', 't', 't')");
    sql("UPDATE nachrichten SET abo_id='abo1', anbieter='claude' WHERE id='n1'");

    // The 7-day reset, written with an offset, is stored as the same instant in UTC.
    const int64_t in_zwei_stunden = (jetzt / 1000 + 7200) * 1000;
    const std::string mit_versatz =
        lib::zeit_text_aus_ms(in_zwei_stunden + 2 * 3600 * 1000).substr(0, 19) + "+02:00";
    struct Fall {
        std::optional<std::string> reset_5h, reset_7d, pool;
        std::string erwartet;
    };
    const std::vector<Fall> faelle = {
        {zeit(-60), mit_versatz, std::nullopt, lib::zeit_text_aus_ms(in_zwei_stunden).substr(0, 19) + "Z"},
        {zeit(600), zeit(9000), zeit(300), zeit(300).substr(0, 19) + "Z"},
        {zeit(-60), zeit(-30), std::nullopt, ""}, // 15 minutes from now
    };
    for (const auto& f : faelle) {
        fehlgeschlagen(0);
        sql(fmt::format("UPDATE abos SET reset_5h_at={}, reset_7d_at={}",
                        f.reset_5h ? "'" + *f.reset_5h + "'" : "NULL",
                        f.reset_7d ? "'" + *f.reset_7d + "'" : "NULL"));
        pool = f.pool;
        const std::string bis = laufzeit::grenze_warten_setzen(zustand, dienste, "a", "hand", "n1");
        if (f.erwartet.empty()) {
            const int64_t w = (lib::rfc3339_ms(bis).value_or(0) - jetzt) / 1000;
            EXPECT_GE(w, 899);
            EXPECT_LE(w, 901);
        } else {
            EXPECT_EQ(bis, f.erwartet);
        }
        EXPECT_EQ(wert("SELECT zustand || '|' || wartet_bis || '|' || (fehler IS NULL) FROM aufgaben"),
                  "wartet|" + bis + "|1");
    }

    // A task that names its subscription does not wait for the pool.
    fehlgeschlagen(0);
    sql("UPDATE aufgaben SET wahl='{\"abo\": \"abo1\"}'");
    sql(fmt::format("UPDATE abos SET reset_5h_at='{}', reset_7d_at=NULL", zeit(600)));
    pool = zeit(60);
    EXPECT_EQ(laufzeit::grenze_warten_setzen(zustand, dienste, "a", "hand", "n1"),
              zeit(600).substr(0, 19) + "Z");

    // A start refused for a full pool parks the task until the pool has room.
    fehlgeschlagen(1);
    pool = zeit(120);
    laufzeit::pool_voll_warten(zustand, dienste, "a", "hand", "f1");
    EXPECT_EQ(
        wert("SELECT zustand || '|' || wartet_bis || '|' || letzter_fehler || '|' || versuche || '|' || "
             "(fehler IS NULL) || (ende_at IS NULL) FROM aufgaben"),
        fmt::format("wartet|{}Z|Limit bis kurz {} (alle Abos voll)|1|11", zeit(120).substr(0, 19),
                    zeit(120).substr(11, 5)));
}

TEST_F(WiederholenTest, NeustartTextMitDenLetztenWerkzeugaufrufen) {
    auto& v = zustand.db().verbindung();
    const std::string ohne = laufzeit::neustart_auftrag_bilden(v, std::nullopt, "Baue X");
    EXPECT_EQ(ohne.rfind("[Fortsetzung] Dein Lauf wurde unterbrochen (Grund: Server neu gestartet – Antwort "
                         "abgebrochen).",
                         0),
              0u)
        << ohne;
    EXPECT_NE(ohne.find("\nBis zur Unterbrechung hattest du noch kein Werkzeug aufgerufen.\n\nUrsprünglicher "
                        "Auftrag:\nBaue X"),
              std::string::npos)
        << ohne;

    std::string werte;
    for (int i = 0; i < 41; ++i)
        werte += fmt::format("{}('w{}', 'n1', 'lesen', '{{}}', 'datei{}', 'fertig', 'a\n\t b {}', "
                             "'2026-01-01T00:00:{:02}.000Z')",
                             i ? "," : "", i, i, i, i);
    werte += ",('lang', 'n1', 'schreiben', '{}', '" + std::string(200, 'k') + "', 'fertig', '" +
             std::string(400, 'e') + "', '2026-01-01T00:01:00.000Z')";
    sql("INSERT INTO werkzeug_aufrufe(id, nachricht_id, name, args, kurz, zustand, ergebnis, ts) VALUES " +
        werte);
    const std::string mit = laufzeit::neustart_auftrag_bilden(v, std::string("n1"), "Baue X");
    // The 40 newest calls, oldest first: w0 and w1 drop out.
    EXPECT_EQ(mit.find("datei1:"), std::string::npos);
    EXPECT_NE(
        mit.find("getan (Werkzeug: Aufruf → Ergebnis, gekürzt):\n1. lesen: datei2 → a b 2\n2. lesen: datei3"),
        std::string::npos)
        << mit;
    EXPECT_NE(mit.find("\n40. schreiben: " + std::string(160, 'k') + " … → " + std::string(300, 'e') +
                       " …\n\nUrsprünglicher Auftrag:\nBaue X"),
              std::string::npos)
        << mit;
}

TEST_F(WiederholenTest, ManagerStartenMitKreisschutzUndReihenfolge) {
    auto ergebnis = laufzeit::agent_mit_nachricht_starten(
        zustand, dienste, "a", "chef", "Chef", {"[Agenten-Kanal] A", "B", "[Agenten-Kanal] C", "[Agenten"});
    ASSERT_EQ(ergebnis.index(), 0u);
    EXPECT_EQ(std::get<0>(ergebnis), "Chef lief nicht und ist jetzt mit deiner Nachricht gestartet.");
    EXPECT_EQ(wert("SELECT text FROM aufgaben WHERE agent_id='chef'"),
              "B\n\n[Agenten\n\n[Agenten-Kanal] A\n\n[Agenten-Kanal] C");

    // 19 tasks from managers in the last ten minutes (and older ones that do not count): one more
    // is allowed, then the guard refuses naming the count.
    std::string werte = "('alt', 'a', 'chef', 'manager', 'alt', 'fertig', '2020-01-01T00:00:00.000Z')";
    for (int i = 0; i < 18; ++i)
        werte +=
            fmt::format(",('m{}', 'a', 'chef', 'manager', 't{}', 'fertig', '{}')", i, i, lib::jetzt_text());
    sql("INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at) VALUES " + werte);
    EXPECT_EQ(laufzeit::agent_mit_nachricht_starten(zustand, dienste, "a", "chef", "Chef", {"neu"}).index(),
              0u);
    const auto abgelehnt =
        laufzeit::agent_mit_nachricht_starten(zustand, dienste, "a", "chef", "Chef", {"noch"});
    ASSERT_EQ(abgelehnt.index(), 1u);
    EXPECT_EQ(std::get<1>(abgelehnt),
              "Chef wurde gerade schon 20-mal gestartet – Nachricht nicht zugestellt, damit "
              "sich Manager nicht gegenseitig im Kreis starten.");
    const auto unbekannt = laufzeit::manager_benachrichtigen(zustand, dienste, "a", "niemand", "x");
    ASSERT_EQ(unbekannt.index(), 1u);
    EXPECT_EQ(std::get<1>(unbekannt), "Manager unbekannt.");
}

TEST_F(WiederholenTest, ManagerNachrichtenWerdenGesammeltUndBeiAblehnungZurueckgelegt) {
    // The oldest (being started) is a channel message; a user message comes later; a third has a
    // bracket without separator; one waits for later, one is from the user by hand.
    sql("INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at, wartet_bis) VALUES "
        "('a1', 'a', 'chef', 'manager', '[Hand]: Test rot', 'wartet', '2026-01-01T00:00:01.000Z', NULL), "
        "('a2', 'a', 'chef', 'manager', 'Bitte schneller', 'wartet', '2026-01-01T00:00:03.000Z', NULL), "
        "('a3', 'a', 'chef', 'manager', '[ohne Trenner] x', 'wartet', '2026-01-01T00:00:02.000Z', NULL), "
        "('a4', 'a', 'chef', 'manager', 'später', 'wartet', '2026-01-01T00:00:00.000Z', "
        "'2999-01-01T00:00:00Z'), "
        "('a5', 'a', 'chef', 'hand', 'von Hand', 'wartet', '2026-01-01T00:00:04.000Z', NULL)");
    std::vector<std::string> gesendet;
    bool ablehnen = true;
    dienste.senden = [&](ereignisse::ServerZustand&, const std::string&, const std::string&,
                         const std::string& text, const nlohmann::json&, const std::string& aufgabe_id) {
        gesendet.push_back(aufgabe_id + "|" + text);
        if (ablehnen)
            throw lib::Fehler(400, "kaputt", "geht nicht");
        return laufzeit::Gestartet{"n-neu", {}};
    };
    const std::string zusammen = "a1|[Nutzer]: [ohne Trenner] x\n[Nutzer]: Bitte schneller\n[Hand]: Test rot";
    laufzeit::naechste_aufgabe_starten(zustand, dienste, "chef");
    EXPECT_EQ(gesendet, std::vector<std::string>{zusammen});
    // The refused start puts the folded messages back; its own task ends with the refusal.
    EXPECT_EQ(
        wert("SELECT group_concat(id || ':' || zustand || ':' || COALESCE(ende_at, '-'), ',') FROM (SELECT * "
             "FROM aufgaben ORDER BY id)"),
        "a1:fehler:" + wert("SELECT ende_at FROM aufgaben WHERE id='a1'") +
            ",a2:wartet:-,a3:wartet:-,a4:wartet:-,a5:wartet:-");

    sql("UPDATE aufgaben SET zustand='wartet', ende_at=NULL, fehler=NULL WHERE id='a1'");
    ablehnen = false;
    laufzeit::naechste_aufgabe_starten(zustand, dienste, "chef");
    ASSERT_EQ(gesendet.size(), 2u);
    EXPECT_EQ(gesendet[1], zusammen);
    EXPECT_EQ(
        wert("SELECT group_concat(id || ':' || zustand, ',') FROM (SELECT * FROM aufgaben ORDER BY id)"),
        "a1:wartet,a2:gesammelt,a3:gesammelt,a4:wartet,a5:wartet");

    // Alone among the due manager messages, a task folds nothing.
    auto db = zustand.db();
    const auto [ids, text] =
        laufzeit::manager_nachrichten_sammeln(db.verbindung(), "chef", "a1", lib::jetzt_ms());
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(text, "[Hand]: Test rot");
}

TEST_F(WiederholenTest, AntwortGehtAnDieOffeneFreigabeOderWirdFolgeaufgabe) {
    dienste.anmelden = [](http::Anfrage&, ereignisse::ServerZustand&) {
        return laufzeit::Kennung{"a", "mitglied"};
    };
    const http::Router router = laufzeit::router(dienste);
    const auto antworten = [&](const std::string& koerper) {
        const auto a = test::aufrufen(router, zustand, "POST", "/api/v1/laufzeit/aufgaben/f1/antwort",
                                      {.koerper = koerper});
        return std::to_string(a.status) + " " + a.koerper;
    };
    sql("INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, nachricht_id, zustand, erstellt_at) "
        "VALUES "
        "('f1', 'a', 'hand', 'hand', 'Baue X', 'n1', 'braucht_dich', 't')");
    // The helper's answer runs and waits for consent to one tool call.
    auto warter = std::make_shared<ereignisse::FreigabeWarter>();
    auto zusage = warter->zusage.get_future();
    {
        ereignisse::LaufEintrag e;
        e.nachricht_id = "n1";
        e.freigaben->wert.emplace("aufruf-1", warter);
        zustand.laeufe->sperren()->emplace("c2", std::move(e));
    }
    EXPECT_EQ(antworten(R"({"text": "  nur so  ", "erlauben": true})"),
              R"(200 {"art":"freigabe","ok":true})");
    ASSERT_EQ(zusage.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const auto entscheidung = zusage.get();
    EXPECT_TRUE(entscheidung.erlauben);
    EXPECT_FALSE(entscheidung.immer);
    EXPECT_EQ(entscheidung.grund, std::optional<std::string>("nur so"));
    EXPECT_EQ(wert("SELECT zustand FROM aufgaben WHERE id='f1'"), "braucht_dich");

    // Without an open approval the reply becomes a follow-up task; a blank one is refused first.
    EXPECT_EQ(antworten(R"({"text": "  "})"),
              R"(400 {"fehler":"antwort_leer","meldung":"Bitte eine Antwort schreiben."})");
    EXPECT_EQ(wert("SELECT zustand FROM aufgaben WHERE id='f1'"), "braucht_dich");
    const std::string folge = antworten(R"({"text": " Nimm Plan B "})");
    const std::string neu = wert("SELECT id FROM aufgaben WHERE eltern_id='f1'");
    EXPECT_EQ(folge, fmt::format(R"(200 {{"art":"folge","aufgabe":"{}","ok":true}})", neu));
    EXPECT_EQ(wert("SELECT text || '|' || zustand || '|' || agent_id FROM aufgaben WHERE id='" + neu + "'"),
              "Nimm Plan B|wartet|hand");
    EXPECT_EQ(wert("SELECT zustand FROM aufgaben WHERE id='f1'"), "gestoppt");
    EXPECT_EQ(antworten("{}"),
              R"(409 {"fehler":"keine_frage","meldung":"Diese Aufgabe wartet nicht auf dich."})");
}

} // namespace
