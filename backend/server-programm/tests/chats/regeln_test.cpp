// Rules of the chat module that need no server: topics, provider checks, excerpts, time and text
// formatting, stream events, model tables, the answer channel and the helpers that run on a
// locked database connection.
#include "chats/chats.hpp"
#include "chats/liste.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "modelle/modelle.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <atomic>
#include <ctime>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

TEST(ChatsRegeln, ThemaBilden) {
    struct Fall {
        std::string titel;
        std::optional<std::string> thema;
    };
    const Fall faelle[] = {
        {"Urlaub  Planung... ", "urlaub planung"},
        {"  urlaub\tplanung  ", "urlaub planung"},
        {"URLAUB PLANUNG.", "urlaub planung"},
        {"Urlaub-Planung", "urlaub-planung"},
        {"Steuern 2024:", "steuern 2024"},
        {"Hallo?", "hallo?"},
        {"Ende,-.:; \u2026", "ende"},
        {"ÄRGER\u00a0IM  BÜRO", "ärger im büro"},
        {"Neuer Chat", std::nullopt},
        {"  UNTITLED ", std::nullopt},
        {"ohne titel.", std::nullopt},
        {"KI", std::nullopt},
        {"...", std::nullopt},
        {"äöü", "äöü"},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(chats::thema_bilden(f.titel), f.thema) << f.titel;
}

TEST(ChatsRegeln, AnbieterPruefen) {
    struct Fall {
        std::string anbieter, modell;
        std::string kennung; // empty: accepted
    };
    std::string zweibyte;
    for (int i = 0; i < 60; ++i)
        zweibyte += "é";
    const Fall faelle[] = {
        {"claude", "m", ""},
        {"lokal", "", "modell_ungueltig"},
        {"lokal", "NULL", "modell_ungueltig"},
        {"engine", " undefined ", "modell_ungueltig"},
        {"engine", "\u3000", "modell_ungueltig"},
        {"openai", std::string(120, 'x'), ""},
        {"openai", std::string(121, 'x'), "modell_ungueltig"},
        {"openai", zweibyte, ""},
        {"openai", zweibyte + "x", "modell_ungueltig"},
        {"Claude", "m", "anbieter_unbekannt"},
        {"mistral", "", "anbieter_unbekannt"},
        {"duvavazudi", "nullx", ""},
    };
    for (const auto& f : faelle) {
        std::string kennung;
        try {
            chats::anbieter_pruefen(f.anbieter, f.modell);
        } catch (const lib::Fehler& e) {
            kennung = e.kennung;
            EXPECT_EQ(e.status, 400);
        }
        EXPECT_EQ(kennung, f.kennung) << f.anbieter << "/" << f.modell;
    }
}

TEST(ChatsRegeln, ModellFamilienUndBereinigen) {
    EXPECT_EQ(chats::modell_familie("Claude_Opus_4.1"), "claude-opus");
    EXPECT_EQ(chats::modell_familie("claude-opus-4-5"), "claude-opus");
    EXPECT_EQ(chats::modell_familie("grok-4:fast--2"), "grok-fast");
    EXPECT_EQ(chats::modelle_bereinigen(
                  "claude", {"claude-opus-4-5", "claude-opus-4-1", "claude-3-haiku", "claude-instant"}),
              (std::vector<std::string>{"claude-opus-4-5", "claude-3-haiku"}));
    EXPECT_EQ(chats::modelle_bereinigen("xai", {"grok-4", "grok-3", "grok.2", "grok-4-fast", "grok-code"}),
              (std::vector<std::string>{"grok-4", "grok-4-fast", "grok-code"}));
}

TEST(ChatsRegeln, SkillsPlan) {
    EXPECT_EQ(chats::skills_plan_bilden("Skills:\n- pdf: Formulare ausfüllen\n- tabellen: Excel lesen\nEnde"),
              "Skills:\npdf, tabellen\nEnde");
    EXPECT_EQ(chats::skills_plan_bilden("a\n- Hinweis Text: x\nb"), "a\n- Hinweis Text: x\nb");
    EXPECT_EQ(chats::skills_plan_bilden("- : leer\nx\n- b: y"), ", b\nx");
    EXPECT_EQ(chats::skills_plan_bilden(""), "");
}

TEST(ChatsRegeln, LikeMusterUndAuszug) {
    EXPECT_EQ(chats::like_muster("50%"), "%50!%%");
    EXPECT_EQ(chats::like_muster("a_b!"), "%a!_b!!%");

    struct Fall {
        std::string text, suche, auszug;
    };
    std::string hundert(100, 'x');
    std::string lang(300, 'y');
    const Fall faelle[] = {
        {hundert + "Treffer", "treffer", std::string(40, 'x') + "Treffer"},
        {"0123456789Treffer", "treffer", "0123456789Treffer"},
        {"a\nb\r\n\tc\u2028d\u00a0e", "b", "a b   c d e"},
        {"kein passendes Wort", "zzz", "kein passendes Wort"},
        {lang, "y", lang.substr(0, 140)},
        // Positions count characters, not bytes: 50 umlauts before the hit start the cut at 10.
        {std::string(100, 'a').replace(0, 0, "") + "", "", ""},
    };
    for (size_t i = 0; i + 1 < std::size(faelle); ++i)
        EXPECT_EQ(chats::auszug_bilden(faelle[i].text, faelle[i].suche), faelle[i].auszug) << faelle[i].text;
    std::string umlaute;
    for (int i = 0; i < 50; ++i)
        umlaute += "ä";
    std::string erwartet;
    for (int i = 0; i < 40; ++i)
        erwartet += "ä";
    EXPECT_EQ(chats::auszug_bilden(umlaute + "Ziel", "ziel"), erwartet + "Ziel");
}

TEST(ChatsRegeln, ZeitenUndKuerzen) {
    EXPECT_EQ(chats::zeit_anzeigen("2025-03-01T23:30:00Z"), "02.03. 00:30");
    EXPECT_EQ(chats::zeit_anzeigen("2025-03-01T09:05:07.042Z"), "01.03. 10:05");
    EXPECT_EQ(chats::zeit_anzeigen("gestern abend, spaet"), "gestern abend, s");
    EXPECT_EQ(chats::zeit_anzeigen("kurz"), "kurz");
    EXPECT_EQ(chats::zeit_kurz("keine Zeit"), "keine Zeit");

    // Short form: today only the clock, another day with day and month.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    std::string heute = lib::jetzt_text();
    EXPECT_EQ(chats::zeit_kurz(heute), heute.substr(11, 5));
    EXPECT_EQ(chats::zeit_kurz("2020-03-01T09:05:00.123Z"), "1.3. 09:05");
    EXPECT_EQ(chats::zeit_kurz("2020-12-24T18:30:00Z"), "24.12. 18:30");

    EXPECT_EQ(chats::text_kuerzen_markiert("Grüße", 5), "Grüße");
    EXPECT_EQ(chats::text_kuerzen_markiert("Grüße", 3), "Grü …[gekürzt]");
    EXPECT_EQ(chats::text_kuerzen_markiert("", 0), "");

    int64_t ms = lib::jetzt_ms();
    EXPECT_NEAR(static_cast<double>(ms / 1000), static_cast<double>(std::time(nullptr)), 2.0);
}

TEST(ChatsRegeln, StromEreignis) {
    auto e = chats::strom_ereignis(json{{"art", "ende"}, {"text", "a\nb"}});
    EXPECT_EQ(e.name, "ende");
    EXPECT_EQ(e.daten, R"({"art":"ende","text":"a\nb"})");
    EXPECT_EQ(e.rahmen(), "event: ende\ndata: {\"art\":\"ende\",\"text\":\"a\\nb\"}\n\n");
    EXPECT_EQ(chats::strom_ereignis(json{{"x", 1}}).name, "teil");
    EXPECT_EQ(chats::strom_ereignis(json{{"art", 5}}).name, "teil");
    EXPECT_EQ(chats::strom_ereignis(json::array({1, 2})).name, "teil");
    EXPECT_EQ(chats::strom_ereignis(json::array({1, 2})).daten, "[1,2]");
    // A name with a line break would end the field early.
    EXPECT_EQ(chats::strom_ereignis(json{{"art", "a\nevent: x"}}).rahmen().rfind("event: teil\n", 0), 0u);
}

TEST(ChatsRegeln, ZahlLesen) {
    EXPECT_EQ(modelle::zahl_lesen("+5"), 5u);
    EXPECT_EQ(modelle::zahl_lesen("4294967295"), 4294967295u);
    for (const char* t : {"", "+", "-5", " 5", "5.0", "4294967296", "99999999999999999999999", "5 "})
        EXPECT_EQ(modelle::zahl_lesen(std::string(t)), std::nullopt) << t;
    EXPECT_EQ(modelle::zahl_lesen(std::nullopt), std::nullopt);
}

TEST(ChatsRegeln, KontextTabellen) {
    // Each test runs in its own process; the names still differ from other tests'.
    EXPECT_EQ(modelle::kontext_max_bestimmen("gemini", "g-a"), 1048576u);
    EXPECT_STREQ(modelle::kontext_quelle("gemini", "g-a"), "vorgabe");

    modelle::kontext_merken("*", "stern-m", 50000);
    EXPECT_EQ(modelle::kontext_max_bestimmen("openai", "stern-m"), 50000u);
    EXPECT_STREQ(modelle::kontext_quelle("xai", "stern-m"), "gemeldet");
    modelle::kontext_merken("openai", "null-m", 0);
    EXPECT_STREQ(modelle::kontext_quelle("openai", "null-m"), "vorgabe");

    // A small value for a one-million Claude model is ignored, also against a "*" entry.
    modelle::kontext_merken("claude", "claude-opus-t", 200000);
    modelle::kontext_merken("*", "claude-opus-t", 300000);
    EXPECT_EQ(modelle::kontext_max_bestimmen("claude", "claude-opus-t"), 1000000u);
    EXPECT_STREQ(modelle::kontext_quelle("claude", "claude-opus-t"), "gemeldet");
    modelle::eine_million_abgelehnt_merken("claude-opus-t");
    EXPECT_EQ(modelle::kontext_max_bestimmen("claude", "claude-opus-t"), 200000u);

    testing::internal::CaptureStderr();
    modelle::kontext_gemessen_uebernehmen("claude", "claude-sonnet-t", 200000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kontext: gemessene 200000 fuer claude-sonnet-t ignoriert (1M-Fenster gilt)\n");
    EXPECT_STREQ(modelle::kontext_quelle("claude", "claude-sonnet-t"), "vorgabe");
    modelle::kontext_gemessen_uebernehmen("claude", "claude-sonnet-t", 1000000);
    EXPECT_STREQ(modelle::kontext_quelle("claude", "claude-sonnet-t"), "gemessen");
    modelle::kontext_gemessen_uebernehmen("claude", "claude-haiku-t", 150000);
    EXPECT_EQ(modelle::kontext_max_bestimmen("claude", "claude-haiku-t"), 150000u);

    EXPECT_EQ(modelle::live_modelle_lesen("xai"), std::nullopt);
    modelle::live_modelle_merken("xai", {"grok-4"});
    EXPECT_EQ(modelle::live_modelle_lesen("xai"), (std::vector<std::string>{"grok-4"}));
    EXPECT_FALSE(modelle::lokaler_server_lesen());
    modelle::lokaler_server_setzen(modelle::LokalerServer{"http://127.0.0.1:1234/v1", "LM", {"m"}});
    ASSERT_TRUE(modelle::lokaler_server_lesen());
    EXPECT_EQ(modelle::lokaler_server_lesen()->adresse, "http://127.0.0.1:1234/v1");
}

TEST(ChatsRegeln, AntwortKanalUeberspringtVerpassteWerte) {
    chats::AntwortKanal kanal(3);
    auto langsam = kanal.abonnieren();
    for (int i = 0; i < 5; ++i)
        kanal.senden(json{{"i", i}});
    auto spaet = kanal.abonnieren(); // sees only what comes after it
    kanal.senden(json{{"i", 5}});
    kanal.schliessen();
    kanal.senden(json{{"i", 6}}); // after closing: dropped
    using E = chats::AntwortKanal::Empfaenger::Ergebnis;
    std::vector<int> gesehen;
    json w;
    while (langsam.empfangen(std::chrono::milliseconds(10), w) == E::wert)
        gesehen.push_back(w["i"]);
    EXPECT_EQ(gesehen, (std::vector<int>{3, 4, 5}));
    ASSERT_EQ(spaet.empfangen(std::chrono::milliseconds(10), w), E::wert);
    EXPECT_EQ(w["i"], 5);
    EXPECT_EQ(spaet.empfangen(std::chrono::milliseconds(10), w), E::geschlossen);

    chats::AntwortKanal offen;
    auto e = offen.abonnieren();
    EXPECT_EQ(e.empfangen(std::chrono::milliseconds(5), w), E::zeit_um);
    std::thread sender([&] { offen.senden(json{{"art", "teil"}}); });
    EXPECT_EQ(e.empfangen(std::chrono::seconds(5), w), E::wert);
    sender.join();
}

// The answer task may start before the send's rows are durable: whatever it sends, its close too,
// waits until the send lets the channel go with its start value, which comes first.
TEST(ChatsRegeln, AntwortKanalHaeltBisZurFreigabe) {
    using E = chats::AntwortKanal::Empfaenger::Ergebnis;
    chats::AntwortKanal kanal;
    kanal.zurueckhalten();
    auto e = kanal.abonnieren();
    std::atomic<bool> fertig{false};
    std::thread aufgabe([&] {
        kanal.senden(json{{"art", "text"}, {"text", "a"}});
        kanal.schliessen();
        fertig = true;
    });
    json w;
    EXPECT_EQ(e.empfangen(std::chrono::milliseconds(50), w), E::zeit_um) << w.dump();
    EXPECT_FALSE(fertig.load());
    kanal.freigeben(json{{"art", "start"}});
    kanal.freigeben(json{{"art", "nochmal"}});
    std::vector<std::string> gesehen;
    while (e.empfangen(std::chrono::seconds(5), w) == E::wert)
        gesehen.push_back(w["art"]);
    aufgabe.join();
    EXPECT_EQ(gesehen, (std::vector<std::string>{"start", "text"}));
    EXPECT_TRUE(fertig.load());
}

// Runs a stream answer into a string.
struct Sammler {
    std::string text;
    void lesen(http::Antwort& antwort) {
        test::strom_treiben(*antwort.strom, [&](std::string teil) {
            text += teil;
            return true;
        });
    }
};

TEST(ChatsRegeln, AntwortStromLaesstStartWegUndEndetNachEnde) {
    for (const char* schluss : {"ende", "neu_verbinden"}) {
        chats::AntwortKanal kanal;
        auto antwort = chats::antwort_strom(kanal.abonnieren());
        kanal.senden(json{{"art", "start"}});
        kanal.senden(json{{"text", "Hal"}});
        kanal.senden(json{{"art", schluss}});
        kanal.senden(json{{"art", "danach"}});
        Sammler s;
        s.lesen(antwort);
        EXPECT_EQ(s.text, fmt::format("event: teil\ndata: {{\"text\":\"Hal\"}}\n\nevent: {0}\ndata: "
                                      "{{\"art\":\"{0}\"}}\n\n",
                                      schluss));
        EXPECT_EQ(*antwort.kopf("content-type"), "text/event-stream");
    }
    // A closed channel ends the stream without an event.
    chats::AntwortKanal kanal;
    auto antwort = chats::antwort_strom(kanal.abonnieren());
    kanal.schliessen();
    Sammler s;
    s.lesen(antwort);
    EXPECT_EQ(s.text, "");
}

TEST(ChatsRegeln, ClientAdressenLeerenSichNachFuenftausend) {
    chats::client_adresse_merken("c0", std::string(70, 'a'));
    EXPECT_EQ(chats::client_adresse_lesen("c0"), std::string(64, 'a'));
    for (int i = 1; i <= 5000; ++i)
        chats::client_adresse_merken("c" + std::to_string(i), "1.2.3.4");
    EXPECT_TRUE(chats::client_adresse_lesen("c0")); // 5001 entries, none dropped yet
    chats::client_adresse_merken("c5001", "5.6.7.8");
    EXPECT_FALSE(chats::client_adresse_lesen("c0"));
    EXPECT_EQ(chats::client_adresse_lesen("c5001"), "5.6.7.8");
    chats::client_adresse_merken("c5001", "9.9.9.9");
    EXPECT_EQ(chats::client_adresse_lesen("c5001"), "9.9.9.9");
}

// The helpers that run on the caller's hold of the database, and handlers called in process.
class ChatsDbTest : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", programm::konfig_vorgabe());
    std::string token_a;

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "a"});
        test::konto_anlegen(zustand, {.id = "b"});
        token_a = test::sitzung_anlegen(zustand, {.konto = "a"});
    }

    // A handler called with the session of "a".
    http::Antwort aufruf(const http::Handler& handler, const std::string& methode, const std::string& pfad,
                         std::unordered_map<std::string, std::string> parameter = {}) {
        return test::aufrufen(handler, zustand, methode, pfad, {.token = token_a, .parameter = parameter});
    }
};

TEST_F(ChatsDbTest, ZielchatAufloesen) {
    for (auto [id, in] : {std::pair{"A", "B"}, std::pair{"B", "C"}, std::pair{"S", "S"}, std::pair{"L", ""},
                          std::pair{"X", "Y"}, std::pair{"Y", "X"}})
        test::chat_anlegen(zustand, {.id = id, .aufgegangen_in = in});
    test::chat_anlegen(zustand, {.id = "C"});
    // A chain of ten links stops after eight lookups.
    for (int i = 0; i < 10; ++i)
        test::chat_anlegen(
            zustand,
            {.id = fmt::format("k{}", i), .konto = "b", .aufgegangen_in = fmt::format("k{}", i + 1)});
    auto db = zustand.db();
    struct Fall {
        const char* von;
        const char* nach;
    };
    for (auto f : {Fall{"A", "C"}, Fall{"C", "C"}, Fall{"S", "S"}, Fall{"L", "L"}, Fall{"X", "X"},
                   Fall{"Y", "Y"}, Fall{"fehlt", "fehlt"}, Fall{"k0", "k8"}})
        EXPECT_EQ(chats::zielchat_aufloesen(db, f.von), f.nach) << f.von;
}

TEST_F(ChatsDbTest, ZuletztFolgtDerNeuestenNachricht) {
    test::chat_anlegen(zustand, {.id = "c", .erstellt_at = "2030-01-01"});
    test::chat_anlegen(zustand, {.id = "d", .erstellt_at = "2030-01-01"});
    auto db = zustand.db();
    const auto zuletzt = [&](const char* chat) { return chats::chat_laden(db, "a", chat)["zuletzt_at"]; };
    struct Schritt {
        const char* was;
        std::string sql;
        const char* c;
        const char* d;
    };
    const std::vector<Schritt> schritte = {
        {"ohne Nachricht", "", "2030-01-01", "2030-01-01"},
        {"neue Nachricht",
         "INSERT INTO nachrichten(id, chat_id, rolle, text, ts) VALUES ('n1','c','nutzer','x','2030-02-01')",
         "2030-02-01", "2030-01-01"},
        {"ältere Nachricht",
         "INSERT INTO nachrichten(id, chat_id, rolle, text, ts) VALUES ('n0','c','nutzer','x','2030-01-15')",
         "2030-02-01", "2030-01-01"},
        {"Zeit zurückgesetzt", "UPDATE nachrichten SET ts='2030-01-20' WHERE id='n1'", "2030-01-20",
         "2030-01-01"},
        {"in anderen Chat verschoben", "UPDATE nachrichten SET chat_id='d' WHERE id='n1'", "2030-01-15",
         "2030-01-20"},
        {"gelöscht", "DELETE FROM nachrichten WHERE chat_id='c'", "2030-01-01", "2030-01-20"},
        {"Erstellzeit geändert", "UPDATE chats SET erstellt_at='2030-03-01' WHERE id='c'", "2030-03-01",
         "2030-01-20"},
    };
    for (const auto& s : schritte) {
        if (!s.sql.empty())
            db->exec(s.sql);
        EXPECT_EQ(zuletzt("c"), s.c) << s.was;
        EXPECT_EQ(zuletzt("d"), s.d) << s.was;
    }
    // The list walks the index of account, pin and last time; it sorts nothing afterwards.
    SQLite::Statement plan(*db,
                           "EXPLAIN QUERY PLAN SELECT id FROM chats WHERE konto_id='a' ORDER BY angeheftet "
                           "DESC, zuletzt_at DESC LIMIT 500");
    std::string schritte_text;
    while (plan.executeStep())
        schritte_text += plan.getColumn(3).getString() + "\n";
    EXPECT_NE(schritte_text.find("idx_chats_zuletzt"), std::string::npos) << schritte_text;
    EXPECT_EQ(schritte_text.find("TEMP B-TREE"), std::string::npos) << schritte_text;
}

TEST_F(ChatsDbTest, ChatLadenUndAnsicht) {
    test::chat_anlegen(zustand, {.wahrheit = 0, .angeheftet = 2});
    auto db = zustand.db();
    auto v = chats::chat_laden(db, "a", "c");
    EXPECT_EQ(v["angeheftet"], false);
    EXPECT_EQ(v["wahrheit"], false);
    EXPECT_EQ(v["agent_id"], nullptr);
    EXPECT_EQ(v["zuletzt_at"], "t");
    test::nachricht_anlegen(db, {.id = "n", .text = "x", .ts = "u"});
    EXPECT_EQ(chats::chat_laden(db, "a", "c")["zuletzt_at"], "u");
    for (auto [konto, id] : {std::pair{"b", "c"}, std::pair{"a", "fehlt"}}) {
        try {
            chats::chat_laden(db, konto, id);
            ADD_FAILURE() << konto << "/" << id;
        } catch (const lib::Fehler& f) {
            EXPECT_EQ(f.status, 404);
            EXPECT_STREQ(f.kennung, "nicht_gefunden");
        }
    }
    // A moved chat still loads; only the move check refuses.
    db->exec("UPDATE chats SET umgezogen_at='x' WHERE id='c'");
    EXPECT_NO_THROW(chats::chat_laden(db, "a", "c"));
    EXPECT_THROW(chats::umzug_pruefen(db, "c"), lib::Fehler);
    EXPECT_NO_THROW(chats::umzug_pruefen(db, "fehlt"));
}

TEST_F(ChatsDbTest, ChatZumThemaNurSchlichteChats) {
    test::chat_anlegen(zustand, {.id = "spaet", .thema = "reise"});
    test::chat_anlegen(zustand, {.id = "frueh", .thema = "reise"});
    test::chat_anlegen(zustand, {.id = "zweig", .thema = "reise", .eltern_chat_id = "x"});
    test::chat_anlegen(zustand, {.id = "weg", .thema = "reise", .aufgegangen_in = "x"});
    test::chat_anlegen(zustand, {.id = "agent", .agent_id = "g", .thema = "reise"});
    auto db = zustand.db();
    // Equal creation times fall back to the insertion order.
    db->exec("UPDATE chats SET erstellt_at='2' WHERE id='spaet'");
    db->exec("UPDATE chats SET erstellt_at='1' WHERE id IN ('frueh', 'weg', 'zweig', 'agent')");
    db->exec("UPDATE chats SET erstellt_at='0' WHERE id IN ('weg', 'zweig', 'agent')");
    EXPECT_EQ(chats::chat_zum_thema(db, "a", "Reise"), "frueh");
    db->exec("UPDATE chats SET erstellt_at='1' WHERE id='spaet'");
    EXPECT_EQ(chats::chat_zum_thema(db, "a", " Reise. "), "spaet");
    EXPECT_EQ(chats::chat_zum_thema(db, "b", "Reise"), std::nullopt);
    EXPECT_EQ(chats::chat_zum_thema(db, "a", "Test"), std::nullopt);
    // Topics are written only for chats without agent and run.
    db->exec("UPDATE chats SET titel='Neues Thema' WHERE id IN ('agent', 'spaet')");
    chats::thema_setzen(db, "agent");
    chats::thema_setzen(db, "spaet");
    chats::thema_setzen(db, "fehlt");
    EXPECT_EQ(db->execAndGet("SELECT thema FROM chats WHERE id='agent'").getString(), "reise");
    EXPECT_EQ(db->execAndGet("SELECT thema FROM chats WHERE id='spaet'").getString(), "neues thema");
}

TEST_F(ChatsDbTest, Einstellungen) {
    auto db = zustand.db();
    EXPECT_EQ(db::einstellung_lesen(db.verbindung(), "x.y"), std::nullopt);
    db::einstellung_setzen(db.verbindung(), "x.y", "5");
    EXPECT_EQ(db::einstellung_lesen(db.verbindung(), "x.y"), "5");
    db::einstellung_setzen(db.verbindung(), "x.y", "");
    EXPECT_EQ(db::einstellung_lesen(db.verbindung(), "x.y"), "");
    EXPECT_EQ(db->execAndGet("SELECT count(*) FROM einstellungen WHERE schluessel='x.y'").getInt(), 1);
    db->exec("INSERT INTO einstellungen(schluessel, wert) VALUES ('zahl', X'35')");
    EXPECT_EQ(db::einstellung_lesen(db.verbindung(), "zahl"), std::nullopt);
    // A failing read is "not set"; a failing write reaches the caller.
    db->exec("ALTER TABLE einstellungen RENAME TO einstellungen_alt");
    EXPECT_EQ(db::einstellung_lesen(db.verbindung(), "x.y"), std::nullopt);
    EXPECT_THROW(db::einstellung_setzen(db.verbindung(), "x.y", "1"), SQLite::Exception);
}

TEST_F(ChatsDbTest, AboHerkunft) {
    auto db = zustand.db();
    db->exec("INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, erstellt_at, geaendert_at) VALUES "
             "('eigen', "
             "'a', 'claude', 'abo', 'Mein', 't', 't'), ('fremd', 'b', 'claude', 'abo', 'Sein', 't', 't')");
    using chats::AboAngabe;
    EXPECT_EQ(chats::abo_herkunft(db, "a", AboAngabe{std::nullopt, true}), (json{{"quelle", nullptr}}));
    EXPECT_EQ(chats::abo_herkunft(db, "a", AboAngabe{"fremd", false}), (json{{"quelle", "pool"}}));
    EXPECT_EQ(chats::abo_herkunft(db, "a", AboAngabe{"fremd", true}), (json{{"quelle", "eigen"}}));
    // Staff without being the main user: still the simple answer.
    db->exec("UPDATE konten SET rolle='staff' WHERE id='a'");
    EXPECT_EQ(chats::abo_herkunft(db, "a", AboAngabe{"fremd", false}), (json{{"quelle", "pool"}}));
    db->exec("UPDATE konten SET hauptnutzer=1 WHERE id='a'");
    EXPECT_EQ(chats::abo_herkunft(db, "a", AboAngabe{"eigen", true}),
              (json{{"quelle", "eigen"}, {"auto", true}, {"abo_name", "Mein"}, {"abo_von", nullptr}}));
    EXPECT_EQ(chats::abo_herkunft(db, "a", AboAngabe{"fremd", false}),
              (json{{"quelle", "pool"}, {"auto", true}, {"abo_name", "Sein"}, {"abo_von", "b"}}));
    EXPECT_EQ(chats::abo_herkunft(db, "a", AboAngabe{"weg", false}),
              (json{{"quelle", "pool"}, {"auto", true}, {"abo_name", ""}, {"abo_von", nullptr}}));
    EXPECT_EQ(chats::abo_herkunft(db, "a", AboAngabe{"fremd", true}), (json{{"quelle", "eigen"}}));
    db->exec("UPDATE konten SET anzeigename='Bea' WHERE id='b'");
    EXPECT_EQ(chats::abo_herkunft(db, "a", AboAngabe{"fremd", false})["abo_von"], "Bea");
}

TEST_F(ChatsDbTest, GeraetHinweisUndHerkunft) {
    test::chat_anlegen(zustand, {.id = "c"});
    test::chat_anlegen(zustand, {.id = "fremd", .konto = "b"});
    auto db = zustand.db();
    test::geraet_anlegen(db, {.id = "h", .kennung = "k1", .art = "app", .plattform = " Android "});
    test::geraet_anlegen(db, {.id = "w", .kennung = "k2", .art = "app", .plattform = "windows"});
    test::geraet_anlegen(db, {.id = "m", .kennung = "k3", .art = "mobile", .plattform = ""});
    test::geraet_anlegen(db, {.id = "b", .kennung = "k4"});
    struct Fall {
        const char* geraet;
        const char* sprache;
        std::optional<std::string> hinweis;
        const char* herkunft;
    };
    const Fall faelle[] = {
        {"h", "de", "Diese Nachricht kommt von: Handy-App · Android.", "web"},
        {"w", "de", "Diese Nachricht kommt von: Desktop-App · windows.", "app"},
        {"m", "en", "This message comes from: phone browser.", "web"},
        {"m", "EN", "Diese Nachricht kommt von: Handy im Browser.", "web"},
        {"b", "en", "This message comes from: browser.", "web"},
        {"h", "en", "This message comes from: phone app · Android.", "web"},
    };
    for (const auto& f : faelle) {
        EXPECT_EQ(chats::geraet_hinweis(db, f.geraet, f.sprache), f.hinweis) << f.geraet;
        db->exec("UPDATE chats SET herkunft=NULL");
        chats::herkunft_setzen(db, "c", "a", f.geraet);
        EXPECT_EQ(db->execAndGet("SELECT herkunft FROM chats WHERE id='c'").getString(), f.herkunft)
            << f.geraet;
    }
    EXPECT_EQ(chats::geraet_hinweis(db, "", "de"), std::nullopt);
    EXPECT_EQ(chats::geraet_hinweis(db, "fehlt", "de"), std::nullopt);
    // Another account's chat keeps its origin.
    chats::herkunft_setzen(db, "fremd", "a", "w");
    EXPECT_TRUE(db->execAndGet("SELECT herkunft FROM chats WHERE id='fremd'").isNull());
}

TEST_F(ChatsDbTest, FreigabenNurEigeneWartendeAufrufe) {
    test::chat_anlegen(zustand, {.id = "c"});
    test::chat_anlegen(zustand, {.id = "fremd", .konto = "b"});
    {
        auto db = zustand.db();
        test::nachricht_anlegen(db, {.id = "k", .rolle = "ki"});
        test::nachricht_anlegen(db, {.id = "kf", .chat = "fremd", .rolle = "ki"});
        db->exec(
            "INSERT INTO werkzeug_aufrufe(id, nachricht_id, name, args, kurz, zustand, ts) VALUES ('w1', "
            "'k', "
            "'schreiben', '{}', 'k1', 'wartet', 't1'), ('w2', 'k', 'loeschen', 'kein json', 'k2', 'wartet', "
            "'t2'), ('wf', 'kf', 'x', '{}', 'k', 'wartet', 't')");
    }
    auto leer = json::parse(aufruf(chats::freigaben_auflisten, "GET", "/api/v1/freigaben").koerper);
    EXPECT_EQ(leer, (json{{"freigaben", json::array()}}));
    {
        auto laeufe = zustand.laeufe->sperren();
        (*laeufe)["c"].nachricht_id = "k";
        (*laeufe)["fremd"].nachricht_id = "kf";
    }
    // The tool steps' waiters; a chat without a running answer takes none.
    std::vector<std::shared_ptr<ereignisse::FreigabeWarter>> warter;
    for (const char* id : {"w1", "w2", "ohne_zeile"})
        warter.push_back(chats::freigabe_anmelden(zustand, "c", id));
    warter.push_back(chats::freigabe_anmelden(zustand, "fremd", "wf"));
    EXPECT_FALSE(chats::freigabe_anmelden(zustand, "nicht_laufend", "w1"));
    auto v = json::parse(aufruf(chats::freigaben_auflisten, "GET", "/api/v1/freigaben").koerper)["freigaben"];
    ASSERT_EQ(v.size(), 2u);
    std::sort(v.begin(), v.end(), [](const json& x, const json& y) { return x["id"] < y["id"]; });
    EXPECT_EQ(v[0], (json{{"id", "w1"},
                          {"name", "schreiben"},
                          {"kurz", "k1"},
                          {"args", json::object()},
                          {"ts", "t1"},
                          {"zustand", "wartet"},
                          {"chat", "c"},
                          {"chat_titel", "T"}}));
    EXPECT_EQ(v[1]["args"], nullptr);
    EXPECT_EQ(v[1]["chat"], "c");
    // Steps that stopped waiting are no open questions any more.
    warter.clear();
    EXPECT_EQ(chats::freigaben_offen(zustand.laeufe->sperren()->at("c")), std::vector<std::string>{});
    EXPECT_EQ(json::parse(aufruf(chats::freigaben_auflisten, "GET", "/api/v1/freigaben").koerper)["freigaben"]
                  .size(),
              0u);
}

TEST_F(ChatsDbTest, LoeschenBrichtDieLaufendeAntwortAb) {
    test::chat_anlegen(zustand, {.id = "c"});
    test::chat_anlegen(zustand, {.id = "fremd", .konto = "b"});
    std::atomic<int> abgebrochen{0};
    {
        auto laeufe = zustand.laeufe->sperren();
        (*laeufe)["c"].abbrechen = [&] { ++abgebrochen; };
        (*laeufe)["fremd"].abbrechen = [&] { abgebrochen += 100; };
    }
    auto fremd = aufruf(chats::chat_loeschen, "DELETE", "/api/v1/chats/fremd", {{"id", "fremd"}});
    EXPECT_EQ(fremd.status, 404);
    EXPECT_EQ(abgebrochen, 0);
    auto a = aufruf(chats::chat_loeschen, "DELETE", "/api/v1/chats/c", {{"id", "c"}});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(abgebrochen, 1);
    auto laeufe = zustand.laeufe->sperren();
    EXPECT_EQ(laeufe->count("c"), 0u);
    EXPECT_EQ(laeufe->count("fremd"), 1u);
}

TEST_F(ChatsDbTest, VerlaufZeigtDieLaufendeAntwortDesPfads) {
    test::chat_anlegen(zustand, {.id = "ziel"});
    test::chat_anlegen(zustand, {.id = "alt", .aufgegangen_in = "ziel"});
    {
        auto laeufe = zustand.laeufe->sperren();
        auto& e = (*laeufe)["alt"];
        e.nachricht_id = "laufend";
        e.teil->text = "Teiltext";
        e.teil->denken = "Gedanke";
    }
    auto v =
        json::parse(aufruf(chats::nachrichten_lesen, "GET", "/api/v1/chats/alt", {{"id", "alt"}}).koerper);
    EXPECT_EQ(v["id"], "ziel");
    EXPECT_EQ(v["laeuft"], true);
    EXPECT_EQ(v["lauf_nachricht"], "laufend");
    EXPECT_EQ(v["lauf_text"], "Teiltext");
    EXPECT_EQ(v["lauf_denken"], "Gedanke");
    auto z =
        json::parse(aufruf(chats::nachrichten_lesen, "GET", "/api/v1/chats/ziel", {{"id", "ziel"}}).koerper);
    EXPECT_EQ(z["laeuft"], false);
    // A running answer makes a further post refuse.
    {
        auto laeufe = zustand.laeufe->sperren();
        (*laeufe)["ziel"].nachricht_id = "x";
    }
    auto p = test::anfrage_bauen(
        "POST", "/api/v1/chats/alt/nachrichten",
        {.token = token_a, .koerper = R"({"text":"noch eine"})", .parameter = {{"id", "alt"}}});
    try {
        chats::nachricht_posten(p, zustand);
        ADD_FAILURE() << "kein Fehler";
    } catch (const lib::Fehler& f) {
        EXPECT_STREQ(f.kennung, "chat_laeuft");
    }
}

TEST_F(ChatsDbTest, ListenereignisNachAnlegenAbzweigenUndLoeschen) {
    auto empfaenger = zustand.ereignisse->abonnieren("a");
    auto naechstes = [&]() -> std::optional<ereignisse::Ereignis> {
        return empfaenger.empfangen(std::chrono::milliseconds(50));
    };
    auto posten = [&](const http::Handler& handler, const std::string& koerper,
                      std::unordered_map<std::string, std::string> parameter = {}) {
        return test::aufrufen(handler, zustand, "POST", "/api/v1/chats",
                              {.token = token_a, .koerper = koerper, .parameter = parameter});
    };
    auto neu = posten(chats::chat_anlegen, R"({"titel":"Reise","anbieter":"claude","modell":"m"})");
    ASSERT_EQ(neu.status, 201);
    auto e = naechstes();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->konto_id, "a");
    EXPECT_EQ(*e->inhalt, (json{{"art", "chats"}}));
    // An existing topic and a refusal change no list.
    EXPECT_EQ(posten(chats::chat_anlegen, R"({"titel":"reise","anbieter":"claude","modell":"m"})").status,
              200);
    EXPECT_EQ(posten(chats::chat_anlegen, R"({"anbieter":"nix","modell":"m"})").status, 400);
    EXPECT_FALSE(naechstes());
    std::string id = json::parse(neu.koerper)["id"];
    EXPECT_EQ(posten(chats::chat_abzweigen, "{}", {{"id", id}}).status, 201);
    ASSERT_TRUE(naechstes());
    EXPECT_EQ(aufruf(chats::chat_loeschen, "DELETE", "/api/v1/chats/" + id, {{"id", id}}).status, 200);
    ASSERT_TRUE(naechstes());
    EXPECT_FALSE(naechstes());
}

TEST_F(ChatsDbTest, RouterTrenntSucheVonChatUndKenntNurGetFuerDenVerlauf) {
    auto router = programm::router_bauen(zustand);
    auto anfrage = [&](const std::string& methode, const std::string& ziel) {
        return test::aufrufen(router, zustand, methode, ziel, {.token = token_a});
    };
    test::chat_anlegen(zustand, {.id = "suche"});
    auto s = anfrage("GET", "/api/v1/chats/suche?q=ab");
    EXPECT_EQ(s.status, 200);
    EXPECT_TRUE(json::parse(s.koerper).contains("treffer"));
    EXPECT_EQ(anfrage("GET", "/api/v1/chats/suche/nachrichten").status, 405);
    EXPECT_EQ(anfrage("PUT", "/api/v1/chats").status, 405);
    EXPECT_EQ(anfrage("GET", "/api/v1/chats/suche").status, 400);
}

// The chat list is written by hand for speed; it must stay byte for byte what the JSON objects of
// the chat view give, also for texts the writer has to escape or repair.
TEST(ChatsRegeln, ChatListeWieDieChatAnsicht) {
    test::TempOrdner ordner;
    SQLite::Database db = db::oeffnen(ordner / "zelta.db");
    test::konto_anlegen(db, {.id = "a"});
    const std::vector<std::string> titel = {"Einfach",
                                            "Anführungszeichen \" und \\ Rückstrich",
                                            std::string("Steuerzeichen \b\f\n\r\t \x01 \x1f \x7f Ende"),
                                            "Umlaute äöü, Emoji 🙂, 中文",
                                            std::string("kaputt \xff\xfe und \xc3"),
                                            ""};
    for (size_t i = 0; i < titel.size(); ++i)
        test::chat_anlegen(db, {.id = "c" + std::to_string(i),
                                .titel = titel[i],
                                .agent_id = i % 2 ? std::optional<std::string>("ag\"ent") : std::nullopt,
                                .angeheftet = static_cast<int64_t>(i % 3 == 0)});
    SQLite::Statement s(db, fmt::format("SELECT {} FROM chats ORDER BY id", chats::chat_spalten));
    json liste = json::array();
    std::vector<chats::ChatListenZeile> zeilen;
    while (s.executeStep()) {
        liste.push_back(chats::chat_ansicht(s));
        zeilen.push_back(chats::chat_listen_zeile(s));
    }
    ASSERT_EQ(zeilen.size(), titel.size());
    EXPECT_EQ(chats::chat_liste_json(zeilen),
              json({{"chats", liste}}).dump(-1, ' ', false, json::error_handler_t::replace));
    EXPECT_EQ(chats::chat_liste_json({}), R"({"chats":[]})");
}

} // namespace
