// The power brake: without a board-power library the fixed factor and bounded pauses; with the
// emulated cards' board power the sampler's rule, its record and the fallbacks at start.
#include "bremse.hpp"
#include "hip-geraet.hpp"
#include "leistung.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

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

namespace {

TEST(Bremse, RegelJeDurchgang) {
    struct Fall {
        double g, f, d, soll, dNach;
    };
    const Fall faelle[] = {
        {0.0, 360, 0, 0.25, 360},      // at least peak - 30
        {2.9, 360, 360, 3.0, 360},     // capped at 3
        {1.0, 345, 345, 1.05, 345},    // at least mean + 10
        {1.0, 325, 0, 1.01, 325},      // d above mean - 10
        {1.0, 290, 300, 0.98, 299.75}, // below mean - 30, d at most 320 after the step
        {1.0, 310, 300, 1.0, 300.25},  // between: unchanged
        {0.01, 200, 200, 0.0, 200},    // never below 0
        {0.2, -1, 330, 0.5, 330},      // no card answered: at least 0.5
        {1.5, -1, 330, 1.5, 330},
    };
    for (const Fall& f : faelle) {
        double d = f.d;
        EXPECT_NEAR(kern::bremseRegel(f.g, f.f, d, 380, 330, 25), f.soll, 1e-12) << f.f << " W";
        EXPECT_NEAR(d, f.dNach, 1e-12);
    }
    // From 0 at 360 W the factor reaches its ceiling after 12 passes.
    double g = 0, d = 0;
    int n = 0;
    while (g < 3.0 && n < 100) {
        g = kern::bremseRegel(g, 360, d, 380, 330, 25);
        ++n;
    }
    EXPECT_EQ(n, 12);
}

// Waits until the factor meets the condition, at most two seconds.
template <class F> bool warteBis(F bedingung) {
    const auto ende = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < ende) {
        if (bedingung(kern::bremseStart()))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(Bremse, ProbenFaktorUndSatz) {
    geraet::einrichten("3:24,4:24");
    leistung::einrichten("3:200,4:200,5:100");
    const std::string pfad =
        (std::filesystem::temp_directory_path() / ("bremse-" + std::to_string(getpid()) + ".json")).string();
    setenv("KVT_BREMSE_TAKT", "10", 1);
    setenv("KVT_BREMSE_LOG", pfad.c_str(), 1);
    ASSERT_TRUE(kern::bremseStarten({0, 1}));
    EXPECT_EQ(kern::bremseKarteLesen(1), 200);
    EXPECT_EQ(kern::bremseKarteLesen(2), -1) << "keine dritte Karte";
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(kern::bremseStart(), 0.0) << "unter dem Mittel bleibt der Faktor bei 0";
    // No card gives a reading: the factor rises to 0.5.
    leistung::wattSetzen(3, -1);
    leistung::wattSetzen(4, 901);
    EXPECT_TRUE(warteBis([](double f) { return f == 0.5; }));
    EXPECT_EQ(kern::bremseKarteLesen(1), -1) << "ueber 900 W ist keine Messung";
    // One card near the peak: 0.25 a pass up to the ceiling.
    leistung::wattSetzen(3, 360);
    EXPECT_TRUE(warteBis([](double f) { return f == 3.0; }));
    // The record of the last second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    std::ifstream d(pfad);
    std::string satz;
    std::getline(d, satz);
    EXPECT_NE(satz.find("\"f\":3.000,\"fMax\":3.000,"), std::string::npos) << satz;
    EXPECT_NE(satz.find("\"spitze\":380,\"mittel\":330,\"karten\":[{\"bus\":3,\"max\":360,"),
              std::string::npos)
        << satz;
    EXPECT_NE(satz.find("{\"bus\":4,\"max\":200,\"mittel\":200.0,"), std::string::npos) << satz;
    EXPECT_EQ(satz.find("\"fehlProben\":0,"), std::string::npos) << satz;
    EXPECT_FALSE(std::filesystem::exists(pfad + ".neu"));
    kern::bremseStoppen();
    EXPECT_EQ(kern::bremseStart(), 0.0);
    EXPECT_EQ(kern::bremseKarteLesen(0), -1);
    unsetenv("KVT_BREMSE_LOG");
    std::filesystem::remove(pfad);
    leistung::einrichten("");
    geraet::einrichten("1:24");
}

TEST(Bremse, StartOhneMessbareKarteFest) {
    struct Fall {
        std::string watt;
        const char* text;
    };
    const Fall faelle[] = {
        {"", "bremse: atiadlxx.dll fehlt -> Bremse fest (siehe festF)\n"},
        {"3:300", "bremse: HIP 1 (Bus 4) nicht in ADL -> fest (siehe festF)\n"},
        {"3:300,4:-", "bremse: Bus 4 liefert keine Watt -> fest (siehe festF)\n"},
        {"3:300,4:950", "bremse: Bus 4 liefert keine Watt -> fest (siehe festF)\n"},
    };
    geraet::einrichten("3:24,4:24");
    for (const Fall& f : faelle) {
        leistung::einrichten(f.watt);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(kern::bremseStarten({0, 1}));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), f.text);
        EXPECT_EQ(kern::bremseStart(), 0.5) << f.watt;
        kern::bremseStoppen();
    }
    // Switched off: neither sampler nor fixed factor.
    leistung::einrichten("3:300,4:300");
    setenv("KVT_BREMSE", "0", 1);
    EXPECT_FALSE(kern::bremseStarten({0, 1}));
    EXPECT_EQ(kern::bremseStart(), 0.0);
    unsetenv("KVT_BREMSE");
    leistung::einrichten("");
    geraet::einrichten("1:24");
}

} // namespace
