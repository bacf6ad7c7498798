// The tool step on a real database, real files and the real approval route: its record and live
// events, the gates (stop, admission, device switch, rules, locked paths, hooks), questions and
// approvals through the answer's registry entry, snapshots before writes and the shortened result.
#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "bildschirm/bildschirm.hpp"
#include "chats/chats.hpp"
#include "ereignisse/ereignisse.hpp"
#include "fake_anbieter.hpp"
#include "lib/lib.hpp"
#include "lokal_konfig.hpp"
#include "programm/programm.hpp"
#include "schritt_kontext.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class Schritt : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", test::konfig_mit_arbeit(ordner / "arbeit"));
    agent::LaufKontext k;
    std::mutex mutex;
    std::vector<json> live;
    std::string token;

    void SetUp() override {
        werkzeuge::shell_programm_setzen(ZELTA_SERVER_PROGRAMM);
        // The owner of the local install: the shell on the server's machine is theirs alone.
        test::konto_anlegen(zustand, {.id = "k", .rolle = "staff", .hauptnutzer = true});
        test::chat_anlegen(zustand, {.id = "c", .konto = "k"});
        test::nachricht_anlegen(zustand, {.id = "n", .chat = "c", .rolle = "ki", .zustand = "laeuft"});
        token = test::sitzung_anlegen(zustand, {.konto = "k"});
        k = test::schritt_kontext(zustand, ordner.pfad() / "arbeit");
        k.schritt_stand = std::make_shared<agent::SchrittStand>();
        k.senden = [this](json e) {
            std::lock_guard s(mutex);
            live.push_back(std::move(e));
        };
    }
    void exec(const std::string& sql) { zustand.db()->exec(sql); }
    agent::WerkzeugErgebnis rufen(const std::string& name, const json& args) {
        return agent::werkzeug_schritt(k, {"call_1", name, args});
    }
    std::vector<json> zeilen() {
        std::vector<json> aus;
        auto db = zustand.db();
        SQLite::Statement s(db.verbindung(),
                            "SELECT id, name, args, zustand, ergebnis, ts, dauer_ms FROM werkzeug_aufrufe "
                            "ORDER BY rowid");
        while (s.executeStep())
            aus.push_back({{"id", s.getColumn(0).getString()},
                           {"name", s.getColumn(1).getString()},
                           {"args", s.getColumn(2).getString()},
                           {"zustand", s.getColumn(3).getString()},
                           {"ergebnis", s.getColumn(4).isNull() ? json() : json(s.getColumn(4).getString())},
                           {"ts", s.getColumn(5).getString()},
                           {"dauer", s.getColumn(6).isNull() ? json() : json(s.getColumn(6).getInt64())}});
        return aus;
    }
    std::vector<std::string> live_zustaende() {
        std::lock_guard s(mutex);
        std::vector<std::string> aus;
        for (const auto& e : live)
            if (e["art"] == "werkzeug")
                aus.push_back(e["zustand"]);
        return aus;
    }
    void hook(const std::string& id, const std::string& ereignis, const std::string& befehl) {
        auto db = zustand.db();
        SQLite::Statement s(db.verbindung(), "INSERT INTO hooks(id, konto_id, ereignis, befehl, erstellt_at) "
                                             "VALUES (?1, 'k', ?2, ?3, ?4)");
        s.bind(1, id);
        s.bind(2, ereignis);
        s.bind(3, befehl);
        s.bind(4, "2026-01-01T00:00:0" + id.substr(1) + "Z");
        s.exec();
    }
    void regel(const std::string& art, const std::string& muster) {
        auto db = zustand.db();
        kontrolle::regel_anlegen(db, "k", "konto", std::nullopt, art, muster);
    }
    // The answer's entry in the registry, as a running answer has it.
    void laeuft() {
        auto laeufe = zustand.laeufe->sperren();
        (*laeufe)["c"].nachricht_id = "n";
    }
    http::Antwort antworten(const json& koerper) {
        return test::aufrufen(chats::router(), zustand, "POST", "/api/v1/chats/c/freigabe",
                              {.token = token, .koerper = koerper.dump()});
    }
    // The id of the call that waits, once its row says so.
    std::string wartende_id() {
        std::string id;
        EXPECT_TRUE(test::warten_bis([&] {
            for (const auto& z : zeilen())
                if (z["zustand"] == "wartet")
                    id = z["id"];
            return !id.empty();
        }));
        return id;
    }
};

TEST_F(Schritt, SchreibenHinterlaesstZeileStandUndEreignisse) {
    auto strom = zustand.ereignisse->abonnieren("k");
    auto e = rufen("schreiben", {{"pfad", "a.txt"}, {"inhalt", "eins\nzwei\ndrei\n"}});
    ASSERT_FALSE(e.fehler) << e.text;
    EXPECT_EQ(test::datei_lesen(k.ordner / "a.txt"), "eins\nzwei\ndrei\n");
    auto z = zeilen();
    ASSERT_EQ(z.size(), 1u);
    EXPECT_EQ(z[0]["zustand"], "fertig");
    EXPECT_EQ(z[0]["args"], R"({"inhalt":"eins\nzwei\ndrei\n","pfad":"a.txt"})");
    EXPECT_TRUE(std::regex_match(z[0]["ts"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << z[0]["ts"];
    EXPECT_TRUE(z[0]["dauer"].is_number());
    EXPECT_TRUE(std::regex_match(z[0]["id"].get<std::string>(), std::regex("w[0-9a-f]{16}")));
    // The file did not exist before: its snapshot holds no bytes, so a rewind deletes it.
    EXPECT_EQ(
        test::sql_wert((ordner / "zelta.db"),
                       "SELECT pfad || ':' || (inhalt IS NULL) FROM datei_staende WHERE nachricht_id='n'"),
        "a.txt:1");
    EXPECT_EQ(live_zustaende(), (std::vector<std::string>{"laeuft", "fertig"}));
    std::optional<json> aktiv;
    while (auto ev = strom.empfangen(std::chrono::milliseconds(200)))
        if ((*ev->inhalt)["art"] == "datei_aktiv")
            aktiv = *ev->inhalt;
    ASSERT_TRUE(aktiv);
    EXPECT_EQ((*aktiv)["von"], 1);
    EXPECT_EQ((*aktiv)["bis"], 3);
    EXPECT_EQ((*aktiv)["pfad"], "a.txt");
    EXPECT_EQ((*aktiv)["taetigkeit"], "schreibt");
    EXPECT_EQ(k.schritt_stand->benutzte_werkzeuge, (std::vector<std::string>{"schreiben"}));
    ASSERT_EQ(k.schritt_stand->protokoll.size(), 1u);
    EXPECT_TRUE(k.schritt_stand->protokoll[0].starts_with("["));
}

TEST_F(Schritt, AbgelehntEineZeileOhneWirkung) {
    struct Fall {
        const char* name;
        std::string modus, ort;
        json args;
        const char* text;
        bool werkzeug_tab_aus = false;
        bool gestoppt = false;
    };
    const std::vector<Fall> faelle{
        {"schreiben",
         "plan",
         "server",
         {{"pfad", "x.txt"}, {"inhalt", "x"}},
         "Im Plan-Modus sind nur Lese-Werkzeuge erlaubt."},
        {"lesen", "aus", "server", {{"pfad", "x.txt"}}, "Dieses Werkzeug ist in diesem Chat nicht erlaubt."},
        {"rdp", "automatisch", "server", json::object(), "Geht nur in der Desktop-App"},
        {"rdp", "plan", "server", json::object(), "Geht nur in der Desktop-App"},
        {"team_stand", "automatisch", "server", json::object(),
         "Dieses Werkzeug ist in diesem Chat nicht erlaubt."},
        {"gibt_es_nicht", "plan", "server", json::object(), "Im Plan-Modus sind nur Lese-Werkzeuge erlaubt."},
        {"konsole", "automatisch", "geraet", json::object(),
         "Dieses Werkzeug ist im Werkzeug-Tab ausgeschaltet. Bitte den Nutzer, es dort einzuschalten.", true},
        {"schreiben",
         "automatisch",
         "server",
         {{"pfad", "x.txt"}, {"inhalt", "x"}},
         "Gestoppt – kein weiterer Werkzeugaufruf.",
         false,
         true},
    };
    for (const auto& f : faelle) {
        exec("DELETE FROM werkzeug_aufrufe");
        exec(f.werkzeug_tab_aus ? "INSERT OR REPLACE INTO einstellungen(schluessel, wert) VALUES "
                                  "('werkzeug_aus:k:konsole', '')"
                                : "DELETE FROM einstellungen WHERE schluessel LIKE 'werkzeug_aus:%'");
        k.werkzeug_modus = f.modus;
        k.ort = f.ort;
        k.gestoppt->store(f.gestoppt);
        k.schritt_stand->benutzte_werkzeuge.clear();
        auto e = rufen(f.name, f.args);
        EXPECT_TRUE(e.fehler) << f.name;
        EXPECT_EQ(e.text, f.text) << f.name << " " << f.modus;
        auto z = zeilen();
        ASSERT_EQ(z.size(), 1u) << f.name;
        EXPECT_EQ(z[0]["zustand"], "abgelehnt");
        EXPECT_EQ(z[0]["ergebnis"], f.text);
        EXPECT_TRUE(z[0]["dauer"].is_number());
        // A stopped call is not counted as used; a refused one is.
        EXPECT_EQ(k.schritt_stand->benutzte_werkzeuge.size(), f.gestoppt ? 0u : 1u) << f.name;
    }
    EXPECT_FALSE(fs::exists(k.ordner / "x.txt"));
}

TEST_F(Schritt, FehlerZeileOhneWirkung) {
    // A manager that is not the account's Main agent; the account is no owner.
    exec("UPDATE konten SET rolle='mitglied', hauptnutzer=0 WHERE id='k'");
    test::chat_anlegen(zustand, {.id = "cm", .konto = "k"});
    exec("INSERT INTO agenten(id, konto_id, name, art, chat_id, erstellt_at) VALUES "
         "('main', 'k', 'Main', 'manager', 'cm', 't0'), ('pm', 'k', 'Pm', 'manager', 'c', 't1')");
    k.agent_id = "pm";
    struct Fall {
        const char* name;
        json args;
        const char* text;
    };
    for (const auto& f : std::vector<Fall>{
             {"heimnetz",
              {{"aktion", "scan"}},
              "Das Heimnetz-Werkzeug ist nur für den Hauptnutzer (Owner) erlaubt."},
             {"abos_stand", json::object(), "Nur Main darf dieses Werkzeug nutzen."},
             {"arbeit_vergeben",
              {{"auftrag", "x"}, {"macher_max", 2.5}},
              "Macher: 1 bis 15 als ganze Zahl angeben."},
         }) {
        exec("DELETE FROM werkzeug_aufrufe");
        auto e = rufen(f.name, f.args);
        EXPECT_TRUE(e.fehler) << f.name;
        EXPECT_EQ(e.text, f.text) << f.name;
        auto z = zeilen();
        ASSERT_EQ(z.size(), 1u);
        EXPECT_EQ(z[0]["zustand"], "fehler") << f.name;
    }
    EXPECT_EQ(test::sql_wert((ordner / "zelta.db"), "SELECT COUNT(*) FROM aufgaben"), "0");
    // Plan mode lets the home network only measure and scan.
    k.werkzeug_modus = "plan";
    EXPECT_EQ(rufen("heimnetz", {{"aktion", "wecken"}}).text,
              "Im Plan-Modus sind nur Lese-Werkzeuge erlaubt.");
}

TEST_F(Schritt, ZugriffFreigebenOhneZeile) {
    k.gestoppt->store(true);
    auto e = rufen("zugriff_entziehen", json::object());
    EXPECT_TRUE(e.fehler);
    EXPECT_EQ(e.text,
              "Zugriff zwischen Projekten gibt es im OS nicht mehr: das regelt nur die Aufsicht (VS Code).");
    EXPECT_TRUE(zeilen().empty());
    EXPECT_TRUE(live_zustaende().empty());
}

TEST_F(Schritt, RegelVerbietetOhneDatei) {
    regel("erlauben", "schreiben");
    regel("verbieten", "schreiben(**)");
    auto e = rufen("schreiben", {{"pfad", "a.txt"}, {"inhalt", "x"}});
    EXPECT_TRUE(e.fehler);
    EXPECT_EQ(e.text, "Durch Regel verboten: schreiben(**)");
    EXPECT_FALSE(fs::exists(k.ordner / "a.txt"));
    EXPECT_EQ(zeilen().at(0)["zustand"], "abgelehnt");
}

TEST_F(Schritt, ShellRegelTrifftJedenEinfachenBefehl) {
    k.ort = "geraet";
    regel("verbieten", "shell(rm *)");
    fs::create_directories(k.ordner / "x");
    for (const char* befehl : {"cd . && rm -rf x", "echo a; rm -rf x", "if true; then rm -rf x; fi"}) {
        auto e = rufen("shell", {{"befehl", befehl}});
        EXPECT_EQ(e.text, "Durch Regel verboten: shell(rm *)") << befehl;
    }
    EXPECT_TRUE(fs::exists(k.ordner / "x"));
}

// The stored rule holds on what the shell really runs, not only on the call's text: the forms that
// hide the command from the text are refused inside the shell, and a harmless command still runs.
TEST_F(Schritt, ShellRegelTrifftAuchVerdeckteBefehle) {
    k.ort = "geraet";
    regel("verbieten", "shell(rm *)");
    fs::create_directories(k.ordner / "x");
    for (const char* befehl : {"command rm -rf x", "eval 'rm -rf x'", "x=rm; $x -rf x", "sh -c 'rm -rf x'",
                               "find x -delete", "echo $(rm -rf x)"}) {
        auto e = rufen("shell", {{"befehl", befehl}});
        EXPECT_NE(e.text.find("sh: rm: Durch Regel verboten: shell(rm *)"), std::string::npos)
            << befehl << ": " << e.text;
        EXPECT_TRUE(fs::exists(k.ordner / "x")) << befehl;
    }
    auto e = rufen("shell", {{"befehl", "ls"}});
    EXPECT_FALSE(e.fehler) << e.text;
    EXPECT_EQ(e.text.rfind("x\n[Exit-Code 0]", 0), 0u) << e.text;
}

TEST_F(Schritt, HookBlockiertMitGrund) {
    hook("h1", "vor_werkzeug", "echo '  nein ' >&2; exit 2");
    auto e = rufen("schreiben", {{"pfad", "a.txt"}, {"inhalt", "x"}});
    EXPECT_TRUE(e.fehler);
    EXPECT_EQ(e.text, "von Hook blockiert: nein");
    EXPECT_FALSE(fs::exists(k.ordner / "a.txt"));
}

TEST_F(Schritt, HookEingabeErsetztArgumenteUndRegelnGeltenDarauf) {
    // Two hooks: the later "eingabe" wins; both got the same input.
    hook("h1", "vor_werkzeug", R"(echo '{"eingabe":{"pfad":"c.txt","inhalt":"c"}}')");
    hook("h2", "vor_werkzeug", R"(echo '{"eingabe":{"pfad":"b.txt","inhalt":"hook"}}')");
    auto e = rufen("schreiben", {{"pfad", "a.txt"}, {"inhalt", "modell"}});
    ASSERT_FALSE(e.fehler) << e.text;
    EXPECT_FALSE(fs::exists(k.ordner / "a.txt"));
    EXPECT_FALSE(fs::exists(k.ordner / "c.txt"));
    EXPECT_EQ(test::datei_lesen(k.ordner / "b.txt"), "hook");

    fs::remove(k.ordner / "b.txt");
    regel("verbieten", "schreiben(b.txt)");
    e = rufen("schreiben", {{"pfad", "a.txt"}, {"inhalt", "modell"}});
    EXPECT_EQ(e.text, "Durch Regel verboten: schreiben(b.txt)");
    EXPECT_FALSE(fs::exists(k.ordner / "b.txt"));
}

TEST_F(Schritt, NachWerkzeugHookBekommtErgebnis) {
    hook("h1", "nach_werkzeug", "cat > nach.json");
    ASSERT_FALSE(rufen("schreiben", {{"pfad", "a.txt"}, {"inhalt", "x"}}).fehler);
    auto eingabe = json::parse(test::datei_lesen(k.ordner / "nach.json"));
    EXPECT_EQ(eingabe["ereignis"], "nach_werkzeug");
    EXPECT_EQ(eingabe["werkzeug"], "schreiben");
    EXPECT_EQ(eingabe["chat"], "c");
    EXPECT_EQ(eingabe["fehler"], false);
    EXPECT_TRUE(eingabe["ergebnis"].is_string());
    EXPECT_EQ(eingabe["eingabe"]["pfad"], "a.txt");
}

TEST_F(Schritt, GesperrterOrdnerWirdNichtBeschrieben) {
    exec("INSERT INTO datei_rechte(konto_id, pfad, recht, geaendert_at) VALUES ('k', 'geheim', 'gesperrt', "
         "'t')");
    auto e = rufen("schreiben", {{"pfad", "geheim/unter/a.txt"}, {"inhalt", "x"}});
    EXPECT_TRUE(e.fehler);
    EXPECT_TRUE(e.text.starts_with("Gesperrt: ")) << e.text;
    EXPECT_TRUE(e.text.ends_with(" darf von Agenten nicht geändert werden (Rechte im Explorer).")) << e.text;
    EXPECT_FALSE(fs::exists(k.ordner / "geheim"));
    // Reading a locked path is not refused by the lock.
    EXPECT_NE(rufen("lesen", {{"pfad", "geheim/unter/a.txt"}}).text.rfind("Gesperrt", 0), 0u);
}

TEST_F(Schritt, RueckfrageUeberDieFreigabeRoute) {
    laeuft();
    agent::WerkzeugErgebnis e;
    std::thread t([&] { e = rufen("rueckfrage", {{"frage", "A oder B?"}, {"optionen", {"A", "B"}}}); });
    const std::string id = wartende_id();
    // The row is written before the "freigabe" event goes out.
    EXPECT_TRUE(test::warten_bis([&] {
        std::lock_guard s(mutex);
        for (const auto& ev : live)
            if (ev["art"] == "freigabe" && ev["id"] == id && ev["name"] == "rueckfrage")
                return true;
        return false;
    }));
    auto r = antworten({{"aufruf_id", id}, {"erlauben", true}, {"grund", "  B  "}});
    EXPECT_EQ(r.status, 200) << r.koerper;
    t.join();
    EXPECT_FALSE(e.fehler);
    EXPECT_EQ(e.text, "Antwort des Nutzers: B");
    EXPECT_EQ(zeilen().at(0)["zustand"], "fertig");
    auto zweite = antworten({{"aufruf_id", id}, {"erlauben", true}, {"grund", "C"}});
    EXPECT_EQ(zweite.status, 409);
    EXPECT_NE(zweite.koerper.find("freigabe_vorbei"), std::string::npos) << zweite.koerper;
}

TEST_F(Schritt, RueckfrageUebersprungen) {
    laeuft();
    agent::WerkzeugErgebnis e;
    std::thread t([&] { e = rufen("rueckfrage", {{"frage", "?"}}); });
    const std::string id = wartende_id();
    EXPECT_EQ(antworten({{"aufruf_id", id}, {"erlauben", false}, {"grund", "B"}}).status, 200);
    t.join();
    EXPECT_FALSE(e.fehler);
    EXPECT_EQ(
        e.text,
        "Der Nutzer hat die Frage übersprungen. Nimm deinen Vorschlag (erste Möglichkeit) und mach weiter.");
}

TEST_F(Schritt, StoppWaehrendDerRueckfrage) {
    laeuft();
    agent::WerkzeugErgebnis e;
    std::thread t([&] { e = rufen("rueckfrage", {{"frage", "?"}}); });
    const std::string id = wartende_id();
    k.gestoppt->store(true);
    t.join();
    EXPECT_TRUE(e.fehler);
    EXPECT_EQ(e.text, "Lauf beendet, bevor der Nutzer geantwortet hat.");
    auto z = zeilen().at(0);
    EXPECT_EQ(z["zustand"], "fehler");
    EXPECT_EQ(z["ergebnis"], "Lauf beendet, bevor der Nutzer geantwortet hat.");
    EXPECT_EQ(antworten({{"aufruf_id", id}, {"erlauben", true}}).status, 409);
}

TEST_F(Schritt, FragenRegelWartetAufFreigabe) {
    laeuft();
    k.werkzeug_modus = "automatisch";
    regel("fragen", "schreiben(**)");
    agent::WerkzeugErgebnis e;
    std::thread t([&] { e = rufen("schreiben", {{"pfad", "a.txt"}, {"inhalt", "x"}}); });
    std::string id = wartende_id();
    EXPECT_FALSE(fs::exists(k.ordner / "a.txt"));
    EXPECT_EQ(antworten({{"aufruf_id", id}, {"erlauben", false}, {"grund", "zu früh"}}).status, 200);
    t.join();
    EXPECT_TRUE(e.fehler);
    EXPECT_EQ(e.text, "Der Nutzer hat dieses Werkzeug abgelehnt. Frag nach oder mach ohne weiter. Grund des "
                      "Nutzers: zu früh");
    EXPECT_FALSE(fs::exists(k.ordner / "a.txt"));
    EXPECT_EQ(zeilen().at(0)["zustand"], "abgelehnt");

    // Allowed for good: the call runs and the chat keeps an "erlauben" rule, stored once.
    for (int i = 0; i < 2; ++i) {
        exec("DELETE FROM werkzeug_aufrufe");
        std::thread t2([&] { e = rufen("schreiben", {{"pfad", "a.txt"}, {"inhalt", "x"}}); });
        id = wartende_id();
        EXPECT_EQ(antworten({{"aufruf_id", id}, {"erlauben", true}, {"immer", true}}).status, 200);
        t2.join();
        EXPECT_FALSE(e.fehler) << e.text;
        EXPECT_EQ(zeilen().at(0)["zustand"], "fertig");
    }
    EXPECT_EQ(test::sql_wert((ordner / "zelta.db"),
                             "SELECT COUNT(*) || ':' || muster FROM rechte_regeln WHERE bereich='chat' AND "
                             "ziel='c' AND art='erlauben'"),
              "1:schreiben(**)");
}

TEST_F(Schritt, LangesErgebnisGekuerzt) {
    const std::string gross(25000, 'x');
    k.erweiterungs_werkzeuge = {{"mcp__t__gross", true}};
    k.erweiterung = [&](const modelle::WerkzeugAnfrage& a) -> std::optional<agent::WerkzeugErgebnis> {
        if (a.name != "mcp__t__gross")
            return std::nullopt;
        return agent::WerkzeugErgebnis{gross, false};
    };
    auto e = rufen("mcp__t__gross", json::object());
    ASSERT_FALSE(e.fehler) << e.text;
    EXPECT_EQ(e.text,
              std::string(20000, 'x') +
                  "\n[gekürzt: 20000 von 25000 Zeichen gehen an dich, das volle Ergebnis ist gespeichert]");
    const std::string id = zeilen().at(0)["id"];
    auto r =
        test::aufrufen(chats::router(), zustand, "GET", "/api/v1/werkzeug-ergebnis/" + id, {.token = token});
    ASSERT_EQ(r.status, 200) << r.koerper;
    EXPECT_EQ(json::parse(r.koerper)["ergebnis"], gross);
    std::lock_guard s(mutex);
    const json& fertig = live.back();
    EXPECT_EQ(fertig["zustand"], "fertig");
    EXPECT_EQ(fertig["ergebnis"], std::string(4000, 'x') + " …");
    EXPECT_EQ(fertig["zeichen"], 25000);
}

TEST_F(Schritt, TestZustandNachShellUndSchreiben) {
    k.ort = "geraet";
    auto e = rufen("shell", {{"befehl", "echo pytest: 3 failed"}});
    ASSERT_FALSE(e.fehler) << e.text;
    EXPECT_TRUE(k.schritt_stand->tests_rot);
    EXPECT_FALSE(k.schritt_stand->tests_gruen);
    rufen("shell", {{"befehl", "echo pytest: ok"}});
    EXPECT_TRUE(k.schritt_stand->tests_gruen);
    EXPECT_FALSE(k.schritt_stand->tests_rot);
    rufen("schreiben", {{"pfad", "a.txt"}, {"inhalt", "x"}});
    EXPECT_FALSE(k.schritt_stand->tests_gruen);
    EXPECT_FALSE(k.schritt_stand->tests_rot);
}

TEST_F(Schritt, OhneNachrichtKeineZeileAberEreignisse) {
    k.nachricht_id.clear();
    ASSERT_FALSE(rufen("schreiben", {{"pfad", "a.txt"}, {"inhalt", "x"}}).fehler);
    EXPECT_TRUE(zeilen().empty());
    EXPECT_EQ(live_zustaende(), (std::vector<std::string>{"laeuft", "fertig"}));
}

TEST_F(Schritt, VideoAnsehenStartetImHintergrund) {
    std::ofstream(k.ordner / "film.mp4") << "kein echtes Video";
    auto e = rufen("video_ansehen", {{"quelle", "film.mp4"}, {"frage", "Was passiert?"}});
    ASSERT_FALSE(e.fehler) << e.text;
    const auto stelle = e.text.find("bg-");
    ASSERT_NE(stelle, std::string::npos) << e.text;
    const std::string kennung = e.text.substr(stelle, 15);
    EXPECT_EQ(e.text,
              "Das lokale Qwen sieht sich das Video in Abschnitten an (Kennung " + kennung +
                  "). Das dauert je Abschnitt etwa eine halbe Minute. Stand und Ergebnis: befehl_status " +
                  kennung + ".");
    EXPECT_NE(werkzeuge::befehl_status("k", kennung).text.find("video_ansehen: film.mp4"), std::string::npos);
    EXPECT_EQ(zeilen().at(0)["zustand"], "fertig");

    EXPECT_EQ(rufen("video_ansehen", {{"quelle", 5}}).text, "Feld „quelle“ fehlt.");
    k.konto_id.clear();
    EXPECT_EQ(rufen("video_ansehen", {{"quelle", "film.mp4"}}).text,
              "video_ansehen geht nur im Chat eines Kontos.");
}

// The step opens what the search services keep sealed with the server's key: Brave's key and, on an
// install linked to a cloud server, the account's cloud session.
TEST_F(Schritt, WebsucheOeffnetBraveSchluesselUndCloudSitzung) {
    test::FakeAnbieter brave, cloud;
    brave.antworten({{200, {{"Content-Type", "application/json"}}, {R"({"web":{"results":[]}})"}}});
    cloud.antworten({{200,
                      {{"Content-Type", "application/json"}},
                      {R"({"treffer":[["Zelta","https://z.example/","aus der Cloud"]]})"}}});
    auto konfig = zustand.konfig();
    konfig.cloud = cloud.basis();
    zustand.konfig_zeiger = std::make_shared<const ereignisse::ServerKonfig>(konfig);
    k.zustand = zustand;
    {
        auto db = zustand.db();
        db::einstellung_setzen(db.verbindung(), "suche.brave_schluessel",
                               geheim::versiegeln(*zustand.schluessel, "brave-geheim"));
        db::einstellung_setzen(db.verbindung(), "suche.brave_basis", brave.basis());
        db::einstellung_setzen(db.verbindung(), "cloud.sitzung.k",
                               geheim::versiegeln(*zustand.schluessel, "cloud-sitzung"));
    }
    auto e = rufen("websuche", {{"frage", "schritt oeffnet versiegelte suche"}});
    ASSERT_FALSE(e.fehler) << e.text;
    EXPECT_EQ(e.text, "1. Zelta\n   https://z.example/\n   aus der Cloud\n(Suche: cloud)");
    ASSERT_EQ(brave.anfragen().size(), 1u);
    EXPECT_EQ(brave.anfragen()[0].kopf.at("x-subscription-token"), "brave-geheim");
    ASSERT_EQ(cloud.anfragen().size(), 1u);
    EXPECT_EQ(cloud.anfragen()[0].ziel, "/api/v1/suche");
    EXPECT_EQ(cloud.anfragen()[0].kopf.at("authorization"), "Bearer cloud-sitzung");
}

// A manager's background command answers at once; its outcome reaches the manager's running
// answer later through the agent channel. Only a `true` flag in a run of an agent does that.
TEST_F(Schritt, HintergrundShellMeldetSichBeimManager) {
    k.ort = "geraet";
    exec(
        "INSERT INTO agenten(id, konto_id, art, name, chat_id, erstellt_at) VALUES "
        "('w', 'k', 'manager', 'Web-Manager', 'c', 't1'), ('h', 'k', 'helfer', 'Hilfe', 'c', 't2');"
        "INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at, start_at, "
        "nachricht_id) VALUES ('aw', 'k', 'w', 'hand', 'x', 'laeuft', 't', '2026-01-01T00:00:00.000Z', 'n')");
    auto schlange = std::make_shared<lauf_nachricht::Nachschubschlange>();
    {
        auto laeufe = zustand.laeufe->sperren();
        auto& e = (*laeufe)["c"];
        e.nachricht_id = "n";
        e.nachschub = schlange;
    }
    const auto texte = [&] {
        std::lock_guard s(schlange->mutex);
        return std::vector<std::string>(schlange->texte.begin(), schlange->texte.end());
    };
    const std::regex start("Im Hintergrund gestartet \\(Kennung (bg-[0-9a-f]{12})\\)\\. Stand mit "
                           "befehl_status (bg-[0-9a-f]{12})\\.");
    // Started, answered with its id, and over (the job's table holds its end).
    const auto starten_und_abwarten = [&](const json& args) {
        auto e = rufen("shell", args);
        std::smatch m;
        EXPECT_TRUE(std::regex_match(e.text, m, start)) << e.text;
        EXPECT_FALSE(e.fehler);
        if (m.size() < 3)
            return;
        EXPECT_EQ(m[1].str(), m[2].str());
        EXPECT_TRUE(test::warten_bis([&] {
            return werkzeuge::befehl_status("k", m[1].str()).text.find("läuft noch") == std::string::npos;
        }));
    };

    // Without an agent the executor starts it; a helper is no manager: neither report arrives.
    starten_und_abwarten({{"befehl", "echo ohne"}, {"hintergrund", true}});
    k.agent_id = "h";
    starten_und_abwarten({{"befehl", "echo helfer"}, {"hintergrund", true}});
    // The text "true" is no flag: the command runs in the foreground.
    k.agent_id = "w";
    auto vorne = rufen("shell", {{"befehl", "echo vorne"}, {"hintergrund", "true"}});
    EXPECT_NE(vorne.text.find("vorne\n[Exit-Code 0]"), std::string::npos) << vorne.text;

    starten_und_abwarten({{"befehl", "  echo erledigt; exit 3 "}, {"hintergrund", true}});
    ASSERT_TRUE(test::warten_bis([&] { return !texte().empty(); }));
    EXPECT_EQ(texte(), std::vector<std::string>{"[Agenten-Kanal – Hintergrund]: Hintergrund-Arbeit fertig: "
                                                "„echo erledigt; exit 3“ – Fehler, Exit-Code 3.\n"
                                                "Letzte Zeilen:\nerledigt"});
    EXPECT_EQ(test::zeile_lesen(zustand, "SELECT COUNT(*) AS n FROM aufgaben WHERE agent_id='h'")["n"], 0);
    // The step recorded each call as finished with its start text.
    const auto z = zeilen();
    ASSERT_EQ(z.size(), 4u);
    for (const auto& zeile : z)
        EXPECT_EQ(zeile["zustand"], "fertig") << zeile.dump();
}

// --- the small parts ---

TEST(SchrittLeser, PdfZieldateien) {
    const auto teile = [](int n) {
        std::vector<std::string> aus;
        for (int i = 1; i <= n; ++i)
            aus.push_back(fmt::format("bericht-teil-{}.pdf", i));
        return aus;
    };
    struct Fall {
        json args;
        std::string ergebnis;
        std::vector<std::string> dateien;
    };
    const json teilen = {{"aktion", "teilen"}, {"pfad", "docs\\bericht.pdf"}};
    const auto mit = [](json a, const json& dazu) {
        a.update(dazu);
        return a;
    };
    for (const auto& f : std::vector<Fall>{
             {teilen, "Geteilt in 3 Dateien: a, b, c", teile(3)},
             {teilen, "Geteilt in 45 Dateien: …", teile(20)},
             {teilen, "Geteilt in 2", teile(2)},
             {teilen, "Geteilt in +2 Dateien", teile(2)},
             {teilen, "Geteilt in -2 Dateien", {}},
             {teilen, "Geteilt in drei Dateien", {}},
             {teilen, "Geteilt in 99999999999999999999 Dateien", {}},
             {teilen, "Fertig: 3 Dateien", {}},
             {mit(teilen, {{"ziel_muster", "kapitel_{n}.pdf"}}),
              "Geteilt in 2 Dateien",
              {"kapitel_1.pdf", "kapitel_2.pdf"}},
             {mit(teilen, {{"ziel_muster", "fest.pdf"}}), "Geteilt in 2 Dateien", {"fest.pdf", "fest.pdf"}},
             {{{"aktion", "teilen"}, {"ziel_muster", "k_{n}.pdf"}}, "Geteilt in 2 Dateien", {}},
             {{{"aktion", "teilen"}, {"pfad", "archiv.tar.pdf"}}, "Geteilt in 1", {"archiv.tar-teil-1.pdf"}},
             {{{"aktion", "teilen"}, {"pfad", "akten/.."}}, "Geteilt in 1", {"teil-teil-1.pdf"}},
             {{{"aktion", "teilen"}, {"pfad", "/"}}, "Geteilt in 1", {"teil-teil-1.pdf"}},
             {{{"aktion", "teilen"}, {"pfad", "akten/bericht.pdf/."}},
              "Geteilt in 1",
              {"bericht-teil-1.pdf"}},
             {{{"aktion", "teilen"}, {"pfad", "a/.bericht"}}, "Geteilt in 1", {".bericht-teil-1.pdf"}},
             {{{"aktion", "teilen"}, {"pfad", "a/\xff.pdf"}}, "Geteilt in 1", {"teil-teil-1.pdf"}},
             {{{"aktion", "aus_markdown"}, {"ziel", "   "}}, "", {"dokument.pdf"}},
             {{{"aktion", "aus_markdown"}, {"ziel", " out.pdf "}}, "", {"out.pdf"}},
             {{{"aktion", "zusammenfuegen"}}, "", {"zusammen.pdf"}},
             {{{"aktion", "formular"}, {"pfad", " f.pdf "}}, "", {"f.pdf"}},
             {{{"aktion", "formular"}}, "", {}},
             {{{"aktion", "aus_docx"}, {"pfad", "brief.docx"}}, "", {"brief.pdf"}},
             {{{"aktion", "aus_docx"}, {"pfad", "brief"}}, "", {"brief.pdf"}},
             {{{"aktion", "aus_docx"}, {"pfad", "akten.v2/.brief"}}, "", {"akten.v2/.brief.pdf"}},
             {{{"aktion", "aus_docx"}, {"pfad", "a.docx"}, {"ziel", "b.pdf"}}, "", {"b.pdf"}},
             {{{"aktion", "Teilen"}, {"pfad", "x.pdf"}}, "Geteilt in 2", {}},
             {{{"aktion", 1}}, "", {}},
             {json::array({"aktion"}), "", {}},
         })
        EXPECT_EQ(agent::pdf_zieldatei(f.args, f.ergebnis), f.dateien)
            << f.args.dump(-1, ' ', false, json::error_handler_t::replace) << " | " << f.ergebnis;
}

TEST(SchrittLeser, DateiEintragZeile) {
    struct Fall {
        json eintrag;
        std::string zeile;
    } faelle[] = {
        {{{"pfad", "a/b.txt"}, {"groesse", 512}, {"geaendert", "2024-05-01 12:00"}},
         "a/b.txt  (512 Bytes, geändert 2024-05-01 12:00)"},
        {{{"pfad", "x"}, {"groesse", 1023}}, "x  (1023 Bytes)"},
        {{{"pfad", "x"}, {"groesse", 1024}}, "x  (1 KB)"},
        {{{"pfad", "x"}, {"groesse", 1048575}}, "x  (1023 KB)"},
        {{{"pfad", "x"}, {"groesse", 1048576}}, "x  (1.0 MB)"},
        {{{"pfad", "x"}, {"groesse", 1572864}, {"geaendert", ""}}, "x  (1.5 MB)"},
        {{{"pfad", "x"}, {"groesse", -1}}, "x  ()"},
        {{{"pfad", "x"}, {"groesse", "5"}}, "x  ()"},
        {{{"pfad", "d"}, {"ordner", true}, {"groesse", 9}, {"geaendert", "heute"}},
         "d/  (Ordner, geändert heute)"},
        {{{"pfad", "d"}, {"ordner", true}}, "d/  (Ordner)"},
        {{{"pfad", "nur"}}, "nur  ()"},
        {json::array(), "  ()"},
        {{{"pfad", "f"}, {"zeile", {{"nr", 7}, {"text", "treffer"}}}}, "f  ()\n    Zeile 7: treffer"},
        {{{"pfad", "f"}, {"zeile", {{"text", "t"}}}}, "f  ()\n    Zeile null: t"},
        {{{"pfad", "f"}, {"zeile", {{"nr", 1}}}}, "f  ()"},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(agent::dateieintrag_formatieren(f.eintrag), f.zeile) << f.eintrag;
}

TEST(SchrittLeser, Argumente) {
    const json a{{"pfad", "  a.txt "}, {"leer", "   "}, {"zahl", 5}, {"name", " Alpha "}, {"hinweis", "  "}};
    EXPECT_EQ(agent::text_feld_holen(a, "pfad"), "  a.txt ");
    EXPECT_EQ(agent::text_feld_holen(a, "leer"), std::nullopt);
    EXPECT_EQ(agent::text_feld_holen(a, "zahl"), std::nullopt);
    EXPECT_EQ(agent::text_feld_holen(a, "Pfad"), std::nullopt);
    EXPECT_EQ(agent::text_feld_oder_leer(a, "name"), "Alpha");
    EXPECT_EQ(agent::text_feld_oder_leer(json{{"name", nullptr}}, "name"), "");
    EXPECT_EQ(agent::text_feld_roh(a, "hinweis"), "  ");
    EXPECT_EQ(agent::text_feld_roh(json("text"), "hinweis"), "");
    EXPECT_EQ(agent::pfad_argument(json{{"pfad", " "}, {"datei", "b.txt"}, {"ziel", "c.txt"}}), "b.txt");
    EXPECT_EQ(agent::pfad_argument(json{{"pfad", 3}, {"ziel", "c.txt"}}), "c.txt");
    EXPECT_EQ(agent::pfad_feld_holen(json{{"pfad", " b.txt\n"}}), "b.txt");

    using M = std::variant<std::optional<int64_t>, std::string>;
    const std::string fehler = "Macher: 1 bis 15 als ganze Zahl angeben.";
    for (const auto& [wert, erwartet] :
         std::vector<std::pair<json, M>>{{json{{"macher_max", 3}}, std::optional<int64_t>(3)},
                                         {json{{"macher_max", -2}}, std::optional<int64_t>(-2)},
                                         {json{{"macher_max", 2.5}}, fehler},
                                         {json{{"macher_max", "3"}}, fehler},
                                         {json{{"macher_max", 9223372036854775808ull}}, fehler},
                                         {json{{"macher_max", nullptr}}, std::optional<int64_t>()},
                                         {json::object(), std::optional<int64_t>()}})
        EXPECT_EQ(agent::macher_zahl_lesen(wert), erwartet) << wert;

    for (const auto& [wert, erwartet] :
         std::vector<std::pair<json, std::optional<uint64_t>>>{{7, 7},
                                                               {" +12 ", 12},
                                                               {"-3", std::nullopt},
                                                               {"18446744073709551616", std::nullopt},
                                                               {2.0, std::nullopt},
                                                               {"+", std::nullopt},
                                                               {"", std::nullopt},
                                                               {-1, std::nullopt}})
        EXPECT_EQ(agent::seite_zahl_lesen(json{{"seite", wert}}), erwartet) << wert;
}

TEST(SchrittLeser, GeraeteartUndRegelmuster) {
    EXPECT_EQ(agent::geraeteart("browser_steuern"), "browser");
    EXPECT_EQ(agent::geraeteart("konsole"), "konsole");
    EXPECT_EQ(agent::geraeteart("Konsole"), std::nullopt);
    EXPECT_EQ(agent::geraeteart("browser_oeffnen"), std::nullopt);
    for (const auto& [name, args, muster] : std::vector<std::tuple<std::string, json, std::string>>{
             {"shell", {{"befehl", "git status -s"}}, "shell(git *)"},
             {"shell", {{"befehl", " \t(cd web && make)"}}, "shell(cd *)"},
             {"shell", {{"befehl", "()"}}, "shell"},
             {"shell", json::object(), "shell"},
             {"schreiben", {{"pfad", "x/y.txt"}}, "schreiben(**)"},
             {"websuche", {{"frage", "wetter"}}, "websuche"},
             {"Lesen", {{"pfad", "a"}}, "Lesen"}})
        EXPECT_EQ(agent::regel_muster(name, args), muster) << name << " " << args;
}

TEST(SchrittLeser, MusterPasst) {
    struct Fall {
        const char* muster;
        const char* name;
        json args;
        bool passt;
    };
    for (const auto& f : std::vector<Fall>{
             {"*", "lesen", json::object(), true},
             {"mcp__srv*", "mcp__srv__tool", json::object(), true},
             {"mcp__srv*", "mcp__andere", json::object(), false},
             {"lesen", "lesen", {{"pfad", "a"}}, true},
             {"lesen", "schreiben", {{"pfad", "a"}}, false},
             {"shell(rm *)", "shell", {{"befehl", "rm -rf x"}}, true},
             {"shell(rm *)", "shell", {{"befehl", "ls | rm -rf x"}}, true},
             {"shell(rm *)", "shell", {{"befehl", "ls -la"}}, false},
             // A path pattern is a glob: "*" stays within one folder, "**" crosses folders.
             {"schreiben(src/*)", "schreiben", {{"pfad", "src/a/b.txt"}}, false},
             {"schreiben(src/**)", "schreiben", {{"pfad", "src/a/b.txt"}}, true},
             {"schreiben(src/*)", "schreiben", {{"pfad", "doc/a.txt"}}, false},
             {"schreiben(src/*", "schreiben", {{"pfad", "src/a"}}, false},
         })
        EXPECT_EQ(kontrolle::muster_passt(f.muster, f.name, f.args), f.passt) << f.muster << " " << f.args;
}

TEST(SchrittLeser, ZulassungTabelle) {
    struct Fall {
        const char* name;
        const char* modus;
        bool lesend, erweiterung, macherlauf;
        std::optional<std::string> text;
    };
    const std::string nicht = "Dieses Werkzeug ist in diesem Chat nicht erlaubt.";
    const std::string plan = "Im Plan-Modus sind nur Lese-Werkzeuge erlaubt.";
    for (const auto& f : std::vector<Fall>{
             {"agent_schreiben", "aus", false, false, false, nicht},
             {"agent_schreiben", "automatisch", false, false, false, std::nullopt},
             {"buero_lesen", "plan", true, false, false, std::nullopt},
             {"buero_docx_erstellen", "plan", false, false, false, plan},
             {"buero_xlsx_bild", "automatisch", false, false, false, std::nullopt},
             {"team_stand", "aus", true, false, true, std::nullopt},
             {"team_stand", "automatisch", true, false, false, nicht},
             {"mcp__x", "plan", true, true, false, std::nullopt},
             {"mcp__x", "plan", false, true, false, plan},
             {"mcp__x", "aus", true, true, false, nicht},
             {"mcp__x", "automatisch", false, true, false, std::nullopt},
         }) {
        agent::Zulassung z{f.modus, "server", f.lesend, f.erweiterung, false, f.macherlauf};
        EXPECT_EQ(agent::zulassung_pruefen(f.name, z), f.text) << f.name << " " << f.modus;
    }
}

TEST(SchrittLeser, EreignisUndKuerzung) {
    const std::string umlaute(10, 'a');
    auto e =
        agent::werkzeug_ereignis("w1", "lesen", "laeuft", std::nullopt, json{{"pfad", "a"}}, 5, std::nullopt);
    EXPECT_TRUE(e["dauer_ms"].is_null());
    EXPECT_TRUE(e["ergebnis"].is_null());
    EXPECT_TRUE(e["zeichen"].is_null());
    EXPECT_TRUE(e["text_pos"].is_null());
    EXPECT_EQ(e.size(), 10u);
    e = agent::werkzeug_ereignis("w1", "lesen", "fertig", std::string(4000, 'y'), json::object(), 5, 7);
    EXPECT_EQ(e["ergebnis"], std::string(4000, 'y'));
    EXPECT_EQ(e["dauer_ms"], 5);
    EXPECT_EQ(e["text_pos"], 7);
    e = agent::werkzeug_ereignis("w1", "lesen", "fertig", std::string(4001, 'y'), json::object(), 5, 7);
    EXPECT_EQ(e["ergebnis"], std::string(4000, 'y') + " …");
    EXPECT_EQ(e["zeichen"], 4001);
    e = agent::werkzeug_ereignis("w1", "lesen", "fertig", "äöüäöüäöüä", json::object(), 0, 0);
    EXPECT_EQ(e["zeichen"], 10);
    EXPECT_EQ(agent::werkzeug_ereignis("w1", "x", "fertig", "", json::object(), 0, 0)["zeichen"], 0);

    std::string genau;
    for (int i = 0; i < 20000; ++i)
        genau += "ä";
    EXPECT_EQ(agent::ergebnis_kuerzen(genau), genau);
    EXPECT_EQ(agent::ergebnis_kuerzen(genau + "b"),
              genau +
                  "\n[gekürzt: 20000 von 20001 Zeichen gehen an dich, das volle Ergebnis ist gespeichert]");
}

TEST(SchrittLeser, HookEingabeUndDateiAktivitaet) {
    auto h = agent::hook_eingabe("vor_werkzeug", "lesen", std::nullopt, "/tmp/a\xff", json("roh"));
    EXPECT_EQ(
        h.dump(),
        R"({"chat":null,"eingabe":"roh","ereignis":"vor_werkzeug","ordner":"/tmp/a�","werkzeug":"lesen"})");

    test::TempOrdner ordner;
    const fs::path datei = ordner.pfad() / "d.txt";
    {
        std::ofstream aus(datei, std::ios::binary);
        aus << "eins\nzw ALT\nALT2\nALT3\nvier\n";
    }
    struct Fall {
        const char* name;
        json args;
        std::optional<int64_t> von, bis;
    };
    for (const auto& f : std::vector<Fall>{
             {"lesen", {{"ab", 0}, {"anzahl", 0}}, 1, 1},
             {"lesen", {{"ab", 10}}, 10, std::nullopt},
             {"lesen", {{"ab", "10"}}, 1, std::nullopt},
             {"schreiben", {{"inhalt", ""}}, 1, 1},
             {"schreiben", {{"inhalt", "a\nb\n"}}, 1, 2},
             {"aendern", {{"alt", "ALT\nALT2\nALT3"}}, 2, 4},
             {"aendern", {{"alt", "fehlt"}}, std::nullopt, std::nullopt},
         }) {
        auto a = agent::datei_aktivitaet(f.name, f.args, datei);
        ASSERT_TRUE(a) << f.name;
        EXPECT_EQ(a->von, f.von) << f.name << f.args;
        EXPECT_EQ(a->bis, f.bis) << f.name << f.args;
    }
    EXPECT_FALSE(agent::datei_aktivitaet("shell", json::object(), std::nullopt));
    EXPECT_EQ(agent::datei_aktivitaet("grep", json::object(), std::nullopt)->taetigkeit, "sucht");
}

} // namespace

namespace {

// The question of a real answer run: the model asks, the user answers through the approval route
// while the answer runs, and the next round gets the answer as the tool result.
class SchrittImLauf : public test::LokalChatTest {};

test::Skript runde(const std::vector<nlohmann::json>& chunks) {
    std::vector<nlohmann::json> alle = chunks;
    alle.push_back(
        {{"choices", nlohmann::json::array()}, {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 2}}}});
    test::Skript s;
    s.kopf = {{"Content-Type", "text/event-stream"}};
    s.stuecke = {test::sse_openai(alle)};
    return s;
}

TEST_F(SchrittImLauf, RueckfrageWirdUeberDieRouteBeantwortet) {
    const nlohmann::json aufruf = {
        {"index", 0},
        {"id", "call_1"},
        {"type", "function"},
        {"function",
         {{"name", "rueckfrage"}, {"arguments", R"({"frage":"A oder B?","optionen":["A","B"]})"}}}};
    fake.antworten(
        {runde({{{"choices", {{{"delta", {{"tool_calls", {aufruf}}}}}}}},
                {{"choices", {{{"delta", nlohmann::json::object()}, {"finish_reason", "tool_calls"}}}}}}),
         runde({{{"choices", {{{"delta", {{"content", "Gut, B."}}}}}}}})});
    test::HttpAntwort gesendet;
    std::thread t([&] {
        gesendet = test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                                 {.token = token, .koerper = nlohmann::json{{"text", "Frag mich"}}.dump()});
    });
    std::string id;
    ASSERT_TRUE(test::warten_bis([&] {
        id = wert("SELECT COALESCE((SELECT id FROM werkzeug_aufrufe WHERE zustand='wartet'), '')");
        return !id.empty();
    }));
    auto r = test::anfrage(
        port, "POST", "/api/v1/chats/c/freigabe",
        {.token = token,
         .koerper = nlohmann::json{{"aufruf_id", id}, {"erlauben", true}, {"grund", "B"}}.dump()});
    EXPECT_EQ(r.status, 200) << r.koerper;
    t.join();
    ASSERT_EQ(gesendet.status, 200) << gesendet.koerper;
    ASSERT_EQ(fake.anfragen().size(), 2u);
    const auto koerper = nlohmann::json::parse(fake.anfragen()[1].koerper);
    std::string ergebnis;
    for (const auto& m : koerper["messages"])
        if (m["role"] == "tool")
            ergebnis = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    EXPECT_EQ(ergebnis, "Antwort des Nutzers: B");
    EXPECT_EQ(wert("SELECT zustand FROM werkzeug_aufrufe WHERE id='" + id + "'"), "fertig");
}

// The screen notice comes after the call is marked running and before the tool; a stop of the user
// refuses the call there, and only screen tools on the user's own device pass through it.
TEST_F(Schritt, BildschirmHinweisNachLaeuftUndVorDemWerkzeug) {
    const http::Router routen = programm::router_bauen(zustand);
    auto status = [&] {
        return json::parse(
            test::aufrufen(routen, zustand, "GET", "/api/v1/bildschirm/status", {.token = token}).koerper);
    };
    bildschirm::sitzung_schliessen(zustand, false);
    struct Fall {
        const char* ort;
        const char* name;
        bool hinweis;
    };
    const std::vector<Fall> faelle{{"geraet", "bildschirm", true},
                                   {"geraet", "konsole", true},
                                   {"geraet", "browser_steuern", false},
                                   {"server", "rdp", false},
                                   {"geraet", "lesen", false}};
    for (const auto& f : faelle) {
        auto strom = zustand.ereignisse->abonnieren("k");
        k.ort = f.ort;
        rufen(f.name, {{"aktion", "foto"}, {"pfad", "x.txt"}});
        const json s = status();
        EXPECT_EQ(s["aktiv"], f.hinweis) << f.ort << " " << f.name;
        std::optional<json> geoeffnet;
        while (auto e = strom.empfangen(std::chrono::milliseconds(50)))
            if ((*e->inhalt)["art"] == "bildschirm")
                geoeffnet = *e->inhalt;
        EXPECT_EQ(geoeffnet.has_value(), f.hinweis) << f.name;
        if (f.hinweis) {
            EXPECT_EQ(s["werkzeug"], f.name);
            EXPECT_EQ((*geoeffnet)["aktiv"], true);
        }
        bildschirm::sitzung_schliessen(zustand, false);
    }

    // The chat's running answer used the screen, so the user's stop ends it.
    laeuft();
    k.ort = "geraet";
    rufen("bildschirm", {{"aktion", "foto"}});
    bildschirm::alles_stoppen(zustand);
    EXPECT_EQ(test::zeile_lesen(zustand, "SELECT zustand FROM nachrichten WHERE id='n'")["zustand"],
              "abgebrochen");
    // Right after the stop: the screen tool on the device is refused with the stop text, its
    // record and live events say so; elsewhere the call takes its usual course.
    exec("DELETE FROM werkzeug_aufrufe");
    {
        std::lock_guard s(mutex);
        live.clear();
    }
    k.ort = "geraet";
    auto e = rufen("konsole", json::object());
    EXPECT_TRUE(e.fehler);
    EXPECT_EQ(e.text, bildschirm::NUTZER_GESTOPPT);
    auto z = zeilen();
    ASSERT_EQ(z.size(), 1u);
    EXPECT_EQ(z[0]["zustand"], "abgelehnt");
    EXPECT_EQ(z[0]["ergebnis"], bildschirm::NUTZER_GESTOPPT);
    EXPECT_EQ(live_zustaende(), (std::vector<std::string>{"laeuft", "abgelehnt"}));
    EXPECT_EQ(status()["aktiv"], false);
    k.ort = "server";
    e = rufen("rdp", json::object());
    EXPECT_EQ(e.text, "Geht nur in der Desktop-App");
}

} // namespace
