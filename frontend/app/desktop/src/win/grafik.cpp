// Graphics adapters from /sys/class/drm: one card<N> entry per adapter, connectors as card<N>-<name>.
// Cards without a PCI vendor (virtual and software outputs) are no hardware adapters.
#include "win/win.hpp"

#include <algorithm>
#include <fstream>

namespace fs = std::filesystem;

namespace desktop::win {

namespace {

std::optional<std::string> zeile_lesen(const fs::path& datei) {
    std::ifstream ein(datei);
    std::string zeile;
    if (!ein || !std::getline(ein, zeile))
        return std::nullopt;
    while (!zeile.empty() && (zeile.back() == '\n' || zeile.back() == ' '))
        zeile.pop_back();
    return zeile;
}

std::optional<uint64_t> zahl_lesen(const fs::path& datei, int basis) {
    auto text = zeile_lesen(datei);
    if (!text || text->empty())
        return std::nullopt;
    try {
        size_t ende = 0;
        const uint64_t wert = std::stoull(*text, &ende, basis);
        return ende == text->size() ? std::optional<uint64_t>(wert) : std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

// The card number of "card<N>", or none for connectors and other entries.
std::optional<uint32_t> kartennummer(const std::string& name) {
    if (name.size() <= 4 || name.compare(0, 4, "card") != 0)
        return std::nullopt;
    const std::string rest = name.substr(4);
    if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        rest.size() > 6)
        return std::nullopt;
    return static_cast<uint32_t>(std::stoul(rest));
}

std::string karten_name(const fs::path& geraet, uint64_t hersteller, uint64_t modell) {
    if (auto name = zeile_lesen(geraet / "product_name"); name && !name->empty())
        return *name;
    std::string treiber;
    std::error_code fehler;
    const fs::path ziel = fs::read_symlink(geraet / "driver", fehler);
    if (!fehler)
        treiber = ziel.filename().string();
    char text[64];
    std::snprintf(text, sizeof text, "%04llx:%04llx", static_cast<unsigned long long>(hersteller),
                  static_cast<unsigned long long>(modell));
    return treiber.empty() ? std::string(text) : treiber + " " + text;
}

} // namespace

std::vector<GpuAdapter> gpu_adapter_lesen_aus(const fs::path& drm) {
    std::vector<std::pair<uint32_t, std::string>> karten;
    std::vector<std::string> anschluesse;
    std::error_code fehler;
    for (fs::directory_iterator it(drm, fehler), ende; !fehler && it != ende; it.increment(fehler)) {
        const std::string name = it->path().filename().string();
        if (auto nummer = kartennummer(name))
            karten.emplace_back(*nummer, name);
        else if (name.rfind("card", 0) == 0 && name.find('-') != std::string::npos)
            anschluesse.push_back(name);
    }
    std::sort(karten.begin(), karten.end());
    std::vector<GpuAdapter> liste;
    for (size_t i = 0; i < karten.size() && i < 32; ++i) {
        const auto& [nummer, name] = karten[i];
        const fs::path geraet = drm / name / "device";
        const auto hersteller = zahl_lesen(geraet / "vendor", 16);
        if (!hersteller)
            continue;
        const uint64_t modell = zahl_lesen(geraet / "device", 16).value_or(0);
        GpuAdapter a;
        a.name = karten_name(geraet, *hersteller, modell);
        a.luid_niedrig = nummer;
        a.videospeicher = zahl_lesen(geraet / "mem_info_vram_total", 10).value_or(0);
        const uint64_t sub_geraet = zahl_lesen(geraet / "subsystem_device", 16).value_or(0);
        const uint64_t sub_hersteller = zahl_lesen(geraet / "subsystem_vendor", 16).value_or(0);
        a.subsystem_id = static_cast<uint32_t>(((sub_geraet & 0xFFFF) << 16) | (sub_hersteller & 0xFFFF));
        for (const auto& anschluss : anschluesse)
            if (anschluss.rfind(name + "-", 0) == 0 && zeile_lesen(drm / anschluss / "status") == "connected")
                a.zeigt_an = true;
        a.erster = i == 0;
        liste.push_back(std::move(a));
    }
    return liste;
}

std::vector<GpuAdapter> gpu_adapter_lesen() {
    return gpu_adapter_lesen_aus("/sys/class/drm");
}

} // namespace desktop::win
