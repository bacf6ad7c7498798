// The importance matrix of the prefill: per input column of a matrix, the sum of the squared
// activations over all prompt tokens, kept in an accumulator on the card across calls.
#pragma once

#include "hip-geraet.hpp"

namespace kern_imatrix {

// accumulator[j] += sum over the `rows` tokens of x[t * n + j]^2, for every j below n. Only enqueues.
void imat(const float* x, int n, int rows, float* akkumulator, hipStream_t st);

} // namespace kern_imatrix
