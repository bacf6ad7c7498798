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

struct Tabelle {
    // Q8_0 rows [von, bis) times nt (1 to 16) int8 tokens: y[t * ldy + r] (+)= sum over the blocks in
    // order of float(dot) * scale * xs.
    void (*q8Zeilen)(const int8_t* daten, const uint16_t* skalen, int K, const int8_t* xq, const float* xs,
                     int nt, int64_t von, int64_t bis, float* y, int ldy, int add);
    // BF16 rows [von, bis) times nt (1 to 16) f32 tokens, summed in pieces of `stueck` weights (each
    // piece a 16-lane dot, added to the token's sum in order).
    void (*bfZeilen)(const uint16_t* daten, int K, int stueck, const float* xf, int nt, int64_t von,
                     int64_t bis, float* y, int ldy, int add);
};

const Tabelle& tabelle();

} // namespace kern_simd
