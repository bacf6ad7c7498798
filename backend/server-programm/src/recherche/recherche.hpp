#pragma once
// Research runs: a question split into sub-questions, searched and read on the web in parallel, a
// cited report published as an artefact page and exported as md, html, docx or pdf; and the
// search settings of the server with the direct search route.
#include <array>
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
// guard, the calls per minute and service, the browser program. The one reader of the "suche."
// settings; a read that fails counts as absent. Runs on the caller's locked connection.
using SuchEinstellungen = werkzeuge::SuchEinstellungen;
SuchEinstellungen such_einstellungen(const ereignisse::ServerZustand& zustand, SQLite::Database& verbindung);
// The same with the server key alone: the form the tool contexts are handed
// (`werkzeuge::such_einstellungen_leser_setzen`).
SuchEinstellungen such_einstellungen_lesen(SQLite::Database& verbindung,
                                           const std::array<unsigned char, 32>* schluessel);
// Hands the reader to the tool contexts; once at the program's start.
void such_einstellungen_eintragen();

// The routes of research runs, the direct search and the search settings.
http::Router router();

} // namespace recherche
