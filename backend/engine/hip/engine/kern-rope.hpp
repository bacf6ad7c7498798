// Query/key preparation of an attention layer: per-head RMS norm, rotary embedding of the first
// ropeDim values (half-split pairs: value i turns with value i + ropeDim / 2), query output and the
// key and value rows written into the layer's cache.
#pragma once

#include "formen.hpp"
#include "hip-geraet.hpp"

#include <cstdint>

namespace kern_rope {

// One sequence of N token rows; row t of qkv at qkv + t * ldq. Each query head of the row is followed
// by its output gate: head h's queries at 2 * h * hd, its gate at 2 * h * hd + hd; then nKv key heads
// and nKv value heads of hd values. Position of row t: *posZaehler + t when a counter is given, else
// erstePos + t; with a position table the rotary angle takes posTabelle[position].
void qk(const float* qkv, const float* qNorm, const float* kNorm, const double* invFreq,
        const int32_t* posZaehler, int erstePos, const AttnForm* form, float* q, uint16_t* kc, uint16_t* vc,
        int N, int ldq, hipStream_t s, const int32_t* posTabelle = nullptr);

// The batch form over N token rows: row r belongs to sequence r / nTok of z, see zeilenOrt for its
// position, cache and tree row; the rotary angle takes the sequence's posT when z carries the control
// blocks.
void qkB(const float* qkv, int ldq, const float* qNorm, const float* kNorm, const double* invFreq,
         const AttnForm* form, float* q, const BatchZ* z, int N, hipStream_t s);

} // namespace kern_rope
