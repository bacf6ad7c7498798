// Renderers that turn results of sub-commands into console text.
#include "programm/programm.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace programm {

void ausgabe(FILE* ziel, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), ziel);
    std::fflush(ziel);
}

namespace {
std::string text_oder_leer(const nlohmann::json& objekt, const char* name) {
    auto it = objekt.find(name);
    return it != objekt.end() && it->is_string() ? it->get<std::string>() : "";
}
} // namespace

std::string zeilen_verbinden(const std::vector<std::string>& zeilen) {
    std::string text;
    for (size_t i = 0; i < zeilen.size(); ++i) {
        if (i)
            text += '\n';
        text += zeilen[i];
    }
    return text;
}

std::string json_schoen(const nlohmann::json& wert) {
    return wert.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string owner_fragen_zeilen(const nlohmann::json& fragen) {
    std::vector<std::string> zeilen;
    if (fragen.is_array())
        for (const auto& f : fragen) {
            if (!f.is_object())
                continue;
            auto id = f.find("id");
            std::string zeile = id == f.end() ? "null" : id->dump();
            zeile += " · " + text_oder_leer(f, "ts") + " · " + text_oder_leer(f, "manager") + " · " +
                     text_oder_leer(f, "text");
            auto erledigt = f.find("erledigt_at");
            if (erledigt != f.end() && !erledigt->is_null())
                zeile += " [erledigt]";
            zeilen.push_back(std::move(zeile));
        }
    return zeilen_verbinden(zeilen);
}

std::string listen_zeilen(const nlohmann::json& liste) {
    std::vector<std::string> zeilen;
    if (liste.is_array())
        for (const auto& eintrag : liste)
            zeilen.push_back(eintrag.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return zeilen_verbinden(zeilen);
}

} // namespace programm
