// Tensor-parallel exchanges through the shared ring in pinned host memory: the sum of every card's
// partial vector into each card's residual stream, and the argmax over the cards' vocabulary slices.
//
// Exchange k (the card's seq before the exchange) uses data half k % 2 of each card's area: a card
// that starts exchange k + 1 has seen every card's mark of exchange k, and a card marks k only after
// it finished reading k - 1, so the half of k - 1 is free again without a wait. A card's mark is the
// number of exchanges it has published. A wait that passes one second of the cards' clock stores
// fehler 3 in the control block and ends the kernel.
#pragma once

#include "formen.hpp"
#include "hip-geraet.hpp"

#include <cstdint>

namespace kern_tp {

inline constexpr int32_t fehlerWarten = 3;
inline constexpr uint64_t warteGrenze = 100'000'000; // ticks of 100 MHz: one second

// out[i] += sum over the cards of x_c[i], for i < count, identical on every card.
void tpRingSumme(const float* x, int count, TpRing* ring, int index, int N, int32_t* seq, float* out,
                 Steuer* st, hipStream_t s);
// The sum of one row fused with the next RMS norm (w, eps) and the quantisation into xq/xs (and the
// f32 twin of xq when one is registered). The exchange format comes from KVT_ABGLEICH / KVT_TP_BF16
// (see abgleichModusAus), the int8 block from KVT_ABGLEICH_BLOCK; KVT_TP_16 takes the 16-block sum
// followed by the plain norm; KVT_TP_UHR stamps the wait into the card's clock area. Switches are read
// once per process.
void tpSumme(const float* x, int n, TpRing* ring, int index, int N, int32_t* seq, float* out, Steuer* st,
             const float* w, float eps, int8_t* xq, float* xs, hipStream_t s);
// The same for `rows` rows of n values; more than 16 rows, none, or KVT_TP_ZEILEN of 0 or no number
// take the plain ring sum followed by the norm.
void tpSummeNormZ(const float* x, int n, int rows, TpRing* ring, int index, int N, int32_t* seq, float* out,
                  Steuer* st, const float* w, float eps, int8_t* xq, float* xs, hipStream_t s);
// The switch texts as read (null when unset): exchange format 0 f32, 1 bf16, 2 int8 blocks, 3 gathered
// f32 summed in double; int8 block 64 or 128; whether the fused rows are allowed.
int abgleichModusAus(const char* abgleich, const char* tpBf16);
int abgleichBlockAus(const char* block);
bool zeilenErlaubtAus(const char* zeilen);

// The winner over all cards' slices (card c holds the logits of ids off .. off + V - 1). Decode step:
// pos given and anhaengen 1, the winner goes into st as the greedy choice does; otherwise into
// zielWahl/zielWert or zielTok.
void tpArgmax(const float* logits, int V, int off, float* teil, int32_t* teilIdx, TpRing* ring, int index,
              int N, int32_t* seq, int32_t* zielWahl, float* zielWert, Steuer* st, hipStream_t s,
              const int32_t* pos, int versatz, int anhaengen, int32_t* zielTok);

// The cross-card choice for `rows` rows of a batch in one exchange (row r's logits at r * V, the card's
// slice starting at global id off). tpArgmaxB: row r's winner is taken into sequence list[r] at
// position pos[r] as the greedy choice does. tpArgmaxBSchreiben: modus rows per sequence (1 + the
// drafts); the winner of row j of sequence s goes to ziel[MTP_LB * s + lbWahl + j] and leaves the
// control blocks alone. A wait that gives up stores fehler 3 in st, or in every listed block when st
// is null.
void tpArgmaxB(const float* logits, int V, int rows, int off, float* teil, int32_t* teilIdx, TpRing* ring,
               int index, int N, int32_t* seq, Steuer* const* list, const int32_t* pos, Steuer* st,
               hipStream_t s);
void tpArgmaxBSchreiben(const float* logits, int V, int rows, int modus, int off, float* teil,
                        int32_t* teilIdx, TpRing* ring, int index, int N, int32_t* seq, Steuer* const* list,
                        const int32_t* pos, int32_t* ziel, Steuer* st, hipStream_t s);

} // namespace kern_tp
