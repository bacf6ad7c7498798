#pragma once
// Unicode text operations (through ICU).
#include <optional>
#include <string>
#include <string_view>

namespace lib {

// Lower case by Unicode rules (not only ASCII).
std::string klein_unicode(std::string_view text);
// Removes Unicode white space at both ends.
std::string trimmen_unicode(std::string_view text);
// Whether the text looks like an e-mail address: after trimming Unicode white space, one byte or
// more before the first "@", a "." in the part after it that is not its first character, no "."
// at the very end, no blank, at most 200 bytes. Deliberately loose: it only catches typing slips.
bool email_gueltig(std::string_view text);
// The first n characters (code points) of a UTF-8 text.
std::string zeichen_anfang(std::string_view text, size_t n);
// The last n characters (code points) of a UTF-8 text.
std::string zeichen_ende(std::string_view text, size_t n);

// The words of the text (split at Unicode white space) joined by single blanks; cut to n
// characters with " …" appended when longer.
std::string einzeilig_kuerzen(std::string_view text, size_t n);
// The same words and blanks, at most the first n characters and no mark (a blank may be the last).
std::string einzeilig_anfang(std::string_view text, size_t n);
// The first n characters followed by " …[gekürzt]" when the text is longer.
std::string text_kuerzen_markiert(std::string_view text, size_t n);

// Whether the character starting at byte `pos` is a letter or digit of any script (Unicode
// alphanumeric); false at the end of the text and for invalid UTF-8.
bool alnum_am(std::string_view text, size_t pos);
// The text without its leading characters that are not letters or digits.
std::string_view ab_erstem_alnum(std::string_view text);

// "&", "<", ">" and the double quote as entities; the apostrophe stays.
std::string html_maskieren(std::string_view text);

// Every occurrence of the one-time code replaced by as many "*"; the text unchanged without one.
std::string code_maskieren(std::string text, const std::optional<std::string>& code);

} // namespace lib
