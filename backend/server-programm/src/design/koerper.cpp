// The one body reader of the design routes: the standard record reading of the HTTP layer, so every
// refusal is plain text and comes before the handler touches the database.
#include "design/inhalt.hpp"

namespace design {

nlohmann::json koerper_lesen(const http::Anfrage& anfrage, const std::vector<Feld>& felder) {
    return http::satz_lesen(anfrage, "Anfrage", std::span<const Feld>(felder));
}

} // namespace design
