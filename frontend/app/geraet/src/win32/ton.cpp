// Recording what the default output plays: the monitor of the sound server's default sink, as the
// audio check's loopback of the mix.
#include "ton.hpp"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>

namespace geraet {

namespace {

struct Schliessen {
    void operator()(pa_simple* s) const { pa_simple_free(s); }
};

// The format the sound server hands out; it converts from the sink's own.
constexpr uint32_t rate_ = 48000;
constexpr uint16_t kanaele_ = 2;
// One read covers 100 ms.
constexpr size_t stueck_ = rate_ / 10 * kanaele_;

void le(std::string& aus, uint32_t wert, int bytes) {
    for (int i = 0; i < bytes; ++i)
        aus.push_back(char((wert >> (8 * i)) & 0xFF));
}

} // namespace

std::string wav_bauen(const std::vector<int16_t>& samples, uint16_t kanaele, uint32_t rate) {
    const uint32_t daten = uint32_t(samples.size() * 2);
    std::string aus;
    aus.reserve(44 + daten);
    aus += "RIFF";
    le(aus, daten + 36, 4);
    aus += "WAVEfmt ";
    le(aus, 16, 4);
    le(aus, 1, 2);
    le(aus, kanaele, 2);
    le(aus, rate, 4);
    le(aus, rate * kanaele * 2, 4);
    le(aus, kanaele * 2u, 2);
    le(aus, 16, 2);
    aus += "data";
    le(aus, daten, 4);
    for (const int16_t s : samples)
        le(aus, uint16_t(s), 2);
    return aus;
}

std::variant<TonFormat, std::string> ton_mitschneiden(const std::filesystem::path& wav, uint32_t sekunden) {
    const pa_sample_spec format{PA_SAMPLE_S16LE, rate_, kanaele_};
    int fehler = 0;
    std::unique_ptr<pa_simple, Schliessen> strom(pa_simple_new(nullptr, "zelta-os", PA_STREAM_RECORD,
                                                               "@DEFAULT_MONITOR@", "Ton-Prüfung", &format,
                                                               nullptr, nullptr, &fehler));
    if (!strom)
        return std::string("Tonaufnahme ist auf diesem System nicht verfügbar.");
    const size_t soll = size_t(rate_) * sekunden * kanaele_;
    std::vector<int16_t> samples;
    samples.reserve(soll);
    const auto start = std::chrono::steady_clock::now();
    // Reads block until the server delivered the samples. A monitor hands them out in blocks of the
    // sink's latency (up to about two seconds when nothing plays), so the recording may end that much
    // after the requested time; the clock ends it should the server stall, and a failed read too: the
    // rest stays silent.
    while (samples.size() < soll &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(2 * sekunden + 5)) {
        const size_t n = std::min(stueck_, soll - samples.size());
        const size_t alt = samples.size();
        samples.resize(alt + n);
        if (pa_simple_read(strom.get(), samples.data() + alt, n * 2, &fehler) < 0) {
            samples.resize(alt);
            break;
        }
    }
    strom.reset();
    samples.resize(std::max(samples.size(), soll), 0);
    std::ofstream datei(wav, std::ios::binary | std::ios::trunc);
    const std::string bytes = wav_bauen(samples, kanaele_, rate_);
    if (datei)
        datei.write(bytes.data(), std::streamsize(bytes.size()));
    if (datei)
        datei.close();
    if (!datei)
        return std::string(std::strerror(errno));
    return TonFormat{rate_, kanaele_};
}

} // namespace geraet
