#include "lokale_engine/eintrag.hpp"

#include "engine_api/wirt.hpp"
#include "lokale_engine/probe.hpp"

namespace lokale_engine {

int lokal_probe(const std::vector<std::string>& argumente) {
    return desktop::lokale_engine::lokal_probe(argumente);
}

void beim_beenden_entladen() {
    desktop::engine_kern::beim_beenden_entladen();
}

} // namespace lokale_engine
