// Downloading a local model of the server's catalogue to this PC: the process-wide download state the
// state report shows, the start and stop the server asks for over the device bridge, the download
// thread, and the procedure itself (catalogue, space check, resumable fetch into "{}.teil", SHA-256
// check, rename into place).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace desktop::lokale_engine {

// One per process; `modell` none is idle.
struct DownloadStand {
    std::optional<std::string> modell;
    std::optional<std::string> grund;
    std::string zustand; // "laedt", "pruefen", "fehler", "nicht_frei", "platz_fehlt"
    std::optional<int> fortschritt;
};

// A download thread runs; set by the start, cleared by the thread as its last action.
extern std::atomic<bool> DOWNLOAD_LAEUFT;
// Stop requested; set by the bridge command, cleared by each start.
extern std::atomic<bool> DOWNLOAD_ABBRECHEN;

// A copy of the state, none when idle.
std::optional<DownloadStand> stand_lesen();
void stand_setzen(DownloadStand stand);

// Starts a download of the named model (the standard model when none or empty); a no-op when the
// card gate failed or a download already runs.
void herunterladen_starten(const std::optional<std::string>& modell);
// The download thread's body.
void download_faden(const std::string& modell);

struct DownloadFehler {
    std::string text;
    std::string code; // "fehler", "nicht_frei" or "platz_fehlt"
};

// The procedure: none on success.
std::optional<DownloadFehler> herunterladen(const std::string& server, const std::string& token,
                                            const std::filesystem::path& ziel, const std::string& modell);
// Bytes free for this user on the folder's volume, none when unknown.
std::optional<uint64_t> freier_platz(const std::filesystem::path& ordner);

} // namespace desktop::lokale_engine
