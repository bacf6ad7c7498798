#include "fehler.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace kern {

namespace {

std::atomic<bool> bibliothek{false};
std::atomic<bool> abbruchMerker{false};
std::atomic<bool> monitorAn{false};
std::atomic<int64_t> letzteStelle{0};
std::atomic<int64_t> groessteLuecke{0};
std::atomic<double> grenzeGB{23.9};
// The name of the checkpoint that ended the largest gap; written rarely, under its own lock.
std::mutex namenSperre;
std::string lueckenName;

int64_t jetztNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

void abbruchMerkerSetzen(bool an) {
    abbruchMerker.store(an);
}

void pruefStelle(const char* name) {
    if (monitorAn.load(std::memory_order_relaxed)) {
        int64_t jetzt = jetztNs();
        int64_t luecke = jetzt - letzteStelle.exchange(jetzt);
        int64_t bisher = groessteLuecke.load();
        while (luecke > bisher && !groessteLuecke.compare_exchange_weak(bisher, luecke)) {
        }
        if (luecke > bisher) {
            std::lock_guard l(namenSperre);
            lueckenName = name;
        }
    }
    if (abbruchMerker.load() && bibliotheksModus())
        throw Abbruch{11, "Laden abgebrochen"};
}

void pruefStellenSchalten(bool an) {
    if (an) {
        groessteLuecke = 0;
        {
            std::lock_guard l(namenSperre);
            lueckenName.clear();
        }
        letzteStelle = jetztNs();
    }
    monitorAn = an;
}

double groessterAbstand(std::string& name) {
    {
        std::lock_guard l(namenSperre);
        name = lueckenName;
    }
    return double(groessteLuecke.load()) / 1e6;
}

void wacheGBSetzen(double gb) {
    grenzeGB = std::isfinite(gb) && gb >= 1 && gb <= 23.9 ? gb : 23.9;
}

double wacheGB() {
    return grenzeGB.load();
}

bool bibliotheksModus() {
    return bibliothek.load(std::memory_order_relaxed);
}

void bibliotheksModusSetzen(bool an) {
    bibliothek.store(an, std::memory_order_relaxed);
}

bool startPruefung() {
    static const bool schalter = [] {
        const char* e = std::getenv("ZELTA_START_PRUEFUNG");
        return e != nullptr && std::strtol(e, nullptr, 10) == 1;
    }();
    return schalter || bibliotheksModus();
}

void beenden(int status, int code) {
    if (!bibliotheksModus())
        std::exit(status);
    if (code == 0)
        code = status == 2 ? 20 : 21;
    throw Abbruch{code, "Kern-Abbruch (Code " + std::to_string(status) + ")"};
}

void hipFehler(hipError_t fehler, const char* text, const char* datei, int zeile) {
    const char* grund = hipGetErrorString(fehler);
    std::fprintf(stderr, "HIP-Fehler %s @ %s:%d: %s\n", text, datei, zeile, grund);
    if (!bibliotheksModus())
        std::exit(1);
    char puffer[600];
    std::snprintf(puffer, sizeof puffer, "HIP-Fehler %s @ %s:%d: %s", text, datei, zeile, grund);
    int code = fehler == hipErrorOutOfMemory                                   ? 5
               : fehler == hipErrorNoDevice || fehler == hipErrorInvalidDevice ? 1
                                                                               : 8;
    throw Abbruch{code, puffer};
}

} // namespace kern
