#pragma once
// Code points of UTF-8 texts for the office formats: their limits and cuts count characters.
#include <string>
#include <string_view>
#include <vector>

namespace buero {

// The code points of a UTF-8 text; an invalid sequence gives U+FFFD for its first byte.
std::u32string code_punkte(std::string_view text);
// The UTF-8 form of a code point.
void utf8_anhaengen(std::string& ziel, char32_t c);
std::string utf8_text(std::u32string_view text);
// Unicode white space.
bool leerraum(char32_t c);
// Unicode letter or digit.
bool buchstabe_oder_ziffer(char32_t c);
// The text split at runs of Unicode white space, without empty pieces.
std::vector<std::string> woerter(std::string_view text);
// The lines of a text cut at "\n", a "\r" before the break dropped; a final break opens no line.
std::vector<std::string_view> textzeilen(std::string_view text);

// A folder of its own below the temporary folder (mkdtemp, mode 0700), removed with its content;
// an empty path when it could not be made.
class PrivatOrdner {
  public:
    PrivatOrdner();
    ~PrivatOrdner();
    PrivatOrdner(const PrivatOrdner&) = delete;
    PrivatOrdner& operator=(const PrivatOrdner&) = delete;
    const std::string& pfad() const { return pfad_; }

  private:
    std::string pfad_;
};

} // namespace buero
