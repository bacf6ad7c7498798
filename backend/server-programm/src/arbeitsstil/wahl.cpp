#include "arbeitsstil/arbeitsstil.hpp"

#include <nlohmann/json.hpp>

namespace arbeitsstil {

void to_json(nlohmann::json& ziel, const Wahl& wahl) {
    ziel = {{"anbieter", wahl.anbieter}, {"modell", wahl.modell}, {"denk", wahl.denk}};
}

} // namespace arbeitsstil
