// Prefill matrix-matrix products of Q8_0 and BF16 matrices: the int8 tile product, the BF16 tile
// product and the fp16 tile path with its tile choice.
#include "fehler.hpp"
#include "kern-kquant.hpp"
#include "kern-simd.hpp"
#include "kern-start.hpp"
#include "matrix.hpp"
#include "zahlen.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const char* const datei = "backend/engine/hip/engine/kern-gemm";
const char* const dateiH = "backend/engine/hip/engine/gemm-f16";

const geraet::Kernel gemmK{"gemmK", 128};
const geraet::Kernel gemmBfK{"gemmBfK", 128};

// Tokens handled together per row, so that one pass over a weight row serves them all.
constexpr int tokenKachel = 16;

void gemmKKoerper(const int8_t* daten, const uint16_t* skalen, int M, int K, const int8_t* xq,
                  const float* xs, int N, float* y, int ldy, int add) {
    const auto zeilen = kern_simd::tabelle().q8Zeilen;
    geraet::parallel(M, 8, [=](int64_t von, int64_t bis) {
        for (int t0 = 0; t0 < N; t0 += tokenKachel)
            zeilen(daten, skalen, K, xq + int64_t(t0) * K, xs + int64_t(t0) * (K / 32),
                   std::min(tokenKachel, N - t0), von, bis, y + int64_t(t0) * ldy, ldy, add);
    });
}

// Row r of f32 weights w (K values) times N f32 tokens into y.
void zeileMalTokens(const float* w, const float* x, int K, int N, float* y, int ldy, int add, int64_t r) {
    for (int t = 0; t < N; ++t) {
        const float* xt = x + int64_t(t) * K;
        float s = 0;
        for (int k = 0; k < K; ++k)
            s += w[k] * xt[k];
        float& ziel = y[int64_t(t) * ldy + r];
        ziel = add ? ziel + s : s;
    }
}

void gemmBfKoerper(const uint16_t* daten, int M, int K, const float* xf, int N, float* y, int ldy, int add) {
    const auto zeilen = kern_simd::tabelle().bfZeilen;
    geraet::parallel(M, 8,
                     [=](int64_t von, int64_t bis) { zeilen(daten, K, K, xf, N, von, bis, y, ldy, add); });
}

// The fp16 tile path: weights and activations are rounded to fp16 before they are multiplied, the
// sums are kept in f32.
void gemmHKoerper(const int8_t* daten, const uint16_t* skalen, int M, int K, const int8_t* xq,
                  const float* xs, int N, float* y, int ldy, int add) {
    const int bloecke = K / 32;
    std::vector<float> xh(static_cast<size_t>(N) * size_t(K));
    for (int64_t i = 0; i < int64_t(N) * K; ++i)
        xh[size_t(i)] = kern::ausHalb(kern::zuHalb(float(xq[i]) * xs[i / 32]));
    const float* xp = xh.data();
    geraet::parallel(M, 8, [=](int64_t von, int64_t bis) {
        std::vector<float> wh(static_cast<size_t>(K));
        for (int64_t r = von; r < bis; ++r) {
            for (int k = 0; k < K; ++k)
                wh[size_t(k)] = kern::ausHalb(
                    kern::zuHalb(float(daten[r * K + k]) * kern::ausHalb(skalen[r * bloecke + k / 32])));
            zeileMalTokens(wh.data(), xp, K, N, y, ldy, add, r);
        }
    });
}

void gemmBfStarten(const Matrix& m, const float* xf, int N, float* y, int ldy, bool add, hipStream_t st,
                   int zeile) {
    const uint16_t* daten = static_cast<const uint16_t*>(m.daten);
    const int M = m.M, K = m.K, a = add ? 1 : 0;
    kern::kernelStarten(gemmBfK, dim3(kern::gitter(N, 64), kern::gitter(M, 64)), 128, st,
                        {"Kernel-Start gemmBfK", datei, zeile},
                        [=] { gemmBfKoerper(daten, M, K, xf, N, y, ldy, a); });
}

// Tile choice: KVT_PF_KACHEL "128x64" or "128x128", only for M of at least 8192.
void gemmHStarten(const Matrix& m, const int8_t* xq, const float* xs, int N, float* y, int ldy, bool add,
                  hipStream_t st) {
    struct Kachel {
        int bm, bn;
        uint32_t block;
        geraet::Kernel k;
        kern::StartOrt ort;
    };
    static const Kachel kacheln[3] = {
        {64,
         64,
         128,
         {"gemmH<64, 64, 2, 2, LadeQ8>", 128},
         {"Kernel-Start (gemmH<64, 64, 2, 2, L>)", dateiH, 96}},
        {128,
         64,
         256,
         {"gemmH<128, 64, 4, 2, LadeQ8>", 256},
         {"Kernel-Start (gemmH<128, 64, 4, 2, L>)", dateiH, 97}},
        {128,
         128,
         256,
         {"gemmH<128, 128, 4, 2, LadeQ8>", 256},
         {"Kernel-Start (gemmH<128, 128, 4, 2, L>)", dateiH, 98}},
    };
    const char* wahl = std::getenv("KVT_PF_KACHEL");
    int i = 0;
    if (wahl && std::strcmp(wahl, "128x64") == 0)
        i = 1;
    else if (wahl && std::strcmp(wahl, "128x128") == 0)
        i = 2;
    if (m.M < 8192)
        i = 0;
    const Kachel& k = kacheln[i];
    const int8_t* daten = static_cast<const int8_t*>(m.daten);
    const uint16_t* skalen = m.skalen;
    const int M = m.M, K = m.K, a = add ? 1 : 0;
    kern::kernelStarten(k.k, dim3(kern::gitter(N, k.bn), kern::gitter(M, k.bm)), k.block, st, k.ort,
                        [=] { gemmHKoerper(daten, skalen, M, K, xq, xs, N, y, ldy, a); });
}

} // namespace

void Matrix::gemmBf(const float* xf, int N, float* y, int ldy, bool add, hipStream_t st) const {
    gemmBfStarten(*this, xf, N, y, ldy, add, st, 178);
}

void Matrix::gemm(const int8_t* xq, const float* xs, int N, float* y, int ldy, bool add, hipStream_t st,
                  const float* xf) const {
    if (typ == 12) {
        kern_kquant::gemm(*this, xq, xs, N, y, ldy, add, st);
        return;
    }
    if (kern_roh::rohTyp(typ)) {
        gemmR(xq, xs, N, y, ldy, add, st);
        return;
    }
    if (typ == 30) {
        if (!xf) {
            std::fprintf(stderr, "BF16-GEMM ohne f32-Eingang (xf)\n");
            kern::beenden(3, 0);
        }
        gemmBfStarten(*this, xf, N, y, ldy, add, st, 184);
        return;
    }
    if (typ == 98) {
        for (int i = 0; i < teileAnzahl; ++i)
            teile[i].gemm(xq, xs, N, y + teile[i].zeilenVersatz, ldy, add, st, xf);
        return;
    }
    const char* pf = std::getenv("KVT_PF_GEMM");
    if (pf && std::strcmp(pf, "fp16") == 0) {
        gemmHStarten(*this, xq, xs, N, y, ldy, add, st);
        return;
    }
    const int8_t* daten = static_cast<const int8_t*>(this->daten);
    const uint16_t* sk = skalen;
    const int Mm = M, Kk = K, a = add ? 1 : 0;
    kern::kernelStarten(gemmK, dim3(kern::gitter(N, 64), kern::gitter(M, 64)), 128, st,
                        {"Kernel-Start gemmK", datei, 189},
                        [=] { gemmKKoerper(daten, sk, Mm, Kk, xq, xs, N, y, ldy, a); });
}
