// Schedules: the next run time in its zones, the planner job that fires them, the routes over real
// HTTP and the alarm clock.
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "konten_http.hpp"
#include "laufzeit/zeitplaene.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

int64_t ms(const std::string& text) {
    return *lib::rfc3339_ms(text);
}

std::string naechste(const std::string& art, const std::string& ausdruck, const std::string& jetzt,
                     const std::string& zone = "Europe/Berlin",
                     std::optional<std::string> basis = std::nullopt) {
    const auto z = laufzeit::naechste_zeit_berechnen(
        art, ausdruck, zone, basis ? std::optional<int64_t>(ms(*basis)) : std::nullopt, ms(jetzt));
    return z ? lib::zeit_text_aus_ms(*z) : "-";
}

TEST(ZeitplanZeit, EinmalTaeglichUndAlle) {
    struct Fall {
        std::string art, ausdruck, jetzt, zone;
        std::optional<std::string> basis;
        std::string erwartet;
    } faelle[] = {
        {"einmal",
         "2030-10-30T09:00",
         "2030-10-01T00:00:00.000Z",
         "Europe/Berlin",
         {},
         "2030-10-30T08:00:00.000Z"},
        {"einmal",
         " 2030-10-30T09:00 ",
         "2030-10-01T00:00:00.000Z",
         "Europe/Berlin",
         {},
         "2030-10-30T08:00:00.000Z"},
        {"einmal", "2030-10-30T09:00", "2030-10-30T08:00:00.000Z", "Europe/Berlin", {}, "-"},
        {"einmal", "2030-10-30T09:00:00", "2030-10-01T00:00:00.000Z", "Europe/Berlin", {}, "-"},
        // Spring forward: 02:30 does not exist; autumn: 02:30 twice, the earlier instant counts.
        {"einmal", "2030-03-31T02:30", "2030-03-01T00:00:00.000Z", "Europe/Berlin", {}, "-"},
        {"einmal",
         "2030-10-27T02:30",
         "2030-10-01T00:00:00.000Z",
         "Europe/Berlin",
         {},
         "2030-10-27T00:30:00.000Z"},
        {"einmal",
         "2030-10-30T09:00",
         "2030-10-01T00:00:00.000Z",
         "Etc/GMT+1",
         {},
         "2030-10-30T10:00:00.000Z"},
        {"einmal",
         "2030-07-04T09:00",
         "2030-07-01T00:00:00.000Z",
         "US/Eastern",
         {},
         "2030-07-04T13:00:00.000Z"},
        {"einmal", "2030-10-30T09:00", "2030-10-01T00:00:00.000Z", "europe/berlin", {}, "-"},
        {"einmal", "2030-10-30T09:00", "2030-10-01T00:00:00.000Z", " Europe/Berlin", {}, "-"},
        {"taeglich", "9:5", "2030-06-03T05:00:00.000Z", "Europe/Berlin", {}, "2030-06-03T07:05:00.000Z"},
        {"taeglich", " 09:00 ", "2030-06-03T05:00:00.000Z", "Europe/Berlin", {}, "2030-06-03T07:00:00.000Z"},
        {"taeglich", "09:00", "2030-06-03T07:00:00.000Z", "Europe/Berlin", {}, "2030-06-04T07:00:00.000Z"},
        {"taeglich", "02:30", "2030-03-30T12:00:00.000Z", "Europe/Berlin", {}, "2030-04-01T00:30:00.000Z"},
        {"taeglich", "24:00", "2030-06-03T05:00:00.000Z", "Europe/Berlin", {}, "-"},
        {"taeglich", "12:60", "2030-06-03T05:00:00.000Z", "Europe/Berlin", {}, "-"},
        {"taeglich", "0930", "2030-06-03T05:00:00.000Z", "Europe/Berlin", {}, "-"},
        {"taeglich", ":30", "2030-06-03T05:00:00.000Z", "Europe/Berlin", {}, "-"},
        {"taeglich", "09:00:00", "2030-06-03T05:00:00.000Z", "Europe/Berlin", {}, "-"},
        {"alle", "5", "2030-06-03T10:12:00.000Z", "UTC", "2030-06-03T10:00:00.000Z",
         "2030-06-03T10:15:00.000Z"},
        {"alle", "5", "2030-06-03T10:15:00.000Z", "UTC", "2030-06-03T10:00:00.000Z",
         "2030-06-03T10:20:00.000Z"},
        {"alle", "5", "2030-06-03T10:12:00.000Z", "UTC", "2030-06-03T10:30:00.000Z",
         "2030-06-03T10:30:00.000Z"},
        {"alle", "5", "2030-06-03T10:12:07.500Z", "UTC", {}, "2030-06-03T10:17:07.500Z"},
        {"alle", " +5 ", "2030-06-03T10:00:00.000Z", "UTC", {}, "2030-06-03T10:05:00.000Z"},
        {"alle", "44640", "2030-06-03T10:00:00.000Z", "UTC", {}, "2030-07-04T10:00:00.000Z"},
        {"alle", "0", "2030-06-03T10:00:00.000Z", "UTC", {}, "-"},
        {"alle", "-5", "2030-06-03T10:00:00.000Z", "UTC", {}, "-"},
        {"alle", "44641", "2030-06-03T10:00:00.000Z", "UTC", {}, "-"},
        {"alle", "1.5", "2030-06-03T10:00:00.000Z", "UTC", {}, "-"},
        {"woechentlich", "5", "2030-06-03T10:00:00.000Z", "UTC", {}, "-"},
        // Only names of the tz database: files of the zone folder are no zones.
        {"alle", "5", "2030-06-03T10:00:00.000Z", "localtime", {}, "-"},
        {"alle", "5", "2030-06-03T10:00:00.000Z", "posix/Europe/Berlin", {}, "-"},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(naechste(f.art, f.ausdruck, f.jetzt, f.zone, f.basis), f.erwartet)
            << f.art << " '" << f.ausdruck << "' " << f.zone;
}

TEST(ZeitplanZeit, Cron) {
    struct Fall {
        std::string ausdruck, jetzt, erwartet;
    } faelle[] = {
        {"* * * * *", "2030-06-03T10:00:30.000Z", "2030-06-03T10:01:00.000Z"},
        {"* * * * *", "2030-06-03T10:00:00.000Z", "2030-06-03T10:01:00.000Z"},
        // 2030-06-07 is a Friday: Monday to Friday skips the weekend.
        {"0 9 * * 1-5", "2030-06-07T08:00:00.000Z", "2030-06-10T07:00:00.000Z"},
        // Neither day field is a bare star: the first of the month or any Monday.
        {"0 9 1 * 1", "2030-06-04T08:00:00.000Z", "2030-06-10T07:00:00.000Z"},
        {"0 9 1 * 1", "2030-07-23T08:00:00.000Z", "2030-07-29T07:00:00.000Z"},
        {"0 9 1 * 1", "2030-07-30T08:00:00.000Z", "2030-08-01T07:00:00.000Z"},
        {"0 9 */1 * 1", "2030-06-04T08:00:00.000Z", "2030-06-05T07:00:00.000Z"},
        {"0 9 * * 7", "2030-06-03T08:00:00.000Z", "2030-06-09T07:00:00.000Z"},
        {"0 9 * * 0", "2030-06-03T08:00:00.000Z", "2030-06-09T07:00:00.000Z"},
        {"*/15 8-18 * * 1-5", "2030-06-03T16:50:00.000Z", "2030-06-04T06:00:00.000Z"},
        {"0 0 30 2 *", "2030-06-03T08:00:00.000Z", "-"},
        {"0 0 29 2 *", "2031-03-02T08:00:00.000Z", "2032-02-28T23:00:00.000Z"},
        {"0 0 29 2 *", "2030-01-01T08:00:00.000Z", "-"},
        // Spring forward skips 02:30 on that night; in autumn 02:30 comes twice.
        {"30 2 * * *", "2030-03-30T12:00:00.000Z", "2030-04-01T00:30:00.000Z"},
        {"30 2 * * *", "2030-10-26T12:00:00.000Z", "2030-10-27T00:30:00.000Z"},
        {"30 2 * * *", "2030-10-27T00:30:00.000Z", "2030-10-27T01:30:00.000Z"},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(naechste("cron", f.ausdruck, f.jetzt), f.erwartet) << f.ausdruck << " @ " << f.jetzt;
    for (const std::string falsch :
         {"* * * * * *", "60 * * * *", "5-1 * * * *", "1,,2 * * * *", "*/0 * * * *", "1/2/3 * * * *",
          "0 9 * * MON", "0 0 0 * *", "* * * *", ""})
        EXPECT_FALSE(laufzeit::cron_lesen(falsch)) << "'" << falsch << "'";
    const auto m = laufzeit::cron_lesen("5/20 1,3 * * 7");
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->minuten[5] && m->minuten[25] && m->minuten[45] && !m->minuten[0] && !m->minuten[6]);
    EXPECT_TRUE(m->stunden[1] && m->stunden[3] && !m->stunden[2]);
    EXPECT_TRUE(m->wochentage[0] && m->wochentage[7] && m->monatstag_stern && !m->wochentag_stern);
}

// The planner job on a database of its own: account "a" with the manager "g" (chat "c").
class ZeitplanJob : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    std::string pfad = ordner / "zelta.db";
    ereignisse::ServerZustand zustand = ereignisse::zustand_starten(pfad, ereignisse::ServerKonfig{});
    laufzeit::Dienste dienste;

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "a"});
        auto db = zustand.db();
        db->exec(
            "INSERT INTO chats(id, konto_id, titel, anbieter, modell, erstellt_at, geaendert_at, agent_id) "
            "VALUES ('c', 'a', 'Chef', 'lokal', 'm', 't', 't', 'g');"
            "INSERT INTO agenten(id, konto_id, art, name, chat_id, erstellt_at) VALUES "
            "('g', 'a', 'manager', 'Chef', 'c', 't')");
    }
    std::string wert(const std::string& sql) { return test::sql_wert(pfad, sql); }
    void sql(const std::string& text) {
        auto db = zustand.db();
        db->exec(text);
    }
    void plan(const std::string& art, const std::string& ausdruck, const std::string& naechster,
              const std::string& verpasst = "nachholen") {
        auto db = zustand.db();
        db->exec("DELETE FROM aufgaben; DELETE FROM zeitplaene");
        auto& s =
            db.sql("INSERT INTO zeitplaene(id, konto_id, agent_id, name, text, art, ausdruck, verpasst, "
                   "naechster_at, erstellt_at) VALUES ('p', 'a', 'g', 'P', 'Bericht', ?1, ?2, ?3, ?4, 't')");
        s.bind(1, art);
        s.bind(2, ausdruck);
        s.bind(3, verpasst);
        s.bind(4, naechster);
        s.exec();
        s.reset();
    }
    std::string stand() {
        return wert(
            "SELECT COALESCE(naechster_at, '-') || '|' || aktiv || '|' || COALESCE(letzter_at, '-') || '|' "
            "|| "
            "(SELECT COUNT(*) FROM aufgaben WHERE zeitplan_id='p' AND quelle='zeitplan') FROM zeitplaene");
    }
};

TEST_F(ZeitplanJob, FaelligeLaeufeNachVerpasstUndOffenenAufgaben) {
    struct Fall {
        std::string art, ausdruck, naechster, verpasst, jetzt, erwartet;
    } faelle[] = {
        // Down from Monday 08:00 to Wednesday 12:00 (2030-06-03 is a Monday).
        {"taeglich", "09:00", "2030-06-03T07:00:00.000Z", "nachholen", "2030-06-05T10:00:00.000Z",
         "2030-06-06T07:00:00.000Z|1|2030-06-05T10:00:00.000Z|1"},
        {"taeglich", "09:00", "2030-06-03T07:00:00.000Z", "auslassen", "2030-06-05T10:00:00.000Z",
         "2030-06-06T07:00:00.000Z|1|-|0"},
        {"alle", "60", "2030-06-03T10:00:00.000Z", "nachholen", "2030-06-03T13:30:00.000Z",
         "2030-06-03T14:00:00.000Z|1|2030-06-03T13:30:00.000Z|1"},
        {"alle", "60", "2030-06-03T10:00:00.000Z", "auslassen", "2030-06-03T10:02:00.000Z",
         "2030-06-03T11:00:00.000Z|1|2030-06-03T10:02:00.000Z|1"},
        {"alle", "60", "2030-06-03T10:00:00.000Z", "auslassen", "2030-06-03T10:02:00.001Z",
         "2030-06-03T11:00:00.000Z|1|-|0"},
        {"einmal", "2030-06-03T12:00", "2030-06-03T10:00:00.000Z", "nachholen", "2030-06-03T10:00:05.000Z",
         "-|0|2030-06-03T10:00:05.000Z|1"},
        // Not due yet: untouched.
        {"alle", "60", "2030-06-03T10:00:00.000Z", "nachholen", "2030-06-03T09:59:59.999Z",
         "2030-06-03T10:00:00.000Z|1|-|0"},
        {"taeglich", "09:00", "2030-06-03T07:00:00.000Z", "nachholen", "2030-06-03T07:00:10.000Z",
         "2030-06-04T07:00:00.000Z|1|2030-06-03T07:00:10.000Z|1"},
    };
    for (const auto& f : faelle) {
        plan(f.art, f.ausdruck, f.naechster, f.verpasst);
        laufzeit::faellige_zeitplaene_ausfuehren(zustand, dienste, ms(f.jetzt));
        EXPECT_EQ(stand(), f.erwartet) << f.art << " " << f.verpasst << " " << f.jetzt;
    }
    // A zone that no longer exists: the due time still runs, then the schedule ends.
    plan("taeglich", "09:00", "2030-06-03T07:00:00.000Z");
    sql("UPDATE zeitplaene SET zeitzone='Mars/Olympus'");
    laufzeit::faellige_zeitplaene_ausfuehren(zustand, dienste, ms("2030-06-03T07:00:10.000Z"));
    EXPECT_EQ(stand(), "-|0|2030-06-03T07:00:10.000Z|1");
    EXPECT_EQ(wert("SELECT quelle || '|' || text || '|' || zustand FROM aufgaben"),
              "zeitplan|Bericht|wartet");
}

TEST_F(ZeitplanJob, DerPlanerFeuertNachDerUhrDesZustands) {
    auto uhr = std::make_shared<lib::Handuhr>(ms("2030-06-03T09:59:00.000Z"));
    zustand.uhr_zeiger = uhr;
    plan("alle", "60", "2030-06-03T10:00:00.000Z");
    laufzeit::PlanerStand stand_planer;
    const auto takt = [&] {
        laufzeit::planer_takt(zustand, dienste, stand_planer, [&] { return uhr->jetzt_ms(); });
    };
    takt();
    EXPECT_EQ(stand(), "2030-06-03T10:00:00.000Z|1|-|0");
    uhr->vorstellen(std::chrono::seconds(75));
    takt();
    EXPECT_EQ(stand(), "2030-06-03T11:00:00.000Z|1|2030-06-03T10:00:15.000Z|1");
}

TEST_F(ZeitplanJob, OffeneAufgabeNotAusUndPausierterAgent) {
    // An open task of the schedule drops the due time; a one-off then ends inactive.
    plan("einmal", "2030-06-03T12:00", "2030-06-03T10:00:00.000Z");
    {
        auto db = zustand.db();
        db->exec(
            "INSERT INTO aufgaben(id, konto_id, agent_id, quelle, zeitplan_id, text, zustand, erstellt_at) "
            "VALUES ('alt', 'a', 'g', 'zeitplan', 'p', 'Bericht', 'wartet', 't')");
    }
    laufzeit::faellige_zeitplaene_ausfuehren(zustand, dienste, ms("2030-06-03T10:00:01.000Z"));
    EXPECT_EQ(stand(), "-|0|-|1");

    // Emergency stop of the installation or of the account: neither run nor moved on.
    for (const std::string stopp :
         {"UPDATE konten SET not_aus=1", "INSERT INTO einstellungen VALUES ('laufzeit.not_aus', '1')"}) {
        plan("alle", "60", "2030-06-03T10:00:00.000Z");
        {
            auto db = zustand.db();
            db->exec(stopp);
        }
        laufzeit::faellige_zeitplaene_ausfuehren(zustand, dienste, ms("2030-06-03T10:00:01.000Z"));
        EXPECT_EQ(stand(), "2030-06-03T10:00:00.000Z|1|-|0") << stopp;
        auto db = zustand.db();
        db->exec(
            "UPDATE konten SET not_aus=0; DELETE FROM einstellungen WHERE schluessel='laufzeit.not_aus'");
    }
    // Any other value of the installation switch does not stop.
    {
        auto db = zustand.db();
        db->exec("INSERT INTO einstellungen VALUES ('laufzeit.not_aus', 'true')");
    }
    laufzeit::faellige_zeitplaene_ausfuehren(zustand, dienste, ms("2030-06-03T10:00:01.000Z"));
    EXPECT_EQ(stand(), "2030-06-03T11:00:00.000Z|1|2030-06-03T10:00:01.000Z|1");

    // A paused agent: moved on, but no task and not marked as run; the reason goes to standard error.
    plan("alle", "60", "2030-06-03T10:00:00.000Z");
    {
        auto db = zustand.db();
        db->exec("UPDATE agenten SET pausiert=1");
    }
    testing::internal::CaptureStderr();
    laufzeit::faellige_zeitplaene_ausfuehren(zustand, dienste, ms("2030-06-03T10:00:01.000Z"));
    const std::string fehler = testing::internal::GetCapturedStderr();
    EXPECT_EQ(stand(), "2030-06-03T11:00:00.000Z|1|-|0");
    EXPECT_NE(fehler.find("zeitplan p: Dieser Agent ist pausiert.\n"), std::string::npos) << fehler;
}

class ZeitplanHttp : public test::KontenHttpTest {
  protected:
    void SetUp() override {
        SQLite::Database db = db::oeffnen(db_pfad);
        for (auto id : {"a", "b"}) {
            test::konto_anlegen(db, {.id = id});
            tokens[id] = test::sitzung_anlegen(db, {.konto = id});
        }
        db.exec(
            "INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('pa', 'a', 'Eins', "
            "'/x/1', 't');"
            "INSERT INTO chats(id, konto_id, titel, anbieter, modell, erstellt_at, geaendert_at, agent_id) "
            "VALUES "
            "('ca', 'a', 'A', 'lokal', 'm', 't', 't', 'ga'), ('cp', 'a', 'P', 'lokal', 'm', 't', 't', 'gp'), "
            "('cb', 'b', 'B', 'lokal', 'm', 't', 't', 'gb');"
            "INSERT INTO agenten(id, konto_id, art, name, chat_id, erstellt_at, projekt_id, pausiert) VALUES "
            "('ga', 'a', 'manager', 'Ohne', 'ca', 't', NULL, 1), ('gp', 'a', 'manager', 'Mit', 'cp', 't', "
            "'pa', 1), "
            "('gb', 'b', 'manager', 'Fremd', 'cb', 't', NULL, 0)");
        starten();
    }
    json neu(const json& aenderung) {
        json k = {{"agent_id", "ga"}, {"text", "Bericht schreiben"}, {"art", "alle"}, {"ausdruck", "30"}};
        for (const auto& [name, w] : aenderung.items())
            k[name] = w;
        return k;
    }
};

TEST_F(ZeitplanHttp, AnlegenPruefenInDerReihenfolgeUndSchreibtNichts) {
    struct Fall {
        json aenderung;
        int status;
        std::string fehler;
    } faelle[] = {
        {{{"art", "Taeglich"}, {"zeitzone", "x"}, {"text", " "}}, 400, "art_ungueltig"},
        {{{"art", "cron "}}, 400, "art_ungueltig"},
        {{{"zeitzone", ""}}, 400, "zeitzone_ungueltig"},
        {{{"zeitzone", "europe/berlin"}}, 400, "zeitzone_ungueltig"},
        {{{"verpasst", "Nachholen"}}, 400, "verpasst_ungueltig"},
        {{{"art", "einmal"}, {"ausdruck", "2020-01-01T09:00"}}, 400, "ausdruck_ungueltig"},
        {{{"ausdruck", "0"}}, 400, "ausdruck_ungueltig"},
        {{{"art", "cron"}, {"ausdruck", "0 0 * * * *"}}, 400, "ausdruck_ungueltig"},
        {{{"text", " \t "}, {"agent_id", "gibtsnicht"}}, 400, "text_leer"},
        {{{"budget", {{"minuten", 5}}}}, 400, "budget_ungueltig"},
        {{{"budget", "5"}}, 400, "budget_ungueltig"},
        {{{"agent_id", "gb"}, {"zweig_je_lauf", true}}, 404, "nicht_gefunden"},
        {{{"zweig_je_lauf", true}}, 400, "zweig_ohne_projekt"},
        {{{"zweig_je_lauf", nullptr}}, 422, ""},
    };
    test::StromLeser strom(port, "/api/v1/ereignisse", {.token = tokens["a"]});
    for (const auto& f : faelle) {
        const auto a = test::anfrage(port, "POST", "/api/v1/laufzeit/zeitplaene",
                                     {.token = tokens["a"], .koerper = neu(f.aenderung).dump()});
        EXPECT_EQ(a.status, f.status) << f.aenderung.dump() << ": " << a.koerper;
        if (!f.fehler.empty()) {
            EXPECT_EQ(json::parse(a.koerper, nullptr, false).value("fehler", ""), f.fehler)
                << f.aenderung.dump();
        }
    }
    EXPECT_EQ(wert("SELECT COUNT(*) FROM zeitplaene"), "0");

    const json p = los("a", "POST", "/api/v1/laufzeit/zeitplaene",
                       neu({{"agent_id", "gp"},
                            {"text", "  Bericht  "},
                            {"name", std::string(59, 'x') + "äöü"},
                            {"zweig_je_lauf", true},
                            {"budget", {{"tokens", 50000}}}}),
                       201);
    EXPECT_EQ(p["name"], std::string(59, 'x') + "ä");
    EXPECT_EQ(p["text"], "Bericht");
    EXPECT_EQ(p["zeitzone"], "Europe/Berlin");
    EXPECT_EQ(p["verpasst"], "nachholen");
    EXPECT_EQ(p["aktiv"], true);
    EXPECT_EQ(p["zweig_je_lauf"], true);
    EXPECT_EQ(p["budget"], json({{"tokens", 50000}}));
    EXPECT_EQ(p["verlauf"], json::array());
    EXPECT_TRUE(p["letzter_lauf"].is_null());
    EXPECT_TRUE(p["letzter_at"].is_null());
    const int64_t bis = ms(p["naechster_at"].get<std::string>()) - lib::jetzt_ms();
    EXPECT_GT(bis, 29 * 60'000);
    EXPECT_LE(bis, 30 * 60'000);
    bool stand_ereignis = false;
    while (auto r = strom.naechster_rahmen(std::chrono::seconds(5)))
        if (r->find("\"stand\":true") != std::string::npos) {
            stand_ereignis = true;
            break;
        }
    EXPECT_TRUE(stand_ereignis);
    EXPECT_EQ(wert("SELECT budget FROM zeitplaene"), "{\"tokens\":50000}");
    // The array form of the record.
    const json q =
        los("a", "POST", "/api/v1/laufzeit/zeitplaene",
            json::array({"ga", nullptr, "Im Feld", "taeglich", "09:00", "UTC", "auslassen", false, nullptr}),
            201);
    EXPECT_EQ(q["name"], "Im Feld");
    EXPECT_EQ(q["verpasst"], "auslassen");
}

TEST_F(ZeitplanHttp, ListeAendernJetztUndLoeschen) {
    const std::string id = los("a", "POST", "/api/v1/laufzeit/zeitplaene", neu({}), 201)["id"];
    const std::string aus =
        los("a", "POST", "/api/v1/laufzeit/zeitplaene", neu({{"name", "Später"}}), 201)["id"];
    los("b", "POST", "/api/v1/laufzeit/zeitplaene", neu({{"agent_id", "gb"}}), 201);
    los("a", "PATCH", "/api/v1/laufzeit/zeitplaene/" + aus, {{"aktiv", false}});

    // Other accounts' schedules stay out; inactive ones come last.
    json liste = los("a", "GET", "/api/v1/laufzeit/zeitplaene")["zeitplaene"];
    ASSERT_EQ(liste.size(), 2u);
    EXPECT_EQ(liste[0]["id"], id);
    EXPECT_EQ(liste[1]["aktiv"], false);

    // Changes: a refused member leaves the others of the same request unwritten too.
    los("a", "PATCH", "/api/v1/laufzeit/zeitplaene/" + id,
        {{"verpasst", "auslassen"}, {"budget", {{"minuten", 1}}}}, 400);
    EXPECT_EQ(wert("SELECT verpasst FROM zeitplaene WHERE id='" + id + "'"), "nachholen");
    los("a", "PATCH", "/api/v1/laufzeit/zeitplaene/" + id, {{"verpasst", "Auslassen"}}, 400);
    los("a", "PATCH", "/api/v1/laufzeit/zeitplaene/" + id, {{"aktiv", 1}}, 422);
    los("b", "PATCH", "/api/v1/laufzeit/zeitplaene/" + id, json::object(), 404);
    json p = los("a", "PATCH", "/api/v1/laufzeit/zeitplaene/" + id,
                 {{"budget", {{"sekunden", 900}}}, {"zweig_je_lauf", true}, {"name", "egal"}});
    EXPECT_EQ(p["budget"], json({{"sekunden", 900}}));
    EXPECT_EQ(p["zweig_je_lauf"], true);
    EXPECT_EQ(p["name"], "Bericht schreiben");
    p = los("a", "PATCH", "/api/v1/laufzeit/zeitplaene/" + id, {{"budget", json::object()}});
    EXPECT_TRUE(p["budget"].is_null());

    // Run now: paused agent refused and nothing recorded; then with an input.
    los("a", "POST", "/api/v1/laufzeit/zeitplaene/" + id + "/jetzt", json::object(), 409);
    EXPECT_EQ(wert("SELECT COALESCE(letzter_at, '-') FROM zeitplaene WHERE id='" + id + "'"), "-");
    sql("UPDATE agenten SET pausiert=0 WHERE id='ga'");
    sql("INSERT INTO einstellungen VALUES ('laufzeit.not_aus', '1')");
    los("a", "POST", "/api/v1/laufzeit/zeitplaene/" + id + "/jetzt", json::object(), 423);
    sql("DELETE FROM einstellungen WHERE schluessel='laufzeit.not_aus'");
    const std::string aufgabe = los("a", "POST", "/api/v1/laufzeit/zeitplaene/" + id + "/jetzt",
                                    {{"eingabe", "  nur heute  "}}, 202)["aufgabe"];
    EXPECT_EQ(
        wert("SELECT text || '|' || quelle || '|' || zeitplan_id FROM aufgaben WHERE id='" + aufgabe + "'"),
        "Bericht schreiben\n\nEingabe: nur heute|zeitplan|" + id);
    EXPECT_NE(wert("SELECT COALESCE(letzter_at, '-') FROM zeitplaene WHERE id='" + id + "'"), "-");
    const auto ohne =
        test::anfrage(port, "POST", "/api/v1/laufzeit/zeitplaene/" + aus + "/jetzt", {.token = tokens["a"]});
    EXPECT_EQ(ohne.status, 202) << ohne.koerper;
    los("b", "POST", "/api/v1/laufzeit/zeitplaene/" + id + "/jetzt", json::object(), 404);
    p = los("a", "GET", "/api/v1/laufzeit/zeitplaene")["zeitplaene"][0];
    EXPECT_EQ(p["letzter_lauf"]["id"], aufgabe);
    EXPECT_EQ(p["verlauf"].size(), 1u);

    // Switching on recomputes from now.
    const json an = los("a", "PATCH", "/api/v1/laufzeit/zeitplaene/" + aus, {{"aktiv", true}});
    EXPECT_EQ(an["aktiv"], true);
    EXPECT_GT(ms(an["naechster_at"].get<std::string>()), lib::jetzt_ms() + 29 * 60'000);

    // A one-off whose time has passed cannot be switched on again: nothing changes.
    sql("UPDATE zeitplaene SET art='einmal', ausdruck='2020-01-01T09:00', naechster_at=NULL, aktiv=0 WHERE "
        "id='" +
        aus + "'");
    const json nein = los("a", "PATCH", "/api/v1/laufzeit/zeitplaene/" + aus,
                          {{"aktiv", true}, {"verpasst", "auslassen"}}, 400);
    EXPECT_EQ(nein["fehler"], "ausdruck_ungueltig");
    EXPECT_EQ(wert("SELECT aktiv || verpasst FROM zeitplaene WHERE id='" + aus + "'"), "0nachholen");

    los("b", "DELETE", "/api/v1/laufzeit/zeitplaene/" + id, nullptr, 404);
    EXPECT_EQ(los("a", "DELETE", "/api/v1/laufzeit/zeitplaene/" + id)["ok"], true);
    los("a", "DELETE", "/api/v1/laufzeit/zeitplaene/" + id, nullptr, 404);
    EXPECT_EQ(wert("SELECT zeitplan_id FROM aufgaben WHERE id='" + aufgabe + "'"), id);
}

TEST_F(ZeitplanHttp, WeckerNurFuerDenHauptnutzer) {
    los("a", "GET", "/api/v1/laufzeit/wecker", nullptr, 403);
    // The main user flag alone is not the owner.
    sql("UPDATE konten SET hauptnutzer=1 WHERE id='a'");
    los("a", "PUT", "/api/v1/laufzeit/wecker", {{"an", false}}, 403);
    sql("UPDATE konten SET hauptnutzer=1, rolle='staff' WHERE id='a'");
    EXPECT_EQ(los("a", "GET", "/api/v1/laufzeit/wecker"), json({{"abstand_min", 5}, {"an", true}}));
    los("a", "PUT", "/api/v1/laufzeit/wecker", {{"abstand_min", 241}}, 400);
    los("a", "PUT", "/api/v1/laufzeit/wecker", {{"abstand_min", 0}}, 400);
    EXPECT_EQ(wert("SELECT COUNT(*) FROM protokoll WHERE aktion='wecker_einstellung'"), "0");
    EXPECT_EQ(los("a", "PUT", "/api/v1/laufzeit/wecker", {{"an", false}}),
              json({{"abstand_min", 5}, {"an", false}}));
    EXPECT_EQ(los("a", "PUT", "/api/v1/laufzeit/wecker", {{"abstand_min", 240}, {"an", nullptr}}),
              json({{"abstand_min", 240}, {"an", false}}));
    EXPECT_EQ(los("a", "PUT", "/api/v1/laufzeit/wecker", json::object()),
              json({{"abstand_min", 240}, {"an", false}}));
    EXPECT_EQ(wert("SELECT COUNT(*) FROM protokoll WHERE aktion='wecker_einstellung'"), "3");
    for (const auto& [text, erwartet] : std::vector<std::pair<std::string, int>>{
             {"abc", 5}, {"0", 5}, {"241", 5}, {"-3", 5}, {" 17 ", 17}, {"+17", 17}}) {
        sql("UPDATE einstellungen SET wert='" + text + "' WHERE schluessel='wecker.abstand_min'");
        EXPECT_EQ(los("a", "GET", "/api/v1/laufzeit/wecker")["abstand_min"], erwartet) << text;
    }
    sql("UPDATE einstellungen SET wert='false' WHERE schluessel='wecker.an'");
    EXPECT_EQ(los("a", "GET", "/api/v1/laufzeit/wecker")["an"], true);
}

// The alarm job for the owner's Main "m" (chat "cm"), idle, with another chat "co".
class WeckerJob : public ZeitplanJob {
  protected:
    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "o", .rolle = "staff", .hauptnutzer = true});
        auto db = zustand.db();
        db->exec(
            "INSERT INTO chats(id, konto_id, titel, anbieter, modell, erstellt_at, geaendert_at, agent_id) "
            "VALUES ('cm', 'o', 'Main', 'lokal', 'm', 't', 't', 'm'), "
            "('co', 'o', 'Anderes', 'lokal', 'm', 't', 't', NULL), "
            "('cl', 'o', 'lokal · PC', 'lokal', 'm', 't', 't', NULL);"
            "INSERT INTO agenten(id, konto_id, art, name, chat_id, erstellt_at) VALUES "
            "('m', 'o', 'manager', 'Main', 'cm', 't')");
    }
    void antwort(const std::string& chat, const std::string& ts, int64_t dauer_ms) {
        auto db = zustand.db();
        auto& s = db.sql("INSERT INTO nachrichten(id, chat_id, rolle, text, zustand, ts, dauer_ms) VALUES "
                         "(?1, ?2, 'ki', 'x', 'fertig', ?3, ?4)");
        s.bind(1, lib::zufall_kennung(6));
        s.bind(2, chat);
        s.bind(3, ts);
        s.bind(4, dauer_ms);
        s.exec();
        s.reset();
    }
    std::string aufgaben() { return wert("SELECT COUNT(*) FROM aufgaben WHERE agent_id='m'"); }
};

TEST_F(WeckerJob, KlingeltBeiRuheNachAbstandUndAktivitaet) {
    // First tick on a fresh database: it rings and gives Main the alarm task.
    EXPECT_TRUE(laufzeit::wecker_pruefen(zustand, dienste, ms("2030-06-03T10:00:00.000Z")));
    EXPECT_EQ(wert("SELECT quelle || '|' || text FROM aufgaben WHERE agent_id='m'"),
              "manager|[Agenten-Kanal – Wecker]: Wecker: Laeufe pruefen");
    EXPECT_EQ(wert("SELECT wert FROM einstellungen WHERE schluessel='wecker.letzter'"),
              "2030-06-03T10:00:00.000Z");
    // Main has open work: silent.
    EXPECT_FALSE(laufzeit::wecker_pruefen(zustand, dienste, ms("2030-06-03T11:30:00.000Z")));
    sql("UPDATE aufgaben SET zustand='fertig'");

    // Ten minutes later, only activity in Main's own chat and in a "lokal ·" chat: silent.
    antwort("cm", "2030-06-03T10:05:00.000Z", 1000);
    antwort("cl", "2030-06-03T10:05:00.000Z", 1000);
    // An answer that began 30 hours before the last alarm does not count, even if it ended after it.
    antwort("co", "2030-06-02T04:00:00.000Z", 31 * 3600 * 1000);
    EXPECT_FALSE(laufzeit::wecker_pruefen(zustand, dienste, ms("2030-06-03T10:10:00.000Z")));
    EXPECT_EQ(aufgaben(), "1");
    // One hour after the last alarm it rings without activity.
    EXPECT_TRUE(laufzeit::wecker_pruefen(zustand, dienste, ms("2030-06-03T11:00:00.000Z")));
    EXPECT_EQ(aufgaben(), "2");
    sql("UPDATE aufgaben SET zustand='fertig'");
    // Before the interval: silent; after it, with an answer that ended in another chat: rings.
    antwort("co", "2030-06-03T11:01:00.000Z", 2000);
    EXPECT_FALSE(laufzeit::wecker_pruefen(zustand, dienste, ms("2030-06-03T11:04:59.000Z")));
    EXPECT_TRUE(laufzeit::wecker_pruefen(zustand, dienste, ms("2030-06-03T11:05:00.000Z")));
    sql("UPDATE aufgaben SET zustand='fertig'");
    // Switched off: silent.
    sql("INSERT INTO einstellungen VALUES ('wecker.an', '0')");
    EXPECT_FALSE(laufzeit::wecker_pruefen(zustand, dienste, ms("2030-06-03T13:00:00.000Z")));
}

TEST_F(WeckerJob, OhneOwnerUndBeiNotAus) {
    sql("UPDATE konten SET rolle='mitglied' WHERE id='o'");
    EXPECT_FALSE(laufzeit::wecker_pruefen(zustand, dienste, ms("2030-06-03T10:00:00.000Z")));
    EXPECT_EQ(wert("SELECT COUNT(*) FROM einstellungen WHERE schluessel='wecker.letzter'"), "0");
    sql("UPDATE konten SET rolle='staff' WHERE id='o'");
    sql("INSERT INTO einstellungen VALUES ('laufzeit.not_aus', '1')");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(laufzeit::wecker_pruefen(zustand, dienste, ms("2030-06-03T10:00:00.000Z")));
    const std::string fehler = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fehler.starts_with("wecker: ")) << fehler;
    // The alarm counts as done all the same.
    EXPECT_EQ(wert("SELECT wert FROM einstellungen WHERE schluessel='wecker.letzter'"),
              "2030-06-03T10:00:00.000Z");
}

} // namespace
