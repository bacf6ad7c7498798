#include "kern-batch-mtp.hpp"

#include "kern-abgleich.hpp"
#include "kern-sample.hpp"
#include "kern-start.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

namespace {

const char* const datei = "backend/engine/hip/engine/kern-batch-mtp";
const geraet::Kernel mtpStartBK{"mtpStartBK", 1024};
const geraet::Kernel einbettenNDevBK{"einbettenNDevBK", 1024};
const geraet::Kernel mtpAnnahmeBK{"mtpAnnahmeBK", 1024};
const geraet::Kernel kopWennBK{"kopWennBK", 1024};
const geraet::Kernel kvBaumBK{"kvBaumBK", 1024};
const geraet::Kernel topkBK{"topkBK", 1024};
const geraet::Kernel mtpPosBK{"mtpPosBK", 1024};
const geraet::Kernel mtpEingangBK{"mtpEingangBK", 1024};
const geraet::Kernel verkettenK{"verkettenK", 1024};
const geraet::Kernel jedeZweiteK{"jedeZweiteK", 1024};
const geraet::Kernel entwurfBK{"entwurfBK", 1024};
const geraet::Kernel mtpVeroeffBK{"mtpVeroeffBK", 1024};
const geraet::Kernel sendenBK{"sendenBK", 1024};
const geraet::Kernel empfangenBK{"empfangenBK", 1024};
const geraet::Kernel argmaxSchreibenBK{"argmaxSchreibenBK", 1024};

uint32_t je(int B) {
    return static_cast<uint32_t>(B);
}

} // namespace

namespace kern_batch_mtp {

void mtpStartB(Steuer* const* list, int32_t* schrittB, int32_t* posB, int32_t* lokalB, int B, int u,
               hipStream_t s) {
    kern::kernelStarten(mtpStartBK, 1, je(B), s, {"Kernel-Start mtpStartBK", datei, 19}, [=] {
        for (int f = 0; f < B; ++f) {
            Steuer* st = list[f];
            int32_t* lb = lokalB + MTP_LB * f;
            const int32_t p = posB[f];
            const bool offen = st->mtp[0] == 1;
            for (int c = 0; c < u && c < 4; ++c)
                lb[c] = offen ? st->mtp[1 + c] : -1;
            lb[lbOffen] = offen ? 1 : 0;
            // Without pending drafts the draft rows repeat the token chosen last; none can be accepted.
            if (p + 1 < MAXPOS)
                st->tok[p + 1] = offen ? lb[0] : st->tok[p];
            ++schrittB[f];
        }
    });
}

void einbettenNDevB(const uint8_t* tabelle, int n, Steuer* const* list, const BatchZ* z, int rows, float* x,
                    hipStream_t s, int typ) {
    const BatchZ b = *z;
    kern::kernelStarten(einbettenNDevBK, static_cast<uint32_t>(rows), 1024, s,
                        {"Kernel-Start einbettenNDevBK", datei, 33}, [=] {
                            const int nTok = std::max(1, b.nTok);
                            geraet::parallel(rows, 1, [=](int64_t von, int64_t bis) {
                                for (int64_t r = von; r < bis; ++r) {
                                    const int f = int(r / nTok), j = int(r % nTok);
                                    Steuer* st = list[f];
                                    float* zeile = x + r * n;
                                    if (b.baum && j > 0 && b.kandidaten) {
                                        int32_t t = b.kandidaten[MTP_LB * f + j - 1];
                                        if (t < 0)
                                            t = st->tok[b.pos[f]];
                                        kern_sample::tokenEinbetten(tabelle, n, st, t, zeile, typ);
                                    } else {
                                        const int p = b.tokPos ? b.tokPos[r] : b.pos[f] + j;
                                        kern_sample::zeileEinbetten(tabelle, n, st, p, zeile, typ, nullptr);
                                    }
                                }
                            });
                        });
}

void mtpAnnahmeB(Steuer* const* list, int32_t* posB, const int32_t* lokalB, int32_t* mB, int32_t* selB,
                 int karte, int B, int u, hipStream_t s) {
    kern::kernelStarten(mtpAnnahmeBK, 1, je(B), s, {"Kernel-Start mtpAnnahmeBK", datei, 43}, [=] {
        for (int f = 0; f < B; ++f) {
            const int32_t* lb = lokalB + MTP_LB * f;
            const int32_t p = posB[f];
            const int32_t wahl0 = lb[lbWahl];
            // The first draft or candidate that equals the model's own choice after row 0 holds.
            int sel = 0;
            for (int j = 1; j <= u && j <= 4 && lb[lbOffen] == 1; ++j)
                if (lb[j - 1] >= 0 && lb[j - 1] == wahl0) {
                    sel = j;
                    break;
                }
            const int m = sel ? 2 : 1;
            if (karte == 0 && p + m < MAXPOS) {
                Steuer* st = list[f];
                st->wahl[p] = wahl0;
                st->tok[p + 1] = wahl0;
                if (sel) {
                    st->wahl[p + 1] = lb[lbWahl + sel];
                    st->tok[p + 2] = lb[lbWahl + sel];
                }
                st->bestaetigt = p + m;
                st->n = p + m + 1;
            }
            mB[f] = m;
            selB[f] = sel;
            posB[f] = p + m;
        }
    });
}

void kopWennB(float* const* ziele, float* const* quellen, uint64_t anzahl, const int32_t* selB, int u, int B,
              hipStream_t s) {
    const uint32_t bloecke = static_cast<uint32_t>(std::min<uint64_t>((anzahl + 255) / 256, 256));
    kern::kernelStarten(kopWennBK, dim3(bloecke, je(B)), 256, s, {"Kernel-Start kopWennBK", datei, 52}, [=] {
        for (int f = 0; f < B; ++f) {
            // One draft: slot 0 (after row 0) when it failed. Tree: slot j - 1 when candidate j held.
            const int sel = selB[f];
            const int platz = u <= 1 ? (sel == 0 ? 0 : -1) : sel - 1;
            if (platz >= 0)
                std::memcpy(ziele[f], quellen[f] + uint64_t(platz) * anzahl, anzahl * sizeof(float));
        }
    });
}

void kvBaumB(uint16_t* const* kc, uint16_t* const* vc, const uint16_t* baumK, const uint16_t* baumV,
             const int32_t* posB, const int32_t* selB, int nTok, int nKv, int hd, int maxPos, int B,
             hipStream_t s) {
    kern::kernelStarten(kvBaumBK, je(B), 256, s, {"Kernel-Start kvBaumBK", datei, 63}, [=] {
        if (nTok < 3)
            return; // no tree: the draft's rows were written into the cache directly
        for (int f = 0; f < B; ++f) {
            const int sel = selB[f];
            if (sel < 1)
                continue;
            // posB stands after the two accepted rows: the candidate's position is the one before.
            const int64_t p = posB[f] - 1;
            for (int h = 0; h < nKv; ++h) {
                const int64_t ziel = (int64_t(h) * maxPos + p) * hd,
                              quelle = (int64_t(sel - 1) * nKv + h) * hd;
                std::memcpy(kc[f] + ziel, baumK + quelle, size_t(hd) * 2);
                std::memcpy(vc[f] + ziel, baumV + quelle, size_t(hd) * 2);
            }
        }
    });
}

void topkB(const float* logits, int V, int B, int u, int32_t* lokalB, hipStream_t s) {
    kern::kernelStarten(topkBK, je(B), 1024, s, {"Kernel-Start topkBK", datei, 91}, [=] {
        const int k = std::clamp(u, 1, 4);
        std::vector<int32_t> ids(static_cast<size_t>(V));
        for (int f = 0; f < B; ++f) {
            const float* l = logits + int64_t(f) * V;
            std::iota(ids.begin(), ids.end(), 0);
            // NaN never comes first; equal values keep the lower id first.
            const auto vor = [l](int32_t a, int32_t b) {
                const bool an = std::isnan(l[a]), bn = std::isnan(l[b]);
                if (an != bn)
                    return bn;
                return l[a] > l[b] || (l[a] == l[b] && a < b) || (an && a < b);
            };
            const int n = std::min(k, V);
            std::partial_sort(ids.begin(), ids.begin() + n, ids.end(), vor);
            int32_t* lb = lokalB + MTP_LB * f;
            for (int c = 0; c < 4; ++c)
                lb[c] = c < n ? ids[size_t(c)] : -1;
            lb[lbOffen] = 1;
        }
    });
}

void mtpPosB(int32_t* posMR, const int32_t* posB, const int32_t* mB, int B, hipStream_t s) {
    kern::kernelStarten(mtpPosBK, 1, je(B), s, {"Kernel-Start mtpPosBK", datei, 94}, [=] {
        for (int f = 0; f < B; ++f) {
            posMR[2 * f] = posB[f] - mB[f] + 1;
            posMR[2 * f + 1] = posB[f];
        }
    });
}

void mtpEingangB(const float* x, int n, const int32_t* selB, int nTok, float* out, int B, hipStream_t s) {
    kern::kernelStarten(mtpEingangBK, static_cast<uint32_t>(2 * B), 1024, s,
                        {"Kernel-Start mtpEingangBK", datei, 100}, [=] {
                            for (int f = 0; f < B; ++f) {
                                const float* zeilen = x + int64_t(f) * nTok * n;
                                std::memcpy(out + int64_t(2 * f) * n, zeilen, size_t(n) * sizeof(float));
                                std::memcpy(out + int64_t(2 * f + 1) * n, zeilen + int64_t(selB[f]) * n,
                                            size_t(n) * sizeof(float));
                            }
                        });
}

void verketten(const float* a, const float* b, int n, int rows, float* out, hipStream_t s) {
    kern::kernelStarten(
        verkettenK, static_cast<uint32_t>(rows), 1024, s, {"Kernel-Start verkettenK", datei, 106}, [=] {
            for (int r = 0; r < rows; ++r) {
                std::memcpy(out + int64_t(r) * 2 * n, a + int64_t(r) * n, size_t(n) * sizeof(float));
                std::memcpy(out + int64_t(r) * 2 * n + n, b + int64_t(r) * n, size_t(n) * sizeof(float));
            }
        });
}

void jedeZweite(const float* in, int n, int rows, float* out, hipStream_t s) {
    kern::kernelStarten(
        jedeZweiteK, static_cast<uint32_t>(rows), 1024, s, {"Kernel-Start jedeZweiteK", datei, 112}, [=] {
            for (int r = 0; r < rows; ++r)
                std::memcpy(out + int64_t(r) * n, in + int64_t(2 * r + 1) * n, size_t(n) * sizeof(float));
        });
}

void entwurfB(const float* teilB, const int32_t* teilIdxB, int B, int32_t* lokalB, hipStream_t s) {
    kern::kernelStarten(entwurfBK, je(B), 256, s, {"Kernel-Start entwurfBK", datei, 127}, [=] {
        for (int f = 0; f < B; ++f) {
            float w;
            int32_t iw;
            kern_sample::teileMischen(teilB + int64_t(f) * 256, teilIdxB + int64_t(f) * 256, w, iw);
            int32_t* lb = lokalB + MTP_LB * f;
            lb[0] = iw == INT32_MAX ? -1 : iw;
            for (int c = 1; c < 4; ++c)
                lb[c] = -1;
            lb[lbOffen] = 1;
        }
    });
}

void mtpVeroeffB(Steuer* const* list, const int32_t* posB, const int32_t* lokalB, int B, int u,
                 hipStream_t s) {
    (void)posB;
    kern::kernelStarten(mtpVeroeffBK, 1, je(B), s, {"Kernel-Start mtpVeroeffBK", datei, 137}, [=] {
        for (int f = 0; f < B; ++f) {
            Steuer* st = list[f];
            const int32_t* lb = lokalB + MTP_LB * f;
            for (int c = 0; c < u && c < 4; ++c) {
                st->mtp[1 + c] = lb[c];
                st->wahl[MAXPOS - 1 - c] = lb[c];
            }
            st->mtp[0] = lb[lbOffen] == 1 ? 1 : 0;
        }
    });
}

void sendenB(const float* x, int anzahl, UebB* ueb, int32_t* zaehlS, Steuer* st, hipStream_t s) {
    kern::kernelStarten(sendenBK, 1, 1024, s, {"Kernel-Start sendenBK", datei, 165}, [=] {
        const int32_t k = *zaehlS;
        if (!kern_abgleich::zaehlerWarten(ueb->empfangen, k, st))
            return;
        std::memcpy(ueb->nutzlast, x, size_t(anzahl) * sizeof(float));
        // Released after the rows: a reader that sees the count also sees them.
        std::atomic_ref<int32_t>(ueb->gesendet).store(k + 1, std::memory_order_release);
        *zaehlS = k + 1;
    });
}

void empfangenB(UebB* ueb, int anzahl, int32_t* zaehlE, float* x, Steuer* st, hipStream_t s) {
    kern::kernelStarten(empfangenBK, 1, 1024, s, {"Kernel-Start empfangenBK", datei, 166}, [=] {
        const int32_t k = *zaehlE;
        if (!kern_abgleich::zaehlerWarten(ueb->gesendet, k + 1, st))
            return;
        std::memcpy(x, ueb->nutzlast, size_t(anzahl) * sizeof(float));
        // Released after the copy: the sender may overwrite the rows only once they were read.
        std::atomic_ref<int32_t>(ueb->empfangen).store(k + 1, std::memory_order_release);
        *zaehlE = k + 1;
    });
}

void argmaxSchreibenB(const float* teilB, const int32_t* teilIdxB, Steuer* const* list, const int32_t* pos,
                      int rows, hipStream_t s) {
    kern::kernelStarten(argmaxSchreibenBK, static_cast<uint32_t>(rows), 256, s,
                        {"Kernel-Start argmaxSchreibenBK", datei, 184}, [=] {
                            for (int r = 0; r < rows; ++r) {
                                float w;
                                int32_t iw;
                                kern_sample::teileMischen(teilB + int64_t(r) * 256,
                                                          teilIdxB + int64_t(r) * 256, w, iw);
                                kern_sample::wahlNehmen(list[r], pos[r], iw, w);
                            }
                        });
}

} // namespace kern_batch_mtp
