#pragma once
// Account e-mail addresses: the plausibility test shared by registration, the outbox and the
// set-up of the first main user.
#include <string_view>

namespace konten {

// Whether the text looks like an e-mail address (lib::email_gueltig, which sign-in below the
// accounts uses too).
bool email_gueltig(std::string_view text);

} // namespace konten
