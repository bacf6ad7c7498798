// Texts for working agents: into the running answer (the registry of running answers of the real
// shared state), else as a new task; the message to all managers; a helper's failed start.
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <map>
#include <memory>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

class KanalTest : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    std::string pfad = ordner / "zelta.db";
    ereignisse::ServerZustand zustand = ereignisse::zustand_starten(pfad, ereignisse::ServerKonfig{});
    laufzeit::Dienste dienste;
    // The follow-up queue of each running answer, by message id.
    std::map<std::string, std::shared_ptr<lauf_nachricht::Nachschubschlange>> schlangen;
    std::map<std::string, std::vector<json>> kanal;
    std::vector<std::string> eingang(const std::string& nachricht) {
        auto& q = schlangen[nachricht];
        return q ? std::vector<std::string>(q->texte.begin(), q->texte.end()) : std::vector<std::string>{};
    }

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "a"});
        for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
                 {"main", "Main"}, {"m1", "Alpha"}, {"m2", "Beta"}, {"m3", "Gamma"}}) {
            sql(fmt::format(
                "INSERT INTO chats(id, konto_id, titel, anbieter, modell, wahrheit, erstellt_at, "
                "geaendert_at, modus, agent_id) VALUES ('c-{0}', 'a', '{1}', 'lokal', 'm', 0, 't', 't', "
                "'automatisch', '{0}'); INSERT INTO agenten(id, konto_id, art, name, chat_id, erstellt_at) "
                "VALUES ('{0}', 'a', 'manager', '{1}', 'c-{0}', 't')",
                id, name));
        }
    }
    void sql(const std::string& text) {
        auto db = zustand.db();
        db->exec(text);
    }
    std::string wert(const std::string& abfrage) { return test::sql_wert(pfad, abfrage); }
    // The helper "Setzer" of the manager Alpha.
    void helfer_setzer() {
        sql("INSERT INTO chats(id, konto_id, titel, anbieter, modell, wahrheit, erstellt_at, geaendert_at, "
            "modus, "
            "agent_id) VALUES ('c-h', 'a', 'H', 'lokal', 'm', 0, 't', 't', 'automatisch', 'h'); INSERT INTO "
            "agenten(id, konto_id, art, name, chat_id, eltern_id, erstellt_at) VALUES ('h', 'a', 'helfer', "
            "'Setzer', 'c-h', 'm1', 't')");
    }
    void laeuft(const std::string& chat, const std::string& nachricht) {
        ereignisse::LaufEintrag e;
        e.nachricht_id = nachricht;
        e.nachschub = schlangen[nachricht] = std::make_shared<lauf_nachricht::Nachschubschlange>();
        e.kanal_senden = [this, nachricht](const json& j) { kanal[nachricht].push_back(j); };
        auto laeufe = zustand.laeufe->sperren();
        laeufe->emplace(chat, std::move(e));
    }
};

TEST_F(KanalTest, InDieLaufendeAntwortOderAlsNeueAufgabe) {
    laeuft("c-m1", "n1");
    laeuft("c-m2", "n2");
    laeuft("c-m3", "n3");
    schlangen["n3"]->geschlossen = true;
    struct Fall {
        std::vector<std::optional<std::string>> ids;
        bool ergebnis;
    };
    const std::vector<Fall> faelle = {
        {{"n1", "n2"}, true},
        {{std::nullopt, "n2"}, false}, // only the first id decides
        {{"n3"}, false},               // an answer that takes no more input
        {{"gibt-es-nicht"}, false},
        {{}, false},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(laufzeit::nachricht_an_agent(zustand, "a", "Main", "Alpha", "Hallo", "[K]: Hallo", f.ids),
                  f.ergebnis);
    EXPECT_EQ(eingang("n1"), std::vector<std::string>{"[K]: Hallo"});
    EXPECT_EQ(eingang("n2"), (std::vector<std::string>{"[K]: Hallo", "[K]: Hallo"}));
    EXPECT_TRUE(eingang("n3").empty());
    EXPECT_EQ(kanal["n1"], std::vector<json>{json({{"art", "kanal"}, {"von", "Main"}, {"text", "Hallo"}})});
    // The message rows of the answers that took the text.
    EXPECT_EQ(wert("SELECT group_concat(chat_id || ':' || rolle || ':' || text, ',') FROM (SELECT * FROM "
                   "nachrichten "
                   "ORDER BY chat_id)"),
              "c-m1:nutzer:[K]: Hallo,c-m2:nutzer:[K]: Hallo,c-m2:nutzer:[K]: Hallo");

    // The runtime's notice to a manager: into its running answer, else a new task.
    sql("INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at, start_at, "
        "nachricht_id) "
        "VALUES ('t1', 'a', 'm1', 'hand', 'x', 'laeuft', 't', 't', 'n1'), ('t2', 'a', 'm2', 'hand', 'y', "
        "'laeuft', "
        "'t', 't', 'alt')");
    const auto ergebnis = [](const std::variant<std::string, std::string>& v) {
        return v.index() == 0 ? std::get<0>(v) : "FEHLER " + std::get<1>(v);
    };
    EXPECT_EQ(ergebnis(laufzeit::manager_benachrichtigen(zustand, dienste, "a", "m1", "fertig")),
              "zugestellt");
    EXPECT_EQ(eingang("n1").back(), "[Unterlauf] fertig");
    // Its newest running task has no live answer (as after a restart): a new task.
    EXPECT_EQ(ergebnis(laufzeit::manager_benachrichtigen(zustand, dienste, "a", "m2", "fertig")),
              "gestartet");
    EXPECT_EQ(
        wert("SELECT quelle || '|' || zustand || '|' || text FROM aufgaben WHERE agent_id='m2' AND id<>'t2'"),
        "manager|wartet|[Unterlauf] fertig");
    EXPECT_EQ(ergebnis(laufzeit::manager_benachrichtigen(zustand, dienste, "a", "weg", "x")),
              "FEHLER Manager unbekannt.");
}

TEST_F(KanalTest, NachrichtAnAlleManager) {
    laeuft("c-m1", "n1");
    const std::string jetzt = lib::jetzt_text();
    for (int i = 0; i < 20; ++i)
        sql(fmt::format(
            "INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at) VALUES "
            "('g{}', 'a', 'm3', 'manager', 'x{}', 'fertig', '{}')",
            i, i, jetzt));
    const std::vector<laufzeit::ManagerZiel> alle = {
        {"m1", "Alpha", "n1"}, {"m2", "Beta", std::nullopt}, {"m3", "Gamma", std::nullopt}};
    auto e = laufzeit::nachricht_an_alle_manager(zustand, dienste, "a", "Main", "Bitte Stand melden", alle);
    ASSERT_EQ(e.index(), 0u);
    EXPECT_EQ(
        std::get<0>(e),
        "Nachricht an alle Manager: bekamen sie (liefen schon): Alpha; gestartet: Beta; übersprungen: Gamma "
        "(Gamma wurde gerade schon 20-mal gestartet – Nachricht nicht zugestellt, damit sich Manager nicht "
        "gegenseitig im Kreis starten.).");
    EXPECT_EQ(eingang("n1"), std::vector<std::string>{"[Agenten-Kanal – Main]: Bitte Stand melden"});
    EXPECT_EQ(wert("SELECT text FROM aufgaben WHERE agent_id='m2'"),
              "[Agenten-Kanal – Main]: Bitte Stand melden");

    auto nur_laufend = laufzeit::nachricht_an_alle_manager(zustand, dienste, "a", "Main", "x", {alle[0]});
    EXPECT_EQ(std::get<0>(nur_laufend), "Nachricht an alle Manager: bekamen sie (liefen schon): Alpha; "
                                        "gestartet: niemand; übersprungen: keiner.");
    auto keiner = laufzeit::nachricht_an_alle_manager(zustand, dienste, "a", "Main", "x", {});
    EXPECT_EQ(std::get<1>(keiner), "Kein anderer Manager in diesem Konto – niemand erreicht.");
}

TEST_F(KanalTest, GescheiterterHelferstartGehtAnDenManager) {
    helfer_setzer();
    sql("INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at) VALUES ('mt', 'a', "
        "'m1', "
        "'hand', 'Chef', 'laeuft', 't'), ('ht', 'a', 'h', 'manager', 'Setz', 'fehler', 't'), ('eigen', 'a', "
        "'m2', "
        "'hand', 'z', 'fehler', 't')");
    sql("UPDATE aufgaben SET eltern_id='mt' WHERE id='ht'");
    const auto meldungen = [&] {
        return wert("SELECT count(*) FROM aufgaben WHERE text LIKE '[Unterlauf]%'");
    };
    // A manager's own task has no manager to tell.
    laufzeit::helferstart_fehlschlag_melden(zustand, dienste, "eigen", "kaputt");
    EXPECT_EQ(meldungen(), "0");
    sql("UPDATE aufgaben SET zustand='gestoppt' WHERE id='mt'");
    laufzeit::helferstart_fehlschlag_melden(zustand, dienste, "ht", "kaputt");
    EXPECT_EQ(meldungen(), "0");
    sql("UPDATE aufgaben SET zustand='laeuft' WHERE id='mt'");
    sql("UPDATE konten SET not_aus=1");
    laufzeit::helferstart_fehlschlag_melden(zustand, dienste, "ht", "kaputt");
    EXPECT_EQ(meldungen(), "0");
    sql("UPDATE konten SET not_aus=0");
    laufzeit::helferstart_fehlschlag_melden(zustand, dienste, "ht", "Modell fehlt");
    EXPECT_EQ(wert("SELECT text FROM aufgaben WHERE text LIKE '[Unterlauf]%'"),
              "[Unterlauf] Helfer Setzer (Aufgabe ht) ist beendet: Start gescheitert – Modell fehlt. Prüfe "
              "den Stand "
              "und beauftrage ihn neu oder mach selbst weiter.");
}

TEST_F(KanalTest, HelferergebnisNachNeustartUndNachDemEndeDesManagers) {
    helfer_setzer();
    sql("INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at) VALUES ('mt', 'a', "
        "'m1', "
        "'hand', 'Chef', 'laeuft', 't')");
    // A helper task of the manager task mt, finished in the answer n-{id}.
    const auto helfer = [&](const std::string& id, const std::optional<std::string>& letzter_fehler,
                            const std::string& ergebnis, const std::string& eltern = "mt") {
        sql(fmt::format(
            "INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at, eltern_id, "
            "nachricht_id, letzter_fehler, ergebnis) VALUES ('{0}', 'a', 'h', 'manager', 'Setz {0}', "
            "'fertig', 't', '{1}', 'n-{0}', {2}, '{3}')",
            id, eltern, letzter_fehler ? "'" + *letzter_fehler + "'" : "NULL", ergebnis));
    };
    const auto meldungen = [&] {
        return wert("SELECT COALESCE(group_concat(text, '#'), '') FROM (SELECT text FROM aufgaben WHERE text "
                    "LIKE '[Unterlauf]%' "
                    "ORDER BY rowid)");
    };
    const std::string lang = std::string(3999, 'e') + "äö";
    helfer("neu", "Server neu gestartet", lang);
    helfer("weg", "Server neu gestartet", "x", "fehlt");
    helfer("still", std::nullopt, "Fertig gebaut");

    // Marked by a restart: reported at once, cut to 4000 characters; a parent task that is gone tells no one,
    // and an unmarked task never reaches this report.
    laufzeit::neustart_helferergebnis_melden(zustand, dienste, "n-weg");
    laufzeit::neustart_helferergebnis_melden(zustand, dienste, "n-still");
    EXPECT_EQ(meldungen(), "");
    laufzeit::neustart_helferergebnis_melden(zustand, dienste, "n-neu");
    EXPECT_EQ(meldungen(),
              "[Unterlauf] Helfer Setzer (Aufgabe neu) ist nach dem Neustart fertig geworden. Ergebnis:\n" +
                  std::string(3999, 'e') + "ä");

    // After the manager's end: nothing while its task runs or was stopped, never for a restart-marked task.
    for (const auto* stand : {"laeuft", "wartet", "gestoppt", "fertig", "fehler"}) {
        sql(fmt::format("UPDATE aufgaben SET zustand='{}' WHERE id='mt'", stand));
        auto db = zustand.db();
        const auto fund = laufzeit::helferergebnis_nach_ende_lesen(db.verbindung(), "n-still");
        const bool erwartet = std::string(stand) == "fertig" || std::string(stand) == "fehler";
        ASSERT_EQ(fund.has_value(), erwartet) << stand;
        if (fund) {
            EXPECT_EQ(fund->aufgabe + "|" + fund->konto_id + "|" + fund->helfer + "|" +
                          fund->ergebnis.value_or("-") + "|" + fund->manager_id,
                      "still|a|Setzer|Fertig gebaut|m1");
        }
        EXPECT_FALSE(laufzeit::helferergebnis_nach_ende_lesen(db.verbindung(), "n-neu").has_value());
    }
    sql("DELETE FROM aufgaben WHERE text LIKE '[Unterlauf]%'");
    sql("UPDATE konten SET not_aus=1");
    laufzeit::helferergebnis_nach_ende_melden(zustand, dienste, "n-still");
    EXPECT_EQ(meldungen(), "");
    sql("UPDATE konten SET not_aus=0");
    laufzeit::helferergebnis_nach_ende_melden(zustand, dienste, "n-still");
    EXPECT_EQ(meldungen(),
              "[Unterlauf] Helfer Setzer (Aufgabe still) ist nach dem Ende deines Laufs fertig "
              "geworden. Ergebnis:\nFertig gebaut\nPrüfe es (Commit, Test) und mach mit dem nächsten "
              "Schritt weiter.");
}

} // namespace
