#pragma once
// Design drafts: the project design system, drafts with variants, screens, sliders, versions and
// comments, and the variant of a draft image.
#include "http/http.hpp"

namespace design {

// Every route under /api/v1/design/.
http::Router routen();

} // namespace design
