// The power brake on a machine without a board-power library: fixed factor, bounded pauses.
#include "bremse.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

double gemessen(double schrittMs) {
    const auto a = std::chrono::steady_clock::now();
    kern::bremsePause(schrittMs);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
}

TEST(Bremse, FesterFaktorOhneLeistungsmessung) {
    EXPECT_EQ(kern::bremseStart(), 0.0) << "aus vor dem Start";
    EXPECT_EQ(kern::bremseKarteLesen(0), -1);
    EXPECT_FALSE(kern::bremseStarten({0, 1}));
    EXPECT_EQ(kern::bremseStart(), 0.5);
    // 100 ms x 0.5 = 50 ms; 1000 ms x 0.5 is capped at 250 ms; 0.8 ms x 0.5 = 0.4 ms: no pause.
    const double p50 = gemessen(100), p250 = gemessen(1000), p0 = gemessen(0.8);
    EXPECT_GE(p50, 49.0);
    EXPECT_LT(p50, 150.0);
    EXPECT_GE(p250, 249.0);
    EXPECT_LT(p250, 400.0);
    EXPECT_LT(p0, 5.0);
    EXPECT_EQ(kern::bremsePausenN(), 2);
    EXPECT_EQ(kern::bremsePausenMs(), 300);
    kern::bremseStoppen();
    EXPECT_EQ(kern::bremseStart(), 0.0);
    EXPECT_LT(gemessen(100), 5.0) << "nach dem Stopp keine Pause";
}

} // namespace
