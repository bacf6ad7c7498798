// The artefact API against the real server: who lists, sees, deletes and shares what.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "db/db.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

class ArtefaktRouten : public test::ServerTest {
  protected:
    std::string anna, bert, chefin, stab;
    fs::path af = ordner.pfad() / "af";

    void SetUp() override {
        SQLite::Database db = db::oeffnen(db_pfad);
        test::konto_anlegen(db, {.id = "anna", .email = "Anna@X.de"});
        test::konto_anlegen(db, {.id = "bert", .email = "b@x.de", .sprache = "en"});
        test::konto_anlegen(db, {.id = "chefin", .rolle = "staff", .hauptnutzer = true});
        test::konto_anlegen(db, {.id = "stab", .rolle = "staff"});
        anna = test::sitzung_anlegen(db, {.konto = "anna"});
        bert = test::sitzung_anlegen(db, {.konto = "bert"});
        chefin = test::sitzung_anlegen(db, {.konto = "chefin"});
        stab = test::sitzung_anlegen(db, {.konto = "stab"});
        test::chat_anlegen(db, {.id = "c1", .konto = "anna", .titel = "Annas Chat"});
        db.exec(
            "INSERT INTO artefakte(id, name, titel, konto_id, fassung, erstellt_at, geaendert_at) VALUES "
            "('a1', 'bericht', 'Bericht', 'anna', 2, 't', '2026-02-01'), "
            "('a2', 'plan-a', 'Plan A', 'anna', 0, 't', '2026-03-01'), "
            "('a3', 'berta', 'Bertas', 'bert', 0, 't', '2026-01-01');"
            "INSERT INTO artefakt_fassungen(artefakt_id, nr, notiz, dateien, groesse, erstellt_at, herkunft, "
            "chat_id) VALUES ('a1', 1, 'eins', 1, 10, 't1', 'befehl', NULL), "
            "('a1', 2, '', 2, 20, 't2', 'buero', 'c1');"
            "INSERT INTO artefakt_daten(artefakt_id, sammlung, doc_id, wert, konto_id, geaendert_at) VALUES "
            "('a2', 'plan', 'kopf', '{}', 'anna', 't'), ('a2', 'schritte', '1', '{\"status\":\"fertig\"}', "
            "'anna', 't'), ('a2', 'schritte', '2', '{}', 'anna', 't'), "
            "('a1', 'schritte', '1', '{\"status\":\"fertig\"}', 'anna', 't')");
        fs::create_directories(af / "bericht" / "1");
        test::datei_schreiben(af / "bericht" / "1" / "index.html", "<p>x</p>");
        starten({{"ZELTA_ARTEFAKTE", af.string()}});
    }

    test::HttpAntwort rufen(const std::string& token, const std::string& methode, const std::string& ziel,
                            const std::string& koerper = "") {
        test::Aufruf a{.token = token, .koerper = koerper};
        if (koerper.empty())
            a.typ = "";
        return test::anfrage(port, methode, ziel, a);
    }
    json ok(const test::HttpAntwort& a) {
        EXPECT_EQ(a.status, 200) << a.koerper;
        return json::parse(a.koerper);
    }
    std::vector<std::string> namen(const std::string& token, const std::string& abfrage = "") {
        std::vector<std::string> aus;
        const json liste = ok(rufen(token, "GET", "/api/v1/artefakte" + abfrage));
        for (const auto& e : liste["artefakte"])
            aus.push_back(e["name"].get<std::string>() + (e["eigen"].get<bool>() ? "*" : ""));
        return aus;
    }
    void fehler(const test::HttpAntwort& a, int status, const std::string& code, const std::string& text) {
        EXPECT_EQ(a.status, status) << a.koerper;
        const auto j = json::parse(a.koerper);
        EXPECT_EQ(j["fehler"], code);
        EXPECT_EQ(j["meldung"], text);
    }
};

TEST_F(ArtefaktRouten, ListeNachZugriffUndPraefix) {
    using V = std::vector<std::string>;
    EXPECT_EQ(namen(anna), (V{"plan-a*", "bericht*"}));
    EXPECT_EQ(namen(bert), (V{"berta*"}));
    EXPECT_EQ(namen(chefin), (V{"plan-a", "bericht", "berta"}));
    EXPECT_EQ(namen(stab), V{});
    EXPECT_EQ(namen(chefin, "?praefix=ber"), (V{"bericht", "berta"}));
    EXPECT_EQ(namen(chefin, "?praefix=bericht"), (V{"bericht"}));
    EXPECT_EQ(namen(chefin, "?praefix=icht"), V{});
    EXPECT_EQ(namen(chefin, "?praefix="), (V{"plan-a", "bericht", "berta"}));

    const auto liste = ok(rufen(anna, "GET", "/api/v1/artefakte"))["artefakte"];
    EXPECT_EQ(liste[0].dump(), R"({"at":"2026-03-01","beschreibung":"","eigen":true,"fassung":0,)"
                               R"("geaendert_at":"2026-03-01","gruppe":"","name":"plan-a",)"
                               R"("plan":{"fertig":1,"gesamt":2},"titel":"Plan A"})");
    EXPECT_TRUE(liste[1]["plan"].is_null());
    EXPECT_EQ(rufen("", "GET", "/api/v1/artefakte").status, 401);
}

TEST_F(ArtefaktRouten, DetailMitHerkunftNurFuerVerwalter) {
    const auto eigen = ok(rufen(anna, "GET", "/api/v1/artefakte/bericht"));
    EXPECT_EQ(eigen.dump(),
              R"({"darf_teilen":true,"fassung":2,"fassungen":[)"
              R"({"at":"t2","dateien":2,"groesse":20,"herkunft":"Büro-Datei · aus Chat „Annas Chat“",)"
              R"("notiz":"","nr":2},{"at":"t1","dateien":1,"groesse":10,"herkunft":"veröffentlicht",)"
              R"("notiz":"eins","nr":1}],"name":"bericht","titel":"Bericht"})");
    fehler(rufen(bert, "GET", "/api/v1/artefakte/bericht"), 404, "nicht_gefunden", "Nicht gefunden.");
    sql("INSERT INTO artefakt_freigaben VALUES ('a1', 'bert')");
    const auto geteilt = ok(rufen(bert, "GET", "/api/v1/artefakte/bericht"));
    EXPECT_FALSE(geteilt["darf_teilen"].get<bool>());
    // The shared page is in the grantee's list, as not its own.
    EXPECT_EQ(namen(bert), (std::vector<std::string>{"bericht", "berta*"}));
    EXPECT_EQ(geteilt["fassungen"][0]["herkunft"], "office file");
    EXPECT_EQ(ok(rufen(anna, "GET", "/api/v1/artefakte/plan-a"))["fassungen"], json::array());
}

TEST_F(ArtefaktRouten, LoeschenNurDurchVerwalter) {
    sql("INSERT INTO demo_seiten(id, artefakt_id, name, nr, konto_id, wer, von, erstellt_at, bis_at, "
        "bis_unix) "
        "VALUES ('abc123', 'a1', 'bericht', 1, 'anna', 'anna', 'nutzer', 't', 't', 4102444800)");
    fs::create_directories(af / "_demo" / "abc123");
    fehler(rufen(bert, "DELETE", "/api/v1/artefakte/bericht"), 404, "nicht_gefunden", "Nicht gefunden.");
    sql("INSERT INTO artefakt_freigaben VALUES ('a1', 'bert')");
    fehler(rufen(bert, "DELETE", "/api/v1/artefakte/bericht"), 403, "verboten",
           "Löschen darf nur der Eigentümer oder Staff.");
    EXPECT_TRUE(fs::exists(af / "bericht"));
    EXPECT_EQ(ok(rufen(anna, "DELETE", "/api/v1/artefakte/bericht")).dump(), R"({"ok":true})");
    EXPECT_FALSE(fs::exists(af / "bericht"));
    EXPECT_FALSE(fs::exists(af / "_demo" / "abc123"));
    EXPECT_EQ(wert("SELECT ende_grund || (ende_at IS NOT NULL) FROM demo_seiten"), "geloescht1");
    EXPECT_EQ(
        wert("SELECT group_concat(aktion || ':' || COALESCE(wer, '') || ':' || COALESCE(ziel, ''), ' ') "
             "FROM protokoll WHERE aktion LIKE '%geloescht'"),
        "demo_geloescht:anna:abc123 artefakt_geloescht:anna:bericht");
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM artefakt_fassungen"), 0);
    fehler(rufen(anna, "DELETE", "/api/v1/artefakte/bericht"), 404, "nicht_gefunden", "Nicht gefunden.");
    // Staff main user deletes another account's page whose folder never existed.
    EXPECT_EQ(rufen(chefin, "DELETE", "/api/v1/artefakte/berta").status, 200);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM protokoll WHERE aktion='artefakt_geloescht' AND ziel='berta'"), 1);
}

TEST_F(ArtefaktRouten, Freigaben) {
    const std::string pfad = "/api/v1/artefakte/bericht/freigaben";
    fehler(rufen(bert, "POST", pfad, R"({"email":"x"})"), 400, "email_ungueltig",
           "Bitte eine E-Mail-Adresse eingeben.");
    fehler(rufen(anna, "POST", pfad, R"({"email":"x"})"), 400, "email_ungueltig",
           "Bitte eine E-Mail-Adresse eingeben.");
    fehler(rufen(bert, "GET", pfad), 404, "nicht_gefunden", "Nicht gefunden.");
    fehler(rufen(anna, "POST", pfad, R"({"email":" Nie@X.de "})"), 404, "konto_unbekannt",
           "Kein Konto mit Nie@X.de im OS.");
    EXPECT_EQ(ok(rufen(anna, "POST", pfad, R"({"email":" B@X.de "})")).dump(), R"({"freigaben":["b@x.de"]})");
    EXPECT_EQ(ok(rufen(anna, "POST", pfad, R"({"email":"b@x.de"})")).dump(), R"({"freigaben":["b@x.de"]})");
    EXPECT_EQ(ok(rufen(anna, "POST", pfad, R"({"email":"anna@x.de"})")).dump(),
              R"({"freigaben":["Anna@X.de","b@x.de"]})");
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM protokoll WHERE aktion='artefakt_freigabe' AND ziel='bericht'"), 3);
    for (const char* m : {"GET", "POST"})
        fehler(rufen(bert, m, pfad, std::string(m) == "POST" ? R"({"email":"b@x.de"})" : ""), 403, "verboten",
               "Teilen darf nur der Eigentümer oder Staff.");
    fehler(rufen(bert, "DELETE", pfad + "/b@x.de"), 403, "verboten",
           "Teilen darf nur der Eigentümer oder Staff.");
    EXPECT_EQ(ok(rufen(anna, "DELETE", pfad + "/%20B@x.de")).dump(),
              R"({"freigaben":["Anna@X.de","b@x.de"]})");
    EXPECT_EQ(ok(rufen(chefin, "DELETE", pfad + "/B@x.DE")).dump(), R"({"freigaben":["Anna@X.de"]})");
    EXPECT_EQ(wert("SELECT konto_id || ':' || COALESCE(wer, '') || ':' || ziel FROM protokoll WHERE "
                   "aktion='artefakt_freigabe_weg' ORDER BY id DESC LIMIT 1"),
              "chefin::bericht/B@x.DE");
    EXPECT_EQ(rufen(bert, "GET", "/api/v1/artefakte/bericht").status, 404);
}

} // namespace
