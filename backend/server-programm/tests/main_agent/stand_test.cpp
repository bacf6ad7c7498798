// The Main agent's overviews on a real database file and real git repositories: the subscriptions it
// may use in their order, and the whole state in one text, also through the tool step.
#include <fstream>
#include <future>

#include <regex>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "main_agent/main_agent.hpp"
#include "pool/pool.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string REGEL_SATZ =
    "Regel: Ist ein Punkt fertig, startest du selbst den nächsten offenen Punkt dieser "
    "Reihenfolge und hältst nicht an, solange Punkte offen sind.";

using test::git;

void repo_mit_commit(const fs::path& p, const std::string& nachricht) {
    fs::create_directories(p);
    git(p, {"init", "-q", "-b", "main"});
    std::ofstream(p / "a.txt") << "a";
    git(p, {"add", "a.txt"});
    git(p, {"commit", "-q", "-m", nachricht});
}

class MainStand : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", programm::konfig_vorgabe());
    const main_agent::PoolDienste dienste = pool::main_dienste();

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "k"});
        test::chat_anlegen(zustand, {.id = "cm", .konto = "k"});
        agent_anlegen("main", "Main", "cm");
    }
    void agent_anlegen(const std::string& id, const std::string& name, const std::string& chat) {
        exec(fmt::format("INSERT INTO agenten(id, konto_id, art, name, chat_id, erstellt_at) VALUES "
                         "('{}', 'k', 'manager', '{}', '{}', 't')",
                         id, name, chat));
    }
    void exec(const std::string& sql) { zustand.db()->exec(sql); }
    void abo(const std::string& id, const std::string& konto, const std::string& anbieter,
             const std::string& art, const std::string& bezeichnung, const std::string& rest_sql = "") {
        exec(fmt::format(
            "INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, erstellt_at, geaendert_at) "
            "VALUES ('{}', '{}', '{}', '{}', '{}', 't', 't')",
            id, konto, anbieter, art, bezeichnung));
        if (!rest_sql.empty())
            exec(fmt::format("UPDATE abos SET {} WHERE id='{}'", rest_sql, id));
    }
    json abos_stand(const std::string& konto) {
        auto db = zustand.db();
        return main_agent::abos_stand(db, konto, dienste);
    }
    std::string stand_alle(const fs::path& arbeit) {
        auto [text, fehler] = main_agent::stand_alle(zustand, "k", "main", arbeit, dienste);
        EXPECT_FALSE(fehler) << text;
        return text;
    }
};

const std::string NUR_MAIN_TEXT = "AGENTEN\n"
                                  "Agent | Zustand | Aufgabe | Min | wartend\n"
                                  "(keine Projekt-Agenten)\n"
                                  "Läufe von außen: 0\n"
                                  "\n"
                                  "ABOS\n"
                                  "Anbieter | Abo | Reihenfolge | 5h | 7d\n"
                                  "\n"
                                  "Bei dir (Main) warten 0 Aufgaben.\n"
                                  "\n"
                                  "Nächste offene Punkte in Reihenfolge (Liste os-offen):\n"
                                  "- keine\n" +
                                  REGEL_SATZ +
                                  "\n"
                                  "\n"
                                  "COMMITS (letzte 3 je Projekt)\n"
                                  "(keine Projekte)\n"
                                  "\n"
                                  "GPU: nicht in diesem Werkzeug (nur über GPU-Profiler auf dem PC).\n";

TEST_F(MainStand, AbosStandLeer) {
    const json s = abos_stand("k");
    EXPECT_EQ(s.dump().find("{\"anbieter\":{},\"regel\":\"Nur Abos, aus denen"), 0u) << s.dump();
    EXPECT_EQ(s["regel"].get<std::string>().size(), 274u);
}

TEST_F(MainStand, AbosStandClaudeApi) {
    abo("c1", "k", "claude", "api", "Schluessel");
    {
        auto db = zustand.db();
        db::einstellung_setzen(db.verbindung(), "api.monat.c1.usd", "12.3456");
    }
    const json z = abos_stand("k")["anbieter"]["claude"]["abos"][0];
    json guthaben;
    {
        auto db = zustand.db();
        guthaben = api_guthaben::verbrauch_ermitteln(db, "c1", std::chrono::system_clock::now());
    }
    // The spend object unchanged, the rest of the month's budget in USD, the next billing month.
    EXPECT_EQ(z["guthaben"], guthaben);
    EXPECT_EQ(z["rest"].dump(), "12.35");
    EXPECT_EQ(z["rest_einheit"], "USD");
    EXPECT_EQ(z["naechster_reset"], guthaben["reset"]);
    EXPECT_FALSE(z.contains("5h_prozent"));
    EXPECT_FALSE(z.contains("reset_7d"));
}

TEST_F(MainStand, AbosStandSichtUndReihenfolge) {
    test::konto_anlegen(zustand, {.id = "staff", .rolle = "staff"});
    test::konto_anlegen(zustand, {.id = "owner", .rolle = "staff", .hauptnutzer = true});
    const std::string zukunft = "2999-01-01T00:00:00.000Z";
    abo("a1", "staff", "claude", "abo", "Mein Abo",
        "plan='max', auslastung_5h=12.4, reset_5h_at='2000-01-01T00:00:00.000Z', auslastung_7d=30, "
        "reset_7d_at='" +
            zukunft + "'");
    abo("a2", "staff", "claude", "abo", "Voll", "auslastung_7d=120");
    abo("a3", "staff", "claude", "abo", "Zurueck",
        "auslastung_7d=40, reset_7d_at='2000-01-01T00:00:00.000Z'");
    abo("a4", "owner", "claude", "abo", "FIRMA Konto", "plan='Ultra', im_pool=1");
    abo("a5", "owner", "claude", "abo", "Zelta privat-2", "im_pool=1");
    abo("a6", "owner", "claude", "abo", "Nicht im Pool");
    abo("o1", "staff", "openai", "api", "OpenAI Schluessel");
    abo("x1", "staff", "xai", "abo", "Aus", "aktiv=0");
    // Signed-in subscriptions are candidates of the pool choice.
    exec("UPDATE abos SET zugang='x' WHERE id IN ('a1', 'a2', 'a3', 'a4', 'a5')");
    {
        auto db = zustand.db();
        db::einstellung_setzen(db.verbindung(), "pool.reihenfolge", " , zurueck ,");
    }

    // A non-owner staff account sees the pooled ones of others without label and plan.
    const json s = abos_stand("staff");
    ASSERT_EQ(s["anbieter"].size(), 2u) << s.dump();
    const json& claude = s["anbieter"]["claude"]["abos"];
    ASSERT_EQ(claude.size(), 5u) << s.dump();
    std::vector<std::string> reihe;
    for (const auto& z : claude)
        reihe.push_back(z["abo"]);
    // The list first; then private, the rest by label, firma last.
    EXPECT_EQ(reihe, (std::vector<std::string>{"Zurueck", "Pool", "Mein Abo", "Voll", "Pool"}));
    EXPECT_FALSE(s["anbieter"]["claude"].contains("pool_limit"));

    std::string wahl;
    {
        auto db = zustand.db();
        wahl = pool::abo_waehlen(db, "staff", "claude", true).abo_id;
    }
    std::string gezahlt;
    for (size_t i = 0; i < claude.size(); ++i) {
        EXPECT_EQ(claude[i]["reihenfolge"], i + 1);
        if (claude[i]["zahlt_jetzt"] == true) {
            EXPECT_EQ(claude[i]["marke"], "wird zuerst genutzt");
            EXPECT_EQ(claude[i]["marke_en"], "used first");
            gezahlt = claude[i]["abo"];
        } else {
            EXPECT_FALSE(claude[i].contains("marke"));
        }
    }
    const std::map<std::string, std::string> label = {
        {"a1", "Mein Abo"}, {"a2", "Voll"}, {"a3", "Zurueck"}, {"a4", "Pool"}, {"a5", "Pool"}};
    ASSERT_TRUE(label.contains(wahl)) << wahl;
    EXPECT_EQ(gezahlt, label.at(wahl));

    struct Fall {
        size_t i;
        std::string ohne_wahl;
    };
    for (const auto& f : std::vector<Fall>{
             {0, R"({"5h_prozent":null,"7d_prozent":0.0,"abo":"Zurueck","art":"abo","eigen":true,)"
                 R"("naechster_reset":"unbekannt","nutzbar":true,"plan":null,"reset_5h":null,)"
                 R"("reset_7d":"2000-01-01T00:00:00.000Z","rest":100.0,"rest_einheit":"%"})"},
             {2, R"({"5h_prozent":0.0,"7d_prozent":30.0,"abo":"Mein Abo","art":"abo","eigen":true,)"
                 R"("naechster_reset":"2999-01-01T00:00:00+00:00","nutzbar":true,"plan":"max",)"
                 R"("reset_5h":"2000-01-01T00:00:00.000Z","reset_7d":"2999-01-01T00:00:00.000Z","rest":70.0,)"
                 R"("rest_einheit":"%"})"},
             {3,
              R"({"5h_prozent":null,"7d_prozent":120.0,"abo":"Voll","art":"abo","eigen":true,)"
              R"("naechster_reset":"unbekannt","nutzbar":true,"plan":null,"reset_5h":null,"reset_7d":null,)"
              R"("rest":0.0,"rest_einheit":"%"})"},
             {4,
              R"({"5h_prozent":null,"7d_prozent":null,"abo":"Pool","art":"abo","eigen":false,)"
              R"("naechster_reset":"unbekannt","nutzbar":true,"plan":null,"reset_5h":null,"reset_7d":null,)"
              R"("rest":100.0,"rest_einheit":"%"})"}}) {
        json z = claude[f.i];
        for (const char* k : {"reihenfolge", "zahlt_jetzt", "marke", "marke_en"})
            z.erase(k);
        EXPECT_EQ(z.dump(), f.ohne_wahl) << f.i;
    }
    // Another provider's API access carries no usage, reset or rest.
    json openai = s["anbieter"]["openai"]["abos"][0];
    openai.erase("zahlt_jetzt");
    EXPECT_EQ(
        openai.dump(),
        R"({"abo":"OpenAI Schluessel","art":"api","eigen":true,"nutzbar":true,"plan":null,"reihenfolge":1})");

    // The owner sees labels and plans; a firma label is marked; a plan "Ultra" is no class 2.
    const json o = abos_stand("owner");
    const json& oc = o["anbieter"]["claude"]["abos"];
    std::vector<std::string> owner_reihe;
    for (const auto& z : oc)
        owner_reihe.push_back(z["abo"]);
    EXPECT_EQ(owner_reihe, (std::vector<std::string>{"Zelta privat-2", "Nicht im Pool", "FIRMA Konto"}));
    EXPECT_EQ(oc[2]["firma_nur_backup_low"], true);
    EXPECT_EQ(oc[2]["plan"], "Ultra");
    EXPECT_FALSE(oc[0].contains("firma_nur_backup_low"));

    // A member without pool view sees only its own, with the pool allowance of each provider unless
    // it has none.
    test::konto_anlegen(zustand, {.id = "m"});
    abo("m1", "m", "claude", "abo", "Eigen");
    abo("m2", "m", "openai", "abo", "Eigen GPT");
    exec("INSERT INTO pool_freigaben(konto_id, anbieter, art, wert, geaendert_at) VALUES ('m', 'claude', "
         "'nachrichten', 5, 't')");
    const json m = abos_stand("m");
    ASSERT_EQ(m["anbieter"]["claude"]["abos"].size(), 1u) << m.dump();
    EXPECT_EQ(m["anbieter"]["claude"]["abos"][0]["abo"], "Eigen");
    json freigabe;
    {
        auto db = zustand.db();
        freigabe = pool::freigabe_pruefen(db, "m", "claude");
        EXPECT_EQ(pool::freigabe_pruefen(db, "m", "openai")["art"], "kein");
    }
    EXPECT_EQ(freigabe["art"], "nachrichten");
    EXPECT_EQ(m["anbieter"]["claude"]["pool_limit"], freigabe);
    EXPECT_FALSE(m["anbieter"]["openai"].contains("pool_limit")) << m.dump();
}

TEST_F(MainStand, StandAlleNurMain) {
    EXPECT_EQ(stand_alle(ordner.pfad() / "arbeit"), NUR_MAIN_TEXT);
}

TEST_F(MainStand, StandAlleMitAgentenAbosPunktenUndCommits) {
    test::chat_anlegen(zustand, {.id = "cb", .konto = "k"});
    agent_anlegen("b", "Beta", "cb");
    exec("INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at, start_at) VALUES "
         "('t1', 'k', 'b', 'hand', '" +
         std::string(100, 'w') +
         "', 'laeuft', 't', NULL), "
         "('t2', 'k', 'main', 'hand', 'x', 'wartet', 't', NULL), "
         "('t3', 'k', 'main', 'hand', 'x', 'braucht_dich', 't', NULL)");
    for (int i = 0; i < 7; ++i) {
        const std::string c = fmt::format("aussen{}", i);
        test::chat_anlegen(
            zustand,
            {.id = c, .konto = "k", .titel = fmt::format("Lauf {}", i), .lauf = R"({"extern":true})"});
        test::nachricht_anlegen(zustand, {.chat = c,
                                          .rolle = "ki",
                                          .zustand = "laeuft",
                                          .ts = lib::zeit_text_aus_ms(lib::jetzt_ms() - (10 - i) * 60000)});
    }
    abo("a1", "k", "claude", "abo", "Mein Abo", "auslastung_5h=12, auslastung_7d=37.5, zugang='x'");
    exec("INSERT INTO artefakte(id, konto_id, name, titel, erstellt_at, geaendert_at) VALUES ('os', 'k', "
         "'os-offen', 'Offen', 't', 't')");
    int doc = 0;
    auto schritt = [&](const std::string& wert) {
        auto db = zustand.db();
        auto& s =
            db.sql("INSERT INTO artefakt_daten(artefakt_id, sammlung, doc_id, wert, konto_id, geaendert_at) "
                   "VALUES ('os', 'schritte', ?1, ?2, 'k', 't')");
        s.bind(1, fmt::format("d{}", doc++));
        s.bind(2, wert);
        s.exec();
        s.reset();
    };
    schritt(R"({"nr":3,"id":"P3","titel":"Dritter","bereich":"os"})");
    schritt(R"({"nr":1,"id":"P1","titel":"Erster","bereich":"os","status":"offen"})");
    schritt(R"({"nr":2,"id":"P2","titel":"Fertig","bereich":"os","status":"fertig"})");
    schritt(R"({"id":"P9","titel":"Ohne Nummer","bereich":"os"})");
    schritt(R"({"nr":0,"id":"A","titel":"Anderer Bereich","bereich":"app"})");
    schritt(R"({"nr":4,"id":"P4","titel":"Vierter","bereich":"os"})");
    schritt("kein json");

    const fs::path arbeit = ordner.pfad() / "arbeit" / "k";
    repo_mit_commit(arbeit / "shop", "Erster Stand");
    fs::create_directories(arbeit / "leer");
    // A repository outside the work folder is never read, even when a stored folder points there.
    repo_mit_commit(ordner.pfad() / "arbeit" / "raus", "Fremd");
    exec("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('p1', 'k', 'Shop', 'shop', "
         "'t'), "
         "('p2', 'k', 'Leer', 'leer', 't'), ('p3', 'k', 'Raus', '../raus', 't')");

    const std::string text = stand_alle(arbeit);
    const std::string erwartet_anfang = "AGENTEN\n"
                                        "Agent | Zustand | Aufgabe | Min | wartend\n"
                                        "Beta | läuft | " +
                                        std::string(60, 'w') +
                                        " … | - | 0\n"
                                        "Läufe von außen: 7\n"
                                        "- Lauf 0 | 10 min | -\n"
                                        "- Lauf 1 | 9 min | -\n"
                                        "- Lauf 2 | 8 min | -\n"
                                        "- Lauf 3 | 7 min | -\n"
                                        "- Lauf 4 | 6 min | -\n"
                                        "\n"
                                        "ABOS\n"
                                        "Anbieter | Abo | Reihenfolge | 5h | 7d\n";
    ASSERT_EQ(text.substr(0, erwartet_anfang.size()), erwartet_anfang) << text;
    const std::string rest = text.substr(erwartet_anfang.size());
    const std::regex muster("claude \\| Mein Abo \\| 1 \\(zahlt\\) \\| 12% \\| 38%\n"
                            "\n"
                            "Bei dir \\(Main\\) warten 1 Aufgaben\\.\n"
                            "\n"
                            "Nächste offene Punkte in Reihenfolge \\(Liste os-offen\\):\n"
                            "- P1: Erster\n"
                            "- P3: Dritter\n"
                            "- P4: Vierter\n"
                            "Regel: [^\n]+\n"
                            "\n"
                            "COMMITS \\(letzte 3 je Projekt\\)\n"
                            "Leer: kein Git\n"
                            "Raus: kein Git\n"
                            "Shop:\n"
                            "  [0-9a-f]{7,} [0-9]{2}\\.[0-9]{2}\\.[0-9]{2}:[0-9]{2} Erster Stand\n"
                            "\n"
                            "GPU: nicht in diesem Werkzeug \\(nur über GPU-Profiler auf dem PC\\)\\.\n");
    EXPECT_TRUE(std::regex_match(rest, muster)) << rest;
}

TEST_F(MainStand, DispatchAusDemWerkzeugschritt) {
    test::chat_anlegen(zustand, {.id = "cp", .konto = "k"});
    agent_anlegen("p", "Projekt", "cp");
    agent::LaufKontext k;
    k.zustand = zustand;
    k.konto_id = "k";
    k.main_werkzeug = [&](const std::string& name,
                          const json& args) -> std::optional<agent::WerkzeugErgebnis> {
        auto erg =
            main_agent::werkzeug_ausfuehren(zustand, "k", k.agent_id.value_or(""), name, args, {}, &dienste);
        if (!erg)
            return std::nullopt;
        return agent::WerkzeugErgebnis{erg->first, erg->second};
    };
    const std::string ohne_projekt =
        fmt::format("{}{}", NUR_MAIN_TEXT.substr(0, NUR_MAIN_TEXT.find("Agent | ")),
                    "Agent | Zustand | Aufgabe | Min | wartend\nProjekt | frei | - | - | 0\n" +
                        NUR_MAIN_TEXT.substr(NUR_MAIN_TEXT.find("Läufe von außen")));
    struct Fall {
        const char* agent;
        const char* name;
        std::string text;
        bool fehler;
    };
    for (const auto& f : std::vector<Fall>{{"p", "stand_alle", "Nur Main darf dieses Werkzeug nutzen.", true},
                                           {"p", "abos_stand", "Nur Main darf dieses Werkzeug nutzen.", true},
                                           {"main", "stand_alle", ohne_projekt, false},
                                           {"main", "abos_stand", abos_stand("k").dump(), false}}) {
        k.agent_id = f.agent;
        auto erg = agent::agent_werkzeug_ausfuehren(k, {"c1", f.name, json::object()});
        ASSERT_TRUE(erg) << f.name;
        EXPECT_EQ(erg->text, f.text) << f.agent << " " << f.name;
        EXPECT_EQ(erg->fehler, f.fehler) << f.agent << " " << f.name;
    }
}

} // namespace

namespace {

// The overview reads git only after it gave the database back: while git is still running, another
// request gets the lock.
TEST_F(MainStand, StandAlleGibtDieDatenbankFreiWaehrendGitLaeuft) {
    const fs::path arbeit = ordner.pfad() / "arbeit" / "k";
    repo_mit_commit(arbeit / "shop", "Erster Stand");
    exec("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('p1', 'k', 'Shop', 'shop', "
         "'t')");

    // A git in front of the real one that holds its call until the test lets it go on.
    std::optional<fs::path> echt;
    const std::string pfad = std::getenv("PATH") ? std::getenv("PATH") : "";
    for (size_t start = 0; start <= pfad.size() && !echt;) {
        const size_t ende = std::min(pfad.find(':', start), pfad.size());
        if (const fs::path kandidat = fs::path(pfad.substr(start, ende - start)) / "git";
            ende > start && ::access(kandidat.c_str(), X_OK) == 0)
            echt = kandidat;
        start = ende + 1;
    }
    ASSERT_TRUE(echt);
    const fs::path vorne = ordner.pfad() / "vorne";
    fs::create_directories(vorne);
    test::datei_schreiben(vorne / "git", fmt::format("#!/bin/sh\ntouch '{0}/gestartet'\n"
                                                     "i=0; while [ ! -e '{0}/weiter' ] && [ $i -lt 400 ]; do "
                                                     "sleep 0.05; i=$((i+1)); done\nexec '{1}' \"$@\"\n",
                                                     vorne.string(), echt->string()));
    fs::permissions(vorne / "git", fs::perms::owner_all);
    ::setenv("PATH", (vorne.string() + ":" + pfad).c_str(), 1);

    auto stand = std::async(std::launch::async, [&] { return stand_alle(arbeit); });
    const bool gestartet = test::warten_bis([&] { return fs::exists(vorne / "gestartet"); });
    std::future_status frei = std::future_status::timeout;
    if (gestartet) {
        auto lesen = std::async(std::launch::async, [&] {
            auto db = zustand.db();
            return db.sql("SELECT COUNT(*) FROM projekte").executeStep();
        });
        frei = lesen.wait_for(std::chrono::seconds(10));
        test::datei_schreiben(vorne / "weiter", "");
        lesen.wait();
    } else {
        test::datei_schreiben(vorne / "weiter", "");
    }
    const std::string text = stand.get();
    ::setenv("PATH", pfad.c_str(), 1);
    ASSERT_TRUE(gestartet);
    EXPECT_EQ(frei, std::future_status::ready);
    EXPECT_NE(text.find("Erster Stand"), std::string::npos) << text;
}

} // namespace
