// The memory routes on the real server: adding with every refusal of the store, the overview with
// its estimate and links, changing, hiding, deleting, the download, the pause switch and the staff's
// secret patterns, each bound to the signed-in account.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using json = nlohmann::json;

class GedaechtnisRouten : public test::ServerTest {
  protected:
    std::string token, token_b, token_staff;
    void SetUp() override {
        {
            SQLite::Database db = db::oeffnen(db_pfad);
            test::konto_anlegen(db, {.id = "a"});
            test::konto_anlegen(db, {.id = "b"});
            test::konto_anlegen(db, {.id = "s", .rolle = "staff"});
            token = test::sitzung_anlegen(db, {.konto = "a"});
            token_b = test::sitzung_anlegen(db, {.konto = "b"});
            token_staff = test::sitzung_anlegen(db, {.konto = "s"});
            db.exec(
                "INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('pa', 'a', 'A', 'a', "
                "'t'), ('pb', 'b', 'B', 'b', 't')");
        }
        starten();
    }
    test::HttpAntwort los(const std::string& methode, const std::string& ziel, const json& koerper = nullptr,
                          const std::string& mit = "") {
        return test::anfrage(
            port, methode, ziel,
            {.token = mit.empty() ? token : mit, .koerper = koerper.is_null() ? "" : koerper.dump()});
    }
    static json j(const test::HttpAntwort& a) { return json::parse(a.koerper, nullptr, false); }
};

TEST_F(GedaechtnisRouten, NeuMitAllenAblehnungen) {
    // An empty account: the block is the German heading and " (leer)".
    auto leer = los("GET", "/api/v1/gedaechtnis");
    ASSERT_EQ(leer.status, 200) << leer.koerper;
    EXPECT_EQ(
        j(leer)["geladen"],
        (json{{"art", "schaetzung_bytes_durch_4"}, {"tokens", 42}, {"weggelassen", 0}, {"zeichen", 171}}));
    EXPECT_EQ(j(leer)["max"], 200);
    EXPECT_EQ(j(leer)["grenze_tokens"], 800);
    EXPECT_EQ(j(leer)["geheim_muster"].size(), 23u);
    EXPECT_EQ(j(leer)["geheim_muster"][17], "-----begin");

    auto neu = los("POST", "/api/v1/gedaechtnis", {{"text", " Anna trinkt Tee "}, {"thema", " Essen "}});
    ASSERT_EQ(neu.status, 201) << neu.koerper;
    const std::string meldung = j(neu)["meldung"];
    ASSERT_TRUE(meldung.starts_with("Gemerkt (id ")) << meldung;
    const std::string id = meldung.substr(12, 12);
    EXPECT_EQ(meldung, "Gemerkt (id " + id + ").");
    EXPECT_EQ(
        wert("SELECT text || '|' || quelle || '|' || thema || '|' || (chat_id IS NULL) FROM gedaechtnis"),
        "Anna trinkt Tee|nutzer|Essen|1");

    struct Fall {
        json koerper;
        int status;
        json antwort;
    };
    const auto ablehnung = [](const std::string& text) {
        return json{{"fehler", "gedaechtnis"}, {"meldung", text}};
    };
    const std::vector<Fall> faelle{
        {{{"text", "Anna trinkt Tee"}}, 201, {{"ok", true}, {"meldung", "Schon gemerkt."}}},
        {{{"text", "Mein Passwort: hallo123"}},
         400,
         ablehnung(
             "Nicht gemerkt: der Text enthält ein Geheimnis (Passwort, Schlüssel, Token). Geheimnisse werden "
             "nie gespeichert.")},
        {{{"text", std::string(501, 'x')}},
         400,
         ablehnung("Zu lang (höchstens 500 Zeichen). Bitte kurz als einen Fakt.")},
        {{{"text", "  "}}, 400, ablehnung("Feld „text“ fehlt.")},
        {{{"text", "Neu"}, {"thema", std::string(61, 't')}},
         400,
         ablehnung("Thema zu lang (höchstens 60 Zeichen).")},
        {{{"text", "Fremd"}, {"projekt_id", "pb"}},
         404,
         {{"fehler", "nicht_gefunden"}, {"meldung", "Nicht gefunden."}}},
        {{{"text", "Im Projekt"}, {"projekt_id", "pa"}}, 201, nullptr},
    };
    for (const auto& f : faelle) {
        auto a = los("POST", "/api/v1/gedaechtnis", f.koerper);
        EXPECT_EQ(a.status, f.status) << f.koerper.dump() << a.koerper;
        if (!f.antwort.is_null()) {
            EXPECT_EQ(j(a), f.antwort) << f.koerper.dump();
        }
    }
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM gedaechtnis WHERE projekt_id='pa'"), 1);
    EXPECT_EQ(los("POST", "/api/v1/gedaechtnis", {{"text", 5}}).status, 422);

    // Full at 200 entries; paused before everything else.
    for (int i = 0; i < 198; ++i)
        sql("INSERT INTO gedaechtnis(id, konto_id, text, erstellt_at) VALUES ('f" + std::to_string(i) +
            "', 'a', 'Fakt " + std::to_string(i) + "', '0')");
    EXPECT_EQ(j(los("POST", "/api/v1/gedaechtnis", {{"text", "Noch einer"}}))["meldung"],
              "Gedächtnis voll (200 Einträge). Erst etwas vergessen.");
    ASSERT_EQ(los("PUT", "/api/v1/gedaechtnis/steuerung", {{"pausiert", true}}).status, 200);
    EXPECT_EQ(j(los("POST", "/api/v1/gedaechtnis", {{"text", "Noch einer"}}))["meldung"],
              "Nicht gemerkt: das Gedächtnis ist pausiert oder für diesen Chat aus.");
    auto pausiert = j(los("GET", "/api/v1/gedaechtnis"));
    EXPECT_EQ(pausiert["pausiert"], true);
    EXPECT_EQ(pausiert["geladen"]["zeichen"], 0);
    EXPECT_EQ(pausiert["eintraege"].size(), 200u);
}

TEST_F(GedaechtnisRouten, UebersichtAendernVerbergenLoeschen) {
    sql("INSERT INTO gedaechtnis(id, konto_id, projekt_id, text, erstellt_at) VALUES "
        "('e1', 'a', NULL, 'Anna mag Katzen, siehe [[e2]] und [[e3]]', '3'), "
        "('e2', 'a', NULL, 'Katze heißt Mia', '2'), ('e3', 'a', 'pa', 'Projekt A ist rot', '1'), "
        "('x1', 'b', NULL, 'fremd', '4')");
    auto alle = j(los("GET", "/api/v1/gedaechtnis"));
    ASSERT_EQ(alle["eintraege"].size(), 3u);
    EXPECT_EQ(alle["eintraege"][0]["verweise"], (json{{{"id", "e2"}, {"text", "Katze heißt Mia"}},
                                                      {{"id", "e3"}, {"text", "Projekt A ist rot"}}}));
    EXPECT_EQ(alle["eintraege"][2]["projekt"], "A");
    EXPECT_EQ(alle["projekte"], (json{{{"id", "pa"}, {"name", "A"}}}));
    EXPECT_EQ(j(los("GET", "/api/v1/gedaechtnis?projekt=")), alle);

    EXPECT_EQ(los("PUT", "/api/v1/gedaechtnis/e2/nicht-erwaehnen", {{"nicht_erwaehnen", true}}).status, 200);
    EXPECT_EQ(
        los("PATCH", "/api/v1/gedaechtnis/e1", {{"thema", " Tiere "}, {"text", "Anna mag Katzen"}}).status,
        200);
    EXPECT_EQ(wert("SELECT text || '|' || thema FROM gedaechtnis WHERE id='e1'"), "Anna mag Katzen|Tiere");
    const std::vector<std::tuple<std::string, std::string, json>> fremd{
        {"PATCH", "/api/v1/gedaechtnis/x1", {{"text", "meins"}}},
        {"DELETE", "/api/v1/gedaechtnis/x1", nullptr},
        {"PUT", "/api/v1/gedaechtnis/x1/nicht-erwaehnen", {{"nicht_erwaehnen", true}}},
        {"DELETE", "/api/v1/gedaechtnis/gibtsnicht", nullptr},
    };
    for (const auto& [methode, ziel, koerper] : fremd)
        EXPECT_EQ(los(methode, ziel, koerper).status, 404) << methode << ziel;
    EXPECT_EQ(wert("SELECT text || nicht_erwaehnen FROM gedaechtnis WHERE id='x1'"), "fremd0");

    // The download keeps the hidden entry and has no links; the block of chats leaves it out.
    auto download = j(los("GET", "/api/v1/gedaechtnis/download"));
    ASSERT_EQ(download["eintraege"].size(), 3u);
    EXPECT_EQ(download["eintraege"][1]["nicht_erwaehnen"], true);
    EXPECT_FALSE(download["eintraege"][0].contains("verweise"));

    EXPECT_EQ(j(los("DELETE", "/api/v1/gedaechtnis/e3")), (json{{"ok", true}}));
    EXPECT_EQ(j(los("DELETE", "/api/v1/gedaechtnis")), (json{{"ok", true}, {"geloescht", 2}}));
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM gedaechtnis"), 1);
}

TEST_F(GedaechtnisRouten, GeheimMusterNurFuerStaff) {
    const json koerper = {{"muster", {"  Projekt ZEBRA ", "ab", "zwei\nzeilen"}}};
    auto verboten = los("PUT", "/api/v1/gedaechtnis/geheim-muster", koerper);
    EXPECT_EQ(verboten.status, 403);
    EXPECT_EQ(j(verboten), (json{{"fehler", "verboten"}, {"meldung", "Dafür fehlt dir das Recht."}}));
    auto gesetzt = los("PUT", "/api/v1/gedaechtnis/geheim-muster", koerper, token_staff);
    ASSERT_EQ(gesetzt.status, 200) << gesetzt.koerper;
    EXPECT_EQ(j(gesetzt), (json{{"ok", true}, {"zusatz", {"projekt zebra"}}}));
    EXPECT_EQ(j(los("GET", "/api/v1/gedaechtnis"))["geheim_muster"].back(), "projekt zebra");
    EXPECT_EQ(los("POST", "/api/v1/gedaechtnis", {{"text", "Das Projekt Zebra startet"}}).status, 400);
    EXPECT_EQ(los("PUT", "/api/v1/gedaechtnis/geheim-muster", {{"muster", "x"}}, token_staff).status, 422);
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/gedaechtnis").status, 401);
}

} // namespace
