// Small text helpers of the engine host.
#pragma once

#include "utf8.hpp"

#include <string>
#include <string_view>

namespace desktop::engine_kern {

// The bytes as UTF-8, each invalid sequence (its maximal valid prefix) replaced by U+FFFD.
inline std::string utf8_ersetzen(std::string_view bytes) {
    std::string aus;
    aus.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t i = 0;
    while (i < bytes.size()) {
        size_t n;
        char32_t cp;
        if (engine::utf8::folge(p + i, bytes.size() - i, n, cp) == engine::utf8::Folge::Gut)
            aus.append(bytes.data() + i, n);
        else
            aus += "\xEF\xBF\xBD";
        i += n;
    }
    return aus;
}

} // namespace desktop::engine_kern
