#pragma once
// Public read-only endpoints: server info and the rights catalogue.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "http/http.hpp"

namespace info {

struct Recht {
    const char* recht;
    const char* text;
};

http::Router routen();
http::Antwort info_lesen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort rechte_katalog(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
// SHA-256 over path, size and modification time of every regular file of the web folder.
std::string oberflaeche_kennung(const std::optional<std::filesystem::path>& ordner);
nlohmann::json rechte_eintraege();
// The build commit from the marker text carried in the program file.
std::string commit_wert();

} // namespace info
