// The calibration fit on synthetic measurements and its non-negative solver.
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "pool/pool.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>

namespace {

using pool_tokens::Messpunkt;
using pool_tokens::TokenMischung;

TokenMischung preise() {
    // The default price weights: haiku, sonnet, opus, andere × (ein, cache read, cache write, aus).
    return {50, 5, 62.5, 250, 300, 30, 375, 1500, 500, 50, 625, 2500, 300, 30, 375, 1500};
}

// Points whose rises follow the given weights exactly, over several subscriptions and both windows.
std::vector<Messpunkt> punkte(const TokenMischung& wahr, double r5, double r7, size_t abos, size_t je_abo) {
    std::mt19937_64 zufall(7);
    std::uniform_real_distribution<double> menge(0, 2'000'000);
    std::vector<Messpunkt> liste;
    for (size_t a = 0; a < abos; ++a)
        for (size_t i = 0; i < je_abo; ++i) {
            Messpunkt p;
            p.abo_nr = a;
            p.plan_faktor = a % 2 ? 5 : 1;
            p.fenster_5h = i % 3 == 0;
            p.stunden = 1;
            double einheiten = 0;
            for (size_t c = 0; c < 16; ++c) {
                p.tokens[c] = (c % 4 == 3 ? 0.05 : 1.0) * menge(zufall);
                einheiten += p.tokens[c] * wahr[c] / 1e6;
            }
            p.pp = einheiten * 100 / (p.plan_faktor * (p.fenster_5h ? r5 : r7));
            liste.push_back(p);
        }
    return liste;
}

TEST(Kalibrierung, LeereListeGibtDiePreise) {
    auto g = pool_tokens::gewichte_schaetzen({}, 3, preise(), 675, 4725);
    EXPECT_EQ(g.w, preise());
    EXPECT_EQ(g.aussen, std::vector<double>(3, 0.0));
    EXPECT_EQ(g.r5, 675);
    EXPECT_EQ(g.r7, 4725);
    EXPECT_EQ(g.n, 0u);
    EXPECT_FALSE(g.massstab_da);
}

// Measurements made at 1.3 times the price weights: the fit explains them completely, keeps the
// price weights' proportions and moves the scale into the capacities.
TEST(Kalibrierung, DreizehnZehntelDerPreiseWiedergefunden) {
    TokenMischung wahr = preise();
    for (auto& w : wahr)
        w *= 1.3;
    auto liste = punkte(wahr, 675, 4725, 4, 30);
    auto g = pool_tokens::gewichte_schaetzen(liste, 4, preise(), 675, 4725);
    EXPECT_EQ(g.n, liste.size());
    EXPECT_TRUE(g.massstab_da);
    EXPECT_GT(g.r2, 0.999);
    EXPECT_LT(g.rmse_pp, 0.05);
    for (size_t c = 0; c < 16; ++c)
        EXPECT_NEAR(g.w[c], preise()[c], preise()[c] * 0.01) << c;
    EXPECT_NEAR(g.r7, 4725 / 1.3, 4725 / 1.3 * 0.01);
    EXPECT_NEAR(g.r5, 675 / 1.3, 675 / 1.3 * 0.01);
    EXPECT_NEAR(g.r7_massstab, 4725 / 1.3, 1);
    for (double a : g.aussen)
        EXPECT_LT(a, 0.5);
    // The window scales alone already explain a uniform 30 %.
    EXPECT_NEAR(g.r5_massstab, 675 / 1.3, 0.5);
    EXPECT_LT(g.rmse_start_pp, 0.05);
}

TEST(Kalibrierung, LoeserHaeltFesteUndLeereStellen) {
    // [2 1; 1 2] x = [3 3] gives (1, 1); a fixed position keeps its start, a zero diagonal too.
    auto x = pool_tokens::nichtnegativ_loesen({{2, 1}, {1, 2}}, {3, 3}, {0, 0}, {false, false});
    EXPECT_NEAR(x[0], 1, 1e-8);
    EXPECT_NEAR(x[1], 1, 1e-8);
    auto negativ = pool_tokens::nichtnegativ_loesen({{1, 0}, {0, 1}}, {-5, 2}, {3, -1}, {false, false});
    EXPECT_EQ(negativ, (std::vector<double>{0, 2}));
    auto fest = pool_tokens::nichtnegativ_loesen({{1, 0}, {0, 0}}, {4, 4}, {-2, 7}, {true, false});
    EXPECT_EQ(fest, (std::vector<double>{0, 7}));
}

// Expected fits computed by an independent script (tests/pool/kalibrierung_golden.py) from the
// description of the model: scales, outside use under the price weights, the robust fit and the
// normalisation all have to agree.
TEST(Kalibrierung, GoldeneVektorenDesUnabhaengigenSkripts) {
    std::ifstream datei(std::string(ZELTA_TESTDATEN) + "/kalibrierung_golden.json");
    ASSERT_TRUE(datei);
    auto faelle = nlohmann::json::parse(datei);
    ASSERT_FALSE(faelle.empty());
    auto nah = [](double ist, double soll, const std::string& was) {
        EXPECT_NEAR(ist, soll, 1e-6 * std::max(1.0, std::fabs(soll))) << was;
    };
    for (const auto& fall : faelle) {
        SCOPED_TRACE(fall["name"].get<std::string>());
        std::vector<Messpunkt> punkte;
        for (const auto& p : fall["punkte"]) {
            Messpunkt m;
            m.abo_nr = p["abo_nr"].get<uint64_t>();
            m.pp = p["pp"].get<double>();
            m.plan_faktor = p["plan_faktor"].get<double>();
            m.stunden = p["stunden"].get<double>();
            m.fenster_5h = p["fenster_5h"].get<bool>();
            for (size_t c = 0; c < 16; ++c)
                m.tokens[c] = p["tokens"][c].get<double>();
            punkte.push_back(m);
        }
        TokenMischung preis_w;
        for (size_t c = 0; c < 16; ++c)
            preis_w[c] = fall["preis_w"][c].get<double>();
        auto g = pool_tokens::gewichte_schaetzen(punkte, fall["b"].get<size_t>(), preis_w,
                                                 fall["r5"].get<double>(), fall["r7"].get<double>());
        const auto& e = fall["erwartet"];
        EXPECT_EQ(g.n, e["n"].get<uint64_t>());
        EXPECT_EQ(g.massstab_da, e["massstab_da"].get<bool>());
        for (size_t c = 0; c < 16; ++c)
            nah(g.w[c], e["w"][c].get<double>(), fmt::format("w[{}]", c));
        ASSERT_EQ(g.aussen.size(), e["aussen"].size());
        for (size_t j = 0; j < g.aussen.size(); ++j)
            nah(g.aussen[j], e["aussen"][j].get<double>(), fmt::format("aussen[{}]", j));
        ASSERT_EQ(g.aussen_start.size(), e["aussen_start"].size());
        for (size_t j = 0; j < g.aussen_start.size(); ++j)
            nah(g.aussen_start[j], e["aussen_start"][j].get<double>(), fmt::format("aussen_start[{}]", j));
        const std::pair<const char*, double> werte[] = {{"r5", g.r5},
                                                        {"r7", g.r7},
                                                        {"r5_massstab", g.r5_massstab},
                                                        {"r7_massstab", g.r7_massstab},
                                                        {"r2", g.r2},
                                                        {"rmse_pp", g.rmse_pp},
                                                        {"rmse_start_pp", g.rmse_start_pp}};
        for (const auto& [name, ist] : werte)
            nah(ist, e[name].get<double>(), name);
    }
}

class KalibrierungAnsicht : public ::testing::Test {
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
    nlohmann::json ansicht() {
        auto a = test::aufrufen(router, zustand, "GET", "/api/v1/pool/kalibrierung", {.token = token});
        EXPECT_EQ(a.status, 200) << a.koerper;
        return nlohmann::json::parse(a.koerper);
    }
};

TEST_F(KalibrierungAnsicht, FrischUndNachLaeufen) {
    auto frisch = ansicht();
    EXPECT_EQ(frisch["quelle"], "preis");
    EXPECT_EQ(frisch["r5"], 675.0);
    EXPECT_EQ(frisch["r7"], 4725.0);
    EXPECT_EQ(frisch["schwelle_pp"], 5.0);
    EXPECT_TRUE(frisch["stand"].is_null());
    EXPECT_EQ(frisch["guete"], (nlohmann::json{{"n", nullptr}, {"r2", nullptr}, {"rmse_pp", nullptr}}));
    EXPECT_EQ(frisch["gewichte"]["haiku"]["cache_schreiben"],
              (nlohmann::json{{"einheiten_je_mio", 62.5}, {"start", 62.5}}));
    EXPECT_EQ(frisch["abos"], nlohmann::json::array());
    EXPECT_EQ(frisch["aussen_je_stunde"], nlohmann::json::object());

    {
        auto db = zustand.db();
        db->exec(
            "INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, erstellt_at, geaendert_at) VALUES "
            "('x','haupt','claude','abo','X','t','t')");
        db->exec(
            "INSERT INTO pool_kalibrierung(ts, abo_id, fenster, einheiten_je_prozent, r2, abweichung_pp, n) "
            "VALUES ('1','x','7d',1.5,0.9,2,10), ('2','x','7d',NULL,0.8,3,12), ('2','weg','7d',1,1,1,1)");
        for (int i = 0; i < 35; ++i)
            db->exec(fmt::format(
                "INSERT INTO pool_gewichte_verlauf(ts, anlass, quelle, w, r5, r7, n, r2, rmse_pp, "
                "rmse_start_pp, kappa) VALUES ('{}','taeglich','preis','[]',1,1,1,0.5,1,2,0)",
                i));
        db->exec(
            "INSERT INTO pool_pruefung(ts, abo_id, fenster, echt_pp, schaetzung_pp, abweichung_pp, aktiv) "
            "VALUES ('t','x','5h',3,2,1,2)");
        db::einstellung_setzen(
            db.verbindung(), "pool.gewichte",
            R"({"quelle":"schaetzung","w":[0.125,5,62.5,250,300,30,375,1500,500,50,625,2500,300,30,375,1500],"r7":4000,"n":44,"stand":"s","aussen":{"x":1.23456}})");
    }
    auto nach = ansicht();
    EXPECT_EQ(nach["quelle"], "schaetzung");
    EXPECT_EQ(nach["r7"], 4000.0);
    EXPECT_EQ(nach["gewichte"]["haiku"]["ein"]["einheiten_je_mio"], 0.13);
    EXPECT_EQ(nach["guete"]["n"], 44);
    EXPECT_EQ(nach["aussen_je_stunde"], (nlohmann::json{{"x", 1.235}}));
    ASSERT_EQ(nach["abos"].size(), 1u);
    EXPECT_EQ(nach["abos"][0]["n"], 12);
    EXPECT_TRUE(nach["abos"][0]["einheiten_je_prozent"].is_null());
    EXPECT_EQ(nach["verlauf"].size(), 30u);
    EXPECT_EQ(nach["verlauf"][0]["ts"], "34");
    EXPECT_EQ(nach["pruefung"][0]["aktiv"], false);

    auto mitglied = test::sitzung_anlegen(zustand, {.konto = "m"});
    EXPECT_EQ(test::aufrufen(router, zustand, "GET", "/api/v1/pool/kalibrierung", {.token = mitglied}).status,
              403);
}

} // namespace

namespace {

TEST(FensterBezeichnung, NameUndFensterAuchWennEinTeilFehlt) {
    test::TempOrdner ordner;
    SQLite::Database db = db::oeffnen(ordner / "zelta.db");
    test::konto_anlegen(db, {.id = "a"});
    db.exec("INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, erstellt_at, geaendert_at) VALUES "
            "('t', 'a', 'claude', 'abo', 'Team-Abo', 't', 't')");
    const std::vector<std::pair<nlohmann::json, std::string>> faelle = {
        {{{"abo_id", "t"}, {"fenster", "5h"}}, "Team-Abo (5h)"},
        {{{"abo_id", "weg"}, {"fenster", "5h"}}, " (5h)"},
        {{{"abo_id", "t"}}, "Team-Abo ()"},
        {{{"abo_id", 7}, {"fenster", 5}}, " ()"},
    };
    for (const auto& [eintrag, erwartet] : faelle)
        EXPECT_EQ(pool_tokens::fenster_bezeichnung(db, eintrag), erwartet) << eintrag;
}

} // namespace
