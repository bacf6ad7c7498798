// Raw-decoder weight types: matrices whose GGUF blocks stay on the card as the file stores them, and
// their products, which decode the blocks while they multiply. Each decoder turns the bytes of 256
// weights of its type into f32 values in the published dequantisation of the type.
#include "fehler.hpp"
#include "kern-kquant.hpp"
#include "kern-start.hpp"
#include "matrix.hpp"
#include "zahlen.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

const char* const datei = "backend/engine/hip/engine/kern-roh";

float halb(const uint8_t* p) {
    uint16_t h;
    std::memcpy(&h, p, 2);
    return kern::ausHalb(h);
}

// The sixteen non-uniform levels of IQ4_NL and IQ4_XS.
constexpr int8_t iq4Werte[16] = {-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113};

// Q4_0: fp16 d, 16 bytes of nibbles; weight j in the low nibble of byte j, weight j + 16 in its high
// nibble; value d (q - 8).
struct DekQ40 {
    static constexpr int typ = 2;
    static void dekodieren(const uint8_t* p, float* w) {
        for (int b = 0; b < 8; ++b, p += 18, w += 32) {
            const float d = halb(p);
            for (int j = 0; j < 16; ++j) {
                w[j] = d * float((p[2 + j] & 15) - 8);
                w[j + 16] = d * float((p[2 + j] >> 4) - 8);
            }
        }
    }
};

// Q4_1: fp16 d and m, then the nibbles as Q4_0; value d q + m.
struct DekQ41 {
    static constexpr int typ = 3;
    static void dekodieren(const uint8_t* p, float* w) {
        for (int b = 0; b < 8; ++b, p += 20, w += 32) {
            const float d = halb(p), m = halb(p + 2);
            for (int j = 0; j < 16; ++j) {
                w[j] = d * float(p[4 + j] & 15) + m;
                w[j + 16] = d * float(p[4 + j] >> 4) + m;
            }
        }
    }
};

// Q5_0 and Q5_1: a 32-bit word of fifth bits (bit j for weight j) before the nibbles.
template <bool mitMin> void q5Block(const uint8_t* p, float* w) {
    const float d = halb(p), m = mitMin ? halb(p + 2) : 0.0f;
    const uint8_t* h = p + (mitMin ? 4 : 2);
    uint32_t qh;
    std::memcpy(&qh, h, 4);
    const uint8_t* qs = h + 4;
    const int versatz = mitMin ? 0 : 16;
    for (int j = 0; j < 16; ++j) {
        const int a = (qs[j] & 15) | int((qh >> j) & 1) << 4;
        const int b = (qs[j] >> 4) | int((qh >> (j + 16)) & 1) << 4;
        w[j] = d * float(a - versatz) + m;
        w[j + 16] = d * float(b - versatz) + m;
    }
}

struct DekQ50 {
    static constexpr int typ = 6;
    static void dekodieren(const uint8_t* p, float* w) {
        for (int b = 0; b < 8; ++b)
            q5Block<false>(p + b * 22, w + b * 32);
    }
};

struct DekQ51 {
    static constexpr int typ = 7;
    static void dekodieren(const uint8_t* p, float* w) {
        for (int b = 0; b < 8; ++b)
            q5Block<true>(p + b * 24, w + b * 32);
    }
};

// Q2_K: 16 bytes of 4-bit scale / 4-bit minimum pairs, 64 bytes of 2-bit quants, fp16 d and dmin.
// Each half of 128 weights takes 32 quant bytes; its four 32-weight runs take the bit pairs 0..3 of
// those bytes, each run two 16-weight groups with their own scale byte.
struct DekQ2 {
    static constexpr int typ = 10;
    static void dekodieren(const uint8_t* p, float* w) {
        const uint8_t* sk = p;
        const uint8_t* qs = p + 16;
        const float d = halb(p + 80), dmin = halb(p + 82);
        int is = 0;
        for (int haelfte = 0; haelfte < 2; ++haelfte, qs += 32)
            for (int j = 0; j < 4; ++j)
                for (int g = 0; g < 2; ++g, ++is) {
                    const float dl = d * float(sk[is] & 15), ml = dmin * float(sk[is] >> 4);
                    for (int l = 0; l < 16; ++l)
                        *w++ = dl * float((qs[16 * g + l] >> (2 * j)) & 3) - ml;
                }
    }
};

// Q3_K: 32 bytes of high bits, 64 bytes of 2-bit quants, 12 bytes holding sixteen 6-bit scales
// (offset 32), fp16 d. A quant whose high bit is clear is lowered by 4.
struct DekQ3 {
    static constexpr int typ = 11;
    static void dekodieren(const uint8_t* p, float* w) {
        const uint8_t* hm = p;
        const uint8_t* qs = p + 32;
        const uint8_t* s = p + 96;
        const float d = halb(p + 108);
        int skala[16];
        for (int i = 0; i < 16; ++i) {
            const int tief = i < 8 ? (s[i] & 15) : (s[i - 8] >> 4);
            const int hoch = (s[8 + i % 4] >> (2 * (i / 4))) & 3;
            skala[i] = (tief | hoch << 4) - 32;
        }
        int is = 0, bit = 0;
        for (int haelfte = 0; haelfte < 2; ++haelfte, qs += 32)
            for (int j = 0; j < 4; ++j, ++bit)
                for (int g = 0; g < 2; ++g, ++is) {
                    const float dl = d * float(skala[is]);
                    for (int l = 0; l < 16; ++l) {
                        const int i = 16 * g + l;
                        const int q = ((qs[i] >> (2 * j)) & 3) - ((hm[i] >> bit) & 1 ? 0 : 4);
                        *w++ = dl * float(q);
                    }
                }
    }
};

// Q4_K and Q5_K: fp16 d and dmin, twelve bytes of 6-bit scale/minimum pairs, (Q5_K) 32 bytes of fifth
// bits, 128 bytes of nibbles. Each 64-weight chunk c takes 32 bytes: the low nibbles are sub-block 2c,
// the high nibbles sub-block 2c + 1; the fifth bits of chunk c are bits 2c and 2c + 1 of qh[l].
template <bool fuenf> void kBlock45(const uint8_t* p, float* w) {
    const float d = halb(p), dmin = halb(p + 2);
    const uint8_t* sk = p + 4;
    const uint8_t* qh = p + 16;
    const uint8_t* qs = p + (fuenf ? 48 : 16);
    for (int c = 0; c < 4; ++c, qs += 32) {
        uint8_t sc1, m1, sc2, m2;
        kern_kquant::skalaMin(sk, 2 * c, sc1, m1);
        kern_kquant::skalaMin(sk, 2 * c + 1, sc2, m2);
        for (int l = 0; l < 32; ++l) {
            const int tief = (qs[l] & 15) | (fuenf ? ((qh[l] >> (2 * c)) & 1) << 4 : 0);
            const int hoch = (qs[l] >> 4) | (fuenf ? ((qh[l] >> (2 * c + 1)) & 1) << 4 : 0);
            w[64 * c + l] = d * float(sc1) * float(tief) - dmin * float(m1);
            w[64 * c + 32 + l] = d * float(sc2) * float(hoch) - dmin * float(m2);
        }
    }
}

// Q6_K: 128 bytes of low nibbles, 64 bytes of high bit pairs, sixteen signed 16-weight scales, fp16 d.
// Each half of 128 weights: four 32-weight runs from the low/high nibbles of ql[l] and ql[l + 32] and
// the bit pairs 0..3 of qh[l]; value d sc (q - 32).
void kBlock6(const uint8_t* p, float* w) {
    const uint8_t* ql = p;
    const uint8_t* qh = p + 128;
    const int8_t* sc = reinterpret_cast<const int8_t*>(p + 192);
    const float d = halb(p + 208);
    for (int haelfte = 0; haelfte < 2; ++haelfte, ql += 64, qh += 32, sc += 8, w += 128)
        for (int l = 0; l < 32; ++l) {
            const int is = l / 16;
            const int q1 = ((ql[l] & 15) | ((qh[l] & 3) << 4)) - 32;
            const int q2 = ((ql[l + 32] & 15) | (((qh[l] >> 2) & 3) << 4)) - 32;
            const int q3 = ((ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4)) - 32;
            const int q4 = ((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)) - 32;
            w[l] = d * float(sc[is]) * float(q1);
            w[l + 32] = d * float(sc[is + 2]) * float(q2);
            w[l + 64] = d * float(sc[is + 4]) * float(q3);
            w[l + 96] = d * float(sc[is + 6]) * float(q4);
        }
}

// IQ4_NL: Q4_0's layout, the nibbles index the non-uniform levels.
struct DekIq4nl {
    static constexpr int typ = 20;
    static void dekodieren(const uint8_t* p, float* w) {
        for (int b = 0; b < 8; ++b, p += 18, w += 32) {
            const float d = halb(p);
            for (int j = 0; j < 16; ++j) {
                w[j] = d * float(iq4Werte[p[2 + j] & 15]);
                w[j + 16] = d * float(iq4Werte[p[2 + j] >> 4]);
            }
        }
    }
};

// IQ4_XS: fp16 d, 16 bits of scale high pairs, 4 bytes of scale low nibbles, 128 bytes of level
// indices; eight 32-weight groups with 6-bit scales (offset 32), each laid out as an IQ4_NL block.
struct DekIq4xs {
    static constexpr int typ = 23;
    static void dekodieren(const uint8_t* p, float* w) {
        const float d = halb(p);
        uint16_t hoch;
        std::memcpy(&hoch, p + 2, 2);
        const uint8_t* tief = p + 4;
        const uint8_t* qs = p + 8;
        for (int g = 0; g < 8; ++g, qs += 16, w += 32) {
            const int ls = ((tief[g / 2] >> (4 * (g % 2))) & 15) | ((hoch >> (2 * g)) & 3) << 4;
            const float dl = d * float(ls - 32);
            for (int j = 0; j < 16; ++j) {
                w[j] = dl * float(iq4Werte[qs[j] & 15]);
                w[j + 16] = dl * float(iq4Werte[qs[j] >> 4]);
            }
        }
    }
};

template <class D> void zeileDekodieren(const uint8_t* zeile, int K, float* w) {
    const int bytes = kern_roh::bytesJe256(D::typ);
    for (int c = 0; c < K / 256; ++c)
        D::dekodieren(zeile + int64_t(c) * bytes, w + int64_t(c) * 256);
}

// Rows [von, bis) of the raw matrix times N tokens: each row is decoded once and dotted with every
// token, group by group of 32 so that each group's activation scale is applied once.
template <class D>
void zeilenMalTokens(const uint8_t* daten, int K, const int8_t* xq, const float* xs, int N, float* y, int ldy,
                     int add, int64_t von, int64_t bis) {
    std::vector<float> w(static_cast<size_t>(K));
    const int64_t zeilenBytes = int64_t(K / 256) * kern_roh::bytesJe256(D::typ);
    const int gruppen = K / 32;
    for (int64_t r = von; r < bis; ++r) {
        zeileDekodieren<D>(daten + r * zeilenBytes, K, w.data());
        for (int t = 0; t < N; ++t) {
            const int8_t* x = xq + int64_t(t) * K;
            const float* s = xs + int64_t(t) * gruppen;
            float summe = 0;
            for (int g = 0; g < gruppen; ++g) {
                float teil = 0;
                for (int j = 0; j < 32; ++j)
                    teil += w[size_t(g * 32 + j)] * float(x[g * 32 + j]);
                summe += teil * s[g];
            }
            float& ziel = y[int64_t(t) * ldy + r];
            ziel = add ? ziel + summe : summe;
        }
    }
}

template <class D, int NT>
void gemvRKKoerper(const uint8_t* daten, int M, int K, const int8_t* xq, const float* xs, float* y, int ldy,
                   int add) {
    geraet::parallel(M, 4, [=](int64_t von, int64_t bis) {
        zeilenMalTokens<D>(daten, K, xq, xs, NT, y, ldy, add, von, bis);
    });
}

void gemmRKKoerper(void (*zeilen)(const uint8_t*, int, const int8_t*, const float*, int, float*, int, int,
                                  int64_t, int64_t),
                   const uint8_t* daten, int M, int K, const int8_t* xq, const float* xs, int N, float* y,
                   int ldy, int add) {
    // Tiles of 64 tokens, so that a decoded row stays in cache while it serves them.
    geraet::parallel(M, 4, [=](int64_t von, int64_t bis) {
        for (int t0 = 0; t0 < N; t0 += 64) {
            const int n = std::min(64, N - t0);
            zeilen(daten, K, xq + int64_t(t0) * K, xs + int64_t(t0) * (K / 32), n, y + int64_t(t0) * ldy, ldy,
                   add, von, bis);
        }
    });
}

#define ROH_GEMV(D)                                                                                          \
    {                                                                                                        \
        {"gemvRK<" #D ", 1>", 128}, {"gemvRK<" #D ", 2>", 128}, {"gemvRK<" #D ", 3>", 128},                  \
            {"gemvRK<" #D ", 4>", 128}, {"gemvRK<" #D ", 5>", 128}, {"gemvRK<" #D ", 6>", 128},              \
            {"gemvRK<" #D ", 7>", 128}, {                                                                    \
            "gemvRK<" #D ", 8>", 128                                                                         \
        }                                                                                                    \
    }

// One decoder's kernels: the eight vector instances and the tile product.
struct Familie {
    int typ;
    geraet::Kernel gemv[8];
    geraet::Kernel gemm;
    void (*gemvKoerper[8])(const uint8_t*, int, int, const int8_t*, const float*, float*, int, int);
    void (*zeilen)(const uint8_t*, int, const int8_t*, const float*, int, float*, int, int, int64_t, int64_t);
    void (*entpacken)(const uint8_t*, int, float*);
};

template <class D> Familie familie(const char* gemmName, const geraet::Kernel (&gemv)[8]) {
    Familie f{D::typ,
              {gemv[0], gemv[1], gemv[2], gemv[3], gemv[4], gemv[5], gemv[6], gemv[7]},
              {gemmName, 128},
              {gemvRKKoerper<D, 1>, gemvRKKoerper<D, 2>, gemvRKKoerper<D, 3>, gemvRKKoerper<D, 4>,
               gemvRKKoerper<D, 5>, gemvRKKoerper<D, 6>, gemvRKKoerper<D, 7>, gemvRKKoerper<D, 8>},
              zeilenMalTokens<D>,
              zeileDekodieren<D>};
    return f;
}

const geraet::Kernel gemvQ2[8] = ROH_GEMV(DekQ2);
const geraet::Kernel gemvQ3[8] = ROH_GEMV(DekQ3);
const geraet::Kernel gemvQ40[8] = ROH_GEMV(DekQ40);
const geraet::Kernel gemvQ41[8] = ROH_GEMV(DekQ41);
const geraet::Kernel gemvQ50[8] = ROH_GEMV(DekQ50);
const geraet::Kernel gemvQ51[8] = ROH_GEMV(DekQ51);
const geraet::Kernel gemvIq4nl[8] = ROH_GEMV(DekIq4nl);
const geraet::Kernel gemvIq4xs[8] = ROH_GEMV(DekIq4xs);

const Familie familien[] = {
    familie<DekQ2>("gemmRK<DekQ2>", gemvQ2),          familie<DekQ3>("gemmRK<DekQ3>", gemvQ3),
    familie<DekQ40>("gemmRK<DekQ40>", gemvQ40),       familie<DekQ41>("gemmRK<DekQ41>", gemvQ41),
    familie<DekQ50>("gemmRK<DekQ50>", gemvQ50),       familie<DekQ51>("gemmRK<DekQ51>", gemvQ51),
    familie<DekIq4nl>("gemmRK<DekIq4nl>", gemvIq4nl), familie<DekIq4xs>("gemmRK<DekIq4xs>", gemvIq4xs),
};

const geraet::Kernel rohEntpackK{"rohEntpackK", 1024};

// The family of a raw type; a raw type without a decoder in this build ends the run, another type
// ends it with the launcher's own message.
const Familie& waehlen(int typ, const char* launcher) {
    if (kern_roh::rohTyp(typ)) {
        for (const Familie& f : familien)
            if (f.typ == typ)
                return f;
        kern_gemv::familieFehlt(typ);
    }
    std::fprintf(stderr, "%s: Typ %d ist kein Roh-Typ\n", launcher, typ);
    kern::beenden(3, 0);
}

} // namespace

void Matrix::gemvRN(const int8_t* xq, const float* xs, int N, float* y, int ldy, bool add,
                    hipStream_t st) const {
    const Familie& f = waehlen(typ, "gemvRN");
    static const char* const texte[8] = {"Kernel-Start (gemvRK<D, 1>)", "Kernel-Start (gemvRK<D, 2>)",
                                         "Kernel-Start (gemvRK<D, 3>)", "Kernel-Start (gemvRK<D, 4>)",
                                         "Kernel-Start (gemvRK<D, 5>)", "Kernel-Start (gemvRK<D, 6>)",
                                         "Kernel-Start (gemvRK<D, 7>)", "Kernel-Start (gemvRK<D, 8>)"};
    const uint8_t* d = static_cast<const uint8_t*>(daten);
    const int Mm = M, Kk = K, a = add ? 1 : 0;
    for (int t = 0; t < N; t += 8) {
        const int n = std::min(N - t, 8);
        const int8_t* q = xq + int64_t(t) * K;
        const float* s = xs + int64_t(t) * (K / 32);
        float* ziel = y + int64_t(t) * ldy;
        auto koerper = f.gemvKoerper[n - 1];
        kern::kernelStarten(f.gemv[n - 1], kern::gitter(M, 4), 128, st, {texte[n - 1], datei, 276 + n},
                            [=] { koerper(d, Mm, Kk, q, s, ziel, ldy, a); });
    }
}

void Matrix::gemmR(const int8_t* xq, const float* xs, int N, float* y, int ldy, bool add,
                   hipStream_t st) const {
    const Familie& f = waehlen(typ, "gemmR");
    const uint8_t* d = static_cast<const uint8_t*>(daten);
    const int Mm = M, Kk = K, a = add ? 1 : 0;
    auto zeilen = f.zeilen;
    kern::kernelStarten(f.gemm, dim3(kern::gitter(N, 64), kern::gitter(M, 64)), 128, st,
                        {"Kernel-Start gemmRK<D>", datei, 406},
                        [=] { gemmRKKoerper(zeilen, d, Mm, Kk, xq, xs, N, y, ldy, a); });
}

namespace kern_roh {

bool kBlockDekodieren(int typ, const uint8_t* block, float* w) {
    switch (typ) {
    case 10:
        DekQ2::dekodieren(block, w);
        return true;
    case 11:
        DekQ3::dekodieren(block, w);
        return true;
    case 12:
        kBlock45<false>(block, w);
        return true;
    case 13:
        kBlock45<true>(block, w);
        return true;
    case 14:
        kBlock6(block, w);
        return true;
    }
    return false;
}

void rohEntpack(const uint8_t* daten, int typ, int M, int K, float* aus, hipStream_t st) {
    const uint64_t n = uint64_t(M) * uint64_t(K);
    // A type without a decoder has no values to give: the run ends rather than leaving `aus` unwritten.
    const Familie* f = nullptr;
    for (const Familie& g : familien)
        if (g.typ == typ)
            f = &g;
    if (!f)
        kern_gemv::familieFehlt(typ);
    auto entpacken = f->entpacken;
    const int64_t zeilenBytes = int64_t(K / 256) * bytesJe256(typ);
    kern::kernelStarten(rohEntpackK, static_cast<uint32_t>((n + 255) >> 8), 256, st,
                        {"Kernel-Start rohEntpackK", datei, 464}, [=] {
                            geraet::parallel(M, 4, [=](int64_t von, int64_t bis) {
                                for (int64_t r = von; r < bis; ++r)
                                    entpacken(daten + r * zeilenBytes, K, aus + r * K);
                            });
                        });
}

} // namespace kern_roh
