#include "messung.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace engine::messung {

namespace {

std::optional<uint32_t> feldLesen(const std::string& f) {
    if (f.size() < 3 || f[0] != '0' || f[1] != 'x')
        return std::nullopt;
    size_t i = 2;
    if (f[i] == '+')
        ++i;
    if (i >= f.size())
        return std::nullopt;
    uint64_t v = 0;
    for (; i < f.size(); ++i) {
        const char c = f[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            return std::nullopt;
        v = v * 16 + uint64_t(d);
        if (v > 0xFFFFFFFFull)
            return std::nullopt;
    }
    return uint32_t(v);
}

} // namespace

std::optional<Luid> luid_aus_name(const std::string& roh) {
    std::string name = roh;
    for (char& c : name)
        if (c >= 'A' && c <= 'Z')
            c = char(c + 32);
    const size_t p = name.find("luid_");
    if (p == std::string::npos)
        return std::nullopt;
    const std::string rest = name.substr(p + 5);
    const size_t u = rest.find('_');
    if (u == std::string::npos)
        return std::nullopt;
    const size_t u2 = rest.find('_', u + 1);
    const auto hoch = feldLesen(rest.substr(0, u));
    const auto tief = feldLesen(rest.substr(u + 1, u2 == std::string::npos ? std::string::npos : u2 - u - 1));
    if (!hoch || !tief)
        return std::nullopt;
    return Luid{*tief, int32_t(*hoch)};
}

std::optional<std::map<Luid, int64_t>>
speicher_je_luid(const std::optional<std::vector<ZaehlerEintrag>>& eintraege) {
    if (!eintraege)
        return std::nullopt;
    std::map<Luid, int64_t> summe;
    for (const ZaehlerEintrag& e : *eintraege) {
        if (e.status != 0 || !e.name)
            continue;
        // Names longer than 200 units are cut there, as the counter array hands them out.
        const auto luid = luid_aus_name(e.name->substr(0, 200));
        if (!luid)
            continue;
        summe[*luid] += std::max<int64_t>(e.wert, 0);
    }
    return summe;
}

std::optional<std::vector<ZaehlerEintrag>> drm_zaehler(const std::string& ordner) {
    namespace fs = std::filesystem;
    std::error_code f;
    std::vector<ZaehlerEintrag> aus;
    for (const auto& e : fs::directory_iterator(ordner, f)) {
        const std::string n = e.path().filename().string();
        // card0, card1, ...; the connectors (card0-DP-1) are not cards.
        if (n.rfind("card", 0) != 0 || n.size() == 4 ||
            n.find_first_not_of("0123456789", 4) != std::string::npos)
            continue;
        std::ifstream d(e.path() / "device" / "mem_info_vram_used");
        long long bytes;
        if (!(d >> bytes))
            continue;
        char name[64];
        std::snprintf(name, sizeof name, "luid_0x00000000_0x%08lx_phys_0", std::stoul(n.substr(4)));
        aus.push_back({std::string(name), 0, bytes});
    }
    if (aus.empty())
        return std::nullopt;
    return aus;
}

} // namespace engine::messung
