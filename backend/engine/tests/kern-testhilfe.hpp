// Small helpers the kernel tests share: seeded values, a fresh control block, the attention shape and
// rope table of the kernel fixtures, a tensor-parallel group of emulated cards, and the per-sequence
// pointer arrays of a DeltaNet batch.
#pragma once

#include "formen.hpp"
#include "hip-geraet.hpp"
#include "testmodelle.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kernTest {

// n seeded values uniform in [mitte - skala, mitte + skala).
inline std::vector<float> werte(size_t n, uint64_t saat, double skala = 1.0, double mitte = 0) {
    testgguf::Zufall z(saat);
    std::vector<float> v(n);
    for (auto& x : v)
        x = static_cast<float>(mitte + skala * z.gleich());
    return v;
}

// A zeroed control block with the identity positions of text tokens.
inline std::unique_ptr<Steuer> neueSteuer(int wortschatz = 0) {
    auto st = std::make_unique<Steuer>();
    std::memset(st.get(), 0, sizeof(Steuer));
    for (int i = 0; i < MAXPOS; ++i)
        st->posT[i] = st->posH[i] = st->posW[i] = i;
    st->wortschatz = wortschatz;
    return st;
}

inline AttnForm attnForm(int maxPos, int kTyp = 0, int vTyp = 0) {
    AttnForm f{};
    f.nH = 4;
    f.nKv = 2;
    f.hd = 64;
    f.ropeDim = 32;
    f.eps = 1e-6f;
    f.maxPos = maxPos;
    f.kTyp = kTyp;
    f.vTyp = vTyp;
    return f;
}

inline std::vector<double> ropeTabelle(int ropeDim) {
    std::vector<double> inv(static_cast<size_t>(ropeDim / 2));
    for (int i = 0; i < ropeDim / 2; ++i)
        inv[size_t(i)] = std::pow(10000.0, -2.0 * i / ropeDim);
    return inv;
}

// The DeltaNet shape of the kernel fixtures.
inline DnForm dnForm() {
    DnForm f{};
    f.nKH = 2;
    f.nVH = 4;
    f.dK = 32;
    f.dV = 32;
    f.dConv = 4;
    f.eps = 1e-6f;
    return f;
}

// N emulated cards of 1 GB on buses 1 .. N sharing one exchange ring, each with its stream and its
// exchange counter; one control block for the group.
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

// The pointer arrays of a DeltaNet batch over per-sequence states, windows and snapshot slots, and
// the batch description that carries them.
struct DnZeiger {
    std::vector<float*> S, conv, sMerk, convMerk;
    BatchZ z{};
    DnZeiger(std::vector<std::vector<float>>& s, std::vector<std::vector<float>>& c,
             std::vector<std::vector<float>>& sm, std::vector<std::vector<float>>& cm, int nTok) {
        for (size_t f = 0; f < s.size(); ++f) {
            S.push_back(s[f].data());
            conv.push_back(c[f].data());
            sMerk.push_back(sm[f].data());
            convMerk.push_back(cm[f].data());
        }
        z.S = S.data();
        z.conv = conv.data();
        z.sMerk = sMerk.data();
        z.convMerk = convMerk.data();
        z.nTok = nTok;
    }
};

} // namespace kernTest
