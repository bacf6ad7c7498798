#pragma once
// Account e-mail addresses: the plausibility test shared by registration, the outbox and the
// set-up of the first main user.
#include <string_view>

namespace konten {

// Whether the text looks like an e-mail address: after trimming Unicode white space, one byte or
// more before the first "@", a "." in the part after it that is not its first character, no "."
// at the very end, no blank, at most 200 bytes. Deliberately loose: it only catches typing slips.
bool email_gueltig(std::string_view text);

} // namespace konten
