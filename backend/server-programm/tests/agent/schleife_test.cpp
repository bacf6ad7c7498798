// The turn loop driven directly against a scripted fake provider on loopback: the time limit
// racing a stalled round, the nudge after an announced step, and the refreshed subscription token.
#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "ereignisse/ereignisse.hpp"
#include "fake_anbieter.hpp"
#include "lib/lib.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;

test::Skript strom(std::vector<json> chunks, bool ende = true) {
    if (ende)
        chunks.push_back(
            {{"choices", json::array()}, {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 2}}}});
    test::Skript s;
    s.kopf = {{"Content-Type", "text/event-stream"}};
    s.stuecke = {test::sse_openai(chunks, ende)};
    return s;
}

json text_chunk(const std::string& t) {
    return {{"choices", {{{"delta", {{"content", t}}}}}}};
}

test::Skript text(const std::string& t) {
    return strom({text_chunk(t)});
}

test::Skript aufruf(const std::string& name) {
    return strom({{{"choices",
                    {{{"delta",
                       {{"tool_calls",
                         {{{"index", 0},
                           {"id", "call_1"},
                           {"type", "function"},
                           {"function", {{"name", name}, {"arguments", "{}"}}}}}}}}}}}},
                  {{"choices", {{{"delta", json::object()}, {"finish_reason", "tool_calls"}}}}}});
}

class Schleife : public ::testing::Test {
  protected:
    test::FakeAnbieter fake;
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", programm::konfig_vorgabe());
    agent::LaufKontext k;
    modelle::ModellZugang zugang;
    modelle::ModellAnfrage anfrage;
    std::vector<agent::RundenBuchung> gebucht;
    std::vector<json> gesendet;

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "k"});
        k.zustand = zustand;
        k.konto_id = "k";
        k.stand = std::make_shared<ereignisse::Teilausgabe>();
        k.gestoppt = std::make_shared<std::atomic<bool>>(false);
        k.senden = [this](json e) { gesendet.push_back(std::move(e)); };
        k.runde_verbuchen = [this](const agent::RundenBuchung& b) { gebucht.push_back(b); };
        k.schritt = [](const agent::LaufKontext&, const modelle::WerkzeugAnfrage& a) {
            return agent::WerkzeugErgebnis{"ok " + a.name, false};
        };
        zugang.weg = modelle::Weg::openai_kompatibel;
        zugang.basis = fake.basis() + "/v1";
        zugang.anbieter = "lokal";
        zugang.konto_id = "k";
        anfrage.modell = "qwen-test";
        anfrage.nachrichten.push_back(modelle::Nutzer{"Los"});
    }
    std::string buchungen() {
        std::string aus;
        for (const auto& b : gebucht)
            aus += (aus.empty() ? "" : ",") + b.ergebnis;
        return aus;
    }
    json letzte_nachricht(size_t i) { return json::parse(fake.anfragen().at(i).koerper)["messages"].back(); }
};

TEST_F(Schleife, ZeitgrenzeBeendetHaengendeRunde) {
    test::Skript haengt = strom({text_chunk("Anfang")}, false);
    haengt.offen_halten = true;
    fake.antworten({haengt});
    k.zeit_limit_s = 1;
    const auto beginn = std::chrono::steady_clock::now();
    auto erg = agent::runden_fuehren(anfrage, k, zugang);
    const auto dauer = std::chrono::steady_clock::now() - beginn;
    ASSERT_TRUE(erg.fehler);
    EXPECT_EQ(erg.fehler->second, "zeit_limit");
    EXPECT_EQ(erg.fehler->first,
              "Zeitgrenze erreicht (1 min) – Lauf beendet, der Zwischenstand steht in der Antwort.");
    EXPECT_GE(dauer, std::chrono::milliseconds(900));
    EXPECT_LT(dauer, std::chrono::seconds(10));
    EXPECT_EQ(buchungen(), "grenze");
    EXPECT_EQ(k.stand->text, "Anfang");
    EXPECT_EQ(k.stelle->runde_start_ms.load(), 0);
}

TEST_F(Schleife, AngekuendigterSchrittWirdEinmalAngestossen) {
    fake.antworten({text("Ich starte jetzt die Tests."), text("Ich starte sie gleich.")});
    k.agent_id = "m";
    k.nachschub_holen = [] { return std::vector<std::string>{"Bitte schnell"}; };
    k.nachschub_schliessen = [] { return true; };
    auto erg = agent::runden_fuehren(anfrage, k, zugang);
    EXPECT_FALSE(erg.fehler);
    ASSERT_EQ(fake.anfragen().size(), 2u);
    EXPECT_EQ(
        letzte_nachricht(1),
        (json{{"role", "user"},
              {"content", "Führe den angekündigten Schritt jetzt mit dem Werkzeug aus.\n\n[Nachricht vom "
                          "Nutzer während des Laufs]: Bitte schnell"}}));
    EXPECT_EQ(buchungen(), "text,text");
}

TEST_F(Schleife, KeinAnstossOhneAgentOderBeiOffenenHelfern) {
    test::chat_anlegen(zustand, {.id = "cm", .konto = "k"});
    test::chat_anlegen(zustand, {.id = "ch", .konto = "k"});
    zustand.db()->exec(
        "INSERT INTO agenten(id, konto_id, art, name, chat_id, erstellt_at) VALUES "
        "('m', 'k', 'manager', 'M', 'cm', 't');"
        "INSERT INTO agenten(id, konto_id, art, name, chat_id, eltern_id, erstellt_at) VALUES "
        "('h', 'k', 'helfer', 'H', 'ch', 'm', 't');"
        "INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at) VALUES "
        "('a1', 'k', 'h', 'manager', 'x', 'laeuft', 't')");
    for (const auto& agent_id : std::vector<std::optional<std::string>>{std::nullopt, "m"}) {
        size_t vorher = fake.anfragen().size();
        fake.antworten({text("Ich starte jetzt die Tests.")});
        k.agent_id = agent_id;
        auto a = anfrage;
        agent::runden_fuehren(a, k, zugang);
        EXPECT_EQ(fake.anfragen().size(), vorher + 1) << agent_id.value_or("-");
    }
}

TEST_F(Schleife, AboTokenWirdVorDerRundeErneuert) {
    fake.antworten({aufruf("glob"), text("Fertig")});
    zugang.abo_id = "abo1";
    zugang.schluessel = "alt";
    std::vector<std::string> gefragt;
    k.abo_token = [&](const std::string& abo) {
        gefragt.push_back(abo);
        return std::optional<std::string>("neu");
    };
    auto erg = agent::runden_fuehren(anfrage, k, zugang);
    EXPECT_FALSE(erg.fehler);
    ASSERT_EQ(fake.anfragen().size(), 2u);
    EXPECT_EQ(fake.anfragen()[0].kopf["authorization"], "Bearer alt");
    EXPECT_EQ(fake.anfragen()[1].kopf["authorization"], "Bearer neu");
    EXPECT_EQ(gefragt, std::vector<std::string>{"abo1"});
    // Round numbers keep rising; the rows of both rounds carry them.
    ASSERT_EQ(gebucht.size(), 2u);
    EXPECT_EQ(gebucht[1].runde, gebucht[0].runde + 1);
    EXPECT_EQ(k.stelle->tokens_ein.load(), 20);
}

// A round asking for the named calls, all with empty arguments.
test::Skript aufrufe(const std::vector<std::string>& namen) {
    json liste = json::array();
    for (size_t i = 0; i < namen.size(); ++i)
        liste.push_back({{"index", i},
                         {"id", "call_" + std::to_string(i + 1)},
                         {"type", "function"},
                         {"function", {{"name", namen[i]}, {"arguments", "{}"}}}});
    return strom({{{"choices", {{{"delta", {{"tool_calls", liste}}}}}}},
                  {{"choices", {{{"delta", json::object()}, {"finish_reason", "tool_calls"}}}}}});
}

TEST_F(Schleife, GleichzeitigeAufrufeMitGeskriptetemSchritt) {
    // A scripted tool step of 300 ms a call, counting how many run at once.
    struct Fall {
        std::vector<std::string> namen;
        int hoechstens;
    };
    for (const auto& f : std::vector<Fall>{{{"lesen", "grep"}, 2},
                                           {{"lesen", "schreiben"}, 1},
                                           {std::vector<std::string>(12, "grep"), 8}}) {
        SCOPED_TRACE(f.namen.size());
        std::atomic<int> laufend{0}, hoechstens{0};
        k.schritt = [&](const agent::LaufKontext&, const modelle::WerkzeugAnfrage& a) {
            int jetzt = ++laufend;
            int alt = hoechstens.load();
            while (jetzt > alt && !hoechstens.compare_exchange_weak(alt, jetzt)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            --laufend;
            return agent::WerkzeugErgebnis{"ok " + a.id, false};
        };
        const size_t vorher = fake.anfragen().size();
        fake.antworten({aufrufe(f.namen), text("Fertig")});
        auto a = anfrage;
        const auto beginn = std::chrono::steady_clock::now();
        auto erg = agent::runden_fuehren(a, k, zugang);
        const auto dauer = std::chrono::steady_clock::now() - beginn;
        EXPECT_FALSE(erg.fehler);
        EXPECT_EQ(hoechstens.load(), f.hoechstens);
        if (f.hoechstens == 1) {
            EXPECT_GE(dauer, std::chrono::milliseconds(600));
        }
        // The results reach the model in call order.
        ASSERT_EQ(fake.anfragen().size(), vorher + 2);
        const json nachrichten = json::parse(fake.anfragen()[vorher + 1].koerper)["messages"];
        std::vector<std::string> ids;
        for (const auto& m : nachrichten)
            if (m["role"] == "tool") {
                EXPECT_EQ(m["content"], "ok " + m["tool_call_id"].get<std::string>());
                ids.push_back(m["tool_call_id"]);
            }
        ASSERT_EQ(ids.size(), f.namen.size());
        for (size_t i = 0; i < ids.size(); ++i)
            EXPECT_EQ(ids[i], "call_" + std::to_string(i + 1));
    }
}

TEST_F(Schleife, HaikuAnfrageUeberDerGrenzeWirdNichtGesendet) {
    anfrage.modell = "claude-haiku-5-5";
    anfrage.nachrichten = {modelle::Nutzer{std::string(400000, 'a')}};
    auto erg = agent::runden_fuehren(anfrage, k, zugang);
    ASSERT_TRUE(erg.fehler);
    EXPECT_EQ(erg.fehler->second, "haiku_grenze");
    EXPECT_EQ(erg.fehler->first,
              "Haiku-Eingabegrenze 99999 erreicht (geschätzt 100000 Token, Zeichen/4) – Lauf "
              "gestoppt, nichts gesendet. Rest als neuer kleiner Lauf.");
    EXPECT_TRUE(fake.anfragen().empty());
    EXPECT_TRUE(gebucht.empty());
}

TEST_F(Schleife, HaikuErgebnisWirdAufDieGrenzeGekuerzt) {
    anfrage.modell = "claude-haiku-5-5";
    k.schritt = [](const agent::LaufKontext&, const modelle::WerkzeugAnfrage&) {
        return agent::WerkzeugErgebnis{std::string(500000, 'e'), false};
    };
    fake.antworten({aufruf("lesen"), text("Fertig")});
    auto erg = agent::runden_fuehren(anfrage, k, zugang);
    EXPECT_FALSE(erg.fehler);
    ASSERT_EQ(fake.anfragen().size(), 2u);
    const std::string inhalt = letzte_nachricht(1)["content"];
    EXPECT_TRUE(inhalt.ends_with("e\n[gekürzt: Haiku-Eingabegrenze]"));
    EXPECT_LT(inhalt.size(), 400000u);
    // The cut result fits exactly: the request stays within the limit.
    EXPECT_FALSE(agent::haiku_grenze_pruefen(anfrage));
}

TEST_F(Schleife, StoppUebertraegtLaufendeRundeEinmal) {
    // The transfer of an aborted answer: the round in flight once, the totals only into an empty row.
    test::chat_anlegen(zustand, {.id = "c", .konto = "k"});
    test::nachricht_anlegen(zustand, {.id = "n1", .chat = "c", .rolle = "ki"});
    agent::LaufStelle stelle;
    stelle.runde = 3;
    stelle.tokens_ein = 5000;
    stelle.tokens_aus = 300;
    stelle.runde_tokens_ein = 1200;
    stelle.runde_start_ms = lib::jetzt_ms() - 4000;
    std::vector<agent::RundenBuchung> b;
    auto buchen = [&](const agent::RundenBuchung& x) { b.push_back(x); };
    agent::tokens_uebertragen(zustand, "n1", stelle, buchen);
    agent::tokens_uebertragen(zustand, "n1", stelle, buchen);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].ergebnis, "abgebrochen");
    EXPECT_EQ(b[0].runde, 3);
    EXPECT_EQ(b[0].tokens.tokens_ein, 1200);
    EXPECT_NEAR(static_cast<double>(b[0].dauer_ms), 4000.0, 1000.0);
    auto zeile = test::zeile_lesen(zustand, "SELECT tokens_ein, tokens_aus FROM nachrichten WHERE id='n1'");
    EXPECT_EQ(zeile["tokens_ein"], 6200);
    EXPECT_EQ(zeile["tokens_aus"], 300);
    // A start in the future counts 0 ms; an answer whose totals are set keeps them.
    stelle.runde_start_ms = lib::jetzt_ms() + 60000;
    stelle.tokens_ein = 1;
    agent::tokens_uebertragen(zustand, "n1", stelle, buchen);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[1].dauer_ms, 0);
    EXPECT_EQ(test::zeile_lesen(zustand, "SELECT tokens_ein FROM nachrichten WHERE id='n1'")["tokens_ein"],
              6200);
}

} // namespace

namespace {

TEST(Uebergabe, PfadNurAusDerLetztenNutzernachricht) {
    test::UmgebungSetzen konten("ZELTA_NODE_KONTEN", nullptr);
    test::UmgebungSetzen wer("ZELTA_NODE_ENTWICKLUNG", nullptr);
    const std::string p = "/srv/users/ostrid/workspace/zelta-os/uebergabe/";
    using N = std::vector<modelle::ModellNachricht>;
    struct Fall {
        N nachrichten;
        std::optional<std::string> pfad;
    };
    for (const auto& f : std::vector<Fall>{
             {N{modelle::Nutzer{"Lies bitte " + p + "2026-05-01-plan.md und mach weiter."}},
              p + "2026-05-01-plan.md"},
             {N{modelle::Nutzer{"Erst " + p + "a.md, dann " + p + "b.md"}}, p + "a.md"},
             {N{modelle::Nutzer{p + "plan.md"}, modelle::Assistent{"ok", {}}, modelle::Nutzer{"weiter"}},
              std::nullopt},
             {N{modelle::Nutzer{p + "plan.md"}, modelle::Assistent{"ok", {}}}, p + "plan.md"},
             {N{modelle::Nutzer{p + "mein plan.md"}}, std::nullopt},
             {N{modelle::Nutzer{p + "plän.md"}}, std::nullopt},
             {N{modelle::Nutzer{p + "plan.txt"}}, std::nullopt},
             {N{modelle::Nutzer{p + "../../geheim.md"}}, std::nullopt},
             {N{}, std::nullopt}})
        EXPECT_EQ(agent::uebergabe_datei_finden(f.nachrichten), f.pfad);
    test::UmgebungSetzen anders("ZELTA_NODE_ENTWICKLUNG", "jo/");
    EXPECT_EQ(agent::uebergabe_ordner(), "/srv/users/jo/workspace/zelta-os/uebergabe");
}

TEST_F(Schleife, QuellenpruefungAmEndeNurWennVerlangt) {
    const std::string antwort = "Der Umsatz lag 2025 bei 4100 Euro.";
    const std::string berichtigt = "Der Umsatz lag 2025 bei ⟦berichtigt: 4200⟧ Euro.";
    test::Skript kaputt;
    kaputt.status = 500;
    kaputt.stuecke = {"{\"error\":{\"message\":\"Prüfer kaputt\"}}"};
    struct Fall {
        const char* name;
        bool pruefen;
        std::vector<test::Skript> skripte;
        std::optional<int64_t> budget;
        uint32_t runden;
        size_t anfragen;
        std::string text;
        // The "text" member of the check event; no event when absent.
        std::optional<json> ereignis_text;
        std::string fehlerzeile;
    };
    const std::vector<Fall> faelle = {
        {"berichtigt",
         true,
         {text(antwort), text(berichtigt + "\n<<<BELEGE [] BELEGE>>>")},
         {},
         80,
         2,
         berichtigt,
         json(berichtigt),
         ""},
        {"ohne Schalter", false, {text(antwort)}, {}, 80, 1, antwort, std::nullopt, ""},
        {"unverändert",
         true,
         {text(antwort), text(antwort + "\n<<<BELEGE [] BELEGE>>>")},
         {},
         80,
         2,
         antwort,
         json(nullptr),
         ""},
        {"Belegblock abgeschnitten",
         true,
         {text(antwort), text(berichtigt + "\n<<<BELEGE [")},
         {},
         80,
         2,
         antwort,
         std::nullopt,
         "quellen-pruefer: Antwort ohne Ende des Belegblocks\n"},
        {"Prüfer scheitert",
         true,
         {text(antwort), kaputt},
         {},
         80,
         2,
         antwort,
         std::nullopt,
         "quellen-pruefer: "},
        {"nichts zu prüfen",
         true,
         {text("Hallo, alles gut.")},
         {},
         80,
         1,
         "Hallo, alles gut.",
         std::nullopt,
         ""},
        {"Budget erreicht", true, {text(antwort)}, 12, 80, 1, antwort, std::nullopt, ""},
        {"Rundengrenze", true, {aufruf("glob")}, {}, 1, 1, "", std::nullopt, ""},
    };
    anfrage.max_tokens = 777;
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        const size_t vorher = fake.anfragen().size();
        fake.antworten(f.skripte);
        gesendet.clear();
        k.stand = std::make_shared<ereignisse::Teilausgabe>();
        k.pruefen = f.pruefen;
        k.token_budget = f.budget;
        k.max_runden = f.runden;
        auto a = anfrage;
        testing::internal::CaptureStderr();
        auto erg = agent::runden_fuehren(a, k, zugang);
        const std::string fehler = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(erg.fehler);
        ASSERT_EQ(fake.anfragen().size(), vorher + f.anfragen);
        EXPECT_EQ(k.stand->text, f.text);
        std::optional<json> ereignis;
        for (const auto& e : gesendet)
            if (e["art"] == "pruefung")
                ereignis = e;
        ASSERT_EQ(ereignis.has_value(), f.ereignis_text.has_value());
        if (ereignis) {
            EXPECT_EQ((*ereignis)["text"], *f.ereignis_text);
            EXPECT_EQ((*ereignis)["korrigiert"], !f.ereignis_text->is_null());
        }
        if (f.fehlerzeile.empty())
            EXPECT_EQ(fehler.find("quellen-pruefer"), std::string::npos) << fehler;
        else
            EXPECT_TRUE(fehler.starts_with(f.fehlerzeile)) << fehler;
        if (f.anfragen < 2)
            continue;
        // The pass: the checker's system text, the question the turn answered, no tools and the
        // turn's own output limit.
        const json pruefung = json::parse(fake.anfragen()[vorher + 1].koerper);
        EXPECT_FALSE(pruefung.contains("tools"));
        EXPECT_EQ(pruefung["max_tokens"], 777);
        ASSERT_EQ(pruefung["messages"].size(), 2u);
        EXPECT_EQ(pruefung["messages"][0]["content"], agent::pruefer_prompt("de"));
        EXPECT_EQ(pruefung["messages"][1]["content"],
                  "<<<FRAGE\nLos\nFRAGE>>>\n\n<<<ANTWORT\n" + antwort + "\nANTWORT>>>\n\nQuellen:\nkeine");
    }
}

TEST_F(Schleife, ArbeitsweiseNurMitSchalter) {
    anfrage.system = "Basis";
    anfrage.nachrichten = {modelle::Nutzer{"Lies /srv/users/ostrid/workspace/zelta-os/uebergabe/x.md"}};
    for (bool an : {false, true}) {
        size_t vorher = fake.anfragen().size();
        fake.antworten({text("Fertig")});
        k.arbeitsweise = an;
        auto a = anfrage;
        agent::runden_fuehren(a, k, zugang);
        ASSERT_EQ(fake.anfragen().size(), vorher + 1);
        const std::string system = json::parse(fake.anfragen().back().koerper)["messages"][0]["content"];
        if (!an) {
            EXPECT_EQ(system, "Basis");
            continue;
        }
        // The note cannot be read here (no such tool yet): only the rules follow the base text.
        EXPECT_TRUE(system.starts_with(
            "Basis\n\nArbeitsweise (jede Runde schickt den ganzen Verlauf neu – Runden sparen):\n1. "))
            << system;
        EXPECT_TRUE(system.ends_with("erst ab 30k Tokens und nur an einem fertigen Teil.")) << system;
        EXPECT_EQ(system.find("Übergabe"), std::string::npos);
    }
}

} // namespace
