// The guard thread and what it reads on this platform: the card measurer over the engine's card list
// and the kernel's DRM cards, the memory from /proc, and the running programs.
#include "eigen_sh/gpu_speicher.hpp"
#include "engine_kern/bindung.hpp"
#include "engine_kern/eingabe.hpp"
#include "engine_kern/ki_ordner.hpp"
#include "engine_kern/wache.hpp"
#include "win/win.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace desktop::engine_kern {

namespace fs = std::filesystem;

namespace {

std::optional<double> temperatur(double c) {
    if (!(c >= 0.0 && c <= 150.0))
        return std::nullopt;
    return c;
}

// ZELTA_KARTEN_TEMP: "bus:kern[:hotspot]", comma-separated; read at every cycle.
struct Temperaturen {
    double kern;
    std::optional<double> hotspot;
};
std::map<int64_t, Temperaturen> temperaturen_lesen() {
    std::map<int64_t, Temperaturen> aus;
    const char* wert = std::getenv("ZELTA_KARTEN_TEMP");
    if (!wert)
        return aus;
    const std::string text = wert;
    size_t pos = 0;
    while (pos <= text.size()) {
        const size_t komma = std::min(text.find(',', pos), text.size());
        const std::string eintrag = text.substr(pos, komma - pos);
        pos = komma + 1;
        std::vector<std::string> teile;
        size_t a = 0;
        while (true) {
            const size_t d = eintrag.find(':', a);
            teile.push_back(eintrag.substr(a, d == std::string::npos ? d : d - a));
            if (d == std::string::npos)
                break;
            a = d + 1;
        }
        if (teile.size() < 2 || teile.size() > 3)
            continue;
        const auto bus = ganzzahl_lesen(teile[0]);
        char* ende = nullptr;
        const double kern = std::strtod(teile[1].c_str(), &ende);
        if (!bus || teile[1].empty() || *ende)
            continue;
        Temperaturen t{kern, std::nullopt};
        if (teile.size() == 3) {
            const double h = std::strtod(teile[2].c_str(), &ende);
            if (teile[2].empty() || *ende)
                continue;
            t.hotspot = h;
        }
        aus[*bus] = t;
    }
    return aus;
}

// The kernel's AMD cards with the device library's reading; the temperatures of the setting win.
std::vector<Kartenmessung> drm_karten(eigen_sh::winbefehle::win::GpuSpeicherMessung& messung,
                                      const std::map<int64_t, Temperaturen>& temps) {
    std::vector<Kartenmessung> karten;
    const auto gelesen = eigen_sh::winbefehle::win::gpu_messung_lesen(messung);
    if (!gelesen)
        return karten;
    for (const auto& k : *gelesen) {
        Kartenmessung m;
        m.bus = k.bus;
        m.kern_c = k.temperatur_kante;
        m.hotspot_c = k.temperatur_hotspot;
        if (k.belegt_bytes) {
            m.belegt_alle = k.belegt_bytes;
            m.belegt_eigen = k.eigen_bytes.value_or(0);
        }
        if (const auto t = temps.find(m.bus); t != temps.end()) {
            m.kern_c = temperatur(t->second.kern);
            m.hotspot_c = t->second.hotspot ? temperatur(*t->second.hotspot) : std::nullopt;
        }
        m.haupt_karte = k.erster_adapter == 1;
        m.bildschirm = k.hat_anzeige == 1;
        karten.push_back(std::move(m));
    }
    return karten;
}

uint64_t gb_bytes(const nlohmann::json& karte, const char* feld) {
    const auto it = karte.find(feld);
    if (it == karte.end() || !it->is_number())
        return 0;
    const double gb = it->get<double>();
    return gb > 0 ? uint64_t(std::llround(gb * 1e9)) : 0;
}

class LinuxMesser : public KartenMesser {
  public:
    explicit LinuxMesser(const fs::path& drm)
        : messung_(eigen_sh::winbefehle::win::gpu_speicher_lesen(drm)) {}
    std::optional<std::vector<Kartenmessung>> messen() override {
        const auto temps = temperaturen_lesen();
        std::vector<Kartenmessung> karten = drm_karten(messung_, temps);
        bool gelesen = !karten.empty();
        if (KernSchnittstelle* k = main::kern_tabelle()) {
            const auto liste = karten_lesen(*k, 1);
            if (liste.ok() && liste.wert->contains("karten") && (*liste.wert)["karten"].is_array()) {
                gelesen = true;
                for (const auto& c : (*liste.wert)["karten"]) {
                    if (!c.is_object() || !c.contains("bus") || !c["bus"].is_number_integer())
                        continue;
                    const int64_t bus = c["bus"].get<int64_t>();
                    if (std::any_of(karten.begin(), karten.end(),
                                    [&](const Kartenmessung& m) { return m.bus == bus; }))
                        continue;
                    // An emulated card: the engine's view of its memory, temperatures from the setting.
                    Kartenmessung m;
                    m.bus = bus;
                    const uint64_t gesamt = gb_bytes(c, "gesamtGB"), frei = gb_bytes(c, "frei2GB");
                    m.belegt_alle = gesamt > frei ? gesamt - frei : 0;
                    m.belegt_eigen = gb_bytes(c, "eigenGB");
                    const auto t = temps.find(bus);
                    m.kern_c = temperatur(t == temps.end() ? 40.0 : t->second.kern);
                    if (t != temps.end() && t->second.hotspot)
                        m.hotspot_c = temperatur(*t->second.hotspot);
                    m.bildschirm = false;
                    m.haupt_karte = false;
                    karten.push_back(std::move(m));
                }
            }
        }
        if (!gelesen)
            return std::nullopt;
        return karten;
    }

  private:
    eigen_sh::winbefehle::win::GpuSpeicherMessung messung_;
};

std::mutex anbindungSperre;
WachenAnbindung anbindung;

WachenAnbindung anbindung_kopie() {
    std::lock_guard l(anbindungSperre);
    return anbindung;
}

uint64_t kib_zeile(const std::string& zeile, const char* name) {
    return uint64_t(std::strtoull(zeile.c_str() + std::strlen(name), nullptr, 10)) * 1024;
}

} // namespace

std::unique_ptr<KartenMesser> gpu_speicher_lesen(const std::filesystem::path& drm) {
    return std::make_unique<LinuxMesser>(drm);
}

std::optional<std::vector<Kartenmessung>> karten_messen(KartenMesser& messer) {
    return messer.messen();
}

std::optional<RamMessung> ram_messen() {
    std::ifstream info("/proc/meminfo");
    if (!info)
        return std::nullopt;
    std::optional<uint64_t> gesamt, frei, zusage;
    std::string zeile;
    while (std::getline(info, zeile)) {
        if (zeile.rfind("MemTotal:", 0) == 0)
            gesamt = kib_zeile(zeile, "MemTotal:");
        else if (zeile.rfind("MemAvailable:", 0) == 0)
            frei = kib_zeile(zeile, "MemAvailable:");
        else if (zeile.rfind("Committed_AS:", 0) == 0)
            zusage = kib_zeile(zeile, "Committed_AS:");
    }
    if (!gesamt || !frei)
        return std::nullopt;
    RamMessung r;
    r.gesamt = *gesamt;
    r.belegt = *gesamt > *frei ? *gesamt - *frei : 0;
    r.zusage = zusage.value_or(0);
    // The private bytes of this process, swapped-out ones included.
    std::ifstream rollup("/proc/self/smaps_rollup");
    while (std::getline(rollup, zeile))
        for (const char* name : {"Private_Clean:", "Private_Dirty:", "Swap:"})
            if (zeile.rfind(name, 0) == 0)
                r.engine += kib_zeile(zeile, name);
    return r;
}

std::optional<uint32_t> pci_subsys_lesen(const std::string& geraet) {
    std::string t = geraet;
    for (char& c : t)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    size_t pos = t.find("SUBSYS_");
    if (pos == std::string::npos)
        return std::nullopt;
    pos += 7;
    if (pos < t.size() && t[pos] == '+')
        ++pos;
    if (t.size() < pos + 8)
        return std::nullopt;
    uint32_t wert = 0;
    for (size_t i = pos; i < pos + 8; ++i) {
        const char c = t[i];
        const int z = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (z < 0)
            return std::nullopt;
        wert = wert << 4 | uint32_t(z);
    }
    return wert;
}

WachenZelle& wachen_zelle() {
    static WachenZelle zelle;
    return zelle;
}

void wache_anbinden(WachenAnbindung neu) {
    std::lock_guard l(anbindungSperre);
    anbindung = std::move(neu);
}

void wache_takt(WachenLauf& lauf) {
    using Uhr = std::chrono::steady_clock;
    const auto beginn = Uhr::now();
    const std::optional<RamMessung> ram = ram_messen();
    const std::optional<std::vector<Kartenmessung>> karten =
        lauf.messer ? karten_messen(*lauf.messer) : std::optional<std::vector<Kartenmessung>>();
    if (lauf.takt % 4 == 0)
        lauf.spiele = desktop::laufende_spiele(win::prozess_pfade_lesen());

    const WachenAnbindung a = anbindung_kopie();
    const LadeBlick blick = a.lade_blick ? a.lade_blick() : LadeBlick{};
    double grenze;
    {
        std::lock_guard l(wachen_zelle().sperre);
        grenze = wachen_zelle().stand.grenze_gb;
    }
    const WachenGrenzen g = wachen_grenzen(grenze);

    if (blick.aktiv && karten)
        if (KernSchnittstelle* k = main::kern_tabelle())
            for (const auto& [hip, bus] : blick.karten) {
                const auto m = std::find_if(karten->begin(), karten->end(),
                                            [&](const Kartenmessung& x) { return x.bus == bus; });
                if (m == karten->end() || !m->belegt_alle || !m->belegt_eigen)
                    continue;
                const uint64_t fremd =
                    *m->belegt_alle > *m->belegt_eigen ? *m->belegt_alle - *m->belegt_eigen : 0;
                (void)belegung_melden(*k, hip, double(fremd) / 1e9, double(g.vram_grenze) / 1e9);
            }

    WachenPruefung p;
    p.jetzt_ms = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(beginn - lauf.start).count());
    p.ram = &ram;
    p.karten = &karten;
    p.busse = &blick.busse;
    p.aktiv = blick.aktiv;
    const WachenUrteil u = wache_pruefen(p, lauf.verlauf, g);

    {
        std::lock_guard l(wachen_zelle().sperre);
        WachenStand& s = wachen_zelle().stand;
        ++s.takte;
        s.letzte_messung = Uhr::now();
        s.ram = ram;
        s.karten = karten;
        s.spiele = lauf.spiele;
        s.sperre = u.sperre;
        s.dauer_ms = std::chrono::duration<double, std::milli>(Uhr::now() - beginn).count();
    }
    if (u.stopp) {
        const std::string zeile = "engine-wache: entlade – " + *u.stopp + "\n";
        std::fwrite(zeile.data(), 1, zeile.size(), stderr);
        std::fflush(stderr);
        if (a.entladen)
            a.entladen();
        {
            std::lock_guard l(wachen_zelle().sperre);
            wachen_zelle().stand.letzte_aktion = *u.stopp;
        }
        if (a.gestoppt)
            a.gestoppt(*u.stopp);
    }
    ++lauf.takt;
}

void wache_schleife() {
    WachenLauf lauf;
    lauf.messer = gpu_speicher_lesen();
    while (true) {
        const auto beginn = std::chrono::steady_clock::now();
        wache_takt(lauf);
        const auto vergangen = std::chrono::steady_clock::now() - beginn;
        if (vergangen < std::chrono::milliseconds(500))
            std::this_thread::sleep_for(std::chrono::milliseconds(500) - vergangen);
    }
}

void wache_starten() {
    if (!engine_api::bibliothek_gewaehlt())
        return;
    WachenZelle& z = wachen_zelle();
    {
        std::lock_guard l(z.sperre);
        if (z.stand.gestartet)
            return;
        z.stand.gestartet = true;
    }
    try {
        std::thread t(wache_schleife);
        pthread_setname_np(t.native_handle(), "engine-wache");
        t.detach();
    } catch (const std::system_error&) {
        std::lock_guard l(z.sperre);
        z.stand.gestartet = false;
    }
}

} // namespace desktop::engine_kern
