#include "kern-imatrix.hpp"

#include "kern-start.hpp"

namespace {

const geraet::Kernel imatK{"imatK", 1024};

} // namespace

namespace kern_imatrix {

void imat(const float* x, int n, int rows, float* akkumulator, hipStream_t st) {
    kern::kernelStarten(imatK, kern::gitter(n, 256), 256, st,
                        {"Kernel-Start imatK", "backend/engine/hip/engine/kern-imatrix", 14}, [=] {
                            geraet::parallel(n, 256, [=](int64_t von, int64_t bis) {
                                // Summed in double per column, so that long prompts do not lose the
                                // small squares against the large running total.
                                for (int64_t j = von; j < bis; ++j) {
                                    double s = 0;
                                    for (int64_t t = 0; t < rows; ++t) {
                                        const double v = x[t * n + j];
                                        s += v * v;
                                    }
                                    akkumulator[j] = float(double(akkumulator[j]) + s);
                                }
                            });
                        });
}

} // namespace kern_imatrix
