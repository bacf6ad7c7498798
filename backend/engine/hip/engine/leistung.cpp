#include "leistung.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

namespace leistung {

namespace {

struct Eintrag {
    int bus;
    int watt; // negative: unsupported sensor
};

struct Zustand {
    std::mutex m;
    std::optional<std::vector<Eintrag>> liste; // none: no library
    bool gelesen = false;
    bool geladen = false;
};

Zustand& z() {
    static Zustand s;
    return s;
}

// "bus:watt,..." -> entries; none for an empty, "keine" or malformed list.
std::optional<std::vector<Eintrag>> lesen(const std::string& t) {
    if (t.empty() || t == "keine")
        return std::nullopt;
    std::vector<Eintrag> v;
    size_t a = 0;
    while (a <= t.size()) {
        const size_t e = std::min(t.find(',', a), t.size());
        const std::string teil = t.substr(a, e - a);
        const size_t dp = teil.find(':');
        if (dp == std::string::npos || dp == 0 || dp + 1 == teil.size())
            return std::nullopt;
        char* ende = nullptr;
        const long bus = std::strtol(teil.c_str(), &ende, 10);
        if (ende != teil.c_str() + dp || bus < 0)
            return std::nullopt;
        int watt = -1;
        if (teil.substr(dp + 1) != "-") {
            const long w = std::strtol(teil.c_str() + dp + 1, &ende, 10);
            if (*ende != '\0')
                return std::nullopt;
            watt = int(w);
        }
        v.push_back({int(bus), watt});
        a = e + 1;
    }
    return v;
}

void sicherGelesen(Zustand& s) {
    if (s.gelesen)
        return;
    const char* e = std::getenv("ZELTA_KARTEN_WATT");
    s.liste = lesen(e ? e : "");
    s.gelesen = true;
}

} // namespace

bool laden() {
    Zustand& s = z();
    std::lock_guard<std::mutex> l(s.m);
    sicherGelesen(s);
    s.geladen = s.liste.has_value();
    return s.geladen;
}

void freigeben() {
    Zustand& s = z();
    std::lock_guard<std::mutex> l(s.m);
    s.geladen = false;
}

std::vector<Adapter> adapter() {
    Zustand& s = z();
    std::lock_guard<std::mutex> l(s.m);
    std::vector<Adapter> a;
    if (!s.geladen || !s.liste)
        return a;
    for (size_t i = 0; i < s.liste->size(); ++i)
        a.push_back({int(i), (*s.liste)[i].bus});
    return a;
}

bool sensorLesen(int adapterIndex, int sensor, bool& unterstuetzt, int& wert) {
    Zustand& s = z();
    std::lock_guard<std::mutex> l(s.m);
    if (!s.geladen || !s.liste || adapterIndex < 0 || size_t(adapterIndex) >= s.liste->size())
        return false;
    const Eintrag& e = (*s.liste)[size_t(adapterIndex)];
    unterstuetzt = sensor == sensorWatt && e.watt >= 0;
    wert = unterstuetzt ? e.watt : 0;
    return true;
}

void einrichten(const std::string& beschreibung) {
    Zustand& s = z();
    std::lock_guard<std::mutex> l(s.m);
    s.liste = lesen(beschreibung);
    s.gelesen = true;
    s.geladen = false;
}

void wattSetzen(int bus, int watt) {
    Zustand& s = z();
    std::lock_guard<std::mutex> l(s.m);
    sicherGelesen(s);
    if (s.liste)
        for (Eintrag& e : *s.liste)
            if (e.bus == bus)
                e.watt = watt;
}

} // namespace leistung
