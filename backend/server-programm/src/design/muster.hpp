#pragma once
// Character classes shared by the module's patterns. RE2's own \s, \w and \b know only ASCII; the
// markup rules treat white space and word characters in the Unicode sense, so the patterns spell
// the classes out and boundaries are tested on the text.
#include <cstddef>
#include <string_view>

namespace design::muster {

// The characters of Unicode White_Space as the inside of an RE2 class, and as the class; string
// literals, so that patterns are put together by the compiler.
#define DESIGN_LEER_ZEICHEN                                                                                  \
    "\\t\\n\\x0B\\f\\r "                                                                                     \
    "\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"
#define DESIGN_LEER "[" DESIGN_LEER_ZEICHEN "]"

// The inside of an RE2 class of Unicode word characters: letters, marks, digits, connector
// punctuation and the two joiners.
#define DESIGN_WORT_ZEICHEN "\\pL\\pM\\pN\\p{Pc}\\x{200C}\\x{200D}"

// Byte length of the Unicode white-space character at `pos`, 0 when there is none.
size_t leer_laenge(std::string_view text, size_t pos) noexcept;
// Whether a Unicode word character (letter, mark, digit, connector punctuation, joiner) starts at
// `pos`; false at the end.
bool wort_am(std::string_view text, size_t pos);
// Whether the character ending just before `pos` is a word character; false at the start.
bool wort_vor(std::string_view text, size_t pos);

} // namespace design::muster
