// Sliding-window attempt counts per key, in memory for the life of the process.
#include "artefakte/artefakte.hpp"

#include <deque>
#include <mutex>
#include <unordered_map>

namespace artefakte {
using Uhr = std::chrono::steady_clock;
}

namespace artefakte {

namespace {

struct Versuche {
    std::mutex mutex;
    std::unordered_map<std::string, std::deque<Uhr::time_point>> zeiten;
};

Versuche& versuche() {
    static Versuche v;
    return v;
}

// Above 50000 keys, drops empty lists and keys whose last attempt is a day old.
void stutzen(Versuche& v, Uhr::time_point jetzt) {
    if (v.zeiten.size() <= 50000)
        return;
    std::erase_if(v.zeiten, [jetzt](const auto& e) {
        if (e.second.empty())
            return true;
        const auto letzte = e.second.back();
        return letzte <= jetzt &&
               std::chrono::duration_cast<std::chrono::seconds>(jetzt - letzte).count() >= 86400;
    });
}

} // namespace

uint64_t versuche_zaehlen(const std::string& schluessel, std::chrono::seconds fenster) {
    return versuche_zaehlen_zu(schluessel, fenster, Uhr::now());
}

uint64_t versuche_zaehlen_zu(const std::string& schluessel, std::chrono::seconds fenster,
                             Uhr::time_point jetzt) {
    auto& v = versuche();
    std::lock_guard sperre(v.mutex);
    stutzen(v, jetzt);
    const auto it = v.zeiten.find(schluessel);
    if (it == v.zeiten.end())
        return 0;
    std::erase_if(it->second,
                  [jetzt, fenster](Uhr::time_point t) { return t <= jetzt && jetzt - t >= fenster; });
    return it->second.size();
}

void versuch_merken(const std::string& schluessel) {
    versuch_merken_zu(schluessel, Uhr::now());
}

void versuch_merken_zu(const std::string& schluessel, Uhr::time_point jetzt) {
    auto& v = versuche();
    std::lock_guard sperre(v.mutex);
    stutzen(v, jetzt);
    v.zeiten[schluessel].push_back(jetzt);
}

bool versuch_erlaubt(const std::string& schluessel, uint64_t hoechstens, std::chrono::seconds fenster) {
    if (versuche_zaehlen(schluessel, fenster) >= hoechstens)
        return false;
    versuch_merken(schluessel);
    return true;
}

size_t versuche_schluessel() {
    auto& v = versuche();
    std::lock_guard sperre(v.mutex);
    return v.zeiten.size();
}

} // namespace artefakte
