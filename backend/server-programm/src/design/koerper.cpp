// The one body reader of the design routes: the standard record reading of the HTTP layer, so every
// refusal is plain text and comes before the handler touches the database.
#include "design/inhalt.hpp"

namespace design {

nlohmann::json koerper_lesen(const http::Anfrage& anfrage, const std::vector<Feld>& felder) {
    return http::satz_lesen(anfrage, "Anfrage", std::span<const Feld>(felder));
}

nlohmann::json datensatz_lesen(nlohmann::json wert, const std::vector<Feld>& felder) {
    // The records inside a list field go through the same reader as a body of their own, so their
    // refusals read alike. The element is written out once for it; the lists are short (at most
    // twenty pictures per export).
    http::Anfrage teil;
    teil.kopfzeilen.emplace_back("content-type", "application/json");
    teil.koerper = wert.dump();
    wert = nullptr;
    return http::satz_lesen(teil, "Teil", std::span<const Feld>(felder));
}

} // namespace design
