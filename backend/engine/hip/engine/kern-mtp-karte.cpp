#include "kern-mtp-karte.hpp"

#include "kern-sample.hpp"
#include "kern-start.hpp"
#include "kern-tp.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

namespace {

const char* const datei = "backend/engine/hip/engine/kern-mtp-karte";
const geraet::Kernel mtpStartK{"mtpStartK", 1024};
const geraet::Kernel einbettenNDevK{"einbettenNDevK", 1024};
const geraet::Kernel mtpAnnahmeK{"mtpAnnahmeK", 1024};
const geraet::Kernel kopWennK{"kopWennK", 1024};
const geraet::Kernel mtpPosK{"mtpPosK", 1024};
const geraet::Kernel zeileK{"zeileK", 1024};
const geraet::Kernel mtpVeroeffK{"mtpVeroeffK", 1024};
const geraet::Kernel entwurfAbwartenK{"entwurfAbwartenK", 1};

} // namespace

namespace kern_mtp_karte {

void mtpStart(Steuer* st, int32_t* mSchritt, int32_t* pos, int32_t* posR, int32_t* lokal3, hipStream_t s) {
    kern::kernelStarten(mtpStartK, 1, 1, s, {"Kernel-Start mtpStartK", datei, 15}, [=] {
        const int32_t p = *pos;
        posR[0] = p;
        posR[1] = p + 1;
        const bool offen = st->mtp[0] == 1;
        *lokal3 = offen ? st->mtp[1] : -1;
        // Without a pending draft the second row repeats the token chosen last; it cannot be accepted.
        if (p + 1 < MAXPOS)
            st->tok[p + 1] = offen ? st->mtp[1] : st->tok[p];
        ++*mSchritt;
    });
}

void einbettenNDev(const uint8_t* tabelle, int n, Steuer* st, const int32_t* pos, int anzahl, float* x,
                   hipStream_t s, int typ) {
    kern::kernelStarten(einbettenNDevK, static_cast<uint32_t>(anzahl), 1024, s,
                        {"Kernel-Start einbettenNDevK", datei, 29}, [=] {
                            for (int r = 0; r < anzahl; ++r)
                                kern_sample::zeileEinbetten(tabelle, n, st, pos[0] + r, x + int64_t(r) * n,
                                                            typ, nullptr);
                        });
}

void mtpAnnahme(Steuer* st, int32_t* pos, const int32_t* lokal, int32_t* mDev, int karte, hipStream_t s) {
    kern::kernelStarten(mtpAnnahmeK, 1, 1, s, {"Kernel-Start mtpAnnahmeK", datei, 38}, [=] {
        const int32_t p = *pos;
        const int32_t m = lokal[3] >= 0 && lokal[3] == lokal[0] ? 2 : 1;
        if (karte == 0 && p + m < MAXPOS) {
            st->wahl[p] = lokal[0];
            st->tok[p + 1] = lokal[0];
            if (m == 2) {
                st->wahl[p + 1] = lokal[1];
                st->tok[p + 2] = lokal[1];
            }
            st->bestaetigt = p + m;
            st->n = p + m + 1;
        }
        *mDev = m;
        *pos = p + m;
    });
}

void kopWenn(float* ziel, const float* quelle, uint64_t anzahl, const int32_t* mDev, hipStream_t s) {
    const uint32_t bloecke = static_cast<uint32_t>(std::min<uint64_t>((anzahl + 255) / 256, 256));
    kern::kernelStarten(kopWennK, bloecke, 256, s, {"Kernel-Start kopWennK", datei, 45}, [=] {
        if (*mDev == 1)
            std::memcpy(ziel, quelle, anzahl * sizeof(float));
    });
}

void mtpPos(int32_t* mtpPosZelle, const int32_t* pos, const int32_t* mDev, int welche, hipStream_t s) {
    kern::kernelStarten(mtpPosK, 1, 1, s, {"Kernel-Start mtpPosK", datei, 49}, [=] {
        // pos already stands after the accepted rows: the first pass joins row 0 with the token after
        // it, the second the last accepted row with the newest token.
        *mtpPosZelle = welche == 0 ? *pos - *mDev + 1 : *pos;
    });
}

void zeile(const float* x, int n, const int32_t* mDev, float* hSel, hipStream_t s) {
    kern::kernelStarten(zeileK, 1, 1024, s, {"Kernel-Start zeileK", datei, 52},
                        [=] { std::memcpy(hSel, x + int64_t(*mDev - 1) * n, size_t(n) * sizeof(float)); });
}

void mtpVeroeff(Steuer* st, const int32_t* pos, const int32_t* entwurf, hipStream_t s) {
    (void)pos;
    kern::kernelStarten(mtpVeroeffK, 1, 1, s, {"Kernel-Start mtpVeroeffK", datei, 59}, [=] {
        st->wahl[MAXPOS - 1] = *entwurf;
        st->mtp[1] = *entwurf;
        st->mtp[0] = 1;
        std::atomic_ref<int32_t>(st->mtp[2]).fetch_add(1, std::memory_order_release);
    });
}

void entwurfAbwarten(Steuer* st, const int32_t* mSchritt, hipStream_t s) {
    kern::kernelStarten(entwurfAbwartenK, 1, 1, s, {"Kernel-Start entwurfAbwartenK", datei, 66}, [=] {
        const uint64_t anfang = geraet::wandUhr();
        while (std::atomic_ref<int32_t>(st->mtp[2]).load(std::memory_order_acquire) < *mSchritt) {
            if (geraet::wandUhr() - anfang > kern_tp::warteGrenze) {
                std::atomic_ref<int32_t>(st->fehler).store(kern_tp::fehlerWarten, std::memory_order_relaxed);
                return;
            }
            std::this_thread::yield();
        }
    });
}

} // namespace kern_mtp_karte
