// The generated Q8_0 models of the benchmarks, written once per process into the temporary folder and
// removed at its end: about 120 MB (six layers of width 1024) and about 900 MB (twelve of width 2048);
// and matrices over host arrays for the kernel benchmarks (the emulated cards share the host's memory).
#pragma once

#include "matrix.hpp"
#include "testmodelle.hpp"
#include "zahlen.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace kern_bench {

inline testgguf::Form modellForm(bool gross) {
    testgguf::Form f = testgguf::grosseForm();
    if (gross) {
        f.dim = 2048;
        f.ffn = 8192;
        f.nH = 16;
        f.nKv = 4;
        f.nKH = 8;
        f.nVH = 16;
        f.attn = {false, false, false, true, false, false, false, true, false, false, false, true};
    }
    return f;
}

inline const std::string& modellPfad(bool gross) {
    static std::string pfade[2];
    std::string& p = pfade[gross ? 1 : 0];
    if (p.empty()) {
        p = (std::filesystem::temp_directory_path() /
             ("kern-bench-" + std::to_string(getpid()) + (gross ? "-900" : "-120") + ".gguf"))
                .string();
        testgguf::testmodell(modellForm(gross), testgguf::Speicher::Q8_0, 1).schreiben(p);
        std::atexit([] {
            for (const std::string& q : pfade)
                if (!q.empty())
                    std::filesystem::remove(q);
        });
    }
    return p;
}

// An M x K Q8_0 matrix with pseudo-random quants and the given block scale.
struct Q8Matrix {
    std::vector<int8_t> daten;
    std::vector<uint16_t> skalen;
    Matrix m;
    Q8Matrix(int M, int K, float skala)
        : daten(size_t(M) * K), skalen(size_t(M) * K / 32, kern::zuHalb(skala)) {
        for (size_t i = 0; i < daten.size(); ++i)
            daten[i] = int8_t(i * 2654435761u >> 24);
        m.daten = daten.data();
        m.skalen = skalen.data();
        m.M = M;
        m.K = K;
    }
};

// An M x K BF16 matrix of the given values (row-major).
struct Bf16Matrix {
    std::vector<uint16_t> daten;
    Matrix m;
    Bf16Matrix(int M, int K, const std::vector<float>& w) : daten(w.size()) {
        for (size_t i = 0; i < w.size(); ++i)
            daten[i] = kern::zuBf16(w[i]);
        m.typ = 30;
        m.daten = daten.data();
        m.M = M;
        m.K = K;
    }
};

// n values in [-1, 1] from a seed.
inline std::vector<float> werte(size_t n, uint32_t saat) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = float(int((i + saat) * 2654435761u >> 20) % 2001 - 1000) / 1000.0f;
    return v;
}

} // namespace kern_bench
