#include "kern-deltanet.hpp"

#include "aktivierung.hpp"
#include "kern-simd.hpp"
#include "kern-start.hpp"
#include "matrix.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const char* const datei = "backend/engine/hip/engine/kern-deltanet";
const geraet::Kernel dnConvK{"dnConvK", 1024};
const geraet::Kernel dnSchrittK{"dnSchrittK", 256};
const geraet::Kernel dnNormK{"dnNormK", 1024};
const geraet::Kernel dnChunkK{"dnChunkK", 256};

int kanaele(const DnForm& f) {
    return 2 * f.nKH * f.dK + f.nVH * f.dV;
}

// x / sqrt(sum x^2 + 1e-6): the length normalisation of queries and keys.
void l2Norm(const float* x, int n, float* aus) {
    double s = 0;
    for (int i = 0; i < n; ++i)
        s += double(x[i]) * x[i];
    const float f = 1.0f / std::sqrt(float(s) + 1e-6f);
    for (int i = 0; i < n; ++i)
        aus[i] = x[i] * f;
}

inline float softplus(float x) {
    return x > 20.0f ? x : std::log1p(std::exp(x));
}

// The convolution of channels c0 .. c1 - 1 over n rows of one sequence. Slot t (t < merkMax) receives
// the window after row t. In tree mode rows 1 .. n - 1 are alternatives after row 0: each starts from
// the window after row 0, which stays the live window, and its own window goes to slot t - 1.
void convZeilen(const float* proj, int projStride, const float* convW, float* conv, float* out, int C, int k,
                int n, float* convMerk, int merkMax, bool baum, int64_t c0, int64_t c1) {
    const int64_t fenster = int64_t(k - 1) * C;
    for (int64_t c = c0; c < c1; ++c) {
        const float* w = convW + c * k;
        for (int t = 0; t < n; ++t) {
            const float x = proj[int64_t(t) * projStride + c];
            float a = w[k - 1] * x;
            for (int j = 0; j < k - 1; ++j)
                a += w[j] * conv[j * C + c];
            out[int64_t(t) * C + c] = a / (1.0f + std::exp(-a));
            if (baum && t > 0) {
                if (convMerk && t - 1 < merkMax && k > 1) {
                    float* sl = convMerk + (t - 1) * fenster;
                    for (int j = 0; j + 1 < k - 1; ++j)
                        sl[j * C + c] = conv[(j + 1) * C + c];
                    sl[(k - 2) * C + c] = x;
                }
                continue;
            }
            for (int j = 0; j + 1 < k - 1; ++j)
                conv[j * C + c] = conv[(j + 1) * C + c];
            if (k > 1)
                conv[(k - 2) * C + c] = x;
            if (convMerk && t < merkMax)
                for (int j = 0; j < k - 1; ++j)
                    convMerk[t * fenster + j * C + c] = conv[j * C + c];
        }
    }
}

// One row of the delta rule for value head h (card index) on its state Sh; writes the head's dV outputs.
// The loops over the state's columns are independent per column, so the AVX2 copy below computes the
// same bits eight columns at a time.
[[gnu::always_inline]] inline void kopfZeileKoerper(const DnForm& f, int h, const float* c,
                                                    const float* zeile, const float* ssmA,
                                                    const float* dtBias, float* Sh, float* o,
                                                    std::vector<float>& q, std::vector<float>& kk,
                                                    std::vector<float>& mem) {
    const int C = kanaele(f), dK = f.dK, dV = f.dV;
    const int kh = (f.vh0 + h) % f.nKH;
    l2Norm(c + kh * dK, dK, q.data());
    l2Norm(c + f.nKH * dK + kh * dK, dK, kk.data());
    const float skala = 1.0f / std::sqrt(float(dK));
    const float* v = c + 2 * f.nKH * dK + h * dV;
    const float beta = 1.0f / (1.0f + std::exp(-zeile[C + f.nVH * dV + h]));
    const float alpha = zeile[C + f.nVH * dV + f.nVH + h];
    const float abklingen = std::exp(ssmA[h] * softplus(alpha + dtBias[h]));
    std::fill(mem.begin(), mem.end(), 0.0f);
    for (int i = 0; i < dK; ++i) {
        float* si = Sh + int64_t(i) * dV;
        for (int j = 0; j < dV; ++j) {
            si[j] *= abklingen;
            mem[size_t(j)] += si[j] * kk[size_t(i)];
        }
    }
    for (int j = 0; j < dV; ++j)
        mem[size_t(j)] = (v[j] - mem[size_t(j)]) * beta;
    std::fill(o, o + dV, 0.0f);
    for (int i = 0; i < dK; ++i) {
        float* si = Sh + int64_t(i) * dV;
        const float ki = kk[size_t(i)], qi = q[size_t(i)] * skala;
        for (int j = 0; j < dV; ++j) {
            si[j] += ki * mem[size_t(j)];
            o[j] += si[j] * qi;
        }
    }
}

void kopfZeilePortabel(const DnForm& f, int h, const float* c, const float* zeile, const float* ssmA,
                       const float* dtBias, float* Sh, float* o, std::vector<float>& q,
                       std::vector<float>& kk, std::vector<float>& mem) {
    kopfZeileKoerper(f, h, c, zeile, ssmA, dtBias, Sh, o, q, kk, mem);
}

__attribute__((target("avx2"))) void kopfZeileAvx2(const DnForm& f, int h, const float* c, const float* zeile,
                                                   const float* ssmA, const float* dtBias, float* Sh,
                                                   float* o, std::vector<float>& q, std::vector<float>& kk,
                                                   std::vector<float>& mem) {
    kopfZeileKoerper(f, h, c, zeile, ssmA, dtBias, Sh, o, q, kk, mem);
}

void kopfZeile(const DnForm& f, int h, const float* c, const float* zeile, const float* ssmA,
               const float* dtBias, float* Sh, float* o, std::vector<float>& q, std::vector<float>& kk,
               std::vector<float>& mem) {
    (kern_simd::stufe() >= kern_simd::avx2 ? kopfZeileAvx2 : kopfZeilePortabel)(f, h, c, zeile, ssmA, dtBias,
                                                                                Sh, o, q, kk, mem);
}

// The delta rule of value heads h0 .. h1 - 1 over n rows of one sequence, with the slots and the tree
// mode of convZeilen (slot t of a head at t * sGroesse + h * dK * dV).
void schrittZeilen(const DnForm& f, const float* convOut, const float* proj, int projStride,
                   const float* ssmA, const float* dtBias, float* S, float* out, int n, float* sMerk,
                   int merkMax, bool baum, int64_t h0, int64_t h1) {
    const int C = kanaele(f), dK = f.dK, dV = f.dV;
    const int64_t kopf = int64_t(dK) * dV, sGroesse = kopf * f.nVH;
    std::vector<float> q(static_cast<size_t>(dK)), kk(static_cast<size_t>(dK)), mem(static_cast<size_t>(dV)),
        kopie;
    for (int64_t h = h0; h < h1; ++h) {
        float* Sh = S + h * kopf;
        for (int t = 0; t < n; ++t) {
            const float* c = convOut + int64_t(t) * C;
            const float* zeile = proj + int64_t(t) * projStride;
            float* o = out + int64_t(t) * f.nVH * dV + h * dV;
            if (baum && t > 0) {
                kopie.assign(Sh, Sh + kopf);
                kopfZeile(f, int(h), c, zeile, ssmA, dtBias, kopie.data(), o, q, kk, mem);
                if (sMerk && t - 1 < merkMax)
                    std::memcpy(sMerk + (t - 1) * sGroesse + h * kopf, kopie.data(),
                                size_t(kopf) * sizeof(float));
                continue;
            }
            kopfZeile(f, int(h), c, zeile, ssmA, dtBias, Sh, o, q, kk, mem);
            if (sMerk && t < merkMax)
                std::memcpy(sMerk + t * sGroesse + h * kopf, Sh, size_t(kopf) * sizeof(float));
        }
    }
}

} // namespace

namespace kern_deltanet {

void dnConv(const float* proj, int projStride, const float* convW, float* conv, float* out,
            const DnForm* form, int n, hipStream_t s, float* convMerk) {
    const DnForm f = *form;
    const int C = kanaele(f);
    kern::kernelStarten(dnConvK, kern::gitter(C, 256), 256, s, {"Kernel-Start dnConvK", datei, 32}, [=] {
        geraet::parallel(C, 256, [=](int64_t von, int64_t bis) {
            convZeilen(proj, projStride, convW, conv, out, C, f.dConv, n, convMerk, n, false, von, bis);
        });
    });
}

void dnConvB(const float* proj, int projStride, const float* convW, float* out, const DnForm* form,
             const BatchZ* z, int seqs, hipStream_t s) {
    const DnForm f = *form;
    const BatchZ b = *z;
    const int C = kanaele(f), nTok = std::max(1, b.nTok);
    kern::kernelStarten(dnConvK, dim3(kern::gitter(C, 256), static_cast<uint32_t>(seqs)), 256, s,
                        {"Kernel-Start dnConvK", datei, 36}, [=] {
                            geraet::parallel(int64_t(seqs) * C, 256, [=](int64_t von, int64_t bis) {
                                for (int64_t i = von; i < bis;) {
                                    const int folge = int(i / C);
                                    const int64_t c0 = i % C, c1 = std::min<int64_t>(C, c0 + (bis - i));
                                    const int64_t zeile0 = int64_t(folge) * nTok;
                                    convZeilen(proj + zeile0 * projStride, projStride, convW, b.conv[folge],
                                               out + zeile0 * C, C, f.dConv, nTok,
                                               b.convMerk ? b.convMerk[folge] : nullptr, nTok - 1,
                                               b.baum != 0, c0, c1);
                                    i += c1 - c0;
                                }
                            });
                        });
}

void dnSchritt(const float* convOut, const float* proj, int projStride, const float* ssmA,
               const float* dtBias, float* S, float* out, const DnForm* form, int n, hipStream_t s,
               float* sMerk) {
    const DnForm f = *form;
    kern::kernelStarten(dnSchrittK, dim3(static_cast<uint32_t>(f.nVH), static_cast<uint32_t>(f.dV / 32)), 256,
                        s, {"Kernel-Start dnSchrittK", datei, 101}, [=] {
                            geraet::parallel(f.nVH, 1, [=](int64_t von, int64_t bis) {
                                schrittZeilen(f, convOut, proj, projStride, ssmA, dtBias, S, out, n, sMerk, n,
                                              false, von, bis);
                            });
                        });
}

void dnSchrittB(const float* convOut, const float* proj, int projStride, const float* ssmA,
                const float* dtBias, float* out, const DnForm* form, const BatchZ* z, int seqs,
                hipStream_t s) {
    const DnForm f = *form;
    const BatchZ b = *z;
    const int C = kanaele(f), nTok = std::max(1, b.nTok);
    kern::kernelStarten(
        dnSchrittK,
        dim3(static_cast<uint32_t>(f.nVH), static_cast<uint32_t>(f.dV / 32), static_cast<uint32_t>(seqs)),
        256, s, {"Kernel-Start dnSchrittK", datei, 104}, [=] {
            geraet::parallel(int64_t(seqs) * f.nVH, 1, [=](int64_t von, int64_t bis) {
                for (int64_t i = von; i < bis; ++i) {
                    const int folge = int(i / f.nVH);
                    const int64_t h = i % f.nVH, zeile0 = int64_t(folge) * nTok;
                    schrittZeilen(f, convOut + zeile0 * C, proj + zeile0 * projStride, projStride, ssmA,
                                  dtBias, b.S[folge], out + zeile0 * f.nVH * f.dV, nTok,
                                  b.sMerk ? b.sMerk[folge] : nullptr, nTok - 1, b.baum != 0, h, h + 1);
                }
            });
        });
}

void dnNorm(const float* y, const float* proj, int projStride, const float* normW, const DnForm* form,
            int8_t* xq, float* xs, int zeilen, hipStream_t s, float* xf) {
    const DnForm f = *form;
    if (!xf)
        xf = kern_gemv::bfSuchen(xq);
    kern::kernelStarten(
        dnNormK, dim3(static_cast<uint32_t>(f.nVH), static_cast<uint32_t>(zeilen)),
        static_cast<uint32_t>(f.dV), s, {"Kernel-Start dnNormK", datei, 121}, [=] {
            const int C = kanaele(f), dV = f.dV, breite = f.nVH * dV;
            std::vector<float> h(static_cast<size_t>(breite));
            for (int t = 0; t < zeilen; ++t) {
                const float* yt = y + int64_t(t) * breite;
                const float* gate = proj + int64_t(t) * projStride + C;
                for (int k = 0; k < f.nVH; ++k) {
                    double sum = 0;
                    for (int i = 0; i < dV; ++i)
                        sum += double(yt[k * dV + i]) * yt[k * dV + i];
                    const float r = 1.0f / std::sqrt(float(sum / dV) + f.eps);
                    for (int i = 0; i < dV; ++i) {
                        const float g = gate[k * dV + i];
                        h[size_t(k * dV + i)] = yt[k * dV + i] * r * normW[i] * g / (1.0f + std::exp(-g));
                    }
                }
                for (int g = 0; g < breite / 32; ++g) {
                    kern::gruppeQuantisieren(h.data() + g * 32, xq + int64_t(t) * breite + g * 32,
                                             xs + int64_t(t) * (breite / 32) + g);
                    if (xf)
                        std::copy(h.data() + g * 32, h.data() + g * 32 + 32,
                                  xf + int64_t(t) * breite + g * 32);
                }
            }
        });
}

} // namespace kern_deltanet

namespace {

// The block-wise delta rule of value heads von .. bis - 1. Its loops over the value columns are
// independent per column, so the AVX2 copy computes the same bits eight columns at a time; the dot
// products over the key dimension keep their order on both.
[[gnu::always_inline]] inline void chunkKoepfeKoerper(const DnForm& f, const float* convOut,
                                                      const float* proj, int projStride, const float* ssmA,
                                                      const float* dtBias, float* S, float* out, int n, int B,
                                                      int64_t von, int64_t bis) {
    const int C = kanaele(f), dK = f.dK, dV = f.dV;
    std::vector<float> q(size_t(B) * dK), k(size_t(B) * dK), w(size_t(B) * dV), G(static_cast<size_t>(B)),
        beta(static_cast<size_t>(B)), kk(size_t(B) * B), s0k(static_cast<size_t>(dV));
    for (int64_t h = von; h < bis; ++h) {
        const int hg = f.vh0 + int(h), kh = hg % f.nKH;
        float* Sh = S + h * dK * dV;
        const float skala = 1.0f / std::sqrt(float(dK));
        for (int t0 = 0; t0 < n; t0 += B) {
            const int b = std::min(B, n - t0);
            float g = 0;
            for (int i = 0; i < b; ++i) {
                const float* c = convOut + int64_t(t0 + i) * C;
                const float* zeile = proj + int64_t(t0 + i) * projStride;
                l2Norm(c + kh * dK, dK, &q[size_t(i) * dK]);
                l2Norm(c + f.nKH * dK + kh * dK, dK, &k[size_t(i) * dK]);
                beta[size_t(i)] = 1.0f / (1.0f + std::exp(-zeile[C + f.nVH * dV + h]));
                g += ssmA[h] * softplus(zeile[C + f.nVH * dV + f.nVH + h] + dtBias[h]);
                G[size_t(i)] = g;
            }
            for (int i = 0; i < b; ++i)
                for (int r = 0; r < i; ++r) {
                    float d = 0;
                    for (int x = 0; x < dK; ++x)
                        d += k[size_t(i) * dK + x] * k[size_t(r) * dK + x];
                    kk[size_t(i) * B + r] = d;
                }
            for (int i = 0; i < b; ++i) {
                const float* v = convOut + int64_t(t0 + i) * C + 2 * f.nKH * dK + h * dV;
                std::fill(s0k.begin(), s0k.end(), 0.0f);
                for (int x = 0; x < dK; ++x) {
                    const float kx = k[size_t(i) * dK + x];
                    for (int y = 0; y < dV; ++y)
                        s0k[size_t(y)] += Sh[x * dV + y] * kx;
                }
                const float eg = std::exp(G[size_t(i)]);
                float* wi = &w[size_t(i) * dV];
                for (int y = 0; y < dV; ++y)
                    wi[y] = v[y] - eg * s0k[size_t(y)];
                for (int r = 0; r < i; ++r) {
                    const float a = std::exp(G[size_t(i)] - G[size_t(r)]) * kk[size_t(i) * B + r];
                    for (int y = 0; y < dV; ++y)
                        wi[y] -= a * w[size_t(r) * dV + y];
                }
                for (int y = 0; y < dV; ++y)
                    wi[y] *= beta[size_t(i)];
            }
            for (int i = 0; i < b; ++i) {
                float* o = out + int64_t(t0 + i) * f.nVH * dV + h * dV;
                const float eg = std::exp(G[size_t(i)]);
                std::fill(o, o + dV, 0.0f);
                for (int x = 0; x < dK; ++x) {
                    const float qx = q[size_t(i) * dK + x] * eg;
                    for (int y = 0; y < dV; ++y)
                        o[y] += Sh[x * dV + y] * qx;
                }
                for (int r = 0; r <= i; ++r) {
                    float d = 0;
                    for (int x = 0; x < dK; ++x)
                        d += k[size_t(r) * dK + x] * q[size_t(i) * dK + x];
                    const float a = std::exp(G[size_t(i)] - G[size_t(r)]) * d;
                    for (int y = 0; y < dV; ++y)
                        o[y] += a * w[size_t(r) * dV + y];
                }
                for (int y = 0; y < dV; ++y)
                    o[y] *= skala;
            }
            const float gEnde = G[size_t(b - 1)];
            const float eEnde = std::exp(gEnde);
            for (int x = 0; x < dK * dV; ++x)
                Sh[x] *= eEnde;
            for (int r = 0; r < b; ++r) {
                const float a = std::exp(gEnde - G[size_t(r)]);
                for (int x = 0; x < dK; ++x) {
                    const float kx = a * k[size_t(r) * dK + x];
                    for (int y = 0; y < dV; ++y)
                        Sh[x * dV + y] += kx * w[size_t(r) * dV + y];
                }
            }
        }
    }
}

void chunkKoepfePortabel(const DnForm& f, const float* convOut, const float* proj, int projStride,
                         const float* ssmA, const float* dtBias, float* S, float* out, int n, int B,
                         int64_t von, int64_t bis) {
    chunkKoepfeKoerper(f, convOut, proj, projStride, ssmA, dtBias, S, out, n, B, von, bis);
}

__attribute__((target("avx2"))) void chunkKoepfeAvx2(const DnForm& f, const float* convOut, const float* proj,
                                                     int projStride, const float* ssmA, const float* dtBias,
                                                     float* S, float* out, int n, int B, int64_t von,
                                                     int64_t bis) {
    chunkKoepfeKoerper(f, convOut, proj, projStride, ssmA, dtBias, S, out, n, B, von, bis);
}

} // namespace

namespace kern_deltanet_chunk {

// The delta rule over a prompt chunk in blocks of B rows. With the decayed state before row s written
// as e^{G_s} S0 + sum_{r<s} e^{G_s - G_r} k_r w_r^T (G the running sum of log decays), the writes w_s
// solve the lower-triangular system w_s = beta_s (v_s - e^{G_s} S0^T k_s - sum_{r<s} e^{G_s - G_r}
// (k_s . k_r) w_r); outputs and the state at the block's end follow from S0 and the w in one pass.
void dnChunk(const float* convOut, const float* proj, int projStride, const float* ssmA, const float* dtBias,
             float* S, float* out, const DnForm* form, int n, hipStream_t s) {
    const DnForm f = *form;
    const char* e = std::getenv("KVT_PF_DN");
    const int variante = e && e[0] == '2' ? 1 : 0;
    kern::kernelStarten(
        dnChunkK, dim3(static_cast<uint32_t>(f.nVH), static_cast<uint32_t>(f.dV / 32)), 256, s,
        {"Kernel-Start dnChunkK", "backend/engine/hip/engine/kern-deltanet-chunk", 105}, [=] {
            // The variant only changes the block length; both give the result of the row-wise rule.
            const int B = variante ? 32 : 64;
            const auto koepfe = kern_simd::stufe() >= kern_simd::avx2 ? chunkKoepfeAvx2 : chunkKoepfePortabel;
            geraet::parallel(f.nVH, 1, [=](int64_t von, int64_t bis) {
                koepfe(f, convOut, proj, projStride, ssmA, dtBias, S, out, n, B, von, bis);
            });
        });
}

} // namespace kern_deltanet_chunk
