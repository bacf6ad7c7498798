// The three steps of a gated DeltaNet layer for token rows of one sequence: causal depthwise
// convolution with SiLU, the gated delta rule on each value head's state, and the gated RMS norm.
//
// Projection row of a token: C = 2 nKH dK + nVH dV convolution inputs (queries, keys, values), then
// the output gate (nVH dV), beta (nVH) and alpha (nVH). Window: dConv - 1 time rows of C channels,
// oldest first. State: per value head a dK x dV matrix, row i at i * dV. Value head h of the card is
// the model's head vh0 + h; its key head is that global index modulo nKH. ssm_a and ssm_dt.bias hold
// the card's value heads (its slice under tensor parallelism) and are indexed by h.
#pragma once

#include "formen.hpp"
#include "hip-geraet.hpp"

#include <cstdint>

namespace kern_deltanet {

void dnConv(const float* proj, int projStride, const float* convW, float* conv, float* out,
            const DnForm* form, int n, hipStream_t s, float* convMerk = nullptr);
void dnSchritt(const float* convOut, const float* proj, int projStride, const float* ssmA,
               const float* dtBias, float* S, float* out, const DnForm* form, int n, hipStream_t s,
               float* sMerk = nullptr);
// The batch forms: sequence s's rows s * nTok .. s * nTok + nTok - 1, its window, state and slot bases
// from z. Slot t receives the window or state after row t for t < nTok - 1; the live one holds the
// state after the last row. In tree mode (z.baum) rows 1 .. nTok - 1 are alternatives after row 0:
// the live window and state stay those after row 0, and candidate j's go to slot j - 1.
void dnConvB(const float* proj, int projStride, const float* convW, float* out, const DnForm* form,
             const BatchZ* z, int seqs, hipStream_t s);
void dnSchrittB(const float* convOut, const float* proj, int projStride, const float* ssmA,
                const float* dtBias, float* out, const DnForm* form, const BatchZ* z, int seqs,
                hipStream_t s);
void dnNorm(const float* y, const float* proj, int projStride, const float* normW, const DnForm* form,
            int8_t* xq, float* xs, int zeilen, hipStream_t s, float* xf = nullptr);

} // namespace kern_deltanet

namespace kern_deltanet_chunk {

// The delta rule over n prompt rows computed block-wise: the same state and outputs as dnSchritt over
// the rows, without snapshots. KVT_PF_DN beginning with '2' selects the variant with shorter blocks.
void dnChunk(const float* convOut, const float* proj, int projStride, const float* ssmA, const float* dtBias,
             float* S, float* out, const DnForm* form, int n, hipStream_t s);

} // namespace kern_deltanet_chunk
