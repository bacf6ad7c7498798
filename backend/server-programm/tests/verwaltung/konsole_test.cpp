// The administration console on the real server over loopback: who may call which route, locks,
// roles and rights, staff tokens (also from the command line), invitations with a real SMTP peer,
// the registration rule, pool allowances and tiers, the pools overview and the usage report.
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;

class KonsoleTest : public test::ServerTest {
  protected:
    test::SmtpServer smtp;
    // Sessions: member, support (with both support rights), staff, the main user (staff).
    std::string mitglied, support, staff, haupt;

    void SetUp() override {
        {
            SQLite::Database db = db::oeffnen(db_pfad);
            test::konto_anlegen(
                db, {.id = "haupt", .anzeigename = "Haupt", .rolle = "staff", .hauptnutzer = true});
            test::konto_anlegen(db, {.id = "staff2", .anzeigename = "bert", .rolle = "staff"});
            test::konto_anlegen(db, {.id = "sup", .anzeigename = "Sup", .rolle = "support"});
            test::konto_anlegen(db, {.id = "m", .anzeigename = "anna"});
            db.exec("INSERT INTO konto_rechte(konto_id, recht, ziel, erteilt_von, erteilt_at) VALUES "
                    "('sup', 'support.konten_lesen', '', 'haupt', 't'), "
                    "('sup', 'support.postausgang_lesen', '', 'haupt', 't')");
            mitglied = test::sitzung_anlegen(db, {.konto = "m"});
            support = test::sitzung_anlegen(db, {.konto = "sup"});
            staff = test::sitzung_anlegen(db, {.konto = "staff2"});
            haupt = test::sitzung_anlegen(db, {.konto = "haupt"});
        }
        smtp.starten();
        grund_umgebung = {{"ZELTA_SMTP", smtp.adresse()}, {"ZELTA_MAILER_TAKT", "100"}};
        starten();
    }

    test::HttpAntwort rufen(const std::string& methode, const std::string& ziel, const std::string& wer,
                            const json& koerper = nullptr) {
        test::Aufruf a{.token = wer};
        if (!koerper.is_null())
            a.koerper = koerper.dump();
        return test::anfrage(port, methode, ziel, a);
    }
    static json lesen(const test::HttpAntwort& a) { return json::parse(a.koerper, nullptr, false); }
    static void fehler_erwartet(const test::HttpAntwort& a, int status, const std::string& code,
                                const std::string& meldung = "") {
        EXPECT_EQ(a.status, status) << a.koerper;
        const json k = lesen(a);
        EXPECT_EQ(k.value("fehler", ""), code) << a.koerper;
        if (!meldung.empty()) {
            EXPECT_EQ(k.value("meldung", ""), meldung);
        }
    }
};

// Every route against the five kinds of caller. Changing routes aim at an unknown account, so that
// a caller who passes the access check meets 404 and nothing changes.
TEST_F(KonsoleTest, ZugangJeKlasse) {
    struct Fall {
        std::string methode, pfad;
        json koerper;
        // member, support with rights, main user without staff role, staff, main user with staff role
        std::array<int, 5> status;
    };
    const std::string k = "/api/v1/verwaltung/konten/niemand";
    const std::vector<Fall> faelle = {
        {"GET", "/api/v1/verwaltung/konten", nullptr, {403, 200, 403, 200, 200}},
        {"GET", "/api/v1/verwaltung/protokoll", nullptr, {403, 403, 200, 200, 200}},
        {"POST", k + "/sperren", json::object(), {403, 403, 403, 404, 404}},
        {"POST", k + "/freigeben", nullptr, {403, 403, 403, 404, 404}},
        {"PUT", k + "/rolle", {{"rolle", "support"}}, {403, 403, 403, 404, 404}},
        {"POST", k + "/rechte", {{"recht", "support.konten_lesen"}}, {403, 403, 403, 404, 404}},
        {"POST", k + "/rechte/entziehen", {{"recht", "support.konten_lesen"}}, {403, 403, 403, 404, 404}},
        {"POST", k + "/zweifaktor-zuruecksetzen", nullptr, {403, 403, 403, 404, 404}},
        {"POST", k + "/email-bestaetigen", nullptr, {403, 403, 403, 404, 404}},
        {"PUT", k + "/pool-limit", {{"art", "kein"}}, {403, 403, 403, 404, 404}},
        {"PUT", k + "/pool-service", {{"an", true}}, {403, 403, 403, 404, 404}},
        {"GET", k + "/arbeitsraum", nullptr, {403, 403, 403, 404, 404}},
        {"PUT", k + "/arbeitsraum", {{"pfade", json::array()}}, {403, 403, 403, 403, 404}},
        {"GET", "/api/v1/verwaltung/nutzung", nullptr, {403, 403, 403, 200, 200}},
        {"GET", "/api/v1/verwaltung/pool-stufen", nullptr, {403, 403, 403, 200, 200}},
        {"PUT", "/api/v1/verwaltung/pool-stufen", json::object(), {403, 403, 403, 403, 200}},
        {"GET", "/api/v1/verwaltung/pools", nullptr, {403, 403, 403, 200, 200}},
        {"GET", "/api/v1/verwaltung/staff-tokens", nullptr, {403, 403, 403, 200, 200}},
        {"DELETE", "/api/v1/verwaltung/staff-tokens/niemand", nullptr, {403, 403, 403, 404, 404}},
        {"GET", "/api/v1/verwaltung/einladungen", nullptr, {403, 403, 403, 200, 200}},
        {"GET", "/api/v1/verwaltung/postausgang", nullptr, {403, 200, 403, 200, 200}},
        {"GET", "/api/v1/verwaltung/regeln", nullptr, {403, 403, 403, 200, 200}},
    };
    // The main user's two columns: first with the staff role, then as a member.
    for (int durchgang = 0; durchgang < 2; ++durchgang) {
        if (durchgang == 1)
            sql("UPDATE konten SET rolle='mitglied' WHERE id='haupt'");
        for (const auto& f : faelle) {
            const std::vector<std::pair<int, std::string>> wer =
                durchgang == 0 ? std::vector<std::pair<int, std::string>>{{0, mitglied},
                                                                          {1, support},
                                                                          {3, staff},
                                                                          {4, haupt}}
                               : std::vector<std::pair<int, std::string>>{{2, haupt}};
            for (const auto& [spalte, token] : wer) {
                SCOPED_TRACE(f.methode + " " + f.pfad + " Klasse " + std::to_string(spalte));
                auto a = rufen(f.methode, f.pfad, token, f.koerper);
                EXPECT_EQ(a.status, f.status[spalte]) << a.koerper;
                if (a.status == 403) {
                    EXPECT_EQ(lesen(a),
                              (json{{"fehler", "verboten"}, {"meldung", "Dafür fehlt dir das Recht."}}));
                }
            }
            auto ohne = rufen(f.methode, f.pfad, "", f.koerper);
            EXPECT_EQ(ohne.status, 401) << f.pfad;
        }
    }
    // The access check comes before the body: a member's body without a content type is a 403.
    auto a = test::anfrage(port, "PUT", k + "/rolle", {.token = mitglied, .koerper = "{}", .typ = ""});
    EXPECT_EQ(a.status, 403) << a.koerper;
    a = test::anfrage(port, "PUT", k + "/rolle",
                      {.token = staff, .koerper = "{\"rolle\":\"support\"}", .typ = ""});
    EXPECT_EQ(a.status, 415) << a.koerper;
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM protokoll WHERE aktion<>'pool_stufen'"), 0);
}

// The console's records as the HTTP layer reads them: plain-text refusals with fixed beginnings,
// before the handler does anything. Read bodies reach the handler, which meets the unknown account.
TEST_F(KonsoleTest, KoerperWerdenAlsSaetzeGelesen) {
    const std::string k = "/api/v1/verwaltung/konten/niemand";
    struct Fall {
        std::string methode, pfad, koerper;
        int status;
        std::string text; // the whole plain text, or its beginning when it ends with "…"
    };
    const std::string syntax = "Failed to parse the request body as JSON: ";
    const std::string form = "Failed to deserialize the JSON body into the target type: ";
    const std::vector<Fall> faelle = {
        {"PUT", k + "/rolle", R"({"rolle":"support","x":{"y":[1]}})", 404, ""},
        {"PUT", k + "/rolle", R"({"rolle":null})", 422,
         form + "rolle: invalid type: null, expected a string"},
        {"PUT", k + "/rolle", "{\n}", 422, form + "missing field `rolle` at line 2 column 1"},
        {"PUT", k + "/rolle", R"({"rolle":"a","rolle":"a"})", 422, form + "duplicate field `rolle`"},
        {"PUT", k + "/rolle", R"({"rolle":"a")", 400, syntax + "…"},
        {"PUT", k + "/rolle", R"({"rolle":"a"} x)", 400, syntax + "…"},
        {"PUT", k + "/rolle", R"("support")", 422,
         form + R"(invalid type: string "support", expected struct Rolle)"},
        {"POST", k + "/sperren", R"({"grund":null})", 404, ""},
        {"POST", k + "/sperren", "{}", 404, ""},
        {"POST", k + "/rechte", R"({"recht":"support.konten_lesen","ziel":null})", 422,
         form + "ziel: invalid type: null, expected a string"},
        {"POST", k + "/rechte", R"(["support.konten_lesen"])", 404, ""},
        {"POST", k + "/rechte", "[]", 422, form + "invalid length 0, expected struct Recht with 2 elements"},
        {"POST", k + "/rechte", R"(["a","",""])", 400, syntax + "…"},
        {"PUT", k + "/pool-limit", R"({"art":"kein","vorlage":"free"})", 404, ""},
        {"PUT", k + "/pool-limit", R"({"art":"kein","vorlage":"free","stufe":"free"})", 422,
         form + "duplicate field `stufe`"},
        {"PUT", k + "/pool-limit", R"({"art":"kein","wert":2.5})", 422,
         form + "wert: invalid type: floating point `2.5`, expected i64"},
        {"PUT", k + "/pool-limit", R"({"art":"kein","wert":"3"})", 422, form + "wert: …"},
        {"PUT", k + "/pool-limit", R"({"art":"kein","wert":9223372036854775808})", 422, form + "wert: …"},
        {"PUT", k + "/pool-limit", R"({"art":"kein","wert":-1})", 404, ""},
        {"PUT", k + "/pool-limit", "[]", 422,
         form + "invalid length 0, expected struct PoolLimit with 6 elements"},
        {"PUT", k + "/pool-service", R"({"an":"true"})", 422, form + "an: …"},
        {"PUT", k + "/pool-service", R"({"an":1})", 422, form + "an: …"},
        {"PUT", k + "/rolle", R"({"rolle":")" + std::string(3 * 1024 * 1024, 'a') + R"("})", 413,
         "Failed to buffer the request body: length limit exceeded"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.methode + " " + f.pfad + " " + f.koerper.substr(0, 60));
        const auto a = test::anfrage(port, f.methode, f.pfad, {.token = staff, .koerper = f.koerper});
        EXPECT_EQ(a.status, f.status) << a.koerper;
        if (f.text.ends_with("…")) {
            EXPECT_TRUE(a.koerper.starts_with(f.text.substr(0, f.text.size() - 3))) << a.koerper;
        } else if (!f.text.empty()) {
            EXPECT_EQ(a.koerper, f.text);
        }
    }
    // A syntax fault names where the reader stopped.
    const auto a =
        test::anfrage(port, "PUT", k + "/rolle", {.token = staff, .koerper = "{\"rolle\":\n tru}"});
    EXPECT_TRUE(a.koerper.starts_with(syntax)) << a.koerper;
    EXPECT_TRUE(a.koerper.ends_with("at line 2 column 5")) << a.koerper;
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM protokoll WHERE aktion<>'pool_stufen'"), 0);
}

TEST_F(KonsoleTest, SperreEndetSitzungenUndSteht) {
    // Before the lock the member's session works (a member may not read the log).
    EXPECT_EQ(rufen("GET", "/api/v1/verwaltung/protokoll", mitglied).status, 403);
    auto a = rufen("POST", "/api/v1/verwaltung/konten/m/sperren", staff, {{"grund", "Spam"}});
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(lesen(a), (json{{"ok", true}}));
    fehler_erwartet(rufen("GET", "/api/v1/verwaltung/protokoll", mitglied), 401, "nicht_angemeldet",
                    "Bitte anmelden.");
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM sitzungen WHERE konto_id='m'"), 0);
    EXPECT_EQ(wert("SELECT gesperrt_grund FROM konten WHERE id='m'"), "Spam");

    ASSERT_EQ(rufen("POST", "/api/v1/verwaltung/konten/m/freigeben", staff).status, 200);
    EXPECT_EQ(wert("SELECT gesperrt_at IS NULL AND gesperrt_grund IS NULL FROM konten WHERE id='m'"), "1");
    EXPECT_EQ(wert("SELECT konto_id || '|' || wer FROM protokoll WHERE aktion='freigegeben'"), "m|staff2");

    auto liste = lesen(rufen("GET", "/api/v1/verwaltung/protokoll", haupt));
    ASSERT_EQ(liste["eintraege"].size(), 1u) << liste;
    EXPECT_EQ(liste["alles"], false);
    EXPECT_EQ(liste["eintraege"][0]["aktion"], "gesperrt");
    EXPECT_EQ(liste["eintraege"][0]["wer"], "staff2");
    EXPECT_EQ(liste["eintraege"][0]["ziel"], nullptr);
    EXPECT_EQ(liste["eintraege"][0]["auffaellig"], true);
    liste = lesen(rufen("GET", "/api/v1/verwaltung/protokoll?alles=true", haupt));
    ASSERT_EQ(liste["eintraege"].size(), 2u) << liste;
    EXPECT_EQ(liste["alles"], true);
    // Newest first.
    EXPECT_EQ(liste["eintraege"][0]["aktion"], "freigegeben");
    EXPECT_EQ(liste["eintraege"][0]["auffaellig"], false);
    auto schlecht = rufen("GET", "/api/v1/verwaltung/protokoll?alles=1", haupt);
    EXPECT_EQ(schlecht.status, 400);
    EXPECT_EQ(schlecht.koerper.rfind("Failed to deserialize query string", 0), 0u) << schlecht.koerper;

    // Neither oneself nor the main user can be locked, not even by the main user.
    for (const auto& [wer, ziel] : std::vector<std::pair<std::string, std::string>>{
             {staff, "staff2"}, {staff, "haupt"}, {haupt, "haupt"}}) {
        fehler_erwartet(rufen("POST", "/api/v1/verwaltung/konten/" + ziel + "/sperren", wer, json::object()),
                        403, "nicht_sperrbar", "Dieses Konto kann nicht gesperrt werden.");
    }
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM konten WHERE gesperrt_at IS NOT NULL"), 0);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM protokoll"), 2);
}

TEST_F(KonsoleTest, ZweifaktorUndEmail) {
    sql("UPDATE konten SET totp_geheimnis='g', totp_neu='n', email_bestaetigt_at='2026-01-01T00:00:00.000Z' "
        "WHERE id IN ('m', 'haupt')");
    sql("INSERT INTO ersatz_codes(konto_id, code_hash) VALUES ('m', 'h1'), ('m', 'h2'), ('haupt', 'h3')");
    // The main user's second factor is the main user's own business.
    fehler_erwartet(rufen("POST", "/api/v1/verwaltung/konten/haupt/zweifaktor-zuruecksetzen", staff), 403,
                    "verboten");
    ASSERT_EQ(rufen("POST", "/api/v1/verwaltung/konten/m/zweifaktor-zuruecksetzen", staff).status, 200);
    EXPECT_EQ(wert("SELECT (totp_geheimnis IS NULL) || (totp_neu IS NULL) FROM konten WHERE id='m'"), "11");
    EXPECT_EQ(wert("SELECT group_concat(konto_id) FROM ersatz_codes"), "haupt");
    // Sessions stay.
    EXPECT_EQ(rufen("GET", "/api/v1/verwaltung/protokoll", mitglied).status, 403);
    // A confirmation keeps the earlier time and is audited all the same.
    ASSERT_EQ(rufen("POST", "/api/v1/verwaltung/konten/m/email-bestaetigen", staff).status, 200);
    EXPECT_EQ(wert("SELECT email_bestaetigt_at FROM konten WHERE id='m'"), "2026-01-01T00:00:00.000Z");
    ASSERT_EQ(rufen("POST", "/api/v1/verwaltung/konten/sup/email-bestaetigen", staff).status, 200);
    EXPECT_NE(wert("SELECT COALESCE(email_bestaetigt_at, '-') FROM konten WHERE id='sup'"), "-");
    EXPECT_EQ(
        wert(
            "SELECT group_concat(konto_id || ':' || aktion, ',') FROM (SELECT * FROM protokoll ORDER BY id)"),
        "m:zweifaktor_zurueckgesetzt,m:email_von_staff_bestaetigt,sup:email_von_staff_bestaetigt");
    const json liste = lesen(rufen("GET", "/api/v1/verwaltung/protokoll", haupt));
    ASSERT_EQ(liste["eintraege"].size(), 1u) << liste;
    EXPECT_EQ(liste["eintraege"][0]["aktion"], "zweifaktor_zurueckgesetzt");
}

TEST_F(KonsoleTest, RollenUndRechte) {
    const std::string m = "/api/v1/verwaltung/konten/m";
    auto a = rufen("PUT", m + "/rolle", staff, {{"rolle", "support"}});
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(wert("SELECT group_concat(recht || ':' || ziel || ':' || erteilt_von, ',') FROM "
                   "(SELECT * FROM konto_rechte WHERE konto_id='m' ORDER BY recht)"),
              "support.konten_lesen::staff2,support.postausgang_lesen::staff2");
    EXPECT_EQ(wert("SELECT konto_id || '|' || wer FROM protokoll WHERE aktion='rolle:mitglied->support'"),
              "m|staff2");

    fehler_erwartet(rufen("PUT", m + "/rolle", staff, {{"rolle", "staff"}}), 403, "nur_hauptnutzer",
                    "Staff vergibt und entzieht nur der Hauptnutzer.");
    fehler_erwartet(rufen("PUT", m + "/rolle", staff, {{"rolle", "Staff"}}), 400, "rolle_ungueltig",
                    "Rolle: staff, mitglied oder support.");
    fehler_erwartet(rufen("PUT", "/api/v1/verwaltung/konten/haupt/rolle", haupt, {{"rolle", "support"}}), 403,
                    "hauptnutzer_fest");
    // Taking staff away ends the sessions of that account.
    ASSERT_EQ(rufen("PUT", "/api/v1/verwaltung/konten/staff2/rolle", haupt, {{"rolle", "mitglied"}}).status,
              200);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM sitzungen WHERE konto_id='staff2'"), 0);

    // The catalogue holds for giving and for withdrawing; engine rights are the owner's to give.
    const json unbekannt = {{"fehler", "recht_unbekannt"}, {"meldung", "Dieses Recht gibt es nicht."}};
    for (const char* weg : {"/rechte", "/rechte/entziehen"}) {
        for (const char* recht : {"engine.modell", " engine.lokal", "Engine.lokal"}) {
            a = rufen("POST", m + weg, haupt, {{"recht", recht}});
            EXPECT_EQ(a.status, 400) << weg << recht;
            EXPECT_EQ(lesen(a), unbekannt);
        }
    }
    a = rufen("POST", m + "/rechte", staff, {{"recht", "engine.dev"}});
    EXPECT_EQ(a.status, 401) << "the staff role was taken away: " << a.koerper;
    ASSERT_EQ(rufen("PUT", "/api/v1/verwaltung/konten/staff2/rolle", haupt, {{"rolle", "staff"}}).status,
              200);
    staff =
        test::sitzung_anlegen(db_pfad, {.konto = "staff2", .id = "s2b", .geraet = "g2b", .kennung = "k2"});
    fehler_erwartet(rufen("POST", m + "/rechte", staff, {{"recht", "engine.dev"}}), 403, "verboten");
    ASSERT_EQ(rufen("POST", m + "/rechte", haupt, {{"recht", "engine.dev"}}).status, 200);
    ASSERT_EQ(rufen("POST", m + "/rechte", haupt, {{"recht", "engine.dev"}, {"ziel", "  x  "}}).status, 200);
    fehler_erwartet(rufen("POST", m + "/rechte/entziehen", staff, {{"recht", "engine.dev"}}), 403,
                    "verboten");
    // Never given: 404, also for an account that does not exist.
    fehler_erwartet(
        rufen("POST", "/api/v1/verwaltung/konten/haupt/rechte/entziehen", haupt, {{"recht", "engine.lokal"}}),
        404, "nicht_gefunden", "Nicht gefunden.");
    fehler_erwartet(
        rufen("POST", "/api/v1/verwaltung/konten/niemand/rechte/entziehen", haupt, {{"recht", "engine.dev"}}),
        404, "nicht_gefunden");
    // Withdrawing the general row leaves the one for the target x.
    ASSERT_EQ(rufen("POST", m + "/rechte/entziehen", haupt, {{"recht", "engine.dev"}}).status, 200);
    EXPECT_EQ(wert("SELECT group_concat(recht || ':' || ziel) FROM konto_rechte WHERE konto_id='m' AND "
                   "recht LIKE 'engine.%'"),
              "engine.dev:x");
    // Leaving support removes the support rights, others stay.
    ASSERT_EQ(rufen("PUT", m + "/rolle", haupt, {{"rolle", "mitglied"}}).status, 200);
    EXPECT_EQ(wert("SELECT group_concat(recht) FROM konto_rechte WHERE konto_id='m'"), "engine.dev");

    // The account list shows the rights in order and the main user first.
    auto liste = lesen(rufen("GET", "/api/v1/verwaltung/konten", support));
    ASSERT_EQ(liste["konten"].size(), 4u) << liste;
    std::vector<std::string> namen;
    for (const auto& k : liste["konten"])
        namen.push_back(k["anzeigename"]);
    EXPECT_EQ(namen, (std::vector<std::string>{"Haupt", "bert", "anna", "Sup"}));
    const json& anna = liste["konten"][2];
    EXPECT_EQ(anna["rechte"], (json{{{"recht", "engine.dev"}, {"ziel", "x"}}}));
    EXPECT_EQ(anna["geraete"], 1);
    EXPECT_EQ(anna["gesperrt_at"], nullptr);
    EXPECT_EQ(anna["pool_service"], false);
    EXPECT_TRUE(anna["pools"].is_array());

    // A deployment of its own makes no further staff, not even by the main user.
    starten({{"ZELTA_ART", "extern"}});
    fehler_erwartet(rufen("PUT", m + "/rolle", haupt, {{"rolle", "staff"}}), 403, "extern_kein_staff",
                    "Auf einem eigenen Server (Extern) gibt es keinen weiteren Staff.");
    EXPECT_EQ(wert("SELECT rolle FROM konten WHERE id='m'"), "mitglied");
}

TEST_F(KonsoleTest, StaffTokens) {
    auto a = rufen("POST", "/api/v1/verwaltung/staff-tokens", haupt, {{"name", "  Panel  "}});
    ASSERT_EQ(a.status, 201) << a.koerper;
    const json neu = lesen(a);
    const std::string token = neu["token"];
    EXPECT_TRUE(std::regex_match(token, std::regex("^zxst_[0-9a-f]{64}$"))) << token;
    EXPECT_EQ(neu["name"], "Panel");
    const std::string id = neu["id"];
    EXPECT_EQ(wert("SELECT token_hash FROM staff_tokens WHERE id='" + id + "'"), lib::sha256_hex(token));
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM staff_tokens WHERE token_hash=name OR name LIKE '%" +
                   token.substr(5, 20) + "%'"),
              0);
    EXPECT_EQ(
        wert("SELECT konto_id || '|' || wer || '|' || ziel FROM protokoll WHERE aktion='staff_token_neu'"),
        "haupt|haupt|" + id);
    fehler_erwartet(rufen("POST", "/api/v1/verwaltung/staff-tokens", haupt, {{"name", "   "}}), 400, "name",
                    "Bitte einen Namen (1–80 Zeichen) angeben.");

    // The token opens the two reading routes and nothing else.
    auto pools = rufen("GET", "/api/v1/verwaltung/pools", token);
    ASSERT_EQ(pools.status, 200) << pools.koerper;
    EXPECT_EQ(rufen("GET", "/api/v1/verwaltung/nutzung", token).status, 200);
    EXPECT_EQ(rufen("GET", "/api/v1/verwaltung/konten", token).status, 401);
    EXPECT_NE(wert("SELECT COALESCE(zuletzt_at, '-') FROM staff_tokens WHERE id='" + id + "'"), "-");
    // Blanks around the token are trimmed; a wrong token is refused even beside a valid sign-in.
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/verwaltung/pools",
                            {.kopf = {{"Authorization", "Bearer   " + token + "  "}}})
                  .status,
              200);
    EXPECT_EQ(
        test::anfrage(port, "GET", "/api/v1/verwaltung/pools",
                      {.cookie = haupt, .kopf = {{"Authorization", "Bearer zxst_" + std::string(64, '0')}}})
            .status,
        401);
    // A locked owner's token stops working.
    sql("UPDATE konten SET gesperrt_at='t' WHERE id='haupt'");
    EXPECT_EQ(rufen("GET", "/api/v1/verwaltung/pools", token).status, 401);
    sql("UPDATE konten SET gesperrt_at=NULL WHERE id='haupt'");

    auto liste = lesen(rufen("GET", "/api/v1/verwaltung/staff-tokens", staff));
    ASSERT_EQ(liste["tokens"].size(), 1u);
    EXPECT_EQ(liste["tokens"][0]["konto"], "Haupt");
    EXPECT_EQ(liste["tokens"][0]["widerrufen_at"], nullptr);
    ASSERT_EQ(rufen("DELETE", "/api/v1/verwaltung/staff-tokens/" + id, staff).status, 200);
    EXPECT_EQ(rufen("GET", "/api/v1/verwaltung/pools", token).status, 401);
    fehler_erwartet(rufen("DELETE", "/api/v1/verwaltung/staff-tokens/" + id, staff), 404, "nicht_gefunden");
    EXPECT_EQ(wert("SELECT konto_id || '|' || wer || '|' || ziel FROM protokoll WHERE "
                   "aktion='staff_token_widerrufen'"),
              "staff2|staff2|" + id);

    // From the command line: its rights list limits the routes.
    auto e = test::befehl({"staff-token", "neu", "--name", "Panel", "--rechte", "pools", "--nur-lesen"},
                          {{"ZELTA_DB", db_pfad}, {"HOME", ordner.pfad().string()}});
    ASSERT_EQ(e.code, 0) << e.fehler;
    const std::string cli = e.aus.substr(0, e.aus.find('\n'));
    EXPECT_EQ(wert("SELECT name FROM staff_tokens WHERE token_hash='" + lib::sha256_hex(cli) + "'"),
              "Panel [pools, nur lesen]");
    EXPECT_EQ(wert("SELECT ip FROM protokoll WHERE aktion='staff_token_neu' AND ip IS NOT NULL"), "cli");
    EXPECT_EQ(rufen("GET", "/api/v1/verwaltung/pools", cli).status, 200);
    fehler_erwartet(rufen("GET", "/api/v1/verwaltung/nutzung", cli), 403, "verboten");
}

TEST_F(KonsoleTest, EinladungenRegelnUndPostausgang) {
    auto a = rufen("POST", "/api/v1/verwaltung/einladungen", haupt, {{"email", " a@b.de "}, {"tage", 365}});
    ASSERT_EQ(a.status, 201) << a.koerper;
    const json e = lesen(a);
    const std::string code = e["code"];
    EXPECT_TRUE(std::regex_match(code, std::regex("[0-9a-f]{20}"))) << code;
    EXPECT_EQ(e["tage"], 60);
    EXPECT_EQ(e["pfad"], "/einladung/" + code);
    EXPECT_EQ(wert("SELECT email || '|' || code_hash || '|' || erstellt_von FROM einladungen"),
              "a@b.de|" + lib::sha256_hex(code) + "|haupt");
    EXPECT_EQ(zahl("SELECT CAST(round((julianday(ablauf_at) - julianday(erstellt_at))) AS INTEGER) FROM "
                   "einladungen"),
              60);
    ASSERT_TRUE(test::warten_bis([&] { return !smtp.mails().empty(); }, std::chrono::seconds(30)));
    const auto mail = smtp.mails()[0];
    EXPECT_EQ(mail.an, "a@b.de");
    EXPECT_NE(mail.roh.find("\r\nSubject: Einladung zu ZELTA OS\r\n"), std::string::npos) << mail.roh;
    EXPECT_NE(mail.roh.find("Du bist eingeladen. Code: " + code + " – oder Link: /einladung/" + code),
              std::string::npos)
        << mail.roh;
    // A blank address queues no mail; no days give 7.
    a = rufen("POST", "/api/v1/verwaltung/einladungen", staff, {{"email", "   "}});
    ASSERT_EQ(a.status, 201) << a.koerper;
    EXPECT_EQ(lesen(a)["tage"], 7);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM postausgang"), 1);
    EXPECT_EQ(lesen(rufen("GET", "/api/v1/verwaltung/einladungen", staff))["einladungen"].size(), 2u);

    // The code registers once.
    const json konto = {
        {"name", "Neu"}, {"email", "a@b.de"}, {"passwort", "geheim-Passwort-1"}, {"einladung", code}};
    a = test::anfrage(port, "POST", "/api/v1/konto/registrieren", {.koerper = konto.dump()});
    ASSERT_LT(a.status, 300) << a.koerper;
    EXPECT_EQ(wert("SELECT k.anzeigename FROM einladungen e JOIN konten k ON k.id=e.eingeloest_von"), "Neu");
    a = test::anfrage(port, "POST", "/api/v1/konto/registrieren",
                      {.koerper = json{{"name", "Zwei"},
                                       {"email", "a@b.de"},
                                       {"passwort", "geheim-Passwort-1"},
                                       {"einladung", code}}
                                      .dump()});
    fehler_erwartet(a, 403, "einladung_ungueltig");

    // The rule.
    EXPECT_EQ(lesen(rufen("GET", "/api/v1/verwaltung/regeln", staff)), (json{{"registrieren", "einladung"}}));
    fehler_erwartet(rufen("PUT", "/api/v1/verwaltung/regeln", staff, {{"registrieren", "Offen"}}), 400,
                    "regel_ungueltig", "Konto anlegen: offen, einladung oder zu.");
    a = rufen("PUT", "/api/v1/verwaltung/regeln", staff, {{"registrieren", "zu"}});
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(lesen(a), (json{{"ok", true}, {"registrieren", "zu"}}));
    EXPECT_EQ(wert("SELECT ziel FROM protokoll WHERE aktion='regel_registrieren'"), "zu");
    a = test::anfrage(
        port, "POST", "/api/v1/konto/registrieren",
        {.koerper = json{{"name", "Drei"}, {"email", "c@b.de"}, {"passwort", "geheim-Passwort-1"}}.dump()});
    fehler_erwartet(a, 403, "registrieren_zu");

    // Once delivered, the invitation's stored copy no longer holds the code.
    ASSERT_TRUE(test::warten_bis([&] { return wert("SELECT gesendet_at FROM postausgang") != "<NULL>"; },
                                 std::chrono::seconds(30)));
    // A reset code still waiting in the outbox: masked for support and staff, shown to the main user.
    sql("INSERT INTO email_codes(konto_id, zweck, code_hash, ablauf_at) VALUES ('m', 'passwort', '" +
        lib::sha256_hex("482913") + "', '9999')");
    sql("INSERT INTO postausgang(an, betreff, text, erstellt_at, code, naechster_at) VALUES ('x@b.de', "
        "'Reset', "
        "'Dein Code zum Zurücksetzen: 482913 (1 Stunde gültig)', '" +
        lib::jetzt_text() + "', '482913', '9999')");
    for (const auto& [wer, text] : std::vector<std::pair<std::string, std::string>>{
             {support, "Dein Code zum Zurücksetzen: ****** (1 Stunde gültig)"},
             {staff, "Dein Code zum Zurücksetzen: ****** (1 Stunde gültig)"},
             {haupt, "Dein Code zum Zurücksetzen: 482913 (1 Stunde gültig)"}}) {
        a = rufen("GET", "/api/v1/verwaltung/postausgang", wer);
        ASSERT_EQ(a.status, 200) << a.koerper;
        const json mails = lesen(a)["mails"];
        ASSERT_GE(mails.size(), 2u);
        EXPECT_EQ(mails[0]["text"], text);
        EXPECT_EQ(mails[0]["gesendet_at"], nullptr);
        EXPECT_EQ(a.koerper.find("482913") != std::string::npos, wer == haupt);
        EXPECT_EQ(a.koerper.find(code), std::string::npos);
    }
    // Support reads the outbox but may not invite.
    EXPECT_EQ(rufen("POST", "/api/v1/verwaltung/einladungen", support, json::object()).status, 403);
}

TEST_F(KonsoleTest, PoolsStufenUndNutzung) {
    const std::string m = "/api/v1/verwaltung/konten/m";
    auto a = rufen("PUT", m + "/pool-limit", staff, {{"art", "anteil"}});
    ASSERT_EQ(a.status, 200) << a.koerper;
    json antwort = lesen(a);
    ASSERT_EQ(antwort["pools"].size(), 2u) << antwort;
    EXPECT_EQ(antwort["pools"][0]["anbieter"], "claude");
    EXPECT_EQ(antwort["pool_limit"], antwort["pools"][0]);
    EXPECT_EQ(
        wert("SELECT group_concat(anbieter || ':' || art || ':' || wert || ':' || wert_5h || ':' || zeitraum "
             "|| "
             "':' || stufe, ',') FROM (SELECT * FROM pool_freigaben WHERE konto_id='m' ORDER BY anbieter)"),
        "claude:anteil:4:4:tag7:free,xai:anteil:4:4:tag7:free");
    EXPECT_EQ(wert("SELECT group_concat(ziel, ',') FROM protokoll WHERE aktion='pool_limit'"),
              "claude:anteil,xai:anteil");

    struct Fall {
        json koerper;
        std::string code;
    };
    for (const auto& f :
         std::vector<Fall>{{{{"art", "nachrichten"}}, "limit_art"},
                           {{{"art", "nachrichten"}, {"stufe", "pro"}}, "limit_art"},
                           {{{"art", "anteil"}, {"stufe", "gold"}}, "limit_vorlage"},
                           {{{"art", "anteil"}, {"stufe", "eigen"}}, "limit_wert"},
                           {{{"art", "anteil"}, {"wert", 10}, {"wert_5h", 0}}, "limit_wert"},
                           {{{"art", "betrag"}, {"wert", 5}, {"zeitraum", "jahr"}}, "limit_zeitraum"},
                           {{{"art", "betrag"}, {"wert", 5}, {"anbieter", ""}}, "pool_anbieter"}}) {
        SCOPED_TRACE(f.koerper.dump());
        fehler_erwartet(rufen("PUT", m + "/pool-limit", staff, f.koerper), 400, f.code);
    }
    // One provider with own values; the alias x20 is the ultra tier.
    ASSERT_EQ(rufen("PUT", m + "/pool-limit", staff,
                    {{"art", "betrag"}, {"wert", 5000000}, {"zeitraum", "monat"}, {"anbieter", "xai"}})
                  .status,
              200);
    EXPECT_EQ(wert("SELECT art || ':' || wert || ':' || zeitraum || ':' || COALESCE(stufe, '-') || ':' || "
                   "COALESCE(wert_5h, '-') FROM pool_freigaben WHERE konto_id='m' AND anbieter='xai'"),
              "betrag:5000000:monat:-:-");
    ASSERT_EQ(
        rufen("PUT", m + "/pool-limit", staff, {{"art", "kein"}, {"vorlage", "x20"}, {"anbieter", "claude"}})
            .status,
        200);
    EXPECT_EQ(
        wert("SELECT art || ':' || wert || ':' || stufe || ':' || COALESCE(wert_5h, '-') FROM pool_freigaben "
             "WHERE konto_id='m' AND anbieter='claude'"),
        "anteil:200:ultra:-");

    // Tiers: read by staff, changed by the main user only, all named tiers or none.
    EXPECT_EQ(lesen(rufen("GET", "/api/v1/verwaltung/pool-stufen", staff))["stufen"][3],
              (json{{"kennung", "ultra"}, {"name", "Ultra"}, {"h5", 0}, {"d7", 200}}));
    fehler_erwartet(rufen("PUT", "/api/v1/verwaltung/pool-stufen", staff, {{"stufen", json::array()}}), 403,
                    "verboten");
    fehler_erwartet(rufen("PUT", "/api/v1/verwaltung/pool-stufen", haupt,
                          {{"stufen",
                            {{{"kennung", "pro"}, {"h5", 25}, {"d7", 30}},
                             {{"kennung", "gold"}, {"h5", 1}, {"d7", 1}}}}}),
                    400, "limit_vorlage");
    fehler_erwartet(rufen("PUT", "/api/v1/verwaltung/pool-stufen", haupt,
                          {{"stufen", {{{"kennung", "pro"}, {"h5", 0}, {"d7", 20}}}}}),
                    400, "limit_wert");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM einstellungen WHERE schluessel='pool.stufen_anteil'"), "0");
    a = rufen("PUT", "/api/v1/verwaltung/pool-stufen", haupt,
              {{"stufen", {{{"kennung", "pro"}, {"h5", 25}, {"d7", 30}}}}});
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(lesen(a)["stufen"][1]["d7"], 30);
    EXPECT_EQ(wert("SELECT wert FROM einstellungen WHERE schluessel='pool.stufen_anteil'"),
              "{\"free\":[4,4],\"pro\":[25,30],\"ultra\":[0,200],\"x5\":[100,100]}");
    // A damaged stored tier keeps its built-in values.
    sql("UPDATE einstellungen SET wert='{\"free\":[4.5,4],\"pro\":[0,20],\"ultra\":[-1,300]}' WHERE "
        "schluessel='pool.stufen_anteil'");
    const json stufen = lesen(rufen("GET", "/api/v1/verwaltung/pool-stufen", staff))["stufen"];
    EXPECT_EQ(stufen[0]["h5"], 4);
    EXPECT_EQ(stufen[1]["h5"], 20);
    EXPECT_EQ(stufen[3]["d7"], 300);

    // The service switch.
    a = rufen("PUT", m + "/pool-service", staff, {{"an", true}});
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(lesen(a), (json{{"ok", true}, {"pool_service", true}}));
    EXPECT_EQ(wert("SELECT pool_ohne_einbringen FROM konten WHERE id='m'"), "1");
    EXPECT_EQ(rufen("PUT", m + "/pool-service", staff, {{"an", "true"}}).status, 422);

    // The pools overview starts with claude and xai.
    const json pools = lesen(rufen("GET", "/api/v1/verwaltung/pools", staff))["pools"];
    ASSERT_GE(pools.size(), 2u);
    EXPECT_EQ(pools[0]["anbieter"], "claude");
    EXPECT_EQ(pools[1]["anbieter"], "xai");
    EXPECT_EQ(pools[0]["zustand"], "keins");

    // The report counts pool and own-subscription use only.
    const std::string heute = lib::jetzt_text().substr(0, 10);
    sql("INSERT INTO buchungen(ts, konto_id, art, betrag_mikro, wert_mikro, anbieter, tokens_ein, "
        "tokens_aus) VALUES "
        "('" +
        heute +
        "T01:00:00.000Z', 'm', 'pool', -300, 500, 'claude', 10, 20), "
        "('" +
        heute +
        "T02:00:00.000Z', 'm', 'eigen', 0, 700, 'claude', 1, 2), "
        "('" +
        heute +
        "T03:00:00.000Z', 'm', 'fremd', -9, 9, 'claude', 100, 100), "
        "('" +
        heute + "T04:00:00.000Z', 'm', 'bonus', 9, 9, 'claude', 100, 100)");
    a = rufen("GET", "/api/v1/verwaltung/nutzung?von=" + heute + "&bis=" + heute, staff);
    ASSERT_EQ(a.status, 200) << a.koerper;
    const json bericht = lesen(a);
    EXPECT_EQ(bericht["tage"], (json{{{"tag", heute},
                                      {"konto_id", "m"},
                                      {"nutzer", "anna"},
                                      {"anbieter", "claude"},
                                      {"nachrichten", 2},
                                      {"tokens_ein", 11},
                                      {"tokens_aus", 22},
                                      {"wert_mikro", 1200},
                                      {"pool_mikro", 300},
                                      {"pool_nachrichten", 1}}}));
    std::vector<std::string> nutzer;
    for (const auto& b : bericht["budgets"])
        nutzer.push_back(b["konto_id"]);
    EXPECT_EQ(nutzer, (std::vector<std::string>{"m", "staff2", "sup"})) << "the main user is never listed";
    EXPECT_EQ(bericht["budgets"][0]["pools"].size(), 2u);
    EXPECT_EQ(lesen(rufen("GET", "/api/v1/verwaltung/nutzung", staff))["bis"], heute);

    fehler_erwartet(rufen("GET", "/api/v1/verwaltung/nutzung?von=2026-01-01&bis=2027-01-03", staff), 400,
                    "zeitraum", "Zeitraum: von <= bis, höchstens 366 Tage.");
    fehler_erwartet(rufen("GET", "/api/v1/verwaltung/nutzung?von=2026-03-02&bis=2026-03-01", staff), 400,
                    "zeitraum");
    EXPECT_EQ(rufen("GET", "/api/v1/verwaltung/nutzung?von=2026-01-01&bis=2027-01-02", staff).status, 200);
    for (const char* von : {"01.12.2026", "2026-02-30", "2026-1-01"})
        fehler_erwartet(rufen("GET", std::string("/api/v1/verwaltung/nutzung?von=") + von, staff), 400,
                        "datum", "Datum bitte als JJJJ-MM-TT.");
}

} // namespace
