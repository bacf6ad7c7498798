// RMS norm and SiLU product against double-precision references: the quantised output stays within
// half a quantisation step of the reference, and the f32 twin holds the unquantised values.
#include "kern-norm.hpp"
#include "matrix.hpp"
#include "testmodelle.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

std::vector<float> werte(size_t n, uint64_t saat, double skala, double mitte = 0) {
    testgguf::Zufall z(saat);
    std::vector<float> v(n);
    for (auto& x : v)
        x = static_cast<float>(mitte + skala * z.gleich());
    return v;
}

// Checks the quantised and the twin output of `zeilen` tokens of n values against the reference.
void pruefen(const std::vector<double>& ref, const std::vector<int8_t>& xq, const std::vector<float>& xs,
             const std::vector<float>& xf, bool mitZwilling) {
    for (size_t i = 0; i < ref.size(); ++i) {
        const float s = xs[i / 32];
        ASSERT_LE(std::fabs(xq[i] * double(s) - ref[i]), s * 0.5 + 1e-6) << i;
        if (mitZwilling)
            ASSERT_NEAR(xf[i], ref[i], 1e-5 * (1 + std::fabs(ref[i]))) << i;
        else
            ASSERT_EQ(xf[i], -7.0f) << "ohne Zwilling wird kein f32-Wert geschrieben";
    }
}

class Norm : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override { kern_gemv::bfAbmelden(); }
    void TearDown() override { kern_gemv::bfAbmelden(); }
};

TEST_P(Norm, RmsQuantGegenDieReferenz) {
    const int n = 256, zeilen = 3;
    const float eps = 1e-6f;
    auto x = werte(size_t(n) * zeilen, 1, 3.0);
    auto w = werte(size_t(n), 2, 0.2, 1.0);
    std::vector<int8_t> xq(x.size());
    std::vector<float> xs(x.size() / 32), xf(x.size(), -7.0f);
    if (GetParam())
        bfRegistrieren(xq.data(), xq.size(), xf.data());
    geraet::protokollSchalten(true);
    kern_norm::rmsQuant(x.data(), w.data(), n, eps, xq.data(), xs.data(), zeilen, nullptr);
    EXPECT_EQ(geraet::protokollNehmen(), std::vector<std::string>{"rmsQuantK"});
    geraet::protokollSchalten(false);
    std::vector<double> ref(x.size());
    for (int t = 0; t < zeilen; ++t) {
        double s = 0;
        for (int i = 0; i < n; ++i)
            s += double(x[size_t(t * n + i)]) * x[size_t(t * n + i)];
        for (int i = 0; i < n; ++i)
            ref[size_t(t * n + i)] = x[size_t(t * n + i)] * double(w[size_t(i)]) / std::sqrt(s / n + eps);
    }
    pruefen(ref, xq, xs, xf, GetParam());
}

TEST_P(Norm, SiluMalGegenDieReferenz) {
    const int n = 96, zeilen = 5;
    auto gu = werte(size_t(2 * n) * zeilen, 3, 4.0);
    std::vector<int8_t> xq(size_t(n) * zeilen);
    std::vector<float> xs(xq.size() / 32), xf(xq.size(), -7.0f);
    if (GetParam())
        bfRegistrieren(xq.data(), xq.size(), xf.data());
    kern_norm::siluMal(gu.data(), n, xq.data(), xs.data(), zeilen, nullptr);
    std::vector<double> ref(xq.size());
    for (int t = 0; t < zeilen; ++t)
        for (int j = 0; j < n; ++j) {
            double g = gu[size_t(t * 2 * n + j)], u = gu[size_t(t * 2 * n + n + j)];
            ref[size_t(t * n + j)] = g / (1 + std::exp(-g)) * u;
        }
    pruefen(ref, xq, xs, xf, GetParam());
}

INSTANTIATE_TEST_SUITE_P(MitUndOhneZwilling, Norm, ::testing::Bool());

} // namespace
