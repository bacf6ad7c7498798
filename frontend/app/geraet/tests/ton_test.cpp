// The audio check: WAV parsing and the level sentence on built samples, and the recording from a private
// sound server whose default output is a null sink, silent or playing a tone.
#include "ton.hpp"

#include "x_hilfen.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using geraet_test::Kind;
using geraet_test::Tonserver;

namespace {

std::string le32(uint32_t v) {
    return {char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF), char(v >> 24 & 0xFF)};
}
std::string stueck(const std::string& id, const std::string& inhalt) {
    return id + le32(uint32_t(inhalt.size())) + inhalt;
}
std::string fmt_stueck(uint16_t kanaele, uint32_t rate, uint16_t bits) {
    std::string f;
    f += std::string{1, 0} + std::string{char(kanaele), 0};
    f += le32(rate) + le32(rate * kanaele * bits / 8);
    f += std::string{char(kanaele * bits / 8), 0} + std::string{char(bits), 0};
    return stueck("fmt ", f);
}
std::string riff(const std::string& stuecke) {
    return "RIFF" + le32(uint32_t(stuecke.size() + 4)) + "WAVE" + stuecke;
}

std::string fehler_von(const std::variant<erweitert::WavDaten, std::string>& v) {
    const auto* f = std::get_if<std::string>(&v);
    return f ? *f : "";
}

} // namespace

TEST(ton, wav_lesen_fehler_und_stueckfolge) {
    const std::string daten = stueck("data", std::string("\x01\x00\xff\xff", 4));
    struct Fall {
        const char* name;
        std::string bytes;
        const char* fehler;
    };
    const Fall faelle[] = {
        {"43 Bytes", riff(fmt_stueck(1, 8000, 16)).substr(0, 31) + std::string(12, '\0'), "keine WAV-Datei"},
        {"kein RIFF", "RIFX" + riff(fmt_stueck(1, 8000, 16) + daten).substr(4), "keine WAV-Datei"},
        {"data vor fmt", riff(daten + fmt_stueck(1, 8000, 16)), "nur 16 Bit unterstuetzt (hier 0)"},
        {"24 Bit", riff(fmt_stueck(2, 48000, 24) + daten), "nur 16 Bit unterstuetzt (hier 24)"},
        {"ohne data", riff(fmt_stueck(1, 8000, 16) + stueck("LIST", std::string(8, 'x'))),
         "keine Daten in der WAV-Datei"},
    };
    for (const Fall& f : faelle)
        EXPECT_EQ(fehler_von(erweitert::wav_lesen(f.bytes)), f.fehler) << f.name;

    // Another chunk of odd size (with its pad byte) before "fmt ", and a data size beyond the file's end.
    const std::string lang = riff(stueck("LIST", "abc") + std::string(1, '\0') + fmt_stueck(2, 44100, 16) +
                                  "data" + le32(1000) + std::string("\x01\x00\xff\xff\x05", 5));
    const auto w = erweitert::wav_lesen(lang);
    ASSERT_EQ(fehler_von(w), "");
    const auto& d = std::get<erweitert::WavDaten>(w);
    EXPECT_EQ(d.kanaele, 2);
    EXPECT_EQ(d.rate, 44100u);
    EXPECT_EQ(d.samples, (std::vector<int16_t>{1, -1}));

    // What the recording writes reads back unchanged.
    const std::vector<int16_t> s{0, 32767, -32768, 12};
    const auto zurueck = erweitert::wav_lesen(geraet::wav_bauen(s, 2, 48000));
    ASSERT_EQ(fehler_von(zurueck), "");
    EXPECT_EQ(std::get<erweitert::WavDaten>(zurueck).samples, s);
    EXPECT_EQ(geraet::wav_bauen(s, 2, 48000).size(), 44u + 8u);
}

TEST(ton, pegel_und_satz) {
    const uint32_t rate = 8000;
    struct Fall {
        const char* name;
        std::vector<int16_t> samples;
        double sekunden;
        const char* satz;
    };
    std::vector<int16_t> piep(rate * 2, 0); // 2 s mono, a full-scale beep of 100 ms at 1 s
    for (uint32_t i = 0; i < rate / 10; ++i)
        piep[rate + i] = i % 2 ? 16384 : -16384;
    std::vector<int16_t> rauschen(rate, 0); // a quiet hiss: every window above -60 dBFS, peak below -50
    for (size_t i = 0; i < rauschen.size(); ++i)
        rauschen[i] = i % 2 ? 100 : -100;
    const Fall faelle[] = {
        {"still", std::vector<int16_t>(rate * 5, 0), 5.0,
         "kein hörbarer Ton · Spitze lautlos · Mittel lautlos · Ton in 0 % der Zeit (5.0 s)"},
        {"piep", piep, 2.0, "Ton läuft · Spitze -6.0 dBFS · Mittel -19.0 dBFS · Ton in 5 % der Zeit (2.0 s)"},
        {"rauschen", rauschen, 1.0,
         "kein hörbarer Ton · Spitze -50.3 dBFS · Mittel -50.3 dBFS · Ton in 100 % der Zeit (1.0 s)"},
        {"leer",
         {},
         1.0,
         "kein hörbarer Ton · Spitze lautlos · Mittel lautlos · Ton in 0 % der Zeit (1.0 s)"},
    };
    for (const Fall& f : faelle) {
        const erweitert::WavDaten w{f.samples, 1, rate};
        EXPECT_EQ(erweitert::ton_bericht(erweitert::ton_analysieren(w), f.sekunden), f.satz) << f.name;
    }
    // The last window may be shorter: 150 ms of sound are two audible windows of two.
    const erweitert::WavDaten kurz{std::vector<int16_t>(rate * 15 / 100, 3000), 1, rate};
    EXPECT_DOUBLE_EQ(erweitert::ton_analysieren(kurz).anteil, 1.0);
}

TEST(ton, mitschnitt_still_und_mit_ton) {
    Tonserver server;
    ASSERT_TRUE(server.bereit());
    const fs::path wav = fs::path(server.ordner()) / "mitschnitt.wav";

    // Nothing plays: five seconds of silence, the file holds all of them; seconds 0 record one.
    const auto still = erweitert::ton_pruefen(wav, 5);
    EXPECT_FALSE(still.fehler);
    EXPECT_EQ(still.text,
              "kein hörbarer Ton · Spitze lautlos · Mittel lautlos · Ton in 0 % der Zeit (5.0 s)");
    EXPECT_EQ(fs::file_size(wav), 44u + 48000u * 5 * 2 * 2);
    const auto null = erweitert::ton_pruefen(wav, 0);
    EXPECT_EQ(null.text.substr(null.text.rfind('(')), "(1.0 s)");
    EXPECT_EQ(fs::file_size(wav), 44u + 48000u * 1 * 2 * 2);

    // A tone played into the default output is heard.
    const fs::path ton = fs::path(server.ordner()) / "ton.wav";
    Kind sox({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", ton.string(), "synth", "4", "sine", "440",
              "vol", "0.5"},
             {}, true);
    ASSERT_EQ(sox.warten_auf_ende(), 0);
    Kind spieler({"paplay", ton.string()}, {server.umgebung()});
    const auto laut = erweitert::ton_pruefen(wav, 2);
    EXPECT_FALSE(laut.fehler);
    // A sine at half scale peaks near -6 dBFS, whatever the server's resampling does to single samples.
    const std::string anfang = "Ton läuft · Spitze ";
    ASSERT_EQ(laut.text.rfind(anfang, 0), 0u) << laut.text;
    EXPECT_NEAR(std::stod(laut.text.substr(anfang.size())), -6.0, 0.5) << laut.text;
    EXPECT_TRUE(fs::exists(wav));
}

TEST(ton, ohne_tonserver) {
    char muster[] = "/tmp/zelta-ton-XXXXXX";
    const fs::path ordner = ::mkdtemp(muster);
    std::ofstream(ordner / "client.conf") << "autospawn = no\n";
    ::setenv("PULSE_SERVER", ("unix:" + (ordner / "keiner.sock").string()).c_str(), 1);
    ::setenv("PULSE_CLIENTCONFIG", (ordner / "client.conf").c_str(), 1);
    const auto a = erweitert::ton_pruefen(ordner / "x.wav", 1);
    EXPECT_TRUE(a.fehler);
    EXPECT_EQ(a.text, "Tonaufnahme ist auf diesem System nicht verfügbar.");
    EXPECT_FALSE(fs::exists(ordner / "x.wav"));
    fs::remove_all(ordner);
}
