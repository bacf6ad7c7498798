#include "engine_kern/grafikkarte.hpp"

#include "engine_kern/eingabe.hpp"

#include "win/win.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fstream>

namespace desktop::main {

namespace {

constexpr const char* ANZEIGE_KLASSE =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}";

bool gleich_ohne_fall(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = char(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

std::string sysfs_hex(const std::string& datei) {
    std::ifstream f(datei);
    std::string t;
    std::getline(f, t);
    if (t.rfind("0x", 0) == 0)
        t = t.substr(2);
    for (char& c : t)
        if (c >= 'a' && c <= 'f')
            c = char(c - 'a' + 'A');
    return t;
}

// The values a display adapter's class subkey holds, for one DRM card.
std::optional<std::string> drm_wert(const win::GpuAdapter& a, const std::string& name) {
    const std::string geraet = fmt::format("/sys/class/drm/card{}/device/", a.luid_niedrig);
    if (gleich_ohne_fall(name, "MatchingDeviceId"))
        return fmt::format("PCI\\VEN_{}&DEV_{}&SUBSYS_{:08X}", sysfs_hex(geraet + "vendor"),
                           sysfs_hex(geraet + "device"), a.subsystem_id);
    if (gleich_ohne_fall(name, "HardwareInformation.qwMemorySize"))
        return std::to_string(a.videospeicher);
    if (gleich_ohne_fall(name, "DriverDesc"))
        return a.name;
    return std::nullopt;
}

} // namespace

std::vector<std::vector<std::optional<std::string>>>
registrierung_lesen(const std::string& schluessel, const std::vector<std::string>& namen) {
    std::vector<std::vector<std::optional<std::string>>> aus;
    for (const std::string& unter : win::reg_unterschluessel(win::Hive::lokale_maschine, schluessel)) {
        std::vector<std::optional<std::string>> werte;
        for (const std::string& name : namen) {
            const auto w = win::reg_wert_lesen(win::Hive::lokale_maschine, schluessel + "\\" + unter, name);
            if (!w)
                werte.emplace_back();
            else if (w->typ == win::RegWert::Typ::zahl)
                werte.emplace_back(std::to_string(w->zahl));
            else
                werte.emplace_back(w->text);
        }
        aus.push_back(std::move(werte));
    }
    if (gleich_ohne_fall(schluessel, ANZEIGE_KLASSE))
        for (const win::GpuAdapter& a : win::gpu_adapter_lesen()) {
            std::vector<std::optional<std::string>> werte;
            for (const std::string& name : namen)
                werte.push_back(drm_wert(a, name));
            aus.push_back(std::move(werte));
        }
    return aus;
}

} // namespace desktop::main

namespace desktop::lokale_engine {

namespace {

constexpr uint64_t MINDEST_SPEICHER = 20000000000ull;
constexpr const char* GRUND = "Nötig: Radeon RX 7900 XTX/XT mit mind. 20 GB";

bool passt(const GrafikAdapter& a) {
    if (a.id.find("VEN_1002") == std::string::npos || a.speicher < MINDEST_SPEICHER)
        return false;
    for (const char* dev : {"744C", "7448", "7449", "744A", "744B", "745E"})
        if (a.id.find(std::string("DEV_") + dev) != std::string::npos)
            return true;
    return false;
}

} // namespace

std::optional<GrafikAdapter> adapter_lesen(const std::optional<std::string>& id,
                                           const std::optional<std::string>& speicher,
                                           const std::optional<std::string>& name) {
    if (!id)
        return std::nullopt;
    GrafikAdapter a;
    a.id = *id;
    for (char& c : a.id)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    a.speicher = speicher ? engine_kern::vorzeichenlos_lesen(*speicher).value_or(0) : 0;
    a.name = name.value_or("");
    return a;
}

KartenUrteil karte_pruefen(const std::vector<GrafikAdapter>& adapter) {
    const GrafikAdapter* gewaehlt = nullptr;
    for (const GrafikAdapter& a : adapter)
        if (passt(a) && (!gewaehlt || a.speicher >= gewaehlt->speicher))
            gewaehlt = &a;
    if (gewaehlt)
        return {true, fmt::format("{} ({} GB)", gewaehlt->name.empty() ? "Radeon RX 7900" : gewaehlt->name,
                                  gewaehlt->speicher / 1000000000ull)};
    std::vector<std::string> namen;
    for (const GrafikAdapter& a : adapter)
        if (!a.name.empty())
            namen.push_back(a.name);
    if (namen.empty())
        return {false, GRUND};
    return {false, fmt::format("{} (gefunden: {})", GRUND, fmt::join(namen, ", "))};
}

KartenUrteil karte() {
    static const KartenUrteil urteil = [] {
        std::vector<GrafikAdapter> adapter;
        for (const auto& werte : main::registrierung_lesen(
                 "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}",
                 {"MatchingDeviceId", "HardwareInformation.qwMemorySize", "DriverDesc"}))
            if (auto a = adapter_lesen(werte[0], werte[1], werte[2]))
                adapter.push_back(std::move(*a));
        return karte_pruefen(adapter);
    }();
    return urteil;
}

} // namespace desktop::lokale_engine
