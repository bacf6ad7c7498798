// Who may use and manage an artefact, the name rule and the version labels, in process on a real
// migrated database.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "artefakte/artefakte.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"
#include "zugang/zugang.hpp"

namespace {

using json = nlohmann::json;

artefakte::Artefakt artefakt() {
    artefakte::Artefakt a;
    a.id = "a1";
    a.name = "bericht";
    a.konto_id = "anna";
    return a;
}

class ArtefaktZugriff : public test::DatenbankTest {
  protected:
    void SetUp() override {
        auto db = datenbank->sperren();
        test::konto_anlegen(db, {.id = "anna"});
        test::konto_anlegen(db, {.id = "bert"});
        test::konto_anlegen(db, {.id = "chefin", .rolle = "staff", .hauptnutzer = true});
        test::konto_anlegen(db, {.id = "stab", .rolle = "staff"});
        db->exec("INSERT INTO artefakte(id, name, titel, konto_id, fassung, erstellt_at, geaendert_at) "
                 "VALUES ('a1', 'bericht', 'Bericht', 'anna', 2, 't', 't')");
    }

    sitzung::Angemeldet wer(const std::string& id) {
        auto db = datenbank->sperren();
        sitzung::Angemeldet a;
        if (id == "haupt") {
            // Only one account can carry the flag; the main user without the staff role.
            a.konto.id = id;
            a.konto.rolle = "mitglied";
            a.konto.hauptnutzer = true;
        } else {
            a.konto = *sitzung::konto_laden(db, id);
        }
        return a;
    }

    // The status of the refusal, 200 when the artefact loads.
    int laden(const std::string& name, const std::string& konto) {
        const auto w = wer(konto);
        auto db = datenbank->sperren();
        try {
            const auto a = artefakte::artefakt_laden(db, name, w);
            EXPECT_EQ(a.name, name);
            return 200;
        } catch (const lib::Fehler& f) {
            EXPECT_STREQ(f.kennung, "nicht_gefunden");
            EXPECT_EQ(f.meldung, "Nicht gefunden.");
            return f.status;
        }
    }
};

TEST_F(ArtefaktZugriff, NutzenUndVerwalten) {
    struct Fall {
        std::string konto;
        int laden;
        bool verwalten;
    };
    for (const auto& f : {Fall{"anna", 200, true}, Fall{"chefin", 200, true}, Fall{"bert", 404, false},
                          Fall{"stab", 404, false}, Fall{"haupt", 404, false}}) {
        EXPECT_EQ(laden("bericht", f.konto), f.laden) << f.konto;
        const auto a = artefakt();
        EXPECT_EQ(artefakte::darf_verwalten(a, wer(f.konto).konto), f.verwalten) << f.konto;
    }
    EXPECT_EQ(laden("Bericht", "anna"), 404);
    EXPECT_EQ(laden("fehlt", "chefin"), 404);
}

TEST_F(ArtefaktZugriff, FreigabeGibtZugangUndNimmtIhnWieder) {
    exec("INSERT INTO artefakt_freigaben(artefakt_id, konto_id) VALUES ('a1', 'bert')");
    EXPECT_EQ(laden("bericht", "bert"), 200);
    {
        const auto a = artefakt();
        EXPECT_FALSE(artefakte::darf_verwalten(a, wer("bert").konto));
    }
    exec("DELETE FROM artefakt_freigaben");
    EXPECT_EQ(laden("bericht", "bert"), 404);
}

TEST_F(ArtefaktZugriff, DatensatzOhneProjektUndLoeschenKaskadiert) {
    const auto w = wer("anna");
    {
        auto db = datenbank->sperren();
        const auto a = artefakte::artefakt_laden(db, "bericht", w);
        EXPECT_FALSE(a.projekt_id);
        EXPECT_EQ(a.beschreibung, "");
        EXPECT_EQ(a.gruppe, "");
        EXPECT_EQ(a.art, "seite");
        EXPECT_EQ(a.fassung, 2);
    }
    exec("INSERT INTO artefakt_fassungen(artefakt_id, nr, erstellt_at) VALUES ('a1', 1, 't');"
         "INSERT INTO artefakt_freigaben(artefakt_id, konto_id) VALUES ('a1', 'bert');"
         "INSERT INTO artefakt_daten(artefakt_id, sammlung, doc_id, wert, konto_id, geaendert_at) "
         "VALUES ('a1', 's', 'd', '{}', 'anna', 't');"
         "DELETE FROM artefakte WHERE id='a1'");
    auto db = datenbank->sperren();
    for (const char* t : {"artefakt_fassungen", "artefakt_freigaben", "artefakt_daten"})
        EXPECT_EQ(db->execAndGet(std::string("SELECT COUNT(*) FROM ") + t).getInt(), 0) << t;
}

TEST(ArtefaktName, Regel) {
    for (const std::string& n : std::vector<std::string>{"a", "0-1-", "plan-a", std::string(64, 'x')})
        EXPECT_TRUE(artefakte::name_gueltig(n)) << n;
    for (const std::string& n :
         std::vector<std::string>{"", "-a", "Abc", "a_b", "a.b", "\xc3\xa4", std::string(65, 'x')})
        EXPECT_FALSE(artefakte::name_gueltig(n)) << n;
}

TEST(ArtefaktHerkunft, Beschriftung) {
    const std::optional<std::string> chat = "Mein Chat", lauf = "Der Lauf", nichts, leer = "   ";
    struct Fall {
        const char* sprache;
        const char* code;
        std::optional<std::string> chat, lauf;
        bool quelle;
        std::string soll;
    };
    for (const auto& f : {
             Fall{"de", "befehl", nichts, nichts, true, "veröffentlicht"},
             Fall{"en", "buero", chat, nichts, true, "office file · from chat “Mein Chat”"},
             Fall{"en", "buero", chat, nichts, false, "office file"},
             Fall{"de", "werkzeug", chat, lauf, true, "aus einem Lauf · aus Lauf „Der Lauf“"},
             Fall{"de", "bild", chat, leer, true, "Bild · aus Chat „Mein Chat“"},
             Fall{"de", " ", chat, nichts, true, "aus Chat „Mein Chat“"},
             Fall{"de", "neu", nichts, nichts, true, "meinplan.herkunft_neu"},
             Fall{"de", "", nichts, nichts, true, ""},
         })
        EXPECT_EQ(artefakte::herkunft_text(f.sprache, f.code, f.chat, f.lauf, f.quelle), f.soll) << f.code;
}

TEST(ArtefaktHerkunft, TitelKuerzenZaehltZeichen) {
    EXPECT_EQ(artefakte::titel_kuerzen(std::string(80, 'x')), std::string(80, 'x'));
    std::string umlaute;
    for (int i = 0; i < 80; ++i)
        umlaute += "ä";
    EXPECT_EQ(artefakte::titel_kuerzen(umlaute), umlaute);
    const std::string lang = std::string(78, 'x') + " " + "yy";
    EXPECT_EQ(artefakte::titel_kuerzen(lang), std::string(78, 'x') + "…");
    const auto k = artefakte::titel_kuerzen(umlaute + "ö");
    EXPECT_EQ(lib::zeichen_zaehlen(k), 80u);
    EXPECT_TRUE(k.ends_with("ää…"));
}

TEST_F(ArtefaktZugriff, ZeilenUndListenpunkt) {
    exec("INSERT INTO artefakt_fassungen(artefakt_id, nr, notiz, dateien, groesse, erstellt_at, herkunft, "
         "datei, typ) "
         "VALUES ('a1', 1, 'n', 2, 30, '2026-01-01T00:00:00Z', 'buero', 'a\"b.docx', NULL), "
         "('a1', 2, '', 1, 5, 'x<y', NULL, NULL, NULL)");
    auto db = datenbank->sperren();
    SQLite::Statement s(
        *db, "SELECT f.nr, f.notiz, f.dateien, f.groesse, f.erstellt_at, COALESCE(f.herkunft, ''), "
             "'Chat', NULL FROM artefakt_fassungen f ORDER BY nr");
    ASSERT_TRUE(s.executeStep());
    EXPECT_EQ(
        artefakte::fassung_eintrag(s, "de", true).dump(),
        R"({"at":"2026-01-01T00:00:00Z","dateien":2,"groesse":30,"herkunft":"Büro-Datei · aus Chat „Chat“","notiz":"n","nr":1})");
    SQLite::Statement d(*db,
                        "SELECT f.nr, COALESCE(f.datei, ''), COALESCE(f.typ, ''), f.groesse, f.erstellt_at, "
                        "COALESCE(f.herkunft, ''), NULL, NULL FROM artefakt_fassungen f ORDER BY nr");
    const auto a = artefakt();
    ASSERT_TRUE(d.executeStep());
    const auto eins = artefakte::datei_fassung_lesen(d, "de", true);
    EXPECT_EQ(eins.datei, "a\"b.docx");
    EXPECT_EQ(artefakte::fassung_listenpunkt(1, a, "de", eins),
              "<li class=\"jetzt\" aria-current=\"page\"><a href=\"/bericht/@1/\">Fassung 1</a><span "
              "class=\"leise\" "
              "data-at=\"2026-01-01T00:00:00Z\"></span><span class=\"leise\" data-bytes=\"30\"></span>"
              "<span class=\"leise\" data-herkunft>Büro-Datei</span></li>");
    ASSERT_TRUE(d.executeStep());
    EXPECT_EQ(artefakte::fassung_listenpunkt(1, a, "en", artefakte::datei_fassung_lesen(d, "en", true)),
              "<li><a href=\"/bericht/@2/\">Version 2</a><span class=\"leise\" data-at=\"x&lt;y\"></span>"
              "<span class=\"leise\" data-bytes=\"5\"></span></li>");
}

TEST(ArtefaktMime, Tabelle) {
    for (const auto& [datei, typ] : std::initializer_list<std::pair<const char*, const char*>>{
             {"Index.HTML", "text/html; charset=utf-8"},
             {"a.mjs", "text/javascript; charset=utf-8"},
             {"liesmich.md", "text/plain; charset=utf-8"},
             {"f.woff2", "font/woff2"},
             {"alt.doc", "application/octet-stream"},
             {"ohne", "application/octet-stream"},
             {"punkt.", "application/octet-stream"}})
        EXPECT_EQ(artefakte::mime_typ(datei), typ) << datei;
}

} // namespace
