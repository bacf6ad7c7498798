// The calibration fit on synthetic measurements and its non-negative solver.
#include "pool/pool.hpp"

#include <gtest/gtest.h>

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

} // namespace
