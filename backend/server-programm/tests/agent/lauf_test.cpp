// The turn loop through the real server on loopback, answered by a scripted fake OpenAI-compatible
// provider: rounds with tool calls, their rows and results, the unknown action, the round limit and
// the stop; and the calls of one round side by side or in turn.
#include <algorithm>
#include <atomic>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "db/db.hpp"
#include "fake_anbieter.hpp"
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;

test::Skript strom(std::vector<json> chunks, int ein = 10) {
    chunks.push_back(
        {{"choices", json::array()}, {"usage", {{"prompt_tokens", ein}, {"completion_tokens", 2}}}});
    test::Skript s;
    s.kopf = {{"Content-Type", "text/event-stream"}};
    s.stuecke = {test::sse_openai(chunks)};
    return s;
}

json text_chunk(const std::string& t) {
    return {{"choices", {{{"delta", {{"content", t}}}}}}};
}

// A round that asks for the calls (name, arguments), after the text.
test::Skript aufrufe(const std::string& text, const std::vector<std::pair<std::string, json>>& calls,
                     int ein = 10) {
    std::vector<json> chunks;
    if (!text.empty())
        chunks.push_back(text_chunk(text));
    json liste = json::array();
    for (size_t i = 0; i < calls.size(); ++i)
        liste.push_back({{"index", i},
                         {"id", "call_" + std::to_string(i + 1)},
                         {"type", "function"},
                         {"function", {{"name", calls[i].first}, {"arguments", calls[i].second.dump()}}}});
    chunks.push_back({{"choices", {{{"delta", {{"tool_calls", liste}}}}}}});
    chunks.push_back({{"choices", {{{"delta", json::object()}, {"finish_reason", "tool_calls"}}}}});
    return strom(chunks, ein);
}

test::Skript text(const std::string& t) {
    return strom({text_chunk(t)});
}

class AgentLauf : public test::LokalChatTest {
  protected:
    test::HttpAntwort senden(const std::string& text) {
        return test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                             {.token = token, .koerper = json{{"text", text}}.dump()});
    }
    // The events of the answer stream, in order.
    static std::vector<json> ereignisse(const test::HttpAntwort& a) { return test::strom_werte(a); }
    // The tool messages of a request the provider received.
    json werkzeug_nachrichten(size_t anfrage) {
        json aus = json::array();
        const json koerper = json::parse(fake.anfragen().at(anfrage).koerper);
        for (const auto& m : koerper["messages"])
            if (m["role"] == "tool")
                aus.push_back(m);
        return aus;
    }
};

TEST_F(AgentLauf, ZweiAufrufeDannText) {
    fake.antworten({aufrufe("Ich lese.", {{"lesen", {{"pfad", "a.txt"}}}, {"glob", {{"muster", "*.md"}}}}),
                    text("Fertig")});
    auto a = senden("Lies bitte");
    ASSERT_EQ(a.status, 200) << a.koerper;
    ASSERT_EQ(fake.anfragen().size(), 2u);
    // Every call has its result, in call order, and the assistant turn that asked for them.
    auto ergebnisse = werkzeug_nachrichten(1);
    ASSERT_EQ(ergebnisse.size(), 2u);
    EXPECT_EQ(ergebnisse[0]["tool_call_id"], "call_1");
    // The executor ran both in the run's work folder: the file is missing, the search finds nothing.
    EXPECT_EQ(ergebnisse[0]["content"].get<std::string>().rfind("Kann a.txt nicht lesen: ", 0), 0u);
    EXPECT_EQ(ergebnisse[1]["tool_call_id"], "call_2");
    EXPECT_EQ(ergebnisse[1]["content"], "Keine Treffer.");
    // One row per call, keyed "w" and 16 hex digits.
    EXPECT_EQ(wert("SELECT group_concat(name || ':' || zustand || ':' || kurz, ',') FROM "
                   "(SELECT * FROM werkzeug_aufrufe ORDER BY name DESC)"),
              "lesen:fehler:lesen a.txt,glob:fertig:glob *.md");
    EXPECT_EQ(
        zahl("SELECT count(*) FROM werkzeug_aufrufe WHERE id GLOB 'w[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]"
             "[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]' "
             "AND length(id)=17"),
        2);
    EXPECT_EQ(wert("SELECT group_concat(ergebnis || '/' || werkzeuge, ',') FROM "
                   "(SELECT * FROM modell_runden ORDER BY runde)"),
              "werkzeug/2,text/0");
    EXPECT_EQ(wert("SELECT text FROM nachrichten WHERE rolle='ki'"), "Ich lese.\n\nFertig");
    EXPECT_EQ(wert("SELECT tokens_ein || '/' || tokens_aus FROM nachrichten WHERE rolle='ki'"), "20/4");
}

TEST_F(AgentLauf, UnbekannteAktionGehtMaskiertZumModell) {
    struct Fall {
        const char* kundendaten;
        const char* erwartet;
    };
    for (const auto& f : std::vector<Fall>{
             {nullptr, "Unbekannte Aktion „[E-MAIL]“ für lauf. Erlaubt: nachricht, stoppen."},
             {"aus", "Unbekannte Aktion „max@example.com“ für lauf. Erlaubt: nachricht, stoppen."}}) {
        SCOPED_TRACE(f.kundendaten ? f.kundendaten : "an");
        if (f.kundendaten)
            sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('datenschutz.kundendaten', 'aus')");
        size_t vorher = fake.anfragen().size();
        fake.antworten({aufrufe("", {{"lauf", {{"aktion", "max@example.com"}}}}), text("Gut")});
        ASSERT_EQ(senden(f.kundendaten ? "Noch einmal" : "Los").status, 200);
        ASSERT_EQ(fake.anfragen().size(), vorher + 2);
        auto ergebnisse = werkzeug_nachrichten(vorher + 1);
        ASSERT_EQ(ergebnisse.size(), 1u);
        EXPECT_EQ(ergebnisse[0]["content"], f.erwartet);
        EXPECT_EQ(zahl("SELECT count(*) FROM werkzeug_aufrufe"), 0);
    }
}

TEST_F(AgentLauf, WebsuchenNebeneinanderUndMitHandelndemNacheinander) {
    test::Skript treffer{200,
                         {{"Content-Type", "application/json"}},
                         {json{{"results", {{{"title", "Eins"}, {"url", "https://a.example/1"}}}}}.dump()}};
    treffer.pause = std::chrono::milliseconds(300);
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('suche.takt_je_minute', '0')");
    struct Fall {
        size_t suchen;
        bool mit_schreiben;
        int hoechstens;
    };
    int runde = 0;
    for (const auto& f : std::vector<Fall>{{2, false, 2}, {2, true, 1}, {12, false, 8}}) {
        SCOPED_TRACE(testing::Message() << f.suchen << (f.mit_schreiben ? " und schreiben" : ""));
        // A search engine on loopback that takes 300 ms an answer and counts how many it answers at once.
        test::FakeAnbieter suche;
        suche.antworten({treffer});
        sql("INSERT OR REPLACE INTO einstellungen(schluessel, wert) VALUES ('suche.searxng', '" +
            suche.basis() + "/')");
        ++runde;
        std::vector<std::pair<std::string, json>> calls;
        // Each its own question, so none comes from the search cache.
        for (size_t i = 0; i < f.suchen; ++i)
            calls.push_back({"websuche", {{"frage", fmt::format("Frage {}-{}", runde, i)}}});
        if (f.mit_schreiben)
            calls.push_back({"schreiben", {{"pfad", "notiz.txt"}, {"inhalt", "x"}}});
        const size_t vorher = fake.anfragen().size();
        fake.antworten({aufrufe("", calls), text("Fertig")});
        const auto beginn = std::chrono::steady_clock::now();
        auto a = senden(fmt::format("Suche {}", runde));
        const auto dauer = std::chrono::steady_clock::now() - beginn;
        ASSERT_EQ(a.status, 200) << a.koerper;
        ASSERT_EQ(suche.anfragen().size(), f.suchen);
        EXPECT_EQ(suche.offen_max(), f.hoechstens);
        // The results come back in call order, each the search engine's hit list. The answer drawn
        // from web sources then gets its source check, a third request.
        ASSERT_EQ(fake.anfragen().size(), vorher + 3);
        // The chat's history brings the earlier cases' results along; this round's come last.
        auto alle = werkzeug_nachrichten(vorher + 1);
        ASSERT_GE(alle.size(), calls.size());
        const json ergebnisse(alle.end() - static_cast<std::ptrdiff_t>(calls.size()), alle.end());
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(ergebnisse[i]["tool_call_id"], fmt::format("call_{}", i + 1));
            if (i < f.suchen) {
                EXPECT_TRUE(ergebnisse[i]["content"].get<std::string>().starts_with(
                    "1. Eins\n   https://a.example/1"))
                    << ergebnisse[i]["content"];
            }
        }
        if (f.hoechstens == 1) {
            EXPECT_GE(dauer, std::chrono::milliseconds(600));
        }
    }
}

TEST_F(AgentLauf, RundengrenzeNachAchtzigAnfragen) {
    fake.antworten({aufrufe("", {{"glob", {{"muster", "*"}}}})});
    auto a = senden("Endlos");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(fake.anfragen().size(), 80u);
    auto e = ereignisse(a);
    ASSERT_GE(e.size(), 2u);
    const json& ende = e.back();
    EXPECT_EQ(ende["art"], "ende");
    EXPECT_EQ(ende["fehler"], nullptr);
    const json& hinweis = e[e.size() - 2];
    EXPECT_EQ(hinweis["art"], "text");
    EXPECT_EQ(hinweis["t"],
              "\n\nIch bin noch nicht fertig (80 Schritte erreicht). Schreib „weiter“, dann mache ich "
              "an derselben Stelle weiter.");
    // The last round's calls are not run.
    EXPECT_EQ(zahl("SELECT count(*) FROM werkzeug_aufrufe"), 79);
    EXPECT_EQ(zahl("SELECT count(*) FROM modell_runden WHERE ergebnis='werkzeug'"), 80);
}

TEST_F(AgentLauf, ModellfehlerEndetMitSeinemCode) {
    test::Skript kaputt;
    kaputt.status = 500;
    kaputt.stuecke = {"kaputt"};
    fake.antworten({aufrufe("", {{"glob", {{"muster", "*"}}}}), kaputt});
    auto a = senden("Versuch");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(fake.anfragen().size(), 2u);
    EXPECT_EQ(wert("SELECT zustand FROM nachrichten WHERE rolle='ki'"), "fehler");
    EXPECT_EQ(wert("SELECT group_concat(ergebnis, ',') FROM (SELECT * FROM modell_runden ORDER BY runde)"),
              "werkzeug,fehler");
}

TEST_F(AgentLauf, StoppInHaengenderRunde) {
    test::Skript haengt;
    haengt.kopf = {{"Content-Type", "text/event-stream"}};
    haengt.stuecke = {test::sse_openai({text_chunk("Anfang")}, false)};
    haengt.offen_halten = true;
    fake.antworten({aufrufe("", {{"glob", {{"muster", "*"}}}}), haengt});
    std::optional<test::HttpAntwort> a;
    std::thread t([&] { a = senden("Warte"); });
    ASSERT_TRUE(test::warten_bis([&] { return fake.anfragen().size() == 2; }));
    auto stopp = test::anfrage(port, "POST", "/api/v1/chats/c/stopp", {.token = token});
    EXPECT_EQ(stopp.status, 200) << stopp.koerper;
    t.join();
    ASSERT_TRUE(test::warten_bis([&] { return zahl("SELECT count(*) FROM modell_runden") == 2; }));
    EXPECT_EQ(wert("SELECT group_concat(ergebnis, ',') FROM (SELECT * FROM modell_runden ORDER BY runde)"),
              "werkzeug,abgebrochen");
    EXPECT_EQ(wert("SELECT zustand FROM nachrichten WHERE rolle='ki'"), "abgebrochen");
    // The stop books the first round's tokens into the answer once; the loop, ending after it, adds
    // no second 'abgebrochen' row and no second total.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(zahl("SELECT count(*) FROM modell_runden WHERE ergebnis='abgebrochen'"), 1);
    EXPECT_EQ(wert("SELECT tokens_ein || '/' || tokens_aus FROM nachrichten WHERE rolle='ki'"), "10/2");
}

// A follow-up typed while the run works reaches the next round as one user message and is
// announced on the answer's stream.
TEST_F(AgentLauf, NachschubMittenImLauf) {
    auto erste = aufrufe("Ich suche.", {{"glob", {{"muster", "*"}}}});
    erste.halten = true;
    fake.antworten({erste, text("Gut")});
    std::optional<test::HttpAntwort> a;
    std::thread t([&] { a = senden("Los"); });
    ASSERT_TRUE(test::warten_bis([&] { return fake.anfragen().size() == 1; }));
    auto n = test::anfrage(port, "POST", "/api/v1/chats/c/nachschub",
                           {.token = token, .koerper = R"({"text":"Und die Tests?"})"});
    EXPECT_EQ(n.status, 202) << n.koerper;
    fake.freigeben();
    t.join();
    ASSERT_TRUE(a);
    ASSERT_EQ(fake.anfragen().size(), 2u);
    const json nachrichten = json::parse(fake.anfragen()[1].koerper)["messages"];
    ASSERT_GE(nachrichten.size(), 2u);
    EXPECT_EQ(nachrichten[nachrichten.size() - 2]["role"], "tool");
    EXPECT_EQ(
        nachrichten.back(),
        (json{{"role", "user"}, {"content", "[Nachricht vom Nutzer während des Laufs]: Und die Tests?"}}));
    auto e = ereignisse(*a);
    auto nachschub = std::find_if(e.begin(), e.end(), [](const json& x) { return x["art"] == "nachschub"; });
    ASSERT_NE(nachschub, e.end());
    EXPECT_EQ((*nachschub)["anzahl"], 1);
    auto gut = std::find_if(e.begin(), e.end(),
                            [](const json& x) { return x["art"] == "text" && x["t"] == "\n\nGut"; });
    EXPECT_LT(nachschub - e.begin(), gut - e.begin());
    EXPECT_EQ(wert("SELECT text FROM nachrichten WHERE rolle='ki'"), "Ich suche.\n\nGut");
}

// A helper's late result reaches its manager's running answer through the planner of the real
// server: at the next hand-over point, after the tool result, as the follow-up user item.
TEST_F(AgentLauf, NachgereichtesErgebnisKommtInDieLaufendeAntwort) {
    test::chat_anlegen(db_pfad, {.id = "ch"});
    sql("INSERT INTO agenten(id, konto_id, art, name, chat_id, eltern_id, erstellt_at) VALUES ('m', 'a', "
        "'manager', 'Web', 'c', NULL, 't0'), ('h', 'a', 'helfer', 'Hilfe', 'ch', 'm', 't1');"
        "INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at, ergebnis) VALUES "
        "('f1', 'a', 'h', 'manager', 'Logos', 'fertig', 't', 'Drei Logos')");
    auto erste = aufrufe("Ich suche.", {{"glob", {{"muster", "*"}}}});
    erste.halten = true;
    fake.antworten({erste, text("Gut")});
    std::optional<test::HttpAntwort> a;
    std::thread t([&] { a = senden("Los"); });
    ASSERT_TRUE(test::warten_bis([&] { return fake.anfragen().size() == 1; }));
    const std::string antwort = wert("SELECT id FROM nachrichten WHERE rolle='ki' AND zustand='laeuft'");
    const laufzeit::Nachreichen satz{"f1", "m", "h", "Hilfe", "Logos", "a", lib::jetzt_text()};
    {
        SQLite::Database db = db::oeffnen(db_pfad);
        SQLite::Statement s(
            db, "INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at, "
                "start_at, nachricht_id) VALUES ('am', 'a', 'm', 'hand', 'x', 'laeuft', 't', ?1, ?2)");
        s.bind(1, lib::jetzt_text());
        s.bind(2, antwort);
        s.exec();
        db::einstellung_setzen(db, "helfer.nachreichen.f1", satz.als_text());
    }
    // The planner passes every 15 s.
    EXPECT_TRUE(test::warten_bis(
        [&] {
            return zahl("SELECT COUNT(*) FROM einstellungen WHERE schluessel='helfer.nachreichen.f1'") == 0;
        },
        std::chrono::seconds(40)));
    fake.freigeben();
    t.join();
    ASSERT_TRUE(a);
    ASSERT_EQ(fake.anfragen().size(), 2u);
    const std::string kanal =
        "[Agenten-Kanal – Nachgereicht]: Nachgereicht: Helfer h (Hilfe), Auftrag f1 – Ergebnis:\nDrei Logos";
    const json nachrichten = json::parse(fake.anfragen()[1].koerper)["messages"];
    EXPECT_EQ(nachrichten[nachrichten.size() - 2]["role"], "tool");
    EXPECT_EQ(nachrichten.back(),
              (json{{"role", "user"}, {"content", "[Nachricht vom Nutzer während des Laufs]: " + kanal}}));
    auto e = ereignisse(*a);
    EXPECT_NE(std::find_if(e.begin(), e.end(),
                           [](const json& x) { return x["art"] == "kanal" && x["von"] == "Nachgereicht"; }),
              e.end());
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM nachrichten WHERE chat_id='c' AND rolle='nutzer' AND text='" +
                   kanal + "'"),
              1);
}

// The live token figures of a round reach the stream: the first text piece's estimate, then the
// provider's report.
TEST_F(AgentLauf, TokenEreignisseImStrom) {
    fake.antworten({text("Hallo Welt")});
    auto a = senden("Hi");
    ASSERT_EQ(a.status, 200);
    std::vector<json> tokens;
    for (const auto& e : ereignisse(a))
        if (e["art"] == "tokens")
            tokens.push_back(e);
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0]["geschaetzt"], true);
    EXPECT_EQ(tokens[0]["runde_aus"], 2);
    EXPECT_EQ(tokens[1]["geschaetzt"], false);
    EXPECT_EQ(tokens[1]["ein"], 10);
    EXPECT_EQ(tokens[1]["aus"], 2);
    EXPECT_EQ(tokens[1]["cache"], 0);
}

// A round's input above the round budget: the history is compacted before the next round, once
// per overflow; a blank summary changes nothing and is not tried again.
TEST_F(AgentLauf, VerdichtungZwischenDenRunden) {
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('kontext.anteil.lokal', '0.001')");
    const std::string lang(2000, 'x');
    fake.antworten({aufrufe("Ich lese.", {{"glob", {{"muster", "*.md"}}}}, 100000), text("keine"),
                    text("Kurz: alles gelesen."), text("Fertig")});
    ASSERT_EQ(senden(lang).status, 200);
    auto anfragen = fake.anfragen();
    ASSERT_EQ(anfragen.size(), 4u);
    // The chat's tasks of the older part are extracted before the summary is written.
    std::string extraktion;
    const json extraktion_koerper = json::parse(anfragen[1].koerper);
    for (const auto& m : extraktion_koerper["messages"])
        if (m["role"] == "user" && extraktion.empty())
            extraktion = m["content"].get<std::string>();
    EXPECT_TRUE(extraktion.starts_with("Ziehe aus dem folgenden")) << extraktion;
    auto zusammenfassen = json::parse(anfragen[2].koerper);
    EXPECT_EQ(zusammenfassen["messages"][0]["content"],
              "Du verdichtest Chat-Verläufe für die Weitergabe. Antworte in der Sprache des Verlaufs.");
    EXPECT_EQ(zusammenfassen.contains("tools"), false);
    const std::string auftrag = zusammenfassen["messages"][1]["content"];
    EXPECT_TRUE(auftrag.starts_with("Fasse den folgenden Chat-Verlauf")) << auftrag;
    EXPECT_NE(auftrag.find("### Nutzer\n" + lang), std::string::npos);
    // The next round starts with the summary; the newest step stays word for word.
    auto weiter = json::parse(anfragen[3].koerper)["messages"];
    ASSERT_EQ(weiter.size(), 4u) << weiter.dump();
    EXPECT_EQ(weiter[1]["content"], "[Zusammenfassung des bisherigen Verlaufs]\nKurz: alles gelesen.");
    EXPECT_EQ(weiter[2]["role"], "assistant");
    EXPECT_EQ(weiter[3]["role"], "tool");
    EXPECT_EQ(
        wert("SELECT grund || '/' || modell || '/' || (tokens_nachher < tokens_vorher) FROM verdichtungen"),
        "lauf/qwen-test/1");
    EXPECT_EQ(wert("SELECT text FROM nachrichten WHERE rolle='ki'"), "Ich lese.\n\nFertig");
}

TEST_F(AgentLauf, LeereZusammenfassungWirdNichtWiederholt) {
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('kontext.anteil.lokal', '0.001')");
    fake.antworten({aufrufe("", {{"glob", {{"muster", "a"}}}}, 100000), text("   "),
                    aufrufe("", {{"glob", {{"muster", "b"}}}}, 100000), text("Fertig")});
    ASSERT_EQ(senden(std::string(2000, 'y')).status, 200);
    EXPECT_EQ(fake.anfragen().size(), 4u);
    EXPECT_EQ(zahl("SELECT count(*) FROM verdichtungen"), 0);
    EXPECT_NE(server->fehlerausgabe().find(
                  "Lauf-Verdichtung fehlgeschlagen: antwort_leer: Keine Zusammenfassung erhalten.\n"),
              std::string::npos)
        << server->fehlerausgabe();
}

// --- the calls of one round ---

struct Messung {
    std::atomic<int> laufend{0};
    std::atomic<int> hoechstens{0};
    agent::WerkzeugErgebnis schritt(const std::string& name) {
        int jetzt = ++laufend;
        int alt = hoechstens.load();
        while (jetzt > alt && !hoechstens.compare_exchange_weak(alt, jetzt)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        --laufend;
        return {name, false};
    }
};

std::vector<modelle::WerkzeugAnfrage> runde(const std::vector<std::string>& namen) {
    std::vector<modelle::WerkzeugAnfrage> aus;
    for (size_t i = 0; i < namen.size(); ++i)
        aus.push_back({"c" + std::to_string(i), namen[i], json::object()});
    return aus;
}

TEST(AufrufeEinerRunde, NebeneinanderNurWennAlleNurLesen) {
    struct Fall {
        std::vector<std::string> namen;
        int hoechstens;
    };
    for (const auto& f : std::vector<Fall>{{{"lesen", "grep"}, 2},
                                           {{"lesen", "schreiben"}, 1},
                                           {{"lesen"}, 1},
                                           {{"lesen", "agent_schreiben"}, 1},
                                           {{"lesen", "browser_oeffnen"}, 1},
                                           {std::vector<std::string>(12, "grep"), 8}}) {
        Messung m;
        auto aufrufe = runde(f.namen);
        auto beginn = std::chrono::steady_clock::now();
        auto ergebnisse = agent::aufrufe_ausfuehren(
            aufrufe, [&](size_t i) { return m.schritt(aufrufe[i].name + std::to_string(i)); },
            [] { return true; });
        auto dauer = std::chrono::steady_clock::now() - beginn;
        EXPECT_EQ(m.hoechstens.load(), f.hoechstens) << f.namen.size() << " " << f.namen[0];
        // Results keep the call order whatever order the calls finished in.
        ASSERT_EQ(ergebnisse.size(), f.namen.size());
        for (size_t i = 0; i < f.namen.size(); ++i)
            EXPECT_EQ(ergebnisse[i].text, f.namen[i] + std::to_string(i));
        if (f.hoechstens == 1) {
            EXPECT_GE(dauer, std::chrono::milliseconds(300 * f.namen.size()));
        }
    }
}

TEST(AufrufeEinerRunde, GleichzeitigErlaubt) {
    struct Fall {
        const char* name;
        json argumente;
        bool erlaubt;
    };
    for (const auto& f : std::vector<Fall>{{"lesen", json::object(), true},
                                           {"schreiben", json::object(), false},
                                           {"heimnetz", {{"aktion", "scan"}}, true},
                                           {"heimnetz", {{"aktion", "messen"}}, true},
                                           {"heimnetz", {{"aktion", "shell"}}, false},
                                           {"heimnetz", json::object(), false},
                                           {"nachricht_an", json::object(), false},
                                           {"team_beanspruchen", json::object(), false},
                                           {"haenge_fest", json::object(), false},
                                           {"neuer_schritt", json::object(), false},
                                           {"schritt_teilen", json::object(), false},
                                           {"helfer_beauftragen", json::object(), true},
                                           {"gibt_es_nicht", json::object(), false}})
        EXPECT_EQ(agent::gleichzeitig_erlaubt(f.name, f.argumente), f.erlaubt)
            << f.name << " " << f.argumente;
}

TEST(AufrufeEinerRunde, StoppVerwirftDieRestlichenErgebnisse) {
    auto aufrufe = runde({"lesen", "grep", "glob"});
    int gefragt = 0;
    auto ergebnisse = agent::aufrufe_ausfuehren(
        aufrufe,
        [&](size_t i) {
            return agent::WerkzeugErgebnis{aufrufe[i].name, false};
        },
        [&] { return ++gefragt <= 1; });
    ASSERT_EQ(ergebnisse.size(), 1u);
    EXPECT_EQ(ergebnisse[0].text, "lesen");
}

} // namespace
