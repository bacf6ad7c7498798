// The engine's line protocol as the session reads it: the output lines of the run loop it recognises,
// and the request lines it writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kern {

struct KernZeile {
    int32_t art = 0; // 0 other, 1 tokens, 2 finished, 3 load report, 4 end of a single-mode request
    std::string id;
    std::string text; // art 2: the finish reason; art 4: "ende" or "fehler"
    std::vector<int32_t> toks;
};

KernZeile zeileDeuten(const std::string& zeile);
// The value of a string key: the text between "key":" and the next double quote; empty when absent.
std::string textWert(const std::string& zeile, const std::string& schluessel);
// Request lines: a new request (single mode without id and extra text), a cancel, the unload.
std::string anfrageZeile(bool einzeln, const std::string& id, int32_t maxNeu, const int32_t* toks,
                         int32_t anzahl, const std::string& zusatz);

} // namespace kern
