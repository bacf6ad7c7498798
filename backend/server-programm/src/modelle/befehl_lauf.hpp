#pragma once
// What the two command-line branches of the model call share around their child: the allowlisted
// environment, a private work folder per run and the texts of a failed exit.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/lib.hpp"
#include "modelle/typen.hpp"

namespace modelle::befehl {

// The server's variables a command-line model program may see (its secrets stay behind), the two
// tool time-outs unless the server sets them, and the run marker.
std::vector<std::string> cli_umgebung_grund();

// A folder of its own for one run (0700 under the temporary folder), removed at the end.
class LaufOrdner {
  public:
    LaufOrdner();
    ~LaufOrdner();
    LaufOrdner(const LaufOrdner&) = delete;
    LaufOrdner& operator=(const LaufOrdner&) = delete;
    std::string pfad() const { return pfad_.string(); }

  private:
    std::filesystem::path pfad_;
};

// "exit code: 3", "exit code: 0x80000001" or "signal: 9".
std::string status_text(const lib::ProzessErgebnis& e);

// The end of a run after the program's own output was read: start failure, stop, time limit, a
// failed wait, then the failure the output reported, then a non-zero exit with the masked last 300
// characters of standard error.
ModellErgebnis lauf_ergebnis(const lib::ProzessErgebnis& e, const std::string& programm,
                             std::chrono::milliseconds zeitlimit, std::optional<ModellFehler> gemeldet);

} // namespace modelle::befehl
