// A local install signs its users in at its cloud server: two zelta-server processes on loopback,
// the cloud one with the accounts and the local one with ZELTA_ART=lokal and ZELTA_CLOUD.
#include "db/db.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"
#include "zugang/passwort.hpp"
#include "zugang/zugang.hpp"

#include <ctime>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

constexpr const char* PASSWORT = "wolken-passwort";
constexpr const char* GEHEIMNIS = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"; // "12345678901234567890"

TEST(CloudAdresse, HttpsAusserFuerDiesenRechner) {
    for (auto [adresse, erlaubt] : {std::pair{"https://cloud.example", true},
                                    {"http://127.0.0.1:4000", true},
                                    {"http://localhost:4000/", true},
                                    {"http://[::1]:4000", true},
                                    {"http://cloud.example", false},
                                    {"http://127.0.0.1.example", false},
                                    {"ftp://127.0.0.1", false},
                                    {"https://", false}})
        EXPECT_EQ(cloud_konto::adresse_erlaubt(adresse), erlaubt) << adresse;
}

class CloudTest : public test::ServerTest {
  protected:
    test::TempOrdner lokal_ordner;
    uint16_t lokal_port = 0; // chosen by the system at the start
    std::string lokal_db = lokal_ordner / "lokal.db";
    std::optional<test::Server> lokal;

    void SetUp() override {
        SQLite::Database db = db::oeffnen(db_pfad);
        test::konto_anlegen(db, {.id = "w1",
                                 .email = "Wolke@Beispiel.de",
                                 .anzeigename = "Wilma",
                                 .passwort_hash = passwort::hash_erzeugen(PASSWORT),
                                 .rolle = "mitglied",
                                 .sprache = "en",
                                 .email_bestaetigt_at = "t"});
        test::konto_anlegen(db, {.id = "w2",
                                 .email = "zwei@beispiel.de",
                                 .passwort_hash = passwort::hash_erzeugen(PASSWORT),
                                 .rolle = "support",
                                 .email_bestaetigt_at = "t",
                                 .totp_geheimnis = GEHEIMNIS});
    }
    void lokal_starten() {
        lokal.emplace(test::server_umgebung(
            lokal_port, lokal_db, lokal_ordner.pfad().string(),
            {{"ZELTA_ART", "lokal"}, {"ZELTA_CLOUD", "http://127.0.0.1:" + std::to_string(port)}}));
        ASSERT_TRUE(lokal->warten_auf("(DB")) << lokal->fehlerausgabe();
        lokal_port = lokal->port();
    }
    test::HttpAntwort lokal_post(const std::string& pfad, const json& koerper,
                                 const std::string& token = "") {
        test::Aufruf a{.token = token};
        if (!koerper.is_null())
            a.koerper = koerper.dump();
        return test::anfrage(lokal_port, "POST", pfad, a);
    }
    std::string lokal_wert(const std::string& sql) { return test::sql_wert(lokal_db, sql); }
};

TEST_F(CloudTest, AnmeldenUeberDieCloudUndAbmelden) {
    starten();
    lokal_starten();
    auto falsch = lokal_post("/api/v1/anmeldung", {{"email", "wolke@beispiel.de"}, {"passwort", "falsch"}});
    EXPECT_EQ(falsch.status, 401);
    EXPECT_EQ(falsch.koerper,
              R"({"fehler":"anmeldung_falsch","meldung":"E-Mail oder Passwort stimmt nicht."})");

    auto a = lokal_post("/api/v1/anmeldung", {{"email", " WOLKE@beispiel.de"}, {"passwort", PASSWORT}});
    ASSERT_EQ(a.status, 200) << a.koerper;
    auto j = json::parse(a.koerper);
    std::string token = j["sitzung"];
    EXPECT_EQ(a.kopf["set-cookie"].rfind("zelta_sitzung=" + token + ";", 0), 0u);
    EXPECT_EQ(j["konto"]["email"], "Wolke@Beispiel.de");
    // The first account of the install becomes its owner, whatever its cloud role.
    std::string id = j["konto"]["id"];
    EXPECT_EQ(
        lokal_wert("SELECT email_norm || '|' || anzeigename || '|' || rolle || '|' || hauptnutzer || '|' || "
                   "sprache || '|' || (email_bestaetigt_at IS NOT NULL) FROM konten WHERE id='" +
                   id + "'"),
        "wolke@beispiel.de|Wilma|staff|1|en|1");
    EXPECT_EQ(lokal_wert("SELECT substr(wert, 1, 3) FROM einstellungen WHERE schluessel='cloud.sitzung." +
                         id + "'"),
              "v1:");
    // The cloud token stays on the server: the browser gets the local one.
    EXPECT_EQ(zahl("SELECT count(*) FROM sitzungen WHERE konto_id='w1'"), 1);
    EXPECT_EQ(zahl("SELECT count(*) FROM sitzungen WHERE token_hash='" + lib::sha256_hex(token) + "'"), 0);
    EXPECT_EQ(test::anfrage(lokal_port, "GET", "/api/v1/ich", {.token = token}).status, 200);

    auto ab = lokal_post("/api/v1/abmelden", nullptr, token);
    EXPECT_EQ(ab.status, 200) << ab.koerper;
    EXPECT_EQ(zahl("SELECT count(*) FROM sitzungen WHERE konto_id='w1'"), 0);
    EXPECT_EQ(lokal_wert("SELECT count(*) FROM einstellungen WHERE schluessel LIKE 'cloud.sitzung.%'"), "0");
    EXPECT_EQ(test::anfrage(lokal_port, "GET", "/api/v1/ich", {.token = token}).status, 401);

    // A second cloud account with its second factor: the step goes through the cloud too.
    auto erst = lokal_post("/api/v1/anmeldung", {{"email", "zwei@beispiel.de"}, {"passwort", PASSWORT}});
    ASSERT_EQ(erst.status, 200) << erst.koerper;
    auto e = json::parse(erst.koerper);
    EXPECT_EQ(e["zweifaktor_noetig"], true);
    EXPECT_EQ(
        lokal_post("/api/v1/anmeldung/zweifaktor", {{"vorgang", e["vorgang"]}, {"code", "000000x"}}).koerper,
        R"({"fehler":"code_falsch","meldung":"Der Code stimmt nicht."})");
    std::string code =
        zweifaktor::totp_code("12345678901234567890", static_cast<uint64_t>(std::time(nullptr) / 30));
    auto zwei = lokal_post("/api/v1/anmeldung/zweifaktor", {{"vorgang", e["vorgang"]}, {"code", code}});
    ASSERT_EQ(zwei.status, 200) << zwei.koerper;
    std::string id2 = json::parse(zwei.koerper)["konto"]["id"];
    EXPECT_EQ(lokal_wert("SELECT rolle || '|' || hauptnutzer FROM konten WHERE id='" + id2 + "'"),
              "support|0");
    EXPECT_EQ(
        lokal_wert("SELECT kennung || '|' || name || '|' || art FROM geraete WHERE konto_id='" + id2 + "'"),
        "dieser-pc|Dieser PC|app");

    // A session the cloud no longer knows ends the local one at the next check of the view.
    sql("DELETE FROM sitzungen WHERE konto_id='w2'");
    test::sql_ausfuehren(lokal_db,
                         "UPDATE einstellungen SET wert='0' WHERE schluessel='cloud.geprueft." + id2 + "'");
    std::string token2 = json::parse(zwei.koerper)["sitzung"];
    EXPECT_EQ(test::anfrage(lokal_port, "GET", "/api/v1/ich", {.token = token2}).status, 401);

    // Registration happens on the cloud account: the request goes there, the query is dropped.
    auto reg = lokal_post("/api/v1/konto/registrieren?x=1",
                          {{"name", "N"}, {"email", "neu@beispiel.de"}, {"passwort", "zehnzeichen"}});
    EXPECT_EQ(reg.status, 403);
    EXPECT_EQ(reg.koerper,
              R"({"fehler":"einladung_noetig","meldung":"Konto anlegen geht nur mit Einladung."})");
    EXPECT_EQ(reg.kopf["content-type"], "application/json");
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('registrieren', 'offen')");
    auto neu = lokal_post("/api/v1/konto/registrieren",
                          {{"name", "N"}, {"email", "neu@beispiel.de"}, {"passwort", "zehnzeichen"}});
    EXPECT_EQ(neu.status, 201) << neu.koerper;
    EXPECT_EQ(zahl("SELECT count(*) FROM konten WHERE email_norm='neu@beispiel.de'"), 1);
    EXPECT_EQ(lokal_wert("SELECT count(*) FROM konten WHERE email_norm='neu@beispiel.de'"), "0");

    // With the cloud stopped the sign-in says so.
    server.reset();
    auto weg = lokal_post("/api/v1/anmeldung", {{"email", "wolke@beispiel.de"}, {"passwort", PASSWORT}});
    EXPECT_EQ(weg.status, 502);
    EXPECT_EQ(weg.koerper,
              json({{"fehler", "cloud_nicht_erreichbar"},
                    {"meldung", "Der Cloud-Server (cloud.zelta-os.de) ist nicht erreichbar. Bitte die "
                                "Internetverbindung prüfen."}})
                  .dump());
    for (const char* pfad : {"/api/v1/konto/passwort-vergessen", "/api/v1/konto/bestaetigen-neu"})
        EXPECT_EQ(lokal_post(pfad, {{"email", "wolke@beispiel.de"}}).koerper, weg.koerper) << pfad;
}

} // namespace
