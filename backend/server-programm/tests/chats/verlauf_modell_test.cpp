// The chat history as a model sees it, and the thinking level a subscription's load allows.
#include "chats/abo.hpp"
#include "chats/chats.hpp"
#include "chats/verlauf_modell.hpp"
#include "db/db.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using modelle::Assistent;
using modelle::Ergebnis;
using modelle::Nutzer;

class Verlauf : public test::DatenbankTest {
  protected:
    int zeit = 0;

    void SetUp() override {
        test::konto_anlegen(*datenbank, {.id = "k"});
        test::chat_anlegen(*datenbank, {.konto = "k", .anbieter = "openai"});
    }

    // A message with rising time stamps; returns its id.
    std::string zeile(const std::string& rolle, const std::string& text,
                      const std::string& zustand = "fertig", int ausgeblendet = 0) {
        ++zeit;
        return test::nachricht_anlegen(*datenbank, {.id = fmt::format("n{}", zeit),
                                                    .rolle = rolle,
                                                    .text = text,
                                                    .zustand = zustand,
                                                    .ts = fmt::format("2026-01-01T00:00:{:02}.000Z", zeit),
                                                    .ausgeblendet = ausgeblendet});
    }

    void aufruf(const std::string& nachricht, const std::string& id, const std::string& name,
                std::optional<std::string> ergebnis, const std::string& zustand = "fertig",
                const std::string& args = "{\"pfad\":\"a.txt\"}") {
        auto db = datenbank->sperren();
        auto& s =
            db.sql("INSERT INTO werkzeug_aufrufe(id, nachricht_id, name, args, kurz, zustand, ergebnis, ts) "
                   "VALUES (?1, ?2, ?3, ?4, '', ?5, ?6, ?7)");
        s.bind(1, id);
        s.bind(2, nachricht);
        s.bind(3, name);
        s.bind(4, args);
        s.bind(5, zustand);
        db::binden(s, 6, ergebnis);
        s.bind(7, fmt::format("2026-01-01T00:01:{:02}.000Z", ++zeit));
        s.exec();
    }

    chats::ModellVerlauf laden(const std::optional<std::string>& bis = std::nullopt,
                               const std::string& anbieter = "openai", uint32_t kontext = 200000) {
        auto db = datenbank->sperren();
        return chats::verlauf_fuer_modell(db, "c", bis, anbieter, kontext);
    }
};

TEST_F(Verlauf, FiltertZeilenUndFasstGleicheRollenZusammen) {
    zeile("nutzer", "eins");
    zeile("ki", "", "fertig");             // empty answer: left out
    zeile("ki", "kaputt", "fehler");       // failed answer: left out
    zeile("ki", "versteckt", "fertig", 1); // hidden branch: left out
    zeile("ki", "läuft noch", "laeuft");   // running answer: left out
    zeile("ki", "A");
    zeile("ki", "B", "abgebrochen");
    zeile("nutzer", "zwei");
    zeile("nutzer", "drei");
    auto v = laden();
    ASSERT_EQ(v.nachrichten.size(), 3u);
    EXPECT_EQ(std::get<Nutzer>(v.nachrichten[0]).text, "eins");
    EXPECT_EQ(std::get<Assistent>(v.nachrichten[1]).text, "A\n\nB");
    EXPECT_EQ(std::get<Nutzer>(v.nachrichten[2]).text, "zwei\n\ndrei");
    ASSERT_EQ(v.zeiten.size(), 3u);
    EXPECT_EQ(v.zeiten[1], "2026-01-01T00:00:07.000Z"); // the time of the last merged row
}

TEST_F(Verlauf, ZusammenfassungErsetztDasDavor) {
    zeile("nutzer", "alt");
    zeile("zusammenfassung", "erste");
    zeile("ki", "mittel");
    zeile("zusammenfassung", "zweite");
    zeile("nutzer", "neu");
    auto v = laden();
    ASSERT_EQ(v.nachrichten.size(), 1u);
    EXPECT_EQ(std::get<Nutzer>(v.nachrichten[0]).text,
              "[Zusammenfassung des bisherigen Verlaufs]\nzweite\n\nneu");
}

TEST_F(Verlauf, BisZurNachrichtUndUnbekannteKennung) {
    zeile("nutzer", "eins");
    zeile("ki", "a1");
    auto zwei = zeile("nutzer", "zwei");
    zeile("ki", "a2");
    zeile("nutzer", "drei");
    EXPECT_EQ(laden(zwei).nachrichten.size(), 3u);
    EXPECT_EQ(laden(std::string("gibt-es-nicht")).nachrichten.size(), 5u);
}

TEST_F(Verlauf, WerkzeugaufrufeMitErgebnissenUndSchwaerzung) {
    zeile("nutzer", "los");
    auto a = zeile("ki", "erledigt");
    aufruf(a, "w1", "lesen",
           std::string("Mail an max@beispiel.de, Schlüssel sk-ant-api03-") + std::string(40, 'x'));
    aufruf(a, "w2", "start_stand", std::string("geheim"));
    aufruf(a, "w3", "shell", std::nullopt, "laeuft", "kein json");
    aufruf(a, "w4", "schreiben", std::string("nein"), "abgelehnt");
    auto v = laden();
    ASSERT_EQ(v.nachrichten.size(), 5u);
    const auto& ass = std::get<Assistent>(v.nachrichten[1]);
    ASSERT_EQ(ass.aufrufe.size(), 3u); // start_stand is never sent
    EXPECT_EQ(ass.aufrufe[0].args, nlohmann::json({{"pfad", "a.txt"}}));
    EXPECT_EQ(ass.aufrufe[1].args, nlohmann::json::object());
    const auto& e1 = std::get<Ergebnis>(v.nachrichten[2]);
    EXPECT_EQ(e1.id, "w1");
    EXPECT_FALSE(e1.fehler);
    EXPECT_EQ(e1.inhalt.find("sk-ant-api03"), std::string::npos);
    EXPECT_EQ(e1.inhalt.find("max@beispiel.de"), std::string::npos);
    const auto& e3 = std::get<Ergebnis>(v.nachrichten[3]);
    EXPECT_EQ(e3.inhalt, "[kein Ergebnis – abgebrochen]");
    EXPECT_TRUE(e3.fehler);
    EXPECT_TRUE(std::get<Ergebnis>(v.nachrichten[4]).fehler);

    // The engine sees personal data, never secrets.
    auto engine = laden(std::nullopt, "engine");
    const auto& e = std::get<Ergebnis>(engine.nachrichten[2]).inhalt;
    EXPECT_NE(e.find("max@beispiel.de"), std::string::npos);
    EXPECT_EQ(e.find("sk-ant-api03"), std::string::npos);
    // Switched off by setting, but only with exactly "aus".
    db::einstellung_setzen(datenbank->sperren().verbindung(), "datenschutz.kundendaten", "Aus");
    EXPECT_EQ(std::get<Ergebnis>(laden().nachrichten[2]).inhalt.find("max@beispiel.de"), std::string::npos);
    db::einstellung_setzen(datenbank->sperren().verbindung(), "datenschutz.kundendaten", "aus");
    EXPECT_NE(std::get<Ergebnis>(laden().nachrichten[2]).inhalt.find("max@beispiel.de"), std::string::npos);
}

TEST_F(Verlauf, ErgebnisseWerdenNeuesteZuerstInsBudgetGekuerzt) {
    zeile("nutzer", "los");
    auto a = zeile("ki", "x");
    std::string gross(25000, 'a');
    aufruf(a, "alt", "lesen", std::string(300, 'b'));
    aufruf(a, "neu", "lesen", gross);
    {
        auto v = laden();
        EXPECT_EQ(std::get<Ergebnis>(v.nachrichten[3]).inhalt,
                  std::string(20000, 'a') + "\n[gekürzt, Datei erneut lesen]");
        EXPECT_EQ(std::get<Ergebnis>(v.nachrichten[2]).inhalt, std::string(300, 'b'));
    }
    // Budget 20199: the newest takes 20000, 199 are left, the older one is dropped.
    db::einstellung_setzen(datenbank->sperren().verbindung(), "kontext.werkzeug_budget_zeichen", " 20199 ");
    {
        auto v = laden();
        EXPECT_EQ(std::get<Ergebnis>(v.nachrichten[2]).inhalt,
                  "[Ergebnis weggelassen – Kontext voll, Datei erneut lesen]");
    }
    // Exactly 200 left: cut to 200 characters plus the note; multi-byte letters count once.
    db::einstellung_setzen(datenbank->sperren().verbindung(), "kontext.werkzeug_budget_zeichen", "20200");
    exec("UPDATE werkzeug_aufrufe SET ergebnis='" + [] {
        std::string s;
        for (int i = 0; i < 300; ++i)
            s += "ä";
        return s;
    }() + "' WHERE id='alt'");
    {
        auto v = laden();
        std::string erwartet;
        for (int i = 0; i < 200; ++i)
            erwartet += "ä";
        EXPECT_EQ(std::get<Ergebnis>(v.nachrichten[2]).inhalt, erwartet + "\n[gekürzt, Datei erneut lesen]");
    }
    // A context of 0 leaves no room at all; an empty result stays empty.
    exec("UPDATE werkzeug_aufrufe SET ergebnis='' WHERE id='alt'");
    auto v = laden(std::nullopt, "openai", 0);
    EXPECT_EQ(std::get<Ergebnis>(v.nachrichten[2]).inhalt, "");
    EXPECT_EQ(std::get<Ergebnis>(v.nachrichten[3]).inhalt,
              "[Ergebnis weggelassen – Kontext voll, Datei erneut lesen]");
}

TEST(VerlaufBudget, EinstellungLesen) {
    const std::pair<std::optional<std::string>, uint64_t> faelle[] = {
        {std::nullopt, 1000000}, {" 5000 ", 5000}, {"+70", 70},    {"5000 Zeichen", 1000000},
        {"-5", 1000000},         {"", 1000000},    {"+", 1000000}, {"99999999999999999999999", 1000000},
    };
    for (const auto& [text, wert] : faelle)
        EXPECT_EQ(chats::werkzeug_budget_zeichen(text), wert) << text.value_or("(keine)");
}

class AboLast : public Verlauf {
  protected:
    void abo(const std::string& id, const std::string& art, const std::optional<std::string>& plan,
             std::optional<double> last, const std::optional<std::string>& reset = std::nullopt) {
        auto db = datenbank->sperren();
        auto& s = db.sql(
            "INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, plan, auslastung_7d, reset_7d_at, "
            "erstellt_at, geaendert_at) VALUES (?1, 'k', 'claude', ?2, ?1, ?3, ?4, ?5, 't', 't')");
        s.bind(1, id);
        s.bind(2, art);
        db::binden(s, 3, plan);
        db::binden(s, 4, last);
        db::binden(s, 5, reset);
        s.exec();
    }
    chats::DenkWahl waehlen(const std::string& abo_id, std::optional<std::string> angefragt,
                            const std::string& chat_stufe = "medium", const std::string& wirksam = "medium") {
        auto db = datenbank->sperren();
        return chats::denkstufe_waehlen(db, abo_id, "claude-opus-4", angefragt, chat_stufe, wirksam);
    }
};

TEST_F(AboLast, StufeNachPlanUndLast) {
    abo("ultra", "abo", " X20 ", 49.6);
    abo("voll", "abo", "ultra", 42);
    abo("halb", "abo", "ultra", 50);
    abo("mittel", "abo", "ultra", 35);
    abo("zurueck", "abo", "ultra", 95, lib::zeitpunkt_in_sekunden(-60));
    abo("api", "api", std::nullopt, std::nullopt);
    abo("x10", "abo", "x10", 99);
    struct Fall {
        const char* abo;
        std::optional<std::string> angefragt;
        const char* stufe;
        std::optional<std::string> hinweis;
        const char* chat_stufe = "medium";
    };
    const Fall faelle[] = {
        {"ultra", std::nullopt, "high", std::nullopt},
        {"ultra", std::nullopt, "high", "ultra bei 50 % → high (mehr nur auf Owner-Wort: fragen)", "high"},
        {"voll", "max", "high", "voll bei 42 % → high (mehr nur auf Owner-Wort: fragen)"},
        {"halb", std::nullopt, "low", "halb bei 50 % → low (mehr nur auf Owner-Wort: fragen)"},
        {"halb", "low", "low", std::nullopt},
        {"mittel", "medium", "medium", std::nullopt},
        {"mittel", "quatsch", "high", std::nullopt},
        {"zurueck", "xhigh", "xhigh", std::nullopt},
        {"api", "max", "low", "Backup-Abo api: low"},
        {"x10", "max", "medium", std::nullopt},
        {"fehlt", "max", "medium", std::nullopt},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(std::string(f.abo) + " " + f.angefragt.value_or("-"));
        auto w = waehlen(f.abo, f.angefragt, f.chat_stufe);
        EXPECT_EQ(w.stufe, f.stufe);
        EXPECT_EQ(w.hinweis, f.hinweis);
        EXPECT_EQ(w.modell, "claude-opus-4");
    }
}

TEST_F(AboLast, SchwellenAusEinstellungen) {
    abo("u", "abo", "ultra", 45);
    auto setzen = [&](const char* hoch, const char* niedrig) {
        auto db = datenbank->sperren();
        db::einstellung_setzen(db.verbindung(), "pool.denk_schwelle_hoch", hoch);
        db::einstellung_setzen(db.verbindung(), "pool.denk_schwelle_low", niedrig);
    };
    setzen("10", "40");
    EXPECT_EQ(waehlen("u", "xhigh").stufe, "low");
    setzen("70", "40"); // inconsistent pair: 30 and 50 apply
    EXPECT_EQ(waehlen("u", "xhigh").stufe, "high");
    setzen("150", "viel"); // each falls back to its default
    EXPECT_EQ(waehlen("u", "xhigh").stufe, "high");
}

TEST_F(AboLast, FremdesAboVerbergenUndPoolName) {
    test::konto_anlegen(*datenbank, {.id = "m", .anzeigename = "M", .sprache = "en"});
    abo("meins", "abo", "ultra", 0);
    auto db = datenbank->sperren();
    EXPECT_FALSE(chats::fremdes_abo_verbergen(db, "k", std::string("meins")));
    EXPECT_TRUE(chats::fremdes_abo_verbergen(db, "m", std::string("meins")));
    EXPECT_FALSE(chats::fremdes_abo_verbergen(db, "m", std::nullopt));
    EXPECT_FALSE(chats::fremdes_abo_verbergen(db, "m", std::string("fehlt")));
    EXPECT_EQ(chats::abo_bezeichnung_fuer_konto(db, "m", std::string("meins"), "x"), "Subscription pool");
    EXPECT_EQ(chats::abo_bezeichnung_fuer_konto(db, "k", std::string("meins"), "x"), "x");
    EXPECT_EQ(chats::pool_bezeichnung(db, "k"), "Abo-Pool");
    db->exec("UPDATE konten SET rolle='staff' WHERE id='m'");
    EXPECT_FALSE(chats::fremdes_abo_verbergen(db, "m", std::string("meins")));
    db::einstellung_setzen(db.verbindung(), "pool.nachrichtenwert_mikro", "+45");
    db::einstellung_setzen(db.verbindung(), "pool.shared_deckel_mikro_woche", "1 000");
    EXPECT_EQ(chats::pool_werte_lesen(db), std::make_pair(int64_t{45}, int64_t{2000000}));
}

} // namespace
