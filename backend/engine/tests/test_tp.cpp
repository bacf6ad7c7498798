// Tensor-parallel exchanges between emulated cards: exact ring sums on every card across the launch
// size boundary, the sliced argmax equal to the one-card argmax, and a wait without partner that ends
// with the failure word instead of hanging.
#include "kern-abgleich.hpp"
#include "kern-norm.hpp"
#include "kern-sample.hpp"
#include "kern-testhilfe.hpp"
#include "kern-tp.hpp"
#include "matrix.hpp"
#include "testmodelle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using kernTest::Gruppe;

std::vector<float> werte(size_t n, uint64_t saat) {
    return testgguf::zufallsVektor(n, saat);
}

TEST(TensorParallel, RingsummeGenauAufJederKarte) {
    for (int N : {1, 2, 3}) {
        Gruppe g(N);
        geraet::protokollSchalten(true);
        // Several exchanges in a row, across the one-launch limit: the places of the ring are reused.
        const int anzahlen[] = {1000, 32768, 32769, 1000000, 7};
        for (int count : anzahlen) {
            SCOPED_TRACE(testing::Message() << "N " << N << " count " << count);
            std::vector<std::vector<float>> x, out;
            for (int c = 0; c < N; ++c) {
                x.push_back(werte(size_t(count), uint64_t(100 * c + count)));
                out.push_back(werte(size_t(count), 7));
            }
            const std::vector<float> vorher = out[0];
            geraet::protokollNehmen();
            for (int c = 0; c < N; ++c)
                kern_tp::tpRingSumme(x[size_t(c)].data(), count, g.ring, c, N, g.seq[size_t(c)],
                                     out[size_t(c)].data(), g.steuer.get(), g.st[size_t(c)]);
            g.warten();
            auto log = geraet::protokollNehmen();
            EXPECT_EQ(log.size(), size_t(N) * (count <= 32768 ? 1 : 4));
            EXPECT_EQ(log[0], count <= 32768 ? "tpKleinK" : "tpSchreibK");
            ASSERT_EQ(g.steuer->fehler, 0);
            for (int i = 0; i < count; ++i) {
                float s = 0;
                for (int c = 0; c < N; ++c)
                    s += x[size_t(c)][size_t(i)];
                const float soll = vorher[size_t(i)] + s;
                for (int c = 0; c < N; ++c)
                    ASSERT_EQ(out[size_t(c)][size_t(i)], soll) << "Karte " << c << " Wert " << i;
            }
        }
        for (int c = 0; c < N; ++c)
            EXPECT_EQ(*g.seq[size_t(c)], 5);
        geraet::protokollSchalten(false);
    }
}

TEST(TensorParallel, GeteiltesArgmaxWieEineKarte) {
    const int V = 1000;
    struct Fall {
        std::vector<std::pair<int, float>> setzen;
    };
    const Fall faelle[] = {
        {{{400, 5.0f}, {700, 5.0f}}}, // tie across slices: the lower id
        {{{333, 2.0f}, {334, 2.0f}}}, // tie at a slice border
        {{{999, 9.0f}}},
        {{}}, // every logit equal
    };
    for (int N : {2, 3}) {
        for (const Fall& f : faelle) {
            std::vector<float> l = werte(V, 3);
            if (f.setzen.empty())
                std::fill(l.begin(), l.end(), 1.0f);
            for (auto [i, w] : f.setzen)
                l[size_t(i)] = w;
            // One card.
            auto eine = std::make_unique<Steuer>();
            std::memset(eine.get(), 0, sizeof(Steuer));
            eine->n = 1;
            int32_t pos0 = 0;
            float teil[256];
            int32_t teilIdx[256];
            kern_sample::argmax(l.data(), V, teil, teilIdx, eine.get(), &pos0, nullptr);
            // N cards, slices of ceil(V / N).
            Gruppe g(N);
            g.steuer->n = 1;
            std::vector<std::vector<float>> teile(size_t(N), std::vector<float>(256));
            std::vector<std::vector<int32_t>> idx(size_t(N), std::vector<int32_t>(256));
            std::vector<int32_t> pos(size_t(N), 0), wahl(size_t(N), -1);
            const int je = (V + N - 1) / N;
            for (int c = 0; c < N; ++c) {
                const int off = c * je, n = std::min(V - off, je);
                kern_tp::tpArgmax(l.data() + off, n, off, teile[size_t(c)].data(), idx[size_t(c)].data(),
                                  g.ring, c, N, g.seq[size_t(c)], nullptr, nullptr, g.steuer.get(),
                                  g.st[size_t(c)], &pos[size_t(c)], 0, 1, &wahl[size_t(c)]);
            }
            g.warten();
            EXPECT_EQ(g.steuer->fehler, 0);
            EXPECT_EQ(g.steuer->tok[1], eine->tok[1]) << "N " << N;
            EXPECT_EQ(g.steuer->n, 2);
            for (int c = 0; c < N; ++c)
                EXPECT_EQ(wahl[size_t(c)], eine->tok[1]) << "Karte " << c;
        }
    }
}

TEST(TensorParallel, EmpfangOhneSenderMeldetFehler) {
    Gruppe g(2);
    std::vector<float> x(100, 1.0f), out(100, 0.0f);
    const auto anfang = std::chrono::steady_clock::now();
    kern_tp::tpRingSumme(x.data(), 100, g.ring, 0, 2, g.seq[0], out.data(), g.steuer.get(), g.st[0]);
    ASSERT_EQ(hipStreamSynchronize(g.st[0]), hipSuccess);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - anfang).count();
    EXPECT_EQ(g.steuer->fehler, kern_tp::fehlerWarten);
    EXPECT_GE(s, 0.9);
    EXPECT_LT(s, 5.0);
    EXPECT_EQ(out[0], 0.0f) << "ohne alle Beitraege wird nichts addiert";
}

TEST(TensorParallel, SchalterDerFusioniertenSummen) {
    struct Fall {
        const char* abgleich;
        const char* bf16;
        int modus;
    };
    const Fall faelle[] = {
        {nullptr, nullptr, 0}, {"bf16", nullptr, 1},   {"int8", "1", 1},     {"int8", "0", 2},
        {"int8", nullptr, 2},  {"sammel", nullptr, 3}, {"BF16", nullptr, 0}, {"INT8", nullptr, 0},
        {"", "7", 1},          {"x", "abc", 0},
    };
    for (const Fall& f : faelle)
        EXPECT_EQ(kern_tp::abgleichModusAus(f.abgleich, f.bf16), f.modus)
            << (f.abgleich ? f.abgleich : "-") << " " << (f.bf16 ? f.bf16 : "-");
    EXPECT_EQ(kern_tp::abgleichBlockAus(nullptr), 128);
    EXPECT_EQ(kern_tp::abgleichBlockAus("64"), 64);
    EXPECT_EQ(kern_tp::abgleichBlockAus("32"), 128);
    EXPECT_TRUE(kern_tp::zeilenErlaubtAus(nullptr));
    EXPECT_TRUE(kern_tp::zeilenErlaubtAus("1"));
    EXPECT_FALSE(kern_tp::zeilenErlaubtAus("0"));
    EXPECT_FALSE(kern_tp::zeilenErlaubtAus("00"));
    EXPECT_FALSE(kern_tp::zeilenErlaubtAus("nein"));
}

// The fused sums of `rows` rows on N cards against a double reference: every card holds the same
// residual, which is the old one plus the sum of the partials within `toleranz` of their magnitudes,
// (plus `absolut`: the int8 exchange rounds to a step of its block's largest value), and its RMS norm
// quantised (and the f32 twin) as the plain norm of that residual gives. Returns the
// launch log.
std::vector<std::string> fusioniertPruefen(int N, int n, int rows, double toleranz, double absolut = 1e-6) {
    Gruppe g(N);
    const auto w = werte(size_t(n), 5);
    const float eps = 1e-6f;
    const size_t anzahl = size_t(n) * rows;
    std::vector<std::vector<float>> x, out, xf;
    std::vector<std::vector<int8_t>> xq;
    std::vector<std::vector<float>> xs;
    const auto alt = werte(anzahl, 9);
    for (int c = 0; c < N; ++c) {
        x.push_back(werte(anzahl, uint64_t(40 + c)));
        out.push_back(alt);
        xq.emplace_back(anzahl);
        xs.emplace_back(anzahl / 32);
        xf.emplace_back(anzahl, -1.0f);
        bfRegistrieren(xq.back().data(), anzahl, xf.back().data());
    }
    geraet::protokollSchalten(true);
    geraet::protokollNehmen();
    for (int c = 0; c < N; ++c) {
        auto& k = x[size_t(c)];
        if (rows == 1)
            kern_tp::tpSumme(k.data(), n, g.ring, c, N, g.seq[size_t(c)], out[size_t(c)].data(),
                             g.steuer.get(), w.data(), eps, xq[size_t(c)].data(), xs[size_t(c)].data(),
                             g.st[size_t(c)]);
        else
            kern_tp::tpSummeNormZ(k.data(), n, rows, g.ring, c, N, g.seq[size_t(c)], out[size_t(c)].data(),
                                  g.steuer.get(), w.data(), eps, xq[size_t(c)].data(), xs[size_t(c)].data(),
                                  g.st[size_t(c)]);
    }
    g.warten();
    auto log = geraet::protokollNehmen();
    geraet::protokollSchalten(false);
    EXPECT_EQ(g.steuer->fehler, 0);
    for (int c = 0; c < N; ++c) {
        EXPECT_EQ(*g.seq[size_t(c)], 1);
        EXPECT_EQ(out[size_t(c)], out[0]) << "Karte " << c;
        EXPECT_EQ(xq[size_t(c)], xq[0]) << "Karte " << c;
    }
    for (int r = 0; r < rows; ++r) {
        const size_t a = size_t(r) * n;
        double q = 0;
        for (int i = 0; i < n; ++i) {
            double s = alt[a + i], b = std::fabs(alt[a + i]);
            for (int c = 0; c < N; ++c) {
                s += x[size_t(c)][a + i];
                b += std::fabs(x[size_t(c)][a + i]);
            }
            EXPECT_NEAR(out[0][a + i], s, toleranz * b + absolut) << "Zeile " << r << " Wert " << i;
            q += double(out[0][a + i]) * out[0][a + i];
        }
        const double f = 1.0 / std::sqrt(q / n + eps);
        for (int i = 0; i < n; ++i) {
            const double h = double(out[0][a + i]) * w[size_t(i)] * f;
            const double skala = xs[0][(a + i) / 32];
            EXPECT_LE(std::fabs(xq[0][a + i] * skala - h), 0.5001 * skala + 1e-7)
                << "Zeile " << r << " Wert " << i;
            EXPECT_NEAR(xf[0][a + i], h, 1e-5 * std::fabs(h) + 1e-6);
        }
    }
    // With KVT_TP_UHR the fused one-row sum stamps its wait into each card's clock area (exchange 0).
    if (std::getenv("KVT_TP_UHR") && !log.empty() && log[0].rfind("tpSummeNormK", 0) == 0)
        for (int c = 0; c < N; ++c) {
            int64_t stempel[2];
            std::memcpy(stempel, g.ring->bytes + tpUhrBereich + int64_t(c) * 262144, sizeof stempel);
            EXPECT_GT(stempel[0], 0) << "Karte " << c;
            EXPECT_GE(stempel[1], stempel[0]) << "Karte " << c;
        }
    kern_gemv::bfAbmelden();
    return log;
}

TEST(TensorParallel, FusionierteSummeMitNormUndQuantisierung) {
    for (int N : {1, 2, 3}) {
        SCOPED_TRACE(N);
        EXPECT_EQ(fusioniertPruefen(N, 256, 1, 1e-6), std::vector<std::string>(size_t(N), "tpSummeNormK<0>"));
        std::vector<std::string> z;
        for (int c = 0; c < N; ++c)
            z.insert(z.end(), {"tpSummeNormZK", "tpSeqK"});
        EXPECT_EQ(fusioniertPruefen(N, 256, 16, 1e-6), z);
        z.clear();
        for (int c = 0; c < N; ++c)
            z.insert(z.end(), {"tpKleinK", "rmsQuantK"});
        EXPECT_EQ(fusioniertPruefen(N, 256, 17, 1e-6), z);
    }
}

// The exchange formats and the 16-block sum are chosen by switches read once per process: each case
// runs in a freshly started child (not a fork, which would inherit switches already read) with its
// switches set, and checks the sum within the format's rounding.
TEST(TensorParallel, AustauschFormateUndSechzehnBloecke) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Fall {
        const char* schalter;
        const char* wert;
        double toleranz, absolut;
        std::vector<std::string> kernel;
    };
    const Fall faelle[] = {
        {"KVT_ABGLEICH", "bf16", 1.0 / 256, 1e-6, {"tpSummeNormK<1>", "tpSummeNormK<1>"}},
        {"KVT_ABGLEICH", "int8", 0, 2 * 0.5 / 127, {"tpSummeNormK<2>", "tpSummeNormK<2>"}},
        {"KVT_ABGLEICH", "sammel", 1e-6, 1e-6, {"tpSummeNormK<3>", "tpSummeNormK<3>"}},
        {"KVT_TP_16",
         "0",
         1e-6,
         1e-6,
         {"tpSumme16K", "rmsQuantK", "tpSeqK", "tpSumme16K", "rmsQuantK", "tpSeqK"}},
    };
    for (const Fall& f : faelle) {
        SCOPED_TRACE(f.wert);
        const auto kind = [&] {
            setenv(f.schalter, f.wert, 1);
            setenv("KVT_TP_UHR", "", 1);
            const auto log = fusioniertPruefen(2, 512, 1, f.toleranz, f.absolut);
            std::exit(log == f.kernel && !testing::Test::HasFailure() ? 0 : 1);
        };
        EXPECT_EXIT(kind(), testing::ExitedWithCode(0), "");
    }
    GTEST_FLAG_SET(death_test_style, "fast");
}

// A pipeline boundary: eight positions of a full-width row pass from card 0 to card 1 in order (the
// sender of the next row waits until the previous one was taken); a second request with both counters
// reset hands over its first position at once.
TEST(Uebergabe, ZeilenWandernInDerReihenfolgeDerPositionen) {
    Gruppe g(2);
    void* h = nullptr;
    ASSERT_EQ(hipHostMalloc(&h, sizeof(Uebergabe), hipHostMallocPortable | hipHostMallocMapped), hipSuccess);
    std::memset(h, 0, sizeof(Uebergabe));
    Uebergabe* ueb = static_cast<Uebergabe*>(h);
    const int n = 32768, P = 8;
    std::vector<std::vector<float>> zeilen, ziel(P, std::vector<float>(n, 0.0f));
    for (int p = 0; p < P; ++p)
        zeilen.push_back(werte(size_t(n), uint64_t(60 + p)));
    for (int anfrage = 0; anfrage < 2; ++anfrage) {
        SCOPED_TRACE(anfrage);
        ueb->gesendet = ueb->empfangen = 0;
        *g.seq[0] = *g.seq[1] = 0; // the cards' position counters
        const auto anfang = std::chrono::steady_clock::now();
        geraet::protokollSchalten(true);
        geraet::protokollNehmen();
        for (int p = 0; p < P; ++p) {
            kern_abgleich::empfangen(ueb, n, g.seq[1], ziel[size_t(p)].data(), g.steuer.get(), g.st[1]);
            kern_sample::pos(g.seq[1], 1, g.st[1]);
        }
        for (int p = 0; p < P; ++p) {
            kern_abgleich::senden(zeilen[size_t(p)].data(), n, ueb, g.seq[0], g.steuer.get(), g.st[0]);
            kern_sample::pos(g.seq[0], 1, g.st[0]);
        }
        g.warten();
        const auto log = geraet::protokollNehmen();
        geraet::protokollSchalten(false);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - anfang).count(), 0.5);
        EXPECT_EQ(std::count(log.begin(), log.end(), "sendenK"), P);
        EXPECT_EQ(std::count(log.begin(), log.end(), "empfangenK"), P);
        EXPECT_EQ(g.steuer->fehler, 0);
        EXPECT_EQ(ueb->gesendet, P);
        EXPECT_EQ(ueb->empfangen, P);
        for (int p = 0; p < P; ++p) {
            EXPECT_EQ(ziel[size_t(p)], zeilen[size_t(p)]) << "Position " << p;
            std::fill(ziel[size_t(p)].begin(), ziel[size_t(p)].end(), 0.0f);
        }
    }
    EXPECT_EQ(hipHostFree(h), hipSuccess);
}

// A receiver whose row never comes and a sender whose previous row was never taken both give up
// after the limit with the failure word, and leave their targets alone.
TEST(Uebergabe, WartenOhnePartnerMeldetFehler) {
    Gruppe g(2);
    void* h = nullptr;
    ASSERT_EQ(hipHostMalloc(&h, 2 * sizeof(Uebergabe), hipHostMallocPortable | hipHostMallocMapped),
              hipSuccess);
    std::memset(h, 0, 2 * sizeof(Uebergabe));
    Uebergabe* ueb = static_cast<Uebergabe*>(h);
    auto sSend = std::make_unique<Steuer>(), sEmpf = std::make_unique<Steuer>();
    std::memset(sSend.get(), 0, sizeof(Steuer));
    std::memset(sEmpf.get(), 0, sizeof(Steuer));
    std::vector<float> x(100, 1.0f), y(100, 0.0f);
    *g.seq[0] = 1; // position 1: the row of position 0 was never taken
    *g.seq[1] = 0;
    const auto anfang = std::chrono::steady_clock::now();
    kern_abgleich::senden(x.data(), 100, &ueb[0], g.seq[0], sSend.get(), g.st[0]);
    kern_abgleich::empfangen(&ueb[1], 100, g.seq[1], y.data(), sEmpf.get(), g.st[1]);
    g.warten();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - anfang).count();
    EXPECT_EQ(sSend->fehler, kern_tp::fehlerWarten);
    EXPECT_EQ(sEmpf->fehler, kern_tp::fehlerWarten);
    EXPECT_GE(s, 0.9);
    EXPECT_LT(s, 5.0);
    EXPECT_EQ(ueb[0].gesendet, 0);
    EXPECT_EQ(ueb[0].nutzlast[0], 0.0f);
    EXPECT_EQ(ueb[1].empfangen, 0);
    EXPECT_EQ(y, std::vector<float>(100, 0.0f));
    EXPECT_EQ(hipHostFree(h), hipSuccess);
}

} // namespace
