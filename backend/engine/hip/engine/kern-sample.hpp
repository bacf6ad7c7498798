// Token embedding from the control block, the per-card position counter and the two-stage greedy
// choice on the card.
#pragma once

#include "formen.hpp"
#include "hip-geraet.hpp"

#include <cstdint>

namespace kern_sample {

// The error word a step stores when its chosen logit is NaN or infinite (the engine's code 7).
constexpr int32_t fehlerRechenwert = 7;

// Embeds tok[pos] of the sequence into x (n floats) from the table in its GGUF type (8 Q8_0, 10 to 14
// Q2_K, Q3_K, Q4_K, Q5_K, Q6_K with n a multiple of 256, or 30 BF16), or copies the image row when the
// position carries one. A table type this build does not convert stores fehler 2 in the control block.
void einbetten(const uint8_t* tabelle, int n, Steuer* st, const int32_t* pos, float* x, hipStream_t s,
               int typ = 8, const float* bildZeilen = nullptr);
// Embeds, for each of B sequences, tok[pos[r]] of list[r] into row r of x.
void einbettenListe(const uint8_t* tabelle, int n, Steuer* const* list, const int32_t* pos, int B, float* x,
                    hipStream_t s, int typ = 8);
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

// Kernel bodies of the embedding, shared with the prediction kernels: token t's table row into x (a
// token outside the vocabulary gives a zero row and fehler 1 in st, a table type this build does not
// convert fehler 2); and the row of position p of st, or its image row.
void tokenEinbetten(const uint8_t* tabelle, int n, Steuer* st, int32_t t, float* x, int typ);
void zeileEinbetten(const uint8_t* tabelle, int n, Steuer* st, int p, float* x, int typ,
                    const float* bildZeilen);
// Kernel bodies of the second argmax stage: the best of a row's 256 partials (larger value, lowest
// index on ties, an index of INT32_MAX giving way to any real one); and the winner w of position p
// taken into the sequence (wahl/wert at p, and tok[p + 1] with n = p + 2 unless the next token is
// already known), n released after the token so that several cards may write the same values. A
// partial that is NaN (its share held one) is left out of the choice and makes the merged value NaN;
// a value that is NaN or +inf stores `fehlerRechenwert` in the block's error word unless it already
// holds one.
void teileMischen(const float* teil, const int32_t* teilIdx, float& w, int32_t& iw);
void wahlNehmen(Steuer* b, int p, int32_t w, float wert);

// The sampling step: rewrites `rows` rows of V logits in place so that the greedy choice that follows
// draws a sample. Row r belongs to list[r / k] at position pos[r / k] + r % k when a sequence list is
// given (k rows per sequence, k below 1 counts as 1), else to st at position p + r (pos[0] + r when pos
// is given). off is the global token id of a row's first logit. A block whose zufall is 0 leaves its
// rows alone.
//
// The rewrite of one row, every step per global token id so that the slices of several cards combine:
// the repetition penalty (logits of tokens already in tok[0 .. position] divided by it when positive,
// multiplied when negative) and the presence penalty (subtracted from those logits); then, with a
// temperature above 0, the filters on the row's own logits (top_k keeps the k largest, top_p in
// [0, 1) the most probable tokens up to that share of the probability at the temperature, min_p the
// tokens whose probability is at least that fraction of the largest) and Gumbel noise from
// (seed, position, token id) added to logit / temperature; dropped tokens become -inf. With the
// vocabulary split across cards the filters apply to each card's slice.
void zufall(float* logits, int V, int rows, int off, Steuer* const* list, Steuer* st, const int32_t* pos,
            int p, int k, hipStream_t s);

// Host side of a request: stores the seven sampling values (top_k and seed truncated to integers) and
// sets zufall when temperature > 0, presence penalty != 0 or repetition penalty > 0 and != 1.
void abtastungSetzen(Steuer* st, double temperatur, double topP, double topK, double minP, double praesenz,
                     double wiederholung, double seed);

} // namespace kern_sample
