#pragma once
// The file steps of installing, updating and migrating (rename, delete, copy), with one place where a
// test injects a failure: on this system a rename of a file in use never fails, so the retry and
// roll-back paths are reached only through it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace geraet::datei {

// Asked before every step with the step's name ("umbenennen", "entfernen", "kopieren") and its
// source path; an error code makes the step fail with it instead of running.
using Fehlerquelle = std::function<std::error_code(std::string_view schritt, const std::filesystem::path&)>;
void fehlerquelle_setzen(Fehlerquelle quelle);
// The pause between two attempts of a retried step (1 s; tests shorten it).
void pause_setzen(std::chrono::milliseconds pause);
void pausieren();

// Whether anything stands at the path (a link counts itself, whether or not its target exists).
bool vorhanden(const std::filesystem::path& pfad);

std::error_code umbenennen(const std::filesystem::path& von, const std::filesystem::path& nach);
// One file or empty folder; a missing one is no error.
std::error_code entfernen(const std::filesystem::path& pfad);
// A folder with all its contents, or a file; a missing one is no error.
std::error_code alles_entfernen(const std::filesystem::path& pfad);
// Copies one file, replacing an existing one.
std::error_code datei_kopieren(const std::filesystem::path& von, const std::filesystem::path& nach);

} // namespace geraet::datei
