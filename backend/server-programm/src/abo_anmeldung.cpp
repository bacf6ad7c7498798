#include "abo_anmeldung.hpp"

#include "ereignisse.hpp"

namespace abo_anmeldung {

std::filesystem::path zugang_ordner(const ereignisse::ServerZustand& zustand, const std::string& abo_id) {
    std::filesystem::path arbeit;
    if (zustand.konfig_zeiger && zustand.konfig().arbeit) {
        arbeit = *zustand.konfig().arbeit;
    } else {
        std::error_code fehler;
        arbeit = std::filesystem::temp_directory_path(fehler);
        if (fehler)
            arbeit = "/tmp";
        arbeit /= "zelta-arbeit";
    }
    return arbeit / "abo-zugang" / abo_id;
}

} // namespace abo_anmeldung
