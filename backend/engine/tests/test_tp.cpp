// Tensor-parallel exchanges between emulated cards: exact ring sums on every card across the launch
// size boundary, the sliced argmax equal to the one-card argmax, and a wait without partner that ends
// with the failure word instead of hanging.
#include "kern-sample.hpp"
#include "kern-tp.hpp"
#include "testmodelle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

namespace {

struct Gruppe {
    int N;
    TpRing* ring = nullptr;
    std::vector<hipStream_t> st;
    std::vector<int32_t*> seq;
    std::unique_ptr<Steuer> steuer = std::make_unique<Steuer>();

    explicit Gruppe(int n) : N(n) {
        std::string karten;
        for (int c = 0; c < N; ++c)
            karten += (c ? "," : "") + std::to_string(c + 1) + ":1";
        geraet::einrichten(karten);
        void* h = nullptr;
        EXPECT_EQ(hipHostMalloc(&h, sizeof(TpRing), hipHostMallocPortable | hipHostMallocMapped), hipSuccess);
        std::memset(h, 0, sizeof(TpRing));
        ring = static_cast<TpRing*>(h);
        std::memset(steuer.get(), 0, sizeof(Steuer));
        for (int c = 0; c < N; ++c) {
            EXPECT_EQ(hipSetDevice(c), hipSuccess);
            hipStream_t s = nullptr;
            EXPECT_EQ(hipStreamCreateWithFlags(&s, hipStreamNonBlocking), hipSuccess);
            st.push_back(s);
            void* p = nullptr;
            EXPECT_EQ(hipMalloc(&p, 4), hipSuccess);
            std::memset(p, 0, 4);
            seq.push_back(static_cast<int32_t*>(p));
        }
    }
    ~Gruppe() { geraet::einrichten("1:24"); }
    void warten() {
        for (hipStream_t s : st)
            EXPECT_EQ(hipStreamSynchronize(s), hipSuccess);
    }
};

std::vector<float> werte(size_t n, uint64_t saat) {
    testgguf::Zufall z(saat);
    std::vector<float> v(n);
    for (auto& x : v)
        x = static_cast<float>(z.gleich());
    return v;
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

} // namespace
