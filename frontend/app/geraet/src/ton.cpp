// Reading, measuring and describing the recorded WAV file of the audio check.
#include "ton.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace erweitert {

namespace {

uint32_t le32(std::string_view b, size_t pos) {
    return uint32_t(uint8_t(b[pos])) | uint32_t(uint8_t(b[pos + 1])) << 8 |
           uint32_t(uint8_t(b[pos + 2])) << 16 | uint32_t(uint8_t(b[pos + 3])) << 24;
}
uint16_t le16(std::string_view b, size_t pos) {
    return uint16_t(uint8_t(b[pos]) | uint8_t(b[pos + 1]) << 8);
}

// Root mean square of samples as full-scale fractions.
double effektiv(const int16_t* s, size_t n) {
    double summe = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double x = double(s[i]) / 32768.0;
        summe += x * x;
    }
    return std::sqrt(summe / double(n));
}

std::optional<double> dbfs(double linear) {
    if (!(linear > 1e-9))
        return std::nullopt;
    return 20.0 * std::log10(linear);
}

} // namespace

std::variant<WavDaten, std::string> wav_lesen(std::string_view b) {
    if (b.size() < 44 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE")
        return std::string("keine WAV-Datei");
    WavDaten w;
    uint16_t bits = 0;
    size_t pos = 12;
    while (true) {
        if (b.size() - pos < 8)
            return std::string("keine Daten in der WAV-Datei");
        const std::string_view id = b.substr(pos, 4);
        const uint64_t groesse = le32(b, pos + 4);
        const size_t inhalt = pos + 8;
        if (id == "fmt " && b.size() - inhalt >= 16) {
            w.kanaele = le16(b, inhalt + 2);
            w.rate = le32(b, inhalt + 4);
            bits = le16(b, inhalt + 14);
        } else if (id == "data") {
            if (bits != 16)
                return fmt::format("nur 16 Bit unterstuetzt (hier {})", bits);
            size_t n = size_t(std::min<uint64_t>(groesse, b.size() - inhalt)) & ~size_t(1);
            w.samples.resize(n / 2);
            for (size_t i = 0; i < n / 2; ++i)
                w.samples[i] = int16_t(le16(b, inhalt + 2 * i));
            return w;
        }
        const uint64_t naechster = uint64_t(inhalt) + groesse + (groesse & 1);
        if (naechster > b.size())
            return std::string("keine Daten in der WAV-Datei");
        pos = size_t(naechster);
    }
}

TonAnalyse ton_analysieren(const WavDaten& w) {
    TonAnalyse a;
    const size_t n = w.samples.size(), c = w.kanaele;
    if (n == 0 || c == 0)
        return a;
    int32_t groesste = 0;
    for (const int16_t s : w.samples)
        groesste = std::max(groesste, std::abs(int32_t(s)));
    a.spitze = dbfs(double(groesste) / 32768.0);
    a.mittel = dbfs(effektiv(w.samples.data(), n));
    const size_t fenster = std::max(c, c * (w.rate / 10));
    size_t hoerbar = 0, anzahl = 0;
    for (size_t start = 0; start < n; start += fenster) {
        const auto pegel = dbfs(effektiv(w.samples.data() + start, std::min(fenster, n - start)));
        hoerbar += pegel && *pegel > -60.0;
        ++anzahl;
    }
    a.anteil = double(hoerbar) / double(anzahl);
    return a;
}

std::string ton_bericht(const TonAnalyse& a, double sekunden) {
    const bool laeuft = a.spitze && *a.spitze > -50.0 && a.anteil > 0.0;
    const auto pegel = [](const std::optional<double>& p) {
        return p ? fmt::format("{:.1f} dBFS", *p) : std::string("lautlos");
    };
    return fmt::format("{} · Spitze {} · Mittel {} · Ton in {:.0f} % der Zeit ({:.1f} s)",
                       laeuft ? "Ton läuft" : "kein hörbarer Ton", pegel(a.spitze), pegel(a.mittel),
                       a.anteil * 100.0, sekunden);
}

TonAntwort ton_pruefen(const std::filesystem::path& wav, uint32_t sekunden) {
    sekunden = std::clamp<uint32_t>(sekunden, 1, 20);
    // The recording runs on a thread of its own that owns the sound connection for its whole life.
    std::packaged_task<std::variant<geraet::TonFormat, std::string>()> aufgabe(
        [&] { return geraet::ton_mitschneiden(wav, sekunden); });
    auto zukunft = aufgabe.get_future();
    std::thread(std::move(aufgabe)).join();
    std::variant<geraet::TonFormat, std::string> aufnahme;
    try {
        aufnahme = zukunft.get();
    } catch (...) {
        return {"Ton-Mitschnitt abgestürzt", true};
    }
    if (const auto* f = std::get_if<std::string>(&aufnahme))
        return {*f, true};
    std::ifstream datei(wav, std::ios::binary);
    std::ostringstream inhalt;
    if (datei)
        inhalt << datei.rdbuf();
    if (!datei || datei.bad())
        return {fmt::format("WAV nicht lesbar: {}", std::strerror(errno)), true};
    const std::string bytes = std::move(inhalt).str();
    auto gelesen = wav_lesen(bytes);
    if (const auto* f = std::get_if<std::string>(&gelesen))
        return {*f, true};
    return {ton_bericht(ton_analysieren(std::get<WavDaten>(gelesen)), double(sekunden)), false};
}

} // namespace erweitert
