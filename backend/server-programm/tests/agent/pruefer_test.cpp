// The source checker's pass against a scripted fake provider on loopback, the reading of its reply,
// the page texts behind a web tool's result, and the input limit of Haiku models.
#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "fake_anbieter.hpp"
#include "lib/lib.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;

std::string wiederholt(std::string_view stueck, size_t n) {
    std::string aus;
    for (size_t i = 0; i < n; ++i)
        aus += stueck;
    return aus;
}

TEST(PrueferAntwort, TextUndBelege) {
    struct Fall {
        const char* antwort;
        const char* text;
        json belege;
    };
    const json eintrag = {{{"stelle", "a"}, {"urteil", "belegt"}}};
    for (const auto& f :
         std::vector<Fall>{{"Satz.\n<<<BELEGE [] BELEGE>>>", "Satz.", json::array()},
                           {"  Nur Text \n", "Nur Text", json::array()},
                           {"Satz. <<<BELEGE {\"a\":1} BELEGE>>>", "Satz.", json::array()},
                           {"Satz. <<<BELEGE [kaputt BELEGE>>>", "Satz.", json::array()},
                           // Without its end the block runs to the end of the reply.
                           {"Satz. <<<BELEGE [{\"stelle\":\"a\",\"urteil\":\"belegt\"}]", "Satz.", eintrag},
                           // Two blocks: the text ends at the first, the evidence is the first block's.
                           {"Satz. <<<BELEGE [{\"stelle\":\"a\",\"urteil\":\"belegt\"}] BELEGE>>> mehr "
                            "<<<BELEGE [] BELEGE>>>",
                            "Satz.", eintrag}}) {
        auto [text, belege] = agent::pruefer_antwort_lesen(f.antwort);
        EXPECT_EQ(text, f.text) << f.antwort;
        EXPECT_EQ(belege, f.belege) << f.antwort;
    }
}

TEST(PrueferText, QuellenUndFrage) {
    agent::Quellensammlung leer;
    EXPECT_EQ(agent::pruefer_text(leer, "F", "A"),
              "<<<FRAGE\nF\nFRAGE>>>\n\n<<<ANTWORT\nA\nANTWORT>>>\n\nQuellen:\nkeine");

    agent::Quellensammlung q;
    agent::quellen_ablegen(q, {"1", "lesen", {{"pfad", "a.txt"}}}, "Inhalt", false);
    agent::quellen_ablegen(q, {"2", "lesen", {{"pfad", "b.txt"}}}, wiederholt("ä", 3001), true);
    const std::string frage_6000 = wiederholt("ö", 6000);
    const std::string text = agent::pruefer_text(q, frage_6000, "A");
    EXPECT_NE(text.find("<<<FRAGE\n" + frage_6000 + "\nFRAGE>>>"), std::string::npos);
    // Failed results count as sources too, cut to 3000 characters.
    EXPECT_NE(text.find("Quellen:\n[lesen a.txt]\nInhalt\n\n[lesen b.txt]\n" + wiederholt("ä", 3000) + " …"),
              std::string::npos)
        << text.substr(text.find("Quellen:"), 80);
    EXPECT_NE(agent::pruefer_text(q, frage_6000 + "x", "A").find("<<<FRAGE\n" + frage_6000 + " …\nFRAGE>>>"),
              std::string::npos);
    EXPECT_TRUE(q.quellen.empty());
}

TEST(PrueferPrompt, EnglischNurFuerEnGenau) {
    const std::string beispiel =
        "<<<BELEGE [{\"stelle\":\"genau geprüfter Satz aus der "
        "Antwort\",\"urteil\":\"belegt|berichtigt|unbelegt\","
        "\"quelle\":\"Quell-Adresse aus der Liste\",\"beleg\":\"wörtlicher Satz aus dieser Quelle\","
        "\"korrektur\":\"richtiger Text bei berichtigt, sonst leer\"}] BELEGE>>>";
    for (const char* sprache : {"de", "EN", "en-US", ""}) {
        const std::string p = agent::pruefer_prompt(sprache);
        EXPECT_TRUE(p.starts_with("Du bist der QUELLEN-PRÜFER, der zweite Durchgang.")) << sprache;
        EXPECT_NE(p.find(beispiel), std::string::npos) << sprache;
        EXPECT_NE(p.find("⟦ohne Quelle⟧. \n2. Rechenaufgaben"), std::string::npos);
    }
    const std::string en = agent::pruefer_prompt("en");
    EXPECT_TRUE(en.starts_with("You are the SOURCE CHECKER (QUELLEN-PRÜFER), the second pass."));
    EXPECT_NE(en.find("(e.g. \"as of 2026, § 12 UStG\")"), std::string::npos);
    EXPECT_NE(
        en.find("[{\"stelle\":\"exact checked sentence from the answer\",\"urteil\":\"belegt|berichtigt|"
                "unbelegt\""),
        std::string::npos);
    EXPECT_TRUE(en.ends_with("Keep the language of the answer."));
}

TEST(QuellenAusErgebnis, SeitenJeAdresse) {
    auto seiten = agent::quellen_aus_ergebnis("websuche", json::object(),
                                              "Vorspann\n1. Erste\nhttps://a.example.com/x\nZeile "
                                              "eins\r\nZeile zwei\n2. Zweite\n https://b.example.org/ \nB\n");
    ASSERT_EQ(seiten.size(), 2u);
    EXPECT_EQ(seiten[0].url, "https://a.example.com/x");
    EXPECT_EQ(seiten[0].domain, "example.com");
    EXPECT_EQ(seiten[0].text, "Zeile eins\nZeile zwei\n2. Zweite\n");
    EXPECT_EQ(seiten[1].url, "https://b.example.org/");
    EXPECT_EQ(seiten[1].text, "B\n");

    auto seite =
        agent::quellen_aus_ergebnis("seite_lesen", {{"url", "https://www.shop.co.uk/p"}}, "# Titel\nText");
    ASSERT_EQ(seite.size(), 1u);
    EXPECT_EQ(seite[0].domain, "shop.co.uk");
    EXPECT_EQ(seite[0].text, "# Titel\nText");
    EXPECT_TRUE(agent::quellen_aus_ergebnis("seite_lesen", {{"url", "ftp://x"}}, "Text").empty());
    EXPECT_TRUE(
        agent::quellen_aus_ergebnis("lesen", {{"pfad", "https://a.de"}}, "https://a.de\nText").empty());
}

TEST(Haiku, SchaetzungUndGrenze) {
    struct Fall {
        std::string system;
        int64_t tokens;
    };
    for (const auto& f : std::vector<Fall>{{"", 0}, {"a", 1}, {"abcd", 1}, {"abcde", 2}, {"äöüß", 1}}) {
        modelle::ModellAnfrage a;
        a.system = f.system;
        EXPECT_EQ(agent::anfrage_tokens_schaetzen(a), f.tokens) << f.system;
    }

    // Tools, calls and results count their names, texts and compact JSON, never ids or the model.
    modelle::ModellAnfrage a;
    a.modell = "langer-modellname";
    a.werkzeuge.push_back({"ab", "cd", json{{"x", 1}}});                                       // 2 + 2 + 7
    a.nachrichten.emplace_back(modelle::Nutzer{"efgh"});                                       // 4
    a.nachrichten.emplace_back(modelle::Assistent{"ij", {{"id-lang", "kl", json::object()}}}); // 2 + 2 + 2
    a.nachrichten.emplace_back(modelle::Ergebnis{"id-lang", "mn", "op"});                      // 2 + 2
    EXPECT_EQ(agent::anfrage_tokens_schaetzen(a), (25 + 3) / 4);

    for (const char* name : {"claude-haiku-4", "HAIKU", "Claude-Haiku"})
        EXPECT_TRUE(agent::ist_haiku(name)) << name;
    EXPECT_FALSE(agent::ist_haiku("claude-haik-1"));

    modelle::ModellAnfrage grenze;
    grenze.modell = "claude-haiku-5-5";
    grenze.system = std::string(99999 * 4, 'x');
    EXPECT_FALSE(agent::haiku_grenze_pruefen(grenze));
    grenze.system += "x";
    auto fehler = agent::haiku_grenze_pruefen(grenze);
    ASSERT_TRUE(fehler);
    EXPECT_STREQ(fehler->code, "haiku_grenze");
    EXPECT_EQ(fehler->meldung,
              "Haiku-Eingabegrenze 99999 erreicht (geschätzt 100000 Token, Zeichen/4) – Lauf "
              "gestoppt, nichts gesendet. Rest als neuer kleiner Lauf.");
    grenze.modell = "qwen";
    EXPECT_FALSE(agent::haiku_grenze_pruefen(grenze));
}

TEST(Haiku, TextKuerzen) {
    const std::string lang(500000, 'y');
    EXPECT_EQ(agent::haiku_text_kuerzen("qwen", 99990, "lesen", lang), lang);
    EXPECT_EQ(agent::haiku_text_kuerzen("haiku", 10, "lesen", "kurz"), "kurz");
    EXPECT_EQ(agent::haiku_text_kuerzen("haiku", 99900, "zehn_zeich", lang),
              std::string(355, 'y') + "\n[gekürzt: Haiku-Eingabegrenze]");
    EXPECT_FALSE(agent::haiku_text_kuerzen("haiku", 99960, "zehn_zeich", lang));
}

class Pruefer : public ::testing::Test {
  protected:
    test::FakeAnbieter fake;
    modelle::ModellZugang zugang;
    agent::Quellensammlung quellen;

    void SetUp() override {
        zugang.weg = modelle::Weg::openai_kompatibel;
        zugang.basis = fake.basis() + "/v1";
        zugang.anbieter = "lokal";
    }
};

TEST_F(Pruefer, EinDurchgangMitBelegen) {
    fake.antworten(
        {test::text_strom("Berichtigt ⟦berichtigt: 42⟧.\n<<<BELEGE [{\"stelle\":\"x\"}] BELEGE>>>", 30, 7)});
    agent::quellen_ablegen(quellen, {"1", "lesen", {{"pfad", "a.txt"}}}, "Text", false);
    auto erg = agent::quellen_pruefen("qwen-test", "Frage?", "Antwort 41.", "en", zugang, 777, quellen);
    EXPECT_FALSE(erg.fehler);
    EXPECT_FALSE(erg.zeit_um);
    EXPECT_EQ(erg.text, "Berichtigt ⟦berichtigt: 42⟧.");
    EXPECT_TRUE(erg.vollstaendig);
    EXPECT_EQ(erg.belege, json::parse("[{\"stelle\":\"x\"}]"));
    EXPECT_EQ(erg.tokens_ein, 30u);
    EXPECT_EQ(erg.tokens_aus, 7u);

    ASSERT_EQ(fake.anfragen().size(), 1u);
    const json k = json::parse(fake.anfragen()[0].koerper);
    EXPECT_FALSE(k.contains("tools"));
    EXPECT_EQ(k["max_tokens"], 777);
    ASSERT_EQ(k["messages"].size(), 2u); // the system text, then the one check message
    EXPECT_EQ(k["messages"][0]["content"], agent::pruefer_prompt("en"));
    EXPECT_EQ(
        k["messages"][1]["content"],
        "<<<FRAGE\nFrage?\nFRAGE>>>\n\n<<<ANTWORT\nAntwort 41.\nANTWORT>>>\n\nQuellen:\n[lesen a.txt]\nText");
}

TEST_F(Pruefer, FehlerUndZeitgrenze) {
    test::Skript kaputt;
    kaputt.status = 500;
    kaputt.stuecke = {"{\"error\":{\"message\":\"kaputt\"}}"};
    fake.antworten({kaputt});
    auto erg = agent::quellen_pruefen("qwen-test", "F", "A", "de", zugang, 100, quellen);
    ASSERT_TRUE(erg.fehler);
    EXPECT_FALSE(erg.tokens_ein);

    test::Skript haengt;
    haengt.halten = true;
    fake.antworten({haengt});
    const auto beginn = std::chrono::steady_clock::now();
    erg = agent::quellen_pruefen("qwen-test", "F", "A", "de", zugang, 100, quellen,
                                 std::chrono::milliseconds(300));
    EXPECT_TRUE(erg.zeit_um);
    EXPECT_LT(std::chrono::steady_clock::now() - beginn, std::chrono::seconds(5));
    fake.freigeben();

    // An over-long Haiku check is refused before anything is sent.
    const size_t vorher = fake.anfragen().size();
    erg =
        agent::quellen_pruefen("claude-haiku-5-5", "F", std::string(400000, 'a'), "de", zugang, 100, quellen);
    ASSERT_TRUE(erg.fehler);
    EXPECT_STREQ(erg.fehler->code, "haiku_grenze");
    EXPECT_EQ(fake.anfragen().size(), vorher);
}

} // namespace
