#include "ressourcen.hpp"

#include "fehler.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kern {

namespace {

constexpr int karten = 16;
constexpr uint64_t kopieStueck = 64ull << 20;
constexpr uint64_t fuellStueck = 256ull << 20;

struct Register {
    std::mutex m;
    std::unordered_map<void*, std::pair<int, uint64_t>> anlagen;
    std::unordered_map<void*, uint64_t> host;
    std::vector<std::pair<int, hipStream_t>> stroeme;
    std::vector<std::pair<int, hipEvent_t>> ereignisse;
    std::vector<std::pair<int, hipGraphExec_t>> graphen;
    double eigen[karten] = {};
    double spitze[karten] = {};
    double fremd[karten] = {};
};

Register& reg() {
    static Register r;
    return r;
}

std::atomic<int> wacheZustand{-1};

int aktuelleKarte() {
    int k = -1;
    if (hipGetDevice(&k) != hipSuccess)
        return -1;
    return k;
}

bool wacheAn() {
    int z = wacheZustand.load();
    if (z < 0) {
        const char* e = std::getenv("ZELTA_VRAM_WACHE");
        z = bibliotheksModus() || (e && std::strtol(e, nullptr, 10) == 1) ? 1 : 0;
        int erwartet = -1;
        if (!wacheZustand.compare_exchange_strong(erwartet, z))
            z = erwartet;
    }
    return z == 1;
}

// The guard's test before an allocation of `bytes` on card c; a refusal returns 2 in command-line
// mode and throws in library mode.
hipError_t wachePruefen(int c, uint64_t bytes) {
    size_t frei = 0, gesamt = 0;
    if (hipError_t f = hipMemGetInfo(&frei, &gesamt); f != hipSuccess)
        return f;
    const double sicht = double(gesamt - frei);
    double eigen = 0, belegt = sicht;
    if (c >= 0 && c < karten) {
        Register& r = reg();
        std::lock_guard l(r.m);
        eigen = r.eigen[c];
        belegt = std::max(r.fremd[c] + eigen, sicht);
    }
    const double grenze = wacheGB();
    if (passtUnterGrenze(belegt, double(bytes), grenze))
        return hipSuccess;
    std::fprintf(
        stderr,
        "VRAM-Wache: Karte %d belegt %.2f GB (eigene Anlagen %.2f, Karten-Sicht %.2f) + neu %.2f GB ueber "
        "%.1f GB - Anlage abgelehnt\n",
        c, belegt / 1e9, eigen / 1e9, sicht / 1e9, double(bytes) / 1e9, grenze);
    if (!bibliotheksModus())
        return hipErrorOutOfMemory;
    char name[40];
    int bus = -1;
    if (hipDeviceGetAttribute(&bus, hipDeviceAttributePciBusId, c) == hipSuccess && bus >= 0)
        std::snprintf(name, sizeof name, "Karte Bus %d", bus);
    else
        std::snprintf(name, sizeof name, "Karte %d", c);
    char text[300];
    std::snprintf(
        text, sizeof text,
        "Grafikspeicher reicht nicht: %s hat %.1f GB belegt, das naechste Stueck braucht %.1f GB, die "
        "Grenze ist %.1f GB",
        name, belegt / 1e9, double(bytes) / 1e9, grenze);
    throw Abbruch{5, text};
}

template <class T> void listeEintragen(std::vector<std::pair<int, T>>& liste, T x) {
    int k = aktuelleKarte();
    Register& r = reg();
    std::lock_guard l(r.m);
    liste.emplace_back(k, x);
}

// Takes the card's entries out of a list, keeping their order.
template <class T> std::vector<T> herausnehmen(std::vector<std::pair<int, T>>& liste, int karte) {
    std::vector<T> raus;
    std::vector<std::pair<int, T>> bleiben;
    for (auto& [k, x] : liste) {
        if (k == karte)
            raus.push_back(x);
        else
            bleiben.emplace_back(k, x);
    }
    liste.swap(bleiben);
    return raus;
}

} // namespace

bool passtUnterGrenze(double belegt, double neu, double grenzeGB) {
    if (!std::isfinite(belegt) || belegt < 0 || !std::isfinite(neu) || neu < 0)
        return false;
    return grenzeGB * 1e9 >= belegt + neu;
}

void wacheSchalten(bool an) {
    wacheZustand = an ? 1 : 0;
}

void wacheFremdSetzen(int karte, double bytes) {
    if (karte < 0 || karte >= karten || !(bytes >= 0))
        return;
    Register& r = reg();
    std::lock_guard l(r.m);
    r.fremd[karte] = bytes;
}

void wacheFremdAnheben(int karte, double bytes) {
    if (karte < 0 || karte >= karten || !std::isfinite(bytes) || bytes < 0)
        return;
    Register& r = reg();
    std::lock_guard l(r.m);
    r.fremd[karte] = std::max(r.fremd[karte], bytes);
}

hipError_t anlegen(void** ptr, uint64_t bytes) {
    if (!ptr)
        return hipErrorInvalidValue;
    pruefStelle("anlage");
    int c = -1;
    if (hipError_t f = hipGetDevice(&c); f != hipSuccess)
        return f;
    if (wacheAn()) {
        hipError_t f;
        try {
            f = wachePruefen(c, bytes);
        } catch (...) {
            *ptr = nullptr;
            throw;
        }
        if (f != hipSuccess) {
            *ptr = nullptr;
            return f;
        }
    }
    if (hipError_t f = hipMalloc(ptr, bytes); f != hipSuccess)
        return f;
    if (c < 0 || c >= karten)
        return hipSuccess;
    Register& r = reg();
    std::lock_guard l(r.m);
    r.anlagen[*ptr] = {c, bytes};
    r.eigen[c] += double(bytes);
    r.spitze[c] = std::max(r.spitze[c], r.eigen[c]);
    return hipSuccess;
}

hipError_t freigeben(void* ptr) {
    if (ptr) {
        Register& r = reg();
        std::lock_guard l(r.m);
        if (auto it = r.anlagen.find(ptr); it != r.anlagen.end()) {
            r.eigen[it->second.first] -= double(it->second.second);
            r.anlagen.erase(it);
        }
    }
    return hipFree(ptr);
}

hipError_t hostAnlegen(void** ptr, uint64_t bytes, unsigned flags) {
    hipError_t f = hipHostMalloc(ptr, bytes, flags);
    if (f == hipSuccess && ptr && *ptr) {
        Register& r = reg();
        std::lock_guard l(r.m);
        r.host[*ptr] = bytes;
    }
    return f;
}

hipError_t hostFreigeben(void* ptr) {
    if (ptr) {
        Register& r = reg();
        std::lock_guard l(r.m);
        r.host.erase(ptr);
    }
    return hipHostFree(ptr);
}

hipError_t stromAnlegen(hipStream_t* s, unsigned flags) {
    hipError_t f = hipStreamCreateWithFlags(s, flags);
    if (f == hipSuccess)
        listeEintragen(reg().stroeme, *s);
    return f;
}

hipError_t stromAnlegenPrio(hipStream_t* s, unsigned flags, int prio) {
    hipError_t f = hipStreamCreateWithPriority(s, flags, prio);
    if (f == hipSuccess)
        listeEintragen(reg().stroeme, *s);
    return f;
}

hipError_t stromAnlegenMaske(hipStream_t* s, uint32_t laenge, const uint32_t* maske) {
    hipError_t f = hipExtStreamCreateWithCUMask(s, laenge, maske);
    if (f == hipSuccess)
        listeEintragen(reg().stroeme, *s);
    return f;
}

hipError_t ereignisAnlegen(hipEvent_t* e, unsigned flags) {
    hipError_t f = hipEventCreateWithFlags(e, flags);
    if (f == hipSuccess)
        listeEintragen(reg().ereignisse, *e);
    return f;
}

hipError_t graphInstanziieren(hipGraphExec_t* ausf, hipGraph_t graph) {
    hipError_t f = hipGraphInstantiate(ausf, graph, nullptr, nullptr, 0);
    if (f == hipSuccess)
        listeEintragen(reg().graphen, *ausf);
    return f;
}

hipError_t kopieren(void* ziel, const void* quelle, uint64_t bytes, hipMemcpyKind art) {
    if (bytes <= kopieStueck) {
        pruefStelle("kopie");
        return hipMemcpy(ziel, quelle, bytes, art);
    }
    for (uint64_t p = 0; p < bytes; p += kopieStueck) {
        pruefStelle("kopie-teil");
        uint64_t n = std::min(kopieStueck, bytes - p);
        if (hipError_t f =
                hipMemcpy(static_cast<char*>(ziel) + p, static_cast<const char*>(quelle) + p, n, art);
            f != hipSuccess)
            return f;
    }
    return hipSuccess;
}

hipError_t fuellen(void* ziel, int wert, uint64_t bytes) {
    if (bytes <= fuellStueck) {
        pruefStelle("fuellen");
        return hipMemset(ziel, wert, bytes);
    }
    for (uint64_t p = 0; p < bytes; p += fuellStueck) {
        pruefStelle("fuellen-teil");
        uint64_t n = std::min(fuellStueck, bytes - p);
        if (hipError_t f = hipMemset(static_cast<char*>(ziel) + p, wert, n); f != hipSuccess)
            return f;
    }
    return hipSuccess;
}

int karteFreigeben(int karte, std::string* bericht) {
    int graphenFrei = 0, ereignisseFrei = 0, stroemeFrei = 0, anlagenFrei = 0, offen = 0;
    bool ausnahme = false;
    try {
        std::vector<hipGraphExec_t> graphen;
        std::vector<hipEvent_t> ereignisse;
        std::vector<hipStream_t> stroeme;
        std::vector<void*> anlagen;
        {
            Register& r = reg();
            std::lock_guard l(r.m);
            graphen = herausnehmen(r.graphen, karte);
            ereignisse = herausnehmen(r.ereignisse, karte);
            stroeme = herausnehmen(r.stroeme, karte);
            for (auto it = r.anlagen.begin(); it != r.anlagen.end();) {
                if (it->second.first == karte) {
                    anlagen.push_back(it->first);
                    it = r.anlagen.erase(it);
                } else
                    ++it;
            }
            if (karte >= 0 && karte < karten)
                r.eigen[karte] = 0;
        }
        const int alle = int(graphen.size() + ereignisse.size() + stroeme.size() + anlagen.size());
        if (hipSetDevice(karte) != hipSuccess) {
            offen = alle;
        } else {
            hipDeviceSynchronize();
            for (auto g : graphen)
                graphenFrei += hipGraphExecDestroy(g) == hipSuccess;
            for (auto e : ereignisse)
                ereignisseFrei += hipEventDestroy(e) == hipSuccess;
            for (auto s : stroeme)
                stroemeFrei += hipStreamDestroy(s) == hipSuccess;
            for (auto p : anlagen)
                anlagenFrei += hipFree(p) == hipSuccess;
            hipDeviceSynchronize();
            offen = alle - graphenFrei - ereignisseFrei - stroemeFrei - anlagenFrei;
        }
    } catch (...) {
        ausnahme = true;
    }
    if (bericht) {
        char text[200];
        std::snprintf(
            text, sizeof text,
            "Karte %d: %d Graphen, %d Ereignisse, %d Stroeme, %d Speicher-Anlagen freigegeben, noch offen %d",
            karte, graphenFrei, ereignisseFrei, stroemeFrei, anlagenFrei, offen);
        *bericht = text;
    }
    return offen + (ausnahme ? 1 : 0);
}

int hostAlleFreigeben(std::string* bericht) {
    int frei = 0, fehler = 0;
    bool ausnahme = false;
    try {
        std::unordered_map<void*, uint64_t> host;
        {
            Register& r = reg();
            std::lock_guard l(r.m);
            host.swap(r.host);
        }
        for (auto& [p, n] : host) {
            if (hipHostFree(p) == hipSuccess)
                ++frei;
            else
                ++fehler;
        }
    } catch (...) {
        ausnahme = true;
    }
    if (bericht) {
        char text[120];
        std::snprintf(text, sizeof text, "Host: %d gepinnte Puffer freigegeben, noch offen %d", frei, fehler);
        *bericht = text;
    }
    return fehler + (ausnahme ? 1 : 0);
}

int registerZaehlen() {
    Register& r = reg();
    std::lock_guard l(r.m);
    return int(r.stroeme.size() + r.anlagen.size() + r.ereignisse.size() + r.host.size() + r.graphen.size());
}

void registerVergessen() {
    Register& r = reg();
    std::lock_guard l(r.m);
    r.anlagen.clear();
    r.stroeme.clear();
    r.ereignisse.clear();
    r.graphen.clear();
    for (double& e : r.eigen)
        e = 0;
}

double eigeneBytes(int karte) {
    if (karte < 0 || karte >= karten)
        return 0;
    Register& r = reg();
    std::lock_guard l(r.m);
    return r.eigen[karte];
}

double spitzeBytes(int karte) {
    if (karte < 0 || karte >= karten)
        return 0;
    Register& r = reg();
    std::lock_guard l(r.m);
    return r.spitze[karte];
}

} // namespace kern
