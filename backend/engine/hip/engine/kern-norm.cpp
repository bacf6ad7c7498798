#include "kern-norm.hpp"

#include "aktivierung.hpp"
#include "kern-simd.hpp"
#include "kern-start.hpp"
#include "matrix.hpp"

#include <cmath>
#include <cstring>

namespace {

const char* const datei = "backend/engine/hip/engine/kern-norm";
const geraet::Kernel rmsQuantK{"rmsQuantK", 1024};
const geraet::Kernel siluMalK{"siluMalK", 1024};

// One row's norm and quantisation. The sum of squares runs in order; scaling and rounding go value by
// value, so the AVX2 copy gives the same bits.
[[gnu::always_inline]] inline void rmsKoerper(const float* x, const float* w, int n, float eps, int8_t* xq,
                                              float* xs, float* xf) {
    float h[32];
    double s = 0;
    for (int i = 0; i < n; ++i)
        s += double(x[i]) * x[i];
    const float f = 1.0f / std::sqrt(float(s / n) + eps);
    for (int g = 0; g < n / 32; ++g) {
        for (int j = 0; j < 32; ++j)
            h[j] = x[g * 32 + j] * w[g * 32 + j] * f;
        kern::gruppeQuantisieren(h, xq + g * 32, xs + g);
        if (xf)
            std::memcpy(xf + g * 32, h, sizeof h);
    }
}

void rmsPortabel(const float* x, const float* w, int n, float eps, int8_t* xq, float* xs, float* xf) {
    rmsKoerper(x, w, n, eps, xq, xs, xf);
}

__attribute__((target("avx2"))) void rmsAvx2(const float* x, const float* w, int n, float eps, int8_t* xq,
                                             float* xs, float* xf) {
    rmsKoerper(x, w, n, eps, xq, xs, xf);
}

} // namespace

namespace kern_norm {

void rmsZeile(const float* x, const float* w, int n, float eps, int8_t* xq, float* xs, float* xf) {
    (kern_simd::stufe() >= kern_simd::avx2 ? rmsAvx2 : rmsPortabel)(x, w, n, eps, xq, xs, xf);
}

void rmsQuant(const float* x, const float* w, int n, float eps, int8_t* xq, float* xs, int zeilen,
              hipStream_t st, float* xf) {
    if (!xf)
        xf = kern_gemv::bfSuchen(xq);
    kern::kernelStarten(
        rmsQuantK, dim3(static_cast<uint32_t>(zeilen)), 1024, st, {"Kernel-Start rmsQuantK", datei, 19}, [=] {
            geraet::parallel(zeilen, 1, [=](int64_t von, int64_t bis) {
                for (int64_t t = von; t < bis; ++t)
                    rmsZeile(x + t * n, w, n, eps, xq + t * n, xs + t * (n / 32), xf ? xf + t * n : nullptr);
            });
        });
}

void siluMal(const float* gu, int n, int8_t* xq, float* xs, int zeilen, hipStream_t st, float* xf) {
    if (!xf)
        xf = kern_gemv::bfSuchen(xq);
    const uint64_t gesamt = uint64_t(zeilen) * uint64_t(n);
    kern::kernelStarten(siluMalK, static_cast<uint32_t>((gesamt + 255) / 256), 256, st,
                        {"Kernel-Start siluMalK", datei, 33}, [=] {
                            const int64_t gruppen = int64_t(gesamt / 32);
                            geraet::parallel(gruppen, 64, [=](int64_t von, int64_t bis) {
                                float h[32];
                                for (int64_t gi = von; gi < bis; ++gi) {
                                    const int64_t i0 = gi * 32;
                                    const int64_t t = i0 / n, j0 = i0 % n;
                                    const float* g = gu + t * 2 * n + j0;
                                    const float* u = g + n;
                                    for (int j = 0; j < 32; ++j)
                                        h[j] = g[j] / (1.0f + std::exp(-g[j])) * u[j];
                                    kern::gruppeQuantisieren(h, xq + i0, xs + gi);
                                    if (xf)
                                        std::memcpy(xf + i0, h, sizeof h);
                                }
                            });
                        });
}

} // namespace kern_norm
