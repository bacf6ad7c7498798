// The source check of a finished answer through the real server: the checker's pass on the fake
// provider, what a corrected, a confirmed, a failed and a too slow check leave in the answer, the task
// and the live channel, and the answers that are never checked.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chats/antwort.hpp"
#include "fake_anbieter.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;

const std::string ANTWORT = "Laut https://example.com hat der Ort 41 Einwohner.";

class AntwortPruefung : public test::LokalChatTest {
  protected:
    // The values of the answer's live stream, in order.
    std::vector<json> senden(const std::string& text) {
        auto a = test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                               {.token = token, .koerper = json{{"text", text}}.dump()});
        EXPECT_EQ(a.status, 200) << a.koerper;
        return test::strom_werte(a);
    }
    static std::vector<json> mit_art(const std::vector<json>& werte, const std::string& art) {
        std::vector<json> aus;
        for (const auto& w : werte)
            if (w.is_object() && w.value("art", "") == art)
                aus.push_back(w);
        return aus;
    }
    static std::string arten(const std::vector<json>& werte) {
        std::string aus;
        for (const auto& w : werte) {
            const std::string art = w.is_object() ? w.value("art", "") : "";
            if (art == "antwort" || art == "pruefung" || art == "ende")
                aus += (aus.empty() ? "" : ",") + art;
        }
        return aus;
    }
};

TEST_F(AntwortPruefung, PrueferErgebnisImChatUndImStrom) {
    struct Fall {
        const char* name;
        test::Skript pruefer;
        bool korrigiert;
        const char* text; // the answer's text afterwards
    };
    test::Skript kaputt;
    kaputt.status = 500;
    kaputt.stuecke = {"{\"error\":{\"message\":\"kaputt\"}}"};
    const std::string berichtigt = "Laut https://example.com hat der Ort ⟦berichtigt: 42⟧ Einwohner.";
    const std::vector<Fall> faelle{
        {"berichtigt", test::text_strom(berichtigt + "\n<<<BELEGE [{\"stelle\":\"x\"}] BELEGE>>>", 30, 7),
         true, berichtigt.c_str()},
        {"belegt",
         test::text_strom(
             "Laut https://example.com hat der Ort ⟦belegt: 41⟧ Einwohner.\n<<<BELEGE [] BELEGE>>>", 30, 7),
         false, ANTWORT.c_str()},
        {"fehler", kaputt, false, ANTWORT.c_str()},
        // Cut short before the end of its evidence block: the answer stays as it was.
        {"unvollstaendig", test::text_strom(berichtigt + "\n<<<BELEGE [{\"stelle\":", 30, 7), false,
         ANTWORT.c_str()},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        sql("DELETE FROM nachrichten");
        const size_t vorher = fake.anfragen().size();
        fake.antworten({test::text_strom(ANTWORT, 11, 3), f.pruefer});
        auto werte = senden("Wie viele Einwohner?");
        ASSERT_EQ(fake.anfragen().size(), vorher + 2);
        // The check request: the question, the answer and no source read.
        const json pruef = json::parse(fake.anfragen()[vorher + 1].koerper);
        EXPECT_EQ(pruef["messages"].back()["content"],
                  "<<<FRAGE\nWie viele Einwohner?\nFRAGE>>>\n\n<<<ANTWORT\n" + ANTWORT +
                      "\nANTWORT>>>\n\nQuellen:\nkeine");
        EXPECT_EQ(arten(werte), "antwort,pruefung,ende");
        auto pruefung = mit_art(werte, "pruefung").at(0);
        auto ende = mit_art(werte, "ende").at(0);
        EXPECT_EQ(ende["pruefung_laeuft"], false);
        EXPECT_EQ(mit_art(werte, "antwort").at(0)["pruefung_laeuft"], true);
        EXPECT_EQ(wert("SELECT text FROM nachrichten WHERE rolle='ki'"), f.text);
        if (std::string(f.name) == "fehler" || std::string(f.name) == "unvollstaendig") {
            EXPECT_EQ(pruefung, (json{{"art", "pruefung"}, {"geprueft", false}}));
            EXPECT_EQ(wert("SELECT pruefung IS NULL FROM nachrichten WHERE rolle='ki'"), "1");
            EXPECT_EQ(wert("SELECT COALESCE(ungeprueft, '-') FROM nachrichten WHERE rolle='ki'"), "-");
            sql("DELETE FROM modell_runden");
            continue;
        }
        const json record = json::parse(wert("SELECT pruefung FROM nachrichten WHERE rolle='ki'"));
        EXPECT_EQ(record["geprueft"], true);
        EXPECT_EQ(record["korrigiert"], f.korrigiert);
        EXPECT_EQ(pruefung["korrigiert"], f.korrigiert);
        EXPECT_EQ(pruefung["text"], f.korrigiert ? json(berichtigt) : json(nullptr));
        EXPECT_EQ(wert("SELECT COALESCE(ungeprueft, '-') FROM nachrichten WHERE rolle='ki'"),
                  f.korrigiert ? ANTWORT : "-");
        // The check's tokens join the answer's, in the message and in the end event.
        EXPECT_EQ(wert("SELECT tokens_ein || '/' || tokens_aus FROM nachrichten WHERE rolle='ki'"), "41/10");
        EXPECT_EQ(ende["tokens_ein"], 41);
        EXPECT_EQ(wert("SELECT group_concat(quelle || ':' || ergebnis, ',') FROM modell_runden WHERE "
                       "quelle='pruefer'"),
                  "pruefer:text");
        sql("DELETE FROM modell_runden");
    }
}

TEST_F(AntwortPruefung, ZuLangsamOhneSchnellesModell) {
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('pruefung.zeitlimit_ms', '+300')");
    test::Skript haengt = test::text_strom("spät", 1, 1);
    haengt.halten = true;
    fake.antworten({test::text_strom(ANTWORT, 11, 3), haengt});
    auto werte = senden("Wie viele?");
    fake.freigeben();
    EXPECT_EQ(arten(werte), "antwort,pruefung,ende");
    auto pruefung = mit_art(werte, "pruefung");
    ASSERT_EQ(pruefung.size(), 1u);
    EXPECT_EQ(pruefung[0], (json{{"art", "pruefung"}, {"geprueft", false}, {"ungeprueft", true}}));
    EXPECT_EQ(json::parse(wert("SELECT pruefung FROM nachrichten WHERE rolle='ki'")),
              (json{{"geprueft", false}, {"ungeprueft", true}}));
    EXPECT_EQ(wert("SELECT text FROM nachrichten WHERE rolle='ki'"), ANTWORT);
    EXPECT_NE(server->fehlerausgabe().find("quellen-pruefer: laenger als 300 ms – schnelles Pool-Modell"),
              std::string::npos);
}

TEST_F(AntwortPruefung, OhnePruefung) {
    struct Fall {
        const char* name;
        const char* agent_id;
        const char* antwort;
    };
    for (const auto& f : std::vector<Fall>{{"nichts zu pruefen", nullptr, "Hallo, wie geht es dir?"},
                                           {"rollenlauf", "rollen:1", ANTWORT.c_str()}}) {
        SCOPED_TRACE(f.name);
        sql("DELETE FROM nachrichten");
        if (f.agent_id)
            sql(std::string("UPDATE chats SET agent_id='") + f.agent_id + "'");
        const size_t vorher = fake.anfragen().size();
        fake.antworten({test::text_strom(f.antwort, 11, 3)});
        auto werte = senden("Frage");
        EXPECT_EQ(fake.anfragen().size(), vorher + 1);
        EXPECT_EQ(arten(werte), "ende");
        EXPECT_EQ(mit_art(werte, "ende").at(0)["pruefung_laeuft"], false);
        EXPECT_EQ(wert("SELECT pruefung IS NULL FROM nachrichten WHERE rolle='ki'"), "1");
    }
}

TEST(PruefungZeitlimit, Lesen) {
    struct Fall {
        const char* wert;
        std::optional<uint64_t> ms;
    };
    for (const auto& f : std::vector<Fall>{{"+5000", 5000},
                                           {"1500", 1500},
                                           {"0", 0},
                                           {"5s", std::nullopt},
                                           {"-5", std::nullopt},
                                           {"", std::nullopt},
                                           {"+", std::nullopt},
                                           {"18446744073709551616", std::nullopt},
                                           {"abc", std::nullopt}})
        EXPECT_EQ(chats::pruefung_zeitlimit_lesen(f.wert), f.ms) << f.wert;
}

} // namespace
