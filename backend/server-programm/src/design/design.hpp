#pragma once
// Design drafts: so far the variant of a draft image, drawn by the image tool in the account's work
// folder.
#include "http/http.hpp"

namespace design {

// POST /api/v1/design/bild/variante.
http::Router router();

} // namespace design
