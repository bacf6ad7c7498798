#pragma once
// Artefact pages and result delivery. So far the unique names artefacts are given.
#include <string>
#include <string_view>

namespace ergebnisse {

// The name an artefact of that title gets for the account: a slug of the title (lower case, umlauts
// spelt out, every other character than a-z and 0-9 a hyphen) followed by a hyphen and the first six
// characters of the account id, at most 63 characters; "ergebnis" stands for an empty slug.
std::string artefakt_name(std::string_view titel, std::string_view konto_id);

} // namespace ergebnisse
