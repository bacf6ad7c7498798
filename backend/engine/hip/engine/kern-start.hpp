// The one launch pattern of every kernel launcher: optional launch check around the enqueue of the
// kernel body, with the launch text, source file and line that the failure message names.
#pragma once

#include "fehler.hpp"
#include "hip-geraet.hpp"

#include <cstdint>
#include <utility>

namespace kern {

struct StartOrt {
    const char* text; // "Kernel-Start ..."
    const char* datei;
    int zeile;
};

template <class F>
void kernelStarten(const geraet::Kernel& k, dim3 grid, dim3 block, hipStream_t st, const StartOrt& ort,
                   F&& koerper) {
    const bool pruefen = startPruefung();
    if (pruefen)
        hipGetLastError();
    geraet::starten(k, grid, block, st, std::forward<F>(koerper));
    if (pruefen) {
        hipError_t f = hipGetLastError();
        if (f != hipSuccess)
            hipFehler(f, ort.text, ort.datei, ort.zeile);
    }
}

// Grid extent: the ceiling of count / per in 32-bit integers.
inline uint32_t gitter(int64_t anzahl, int64_t je) {
    return static_cast<uint32_t>((anzahl + je - 1) / je);
}

} // namespace kern
