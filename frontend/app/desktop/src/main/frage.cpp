// The question to the person at the PC: one at a time, shown as the approval card of the main window,
// at most 60 seconds, answered through the card's window message.
#include "main/frage.hpp"

#include "main/ereignis.hpp"
#include "main/seiten.hpp"

#include <chrono>
#include <mutex>
#include <random>
#include <thread>

namespace desktop::main {

namespace {
std::mutex frage_sperre;

std::string neue_id() {
    std::random_device quelle;
    const uint64_t wert = (uint64_t(quelle()) << 32) ^ quelle();
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(wert));
    return text;
}
} // namespace

std::string freigabe_fragen(const std::string& text, const std::string& art) {
    return freigabe_fragen_mit(neue_id(), text, art, 60);
}

std::string freigabe_fragen_mit(const std::string& id, const std::string& text, const std::string& art,
                                int64_t sekunden) {
    using Uhr = std::chrono::steady_clock;
    const auto frist = std::chrono::seconds(sekunden);
    const auto proxy = proxy_holen();
    if (!proxy)
        return "abgelehnt";
    if (!proxy->senden({Art::Zeigen}))
        return "abgelehnt";
    std::lock_guard sperre(frage_sperre);
    freigabe_stellen(id, art);
    const auto skript = [&](const std::string& zustand, int64_t rest) {
        AppEreignis e{Art::Skript};
        e.text = freigabe_skript(id, text, art, zustand, rest);
        e.welt = FREIGABE_WELT;
        return proxy->senden(std::move(e));
    };
    const auto t0 = Uhr::now();
    bool zugestellt = skript("offen", sekunden);
    auto letztes = Uhr::now();
    std::string ergebnis;
    while (true) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        if (auto antwort = freigabe_antwort_lesen(id)) {
            ergebnis = *antwort == Antwort::ja      ? "erlaubt"
                       : *antwort == Antwort::immer ? "immer"
                                                    : "abgelehnt";
            break;
        }
        if (!zugestellt) {
            ergebnis = "abgelehnt";
            break;
        }
        const auto vergangen = Uhr::now() - t0;
        if (vergangen >= frist) {
            ergebnis = "zeit";
            break;
        }
        if (Uhr::now() - letztes >= std::chrono::seconds(2)) {
            const auto rest_ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(frist - vergangen).count();
            zugestellt = skript("offen", std::max<int64_t>(0, (rest_ms + 999) / 1000));
            letztes = Uhr::now();
        }
    }
    freigabe_leeren();
    skript(ergebnis, 0);
    return ergebnis;
}

} // namespace desktop::main
