#pragma once
// The audio check: whether the PC plays something audible right now. A few seconds of what the default
// output plays (not the microphone) are recorded into a 16-bit PCM WAV file, read back and measured.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace geraet {

struct TonFormat {
    uint32_t rate = 0;
    uint16_t kanaele = 0;
};
// Records what the default output plays for the seconds into a WAV file at the path (created or
// replaced), on the calling thread; the format recorded, or a German failure text.
std::variant<TonFormat, std::string> ton_mitschneiden(const std::filesystem::path& wav, uint32_t sekunden);
// The bytes of a 16-bit PCM WAV file: the 44-byte header and the interleaved samples.
std::string wav_bauen(const std::vector<int16_t>& samples, uint16_t kanaele, uint32_t rate);

} // namespace geraet

namespace erweitert {

struct WavDaten {
    std::vector<int16_t> samples;
    uint16_t kanaele = 0;
    uint32_t rate = 0;
};
// Levels in dBFS (full scale 1.0, a sample s counts as s / 32768); anteil: share of audible 100 ms
// windows.
struct TonAnalyse {
    std::optional<double> spitze;
    std::optional<double> mittel;
    double anteil = 0.0;
};
struct TonAntwort {
    std::string text;
    bool fehler = false;
};

std::variant<WavDaten, std::string> wav_lesen(std::string_view bytes);
TonAnalyse ton_analysieren(const WavDaten& wav);
std::string ton_bericht(const TonAnalyse& a, double sekunden);
// Records (seconds 0 count as 1, more than 20 as 20) on a thread of its own, reads the file back and
// describes it in one sentence. The file stays where it was written.
TonAntwort ton_pruefen(const std::filesystem::path& wav, uint32_t sekunden);

} // namespace erweitert
