// K-quant matrices (GGUF Q4_K, Q5_K, Q6_K) in the split layout of a Matrix of typ 12, and their
// matrix-vector products. Per super-block of 256 weights, weight i in natural order:
// - daten: 128 bytes, the low four bits of quant i in byte i / 2 (even i low nibble, odd i high);
// - hoch: 64 bytes, two bits of quant i at bits 2 (i % 4) of byte i / 4: the fifth bit of Q5_K (the
//   upper bit of the pair stays 0) or the two high bits of Q6_K;
// - teilSkalen: 16 bytes, Q4_K/Q5_K: the eight 6-bit sub-block scales, then the eight minimums;
//   Q6_K: the sixteen signed scales of its 16-weight groups;
// - superSkalen: (d, dmin) as fp16, for Q6_K (d, 0);
// - zeilenArt: the row's GGUF type number.
// Weight: Q4_K d sc q - dmin m; Q5_K the same with the fifth bit; Q6_K d sc (q - 32).
#pragma once

#include "hip-geraet.hpp"
#include "matrix.hpp"

#include <cstdint>

namespace kern_kquant {

// The 6-bit scale and minimum of sub-block j from the 12 packed bytes of Q4_K and Q5_K.
inline void skalaMin(const uint8_t* q, int j, uint8_t& sc, uint8_t& m) {
    if (j < 4) {
        sc = q[j] & 63;
        m = q[j + 4] & 63;
    } else {
        sc = uint8_t((q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4));
        m = uint8_t((q[j + 4] >> 4) | ((q[j] >> 6) << 4));
    }
}

// Converts n rows of GGUF blocks of the given type into rows r0 .. r0 + n - 1 of m.
void kUmsort(const uint8_t* quelle, int typ, const Matrix& m, int r0, int n, hipStream_t s);
void gemv(const Matrix& m, const int8_t* xq, const float* xs, int n, float* y, int ldy, bool add,
          hipStream_t s);
// The tile product of n tokens; KVT_PF_GEMM "fp16" takes the fp16 tiles.
void gemm(const Matrix& m, const int8_t* xq, const float* xs, int n, float* y, int ldy, bool add,
          hipStream_t s);
// The fused gate/up projection of one token: rows 0 .. F-1 gate, F .. 2F-1 up (M = 2F, F a multiple of
// 32); writes silu(gate) x up in the activation form to hq/hs.
void guSilu(const Matrix& m, const int8_t* xq, const float* xs, int8_t* hq, float* hs, hipStream_t s);
void gemvNT(const Matrix& m, const int8_t* xq, const float* xs, int NT, float* y, int ldy, bool add, int RR,
            hipStream_t s);

} // namespace kern_kquant
