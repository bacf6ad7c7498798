#include "bremse.hpp"

#include "hip-geraet.hpp"
#include "leistung.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace kern {

namespace {

struct BremsKarte {
    int bus;
    std::vector<int> adapter;
    int aktiv = -1; // the adapter that answered the last reading
    double max = 0, summe = 0, jetzt = 0;
    long n = 0;
};

std::atomic<double> faktor{0};
std::atomic<bool> an{false};
std::atomic<bool> laeuft{false};
std::atomic<bool> halt{false};
std::atomic<long> pausenMs{0};
std::atomic<long> pausenN{0};
std::atomic<long> fehlProben{0};
std::mutex sperre; // the card list, the readings of the sampler and the record
std::vector<BremsKarte> karten;

// Settings: read at every start when set; a value once read stays until it is set again.
double spitze = 380, mittel = 330, startWert = 0;
int takt = 25;
bool startGesetzt = false;

void einstellungenLesen() {
    if (const char* e = std::getenv("KVT_BREMSE_SPITZE"))
        spitze = std::atof(e);
    if (const char* e = std::getenv("KVT_BREMSE_MITTEL"))
        mittel = std::atof(e);
    if (const char* e = std::getenv("KVT_BREMSE_TAKT")) {
        takt = std::atoi(e);
        if (takt < 11)
            takt = 10;
    }
    if (const char* e = std::getenv("KVT_BREMSE_START")) {
        startWert = std::atof(e);
        startGesetzt = true;
    }
}

// One reading of a card, under the brake lock: the remembered adapter first, else each of its adapters.
double karteLesen(BremsKarte& k) {
    const auto versuchen = [&](int a) -> double {
        bool unterstuetzt = false;
        int wert = 0;
        if (leistung::sensorLesen(a, leistung::sensorWatt, unterstuetzt, wert) && unterstuetzt && wert >= 0 &&
            wert <= 900) {
            k.aktiv = a;
            return wert;
        }
        return -1;
    };
    if (k.aktiv != -1)
        if (const double w = versuchen(k.aktiv); w >= 0)
            return w;
    for (int a : k.adapter)
        if (const double w = versuchen(a); w >= 0)
            return w;
    k.aktiv = -1;
    return -1;
}

bool fest() {
    const double f = bremseFestF();
    faktor = f;
    an = f > 0;
    return false;
}

void satzSchreiben(const std::string& pfad, double s, double fMax) {
    const std::string neu = pfad + ".neu";
    std::FILE* d = std::fopen(neu.c_str(), "w");
    if (!d)
        return; // a folder that does not exist: no record, silently
    {
        std::lock_guard<std::mutex> l(sperre);
        std::fprintf(
            d,
            "{\"s\":%.1f,\"f\":%.3f,\"fMax\":%.3f,\"pausenMs\":%ld,\"pausenN\":%ld,\"fehlProben\":%ld,"
            "\"spitze\":%.0f,\"mittel\":%.0f,\"karten\":[",
            s, faktor.load(), fMax, pausenMs.load(), pausenN.load(), fehlProben.load(), spitze, mittel);
        for (size_t i = 0; i < karten.size(); ++i) {
            const BremsKarte& k = karten[i];
            std::fprintf(d, "%s{\"bus\":%d,\"max\":%.0f,\"mittel\":%.1f,\"n\":%ld,\"jetzt\":%.0f}",
                         i ? "," : "", k.bus, k.max, k.n ? k.summe / double(k.n) : 0.0, k.n, k.jetzt);
        }
        std::fprintf(d, "]}\n");
    }
    std::fclose(d);
    std::error_code f;
    std::filesystem::rename(neu, pfad, f);
}

void faden() {
    const char* e = std::getenv("KVT_BREMSE_LOG");
    // No record path of its own: the record is written only where one is asked for.
    const std::string pfad = e ? e : "";
    using uhr = std::chrono::steady_clock;
    const auto t0 = uhr::now();
    auto letzter = t0;
    double fMax = 0, d = 0;
    while (true) {
        if (halt) {
            laeuft = false;
            return;
        }
        double f = -1;
        {
            std::lock_guard<std::mutex> l(sperre);
            for (BremsKarte& k : karten) {
                const double w = karteLesen(k);
                if (w < 0) {
                    ++fehlProben;
                    continue;
                }
                k.jetzt = w;
                k.max = std::max(k.max, w);
                k.summe += w;
                ++k.n;
                f = std::max(f, w);
            }
        }
        const double g = bremseRegel(faktor.load(), f, d, spitze, mittel, takt);
        faktor = g;
        fMax = std::max(fMax, g);
        const auto jetzt = uhr::now();
        if (jetzt - letzter >= std::chrono::seconds(1)) {
            if (!pfad.empty())
                satzSchreiben(pfad, std::chrono::duration<double>(jetzt - t0).count(), fMax);
            letzter = jetzt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(takt));
    }
}

} // namespace

double bremseRegel(double g, double f, double& d, double spitzeW, double mittelW, int taktMs) {
    if (f < 0)
        g = std::max(g, 0.5);
    else {
        d = d == 0 ? f : d + (taktMs / 1000.0) * (f - d);
        if (f >= spitzeW - 30)
            g += 0.25;
        else if (f >= mittelW + 10)
            g += 0.05;
        else if (d > mittelW - 10)
            g += 0.01;
        else if (f < mittelW - 30)
            g -= 0.02;
    }
    return std::clamp(g, 0.0, 3.0);
}

double bremseFestF() {
    static const double f = [] {
        const char* e = std::getenv("KVT_BREMSE_OHNE_ADL");
        return e ? std::atof(e) : 0.5;
    }();
    return f;
}

double bremseKarteLesen(int karte) {
    std::lock_guard<std::mutex> l(sperre);
    if (karte < 0 || size_t(karte) >= karten.size())
        return -1;
    return karteLesen(karten[size_t(karte)]);
}

void bremseStoppen() {
    halt = true;
    for (int i = 0; i < 400 && laeuft; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (laeuft)
        return; // the sampler still holds the library: nothing is released under it
    std::lock_guard<std::mutex> l(sperre);
    karten.clear();
    leistung::freigeben();
    an = false;
    faktor = 0;
}

bool bremseStarten(const std::vector<int>& kartenListe) {
    bremseStoppen();
    if (laeuft) {
        std::fprintf(stderr, "bremse: alter Faden endet nicht -> fest (siehe festF)\n");
        return fest();
    }
    halt = false;
    pausenMs = 0;
    pausenN = 0;
    fehlProben = 0;
    const char* schalter = std::getenv("KVT_BREMSE");
    if (schalter && std::atoi(schalter) == 0)
        return false;
    einstellungenLesen();
    if (!leistung::laden()) {
        std::fprintf(stderr, "bremse: atiadlxx.dll fehlt -> Bremse fest (siehe festF)\n");
        return fest();
    }
    const std::vector<leistung::Adapter> alle = leistung::adapter();
    if (alle.empty()) {
        std::fprintf(stderr, "bremse: ADL nicht nutzbar -> fest (siehe festF)\n");
        return fest();
    }
    std::vector<BremsKarte> liste;
    for (int k : kartenListe) {
        int bus = -1;
        if (hipDeviceGetAttribute(&bus, hipDeviceAttributePciBusId, k) != hipSuccess)
            bus = -1;
        BremsKarte b{bus, {}};
        for (const leistung::Adapter& a : alle)
            if (a.bus == bus)
                b.adapter.push_back(a.index);
        if (bus < 0 || b.adapter.empty()) {
            std::fprintf(stderr, "bremse: HIP %d (Bus %d) nicht in ADL -> fest (siehe festF)\n", k, bus);
            return fest();
        }
        liste.push_back(b);
    }
    {
        std::lock_guard<std::mutex> l(sperre);
        karten = std::move(liste);
        for (BremsKarte& k : karten)
            if (karteLesen(k) < 0) {
                std::fprintf(stderr, "bremse: Bus %d liefert keine Watt -> fest (siehe festF)\n", k.bus);
                karten.clear();
                return fest();
            }
    }
    faktor = startGesetzt ? startWert : 0.0;
    an = true;
    laeuft = true;
    try {
        std::thread(faden).detach();
    } catch (const std::system_error&) {
        laeuft = false;
        return fest();
    }
    std::fprintf(stderr, "bremse: an, %zu Karten, Spitze %.0f W, Mittel %.0f W, Takt %d ms\n", karten.size(),
                 spitze, mittel, takt);
    return true;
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
