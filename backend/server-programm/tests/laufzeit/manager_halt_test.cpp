// Holding managers from the command line, the planner step that stops their runs (manual clock),
// and the reading of stop and go instructions.
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "konto_fixture.hpp"
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Account "a" (the owner) with Main, two project managers "Website" and "Shop", Website's helpers
// "Hilfe1" and "Hilfe2" and a helper of Hilfe1, "Enkel".
class ManagerHaltTest : public OwnerKontoTest {
  protected:
    void SetUp() override {
        OwnerKontoTest::SetUp();
        test::konto_anlegen(zustand, {.id = "b"});
        agent("main", "manager", "Main", std::nullopt, std::nullopt);
        agent("web", "manager", "Website", std::nullopt, "p1");
        agent("shop", "manager", "Shop", std::nullopt, "p2");
        agent("h1", "helfer", "Hilfe1", "web", "p1");
        agent("h2", "helfer", "Hilfe2", "web", "p1");
        agent("enkel", "helfer", "Enkel", "h1", "p1");
    }

    void aufgabe(const std::string& id, const std::string& agent, const std::string& zustand_,
                 const std::string& quelle = "hand") {
        sql(fmt::format(
            "INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at) VALUES "
            "('{}', 'a', '{}', '{}', 'x', '{}', 't')",
            id, agent, quelle, zustand_));
    }

    std::variant<laufzeit::HalteErgebnis, std::string>
    anhalten(const std::string& ziel, const std::string& jetzt = "2030-05-01T10:00:00.000Z") {
        auto db = zustand.db();
        return laufzeit::manager_anhalten(db.verbindung(), "a", ziel, "aufsicht", jetzt);
    }
    std::string freigeben(const std::string& ziel) {
        auto db = zustand.db();
        auto e = laufzeit::manager_freigeben(db.verbindung(), "a", ziel, "aufsicht");
        return e.index() == 0 ? std::get<0>(e) : "FEHLER " + std::get<1>(e);
    }
};

TEST_F(ManagerHaltTest, AnhaltenUndFreigebenMitBerichtVermerkUndProtokoll) {
    aufgabe("t-web", "web", "laeuft");
    aufgabe("t-h2", "h2", "braucht_dich");
    aufgabe("t-h1", "h1", "wartet");
    aufgabe("t-ges", "web", "gesammelt");
    aufgabe("t-w1", "web", "wartet", "os-waechter");
    aufgabe("t-w2", "h1", "wartet", "os-waechter"); // a helper's watchdog order stays

    auto e = anhalten("website");
    ASSERT_EQ(e.index(), 0u) << std::get<1>(e);
    const auto& h = std::get<0>(e);
    EXPECT_EQ(h.bericht,
              "Website: angehalten · stoppe 2: Website (t-web), Hilfe2 (t-h2) · 3 wartende bleiben "
              "liegen · 1 Wächter-Auftrag gestoppt");
    EXPECT_EQ(h.ids, (std::vector<std::string>{"t-web", "t-h2"}));
    EXPECT_EQ(wert("SELECT wert FROM einstellungen WHERE schluessel='manager.angehalten.web'"),
              R"({"at":"2030-05-01T10:00:00.000Z","von":"aufsicht","war_pausiert":false})");
    EXPECT_EQ(wert("SELECT pausiert FROM agenten WHERE id='web'"), "1");
    EXPECT_EQ(wert("SELECT zustand || '|' || fehler FROM aufgaben WHERE id='t-w1'"),
              "gestoppt|Manager angehalten");
    EXPECT_EQ(wert("SELECT zustand FROM aufgaben WHERE id='t-w2'"), "wartet");
    EXPECT_EQ(wert("SELECT konto_id || '|' || wer || '|' || ziel || '|' || ip FROM protokoll WHERE "
                   "aktion='manager_anhalten'"),
              "a|aufsicht|web|2 Laeufe");

    // A helper of a held manager does not start; the next level down is not covered.
    {
        auto db = zustand.db();
        EXPECT_EQ(laufzeit::manager_zeigen(db.verbindung(), "a"),
                  "Manager · Stand · laufende Aufgaben (mit Helfern)\nMain · frei · 0\nShop · frei · 0\n"
                  "Website · angehalten seit 2030-05-01T10:00:00.000Z von aufsicht · 2");
    }

    // A second hold renews at and keeps the first pause flag.
    ASSERT_EQ(anhalten("web", "2030-05-01T11:00:00.000Z").index(), 0u);
    EXPECT_EQ(wert("SELECT wert FROM einstellungen WHERE schluessel='manager.angehalten.web'"),
              R"({"at":"2030-05-01T11:00:00.000Z","von":"aufsicht","war_pausiert":false})");

    // t-h1 and the helper's watchdog order wait; the collected one does not count here.
    EXPECT_EQ(freigeben("Website"), "Website: freigegeben · 2 wartende Aufträge starten jetzt");
    EXPECT_EQ(wert("SELECT pausiert FROM agenten WHERE id='web'"), "0");
    EXPECT_EQ(wert("SELECT count(*) FROM einstellungen WHERE schluessel LIKE 'manager.angehalten.%'"), "0");
    EXPECT_EQ(wert("SELECT wer || '|' || ziel || '|' || (ip IS NULL) FROM protokoll WHERE "
                   "aktion='manager_freigeben'"),
              "aufsicht|web|1");
    EXPECT_EQ(freigeben("Website"), "Website: war nicht angehalten");

    // A manager that was paused before stays paused.
    sql("UPDATE agenten SET pausiert=1 WHERE id='shop'");
    ASSERT_EQ(anhalten("Shop").index(), 0u);
    ASSERT_EQ(anhalten("Shop").index(), 0u);
    EXPECT_EQ(freigeben("shop"),
              "Shop: freigegeben (bleibt pausiert wie vorher) · 0 wartende Aufträge starten jetzt");
    EXPECT_EQ(wert("SELECT pausiert FROM agenten WHERE id='shop'"), "1");
}

TEST_F(ManagerHaltTest, AuswahlUndAblehnungen) {
    // alle-projekte: the project managers by name, never Main.
    auto alle = anhalten("ALLE-projekte");
    ASSERT_EQ(alle.index(), 0u);
    EXPECT_EQ(std::get<0>(alle).bericht, "Shop: angehalten · kein Lauf offen · 0 wartende bleiben liegen\n"
                                         "Website: angehalten · kein Lauf offen · 0 wartende bleiben liegen");
    EXPECT_EQ(wert("SELECT count(*) FROM einstellungen WHERE schluessel='manager.angehalten.main'"), "0");
    EXPECT_EQ(
        freigeben("alle-projekte"),
        "Shop: freigegeben · 0 wartende Aufträge starten jetzt\nWebsite: freigegeben · 0 wartende Aufträge "
        "starten jetzt");
    // Main by its name.
    ASSERT_EQ(anhalten("main").index(), 0u);
    EXPECT_EQ(wert("SELECT count(*) FROM einstellungen WHERE schluessel='manager.angehalten.main'"), "1");

    const std::vector<std::pair<std::string, std::string>> fehler = {
        {"Hilfe1", "„Hilfe1“ ist kein Manager."},
        {"Niemand", "Manager „Niemand“ gibt es nicht."},
    };
    for (const auto& [ziel, text] : fehler) {
        auto e = anhalten(ziel);
        ASSERT_EQ(e.index(), 1u) << ziel;
        EXPECT_EQ(std::get<1>(e), text);
        EXPECT_EQ(freigeben(ziel), "FEHLER " + text);
    }
    // Another account's managers are not found.
    {
        auto db = zustand.db();
        auto e = laufzeit::manager_anhalten(db.verbindung(), "b", "Website", "x", "2030-01-01T00:00:00.000Z");
        EXPECT_EQ(std::get<1>(e), "Manager „Website“ gibt es nicht.");
        EXPECT_EQ(std::get<1>(laufzeit::manager_anhalten(db.verbindung(), "b", "alle-projekte", "x", "t")),
                  "Kein Manager gefunden.");
    }
    EXPECT_EQ(wert("SELECT count(*) FROM einstellungen WHERE schluessel LIKE 'manager.angehalten.%'"), "1");

    // A record that is not JSON is no hold for the list, but release removes it: the key alone keeps
    // the manager from starting.
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('manager.angehalten.shop', 'kaputt')");
    {
        auto db = zustand.db();
        EXPECT_NE(laufzeit::manager_zeigen(db.verbindung(), "a").find("Shop · frei · 0"), std::string::npos);
    }
    EXPECT_EQ(freigeben("Shop"), "Shop: freigegeben · 0 wartende Aufträge starten jetzt");
    EXPECT_EQ(wert("SELECT count(*) FROM einstellungen WHERE schluessel='manager.angehalten.shop'"), "0");
    // A record without at shows "?".
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('manager.angehalten.shop', "
        "'{\"von\":\"ops\"}')");
    auto db = zustand.db();
    EXPECT_NE(laufzeit::manager_zeigen(db.verbindung(), "a").find("Shop · angehalten seit ? von ops · 0"),
              std::string::npos);
}

TEST_F(ManagerHaltTest, PlanerschrittStopptNurImFensterVon120Sekunden) {
    // A running answer in the registry for every chat; the stop only takes it out.
    const auto eintragen = [&] {
        auto laeufe = zustand.laeufe->sperren();
        laeufe->clear();
        for (const auto* c : {"c-main", "c-web", "c-h1", "c-h2", "c-enkel", "c-shop"}) {
            ereignisse::LaufEintrag e;
            e.nachricht_id = std::string("n-") + c;
            laeufe->emplace(c, std::move(e));
        }
    };
    const auto laufend = [&] {
        std::vector<std::string> chats;
        auto laeufe = zustand.laeufe->sperren();
        for (const auto& [chat, _] : *laeufe)
            chats.push_back(chat);
        std::sort(chats.begin(), chats.end());
        return chats;
    };
    const int64_t at = *lib::rfc3339_ms("2030-05-01T10:00:00.000Z");
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('manager.angehalten.web', "
        "'{\"at\":\"2030-05-01T10:00:00.000Z\",\"von\":\"x\",\"war_pausiert\":false}'), "
        "('manager.angehalten.shop', 'kein json'), ('manager.angehalten.main', '{\"von\":\"x\"}')");
    struct Fall {
        int64_t alter_ms;
        uint64_t gestoppt;
    };
    for (const auto& f : std::vector<Fall>{{60'000, 3}, {120'999, 3}, {121'000, 0}, {-5'000, 3}}) {
        eintragen();
        testing::internal::CaptureStdout();
        EXPECT_EQ(laufzeit::angehaltene_manager_pruefen(zustand, at + f.alter_ms), f.gestoppt) << f.alter_ms;
        const std::string aus = testing::internal::GetCapturedStdout();
        if (f.gestoppt > 0) {
            EXPECT_EQ(aus, "Manager angehalten: 3 Lauf/Laeufe gestoppt\n");
            EXPECT_EQ(laufend(), (std::vector<std::string>{"c-enkel", "c-main", "c-shop"}));
        } else {
            EXPECT_EQ(aus, "");
            EXPECT_EQ(laufend().size(), 6u);
        }
    }
    // Nothing running: no line.
    {
        auto laeufe = zustand.laeufe->sperren();
        laeufe->clear();
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(laufzeit::angehaltene_manager_pruefen(zustand, at), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(LaufzeitAnweisung, EinordnungDerStoppUndWeiterTexte) {
    using E = laufzeit::Einordnung;
    const std::vector<std::pair<std::string, E>> faelle = {
        {"Stopp!", E::Stopp},
        {"Der Stopp ist aufgehoben", E::Weiter},
        {"bitte nicht anhalten", E::Neutral},
        {"STOP", E::Stopp},
        {"bitte nicht anhalten, mach weiter", E::Weiter},
        {"[VS-Code-Aufsicht] weiter", E::Weiter},
        {"  [VS-Code-Aufsicht]   Halt sofort an", E::Stopp},
        {"Nimm den naechsten offenen Schritt deines Plans – stopp", E::Neutral},
        {"Nach Neustart weitermachen: stopp", E::Neutral},
        {"Wie ist der Stand?", E::Neutral},
        {"KEINE LÄUFE mehr", E::Stopp},
        {"Keine neuen Aufträge", E::Stopp},
        {"Großstopp", E::Neutral},
        {"stopp2", E::Neutral},
        {"Bitte pausieren", E::Stopp},
        {"nicht pausieren", E::Neutral},
        {"Du darfst wieder", E::Weiter},
        {"Freigabe erteilt", E::Weiter},
        {"weiter so", E::Weiter},
        {"na gut, weiter", E::Neutral},
        {"Stopp gilt nicht mehr", E::Weiter},
        {"nichts mehr starten", E::Stopp},
        {std::string(401, 'x') + " stopp", E::Neutral},
        {std::string(300, 'x') + " stopp", E::Stopp},
    };
    for (const auto& [text, erwartet] : faelle)
        EXPECT_EQ(laufzeit::anweisung_einordnen(text), erwartet) << text;

    EXPECT_TRUE(laufzeit::ist_systemname(" Zelta OS "));
    EXPECT_TRUE(laufzeit::ist_systemname("TresorSperre"));
    EXPECT_FALSE(laufzeit::ist_systemname("Zelta OS 2"));
    EXPECT_EQ(laufzeit::datum_heute(*lib::rfc3339_ms("2031-02-03T23:59:59.000Z")), "2031-02-03");
}

TEST_F(ManagerHaltTest, LetzteAuftraegeEntscheidenUeberDenStopp) {
    const auto stopp = [&] {
        auto db = zustand.db();
        return laufzeit::letzte_auftraege(db.verbindung(), "web", "c-web");
    };
    EXPECT_FALSE(stopp());
    sql("INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at) VALUES "
        "('s', 'a', 'web', 'hand', 'Stopp', 'fertig', '2030-01-01T10:00:00.000Z'), "
        "('m', 'a', 'web', 'manager', 'weitermachen', 'fertig', '2030-01-01T12:00:00.000Z')");
    sql("INSERT INTO nachrichten(id, chat_id, rolle, text, ts, zustand) VALUES "
        "('n1', 'c-web', 'nutzer', 'Danke', '2030-01-01T11:00:00.000Z', 'fertig'), "
        "('n2', 'c-web', 'nutzer', 'weitermachen', '2030-01-01T13:00:00.000Z', 'fertig')");
    sql("UPDATE nachrichten SET meldung_von='aussen' WHERE id='n2'");
    // The newer "Danke" is neutral, a manager's text and an outside report are no instructions.
    EXPECT_TRUE(stopp());
    sql("INSERT INTO nachrichten(id, chat_id, rolle, text, ts, zustand, meldung_von) VALUES "
        "('n3', 'c-web', 'nutzer', '[VS-Code-Aufsicht] weitermachen', '2030-01-01T14:00:00.000Z', 'fertig', "
        "'vscode-aufsicht')");
    EXPECT_FALSE(stopp());
    {
        auto db = zustand.db();
        EXPECT_EQ(laufzeit::waechter_stand_lesen(db.verbindung(), "web"), json::object());
        db::einstellung_setzen(db.verbindung(), "waechter.stand.web", R"({"stufe":2})");
        EXPECT_EQ(laufzeit::waechter_stand_lesen(db.verbindung(), "web"), json({{"stufe", 2}}));
    }
}

// The command words against the database file, as a separate process.
TEST_F(ManagerHaltTest, BefehleManagerUndWaechter) {
    aufgabe("t-h1", "h1", "wartet");
    const test::Umgebung basis = {
        {"ZELTA_DB", pfad}, {"HOME", ordner.pfad().string()}, {"ZELTA_WAECHTER_PAUSE", ordner / "pause"}};
    auto mit = [&](test::Umgebung mehr) {
        test::Umgebung u = basis;
        u.insert(u.end(), mehr.begin(), mehr.end());
        return u;
    };
    const std::string aufruf =
        "Aufruf: zelta-server manager anhalten|freigeben <manager|alle-projekte> --von <rolle>   |   manager "
        "zeigen\n";
    struct Fall {
        std::vector<std::string> worte;
        test::Umgebung umgebung;
        int code;
        std::string aus, fehler;
    };
    const std::vector<Fall> faelle = {
        {{"manager", "anhalten", "Website"},
         mit({{"ZELTA_OWNER", "chef@x.de"}}),
         1,
         "",
         "Bitte --von <Rolle> angeben (z. B. vscode-aufsicht).\n"},
        {{"manager", "anhalten", "Website", "--von", "aufsicht"},
         mit({{"ZELTA_OWNER", "wer@x.de"}}),
         1,
         "",
         "Owner-Konto hat E-Mail chef@x.de, nicht wer@x.de – nichts gemacht\n"},
        {{"manager", "anhalten", "--von", "ops"}, basis, 1, "", aufruf},
        {{"manager", "loeschen", "Website"}, basis, 1, "", aufruf},
        {{"manager", "anhalten", "Website", "--von", "aufsicht"},
         mit({{"ZELTA_OWNER", " CHEF@x.de "}}),
         0,
         "Website: angehalten · kein Lauf offen · 1 wartende bleiben liegen\nGestoppt: 0 von 0 Läufen\n",
         ""},
        {{"manager", "zeigen"}, basis, 0, "", ""},
        {{"manager", "freigeben", "Website", "--von", "aufsicht"},
         basis,
         0,
         "Website: freigegeben · 1 wartende Aufträge starten jetzt\n",
         ""},
        {{"manager", "freigeben", "Website", "--von", "aufsicht"},
         basis,
         0,
         "Website: war nicht angehalten\n",
         ""},
        {{"waechter", "aus", "--von", "ops"}, basis, 0, "Wächter: an → aus (von ops)\n", ""},
        {{"waechter", "an"}, basis, 1, "", "Bitte --von <Rolle> angeben (z. B. vscode-aufsicht).\n"},
        {{"waechter", "an", "--von", "ops"}, basis, 0, "Wächter: aus → an (von ops)\n", ""},
    };
    for (const auto& f : faelle) {
        const auto e = test::befehl(f.worte, f.umgebung);
        const std::string name = f.worte[1] + " " + (f.worte.size() > 2 ? f.worte[2] : "");
        EXPECT_EQ(e.code, f.code) << name << e.fehler;
        if (f.worte[1] == "zeigen")
            EXPECT_TRUE(
                e.aus.starts_with("Manager · Stand · laufende Aufgaben (mit Helfern)\nMain · frei · 0\n"
                                  "Shop · frei · 0\nWebsite · angehalten seit 20"))
                << e.aus;
        else
            EXPECT_EQ(e.aus, f.aus) << name;
        EXPECT_EQ(e.fehler, f.fehler) << name;
    }
    EXPECT_EQ(wert("SELECT count(*) FROM protokoll WHERE aktion='manager_anhalten'"), "1");
    EXPECT_EQ(wert("SELECT group_concat(ip, ',') FROM protokoll WHERE aktion='waechter_schalter'"),
              "an -> aus,aus -> an");

    // The report of the watchdog: switch, last tick, hang guard, one line per manager.
    const auto bericht = test::befehl({"waechter", "zeigen"}, basis);
    EXPECT_EQ(bericht.code, 0);
    EXPECT_EQ(bericht.aus,
              "Wächter: an   (Einstellung waechter.an=1)\nLetzter Takt: noch keiner\nHänge-Schutz: "
              "an\nManager · letzter Anstoß · Art · heute · Stopp von Owner/Aufsicht\nMain · wird nie "
              "angefasst\nShop · nie · - · 0 · kein Stopp\nWebsite · nie · - · 0 · kein Stopp\n");

    // Switching on: the older pause switch goes; the pause file and the emergency stop are named.
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('waechter.pause', '1'), ('laufzeit.not_aus', "
        "'1')");
    {
        std::FILE* f = std::fopen((ordner / "pause").c_str(), "w");
        std::fclose(f);
    }
    const auto e = test::befehl({"waechter", "an", "--von", "ops"}, basis);
    EXPECT_EQ(e.aus,
              "Wächter: aus → an (von ops)\nAchtung: er arbeitet trotzdem nicht – Pausendatei, Not-Aus\n");
    EXPECT_EQ(wert("SELECT count(*) FROM einstellungen WHERE schluessel='waechter.pause'"), "0");

    // Without an owner account.
    sql("UPDATE konten SET hauptnutzer=0");
    const auto ohne = test::befehl({"manager", "zeigen"}, basis);
    EXPECT_EQ(ohne.code, 1);
    EXPECT_EQ(ohne.fehler, "kein Owner-Konto\n");
}

} // namespace
