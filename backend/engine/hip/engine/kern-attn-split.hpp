// Attention of an attention layer. Decode attention split into parts of 256 cache positions: each part
// computes its share of every head with its own softmax maximum and sum, the merge combines the parts,
// applies the output gate (sigmoid of the head's gate values) and writes the activation form.
#pragma once

#include "formen.hpp"
#include "hip-geraet.hpp"

#include <cstdint>

namespace kern_attn_split {

// One token row at position *pos: q holds nH * hd rotated queries, proj the row's projection (for the
// gate). teil: nH * attnSplitAnzahl(maxPos) * (hd + 2) floats.
void attnSplit(const float* q, const float* proj, const uint16_t* kc, const uint16_t* vc, const int32_t* pos,
               const AttnForm* form, float* teil, int8_t* xq, float* xs, hipStream_t s, float* xf = nullptr);

// The same for every token row of a batch: row r's position, caches and tree row come from z (see
// zeilenOrt); its projection row at r * projStride. teil holds rows * nH * attnSplitAnzahl(maxPos) *
// (hd + 2) floats. The merge reads every part; the twin of xq is looked up.
void attnSplitB(const float* q, const float* proj, int projStride, const AttnForm* form, float* teil,
                int8_t* xq, float* xs, const BatchZ* z, int rows, hipStream_t s);

} // namespace kern_attn_split

namespace kern_attn {

// The older decode attention, one block per query head without a split; the same result.
void attnDec(const float* q, const float* proj, const uint16_t* kc, const uint16_t* vc, const int32_t* pos,
             const AttnForm* form, int8_t* xq, float* xs, hipStream_t s, float* xf = nullptr);

} // namespace kern_attn

namespace kern_attn_prefill {

// Causal attention of n prompt tokens at positions start .. start + n - 1 (rows of q, proj, xq, xs and
// xf one after another). xf is used as given: null writes no twin.
void attnPre(const float* q, const float* proj, int projStride, const uint16_t* kc, const uint16_t* vc,
             int start, int n, const AttnForm* form, int8_t* xq, float* xs, hipStream_t s,
             float* xf = nullptr);

} // namespace kern_attn_prefill
