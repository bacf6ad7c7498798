// The helper watch with the manual clock: which idle helper tasks it ends, what it writes and whom it
// tells.
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

constexpr int64_t JETZT = 1'903'860'000'000; // 2030-05-01T10:00:00Z

std::string vor_min(double minuten) {
    return lib::zeit_text_aus_ms(JETZT - static_cast<int64_t>(minuten * 60'000));
}

class HelferWacheTest : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    std::string pfad = ordner / "zelta.db";
    ereignisse::ServerZustand zustand = ereignisse::zustand_starten(pfad, ereignisse::ServerKonfig{});
    laufzeit::Dienste dienste;

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "a"});
        agent("chef", "manager", std::nullopt);
        sql("INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at) VALUES ('mt', "
            "'a', "
            "'chef', 'hand', 'Chef', 'laeuft', 't'), ('mt-stopp', 'a', 'chef', 'hand', 'Alt', 'gestoppt', "
            "'t')");
    }
    void sql(const std::string& text) {
        auto db = zustand.db();
        db->exec(text);
    }
    std::string wert(const std::string& abfrage) { return test::sql_wert(pfad, abfrage); }
    void agent(const std::string& id, const std::string& art, const std::optional<std::string>& eltern) {
        sql(fmt::format(
            "INSERT INTO chats(id, konto_id, titel, anbieter, modell, wahrheit, erstellt_at, geaendert_at, "
            "modus, agent_id) VALUES ('c-{0}', 'a', '{0}', 'lokal', 'm', 0, 't', 't', 'automatisch', "
            "'{0}'); INSERT INTO agenten(id, konto_id, art, name, chat_id, eltern_id, erstellt_at) VALUES "
            "('{0}', 'a', '{1}', '{0}', 'c-{0}', {2}, 't')",
            id, art, eltern ? "'" + *eltern + "'" : "NULL"));
    }
    // A helper of "chef" whose task runs (or waits) in an answer started `min` minutes ago.
    void helfer(const std::string& id, double min, const std::string& zustand_ = "laeuft",
                const std::string& mehr_spalten = "", const std::string& mehr_werte = "",
                const std::string& eltern = "mt", const std::string& art = "helfer") {
        agent(id, art, "chef");
        sql(fmt::format(
            "INSERT INTO nachrichten(id, chat_id, rolle, text, ts, zustand) VALUES ('n-{0}', 'c-{0}', 'ki', "
            "'', '{1}', 'laeuft'); INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, "
            "erstellt_at, start_at, eltern_id, nachricht_id{2}) VALUES ('t-{0}', 'a', '{0}', 'manager', "
            "'Teil {0}', '{3}', '{1}', '{1}', '{4}', 'n-{0}'{5})",
            id, vor_min(min), mehr_spalten, zustand_, eltern, mehr_werte));
    }
    void werkzeug(const std::string& helfer_id, double min, const std::string& zustand_) {
        sql(fmt::format(
            "INSERT INTO werkzeug_aufrufe(id, nachricht_id, name, args, kurz, zustand, ts) VALUES ('w-{0}', "
            "'n-{0}', 'shell', '{{}}', 'ls', '{1}', '{2}')",
            helfer_id, zustand_, vor_min(min)));
    }
};

TEST_F(HelferWacheTest, EndetNurWasSeineGrenzeErreicht) {
    helfer("h19", 19);
    helfer("h20", 20);
    helfer("w99", 300);
    werkzeug("w99", 99, "laeuft");
    helfer("w100", 300);
    werkzeug("w100", 100, "laeuft");
    helfer("fertig20", 300);
    werkzeug("fertig20", 20, "fertig"); // a finished call is activity, not a running one
    helfer("runde", 60);
    sql("INSERT INTO modell_runden(nachricht_id, chat_id, konto_id, runde, quelle, start_at, dauer_ms, "
        "ergebnis) VALUES "
        "('n-runde', 'c-runde', 'a', 1, 'chat', '" +
        vor_min(30) + "', 720000, 'ok')");
    helfer("n29", 29, "wartet", ", letzter_fehler", ", 'Server neu gestartet'");
    helfer("n30", 30, "wartet", ", letzter_fehler", ", 'Server neu gestartet'");
    helfer("nbis", 300, "wartet", ", letzter_fehler, wartet_bis", ", 'Server neu gestartet', 't'");
    helfer("mitfehler", 300, "laeuft", ", fehler", ", 'schon'");
    helfer("gestoppt", 300, "laeuft", "", "", "mt-stopp");
    helfer("eigen", 300, "laeuft", "", "", "mt", "manager");
    sql("INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at) VALUES ('t-ohne', "
        "'a', "
        "'h19', 'manager', 'ohne', 'laeuft', '" +
        vor_min(300) + "')");
    // h20's chat runs a newer answer of other work: it stays; w100's own answer is stopped.
    for (const auto& [chat, nachricht] : {std::pair{"c-h20", "andere"}, std::pair{"c-w100", "n-w100"}}) {
        ereignisse::LaufEintrag e;
        e.nachricht_id = nachricht;
        zustand.laeufe->sperren()->emplace(chat, std::move(e));
    }

    testing::internal::CaptureStderr();
    laufzeit::beendete_helfer_pruefen(zustand, dienste, JETZT);
    const std::string fehler = testing::internal::GetCapturedStderr();

    EXPECT_EQ(
        wert("SELECT group_concat(id || ': ' || fehler, '\n') FROM (SELECT id, fehler FROM aufgaben WHERE "
             "zustand='fehler' AND ende_at IS NOT NULL ORDER BY id)"),
        "t-fertig20: hängt: keine Aktivität seit 20 min\n"
        "t-gestoppt: hängt: keine Aktivität seit 300 min\n"
        "t-h20: hängt: keine Aktivität seit 20 min\n"
        "t-n30: durch Neustart beendet: Wiederaufnahme nach 30 min nicht gestartet\n"
        "t-w100: hängt: keine Aktivität seit 100 min");
    EXPECT_EQ(
        wert(
            "SELECT group_concat(id, ',') FROM (SELECT id FROM aufgaben WHERE zustand IN ('laeuft','wartet') "
            "AND agent_id<>'chef' ORDER BY id)"),
        "t-eigen,t-h19,t-mitfehler,t-n29,t-nbis,t-ohne,t-runde,t-w99");
    EXPECT_EQ(wert("SELECT zustand || '|' || fehler || '|' || (abs(dauer_ms - 20*60000) <= 1) FROM "
                   "nachrichten WHERE id='n-h20'"),
              "abgebrochen|hängt: keine Aktivität seit 20 min|1");
    EXPECT_EQ(wert("SELECT zustand FROM werkzeug_aufrufe WHERE id='w-w100'"), "fehler");
    {
        auto laeufe = zustand.laeufe->sperren();
        EXPECT_TRUE(laeufe->contains("c-h20"));
        EXPECT_FALSE(laeufe->contains("c-w100"));
    }
    EXPECT_NE(
        fehler.find("helfer-wache: n30 (Aufgabe t-n30) beendet – durch Neustart beendet: Wiederaufnahme nach "
                    "30 min nicht gestartet\n"),
        std::string::npos)
        << fehler;
    EXPECT_EQ(
        wert("SELECT konto_id || '|' || wer || '|' || ip FROM protokoll WHERE aktion='helfer_beendet' AND "
             "ziel='t-h20'"),
        "a|a|hängt: keine Aktivität seit 20 min");
    EXPECT_EQ(wert("SELECT count(*) FROM protokoll WHERE aktion='helfer_beendet'"), "5");
    // The manager hears of each, except of the helper whose manager task was stopped.
    EXPECT_EQ(
        wert("SELECT count(*) FROM aufgaben WHERE agent_id='chef' AND text LIKE '[Unterlauf] Helfer %'"),
        "4");
    EXPECT_EQ(
        wert("SELECT count(*) FROM aufgaben WHERE agent_id='chef' AND text LIKE '%Aufgabe t-gestoppt%'"),
        "0");
    EXPECT_NE(
        wert("SELECT group_concat(text, '#') FROM aufgaben WHERE agent_id='chef'")
            .find(
                "[Unterlauf] Helfer h20 (Aufgabe t-h20) ist beendet: hängt: keine Aktivität seit 20 min. "
                "Prüfe "
                "seinen Stand (Dateien, git status, Commits) und beauftrage ihn neu oder mach selbst weiter. "
                "Warte nicht weiter auf ihn."),
        std::string::npos);

    // Handled tasks are not taken again; with the emergency stop on the task still ends, unreported to
    // the manager; while the server stops nothing happens.
    testing::internal::CaptureStderr();
    laufzeit::beendete_helfer_pruefen(zustand, dienste, JETZT);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    sql("UPDATE konten SET not_aus=1");
    testing::internal::CaptureStderr();
    laufzeit::beendete_helfer_pruefen(zustand, dienste, JETZT + 60'000);
    // A minute later h19, w99 and n29 reach their limits.
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "helfer-wache: h19 (Aufgabe t-h19) beendet – hängt: keine Aktivität seit 20 min\n"),
              std::string::npos);
    EXPECT_EQ(wert("SELECT count(*) FROM protokoll WHERE aktion='helfer_beendet'"), "8");
    EXPECT_EQ(
        wert("SELECT count(*) FROM aufgaben WHERE agent_id='chef' AND text LIKE '[Unterlauf] Helfer %'"),
        "4");
    zustand.laeuft_aus = std::make_shared<std::atomic<bool>>(true);
    laufzeit::beendete_helfer_pruefen(zustand, dienste, JETZT + 3600'000);
    EXPECT_EQ(wert("SELECT zustand FROM aufgaben WHERE id='t-runde'"), "laeuft");
}

} // namespace
