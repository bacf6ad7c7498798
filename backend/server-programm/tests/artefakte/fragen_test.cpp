// Page questions: the page text a model gets, the daily count, and the answering task through the
// real server with the fake provider, across a restart.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "artefakte/artefakte.hpp"
#include "db/db.hpp"
#include "fake_anbieter.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

TEST(Seitentext, MarkupUndGrenzen) {
    struct Fall {
        std::string html, erwartet;
    };
    const std::vector<Fall> faelle{
        {"<p>A</p><script>geheim()</script> <style>p{}</style>B", "A B"},
        // Capital tags are not the element: only the tags go, the content stays.
        {"x<SCRIPT>sichtbar()</SCRIPT>y", "x sichtbar() y"},
        {"<script>ohne ende", ""},
        {"a > b <i>c</i> d < e", "a b c d"},
        {"eins\n\t zwei\u00a0drei", "eins zwei drei"},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(artefakte::seitentext(f.html), f.erwartet) << f.html;
    std::string lang;
    for (int i = 0; i < 9000; ++i)
        lang += "ä";
    const std::string kurz = artefakte::seitentext(lang);
    EXPECT_EQ(kurz.size(), 16000u);
}

TEST(KiTokens, ZaehltJeKonto) {
    EXPECT_EQ(artefakte::ki_tokens_zaehlen("fragen-k1", 0), 0);
    EXPECT_EQ(artefakte::ki_tokens_zaehlen("fragen-k1", 999), 999);
    EXPECT_EQ(artefakte::ki_tokens_zaehlen("fragen-k1", 5000), 5999);
    EXPECT_EQ(artefakte::ki_tokens_zaehlen("fragen-k2", 0), 0);
}

class SeitenFragen : public test::LokalChatTest {
  protected:
    fs::path af = ordner.pfad() / "af";

    void SetUp() override {
        test::LokalChatTest::SetUp();
        fs::create_directories(af / "seite" / "1");
        test::datei_schreiben(af / "seite" / "1" / "index.html",
                              "<html><head><script>geheimesSkript()</script></head><body><h1>Umsatz</h1>"
                              "<p>Im Mai 120 Euro.</p></body></html>");
        sql("INSERT INTO artefakte(id, name, titel, konto_id, fassung, erstellt_at, geaendert_at) VALUES "
            "('s1', 'seite', 'Umsatz', 'a', 1, 't', 't');"
            "INSERT INTO artefakt_daten VALUES ('s1', 'tabelle', 'mai', '{\"x\":1}', 'a', 't'), "
            "('s1', 'kommentare', 'k', '{\"text\":\"nicht senden\"}', 'a', 't');"
            "INSERT INTO einstellungen(schluessel, wert) VALUES ('artefakt.ki_anbieter', 'lokal'), "
            "('artefakt.ki_modell', 'seiten-modell')");
        starten({{"ZELTA_ARTEFAKTE", af.string()}});
    }
    test::HttpAntwort fragen(const std::string& doc, const json& wert) {
        return test::anfrage(port, "PUT", "/api/v1/artefakte/seite/daten/ki-fragen/" + doc,
                             {.token = token, .koerper = wert.dump()});
    }
    json dokument(const std::string& doc) {
        const std::string w =
            wert("SELECT wert FROM artefakt_daten WHERE sammlung='ki-fragen' AND doc_id='" + doc + "'");
        return json::parse(w, nullptr, false);
    }
    // The document once its status is none of the given ones.
    json abwarten(const std::string& doc, const std::vector<std::string>& solange) {
        json d;
        EXPECT_TRUE(test::warten_bis([&] {
            d = dokument(doc);
            return d.is_object() &&
                   std::find(solange.begin(), solange.end(), d.value("status", "")) == solange.end();
        })) << d.dump();
        return d;
    }
};

TEST_F(SeitenFragen, BeantwortetAusDerSeite) {
    fake.antworten({test::text_strom("  Im Mai waren es 120 Euro.\n", 300, 12)});
    test::StromLeser strom(port, "/api/v1/ereignisse", {.token = token});
    ASSERT_EQ(fragen("f1", {{"text", "Wie viel im Mai?"}, {"status", "offen"}, {"farbe", "blau"}}).status,
              200);
    const json d = abwarten("f1", {"offen", "laeuft"});
    EXPECT_EQ(d["status"], "beantwortet");
    EXPECT_EQ(d["antwort"], "Im Mai waren es 120 Euro.");
    EXPECT_EQ(d["modell"], "seiten-modell");
    EXPECT_EQ(d["tokens"], 312);
    EXPECT_EQ(d["farbe"], "blau");
    EXPECT_TRUE(d["beantwortet_at"].is_string());

    const auto anfragen = fake.anfragen();
    ASSERT_EQ(anfragen.size(), 1u);
    const json k = json::parse(anfragen[0].koerper);
    EXPECT_EQ(k["model"], "seiten-modell");
    EXPECT_EQ(k["max_tokens"], 1024);
    const std::string system = k["messages"][0]["content"].get<std::string>();
    EXPECT_TRUE(system.starts_with("Du beantwortest Fragen zu einer Seite im Zelta OS.")) << system;
    const std::string frage = test::letzte_frage(anfragen[0]);
    EXPECT_EQ(frage, "Seite „Umsatz“ (seite):\nUmsatz Im Mai 120 Euro.\n\nDaten der Seite:\ntabelle/mai: "
                     "{\"x\":1}\n\n\nFrage: Wie viel im Mai?");
    EXPECT_EQ(anfragen[0].koerper.find("geheimesSkript"), std::string::npos);
    EXPECT_EQ(anfragen[0].koerper.find("nicht senden"), std::string::npos);
    // The browsers learn of the answer.
    bool gesehen = false;
    for (int i = 0; i < 20 && !gesehen; ++i)
        if (auto r = strom.naechster_rahmen(std::chrono::seconds(2)))
            gesehen = r->find(R"("art":"artefakt_daten","name":"seite","sammlung":"ki-fragen")") !=
                      std::string::npos;
    EXPECT_TRUE(gesehen);
}

TEST_F(SeitenFragen, FehlerFaelle) {
    struct Fall {
        std::vector<test::Skript> skripte;
        std::string antwort;
    };
    const std::vector<Fall> faelle{
        {{test::text_strom(" \n ", 5, 2)}, "Das Modell hat nichts geantwortet."},
        {{test::json_skript(400, R"({"error":{"message":"kaputt"}})")}, "Keine Antwort: "},
    };
    int i = 0;
    for (const auto& f : faelle) {
        fake.antworten(f.skripte);
        const std::string doc = "e" + std::to_string(i++);
        ASSERT_EQ(fragen(doc, {{"text", "?"}, {"status", "offen"}}).status, 200);
        const json d = abwarten(doc, {"offen", "laeuft"});
        EXPECT_EQ(d["status"], "fehler");
        EXPECT_TRUE(d["antwort"].get<std::string>().starts_with(f.antwort)) << d.dump();
        EXPECT_FALSE(d.contains("modell"));
        EXPECT_TRUE(d.contains("beantwortet_at"));
    }
    // A question in another state is left alone.
    ASSERT_EQ(fragen("x", {{"text", "?"}, {"status", "beantwortet"}}).status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(dokument("x").dump(), R"({"status":"beantwortet","text":"?"})");
}

TEST_F(SeitenFragen, TagesgrenzeNull) {
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('artefakt.ki_tagesgrenze', '0')");
    fake.antworten({test::text_strom("nie", 1, 1)});
    ASSERT_EQ(fragen("g", {{"text", "?"}, {"status", "offen"}}).status, 200);
    const json d = abwarten("g", {"offen", "laeuft"});
    EXPECT_EQ(d.dump(), R"({"antwort":"Token-Grenze für heute erreicht. Morgen geht es wieder.",)"
                        R"("status":"fehler","text":"?"})");
    EXPECT_TRUE(fake.anfragen().empty());
}

TEST_F(SeitenFragen, LaufendeFrageNachNeustartBeantwortet) {
    fake.antworten({test::json_skript(200, "{}", true)});
    ASSERT_EQ(fragen("n", {{"text", "Und jetzt?"}, {"status", "offen"}}).status, 200);
    ASSERT_TRUE(test::warten_bis([&] { return dokument("n").value("status", "") == "laeuft"; }));
    // The server stops while the model still thinks; the next start takes the question up again.
    server.reset();
    fake.antworten({test::text_strom("Nach dem Neustart.", 10, 3)});
    fake.freigeben();
    starten({{"ZELTA_ARTEFAKTE", af.string()}});
    const json d = abwarten("n", {"offen", "laeuft"});
    EXPECT_EQ(d["status"], "beantwortet");
    EXPECT_EQ(d["antwort"], "Nach dem Neustart.");
}

} // namespace
