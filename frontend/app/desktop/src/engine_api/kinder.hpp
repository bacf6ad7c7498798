// The one launcher of the external engine's Node.js children. Its promise: no engine child outlives the
// app. Every child gets a process group of its own and is killed by the kernel when the app dies
// (the parent-death signal, armed from a thread that lives as long as the app); the groups are kept in
// one list, and the app's end step kills every group, grandchildren included. Without that list nothing
// is started.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace desktop::engine_api {

// A launched child; it keeps running inside the list when its holder drops it.
struct KiKind {
    pid_t pid = 0;
};

// Starts "node" (found on PATH) in the working folder with the arguments (the first is the script
// path relative to the folder), standard streams on /dev/null and the six ZELTA_KI_ paths of the
// engine folder layout in its environment.
std::variant<KiKind, std::string> kind_starten(const std::filesystem::path& ordner,
                                               const std::vector<std::string>& argumente);

// Whether the list holds groups (the end step then has something to end).
bool ki_job_vorhanden();
// Takes the list out under its lock and kills every group in it; the children are reaped.
void ki_job_schliessen();

// Runs between the start of a child and its entry into the list; the tests use it to let the end step
// overtake a start.
extern std::function<void()> vor_aufnahme;

} // namespace desktop::engine_api
