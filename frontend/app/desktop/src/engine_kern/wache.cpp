// The guard's settings, its judgement of one cycle and the admission of a card.
#include "engine_kern/wache.hpp"

#include "engine_kern/eingabe.hpp"
#include "utf8.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace desktop::engine_kern {

namespace {

constexpr const char* RAM_SPERRE =
    "RAM-Wache: der Arbeitsspeicher ist zu voll. Laden geht wieder, wenn er frei ist.";

// A decimal floating-point number and nothing else (no hexadecimal form, no words).
std::optional<double> dezimal(const std::string& t) {
    if (t.empty() || t.find_first_not_of("0123456789.eE+-") != std::string::npos)
        return std::nullopt;
    char* ende = nullptr;
    const double x = std::strtod(t.c_str(), &ende);
    if (!ende || *ende != 0)
        return std::nullopt;
    return x;
}

uint64_t saettigen(double x) {
    if (!(x > 0))
        return 0;
    if (x >= 18446744073709551616.0)
        return UINT64_MAX;
    return uint64_t(x);
}

// GiB to bytes; numbers too large for 64 bits stay at the largest value.
uint64_t gib(uint64_t n) {
    return n >= (1ull << 34) ? UINT64_MAX : n << 30;
}

const Kartenmessung* messung_fuer(const std::vector<Kartenmessung>& karten, int64_t bus) {
    for (const auto& k : karten)
        if (k.bus == bus)
            return &k;
    return nullptr;
}

std::optional<std::string> zu_heiss(const Kartenmessung& m, const WachenGrenzen& g) {
    if (m.hotspot_c && *m.hotspot_c > g.hotspot_max_c)
        return fmt::format("Bus {} Hotspot {:.0f} °C > {:.0f} °C", m.bus, *m.hotspot_c, g.hotspot_max_c);
    if (m.kern_c && *m.kern_c > g.kern_max_c)
        return fmt::format("Bus {} Kern {:.0f} °C > {:.0f} °C", m.bus, *m.kern_c, g.kern_max_c);
    return std::nullopt;
}

std::optional<std::string> nicht_messbar(const Kartenmessung& m) {
    if (!m.belegt_alle)
        return fmt::format("Bus {}: belegter Grafikspeicher nicht messbar", m.bus);
    if (!m.kern_c && !m.hotspot_c)
        return fmt::format("Bus {}: Temperatur nicht messbar", m.bus);
    return std::nullopt;
}

} // namespace

WachenGrenzen wachen_grenzen(double grenze_gb) {
    double grenze = grenze_gb > 1.0 && grenze_gb < 1024.0 ? grenze_gb : 23.9;
    if (const char* wert = std::getenv("ZELTA_KI_WACHE_GB"); wert && engine::utf8::gueltig(wert))
        if (const auto x = dezimal(weissTrimmen(wert)); x && *x > 1.0 && *x < grenze)
            grenze = *x;
    WachenGrenzen g;
    g.ram = ram_grenzen();
    g.vram_grenze = saettigen(grenze * 1e9);
    return g;
}

RamGrenzen ram_grenzen() {
    if (const char* wert = std::getenv("ZELTA_KI_RAM_GIB"); wert && engine::utf8::gueltig(wert))
        if (auto r = ram_grenzen_lesen(wert))
            return *r;
    return RamGrenzen{};
}

std::optional<RamGrenzen> ram_grenzen_lesen(const std::string& text) {
    std::vector<uint64_t> zahlen;
    size_t pos = 0;
    while (true) {
        const size_t komma = text.find(',', pos);
        const auto z = vorzeichenlos_lesen(
            weissTrimmen(text.substr(pos, komma == std::string::npos ? komma : komma - pos)));
        if (!z)
            return std::nullopt;
        zahlen.push_back(*z);
        if (komma == std::string::npos)
            break;
        pos = komma + 1;
    }
    if (zahlen.size() != 4)
        return std::nullopt;
    const uint64_t a = zahlen[0], b = zahlen[1], c = zahlen[2], d = zahlen[3];
    if (a == 0 || b == 0 || c >= a || d >= b || b >= (1u << 20))
        return std::nullopt;
    RamGrenzen r;
    r.engine_max = gib(a);
    r.gesamt_max = gib(b);
    r.engine_frei = gib(c);
    r.gesamt_frei = gib(d);
    return r;
}

std::string gib_text(uint64_t bytes) {
    std::string t = fmt::format("{:.1f}", double(bytes) / double(1ull << 30));
    std::replace(t.begin(), t.end(), '.', ',');
    return t;
}

std::optional<std::string> ram_pruefen(uint64_t jetzt_ms, uint64_t engine, uint64_t belegt, bool aktiv,
                                       RamVerlauf& v, const RamGrenzen& g) {
    std::vector<std::string> teile;
    if (engine > g.engine_max)
        teile.push_back(fmt::format("Engine {} GiB > {}", gib_text(engine), gib_text(g.engine_max)));
    if (belegt > g.gesamt_max)
        teile.push_back(fmt::format("Gesamt {} GiB > {}", gib_text(belegt), gib_text(g.gesamt_max)));
    if (!teile.empty()) {
        if (v.gesperrt) {
            v.takte = 0;
            return std::nullopt;
        }
        v = {jetzt_ms, 0, true};
        if (aktiv)
            return fmt::format("RAM-Wache: {}", fmt::join(teile, ", "));
        return std::nullopt;
    }
    if (!v.gesperrt) {
        v.seit = 0;
        v.takte = 0;
        return std::nullopt;
    }
    if (engine < g.engine_frei && belegt < g.gesamt_frei) {
        ++v.takte;
        const uint64_t dauer = jetzt_ms >= v.seit ? jetzt_ms - v.seit : 0;
        if (v.takte >= g.frei_takte && dauer >= g.frei_warten_ms)
            v = {0, 0, false};
    } else
        v.takte = 0;
    return std::nullopt;
}

WachenUrteil wache_pruefen(const WachenPruefung& p, WachenVerlauf& verlauf, const WachenGrenzen& g) {
    WachenUrteil u;
    std::optional<std::string> problem;
    auto melden = [&](std::string text) {
        if (!problem)
            problem = std::move(text);
    };
    const uint64_t jetzt = p.jetzt_ms;

    if (p.ram && *p.ram)
        u.stopp = ram_pruefen(jetzt, (*p.ram)->engine, (*p.ram)->belegt, p.aktiv, verlauf.ram, g.ram);
    else
        melden("Arbeitsspeicher nicht messbar");
    if (verlauf.ram.gesperrt)
        u.sperre = RAM_SPERRE;

    if (!p.karten || !*p.karten) {
        melden("Grafikkarten nicht messbar");
        verlauf.vram_ueber_seit.reset();
    } else {
        const auto& karten = **p.karten;
        std::optional<std::pair<int64_t, uint64_t>> groesste;
        for (int64_t bus : p.busse ? *p.busse : std::vector<int64_t>{}) {
            const Kartenmessung* m = messung_fuer(karten, bus);
            if (!m) {
                melden(fmt::format("Bus {} fehlt in der Messung", bus));
                continue;
            }
            if (auto t = nicht_messbar(*m))
                melden(std::move(*t));
            if (p.aktiv && !u.stopp)
                if (auto t = zu_heiss(*m, g))
                    u.stopp = "Temperatur-Wache: " + *t;
            if (m->belegt_alle && *m->belegt_alle > g.vram_grenze &&
                (!groesste || *m->belegt_alle > groesste->second))
                groesste = std::pair{bus, *m->belegt_alle};
        }
        if (!groesste)
            verlauf.vram_ueber_seit.reset();
        else {
            if (!verlauf.vram_ueber_seit)
                verlauf.vram_ueber_seit = jetzt;
            const uint64_t dauer = jetzt >= *verlauf.vram_ueber_seit ? jetzt - *verlauf.vram_ueber_seit : 0;
            const bool weit = groesste->second > g.vram_grenze + g.vram_spielraum;
            if (p.aktiv && !u.stopp && (dauer > g.vram_nachsicht_ms || weit)) {
                std::string t =
                    fmt::format("VRAM-Wache: Bus {} {:.1f} GB belegt, Grenze {:.1f} GB", groesste->first,
                                double(groesste->second) / 1e9, double(g.vram_grenze) / 1e9);
                std::replace(t.begin(), t.end(), '.', ',');
                u.stopp = std::move(t);
            }
        }
    }

    if (!problem) {
        verlauf.ohne_messung_seit.reset();
        return u;
    }
    if (!verlauf.ohne_messung_seit)
        verlauf.ohne_messung_seit = jetzt;
    const uint64_t ohne = jetzt >= *verlauf.ohne_messung_seit ? jetzt - *verlauf.ohne_messung_seit : 0;
    if (p.aktiv && !u.stopp && ohne >= g.ohne_messung_max_ms)
        u.stopp = fmt::format("Wache ohne Messung seit {} s ({})", g.ohne_messung_max_ms / 1000, *problem);
    u.sperre = verlauf.ram.gesperrt ? std::string(RAM_SPERRE)
                                    : fmt::format("Die Wache kann nicht messen: {}.", *problem);
    return u;
}

std::optional<std::string> karte_zulassen(const Kartenmessung& m, const std::vector<std::string>& spiele,
                                          const WachenGrenzen& g) {
    if (auto t = nicht_messbar(m))
        return fmt::format("Die Wache kann die Karte nicht messen ({}).", *t);
    if (auto t = zu_heiss(m, g))
        return fmt::format("Karte zu heiß: {}.", *t);
    if (!spiele.empty() && m.haupt_karte.value_or(true))
        return fmt::format("Auf Karte Bus {} läuft gerade ein Spiel ({}).", m.bus, fmt::join(spiele, ", "));
    return std::nullopt;
}

} // namespace desktop::engine_kern

namespace desktop {

std::vector<std::string> laufende_spiele(const std::vector<std::string>& pfade) {
    static const char* const STARTER[] = {
        "steam",        "steamwebhelper",    "eadesktop",          "battle.net",
        "galaxyclient", "epicgameslauncher", "riotclientservices", "upc"};
    static const char* const MARKEN[] = {
        "steamapps\\common", "epic games",   "ea games",  "electronic arts", "battle.net",
        "riot games",        "ubisoft game", "gog games", "xboxgames",       "modifiablewindowsapps"};
    std::vector<std::string> namen;
    for (const std::string& roh : pfade) {
        std::string p;
        icu::UnicodeString::fromUTF8(icu::StringPiece(roh.data(), static_cast<int32_t>(roh.size())))
            .toLower(icu::Locale::getRoot())
            .toUTF8String(p);
        std::replace(p.begin(), p.end(), '/', '\\');
        const size_t strich = p.rfind('\\');
        std::string name = strich == std::string::npos ? p : p.substr(strich + 1);
        if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".exe") == 0)
            name.resize(name.size() - 4);
        if (name.empty())
            continue;
        if (std::any_of(std::begin(STARTER), std::end(STARTER), [&](const char* s) { return name == s; }))
            continue;
        const bool spiel =
            name == "bf6" || std::any_of(std::begin(MARKEN), std::end(MARKEN),
                                         [&](const char* m) { return p.find(m) != std::string::npos; });
        if (spiel && std::find(namen.begin(), namen.end(), name) == namen.end())
            namen.push_back(std::move(name));
    }
    return namen;
}

} // namespace desktop
