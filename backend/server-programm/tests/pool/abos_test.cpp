// The subscriptions API, the choice view, the administration and the ledger through the real
// router on a real database.
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "pool/pool.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using json = nlohmann::json;

class PoolApi : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    std::optional<ereignisse::ServerZustand> zustand;
    http::Router router = pool::router();
    std::string token_a, token_b, token_haupt;
    test::UmgebungSetzen maschine{"ZELTA_MASCHINE_ANGEMELDET", "0"};

    void starten(const std::string& art) {
        ereignisse::ServerKonfig konfig;
        konfig.art = art;
        zustand.emplace(ereignisse::zustand_anlegen(ordner / "zelta.db", konfig));
    }
    void SetUp() override {
        starten("cloud");
        test::konto_anlegen(*zustand, {.id = "haupt", .anzeigename = "Chefin", .hauptnutzer = true});
        test::konto_anlegen(*zustand, {.id = "a", .anzeigename = "Anna"});
        test::konto_anlegen(*zustand, {.id = "b", .anzeigename = "Bert"});
        token_a = test::sitzung_anlegen(*zustand, {.konto = "a"});
        token_b = test::sitzung_anlegen(*zustand, {.konto = "b"});
        token_haupt = test::sitzung_anlegen(*zustand, {.konto = "haupt"});
    }
    http::Antwort rufen(const std::string& methode, const std::string& ziel, const std::string& token,
                        const std::string& koerper = "") {
        test::Aufruf aufruf{.token = token, .koerper = koerper};
        return test::aufrufen(router, *zustand, methode, ziel, aufruf);
    }
    json koerper(const http::Antwort& a) { return json::parse(a.koerper); }
    std::string wert(const std::string& abfrage) {
        auto db = zustand->db();
        SQLite::Statement s(db.verbindung(), abfrage);
        if (!s.executeStep())
            return "<keine Zeile>";
        return s.getColumn(0).isNull() ? "<NULL>" : s.getColumn(0).getString();
    }
    void sql(const std::string& text) { zustand->db()->exec(text); }
};

TEST_F(PoolApi, AboAnlegen) {
    auto empfaenger = zustand->ereignisse->abonnieren("a");
    auto a = rufen(
        "POST", "/api/v1/abos", token_a,
        R"({"anbieter":"claude","art":"abo","bezeichnung":"  Mein Max  ","plan":" x5 ","zugang":" geheim-123 "})");
    ASSERT_EQ(a.status, 201) << a.koerper;
    std::string id = koerper(a)["id"];
    EXPECT_EQ(id.size(), 20u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(wert("SELECT bezeichnung || '|' || plan || '|' || im_pool FROM abos WHERE id='" + id + "'"),
              "Mein Max|x5|0");
    std::string zugang = wert("SELECT zugang FROM abos WHERE id='" + id + "'");
    EXPECT_EQ(zugang.rfind("v1:", 0), 0u);
    EXPECT_EQ(zugang.find("geheim"), std::string::npos);
    EXPECT_EQ(geheim::oeffnen(*zustand->schluessel, zugang), std::optional<std::string>("geheim-123"));
    EXPECT_EQ(wert("SELECT aktion || '|' || ziel FROM protokoll WHERE konto_id='a'"), "abo_angelegt|" + id);
    auto ereignis = empfaenger.empfangen(std::chrono::seconds(2));
    ASSERT_TRUE(ereignis);
    EXPECT_EQ(*ereignis->inhalt, (json{{"art", "abos"}}));

    // The list shows the entry without the access itself.
    auto liste = koerper(rufen("GET", "/api/v1/abos", token_a));
    ASSERT_EQ(liste["abos"].size(), 1u);
    EXPECT_EQ(liste["pool"], true);
    EXPECT_EQ(liste["abos"][0]["zugang_gesetzt"], true);
    EXPECT_FALSE(liste["abos"][0].contains("zugang"));
    EXPECT_EQ(liste["abos"][0]["verbrauch"], (json{{"anzahl", 0}, {"tokens_ein", 0}, {"tokens_aus", 0}}));
}

TEST_F(PoolApi, AnlegenAbgelehnt) {
    sql("INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, erstellt_at, geaendert_at) VALUES "
        "('x1','a','claude','abo','Belegt','t','t')");
    std::string sechzig(60, 'a'), einundsechzig(61, 'a');
    std::string umlaute;
    for (int i = 0; i < 60; ++i)
        umlaute += "ä";
    struct Fall {
        std::string art; // deployment
        std::string koerper;
        int status;
        std::string kennung, meldung;
    };
    const Fall faelle[] = {
        {"cloud", R"({"anbieter":"claude","art":"api","bezeichnung":"Belegt"})", 409, "name_vergeben",
         "Diese Bezeichnung gibt es schon."},
        {"cloud", R"({"anbieter":"Claude","art":"abo","bezeichnung":"n"})", 400, "anbieter_unbekannt",
         "Diesen Anbieter gibt es nicht."},
        {"cloud", R"({"anbieter":" claude","art":"abo","bezeichnung":"n"})", 400, "anbieter_unbekannt",
         "Diesen Anbieter gibt es nicht."},
        {"cloud", R"({"anbieter":"lokal","art":"api","bezeichnung":"n"})", 400, "anbieter_unbekannt",
         "Diesen Anbieter gibt es nicht."},
        {"cloud", R"({"anbieter":"claude","art":"key","bezeichnung":"n"})", 400, "art_ungueltig",
         "Art: abo oder api."},
        {"cloud", R"({"anbieter":"claude","art":"api","bezeichnung":")" + einundsechzig + R"("})", 400,
         "name_ungueltig", "Bitte eine Bezeichnung (1–60 Zeichen) angeben."},
        {"cloud", R"({"anbieter":"claude","art":"api","bezeichnung":"   "})", 400, "name_ungueltig",
         "Bitte eine Bezeichnung (1–60 Zeichen) angeben."},
        {"lokal", R"({"anbieter":"xai","art":"api","bezeichnung":"Belegt","im_pool":true})", 404, "pool_aus",
         "Den Pool gibt es nur in der Zelta Cloud."},
        {"lokal", R"({"anbieter":"claude","art":"abo","bezeichnung":"Belegt"})", 409, "ein_abo_je_anbieter",
         "Hier ist je Anbieter nur ein Abo möglich."},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.koerper);
        starten(f.art);
        auto a = rufen("POST", "/api/v1/abos", token_a, f.koerper);
        EXPECT_EQ(a.status, f.status);
        EXPECT_EQ(koerper(a), (json{{"fehler", f.kennung}, {"meldung", f.meldung}}));
        EXPECT_EQ(wert("SELECT COUNT(*) FROM abos"), "1");
        EXPECT_EQ(wert("SELECT COUNT(*) FROM protokoll"), "0");
    }
    // Sixty letters of two bytes each are sixty characters; a second API key of a provider is fine
    // outside the cloud, and in the cloud a second subscription too.
    starten("lokal");
    EXPECT_EQ(rufen("POST", "/api/v1/abos", token_a,
                    R"({"anbieter":"claude","art":"api","bezeichnung":")" + umlaute + R"("})")
                  .status,
              201);
    EXPECT_EQ(rufen("POST", "/api/v1/abos", token_a,
                    R"({"anbieter":"claude","art":"api","bezeichnung":")" + sechzig + R"("})")
                  .status,
              201);
    starten("cloud");
    EXPECT_EQ(
        rufen("POST", "/api/v1/abos", token_a, R"({"anbieter":"claude","art":"abo","bezeichnung":"Zwei"})")
            .status,
        201);
    // The array form may leave out the trailing pool flag.
    EXPECT_EQ(rufen("POST", "/api/v1/abos", token_a, R"(["xai","api","Array",null,null])").status, 201);
    EXPECT_EQ(wert("SELECT im_pool FROM abos WHERE bezeichnung='Array'"), "0");
}

TEST_F(PoolApi, AendernUndLoeschenNurEigene) {
    auto id = koerper(rufen("POST", "/api/v1/abos", token_a,
                            R"({"anbieter":"claude","art":"api","bezeichnung":"K","zugang":"k1"})"))["id"]
                  .get<std::string>();
    sql("UPDATE abos SET zugang_abgelehnt_at='t' WHERE id='" + id + "'");
    // The same clear text is sealed anew, so the refusal mark goes.
    EXPECT_EQ(rufen("PATCH", "/api/v1/abos/" + id, token_a, R"({"zugang":"k1","plan":"  "})").status, 200);
    EXPECT_EQ(wert("SELECT zugang_abgelehnt_at IS NULL AND plan IS NULL FROM abos WHERE id='" + id + "'"),
              "1");
    auto fremd = rufen("PATCH", "/api/v1/abos/" + id, token_b, R"({"aktiv":false})");
    EXPECT_EQ(fremd.status, 404);
    EXPECT_EQ(rufen("DELETE", "/api/v1/abos/" + id, token_b).status, 404);
    EXPECT_EQ(wert("SELECT aktiv FROM abos WHERE id='" + id + "'"), "1");
    EXPECT_EQ(rufen("DELETE", "/api/v1/abos/" + id, token_a).status, 200);
    EXPECT_EQ(rufen("DELETE", "/api/v1/abos/" + id, token_a).status, 404);
    EXPECT_EQ(wert("SELECT COUNT(*) FROM protokoll WHERE aktion='abo_geloescht'"), "1");

    starten("lokal");
    id = koerper(rufen("POST", "/api/v1/abos", token_a,
                       R"({"anbieter":"xai","art":"api","bezeichnung":"L"})"))["id"]
             .get<std::string>();
    auto aus = rufen("PATCH", "/api/v1/abos/" + id, token_a, R"({"im_pool":true,"aktiv":false})");
    EXPECT_EQ(aus.status, 404);
    EXPECT_EQ(wert("SELECT aktiv FROM abos WHERE id='" + id + "'"), "1");
}

TEST_F(PoolApi, WahlVorschau) {
    EXPECT_EQ(rufen("GET", "/api/v1/pool/wahl", token_a).status, 400);
    EXPECT_EQ(rufen("GET", "/api/v1/pool/wahl?anbieter=claude&anbieter=xai", token_a).status, 400);
    sql("INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, zugang, im_pool, erstellt_at, "
        "geaendert_at) VALUES "
        "('p1','b','claude','abo','Berts Max','v1:x',1,'t','t')");
    sql("UPDATE konten SET pool_ohne_einbringen=1 WHERE id='a'");
    auto pool = rufen("GET", "/api/v1/pool/wahl?anbieter=claude&x=1", token_a);
    EXPECT_EQ(koerper(pool), (json{{"abo_id", nullptr}, {"eigen", false}, {"bezeichnung", "Pool"}}));
    auto eigen = rufen("GET", "/api/v1/pool/wahl?anbieter=claude", token_b);
    EXPECT_EQ(koerper(eigen), (json{{"abo_id", "p1"}, {"eigen", true}, {"bezeichnung", "Berts Max"}}));
    auto keins = rufen("GET", "/api/v1/pool/wahl?anbieter=xai", token_a);
    EXPECT_EQ(keins.status, 409);
    EXPECT_EQ(koerper(keins)["fehler"], "kein_abo");
}

TEST_F(PoolApi, VerwaltungSchreibtAllesOderNichts) {
    EXPECT_EQ(koerper(rufen("GET", "/api/v1/pool/verwaltung", token_a))["fehler"], "nur_hauptnutzer");
    const std::string regeln =
        "SELECT group_concat(schluessel || '=' || wert) FROM einstellungen WHERE schluessel "
        "LIKE 'pool.%'";
    std::string vorher = wert(regeln);
    auto abgelehnt = rufen("PUT", "/api/v1/pool/verwaltung", token_haupt,
                           R"({"nachrichtenwert_mikro":50000,"shared_deckel_mikro_woche":-5})");
    EXPECT_EQ(abgelehnt.status, 400);
    EXPECT_EQ(koerper(abgelehnt)["meldung"], "Der Deckel darf nicht negativ sein.");
    EXPECT_EQ(wert(regeln), vorher);
    EXPECT_EQ(wert("SELECT COUNT(*) FROM protokoll"), "0");
    EXPECT_EQ(rufen("PUT", "/api/v1/pool/verwaltung", token_haupt, R"({"denk_schwelle_hoch":60})").status,
              400);
    EXPECT_EQ(wert(regeln), vorher);

    EXPECT_EQ(rufen("PUT", "/api/v1/pool/verwaltung", token_haupt,
                    R"({"reihenfolge":" A , ,B ","denk_schwelle_hoch":60,"denk_schwelle_low":60})")
                  .status,
              200);
    EXPECT_EQ(wert("SELECT wert FROM einstellungen WHERE schluessel='pool.reihenfolge'"), "A,B");
    EXPECT_EQ(wert("SELECT wert FROM einstellungen WHERE schluessel='pool.denk_schwelle_low'"), "60");
    EXPECT_EQ(wert("SELECT wer || '|' || aktion FROM protokoll"), "haupt|pool_regeln");

    sql("INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, zugang, im_pool, plan, erstellt_at, "
        "geaendert_at) "
        "VALUES ('p1','b','claude','abo','b','v1:x',1,'x5','t','t'), "
        "('p2','a','xai','abo','B','v1:x',1,NULL,'t','t')");
    auto v = koerper(rufen("GET", "/api/v1/pool/verwaltung", token_haupt));
    ASSERT_EQ(v["abos"].size(), 2u);
    EXPECT_EQ(v["abos"][0]["id"], "p1");
    EXPECT_EQ(v["abos"][0]["rang"], 2);
    EXPECT_EQ(v["abos"][0]["besitzer"], "Bert");
    EXPECT_EQ(v["abos"][0]["zahlt"], true);
    EXPECT_TRUE(v["abos"][1]["rang"].is_null());
    EXPECT_EQ(v["regeln"]["reihenfolge"], "A, B");
    EXPECT_EQ(v["zahlt"],
              (json{{"id", "p1"}, {"bezeichnung", "b"}, {"denk", "low"}, {"hinweis", "Backup-Abo b: low"}}));
    ASSERT_EQ(v["mitglieder"].size(), 2u);
    EXPECT_EQ(v["mitglieder"][0]["anzeigename"], "Anna");
    EXPECT_EQ(v["mitglieder"][0]["art"], "owner");

    auto k = rufen("POST", "/api/v1/pool/korrektur", token_haupt,
                   R"({"konto_id":"a","betrag_mikro":-2500000,"text":" Fehlbuchung "})");
    EXPECT_EQ(k.status, 200);
    EXPECT_EQ(
        wert("SELECT betrag_mikro || '|' || wert_mikro || '|' || nutzer_id || '|' || text FROM buchungen"),
        "-2500000|-2500000|haupt|Fehlbuchung");
    EXPECT_EQ(koerper(rufen("POST", "/api/v1/pool/korrektur", token_haupt,
                            R"({"konto_id":"a","betrag_mikro":1,"text":"  "})"))["fehler"],
              "grund_fehlt");
    EXPECT_EQ(rufen("POST", "/api/v1/pool/korrektur", token_haupt,
                    R"({"konto_id":"nie","betrag_mikro":1,"text":"x"})")
                  .status,
              404);
}

TEST_F(PoolApi, BuchungenSeitenweise) {
    {
        auto db = zustand->db();
        db::Transaktion t(db.verbindung());
        for (int i = 0; i < 250; ++i)
            db->exec(fmt::format(
                "INSERT INTO buchungen(ts, konto_id, art, betrag_mikro, wert_mikro, nutzer_id, "
                "anbieter, modell) VALUES ('2026-03-01T00:00:{:02}.000Z','a','pool',-1,1,'a','claude',"
                "'m')",
                i % 60));
        db->exec("INSERT INTO buchungen(ts, konto_id, art, betrag_mikro, wert_mikro, anbieter) VALUES "
                 "('2026-03-02T00:00:00.000Z','a','fremd',5,5,'duvavazudi'), "
                 "('2026-03-02T00:00:00.000Z','a','bonus',5,5,'claude')");
        t.commit();
    }
    std::vector<size_t> seiten;
    std::string ziel = "/api/v1/pool/buchungen";
    for (int i = 0; i < 4; ++i) {
        auto seite = koerper(rufen("GET", ziel, token_a))["buchungen"];
        seiten.push_back(seite.size());
        if (seite.empty())
            break;
        ziel = "/api/v1/pool/buchungen?vor=" + std::to_string(seite.back()["id"].get<int64_t>());
    }
    EXPECT_EQ(seiten, (std::vector<size_t>{100, 100, 50, 0}));
    EXPECT_EQ(rufen("GET", "/api/v1/pool/buchungen?konto=a", token_b).status, 403);
    EXPECT_EQ(koerper(rufen("GET", "/api/v1/pool/buchungen?konto=a", token_haupt))["buchungen"].size(), 100u);
    EXPECT_EQ(koerper(rufen("GET", "/api/v1/pool/buchungen?von=2026-13-01", token_a))["fehler"],
              "datum_ungueltig");
    EXPECT_EQ(rufen("GET", "/api/v1/pool/buchungen?vor=", token_a).status, 400);
    EXPECT_EQ(
        koerper(rufen("GET", "/api/v1/pool/buchungen?von=%202026-03-02%20", token_a))["buchungen"].size(),
        0u);
    auto filter = koerper(rufen("GET", "/api/v1/pool/buchungen/filter", token_a));
    EXPECT_EQ(filter["modelle"], json::array({"m"}));
    auto db = zustand->db();
    EXPECT_EQ(pool::summen_je_art(db, "a")["pool"], (json{{"betrag_mikro", -250}, {"anzahl", 250}}));
    EXPECT_EQ(pool::summen_je_art(db, "a")["fremd"], (json{{"betrag_mikro", 0}, {"anzahl", 0}}));
}

} // namespace
