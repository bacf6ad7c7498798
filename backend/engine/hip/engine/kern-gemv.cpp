// Q8_0 and BF16 matrix-vector kernels, the Q8_0 block split of the upload and the activation
// quantisation, with the product dispatch of a Matrix for few tokens.
#include "aktivierung.hpp"
#include "fehler.hpp"
#include "kern-kquant.hpp"
#include "kern-simd.hpp"
#include "kern-start.hpp"
#include "matrix.hpp"
#include "zahlen.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* const datei = "backend/engine/hip/engine/kern-gemv";

const geraet::Kernel umsortK{"umsortK", 1024};
const geraet::Kernel quantK{"quantK", 1024};
const geraet::Kernel gemvBfK{"gemvBfK", 256};
const geraet::Kernel gemvNK[4] = {
    {"gemvNK<1>", 256}, {"gemvNK<2>", 256}, {"gemvNK<3>", 256}, {"gemvNK<4>", 256}};

// Rows per piece of work on the host's cores.
constexpr int64_t zeilenStueck = 16;

struct BfEintrag {
    const int8_t* basis;
    uint64_t laenge;
    float* xf;
};
BfEintrag bfPuffer[16];
int bfAnzahl = 0;

template <int NT>
void gemvNKKoerper(const int8_t* daten, const uint16_t* skalen, int M, int K, const int8_t* xq,
                   const float* xs, float* y, int ldy, int add) {
    const auto zeilen = kern_simd::tabelle().q8Zeilen;
    geraet::parallel(M, zeilenStueck, [=](int64_t von, int64_t bis) {
        zeilen(daten, skalen, K, xq, xs, NT, von, bis, y, ldy, add);
    });
}

// BF16 rows times N f32 tokens, each token's sum taken in pieces of 256 weights; NT bounds the tokens
// a launch may carry.
void gemvBfKoerper(const uint16_t* daten, int M, int K, int N, const float* xf, float* y, int ldy, int add) {
    const auto zeilen = kern_simd::tabelle().bfZeilen;
    geraet::parallel(M, zeilenStueck,
                     [=](int64_t von, int64_t bis) { zeilen(daten, K, 256, xf, N, von, bis, y, ldy, add); });
}

template <int NT>
void gemvNStarten(const Matrix& m, const int8_t* xq, const float* xs, float* y, int ldy, bool add,
                  hipStream_t st) {
    static const char* const texte[4] = {"Kernel-Start gemvNK<1>", "Kernel-Start gemvNK<2>",
                                         "Kernel-Start gemvNK<3>", "Kernel-Start gemvNK<4>"};
    const int8_t* daten = static_cast<const int8_t*>(m.daten);
    const uint16_t* skalen = m.skalen;
    const int M = m.M, K = m.K, a = add ? 1 : 0;
    kern::kernelStarten(gemvNK[NT - 1], kern::gitter(M, 8), 256, st, {texte[NT - 1], datei, 78 + NT},
                        [=] { gemvNKKoerper<NT>(daten, skalen, M, K, xq, xs, y, ldy, a); });
}

void gemvBfStarten(const geraet::Kernel& k, const kern::StartOrt& ort, uint32_t zeilenJeBlock,
                   const Matrix& m, int N, const float* xf, float* y, int ldy, bool add, hipStream_t st) {
    const uint16_t* daten = static_cast<const uint16_t*>(m.daten);
    const int M = m.M, K = m.K, a = add ? 1 : 0;
    kern::kernelStarten(k, kern::gitter(M, zeilenJeBlock), 256, st, ort,
                        [=] { gemvBfKoerper(daten, M, K, N, xf, y, ldy, a); });
}

bool bfGemmSchalter() {
    static const bool an = std::getenv("KVT_BF_GEMM") != nullptr;
    return an;
}

} // namespace

void Matrix::gemv(const int8_t* xq, const float* xs, int N, float* y, int ldy, bool add,
                  hipStream_t st) const {
    if (typ == 12) {
        kern_kquant::gemv(*this, xq, xs, N, y, ldy, add, st);
        return;
    }
    if (kern_roh::rohTyp(typ)) {
        gemvRN(xq, xs, N, y, ldy, add, st);
        return;
    }
    if (typ == 30) {
        gemvBf(xq, N, y, ldy, add, st);
        return;
    }
    if (typ == 98) {
        for (int i = 0; i < teileAnzahl; ++i)
            teile[i].gemv(xq, xs, N, y + teile[i].zeilenVersatz, ldy, add, st);
        return;
    }
    switch (N) {
    case 1:
        gemvNStarten<1>(*this, xq, xs, y, ldy, add, st);
        break;
    case 2:
        gemvNStarten<2>(*this, xq, xs, y, ldy, add, st);
        break;
    case 3:
        gemvNStarten<3>(*this, xq, xs, y, ldy, add, st);
        break;
    default:
        gemvNStarten<4>(*this, xq, xs, y, ldy, add, st);
        break;
    }
}

void Matrix::gemv1(const int8_t* xq, const float* xs, float* y, bool add, hipStream_t st,
                   const float* xf) const {
    if (typ != 30) {
        gemv(xq, xs, 1, y, 0, add, st);
        return;
    }
    if (!xf)
        xf = kern_gemv::bfSuchen(xq);
    if (!xf) {
        std::fprintf(stderr, "BF16-GEMV: xq nicht angemeldet (kein f32-Eingang)\n");
        kern::beenden(3, 0);
    }
    gemvBfStarten(gemvBfK, {"Kernel-Start gemvBfK", datei, 109}, 8, *this, 1, xf, y, 0, add, st);
}

void Matrix::gemvBf(const int8_t* xq, int N, float* y, int ldy, bool add, hipStream_t st) const {
    const float* xf = kern_gemv::bfSuchen(xq);
    if (!xf) {
        std::fprintf(stderr, "BF16-GEMV: xq nicht angemeldet (kein f32-Eingang)\n");
        kern::beenden(3, 0);
    }
    if (N == 1) {
        gemvBfStarten(gemvBfK, {"Kernel-Start gemvBfK", datei, 190}, 8, *this, 1, xf, y, ldy, add, st);
        return;
    }
    if (N > 16 || bfGemmSchalter() || K % 256 != 0) {
        gemmBf(xf, N, y, ldy, add, st);
        return;
    }
    struct Instanz {
        int nt;
        int r;
        geraet::Kernel k;
    };
    static const Instanz instanzen[] = {
        {2, 2, {"gemvBfNK<2, 2>", 256}},   {3, 2, {"gemvBfNK<3, 2>", 256}}, {4, 4, {"gemvBfNK<4, 4>", 256}},
        {6, 4, {"gemvBfNK<6, 4>", 256}},   {8, 4, {"gemvBfNK<8, 4>", 256}}, {12, 4, {"gemvBfNK<12, 4>", 256}},
        {16, 4, {"gemvBfNK<16, 4>", 256}},
    };
    // N below 1 takes the largest instance, which then computes no token.
    const Instanz* w = &instanzen[6];
    for (const Instanz& i : instanzen)
        if (N >= 1 && N <= i.nt) {
            w = &i;
            break;
        }
    gemvBfStarten(w->k, {"Kernel-Start (gemvBfNK<NT, R>)", datei, 184}, uint32_t(8 * w->r), *this,
                  std::max(N, 0), xf, y, ldy, add, st);
}

void bfRegistrieren(const int8_t* xq, uint64_t laenge, float* xf) {
    for (int i = 0; i < bfAnzahl; ++i)
        if (bfPuffer[i].basis == xq) {
            bfPuffer[i].laenge = laenge;
            bfPuffer[i].xf = xf;
            return;
        }
    if (bfAnzahl >= 16) {
        std::fprintf(stderr, "bfRegistrieren: mehr als 16 Puffer\n");
        kern::beenden(3, 0);
    }
    bfPuffer[bfAnzahl++] = {xq, laenge, xf};
}

namespace kern_gemv {

float* bfSuchen(const void* p) {
    const int8_t* q = static_cast<const int8_t*>(p);
    for (int i = 0; i < bfAnzahl; ++i) {
        const BfEintrag& e = bfPuffer[i];
        if (q >= e.basis && uint64_t(q - e.basis) < e.laenge)
            return e.xf + (q - e.basis);
    }
    return nullptr;
}

void bfAbmelden() {
    bfAnzahl = 0;
}

void familieFehlt(int typ) {
    std::fprintf(stderr, "Matrix: Typ %d wird von diesem Kern nicht gerechnet\n", typ);
    kern::beenden(3, 0);
}

void umsort(const uint8_t* quelle, int8_t* quants, uint16_t* skalen, int zeilen, int K, hipStream_t st) {
    const uint64_t B = uint64_t(zeilen) * uint64_t(K / 32);
    kern::kernelStarten(umsortK, static_cast<uint32_t>((B + 255) >> 8), 256, st,
                        {"Kernel-Start umsortK", datei, 21}, [=] {
                            geraet::parallel(int64_t(B), 4096, [=](int64_t von, int64_t bis) {
                                for (int64_t b = von; b < bis; ++b) {
                                    const uint8_t* blk = quelle + b * 34;
                                    std::memcpy(&skalen[b], blk, 2);
                                    std::memcpy(quants + b * 32, blk + 2, 32);
                                }
                            });
                        });
}

void quant(const float* x, int n, int8_t* xq, float* xs, hipStream_t st) {
    float* xf = bfSuchen(xq);
    kern::kernelStarten(quantK, kern::gitter(n, 256), 256, st, {"Kernel-Start quantK", datei, 120}, [=] {
        geraet::parallel(n / 32, 64, [=](int64_t von, int64_t bis) {
            for (int64_t g = von; g < bis; ++g) {
                kern::gruppeQuantisieren(x + g * 32, xq + g * 32, xs + g);
                if (xf)
                    std::memcpy(xf + g * 32, x + g * 32, 32 * sizeof(float));
            }
        });
    });
}

} // namespace kern_gemv
