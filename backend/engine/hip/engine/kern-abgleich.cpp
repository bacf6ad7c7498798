#include "kern-abgleich.hpp"

#include "kern-start.hpp"
#include "kern-tp.hpp"

#include <atomic>
#include <cstring>
#include <thread>

namespace {

const char* const datei = "backend/engine/hip/engine/kern-abgleich";
const geraet::Kernel sendenK{"sendenK", 1024};
const geraet::Kernel empfangenK{"empfangenK", 1024};
const geraet::Kernel tokenWartenK{"tokenWartenK", 1};

} // namespace

namespace kern_abgleich {

bool zaehlerWarten(int32_t& zaehler, int32_t ziel, Steuer* st) {
    const uint64_t anfang = geraet::wandUhr();
    while (std::atomic_ref<int32_t>(zaehler).load(std::memory_order_acquire) < ziel) {
        if (geraet::wandUhr() - anfang > kern_tp::warteGrenze) {
            if (st)
                std::atomic_ref<int32_t>(st->fehler).store(kern_tp::fehlerWarten, std::memory_order_relaxed);
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

void tokenWarten(Steuer* st, const int32_t* pos, hipStream_t s) {
    kern::kernelStarten(tokenWartenK, 1, 1, s, {"Kernel-Start tokenWartenK", datei, 36},
                        [=] { zaehlerWarten(st->n, pos[0] + 1, st); });
}

void senden(const float* x, int n, Uebergabe* ueb, const int32_t* pos, Steuer* st, hipStream_t s) {
    kern::kernelStarten(sendenK, 1, 1024, s, {"Kernel-Start sendenK", datei, 37}, [=] {
        const int32_t p = pos[0];
        if (!zaehlerWarten(ueb->empfangen, p, st))
            return;
        std::memcpy(ueb->nutzlast, x, size_t(n) * sizeof(float));
        // Released after the row: a reader that sees the count also sees the row.
        std::atomic_ref<int32_t>(ueb->gesendet).store(p + 1, std::memory_order_release);
    });
}

void empfangen(Uebergabe* ueb, int n, const int32_t* pos, float* x, Steuer* st, hipStream_t s) {
    kern::kernelStarten(empfangenK, 1, 1024, s, {"Kernel-Start empfangenK", datei, 40}, [=] {
        const int32_t p = pos[0];
        if (!zaehlerWarten(ueb->gesendet, p + 1, st))
            return;
        std::memcpy(x, ueb->nutzlast, size_t(n) * sizeof(float));
        // Released after the copy: the sender may overwrite the row only once it was read.
        std::atomic_ref<int32_t>(ueb->empfangen).store(p + 1, std::memory_order_release);
    });
}

} // namespace kern_abgleich
