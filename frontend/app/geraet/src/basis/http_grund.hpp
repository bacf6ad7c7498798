#pragma once
// The standard reason phrase of an HTTP status code, for texts that name an answer the way the
// status line does ("404 Not Found").

namespace basis {

// The phrase of the code (100 to 511 as registered), "" for a code without one.
const char* http_grund(long status) noexcept;

} // namespace basis
