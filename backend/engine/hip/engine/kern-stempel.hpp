// Card time stamps: the card's wall clock (100 MHz) at the phase boundaries of a decode step, in a
// buffer of 64 token slots of `STB` stamps; the slot is the position modulo 64.
#pragma once

#include "hip-geraet.hpp"

#include <cstdint>

inline constexpr int STB = 520;

namespace kern_stempel {

void stempel(int64_t* buf, const int32_t* pos, int index, int stb, hipStream_t st);

} // namespace kern_stempel
