#include "json_datei.hpp"

#include <fstream>
#include <sstream>

namespace desktop {

nlohmann::json json_datei_lesen(const std::filesystem::path& datei) {
    std::ifstream ein(datei, std::ios::binary);
    if (!ein)
        return nlohmann::json(nlohmann::json::value_t::discarded);
    std::stringstream text;
    text << ein.rdbuf();
    return nlohmann::json::parse(text.str(), nullptr, false);
}

} // namespace desktop
