// The engine's run entry: options, card choice, layer split and load plan, the model load onto the
// cards, and the modes (line mode and single runs), with the small helpers the modes share.
#pragma once

#include "formen.hpp"
#include "gguf.hpp"
#include "modellform.hpp"

#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

int zeltaKernLauf(int argc, char** argv);

namespace kern_lauf {

// Layer boundaries B[0 .. N] for N cards: card i holds [B[i], B[i+1]). b: bytes of each layer alone,
// R: bytes of the output head; anteile: relative shares, used only when there are N of them with a
// positive sum.
std::vector<int> schichtenTeilen(const std::vector<double>& b, double R, int N,
                                 const std::vector<double>& anteile);

// The rows of a batch split into groups for the pipeline sections: (first row, row count) pairs.
std::vector<std::pair<int, int>> gruppenTeilen(int abschnitte, int a);

// Block size of the pipeline-prefill set for the run's block size and KVT_PF_STUECK: the smaller of the
// two, at least 64 and a multiple of 64.
int pipBlock(int stueck, int pfStueck);

// One copy between cards (indices into the run's card list), device addresses.
struct Umkopie {
    int von = 0;
    int nach = 0;
    const void* q = nullptr;
    void* z = nullptr;
    uint64_t by = 0;
};
// A piece of a copy as the copy engine carries it: at most 64 MiB, at an offset of the pinned buffer
// that every piece of its group shares; the offsets are 256-byte aligned.
struct UmStueck {
    Umkopie k;
    uint64_t ofs = 0;
    int gruppe = 0;
};
inline constexpr uint64_t UM_PUFFER = uint64_t(64) << 20;
std::vector<UmStueck> umkopiePlan(const std::vector<Umkopie>& liste);

// Pinned, mapped, coherent host memory of n elements, zero-filled and entered in the run's list.
void* hostPufferRoh(uint64_t bytes);
template <class T> T* hostPufferNeu(uint64_t n = 1) {
    return static_cast<T*>(hostPufferRoh(n * sizeof(T)));
}
// Frees every listed buffer and stops the power brake; returns the number of buffers freed.
int hostPufferFreigeben();
// The card-side address of a pinned mapped buffer.
void* geraeteZeiger(void* h);
// n zeroed 4-byte elements on the current card.
void* geraetPuffer(int64_t n);

// Image input of a request: the pad token runs of the prompt take the rows of the image files in order;
// fills the control block's image rows and rotary position tables (positions 0 .. min(kontext, MAXPOS)
// - 1) and the rows into *puffer (kontext x dim floats of pinned memory, made on first use). Returns
// the error text, empty on success.
inline constexpr int32_t BILD_TOKEN = 248056;
std::string bilderEinlesen(Steuer* st, int kontext, int dim, const std::vector<int32_t>& toks,
                           const std::vector<std::string>& pfade, float** puffer);

// The crash report of a fault signal (SIGSEGV, SIGBUS): code, address, offset in its module and the
// module's file, then the process ends.
void absturzFilterSetzen();

} // namespace kern_lauf

namespace kern {

// Milliseconds from a steady-clock time stamp in nanoseconds to now.
double msSeit(int64_t ns);
int64_t jetztNs();
// Stores the thread in the slot; outside library mode it is detached at once.
void fadenLoesen(std::thread& slot, std::thread t);
// Closes the active channel so that a blocked line read returns, then joins the thread.
void laufFadenBeenden(std::thread& slot);

} // namespace kern
