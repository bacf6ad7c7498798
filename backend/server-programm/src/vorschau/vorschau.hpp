#pragma once
// The live preview of a project's web app behind a secret address: static files of a folder, or
// the project's own development server on a free local port, watched and forwarded to, with its
// pages rewritten for the address prefix.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "http/http.hpp"

namespace vorschau {

// The routes of a project's preview and of its secret address.
http::Router router();

// Removes the project's preview and ends its development server with every process it started;
// whether one was registered.
bool stoppen(const std::string& projekt_id);
// Ends every registered preview: the server's stop leaves no development server behind.
void alle_beenden();

// The file fingerprint of a project folder: its first 5000 regular files (without .git, target,
// .zweige and node_modules) with size and modification time. Blocks on the file system.
uint64_t ordner_fingerabdruck(const std::filesystem::path& ordner);

// How long a start waits for its development server to open its port; tests shorten it.
struct Zeiten {
    std::chrono::milliseconds bereit{60000};
    std::chrono::milliseconds ueberwachung{700};
};
Zeiten& zeiten();

} // namespace vorschau
