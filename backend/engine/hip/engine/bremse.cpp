#include "bremse.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kern {

namespace {
std::atomic<double> faktor{0};
std::atomic<bool> an{false};
std::atomic<long> pausenMs{0};
std::atomic<long> pausenN{0};
} // namespace

double bremseFestF() {
    static const double f = [] {
        const char* e = std::getenv("KVT_BREMSE_OHNE_ADL");
        return e ? std::atof(e) : 0.5;
    }();
    return f;
}

double bremseKarteLesen(int) {
    return -1;
}

void bremseStoppen() {
    an = false;
    faktor = 0;
}

bool bremseStarten(const std::vector<int>&) {
    bremseStoppen();
    pausenMs = 0;
    pausenN = 0;
    const char* schalter = std::getenv("KVT_BREMSE");
    if (schalter && std::atoi(schalter) == 0)
        return false;
    std::fprintf(stderr, "bremse: atiadlxx.dll fehlt -> Bremse fest (siehe festF)\n");
    const double f = bremseFestF();
    faktor = f;
    an = f > 0;
    return false;
}

double bremseStart() {
    return an ? faktor.load() : 0.0;
}

void bremsePause(double schrittMs) {
    const double f = faktor.load();
    if (!an || !(schrittMs > 0) || f < 0.3)
        return;
    const double p = std::min(schrittMs * f, 250.0);
    if (p < 0.5)
        return;
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(p * 1000)));
    pausenMs += static_cast<long>(p);
    ++pausenN;
}

long bremsePausenMs() {
    return pausenMs;
}
long bremsePausenN() {
    return pausenN;
}

} // namespace kern
