#pragma once
// The one screen session of this machine and the process-wide values around it: the screen clock,
// the block after a stop, the stamp of the tools' own input and the session counter.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace bildschirm {

// Milliseconds since the first use of the clock; screen time is this plus 10000, so a stamp of 0
// always lies in the past.
uint64_t uhr_ms();
inline uint64_t bildschirmzeit() {
    return uhr_ms() + 10000;
}

extern std::atomic<uint64_t> GESPERRT_BIS;
extern std::atomic<uint64_t> EIGENE_EINGABE_MS;
extern std::atomic<uint64_t> SITZUNG_ZAEHLER;

// The running notice window; dropping it kills the process.
class Fenster;

struct BildschirmSitzung {
    std::shared_ptr<Fenster> fenster;
    std::string werkzeug;
    std::vector<std::pair<std::string, std::string>> antworten; // (account, chat), one per chat
    std::vector<std::string> konten;
    std::chrono::steady_clock::time_point seit, zuletzt;
    uint64_t nummer = 0;
};

struct SitzungPlatz {
    std::mutex mutex;
    std::optional<BildschirmSitzung> sitzung;
};
// Never destroyed: detached watch and window threads may still use it while the process ends.
extern SitzungPlatz& SITZUNG;

// The event of a session's opening ("aktiv" true) or end.
nlohmann::json sitzungs_ereignis(bool aktiv, bool gestoppt, const std::string& werkzeug);

} // namespace bildschirm
