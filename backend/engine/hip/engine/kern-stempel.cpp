#include "kern-stempel.hpp"

#include "kern-start.hpp"

namespace {

const geraet::Kernel stempelK{"stempelK", 1};

} // namespace

namespace kern_stempel {

void stempel(int64_t* buf, const int32_t* pos, int index, int stb, hipStream_t st) {
    kern::kernelStarten(stempelK, 1, 1, st,
                        {"Kernel-Start stempelK", "backend/engine/hip/engine/kern-stempel", 4}, [=] {
                            // The slot is read when the stamp runs: a captured step stamps the
                            // position it replays at.
                            const int slot = ((pos[0] % 64) + 64) % 64;
                            buf[int64_t(stb) * slot + index] = int64_t(geraet::wandUhr());
                        });
}

} // namespace kern_stempel
