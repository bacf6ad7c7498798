// Graphics cards as the engine host keeps them: who holds a card for what (claims released when their
// handle goes), and the snapshot of the engine's card list and status for the status answer.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace desktop::engine_kern {

struct KernSchnittstelle;

// ---- claims ----

enum class Zweck : uint8_t { Dienst = 0, Training = 1, Pruefung = 2 };
// "Dienst", "Training", "Pruefung".
const char* zweck_text(Zweck z);

struct BelegungsEintrag {
    std::string wer;
    Zweck zweck = Zweck::Dienst;
};

struct KartenBelegungen {
    std::mutex sperre;
    std::map<int64_t, BelegungsEintrag> karten; // by PCI bus
};
// The registry of this process.
KartenBelegungen& karten_belegungen();

// The claimed cards; dropping the handle releases them.
class KartenAnspruch {
  public:
    KartenAnspruch(KartenBelegungen& r, std::vector<int64_t> busse, std::string wer)
        : register_(&r), busse_(std::move(busse)), wer_(std::move(wer)) {}
    KartenAnspruch(KartenAnspruch&& o) noexcept;
    KartenAnspruch& operator=(KartenAnspruch&& o) noexcept;
    KartenAnspruch(const KartenAnspruch&) = delete;
    KartenAnspruch& operator=(const KartenAnspruch&) = delete;
    ~KartenAnspruch();

    const std::vector<int64_t>& busse() const { return busse_; }
    const std::string& wer() const { return wer_; }

  private:
    friend void belegung_freigeben(KartenAnspruch& a);
    KartenBelegungen* register_;
    std::vector<int64_t> busse_;
    std::string wer_;
};

// All cards or none: the handle, or the refusal text.
std::variant<KartenAnspruch, std::string>
karten_belegen(KartenBelegungen& r, const std::vector<int64_t>& busse, Zweck zweck, const std::string& wer);
std::map<int64_t, BelegungsEintrag> belegungen_lesen(KartenBelegungen& r);
// Removes the handle's cards where they are still entered for its holder (runs when it is dropped).
void belegung_freigeben(KartenAnspruch& a);

// ---- snapshot for the status answer ----

struct KartenAbbild {
    enum class Art { Aus, NichtVerfuegbar, KeineKarten, Daten };
    Art art = Art::Aus;
    std::string text;       // NichtVerfuegbar: the fill's error text
    nlohmann::json zustand; // Daten: the engine's status report (null when it could not be read)
    nlohmann::json karten;  // Daten: the engine's card list
};

// The card list of the last reading, kept for two seconds. One caller reads at a time, without the lock;
// callers at the same moment wait for its reading.
struct KartenZwischenspeicher {
    std::mutex sperre;
    std::condition_variable gelesen;
    bool liest = false;
    std::optional<std::chrono::steady_clock::time_point> zeit;
    nlohmann::json karten;
};

// The snapshot of this process: the way choice, the engine table and one cache.
KartenAbbild karten_abbild();
// The same over a given table (null with its error text when the fill failed) and cache.
KartenAbbild karten_abbild_aus(bool bibliothek, const KernSchnittstelle* k, const std::string& fehler,
                               KartenZwischenspeicher& cache);

} // namespace desktop::engine_kern
