#include "zugang/zweifaktor.hpp"

#include "lib/lib.hpp"

namespace zweifaktor {

Code code_lesen(const nlohmann::json& koerper) {
    lib::json_objekt(koerper);
    return Code{lib::text_feld(koerper, "code")};
}

} // namespace zweifaktor
