// The sampling rewrite on the card and the batch choice across cards: the greedy choice over the
// rewritten logits must draw from the distribution that temperature, top_k, top_p and min_p describe,
// reproducibly per seed and position, the same on one card and on slices of several cards.
#include "kern-sample.hpp"
#include "kern-testhilfe.hpp"
#include "kern-tp.hpp"
#include "testmodelle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

namespace {

using kernTest::neueSteuer;

// Index of the largest value, lowest index on ties: the choice every argmax kernel makes.
int greedy(const float* l, int V) {
    int b = 0;
    for (int i = 1; i < V; ++i)
        if (l[i] > l[b])
            b = i;
    return b;
}

TEST(Abtastung, SchalterZufallNachDenWerten) {
    struct Fall {
        double temp, topP, topK, minP, praesenz, wiederholung, seed;
        int zufall, topKInt, seedInt;
    };
    const Fall faelle[] = {
        {0, 1, 0, 0, 0, 1, 0, 0, 0, 0},     // defaults: greedy
        {0, 0.9, 40, 0, 0, 1, 0, 0, 40, 0}, // filters alone never sample
        {0, 1, 0, 0, 0.5, 1, 0, 1, 0, 0},   // presence penalty alone
        {0, 1, 0, 0, 0, 0, 0, 0, 0, 0},     // repetition penalty 0: off
        {0, 1, 0, 0, 0, 1.1, 0, 1, 0, 0},   // repetition penalty 1.1
        {0.7, 1, 12.9, 0.05, 0, 1, 42.8, 1, 12, 42},
        {0, 1, 0, 0, -0.25, 1, -3.7, 1, 0, -3},
    };
    for (const Fall& f : faelle) {
        auto st = neueSteuer();
        kern_sample::abtastungSetzen(st.get(), f.temp, f.topP, f.topK, f.minP, f.praesenz, f.wiederholung,
                                     f.seed);
        EXPECT_EQ(st->zufall, f.zufall) << f.temp << " " << f.praesenz << " " << f.wiederholung;
        EXPECT_EQ(st->topK, f.topKInt);
        EXPECT_EQ(st->seed, f.seedInt);
        EXPECT_FLOAT_EQ(st->temperatur, float(f.temp));
        EXPECT_FLOAT_EQ(st->minP, float(f.minP));
    }
}

// The distribution of the filtered softmax at temperature T, computed in double from its definition.
std::vector<double> sollVerteilung(const std::vector<float>& l, double T, int topK, double topP,
                                   double minP) {
    const int V = int(l.size());
    std::vector<int> o(static_cast<size_t>(V));
    std::iota(o.begin(), o.end(), 0);
    std::stable_sort(o.begin(), o.end(), [&](int a, int b) { return l[size_t(a)] > l[size_t(b)]; });
    size_t n = topK > 0 ? std::min<size_t>(size_t(topK), o.size()) : o.size();
    std::vector<double> w(size_t(V), 0);
    for (size_t i = 0; i < n; ++i)
        w[size_t(o[i])] = std::exp((l[size_t(o[i])] - l[size_t(o[0])]) / T);
    if (minP > 0)
        for (size_t i = 0; i < n; ++i)
            if (w[size_t(o[i])] < minP) {
                for (size_t j = i; j < n; ++j)
                    w[size_t(o[j])] = 0;
                n = i;
            }
    if (topP < 1) {
        double z = 0, s = 0;
        for (size_t i = 0; i < n; ++i)
            z += w[size_t(o[i])];
        size_t i = 0;
        while (i < n) {
            s += w[size_t(o[i++])];
            if (s >= topP * z)
                break;
        }
        for (size_t j = i; j < n; ++j)
            w[size_t(o[j])] = 0;
    }
    const double z = std::accumulate(w.begin(), w.end(), 0.0);
    for (double& x : w)
        x /= z;
    return w;
}

TEST(Abtastung, GreedyWahlZiehtAusDerGefiltertenVerteilung) {
    const std::vector<float> l = {0.5f, 2.0f, -1.0f, 1.5f, 1.0f, 0.0f, 1.0f, -3.0f};
    const int V = int(l.size());
    struct Fall {
        float temp;
        int topK;
        float topP, minP;
    };
    const Fall faelle[] = {
        {1.0f, 0, 1.0f, 0}, {0.6f, 0, 1.0f, 0},    {1.0f, 3, 1.0f, 0},
        {1.0f, 0, 0.7f, 0}, {1.0f, 0, 1.0f, 0.3f}, {2.0f, 5, 0.9f, 0.1f},
    };
    const int R = 40000;
    for (const Fall& f : faelle) {
        SCOPED_TRACE(testing::Message()
                     << "T " << f.temp << " k " << f.topK << " p " << f.topP << " min " << f.minP);
        auto st = neueSteuer();
        kern_sample::abtastungSetzen(st.get(), f.temp, f.topP, f.topK, f.minP, 0, 1, 1234);
        std::vector<float> zeilen;
        for (int r = 0; r < R; ++r)
            zeilen.insert(zeilen.end(), l.begin(), l.end());
        // Row r stands at position 100 + r: every row draws its own noise.
        kern_sample::zufall(zeilen.data(), V, R, 0, nullptr, st.get(), nullptr, 100, 1, nullptr);
        std::vector<double> haeufig(size_t(V), 0);
        for (int r = 0; r < R; ++r)
            haeufig[size_t(greedy(zeilen.data() + int64_t(r) * V, V))] += 1.0 / R;
        const auto soll = sollVerteilung(l, f.temp, f.topK, f.topP, f.minP);
        for (int i = 0; i < V; ++i) {
            if (soll[size_t(i)] == 0)
                EXPECT_EQ(haeufig[size_t(i)], 0) << "Token " << i << " ist ausgefiltert";
            else // four standard deviations of the count
                EXPECT_NEAR(haeufig[size_t(i)], soll[size_t(i)],
                            4 * std::sqrt(soll[size_t(i)] * (1 - soll[size_t(i)]) / R) + 1e-4)
                    << "Token " << i;
        }
    }
}

TEST(Abtastung, GleicherSeedUndPositionGleicheZiehung) {
    const int V = 300;
    const auto l = testgguf::zufallsVektor(V, 5);
    auto ziehen = [&](int seed, int p) {
        auto st = neueSteuer();
        kern_sample::abtastungSetzen(st.get(), 1.0, 1, 0, 0, 0, 1, seed);
        std::vector<float> z = l;
        kern_sample::zufall(z.data(), V, 1, 0, nullptr, st.get(), nullptr, p, 1, nullptr);
        return z;
    };
    EXPECT_EQ(ziehen(7, 30), ziehen(7, 30));
    int andersSeed = 0, anderePos = 0;
    for (int p = 0; p < 50; ++p) {
        andersSeed += greedy(ziehen(7, p).data(), V) != greedy(ziehen(8, p).data(), V);
        anderePos += greedy(ziehen(7, p).data(), V) != greedy(ziehen(7, p + 1).data(), V);
    }
    EXPECT_GT(andersSeed, 25);
    EXPECT_GT(anderePos, 25);
}

TEST(Abtastung, StrafenNurFuerGeseheneTokenUndGreedyOhneTemperatur) {
    auto st = neueSteuer();
    // Prompt 1 1 4; position 2 sees tokens 1 and 4, token 5 comes after the position.
    const int tok[] = {1, 1, 4, 5};
    std::copy(tok, tok + 4, st->tok);
    st->n = 4;
    kern_sample::abtastungSetzen(st.get(), 0, 1, 0, 0, 0.5, 1.25, 0);
    std::vector<float> l = {1.0f, 3.0f, 2.9f, -1.0f, -2.0f, 0.25f};
    kern_sample::zufall(l.data(), 6, 1, 0, nullptr, st.get(), nullptr, 2, 1, nullptr);
    const std::vector<float> soll = {1.0f, 3.0f / 1.25f - 0.5f, 2.9f, -1.0f, -2.0f * 1.25f - 0.5f, 0.25f};
    for (size_t i = 0; i < soll.size(); ++i)
        EXPECT_FLOAT_EQ(l[i], soll[i]) << i;
    EXPECT_EQ(greedy(l.data(), 6), 2) << "die gestrafte 3.0 verliert gegen 2.9";

    // All values at their defaults: the row stays bit for bit.
    auto greedyBlock = neueSteuer();
    kern_sample::abtastungSetzen(greedyBlock.get(), 0, 1, 0, 0, 0, 1, 99);
    std::vector<float> g = {1.0f, NAN, -INFINITY, 4.0f}, vorher = g;
    kern_sample::zufall(g.data(), 4, 1, 0, nullptr, greedyBlock.get(), nullptr, 0, 1, nullptr);
    EXPECT_EQ(std::memcmp(g.data(), vorher.data(), g.size() * 4), 0);
}

TEST(Abtastung, ScheibenMitVersatzGleichDerGanzenZeile) {
    const int V = 1000, N = 3, je = (V + N - 1) / N;
    const auto l = testgguf::zufallsVektor(V, 11);
    auto st = neueSteuer();
    st->tok[0] = 5;
    st->tok[1] = 700; // seen token in the last slice
    st->n = 2;
    kern_sample::abtastungSetzen(st.get(), 0.9, 1, 0, 0, 0.3, 1.2, 77);
    std::vector<float> ganz = l;
    kern_sample::zufall(ganz.data(), V, 1, 0, nullptr, st.get(), nullptr, 1, 1, nullptr);
    std::vector<float> geteilt = l;
    for (int c = 0; c < N; ++c) {
        const int off = c * je;
        kern_sample::zufall(geteilt.data() + off, std::min(je, V - off), 1, off, nullptr, st.get(), nullptr,
                            1, 1, nullptr);
    }
    EXPECT_EQ(std::memcmp(ganz.data(), geteilt.data(), size_t(V) * 4), 0);
    EXPECT_NE(ganz[700], l[700]);
}

TEST(Abtastung, ZeilenDerFolgenlisteUndKMindestensEins) {
    const int V = 64;
    const auto l = testgguf::zufallsVektor(V, 3);
    auto a = neueSteuer(), b = neueSteuer();
    kern_sample::abtastungSetzen(a.get(), 1.0, 1, 0, 0, 0, 1, 5);
    // b stays greedy: its rows are left alone.
    Steuer* liste[2] = {a.get(), b.get()};
    const int32_t pos[2] = {10, 20};
    auto einzeln = [&](int p) {
        std::vector<float> z = l;
        kern_sample::zufall(z.data(), V, 1, 0, nullptr, a.get(), nullptr, p, 1, nullptr);
        return z;
    };
    for (int k : {2, 0}) {
        const int je = std::max(1, k), rows = 2 * je;
        std::vector<float> z;
        for (int r = 0; r < rows; ++r)
            z.insert(z.end(), l.begin(), l.end());
        kern_sample::zufall(z.data(), V, rows, 0, liste, nullptr, pos, 0, k, nullptr);
        for (int j = 0; j < je; ++j)
            EXPECT_EQ(std::vector<float>(z.begin() + j * V, z.begin() + (j + 1) * V), einzeln(10 + j)) << k;
        for (int j = je; j < rows; ++j)
            EXPECT_EQ(std::vector<float>(z.begin() + j * V, z.begin() + (j + 1) * V), l) << k;
    }
}

TEST(Abtastung, GezogenUeberKartenWieAufEinerKarte) {
    // The sampling pass before the cross-card choice: the same token as the pass over the whole row.
    const int V = 999;
    for (int N : {2, 3}) {
        const int je = (V + N - 1) / N;
        for (int p = 0; p < 6; ++p) {
            const auto l = testgguf::zufallsVektor(V, uint64_t(40 + p));
            auto eine = neueSteuer();
            eine->n = p + 1;
            kern_sample::abtastungSetzen(eine.get(), 1.3, 1, 0, 0, 0, 1, 2024);
            std::vector<float> ganz = l;
            float teil[256];
            int32_t teilIdx[256];
            int32_t pos = p;
            kern_sample::zufall(ganz.data(), V, 1, 0, nullptr, eine.get(), nullptr, p, 1, nullptr);
            kern_sample::argmax(ganz.data(), V, teil, teilIdx, eine.get(), &pos, nullptr);

            kernTest::Gruppe g(N);
            auto st = neueSteuer();
            st->n = p + 1;
            kern_sample::abtastungSetzen(st.get(), 1.3, 1, 0, 0, 0, 1, 2024);
            std::vector<float> z = l;
            std::vector<std::vector<float>> t(size_t(N), std::vector<float>(256));
            std::vector<std::vector<int32_t>> ti(size_t(N), std::vector<int32_t>(256));
            std::vector<int32_t> posK(size_t(N), p);
            for (int c = 0; c < N; ++c) {
                const int off = c * je, n = std::min(je, V - off);
                kern_sample::zufall(z.data() + off, n, 1, off, nullptr, st.get(), &posK[size_t(c)], 0, 1,
                                    g.st[size_t(c)]);
                kern_tp::tpArgmax(z.data() + off, n, off, t[size_t(c)].data(), ti[size_t(c)].data(), g.ring,
                                  c, N, g.seq[size_t(c)], nullptr, nullptr, st.get(), g.st[size_t(c)],
                                  &posK[size_t(c)], 0, 1, nullptr);
            }
            g.warten();
            EXPECT_EQ(st->fehler, 0);
            EXPECT_EQ(st->tok[p + 1], eine->tok[p + 1]) << "N " << N << " p " << p;
        }
    }
}

TEST(Abtastung, BatchArgmaxUeberKartenJeZeileWieEineKarte) {
    const int V = 600, rows = 5;
    // Ties across slices and at slice borders, one row of equal logits, one all -inf.
    std::vector<float> l = testgguf::zufallsVektor(size_t(V) * rows, 9);
    l[0 * V + 150] = l[0 * V + 450] = 9.0f;
    l[1 * V + 299] = l[1 * V + 300] = 9.0f;
    std::fill(l.begin() + 2 * V, l.begin() + 3 * V, 0.5f);
    std::fill(l.begin() + 3 * V, l.begin() + 4 * V, -INFINITY);
    l[4 * V + 599] = 9.0f;
    std::vector<int32_t> soll(rows);
    for (int r = 0; r < rows; ++r)
        soll[size_t(r)] = greedy(l.data() + r * V, V);
    for (int N : {1, 2, 3}) {
        SCOPED_TRACE(testing::Message() << "N " << N);
        const int je = (V + N - 1) / N;
        // tpArgmaxB: one row per sequence; sequence 2 still steps through its prompt.
        kernTest::Gruppe g(N);
        std::vector<std::unique_ptr<Steuer>> folgen;
        std::vector<Steuer*> liste;
        std::vector<int32_t> pos(rows);
        for (int r = 0; r < rows; ++r) {
            folgen.push_back(neueSteuer());
            pos[size_t(r)] = 3 + r;
            folgen.back()->n = r == 2 ? 20 : 4 + r;
            folgen.back()->tok[6] = 77;
            liste.push_back(folgen.back().get());
        }
        std::vector<std::vector<float>> t(size_t(N), std::vector<float>(256 * rows));
        std::vector<std::vector<int32_t>> ti(size_t(N), std::vector<int32_t>(256 * rows));
        std::vector<std::vector<float>> scheiben(static_cast<size_t>(N));
        for (int c = 0; c < N; ++c) {
            const int off = c * je, n = std::min(je, V - off);
            for (int r = 0; r < rows; ++r)
                scheiben[size_t(c)].insert(scheiben[size_t(c)].end(), l.begin() + r * V + off,
                                           l.begin() + r * V + off + n);
        }
        geraet::protokollSchalten(true);
        geraet::protokollNehmen();
        for (int c = 0; c < N; ++c) {
            const int off = c * je, n = std::min(je, V - off);
            kern_tp::tpArgmaxB(scheiben[size_t(c)].data(), n, rows, off, t[size_t(c)].data(),
                               ti[size_t(c)].data(), g.ring, c, N, g.seq[size_t(c)], liste.data(), pos.data(),
                               nullptr, g.st[size_t(c)]);
        }
        g.warten();
        const auto log = geraet::protokollNehmen();
        geraet::protokollSchalten(false);
        ASSERT_EQ(log.size(), size_t(2 * N));
        EXPECT_EQ(log[0], "argmax1K");
        EXPECT_EQ(log[1], "tpArgmaxBK");
        for (int r = 0; r < rows; ++r) {
            const Steuer& b = *folgen[size_t(r)];
            EXPECT_EQ(b.fehler, 0);
            EXPECT_EQ(b.wahl[3 + r], soll[size_t(r)]) << "Zeile " << r;
            if (r == 2) {
                EXPECT_EQ(b.tok[6], 77) << "der Prompt bleibt";
                EXPECT_EQ(b.n, 20);
            } else {
                EXPECT_EQ(b.tok[4 + r], soll[size_t(r)]) << "Zeile " << r;
                EXPECT_EQ(b.n, 5 + r);
            }
        }

        // tpArgmaxBSchreiben: rows 0..2 belong to sequence 0, rows 3..4 to sequence 1 (three rows each).
        std::vector<int32_t> lokal(2 * MTP_LB, -1);
        for (int c = 0; c < N; ++c) {
            const int off = c * je, n = std::min(je, V - off);
            kern_tp::tpArgmaxBSchreiben(scheiben[size_t(c)].data(), n, rows, 3, off, t[size_t(c)].data(),
                                        ti[size_t(c)].data(), g.ring, c, N, g.seq[size_t(c)], liste.data(),
                                        pos.data(), lokal.data(), nullptr, g.st[size_t(c)]);
        }
        g.warten();
        for (int r = 0; r < rows; ++r)
            EXPECT_EQ(lokal[size_t(MTP_LB * (r / 3) + lbWahl + r % 3)], soll[size_t(r)]) << "Zeile " << r;
        EXPECT_EQ(lokal[0], -1) << "nur die Wahl-Eintraege";
        EXPECT_EQ(lokal[size_t(MTP_LB + lbWahl + 2)], -1) << "keine sechste Zeile";
        for (int c = 0; c < N; ++c)
            EXPECT_EQ(*g.seq[size_t(c)], 2);
    }
}

TEST(Abtastung, BatchArgmaxOhnePartnerMeldetFehlerInJederFolge) {
    kernTest::Gruppe g(2);
    auto a = neueSteuer(), b = neueSteuer();
    Steuer* liste[2] = {a.get(), b.get()};
    const int32_t pos[2] = {0, 0};
    std::vector<float> l(200, 1.0f), t(512);
    std::vector<int32_t> ti(512);
    kern_tp::tpArgmaxB(l.data(), 100, 2, 0, t.data(), ti.data(), g.ring, 0, 2, g.seq[0], liste, pos, nullptr,
                       g.st[0]);
    ASSERT_EQ(hipStreamSynchronize(g.st[0]), hipSuccess);
    EXPECT_EQ(a->fehler, kern_tp::fehlerWarten);
    EXPECT_EQ(b->fehler, kern_tp::fehlerWarten);
    EXPECT_EQ(a->n, 0) << "kein Token ohne alle Karten";
}

} // namespace
