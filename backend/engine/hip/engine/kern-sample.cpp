#include "kern-sample.hpp"

#include "kern-start.hpp"
#include "matrix.hpp"
#include "zahlen.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

namespace {

const char* const datei = "backend/engine/hip/engine/kern-sample";
const geraet::Kernel einbettenK{"einbettenK", 1024};
const geraet::Kernel einbettenNK{"einbettenNK", 1024};
const geraet::Kernel argmax1K{"argmax1K", 1024};
const geraet::Kernel argmax2K{"argmax2K", 256};
const geraet::Kernel argmaxNachK{"argmaxNachK", 256};
const geraet::Kernel posK{"posK", 1024};
const geraet::Kernel posSetzenK{"posSetzenK", 1024};
const geraet::Kernel posWeiterBK{"posWeiterBK", 1024};
const geraet::Kernel tpTokWeiterK{"tpTokWeiterK", 1024};
const geraet::Kernel zufallK{"zufallK", 1024};

constexpr int teile = 256;

// Converts one table row to floats; false for a type this build does not convert.
bool zeileWandeln(const uint8_t* tabelle, int typ, int n, int t, float* x) {
    if (typ == 8) {
        const uint8_t* z = tabelle + int64_t(t) * (n / 32) * 34;
        for (int b = 0; b < n / 32; ++b) {
            uint16_t h;
            std::memcpy(&h, z + b * 34, 2);
            const float d = kern::ausHalb(h);
            for (int j = 0; j < 32; ++j)
                x[b * 32 + j] = d * float(int8_t(z[b * 34 + 2 + j]));
        }
        return true;
    }
    // K-quant rows are whole blocks of 256 values; a width that is none has no such table.
    if (typ >= 10 && typ <= 14 && n % 256 == 0) {
        static constexpr int bytes[5] = {84, 110, 144, 176, 210};
        const int je = bytes[typ - 10];
        const uint8_t* z = tabelle + int64_t(t) * (n / 256) * je;
        for (int b = 0; b < n / 256; ++b)
            kern_roh::kBlockDekodieren(typ, z + int64_t(b) * je, x + b * 256);
        return true;
    }
    if (typ == 30) {
        const uint8_t* z = tabelle + int64_t(t) * n * 2;
        for (int i = 0; i < n; ++i) {
            uint16_t b;
            std::memcpy(&b, z + 2 * i, 2);
            x[i] = kern::ausBf16(b);
        }
        return true;
    }
    return false;
}

// Whether (w, iw) beats (b, ib): larger value, and on equal values the lower index. NaN never wins.
inline bool besser(float w, int32_t iw, float b, int32_t ib) {
    return w > b || (w == b && iw < ib);
}

void argmax1Koerper(const float* logits, int V, int zeilen, float* teil, int32_t* teilIdx) {
    const int je = (V + teile - 1) / teile;
    geraet::parallel(int64_t(zeilen) * teile, 16, [=](int64_t von, int64_t bis) {
        for (int64_t i = von; i < bis; ++i) {
            const int64_t r = i / teile;
            const int blk = int(i % teile);
            const float* l = logits + r * V;
            float best = -INFINITY;
            int32_t idx = INT32_MAX;
            const int a = blk * je, e = std::min(V, a + je);
            bool nan = false;
            for (int k = a; k < e; ++k) {
                nan = nan || l[k] != l[k];
                if (besser(l[k], k, best, idx)) {
                    best = l[k];
                    idx = k;
                }
            }
            // A share whose logits are all -inf or NaN still names its first index.
            if (idx == INT32_MAX && a < e)
                idx = a;
            // A NaN never wins the comparison, so the share carries it as its value: the merge then
            // reports the row as broken instead of choosing among the rest.
            teil[i] = nan ? NAN : best;
            teilIdx[i] = idx;
        }
    });
}

// The first stage for `zeilen` rows: 256 blocks a row, partials at 256 * row + block.
void argmax1Starten(const float* logits, int V, int zeilen, float* teil, int32_t* teilIdx, hipStream_t s,
                    int zeile) {
    kern::kernelStarten(argmax1K, dim3(teile, static_cast<uint32_t>(zeilen)), 1024, s,
                        {"Kernel-Start argmax1K", datei, zeile},
                        [=] { argmax1Koerper(logits, V, zeilen, teil, teilIdx); });
}

uint64_t mischen64(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Gumbel noise of one token at one position under one seed: the same on every card and every replay.
double gumbel(uint64_t grund, int32_t id) {
    const uint64_t h = mischen64(grund ^ mischen64(uint64_t(uint32_t(id))));
    const double u = (double(h >> 11) + 0.5) * 0x1p-53; // strictly inside (0, 1)
    return -std::log(-std::log(u));
}

// The rewrite of one row of V logits whose first is global id off, for block b at position p.
void zeileAbtasten(float* l, int V, int off, const Steuer* b, int p, std::vector<uint8_t>& gesehen,
                   std::vector<int32_t>& ordnung) {
    const float rep = b->wiederholung, praesenz = b->praesenz;
    if ((rep > 0 && rep != 1.0f) || praesenz != 0) {
        gesehen.assign(size_t(V), 0);
        const int letzte = std::min(p, b->n - 1);
        for (int i = 0; i <= letzte && i < MAXPOS; ++i) {
            const int t = b->tok[i] - off;
            if (t >= 0 && t < V)
                gesehen[size_t(t)] = 1;
        }
        for (int i = 0; i < V; ++i)
            if (gesehen[size_t(i)]) {
                if (rep > 0 && rep != 1.0f)
                    l[i] = l[i] > 0 ? l[i] / rep : l[i] * rep;
                l[i] -= praesenz;
            }
    }
    const float T = b->temperatur;
    if (!(T > 0))
        return; // penalties only: the choice stays greedy
    // Only finite logits take part; NaN and -inf never win.
    ordnung.clear();
    for (int i = 0; i < V; ++i)
        if (std::isfinite(l[i]))
            ordnung.push_back(i);
    const auto vor = [l](int32_t a, int32_t c) { return l[a] > l[c] || (l[a] == l[c] && a < c); };
    size_t behalten = ordnung.size();
    if (b->topK > 0 && size_t(b->topK) < behalten) {
        std::nth_element(ordnung.begin(), ordnung.begin() + b->topK - 1, ordnung.end(), vor);
        behalten = size_t(b->topK);
    }
    const bool mitTopP = b->topP < 1.0f;
    if (mitTopP || b->minP > 0)
        std::sort(ordnung.begin(), ordnung.begin() + std::ptrdiff_t(behalten), vor);
    else
        std::nth_element(ordnung.begin(), ordnung.begin(), ordnung.begin() + std::ptrdiff_t(behalten), vor);
    if (behalten == 0) {
        std::fill(l, l + V, -INFINITY);
        return;
    }
    // The largest kept logit is at the front in every branch above.
    const double m = l[ordnung[0]];
    if (b->minP > 0) {
        size_t i = 1;
        while (i < behalten && std::exp((double(l[ordnung[i]]) - m) / T) >= double(b->minP))
            ++i;
        behalten = i;
    }
    if (mitTopP) {
        double z = 0;
        for (size_t i = 0; i < behalten; ++i)
            z += std::exp((double(l[ordnung[i]]) - m) / T);
        const double ziel = double(std::max(b->topP, 0.0f)) * z;
        double summe = 0;
        size_t i = 0;
        while (i < behalten) {
            summe += std::exp((double(l[ordnung[i]]) - m) / T);
            ++i;
            if (summe >= ziel)
                break;
        }
        behalten = i;
    }
    std::vector<float> neu(behalten);
    const uint64_t grund = mischen64((uint64_t(uint32_t(b->seed)) << 32) | uint32_t(p));
    for (size_t i = 0; i < behalten; ++i) {
        const int32_t t = ordnung[i];
        // Not shifted by the slice's own maximum: the values of several cards' slices must compare.
        neu[i] = float(double(l[t]) / T + gumbel(grund, off + t));
    }
    std::fill(l, l + V, -INFINITY);
    for (size_t i = 0; i < behalten; ++i)
        l[ordnung[i]] = neu[i];
}

} // namespace

namespace kern_sample {

void teileMischen(const float* teil, const int32_t* teilIdx, float& w, int32_t& iw) {
    w = -INFINITY;
    iw = INT32_MAX;
    // A share that held a NaN takes no part in the choice; when it was there, the merged value is NaN.
    int32_t nanIdx = INT32_MAX;
    for (int i = 0; i < teile; ++i) {
        if (teil[i] != teil[i]) {
            nanIdx = std::min(nanIdx, teilIdx[i]);
            continue;
        }
        if (besser(teil[i], teilIdx[i], w, iw) || (iw == INT32_MAX && teilIdx[i] < iw)) {
            w = teil[i];
            iw = teilIdx[i];
        }
    }
    if (nanIdx != INT32_MAX) {
        w = NAN;
        if (iw == INT32_MAX)
            iw = nanIdx;
    }
}

void wahlNehmen(Steuer* b, int p, int32_t w, float wert) {
    // A NaN or +inf among the logits means the row is broken: the step reports it (the first failure
    // of a step stays). -inf alone marks tokens the sampling rewrite excluded.
    if (std::isnan(wert) || wert == INFINITY) {
        std::atomic_ref<int32_t> f(b->fehler);
        int32_t null = 0;
        f.compare_exchange_strong(null, fehlerRechenwert, std::memory_order_relaxed);
    }
    std::atomic_ref<int32_t>(b->wahl[p]).store(w, std::memory_order_relaxed);
    std::atomic_ref<float>(b->wert[p]).store(wert, std::memory_order_relaxed);
    if (p + 1 < MAXPOS && p + 1 >= std::atomic_ref<int32_t>(b->n).load(std::memory_order_acquire)) {
        std::atomic_ref<int32_t>(b->tok[p + 1]).store(w, std::memory_order_relaxed);
        std::atomic_ref<int32_t>(b->n).store(p + 2, std::memory_order_release);
    }
}

void tokenEinbetten(const uint8_t* tabelle, int n, Steuer* st, int32_t t, float* x, int typ) {
    // A token outside the vocabulary would read beyond the table: the row stays zero and the step
    // reports it.
    if (t < 0 || (st->wortschatz > 0 && t >= st->wortschatz)) {
        std::memset(x, 0, size_t(n) * sizeof(float));
        st->fehler = 1;
        return;
    }
    if (!zeileWandeln(tabelle, typ, n, t, x))
        st->fehler = 2;
}

void zeileEinbetten(const uint8_t* tabelle, int n, Steuer* st, int p, float* x, int typ,
                    const float* bildZeilen) {
    if (bildZeilen && st->bild[p] > 0) {
        std::memcpy(x, bildZeilen + int64_t(st->bild[p] - 1) * n, size_t(n) * sizeof(float));
        return;
    }
    tokenEinbetten(tabelle, n, st, st->tok[p], x, typ);
}

void einbetten(const uint8_t* tabelle, int n, Steuer* st, const int32_t* pos, float* x, hipStream_t s,
               int typ, const float* bildZeilen) {
    kern::kernelStarten(einbettenK, 1, 1024, s, {"Kernel-Start einbettenK", datei, 39},
                        [=] { zeileEinbetten(tabelle, n, st, pos[0], x, typ, bildZeilen); });
}

void einbettenListe(const uint8_t* tabelle, int n, Steuer* const* list, const int32_t* pos, int B, float* x,
                    hipStream_t s, int typ) {
    kern::kernelStarten(einbettenK, static_cast<uint32_t>(B), 1024, s, {"Kernel-Start einbettenK", datei, 42},
                        [=] {
                            geraet::parallel(B, 1, [=](int64_t von, int64_t bis) {
                                for (int64_t r = von; r < bis; ++r)
                                    zeileEinbetten(tabelle, n, list[r], pos[r], x + r * n, typ, nullptr);
                            });
                        });
}

void einbettenN(const uint8_t* tabelle, int n, const Steuer* st, int start, int anzahl, float* x,
                hipStream_t s, const float* bildZeilen, int typ) {
    Steuer* sv = const_cast<Steuer*>(st);
    kern::kernelStarten(
        einbettenNK, static_cast<uint32_t>(anzahl), 1024, s, {"Kernel-Start einbettenNK", datei, 69}, [=] {
            for (int r = 0; r < anzahl; ++r)
                zeileEinbetten(tabelle, n, sv, start + r, x + int64_t(r) * n, typ, bildZeilen);
        });
}

void argmax(const float* logits, int V, float* teil, int32_t* teilIdx, Steuer* st, const int32_t* pos,
            hipStream_t s) {
    argmax1Starten(logits, V, 1, teil, teilIdx, s, 106);
    kern::kernelStarten(argmax2K, 1, 256, s, {"Kernel-Start argmax2K", datei, 107}, [=] {
        float w;
        int32_t iw;
        teileMischen(teil, teilIdx, w, iw);
        wahlNehmen(st, pos[0], iw, w);
    });
}

void argmaxNach(const float* logits, int V, float* teil, int32_t* teilIdx, int32_t* zielWahl, float* zielWert,
                hipStream_t s) {
    argmax1Starten(logits, V, 1, teil, teilIdx, s, 120);
    kern::kernelStarten(argmaxNachK, 1, 256, s, {"Kernel-Start argmaxNachK", datei, 121},
                        [=] { teileMischen(teil, teilIdx, *zielWert, *zielWahl); });
}

void argmax1(const float* logits, int V, int zeilen, float* teil, int32_t* teilIdx, hipStream_t s) {
    kern::kernelStarten(argmax1K, dim3(teile, static_cast<uint32_t>(zeilen)), 1024, s,
                        {"Kernel-Start argmax1K", datei, 125},
                        [=] { argmax1Koerper(logits, V, zeilen, teil, teilIdx); });
}

void pos(int32_t* p, int d, hipStream_t s) {
    kern::kernelStarten(posK, 1, 1, s, {"Kernel-Start posK", datei, 111}, [=] { p[0] += d; });
}

void posSetzen(int32_t* p, int v, hipStream_t s) {
    kern::kernelStarten(posSetzenK, 1, 1, s, {"Kernel-Start posSetzenK", datei, 137}, [=] { p[0] = v; });
}

void posWeiterB(int32_t* p, int B, hipStream_t s) {
    kern::kernelStarten(posWeiterBK, 1, static_cast<uint32_t>(B), s, {"Kernel-Start posWeiterBK", datei, 45},
                        [=] {
                            for (int i = 0; i < B; ++i)
                                ++p[i];
                        });
}

void tpTokWeiter(Steuer* st, int d, hipStream_t s) {
    kern::kernelStarten(tpTokWeiterK, 1, 1, s, {"Kernel-Start tpTokWeiterK", datei, 134}, [=] {
        st->tok[d + 1] = st->wahl[d];
        st->n = std::max(st->n, d + 2);
    });
}

void zufall(float* logits, int V, int rows, int off, Steuer* const* list, Steuer* st, const int32_t* pos,
            int p, int k, hipStream_t s) {
    const int je = std::max(1, k);
    kern::kernelStarten(zufallK, static_cast<uint32_t>(rows), 1024, s, {"Kernel-Start zufallK", datei, 229},
                        [=] {
                            geraet::parallel(rows, 1, [=](int64_t von, int64_t bis) {
                                std::vector<uint8_t> gesehen;
                                std::vector<int32_t> ordnung;
                                for (int64_t r = von; r < bis; ++r) {
                                    const int folge = list ? int(r / je) : 0;
                                    const Steuer* b = list ? list[folge] : st;
                                    if (!b || b->zufall == 0)
                                        continue;
                                    const int innen = list ? int(r % je) : int(r);
                                    const int position = (pos ? pos[folge] : p) + innen;
                                    zeileAbtasten(logits + r * V, V, off, b, position, gesehen, ordnung);
                                }
                            });
                        });
}

void abtastungSetzen(Steuer* st, double temperatur, double topP, double topK, double minP, double praesenz,
                     double wiederholung, double seed) {
    const auto ganz = [](double x) {
        return std::isfinite(x) ? int32_t(std::clamp(std::trunc(x), double(INT32_MIN), double(INT32_MAX)))
                                : 0;
    };
    st->temperatur = float(temperatur);
    st->topP = float(topP);
    st->topK = ganz(topK);
    st->minP = float(minP);
    st->praesenz = float(praesenz);
    st->wiederholung = float(wiederholung);
    st->seed = ganz(seed);
    st->zufall = (temperatur > 0 || praesenz != 0 || (wiederholung > 0 && wiederholung != 1)) ? 1 : 0;
}

} // namespace kern_sample
