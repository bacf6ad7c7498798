// FFN activation measurement: for every token, layer and card, the statistics and a mask of the
// activations that enter the feed-forward down product, kept on the card and written at each flush to
// a record file (stride = W + 8 little-endian 32-bit words per record, W = ceil(K / 32)) with a JSON
// header line in the file of the same name plus ".json". Off unless a path is given.
#pragma once

#include "hip-geraet.hpp"

#include <cstdint>

namespace kern {

// Switches the measurement on, writing records to `pfad` (emptied); stays off when it cannot be opened.
void messFfnStarten(const char* pfad);
bool messFfnAn();
// Records one row of K activations (value i = xq[i] * xs[i / 32]) of `layer` on the current card.
void messFfn(const int8_t* xq, const float* xs, int K, int layer, hipStream_t st);
// Writes every card's recorded rows to the record file.
void messFfnSchliessen();
// The exit handler: off, flush, close, and the closing line with the count of discarded records.
void messFfnEnde();

// The record words before the mask.
inline constexpr int messKopf = 8;
// Largest row measured, and records a card keeps between two flushes.
inline constexpr int messMaxK = 40960;
inline constexpr int messPlaetze = 4096;

} // namespace kern
