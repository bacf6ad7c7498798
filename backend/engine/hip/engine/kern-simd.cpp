// The row functions of the matrix products on every vector level, and the level choice. The AVX2
// functions carry their target in an attribute, so the library stays portable and they run only
// where cpuid found the instructions. The file is built with -ffp-contract=off: a multiply and an add
// stay two roundings on every level, as in the portable code.
#include "kern-simd.hpp"

#include "zahlen.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <immintrin.h>
#include <vector>

namespace kern_simd {

namespace {

// --- Q8_0 -----------------------------------------------------------------------------------------

constexpr int tokenKachel = 16;

void q8ZeilenPortabel(const int8_t* daten, const uint16_t* skalen, int K, const int8_t* xq, const float* xs,
                      int nt, int64_t von, int64_t bis, float* y, int ldy, int add) {
    const int bloecke = K / 32;
    for (int64_t r = von; r < bis; ++r) {
        const int8_t* w = daten + r * K;
        const uint16_t* sk = skalen + r * bloecke;
        for (int t0 = 0; t0 < nt; t0 += tokenKachel) {
            const int t1 = std::min(nt, t0 + tokenKachel);
            float s[tokenKachel] = {};
            for (int b = 0; b < bloecke; ++b) {
                const float ws = kern::ausHalb(sk[b]);
                const int8_t* wb = w + b * 32;
                for (int t = t0; t < t1; ++t) {
                    const int8_t* xb = xq + int64_t(t) * K + b * 32;
                    int32_t d = 0;
                    for (int j = 0; j < 32; ++j)
                        d += int32_t(wb[j]) * int32_t(xb[j]);
                    s[t - t0] += float(d) * ws * xs[int64_t(t) * bloecke + b];
                }
            }
            for (int t = t0; t < t1; ++t) {
                float& ziel = y[int64_t(t) * ldy + r];
                ziel = add ? ziel + s[t - t0] : s[t - t0];
            }
        }
    }
}

// The integer dots of one 32-weight block of 8 rows with one token block, as 8 int32 (row i in
// lane i). Activations are quantised to -127..127, so x * sign(w) never overflows; a weight of -128
// becomes 128 unsigned, which the unsigned-times-signed product takes as it is.
__attribute__((target("avx2"))) inline __m256i q8Punkte8(const int8_t* w, int K, const __m256i x) {
    const __m256i eins = _mm256_set1_epi16(1);
    __m256i p[8];
    for (int i = 0; i < 8; ++i) {
        const __m256i wi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + int64_t(i) * K));
        const __m256i u = _mm256_sign_epi8(wi, wi);
        const __m256i v = _mm256_sign_epi8(x, wi);
        p[i] = _mm256_madd_epi16(_mm256_maddubs_epi16(u, v), eins);
    }
    const __m256i h01 = _mm256_hadd_epi32(p[0], p[1]), h23 = _mm256_hadd_epi32(p[2], p[3]);
    const __m256i h45 = _mm256_hadd_epi32(p[4], p[5]), h67 = _mm256_hadd_epi32(p[6], p[7]);
    const __m256i a = _mm256_hadd_epi32(h01, h23), b = _mm256_hadd_epi32(h45, h67);
    return _mm256_add_epi32(_mm256_permute2x128_si256(a, b, 0x20), _mm256_permute2x128_si256(a, b, 0x31));
}

// The block scales of rows r .. r + 7 as floats, block by block (the eight rows of block b at
// ws[8 b] ..): each run of 8 blocks is transposed in registers.
__attribute__((target("avx2,f16c"))) void q8SkalenQuer(const uint16_t* sk, int bloecke, float* ws) {
    int b = 0;
    for (; b + 8 <= bloecke; b += 8) {
        __m128i z[8];
        for (int i = 0; i < 8; ++i)
            z[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sk + int64_t(i) * bloecke + b));
        const __m128i a0 = _mm_unpacklo_epi16(z[0], z[1]), a1 = _mm_unpackhi_epi16(z[0], z[1]);
        const __m128i a2 = _mm_unpacklo_epi16(z[2], z[3]), a3 = _mm_unpackhi_epi16(z[2], z[3]);
        const __m128i a4 = _mm_unpacklo_epi16(z[4], z[5]), a5 = _mm_unpackhi_epi16(z[4], z[5]);
        const __m128i a6 = _mm_unpacklo_epi16(z[6], z[7]), a7 = _mm_unpackhi_epi16(z[6], z[7]);
        const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
        const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
        const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
        const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
        const __m128i c[8] = {_mm_unpacklo_epi64(b0, b4), _mm_unpackhi_epi64(b0, b4),
                              _mm_unpacklo_epi64(b1, b5), _mm_unpackhi_epi64(b1, b5),
                              _mm_unpacklo_epi64(b2, b6), _mm_unpackhi_epi64(b2, b6),
                              _mm_unpacklo_epi64(b3, b7), _mm_unpackhi_epi64(b3, b7)};
        for (int j = 0; j < 8; ++j)
            _mm256_storeu_ps(ws + int64_t(b + j) * 8, _mm256_cvtph_ps(c[j]));
    }
    for (; b < bloecke; ++b)
        for (int i = 0; i < 8; ++i)
            ws[int64_t(b) * 8 + i] = kern::ausHalb(sk[int64_t(i) * bloecke + b]);
}

// Rows r .. r + 7, tokens t0 .. t0 + n - 1 (n at most 4): the same sums as the portable code, eight
// rows side by side in the lanes; ws holds the rows' scales from q8SkalenQuer.
template <int n>
__attribute__((target("avx2,f16c"))) void q8Gruppe(const int8_t* daten, const float* ws, int K,
                                                   const int8_t* xq, const float* xs, int t0, int64_t r,
                                                   float* y, int ldy, int add) {
    const int bloecke = K / 32;
    __m256 s[n];
    for (int j = 0; j < n; ++j)
        s[j] = _mm256_setzero_ps();
    const int8_t* w = daten + r * K;
    for (int b = 0; b < bloecke; ++b) {
        const __m256 wsb = _mm256_loadu_ps(ws + int64_t(b) * 8);
        for (int j = 0; j < n; ++j) {
            const int t = t0 + j;
            const __m256i x =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + int64_t(t) * K + b * 32));
            const __m256 d = _mm256_cvtepi32_ps(q8Punkte8(w + b * 32, K, x));
            const __m256 f =
                _mm256_mul_ps(_mm256_mul_ps(d, wsb), _mm256_set1_ps(xs[int64_t(t) * bloecke + b]));
            s[j] = _mm256_add_ps(s[j], f);
        }
    }
    for (int j = 0; j < n; ++j) {
        float v[8];
        _mm256_storeu_ps(v, s[j]);
        float* z = y + int64_t(t0 + j) * ldy + r;
        for (int i = 0; i < 8; ++i)
            z[i] = add ? z[i] + v[i] : v[i];
    }
}

// The block dots of rows 0-3 (w, u = |w|) with two tokens: [rows 0-3 for xa | rows 0-3 for xb].
__attribute__((target("avx2"))) inline __m256i q8Punkte4x2(const __m256i* w, const __m256i* u,
                                                           const __m256i xa, const __m256i xb) {
    const __m256i eins = _mm256_set1_epi16(1);
    __m256i p[8];
    for (int i = 0; i < 4; ++i) {
        p[i] = _mm256_madd_epi16(_mm256_maddubs_epi16(u[i], _mm256_sign_epi8(xa, w[i])), eins);
        p[4 + i] = _mm256_madd_epi16(_mm256_maddubs_epi16(u[i], _mm256_sign_epi8(xb, w[i])), eins);
    }
    const __m256i a = _mm256_hadd_epi32(_mm256_hadd_epi32(p[0], p[1]), _mm256_hadd_epi32(p[2], p[3]));
    const __m256i b = _mm256_hadd_epi32(_mm256_hadd_epi32(p[4], p[5]), _mm256_hadd_epi32(p[6], p[7]));
    return _mm256_add_epi32(_mm256_permute2x128_si256(a, b, 0x20), _mm256_permute2x128_si256(a, b, 0x31));
}

// Rows r .. r + 3 (half `halb` of the eight whose scales ws holds), tokens t0 .. t0 + n - 1 (n at most
// 4) in pairs: each block's weights are loaded once for all tokens. The same sums as the portable
// code; an odd token count repeats the last token in the unused half.
template <int n>
__attribute__((target("avx2,f16c"))) void q8Gruppe4(const int8_t* daten, const float* ws, int halb, int K,
                                                    const int8_t* xq, const float* xs, int t0, int64_t r,
                                                    float* y, int ldy, int add) {
    constexpr int paare = (n + 1) / 2;
    const int bloecke = K / 32;
    __m256 s[paare];
    for (int q = 0; q < paare; ++q)
        s[q] = _mm256_setzero_ps();
    const int8_t* w0 = daten + r * K;
    for (int b = 0; b < bloecke; ++b) {
        __m256i w[4], u[4];
        for (int i = 0; i < 4; ++i) {
            w[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w0 + int64_t(i) * K + b * 32));
            u[i] = _mm256_sign_epi8(w[i], w[i]);
        }
        const __m256 wsb =
            _mm256_broadcast_ps(reinterpret_cast<const __m128*>(ws + int64_t(b) * 8 + 4 * halb));
        for (int q = 0; q < paare; ++q) {
            const int ta = t0 + 2 * q, tb = std::min(ta + 1, t0 + n - 1);
            const __m256i xa =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + int64_t(ta) * K + b * 32));
            const __m256i xb =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + int64_t(tb) * K + b * 32));
            const __m256 d = _mm256_cvtepi32_ps(q8Punkte4x2(w, u, xa, xb));
            const __m256 xsv = _mm256_set_m128(_mm_set1_ps(xs[int64_t(tb) * bloecke + b]),
                                               _mm_set1_ps(xs[int64_t(ta) * bloecke + b]));
            s[q] = _mm256_add_ps(s[q], _mm256_mul_ps(_mm256_mul_ps(d, wsb), xsv));
        }
    }
    for (int q = 0; q < paare; ++q) {
        float v[8];
        _mm256_storeu_ps(v, s[q]);
        for (int h = 0; h < 2 && 2 * q + h < n; ++h) {
            float* z = y + int64_t(t0 + 2 * q + h) * ldy + r;
            for (int i = 0; i < 4; ++i)
                z[i] = add ? z[i] + v[4 * h + i] : v[4 * h + i];
        }
    }
}

__attribute__((target("avx2,f16c"))) void q8ZeilenAvx2(const int8_t* daten, const uint16_t* skalen, int K,
                                                       const int8_t* xq, const float* xs, int nt, int64_t von,
                                                       int64_t bis, float* y, int ldy, int add) {
    using Gruppe = void (*)(const int8_t*, const float*, int, const int8_t*, const float*, int, int64_t,
                            float*, int, int);
    static constexpr Gruppe gruppen[4] = {q8Gruppe<1>, q8Gruppe<2>, q8Gruppe<3>, q8Gruppe<4>};
    const int bloecke = K / 32;
    thread_local std::vector<float> ws;
    if (ws.size() < size_t(bloecke) * 8)
        ws.resize(size_t(bloecke) * 8);
    using Gruppe4 = void (*)(const int8_t*, const float*, int, int, const int8_t*, const float*, int, int64_t,
                             float*, int, int);
    static constexpr Gruppe4 gruppen4[4] = {q8Gruppe4<1>, q8Gruppe4<2>, q8Gruppe4<3>, q8Gruppe4<4>};
    int64_t r = von;
    for (; r + 8 <= bis; r += 8) {
        q8SkalenQuer(skalen + r * bloecke, bloecke, ws.data());
        // One token takes eight rows side by side; more take four rows and pairs of tokens, so that the
        // weights of a block are loaded once for up to four tokens.
        if (nt == 1) {
            gruppen[0](daten, ws.data(), K, xq, xs, 0, r, y, ldy, add);
            continue;
        }
        for (int halb = 0; halb < 2; ++halb)
            for (int t0 = 0; t0 < nt; t0 += 4)
                gruppen4[std::min(4, nt - t0) - 1](daten, ws.data(), halb, K, xq, xs, t0, r + 4 * halb, y,
                                                   ldy, add);
    }
    if (r < bis)
        q8ZeilenPortabel(daten, skalen, K, xq, xs, nt, r, bis, y, ldy, add);
}

// --- BF16 -----------------------------------------------------------------------------------------

// The 16 lane sums of a dot in a fixed tree: lane j with j + 8, then with j + 4, j + 2 and j + 1.
inline float lanesSumme(float* p) {
    for (int breite = 8; breite >= 1; breite /= 2)
        for (int j = 0; j < breite; ++j)
            p[j] += p[j + breite];
    return p[0];
}

void bfZeilenPortabel(const uint16_t* daten, int K, int stueck, const float* xf, int nt, int64_t von,
                      int64_t bis, float* y, int ldy, int add) {
    std::vector<float> wf(static_cast<size_t>(K));
    for (int64_t r = von; r < bis; ++r) {
        for (int k = 0; k < K; ++k)
            wf[size_t(k)] = kern::ausBf16(daten[r * K + k]);
        for (int t = 0; t < nt; ++t) {
            const float* x = xf + int64_t(t) * K;
            float s = 0;
            for (int k0 = 0; k0 < K; k0 += stueck)
                s += punkt16(wf.data() + k0, x + k0, std::min(stueck, K - k0));
            float& ziel = y[int64_t(t) * ldy + r];
            ziel = add ? ziel + s : s;
        }
    }
}

// 8 BF16 weights widened to f32.
__attribute__((target("avx2"))) inline __m256 bf8(const uint16_t* w) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
}

// Tokens t0 .. t0 + n - 1 (n at most 4) of row w: per piece of `stueck` weights, lanes 0-7 in a and
// 8-15 in b as in punkt16, the tail added lane by lane, then the same tree.
template <int n>
__attribute__((target("avx2"))) void bfGruppe(const uint16_t* w, int K, int stueck, const float* xf, int t0,
                                              float* s) {
    for (int k0 = 0; k0 < K; k0 += stueck) {
        const int laenge = std::min(stueck, K - k0), voll = laenge / 16 * 16;
        __m256 a[n], b[n];
        for (int j = 0; j < n; ++j)
            a[j] = b[j] = _mm256_setzero_ps();
        for (int k = k0; k < k0 + voll; k += 16) {
            const __m256 w0 = bf8(w + k), w1 = bf8(w + k + 8);
            for (int j = 0; j < n; ++j) {
                const float* x = xf + int64_t(t0 + j) * K + k;
                a[j] = _mm256_add_ps(a[j], _mm256_mul_ps(w0, _mm256_loadu_ps(x)));
                b[j] = _mm256_add_ps(b[j], _mm256_mul_ps(w1, _mm256_loadu_ps(x + 8)));
            }
        }
        for (int j = 0; j < n; ++j) {
            float p[16];
            _mm256_storeu_ps(p, a[j]);
            _mm256_storeu_ps(p + 8, b[j]);
            const float* x = xf + int64_t(t0 + j) * K;
            for (int k = k0 + voll; k < k0 + laenge; ++k)
                p[(k - k0) % 16] += kern::ausBf16(w[k]) * x[k];
            s[j] += lanesSumme(p);
        }
    }
}

__attribute__((target("avx2"))) void bfZeilenAvx2(const uint16_t* daten, int K, int stueck, const float* xf,
                                                  int nt, int64_t von, int64_t bis, float* y, int ldy,
                                                  int add) {
    using Gruppe = void (*)(const uint16_t*, int, int, const float*, int, float*);
    static constexpr Gruppe gruppen[4] = {bfGruppe<1>, bfGruppe<2>, bfGruppe<3>, bfGruppe<4>};
    for (int64_t r = von; r < bis; ++r)
        for (int t0 = 0; t0 < nt; t0 += 4) {
            const int n = std::min(4, nt - t0);
            float s[4] = {};
            gruppen[n - 1](daten + r * K, K, stueck, xf, t0, s);
            for (int j = 0; j < n; ++j) {
                float& ziel = y[int64_t(t0 + j) * ldy + r];
                ziel = add ? ziel + s[j] : s[j];
            }
        }
}

// --- K-quant --------------------------------------------------------------------------------------

void kZeilePortabel(const KZeile& z, int K, const int8_t* xq, const float* xs, int nt, float* s) {
    const int sb = K / 256;
    const int typ = z.typ;
    for (int j = 0; j < sb; ++j) {
        const float dd = kern::ausHalb(z.ss[2 * j]), dm = kern::ausHalb(z.ss[2 * j + 1]);
        const uint8_t* dj = z.d + j * 128;
        const uint8_t* hj = z.h ? z.h + j * 64 : nullptr;
        const uint8_t* tj = z.t + j * 16;
        for (int g = 0; g < 8; ++g) { // groups of 32 weights: one activation scale each
            int32_t q[32];
            for (int l = 0; l < 32; ++l) {
                const int i = g * 32 + l;
                int v = (dj[i / 2] >> (4 * (i & 1))) & 15;
                if (hj && typ != 12)
                    v |= ((hj[i / 4] >> (2 * (i % 4))) & 3) << 4;
                q[l] = v;
            }
            const int64_t k0 = int64_t(j) * 256 + g * 32;
            for (int n = 0; n < nt; ++n) {
                const int8_t* x = xq + int64_t(n) * K + k0;
                const float a = xs[(int64_t(n) * K + k0) / 32];
                if (typ == 14) {
                    int32_t s0 = 0, s1 = 0;
                    for (int l = 0; l < 16; ++l) {
                        s0 += (q[l] - 32) * x[l];
                        s1 += (q[l + 16] - 32) * x[l + 16];
                    }
                    s[n] += dd * a *
                            (float(int8_t(tj[2 * g])) * float(s0) + float(int8_t(tj[2 * g + 1])) * float(s1));
                } else {
                    int32_t sq = 0, sx = 0;
                    for (int l = 0; l < 32; ++l) {
                        sq += q[l] * x[l];
                        sx += x[l];
                    }
                    s[n] += a * (dd * float(tj[g]) * float(sq) - dm * float(tj[8 + g]) * float(sx));
                }
            }
        }
    }
}

// The 32 quants of one group: 16 bytes of nibbles (value 2i low, 2i + 1 high) and, with `h`, 8 bytes of
// 2-bit fields (value 4i + k at bits 2k) as bits 4 and 5.
__attribute__((target("avx2"))) inline __m256i kQuants(const uint8_t* d, const uint8_t* h) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d));
    const __m128i f = _mm_set1_epi8(15);
    const __m128i lo = _mm_and_si128(b, f), hi = _mm_and_si128(_mm_srli_epi16(b, 4), f);
    __m256i q = _mm256_set_m128i(_mm_unpackhi_epi8(lo, hi), _mm_unpacklo_epi8(lo, hi));
    if (h) {
        // Each byte of h four times, then its field k moved to bits 4-5 in the lanes 4i + k.
        const __m128i h8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(h));
        const __m256i rep =
            _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(h8),
                                _mm256_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4,
                                                 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7));
        const __m256i m30 = _mm256_set1_epi8(0x30);
        const __m256i f0 = _mm256_and_si256(_mm256_slli_epi16(rep, 4), m30);
        const __m256i f1 = _mm256_and_si256(_mm256_slli_epi16(rep, 2), m30);
        const __m256i f2 = _mm256_and_si256(rep, m30);
        const __m256i f3 = _mm256_and_si256(_mm256_srli_epi16(rep, 2), m30);
        const __m256i k0 = _mm256_set1_epi32(0x000000ff), k1 = _mm256_set1_epi32(0x0000ff00);
        const __m256i k2 = _mm256_set1_epi32(0x00ff0000), k3 = _mm256_set1_epi32(int(0xff000000u));
        const __m256i hoch =
            _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(f0, k0), _mm256_and_si256(f1, k1)),
                            _mm256_or_si256(_mm256_and_si256(f2, k2), _mm256_and_si256(f3, k3)));
        q = _mm256_or_si256(q, hoch);
    }
    return q;
}

// The sums of the eight int32 lanes' halves: lanes 0-3 and 4-7.
__attribute__((target("avx2"))) inline void haelften(__m256i v, int32_t& a, int32_t& b) {
    const __m128i l = _mm256_castsi256_si128(v), h = _mm256_extracti128_si256(v, 1);
    __m128i x = _mm_hadd_epi32(l, h);
    x = _mm_hadd_epi32(x, x);
    a = _mm_cvtsi128_si32(x);
    b = _mm_extract_epi32(x, 1);
}

__attribute__((target("avx2"))) void kZeileAvx2(const KZeile& z, int K, const int8_t* xq, const float* xs,
                                                int nt, float* s) {
    const int sb = K / 256;
    const int typ = z.typ;
    const __m256i eins8 = _mm256_set1_epi8(1), eins16 = _mm256_set1_epi16(1);
    for (int j = 0; j < sb; ++j) {
        const float dd = kern::ausHalb(z.ss[2 * j]), dm = kern::ausHalb(z.ss[2 * j + 1]);
        const uint8_t* tj = z.t + j * 16;
        for (int g = 0; g < 8; ++g) {
            const __m256i q =
                kQuants(z.d + j * 128 + g * 16, z.h && typ != 12 ? z.h + j * 64 + g * 8 : nullptr);
            const int64_t k0 = int64_t(j) * 256 + g * 32;
            for (int n = 0; n < nt; ++n) {
                const __m256i x =
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + int64_t(n) * K + k0));
                const float a = xs[(int64_t(n) * K + k0) / 32];
                const __m256i pq = _mm256_madd_epi16(_mm256_maddubs_epi16(q, x), eins16);
                const __m256i px = _mm256_madd_epi16(_mm256_maddubs_epi16(eins8, x), eins16);
                int32_t q0, q1, x0, x1;
                haelften(pq, q0, q1);
                haelften(px, x0, x1);
                if (typ == 14) {
                    const int32_t s0 = q0 - 32 * x0, s1 = q1 - 32 * x1;
                    s[n] += dd * a *
                            (float(int8_t(tj[2 * g])) * float(s0) + float(int8_t(tj[2 * g + 1])) * float(s1));
                } else {
                    const int32_t sq = q0 + q1, sx = x0 + x1;
                    s[n] += a * (dd * float(tj[g]) * float(sq) - dm * float(tj[8 + g]) * float(sx));
                }
            }
        }
    }
}

// --- Level choice ---------------------------------------------------------------------------------

const Tabelle tabellen[2] = {
    {q8ZeilenPortabel, bfZeilenPortabel, kZeilePortabel},
    {q8ZeilenAvx2, bfZeilenAvx2, kZeileAvx2},
};

int ausUmgebung() {
    const char* w = std::getenv("ZELTA_KERN_SIMD");
    if (w && std::strcmp(w, "portabel") == 0)
        return portabel;
    if (w && std::strcmp(w, "avx2") == 0)
        return avx2;
    return stufeMaschine();
}

std::atomic<int>& aktiv() {
    static std::atomic<int> s{std::min(ausUmgebung(), stufeMaschine())};
    return s;
}

} // namespace

int stufeMaschine() {
    static const int s = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c"))
            return int(avx2);
        return int(portabel);
    }();
    return s;
}

int stufe() {
    return aktiv().load(std::memory_order_relaxed);
}

int stufeSetzen(int s) {
    const int v = std::clamp(s, 0, stufeMaschine());
    aktiv().store(v, std::memory_order_relaxed);
    return v;
}

const char* stufeName(int s) {
    return s == avx2 ? "avx2" : "portabel";
}

const Tabelle& tabelle() {
    return tabellen[stufe()];
}

} // namespace kern_simd
