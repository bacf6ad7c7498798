// Capacity measurements from usage reports, measurement points, estimate checks, calibration runs
// with their records and the hourly pass.
#include "chats/chats.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "pool/pool.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using json = nlohmann::json;

class Messung : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", ereignisse::ServerKonfig{});
    http::Router router = pool::router();
    std::string token;

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "haupt", .hauptnutzer = true});
        test::konto_anlegen(zustand, {.id = "m"});
        token = test::sitzung_anlegen(zustand, {.konto = "haupt"});
    }
    void sql(const std::string& text) { zustand.db()->exec(text); }
    std::string wert(const std::string& abfrage) {
        auto db = zustand.db();
        SQLite::Statement s(db.verbindung(), abfrage);
        if (!s.executeStep() || s.getColumn(0).isNull())
            return "NULL";
        return s.getColumn(0).getString();
    }
    void abo(const std::string& id, const std::string& plan = "NULL",
             const std::string& anbieter = "claude") {
        sql(fmt::format(
            "INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, plan, erstellt_at, geaendert_at) "
            "VALUES ('{0}','haupt','{1}','abo','Abo {0}',{2},'t','t')",
            id, anbieter, plan));
    }
    void buchung(const std::string& abo_id, const std::string& ts, int ein, int aus,
                 const std::string& modell = "claude-sonnet") {
        sql(fmt::format(
            "INSERT INTO buchungen(ts, konto_id, art, betrag_mikro, wert_mikro, abo_id, nutzer_id, "
            "anbieter, modell, tokens_ein, tokens_aus) VALUES ('{}','haupt','eigen',0,0,'{}','haupt',"
            "'claude','{}',{},{})",
            ts, abo_id, modell, ein, aus));
    }
    // One reading with a vector of `tokens` sonnet input tokens.
    void lesung(const std::string& abo_id, const std::string& ts, const std::string& h5,
                const std::string& d7, double stunden, double tokens = 0, const std::string& vektor = "") {
        std::string v = vektor;
        if (v.empty()) {
            pool_tokens::TokenMischung m{};
            m[4] = tokens;
            v = json(m).dump();
        }
        sql(fmt::format(
            "INSERT INTO abo_messung(ts, abo_id, h5_alt, h5_neu, h5_gleich, d7_alt, d7_neu, d7_gleich, "
            "nachrichten, tokens, vektor, stunden) VALUES ('{}','{}',{},{},{},{},'{}',{})",
            ts, abo_id, h5, d7, tokens > 0 ? 1 : 0, static_cast<int64_t>(tokens), v, stunden));
    }
};

// ---------------------------------------------------------------- rows from usage reports

TEST_F(Messung, ZeileJeBerichtNurWennSichEtwasBewegt) {
    struct Fall {
        const char* name;
        const char* zuletzt; // auslastung_at, NULL for none
        int buchungen;
        std::optional<double> h5_neu;
        const char* reset_5h_neu;
        bool zeile;
        const char* erwartet; // h5_alt|h5_neu|h5_gleich|nachrichten|tokens|stunden
    };
    const std::string vorhin = lib::zeitpunkt_in_sekunden(-7200);
    const std::string spaeter = lib::zeitpunkt_in_sekunden(7200);
    const Fall faelle[] = {
        {"erster Bericht", "NULL", 1, 41.0, "r1", false, ""},
        {"nichts bewegt", "v", 0, 40.0, "r1", false, ""},
        {"unter der Schwelle", "v", 0, 40.0005, "r1", false, ""},
        {"eine Buchung", "v", 1, 40.0, "r1", true, "40.0|40.0|1|1|300|2.0"},
        {"neues Fenster", "v", 0, 12.0, "r2", true, "40.0|12.0|0|0|0|2.0"},
        {"Zeit in der Zukunft", "s", 0, 41.0, "r1", true, "40.0|41.0|1|0|0|0.0"},
    };
    int nr = 0;
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        std::string id = fmt::format("a{}", nr++);
        abo(id, "'x5'");
        std::string zuletzt = std::string(f.zuletzt) == "NULL" ? "NULL"
                              : std::string(f.zuletzt) == "v"  ? "'" + vorhin + "'"
                                                               : "'" + spaeter + "'";
        sql(fmt::format(
            "UPDATE abos SET auslastung_5h=40, reset_5h_at='r1', auslastung_7d=10, reset_7d_at='s1', "
            "auslastung_at={} WHERE id='{}'",
            zuletzt, id));
        // One booking before the previous report never counts.
        buchung(id, lib::zeitpunkt_in_sekunden(-9000), 5000, 5000);
        for (int i = 0; i < f.buchungen; ++i)
            buchung(id, lib::zeitpunkt_in_sekunden(-60), 100, 200);
        {
            auto db = zustand.db();
            pool::messung_schreiben(db, id, f.h5_neu, 10.0, std::string(f.reset_5h_neu), std::string("s1"));
        }
        ASSERT_EQ(wert("SELECT COUNT(*) FROM abo_messung WHERE abo_id='" + id + "'"), f.zeile ? "1" : "0");
        if (!f.zeile)
            continue;
        EXPECT_EQ(
            wert("SELECT printf('%.1f|%.1f|%d|%d|%d|%.1f', h5_alt, h5_neu, h5_gleich, nachrichten, tokens, "
                 "stunden) FROM abo_messung WHERE abo_id='" +
                 id + "'"),
            f.erwartet);
        EXPECT_EQ(wert("SELECT plan || '|' || d7_gleich FROM abo_messung WHERE abo_id='" + id + "'"), "x5|1");
        auto vektor = json::parse(wert("SELECT vektor FROM abo_messung WHERE abo_id='" + id + "'"));
        ASSERT_EQ(vektor.size(), 16u);
        EXPECT_EQ(vektor[4], f.buchungen * 100.0) << vektor.dump();
        EXPECT_EQ(vektor[7], f.buchungen * 200.0) << vektor.dump();
    }
}

// The report reaches the measurement through the chat side's usage update, before it is stored.
TEST_F(Messung, AuslastungSpeichernMisstVorDemUeberschreiben) {
    abo("a", "'pro'");
    sql("UPDATE abos SET auslastung_5h=10, reset_5h_at='r', auslastung_at='" +
        lib::zeitpunkt_in_sekunden(-3600) + "' WHERE id='a'");
    {
        auto db = zustand.db();
        chats::abo_auslastung_speichern(
            db, "a", chats::AboAuslastung{.auslastung_5h = 14.5, .reset_5h_at = "r"}, std::nullopt);
    }
    EXPECT_EQ(wert("SELECT printf('%.1f>%.1f %d', h5_alt, h5_neu, h5_gleich) FROM abo_messung"),
              "10.0>14.5 1");
    EXPECT_EQ(wert("SELECT auslastung_5h FROM abos WHERE id='a'"), "14.5");
}

TEST_F(Messung, KapazitaetJePlanUndFenster) {
    // Plan "p": 12 messages over 3.0 points in two usable rows; a fallen load, a new window and a
    // row without bookings do not count. Plan "q": 0.8 points only.
    sql("INSERT INTO abo_messung(ts, abo_id, plan, h5_alt, h5_neu, h5_gleich, d7_alt, d7_neu, d7_gleich, "
        "nachrichten, tokens) VALUES "
        "('1','a','p',10,12,1,5,5.5,1,8,8000),"
        "('2','a','p',12,13,1,5.5,5,1,4,4000),"
        "('3','a','p',13,11,1,NULL,6,1,5,100),"
        "('4','a','p',11,20,0,NULL,NULL,0,5,100),"
        "('5','a','p',20,30,1,NULL,NULL,0,0,0),"
        "('6','b','q',1,1.8,1,NULL,NULL,0,3,999),"
        "('7','b',NULL,1,50,1,NULL,NULL,0,3,999)");
    auto a = test::aufrufen(router, zustand, "GET", "/api/v1/abos/kapazitaet", {.token = token});
    ASSERT_EQ(a.status, 200) << a.koerper;
    auto stufen = json::parse(a.koerper)["stufen"];
    ASSERT_EQ(stufen.size(), 2u);
    EXPECT_EQ(stufen[0]["plan"], "p");
    EXPECT_EQ(stufen[0]["5h"], (json{{"messungen", 2},
                                     {"prozent", 3.0},
                                     {"nachrichten", 12},
                                     {"tokens", 12000},
                                     {"nachrichten_je_100", 400},
                                     {"tokens_je_100", 400000},
                                     {"nachrichten_je_1", 4.0},
                                     {"tokens_je_1", 4000}}));
    // Only the first row counts for 7d: 0.5 points stay below 1, the per-percent values are null.
    EXPECT_EQ(stufen[0]["7d"]["messungen"], 1);
    EXPECT_EQ(stufen[0]["7d"]["prozent"], 0.5);
    EXPECT_TRUE(stufen[0]["7d"]["nachrichten_je_1"].is_null());
    EXPECT_EQ(stufen[1]["5h"]["prozent"], 0.8);
    EXPECT_TRUE(stufen[1]["5h"]["tokens_je_100"].is_null());
    EXPECT_LT(a.koerper.find("\"5h\""), a.koerper.find("\"7d\""));

    auto mitglied = test::sitzung_anlegen(zustand, {.konto = "m"});
    auto verweigert = test::aufrufen(router, zustand, "GET", "/api/v1/abos/kapazitaet", {.token = mitglied});
    EXPECT_EQ(verweigert.status, 403);
    EXPECT_EQ(json::parse(verweigert.koerper)["fehler"], "nur_hauptnutzer");
}

// ---------------------------------------------------------------- measurement points

TEST_F(Messung, VektorenNachtragenLaesstDieErsteLesungAus) {
    abo("a");
    sql("INSERT INTO abo_messung(ts, abo_id) VALUES ('2026-01-01T10:00:00.000Z','a'), "
        "('2026-01-01T11:30:00.000Z','a'), ('2026-01-01T12:00:00.000Z','a')");
    sql("UPDATE abo_messung SET vektor='[1]', stunden=9 WHERE id=3");
    buchung("a", "2026-01-01T10:00:00.000Z", 1, 1);
    buchung("a", "2026-01-01T11:00:00.000Z", 100, 10, "claude-opus");
    buchung("a", "2026-01-01T11:30:00.000Z", 50, 5, "claude-opus");
    uint64_t n;
    {
        auto db = zustand.db();
        n = pool_tokens::vektoren_nachtragen(db.verbindung());
    }
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(wert("SELECT vektor FROM abo_messung WHERE id=1"), "NULL");
    auto v = json::parse(wert("SELECT vektor FROM abo_messung WHERE id=2"));
    EXPECT_EQ(v[8], 150.0);
    EXPECT_EQ(v[11], 15.0);
    EXPECT_EQ(wert("SELECT stunden FROM abo_messung WHERE id=2"), "1.5");
    EXPECT_EQ(wert("SELECT vektor || stunden FROM abo_messung WHERE id=3"), "[1]9.0");
}

TEST_F(Messung, MesspunkteAusUnterbrochenenKetten) {
    struct Lesung {
        const char* h5; // "alt,neu,gleich"
        double stunden;
        double tokens;
    };
    struct Punkt {
        double pp, stunden;
    };
    struct Fall {
        const char* name;
        const char* plan;
        double pp_grenze;
        std::vector<Lesung> lesungen;
        std::vector<Punkt> fuenf;
        double faktor;
        const char* d7 = "NULL,NULL,0";
        size_t sieben = 0;
    };
    const double gross = 1e300;
    const Fall faelle[] = {
        {"eine Kette", "NULL", gross, {{"10,12,1", 0.5, 0}, {"12,15,1", 0.5, 0}}, {{5, 1}}, 1},
        {"Grenze schliesst, nächste ohne Anschluss",
         "NULL",
         3.0,
         {{"10,12,1", 0.5, 0}, {"12,15,1", 0.5, 0}, {"15.5,17,1", 1, 0}},
         {{5, 1}, {1.5, 1}},
         1},
        {"Sprung bricht", "'pro'", gross, {{"10,12,1", 1, 0}, {"12.5,14,1", 1, 0}}, {{2, 1}}, 0.2},
        {"gefallen oder neues Fenster",
         "NULL",
         gross,
         {{"10,12,1", 1, 0}, {"12,3,1", 1, 0}, {"3,5,0", 1, 0}},
         {{2, 1}},
         1},
        {"ohne Stunden nie", "NULL", gross, {{"10,12,1", 0, 0}}, {}, 1},
        {"kleiner Anstieg ohne Tokens verworfen", "NULL", gross, {{"10,10.4,1", 2, 0}}, {}, 1},
        {"kleiner Anstieg mit Tokens bleibt", "NULL", gross, {{"10,10.4,1", 2, 10}}, {{0.4, 2}}, 1},
        {"ultra nur sieben Tage", "'ultra'", gross, {{"10,12,1", 1, 0}}, {}, 2, "10,12,1", 1},
    };
    int nr = 0;
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        sql("DELETE FROM abo_messung");
        std::string id = fmt::format("f{}", nr++);
        abo(id, f.plan);
        int minute = 0;
        for (const auto& l : f.lesungen)
            lesung(id, fmt::format("{}{:02}.000Z", lib::zeitpunkt_in_sekunden(-3600).substr(0, 17), minute++),
                   l.h5, f.d7, l.stunden, l.tokens);
        pool_tokens::Messpunkte m;
        {
            auto db = zustand.db();
            m = pool_tokens::messpunkte_lesen(db.verbindung(), lib::zeitpunkt_in_sekunden(-7200), f.pp_grenze,
                                              gross);
        }
        ASSERT_EQ(m.abos, std::vector<std::string>{id});
        std::vector<const pool_tokens::Messpunkt*> fuenf, sieben;
        for (const auto& p : m.punkte)
            (p.fenster_5h ? fuenf : sieben).push_back(&p);
        ASSERT_EQ(fuenf.size(), f.fuenf.size());
        for (size_t i = 0; i < fuenf.size(); ++i) {
            EXPECT_NEAR(fuenf[i]->pp, f.fuenf[i].pp, 1e-9);
            EXPECT_NEAR(fuenf[i]->stunden, f.fuenf[i].stunden, 1e-9);
            EXPECT_EQ(fuenf[i]->plan_faktor, f.faktor);
        }
        ASSERT_EQ(sieben.size(), f.sieben);
        for (const auto* p : sieben)
            EXPECT_EQ(p->plan_faktor, f.faktor);
    }
}

// ---------------------------------------------------------------- estimate checks

TEST_F(Messung, PruefungMeldetNurDreiAktiveUeberDerSchwelle) {
    abo("a");
    abo("b");
    // Readings of the last hour: "a" rose 10 points with no tokens (estimate 0), "b" 0.6 points.
    const std::string t = lib::zeitpunkt_in_sekunden(-1800);
    lesung("a", t, "10,20,1", "NULL,NULL,0", 1);
    lesung("b", t, "1,1.6,1", "NULL,NULL,0", 1, 1000);
    // Older comparisons: for "a" 6 and -7 (an inactive one between), for "b" nothing.
    sql("INSERT INTO pool_pruefung(ts, abo_id, fenster, echt_pp, schaetzung_pp, abweichung_pp, stunden, "
        "aktiv) "
        "VALUES ('t','a','5h',6,0,-7,1,1), ('t','a','5h',0,0,99,1,0)");
    json meldungen;
    {
        auto db = zustand.db();
        meldungen = pool_tokens::schaetzung_pruefen(db.verbindung(), 3);
    }
    EXPECT_EQ(meldungen, json::array()); // only two active rows for "a"
    EXPECT_EQ(wert("SELECT aktiv || '|' || echt_pp FROM pool_pruefung WHERE abo_id='b'"), "0|0.6");
    {
        auto db = zustand.db();
        meldungen = pool_tokens::schaetzung_pruefen(db.verbindung(), 3);
    }
    EXPECT_EQ(meldungen,
              (json::array({{{"abo_id", "a"}, {"fenster", "5h"}, {"abweichungen_pp", {10.0, 10.0, -7.0}}}})));
    // A threshold of 10 is not exceeded by 10.
    {
        auto db = zustand.db();
        db::einstellung_setzen(db.verbindung(), "pool.abweichung_schwelle", "10");
        meldungen = pool_tokens::schaetzung_pruefen(db.verbindung(), 3);
    }
    EXPECT_EQ(meldungen, json::array());
}

// ---------------------------------------------------------------- calibration runs

TEST_F(Messung, KalibrierungOhnePunkteSchreibtPreise) {
    abo("a");
    struct Fall {
        const char* wert; // pool.nachrichtenwert_mikro, nullptr for none
        double r5, r7;
    };
    const Fall faelle[] = {{nullptr, 675, 4725},
                           {"60000", 1350, 9450},
                           {" 60000", 675, 4725},
                           {"6e4", 675, 4725},
                           {"0", 675, 4725}};
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.wert ? f.wert : "ohne");
        sql("DELETE FROM einstellungen WHERE schluessel='pool.nachrichtenwert_mikro'");
        if (f.wert) {
            auto db = zustand.db();
            db::einstellung_setzen(db.verbindung(), "pool.nachrichtenwert_mikro", f.wert);
        }
        auto ergebnis = pool_tokens::kalibrieren(zustand, "manuell");
        EXPECT_EQ(ergebnis, (json{{"quelle", "preis"},
                                  {"n", 0},
                                  {"r2", 0.0},
                                  {"rmse_pp", 0.0},
                                  {"rmse_preisliste_pp", 0.0},
                                  {"tragfaehig", false},
                                  {"abos", json::array()}}));
        auto satz = json::parse(wert("SELECT wert FROM einstellungen WHERE schluessel='pool.gewichte'"));
        EXPECT_EQ(satz["r5"], f.r5);
        EXPECT_EQ(satz["r7"], f.r7);
        EXPECT_EQ(satz["quelle"], "preis");
        EXPECT_EQ(satz["w"].size(), 16u);
        EXPECT_EQ(
            wert("SELECT anlass || '|' || quelle || '|' || kappa || '|' || r5 FROM pool_gewichte_verlauf "
                 "ORDER BY id DESC LIMIT 1"),
            fmt::format("manuell|preis|7.0|{:.1f}", f.r5));
    }
    EXPECT_EQ(wert("SELECT COUNT(*) FROM pool_kalibrierung"), "0");
}

TEST_F(Messung, AbosAuswertenJeFenster) {
    pool_tokens::TokenMischung w{};
    w[0] = 1e6; // one unit per input token of class 0
    auto punkt = [](uint64_t abo, bool fuenf, double pp, double tokens, double stunden) {
        pool_tokens::Messpunkt p;
        p.abo_nr = abo;
        p.fenster_5h = fuenf;
        p.pp = pp;
        p.tokens[0] = tokens;
        p.stunden = stunden;
        return p;
    };
    // r5 = 100: one unit is one point. Subscription 0 has 5h points only; subscription 1's
    // outside rate of 1 per hour explains all of its rise (P = 0).
    std::vector<pool_tokens::Messpunkt> punkte = {punkt(0, true, 2, 2, 1), punkt(0, true, 4, 3, 1),
                                                  punkt(1, false, 3, 0, 3)};
    auto liste = pool_tokens::abos_auswerten(punkte, {"x", "y"}, w, 100, 100, {0, 1});
    ASSERT_EQ(liste.size(), 2u);
    EXPECT_EQ(liste[0], (json{{"abo_id", "x"},
                              {"fenster", "5h"},
                              {"n", 2},
                              {"einheiten_je_prozent", 0.833},
                              {"r2", 0.5},
                              {"abweichung_pp", 0.7}}));
    EXPECT_EQ(liste[1]["fenster"], "7d");
    EXPECT_TRUE(liste[1]["einheiten_je_prozent"].is_null());
    EXPECT_TRUE(liste[1]["r2"].is_null());
    EXPECT_EQ(liste[1]["abweichung_pp"], 0.0);
}

// Setting, history and per-subscription rows go in together: a failing row leaves none of them.
TEST_F(Messung, KalibrierungSchreibtAllesOderNichts) {
    abo("a");
    auto jetzt = lib::jetzt_ms();
    for (int i = 0; i < 4; ++i) {
        std::string ts = lib::zeit_text_aus_ms(jetzt - (10 - i) * 3600000);
        lesung("a", ts, fmt::format("{},{},1", 10 + 2 * i, 12 + 2 * i), "NULL,NULL,0", 1, 100000);
    }
    sql("CREATE TRIGGER kaputt BEFORE INSERT ON pool_kalibrierung BEGIN SELECT RAISE(ABORT, 'voll'); END");
    EXPECT_THROW(pool_tokens::kalibrieren(zustand, "taeglich"), SQLite::Exception);
    EXPECT_EQ(wert("SELECT COUNT(*) FROM pool_gewichte_verlauf"), "0");
    EXPECT_EQ(wert("SELECT wert FROM einstellungen WHERE schluessel='pool.gewichte'"), "NULL");
    sql("DROP TRIGGER kaputt");
    auto ergebnis = pool_tokens::kalibrieren(zustand, "taeglich");
    // Four chained readings of 2 points each close a point at every 4 points.
    EXPECT_EQ(ergebnis["n"], 2);
    ASSERT_EQ(ergebnis["abos"].size(), 1u);
    EXPECT_EQ(wert("SELECT abo_id || '|' || fenster || '|' || n FROM pool_kalibrierung"), "a|5h|2");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM pool_gewichte_verlauf"), "1");
}

TEST_F(Messung, KalibrierungsRouten) {
    auto a = test::aufrufen(router, zustand, "POST", "/api/v1/pool/kalibrierung/neu", {.token = token});
    ASSERT_EQ(a.status, 200) << a.koerper;
    auto k = json::parse(a.koerper);
    EXPECT_EQ(k["ergebnis"]["quelle"], "preis");
    EXPECT_EQ(k["ergebnis"]["tragfaehig"], false);
    EXPECT_EQ(k["verlauf"].size(), 1u);
    EXPECT_EQ(wert("SELECT anlass FROM pool_gewichte_verlauf"), "manuell");

    auto mitglied = test::sitzung_anlegen(zustand, {.konto = "m"});
    auto verweigert =
        test::aufrufen(router, zustand, "POST", "/api/v1/pool/kalibrierung/neu", {.token = mitglied});
    EXPECT_EQ(verweigert.status, 403);
    EXPECT_EQ(wert("SELECT COUNT(*) FROM pool_gewichte_verlauf"), "1");

    test::TempOrdner lokal_ordner;
    ereignisse::ServerKonfig konfig;
    konfig.art = "lokal";
    auto lokal = ereignisse::zustand_anlegen(lokal_ordner / "zelta.db", konfig);
    test::konto_anlegen(lokal, {.id = "haupt", .hauptnutzer = true});
    auto t = test::sitzung_anlegen(lokal, {.konto = "haupt"});
    for (const char* methode : {"GET", "POST"}) {
        std::string pfad = std::string("/api/v1/pool/kalibrierung") + (methode[0] == 'P' ? "/neu" : "");
        auto aus = test::aufrufen(router, lokal, methode, pfad, {.token = t});
        EXPECT_EQ(aus.status, 404) << methode;
        EXPECT_EQ(json::parse(aus.koerper)["fehler"], "pool_aus");
    }
}

// ---------------------------------------------------------------- hourly pass

TEST_F(Messung, StuendlicherLaufMeldetEinmalAmTag) {
    abo("a");
    sql("INSERT INTO pool_pruefung(ts, abo_id, fenster, echt_pp, schaetzung_pp, abweichung_pp, stunden, "
        "aktiv) "
        "VALUES ('t','a','5h',9,0,9,1,1), ('t','a','5h',9,0,9,1,1)");
    lesung("a", lib::zeitpunkt_in_sekunden(-1800), "10,20,1", "NULL,NULL,0", 1);
    // Old rows the pass removes: a reading without bookings after 45 days, a check after 30.
    sql("INSERT INTO abo_messung(ts, abo_id, nachrichten) VALUES ('2000-01-01T00:00:00.000Z','a',0), "
        "('2000-01-01T00:00:00.000Z','a',3)");
    sql("INSERT INTO pool_pruefung(ts, abo_id, fenster, echt_pp, schaetzung_pp, abweichung_pp) VALUES "
        "('2000-01-01T00:00:00.000Z','alt','5h',0,0,0)");
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('pool.abweichung_gemeldet_at','" +
        lib::zeitpunkt_in_sekunden(-30 * 3600) + "')");
    auto empfaenger = zustand.ereignisse->abonnieren("haupt");
    pool_tokens::mess_lauf(zustand);

    EXPECT_EQ(wert("SELECT COUNT(*) FROM meldungen WHERE objekt='Pool-Rechnung' AND seite='pool' AND "
                   "geraet='server' AND zustand='offen' AND konto_id='haupt'"),
              "1");
    const std::string text =
        "Die Pool-Rechnung weicht von der echten Abo-Auslastung ab: Abo a (5h). Anthropic hat "
        "die Berechnung vielleicht geändert. Die Gewichte wurden neu geschätzt "
        "(Pool-Verwaltung → Rechnung).";
    EXPECT_EQ(wert("SELECT text FROM meldungen WHERE konto_id='haupt'"), text);
    EXPECT_EQ(wert("SELECT length(id) FROM meldungen LIMIT 1"), "20");
    auto ereignis = empfaenger.empfangen(std::chrono::seconds(2));
    ASSERT_TRUE(ereignis);
    EXPECT_EQ(*ereignis->inhalt, (json{{"art", "pool_rechnung"}, {"text", text}}));
    EXPECT_EQ(wert("SELECT group_concat(anlass) FROM pool_gewichte_verlauf"), "abweichung");
    EXPECT_GT(wert("SELECT wert FROM einstellungen WHERE schluessel='pool.abweichung_gemeldet_at'"),
              lib::zeitpunkt_in_sekunden(-60));
    EXPECT_EQ(wert("SELECT COUNT(*) FROM abo_messung WHERE ts < '2001'"), "1");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM pool_pruefung WHERE abo_id='alt'"), "0");

    // An hour later: the deviation persists, the weights are fitted again, nobody is told again.
    pool_tokens::mess_lauf(zustand);
    EXPECT_EQ(wert("SELECT group_concat(anlass) FROM pool_gewichte_verlauf"), "abweichung,abweichung");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM meldungen"), "1");
}

TEST_F(Messung, StuendlicherLaufOhneAbweichungKalibriertTaeglich) {
    pool_tokens::mess_lauf(zustand);
    pool_tokens::mess_lauf(zustand);
    EXPECT_EQ(wert("SELECT group_concat(anlass) FROM pool_gewichte_verlauf"), "taeglich");
    sql("UPDATE pool_gewichte_verlauf SET ts='" + lib::zeitpunkt_in_sekunden(-24 * 3600) + "'");
    pool_tokens::mess_lauf(zustand);
    EXPECT_EQ(wert("SELECT COUNT(*) FROM pool_gewichte_verlauf"), "2");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM meldungen"), "0");
}

} // namespace
