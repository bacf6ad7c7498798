// Token embedding from the control block, the per-card position counter and the two-stage greedy
// choice on the card.
#pragma once

#include "formen.hpp"
#include "hip-geraet.hpp"

#include <cstdint>

namespace kern_sample {

// Embeds tok[pos] of the sequence into x (n floats) from the table in its GGUF type (8 Q8_0 or 30
// BF16), or copies the image row when the position carries one. A table type this build does not
// convert stores fehler 2 in the control block.
void einbetten(const uint8_t* tabelle, int n, Steuer* st, const int32_t* pos, float* x, hipStream_t s,
               int typ = 8, const float* bildZeilen = nullptr);
// Embeds tok[start .. start + anzahl - 1] into consecutive rows of x.
void einbettenN(const uint8_t* tabelle, int n, const Steuer* st, int start, int anzahl, float* x,
                hipStream_t s, const float* bildZeilen = nullptr, int typ = 8);
// Greedy choice over V logits: the winner of position pos[0] becomes the next token unless it is
// already known. Equal maxima choose the lowest index.
void argmax(const float* logits, int V, float* teil, int32_t* teilIdx, Steuer* st, const int32_t* pos,
            hipStream_t s);
// The same choice written to zielWahl/zielWert, leaving the token list alone.
void argmaxNach(const float* logits, int V, float* teil, int32_t* teilIdx, int32_t* zielWahl, float* zielWert,
                hipStream_t s);
// First stage only, for `zeilen` rows of V logits: partials at teil[256 * row + block].
void argmax1(const float* logits, int V, int zeilen, float* teil, int32_t* teilIdx, hipStream_t s);
void pos(int32_t* pos, int d, hipStream_t s);
void posSetzen(int32_t* pos, int v, hipStream_t s);
void posWeiterB(int32_t* pos, int B, hipStream_t s);
// After a tensor-parallel choice: wahl[d] becomes tok[d + 1], n at least d + 2.
void tpTokWeiter(Steuer* st, int d, hipStream_t s);

} // namespace kern_sample
