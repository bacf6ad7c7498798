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
// The winner over all cards' slices (card c holds the logits of ids off .. off + V - 1). Decode step:
// pos given and anhaengen 1, the winner goes into st as the greedy choice does; otherwise into
// zielWahl/zielWert or zielTok.
void tpArgmax(const float* logits, int V, int off, float* teil, int32_t* teilIdx, TpRing* ring, int index,
              int N, int32_t* seq, int32_t* zielWahl, float* zielWert, Steuer* st, hipStream_t s,
              const int32_t* pos, int versatz, int anhaengen, int32_t* zielTok);

} // namespace kern_tp
