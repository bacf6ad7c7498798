#include "kern-attn-split.hpp"

#include "aktivierung.hpp"
#include "kern-simd.hpp"
#include "kern-start.hpp"
#include "kv-zeile.hpp"
#include "matrix.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <immintrin.h>
#include <vector>

namespace {

const char* const datei = "backend/engine/hip/engine/kern-attn-split";
const geraet::Kernel attnTeilK{"attnTeilK", 256};
const geraet::Kernel attnMischK{"attnMischK", 256};
const geraet::Kernel attnDecK{"attnDecK", 256};
const geraet::Kernel attnPreK{"attnPreK", 256};
const geraet::Kernel attnPreWmmaK{"attnPreWmmaK", 128};

bool belegtSchalter() {
    static const bool an = [] {
        const char* e = std::getenv("KVT_ATTN_BELEGT");
        return e == nullptr || std::strtol(e, nullptr, 10) != 0;
    }();
    return an;
}

// The KV head that serves local query head h.
int kvKopf(const AttnForm& f, int h) {
    const int gruppe = f.gqa > 0 ? f.gqa : f.nH / f.nKv;
    return (f.h0 + h) / gruppe - f.kv0;
}

// Part j of head h: cache rows 256 j onwards up to the row's position p (rows counted from start).
// Slot: hd values of the unnormalised weighted sum, then the part's largest score and its sum of
// exponentials. A part beyond the position is empty: sum 0, maximum -inf. A tree candidate passes its
// own key and value rows (fp16, extraK/extraV), which stand at p + 1 behind the cache.
// The scores are 16-lane dots (kern_simd::punkt16); the rest runs value by value, so the AVX2 copy
// below gives the same bits. `halb` widens an fp16 row (exact on every level).
template <void (*halb)(const uint8_t*, int, float*)>
[[gnu::always_inline]] inline void teilKoerper(const AttnForm& f, const float* q, const uint16_t* kc,
                                               const uint16_t* vc, int p, int h, int j, float* slot,
                                               std::vector<float>& zeile, std::vector<float>& punkte,
                                               int start, const uint16_t* extraK, const uint16_t* extraV) {
    const int hd = f.hd;
    const int zk = kvZeile(f.kTyp, hd), zv = kvZeile(f.vTyp, hd);
    const int kv = kvKopf(f, h);
    const int64_t letzte = p - start;
    const int64_t ende = letzte + 1 + (extraK ? 1 : 0);
    const int64_t a = int64_t(j) * 256, e = std::min<int64_t>(a + 256, ende);
    std::fill(slot, slot + hd, 0.0f);
    if (a >= e) {
        slot[hd] = -INFINITY;
        slot[hd + 1] = 0;
        return;
    }
    const float* qh = q + int64_t(h) * hd;
    const float skala = 1.0f / std::sqrt(float(hd));
    const uint8_t* kb = reinterpret_cast<const uint8_t*>(kc) + int64_t(kv) * f.maxPos * zk;
    const uint8_t* vb = reinterpret_cast<const uint8_t*>(vc) + int64_t(kv) * f.maxPos * zv;
    const auto kLesen = [&](int64_t r) {
        if (r > letzte)
            halb(reinterpret_cast<const uint8_t*>(extraK + int64_t(kv) * hd), hd, zeile.data());
        else if (f.kTyp == 0)
            halb(kb + r * zk, hd, zeile.data());
        else
            kern::kvZeileLesen(kb + r * zk, f.kTyp, hd, zeile.data());
    };
    const auto vLesen = [&](int64_t r) {
        if (r > letzte)
            halb(reinterpret_cast<const uint8_t*>(extraV + int64_t(kv) * hd), hd, zeile.data());
        else if (f.vTyp == 0)
            halb(vb + r * zv, hd, zeile.data());
        else
            kern::kvZeileLesen(vb + r * zv, f.vTyp, hd, zeile.data());
    };
    float m = -INFINITY;
    punkte.resize(size_t(e - a));
    for (int64_t r = a; r < e; ++r) {
        kLesen(r);
        const float s = kern_simd::punkt16(qh, zeile.data(), hd) * skala;
        punkte[size_t(r - a)] = s;
        m = std::max(m, s);
    }
    float l = 0;
    for (int64_t r = a; r < e; ++r) {
        const float w = std::exp(punkte[size_t(r - a)] - m);
        l += w;
        vLesen(r);
        for (int i = 0; i < hd; ++i)
            slot[i] += w * zeile[size_t(i)];
    }
    slot[hd] = m;
    slot[hd + 1] = l;
}

void halbPortabel(const uint8_t* z, int n, float* v) {
    kern::kvZeileLesen(z, 0, n, v);
}

__attribute__((target("avx2,f16c"))) inline void halbAvx2(const uint8_t* z, int n, float* v) {
    int i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(v + i,
                         _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(z + 2 * i))));
    if (i < n)
        kern::kvZeileLesen(z + 2 * i, 0, n - i, v + i);
}

void teilPortabel(const AttnForm& f, const float* q, const uint16_t* kc, const uint16_t* vc, int p, int h,
                  int j, float* slot, std::vector<float>& zeile, std::vector<float>& punkte, int start,
                  const uint16_t* extraK, const uint16_t* extraV) {
    teilKoerper<halbPortabel>(f, q, kc, vc, p, h, j, slot, zeile, punkte, start, extraK, extraV);
}

__attribute__((target("avx2,f16c"))) void teilAvx2(const AttnForm& f, const float* q, const uint16_t* kc,
                                                   const uint16_t* vc, int p, int h, int j, float* slot,
                                                   std::vector<float>& zeile, std::vector<float>& punkte,
                                                   int start, const uint16_t* extraK,
                                                   const uint16_t* extraV) {
    teilKoerper<halbAvx2>(f, q, kc, vc, p, h, j, slot, zeile, punkte, start, extraK, extraV);
}

void teilRechnen(const AttnForm& f, const float* q, const uint16_t* kc, const uint16_t* vc, int p, int h,
                 int j, float* slot, std::vector<float>& zeile, std::vector<float>& punkte, int start,
                 const uint16_t* extraK = nullptr, const uint16_t* extraV = nullptr) {
    (kern_simd::stufe() >= kern_simd::avx2 ? teilAvx2 : teilPortabel)(f, q, kc, vc, p, h, j, slot, zeile,
                                                                      punkte, start, extraK, extraV);
}

// Head h's weighted sum divided by its softmax sum, times sigmoid of the head's gate values.
void gaten(const AttnForm& f, float* o, float L, const float* proj, int h) {
    const float* gate = proj + int64_t(2) * h * f.hd + f.hd;
    for (int i = 0; i < f.hd; ++i)
        o[i] = (L > 0 ? o[i] / L : 0.0f) / (1.0f + std::exp(-gate[i]));
}

// The row of all heads in the activation form, with its twin when there is one.
void schreiben(const AttnForm& f, const float* aus, int8_t* xq, float* xs, float* xf) {
    for (int g = 0; g < f.nH * f.hd / 32; ++g) {
        kern::gruppeQuantisieren(aus + g * 32, xq + g * 32, xs + g);
        if (xf)
            std::copy(aus + g * 32, aus + g * 32 + 32, xf + g * 32);
    }
}

// The merge of the P parts of every head of one row, gated and written in the activation form.
void teileMischen(const AttnForm& f, const float* teil, int P, int teileBelegt, const float* proj, int8_t* xq,
                  float* xs, float* xf) {
    const int hd = f.hd;
    std::vector<float> aus(static_cast<size_t>(f.nH) * hd);
    for (int h = 0; h < f.nH; ++h) {
        const float* t = teil + int64_t(h) * P * (hd + 2);
        float M = -INFINITY;
        for (int j = 0; j < teileBelegt; ++j)
            M = std::max(M, t[j * (hd + 2) + hd]);
        float L = 0;
        float* o = aus.data() + int64_t(h) * hd;
        for (int j = 0; j < teileBelegt; ++j) {
            const float* sl = t + j * (hd + 2);
            if (sl[hd + 1] == 0)
                continue;
            const float w = std::exp(sl[hd] - M);
            L += w * sl[hd + 1];
            for (int i = 0; i < hd; ++i)
                o[i] += w * sl[i];
        }
        gaten(f, o, L, proj, h);
    }
    schreiben(f, aus.data(), xq, xs, xf);
}

// The output row of one token: every head's attention over posStart .. p in one pass, gated and
// quantised. Shared by the one-block decode attention and the prefill attention.
void zeileRechnen(const AttnForm& f, const float* q, const float* proj, const uint16_t* kc,
                  const uint16_t* vc, int p, int8_t* xq, float* xs, float* xf) {
    const int hd = f.hd;
    std::vector<float> aus(static_cast<size_t>(f.nH) * hd), slot(static_cast<size_t>(hd) + 2),
        zeile(static_cast<size_t>(hd)), punkte;
    for (int h = 0; h < f.nH; ++h) {
        float* o = aus.data() + int64_t(h) * hd;
        float M = -INFINITY, L = 0;
        // The parts of 256 positions are merged as they come, with the same bookkeeping as the split form.
        for (int j = 0; j < attnSplitAnzahl(p - f.posStart + 1); ++j) {
            teilRechnen(f, q, kc, vc, p, h, j, slot.data(), zeile, punkte, f.posStart);
            if (slot[size_t(hd) + 1] == 0)
                continue;
            const float mNeu = std::max(M, slot[size_t(hd)]);
            const float alt = std::exp(M - mNeu), neu = std::exp(slot[size_t(hd)] - mNeu);
            for (int i = 0; i < hd; ++i)
                o[i] = o[i] * alt + slot[size_t(i)] * neu;
            L = L * alt + slot[size_t(hd) + 1] * neu;
            M = mNeu;
        }
        gaten(f, o, L, proj, h);
    }
    schreiben(f, aus.data(), xq, xs, xf);
}

} // namespace

namespace kern_attn {

void attnDec(const float* q, const float* proj, const uint16_t* kc, const uint16_t* vc, const int32_t* pos,
             const AttnForm* form, int8_t* xq, float* xs, hipStream_t s, float* xf) {
    const AttnForm f = *form;
    if (!xf)
        xf = kern_gemv::bfSuchen(xq);
    kern::kernelStarten(attnDecK, static_cast<uint32_t>(f.nH), static_cast<uint32_t>(f.hd), s,
                        {"Kernel-Start attnDecK", "backend/engine/hip/engine/kern-attn", 67},
                        [=] { zeileRechnen(f, q, proj, kc, vc, pos[0], xq, xs, xf); });
}

} // namespace kern_attn

namespace kern_attn_prefill {

void attnPre(const float* q, const float* proj, int projStride, const uint16_t* kc, const uint16_t* vc,
             int start, int n, const AttnForm* form, int8_t* xq, float* xs, hipStream_t s, float* xf) {
    const AttnForm f = *form;
    const char* wahl = std::getenv("KVT_PF_ATTN");
    const bool wmma = wahl && std::strcmp(wahl, "wmma") == 0 && f.hd == 256;
    const char* d = "backend/engine/hip/engine/kern-attn-prefill";
    const auto koerper = [=] {
        const int breite = f.nH * f.hd;
        geraet::parallel(n, 1, [=](int64_t von, int64_t bis) {
            for (int64_t i = von; i < bis; ++i)
                zeileRechnen(f, q + i * breite, proj + i * projStride, kc, vc, start + int(i),
                             xq + i * breite, xs + i * (breite / 32), xf ? xf + i * breite : nullptr);
        });
    };
    if (wmma)
        kern::kernelStarten(attnPreWmmaK, dim3(static_cast<uint32_t>(f.nH), kern::gitter(n, 64)), 128, s,
                            {"Kernel-Start attnPreWmmaK", d, 211}, koerper);
    else
        kern::kernelStarten(attnPreK, dim3(static_cast<uint32_t>(f.nH), kern::gitter(n, 16)), 256, s,
                            {"Kernel-Start attnPreK", d, 214}, koerper);
}

} // namespace kern_attn_prefill

namespace kern_attn_split {

void attnSplit(const float* q, const float* proj, const uint16_t* kc, const uint16_t* vc, const int32_t* pos,
               const AttnForm* form, float* teil, int8_t* xq, float* xs, hipStream_t s, float* xf) {
    const AttnForm f = *form;
    const int P = attnSplitAnzahl(f.maxPos);
    kern::kernelStarten(attnTeilK, dim3(static_cast<uint32_t>(f.nH), static_cast<uint32_t>(std::min(P, 32))),
                        static_cast<uint32_t>(f.hd), s, {"Kernel-Start attnTeilK", datei, 99}, [=] {
                            const int p = pos[0];
                            geraet::parallel(int64_t(f.nH) * P, 1, [=](int64_t von, int64_t bis) {
                                std::vector<float> zeile(static_cast<size_t>(f.hd)), punkte;
                                for (int64_t i = von; i < bis; ++i) {
                                    const int h = int(i / P), j = int(i % P);
                                    teilRechnen(f, q, kc, vc, p, h, j,
                                                teil + (int64_t(h) * P + j) * (f.hd + 2), zeile, punkte,
                                                f.posStart);
                                }
                            });
                        });
    if (!xf)
        xf = kern_gemv::bfSuchen(xq);
    const int32_t* belegt = belegtSchalter() ? pos : nullptr;
    kern::kernelStarten(attnMischK, static_cast<uint32_t>(f.nH), static_cast<uint32_t>(f.hd), s,
                        {"Kernel-Start attnMischK", datei, 100}, [=] {
                            // With the occupancy position only the parts that hold positions are read.
                            const int teileBelegt =
                                belegt ? std::min(P, (belegt[0] - f.posStart) / 256 + 1) : P;
                            teileMischen(f, teil, P, teileBelegt, proj, xq, xs, xf);
                        });
}

void attnSplitB(const float* q, const float* proj, int projStride, const AttnForm* form, float* teil,
                int8_t* xq, float* xs, const BatchZ* z, int rows, hipStream_t s) {
    const AttnForm f = *form;
    const BatchZ b = *z;
    const int P = attnSplitAnzahl(f.maxPos);
    const int breite = f.nH * f.hd;
    const int64_t teilZeile = int64_t(f.nH) * P * (f.hd + 2);
    kern::kernelStarten(attnTeilK,
                        dim3(static_cast<uint32_t>(f.nH), static_cast<uint32_t>(std::min(P, 32)),
                             static_cast<uint32_t>(rows)),
                        static_cast<uint32_t>(f.hd), s, {"Kernel-Start attnTeilK", datei, 104}, [=] {
                            geraet::parallel(int64_t(rows) * f.nH * P, 1, [=](int64_t von, int64_t bis) {
                                std::vector<float> zeile(static_cast<size_t>(f.hd)), punkte;
                                for (int64_t i = von; i < bis; ++i) {
                                    const int r = int(i / (int64_t(f.nH) * P));
                                    const int h = int(i / P % f.nH), j = int(i % P);
                                    const ZeilenOrt o = zeilenOrt(b, f, r);
                                    // A candidate sees the cache up to row 0's position and itself.
                                    const bool kandidat = o.baumZeile >= 0;
                                    const int64_t baum0 = int64_t(o.baumZeile) * f.nKv * f.hd;
                                    teilRechnen(f, q + int64_t(r) * breite, b.kc[o.folge], b.vc[o.folge],
                                                kandidat ? o.pos - 1 : o.pos, h, j,
                                                teil + r * teilZeile + (int64_t(h) * P + j) * (f.hd + 2),
                                                zeile, punkte, o.start, kandidat ? b.baumK + baum0 : nullptr,
                                                kandidat ? b.baumV + baum0 : nullptr);
                                }
                            });
                        });
    float* xf = kern_gemv::bfSuchen(xq);
    kern::kernelStarten(attnMischK, dim3(static_cast<uint32_t>(f.nH), static_cast<uint32_t>(rows)),
                        static_cast<uint32_t>(f.hd), s, {"Kernel-Start attnMischK", datei, 105}, [=] {
                            geraet::parallel(rows, 1, [=](int64_t von, int64_t bis) {
                                for (int64_t r = von; r < bis; ++r)
                                    teileMischen(f, teil + r * teilZeile, P, P, proj + r * projStride,
                                                 xq + r * breite, xs + r * (breite / 32),
                                                 xf ? xf + r * breite : nullptr);
                            });
                        });
}

} // namespace kern_attn_split
