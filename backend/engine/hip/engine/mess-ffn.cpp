#include "mess-ffn.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const geraet::Kernel messK{"messK", 1024};

struct MessKarte {
    uint32_t* puffer = nullptr;
    int32_t anzahl = 0;
    int32_t letzteSchicht = -1;
    int32_t token = -1;
    hipStream_t strom = nullptr;
};

struct Messung {
    bool an = false;
    std::string pfad;
    std::FILE* datei = nullptr;
    int W = 0, stride = 0;
    int verworfen = 0;
    bool breitGemeldet = false, vollGemeldet = false;
    MessKarte karten[8];
};

Messung mess;

// The record of one row: identity words, the counts above 1e-3, 1e-2 and 1e-1 (strictly above),
// "bstar" = the f32 bits of the magnitude of the ceil(K / 10)-th largest activation, and the mask,
// bit i % 32 of word i / 32 set for the activations at or above that magnitude (the top tenth; ties at
// the boundary are all marked), zero activations never.
void messKoerper(const int8_t* xq, const float* xs, int K, uint32_t* satz, uint32_t tok, uint32_t layer,
                 uint32_t karte) {
    std::vector<float> a(static_cast<size_t>(K));
    uint32_t c3 = 0, c2 = 0, c1 = 0;
    for (int i = 0; i < K; ++i) {
        a[size_t(i)] = std::fabs(float(xq[i]) * xs[i / 32]);
        c3 += a[size_t(i)] > 1e-3f;
        c2 += a[size_t(i)] > 1e-2f;
        c1 += a[size_t(i)] > 1e-1f;
    }
    float bstar = 0;
    if (K > 0) {
        std::vector<float> s = a;
        const size_t k = size_t((K + 9) / 10) - 1;
        std::nth_element(s.begin(), s.begin() + std::ptrdiff_t(k), s.end(), std::greater<float>());
        bstar = s[k];
    }
    satz[0] = tok;
    satz[1] = layer;
    satz[2] = karte;
    satz[3] = uint32_t(K);
    satz[4] = c3;
    satz[5] = c2;
    satz[6] = c1;
    std::memcpy(&satz[7], &bstar, 4);
    for (int i = 0; i < K; ++i)
        if (a[size_t(i)] > 0 && a[size_t(i)] >= bstar)
            satz[kern::messKopf + i / 32] |= 1u << (i % 32);
}

void kopfSchreiben(int K) {
    std::FILE* f = std::fopen((mess.pfad + ".json").c_str(), "w");
    if (!f)
        return;
    std::fprintf(
        f,
        "{\"format\":\"mess-ffn-1\",\"kopf\":%d,\"wort\":4,\"stride\":%d,\"K\":%d,\"W\":%d,"
        "\"schwellen\":[1e-3,1e-2,1e-1],\"top\":0.1,\"feldUeber\":[\"tok\",\"layer\",\"karte\",\"K\","
        "\"cnt1e-3\",\"cnt1e-2\",\"cnt1e-1\",\"bstar\"]}\n",
        kern::messKopf, mess.stride, K, mess.W);
    std::fclose(f);
}

} // namespace

namespace kern {

void messFfnStarten(const char* pfad) {
    mess.pfad = pfad;
    mess.datei = std::fopen(pfad, "wb");
    if (!mess.datei) {
        std::fprintf(stderr, "mess-ffn: Datei nicht schreibbar: %s\n", pfad);
        return;
    }
    mess.an = true;
    std::atexit(messFfnEnde);
    const char* log = std::getenv("KVT_MESS_LOG");
    if (log && *log && std::freopen(log, "a", stderr))
        std::setvbuf(stderr, nullptr, _IONBF, 0);
    std::fprintf(stderr, "mess-ffn an: %s\n", pfad);
}

bool messFfnAn() {
    return mess.an;
}

void messFfn(const int8_t* xq, const float* xs, int K, int layer, hipStream_t st) {
    if (!mess.an)
        return;
    int karte = -1;
    if (hipGetDevice(&karte) != hipSuccess || karte < 0 || karte >= 8)
        return;
    if (K > messMaxK) {
        if (!mess.breitGemeldet)
            std::fprintf(stderr, "mess-ffn: K=%d > %d, uebersprungen\n", K, messMaxK);
        mess.breitGemeldet = true;
        return;
    }
    if (mess.W == 0) {
        mess.W = (K + 31) / 32;
        mess.stride = mess.W + messKopf;
        kopfSchreiben(K);
    }
    if (K > 32 * mess.W)
        return;
    MessKarte& m = mess.karten[karte];
    // The buffer lives as long as the process: records outlast a model's unload until the next flush,
    // so it is not one of the per-load resources the registry releases.
    if (!m.puffer) {
        void* p = nullptr;
        if (hipMalloc(&p, size_t(mess.stride) * 4 * messPlaetze) != hipSuccess)
            return;
        m.puffer = static_cast<uint32_t*>(p);
    }
    if (m.token < 0)
        m.token = 0;
    else if (layer <= m.letzteSchicht)
        ++m.token;
    m.letzteSchicht = layer;
    if (m.anzahl >= messPlaetze) {
        ++mess.verworfen;
        if (!mess.vollGemeldet)
            std::fprintf(stderr, "mess-ffn: Puffer voll, Datensaetze verworfen\n");
        mess.vollGemeldet = true;
        return;
    }
    uint32_t* satz = m.puffer + size_t(m.anzahl) * size_t(mess.stride);
    hipMemsetAsync(satz, 0, size_t(mess.stride) * 4, st);
    const uint32_t tok = uint32_t(m.token), sch = uint32_t(layer), k = uint32_t(karte);
    geraet::starten(messK, 1, 1024, st, [=] { messKoerper(xq, xs, K, satz, tok, sch, k); });
    ++m.anzahl;
}

void messFfnSchliessen() {
    for (int k = 0; k < 8; ++k) {
        MessKarte& m = mess.karten[k];
        if (!m.puffer || m.anzahl == 0 || !mess.datei)
            continue;
        int vorher = 0;
        hipGetDevice(&vorher);
        hipSetDevice(k);
        if (!m.strom && hipStreamCreateWithFlags(&m.strom, hipStreamNonBlocking) != hipSuccess) {
            m.strom = nullptr;
            hipSetDevice(vorher);
            continue;
        }
        std::vector<uint32_t> worte(size_t(m.anzahl) * size_t(mess.stride));
        hipError_t f =
            hipMemcpyAsync(worte.data(), m.puffer, worte.size() * 4, hipMemcpyDeviceToHost, m.strom);
        if (f == hipSuccess)
            f = hipStreamSynchronize(m.strom);
        hipSetDevice(vorher);
        if (f != hipSuccess) {
            std::fprintf(stderr, "mess-ffn: Kopie Karte %d fehlgeschlagen\n", k);
            m.anzahl = 0;
            continue;
        }
        std::fwrite(worte.data(), 4, worte.size(), mess.datei);
        std::fflush(mess.datei);
        m.anzahl = 0;
    }
}

void messFfnEnde() {
    if (!mess.an)
        return;
    mess.an = false;
    messFfnSchliessen();
    std::fclose(mess.datei);
    mess.datei = nullptr;
    std::fprintf(stderr, "mess-ffn zu: %s (verworfen %d)\n", mess.pfad.c_str(), mess.verworfen);
}

} // namespace kern
