// The watchdog: its decision as a table, its tick and pass against the database file with the
// manual clock, the recovery of manager work a restart left behind, and the status report.
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "konto_fixture.hpp"
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <cstdlib>
#include <filesystem>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

const std::string FRAGE_TEXT =
    "Bei technischen Fragen entscheide selbst: nimm deinen eigenen ersten bzw. "
    "empfohlenen Vorschlag (hast du keinen, die sicherste Variante, die den Plan "
    "voranbringt) und mach ohne Rückfrage weiter. Das gilt NICHT für Owner-Fragen "
    "(Geld, Löschen, Veröffentlichen, Inhalte/Texte der Website, Zugangsdaten): die "
    "bleiben offen, bis der Owner selbst antwortet.";
const std::string WEITER_TEXT =
    "Nimm den naechsten offenen Schritt deines Plans, setze Helfer parallel ein (nur "
    "unabhaengige Teile), teste und committe. Halte nicht an, solange Schritte "
    "offen sind.";

// "A:text" nudge of that kind, "O:text" owner question, "N:reason" nothing.
std::string kurz(const waechter::Aktion& a) {
    if (const auto* s = std::get_if<waechter::Anstoss>(&a))
        return fmt::format("A{}:{}", waechter::art_text(s->art), s->text);
    if (const auto* f = std::get_if<waechter::OwnerFrage>(&a))
        return "O:" + f->text;
    return "N:" + std::get<waechter::Nichts>(a).grund;
}

waechter::Lage fertig_mit(std::string text, int64_t seit = 1000) {
    waechter::Lage l;
    l.text = std::move(text);
    l.letzter_zustand = "fertig";
    l.seit_aufgabe_s = seit;
    l.offene_schritte = 2;
    return l;
}

TEST(WaechterEntscheidung, RegelnInIhrerReihenfolge) {
    const auto mit = [](waechter::Lage l, auto f) {
        f(l);
        return l;
    };
    const std::string tausend = "Geht das? " + std::string(990, 'x');
    struct Fall {
        const char* name;
        waechter::Lage lage;
        std::string erwartet;
    };
    const std::vector<Fall> faelle = {
        {"Stopp vor aktiv", mit(fertig_mit(""), [](auto& l) { l.stopp = l.offene_arbeit = true; }),
         "N:Stopp von Owner/Aufsicht (Stopp ist Stopp)"},
        {"aktiv", mit(fertig_mit(""), [](auto& l) { l.offene_arbeit = true; }), "N:aktiv"},
        {"ohne Aufgabe, ohne Schritte", mit(waechter::Lage{}, [](auto&) {}), "N:keine offenen Schritte"},
        {"ohne Aufgabe, mit Schritten", mit(waechter::Lage{}, [](auto& l) { l.offene_schritte = 1; }),
         "Aweiter:" + WEITER_TEXT},
        {"Frage in der Schonfrist", fertig_mit("Soll ich weitermachen?", 119), "N:Frage, Schonfrist 120 s"},
        {"Frage nach der Schonfrist", fertig_mit("Soll ich weitermachen?", 120), "Afrage:" + FRAGE_TEXT},
        {"Fragezeichen mit Sternen", fertig_mit("Passt das?**"), "Afrage:" + FRAGE_TEXT},
        {"Fragezeichen mit Klammer", fertig_mit("(passt das?)"), "Afrage:" + FRAGE_TEXT},
        {"Optionen a) b) c)", fertig_mit("Wege: a) eins b) zwei c) drei"), "Afrage:" + FRAGE_TEXT},
        {"Fragezeichen vor Buchstabe", fertig_mit("Version 2?a ist gebaut."), "Aweiter:" + WEITER_TEXT},
        {"Frage nur vorn im langen Text", fertig_mit(tausend), "Aweiter:" + WEITER_TEXT},
        {"Rechnung: Owner-Frage trotz Anstoß und Tageslimit",
         mit(fertig_mit("Wer zahlt die RECHNUNG?", 120),
             [](auto& l) {
                 l.anstoss_da = true;
                 l.seit_anstoss_s = 300;
                 l.heute = 30;
             }),
         "O:Wer zahlt die RECHNUNG?"},
        {"API-Key: Owner-Frage", fertig_mit("Wo liegt der api-KEY?"), "O:Wo liegt der api-KEY?"},
        {"Neustart-Abbruch wie fertig",
         mit(fertig_mit("durch Neustart abgebrochen", 299), [](auto& l) { l.letzter_zustand = "fehler"; }),
         "N:fertig, Schonfrist 300 s"},
        {"Fehler in der Schonfrist",
         mit(fertig_mit("kaputt", 299), [](auto& l) { l.letzter_zustand = "fehler"; }),
         "N:Fehler, Schonfrist 300 s"},
        {"Fehler mit Limit",
         mit(fertig_mit("Rate Limit erreicht", 300), [](auto& l) { l.letzter_zustand = "fehler"; }),
         "O:Fehler, den der Manager nicht selbst beheben kann: Rate Limit erreicht"},
        {"Fehler 401 als Wort",
         mit(fertig_mit("HTTP 401: nein"), [](auto& l) { l.letzter_zustand = "fehler"; }),
         "O:Fehler, den der Manager nicht selbst beheben kann: HTTP 401: nein"},
        {"Fehler 4010 ist kein Status",
         mit(fertig_mit("Build 4010 rot"), [](auto& l) { l.letzter_zustand = "fehler"; }),
         "Afehler:Fehler in deiner letzten Aufgabe: Build 4010 rot. Ursache beheben, dann weiter."},
        {"wartet auf den Nutzer", mit(fertig_mit("ok"), [](auto& l) { l.letzter_zustand = "braucht_dich"; }),
         "Afrage:" + FRAGE_TEXT},
        {"gestoppt", mit(fertig_mit(""), [](auto& l) { l.letzter_zustand = "gestoppt"; }),
         "N:gestoppt (Stopp ist Stopp)"},
        {"läuft", mit(fertig_mit(""), [](auto& l) { l.letzter_zustand = "laeuft"; }),
         "N:Zustand nicht beachtet"},
        {"schon behandelt", mit(fertig_mit("Soll ich?"), [](auto& l) { l.schon_behandelt = true; }),
         "N:Aufgabe schon behandelt"},
        {"fertig in der Schonfrist", fertig_mit("Erledigt.", 299), "N:fertig, Schonfrist 300 s"},
        {"blockiert, Anstoß 7199 s her",
         mit(fertig_mit("Alles blockiert."),
             [](auto& l) {
                 l.anstoss_da = true;
                 l.seit_anstoss_s = 7199;
             }),
         "N:meldet blockiert, naechster Anstoss erst nach 2 h"},
        {"blockiert, Anstoß 7200 s her",
         mit(fertig_mit("Alles blockiert."),
             [](auto& l) {
                 l.anstoss_da = true;
                 l.seit_anstoss_s = 7200;
             }),
         "Aweiter:" + WEITER_TEXT},
        {"fertig ohne Schritte", mit(fertig_mit("Erledigt."), [](auto& l) { l.offene_schritte = 0; }),
         "N:keine offenen Schritte"},
        {"Anstoß 599 s her",
         mit(fertig_mit("Erledigt."),
             [](auto& l) {
                 l.anstoss_da = true;
                 l.seit_anstoss_s = 599;
             }),
         "N:Anstoss juenger als 10 Minuten"},
        {"Anstoß 600 s her",
         mit(fertig_mit("Erledigt."),
             [](auto& l) {
                 l.anstoss_da = true;
                 l.seit_anstoss_s = 600;
             }),
         "Aweiter:" + WEITER_TEXT},
        {"drei Fehler stoppen weiter", mit(fertig_mit("Erledigt."), [](auto& l) { l.fehlerserie = 3; }),
         "N:STOP: 3 Fehler hintereinander"},
        {"drei Fehler stoppen keinen Fehler-Anstoß",
         mit(fertig_mit("kaputt"),
             [](auto& l) {
                 l.letzter_zustand = "fehler";
                 l.fehlerserie = 3;
             }),
         "Afehler:Fehler in deiner letzten Aufgabe: kaputt. Ursache beheben, dann weiter."},
        {"Tageslimit", mit(fertig_mit("Erledigt."), [](auto& l) { l.heute = 30; }),
         "N:Tageslimit 30 erreicht"},
        {"29 heute", mit(fertig_mit("Erledigt."), [](auto& l) { l.heute = 29; }), "Aweiter:" + WEITER_TEXT},
        {"Frage-Folge 5 in 6 h",
         mit(fertig_mit("Soll ich?"),
             [](auto& l) {
                 l.folge = waechter::Folge{"frage", 5, 21600};
             }),
         "O:Dreht sich im Kreis: 5 x 'frage' hintereinander beantwortet, ohne Fortschritt. Letzter Text: "
         "Soll "
         "ich?"},
        {"Frage-Folge 5, 6 h 1 s alt",
         mit(fertig_mit("Soll ich?"),
             [](auto& l) {
                 l.folge = waechter::Folge{"frage", 5, 21601};
             }),
         "Afrage:" + FRAGE_TEXT},
        {"Fehler-Folge 3",
         mit(fertig_mit("kaputt"),
             [](auto& l) {
                 l.letzter_zustand = "fehler";
                 l.folge = waechter::Folge{"fehler", 3, 10};
             }),
         "O:Dreht sich im Kreis: 3 x 'fehler' hintereinander beantwortet, ohne Fortschritt. Letzter Text: "
         "kaputt"},
        {"Folge anderer Art zählt nicht",
         mit(fertig_mit("Soll ich?"),
             [](auto& l) {
                 l.folge = waechter::Folge{"fehler", 9, 10};
             }),
         "Afrage:" + FRAGE_TEXT},
        {"weiter-Folge ohne Grenze",
         mit(fertig_mit("Erledigt."),
             [](auto& l) {
                 l.folge = waechter::Folge{"weiter", 4000000000u, 10};
             }),
         "Aweiter:" + WEITER_TEXT},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(kurz(waechter::entscheiden(f.lage)), f.erwartet) << f.name;

    // The texts quoted in a decision are cut by characters, never inside one.
    const std::string lang = std::string(600, 'a') + "ü Fehler";
    auto l = fertig_mit(lang, 400);
    l.letzter_zustand = "fehler";
    const auto a = waechter::entscheiden(l);
    ASSERT_TRUE(std::holds_alternative<waechter::Anstoss>(a));
    EXPECT_EQ(std::get<waechter::Anstoss>(a).text,
              "Fehler in deiner letzten Aufgabe: " + std::string(492, 'a') +
                  "ü Fehler. Ursache beheben, dann weiter.");
}

constexpr int64_t T0 = 1'903'860'000'000; // 2030-05-01T10:00:00Z

std::string zeit(int64_t sekunden) {
    return lib::zeit_text_aus_ms(T0 + sekunden * 1000);
}

// Account "a" with project managers, their chats and a plan with one open step for project p1.
class WaechterTest : public OwnerKontoTest {
  protected:
    void SetUp() override {
        OwnerKontoTest::SetUp();
        sql("INSERT INTO artefakte(id, name, titel, art, konto_id, projekt_id, erstellt_at, geaendert_at) "
            "VALUES "
            "('plan1', 'webplan', 'Plan', 'plan', 'a', 'p1', 't', 't'); INSERT INTO "
            "artefakt_daten(artefakt_id, "
            "sammlung, doc_id, wert, konto_id, geaendert_at) VALUES ('plan1', 'schritte', 's1', "
            "'{\"titel\":\"Eins\"}', 'a', 't'), ('plan1', 'schritte', 's2', '{\"status\":\"fertig\"}', 'a', "
            "'t')");
    }
    void TearDown() override { unsetenv("ZELTA_WAECHTER_PAUSE"); }

    // A task with its times relative to the manual clock's start.
    void aufgabe(const std::string& id, const std::string& agent, const std::string& zustand_, int64_t ende_s,
                 const std::string& ergebnis = "", const std::string& fehler = "") {
        sql(fmt::format(
            "INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at, ende_at, "
            "ergebnis, fehler) VALUES ('{}', 'a', '{}', 'hand', 'Auftrag {}', '{}', '{}', '{}', {}, {})",
            id, agent, id, zustand_, zeit(ende_s - 60), zeit(ende_s),
            ergebnis.empty() ? "NULL" : "'" + ergebnis + "'", fehler.empty() ? "NULL" : "'" + fehler + "'"));
    }
    std::string takt(waechter::TaktStand& stand, int64_t sekunden) {
        testing::internal::CaptureStdout();
        waechter::takt_ausfuehren(zustand, stand, T0 + sekunden * 1000);
        return testing::internal::GetCapturedStdout();
    }
    std::string zeigen(int64_t sekunden) {
        auto db = zustand.db();
        return waechter::stand_zeigen(db.verbindung(), T0 + sekunden * 1000);
    }
};

TEST_F(WaechterTest, TaktStoesstAnFragtDenOwnerUndLaesstAndereInRuhe) {
    agent("aktiv", "manager", "Aktiv", std::nullopt, "p1");
    agent("hilfe", "helfer", "Hilfe", "aktiv", "p1");
    agent("bauer", "manager", "Bauer", std::nullopt, "p1");
    agent("kasse", "manager", "Kasse", std::nullopt, "p2");
    agent("pause", "manager", "Pause", std::nullopt, "p1");
    agent("ohne", "manager", "Ohne", std::nullopt, std::nullopt);
    agent("halt", "manager", "Halt", std::nullopt, "p1");
    agent("sys", "manager", "Zelta OS", std::nullopt, "p1");
    sql("UPDATE agenten SET pausiert=1 WHERE id='pause'");
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('manager.angehalten.halt', '{}')");
    aufgabe("t-hilfe", "hilfe", "wartet", 0);
    aufgabe("t-bauer", "bauer", "fertig", -600, "Schritt eins erledigt.");
    aufgabe("t-kasse", "kasse", "fertig", -600, "Soll ich die Rechnung   bezahlen?");
    for (const auto* id : {"pause", "ohne", "halt", "sys"})
        aufgabe(std::string("t-") + id, id, "fertig", -600, "Erledigt.");

    // Nothing in the first two minutes of the process.
    waechter::TaktStand stand;
    EXPECT_EQ(takt(stand, 0), "");
    EXPECT_EQ(takt(stand, 119), "");
    EXPECT_EQ(wert("SELECT count(*) FROM einstellungen WHERE schluessel LIKE 'waechter.%'"), "0");

    const std::string aus = takt(stand, 120);
    const std::string nudge = wert("SELECT id FROM aufgaben WHERE agent_id='bauer' AND quelle='os-waechter'");
    const std::string frage = wert("SELECT id FROM owner_fragen");
    EXPECT_EQ(
        aus,
        fmt::format("Waechter bauer: waechter_anstoss weiter {}\nWaechter kasse: waechter_owner_frage {}\n",
                    nudge, frage));
    EXPECT_EQ(wert("SELECT wert FROM einstellungen WHERE schluessel='waechter.letzter_takt'"),
              json({{"an", true},
                    {"at", zeit(120)},
                    {"manager",
                     {{{"name", "Aktiv"}, {"was", "nichts: aktiv"}},
                      {{"name", "Bauer"}, {"was", "gesendet (weiter)"}},
                      {{"name", "Kasse"}, {"was", "Owner-Frage eingetragen"}}}}})
                  .dump());
    EXPECT_EQ(wert(fmt::format(
                  "SELECT zustand || '|' || text || '|' || erstellt_at FROM aufgaben WHERE id='{}'", nudge)),
              "wartet|" + WEITER_TEXT + "|" + zeit(120));
    EXPECT_EQ(wert("SELECT wert FROM einstellungen WHERE schluessel='waechter.anstoss.bauer'"), zeit(120));
    EXPECT_EQ(wert("SELECT wert FROM einstellungen WHERE schluessel='waechter.stand.bauer'"),
              json({{"aufgabe", "t-bauer"},
                    {"folge_art", "weiter"},
                    {"folge_at", zeit(120)},
                    {"folgen", 0},
                    {"letzte_art", "weiter"},
                    {"letzter_auftrag", nudge},
                    {"tag", "2030-05-01"},
                    {"tagzahl", 1}})
                  .dump());
    EXPECT_EQ(wert("SELECT manager || '|' || text || '|' || quelle FROM owner_fragen"),
              "Kasse|Soll ich die Rechnung bezahlen? (Aufgabe t-kasse)|waechter");
    EXPECT_EQ(wert("SELECT wert FROM einstellungen WHERE schluessel='waechter.stand.kasse'"),
              R"({"aufgabe":"t-kasse","letzte_art":"owner-frage"})");
    EXPECT_EQ(
        wert("SELECT group_concat(konto_id || '|' || wer || '|' || aktion || '|' || ziel || '|' || ip, ';') "
             "FROM protokoll WHERE aktion LIKE 'waechter_%'"),
        fmt::format("a|a|waechter_anstoss|bauer|weiter {};a|a|waechter_owner_frage|kasse|{}", nudge, frage));

    // The next effective tick comes 180 s later: the waiting nudge keeps Bauer active, Kasse's task
    // was handled.
    EXPECT_EQ(takt(stand, 299), "");
    EXPECT_EQ(takt(stand, 300), "");
    EXPECT_EQ(
        wert("SELECT json_extract(wert, '$.at') || '|' || json_extract(wert, '$.manager[1].was') || '|' || "
             "json_extract(wert, '$.manager[2].was') FROM einstellungen WHERE "
             "schluessel='waechter.letzter_takt'"),
        zeit(300) + "|nichts: aktiv|nichts: Aufgabe schon behandelt");
    EXPECT_EQ(wert("SELECT count(*) FROM aufgaben WHERE quelle='os-waechter'"), "1");
    EXPECT_EQ(wert("SELECT count(*) FROM owner_fragen"), "1");

    const std::string bericht = zeigen(300);
    EXPECT_EQ(bericht, fmt::format("Wächter: an   (Einstellung waechter.an=fehlt)\n"
                                   "Letzter Takt: {} (an, Manager geprüft)\n"
                                   "Hänge-Schutz: an\n"
                                   "Manager · letzter Anstoß · Art · heute · Stopp von Owner/Aufsicht\n"
                                   "Aktiv · nie · - · 0 · kein Stopp\n"
                                   "Bauer · {} · weiter · 1 · kein Stopp\n"
                                   "Halt (angehalten) · nie · - · 0 · kein Stopp\n"
                                   "Kasse · nie · owner-frage · 0 · kein Stopp\n"
                                   "Ohne · wird nie angefasst\n"
                                   "Pause (pausiert) · nie · - · 0 · kein Stopp\n"
                                   "Zelta OS · wird nie angefasst",
                                   zeit(300), zeit(120)));
    // On the next UTC day the count starts again.
    EXPECT_NE(zeigen(86400).find("Bauer · " + zeit(120) + " · weiter · 0 · kein Stopp"), std::string::npos);

    // Off: only the summary, with the reasons in their order; a folder is a pause file too.
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('waechter.an', '0')");
    EXPECT_EQ(takt(stand, 480), "");
    EXPECT_EQ(wert("SELECT wert FROM einstellungen WHERE schluessel='waechter.letzter_takt'"),
              json({{"an", false}, {"at", zeit(480)}, {"grund", "Schalter aus"}}).dump());
    const std::string pause = ordner / "pause.d";
    std::filesystem::create_directory(pause);
    setenv("ZELTA_WAECHTER_PAUSE", pause.c_str(), 1);
    takt(stand, 660);
    EXPECT_EQ(wert("SELECT json_extract(wert, '$.grund') FROM einstellungen WHERE "
                   "schluessel='waechter.letzter_takt'"),
              "Schalter aus, Pausendatei");
    EXPECT_TRUE(
        zeigen(660).starts_with("Wächter: aus – Schalter aus, Pausendatei   (Einstellung waechter.an=0)\n"
                                "Letzter Takt: " +
                                zeit(660) + " (aus, nichts geprüft: Schalter aus, Pausendatei)\n"));
    EXPECT_EQ(wert("SELECT count(*) FROM aufgaben WHERE quelle='os-waechter'"), "1");
}

TEST_F(WaechterTest, SchalterzeileUndAlteZusammenfassung) {
    struct Fall {
        std::vector<std::pair<std::string, std::string>> einstellungen;
        std::string anfang;
    };
    const std::vector<Fall> faelle = {
        {{}, "Wächter: an   (Einstellung waechter.an=fehlt)\nLetzter Takt: noch keiner\nHänge-Schutz: an\n"},
        {{{"waechter.an", "1"}, {"waechter.pause", "1"}, {"waechter.haenge", "0"}},
         "Wächter: aus – Schalter aus   (Einstellung waechter.an=1, alte Einstellung waechter.pause=1 hält "
         "an)\n"
         "Letzter Takt: noch keiner\nHänge-Schutz: aus\n"},
        {{{"waechter.an", "true"}, {"waechter.letzter_takt", R"({"at":"2030-01-01T00:00:00.000Z"})"}},
         "Wächter: aus – Schalter aus   (Einstellung waechter.an=true)\n"
         "Letzter Takt: 2030-01-01T00:00:00.000Z (alter Wächter vor dem 09.11.)\n"},
        {{{"laufzeit.not_aus", "1"}, {"waechter.letzter_takt", "kein json"}},
         "Wächter: aus – Not-Aus   (Einstellung waechter.an=fehlt)\nLetzter Takt: noch keiner\n"},
    };
    for (const auto& f : faelle) {
        sql("DELETE FROM einstellungen WHERE schluessel LIKE 'waechter.%' OR schluessel='laufzeit.not_aus'");
        for (const auto& [k, w] : f.einstellungen) {
            auto db = zustand.db();
            db::einstellung_setzen(db.verbindung(), k, w);
        }
        const std::string b = zeigen(0);
        EXPECT_TRUE(b.starts_with(f.anfang)) << b;
    }
    // A manager held through its parent shows as held, also when paused.
    agent("chef", "manager", "Chef", std::nullopt, "p1");
    agent("unter", "manager", "Unter", "chef", "p1");
    sql("UPDATE agenten SET pausiert=1 WHERE id='unter'; INSERT INTO einstellungen(schluessel, wert) VALUES "
        "('manager.angehalten.chef', 'x')");
    EXPECT_NE(zeigen(0).find("\nUnter (angehalten) · nie · - · 0 · kein Stopp"), std::string::npos)
        << zeigen(0);
}

TEST_F(WaechterTest, NeustartSchliesstVerwaisteManagerAufgabenUndGibtSieNeu) {
    for (const auto* id : {"bauer", "live", "frisch", "pc", "pause", "halt", "wartend", "sys"})
        agent(id, "manager", id == std::string("sys") ? "Zelta OS" : id, std::nullopt, "p1");
    agent("hilfe", "helfer", "Hilfe", "bauer", "p1");
    sql("UPDATE agenten SET pausiert=1 WHERE id='pause'; INSERT INTO einstellungen(schluessel, wert) VALUES "
        "('manager.angehalten.halt', '{}')");
    // 2000 characters, multi-byte ones across the 1500th.
    const std::string auftrag =
        std::string(1499, 'a') + std::string(250, 'x').replace(0, 0, "äöü") + std::string(248, 'z');
    const auto laeuft = [&](const std::string& id, const std::string& agent, int64_t start_s,
                            const std::string& text, const std::string& ort = "") {
        sql(fmt::format(
            "INSERT INTO nachrichten(id, chat_id, rolle, text, ts, zustand{}) VALUES ('m-{}', 'c-{}', 'ki', "
            "'', '{}', 'laeuft'{})",
            ort.empty() ? "" : ", ort", id, agent, zeit(start_s), ort.empty() ? "" : ", '" + ort + "'"));
        sql(fmt::format(
            "INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at, start_at, "
            "nachricht_id) VALUES ('{}', 'a', '{}', 'hand', '{}', 'laeuft', '{}', '{}', 'm-{}')",
            id, agent, text, zeit(start_s), zeit(start_s), id));
    };
    laeuft("t-bauer", "bauer", -25, auftrag);
    laeuft("t-live", "live", -600, "x");
    laeuft("t-frisch", "frisch", -19, "x");
    laeuft("t-pc", "pc", -6000, "x", "pc");
    laeuft("t-pause", "pause", -600, "x");
    laeuft("t-halt", "halt", -600, "x");
    laeuft("t-wartend", "wartend", -600, "x");
    laeuft("t-sys", "sys", -600, "x");
    laeuft("t-hilfe", "hilfe", -600, "x");
    sql("INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at) VALUES ('t-w2', "
        "'a', "
        "'wartend', 'hand', 'noch', 'wartet', 't')");
    {
        ereignisse::LaufEintrag live;
        live.nachricht_id = "m-t-live";
        zustand.laeufe->sperren()->emplace("c-live", std::move(live));
    }

    testing::internal::CaptureStdout();
    const auto neu = laufzeit::nach_neustart_fortsetzen(zustand, 20, true, T0);
    const std::string aus = testing::internal::GetCapturedStdout();
    EXPECT_EQ(neu, 1u);
    for (const auto* id : {"bauer", "pause", "halt", "wartend", "sys"})
        EXPECT_NE(aus.find(fmt::format("Waechter {0}: waechter_verwaist t-{0}\n", id)), std::string::npos)
            << aus;
    EXPECT_EQ(aus.find("live"), std::string::npos) << aus;

    EXPECT_EQ(wert("SELECT group_concat(id, ',') FROM (SELECT id FROM aufgaben WHERE zustand='fehler' AND "
                   "fehler='durch "
                   "Neustart abgebrochen' AND ende_at='" +
                   zeit(0) + "' ORDER BY id)"),
              "t-bauer,t-halt,t-pause,t-sys,t-wartend");
    EXPECT_EQ(
        wert(
            "SELECT group_concat(id, ',') FROM (SELECT id FROM aufgaben WHERE zustand='laeuft' ORDER BY id)"),
        "t-frisch,t-hilfe,t-live,t-pc");
    EXPECT_EQ(wert("SELECT zustand || '|' || fehler FROM nachrichten WHERE id='m-t-bauer'"),
              "abgebrochen|durch Neustart abgebrochen");
    EXPECT_EQ(wert("SELECT zustand FROM nachrichten WHERE id='m-t-live'"), "laeuft");
    EXPECT_EQ(
        wert("SELECT agent_id || '|' || quelle || '|' || zustand || '|' || text FROM aufgaben WHERE "
             "quelle='os-waechter'"),
        "bauer|os-waechter|wartet|Nach Neustart weitermachen: Der Server wurde neu gestartet, dein Lauf war "
        "unterbrochen. Mach dort weiter, wo du warst (Stand im Chat und im Plan nachsehen), nimm danach den "
        "naechsten offenen Schritt.\n\nUrspruenglicher Auftrag:\n" +
            std::string(1499, 'a') + "ä");
    EXPECT_EQ(wert("SELECT konto_id || '|' || wer || '|' || ziel || '|' || ip FROM protokoll WHERE "
                   "aktion='waechter_verwaist' AND ziel='bauer'"),
              "a|a|bauer|t-bauer");

    // The takeover of the lease runs it with 20 s: the count stands in its line, and with the watchdog
    // off the orphan is closed without a new order.
    laeuft("t-b2", "pause", -30, "y");
    sql("UPDATE agenten SET pausiert=0 WHERE id='pause'");
    laufzeit::Dienste dienste;
    laufzeit::PlanerStand p;
    p.besitzer = "eins";
    testing::internal::CaptureStdout();
    laufzeit::planer_takt(zustand, dienste, p, [] { return T0; });
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Waechter pause: waechter_verwaist t-b2\n"
              "Waechter: Leader uebernommen, 1 verwaiste Manager-Aufgabe(n) neu angestossen (Waechter an)\n");
    laeuft("t-b3", "frisch", -30, "z");
    sql("UPDATE aufgaben SET zustand='fertig' WHERE id='t-frisch'; INSERT INTO einstellungen(schluessel, "
        "wert) "
        "VALUES ('waechter.an', '0')");
    laufzeit::PlanerStand q;
    q.besitzer = "zwei";
    testing::internal::CaptureStdout();
    laufzeit::planer_takt(zustand, dienste, q, [] { return T0 + 60'000; });
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(),
        "Waechter frisch: waechter_verwaist t-b3\n"
        "Waechter: Leader uebernommen, 0 verwaiste Manager-Aufgabe(n) neu angestossen (Waechter aus)\n");
    EXPECT_EQ(wert("SELECT zustand FROM aufgaben WHERE id='t-b3'"), "fehler");
    EXPECT_EQ(wert("SELECT count(*) FROM aufgaben WHERE quelle='os-waechter'"), "2");
}

} // namespace
