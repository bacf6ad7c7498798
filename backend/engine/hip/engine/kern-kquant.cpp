#include "kern-kquant.hpp"

#include "aktivierung.hpp"
#include "kern-simd.hpp"
#include "kern-start.hpp"
#include "zahlen.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

const char* const datei = "backend/engine/hip/engine/kern-kquant";
const geraet::Kernel kUmsortK{"kUmsortK", 1024};

int schalter(const char* name, int standard) {
    const char* e = std::getenv(name);
    return e ? std::atoi(e) : standard;
}

// The tuning switches of the K-quant products, read once per process.
struct Schalter {
    int gemv1RR, gemv1PF, gemvRR, gemvRRKlein, gemvNPF, guPF;
};

const Schalter& schalterWerte() {
    static const Schalter w{schalter("KVT_GEMV1_RR", 0), schalter("KVT_GEMV1_PF", 1),
                            schalter("KVT_GEMV_RR", 0),  schalter("KVT_GEMV_RR_KLEIN", 0),
                            schalter("KVT_GEMVN_PF", 0), schalter("KVT_GU_PF", 1)};
    return w;
}

void quantSetzen(uint8_t* daten, uint8_t* hoch, int i, int q) {
    daten[i / 2] |= uint8_t((q & 15) << (4 * (i & 1)));
    if (hoch)
        hoch[i / 4] |= uint8_t(((q >> 4) & 3) << (2 * (i % 4)));
}

// One GGUF super-block into its shares of the split arrays.
void blockUmsortieren(const uint8_t* b, int typ, uint8_t* daten, uint8_t* hoch, uint8_t* teil,
                      uint16_t* superS) {
    std::memset(daten, 0, 128);
    if (hoch)
        std::memset(hoch, 0, 64);
    if (typ == 14) {
        const uint8_t* ql = b;
        const uint8_t* qh = b + 128;
        std::memcpy(teil, b + 192, 16);
        std::memcpy(&superS[0], b + 208, 2);
        superS[1] = 0;
        for (int hh = 0; hh < 2; ++hh)
            for (int l = 0; l < 32; ++l) {
                const uint8_t* L = ql + 64 * hh;
                const uint8_t h = qh[32 * hh + l];
                const int basis = 128 * hh + l;
                quantSetzen(daten, hoch, basis, (L[l] & 0xF) | ((h & 3) << 4));
                quantSetzen(daten, hoch, basis + 32, (L[l + 32] & 0xF) | (((h >> 2) & 3) << 4));
                quantSetzen(daten, hoch, basis + 64, (L[l] >> 4) | (((h >> 4) & 3) << 4));
                quantSetzen(daten, hoch, basis + 96, (L[l + 32] >> 4) | (((h >> 6) & 3) << 4));
            }
        return;
    }
    std::memcpy(&superS[0], b, 2);
    std::memcpy(&superS[1], b + 2, 2);
    const uint8_t* sk = b + 4;
    for (int j = 0; j < 8; ++j)
        kern_kquant::skalaMin(sk, j, teil[j], teil[8 + j]);
    const uint8_t* qh = typ == 13 ? b + 16 : nullptr;
    const uint8_t* qs = typ == 13 ? b + 48 : b + 16;
    for (int c = 0; c < 4; ++c)
        for (int l = 0; l < 32; ++l) {
            int lo = qs[32 * c + l] & 0xF, hi = qs[32 * c + l] >> 4;
            if (qh) {
                lo |= ((qh[l] >> (2 * c)) & 1) << 4;
                hi |= ((qh[l] >> (2 * c + 1)) & 1) << 4;
            }
            quantSetzen(daten, hoch, 64 * c + l, lo);
            quantSetzen(daten, hoch, 64 * c + 32 + l, hi);
        }
}

// The places of row r in the five arrays.
struct Zeile : kern_simd::KZeile {
    Zeile(const Matrix& m, int64_t r)
        : KZeile{static_cast<const uint8_t*>(m.daten) + r * (m.K / 2),
                 m.hoch ? m.hoch + r * (m.K / 4) : nullptr, m.teilSkalen + r * (m.K / 16),
                 m.superSkalen + r * (m.K / 256) * 2, m.zeilenArt[r]} {}
};

// Sum over one row: weights rebuilt per super-block, dotted with the int8 tokens group by group.
template <int NT> void zeileRechnen(const Matrix& m, int64_t r, const int8_t* xq, const float* xs, float* s) {
    kern_simd::tabelle().kZeile(Zeile(m, r), m.K, xq, xs, NT, s);
}

// Row r's K weights rebuilt in float from the split arrays.
void zeileGewichte(const Matrix& m, int64_t r, float* w) {
    const int sb = m.K / 256;
    const Zeile z(m, r);
    const int typ = z.typ;
    for (int j = 0; j < sb; ++j) {
        const float dd = kern::ausHalb(z.ss[2 * j]), dm = kern::ausHalb(z.ss[2 * j + 1]);
        for (int i = 0; i < 256; ++i) {
            int v = (z.d[j * 128 + i / 2] >> (4 * (i & 1))) & 15;
            if (z.h && typ != 12)
                v |= ((z.h[j * 64 + i / 4] >> (2 * (i % 4))) & 3) << 4;
            const uint8_t* tj = z.t + j * 16;
            w[j * 256 + i] = typ == 14 ? dd * float(int8_t(tj[i / 16])) * float(v - 32)
                                       : dd * float(tj[i / 32]) * float(v) - dm * float(tj[8 + i / 32]);
        }
    }
}

// The tile product of n tokens: each row rebuilt once and applied to every token. With `halb` the
// weights and activations are rounded to fp16 first, as the fp16 tiles do.
void gemmKoerper(const Matrix m, const int8_t* xq, const float* xs, int n, float* y, int ldy, int add,
                 bool halb) {
    const int K = m.K;
    std::vector<float> x(static_cast<size_t>(n) * size_t(K));
    for (int64_t i = 0; i < int64_t(n) * K; ++i) {
        const float a = float(xq[i]) * xs[i / 32];
        x[size_t(i)] = halb ? kern::ausHalb(kern::zuHalb(a)) : a;
    }
    const float* xp = x.data();
    geraet::parallel(m.M, 8, [=](int64_t von, int64_t bis) {
        std::vector<float> w(static_cast<size_t>(K));
        for (int64_t r = von; r < bis; ++r) {
            zeileGewichte(m, r, w.data());
            if (halb)
                for (float& v : w)
                    v = kern::ausHalb(kern::zuHalb(v));
            for (int t = 0; t < n; ++t) {
                const float* xt = xp + int64_t(t) * K;
                float s = 0;
                for (int k = 0; k < K; ++k)
                    s += w[size_t(k)] * xt[k];
                float& z = y[int64_t(t) * ldy + r];
                z = add ? z + s : s;
            }
        }
    });
}

template <int NT>
void koerper(const Matrix m, const int8_t* xq, const float* xs, float* y, int ldy, int add) {
    geraet::parallel(m.M, 8, [=](int64_t von, int64_t bis) {
        for (int64_t r = von; r < bis; ++r) {
            float s[NT] = {};
            zeileRechnen<NT>(m, r, xq, xs, s);
            for (int n = 0; n < NT; ++n) {
                float& z = y[int64_t(n) * ldy + r];
                z = add ? z + s[n] : s[n];
            }
        }
    });
}

// A kernel instance: its descriptor and launch text, made once and kept for the process.
struct Instanz {
    std::string name, text;
    geraet::Kernel k;
    int zeile;
};

const Instanz* instanz(const std::string& name, const std::string& text, int zeile, uint32_t maxBlock) {
    static std::mutex sperre;
    static std::map<std::pair<std::string, int>, std::unique_ptr<Instanz>> alle;
    std::lock_guard l(sperre);
    auto& e = alle[{name, zeile}];
    if (!e) {
        e = std::make_unique<Instanz>(Instanz{name, text, {nullptr, maxBlock}, zeile});
        e->k.name = e->name.c_str();
    }
    return e.get();
}

// The 90 gemvKK2 instances by token count, rows per wave and variant; looked up without a lock.
const Instanz* kk2(int NT, int klasse, int pf) {
    static const std::vector<const Instanz*> tabelle = [] {
        std::vector<const Instanz*> t;
        for (int nt : {1, 2, 3, 4, 5, 6, 7, 8, 12, 16})
            for (int rr : {1, 2, 4})
                for (int p : {0, 1, 2})
                    t.push_back(instanz("gemvKK2<" + std::to_string(nt) + ", " + std::to_string(rr) + ", " +
                                            std::to_string(p) + ">",
                                        p == 0 ? "Kernel-Start (gemvKK2<NT, RR>)"
                                               : "Kernel-Start (gemvKK2<NT, RR, " + std::to_string(p) + ">)",
                                        p == 0   ? 222
                                        : p == 1 ? 220
                                                 : 221,
                                        128));
        return t;
    }();
    const int ni = NT <= 8 ? NT - 1 : NT == 12 ? 8 : 9;
    const int ri = klasse == 1 ? 0 : klasse == 2 ? 1 : 2;
    return tabelle[size_t((ni * 3 + ri) * 3 + pf)];
}

const Instanz* k1p(int pf) {
    static const Instanz* t[3] = {instanz("gemvK1P<1>", "Kernel-Start gemvK1P<1>", 258, 128),
                                  instanz("gemvK1P<2>", "Kernel-Start gemvK1P<2>", 259, 128),
                                  instanz("gemvK1P<4>", "Kernel-Start gemvK1P<4>", 260, 128)};
    return t[pf == 1 ? 0 : pf == 2 ? 1 : 2];
}

// gemvKK<n> for n = 1, 2, 3, 6 and gemvKK<4> from its two launch places (lines 270 and 273).
const Instanz* kk(int n, int zeile) {
    static const Instanz* t[6] = {instanz("gemvKK<1>", "Kernel-Start gemvKK<1>", 264, 256),
                                  instanz("gemvKK<2>", "Kernel-Start gemvKK<2>", 265, 256),
                                  instanz("gemvKK<3>", "Kernel-Start gemvKK<3>", 266, 256),
                                  instanz("gemvKK<6>", "Kernel-Start gemvKK<6>", 269, 256),
                                  instanz("gemvKK<4>", "Kernel-Start gemvKK<4>", 270, 256),
                                  instanz("gemvKK<4>", "Kernel-Start gemvKK<4>", 273, 256)};
    switch (n) {
    case 1:
    case 2:
    case 3:
        return t[n - 1];
    case 6:
        return t[3];
    }
    return t[zeile == 270 ? 4 : 5];
}

// One launch of an instance over NT tokens with the given rows per block.
void starten(const Instanz* in, const Matrix& m, const int8_t* xq, const float* xs, int NT, float* y, int ldy,
             bool add, int zeilenJeBlock, hipStream_t s) {
    const int a = add ? 1 : 0;
    const Matrix mm = m;
    const uint32_t gitter = kern::gitter(m.M, zeilenJeBlock);
    const kern::StartOrt ort{in->text.c_str(), datei, in->zeile};
    switch (NT) {
#define KQ_FALL(N)                                                                                           \
    case N:                                                                                                  \
        kern::kernelStarten(in->k, gitter, 128, s, ort, [=] { koerper<N>(mm, xq, xs, y, ldy, a); });         \
        break;
        KQ_FALL(1)
        KQ_FALL(2)
        KQ_FALL(3)
        KQ_FALL(4)
        KQ_FALL(5)
        KQ_FALL(6)
        KQ_FALL(7)
        KQ_FALL(8)
        KQ_FALL(12)
        KQ_FALL(16)
#undef KQ_FALL
    }
}

int standardRR(int C) {
    switch (C) {
    case 3:
    case 5:
    case 12:
    case 16:
        return 2;
    }
    return 4;
}

} // namespace

namespace kern_kquant {

void kUmsort(const uint8_t* quelle, int typ, const Matrix& m, int r0, int n, hipStream_t s) {
    const int K = m.K;
    const int64_t b = int64_t(n) * (K / 256);
    uint8_t* daten = static_cast<uint8_t*>(m.daten) + int64_t(r0) * (K / 2);
    uint8_t* hoch = m.hoch ? m.hoch + int64_t(r0) * (K / 4) : nullptr;
    uint8_t* teil = m.teilSkalen + int64_t(r0) * (K / 16);
    uint16_t* superS = m.superSkalen + int64_t(r0) * (K / 256) * 2;
    uint8_t* art = m.zeilenArt + r0;
    const int bytes = typ == 12 ? 144 : typ == 13 ? 176 : 210;
    kern::kernelStarten(
        kUmsortK, static_cast<uint32_t>((b + 63) / 64), 64, s, {"Kernel-Start kUmsortK", datei, 44}, [=] {
            geraet::parallel(b, 256, [=](int64_t von, int64_t bis) {
                for (int64_t j = von; j < bis; ++j)
                    blockUmsortieren(quelle + j * bytes, typ, daten + j * 128, hoch ? hoch + j * 64 : nullptr,
                                     teil + j * 16, superS + j * 2);
            });
            std::memset(art, typ, size_t(n));
        });
}

void gemvNT(const Matrix& m, const int8_t* xq, const float* xs, int NT, float* y, int ldy, bool add, int RR,
            hipStream_t s) {
    if (NT < 1 || (NT > 8 && NT != 12 && NT != 16))
        return;
    const int klasse = RR >= 4 ? 4 : RR == 2 ? 2 : 1;
    const int wahl = schalterWerte().gemvNPF;
    int pf = wahl == 1 ? 1 : wahl == 2 ? 2 : 0;
    if (wahl < 0 && NT <= 4 && klasse == 2)
        pf = 2;
    starten(kk2(NT, klasse, pf), m, xq, xs, NT, y, ldy, add, 4 * klasse, s);
}

void gemv(const Matrix& m, const int8_t* xq, const float* xs, int n, float* y, int ldy, bool add,
          hipStream_t s) {
    const int64_t K = m.K;
    const bool alt = std::getenv("KVT_GEMV_ALT") != nullptr;
    while (n > 0) {
        if (n == 1 && schalterWerte().gemv1RR > 0 && K >= 8192 && !alt) {
            gemvNT(m, xq, xs, 1, y, ldy, add, schalterWerte().gemv1RR, s);
            return;
        }
        if (n >= 2 && !alt) {
            const int C = n <= 8 ? n : n <= 11 ? 8 : n <= 15 ? 12 : 16;
            const int RR = schalterWerte().gemvRR != 0                    ? schalterWerte().gemvRR
                           : (C <= 4 && schalterWerte().gemvRRKlein != 0) ? schalterWerte().gemvRRKlein
                                                                          : standardRR(C);
            gemvNT(m, xq, xs, C, y, ldy, add, RR, s);
            if (n <= C)
                return;
            xq += C * K;
            xs += C * K / 32;
            y += int64_t(C) * ldy;
            n -= C;
            continue;
        }
        if (n == 1 && schalterWerte().gemv1PF > 0) {
            starten(k1p(schalterWerte().gemv1PF >= 3 ? 4 : schalterWerte().gemv1PF), m, xq, xs, 1, y, ldy,
                    add, 4, s);
            return;
        }
        if (n == 1 || n == 2 || n == 3 || n == 6) {
            starten(kk(n, 0), m, xq, xs, n, y, ldy, add, 4, s);
            return;
        }
        if (n == 8) {
            gemvNT(m, xq, xs, 8, y, ldy, add, 4, s);
            return;
        }
        if (n == 5 || n == 7)
            starten(kk(4, 270), m, xq, xs, 4, y, ldy, add, 4, s);
        else if (std::getenv("KVT_NT4_GETEILT")) {
            gemv(m, xq, xs, 2, y, ldy, add, s);
            gemv(m, xq + 2 * K, xs + 2 * K / 32, 2, y + int64_t(2) * ldy, ldy, add, s);
        } else
            starten(kk(4, 273), m, xq, xs, 4, y, ldy, add, 4, s);
        if (n == 4)
            return;
        xq += 4 * K;
        xs += 4 * K / 32;
        y += int64_t(4) * ldy;
        n -= 4;
    }
}

void gemm(const Matrix& m, const int8_t* xq, const float* xs, int n, float* y, int ldy, bool add,
          hipStream_t s) {
    const Matrix mm = m;
    const int a = add ? 1 : 0;
    const char* pf = std::getenv("KVT_PF_GEMM");
    if (!(pf && std::strcmp(pf, "fp16") == 0)) {
        static const Instanz* kk[2] = {instanz("gemmKK<false>", "Kernel-Start gemmKK<false>", 424, 128),
                                       instanz("gemmKK<true>", "Kernel-Start gemmKK<true>", 423, 128)};
        const Instanz* in = kk[m.nurQ6K ? 1 : 0];
        kern::kernelStarten(in->k, dim3(kern::gitter(n, 64), kern::gitter(m.M, 64)), 128, s,
                            {in->text.c_str(), datei, in->zeile},
                            [=] { gemmKoerper(mm, xq, xs, n, y, ldy, a, false); });
        return;
    }
    // The fp16 tiles: KVT_PF_KACHEL "128x64" or "128x128", only for M of at least 8192.
    const char* wahl = std::getenv("KVT_PF_KACHEL");
    int i = wahl && std::strcmp(wahl, "128x64") == 0 ? 1 : wahl && std::strcmp(wahl, "128x128") == 0 ? 2 : 0;
    if (m.M < 8192)
        i = 0;
    const char* dh = "backend/engine/hip/engine/gemm-f16";
    const std::string b = m.nurQ6K ? "true" : "false";
    static const char* const texte[3] = {"Kernel-Start (gemmH<64, 64, 2, 2, L>)",
                                         "Kernel-Start (gemmH<128, 64, 4, 2, L>)",
                                         "Kernel-Start (gemmH<128, 128, 4, 2, L>)"};
    const int bm[3] = {64, 128, 128}, bn[3] = {64, 64, 128};
    const uint32_t block[3] = {128, 256, 256};
    const std::string name = std::string(i == 0   ? "gemmH<64, 64, 2, 2, LadeK<"
                                         : i == 1 ? "gemmH<128, 64, 4, 2, LadeK<"
                                                  : "gemmH<128, 128, 4, 2, LadeK<") +
                             b + ">>";
    const Instanz* in = instanz(name, texte[i], 96 + i, block[i]);
    kern::kernelStarten(in->k, dim3(kern::gitter(n, bn[i]), kern::gitter(m.M, bm[i])), block[i], s,
                        {in->text.c_str(), dh, in->zeile},
                        [=] { gemmKoerper(mm, xq, xs, n, y, ldy, a, true); });
}

void guSilu(const Matrix& m, const int8_t* xq, const float* xs, int8_t* hq, float* hs, hipStream_t s) {
    const int pf = schalterWerte().guPF;
    static const Instanz* arten[6] = {instanz("guSilu2K<1>", "Kernel-Start guSilu2K<1>", 514, 1024),
                                      instanz("guSilu2K<3>", "Kernel-Start guSilu2K<3>", 515, 1024),
                                      instanz("guSilu2K<2>", "Kernel-Start guSilu2K<2>", 516, 1024),
                                      instanz("guSilu2K<4>", "Kernel-Start guSilu2K<4>", 517, 1024),
                                      instanz("guSilu2K<8>", "Kernel-Start guSilu2K<8>", 518, 1024),
                                      instanz("guSiluK", "Kernel-Start guSiluK", 519, 1024)};
    const Instanz* in = pf == 1   ? arten[0]
                        : pf == 2 ? arten[2]
                        : pf == 3 ? arten[1]
                        : pf == 4 ? arten[3]
                        : pf >= 8 ? arten[4]
                                  : arten[5];
    const Matrix mm = m;
    kern::kernelStarten(in->k, static_cast<uint32_t>(m.M / 64), 1024, s, {in->text.c_str(), datei, in->zeile},
                        [=] {
                            const int F = mm.M / 2;
                            geraet::parallel(F / 32, 1, [=](int64_t von, int64_t bis) {
                                float h[32];
                                for (int64_t g = von; g < bis; ++g) {
                                    for (int l = 0; l < 32; ++l) {
                                        float gu[1] = {}, up[1] = {};
                                        zeileRechnen<1>(mm, g * 32 + l, xq, xs, gu);
                                        zeileRechnen<1>(mm, F + g * 32 + l, xq, xs, up);
                                        h[l] = gu[0] / (1.0f + std::exp(-gu[0])) * up[0];
                                    }
                                    kern::gruppeQuantisieren(h, hq + g * 32, hs + g);
                                }
                            });
                        });
}

} // namespace kern_kquant
