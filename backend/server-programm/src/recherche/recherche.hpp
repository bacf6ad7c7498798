#pragma once
// Research runs: a question split into sub-questions, searched and read on the web in parallel, a
// cited report published as an artefact page and exported as md, html, docx or pdf; and the
// search settings of the server with the direct search route.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/http.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace SQLite {
class Database;
}
namespace ereignisse {
class ServerZustand;
}

namespace recherche {

// The search settings: the configured services (Brave, SearXNG), the exceptions to the own-network
// guard, the calls per minute and service, the browser program.
struct SuchEinstellungen {
    std::vector<werkzeuge::SuchAnbieter> dienste;
    std::vector<std::string> netz_ausnahmen;
    uint32_t takt_je_minute = 30;
    std::optional<std::string> browser_programm;
    bool zwischenspeicher = true; // answers with hits are reused for ten minutes
};
// Reads them on the caller's locked connection; a read that fails counts as absent.
SuchEinstellungen such_einstellungen(const ereignisse::ServerZustand& zustand, SQLite::Database& verbindung);

// The routes of research runs, the direct search and the search settings.
http::Router router();

} // namespace recherche
