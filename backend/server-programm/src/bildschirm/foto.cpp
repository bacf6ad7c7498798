// A photo of a rectangle of the screen of the machine the server runs on, as a PNG file in memory.
#include "bildschirm/bildschirm.hpp"

#include "bildschirm_aktionen.hpp"

namespace bedienen {

std::variant<std::string, std::string> bildschirm_foto(int32_t x, int32_t y, uint32_t breite,
                                                       uint32_t hoehe) {
    using E = std::variant<std::string, std::string>;
    auto foto = geraet::bildschirm_aufnehmen(
        geraet::Bereich{x, y, std::max<uint32_t>(1, breite), std::max<uint32_t>(1, hoehe)});
    if (auto* f = std::get_if<std::string>(&foto))
        return E(std::in_place_index<1>, std::move(*f));
    return E(std::in_place_index<0>, std::move(std::get<geraet::Foto>(foto).png));
}

} // namespace bedienen
