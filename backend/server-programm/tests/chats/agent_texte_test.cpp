// The agent role texts: full and compact forms, and what the provider receives for an agent chat.
#include "chats/systemtext.hpp"
#include "fake_anbieter.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

bool enthaelt(const std::string& text, const std::string& teil) {
    return text.find(teil) != std::string::npos;
}

} // namespace

TEST(AgentTexte, VolleForm) {
    chats::AgentRolle manager{"manager", "  Baue die Seite.  ", {"Anna", "Bert"}};
    chats::AgentRolle ohne{"manager", "   ", {}};
    chats::AgentRolle helfer{"helfer", "", {}};
    chats::AgentRolle gross{"Manager", "", {"X"}}; // only the exact kind is a manager

    auto m = chats::agent_systemtext("de", manager);
    EXPECT_TRUE(m.starts_with("Du bist ein MANAGER-Agent in Zelta OS."));
    EXPECT_TRUE(enthaelt(m, " Deine Helfer: Anna, Bert. Mit agent_schreiben"));
    EXPECT_TRUE(enthaelt(m, "werkzeuge/ausrollen-tor.sh zurueck <projekt>"));
    EXPECT_TRUE(enthaelt(m, " Frag nie, entscheide selbst. Eine Entscheidung der Aufsicht"));
    EXPECT_TRUE(m.ends_with("im Entscheidungs-Buch nachsehen.\n\nDeine Rolle: Baue die Seite."));

    auto o = chats::agent_systemtext("en", ohne);
    EXPECT_TRUE(enthaelt(o, " Your helpers: none yet."));
    EXPECT_TRUE(o.ends_with("look in the decision book."));
    EXPECT_TRUE(enthaelt(chats::agent_systemtext("de", ohne), " Deine Helfer: noch keine."));

    for (const auto& h : {helfer, gross})
        for (const char* sprache : {"de", "EN", ""}) {
            auto t = chats::agent_systemtext(sprache, h);
            EXPECT_TRUE(t.starts_with(
                "Du bist ein HELFER-Agent in Zelta OS. Erledige genau den Auftrag und antworte"))
                << sprache;
            EXPECT_FALSE(enthaelt(t, "ausrollen-tor") || enthaelt(t, "Aufsicht")) << sprache;
            EXPECT_TRUE(t.ends_with(" Frag nie, entscheide selbst.")) << sprache;
        }
}

TEST(AgentTexte, KnappeForm) {
    struct Fall {
        chats::AgentRolle agent;
        bool main;
        const char* sprache;
        const char* anfang;
        bool aufsicht;
    };
    for (const auto& f : std::vector<Fall>{
             {{"manager", "", {}}, true, "de", "Du bist Main, Manager in Zelta OS.", true},
             {{"manager", "", {"A", "B"}},
              false,
              "de",
              "Du bist ein MANAGER-Agent in Zelta OS. Helfer: A, B (",
              true},
             {{"manager", "", {}},
              false,
              "de",
              "Du bist ein MANAGER-Agent in Zelta OS. Helfer startest du",
              true},
             {{"manager", "", {}}, false, "en", "You are a MANAGER agent in Zelta OS. Start helpers", true},
             {{"helfer", "", {}},
              true,
              "de",
              "Du bist ein HELFER-Agent in Zelta OS. Erledige genau den Auftrag.",
              false},
         }) {
        auto t = chats::agent_systemtext_knapp(f.sprache, f.agent, f.main);
        EXPECT_TRUE(t.starts_with(f.anfang)) << t;
        EXPECT_EQ(enthaelt(t, "vscode-aufsicht"), f.aufsicht) << f.anfang;
    }
    EXPECT_EQ(chats::agent_systemtext_knapp("de", {"helfer", " Prüfer ", {}}, false),
              "Du bist ein HELFER-Agent in Zelta OS. Erledige genau den Auftrag. Rolle: Prüfer");
    EXPECT_EQ(chats::agent_systemtext_knapp("en", {"helfer", "x", {}}, false),
              "You are a HELPER agent in Zelta OS. Do exactly the task. Role: x");
}

TEST(AgentTexte, GrundtextKnapp) {
    auto node = chats::grundtext_knapp("de", "pc", std::string("/srv/p"));
    EXPECT_TRUE(enthaelt(node, " Arbeitsordner: /srv/p auf der NODE (Linux, bleibt);"));
    EXPECT_FALSE(enthaelt(node, "Deine Umgebung"));
    EXPECT_TRUE(enthaelt(chats::grundtext_knapp("de", "pc", std::nullopt),
                         "(Desktop-App). Deine Umgebung: `shell` läuft direkt"));
    EXPECT_TRUE(
        enthaelt(chats::grundtext_knapp("en", "geraet", std::nullopt), " You work on the user's PC. Decide"));
    EXPECT_TRUE(enthaelt(chats::grundtext_knapp("de", "vm", std::nullopt),
                         "Ausgeführtes. Du arbeitest im Arbeitsordner auf dem Server. Entscheide"));
}

class AgentChat : public test::LokalChatTest {
  protected:
    void agent_anlegen(const std::string& nachladen) {
        // The account's Main lives in its own chat; the manager of chat "c" is another one.
        test::chat_anlegen(db_pfad, {.id = "mc", .anbieter = "lokal", .modell = "qwen-test"});
        sql("INSERT INTO agenten(id, konto_id, art, name, chat_id, erstellt_at) VALUES ('main', 'a', "
            "'manager', "
            "'Main', 'mc', 's')");
        sql("INSERT INTO agenten(id, konto_id, art, name, chat_id, auftrag, erstellt_at) VALUES ('m', 'a', "
            "'manager', "
            "'Chef', 'c', 'Leite das Projekt.', 't')");
        test::chat_anlegen(db_pfad, {.id = "hc", .anbieter = "lokal", .modell = "qwen-test"});
        sql("INSERT INTO agenten(id, konto_id, art, name, eltern_id, chat_id, erstellt_at) VALUES ('h', 'a', "
            "'helfer', 'Zora', 'm', 'hc', 't')");
        if (!nachladen.empty())
            sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('agent.nachladen', '" + nachladen +
                "')");
    }
    json erste_anfrage(const std::string& text) {
        test::Skript s;
        s.kopf = {{"Content-Type", "text/event-stream"}};
        s.stuecke = {test::sse_openai({{{"choices", {{{"delta", {{"content", "ok"}}}}}}}})};
        fake.antworten({s});
        auto a = test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                               {.token = token, .koerper = json{{"text", text}}.dump()});
        EXPECT_EQ(a.status, 200) << a.koerper;
        EXPECT_TRUE(test::warten_bis([&] { return !fake.anfragen().empty(); }));
        return json::parse(fake.anfragen()[0].koerper);
    }
};

TEST_F(AgentChat, ManagerRolleImStandard) {
    agent_anlegen("aus");
    auto k = erste_anfrage("Hallo");
    std::string system = k["messages"][0]["content"];
    EXPECT_TRUE(system.starts_with("Du bist ein MANAGER-Agent in Zelta OS.")) << system.substr(0, 80);
    EXPECT_TRUE(enthaelt(system, " Deine Helfer: Zora."));
    // The mission of a chat's agent always ends with the standing rule.
    EXPECT_TRUE(enthaelt(system,
                         "\n\nDeine Rolle: Leite das Projekt.\nNicht nachfragen, machen. Fehlt etwas "
                         "(Werkzeug, Ordner, Datei), selbst einrichten/anlegen und weitermachen. Nur fragen "
                         "bei Löschen fremder Daten, Geld oder Unumkehrbarem.\n\n"))
        << system;
}

TEST_F(AgentChat, KnappeRolleUndHinweiseBeimNachladen) {
    agent_anlegen("");
    sql("INSERT INTO gedaechtnis(id, konto_id, text, erstellt_at) VALUES ('g1', 'a', 'Der Status liegt im "
        "Wiki.', "
        "'t'), ('g2', 'a', 'Anna mag Tee.', 't')");
    auto k = erste_anfrage("Please write me a short summary of the project status today");
    std::string system = k["messages"][0]["content"];
    EXPECT_TRUE(system.starts_with("Du bist ein MANAGER-Agent in Zelta OS. Helfer: Zora ("))
        << system.substr(0, 80);
    EXPECT_TRUE(enthaelt(system,
                         " Rolle: Leite das Projekt.\nNicht nachfragen, machen. Fehlt etwas (Werkzeug, "
                         "Ordner, Datei), selbst einrichten/anlegen und weitermachen. Nur fragen bei Löschen "
                         "fremder Daten, Geld oder Unumkehrbarem.\n\nAntworte in der Sprache des Nutzers"))
        << system;
    std::string letzte = k["messages"].back()["content"];
    EXPECT_TRUE(enthaelt(letzte, "\n\n[Hinweise zu dieser Anfrage]\n")) << letzte;
    EXPECT_TRUE(letzte.ends_with("\nGedächtnis [g1]: Der Status liegt im Wiki.")) << letzte;
    EXPECT_FALSE(enthaelt(letzte, "Anna"));
    EXPECT_EQ(wert("SELECT gedaechtnis_ids FROM nachrichten WHERE rolle='ki'"), R"(["g1"])");
    // The on-demand tools: "lesen", the two meta tools and the manager's two, under their labels,
    // then the chat's extension tools.
    std::vector<std::string> namen;
    for (const auto& t : k["tools"])
        namen.push_back(t["function"]["name"]);
    EXPECT_EQ(namen, (std::vector<std::string>{
                         "datei_lesen", "werkzeug_suchen", "werkzeug_nutzen", "helfer_beauftragen",
                         "plan_erweitern", "merken", "vergessen", "chats_suchen", "artefakt_veroeffentlichen",
                         "artefakt_live_stellen", "artefakt_herunternehmen", "skill_laden"}));
    // An agent gets the compact skills line right after the base text.
    EXPECT_TRUE(enthaelt(system,
                         "\naf, bericht-aus-tabellen, mails-zusammenfassen, protokoll-aus-notizen, "
                         "rechnung-schreiben, rechnungen-sammeln\nREGEL: vor jeder HTML-Seite/Artefakt: "
                         "skill_laden af."))
        << system;
}

namespace {

TEST_F(AgentChat, MainDesOwnersBekommtDenEditorVerlaufVorDemGespraech) {
    // Chat "c" is the account's Main; the editor history mirrored into it is no part of the
    // conversation itself.
    sql("INSERT INTO agenten(id, konto_id, art, name, chat_id, erstellt_at) VALUES ('main', 'a', 'manager', "
        "'Main', 'c', 's')");
    test::nachricht_anlegen(db_pfad, {.id = "v1",
                                      .chat = "c",
                                      .rolle = "nutzer",
                                      .text = "Im Editor gefragt",
                                      .ts = "2025-06-01T10:00:00.000Z"});
    test::nachricht_anlegen(db_pfad, {.id = "v2",
                                      .chat = "c",
                                      .rolle = "ki",
                                      .text = "Im Editor geantwortet",
                                      .ts = "2025-06-01T10:01:00.000Z"});
    sql("UPDATE nachrichten SET meldung_von='vscode-verlauf' WHERE id IN ('v1','v2')");
    test::nachricht_anlegen(
        db_pfad, {.chat = "c", .rolle = "nutzer", .text = "Vorher", .ts = "2025-06-02T10:00:00.000Z"});
    test::nachricht_anlegen(db_pfad,
                            {.chat = "c", .rolle = "ki", .text = "Gut", .ts = "2025-06-02T10:00:01.000Z"});
    const std::string block = "[Verlauf aus VS Code: die letzten 1 Owner-Nachrichten samt Antworten, älteste "
                              "oben. Älteres: verlauf_suchen]\n[01.06. 11:00] Owner: Im Editor gefragt\n"
                              "[01.06. 11:01] Aufsicht: Im Editor geantwortet";
    for (bool owner : {false, true}) {
        SCOPED_TRACE(owner ? "Owner" : "Mitglied");
        if (owner)
            sql("UPDATE konten SET rolle='staff', hauptnutzer=1 WHERE id='a'");
        const size_t vorher = fake.anfragen().size();
        test::Skript s;
        s.kopf = {{"Content-Type", "text/event-stream"}};
        s.stuecke = {test::sse_openai({{{"choices", {{{"delta", {{"content", "ok"}}}}}}}})};
        fake.antworten({s});
        auto a = test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                               {.token = token, .koerper = json{{"text", "Und jetzt?"}}.dump()});
        ASSERT_EQ(a.status, 200) << a.koerper;
        ASSERT_TRUE(test::warten_bis([&] { return fake.anfragen().size() > vorher; }));
        const json nachrichten = json::parse(fake.anfragen()[vorher].koerper)["messages"];
        ASSERT_GE(nachrichten.size(), 2u);
        EXPECT_EQ(nachrichten[1]["role"], "user");
        const std::string erste = nachrichten[1]["content"];
        EXPECT_EQ(erste, owner ? block + "\n\nVorher" : "Vorher");
        // Once in the block, never as a message of its own.
        const std::string alles = nachrichten.dump();
        size_t vorkommen = 0;
        for (size_t p = alles.find("Im Editor gefragt"); p != std::string::npos;
             p = alles.find("Im Editor gefragt", p + 1))
            ++vorkommen;
        EXPECT_EQ(vorkommen, owner ? 1u : 0u);
    }
}

} // namespace
