// The hand-over of the activation row between consecutive cards of a pipeline through an
// `Uebergabe` block: the earlier card sends the row of its position, the later card receives it. One
// row is in flight per boundary: the sender of position p + 1 waits until the row of p was taken.
// A wait that passes one second of the cards' clock stores fehler 3 in the control block and ends.
#pragma once

#include "formen.hpp"
#include "hip-geraet.hpp"

#include <cstdint>

namespace kern_abgleich {

// Waits until the counter reaches `ziel` (acquire, so the data written before it is seen); false after
// the limit, with fehler 3 stored in st when given.
bool zaehlerWarten(int32_t& zaehler, int32_t ziel, Steuer* st);

// Waits until the token of position pos[0] is known (n above the position): the first card of a layer
// pipeline embeds a token that the last card chose.
void tokenWarten(Steuer* st, const int32_t* pos, hipStream_t s);

// Publishes x (n floats, n <= 32768) for position pos[0].
void senden(const float* x, int n, Uebergabe* ueb, const int32_t* pos, Steuer* st, hipStream_t s);
// Takes the row of position pos[0] into x once it is published.
void empfangen(Uebergabe* ueb, int n, const int32_t* pos, float* x, Steuer* st, hipStream_t s);

} // namespace kern_abgleich
