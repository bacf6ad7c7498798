// The agent channel on a real database file: agent_schreiben's matching and texts, delivery into
// running answers (registered as the chat send registers them), the start of a manager that does not
// run, a helper's background result and the planner's late helper results.
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "agent/agent.hpp"
#include "ereignisse/ereignisse.hpp"
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;

class Kanal : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", programm::konfig_vorgabe());
    // The queue and live channel of each running answer, by chat.
    std::map<std::string, std::shared_ptr<lauf_nachricht::Nachschubschlange>> schlangen;
    std::map<std::string, std::vector<json>> live;

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "k"});
        test::konto_anlegen(zustand, {.id = "x"});
        for (const char* c : {"cmain", "cw", "cp", "cq", "ch", "cg", "cx"})
            test::chat_anlegen(zustand, {.id = c, .konto = std::string(c) == "cx" ? "x" : "k"});
        zustand.db()->exec(
            "INSERT INTO agenten(id, konto_id, art, name, chat_id, eltern_id, erstellt_at) VALUES "
            "('main', 'k', 'manager', 'Main', 'cmain', NULL, 't0'), "
            "('w', 'k', 'manager', 'Web-Manager', 'cw', NULL, 't1'), "
            "('p1', 'k', 'manager', 'Planer', 'cp', NULL, 't2'), "
            "('p2', 'k', 'manager', 'planer', 'cq', NULL, 't3'), "
            "('h', 'k', 'helfer', 'Hilfe', 'ch', 'w', 't4'), "
            "('g', 'k', 'helfer', 'Grafik', 'cg', 'w', 't5'), "
            "('fremd', 'x', 'manager', 'Fremd', 'cx', NULL, 't6');");
    }

    // A running task of the agent with its answer, registered like a running chat answer.
    void laeuft(const std::string& agent, const std::string& chat) {
        const std::string nachricht = "n" + agent;
        auto db = zustand.db();
        db->exec(fmt::format(
            "INSERT INTO nachrichten(id, chat_id, rolle, text, zustand, ts) VALUES ('{0}', '{1}', "
            "'ki', '', 'laeuft', 't');"
            "INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at, "
            "start_at, nachricht_id) VALUES ('a{2}', 'k', '{2}', 'hand', 'x', 'laeuft', 't', "
            "'2026-01-01T00:00:00.000Z', '{0}')",
            nachricht, chat, agent));
        ereignisse::LaufEintrag e;
        e.nachricht_id = nachricht;
        e.nachschub = std::make_shared<lauf_nachricht::Nachschubschlange>();
        schlangen[chat] = e.nachschub;
        e.kanal_senden = [this, chat](const json& w) { live[chat].push_back(w); };
        zustand.laeufe->sperren()->emplace(chat, std::move(e));
    }
    std::vector<std::string> texte(const std::string& chat) {
        auto& q = *schlangen.at(chat);
        std::lock_guard s(q.mutex);
        return {q.texte.begin(), q.texte.end()};
    }
    agent::WerkzeugErgebnis schreiben(const std::string& von, const std::string& an,
                                      const std::string& text) {
        return agent::agent_schreiben(zustand, "n" + von, an, text);
    }
    json manager_aufgaben(const std::string& agent) {
        return test::zeile_lesen(zustand,
                                 "SELECT COUNT(*) AS n, MAX(text) AS text FROM aufgaben WHERE agent_id='" +
                                     agent + "' AND quelle='manager' AND zustand='wartet'");
    }
};

TEST_F(Kanal, ArgumenteUndNamen) {
    laeuft("h", "ch");
    laeuft("w", "cw");
    laeuft("main", "cmain");
    struct Fall {
        const char* von;
        const char* an;
        const char* text;
        std::string antwort;
    };
    for (const auto& f : std::vector<Fall>{
             {"h", "  ", "", "Feld „an“ fehlt: Name des Agenten angeben."},
             {"h", "Grafik", " \n", "Feld „text“ fehlt: die Nachricht ist leer."},
             // "alle" from anyone but Main is a name like any other.
             {"h", "alle", "x", "Agent „alle“ gibt es nicht. Manager: Main, Planer, Web-Manager, planer"},
             {"h", "-manager", "x",
              "Agent „-manager“ gibt es nicht. Manager: Main, Planer, Web-Manager, planer"},
             {"h", " Hilfe", "x", "Agent „ Hilfe“ gibt es nicht. Manager: Main, Planer, Web-Manager, planer"},
             {"h", "Fremd", "x", "Agent „Fremd“ gibt es nicht. Manager: Main, Planer, Web-Manager, planer"},
             {"h", " PLANER ", "x",
              "Agent „PLANER“ ist mehrdeutig: Planer, planer. Bitte den genauen Namen nehmen."},
         }) {
        auto e = schreiben(f.von, f.an, f.text);
        EXPECT_EQ(e.text, f.antwort) << f.an;
        EXPECT_TRUE(e.fehler) << f.an;
    }
    // A chat that is no agent's task cannot write.
    auto e = agent::agent_schreiben(zustand, std::nullopt, "Main", "x");
    EXPECT_EQ(e.text, "Nur Agenten (Manager/Helfer) können in den Agenten-Kanal schreiben.");
    EXPECT_TRUE(texte("cw").empty());
    EXPECT_TRUE(texte("cmain").empty());
}

TEST_F(Kanal, ZustellungMitKopieAnDenManager) {
    laeuft("w", "cw");
    laeuft("g", "cg");
    laeuft("h", "ch");
    // "web" finds the Web-Manager by the loose pass; the manager is the recipient, so it gets it once.
    auto an_manager = schreiben("h", "web", "Seite fertig");
    EXPECT_EQ(an_manager.text, "Nachricht an web zugestellt.");
    EXPECT_FALSE(an_manager.fehler);
    EXPECT_EQ(texte("cw"), std::vector<std::string>{"[Agenten-Kanal – Hilfe]: Seite fertig"});
    ASSERT_EQ(live["cw"].size(), 1u);
    EXPECT_EQ(live["cw"][0], (json{{"art", "kanal"}, {"von", "Hilfe"}, {"text", "Seite fertig"}}));
    // The chat shows the message as a user message.
    EXPECT_EQ(test::zeile_lesen(zustand,
                                "SELECT COUNT(*) AS n FROM nachrichten WHERE chat_id='cw' AND "
                                "rolle='nutzer' AND text='[Agenten-Kanal – Hilfe]: Seite fertig'")["n"],
              1);

    auto an_helfer = schreiben("h", "grafik", " Logo bitte ");
    EXPECT_EQ(an_helfer.text, "Nachricht an grafik zugestellt.");
    EXPECT_EQ(texte("cg"), std::vector<std::string>{"[Agenten-Kanal – Hilfe]: Logo bitte"});
    EXPECT_EQ(texte("cw").back(), "[Agenten-Kanal – Hilfe]: Logo bitte");

    // A helper that does not run gets nothing, its manager still reads along.
    zustand.laeufe->sperren()->erase("cg");
    zustand.db()->exec("UPDATE aufgaben SET zustand='fertig' WHERE agent_id='g'");
    auto weg = schreiben("h", "Grafik", "noch da?");
    EXPECT_EQ(weg.text, "Grafik läuft gerade nicht – Nachricht nicht zugestellt.");
    EXPECT_TRUE(weg.fehler);
    EXPECT_EQ(texte("cw").back(), "[Agenten-Kanal – Hilfe]: noch da?");
    EXPECT_EQ(texte("cg").size(), 1u);

    // An answer that closed its queue takes nothing more.
    {
        std::lock_guard s(schlangen["cw"]->mutex);
        schlangen["cw"]->geschlossen = true;
    }
    auto zu = schreiben("h", "Web-Manager", "spät");
    EXPECT_EQ(zu.text, "Web-Manager lief nicht und ist jetzt mit deiner Nachricht gestartet.");
    EXPECT_EQ(texte("cw").size(), 3u);
    EXPECT_EQ(manager_aufgaben("w")["text"], "[Agenten-Kanal – Hilfe]: spät");
}

TEST_F(Kanal, ManagerDerNichtLaeuftWirdGestartet) {
    laeuft("w", "cw");
    auto e = schreiben("w", "Main", "Bericht");
    EXPECT_EQ(e.text, "Main lief nicht und ist jetzt mit deiner Nachricht gestartet.");
    EXPECT_FALSE(e.fehler);
    EXPECT_EQ(manager_aufgaben("main"), (json{{"n", 1}, {"text", "[Agenten-Kanal – Web-Manager]: Bericht"}}));
    // No more than 20 such starts in ten minutes (the one above counts too).
    {
        auto db = zustand.db();
        for (int i = 0; i < 20; ++i)
            db->exec(fmt::format(
                "INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at) "
                "VALUES ('v{}', 'k', 'main', 'manager', 'x{}', 'fertig', '{}')",
                i, i, lib::jetzt_text()));
    }
    auto oft = schreiben("w", "main", "nochmal");
    EXPECT_EQ(oft.text, "main wurde gerade schon 21-mal gestartet – Nachricht nicht zugestellt, damit sich "
                        "Manager nicht gegenseitig im Kreis starten.");
    EXPECT_TRUE(oft.fehler);
}

TEST_F(Kanal, MainSchreibtAllen) {
    laeuft("main", "cmain");
    laeuft("w", "cw");
    auto e = schreiben("main", " ALLE ", "Feierabend");
    EXPECT_EQ(e.text,
              "Nachricht an alle Manager: bekamen sie (liefen schon): Web-Manager; gestartet: Planer, "
              "planer; übersprungen: keiner.");
    EXPECT_FALSE(e.fehler);
    EXPECT_EQ(texte("cw"), std::vector<std::string>{"[Agenten-Kanal – Main]: Feierabend"});
    EXPECT_EQ(manager_aufgaben("p2")["text"], "[Agenten-Kanal – Main]: Feierabend");
    EXPECT_EQ(manager_aufgaben("fremd")["n"], 0);
    EXPECT_TRUE(texte("cmain").empty());

    laufzeit::Dienste d;
    auto leer = laufzeit::nachricht_an_alle_manager(zustand, d, "k", "Main", "x", {});
    ASSERT_EQ(leer.index(), 1u);
    EXPECT_EQ(std::get<1>(leer), "Kein anderer Manager in diesem Konto – niemand erreicht.");
}

TEST_F(Kanal, HintergrundErgebnisAnDenManager) {
    laufzeit::Dienste d;
    struct Fall {
        const char* manager;
        size_t index;
        std::string text;
    };
    laeuft("w", "cw");
    for (const auto& f :
         std::vector<Fall>{{"niemand", 1, "Manager unbekannt."},
                           {"h", 1, "Hilfe ist kein Manager – Ergebnis nicht zugestellt."},
                           {"w", 0, "Ergebnis an Web-Manager zugestellt."},
                           {"p1", 0, "Planer lief nicht und ist jetzt mit deiner Nachricht gestartet."}}) {
        auto e = laufzeit::helfer_ergebnis_zustellen(zustand, d, f.manager, "fertig: 3 Seiten");
        EXPECT_EQ(e.index(), f.index) << f.manager;
        std::visit([&](const std::string& t) { EXPECT_EQ(t, f.text) << f.manager; }, e);
    }
    EXPECT_EQ(texte("cw"), std::vector<std::string>{"[Agenten-Kanal – Hintergrund]: fertig: 3 Seiten"});
    EXPECT_EQ(manager_aufgaben("p1")["text"], "[Agenten-Kanal – Hintergrund]: fertig: 3 Seiten");
    EXPECT_EQ(manager_aufgaben("h")["n"], 0);
}

TEST_F(Kanal, NachgereichteErgebnisse) {
    laeuft("w", "cw");
    const int64_t jetzt = lib::jetzt_ms();
    const auto vor = [&](int64_t sekunden) { return lib::zeit_text_aus_ms(jetzt - sekunden * 1000); };
    {
        auto db = zustand.db();
        db->exec("INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at, ergebnis, "
                 "fehler) VALUES "
                 "('fertig1', 'k', 'h', 'manager', 'x', 'fertig', 't', 'Drei Logos', NULL), "
                 "('leer1', 'k', 'h', 'manager', 'x', 'fertig', 't', NULL, NULL), "
                 "('lang1', 'k', 'h', 'manager', 'x', 'fertig', 't', '" +
                 std::string(30000, 'z') +
                 "', NULL), "
                 "('arbeit1', 'k', 'g', 'manager', 'x', 'laeuft', 't', NULL, NULL), "
                 "('arbeit2', 'k', 'g', 'manager', 'x', 'laeuft', 't', NULL, NULL), "
                 "('arbeit3', 'k', 'g', 'manager', 'x', 'laeuft', 't', NULL, NULL), "
                 "('halt1', 'k', 'g', 'manager', 'x', 'gestoppt', 't', NULL, NULL), "
                 "('kaputt1', 'k', 'g', 'manager', 'x', 'fehler', 't', NULL, 'Zeitlimit')");
        for (const laufzeit::Nachreichen& n :
             {laufzeit::Nachreichen{"fertig1", "w", "h", "Hilfe", "Mach Logos", "k", vor(0)},
              laufzeit::Nachreichen{"leer1", "w", "h", "Hilfe", "Nichts", "k", vor(0)},
              laufzeit::Nachreichen{"lang1", "w", "h", "Hilfe", "Viel", "k", vor(0)},
              // Five hours: still waited for; six hours and a second: given up.
              laufzeit::Nachreichen{"arbeit1", "w", "g", "Grafik", "Mal was", "k", vor(5 * 3600)},
              laufzeit::Nachreichen{"arbeit2", "w", "g", "Grafik", "Mal mehr", "k", vor(6 * 3600 + 1)},
              // A time that does not parse is never given up.
              laufzeit::Nachreichen{"arbeit3", "w", "g", "Grafik", "Ohne Zeit", "k", "gestern"},
              laufzeit::Nachreichen{"halt1", "w", "g", "Grafik", "Halt", "k", vor(0)},
              laufzeit::Nachreichen{"kaputt1", "w", "g", "Grafik", "Mal mehr", "k", vor(0)},
              laufzeit::Nachreichen{"weg1", "w", "g", "Grafik", "Gelöscht", "k", vor(0)},
              // Names a manager of another account: dropped, never delivered.
              laufzeit::Nachreichen{"quer", "fremd", "h", "Hilfe", "x", "k", vor(0)}})
            db::einstellung_setzen(db.verbindung(), "helfer.nachreichen." + n.aufgabe, n.als_text());
        db::einstellung_setzen(db.verbindung(), "helfer.nachreichen.kaputt", "{\"aufgabe\":1}");
    }
    EXPECT_EQ(laufzeit::nachreichen_offen_lesen(zustand).size(), 10u);
    laufzeit::Dienste d;
    testing::internal::CaptureStderr();
    laufzeit::nachreichen_zustellen(zustand, d);
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string k = "[Agenten-Kanal – Nachgereicht]: ";
    const std::string lang = lib::zeichen_anfang(
        "Nachgereicht: Helfer h (Hilfe), Auftrag lang1 – Ergebnis:\n" + std::string(30000, 'z'), 20000);
    auto erhalten = texte("cw");
    std::sort(erhalten.begin(), erhalten.end());
    std::vector<std::string> erwartet = {
        k + "Nachgereicht: Helfer h (Hilfe), Auftrag fertig1 – Ergebnis:\nDrei Logos",
        k + "Nachgereicht: Helfer h (Hilfe), Auftrag leer1 – Ergebnis:\n",
        k + lang,
        k + "Nachgereicht: Helfer g (Grafik), Auftrag arbeit2 – Fehler: Helfer Grafik: nach 6 Stunden keine "
            "Antwort.",
        k + "Nachgereicht: Helfer g (Grafik), Auftrag halt1 – Fehler: Helfer Grafik: gestoppt.",
        k + "Nachgereicht: Helfer g (Grafik), Auftrag kaputt1 – Fehler: Helfer Grafik: Fehler – Zeitlimit",
        k + "Nachgereicht: Helfer g (Grafik), Auftrag weg1 – Fehler: Helfer Grafik: Aufgabe weg1 gibt es "
            "nicht mehr.",
    };
    std::sort(erwartet.begin(), erwartet.end());
    EXPECT_EQ(erhalten, erwartet);
    EXPECT_EQ(lib::zeichen_zaehlen(lang), 20000u);
    EXPECT_NE(log.find("nachgereicht: Zustellung an Manager fremd fehlgeschlagen: Manager unbekannt.\n"),
              std::string::npos)
        << log;
    // Still at work stays recorded, as does the record that does not parse.
    EXPECT_EQ(test::zeile_lesen(
                  zustand, "SELECT group_concat(schluessel, ',') AS s FROM (SELECT schluessel FROM "
                           "einstellungen WHERE schluessel LIKE 'helfer.nachreichen.%' ORDER BY 1)")["s"],
              "helfer.nachreichen.arbeit1,helfer.nachreichen.arbeit3,helfer.nachreichen.kaputt");
    EXPECT_EQ(agent::helfer_stand(zustand, "w", "arbeit1").text.find("\"wird_nachgereicht\":true") !=
                  std::string::npos,
              true);
    EXPECT_EQ(test::zeile_lesen(zustand, "SELECT COUNT(*) AS n FROM aufgaben WHERE agent_id='fremd'")["n"],
              0);

    // A manager without a running answer gets a task from "hand" with the text without the channel
    // prefix, even while paused; while the emergency stop is on the record waits.
    zustand.laeufe->sperren()->erase("cw");
    zustand.db()->exec("UPDATE aufgaben SET zustand='fertig', ergebnis='Bild' WHERE id='arbeit1';"
                       "UPDATE aufgaben SET zustand='fertig' WHERE agent_id='w';"
                       "UPDATE agenten SET pausiert=1 WHERE id='w';"
                       "INSERT INTO einstellungen(schluessel, wert) VALUES ('laufzeit.not_aus', '1')");
    testing::internal::CaptureStderr();
    laufzeit::nachreichen_zustellen(zustand, d);
    EXPECT_NE(
        testing::internal::GetCapturedStderr().find("nachgereicht: Zustellung an Manager w fehlgeschlagen: "),
        std::string::npos);
    EXPECT_EQ(test::zeile_lesen(zustand, "SELECT COUNT(*) AS n FROM einstellungen WHERE "
                                         "schluessel='helfer.nachreichen.arbeit1'")["n"],
              1);
    zustand.db()->exec("DELETE FROM einstellungen WHERE schluessel='laufzeit.not_aus'");
    laufzeit::nachreichen_zustellen(zustand, d);
    EXPECT_EQ(test::zeile_lesen(zustand,
                                "SELECT quelle || '|' || text AS t FROM aufgaben WHERE agent_id='w' AND "
                                "zustand='wartet'")["t"],
              "hand|Nachgereicht: Helfer g (Grafik), Auftrag arbeit1 – Ergebnis:\nBild");
    EXPECT_EQ(laufzeit::nachreichen_offen_lesen(zustand).size(), 1u); // the one without a time
}

} // namespace
