// The model form: the sizes every other part of the engine sizes its buffers, kernels and loops by,
// read once per load from the GGUF metadata under the architecture prefix "qwen35.".
#pragma once

#include "gguf.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace kern {

struct Modellform {
    int32_t dim = 0;
    int32_t nL = 0;
    int32_t ffn = 0;
    int32_t nH = 0;
    int32_t nKv = 0;
    int32_t hd = 0;
    int32_t nRot = 0;
    int32_t convK = 0;
    int32_t dK = 0;
    int32_t nKH = 0;
    int32_t nVH = 0;
    int32_t dInner = 0;
    int32_t dV = 0;
    int32_t nVok = 0;
    double ropeBasis = 0;
    float eps = 0;
    std::vector<bool> istAttn;
};

Modellform hyperparameterLesen(const GgufModell& m);
// The number of the key "qwen35." + name; refuses a missing key and a key that holds no number.
double metaZahl(const GgufModell& m, const std::string& name);
// KVT_KV_GENAU, read once: unset or a leading integer other than 0 gives true.
bool kvGenau();

} // namespace kern
