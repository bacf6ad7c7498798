#pragma once
// Moving the entries of a data folder to a new place without taking git working trees apart.
// The desktop app's folder migration calls eintrag_verschieben for each top-level entry.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace eigen_git::verschieben {

struct Verschiebebericht {
    std::vector<std::string> fehler;
    std::vector<std::string> worktrees; // "{} -> {}" with old and new path
    uint64_t verschoben = 0;
};

// Moves one entry: rename, merge into an existing folder, or copy and delete; nothing is overwritten.
void eintrag_verschieben(const std::filesystem::path& quelle, const std::filesystem::path& ziel,
                         Verschiebebericht& bericht);
// Linked working trees (a folder whose .git is a file) at most two levels below the folder.
std::vector<std::filesystem::path> worktrees_finden(const std::filesystem::path& ordner);
// The first of "{}.alt", "{}.alt2", "{}.alt3", ... that does not exist yet.
std::filesystem::path freier_name(const std::filesystem::path& p);
// Copies a file, or a folder recursively; a short copy is removed again.
std::optional<std::string> kopieren(const std::filesystem::path& quelle, const std::filesystem::path& ziel);

} // namespace eigen_git::verschieben
