// A task's road through the real server: created over HTTP, started in the agent's chat against a
// fake OpenAI-compatible provider on loopback, followed to its end, then the next task of the agent.
#include "db/db.hpp"
#include "fake_anbieter.hpp"
#include "laufzeit/laufzeit.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

test::Skript antwort(const std::string& text, bool halten = false) {
    test::Skript s = test::text_strom(text, 30, 5);
    s.halten = halten;
    return s;
}

class LaufzeitStart : public test::LokalChatTest {
  protected:
    std::string agent_id;

    void SetUp() override {
        test::LokalChatTest::SetUp();
        const auto a =
            los("POST", "/api/v1/laufzeit/agenten",
                {{"art", "manager"}, {"name", "Chef"}, {"anbieter", "lokal"}, {"modell", "qwen-test"}});
        ASSERT_EQ(a.status, 201) << a.koerper;
        agent_id = json::parse(a.koerper)["id"];
    }

    test::HttpAntwort los(const std::string& methode, const std::string& ziel,
                          const json& koerper = nullptr) {
        return test::anfrage(port, methode, ziel,
                             {.token = token, .koerper = koerper.is_null() ? "" : koerper.dump()});
    }

    std::string aufgabe(const std::string& text) {
        const auto a = los("POST", "/api/v1/laufzeit/agenten/" + agent_id + "/aufgaben", {{"text", text}});
        EXPECT_EQ(a.status, 201) << a.koerper;
        return json::parse(a.koerper, nullptr, false).value("id", "");
    }

    std::string zustand(const std::string& id) {
        return wert("SELECT zustand FROM aufgaben WHERE id='" + id + "'");
    }
};

TEST_F(LaufzeitStart, AufgabeEndetFertigUndDieNaechsteFolgt) {
    test::StromLeser strom(port, "/api/v1/ereignisse", {.token = token});
    fake.antworten({antwort("Erledigt: eins.", true), antwort("Erledigt: zwei.")});
    const std::string eins = aufgabe("Schreib eins");
    ASSERT_TRUE(test::warten_bis([&] { return fake.offen() > 0; }));
    EXPECT_EQ(zustand(eins), "laeuft");
    // The chat is busy: the second task waits for the first.
    const std::string zwei = aufgabe("Schreib zwei");
    EXPECT_EQ(zustand(zwei), "wartet");
    fake.freigeben();
    ASSERT_TRUE(test::warten_bis([&] { return zustand(zwei) == "fertig"; }, std::chrono::seconds(20)))
        << zustand(eins) << " " << zustand(zwei);

    for (const auto& id : {eins, zwei}) {
        const json t =
            json::parse(los("GET", "/api/v1/laufzeit/agenten/" + agent_id + "/aufgaben").koerper)["aufgaben"];
        bool gefunden = false;
        for (const auto& v : t) {
            if (v["id"] != id)
                continue;
            gefunden = true;
            EXPECT_EQ(v["zustand"], "fertig");
            EXPECT_EQ(v["ergebnis"], id == eins ? "Erledigt: eins." : "Erledigt: zwei.");
            EXPECT_TRUE(v["nachricht_id"].is_string());
            EXPECT_TRUE(v["start_at"].is_string());
            EXPECT_TRUE(v["ende_at"].is_string());
            EXPECT_EQ(v["tokens_aus"], 5);
        }
        EXPECT_TRUE(gefunden) << id;
    }
    // The second run began only after the first had ended.
    EXPECT_LE(wert("SELECT ende_at FROM aufgaben WHERE id='" + eins + "'"),
              wert("SELECT start_at FROM aufgaben WHERE id='" + zwei + "'"));
    const auto anfragen = fake.anfragen();
    ASSERT_EQ(anfragen.size(), 2u);
    EXPECT_NE(anfragen[0].koerper.find("Schreib eins"), std::string::npos);
    EXPECT_NE(anfragen[1].koerper.find("Schreib zwei"), std::string::npos);

    // The account's stream shows the answer's parts for the agent and the changed state.
    bool teil = false, stand = false;
    while (auto rahmen = strom.naechster_rahmen(std::chrono::milliseconds(500))) {
        const auto pos = rahmen->find("data: ");
        if (pos == std::string::npos)
            continue;
        const json e = json::parse(rahmen->substr(pos + 6), nullptr, false);
        if (!e.is_object() || e.value("art", "") != "laufzeit")
            continue;
        teil = teil || (e.value("agent", "") == agent_id && e.contains("teil"));
        stand = stand || e.value("stand", false);
        if (teil && stand)
            break;
    }
    EXPECT_TRUE(teil);
    EXPECT_TRUE(stand);
}

TEST_F(LaufzeitStart, StoppEinerLaufendenAufgabeGibtDenChatFrei) {
    fake.antworten({antwort("wird nie fertig", true), antwort("Zweite fertig.")});
    const std::string eins = aufgabe("Lang");
    ASSERT_TRUE(test::warten_bis([&] { return fake.offen() > 0; }));
    const std::string zwei = aufgabe("Kurz");
    EXPECT_EQ(zustand(zwei), "wartet");
    const auto stopp = los("POST", "/api/v1/laufzeit/aufgaben/" + eins.substr(0, 6) + "/stopp");
    EXPECT_EQ(stopp.status, 200) << stopp.koerper;
    EXPECT_EQ(zustand(eins), "gestoppt");
    EXPECT_EQ(wert("SELECT n.zustand FROM nachrichten n JOIN aufgaben f ON f.nachricht_id=n.id WHERE f.id='" +
                   eins + "'"),
              "abgebrochen");
    fake.freigeben();
    // The stopped answer's end frees the chat for the agent's next task.
    EXPECT_TRUE(test::warten_bis([&] { return zustand(zwei) == "fertig"; }, std::chrono::seconds(20)))
        << zustand(zwei);
    EXPECT_EQ(zustand(eins), "gestoppt");
}

TEST_F(LaufzeitStart, FixVersuchUndHerkunftStehenImLauftext) {
    fake.antworten({antwort("ok")});
    sql(fmt::format(
        "INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at, versuche, "
        "letzter_fehler) VALUES ('alt', 'a', '{}', 'os-waechter', 'Baue X', 'wartet', "
        "'2020-01-01T00:00:00.000Z', 2, 'Timeout')",
        agent_id));
    // A new task asks dispatch, which starts the oldest due one first.
    aufgabe("danach");
    ASSERT_TRUE(test::warten_bis([&] { return zustand("alt") == "fertig"; }, std::chrono::seconds(20)));
    const auto anfragen = fake.anfragen();
    ASSERT_FALSE(anfragen.empty());
    const std::string erwartet = "[OS-Wächter – automatische Nachricht des OS, NICHT die Aufsicht und keine "
                                 "Freigabe. Ein Stopp von Owner "
                                 "oder Aufsicht geht immer vor.]\nFix-Versuch 2 von 3: Der letzte Lauf brach "
                                 "ab mit „Timeout“. Prüfe den "
                                 "Stand, behebe den Fehler und mach dort weiter.\n\nAuftrag: Baue X";
    // The user message begins with the run text; the chat send adds its own notes after it.
    const std::string anfang = json(erwartet).dump();
    EXPECT_NE(anfragen[0].koerper.find(anfang.substr(0, anfang.size() - 1)), std::string::npos)
        << anfragen[0].koerper;
    EXPECT_EQ(wert("SELECT meldung_von FROM nachrichten WHERE rolle='nutzer' ORDER BY ts, rowid LIMIT 1"),
              "OS-Wächter");
}

TEST_F(LaufzeitStart, FehlerWirdRepariertBisZumViertenUndDannGestoppt) {
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('laufzeit.fix_warten_s', '0')");
    test::Skript kaputt;
    kaputt.status = 500;
    kaputt.kopf = {{"Content-Type", "application/json"}};
    kaputt.stuecke = {R"({"error":{"message":"Motor kaputt","type":"server_error"}})"};
    fake.antworten({kaputt});
    const std::string id = aufgabe("Baue X");
    ASSERT_TRUE(test::warten_bis(
        [&] {
            return wert("SELECT fehler FROM aufgaben WHERE id='" + id + "'")
                .starts_with("Nach 3 Fix-Versuchen gestoppt: ");
        },
        std::chrono::seconds(30)))
        << wert("SELECT zustand || '|' || versuche || '|' || COALESCE(fehler, '-') FROM aufgaben WHERE id='" +
                id + "'");
    EXPECT_EQ(wert("SELECT zustand || '|' || versuche FROM aufgaben WHERE id='" + id + "'"), "fehler|3");
    // Each repair run tells the model which attempt it is and what went wrong before.
    std::vector<std::string> versuche;
    for (const auto& a : fake.anfragen())
        for (int n = 1; n <= 3; ++n)
            if (a.koerper.find(fmt::format("Fix-Versuch {} von 3: Der letzte Lauf brach ab mit", n)) !=
                std::string::npos)
                versuche.push_back(std::to_string(n));
    EXPECT_EQ(versuche.empty() ? "" : versuche.front() + ".." + versuche.back(), "1..3");
}

TEST_F(LaufzeitStart, NachNeustartGehtDerLaufMitFortsetzungWeiter) {
    fake.antworten({antwort("weiter gemacht")});
    test::nachricht_anlegen(db_pfad, {.id = "alt_n",
                                      .chat = wert("SELECT chat_id FROM agenten WHERE id='" + agent_id + "'"),
                                      .rolle = "ki",
                                      .zustand = "abgebrochen"});
    sql("INSERT INTO werkzeug_aufrufe(id, nachricht_id, name, args, kurz, zustand, ergebnis, ts) VALUES "
        "('w1', "
        "'alt_n', 'shell', '{}', 'make test', 'fertig', 'alles grün', '2026-01-01T00:00:00.000Z')");
    // What the restart repair leaves for a task whose answer the stop cut off.
    sql(fmt::format(
        "INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at, versuche, "
        "letzter_fehler, nachricht_id) VALUES ('alt', 'a', '{}', 'hand', 'Baue X', 'wartet', "
        "'2020-01-01T00:00:00.000Z', 0, 'Server neu gestartet', 'alt_n')",
        agent_id));
    aufgabe("danach");
    ASSERT_TRUE(test::warten_bis([&] { return zustand("alt") == "fertig"; }, std::chrono::seconds(20)));
    const auto anfragen = fake.anfragen();
    ASSERT_FALSE(anfragen.empty());
    const json koerper = json::parse(anfragen[0].koerper, nullptr, false);
    std::string nutzer;
    for (const auto& m : koerper.value("messages", json::array()))
        if (m.value("role", "") == "user" && m.at("content").is_string())
            nutzer = m.at("content").get<std::string>();
    EXPECT_EQ(nutzer.rfind("[Fortsetzung] Dein Lauf wurde unterbrochen (Grund: Server neu gestartet", 0), 0u)
        << nutzer;
    EXPECT_NE(nutzer.find("\n1. shell: make test → alles grün\n\nUrsprünglicher Auftrag:\nBaue X"),
              std::string::npos)
        << nutzer;
}

TEST(LaufzeitLauftext, VorsatzJeNachLetztemFehler) {
    struct Fall {
        int64_t versuche;
        std::optional<std::string> fehler;
        std::string text;
    };
    const std::vector<Fall> faelle = {
        {0, "Timeout", "Baue X"},
        {0, "Server neu gestartet", "Baue X"},
        {1, "",
         "Fix-Versuch 1 von 3: Der letzte Lauf brach ab mit „“. Prüfe den Stand, behebe den Fehler und mach "
         "dort weiter.\n\nAuftrag: Baue X"},
        {3, std::nullopt, "Baue X"},
        {2, "kontext_limit",
         "Kontext-Limit erreicht: Stand aus dem Zweig übernehmen, weitermachen.\n\nAuftrag: Baue X"},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(laufzeit::auftrag_text_bilden("Baue X", f.versuche, f.fehler), f.text);
    EXPECT_EQ(laufzeit::quelle_kennzeichnen("vscode-aufsicht", "t"), "[VS-Code-Aufsicht]\nt");
    EXPECT_EQ(laufzeit::quelle_kennzeichnen("hand", "t"), "t");
}

} // namespace
