// Whether a shell command line only reads system information, so that it may run without asking.
#pragma once

#include <string>

namespace desktop::heimnetz {

bool ist_harmloser_befehl(const std::string& befehl);

} // namespace desktop::heimnetz
