// The text of office files, as far as this server reads them.
#include "buero/buero.hpp"

namespace buero {

DateiText datei_als_text(std::string_view, std::string_view) {
    return {{}, "Büro-Dateien kann dieser Server noch nicht lesen."};
}

} // namespace buero
