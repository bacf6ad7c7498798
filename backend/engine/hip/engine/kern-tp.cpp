#include "kern-tp.hpp"

#include "kern-norm.hpp"
#include "kern-sample.hpp"
#include "kern-start.hpp"
#include "matrix.hpp"
#include "zahlen.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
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
const geraet::Kernel tpArgmaxBK{"tpArgmaxBK", 256};
const geraet::Kernel tpSumme16K{"tpSumme16K", 512};
const geraet::Kernel tpSummeNormK[4] = {{"tpSummeNormK<0>", 1024},
                                        {"tpSummeNormK<1>", 1024},
                                        {"tpSummeNormK<2>", 1024},
                                        {"tpSummeNormK<3>", 1024}};
const geraet::Kernel tpSummeNormZK{"tpSummeNormZK", 1024};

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

void summieren(TpRing* r, int N, int32_t k, int count, float* out);

// One f32 exchange inside a kernel: publish x for exchange k, mark it, wait for every card and add
// all vectors into out. False when the wait gave up (fehler set, out untouched).
bool austauschen(const float* x, int count, TpRing* r, int index, int N, int32_t k, Steuer* st, float* out) {
    std::memcpy(daten(r, index, N, k), x, size_t(count) * sizeof(float));
    markieren(r, index, k + 1);
    if (!alleWarten(r, N, k, st))
        return false;
    summieren(r, N, k, count, out);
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

// Publishes a card's partial vector for exchange k in the exchange format: 0 and 3 f32; 1 bf16; 2 int8
// in blocks of `blk` values, each block's f32 scale (largest magnitude / 127) before the quants.
void veroeffentlichen(TpRing* r, int index, int N, int32_t k, const float* x, int n, int modus, int blk) {
    float* d = daten(r, index, N, k);
    if (modus == 1) {
        uint16_t* b = reinterpret_cast<uint16_t*>(d);
        for (int i = 0; i < n; ++i)
            b[i] = kern::zuBf16(x[i]);
    } else if (modus == 2) {
        const int bloecke = (n + blk - 1) / blk;
        int8_t* q = reinterpret_cast<int8_t*>(d + bloecke);
        for (int b = 0; b < bloecke; ++b) {
            const int e = std::min(n, (b + 1) * blk);
            float amax = 0;
            for (int i = b * blk; i < e; ++i)
                amax = std::max(amax, std::fabs(x[i]));
            const float skala = amax / 127.0f, inv = amax > 0 ? 127.0f / amax : 0.0f;
            d[b] = skala;
            for (int i = b * blk; i < e; ++i)
                q[i] = static_cast<int8_t>(std::clamp(std::nearbyint(x[i] * inv), -127.0f, 127.0f));
        }
    } else
        std::memcpy(d, x, size_t(n) * sizeof(float));
}

// Adds the cards' published partials, decoded, in card order into out: every card reads the same
// bytes and adds them in the same order, so all cards hold the same sum. Format 3 gathers all
// partials and sums them in double, rounding once.
void formatSummieren(TpRing* r, int N, int32_t k, int n, float* out, int modus, int blk) {
    const int bloecke = (n + blk - 1) / blk;
    for (int i = 0; i < n; ++i) {
        float s = 0;
        double sd = 0;
        for (int c = 0; c < N; ++c) {
            const float* d = daten(r, c, N, k);
            if (modus == 1)
                s += kern::ausBf16(reinterpret_cast<const uint16_t*>(d)[i]);
            else if (modus == 2)
                s += float(reinterpret_cast<const int8_t*>(d + bloecke)[i]) * d[i / blk];
            else if (modus == 3)
                sd += d[i];
            else
                s += d[i];
        }
        out[i] += modus == 3 ? float(sd) : s;
    }
}

// Wall-clock stamps of exchange k around a card's wait, in its clock area.
int64_t* uhrEintrag(TpRing* r, int index, int32_t k) {
    return reinterpret_cast<int64_t*>(r->bytes + tpUhrBereich + int64_t(index) * 262144) + 2 * (k % 16384);
}

bool gesetzt(const char* name) {
    return std::getenv(name) != nullptr;
}

// Larger value wins; equal values take the lowest id, as on one card. An index of INT32_MAX names no
// token yet and gives way to any real one.
inline bool vorn(float w, int32_t iw, float b, int32_t ib) {
    return w > b || (w == b && iw < ib) || (ib == INT32_MAX && iw < ib);
}

// The batch choice: each card publishes (value, global id) per row in its data half of exchange k,
// then every card picks each row's best over the cards in card order and hands it to `nehmen`.
template <class Nehmen>
void argmaxBAustausch(const float* teil, const int32_t* teilIdx, int rows, int off, TpRing* ring, int index,
                      int N, int32_t* seq, Steuer* const* list, Steuer* st, int folgen, Nehmen nehmen) {
    const int32_t k = *seq;
    float* d = daten(ring, index, N, k);
    for (int r = 0; r < rows; ++r) {
        float w;
        int32_t iw;
        kern_sample::teileMischen(teil + int64_t(r) * 256, teilIdx + int64_t(r) * 256, w, iw);
        const int32_t g = iw == INT32_MAX ? INT32_MAX : off + iw;
        d[2 * r] = w;
        std::memcpy(&d[2 * r + 1], &g, 4);
    }
    markieren(ring, index, k + 1);
    *seq = k + 1;
    if (!alleWarten(ring, N, k, st)) {
        if (!st && list)
            for (int f = 0; f < folgen; ++f)
                std::atomic_ref<int32_t>(list[f]->fehler)
                    .store(kern_tp::fehlerWarten, std::memory_order_relaxed);
        return;
    }
    for (int r = 0; r < rows; ++r) {
        float bw = -INFINITY;
        int32_t bi = INT32_MAX;
        for (int c = 0; c < N; ++c) {
            const float* dc = daten(ring, c, N, k);
            int32_t ci;
            std::memcpy(&ci, &dc[2 * r + 1], 4);
            if (vorn(dc[2 * r], ci, bw, bi)) {
                bw = dc[2 * r];
                bi = ci;
            }
        }
        nehmen(r, bi, bw);
    }
}

int modusProzess() {
    static const int m = kern_tp::abgleichModusAus(std::getenv("KVT_ABGLEICH"), std::getenv("KVT_TP_BF16"));
    return m;
}

} // namespace

namespace kern_tp {

int abgleichModusAus(const char* abgleich, const char* tpBf16) {
    const std::string a = abgleich ? abgleich : "";
    if (a == "bf16" || (tpBf16 && std::atoi(tpBf16) != 0))
        return 1;
    if (a == "int8")
        return 2;
    if (a == "sammel")
        return 3;
    return 0;
}

int abgleichBlockAus(const char* block) {
    return block && std::atoi(block) == 64 ? 64 : 128;
}

bool zeilenErlaubtAus(const char* zeilen) {
    return !zeilen || std::atoi(zeilen) != 0;
}

void tpSumme(const float* x, int n, TpRing* ring, int index, int N, int32_t* seq, float* out, Steuer* st,
             const float* w, float eps, int8_t* xq, float* xs, hipStream_t s) {
    static const bool sechzehn = gesetzt("KVT_TP_16");
    static const bool uhr = gesetzt("KVT_TP_UHR");
    static const int blk = abgleichBlockAus(std::getenv("KVT_ABGLEICH_BLOCK"));
    const int modus = modusProzess();
    if (sechzehn && modus != 1) {
        kern::kernelStarten(tpSumme16K, 16, 512, s, {"Kernel-Start tpSumme16K", datei, 181},
                            [=] { austauschen(x, n, ring, index, N, *seq, st, out); });
        kern_norm::rmsQuant(out, w, n, eps, xq, xs, 1, s, nullptr);
        kern::kernelStarten(tpSeqK, 1, 1, s, {"Kernel-Start tpSeqK", datei, 183}, [=] { ++*seq; });
        return;
    }
    static const int zeilen[4] = {189, 188, 186, 187};
    static const char* const texte[4] = {"Kernel-Start tpSummeNormK<0>", "Kernel-Start tpSummeNormK<1>",
                                         "Kernel-Start tpSummeNormK<2>", "Kernel-Start tpSummeNormK<3>"};
    float* xf = kern_gemv::bfSuchen(xq);
    const int u = uhr ? 1 : 0;
    kern::kernelStarten(tpSummeNormK[modus], 1, 1024, s, {texte[modus], datei, zeilen[modus]}, [=] {
        const int32_t k = *seq;
        veroeffentlichen(ring, index, N, k, x, n, modus, blk);
        markieren(ring, index, k + 1);
        int64_t* stempel = u ? uhrEintrag(ring, index, k) : nullptr;
        if (stempel)
            stempel[0] = int64_t(geraet::wandUhr());
        const bool da = alleWarten(ring, N, k, st);
        if (stempel)
            stempel[1] = int64_t(geraet::wandUhr());
        if (da) {
            formatSummieren(ring, N, k, n, out, modus, blk);
            kern_norm::rmsZeile(out, w, n, eps, xq, xs, xf);
        }
        *seq = k + 1;
    });
}

void tpSummeNormZ(const float* x, int n, int rows, TpRing* ring, int index, int N, int32_t* seq, float* out,
                  Steuer* st, const float* w, float eps, int8_t* xq, float* xs, hipStream_t s) {
    static const bool erlaubt = zeilenErlaubtAus(std::getenv("KVT_TP_ZEILEN"));
    if (rows < 1 || rows > 16 || !erlaubt) {
        tpRingSumme(x, n * rows, ring, index, N, seq, out, st, s);
        kern_norm::rmsQuant(out, w, n, eps, xq, xs, rows, s, nullptr);
        return;
    }
    float* xf = kern_gemv::bfSuchen(xq);
    kern::kernelStarten(
        tpSummeNormZK, uint32_t(rows), 1024, s, {"Kernel-Start tpSummeNormZK", datei, 169}, [=] {
            if (!austauschen(x, n * rows, ring, index, N, *seq, st, out))
                return;
            for (int r = 0; r < rows; ++r)
                kern_norm::rmsZeile(out + int64_t(r) * n, w, n, eps, xq + int64_t(r) * n,
                                    xs + int64_t(r) * (n / 32), xf ? xf + int64_t(r) * n : nullptr);
        });
    kern::kernelStarten(tpSeqK, 1, 1, s, {"Kernel-Start tpSeqK", datei, 170}, [=] { ++*seq; });
}

void tpRingSumme(const float* x, int count, TpRing* ring, int index, int N, int32_t* seq, float* out,
                 Steuer* st, hipStream_t s) {
    if (count <= 32768) {
        kern::kernelStarten(tpKleinK, 1, 1024, s, {"Kernel-Start tpKleinK", datei, 213}, [=] {
            const int32_t k = *seq;
            austauschen(x, count, ring, index, N, k, st, out);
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
        float w;
        int32_t iw;
        kern_sample::teileMischen(teil, teilIdx, w, iw);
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
            if (vorn(cw, ci, bw, bi)) {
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
        if (pos && anhaengen)
            kern_sample::wahlNehmen(st, pos[0] + versatz, bi, bw);
    });
}

void tpArgmaxB(const float* logits, int V, int rows, int off, float* teil, int32_t* teilIdx, TpRing* ring,
               int index, int N, int32_t* seq, Steuer* const* list, const int32_t* pos, Steuer* st,
               hipStream_t s) {
    kern_sample::argmax1(logits, V, rows, teil, teilIdx, s);
    kern::kernelStarten(tpArgmaxBK, 1, 256, s, {"Kernel-Start tpArgmaxBK", datei, 309}, [=] {
        argmaxBAustausch(
            teil, teilIdx, rows, off, ring, index, N, seq, list, st, rows,
            [=](int r, int32_t w, float wert) { kern_sample::wahlNehmen(list[r], pos[r], w, wert); });
    });
}

void tpArgmaxBSchreiben(const float* logits, int V, int rows, int modus, int off, float* teil,
                        int32_t* teilIdx, TpRing* ring, int index, int N, int32_t* seq, Steuer* const* list,
                        const int32_t* pos, int32_t* ziel, Steuer* st, hipStream_t s) {
    (void)pos;
    kern_sample::argmax1(logits, V, rows, teil, teilIdx, s);
    const int je = std::max(1, modus);
    kern::kernelStarten(tpArgmaxBK, 1, 256, s, {"Kernel-Start tpArgmaxBK", datei, 314}, [=] {
        argmaxBAustausch(teil, teilIdx, rows, off, ring, index, N, seq, list, st, (rows + je - 1) / je,
                         [=](int r, int32_t w, float) {
                             std::atomic_ref<int32_t>(ziel[MTP_LB * (r / je) + lbWahl + r % je])
                                 .store(w, std::memory_order_relaxed);
                         });
    });
}

} // namespace kern_tp
