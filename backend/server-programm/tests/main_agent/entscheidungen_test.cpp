// The decision book on a real database file: entries, status changes with their log, the valid
// entries and the book text, the clean-up, the project status lists and the keeper's answer rules.
#include "db/db.hpp"
#include "lib/lib.hpp"
#include "main_agent/main_agent.hpp"
#include "test_daten.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// 2030-06-01T12:00:00.000Z
constexpr int64_t JETZT = 1906545600000;
constexpr int64_t TAG = 24 * 3600 * 1000;

std::string wiederholen(std::string_view stueck, size_t n) {
    std::string aus;
    for (size_t i = 0; i < n; ++i)
        aus += stueck;
    return aus;
}

class Buch : public test::DatenbankTest {
  protected:
    // The clock the server state would hand the book; moved on by the tests that age entries.
    lib::Handuhr uhr{JETZT};
    int64_t jetzt() const { return uhr.jetzt_ms(); }

    std::string wert(const std::string& sql) {
        auto db = datenbank->sperren();
        SQLite::Statement s(db.verbindung(), sql);
        if (!s.executeStep())
            return "<keine Zeile>";
        return s.getColumn(0).isNull() ? "<NULL>" : s.getColumn(0).getString();
    }
    int64_t zahl(const std::string& sql) { return std::stoll(wert(sql)); }
    std::string eintragen(const std::string& agent, const std::string& von, const std::string& text) {
        auto db = datenbank->sperren();
        auto e = entscheidungen::eintragen(db, agent, von, "Manager", text, jetzt());
        EXPECT_TRUE(e.id) << e.fehler;
        return e.id.value_or("");
    }
    std::optional<std::string> setzen(const std::string& id, const std::string& neu, const std::string& grund,
                                      const std::optional<std::string>& durch = std::nullopt,
                                      const std::string& agent = "a") {
        auto db = datenbank->sperren();
        return entscheidungen::status_setzen(db, agent, id, neu, grund, durch, jetzt());
    }
    // A row written directly, with its times days before now (status_at NULL when none given).
    void zeile(const std::string& id, const std::string& status, int tage_alt,
               std::optional<int> status_tage = std::nullopt, const std::string& von = "pfleger",
               int owner = 0, const std::string& text = "Text", const std::string& grund = "") {
        exec(fmt::format(
            "INSERT INTO entscheidungen(id, agent_id, ts, von, an, text, status, owner, status_at, "
            "grund) VALUES ('{}', 'a', '{}', '{}', 'M', '{}', '{}', {}, {}, {})",
            id, lib::zeit_text_aus_ms(JETZT - tage_alt * TAG), von, text, status, owner,
            status_tage ? "'" + lib::zeit_text_aus_ms(JETZT - *status_tage * TAG) + "'" : "NULL",
            grund.empty() ? "NULL" : "'" + grund + "'"));
    }
    size_t aufraeumen() {
        auto db = datenbank->sperren();
        return entscheidungen::aufraeumen(db, "a", jetzt());
    }
};

// ---------------------------------------------------------------- entry text

TEST(Kurztext, EineZeileVonHoechstens300Zeichen) {
    const std::string a300 = wiederholen("a", 300);
    struct Fall {
        const char* name;
        std::string text, erwartet;
    } faelle[] = {
        {"leer", "", ""},
        {"nur Leerraum", " \t\n\r\u00a0\u3000 ", ""},
        {"Läufe von Leerraum", "  eins\n\n  zwei\tdrei  ", "eins zwei drei"},
        {"geschützte und ideographische Leerzeichen", "a\u00a0b\u3000c\u2028d", "a b c d"},
        {"300 Zeichen bleiben", a300, a300},
        {"301 werden 300", a300 + "b", a300},
        {"Zeichen, nicht Bytes", wiederholen("ä", 400), wiederholen("ä", 300)},
        {"Schnitt nach dem Verbinden", "x" + std::string(500, ' ') + "y", "x y"},
        {"Schnitt am Zwischenraum", wiederholen("a", 299) + "   b", wiederholen("a", 299) + " "},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(entscheidungen::eintragstext_kuerzen(f.text), f.erwartet);
        EXPECT_EQ(entscheidungen::kurztext(f.text), f.erwartet);
    }
}

TEST_F(Buch, EintragSpeichertKurztextSchritteUndMaske) {
    auto db = datenbank->sperren();
    auto leer = entscheidungen::eintragen(db, "a", "pfleger", "M", " \n\t ", jetzt());
    EXPECT_FALSE(leer.id);
    EXPECT_EQ(leer.fehler, "Eintrag ist leer.");
    EXPECT_EQ(db->execAndGet("SELECT COUNT(*) FROM entscheidungen").getInt(), 0);

    const std::string geheim = "sk-ant-api03-" + std::string(24, 'x');
    const std::string text = "Nimm S-12,\n dann s-3 und s-12 noch einmal, nicht xs-4; Schlüssel " + geheim +
                             " " + wiederholen("lang ", 200) + " am Ende s-99";
    auto e = entscheidungen::eintragen(db, "a", "  vscode-aufsicht ", " Website ", text, jetzt());
    ASSERT_TRUE(e.id) << e.fehler;
    EXPECT_EQ(e.id->size(), 20u);
    SQLite::Statement s(db.verbindung(),
                        "SELECT ts, von, an, schritte, text, status, owner, status_at FROM entscheidungen");
    ASSERT_TRUE(s.executeStep());
    EXPECT_EQ(s.getColumn(0).getString(), "2030-06-01T12:00:00.000Z");
    EXPECT_EQ(s.getColumn(1).getString(), "vscode-aufsicht");
    EXPECT_EQ(s.getColumn(2).getString(), "Website");
    // The step beyond character 300 is listed too.
    EXPECT_EQ(s.getColumn(3).getString(), "s-12, s-3, s-99");
    const std::string gespeichert = s.getColumn(4).getString();
    EXPECT_EQ(lib::zeichen_zaehlen(gespeichert), 300u);
    EXPECT_TRUE(
        gespeichert.starts_with("Nimm S-12, dann s-3 und s-12 noch einmal, nicht xs-4; Schlüssel [GEHEIM] "
                                "lang lang"))
        << gespeichert;
    EXPECT_EQ(gespeichert.find(geheim), std::string::npos);
    EXPECT_EQ(s.getColumn(5).getString(), "gilt");
    EXPECT_EQ(s.getColumn(6).getInt(), 0);
    EXPECT_TRUE(s.getColumn(7).isNull());
}

// ---------------------------------------------------------------- status changes

TEST_F(Buch, StatusWechselPruefungenInIhrerReihenfolge) {
    const auto alt = eintragen("a", "pfleger", "alt");
    const auto neu = eintragen("a", "pfleger", "neu");
    const auto owner_alt = eintragen("a", "owner", "Owner sagt A");
    const auto owner_neu = eintragen("a", " OWNER", "Owner sagt B");
    const auto pfleger_neuer = eintragen("a", "pfleger", "neuer als die Owner-Antworten");
    const auto fremd = eintragen("b", "pfleger", "anderes Buch");
    struct Fall {
        const char* name;
        std::string id, neu, grund;
        std::optional<std::string> durch;
        std::optional<std::string> fehler;
    } faelle[] = {
        {"Status falsch geschrieben", alt, "Gilt", "g", std::nullopt, "Status „Gilt“ gibt es nicht."},
        {"Status mit Leerzeichen", alt, " gilt", "g", std::nullopt, "Status „ gilt“ gibt es nicht."},
        {"Grund leer", alt, "erledigt", " \n ", std::nullopt, "Grund fehlt."},
        {"fehlender Eintrag", "xyz", "erledigt", "g", std::nullopt, "Eintrag xyz gibt es nicht."},
        {"Eintrag eines anderen Buchs", fremd, "erledigt", "g", std::nullopt,
         "Eintrag " + fremd + " gibt es nicht."},
        {"überholt ohne Verweis", alt, "ueberholt", "g", std::nullopt,
         "überholt braucht den Verweis auf den neuen Eintrag."},
        {"sich selbst", alt, "ueberholt", "g", alt, "Ein Eintrag kann sich nicht selbst ersetzen."},
        {"Verweis leer", alt, "ueberholt", "g", "", "Verweis  gibt es nicht."},
        {"Verweis in anderes Buch", alt, "ueberholt", "g", fremd, "Verweis " + fremd + " gibt es nicht."},
        {"Verweis älter", neu, "ueberholt", "g", alt, "Der Verweis muss ein neuerer Eintrag sein."},
        {"Owner durch Nicht-Owner", owner_alt, "ueberholt", "g", pfleger_neuer,
         "Eine Owner-Antwort ersetzt nur eine neuere Owner-Antwort."},
        {"Owner durch neuere Owner-Antwort", owner_alt, "ueberholt", "ersetzt", owner_neu, std::nullopt},
        {"Owner-Antwort erledigt", owner_neu, "erledigt", "fertig", std::nullopt, std::nullopt},
        {"überholt", alt, "ueberholt", "neuer Plan", neu, std::nullopt},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(setzen(f.id, f.neu, f.grund, f.durch, "a"), f.fehler);
    }
    // Three changes done, each with its log row.
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM entscheidungen_log"), 3);
    EXPECT_EQ(
        wert("SELECT status || '|' || ersetzt_von || '|' || grund || '|' || status_at FROM entscheidungen "
             "WHERE id='" +
             alt + "'"),
        "ueberholt|" + neu + "|neuer Plan|2030-06-01T12:00:00.000Z");
    EXPECT_EQ(
        wert("SELECT alt || '|' || neu || '|' || durch FROM entscheidungen_log WHERE entscheidung_id='" +
             alt + "'"),
        "gilt|ueberholt|" + neu);
    EXPECT_EQ(wert("SELECT status FROM entscheidungen WHERE id='" + owner_alt + "'"), "ueberholt");
}

TEST_F(Buch, StatusWechselSchreibtVerweisUndLogNurWoEsPasst) {
    const auto a = eintragen("a", "pfleger", "Eintrag A");
    const auto b = eintragen("a", "pfleger", "Eintrag B");
    const auto c = eintragen("a", "pfleger", "Eintrag C");
    // The same status again writes nothing.
    EXPECT_EQ(setzen(a, "gilt", "noch einmal"), std::nullopt);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM entscheidungen_log"), 0);
    EXPECT_EQ(wert("SELECT status_at FROM entscheidungen WHERE id='" + a + "'"), "<NULL>");
    // Replaced, then replaced again: a second log row with alt equal to neu.
    EXPECT_EQ(setzen(a, "ueberholt", "durch B", b), std::nullopt);
    EXPECT_EQ(setzen(a, "ueberholt", "durch C", c), std::nullopt);
    EXPECT_EQ(wert("SELECT ersetzt_von FROM entscheidungen WHERE id='" + a + "'"), c);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM entscheidungen_log WHERE alt='ueberholt' AND neu='ueberholt'"), 1);
    // Done clears the reference, whatever comes with it; a long reason is cut in the log only.
    const std::string lang = wiederholen("g", 500);
    EXPECT_EQ(setzen(a, "erledigt", lang, b), std::nullopt);
    EXPECT_EQ(wert("SELECT ersetzt_von FROM entscheidungen WHERE id='" + a + "'"), "<NULL>");
    EXPECT_EQ(wert("SELECT grund FROM entscheidungen WHERE id='" + a + "'"), lang);
    EXPECT_EQ(wert("SELECT durch FROM entscheidungen_log WHERE neu='erledigt'"), "<NULL>");
    EXPECT_EQ(wert("SELECT grund FROM entscheidungen_log WHERE neu='erledigt'"), wiederholen("g", 200));
    EXPECT_EQ(wert("SELECT length(id) FROM entscheidungen_log LIMIT 1"), "16");
}

// ---------------------------------------------------------------- valid entries and book text

TEST_F(Buch, GueltigeEintraegeWichtigeZuerstDannNeuesteZeile) {
    struct Fall {
        int wichtig, gilt;
        size_t erwartet_wichtig, erwartet_gilt;
    } faelle[] = {{50, 50, 40, 0}, {5, 50, 5, 35}};
    for (const auto& f : faelle) {
        SCOPED_TRACE(fmt::format("{} wichtig, {} gilt", f.wichtig, f.gilt));
        exec("DELETE FROM entscheidungen");
        // Alternating, so that the row order mixes both statuses; erledigt ones never count.
        for (int i = 0; i < std::max(f.wichtig, f.gilt); ++i) {
            if (i < f.wichtig)
                zeile(fmt::format("w{}", i), "wichtig", 100 - i);
            if (i < f.gilt)
                zeile(fmt::format("g{}", i), "gilt", 100 - i);
            zeile(fmt::format("e{}", i), "erledigt", 1, 0);
        }
        auto db = datenbank->sperren();
        auto liste = entscheidungen::gueltige_eintraege(db, "a", 40);
        size_t w = 0, g = 0;
        for (size_t i = 0; i < liste.size(); ++i) {
            (liste[i].status == "wichtig" ? w : g)++;
            EXPECT_NE(liste[i].status, "erledigt");
            if (i) {
                EXPECT_GT(liste[i - 1].rowid, liste[i].rowid);
            }
        }
        EXPECT_EQ(w, f.erwartet_wichtig);
        EXPECT_EQ(g, f.erwartet_gilt);
        // The newest gilt rows fill up: g49 (newest) is in, g15 is the last of 35.
        if (f.erwartet_gilt == 35) {
            EXPECT_EQ(liste.front().id, "g49");
            EXPECT_EQ(std::count_if(liste.begin(), liste.end(), [](auto& e) { return e.id == "g15"; }), 1);
            EXPECT_EQ(std::count_if(liste.begin(), liste.end(), [](auto& e) { return e.id == "g14"; }), 0);
        }
    }
}

TEST_F(Buch, BuchTextZeilen) {
    {
        auto db = datenbank->sperren();
        EXPECT_EQ(entscheidungen::buch_text(db, "a"), "");
    }
    const auto erst = eintragen("a", "owner", "Nur kleine Schritte");
    const auto zweit = eintragen("a", "pfleger", "Schritt s-4 ist fertig");
    EXPECT_EQ(setzen(erst, "wichtig", "Owner"), std::nullopt);
    exec("UPDATE entscheidungen SET ts='kaputt' WHERE id='" + zweit + "'");
    auto db = datenbank->sperren();
    const std::string lokal = entscheidungen::zeit_lokal("2030-06-01T12:00:00.000Z");
    EXPECT_EQ(lokal.size(), 16u);
    EXPECT_EQ(entscheidungen::buch_text(db, "a"),
              "- kaputt · von pfleger · an Manager · s-4 · Schritt s-4 ist fertig\n- " + lokal +
                  " · von owner · an Manager · WICHTIG · Nur kleine Schritte");
}

// ---------------------------------------------------------------- clean-up

TEST_F(Buch, AblaufSiebenTageNachDerLetztenAenderung) {
    zeile("erledigt_6", "erledigt", 30, 6);
    zeile("erledigt_8", "erledigt", 30, 8);
    zeile("ueberholt_8", "ueberholt", 30, 8);
    zeile("ohne_status_at", "erledigt", 8);
    zeile("ohne_status_at_jung", "erledigt", 6);
    zeile("wichtig_alt", "wichtig", 400, 400);
    zeile("gilt_alt", "gilt", 400, 400);
    zeile("owner_erledigt", "erledigt", 30, 8, " Owner ", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(aufraeumen(), 4u);
    const std::string fehler = testing::internal::GetCapturedStderr();
    EXPECT_NE(fehler.find("entscheidungen: gelöscht erledigt_8 (7 Tage nach überholt/erledigt)\n"),
              std::string::npos)
        << fehler;
    EXPECT_EQ(wert("SELECT group_concat(id, ',') FROM (SELECT id FROM entscheidungen ORDER BY id)"),
              "erledigt_6,gilt_alt,ohne_status_at_jung,wichtig_alt");
}

TEST_F(Buch, FaltenUeber200Eintraegen) {
    for (int i = 0; i < 200; ++i)
        zeile(fmt::format("g{:03}", i), "gilt", 300 - i, std::nullopt, "pfleger", 0,
              fmt::format("T{:03}", i) + wiederholen("x", 96));
    EXPECT_EQ(aufraeumen(), 0u);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM entscheidungen"), 200);

    zeile("g200", "gilt", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(aufraeumen(), 19u);
    const std::string fehler = testing::internal::GetCapturedStderr();
    EXPECT_NE(fehler.find("entscheidungen: gelöscht g000 (zusammengefasst)\n"), std::string::npos);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM entscheidungen"), 182);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM entscheidungen WHERE id<'g020' AND id LIKE 'g%'"), 0);
    auto db = datenbank->sperren();
    SQLite::Statement s(db.verbindung(),
                        "SELECT text, status, grund, an, ts, status_at, owner, schritte FROM entscheidungen "
                        "WHERE von='zusammenfassung'");
    ASSERT_TRUE(s.executeStep());
    const std::string text = s.getColumn(0).getString();
    // 100-character texts give their first 80 characters.
    EXPECT_TRUE(
        text.starts_with("Zusammengefasst (20 geltende Einträge): T000" + wiederholen("x", 76) + "; T001"))
        << text;
    EXPECT_TRUE(text.ends_with("; T019" + wiederholen("x", 76))) << text;
    EXPECT_EQ(s.getColumn(1).getString(), "gilt");
    std::string ids = "IDs: g000";
    for (int i = 1; i < 20; ++i)
        ids += fmt::format(", g{:03}", i);
    EXPECT_EQ(s.getColumn(2).getString(), ids);
    EXPECT_EQ(s.getColumn(3).getString(), "M");
    EXPECT_EQ(s.getColumn(4).getString(), "2030-06-01T12:00:00.000Z");
    EXPECT_EQ(s.getColumn(5).getString(), "2030-06-01T12:00:00.000Z");
    EXPECT_EQ(s.getColumn(6).getInt(), 0);
    EXPECT_EQ(s.getColumn(7).getString(), "");
    EXPECT_FALSE(s.executeStep());
}

TEST_F(Buch, FaltenErledigteZuerstDannGeltende) {
    // 25 done entries (not yet expired) and 205 valid ones: 230 → 211 → 207 → 188.
    for (int i = 0; i < 25; ++i)
        zeile(fmt::format("e{:03}", i), "erledigt", 100, 3);
    for (int i = 0; i < 205; ++i)
        zeile(fmt::format("g{:03}", i), "gilt", 300 - i);
    EXPECT_EQ(aufraeumen(), 42u);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM entscheidungen"), 188);
    EXPECT_EQ(
        wert("SELECT group_concat(text, '|') FROM (SELECT substr(text, 1, 40) AS text FROM entscheidungen "
             "WHERE von='zusammenfassung' ORDER BY rowid)"),
        "Zusammengefasst (20 erledigte Einträge):|Zusammengefasst (5 erledigte Einträge): |Zusammengefasst "
        "(20 geltende Einträge): ");
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM entscheidungen WHERE status='erledigt' AND von<>'zusammenfassung'"),
              0);
}

TEST_F(Buch, ZusammenfassungenWerdenMitIhrenIdsGefaltet) {
    // 199 important or owner entries that never fold, and three summaries.
    for (int i = 0; i < 100; ++i)
        zeile(fmt::format("w{:03}", i), "wichtig", 50);
    for (int i = 0; i < 99; ++i)
        zeile(fmt::format("o{:03}", i), "gilt", 50, std::nullopt, i % 2 ? "owner" : " OWNER ", i % 2);
    zeile("z1", "erledigt", 3, 3, "zusammenfassung", 0, "Z1", "IDs: a, b");
    zeile("z2", "gilt", 2, 2, "zusammenfassung", 0, "Z2", "IDs: c");
    zeile("z3", "erledigt", 1, 1, "zusammenfassung", 0, "Z3", "nichts");
    EXPECT_EQ(aufraeumen(), 2u);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM entscheidungen"), 200);
    EXPECT_EQ(
        wert("SELECT status || '|' || grund || '|' || text FROM entscheidungen WHERE von='zusammenfassung'"),
        "erledigt|IDs: a, b, c, z3|Zusammengefasst (3 erledigte Einträge): Z1; Z2; Z3");

    // Only important and owner entries left above 200: nothing folds.
    zeile("w_extra", "wichtig", 1);
    zeile("o_extra", "gilt", 1, std::nullopt, "owner", 1);
    EXPECT_EQ(aufraeumen(), 0u);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM entscheidungen"), 202);
}

// ---------------------------------------------------------------- project status

class Stand : public Buch {
  protected:
    void speichern(const std::vector<std::string>& offen, const std::vector<std::string>& laeuft,
                   const std::vector<std::string>& erledigt, const std::string& schluessel = "p") {
        auto db = datenbank->sperren();
        entscheidungen::stand_speichern(db, schluessel, offen, laeuft, erledigt, jetzt());
    }
    std::string text(const std::string& name = "Website", const std::string& schluessel = "p") {
        auto db = datenbank->sperren();
        return entscheidungen::stand_text(db, schluessel, name, jetzt());
    }
};

TEST_F(Stand, ErledigtBehaeltSeineErsteZeit) {
    speichern({"o"}, {}, {"a", "b"});
    const std::string erste = "2030-06-01T12:00:00.000Z";
    EXPECT_EQ(wert("SELECT erledigt FROM projekt_stand WHERE schluessel='p'"),
              R"([{"t":"a","ts":")" + erste + R"("},{"t":"b","ts":")" + erste + R"("}])");
    EXPECT_EQ(wert("SELECT offen || laeuft || geaendert_at FROM projekt_stand"), R"(["o"][])" + erste);
    uhr.vorstellen(std::chrono::milliseconds(TAG));
    const std::string zweite = "2030-06-02T12:00:00.000Z";
    speichern({}, {"l"}, {"b", "c"});
    EXPECT_EQ(wert("SELECT erledigt FROM projekt_stand WHERE schluessel='p'"),
              R"([{"t":"b","ts":")" + erste + R"("},{"t":"c","ts":")" + zweite + R"("}])");
    EXPECT_EQ(wert("SELECT offen || laeuft || geaendert_at FROM projekt_stand"), R"([]["l"])" + zweite);
    // An old list of plain texts carries no time over.
    exec(R"(UPDATE projekt_stand SET erledigt='["b","c"]')");
    speichern({}, {}, {"b"});
    EXPECT_EQ(wert("SELECT erledigt FROM projekt_stand"), R"([{"t":"b","ts":")" + zweite + R"("}])");
}

TEST_F(Stand, TextMitGrenzen) {
    EXPECT_EQ(text(), "");
    speichern({}, {}, {});
    EXPECT_EQ(text(), "");
    speichern({"Anmeldung bauen"}, {}, {});
    EXPECT_EQ(text(), "# Stand Website\n## Offen\n- Anmeldung bauen\n## Läuft\n## Erledigt");
    EXPECT_EQ(text("").substr(0, 9), "# Stand \n");

    exec(
        fmt::format(R"(UPDATE projekt_stand SET erledigt='[{{"t":"alt","ts":"{}"}},{{"t":"jung","ts":"{}"}},)"
                    R"({{"t":"ohne"}},{{"t":"zahl","ts":5}},"kein Objekt",{{"ts":"{}"}}]')",
                    lib::zeit_text_aus_ms(JETZT - 8 * TAG), lib::zeit_text_aus_ms(JETZT - 6 * TAG),
                    lib::zeit_text_aus_ms(JETZT)));
    EXPECT_EQ(text(),
              "# Stand Website\n## Offen\n- Anmeldung bauen\n## Läuft\n## Erledigt\n- jung\n- ohne\n- zahl");

    // 30 open, 10 running, 5 done: the done ones go first, then the last open ones.
    std::vector<std::string> offen, laeuft, erledigt;
    for (int i = 0; i < 30; ++i)
        offen.push_back(fmt::format("o{}", i));
    for (int i = 0; i < 10; ++i)
        laeuft.push_back(fmt::format("l{}", i));
    for (int i = 0; i < 5; ++i)
        erledigt.push_back(fmt::format("e{}", i));
    speichern(offen, laeuft, erledigt);
    const std::string t = text();
    EXPECT_NE(t.find("- o25\n## Läuft\n- l0\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("- o26"), std::string::npos);
    EXPECT_TRUE(t.ends_with("- l9\n## Erledigt")) << t;
}

TEST(StandListe, NurTexteEinzeiligUndGekuerzt) {
    const auto liste = entscheidungen::liste_aus_json(json::array(
        {1, "", "   ", "  zwei\nWorte  ", nullptr, std::string(200, 'y'), json::object(), "ä\tö"}));
    EXPECT_EQ(liste, (std::vector<std::string>{"zwei Worte", std::string(160, 'y'), "ä ö"}));
    EXPECT_TRUE(entscheidungen::liste_aus_json(json("kein Array")).empty());
}

// ---------------------------------------------------------------- the keeper's answers

TEST(PflegerPrompt, WortlautUndRolle) {
    EXPECT_EQ(std::string_view(entscheidungen::PFLEGER_PROMPT).size(), 1329u);
    EXPECT_EQ(std::count(entscheidungen::PFLEGER_PROMPT,
                         entscheidungen::PFLEGER_PROMPT + std::strlen(entscheidungen::PFLEGER_PROMPT), '\n'),
              7);
    EXPECT_EQ(
        entscheidungen::pfleger_rollentext("Website", "Baut die Seite."),
        "Du bist der Manager „Website“. Deine Rolle: Baut die Seite.\nDer Pfleger deines Entscheidungs-Buchs "
        "fragt dich etwas. Antworte in höchstens drei Sätzen. Deine Antwort sieht nur der Pfleger.");
}

TEST(PflegerAntwort, LesenZwischenDenKlammern) {
    auto kein = entscheidungen::pfleger_antwort_lesen("Keine Änderungen } heute {");
    EXPECT_FALSE(kein.antwort);
    EXPECT_EQ(kein.fehler, "kein JSON in der Antwort");
    EXPECT_EQ(entscheidungen::pfleger_antwort_lesen("gar nichts").fehler, "kein JSON in der Antwort");
    auto zwei = entscheidungen::pfleger_antwort_lesen(R"({"neu":[]} {"frage":null})");
    EXPECT_FALSE(zwei.antwort);
    EXPECT_TRUE(zwei.fehler.starts_with("JSON ungültig: ")) << zwei.fehler;

    auto a = entscheidungen::pfleger_antwort_lesen(
        "Gern, hier:\n```json\n"
        R"({"neu":[{"status":"wichtig","text":"A"},5,{"text":7}],)"
        R"("aendern":[{"id":"x","status":"erledigt","grund":"fertig","durch":""},{"id":"y","durch":"neu:0"}],)"
        R"("doppelt":[{"ids":["a",3,"c"],"behalte":"a"},"kaputt"],"stand":{"offen":["  eins\n zwei "],"laeuft":7},)"
        R"("frage":""})"
        "\n```\nViele Grüße");
    ASSERT_TRUE(a.antwort) << a.fehler;
    const auto& w = *a.antwort;
    ASSERT_EQ(w.neu.size(), 3u);
    EXPECT_EQ(w.neu[0].status + "|" + w.neu[0].text, "wichtig|A");
    EXPECT_EQ(w.neu[1].status + "|" + w.neu[1].text, "|");
    EXPECT_EQ(w.neu[2].text, "");
    ASSERT_EQ(w.aendern.size(), 2u);
    EXPECT_EQ(w.aendern[0].grund, "fertig");
    EXPECT_FALSE(w.aendern[0].durch);
    EXPECT_EQ(w.aendern[1].durch, std::optional<std::string>("neu:0"));
    EXPECT_EQ(w.aendern[1].status, "");
    ASSERT_EQ(w.doppelt.size(), 2u);
    EXPECT_EQ(w.doppelt[0].ids, (std::vector<std::string>{"a", "", "c"}));
    EXPECT_TRUE(w.doppelt[1].ids.empty());
    ASSERT_TRUE(w.stand);
    EXPECT_EQ(w.stand->offen, (std::vector<std::string>{"eins zwei"}));
    EXPECT_TRUE(w.stand->laeuft.empty());
    EXPECT_FALSE(w.frage);

    auto ohne = entscheidungen::pfleger_antwort_lesen(R"({"stand":[],"frage":"Was gilt?"})");
    ASSERT_TRUE(ohne.antwort);
    EXPECT_FALSE(ohne.antwort->stand);
    EXPECT_EQ(ohne.antwort->frage, std::optional<std::string>("Was gilt?"));
}

TEST_F(Buch, PflegerEingabeText) {
    {
        auto db = datenbank->sperren();
        EXPECT_EQ(entscheidungen::pfleger_eingabe_bauen(db, "a", "p", {}, std::nullopt, jetzt()),
                  "Neue Ereignisse:\n\nAktive Einträge (neueste zuerst):\n");
    }
    const auto id = eintragen("a", "owner", "Nur kleine Schritte");
    {
        auto db = datenbank->sperren();
        entscheidungen::stand_speichern(db, "p", {"Login"}, {}, {}, jetzt());
        const std::string lokal = entscheidungen::zeit_lokal("2030-06-01T12:00:00.000Z");
        EXPECT_EQ(
            entscheidungen::pfleger_eingabe_bauen(db, "a", "p", {{"commit", "abc Login"}, {"ki", "fertig"}},
                                                  std::pair<std::string, std::string>{"Was gilt?", "A gilt."},
                                                  jetzt()),
            "Neue Ereignisse:\n- [commit] abc Login\n- [ki] fertig\n\nAktive Einträge (neueste zuerst):\n- "
            "id=" +
                id + " status=gilt von=owner " + lokal +
                " | Nur kleine Schritte\n\nBisheriger Stand:\n# Stand \n## Offen\n- Login\n## Läuft\n## "
                "Erledigt\n\nRückfrage an den Manager: Was gilt?\nAntwort des Managers: A gilt.\nStelle "
                "jetzt "
                "keine Rückfrage mehr.\n");
    }
}

TEST_F(Buch, PflegerAntwortAnwenden) {
    const auto alt1 = eintragen("a", "pfleger", "Alte Regel eins");
    const auto alt2 = eintragen("a", "pfleger", "Alte Regel zwei");
    const auto dop1 = eintragen("a", "pfleger", "Doppelt A");
    const auto dop2 = eintragen("a", "pfleger", "Doppelt B");
    const auto dop3 = eintragen("a", "pfleger", "Doppelt C");
    const auto owner = eintragen("a", "owner", "Owner-Vorgabe");
    auto gelesen = entscheidungen::pfleger_antwort_lesen(
        json({
                 {"neu",
                  {{{"status", "gilt"}, {"text", " "}},
                   {{"status", "wichtig"}, {"text", "Neue Regel"}},
                   {{"status", "ueberholt"}, {"text", "Zweite neue"}},
                   {{"text", "Dritte neue"}}}},
                 {"aendern",
                  {{{"id", alt1}, {"status", "ueberholt"}, {"grund", "neue Regel"}, {"durch", "neu:0"}},
                   {{"id", alt2}, {"status", "ueberholt"}, {"grund", "zu weit"}, {"durch", "neu:3"}},
                   {{"id", owner}, {"status", "ueberholt"}, {"grund", "ersetzt"}, {"durch", "neu:+1"}},
                   {{"id", alt2}, {"status", "erledigt"}, {"grund", "fertig"}},
                   {{"id", "fehlt"}, {"status", "erledigt"}, {"grund", "x"}}}},
                 {"doppelt", {{{"ids", {dop1, dop3, dop2}}, {"behalte", dop3}}}},
             })
            .dump());
    ASSERT_TRUE(gelesen.antwort) << gelesen.fehler;
    auto db = datenbank->sperren();
    const auto z =
        entscheidungen::pfleger_antwort_anwenden(db, "a", "Website", "p", *gelesen.antwort, jetzt());
    // Created: 3 (the blank one refused); changed: alt1, alt2 erledigt, dop1, dop2; refused: blank,
    // neu:3, the owner entry, the missing id.
    EXPECT_EQ(z.neu, 3u);
    EXPECT_EQ(z.geaendert, 4u);
    EXPECT_EQ(z.abgelehnt, 4u);
    SQLite::Statement n(db.verbindung(),
                        "SELECT id, status, von, an FROM entscheidungen WHERE text='Neue Regel'");
    ASSERT_TRUE(n.executeStep());
    const std::string neue_regel = n.getColumn(0).getString();
    EXPECT_EQ(n.getColumn(1).getString(), "wichtig");
    EXPECT_EQ(n.getColumn(2).getString() + "|" + n.getColumn(3).getString(), "pfleger|Website");
    n.reset();
    auto status = [&](const std::string& id) {
        SQLite::Statement s(db.verbindung(), "SELECT status || '|' || COALESCE(ersetzt_von, '') FROM "
                                             "entscheidungen WHERE id=?1");
        s.bind(1, id);
        return s.executeStep() ? s.getColumn(0).getString() : "";
    };
    EXPECT_EQ(status(alt1), "ueberholt|" + neue_regel);
    EXPECT_EQ(status(alt2), "erledigt|");
    EXPECT_EQ(status(owner), "gilt|");
    EXPECT_EQ(status(dop1), "ueberholt|" + dop3);
    EXPECT_EQ(status(dop2), "ueberholt|" + dop3);
    EXPECT_EQ(status(dop3), "gilt|");
    EXPECT_EQ(db->execAndGet("SELECT group_concat(status, ',') FROM (SELECT status FROM entscheidungen WHERE "
                             "von='pfleger' AND text IN ('Zweite neue', 'Dritte neue') ORDER BY rowid)")
                  .getString(),
              "gilt,gilt");
    EXPECT_EQ(
        db->execAndGet("SELECT grund FROM entscheidungen_log WHERE entscheidung_id='" + neue_regel + "'")
            .getString(),
        "vom Pfleger als wichtig gespeichert");
    // No stand in the answer: no status row.
    EXPECT_EQ(db->execAndGet("SELECT COUNT(*) FROM projekt_stand").getInt(), 0);

    entscheidungen::PflegerAntwort leerer_stand;
    leerer_stand.stand.emplace();
    entscheidungen::pfleger_antwort_anwenden(db, "a", "Website", "p", leerer_stand, jetzt());
    EXPECT_EQ(db->execAndGet("SELECT offen || laeuft || erledigt FROM projekt_stand WHERE schluessel='p'")
                  .getString(),
              "[][][]");
}

} // namespace
