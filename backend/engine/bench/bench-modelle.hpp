// The generated Q8_0 models of the benchmarks, written once per process into the temporary folder and
// removed at its end: about 120 MB (six layers of width 1024) and about 900 MB (twelve of width 2048).
#pragma once

#include "testmodelle.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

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

} // namespace kern_bench
