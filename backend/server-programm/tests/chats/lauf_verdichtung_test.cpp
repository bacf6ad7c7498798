// The cut of a running turn's history, the summary request and the splice.
#include <gtest/gtest.h>

#include "chats/runden.hpp"
#include "chats/verdichtung.hpp"
#include "ereignisse/ereignisse.hpp"
#include "fake_anbieter.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using modelle::Assistent;
using modelle::Ergebnis;
using modelle::ModellNachricht;
using modelle::Nutzer;
using nlohmann::json;

// "n" user, "a" assistant, "e" tool result; each with a text of the given length.
std::vector<ModellNachricht> verlauf(const std::string& arten, size_t laenge) {
    std::vector<ModellNachricht> aus;
    for (size_t i = 0; i < arten.size(); ++i) {
        std::string t = std::to_string(i) + std::string(laenge, 'x');
        if (arten[i] == 'n')
            aus.emplace_back(Nutzer{t});
        else if (arten[i] == 'a')
            aus.emplace_back(Assistent{t, {}});
        else
            aus.emplace_back(Ergebnis{"c", "glob", t, false});
    }
    return aus;
}

TEST(LaufVerdichtung, Schnitt) {
    struct Fall {
        const char* arten;
        std::optional<size_t> aelter; // size of the older part, nothing for no cut
    };
    // Equal messages; the budget is the estimate of the whole history, and a quarter of it holds two
    // messages. A cut on a tool result moves on to the next user or assistant message.
    for (const auto& f : std::vector<Fall>{{"na", std::nullopt},
                                           {"n", std::nullopt},
                                           {"nanananana", 8},
                                           {"naeaeaeaen", 9},
                                           {"naeeeeeeee", std::nullopt},
                                           {"nananananae", 9}}) {
        auto v = verlauf(f.arten, 100);
        auto plan = chats::verlauf_schneiden(v, chats::tokens_schaetzen(v));
        ASSERT_EQ(plan.has_value(), f.aelter.has_value()) << f.arten;
        if (plan) {
            EXPECT_EQ(plan->aelter.size(), *f.aelter) << f.arten;
            EXPECT_EQ(plan->aelter.size() + plan->behalten.size(), v.size());
            EXPECT_FALSE(std::holds_alternative<Ergebnis>(plan->behalten.front())) << f.arten;
        }
    }
    // Even the last two above the quarter: the last message alone, unless it is a tool result.
    auto v = verlauf("nan", 10);
    auto plan = chats::verlauf_schneiden(v, 0);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->behalten.size(), 1u);
    EXPECT_FALSE(chats::verlauf_schneiden(verlauf("nae", 10), 0));
}

TEST(LaufVerdichtung, AuftragUndEinsetzen) {
    chats::Verdichtungsplan plan;
    plan.aelter = {Nutzer{"Frage"},
                   Assistent{"", {{"c1", "lesen", {{"pfad", "a"}}}, {"c2", "glob", {{"muster", "*"}}}}},
                   Ergebnis{"c1", "lesen", "kaputt", true}};
    auto a = chats::verdichtung_auftrag_bauen(plan, "m", 200000);
    EXPECT_EQ(a.denkstufe, "low");
    EXPECT_EQ(a.max_tokens, 24000u);
    EXPECT_TRUE(a.werkzeuge.empty());
    const auto& text = std::get<Nutzer>(a.nachrichten.at(0)).text;
    EXPECT_TRUE(
        text.ends_with("\n\n---\n\n### Nutzer\nFrage\n\n### KI\n\n[Werkzeug-Aufruf: lesen {\"pfad\":\"a\"}]\n"
                       "[Werkzeug-Aufruf: glob {\"muster\":\"*\"}]\n\n### Werkzeug-Ergebnis lesen (Fehler)\n"
                       "kaputt\n\n"))
        << text;
    // A window of 1 leaves two characters of the history, counted as characters.
    plan.aelter = {Nutzer{"äöü"}};
    auto klein = chats::verdichtung_auftrag_bauen(plan, "m", 1);
    EXPECT_TRUE(std::get<Nutzer>(klein.nachrichten.at(0)).text.ends_with("---\n\n\n\n"));

    auto neu =
        chats::zusammenfassung_einsetzen("S", {Nutzer{"A"}, Nutzer{"B"}, Assistent{"x", {}}, Nutzer{"C"}});
    ASSERT_EQ(neu.size(), 3u);
    EXPECT_EQ(std::get<Nutzer>(neu[0]).text, "[Zusammenfassung des bisherigen Verlaufs]\nS\n\nA\n\nB");
    EXPECT_EQ(std::get<Nutzer>(neu[2]).text, "C");
    EXPECT_EQ(chats::zusammenfassung_einsetzen("S", {}).size(), 1u);
}

test::Skript text_antwort(const std::string& text) {
    test::Skript s;
    s.kopf = {{"Content-Type", "text/event-stream"}};
    s.stuecke = {test::sse_openai({{{"choices", {{{"delta", {{"content", text}}}}}}}})};
    return s;
}

// A running turn of chat "c" compacts its own history against the fake provider.
class LaufVerdichtungImChat : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", ereignisse::ServerKonfig{});
    test::FakeAnbieter fake;
    modelle::ModellAnfrage anfrage;
    modelle::ModellZugang zugang;

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "a"});
        zustand.db()->exec(
            "INSERT INTO chats(id, konto_id, titel, anbieter, modell, erstellt_at, geaendert_at) "
            "VALUES ('c', 'a', 'T', 'lokal', 'qwen-test', 't', 't')");
        zugang.anbieter = "lokal";
        zugang.basis = fake.basis() + "/v1/";
        anfrage.modell = "qwen-test";
        anfrage.system = "Du hilfst.\n\n<aufgabenliste>\nalt\n</aufgabenliste>";
        anfrage.nachrichten = verlauf("nanananana", 2000);
    }
    std::string wert(const std::string& abfrage) {
        auto db = zustand.db();
        SQLite::Statement s(db.verbindung(), abfrage);
        return s.executeStep() ? s.getColumn(0).getString() : "<keine Zeile>";
    }
};

TEST_F(LaufVerdichtungImChat, SichertAufgabenUndErsetztDenBlock) {
    fake.antworten(
        {text_antwort("offen | | Login-Seite bauen | Nachricht 1 |"), text_antwort("Bisher: viel.")});
    auto fehler = chats::lauf_verdichten(zustand, std::string("c"), anfrage, zugang);
    ASSERT_FALSE(fehler) << *fehler;
    ASSERT_EQ(fake.anfragen().size(), 2u);
    // The old block goes, the new one stands once at the end.
    EXPECT_TRUE(anfrage.system.starts_with("Du hilfst.\n\n<aufgabenliste>\n")) << anfrage.system;
    EXPECT_TRUE(anfrage.system.ends_with("Offen:\n- [ ] Login-Seite bauen (Nachricht 1)\n</aufgabenliste>"))
        << anfrage.system;
    EXPECT_EQ(anfrage.system.find("<aufgabenliste>"), anfrage.system.rfind("<aufgabenliste>"));
    EXPECT_EQ(anfrage.system.find("\nalt\n"), std::string::npos);
    EXPECT_EQ(wert("SELECT zustand || '|' || text FROM chat_aufgaben WHERE chat_id='c'"),
              "offen|Login-Seite bauen");
    EXPECT_EQ(wert("SELECT grund FROM verdichtungen WHERE chat_id='c'"), "lauf");
    auto erste = std::get_if<modelle::Nutzer>(&anfrage.nachrichten.front());
    ASSERT_TRUE(erste);
    EXPECT_TRUE(erste->text.starts_with("[Zusammenfassung des bisherigen Verlaufs]\nBisher: viel."))
        << erste->text;
}

TEST_F(LaufVerdichtungImChat, OhneChatKeineAufgaben) {
    fake.antworten({text_antwort("Bisher: viel.")});
    const std::string system = anfrage.system;
    auto fehler = chats::lauf_verdichten(zustand, std::nullopt, anfrage, zugang);
    ASSERT_FALSE(fehler) << *fehler;
    EXPECT_EQ(fake.anfragen().size(), 1u);
    EXPECT_EQ(anfrage.system, system);
    EXPECT_EQ(wert("SELECT COUNT(*) FROM chat_aufgaben"), "0");
}

} // namespace
