// Matrix products of every built storage form against a double-precision reference computed here
// from the dequantised weights and activations, and the dispatch the launch log records.
#include "fehler.hpp"
#include "kern-kquant.hpp"
#include "kern-norm.hpp"
#include "kern-simd.hpp"
#include "matrix.hpp"
#include "testmodelle.hpp"
#include "zahlen.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace {

using testgguf::Zufall;

template <class T> T* karte(size_t n) {
    void* p = nullptr;
    EXPECT_EQ(hipMalloc(&p, n * sizeof(T)), hipSuccess);
    return static_cast<T*>(p);
}

std::vector<float> zufallsWerte(size_t n, uint64_t saat, double skala = 1.0) {
    Zufall z(saat);
    std::vector<float> v(n);
    for (auto& x : v)
        x = static_cast<float>(skala * z.gleich());
    return v;
}

// A matrix on the card with the weights the kernels see, kept in double for the reference.
struct Gewicht {
    Matrix m;
    std::vector<double> w; // M x K
};

Gewicht q8Matrix(int M, int K, uint64_t saat) {
    auto werte = zufallsWerte(size_t(M) * K, saat);
    auto bloecke = testgguf::alsQ8_0(werte, size_t(K));
    auto dequant = testgguf::ausQ8_0(bloecke.data(), werte.size());
    Gewicht g;
    g.w.assign(dequant.begin(), dequant.end());
    uint8_t* zw = karte<uint8_t>(bloecke.size());
    EXPECT_EQ(hipMemcpy(zw, bloecke.data(), bloecke.size(), hipMemcpyHostToDevice), hipSuccess);
    g.m.typ = 8;
    g.m.M = M;
    g.m.K = K;
    g.m.daten = karte<int8_t>(size_t(M) * K);
    g.m.skalen = karte<uint16_t>(size_t(M) * K / 32);
    kern_gemv::umsort(zw, static_cast<int8_t*>(g.m.daten), g.m.skalen, M, K, nullptr);
    EXPECT_EQ(hipFree(zw), hipSuccess);
    return g;
}

Gewicht bf16Matrix(int M, int K, uint64_t saat) {
    auto werte = zufallsWerte(size_t(M) * K, saat);
    Gewicht g;
    std::vector<uint16_t> roh(werte.size());
    for (size_t i = 0; i < werte.size(); ++i) {
        roh[i] = kern::zuBf16(werte[i]);
        g.w.push_back(kern::ausBf16(roh[i]));
    }
    g.m.typ = 30;
    g.m.M = M;
    g.m.K = K;
    g.m.daten = karte<uint16_t>(roh.size());
    EXPECT_EQ(hipMemcpy(g.m.daten, roh.data(), roh.size() * 2, hipMemcpyHostToDevice), hipSuccess);
    return g;
}

// A K-quant matrix stacked from tensors of the given types (rows each), converted on the card.
Gewicht kquantMatrix(const std::vector<std::pair<uint32_t, int>>& teile, int K, uint64_t saat) {
    Gewicht g;
    int M = 0;
    bool hoch = false;
    for (auto [typ, zeilen] : teile) {
        M += zeilen;
        hoch = hoch || typ != 12;
    }
    g.m.typ = 12;
    g.m.M = M;
    g.m.K = K;
    g.m.daten = karte<uint8_t>(size_t(M) * K / 2);
    g.m.hoch = hoch ? karte<uint8_t>(size_t(M) * K / 4) : nullptr;
    g.m.teilSkalen = karte<uint8_t>(size_t(M) * K / 16);
    g.m.superSkalen = karte<uint16_t>(size_t(M) * (K / 256) * 2);
    g.m.zeilenArt = karte<uint8_t>(size_t(M));
    int r0 = 0;
    for (auto [typ, zeilen] : teile) {
        auto werte = zufallsWerte(size_t(zeilen) * K, saat++);
        auto bloecke = testgguf::alsKQuant(werte, typ);
        auto dequant = testgguf::ausKQuant(bloecke.data(), werte.size(), typ);
        g.w.insert(g.w.end(), dequant.begin(), dequant.end());
        kern_kquant::kUmsort(bloecke.data(), int(typ), g.m, r0, zeilen, nullptr);
        r0 += zeilen;
    }
    return g;
}

// A raw matrix: the file's blocks copied unchanged, as the upload places them.
Gewicht rohMatrix(uint32_t typ, int M, int K, uint64_t saat) {
    Zufall z(saat);
    auto bloecke = testgguf::alsRoh(typ, size_t(M), size_t(K), 1.0, z);
    EXPECT_EQ(bloecke.size(), size_t(M) * (K / 256) * size_t(kern_roh::bytesJe256(int(typ))));
    auto dequant = testgguf::ausRoh(bloecke.data(), size_t(M) * K, typ);
    Gewicht g;
    g.w.assign(dequant.begin(), dequant.end());
    g.m.typ = int(typ);
    g.m.M = M;
    g.m.K = K;
    g.m.daten = karte<uint8_t>(bloecke.size());
    EXPECT_EQ(hipMemcpy(g.m.daten, bloecke.data(), bloecke.size(), hipMemcpyHostToDevice), hipSuccess);
    return g;
}

const uint32_t rohTypen[] = {2, 3, 6, 7, 10, 11, 20, 23};

// Activations of N tokens, quantised on the card, with their f32 twin registered.
struct Eingang {
    int N, K;
    int8_t* xq;
    float* xs;
    float* xf;
    std::vector<double> q; // what the int8 products multiply: xq * xs
    std::vector<double> f; // what the f32 products multiply
};

Eingang eingang(int N, int K, uint64_t saat) {
    Eingang e{
        N,  K, karte<int8_t>(size_t(N) * K), karte<float>(size_t(N) * K / 32), karte<float>(size_t(N) * K),
        {}, {}};
    auto x = zufallsWerte(size_t(N) * K, saat, 2.0);
    bfRegistrieren(e.xq, uint64_t(N) * K, e.xf);
    kern_gemv::quant(x.data(), N * K, e.xq, e.xs, nullptr);
    for (size_t i = 0; i < x.size(); ++i) {
        e.q.push_back(double(e.xq[i]) * double(e.xs[i / 32]));
        e.f.push_back(double(e.xf[i]));
    }
    return e;
}

struct Referenz {
    std::vector<double> y, betrag; // y[t * M + r] and the sum of |w x| as the error scale
};

Referenz referenz(const std::vector<double>& w, int M, int K, const std::vector<double>& x, int N) {
    Referenz r{std::vector<double>(size_t(N) * M), std::vector<double>(size_t(N) * M)};
    for (int t = 0; t < N; ++t)
        for (int i = 0; i < M; ++i) {
            double s = 0, b = 0;
            for (int k = 0; k < K; ++k) {
                double p = w[size_t(i) * K + k] * x[size_t(t) * K + k];
                s += p;
                b += std::fabs(p);
            }
            r.y[size_t(t) * M + i] = s;
            r.betrag[size_t(t) * M + i] = b;
        }
    return r;
}

void vergleichen(const Referenz& ref, const float* y, int M, int N, int ldy, const char* was) {
    for (int t = 0; t < N; ++t)
        for (int i = 0; i < M; ++i) {
            double soll = ref.y[size_t(t) * M + i];
            double ist = y[size_t(t) * ldy + i];
            ASSERT_LE(std::fabs(ist - soll), 1e-3 * ref.betrag[size_t(t) * M + i] + 1e-6)
                << was << " Token " << t << " Zeile " << i << " ist " << ist << " soll " << soll;
        }
}

// The vector and the tile product of the same tokens agree within `anteil` of the reference's scale.
void einig(const Referenz& ref, const float* yv, const float* ym, int M, int N, int ldy, double anteil) {
    for (int t = 0; t < N; ++t)
        for (int i = 0; i < M; ++i)
            ASSERT_NEAR(yv[size_t(t) * ldy + i], ym[size_t(t) * ldy + i],
                        anteil * ref.betrag[size_t(t) * M + i] + 1e-6);
}

class MatrixProdukt : public ::testing::Test {
  protected:
    void SetUp() override {
        geraet::einrichten("1:4");
        kern_gemv::bfAbmelden();
        geraet::protokollSchalten(true);
    }
    void TearDown() override {
        geraet::protokollSchalten(false);
        kern_gemv::bfAbmelden();
        geraet::einrichten("1:24");
    }
};

// Runs `rechnen` (one case: it checks its results against the reference and returns them) on every
// vector level of the kernel bodies, the portable one first and then each one this processor has: every
// level must give the portable level's bits and launch the same kernels.
void jedeStufeGleich(const std::function<std::vector<float>()>& rechnen) {
    const int vorher = kern_simd::stufe();
    std::vector<float> portabel;
    std::vector<std::string> portabelStarts;
    for (int stufe = 0; stufe <= kern_simd::stufeMaschine(); ++stufe) {
        ASSERT_EQ(kern_simd::stufeSetzen(stufe), stufe);
        SCOPED_TRACE(kern_simd::stufeName(stufe));
        geraet::protokollNehmen();
        const std::vector<float> y = rechnen();
        const std::vector<std::string> starts = geraet::protokollNehmen();
        if (stufe == 0) {
            portabel = y;
            portabelStarts = starts;
            continue;
        }
        ASSERT_EQ(y.size(), portabel.size());
        EXPECT_EQ(std::memcmp(y.data(), portabel.data(), y.size() * sizeof(float)), 0);
        EXPECT_EQ(starts, portabelStarts);
    }
    kern_simd::stufeSetzen(vorher);
}

// Zeroed output rows on the card (the padding between rows takes part in the bit comparison).
float* nullZeilen(int N, int ldy) {
    float* y = karte<float>(size_t(N) * ldy);
    std::memset(y, 0, size_t(N) * ldy * sizeof(float));
    return y;
}

std::vector<float> ausgaben(const float* a, const float* b, int N, int ldy) {
    std::vector<float> v(a, a + size_t(N) * ldy);
    v.insert(v.end(), b, b + size_t(N) * ldy);
    return v;
}

// Q8_0 and BF16 for 1 to 20 tokens on every vector level: the vector products (split like the batched
// path) and the tile product each match the reference and each other. 45 rows leave a remainder beside
// the groups of 8 rows the vector bodies take.
TEST_F(MatrixProdukt, AlleTokenzahlenGegenDieReferenz) {
    const int M = 45, K = 512;
    Gewicht gewichte[2] = {q8Matrix(M, K, 11), bf16Matrix(M, K, 12)};
    for (const Gewicht& g : gewichte) {
        for (int N = 1; N <= 20; ++N) {
            SCOPED_TRACE(testing::Message() << "typ " << g.m.typ << " N " << N);
            Eingang e = eingang(N, K, 100 + N);
            const int ldy = M + 3;
            Referenz ref = referenz(g.w, M, K, g.m.typ == 30 ? e.f : e.q, N);
            jedeStufeGleich([&] {
                float* yv = nullZeilen(N, ldy);
                float* ym = nullZeilen(N, ldy);
                // The BF16 vector product takes any count; Q8_0 callers split into calls of at most 4.
                const int stueck = g.m.typ == 30 ? 20 : 4;
                for (int t = 0; t < N; t += stueck) {
                    int n = std::min(stueck, N - t);
                    if (n == 1)
                        g.m.gemv1(e.xq + size_t(t) * K, e.xs + size_t(t) * K / 32, yv + size_t(t) * ldy,
                                  false, nullptr);
                    else
                        g.m.gemv(e.xq + size_t(t) * K, e.xs + size_t(t) * K / 32, n, yv + size_t(t) * ldy,
                                 ldy, false, nullptr);
                }
                g.m.gemm(e.xq, e.xs, N, ym, ldy, false, nullptr, e.xf);
                vergleichen(ref, yv, M, N, ldy, "gemv");
                vergleichen(ref, ym, M, N, ldy, "gemm");
                einig(ref, yv, ym, M, N, ldy, 1e-3);
                return ausgaben(yv, ym, N, ldy);
            });
            kern_gemv::bfAbmelden();
        }
    }
}

// A K-quant matrix with rows of all three types: every token count against the reference on every
// vector level, split by the dispatch into its chunks.
TEST_F(MatrixProdukt, KQuantAlleTokenzahlen) {
    const int K = 512;
    Gewicht g = kquantMatrix({{12, 13}, {13, 7}, {14, 12}}, K, 41);
    for (int N = 1; N <= 20; ++N) {
        SCOPED_TRACE(N);
        Eingang e = eingang(N, K, 300 + N);
        const int ldy = g.m.M + 1;
        Referenz ref = referenz(g.w, g.m.M, K, e.q, N);
        jedeStufeGleich([&] {
            float* y = nullZeilen(N, ldy);
            float* ym = nullZeilen(N, ldy);
            g.m.gemv(e.xq, e.xs, N, y, ldy, false, nullptr);
            g.m.gemm(e.xq, e.xs, N, ym, ldy, false, nullptr);
            vergleichen(ref, y, g.m.M, N, ldy, "K-Quant gemv");
            vergleichen(ref, ym, g.m.M, N, ldy, "K-Quant gemm");
            return ausgaben(y, ym, N, ldy);
        });
        kern_gemv::bfAbmelden();
    }
}

TEST_F(MatrixProdukt, KQuantDispatch) {
    Gewicht g = kquantMatrix({{12, 16}}, 256, 5);
    Eingang e = eingang(40, 256, 6);
    float* y = karte<float>(40 * 16);
    struct Fall {
        int N;
        std::vector<std::string> kernel;
    };
    const Fall faelle[] = {
        {1, {"gemvK1P<1>"}},
        {2, {"gemvKK2<2, 4, 0>"}},
        {3, {"gemvKK2<3, 2, 0>"}},
        {9, {"gemvKK2<8, 4, 0>", "gemvK1P<1>"}},
        {11, {"gemvKK2<8, 4, 0>", "gemvKK2<3, 2, 0>"}},
        {13, {"gemvKK2<12, 2, 0>", "gemvK1P<1>"}},
        {16, {"gemvKK2<16, 2, 0>"}},
        {20, {"gemvKK2<16, 2, 0>", "gemvKK2<4, 4, 0>"}},
        {40, {"gemvKK2<16, 2, 0>", "gemvKK2<16, 2, 0>", "gemvKK2<8, 4, 0>"}},
    };
    geraet::protokollNehmen();
    for (const Fall& f : faelle) {
        g.m.gemv(e.xq, e.xs, f.N, y, 16, false, nullptr);
        EXPECT_EQ(geraet::protokollNehmen(), f.kernel) << "N " << f.N;
    }
    setenv("KVT_GEMV_ALT", "", 1);
    const Fall alt[] = {
        {5, {"gemvKK<4>", "gemvK1P<1>"}}, {7, {"gemvKK<4>", "gemvKK<3>"}},  {4, {"gemvKK<4>"}},
        {8, {"gemvKK2<8, 4, 0>"}},        {10, {"gemvKK<4>", "gemvKK<6>"}},
    };
    for (const Fall& f : alt) {
        g.m.gemv(e.xq, e.xs, f.N, y, 16, false, nullptr);
        EXPECT_EQ(geraet::protokollNehmen(), f.kernel) << "ALT N " << f.N;
    }
    unsetenv("KVT_GEMV_ALT");
    Gewicht q6 = kquantMatrix({{14, 8}, {14, 8}}, 256, 7);
    q6.m.nurQ6K = true;
    geraet::protokollNehmen();
    g.m.gemm(e.xq, e.xs, 40, y, 16, false, nullptr);
    q6.m.gemm(e.xq, e.xs, 40, y, 16, false, nullptr);
    setenv("KVT_PF_GEMM", "fp16", 1);
    q6.m.gemm(e.xq, e.xs, 40, y, 16, false, nullptr);
    unsetenv("KVT_PF_GEMM");
    EXPECT_EQ(geraet::protokollNehmen(), (std::vector<std::string>{"gemmKK<false>", "gemmKK<true>",
                                                                   "gemmH<64, 64, 2, 2, LadeK<true>>"}));
    setenv("KVT_GEMV_ALT", "", 1);
    setenv("KVT_NT4_GETEILT", "", 1);
    g.m.gemv(e.xq, e.xs, 4, y, 16, false, nullptr);
    EXPECT_EQ(geraet::protokollNehmen(), (std::vector<std::string>{"gemvKK<2>", "gemvKK<2>"}));
    unsetenv("KVT_NT4_GETEILT");
    unsetenv("KVT_GEMV_ALT");
}

// The fused gate/up projection gives what the gate/up product and the SiLU product give.
TEST_F(MatrixProdukt, KQuantGateUpVerschmolzen) {
    const int K = 256, F = 96;
    Gewicht g = kquantMatrix({{12, F}, {13, F}}, K, 9);
    Eingang e = eingang(1, K, 10);
    std::vector<float> gu(2 * F);
    g.m.gemv(e.xq, e.xs, 1, gu.data(), 0, false, nullptr);
    std::vector<int8_t> q1(F), q2(F);
    std::vector<float> s1(F / 32), s2(F / 32);
    kern_norm::siluMal(gu.data(), F, q1.data(), s1.data(), 1, nullptr);
    geraet::protokollNehmen();
    kern_kquant::guSilu(g.m, e.xq, e.xs, q2.data(), s2.data(), nullptr);
    EXPECT_EQ(geraet::protokollNehmen(), std::vector<std::string>{"guSilu2K<1>"});
    for (int i = 0; i < F; ++i)
        EXPECT_NEAR(q2[size_t(i)] * s2[size_t(i / 32)], q1[size_t(i)] * s1[size_t(i / 32)],
                    s1[size_t(i / 32)] * 1.01 + 1e-6)
            << i;
}

// A stacked matrix of a Q8_0 part and a BF16 part writes each part's rows at its row offset, and
// `add` adds to what the output holds.
TEST_F(MatrixProdukt, MischMatrixUndAddieren) {
    const int K = 256, M1 = 24, M2 = 16, N = 3;
    Gewicht a = q8Matrix(M1, K, 21), b = bf16Matrix(M2, K, 22);
    b.m.zeilenVersatz = M1;
    std::unique_ptr<Matrix[]> teile(new Matrix[2]{a.m, b.m});
    Matrix misch;
    misch.typ = 98;
    misch.M = M1 + M2;
    misch.K = K;
    misch.teileAnzahl = 2;
    misch.teile = teile.get();
    Eingang e = eingang(N, K, 5);
    const int ldy = misch.M;
    float* y = karte<float>(size_t(N) * ldy);
    for (int i = 0; i < N * ldy; ++i)
        y[i] = 1.0f;
    geraet::protokollNehmen();
    misch.gemv(e.xq, e.xs, N, y, ldy, true, nullptr);
    EXPECT_EQ(geraet::protokollNehmen(), (std::vector<std::string>{"gemvNK<3>", "gemvBfNK<3, 2>"}));
    Referenz ra = referenz(a.w, M1, K, e.q, N), rb = referenz(b.w, M2, K, e.f, N);
    for (int t = 0; t < N; ++t) {
        for (int i = 0; i < M1; ++i)
            EXPECT_NEAR(y[t * ldy + i], 1.0 + ra.y[size_t(t) * M1 + i],
                        1e-3 * ra.betrag[size_t(t) * M1 + i] + 1e-6);
        for (int i = 0; i < M2; ++i)
            EXPECT_NEAR(y[t * ldy + M1 + i], 1.0 + rb.y[size_t(t) * M2 + i],
                        1e-3 * rb.betrag[size_t(t) * M2 + i] + 1e-6);
    }
    Matrix leer;
    leer.typ = 98;
    leer.gemv(e.xq, e.xs, N, y, ldy, false, nullptr);
    EXPECT_TRUE(geraet::protokollNehmen().empty());
}

TEST_F(MatrixProdukt, DispatchNachTokenzahlUndTyp) {
    Gewicht q = q8Matrix(16, 256, 1), b = bf16Matrix(16, 256, 2), b288 = bf16Matrix(16, 288, 3);
    Eingang e = eingang(20, 288, 4);
    float* y = karte<float>(20 * 16);
    struct Fall {
        const Matrix* m;
        int N;
        std::string kernel;
    };
    const Fall faelle[] = {
        {&q.m, 1, "gemvNK<1>"},       {&q.m, 3, "gemvNK<3>"},        {&q.m, 4, "gemvNK<4>"},
        {&b.m, 1, "gemvBfK"},         {&b.m, 2, "gemvBfNK<2, 2>"},   {&b.m, 5, "gemvBfNK<6, 4>"},
        {&b.m, 9, "gemvBfNK<12, 4>"}, {&b.m, 16, "gemvBfNK<16, 4>"}, {&b.m, 17, "gemmBfK"},
        {&b288.m, 2, "gemmBfK"},
    };
    geraet::protokollNehmen();
    for (const Fall& f : faelle) {
        f.m->gemv(e.xq, e.xs, f.N, y, 16, false, nullptr);
        EXPECT_EQ(geraet::protokollNehmen(), std::vector<std::string>{f.kernel}) << f.m->typ << " N " << f.N;
    }
    q.m.gemm(e.xq, e.xs, 20, y, 16, false, nullptr);
    EXPECT_EQ(geraet::protokollNehmen(), std::vector<std::string>{"gemmK"});
    setenv("KVT_PF_GEMM", "FP16", 1);
    q.m.gemm(e.xq, e.xs, 20, y, 16, false, nullptr);
    EXPECT_EQ(geraet::protokollNehmen(), std::vector<std::string>{"gemmK"});
    setenv("KVT_PF_GEMM", "fp16", 1);
    setenv("KVT_PF_KACHEL", "128x128", 1);
    q.m.gemm(e.xq, e.xs, 20, y, 16, false, nullptr);
    EXPECT_EQ(geraet::protokollNehmen(), std::vector<std::string>{"gemmH<64, 64, 2, 2, LadeQ8>"})
        << "unter 8192 Zeilen immer die kleine Kachel";
    unsetenv("KVT_PF_GEMM");
    unsetenv("KVT_PF_KACHEL");
}

// The fp16 tile path stays within the precision of half values of the reference.
TEST_F(MatrixProdukt, Fp16KachelpfadGegenDieReferenz) {
    const int M = 24, K = 256, N = 7;
    Gewicht g = q8Matrix(M, K, 8);
    Eingang e = eingang(N, K, 9);
    float* y = karte<float>(size_t(N) * M);
    setenv("KVT_PF_GEMM", "fp16", 1);
    g.m.gemm(e.xq, e.xs, N, y, M, false, nullptr);
    unsetenv("KVT_PF_GEMM");
    Referenz ref = referenz(g.w, M, K, e.q, N);
    for (int i = 0; i < N * M; ++i)
        EXPECT_NEAR(y[i], ref.y[size_t(i)], 2e-3 * ref.betrag[size_t(i)]);
}

TEST_F(MatrixProdukt, UmsortUndQuant) {
    // 3 rows of K = 64: 6 blocks; each row's scales at skalen + row * 2.
    std::vector<float> w(3 * 64);
    for (size_t i = 0; i < w.size(); ++i)
        w[i] = float(i % 64) - 20.0f + float(i / 64);
    auto bl = testgguf::alsQ8_0(w, 64);
    int8_t* q = karte<int8_t>(192);
    uint16_t* s = karte<uint16_t>(6);
    kern_gemv::umsort(bl.data(), q, s, 3, 64, nullptr);
    for (int b = 0; b < 6; ++b) {
        uint16_t h;
        std::memcpy(&h, bl.data() + b * 34, 2);
        EXPECT_EQ(s[b], h);
        EXPECT_EQ(std::memcmp(q + b * 32, bl.data() + b * 34 + 2, 32), 0);
    }
    // Without a twin no f32 value is written; the largest magnitude of a group is exact.
    std::vector<float> x(256);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = float(i) * 0.37f - 40.0f;
    int8_t* xq = karte<int8_t>(256);
    float* xs = karte<float>(8);
    float* xf = karte<float>(512);
    std::fill(xf, xf + 512, -1.0f);
    kern_gemv::quant(x.data(), 256, xq, xs, nullptr);
    EXPECT_EQ(xf[0], -1.0f);
    for (int g = 0; g < 8; ++g) {
        float amax = 0;
        for (int j = 0; j < 32; ++j)
            amax = std::max(amax, std::fabs(x[size_t(g * 32 + j)]));
        EXPECT_FLOAT_EQ(xs[g] * 127.0f, amax);
        for (int j = 0; j < 32; ++j)
            EXPECT_LE(std::fabs(xq[g * 32 + j] * xs[g] - x[size_t(g * 32 + j)]), xs[g] * 0.5f + 1e-6f);
    }
    bfRegistrieren(xq, 256, xf + 256);
    kern_gemv::quant(x.data(), 256, xq, xs, nullptr);
    EXPECT_EQ(std::memcmp(xf + 256, x.data(), 256 * 4), 0);
    EXPECT_EQ(xf[0], -1.0f);
}

TEST_F(MatrixProdukt, ZwillingsRegister) {
    static int8_t puffer[17][64];
    static float zwilling[64];
    for (int i = 0; i < 16; ++i)
        bfRegistrieren(puffer[i], 64, zwilling);
    EXPECT_EQ(kern_gemv::bfSuchen(&puffer[3][63]), zwilling + 63);
    bfRegistrieren(puffer[3], 32, zwilling);
    EXPECT_EQ(kern_gemv::bfSuchen(&puffer[3][32]), nullptr) << "neue Laenge am selben Platz";
    EXPECT_EQ(kern_gemv::bfSuchen(&puffer[3][31]), zwilling + 31);
    EXPECT_EXIT(bfRegistrieren(puffer[16], 64, zwilling), testing::ExitedWithCode(3),
                "bfRegistrieren: mehr als 16 Puffer");
}

TEST_F(MatrixProdukt, Bf16OhneZwillingEndetDenLauf) {
    Gewicht b = bf16Matrix(8, 256, 1);
    int8_t* xq = karte<int8_t>(256);
    float* y = karte<float>(8);
    EXPECT_EXIT(b.m.gemv1(xq, nullptr, y, false, nullptr), testing::ExitedWithCode(3),
                "BF16-GEMV: xq nicht angemeldet \\(kein f32-Eingang\\)");
    kern::bibliotheksModusSetzen(true);
    try {
        b.m.gemv(xq, nullptr, 2, y, 8, false, nullptr);
        ADD_FAILURE() << "kein Abbruch";
    } catch (const kern::Abbruch& a) {
        EXPECT_EQ(a.code, 21);
        EXPECT_EQ(a.text, "Kern-Abbruch (Code 3)");
    }
    try {
        b.m.gemm(xq, nullptr, 20, y, 8, false, nullptr, nullptr);
        ADD_FAILURE() << "kein Abbruch";
    } catch (const kern::Abbruch& a) {
        EXPECT_EQ(a.code, 21);
    }
    kern::bibliotheksModusSetzen(false);
}

// With the launch check on, a refused launch ends in the HIP check with the launch text.
TEST_F(MatrixProdukt, StartpruefungMeldetDenKernel) {
    Gewicht q = q8Matrix(8, 256, 1);
    Matrix leer = q.m;
    leer.M = 0; // a grid of no blocks is refused by the runtime
    Eingang e = eingang(1, 256, 2);
    float* y = karte<float>(8);
    kern::bibliotheksModusSetzen(true);
    try {
        leer.gemv1(e.xq, e.xs, y, false, nullptr);
        ADD_FAILURE() << "kein Abbruch";
    } catch (const kern::Abbruch& a) {
        EXPECT_EQ(a.code, 8);
        EXPECT_EQ(a.text,
                  "HIP-Fehler Kernel-Start gemvNK<1> @ backend/engine/hip/engine/kern-gemv:79: invalid "
                  "configuration argument");
    }
    kern::bibliotheksModusSetzen(false);
    // Without the check the launcher reports nothing; the error stays pending for the thread.
    hipGetLastError();
    leer.gemv1(e.xq, e.xs, y, false, nullptr);
    EXPECT_EQ(hipGetLastError(), hipErrorInvalidConfiguration);
}

TEST(RohTypen, TabelleDerTypenUndGroessen) {
    const std::map<int, int> bytes = {{2, 144},  {3, 160},  {6, 176}, {7, 192},  {10, 84},
                                      {11, 110}, {16, 66},  {17, 74}, {18, 98},  {19, 50},
                                      {20, 144}, {21, 110}, {22, 82}, {23, 136}, {29, 56}};
    for (int typ : {-2147483647 - 1, -64, -33, -1, 0, 1, 2, 8, 12, 13, 14, 29, 30, 31, 32, 61, 64, 1000}) {
        SCOPED_TRACE(typ);
        const bool roh = bytes.count(typ) > 0;
        EXPECT_EQ(kern_roh::rohTyp(typ), roh);
        EXPECT_EQ(kern_roh::bytesJe256(typ), roh ? bytes.at(typ) : 0);
    }
    for (int typ = 0; typ < 40; ++typ)
        EXPECT_EQ(kern_roh::rohTyp(typ), bytes.count(typ) > 0) << typ;
    // A Q4_0 matrix of 4096 x 4096 as the upload places it.
    EXPECT_EQ(int64_t(4096) * (4096 / 256) * kern_roh::bytesJe256(2), 9437184);
}

// Every raw type with a decoder, for 1 to 20 tokens: the decoding products (chunks of eight) and the
// tile product match the reference and each other; the unpacked matrix equals the dequantised one.
TEST_F(MatrixProdukt, RohAlleTypenUndTokenzahlen) {
    const int M = 37, K = 512;
    for (uint32_t typ : rohTypen) {
        SCOPED_TRACE(testing::Message() << "typ " << typ);
        Gewicht g = rohMatrix(typ, M, K, 900 + typ);
        float* aus = karte<float>(size_t(M) * K);
        kern_roh::rohEntpack(static_cast<const uint8_t*>(g.m.daten), g.m.typ, M, K, aus, nullptr);
        for (size_t i = 0; i < g.w.size(); ++i)
            ASSERT_EQ(double(aus[i]), g.w[i]) << "Gewicht " << i;
        for (int N = 1; N <= 20; ++N) {
            SCOPED_TRACE(N);
            Eingang e = eingang(N, K, 700 + N);
            const int ldy = M + 2;
            Referenz ref = referenz(g.w, M, K, e.q, N);
            float* yv = karte<float>(size_t(N) * ldy);
            float* ym = karte<float>(size_t(N) * ldy);
            std::fill(yv, yv + size_t(N) * ldy, 1e9f); // replaced, not added to
            g.m.gemv(e.xq, e.xs, N, yv, ldy, false, nullptr);
            g.m.gemm(e.xq, e.xs, N, ym, ldy, false, nullptr);
            vergleichen(ref, yv, M, N, ldy, "gemvRN");
            vergleichen(ref, ym, M, N, ldy, "gemmR");
            einig(ref, yv, ym, M, N, ldy, 1e-4);
            if (N == 11) {
                // With add set the product lands on what y holds; twice is twice.
                g.m.gemm(e.xq, e.xs, N, ym, ldy, true, nullptr);
                g.m.gemv(e.xq, e.xs, N, ym, ldy, true, nullptr);
                for (int t = 0; t < N; ++t)
                    for (int i = 0; i < M; ++i)
                        ASSERT_NEAR(ym[size_t(t) * ldy + i], 3 * ref.y[size_t(t) * M + i],
                                    3e-3 * ref.betrag[size_t(t) * M + i] + 1e-6);
            }
            kern_gemv::bfAbmelden();
        }
    }
}

// A stacked matrix of raw, Q8_0 and K-quant parts: each part goes to its own family, at its rows.
TEST_F(MatrixProdukt, GemischteMatrixMitRohTeilen) {
    const int K = 512;
    Gewicht teile[3] = {rohMatrix(2, 9, K, 1), q8Matrix(6, K, 2), rohMatrix(23, 5, K, 3)};
    Matrix misch;
    misch.typ = 98;
    misch.K = K;
    misch.teileAnzahl = 3;
    Matrix parts[3];
    std::vector<double> w;
    for (int i = 0; i < 3; ++i) {
        parts[i] = teile[i].m;
        parts[i].zeilenVersatz = misch.M;
        misch.M += parts[i].M;
        w.insert(w.end(), teile[i].w.begin(), teile[i].w.end());
    }
    misch.teile = parts;
    for (int N : {1, 4, 13}) {
        SCOPED_TRACE(N);
        Eingang e = eingang(N, K, 50 + N);
        Referenz ref = referenz(w, misch.M, K, e.q, N);
        float* y = karte<float>(size_t(N) * misch.M);
        float* ym = karte<float>(size_t(N) * misch.M);
        geraet::protokollNehmen();
        misch.gemv(e.xq, e.xs, std::min(N, 4), y, misch.M, false, nullptr);
        misch.gemm(e.xq, e.xs, N, ym, misch.M, false, nullptr);
        vergleichen(ref, y, misch.M, std::min(N, 4), misch.M, "gemv");
        vergleichen(ref, ym, misch.M, N, misch.M, "gemm");
        const auto log = geraet::protokollNehmen();
        EXPECT_EQ(std::count(log.begin(), log.end(), "gemmRK<DekQ40>"), 1);
        EXPECT_EQ(std::count(log.begin(), log.end(), "gemmRK<DekIq4xs>"), 1);
        EXPECT_EQ(std::count(log.begin(), log.end(), "gemmK"), 1);
        kern_gemv::bfAbmelden();
    }
}

TEST_F(MatrixProdukt, RohDispatch) {
    Gewicht g = rohMatrix(11, 5, 256, 8);
    Eingang e = eingang(20, 256, 9);
    float* y = karte<float>(20 * 5);
    struct Fall {
        int N;
        bool tile;
        std::vector<std::string> kernel;
    };
    const Fall faelle[] = {
        {0, false, {}},
        {-3, false, {}},
        {1, false, {"gemvRK<DekQ3, 1>"}},
        {8, false, {"gemvRK<DekQ3, 8>"}},
        {9, false, {"gemvRK<DekQ3, 8>", "gemvRK<DekQ3, 1>"}},
        {13, false, {"gemvRK<DekQ3, 8>", "gemvRK<DekQ3, 5>"}},
        {16, false, {"gemvRK<DekQ3, 8>", "gemvRK<DekQ3, 8>"}},
        {1, true, {"gemmRK<DekQ3>"}},
        {20, true, {"gemmRK<DekQ3>"}},
    };
    for (const Fall& f : faelle) {
        geraet::protokollNehmen();
        if (f.tile)
            g.m.gemm(e.xq, e.xs, f.N, y, 5, false, nullptr);
        else
            g.m.gemv(e.xq, e.xs, f.N, y, 5, false, nullptr);
        EXPECT_EQ(geraet::protokollNehmen(), f.kernel) << f.N << (f.tile ? " gemm" : " gemv");
    }
}

TEST_F(MatrixProdukt, RohStarterOhneDecoderEndenDenLauf) {
    Gewicht g = rohMatrix(2, 4, 256, 1);
    Eingang e = eingang(1, 256, 2);
    float* y = karte<float>(4);
    Matrix q8 = g.m;
    q8.typ = 8;
    EXPECT_EXIT(q8.gemvRN(e.xq, e.xs, 0, y, 4, false, nullptr), testing::ExitedWithCode(3),
                "gemvRN: Typ 8 ist kein Roh-Typ");
    EXPECT_EXIT(q8.gemmR(e.xq, e.xs, 1, y, 4, false, nullptr), testing::ExitedWithCode(3),
                "gemmR: Typ 8 ist kein Roh-Typ");
    // A grid-coded type has no decoder here: the product ends the run rather than computing nothing.
    Matrix gitter = g.m;
    gitter.typ = 16;
    EXPECT_EXIT(gitter.gemv(e.xq, e.xs, 1, y, 4, false, nullptr), testing::ExitedWithCode(3),
                "Matrix: Typ 16 wird von diesem Kern nicht gerechnet");
    kern::bibliotheksModusSetzen(true);
    try {
        gitter.gemm(e.xq, e.xs, 1, y, 4, false, nullptr);
        ADD_FAILURE() << "kein Abbruch";
    } catch (const kern::Abbruch& a) {
        EXPECT_EQ(a.code, 21);
        EXPECT_EQ(a.text, "Kern-Abbruch (Code 3)");
    }
    kern::bibliotheksModusSetzen(false);
}

} // namespace
