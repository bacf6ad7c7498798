// The compaction cut of a history, the check before an answer, and the window and share it uses.
#include "agent/agent.hpp"
#include "chats/chats.hpp"
#include "chats/verdichtung.hpp"
#include "db/db.hpp"
#include "lib/lib.hpp"
#include "test_hilfen.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

namespace {

using modelle::Assistent;
using modelle::Ergebnis;
using modelle::ModellNachricht;
using modelle::Nutzer;

// A message of n ASCII characters of the given kind; the text names the message, so a wrong
// slice shows which one moved.
ModellNachricht nachricht(char art, size_t zeichen, int nummer) {
    std::string text = std::to_string(nummer) + ":";
    text.resize(std::max(zeichen, text.size()), art);
    if (text.size() > zeichen)
        text.resize(zeichen);
    switch (art) {
    case 'n':
        return Nutzer{text};
    case 'a':
        return Assistent{text, {}};
    default:
        return Ergebnis{"id", "name", text, false};
    }
}

// "n70 a70 e70": kinds and character counts, numbered from 0.
std::vector<ModellNachricht> verlauf(const std::vector<std::pair<char, size_t>>& teile) {
    std::vector<ModellNachricht> v;
    for (size_t i = 0; i < teile.size(); ++i)
        v.push_back(nachricht(teile[i].first, teile[i].second, static_cast<int>(i)));
    return v;
}

std::vector<std::string> zeiten(size_t n) {
    std::vector<std::string> z;
    for (size_t i = 0; i < n; ++i)
        z.push_back("2026-01-01T00:00:0" + std::to_string(i) + ".000Z");
    return z;
}

std::string text_von(const ModellNachricht& n) {
    if (const auto* u = std::get_if<Nutzer>(&n))
        return u->text;
    if (const auto* a = std::get_if<Assistent>(&n))
        return a->text;
    return std::get<Ergebnis>(n).inhalt;
}

TEST(ChatsVerdichtung, Schneiden) {
    // 70 characters are 20 tokens; a budget of 160 keeps 40 tokens, i.e. two such messages.
    struct Fall {
        const char* name;
        std::vector<std::pair<char, size_t>> teile;
        uint32_t budget;
        size_t zeiten;
        std::optional<size_t> start; // first kept message; nothing: no cut
    };
    const Fall faelle[] = {
        {"leer", {}, 160, 0, std::nullopt},
        {"eine Nachricht", {{'n', 7000}}, 0, 1, std::nullopt},
        {"alles passt in ein Viertel", {{'n', 70}, {'a', 70}}, 160, 2, std::nullopt},
        {"die letzten zwei passen", {{'n', 70}, {'a', 70}, {'n', 70}, {'a', 70}}, 160, 4, 2},
        // The kept part would start with an answer: it moves to the next user message.
        {"Anfang auf Nutzer verschoben", {{'n', 70}, {'a', 70}, {'a', 70}, {'n', 35}, {'a', 35}}, 160, 5, 3},
        {"Ergebnis am Anfang", {{'n', 70}, {'e', 70}, {'n', 70}, {'a', 70}}, 240, 4, 2},
        // No user message before the last one: the last message alone.
        {"kein Nutzer davor", {{'n', 70}, {'a', 70}, {'e', 35}, {'a', 35}}, 160, 4, 3},
        {"letzte ist Nutzer", {{'n', 70}, {'a', 70}, {'e', 35}, {'n', 35}}, 160, 4, 3},
        // The newest message is kept even when it alone is larger than the keep budget.
        {"nur die neueste zu gross",
         {{'n', 7},
          {'a', 7},
          {'n', 7},
          {'a', 7},
          {'n', 7},
          {'a', 7},
          {'n', 7},
          {'a', 7},
          {'n', 7},
          {'a', 7000}},
         160,
         10,
         9},
        {"Budget null", {{'n', 1}, {'a', 1}, {'n', 1}}, 0, 3, 2},
        // Exactly at the keep budget still fits: 140 characters are 40 tokens.
        {"genau das Viertel", {{'a', 1}, {'n', 70}, {'a', 70}}, 160, 3, 1},
        {"ein Token mehr", {{'a', 1}, {'n', 70}, {'a', 74}}, 160, 3, 2},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        auto v = verlauf(f.teile);
        auto z = zeiten(f.zeiten);
        for (bool uebergabe : {false, true}) {
            auto plan = chats::verdichtung_schneiden(v, z, f.budget, uebergabe);
            ASSERT_EQ(plan.has_value(), f.start.has_value());
            if (!plan)
                continue;
            ASSERT_EQ(plan->aelter.size(), *f.start);
            ASSERT_EQ(plan->behalten.size(), v.size() - *f.start);
            for (size_t i = 0; i < v.size(); ++i)
                EXPECT_EQ(text_von(i < *f.start ? plan->aelter[i] : plan->behalten[i - *f.start]),
                          text_von(v[i]));
            EXPECT_EQ(plan->schnitt_zeit, z[*f.start - 1]);
            EXPECT_EQ(plan->uebergabe, uebergabe);
            EXPECT_EQ(plan->uebergabe_modell, std::nullopt);
        }
    }
}

TEST(ChatsVerdichtung, SchnittzeitOhneEintragIstJetzt) {
    auto v = verlauf({{'n', 70}, {'a', 70}, {'n', 70}, {'a', 70}});
    std::string vorher = lib::jetzt_text();
    auto plan = chats::verdichtung_schneiden(v, {"2026-01-01T00:00:00.000Z"}, 160, false);
    std::string nachher = lib::jetzt_text();
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->aelter.size(), 2u);
    // The time list ends before the last older message: the current time, same text form.
    EXPECT_EQ(plan->schnitt_zeit.size(), 24u);
    EXPECT_GE(plan->schnitt_zeit, vorher);
    EXPECT_LE(plan->schnitt_zeit, nachher);
}

TEST(ChatsVerdichtung, Planen) {
    EXPECT_EQ(chats::verdichtung_budget(200000, 0.9), 180000u);
    EXPECT_EQ(chats::verdichtung_budget(100000, 0.33), 33000u);
    EXPECT_EQ(chats::verdichtung_budget(4294967295u, 2.0), 4294967295u);
    EXPECT_EQ(chats::verdichtung_budget(1000, -0.5), 0u);
    EXPECT_EQ(chats::verdichtung_budget(1000, std::nan("")), 0u);

    // 100 tokens of history: 350 characters in five messages.
    auto v = verlauf({{'n', 70}, {'a', 70}, {'n', 70}, {'a', 70}, {'n', 70}});
    auto z = zeiten(5);
    // Window 200, share 0.5: budget 100 equals the estimate, so nothing is cut.
    EXPECT_FALSE(chats::verdichtung_planen(v, z, 200, false, 0.5));
    EXPECT_FALSE(chats::uebergabe_planen(v, z, 200, 0.5));
    // Budget 99: one token over; a quarter of it (24 tokens) keeps the newest message.
    auto plan = chats::verdichtung_planen(v, z, 198, false, 0.5);
    ASSERT_TRUE(plan);
    EXPECT_FALSE(plan->uebergabe);
    EXPECT_EQ(plan->aelter.size(), 4u);
    EXPECT_EQ(plan->behalten.size(), 1u);
    EXPECT_EQ(plan->schnitt_zeit, z[3]);
    auto uebergabe = chats::uebergabe_planen(v, z, 198, 0.5);
    ASSERT_TRUE(uebergabe);
    EXPECT_TRUE(uebergabe->uebergabe);
    EXPECT_EQ(uebergabe->aelter.size(), 4u);
    // Over the budget, but a single message cannot be cut.
    auto eine = verlauf({{'n', 7000}});
    EXPECT_FALSE(chats::verdichtung_planen(eine, zeiten(1), 20, false, 1.0));
}

TEST(AgentKontext, Groesse) {
    // Haiku models count 100000 whatever the tables say.
    modelle::kontext_merken("claude", "claude-haiku-testfenster", 200000);
    EXPECT_EQ(agent::kontext_groesse("claude", "claude-haiku-testfenster"), 100000u);
    EXPECT_EQ(agent::kontext_groesse("openrouter", "anthropic/Claude-HAIKU-3"), 100000u);
    modelle::kontext_merken("openai", "modell-mit-fenster", 123456);
    EXPECT_EQ(agent::kontext_groesse("openai", "modell-mit-fenster"), 123456u);
    EXPECT_EQ(agent::kontext_groesse("openai", "unbekannt-ohne-tabelle"),
              modelle::kontext_max_bestimmen("openai", "unbekannt-ohne-tabelle"));
}

TEST(AgentKontext, Anteil) {
    test::TempOrdner ordner;
    db::Datenbank datenbank(db::oeffnen(ordner / "zelta.db"));
    auto setzen = [&](const std::string& schluessel, const std::optional<std::string>& wert) {
        auto db = datenbank.sperren();
        db->exec("DELETE FROM einstellungen WHERE schluessel='" + schluessel + "'");
        if (wert)
            db::einstellung_setzen(*db, schluessel, *wert);
    };
    struct Fall {
        std::optional<std::string> wert;
        double erwartet;
    };
    const Fall faelle[] = {
        {std::nullopt, 0.9}, {"0.5", 0.5}, {" 0.75\n", 0.75}, {"1", 1.0},    {"+0.25", 0.25},
        {"1.0001", 0.9},     {"0", 0.9},   {"-0.5", 0.9},     {"abc", 0.9},  {"", 0.9},
        {"0.5x", 0.9},       {"nan", 0.9}, {"inf", 0.9},      {"1e-1", 0.1},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.wert.value_or("(fehlt)"));
        setzen("kontext.anteil.cloud", f.wert);
        setzen("kontext.anteil.lokal", std::nullopt);
        auto db = datenbank.sperren();
        EXPECT_DOUBLE_EQ(agent::kontext_anteil(db, "cloud"), f.erwartet);
        // Every kind but "lokal" reads the cloud setting.
        EXPECT_DOUBLE_EQ(agent::kontext_anteil(db, "irgendwas"), f.erwartet);
        EXPECT_DOUBLE_EQ(agent::kontext_anteil(db, "lokal"), 0.9);
    }
    setzen("kontext.anteil.lokal", "0.6");
    {
        auto db = datenbank.sperren();
        EXPECT_DOUBLE_EQ(agent::kontext_anteil(db, "lokal"), 0.6);
    }
    // A failing read counts as absent.
    datenbank.sperren()->exec("DROP TABLE einstellungen");
    auto db = datenbank.sperren();
    EXPECT_DOUBLE_EQ(agent::kontext_anteil(db, "lokal"), 0.9);
}

} // namespace
