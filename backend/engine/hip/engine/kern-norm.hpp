// RMS norm and SiLU product, each fused with the quantisation into the activation form.
#pragma once

#include "hip-geraet.hpp"

#include <cstdint>

namespace kern_norm {

// One row of rmsQuant, in the calling kernel: the fused tensor-parallel sums end with it.
void rmsZeile(const float* x, const float* w, int n, float eps, int8_t* xq, float* xs, float* xf);
// h = x * w / sqrt(mean(x^2) + eps) for `zeilen` tokens of n values, quantised into xq/xs (and xf).
void rmsQuant(const float* x, const float* w, int n, float eps, int8_t* xq, float* xs, int zeilen,
              hipStream_t st, float* xf = nullptr);
// h = silu(gate) * up from the stacked gate/up output (2n floats a token), quantised.
void siluMal(const float* gu, int n, int8_t* xq, float* xs, int zeilen, hipStream_t st, float* xf = nullptr);

} // namespace kern_norm
