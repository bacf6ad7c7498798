#pragma once
// The independent peer of the one-time-code tests: Debian's oathtool (installed by scripts/setup).
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "lib/lib.hpp"

namespace test {

// oathtool's code for the arguments ("--totp -d 8 -s 30 -b --now @<t> <key>"), trimmed; the
// test fails when it does not exit cleanly.
inline std::string oathtool(const std::string& argumente) {
    std::string aus;
    FILE* p = ::popen(("oathtool " + argumente + " 2>&1").c_str(), "r");
    if (!p)
        return "<popen>";
    char puffer[256];
    while (size_t n = std::fread(puffer, 1, sizeof puffer, p))
        aus.append(puffer, n);
    EXPECT_EQ(::pclose(p), 0) << aus;
    return std::string(lib::trimmen(aus));
}

} // namespace test
