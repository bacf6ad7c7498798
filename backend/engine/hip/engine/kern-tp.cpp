#include "kern-tp.hpp"

#include "kern-sample.hpp"
#include "kern-start.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <thread>

namespace {

const char* const datei = "backend/engine/hip/engine/kern-tp";
const geraet::Kernel tpKleinK{"tpKleinK", 1024};
const geraet::Kernel tpSchreibK{"tpSchreibK", 1024};
const geraet::Kernel tpMerkerK{"tpMerkerK", 1024};
const geraet::Kernel tpSummeK{"tpSummeK", 1024};
const geraet::Kernel tpSeqK{"tpSeqK", 1024};
const geraet::Kernel tpArgmaxK{"tpArgmaxK", 256};

// Control area: the marks of the cards, then each card's argmax candidate per half.
struct Steuerbereich {
    int32_t marke[16];
    float wert[2][16];
    int32_t idx[2][16];
};
static_assert(sizeof(Steuerbereich) <= 3072);

Steuerbereich& ctl(TpRing* r) {
    return *reinterpret_cast<Steuerbereich*>(r->bytes);
}

float* daten(TpRing* r, int karte, int N, int32_t k) {
    const int64_t jeKarte = (int64_t(sizeof(TpRing)) - tpDatenBereich) / N / 4 / 2 * 2;
    return reinterpret_cast<float*>(r->bytes + tpDatenBereich) + karte * jeKarte + (k % 2) * (jeKarte / 2);
}

void markieren(TpRing* r, int index, int32_t wert) {
    std::atomic_ref<int32_t>(ctl(r).marke[index]).store(wert, std::memory_order_release);
}

// Waits until every card has published exchange k; false after the limit, with fehler set.
bool alleWarten(TpRing* r, int N, int32_t k, Steuer* st) {
    const uint64_t anfang = geraet::wandUhr();
    for (int c = 0; c < N; ++c)
        while (std::atomic_ref<int32_t>(ctl(r).marke[c]).load(std::memory_order_acquire) < k + 1) {
            if (geraet::wandUhr() - anfang > kern_tp::warteGrenze) {
                if (st)
                    std::atomic_ref<int32_t>(st->fehler)
                        .store(kern_tp::fehlerWarten, std::memory_order_relaxed);
                return false;
            }
            std::this_thread::yield();
        }
    return true;
}

// Adds the cards' vectors in card order, so that every card computes the same sum.
void summieren(TpRing* r, int N, int32_t k, int count, float* out) {
    geraet::parallel(count, 4096, [=](int64_t von, int64_t bis) {
        for (int64_t i = von; i < bis; ++i) {
            float s = 0;
            for (int c = 0; c < N; ++c)
                s += daten(r, c, N, k)[i];
            out[i] += s;
        }
    });
}

} // namespace

namespace kern_tp {

void tpRingSumme(const float* x, int count, TpRing* ring, int index, int N, int32_t* seq, float* out,
                 Steuer* st, hipStream_t s) {
    if (count <= 32768) {
        kern::kernelStarten(tpKleinK, 1, 1024, s, {"Kernel-Start tpKleinK", datei, 213}, [=] {
            const int32_t k = *seq;
            std::memcpy(daten(ring, index, N, k), x, size_t(count) * sizeof(float));
            markieren(ring, index, k + 1);
            if (alleWarten(ring, N, k, st))
                summieren(ring, N, k, count, out);
            *seq = k + 1;
        });
        return;
    }
    const uint32_t G = std::min<uint32_t>(kern::gitter(count, 256), 1024);
    kern::kernelStarten(tpSchreibK, G, 256, s, {"Kernel-Start tpSchreibK", datei, 215},
                        [=] { std::memcpy(daten(ring, index, N, *seq), x, size_t(count) * sizeof(float)); });
    kern::kernelStarten(tpMerkerK, 1, 1, s, {"Kernel-Start tpMerkerK", datei, 216},
                        [=] { markieren(ring, index, *seq + 1); });
    kern::kernelStarten(tpSummeK, G, 256, s, {"Kernel-Start tpSummeK", datei, 217}, [=] {
        if (alleWarten(ring, N, *seq, st))
            summieren(ring, N, *seq, count, out);
    });
    kern::kernelStarten(tpSeqK, 1, 1, s, {"Kernel-Start tpSeqK", datei, 218}, [=] { ++*seq; });
}

void tpArgmax(const float* logits, int V, int off, float* teil, int32_t* teilIdx, TpRing* ring, int index,
              int N, int32_t* seq, int32_t* zielWahl, float* zielWert, Steuer* st, hipStream_t s,
              const int32_t* pos, int versatz, int anhaengen, int32_t* zielTok) {
    kern_sample::argmax1(logits, V, 1, teil, teilIdx, s);
    kern::kernelStarten(tpArgmaxK, 1, 256, s, {"Kernel-Start tpArgmaxK", datei, 319}, [=] {
        const int32_t k = *seq;
        float w = -INFINITY;
        int32_t iw = INT32_MAX;
        for (int i = 0; i < 256; ++i)
            if (teil[i] > w || (teil[i] == w && teilIdx[i] < iw) || (iw == INT32_MAX && teilIdx[i] < iw)) {
                w = teil[i];
                iw = teilIdx[i];
            }
        ctl(ring).wert[k % 2][index] = w;
        ctl(ring).idx[k % 2][index] = iw == INT32_MAX ? INT32_MAX : off + iw;
        markieren(ring, index, k + 1);
        *seq = k + 1;
        if (!alleWarten(ring, N, k, st))
            return;
        // Larger value wins; equal values take the lowest global id, as on one card.
        float bw = -INFINITY;
        int32_t bi = INT32_MAX;
        for (int c = 0; c < N; ++c) {
            const float cw = ctl(ring).wert[k % 2][c];
            const int32_t ci = ctl(ring).idx[k % 2][c];
            if (cw > bw || (cw == bw && ci < bi) || (bi == INT32_MAX && ci < bi)) {
                bw = cw;
                bi = ci;
            }
        }
        if (zielTok)
            *zielTok = bi;
        if (zielWahl)
            *zielWahl = bi;
        if (zielWert)
            *zielWert = bw;
        // Every card writes the same winner: a card's next embedding reads the token it wrote itself
        // and never waits for another card's write.
        if (pos && anhaengen) {
            const int p = pos[0] + versatz;
            std::atomic_ref<int32_t>(st->wahl[p]).store(bi, std::memory_order_relaxed);
            std::atomic_ref<float>(st->wert[p]).store(bw, std::memory_order_relaxed);
            // n is released after the token, so a card that finds n already raised also sees the token.
            if (p + 1 < MAXPOS && p + 1 >= std::atomic_ref<int32_t>(st->n).load(std::memory_order_acquire)) {
                std::atomic_ref<int32_t>(st->tok[p + 1]).store(bi, std::memory_order_relaxed);
                std::atomic_ref<int32_t>(st->n).store(p + 2, std::memory_order_release);
            }
        }
    });
}

} // namespace kern_tp
