#include "kern-rope.hpp"

#include "kern-start.hpp"
#include "kv-zeile.hpp"

#include <cmath>
#include <vector>

namespace {

const char* const datei = "backend/engine/hip/engine/kern-rope";
const geraet::Kernel qkK{"qkK", 1024};

void normDrehen(const float* ein, const float* w, float eps, int hd, int ropeDim, double winkelPos,
                const double* invFreq, float* aus) {
    double s = 0;
    for (int i = 0; i < hd; ++i)
        s += double(ein[i]) * ein[i];
    const float f = 1.0f / std::sqrt(float(s / hd) + eps);
    for (int i = 0; i < hd; ++i)
        aus[i] = ein[i] * f * w[i];
    const int halb = ropeDim / 2;
    for (int i = 0; i < halb; ++i) {
        const double a = winkelPos * invFreq[i];
        const float c = float(std::cos(a)), sn = float(std::sin(a));
        const float x0 = aus[i], x1 = aus[i + halb];
        aus[i] = x0 * c - x1 * sn;
        aus[i + halb] = x1 * c + x0 * sn;
    }
}

} // namespace

namespace kern_rope {

void qk(const float* qkv, const float* qNorm, const float* kNorm, const double* invFreq,
        const int32_t* posZaehler, int erstePos, const AttnForm* form, float* q, uint16_t* kc, uint16_t* vc,
        int N, int ldq, hipStream_t s, const int32_t* posTabelle) {
    const AttnForm f = *form;
    kern::kernelStarten(
        qkK, dim3(static_cast<uint32_t>(f.nH + 2 * f.nKv), static_cast<uint32_t>(N)),
        static_cast<uint32_t>(f.hd), s, {"Kernel-Start qkK", datei, 48}, [=] {
            const int hd = f.hd;
            const int zk = kvZeile(f.kTyp, hd), zv = kvZeile(f.vTyp, hd);
            geraet::parallel(int64_t(N) * (f.nH + 2 * f.nKv), 4, [=](int64_t von, int64_t bis) {
                std::vector<float> puffer(static_cast<size_t>(hd));
                for (int64_t i = von; i < bis; ++i) {
                    const int t = int(i / (f.nH + 2 * f.nKv));
                    const int slot = int(i % (f.nH + 2 * f.nKv));
                    const int p = (posZaehler ? posZaehler[0] : erstePos) + t;
                    const double winkelPos = posTabelle ? double(posTabelle[p]) : double(p);
                    const float* zeile = qkv + int64_t(t) * ldq;
                    const int64_t cacheZeile = p - f.posStart;
                    if (slot < f.nH) {
                        normDrehen(zeile + 2 * slot * hd, qNorm, f.eps, hd, f.ropeDim, winkelPos, invFreq,
                                   q + (int64_t(t) * f.nH + slot) * hd);
                    } else if (slot < f.nH + f.nKv) {
                        const int h = slot - f.nH;
                        normDrehen(zeile + 2 * f.nH * hd + h * hd, kNorm, f.eps, hd, f.ropeDim, winkelPos,
                                   invFreq, puffer.data());
                        kern::kvZeileSchreiben(reinterpret_cast<uint8_t*>(kc) +
                                                   (h * int64_t(f.maxPos) + cacheZeile) * zk,
                                               f.kTyp, hd, puffer.data());
                    } else {
                        const int h = slot - f.nH - f.nKv;
                        kern::kvZeileSchreiben(reinterpret_cast<uint8_t*>(vc) +
                                                   (h * int64_t(f.maxPos) + cacheZeile) * zv,
                                               f.vTyp, hd, zeile + 2 * f.nH * hd + (f.nKv + h) * hd);
                    }
                }
            });
        });
}

} // namespace kern_rope
