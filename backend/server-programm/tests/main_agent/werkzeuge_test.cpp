// The Main agent's tools on a real database file: the search in its chat, the state of the other
// managers and outside runs, the one-line shortener, and their dispatch from the tool step.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "main_agent/main_agent.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;

TEST(EinzeiligKuerzen, WoerterUndGrenze) {
    struct Fall {
        std::string text;
        size_t n;
        std::string erwartet;
    };
    const std::string wort(130, 'w');
    for (const auto& f : std::vector<Fall>{{" a\tb c\n ", 10, "a b c"},
                                           {"zehn zeich", 10, "zehn zeich"},
                                           {wort, 120, std::string(120, 'w') + " …"},
                                           {"äöü\u2003ßé", 5, "äöü ß …"},
                                           {"ab  cd", 3, "ab  …"},
                                           {"", 5, ""}})
        EXPECT_EQ(main_agent::einzeilig_kuerzen(f.text, f.n), f.erwartet) << f.text;
}

class MainWerkzeuge : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", programm::konfig_vorgabe());

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "k"});
        test::chat_anlegen(zustand, {.id = "cm", .konto = "k"});
        agent_anlegen("main", "Main", "cm");
    }
    void agent_anlegen(const std::string& id, const std::string& name, const std::string& chat,
                       int pausiert = 0) {
        auto db = zustand.db();
        auto& s =
            db.sql("INSERT INTO agenten(id, konto_id, art, name, chat_id, pausiert, erstellt_at) VALUES "
                   "(?1, 'k', 'manager', ?2, ?3, ?4, 't')");
        s.bind(1, id);
        s.bind(2, name);
        s.bind(3, chat);
        s.bind(4, pausiert);
        s.exec();
    }
    void ausfuehren(const std::string& sql) { zustand.db()->exec(sql); }
    std::variant<json, std::string> suchen(const std::string& q, const std::string& von = "",
                                           const std::string& bis = "", const std::string& main = "main") {
        auto db = zustand.db();
        return main_agent::verlauf_suchen(db, main, q, von, bis);
    }
    json stand() {
        auto db = zustand.db();
        return main_agent::agenten_stand(db, "k", "main");
    }
};

TEST_F(MainWerkzeuge, VerlaufSuchen) {
    const std::string lang = std::string(1000, 'x') + "Treffer" + std::string(1000, 'y');
    test::nachricht_anlegen(
        zustand,
        {.chat = "cm", .rolle = "nutzer", .text = "Der 50rabatt gilt", .ts = "2025-06-01T10:00:00.000Z"});
    test::nachricht_anlegen(zustand,
                            {.chat = "cm", .rolle = "ki", .text = lang, .ts = "2025-06-02T10:00:00.000Z"});
    test::nachricht_anlegen(
        zustand,
        {.chat = "cm", .rolle = "zusammenfassung", .text = "Treffer", .ts = "2025-06-03T10:00:00.000Z"});
    test::nachricht_anlegen(
        zustand,
        {.chat = "cm", .rolle = "nutzer", .text = "Früh ein treffer", .ts = "2025-05-01T10:00:00.000Z"});
    ausfuehren("UPDATE nachrichten SET meldung_von='vscode-verlauf' WHERE text='Früh ein treffer'");

    for (const char* kurz : {"a", "   ", " b "})
        EXPECT_EQ(std::get<std::string>(suchen(kurz)), "q fehlt (mindestens 2 Zeichen).") << kurz;
    EXPECT_EQ(std::get<std::string>(suchen("ab", "", "", "fremd")), "Chat von Main nicht gefunden.");
    EXPECT_EQ(std::get<json>(suchen("qq"))["treffer"], 0);

    // Wildcards of the user's are dropped from the pattern but stay in the answer.
    json r = std::get<json>(suchen(" 50%_rabatt "));
    EXPECT_EQ(r["q"], "50%_rabatt");
    ASSERT_EQ(r["treffer"], 1);
    EXPECT_EQ(r["liste"][0]["wer"], "Owner");

    // Newest first; other roles are never hits; the excerpt starts 300 characters before the match.
    r = std::get<json>(suchen("TREFFER"));
    ASSERT_EQ(r["treffer"], 2);
    EXPECT_EQ(r["liste"][0]["wer"], "Antwort");
    EXPECT_EQ(r["liste"][0]["quelle"], "Main");
    EXPECT_EQ(r["liste"][0]["auszug"], std::string(300, 'x') + "Treffer" + std::string(493, 'y'));
    EXPECT_EQ(r["liste"][1]["quelle"], "VS Code");
    EXPECT_EQ(r["liste"][1]["auszug"], "Früh ein treffer");
    EXPECT_EQ(r.dump().find("\"liste\""), 1u);

    // A date as upper bound covers its whole day; a time is compared as it stands.
    EXPECT_EQ(std::get<json>(suchen("treffer", "", "2025-06-02"))["treffer"], 2);
    EXPECT_EQ(std::get<json>(suchen("treffer", "", "2025-06-02T09"))["treffer"], 1);
    EXPECT_EQ(std::get<json>(suchen("treffer", "2025-06-01", ""))["treffer"], 1);
}

std::vector<std::string> zeilen_von(const std::string& text) {
    std::vector<std::string> aus;
    for (size_t i = 0;;) {
        size_t ende = text.find('\n', i);
        aus.push_back(text.substr(i, ende == std::string::npos ? std::string::npos : ende - i));
        if (ende == std::string::npos)
            return aus;
        i = ende + 1;
    }
}

TEST_F(MainWerkzeuge, VscodeVerlaufAlsBlock) {
    auto block = [&] {
        auto db = zustand.db();
        return main_agent::vscode_verlauf_text(db, "cm");
    };
    auto zeile = [&](const std::string& rolle, const std::string& text, const std::string& ts,
                     const std::string& von = "vscode-verlauf") {
        const std::string id = lib::zufall_kennung(8);
        test::nachricht_anlegen(zustand, {.id = id, .chat = "cm", .rolle = rolle, .text = text, .ts = ts});
        ausfuehren("UPDATE nachrichten SET meldung_von='" + von + "' WHERE id='" + id + "'");
    };
    // Ordinary messages, other reporters and empty lines give no block.
    test::nachricht_anlegen(
        zustand, {.chat = "cm", .rolle = "nutzer", .text = "normal", .ts = "2025-06-01T09:00:00Z"});
    zeile("nutzer", "fremd", "2025-06-01T09:00:01Z", "schritt:1");
    zeile("nutzer", "", "2025-06-01T09:00:02Z");
    EXPECT_FALSE(block());

    // Answers alone still make a block, with the count 0; texts trimmed, secrets masked, long ones cut.
    zeile("ki", "  Antwort eins \n", "2025-06-01T10:00:00.000Z");
    zeile("ki", "Schlüssel sk-ant-api03-" + std::string(40, 'A') + " " + std::string(1600, 'z'),
          "2025-06-01T10:05:00.000Z");
    auto b = block();
    ASSERT_TRUE(b);
    const std::string kopf = "[Verlauf aus VS Code: die letzten 0 Owner-Nachrichten samt Antworten, älteste "
                             "oben. Älteres: verlauf_suchen]\n";
    EXPECT_TRUE(b->starts_with(kopf + "[01.06. 11:00] Aufsicht: Antwort eins\n[01.06. 11:05] Aufsicht: "
                                      "Schlüssel "))
        << b->substr(0, 300);
    EXPECT_EQ(b->find("sk-ant-api03-AAAA"), std::string::npos);
    EXPECT_TRUE(b->ends_with(" …[gekürzt]"));
    EXPECT_EQ(b->find("normal"), std::string::npos);
    EXPECT_EQ(b->find("fremd"), std::string::npos);

    // 250 owner messages, each answered: the newest 200 with every answer newer than the 201st.
    ausfuehren("DELETE FROM nachrichten WHERE chat_id='cm'");
    for (int i = 1; i <= 250; ++i) {
        zeile("nutzer", fmt::format("Frage {}", i),
              fmt::format("2025-07-01T10:{:02}:{:02}.000Z", i / 60, i % 60));
        zeile("ki", fmt::format("Antwort {}", i),
              fmt::format("2025-07-01T10:{:02}:{:02}.500Z", i / 60, i % 60));
    }
    b = block();
    ASSERT_TRUE(b);
    const auto zeilen = zeilen_von(*b);
    ASSERT_EQ(zeilen.size(), 1u + 200 + 201);
    EXPECT_EQ(zeilen[0], "[Verlauf aus VS Code: die letzten 200 Owner-Nachrichten samt Antworten, älteste "
                         "oben. Älteres: verlauf_suchen]");
    EXPECT_TRUE(zeilen[1].ends_with("] Aufsicht: Antwort 50")) << zeilen[1];
    EXPECT_TRUE(zeilen[2].ends_with("] Owner: Frage 51")) << zeilen[2];
    EXPECT_TRUE(zeilen.back().ends_with("] Aufsicht: Antwort 250")) << zeilen.back();

    // At most 120000 characters: the newest lines stay.
    ausfuehren("DELETE FROM nachrichten WHERE chat_id='cm'");
    for (int i = 0; i < 100; ++i)
        zeile("ki", fmt::format("{:03} ", i) + std::string(1400, 'l'),
              fmt::format("2025-08-01T10:00:{:02}.{:03}Z", i / 10, i));
    b = block();
    ASSERT_TRUE(b);
    const auto lang = zeilen_von(*b);
    EXPECT_LT(lib::zeichen_zaehlen(*b), 120000u + lang[0].size() + 1);
    EXPECT_GT(lang.size(), 70u);
    EXPECT_LT(lang.size(), 100u);
    EXPECT_NE(lang.back().find("] Aufsicht: 099 "), std::string::npos) << lang.back().substr(0, 40);
}

TEST_F(MainWerkzeuge, AgentenStand) {
    EXPECT_EQ(stand(), json::parse(R"({"agenten":[],"laeufe_von_aussen":[]})"));

    for (const char* c : {"ca", "cb", "cc", "cx"})
        test::chat_anlegen(zustand, {.id = c, .konto = "k"});
    agent_anlegen("a", "Alpha", "ca", 1);
    agent_anlegen("b", "Beta", "cb");
    agent_anlegen("c", "Gamma", "cc");
    ausfuehren("INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, erstellt_at, geaendert_at) VALUES "
               "('abo1', 'k', 'claude', 'abo', 'Mein Abo', 't', 't')");
    test::nachricht_anlegen(zustand,
                            {.id = "na", .chat = "ca", .rolle = "ki", .zustand = "laeuft", .abo_id = "abo1"});
    const std::string vor_119s = lib::zeit_text_aus_ms(lib::jetzt_ms() - 119000);
    const std::string vor_10min = lib::zeit_text_aus_ms(lib::jetzt_ms() - 600000);
    ausfuehren("INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at, start_at, "
               "nachricht_id) "
               "VALUES ('t1', 'k', 'a', 'hand', 'Alt', 'laeuft', 't', '" +
               vor_10min +
               "', NULL), "
               "('t2', 'k', 'a', 'hand', '  Neu\n  und  frisch ', 'laeuft', 't', '" +
               vor_119s +
               "', 'na'), "
               "('t3', 'k', 'b', 'hand', 'x', 'wartet', 't', NULL, NULL), ('t4', 'k', 'b', 'hand', 'x', "
               "'wartet', 't', NULL, NULL), "
               "('t5', 'k', 'b', 'hand', 'x', 'braucht_dich', 't', NULL, NULL), ('t6', 'k', 'c', 'hand', "
               "'x', 'fertig', 't', NULL, NULL)");
    test::nachricht_anlegen(zustand,
                            {.chat = "cc", .rolle = "ki", .text = "Ältere Antwort", .ts = "2025-01-01"});
    test::nachricht_anlegen(
        zustand, {.id = "schritt", .chat = "cc", .rolle = "ki", .text = "Schritt", .ts = "2025-01-02"});
    test::nachricht_anlegen(zustand, {.chat = "cc", .rolle = "ki", .text = "", .ts = "2025-01-03"});
    ausfuehren("UPDATE nachrichten SET meldung_von='schritt:1' WHERE id='schritt'");
    test::chat_anlegen(zustand, {.id = "aussen", .konto = "k", .titel = "", .lauf = R"({"extern":true})"});
    test::nachricht_anlegen(zustand,
                            {.chat = "aussen", .rolle = "ki", .zustand = "laeuft", .ts = "kein datum"});

    const json s = stand();
    ASSERT_EQ(s["agenten"].size(), 3u);
    // Paused wins over the running task, which is the one started last.
    EXPECT_EQ(
        s["agenten"][0].dump(),
        R"({"agent":"Alpha","aufgabe":{"abo":"Mein Abo","dauer_min":1,"id":"t2","text":"Neu und frisch"},)"
        R"("wartend":0,"zustand":"pausiert"})");
    EXPECT_EQ(s["agenten"][1].dump(), R"({"agent":"Beta","wartend":3,"zustand":"wartet"})");
    EXPECT_EQ(
        s["agenten"][2].dump(),
        R"({"agent":"Gamma","letzte":{"text":"Ältere Antwort","ts":"2025-01-01"},"wartend":0,"zustand":"frei"})");
    EXPECT_EQ(s["laeufe_von_aussen"].dump(), R"([{"abo":null,"dauer_min":null,"lauf":"aussen","titel":""}])");
}

TEST_F(MainWerkzeuge, DispatchAusDemWerkzeugschritt) {
    test::chat_anlegen(zustand, {.id = "cp", .konto = "k"});
    agent_anlegen("p", "Projekt", "cp");
    agent::LaufKontext k;
    k.zustand = zustand;
    k.konto_id = "k";
    k.main_werkzeug = [&](const std::string& name,
                          const json& args) -> std::optional<agent::WerkzeugErgebnis> {
        auto erg = main_agent::werkzeug_ausfuehren(zustand, "k", k.agent_id.value_or(""), name, args);
        if (!erg)
            return std::nullopt;
        return agent::WerkzeugErgebnis{erg->first, erg->second};
    };
    struct Fall {
        const char* agent;
        const char* name;
        json args;
        std::string text;
        bool fehler;
    };
    for (const auto& f : std::vector<Fall>{
             {"p", "agenten_stand", json::object(), "Nur Main darf dieses Werkzeug nutzen.", true},
             {"main", "agenten_stand", json::object(),
              R"({"agenten":[{"agent":"Projekt","wartend":0,"zustand":"frei"}],"laeufe_von_aussen":[]})",
              false},
             {"main", "verlauf_suchen", {{"q", 5}}, "q fehlt (mindestens 2 Zeichen).", true},
             {"main", "verlauf_suchen", {{"q", "xyz"}}, R"({"liste":[],"q":"xyz","treffer":0})", false},
             {"main", "lauf_stoppen", json::object(), "id fehlt.", true}}) {
        k.agent_id = f.agent;
        auto erg = agent::agent_werkzeug_ausfuehren(k, {"c1", f.name, f.args});
        ASSERT_TRUE(erg) << f.name;
        EXPECT_EQ(erg->text, f.text) << f.agent << " " << f.name;
        EXPECT_EQ(erg->fehler, f.fehler) << f.agent << " " << f.name;
    }
    k.agent_id = "main";
    auto unbekannt = agent::main_werkzeug_ausfuehren(k, {"c1", "Abos_Stand", json::object()});
    EXPECT_EQ(unbekannt.text, "Unbekanntes Main-Werkzeug Abos_Stand");
    EXPECT_TRUE(unbekannt.fehler);
    // The agent of a chat is the one whose own chat it is.
    auto db = zustand.db();
    EXPECT_EQ(agent::agent_des_chats(db, "cp"), "p");
    EXPECT_EQ(agent::agent_des_chats(db, "fremd"), std::nullopt);
}

} // namespace
