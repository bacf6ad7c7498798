#pragma once
// How the route table of the module is put together from its parts.
#include "http/http.hpp"

namespace erweiterungen {

void plugin_routen(http::Router& r);
void skill_routen(http::Router& r);
void katalog_routen(http::Router& r);
void geraete_code_routen(http::Router& r);

} // namespace erweiterungen
