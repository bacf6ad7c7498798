#pragma once
// Design drafts: so far the variant of a draft image, drawn by the image tool in the account's work
// folder.
#include "http/http.hpp"

namespace design {

// POST /api/v1/design/bild/variante.
http::Router router();

// The public address of an artefact page, "{scheme}://af.{host}/{name}/". The forwarded host and
// scheme headers count only from a proxy on this machine (a loopback peer): anyone else could
// otherwise point the address at a host of their choice.
std::string oeffentliche_adresse(const ereignisse::ServerZustand& zustand, const http::Anfrage& anfrage,
                                 std::string_view name);

} // namespace design
