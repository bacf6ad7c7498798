// The vector level of the kernel bodies, chosen at run time: one table of row functions per level,
// the portable one for every x86-64 machine and the AVX2 one (with FMA and F16C) where the processor
// has it. Every level computes the same bits: the AVX2 bodies keep each sum in the portable order
// (integer dots are exact in any order; float sums run lane by lane as the portable code does).
#pragma once

#include <cstdint>

namespace kern_simd {

enum Stufe : int { portabel = 0, avx2 = 1 };

// The highest level this processor has (cpuid, asked once).
int stufeMaschine();
// The level in use: ZELTA_KERN_SIMD ("portabel" or "avx2") when set, capped at the machine's, else
// the machine's.
int stufe();
// Forces a level (capped at the machine's); returns the level now in use.
int stufeSetzen(int s);
const char* stufeName(int s);

// One row of a K-quant matrix in its split arrays: 4-bit quants (two a byte, the even value low), the
// two high bits (four a byte; absent or unused for Q4_K), the sub-block scales, the super-block scales,
// the row's type (12 Q4_K, 13 Q5_K, 14 Q6_K).
struct KZeile {
    const uint8_t* d;
    const uint8_t* h;
    const uint8_t* t;
    const uint16_t* ss;
    int typ;
};

struct Tabelle {
    // Q8_0 rows [von, bis) times nt (1 to 16) int8 tokens: y[t * ldy + r] (+)= sum over the blocks in
    // order of float(dot) * scale * xs.
    void (*q8Zeilen)(const int8_t* daten, const uint16_t* skalen, int K, const int8_t* xq, const float* xs,
                     int nt, int64_t von, int64_t bis, float* y, int ldy, int add);
    // BF16 rows [von, bis) times nt (1 to 16) f32 tokens, summed in pieces of `stueck` weights (each
    // piece a 16-lane dot, added to the token's sum in order).
    void (*bfZeilen)(const uint16_t* daten, int K, int stueck, const float* xf, int nt, int64_t von,
                     int64_t bis, float* y, int ldy, int add);
    // One K-quant row times nt int8 tokens: s[t] += the row's sum, group by group of 32 weights in
    // order (integer dots, the float factors as the portable code takes them).
    void (*kZeile)(const KZeile& z, int K, const int8_t* xq, const float* xs, int nt, float* s);
};

const Tabelle& tabelle();

// w . x over n values in the order every level keeps: value k goes to lane k mod 16, each lane summed
// in order, then lane j with j + 8, j + 4, j + 2 and j + 1. Inlined into a function with a vector
// target, the lanes become two vector registers with the same bits.
[[gnu::always_inline]] inline float punkt16(const float* w, const float* x, int n) {
    float p[16] = {};
    int k = 0;
    for (; k + 16 <= n; k += 16)
        for (int j = 0; j < 16; ++j)
            p[j] += w[k + j] * x[k + j];
    for (; k < n; ++k)
        p[k % 16] += w[k] * x[k];
    for (int breite = 8; breite >= 1; breite /= 2)
        for (int j = 0; j < breite; ++j)
            p[j] += p[j + breite];
    return p[0];
}

} // namespace kern_simd
