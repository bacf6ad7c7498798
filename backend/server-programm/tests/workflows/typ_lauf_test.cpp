// Delegation to an agent type on a real database file: the helper chat with its run description,
// place and prohibitions (all or nothing), the order answered by the type's model (a fake provider
// on loopback), the wait that gives up on the shared clock, and the outcome of an answer's end.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "chats/chats.hpp"
#include "ereignisse/ereignisse.hpp"
#include "fake_anbieter.hpp"
#include "lib/lib.hpp"
#include "lokal_konfig.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"
#include "werkzeuge/werkzeuge.hpp"
#include "workflows/workflows.hpp"

namespace {

using nlohmann::json;

using test::konfig_mit_arbeit;

class TypLauf : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    test::FakeAnbieter fake;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", konfig_mit_arbeit(ordner / "arbeit"));

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "k"});
        test::konto_anlegen(zustand, {.id = "x"});
        test::chat_anlegen(zustand, {.id = "cmain", .konto = "k"});
        test::chat_anlegen(zustand, {.id = "cm", .konto = "k"});
        test::chat_anlegen(zustand, {.id = "cpm", .konto = "k"});
        zustand.db()->exec(
            "INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('p1', 'k', 'Eins', "
            "'eins', 't'), ('px', 'x', 'Fremd', 'fremd', 't');"
            "INSERT INTO agenten(id, konto_id, art, name, chat_id, eltern_id, projekt_id, erstellt_at) "
            "VALUES "
            "('main', 'k', 'manager', 'Main', 'cmain', NULL, NULL, 't0'),"
            "('pm', 'k', 'manager', 'Eins', 'cpm', 'main', 'p1', 't1'),"
            "('m', 'k', 'manager', 'M', 'cm', 'pm', 'p1', 't2');"
            "INSERT INTO agenten_typen(id, konto_id, projekt_id, name, system_text, anbieter, modell, "
            "werkzeuge, rechte_modus, budget, erstellt_at) VALUES ('t1', 'k', NULL, 'pruefer', 'Prüfe "
            "genau.', 'lokal', ' qwen-test ', '[\"lesen\",\"grep\"]', 'automatisch', '{\"tokens\":50000}', "
            "'t')");
        db::einstellung_setzen(zustand.db().verbindung(), "modell.basis.lokal", fake.basis() + "/v1/");
    }
    void TearDown() override {
        // Answers still running talk to the fake provider and the database of this test.
        fake.freigeben();
        test::warten_bis([&] {
            return wert("SELECT COUNT(*) FROM nachrichten WHERE rolle='ki' AND zustand='laeuft'") == "0";
        });
    }
    std::string wert(const std::string& sql) {
        auto db = zustand.db();
        SQLite::Statement s(db.verbindung(), sql);
        if (!s.executeStep() || s.getColumn(0).isNull())
            return "";
        return s.getColumn(0).getString();
    }
    agent::WerkzeugErgebnis beauftragen(const std::string& helfer, std::function<bool()> abgebrochen = {},
                                        double grenze = 240.0,
                                        workflows::AuftragSenden senden = chats::auftrag_senden) {
        return workflows::helfer_beauftragen(zustand, laufzeit::Dienste{}, "m", helfer,
                                             "Prüfe die Datei a.txt", "", "", std::nullopt, grenze,
                                             std::move(abgebrochen), std::move(senden));
    }
    std::set<std::string> verboten(const std::string& chat_id) {
        std::set<std::string> aus;
        auto db = zustand.db();
        SQLite::Statement s(db.verbindung(),
                            "SELECT konto_id, bereich, ziel, art, muster FROM rechte_regeln");
        while (s.executeStep()) {
            EXPECT_EQ(s.getColumn(0).getString(), "k");
            EXPECT_EQ(s.getColumn(1).getString(), "chat");
            EXPECT_EQ(s.getColumn(2).getString(), chat_id);
            EXPECT_EQ(s.getColumn(3).getString(), "verbieten");
            aus.insert(s.getColumn(4).getString());
        }
        return aus;
    }
    static std::set<std::string> katalog_ohne(const std::set<std::string>& erlaubt) {
        std::set<std::string> aus;
        for (const auto& w : werkzeuge::katalog_bauen())
            if (!erlaubt.contains(std::string(w.name)))
                aus.insert(std::string(w.name));
        return aus;
    }
};

TEST_F(TypLauf, PrueferBekommtSeinenChatUndAntwortet) {
    fake.antworten({test::text_strom("Keine Fehler gefunden.", 12, 4)});
    auto e = beauftragen("  Pruefer ");
    EXPECT_FALSE(e.fehler) << e.text;
    EXPECT_EQ(e.text, "Keine Fehler gefunden.");

    const json c = test::zeile_lesen(
        zustand, "SELECT id, titel, anbieter, modell, modus, agent_id, lauf, projekt_id, eltern_chat_id, "
                 "manager_id, wahrheit FROM chats WHERE agent_id LIKE 'typ:%'");
    const std::string chat_id = c["id"];
    EXPECT_EQ(chat_id.size(), 20u);
    EXPECT_EQ(c["titel"], "Typ pruefer");
    EXPECT_EQ(c["agent_id"], "typ:pruefer");
    EXPECT_EQ(c["anbieter"], "lokal");
    EXPECT_EQ(c["modell"], "qwen-test");
    EXPECT_EQ(c["modus"], "automatisch");
    EXPECT_EQ(c["projekt_id"], "p1");
    EXPECT_EQ(c["wahrheit"], 0);
    const std::string werk = (ordner.pfad() / "arbeit" / "k" / "eins").string();
    EXPECT_EQ(c["lauf"],
              R"({"ordner":")" + werk +
                  R"(","projekt":"p1","system":"Prüfe genau.\n\nDu bist der Agenten-Typ „pruefer“.",)"
                  R"("token_grenze":50000,"werkzeuge":["lesen","grep"]})");
    EXPECT_TRUE(std::filesystem::is_directory(werk));
    // The project's manager answers for the chat, not the Main the insert first gave it.
    EXPECT_EQ(c["eltern_chat_id"], "cpm");
    EXPECT_EQ(c["manager_id"], "pm");
    EXPECT_EQ(verboten(chat_id), katalog_ohne({"lesen", "grep"}));
    EXPECT_EQ(wert("SELECT text FROM nachrichten WHERE chat_id='" + chat_id + "' AND rolle='nutzer'"),
              "Prüfe die Datei a.txt");
    // The order reached the type's model with the type's instruction.
    auto anfragen = fake.anfragen();
    ASSERT_EQ(anfragen.size(), 1u);
    EXPECT_NE(anfragen[0].koerper.find("Du bist der Agenten-Typ „pruefer“."), std::string::npos);
}

TEST_F(TypLauf, HelferGleichenNamensUndOrdnerAusserhalbStattTyp) {
    // A helper of that name takes the order as a task (its result comes later); no helper chat of the
    // type appears.
    test::chat_anlegen(zustand, {.id = "ch", .konto = "k"});
    zustand.db()->exec(
        "INSERT INTO agenten(id, konto_id, art, name, chat_id, eltern_id, auftrag, erstellt_at) "
        "VALUES ('h', 'k', 'helfer', 'PRUEFER', 'ch', 'm', 'Prüft Texte.', 't3')");
    auto e = beauftragen("pruefer", {}, 0.0);
    EXPECT_FALSE(e.fehler) << e.text;
    EXPECT_EQ(wert("SELECT agent_id FROM aufgaben WHERE quelle='manager'"), "h");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM chats WHERE agent_id LIKE 'typ:%'"), "0");
    zustand.db()->exec("DELETE FROM aufgaben; DELETE FROM einstellungen WHERE schluessel LIKE "
                       "'helfer.nachreichen.%'; DELETE FROM agenten WHERE id='h'");

    // A project folder that would lead out of the account's root is refused before anything exists.
    for (const std::string pfad : {"../nachbar", "/etc", "eins/../../weg"}) {
        zustand.db()->exec("UPDATE projekte SET ordner='" + pfad + "' WHERE id='p1'");
        auto r = beauftragen("pruefer");
        EXPECT_TRUE(r.fehler) << pfad;
        EXPECT_EQ(r.text,
                  "Typ pruefer: der Projektordner „" + pfad + "“ liegt nicht im Arbeitsordner des Kontos.");
    }
    EXPECT_EQ(wert("SELECT COUNT(*) FROM chats WHERE agent_id LIKE 'typ:%'"), "0");
    EXPECT_FALSE(std::filesystem::exists(ordner.pfad() / "arbeit" / "nachbar"));
    EXPECT_TRUE(fake.anfragen().empty());
}

TEST_F(TypLauf, WartenEndetNachDerGrenzeAufDerGemeinsamenUhr) {
    auto uhr = std::make_shared<lib::Handuhr>(1'000'000);
    zustand.uhr_zeiger = uhr;
    auto haengt = test::text_strom("spät", 1, 1);
    haengt.halten = true;
    fake.antworten({haengt});
    std::atomic<bool> fertig{false};
    std::thread vorsteller([&] {
        ASSERT_TRUE(test::warten_bis([&] { return fake.offen() > 0; }));
        uhr->vorstellen(std::chrono::milliseconds(239'999));
        // Just before the limit the wait still runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        EXPECT_FALSE(fertig.load());
        uhr->vorstellen(std::chrono::milliseconds(1));
        EXPECT_TRUE(test::warten_bis([&] { return fertig.load(); }));
        // A wait that missed its limit is let go, so that a failure does not hang the test.
        uhr->vorstellen(std::chrono::hours(1));
    });
    // The send returns only after its answer reached the provider and the clock moved on, as a send
    // may that flushes its rows while the answer is under way: the limit counts from the order.
    auto spaet_zurueck = [&](ereignisse::ServerZustand& z, const std::string& konto, const std::string& chat,
                             const std::string& text) {
        auto gesendet = chats::auftrag_senden(z, konto, chat, text);
        EXPECT_TRUE(test::warten_bis([&] { return uhr->jetzt_ms() > 1'000'000; }));
        return gesendet;
    };
    auto e = beauftragen("pruefer", {}, 240.0, spaet_zurueck);
    fertig = true;
    vorsteller.join();
    const std::string chat_id = wert("SELECT id FROM chats WHERE agent_id='typ:pruefer'");
    EXPECT_TRUE(e.fehler);
    EXPECT_EQ(e.text,
              "Typ pruefer: keine Antwort nach 240 s – der Lauf geht im Chat " + chat_id + " weiter.");
    // The run goes on in its chat and finishes there.
    fake.freigeben();
    ASSERT_TRUE(test::warten_bis([&] {
        return wert("SELECT text FROM nachrichten WHERE chat_id='" + chat_id + "' AND rolle='ki'") == "spät";
    }));
}

TEST_F(TypLauf, StoppWirdBeimNaechstenBlickGesehen) {
    auto haengt = test::text_strom("nie", 1, 1);
    haengt.halten = true;
    fake.antworten({haengt});
    std::atomic<bool> stopp{false};
    std::thread stopper([&] {
        ASSERT_TRUE(test::warten_bis([&] { return fake.offen() > 0; }));
        stopp = true;
    });
    auto e = beauftragen("pruefer", [&] { return stopp.load(); });
    stopper.join();
    EXPECT_TRUE(e.fehler);
    EXPECT_EQ(e.text, "Abgebrochen – die Antwort endete, bevor das Werkzeug fertig war.");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM einstellungen WHERE schluessel LIKE 'helfer.nachreichen.%'"), "0");
}

TEST_F(TypLauf, HelferChatAlleVerboteOderKeiner) {
    workflows::LaufVorgaben v;
    v.anbieter = "lokal";
    v.modell = "  x ";
    v.system = "S";
    const std::string titel = std::string(59, 'a') + "äö";

    // No tool list: no prohibition and a null member; another account's project is not stored.
    const std::string frei =
        workflows::helfer_chat_anlegen(zustand, "k", "workflow:w1", titel, v, "/w", "px");
    const json c = test::zeile_lesen(zustand, "SELECT titel, modell, lauf, projekt_id FROM chats WHERE id='" +
                                                  frei + "'");
    EXPECT_EQ(c["titel"], std::string(59, 'a') + "ä");
    EXPECT_EQ(c["modell"], "x");
    EXPECT_TRUE(c["projekt_id"].is_null());
    EXPECT_EQ(c["lauf"],
              R"({"ordner":"/w","projekt":"px","system":"S","token_grenze":null,"werkzeuge":null})");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM rechte_regeln"), "0");

    // An empty list forbids every tool of the catalogue.
    v.werkzeuge.emplace();
    v.token_grenze = -5;
    const std::string leer =
        workflows::helfer_chat_anlegen(zustand, "k", "typ:x", "Typ x", v, "/w", std::nullopt);
    EXPECT_EQ(verboten(leer), katalog_ohne({}));
    EXPECT_EQ(wert("SELECT lauf FROM chats WHERE id='" + leer + "'"),
              R"({"ordner":"/w","projekt":null,"system":"S","token_grenze":-5,"werkzeuge":[]})");
    zustand.db()->exec("DELETE FROM rechte_regeln");

    // A prohibition that cannot be stored takes the chat and the prohibitions before it along.
    zustand.db()->exec("CREATE TRIGGER regel_nein BEFORE INSERT ON rechte_regeln WHEN NEW.muster='shell' "
                       "BEGIN SELECT RAISE(ABORT, 'voll'); END");
    const std::string vorher = wert("SELECT COUNT(*) FROM chats");
    try {
        workflows::helfer_chat_anlegen(zustand, "k", "typ:x", "Typ x", v, "/w", std::nullopt);
        ADD_FAILURE() << "angelegt trotz fehlendem Verbot";
    } catch (const lib::Fehler& f) {
        EXPECT_EQ(f.status, 500);
        EXPECT_STREQ(f.kennung, "intern");
    }
    EXPECT_EQ(wert("SELECT COUNT(*) FROM chats"), vorher);
    EXPECT_EQ(wert("SELECT COUNT(*) FROM rechte_regeln"), "0");

    // Provider and model are checked before anything is stored.
    struct Fall {
        std::string anbieter, modell;
    };
    for (const auto& f : std::vector<Fall>{{"Claude", "m"}, {" claude", "m"}, {"claude", " \t"}, {"", "m"}}) {
        workflows::LaufVorgaben falsch = v;
        falsch.anbieter = f.anbieter;
        falsch.modell = f.modell;
        try {
            workflows::helfer_chat_anlegen(zustand, "k", "typ:x", "Typ x", falsch, "/w", std::nullopt);
            ADD_FAILURE() << f.anbieter << "/" << f.modell;
        } catch (const lib::Fehler& e) {
            EXPECT_EQ(e.status, 400);
            EXPECT_STREQ(e.kennung, "modell_ungueltig");
            EXPECT_EQ(e.meldung, "Agent ohne Anbieter/Modell.");
        }
    }
    EXPECT_EQ(wert("SELECT COUNT(*) FROM chats"), vorher);
}

// The outcome of a type's answer from what its live channel carried and what the message holds.
TEST_F(TypLauf, AusgangAusDemEndeDerAntwort) {
    zustand.db()->exec("INSERT INTO nachrichten(id, chat_id, rolle, text, fehler, zustand, ts) VALUES "
                       "('ohne', 'cm', 'ki', 'Text', NULL, 'fertig', 't'),"
                       "('mit', 'cm', 'ki', 'Teil', 'Modell weg', 'fehler', 't');"
                       "INSERT INTO buchungen(ts, konto_id, art, betrag_mikro, wert_mikro, vorgang) VALUES "
                       "('t', 'k', 'eigen', 0, 300, 'ohne'), ('t', 'k', 'eigen', 0, 700, 'ohne')");
    struct Fall {
        std::string nachricht;
        std::vector<json> werte; // then the channel closes
        std::string zustand;
        bool fehler;
        std::string text;
    };
    const json fertig = {{"art", "ende"}, {"zustand", "fertig"}, {"tokens_ein", 7}, {"tokens_aus", 3}};
    const std::vector<Fall> faelle{
        {"ohne", {{{"art", "text"}, {"text", "x"}}, fertig}, "fertig", false, "Text"},
        {"ohne",
         {{{"art", "ende"}, {"zustand", "fertig"}, {"kennung", "budget"}}},
         "budget",
         true,
         "Typ pruefer: Budget erreicht."},
        {"ohne", {}, "gestoppt", true, "Typ pruefer: gestoppt"},
        {"ohne", {{{"art", "ende"}, {"zustand", "abgebrochen"}}}, "gestoppt", true, "Typ pruefer: gestoppt"},
        {"ohne",
         {{{"art", "ende"}, {"zustand", "seltsam"}, {"fehler", "Leitung"}}},
         "fehler",
         true,
         "Typ pruefer: Leitung"},
        {"mit",
         {{{"art", "ende"}, {"zustand", "fehler"}, {"fehler", "anders"}}},
         "fehler",
         true,
         "Typ pruefer: Modell weg"},
        {"fehlt", {fertig}, "fertig", false, ""},
    };
    for (const auto& f : faelle) {
        auto rest = std::make_shared<std::vector<json>>(f.werte);
        laufzeit::Gestartet lauf;
        lauf.nachricht_id = f.nachricht;
        lauf.naechster_teil = [rest](std::chrono::milliseconds, json& ziel) {
            if (rest->empty())
                return laufzeit::Teil::ende;
            ziel = rest->front();
            rest->erase(rest->begin());
            return laufzeit::Teil::wert;
        };
        auto aus = workflows::typ_antwort_abwarten(zustand, lauf, zustand.uhr().jetzt_ms(), 240.0, {});
        ASSERT_EQ(aus.art, workflows::TypAbgewartet::beendet);
        EXPECT_EQ(aus.ergebnis.zustand, f.zustand) << f.nachricht << " " << f.zustand;
        auto e = workflows::typ_ergebnis_melden(aus.ergebnis, "pruefer");
        EXPECT_EQ(e.fehler, f.fehler) << f.zustand;
        EXPECT_EQ(e.text, f.text) << f.zustand;
        if (f.werte.size() == 2) {
            EXPECT_EQ(aus.ergebnis.tokens_ein, 7);
            EXPECT_EQ(aus.ergebnis.tokens_aus, 3);
            EXPECT_EQ(aus.ergebnis.kosten_mikro, 700);
        }
    }
}

} // namespace
