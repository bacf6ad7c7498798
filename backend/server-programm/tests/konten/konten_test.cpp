// The profile change PATCH /api/v1/ich through the real server on loopback, the session length
// read from the account's setting, and the sign-in that creates sessions with that length.
#include "db/db.hpp"
#include "konten/konten.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"
#include "zugang/zugang.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

constexpr const char* PASSWORT = "richtiges-passwort";
constexpr const char* FERN = "9999-12-31T00:00:00.000Z";

// "a" is the owner (theme "system", German), "b" another account. Sessions: "sa" is the one the
// requests of "a" use; "a_kurz" ends in two hours, "a_lang" in forty days; "sb" belongs to "b".
class KontenTest : public test::ServerTest {
  protected:
    std::map<std::string, std::string> tokens;

    void SetUp() override {
        {
            SQLite::Database db = db::oeffnen(db_pfad);
            for (auto [id, hauptnutzer] : {std::pair{"a", true}, std::pair{"b", false}})
                test::konto_anlegen(db, {.id = id,
                                         .anzeigename = "Alt",
                                         .passwort_hash = passwort::hash_erzeugen(PASSWORT),
                                         .hauptnutzer = hauptnutzer,
                                         .email_bestaetigt_at = "t"});
        }
        sitzung("sa", "a", FERN);
        sitzung("a_kurz", "a", lib::zeitpunkt_in_sekunden(2 * 3600));
        sitzung("a_lang", "a", lib::zeitpunkt_in_sekunden(40 * 86400));
        sitzung("sb", "b", FERN);
        starten();
    }

    // A session on the account's one device ("g<konto>").
    void sitzung(const std::string& id, const std::string& konto, const std::string& ablauf) {
        tokens[id] = test::sitzung_anlegen(
            db_pfad, {.konto = konto, .id = id, .kennung = "k" + konto, .ablauf_at = ablauf});
    }

    test::HttpAntwort patch(const std::string& koerper, const std::string& sitzung = "sa",
                            const std::string& typ = "application/json") {
        test::Aufruf aufruf{.koerper = koerper, .typ = typ};
        if (!sitzung.empty()) {
            aufruf.cookie = tokens[sitzung];
            aufruf.kopf = {{"x-zelta", "1"}};
        }
        return test::anfrage(port, "PATCH", "/api/v1/ich", aufruf);
    }

    std::string ablauf(const std::string& sitzung) {
        return wert("SELECT ablauf_at FROM sitzungen WHERE id='" + sitzung + "'");
    }
    std::string einstellung(const std::string& konto) {
        return wert("SELECT wert FROM einstellungen WHERE schluessel='konto." + konto + ".sitzung_stunden'");
    }
};

std::string fehler_von(const test::HttpAntwort& a) {
    return json::parse(a.koerper, nullptr, false).value("fehler", "");
}

// Whether the time text lies within a minute of now plus the seconds.
::testing::AssertionResult etwa_in(const std::string& zeit, int64_t sekunden) {
    if (zeit > lib::zeitpunkt_in_sekunden(sekunden - 60) && zeit < lib::zeitpunkt_in_sekunden(sekunden + 60))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << zeit << " liegt nicht bei jetzt + " << sekunden << " s";
}

std::string wiederholt(const std::string& teil, int n) {
    std::string aus;
    for (int i = 0; i < n; ++i)
        aus += teil;
    return aus;
}

TEST_F(KontenTest, AnzeigenameWirdGetrimmtUndNachZeichenGezaehlt) {
    struct Fall {
        std::string name;
        int status;
        std::string gespeichert; // empty: refused, the stored name stays as it was
    };
    const std::string ae80 = wiederholt("ä", 80); // 160 bytes
    const std::vector<Fall> faelle = {
        {"  Ada Lovelace \t", 200, "Ada Lovelace"},
        {"\u3000\u00a0Grace\u2003\n", 200, "Grace"},
        {ae80, 200, ae80},
        {"  " + ae80 + "  ", 200, ae80},
        {wiederholt("ä", 81), 400, ""},
        {wiederholt("a", 81), 400, ""},
        {"   ", 400, ""},
        {"\u3000\t", 400, ""},
        {"", 400, ""},
    };
    for (const auto& f : faelle) {
        sql("UPDATE konten SET anzeigename='Alt', geaendert_at='t' WHERE id='a'");
        auto a = patch(json{{"anzeigename", f.name}}.dump());
        ASSERT_EQ(a.status, f.status) << f.name << ": " << a.koerper;
        if (f.status == 200) {
            EXPECT_EQ(json::parse(a.koerper)["konto"]["anzeigename"], f.gespeichert);
            EXPECT_EQ(wert("SELECT anzeigename FROM konten WHERE id='a'"), f.gespeichert);
            EXPECT_NE(wert("SELECT geaendert_at FROM konten WHERE id='a'"), "t");
        } else {
            EXPECT_EQ(a.koerper,
                      R"({"fehler":"name_ungueltig","meldung":"Bitte einen Namen (1–80 Zeichen) angeben."})");
            EXPECT_EQ(wert("SELECT anzeigename FROM konten WHERE id='a'"), "Alt");
            EXPECT_EQ(wert("SELECT geaendert_at FROM konten WHERE id='a'"), "t");
        }
    }
    EXPECT_EQ(wert("SELECT anzeigename FROM konten WHERE id='b'"), "Alt");
}

TEST_F(KontenTest, SpracheUndThemaNurInDenErlaubtenFormen) {
    struct Fall {
        json koerper;
        int status;
        std::string fehler;
        std::string sprache, thema; // stored afterwards
    };
    const std::vector<Fall> faelle = {
        {{{"sprache", "en"}}, 200, "", "en", "system"},
        {{{"sprache", "DE"}}, 400, "sprache_ungueltig", "de", "system"},
        {{{"sprache", " de"}}, 400, "sprache_ungueltig", "de", "system"},
        {{{"sprache", "fr"}}, 400, "sprache_ungueltig", "de", "system"},
        {{{"thema", "system"}}, 200, "", "de", "dunkel"},
        {{{"thema", "hell"}}, 200, "", "de", "hell"},
        {{{"thema", "Hell"}}, 400, "thema_ungueltig", "de", "system"},
        {{{"thema", "System"}}, 400, "thema_ungueltig", "de", "system"},
        {{{"thema", "blau"}}, 400, "thema_ungueltig", "de", "system"},
        {{{"sprache", nullptr}, {"thema", nullptr}}, 200, "", "de", "system"},
    };
    for (const auto& f : faelle) {
        sql("UPDATE konten SET sprache='de', thema='system' WHERE id='a'");
        auto a = patch(f.koerper.dump());
        ASSERT_EQ(a.status, f.status) << f.koerper.dump() << ": " << a.koerper;
        EXPECT_EQ(fehler_von(a), f.fehler) << f.koerper.dump();
        EXPECT_EQ(wert("SELECT sprache FROM konten WHERE id='a'"), f.sprache) << f.koerper.dump();
        EXPECT_EQ(wert("SELECT thema FROM konten WHERE id='a'"), f.thema) << f.koerper.dump();
        if (f.status == 200) {
            auto ansicht = json::parse(a.koerper);
            EXPECT_EQ(ansicht["konto"]["sprache"], f.sprache);
            EXPECT_EQ(ansicht["konto"]["thema"], f.thema == "hell" ? "hell" : "dunkel");
        }
    }
    EXPECT_EQ(test::anfrage(
                  port, "PATCH", "/api/v1/ich",
                  {.cookie = tokens["sa"], .koerper = R"({"sprache":"Sprache"})", .kopf = {{"x-zelta", "1"}}})
                  .koerper,
              R"({"fehler":"sprache_ungueltig","meldung":"Sprache: de oder en."})");
    EXPECT_EQ(patch(R"({"thema":"x"})").koerper,
              R"({"fehler":"thema_ungueltig","meldung":"Thema: hell oder dunkel."})");
}

TEST_F(KontenTest, SpracheUndThemaErreichenDenEreignisstromDesKontos) {
    test::StromLeser strom(port, "/api/v1/ereignisse", {.cookie = tokens["a_kurz"]});
    ASSERT_EQ(strom.status(), 200);
    auto erster = strom.naechster_rahmen(std::chrono::seconds(5));
    ASSERT_TRUE(erster.has_value());
    ASSERT_EQ(erster->rfind("event: verbunden\n", 0), 0u) << *erster;

    auto a = patch(R"({"sprache":"en","thema":"system"})");
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(strom.naechster_rahmen(std::chrono::seconds(5)),
              "event: sprache\ndata: {\"art\":\"sprache\",\"sprache\":\"en\"}\n\n");
    EXPECT_EQ(strom.naechster_rahmen(std::chrono::seconds(5)),
              "event: thema\ndata: {\"art\":\"thema\",\"thema\":\"dunkel\"}\n\n");

    // A valid language with a theme outside the three: the language is stored and announced, the
    // theme neither.
    auto b = patch(R"({"sprache":"de","thema":"blau"})");
    EXPECT_EQ(b.status, 400);
    EXPECT_EQ(fehler_von(b), "thema_ungueltig");
    EXPECT_EQ(wert("SELECT sprache FROM konten WHERE id='a'"), "de");
    EXPECT_EQ(strom.naechster_rahmen(std::chrono::seconds(5)),
              "event: sprache\ndata: {\"art\":\"sprache\",\"sprache\":\"de\"}\n\n");

    // The other account's change is not on this account's stream; the next frame is a's own.
    ASSERT_EQ(patch(R"({"sprache":"en"})", "sb").status, 200);
    ASSERT_EQ(patch(R"({"thema":"hell"})").status, 200);
    EXPECT_EQ(strom.naechster_rahmen(std::chrono::seconds(5)),
              "event: thema\ndata: {\"art\":\"thema\",\"thema\":\"hell\"}\n\n");
}

TEST_F(KontenTest, SchritteSchreibenBisZumErstenFehler) {
    auto a = patch(json{
        {"anzeigename", " Neu "},
        {"sprache", "EN"},
        {"thema", "hell"},
        {"limits_aus", {"xai"}},
        {"sitzung_stunden",
         8}}.dump());
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(fehler_von(a), "sprache_ungueltig");
    EXPECT_EQ(wert("SELECT anzeigename FROM konten WHERE id='a'"), "Neu");
    EXPECT_EQ(wert("SELECT sprache || '/' || thema FROM konten WHERE id='a'"), "de/system");
    EXPECT_EQ(wert("SELECT limits_aus FROM konten WHERE id='a'"), "<NULL>");
    EXPECT_EQ(einstellung("a"), "<keine Zeile>");
    EXPECT_EQ(ablauf("sa"), FERN);

    // Everything valid: all five applied in one request.
    auto b = patch(json{
        {"anzeigename", "Neu"},
        {"sprache", "en"},
        {"thema", "hell"},
        {"limits_aus", {"xai"}},
        {"sitzung_stunden",
         168}}.dump());
    ASSERT_EQ(b.status, 200) << b.koerper;
    auto ansicht = json::parse(b.koerper);
    EXPECT_EQ(ansicht["konto"]["sprache"], "en");
    EXPECT_EQ(ansicht["konto"]["thema"], "hell");
    EXPECT_EQ(ansicht["limits_aus"], json::array({"xai"}));
    EXPECT_EQ(ansicht["sitzung_stunden"], 168);
    EXPECT_EQ(ansicht["geraet_id"], "ga");
    EXPECT_EQ(einstellung("a"), "168");
}

TEST_F(KontenTest, LimitsAusNurBekannteAnbieterSortiertUndEinmal) {
    struct Fall {
        json liste;
        std::string gespeichert;
    };
    const std::vector<Fall> faelle = {
        {{"openrouter", "claude", "gibtsnicht", "claude"}, R"(["claude","openrouter"])"},
        {{"lokal", "engine", "duvavazudi", "xai", "openai", "gemini", "openrouter", "claude"},
         R"(["claude","duvavazudi","engine","gemini","lokal","openai","openrouter","xai"])"},
        {{"Claude", " xai", "openrouter ", ""}, "[]"},
        {json::array(), "[]"},
    };
    for (const auto& f : faelle) {
        sql("UPDATE konten SET limits_aus=NULL WHERE id='a'");
        auto a = patch(json{{"limits_aus", f.liste}}.dump());
        ASSERT_EQ(a.status, 200) << f.liste.dump() << ": " << a.koerper;
        EXPECT_EQ(wert("SELECT limits_aus FROM konten WHERE id='a'"), f.gespeichert) << f.liste.dump();
        // The owner's default ["openrouter"] gives way to whatever was stored, "[]" included.
        EXPECT_EQ(json::parse(a.koerper)["limits_aus"], json::parse(f.gespeichert)) << f.liste.dump();
    }

    // Any account may set its own list.
    auto b = patch(R"({"limits_aus":["gemini"]})", "sb");
    ASSERT_EQ(b.status, 200) << b.koerper;
    EXPECT_EQ(wert("SELECT limits_aus FROM konten WHERE id='b'"), R"(["gemini"])");

    // Not an array of texts: refused by the body reader, nothing stored.
    sql("UPDATE konten SET limits_aus=NULL WHERE id='a'");
    for (const char* koerper : {R"({"limits_aus":"claude"})", R"({"limits_aus":["claude",1]})",
                                R"({"limits_aus":{"claude":true}})", R"({"limits_aus":[null]})"}) {
        auto a = patch(koerper);
        EXPECT_EQ(a.status, 422) << koerper << ": " << a.koerper;
    }
    EXPECT_EQ(wert("SELECT limits_aus FROM konten WHERE id='a'"), "<NULL>");
}

TEST_F(KontenTest, SitzungStundenKuerztNurLaengereSitzungen) {
    const std::string kurz = ablauf("a_kurz");
    auto a = patch(R"({"sitzung_stunden":8})");
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(json::parse(a.koerper)["sitzung_stunden"], 8);
    EXPECT_EQ(einstellung("a"), "8");
    EXPECT_TRUE(etwa_in(ablauf("sa"), 8 * 3600));
    EXPECT_TRUE(etwa_in(ablauf("a_lang"), 8 * 3600));
    EXPECT_EQ(ablauf("a_kurz"), kurz);
    EXPECT_EQ(ablauf("sb"), FERN);
    // The shortened session that sent the request still works.
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/ich", {.cookie = tokens["sa"]}).status, 200);

    // 0 returns to the default of 30 days: nothing is lengthened, only a session beyond that is cut.
    const std::string acht = ablauf("sa");
    sitzung("a_40", "a", lib::zeitpunkt_in_sekunden(40 * 86400));
    auto b = patch(R"({"sitzung_stunden":0})");
    ASSERT_EQ(b.status, 200) << b.koerper;
    EXPECT_TRUE(json::parse(b.koerper)["sitzung_stunden"].is_null());
    EXPECT_EQ(einstellung("a"), "<keine Zeile>");
    EXPECT_EQ(ablauf("sa"), acht);
    EXPECT_EQ(ablauf("a_kurz"), kurz);
    EXPECT_TRUE(etwa_in(ablauf("a_40"), 30 * 86400));
    EXPECT_EQ(ablauf("sb"), FERN);

    // 0 without a setting is no error either.
    EXPECT_EQ(patch(R"({"sitzung_stunden":0})").status, 200);
}

TEST_F(KontenTest, UngueltigeSitzungsdauerAendertNichts) {
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('konto.a.sitzung_stunden', '168')");
    struct Fall {
        std::string koerper;
        int status;
    };
    const std::vector<Fall> faelle = {
        {R"({"sitzung_stunden":24})", 400},
        {R"({"sitzung_stunden":-1})", 400},
        {R"({"sitzung_stunden":-8})", 400},
        {R"({"sitzung_stunden":9223372036854775807})", 400},
        {R"({"sitzung_stunden":8.5})", 422},
        {R"({"sitzung_stunden":8.0})", 422},
        {R"({"sitzung_stunden":"8"})", 422},
        {R"({"sitzung_stunden":true})", 422},
        {R"({"sitzung_stunden":18446744073709551615})", 422},
    };
    for (const auto& f : faelle) {
        auto a = patch(f.koerper);
        EXPECT_EQ(a.status, f.status) << f.koerper << ": " << a.koerper;
        if (f.status == 400) {
            EXPECT_EQ(a.koerper,
                      R"({"fehler":"dauer_ungueltig","meldung":"Sitzungsdauer: 1, 8, 168 oder 720 )"
                      R"(Stunden."})");
        }
    }
    EXPECT_EQ(einstellung("a"), "168");
    EXPECT_EQ(ablauf("sa"), FERN);
}

TEST_F(KontenTest, KoerperWirdNachDerAnmeldungGelesen) {
    // Without a session the session check answers, whatever the body.
    EXPECT_EQ(patch("{", "").status, 401);
    EXPECT_EQ(patch(R"({"sprache":"en"})", "", "").status, 401);

    EXPECT_EQ(patch(R"({"sprache":"en"})", "sa", "").status, 415);
    EXPECT_EQ(patch(R"({"sprache":"en"})", "sa", "text/plain").status, 415);
    EXPECT_EQ(patch("{", "sa").status, 400);
    EXPECT_EQ(patch(R"({"sprache":"en","sprache":"de"})", "sa").status, 400);
    EXPECT_EQ(patch(R"({"anzeigename":5})", "sa").status, 422);
    EXPECT_EQ(patch(R"("de")", "sa").status, 422);
    EXPECT_EQ(wert("SELECT sprache || '/' || anzeigename || '/' || geaendert_at FROM konten WHERE id='a'"),
              "de/Alt/t");

    // An empty object and an object of nulls change nothing and answer the view; members the
    // body does not know are ignored.
    for (const char* koerper :
         {"{}",
          R"({"anzeigename":null,"sprache":null,"thema":null,"limits_aus":null,"sitzung_stunden":null})",
          R"({"unbekannt":"x"})"}) {
        auto a = patch(koerper);
        ASSERT_EQ(a.status, 200) << koerper << ": " << a.koerper;
        auto ansicht = json::parse(a.koerper);
        EXPECT_EQ(ansicht["konto"]["anzeigename"], "Alt");
        EXPECT_EQ(ansicht["limits_aus"], json::array({"openrouter"}));
        EXPECT_TRUE(ansicht["sitzung_stunden"].is_null());
    }
    EXPECT_EQ(wert("SELECT geaendert_at FROM konten WHERE id='a'"), "t");
    EXPECT_EQ(wert("SELECT limits_aus FROM konten WHERE id='a'"), "<NULL>");
    EXPECT_EQ(ablauf("sa"), FERN);
}

TEST_F(KontenTest, AnmeldungLegtSitzungMitDerDauerDesKontosAn) {
    struct Fall {
        const char* einstellung; // nullptr: no setting
        int64_t sekunden;
    };
    const std::vector<Fall> faelle = {
        {nullptr, 2592000}, {"8", 28800}, {"+8", 28800}, {"1", 3600}, {"12", 2592000}, {"8 ", 2592000},
    };
    for (const auto& f : faelle) {
        sql("DELETE FROM einstellungen WHERE schluessel='konto.b.sitzung_stunden'");
        if (f.einstellung)
            sql(fmt::format("INSERT INTO einstellungen(schluessel, wert) VALUES ('konto.b.sitzung_stunden', "
                            "'{}')",
                            f.einstellung));
        auto a = test::anfrage(port, "POST", "/api/v1/anmeldung",
                               {.koerper = json{{"email", "b@x.de"}, {"passwort", PASSWORT}}.dump()});
        ASSERT_EQ(a.status, 200) << a.koerper;
        std::string token = json::parse(a.koerper)["sitzung"];
        EXPECT_EQ(a.kopf["set-cookie"], fmt::format("zelta_sitzung={}; Path=/; HttpOnly; SameSite=Strict; "
                                                    "Max-Age={}",
                                                    token, f.sekunden))
            << (f.einstellung ? f.einstellung : "ohne");
        EXPECT_TRUE(
            etwa_in(wert("SELECT ablauf_at FROM sitzungen WHERE token_hash='" + lib::sha256_hex(token) + "'"),
                    f.sekunden));
    }
}

TEST(SitzungStundenLesen, NurDieVierLaengenZaehlen) {
    test::TempOrdner ordner;
    SQLite::Database db = db::oeffnen(ordner / "zelta.db");
    struct Fall {
        const char* wert; // nullptr: no setting
        int64_t sekunden;
    };
    // Two default days, so that the default differs from 720 hours.
    const int64_t vorgabe = 2 * 86400;
    const std::vector<Fall> faelle = {
        {nullptr, vorgabe},
        {"1", 3600},
        {"8", 28800},
        {"168", 604800},
        {"720", 2592000},
        {"+8", 28800},
        {"0008", 28800},
        {"0", vorgabe},
        {"24", vorgabe},
        {"-1", vorgabe},
        {"-8", vorgabe},
        {"8 ", vorgabe},
        {" 8", vorgabe},
        {"8h", vorgabe},
        {"8.0", vorgabe},
        {"", vorgabe},
        {"+", vorgabe},
        {"++8", vorgabe},
        {"abc", vorgabe},
        {"99999999999999999999", vorgabe},
        {"9223372036854775807", vorgabe},
    };
    for (const auto& f : faelle) {
        db.exec("DELETE FROM einstellungen");
        if (f.wert) {
            SQLite::Statement s(db, "INSERT INTO einstellungen(schluessel, wert) VALUES "
                                    "('konto.k1.sitzung_stunden', ?1)");
            s.bind(1, f.wert);
            s.exec();
        }
        EXPECT_EQ(konten::sitzung_stunden_lesen(db, "k1", 2), f.sekunden) << (f.wert ? f.wert : "ohne");
        // The setting belongs to one account only.
        EXPECT_EQ(konten::sitzung_stunden_lesen(db, "k2", 2), vorgabe);
    }
    db.exec("DELETE FROM einstellungen");
    db.exec("INSERT INTO einstellungen(schluessel, wert) VALUES ('konto.k1.sitzung_stunden', '168')");
    EXPECT_EQ(konten::sitzung_stunden_lesen(db, "k1", 30), 604800);
    db.exec("DELETE FROM einstellungen");
    EXPECT_EQ(konten::sitzung_stunden_lesen(db, "k1", 30), 2592000);
}

} // namespace
