// A QR code encoder for one short text: byte mode, error correction level L, versions 1 to 4,
// mask pattern 0. Enough for the address of the apps page; everything else is left out.
#include "seiten/seiten.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <iterator>

#include <fmt/format.h>

namespace qr {

namespace {

struct Kapazitaet {
    int daten;
    int korrektur;
};
constexpr std::array<Kapazitaet, 4> kapazitaeten = {{{19, 7}, {34, 10}, {55, 15}, {80, 20}}};

// GF(256) with the reducing polynomial 0x11D.
struct Feld {
    std::array<uint8_t, 256> exp{};
    std::array<uint8_t, 256> log{};
    constexpr Feld() {
        int x = 1;
        for (int i = 0; i < 255; ++i) {
            exp[i] = static_cast<uint8_t>(x);
            log[x] = static_cast<uint8_t>(i);
            x <<= 1;
            if (x & 0x100)
                x ^= 0x11D;
        }
        exp[255] = exp[0];
    }
    constexpr uint8_t mal(uint8_t a, uint8_t b) const {
        if (a == 0 || b == 0)
            return 0;
        return exp[(log[a] + log[b]) % 255];
    }
};
constexpr Feld feld;

std::vector<uint8_t> korrektur_woerter(const std::vector<uint8_t>& daten, int k) {
    // Generator with the roots α^0 … α^(k-1), highest coefficient first (leading 1 left out).
    std::vector<uint8_t> gen(k, 0);
    gen[k - 1] = 1;
    uint8_t wurzel = 1;
    for (int i = 0; i < k; ++i) {
        for (int j = 0; j < k; ++j) {
            gen[j] = feld.mal(gen[j], wurzel);
            if (j + 1 < k)
                gen[j] ^= gen[j + 1];
        }
        wurzel = feld.mal(wurzel, 0x02);
    }
    std::vector<uint8_t> rest(k, 0);
    for (uint8_t b : daten) {
        uint8_t faktor = b ^ rest[0];
        rest.erase(rest.begin());
        rest.push_back(0);
        for (int j = 0; j < k; ++j)
            rest[j] ^= feld.mal(gen[j], faktor);
    }
    return rest;
}

class Aufbau {
  public:
    explicit Aufbau(int n) : n_(n), dunkel_(n, std::vector<bool>(n)), funktion_(n, std::vector<bool>(n)) {}

    void setzen(int zeile, int spalte, bool wert) {
        dunkel_[zeile][spalte] = wert;
        funktion_[zeile][spalte] = true;
    }

    void suchmuster(int zeile, int spalte) {
        // 7×7 pattern with its white separator ring, clipped at the edges.
        for (int dz = -1; dz <= 7; ++dz) {
            for (int ds = -1; ds <= 7; ++ds) {
                int z = zeile + dz, s = spalte + ds;
                if (z < 0 || s < 0 || z >= n_ || s >= n_)
                    continue;
                bool innen = dz >= 0 && dz <= 6 && ds >= 0 && ds <= 6;
                bool rand = dz == 0 || dz == 6 || ds == 0 || ds == 6;
                bool kern = dz >= 2 && dz <= 4 && ds >= 2 && ds <= 4;
                setzen(z, s, innen && (rand || kern));
            }
        }
    }

    void ausrichtung(int mitte) {
        for (int dz = -2; dz <= 2; ++dz)
            for (int ds = -2; ds <= 2; ++ds)
                setzen(mitte + dz, mitte + ds, std::max(std::abs(dz), std::abs(ds)) != 1);
    }

    void format() {
        // Level L (01), mask 0 (000): BCH-coded and XORed with 0x5412.
        constexpr uint16_t wort = 0x77C4;
        auto bit = [&](int i) { return ((wort >> i) & 1) != 0; };
        // First copy around the top-left finder, second split below the top-right and beside
        // the bottom-left one; bit 0 is the least significant.
        for (int i = 0; i <= 5; ++i)
            setzen(i, 8, bit(i));
        setzen(7, 8, bit(6));
        setzen(8, 8, bit(7));
        setzen(8, 7, bit(8));
        for (int i = 9; i < 15; ++i)
            setzen(8, 14 - i, bit(i));
        for (int i = 0; i < 8; ++i)
            setzen(8, n_ - 1 - i, bit(i));
        for (int i = 8; i < 15; ++i)
            setzen(n_ - 15 + i, 8, bit(i));
    }

    void daten(const std::vector<uint8_t>& woerter) {
        size_t bit_nr = 0;
        const size_t bits = woerter.size() * 8;
        bool hoch = true;
        for (int rechts = n_ - 1; rechts >= 1; rechts -= 2) {
            if (rechts == 6)
                rechts = 5;
            for (int schritt = 0; schritt < n_; ++schritt) {
                int zeile = hoch ? n_ - 1 - schritt : schritt;
                for (int s = rechts; s >= rechts - 1; --s) {
                    if (funktion_[zeile][s])
                        continue;
                    bool wert = false;
                    if (bit_nr < bits)
                        wert = (woerter[bit_nr / 8] >> (7 - bit_nr % 8)) & 1;
                    ++bit_nr;
                    // Mask pattern 0.
                    dunkel_[zeile][s] = wert != ((zeile + s) % 2 == 0);
                }
            }
            hoch = !hoch;
        }
    }

    Matrix ergebnis() && { return std::move(dunkel_); }

  private:
    int n_;
    Matrix dunkel_;
    std::vector<std::vector<bool>> funktion_;
};

} // namespace

std::optional<Matrix> kodieren(std::string_view text) {
    const size_t laenge = text.size();
    int version = 0;
    for (int v = 1; v <= 4; ++v) {
        if (laenge + 2 <= static_cast<size_t>(kapazitaeten[v - 1].daten)) {
            version = v;
            break;
        }
    }
    if (version == 0)
        return std::nullopt;
    const auto [kap, k] = kapazitaeten[version - 1];

    // Bit stream: mode 0100, count in 8 bits, the bytes, terminator, padding.
    std::vector<uint8_t> woerter;
    woerter.reserve(kap + k);
    uint32_t puffer = 0;
    int im_puffer = 0;
    auto schreiben = [&](uint32_t wert, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            puffer = (puffer << 1) | ((wert >> i) & 1);
            if (++im_puffer == 8) {
                woerter.push_back(static_cast<uint8_t>(puffer));
                puffer = 0;
                im_puffer = 0;
            }
        }
    };
    schreiben(0b0100, 4);
    schreiben(static_cast<uint32_t>(laenge), 8);
    for (unsigned char c : text)
        schreiben(c, 8);
    const size_t frei = static_cast<size_t>(kap) * 8 - (woerter.size() * 8 + im_puffer);
    schreiben(0, static_cast<int>(std::min<size_t>(4, frei)));
    if (im_puffer > 0)
        schreiben(0, 8 - im_puffer);
    for (bool erst = true; woerter.size() < static_cast<size_t>(kap); erst = !erst)
        woerter.push_back(erst ? 0xEC : 0x11);
    auto rest = korrektur_woerter(woerter, k);
    woerter.insert(woerter.end(), rest.begin(), rest.end());

    const int n = 4 * version + 17;
    Aufbau aufbau(n);
    aufbau.suchmuster(0, 0);
    aufbau.suchmuster(0, n - 7);
    aufbau.suchmuster(n - 7, 0);
    for (int i = 8; i < n - 8; ++i) {
        aufbau.setzen(6, i, i % 2 == 0);
        aufbau.setzen(i, 6, i % 2 == 0);
    }
    if (version >= 2)
        aufbau.ausrichtung(n - 7);
    aufbau.format();
    aufbau.setzen(n - 8, 8, true);
    aufbau.daten(woerter);
    return std::move(aufbau).ergebnis();
}

std::string svg(std::string_view text) {
    auto matrix = kodieren(text);
    if (!matrix)
        return {};
    const size_t n = matrix->size();
    std::string pfad;
    for (size_t z = 0; z < n; ++z)
        for (size_t s = 0; s < n; ++s)
            if ((*matrix)[z][s])
                fmt::format_to(std::back_inserter(pfad), "M{},{}h1v1h-1z", s + 4, z + 4);
    const size_t seite = n + 8;
    return fmt::format(R"(<svg class="qr" role="img" aria-label="QR-Code" viewBox="0 0 {0} {0}" )"
                       R"(shape-rendering="crispEdges"><rect width="{0}" height="{0}" class="qr-grund"/>)"
                       R"(<path d="{1}" class="qr-modul"/></svg>)",
                       seite, pfad);
}

} // namespace qr
