// The context tools on a real chat history: the report with the advised compaction size, and a
// compaction on request that a loopback provider writes, judged by the stored summary.
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chats/kontext_werkzeug.hpp"
#include "db/db.hpp"
#include "fake_anbieter.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;

test::Skript antwort_text(const std::string& text, int status = 200) {
    test::Skript s;
    s.status = status;
    s.kopf = {{"Content-Type", "text/event-stream"}};
    s.stuecke = {test::sse_openai(
        {{{"choices", {{{"delta", {{"content", text}}}}}}},
         {{"choices", json::array()}, {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 3}}}}})};
    return s;
}

class KontextWerkzeug : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    test::FakeAnbieter fake;
    ereignisse::ServerZustand zustand = [this] {
        auto k = programm::konfig_vorgabe();
        k.art = "lokal";
        return ereignisse::zustand_anlegen(ordner / "zelta.db", k);
    }();

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "k"});
        test::chat_anlegen(zustand, {.id = "c", .konto = "k", .anbieter = "lokal", .modell = "qwen-test"});
        test::chat_anlegen(zustand,
                           {.id = "h", .konto = "k", .anbieter = "claude", .modell = "claude-haiku-4"});
        auto db = zustand.db();
        db::einstellung_setzen(db.verbindung(), "modell.basis.lokal", fake.basis() + "/v1/");
    }
    void verlauf(const std::string& chat, int anzahl, size_t zeichen) {
        for (int i = 0; i < anzahl; ++i)
            test::nachricht_anlegen(zustand, {.id = fmt::format("{}{}", chat, i),
                                              .chat = chat,
                                              .rolle = i % 2 == 0 ? "nutzer" : "ki",
                                              .text = std::string(zeichen, i % 2 == 0 ? 'f' : 'a'),
                                              .ts = fmt::format("2026-01-01T00:00:0{}.000Z", i)});
    }
    agent::WerkzeugErgebnis rufen(const std::string& name, const json& args = json::object(),
                                  std::optional<std::string> chat = "c") {
        return chats::kontext_werkzeug(zustand, name, args, chat, "k");
    }
    std::string wert(const std::string& sql) {
        auto db = zustand.db();
        SQLite::Statement s(db.verbindung(), sql);
        return s.executeStep() ? s.getColumn(0).getString() : "<keine Zeile>";
    }
};

TEST_F(KontextWerkzeug, StandMitAnteilUndFenster) {
    verlauf("h", 2, 4000);
    struct Fall {
        std::optional<std::string> anteil;
        std::string grenze;
    } faelle[] = {{std::nullopt, "90000"}, {"0.5", "50000"}, {"0", "90000"}, {"-1", "90000"},
                  {"1.5", "90000"},        {"abc", "90000"}, {"1", "100000"}};
    for (const auto& f : faelle) {
        {
            auto db = zustand.db();
            db.verbindung().exec("DELETE FROM einstellungen WHERE schluessel='kontext.anteil.lokal'");
            if (f.anteil)
                db::einstellung_setzen(db.verbindung(), "kontext.anteil.lokal", *f.anteil);
        }
        auto e = rufen("kontext_stand", json::object(), "h");
        EXPECT_FALSE(e.fehler);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(
            e.text, m,
            std::regex(R"(Kontext: (\d+) von (\d+) Token \((\d+) %\)\. Verdichten ab (\d+) Token\.)")))
            << e.text;
        EXPECT_EQ(m[4].str(), f.grenze) << f.anteil.value_or("-");
        // The window of a haiku model is smaller than its maximum; the percentage is of the maximum.
        const uint64_t tokens = std::stoull(m[1]), maximum = std::stoull(m[2]);
        EXPECT_GT(tokens, 1000u);
        EXPECT_GT(maximum, 100000u);
        EXPECT_EQ(std::stoull(m[3]), tokens * 100 / maximum);
    }
}

TEST_F(KontextWerkzeug, OhneChatKleinUndNichtNoetig) {
    for (const char* name : {"kontext_stand", "kontext_verdichten"}) {
        auto e = rufen(name, json::object(), std::nullopt);
        EXPECT_TRUE(e.fehler);
        EXPECT_EQ(e.text, "Kein Chat für diesen Lauf.");
        e = rufen(name, json::object(), "fehlt");
        EXPECT_TRUE(e.fehler);
        EXPECT_EQ(e.text, "Chat nicht gefunden.");
    }
    verlauf("c", 2, 1000);
    auto e = rufen("kontext_verdichten");
    EXPECT_FALSE(e.fehler);
    EXPECT_TRUE(std::regex_match(
        e.text, std::regex(R"(Kontext noch klein \(\d+ Tokens\), Verdichten lohnt nicht\.)")))
        << e.text;
    // One long message alone cannot be cut.
    test::nachricht_anlegen(zustand, {.id = "lang", .chat = "h", .text = std::string(200000, 'x')});
    e = rufen("kontext_verdichten", json::object(), "h");
    EXPECT_FALSE(e.fehler);
    EXPECT_TRUE(std::regex_match(
        e.text, std::regex(R"(Nicht nötig: \d+ Token, unter der Grenze\. Nichts geändert\.)")))
        << e.text;
    EXPECT_TRUE(fake.anfragen().empty());
}

TEST_F(KontextWerkzeug, VerdichtenMitZwischenstand) {
    verlauf("c", 6, 40000);
    fake.antworten({antwort_text("offen | | Login-Seite bauen | Nachricht 1 |"),
                    antwort_text("Bisher: Fragen und Antworten.")});
    auto e = rufen("kontext_verdichten", {{"zwischenstand", "  Teil 1 fertig.  "}});
    ASSERT_FALSE(e.fehler) << e.text;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        e.text, m,
        std::regex(
            R"(Verdichtet: vorher (\d+) Token, nachher (\d+) Token\. Die naechste Antwort nutzt die Zusammenfassung\.)")))
        << e.text;
    EXPECT_LT(std::stoull(m[2]), std::stoull(m[1]));
    EXPECT_EQ(wert("SELECT text FROM nachrichten WHERE rolle='zusammenfassung'"),
              "Bisher: Fragen und Antworten.\n\nZwischenstand: Teil 1 fertig.\n\n## Offene Aufgaben\n- [ ] "
              "Login-Seite bauen (Nachricht 1)");
    EXPECT_EQ(wert("SELECT grund FROM verdichtungen WHERE chat_id='c'"), "zwischenstand");
}

TEST_F(KontextWerkzeug, ModellFehltVerlaufBleibt) {
    verlauf("c", 6, 40000);
    fake.antworten(
        {antwort_text("offen | | Login-Seite bauen | Nachricht 1 |"), antwort_text("kaputt", 500)});
    auto e = rufen("kontext_verdichten", {{"zwischenstand", "   "}});
    EXPECT_TRUE(e.fehler);
    EXPECT_EQ(e.text, "Verdichten ist fehlgeschlagen (Modell nicht erreichbar). Verlauf unverändert.");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM nachrichten WHERE rolle='zusammenfassung'"), "0");
    EXPECT_FALSE(fake.anfragen().empty());
}

} // namespace
