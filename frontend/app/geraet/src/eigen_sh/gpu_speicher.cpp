// The graphics cards' memory from the kernel's DRM layer and this process's DRM files.
#include "eigen_sh/gpu_speicher.hpp"

#include "basis/basis.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string_view>

namespace eigen_sh::winbefehle::win {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> zeile(const fs::path& p) {
    std::ifstream f(p);
    std::string t;
    if (!f || !std::getline(f, t))
        return std::nullopt;
    while (!t.empty() && (t.back() == ' ' || t.back() == '\r' || t.back() == '\t'))
        t.pop_back();
    return t;
}

std::optional<int64_t> zahl(const fs::path& p) {
    const auto t = zeile(p);
    if (!t || t->empty())
        return std::nullopt;
    char* ende = nullptr;
    const long long v = std::strtoll(t->c_str(), &ende, 0);
    if (*ende)
        return std::nullopt;
    return int64_t(v);
}

std::optional<double> temperatur(int64_t milli) {
    const double c = double(milli) / 1000.0;
    if (!(c >= 0.0 && c <= 150.0))
        return std::nullopt;
    return c;
}

// The PCI address behind a card's device link ("0000:03:00.0"), or none when it is no PCI address.
std::optional<std::string> pci_adresse(const fs::path& geraet) {
    std::error_code f;
    const std::string a = fs::canonical(geraet, f).filename().string();
    const size_t d1 = a.find(':'), d2 = d1 == std::string::npos ? d1 : a.find(':', d1 + 1);
    if (f || d2 == std::string::npos || d2 == d1 + 1)
        return std::nullopt;
    return a;
}

std::optional<int32_t> pci_bus(const std::string& adresse) {
    const size_t d1 = adresse.find(':'), d2 = adresse.find(':', d1 + 1);
    const std::string teil = adresse.substr(d1 + 1, d2 - d1 - 1);
    char* ende = nullptr;
    const long bus = std::strtol(teil.c_str(), &ende, 16);
    if (*ende || bus < 0 || bus > 0xFFFF)
        return std::nullopt;
    return int32_t(bus);
}

// This process's dedicated memory per PCI address, from the "drm-pdev" and "drm-memory-vram" lines of
// its open DRM files; none when the folder cannot be read.
std::optional<std::map<std::string, uint64_t>> eigene_bytes(const fs::path& prozess) {
    std::error_code f;
    fs::directory_iterator it(prozess, f);
    if (f)
        return std::nullopt;
    std::map<std::string, uint64_t> summe;
    for (fs::directory_iterator ende; it != ende; it.increment(f)) {
        std::ifstream d(it->path());
        std::string z, pdev;
        std::optional<uint64_t> kib;
        while (std::getline(d, z)) {
            if (z.rfind("drm-pdev:", 0) == 0)
                pdev = std::string(basis::trimmen(std::string_view(z).substr(9)));
            else if (z.rfind("drm-memory-vram:", 0) == 0)
                kib = std::strtoull(z.c_str() + 16, nullptr, 10);
        }
        if (!pdev.empty() && kib)
            summe[pdev] += *kib * 1024;
        if (f)
            break;
    }
    return summe;
}

// The card's sensors: edge and junction of its hwmon entries, an unlabelled first one as the edge.
void sensoren_lesen(const fs::path& geraet, KartenMessung& m) {
    std::error_code f;
    for (fs::directory_iterator h(geraet / "hwmon", f), ende; !f && h != ende; h.increment(f))
        for (int i = 1; i <= 8; ++i) {
            const auto wert = zahl(h->path() / ("temp" + std::to_string(i) + "_input"));
            if (!wert)
                continue;
            const std::string marke = zeile(h->path() / ("temp" + std::to_string(i) + "_label")).value_or("");
            if (marke == "junction")
                m.temperatur_hotspot = temperatur(*wert);
            else if (marke == "edge" || (marke.empty() && i == 1))
                m.temperatur_kante = temperatur(*wert);
        }
}

bool angeschlossen(const fs::path& karte) {
    const std::string vorsilbe = karte.filename().string() + "-";
    std::error_code f;
    for (fs::directory_iterator a(karte, f), ende; !f && a != ende; a.increment(f))
        if (a->path().filename().string().rfind(vorsilbe, 0) == 0 &&
            zeile(a->path() / "status").value_or("") == "connected")
            return true;
    return false;
}

} // namespace

GpuSpeicherMessung gpu_speicher_lesen(const fs::path& drm, const fs::path& prozess) {
    return {drm, prozess};
}

std::optional<std::vector<KartenMessung>> gpu_messung_lesen(GpuSpeicherMessung& messung) {
    std::error_code f;
    fs::directory_iterator it(messung.drm, f);
    if (f)
        return std::nullopt;
    std::vector<fs::path> karten; // card0, card1, ...; not their connectors nor render nodes
    for (fs::directory_iterator ende; !f && it != ende; it.increment(f)) {
        const std::string name = it->path().filename().string();
        if (name.size() > 4 && name.rfind("card", 0) == 0 &&
            name.find_first_not_of("0123456789", 4) == std::string::npos)
            karten.push_back(it->path());
    }
    std::sort(karten.begin(), karten.end());
    // Read once per reading; unreadable, this reading has no own share on any card.
    const auto eigen = eigene_bytes(messung.prozess);
    std::vector<KartenMessung> aus;
    for (const fs::path& karte : karten) {
        const fs::path geraet = karte / "device";
        const auto hersteller = zahl(geraet / "vendor");
        const auto adresse = pci_adresse(geraet);
        const auto bus = adresse ? pci_bus(*adresse) : std::nullopt;
        if (!hersteller || *hersteller != 0x1002 || !bus ||
            std::any_of(aus.begin(), aus.end(), [&](const KartenMessung& k) { return k.bus == *bus; }))
            continue;
        KartenMessung m;
        m.bus = *bus;
        m.adresse = adresse;
        m.name = zeile(geraet / "product_name").value_or("");
        if (m.name.empty())
            m.name = karte.filename().string();
        sensoren_lesen(geraet, m);
        if (const auto v = zahl(geraet / "mem_info_vram_used"))
            m.belegt_bytes = uint64_t(std::max<int64_t>(0, *v));
        if (eigen) {
            const auto e = eigen->find(*adresse);
            m.eigen_bytes = e == eigen->end() ? 0 : e->second;
        }
        m.hat_anzeige = angeschlossen(karte) ? 1 : 0;
        m.erster_adapter = zeile(geraet / "boot_vga").value_or("0") == "1" ? 1 : 0;
        aus.push_back(std::move(m));
    }
    std::sort(aus.begin(), aus.end(),
              [](const KartenMessung& a, const KartenMessung& b) { return a.bus < b.bus; });
    return aus;
}

} // namespace eigen_sh::winbefehle::win
