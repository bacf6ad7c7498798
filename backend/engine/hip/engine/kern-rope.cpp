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

namespace {

// One head slot of one token row: a query head into q, a key head into its cache row (or the tree
// row), a value head into its cache row.
void slotRechnen(const AttnForm& f, const float* zeile, const float* qNorm, const float* kNorm,
                 const double* invFreq, double winkelPos, int slot, float* qZeile, uint8_t* kZiel,
                 uint8_t* vZiel, int kForm, int vForm, std::vector<float>& puffer) {
    const int hd = f.hd;
    if (slot < f.nH) {
        normDrehen(zeile + 2 * slot * hd, qNorm, f.eps, hd, f.ropeDim, winkelPos, invFreq,
                   qZeile + slot * hd);
    } else if (slot < f.nH + f.nKv) {
        const int h = slot - f.nH;
        normDrehen(zeile + 2 * f.nH * hd + h * hd, kNorm, f.eps, hd, f.ropeDim, winkelPos, invFreq,
                   puffer.data());
        kern::kvZeileSchreiben(kZiel, kForm, hd, puffer.data());
    } else {
        const int h = slot - f.nH - f.nKv;
        kern::kvZeileSchreiben(vZiel, vForm, hd, zeile + 2 * f.nH * hd + (f.nKv + h) * hd);
    }
}

// Where a row's key and value go and at which angle position it turns.
struct RowZiel {
    double winkelPos;
    uint8_t* k; // the key cache row of KV head 0; head h at + h * kSchritt
    uint8_t* v;
    int64_t kSchritt, vSchritt;
    int kForm, vForm;
};

// The qkK launch over N rows: every head slot of every row, the row's targets from `ziel`(r).
template <class Ziel>
void qkStarten(const AttnForm& f, const float* qkv, int ldq, const float* qNorm, const float* kNorm,
               const double* invFreq, float* q, int N, hipStream_t s, int zeile, Ziel ziel) {
    kern::kernelStarten(qkK, dim3(static_cast<uint32_t>(f.nH + 2 * f.nKv), static_cast<uint32_t>(N)),
                        static_cast<uint32_t>(f.hd), s, {"Kernel-Start qkK", datei, zeile}, [=] {
                            const int slots = f.nH + 2 * f.nKv;
                            geraet::parallel(int64_t(N) * slots, 4, [=](int64_t von, int64_t bis) {
                                std::vector<float> puffer(static_cast<size_t>(f.hd));
                                for (int64_t i = von; i < bis; ++i) {
                                    const int r = int(i / slots), slot = int(i % slots);
                                    const RowZiel z = ziel(r);
                                    const int h = slot < f.nH + f.nKv ? slot - f.nH : slot - f.nH - f.nKv;
                                    slotRechnen(f, qkv + int64_t(r) * ldq, qNorm, kNorm, invFreq, z.winkelPos,
                                                slot, q + int64_t(r) * f.nH * f.hd, z.k + h * z.kSchritt,
                                                z.v + h * z.vSchritt, z.kForm, z.vForm, puffer);
                                }
                            });
                        });
}

} // namespace

namespace kern_rope {

void qk(const float* qkv, const float* qNorm, const float* kNorm, const double* invFreq,
        const int32_t* posZaehler, int erstePos, const AttnForm* form, float* q, uint16_t* kc, uint16_t* vc,
        int N, int ldq, hipStream_t s, const int32_t* posTabelle) {
    const AttnForm f = *form;
    const int64_t zk = kvZeile(f.kTyp, f.hd), zv = kvZeile(f.vTyp, f.hd);
    qkStarten(f, qkv, ldq, qNorm, kNorm, invFreq, q, N, s, 48, [=](int t) {
        const int p = (posZaehler ? posZaehler[0] : erstePos) + t;
        const int64_t cz = p - f.posStart;
        return RowZiel{posTabelle ? double(posTabelle[p]) : double(p),
                       reinterpret_cast<uint8_t*>(kc) + cz * zk,
                       reinterpret_cast<uint8_t*>(vc) + cz * zv,
                       f.maxPos * zk,
                       f.maxPos * zv,
                       f.kTyp,
                       f.vTyp};
    });
}

void qkB(const float* qkv, int ldq, const float* qNorm, const float* kNorm, const double* invFreq,
         const AttnForm* form, float* q, const BatchZ* z, int N, hipStream_t s) {
    const AttnForm f = *form;
    const BatchZ b = *z;
    const int64_t zk = kvZeile(f.kTyp, f.hd), zv = kvZeile(f.vTyp, f.hd);
    qkStarten(f, qkv, ldq, qNorm, kNorm, invFreq, q, N, s, 51, [=](int r) {
        const ZeilenOrt o = zeilenOrt(b, f, r);
        const double winkelPos = b.steuer ? double(b.steuer[o.folge]->posT[o.pos]) : double(o.pos);
        if (o.baumZeile >= 0) {
            // A tree candidate keeps its key and value apart until the check accepts it.
            const int64_t z0 = int64_t(o.baumZeile) * f.nKv * f.hd;
            return RowZiel{winkelPos,
                           reinterpret_cast<uint8_t*>(b.baumK + z0),
                           reinterpret_cast<uint8_t*>(b.baumV + z0),
                           int64_t(f.hd) * 2,
                           int64_t(f.hd) * 2,
                           0,
                           0};
        }
        const int64_t cz = o.pos - o.start;
        return RowZiel{winkelPos,
                       reinterpret_cast<uint8_t*>(b.kc[o.folge]) + cz * zk,
                       reinterpret_cast<uint8_t*>(b.vc[o.folge]) + cz * zv,
                       f.maxPos * zk,
                       f.maxPos * zv,
                       f.kTyp,
                       f.vTyp};
    });
}

} // namespace kern_rope
