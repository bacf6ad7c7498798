#include "main/ereignis.hpp"

#include <mutex>

namespace desktop::main {

namespace {
std::mutex proxy_sperre, monitor_sperre, freigabe_sperre;
std::optional<Proxy> proxy_fach;
Monitor monitor_fach;
std::optional<Freigabe> freigabe_fach;
} // namespace

void proxy_merken(Proxy proxy) {
    std::lock_guard sperre(proxy_sperre);
    proxy_fach = std::move(proxy);
}

std::optional<Proxy> proxy_holen() {
    std::lock_guard sperre(proxy_sperre);
    return proxy_fach;
}

void monitor_setzen(Monitor monitor) {
    std::lock_guard sperre(monitor_sperre);
    monitor_fach = monitor;
}

Monitor monitor_holen() {
    std::lock_guard sperre(monitor_sperre);
    return monitor_fach;
}

void freigabe_stellen(std::string id, std::string art) {
    std::lock_guard sperre(freigabe_sperre);
    freigabe_fach = Freigabe{std::move(id), std::move(art), std::nullopt};
}

std::optional<Antwort> freigabe_antwort_lesen(const std::string& id) {
    std::lock_guard sperre(freigabe_sperre);
    if (!freigabe_fach || freigabe_fach->id != id)
        return std::nullopt;
    return freigabe_fach->antwort;
}

void freigabe_leeren() {
    std::lock_guard sperre(freigabe_sperre);
    freigabe_fach.reset();
}

void freigabe_antwort(const std::string& nachricht) {
    constexpr std::string_view vorsatz = "frage:";
    if (nachricht.size() < vorsatz.size() || nachricht.compare(0, vorsatz.size(), vorsatz) != 0)
        return;
    const size_t trenner = nachricht.find(':', vorsatz.size());
    if (trenner == std::string::npos)
        return;
    const std::string id = nachricht.substr(vorsatz.size(), trenner - vorsatz.size());
    const std::string wert = nachricht.substr(trenner + 1);
    std::lock_guard sperre(freigabe_sperre);
    if (!freigabe_fach || freigabe_fach->id != id || freigabe_fach->antwort)
        return;
    if (wert == "ja")
        freigabe_fach->antwort = Antwort::ja;
    else if (wert == "nein")
        freigabe_fach->antwort = Antwort::nein;
    else if (wert == "immer" && freigabe_fach->art == "ordner")
        freigabe_fach->antwort = Antwort::immer;
}

} // namespace desktop::main
