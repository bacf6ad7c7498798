// One Xvfb server (1920 × 1080) for the window tests of a test program, started on first use with
// -displayfd and ended with the program.
#pragma once

#include <string>

namespace test {

// The DISPLAY value of the shared server (":N").
std::string xvfb_anzeige();

} // namespace test
