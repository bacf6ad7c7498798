// The batch slots of a section and the batch decode step: B requests decode together, each row reaching
// its own caches, states, position and control block through device tables.
#include "abschnitt.hpp"

#include "fehler.hpp"
#include "kern-attn-split.hpp"
#include "kern-batch-mtp.hpp"
#include "kern-deltanet.hpp"
#include "kern-norm.hpp"
#include "kern-rope.hpp"
#include "kern-sample.hpp"
#include "kern-tp.hpp"
#include "matrix.hpp"
#include "mess-ffn.hpp"
#include "ressourcen.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

const char* const datei = "backend/engine/hip/engine/batch";

void hip(hipError_t f, const char* text, int zeile) {
    if (f != hipSuccess)
        kern::hipFehler(f, text, datei, zeile);
}

void* geraetNeu(uint64_t bytes, const char* text, int zeile) {
    void* p = nullptr;
    hip(kern::anlegen(&p, std::max<uint64_t>(bytes, 1)), text, zeile);
    return p;
}

// A host table copied into a new device array of the same size.
template <class T> T* tabelleHoch(const std::vector<T>& quelle) {
    T* ziel = static_cast<T*>(geraetNeu(quelle.size() * sizeof(T),
                                        "hipMalloc((void**)&ziel, quelle.size() * sizeof(quelle[0]))", 40));
    hip(kern::kopieren(ziel, quelle.data(), quelle.size() * sizeof(T), hipMemcpyHostToDevice),
        "hipMemcpy(ziel, quelle.data(), quelle.size() * sizeof(quelle[0]), hipMemcpyHostToDevice)", 43);
    return ziel;
}

double reserveGB() {
    static const double gb = [] {
        const char* e = std::getenv("KVT_RESERVE_GB");
        return e ? std::atof(e) : 1.5;
    }();
    return gb;
}

uint64_t auf256(uint64_t n) {
    return (n + 255) / 256 * 256;
}

// Rows per matrix call: the K-quant and raw kernels take up to KVT_GEMV16 rows, the BF16 kernel 16,
// the Q8_0 row kernel 4.
int stueckZeilen(int typ) {
    static const int gemv16 = [] {
        const char* e = std::getenv("KVT_GEMV16");
        const int n = e ? std::atoi(e) : 16;
        return n >= 1 ? n : 16; // a chunk below one row cannot advance
    }();
    if (typ == 12 || kern_roh::rohTyp(typ))
        return gemv16;
    return typ == 30 ? 16 : 4;
}

} // namespace

namespace batch {

// y = W x for n rows, applied in chunks the row kernels take: row r of the input at xq + r K with its
// scales at xs + r K / 32, row r of the output at y + r ldY.
void gemvStuecke(const Matrix& W, const int8_t* xq, const float* xs, int n, float* y, int ldY, bool add,
                 hipStream_t st) {
    const int m = stueckZeilen(W.typ);
    for (int o = 0; o < n; o += m)
        W.gemv(xq + int64_t(o) * W.K, xs + int64_t(o) * W.K / 32, std::min(m, n - o), y + int64_t(o) * ldY,
               ldY, add, st);
}

} // namespace batch

uint64_t Abschnitt::kvBytesK() const {
    const int64_t nk = int64_t(c->nKv) * maxPos * kvZeile(kern::kvGenau() ? kForm : 0, c->hd);
    return uint64_t((nk + 1) / 2) * 2;
}

uint64_t Abschnitt::kvBytesV() const {
    const int64_t nv = int64_t(c->nKv) * maxPos * kvZeile(kern::kvGenau() ? vForm : 0, c->hd);
    return uint64_t((nv + 1) / 2) * 2;
}

void Abschnitt::batchAnlegen(int anzahl, const std::vector<Steuer*>& steuerListe, bool ohnePlatz) {
    hip(hipSetDevice(karte), "hipSetDevice(karte)", 90);
    B = anzahl;
    bA = anzahl;
    steuerB = steuerListe;
    posB = static_cast<int32_t*>(geraetNeu(uint64_t(B) * 4, "hipMalloc((void**)&posB, B * sizeof(int))", 94));
    kcB.assign(size_t(B), {});
    vcB.assign(size_t(B), {});
    SB.assign(size_t(B), {});
    convB.assign(size_t(B), {});
    const int nL = w.bis - w.von;
    if (!ohnePlatz)
        for (int b = 0; b < B; ++b)
            for (int i = 0; i < nL; ++i) {
                const bool attn = kc[size_t(i)] != nullptr;
                kcB[size_t(b)].push_back(attn ? static_cast<uint16_t*>(geraetNeu(
                                                    kvBytesK(), "hipMalloc((void**)&k, kvBytesK())", 104))
                                              : nullptr);
                vcB[size_t(b)].push_back(attn ? static_cast<uint16_t*>(geraetNeu(
                                                    kvBytesV(), "hipMalloc((void**)&v, kvBytesV())", 107))
                                              : nullptr);
                SB[size_t(b)].push_back(
                    attn ? nullptr
                         : static_cast<float*>(geraetNeu(uint64_t(sGroesse()) * 4,
                                                         "hipMalloc((void**)&s, sGroesse() * 4)", 111)));
                convB[size_t(b)].push_back(
                    attn ? nullptr
                         : static_cast<float*>(geraetNeu(uint64_t(convGroesse()) * 4,
                                                         "hipMalloc((void**)&cv, convGroesse() * 4)", 115)));
            }
    std::vector<uint16_t*> k(size_t(nL) * B, nullptr), v(size_t(nL) * B, nullptr);
    std::vector<float*> s(size_t(nL) * B, nullptr), cv(size_t(nL) * B, nullptr);
    if (!ohnePlatz)
        for (int i = 0; i < nL; ++i)
            for (int b = 0; b < B; ++b) {
                const size_t e = size_t(i) * B + b;
                k[e] = kcB[size_t(b)][size_t(i)];
                v[e] = vcB[size_t(b)][size_t(i)];
                s[e] = SB[size_t(b)][size_t(i)];
                cv[e] = convB[size_t(b)][size_t(i)];
            }
    kcTabB = tabelleHoch(k);
    vcTabB = tabelleHoch(v);
    STabB = tabelleHoch(s);
    convTabB = tabelleHoch(cv);
    steuerTabB = tabelleHoch(steuerB);
    attnTeilB = static_cast<float*>(geraetNeu(
        uint64_t(B) * attnForm().nH * attnSplitAnzahl(maxPos) * (c->hd + 2) * 4,
        "hipMalloc((void**)&attnTeilB, (size_t)B * af().nH * attnSplitAnzahl(maxPos) * (c->hd + 2) * 4)",
        135));
    if (w.letzte)
        logitsB = static_cast<float*>(geraetNeu(uint64_t(B) * w.out.M * 4,
                                                "hipMalloc((void**)&logitsB, (size_t)B * w.out.M * 4)", 139));
    teilB = static_cast<float*>(
        geraetNeu(uint64_t(B) * 256 * 4, "hipMalloc((void**)&teilB, (size_t)B * 256 * 4)", 140));
    teilIdxB = static_cast<int32_t*>(
        geraetNeu(uint64_t(B) * 256 * 4, "hipMalloc((void**)&teilIdxB, (size_t)B * 256 * 4)", 142));
}

bool Abschnitt::platzReservieren(int b) {
    if (!kcB[size_t(b)].empty())
        return true;
    hip(hipSetDevice(karte), "hipSetDevice(karte)", 148);
    size_t frei = 0, ges = 0;
    hip(hipMemGetInfo(&frei, &ges), "hipMemGetInfo(&frei, &ges)", 150);
    const uint64_t Kr = auf256(kvBytesK()), Vr = auf256(kvBytesV());
    const uint64_t Sr = auf256(uint64_t(sGroesse()) * 4), Cr = auf256(uint64_t(convGroesse()) * 4);
    const int nL = w.bis - w.von;
    uint64_t bedarf = 0;
    for (int i = 0; i < nL; ++i)
        bedarf += kc[size_t(i)] ? Kr + Vr : Sr + Cr;
    if (double(frei) - double(bedarf) < reserveGB() * 1e9)
        return false;
    if (platzBlock.size() < size_t(B))
        platzBlock.resize(size_t(B), nullptr);
    auto* blk = static_cast<uint8_t*>(geraetNeu(bedarf, "hipMalloc((void**)&blk, by)", 162));
    platzBlock[size_t(b)] = blk;
    uint64_t off = 0;
    for (int i = 0; i < nL; ++i) {
        if (kc[size_t(i)]) {
            kcB[size_t(b)].push_back(reinterpret_cast<uint16_t*>(blk + off));
            vcB[size_t(b)].push_back(reinterpret_cast<uint16_t*>(blk + off + Kr));
            SB[size_t(b)].push_back(nullptr);
            convB[size_t(b)].push_back(nullptr);
            off += Kr + Vr;
        } else {
            kcB[size_t(b)].push_back(nullptr);
            vcB[size_t(b)].push_back(nullptr);
            SB[size_t(b)].push_back(reinterpret_cast<float*>(blk + off));
            convB[size_t(b)].push_back(reinterpret_cast<float*>(blk + off + Sr));
            off += Sr + Cr;
        }
    }
    return true;
}

void Abschnitt::platzFreigeben(int b) {
    hip(hipSetDevice(karte), "hipSetDevice(karte)", 184);
    if (size_t(b) < platzBlock.size() && platzBlock[size_t(b)]) {
        hip(kern::freigeben(platzBlock[size_t(b)]), "hipFree(platzBlock[b])", 186);
        platzBlock[size_t(b)] = nullptr;
    } else
        for (size_t i = 0; i < kcB[size_t(b)].size(); ++i) {
            if (kcB[size_t(b)][i]) {
                hip(kern::freigeben(kcB[size_t(b)][i]), "hipFree(kcB[b][i])", 191);
                hip(kern::freigeben(vcB[size_t(b)][i]), "hipFree(vcB[b][i])", 192);
            }
            if (SB[size_t(b)][i]) {
                hip(kern::freigeben(SB[size_t(b)][i]), "hipFree(SB[b][i])", 195);
                hip(kern::freigeben(convB[size_t(b)][i]), "hipFree(convB[b][i])", 196);
            }
        }
    kcB[size_t(b)].clear();
    vcB[size_t(b)].clear();
    SB[size_t(b)].clear();
    convB[size_t(b)].clear();
}

void Abschnitt::platzEinlagern(int b, int p) {
    hip(hipSetDevice(karte), "hipSetDevice(karte)", 206);
    for (size_t i = 0; i < kcB[size_t(b)].size(); ++i) {
        if (kc[i]) {
            hip(hipMemcpyAsync(kcB[size_t(b)][i], kc[i], kvBytesK(), hipMemcpyDeviceToDevice, st),
                "hipMemcpyAsync(kcB[b][i], kc[i], kvBytesK(), hipMemcpyDeviceToDevice, st)", 210);
            hip(hipMemcpyAsync(vcB[size_t(b)][i], vc[i], kvBytesV(), hipMemcpyDeviceToDevice, st),
                "hipMemcpyAsync(vcB[b][i], vc[i], kvBytesV(), hipMemcpyDeviceToDevice, st)", 212);
        } else {
            hip(hipMemcpyAsync(SB[size_t(b)][i], S[i], uint64_t(sGroesse()) * 4, hipMemcpyDeviceToDevice, st),
                "hipMemcpyAsync(SB[b][i], S[i], sGroesse() * 4, hipMemcpyDeviceToDevice, st)", 215);
            hip(hipMemcpyAsync(convB[size_t(b)][i], conv[i], uint64_t(convGroesse()) * 4,
                               hipMemcpyDeviceToDevice, st),
                "hipMemcpyAsync(convB[b][i], conv[i], convGroesse() * 4, hipMemcpyDeviceToDevice, st)", 218);
        }
    }
    kern_sample::posSetzen(posB + b, p, st);
    hip(hipStreamSynchronize(st), "hipStreamSynchronize(st)", 222);
}

void Abschnitt::belegen(const std::vector<int>& aktiv, std::vector<int32_t> p) {
    hip(hipSetDevice(karte), "hipSetDevice(karte)", 226);
    const int n = int(aktiv.size());
    const int nL = w.bis - w.von;
    std::vector<uint16_t*> k(size_t(nL) * B, nullptr), v(size_t(nL) * B, nullptr);
    std::vector<float*> s(size_t(nL) * B, nullptr), cv(size_t(nL) * B, nullptr);
    std::vector<Steuer*> steuerTab(size_t(B), nullptr);
    for (int r = 0; r < n; ++r) {
        const size_t platz = size_t(aktiv[size_t(r)]);
        steuerTab[size_t(r)] = steuerB[platz];
        for (int i = 0; i < nL && size_t(i) < kcB[platz].size(); ++i) {
            const size_t e = size_t(i) * B + r;
            k[e] = kcB[platz][size_t(i)];
            v[e] = vcB[platz][size_t(i)];
            s[e] = SB[platz][size_t(i)];
            cv[e] = convB[platz][size_t(i)];
        }
    }
    p.resize(size_t(B), 0);
    // One pinned staging buffer holds every table; the uploads follow each other on the stream and the
    // host waits once.
    const uint64_t brauch = (48 * uint64_t(nL) + 36) * B + 256;
    if (belegKap < brauch) {
        if (belegH)
            hip(kern::hostFreigeben(belegH), "hipHostFree(belegH)", 249);
        void* h = nullptr;
        hip(kern::hostAnlegen(&h, brauch, hipHostMallocPortable),
            "hipHostMalloc((void**)&belegH, brauch, hipHostMallocPortable)", 252);
        belegH = static_cast<uint8_t*>(h);
        belegKap = brauch;
    }
    uint64_t off = 0;
    auto hoch = [&](void* ziel, const void* quelle, uint64_t by) {
        std::memcpy(belegH + off, quelle, by);
        hip(hipMemcpyAsync(ziel, belegH + off, by, hipMemcpyHostToDevice, st),
            "hipMemcpyAsync(ziel, belegH + off, by, hipMemcpyHostToDevice, st)", 260);
        off = (off + by + 7) / 8 * 8;
    };
    hoch(kcTabB, k.data(), k.size() * sizeof(k[0]));
    hoch(vcTabB, v.data(), v.size() * sizeof(v[0]));
    hoch(STabB, s.data(), s.size() * sizeof(s[0]));
    hoch(convTabB, cv.data(), cv.size() * sizeof(cv[0]));
    hoch(steuerTabB, steuerTab.data(), steuerTab.size() * sizeof(steuerTab[0]));
    hoch(posB, p.data(), p.size() * sizeof(p[0]));
    hip(hipStreamSynchronize(st), "hipStreamSynchronize(st)", 269);
    bA = n;
}

void Abschnitt::batchSchritt() {
    const kern::Modellform& m = *c;
    const AttnForm af = attnForm();
    const DnForm df = dnForm();
    const int n = bA;
    const int nL = w.bis - w.von;
    // The product of a layer's output matrix, then the sum over the cards fused with the next norm;
    // stamps after each.
    auto ringSumme = [&](const Matrix& mat, const float* norm, int stempelNach) {
        if (tpN >= 2) {
            batch::gemvStuecke(mat, xq, xs, n, tpSumme, m.dim, false, st);
            stempeln(posB, stempelNach);
            kern_tp::tpSummeNormZ(tpSumme, m.dim, n, ring, tpIndex, tpN, seq, x, steuer, norm, m.eps, xq, xs,
                                  st);
        } else {
            batch::gemvStuecke(mat, xq, xs, n, x, m.dim, true, st);
            stempeln(posB, stempelNach);
            kern_norm::rmsQuant(x, norm, m.dim, m.eps, xq, xs, n, st, xroh);
        }
    };
    stempeln(posB, 0);
    kern_sample::einbettenListe(einb, m.dim, steuerTabB, posB, n, x, st, einbTyp);
    for (int i = 0; i < nL; ++i) {
        const Schicht& s = w.schichten[size_t(i)];
        const int w0 = 1 + 8 * i;
        stempeln(posB, w0);
        if (i == 0)
            kern_norm::rmsQuant(x, s.norm, m.dim, m.eps, xq, xs, n, st, xroh);
        batch::gemvStuecke(s.ein, xq, xs, n, proj, s.ein.M, false, st);
        stempeln(posB, w0 + 1);
        BatchZ z{};
        z.pos = posB;
        z.kc = kcTabB + int64_t(i) * B;
        z.vc = vcTabB + int64_t(i) * B;
        z.S = STabB + int64_t(i) * B;
        z.conv = convTabB + int64_t(i) * B;
        z.nTok = 1;
        z.steuer = ropeTab ? steuerTabB : nullptr;
        if (s.attn) {
            kern_rope::qkB(proj, s.ein.M, s.qNorm, s.kNorm, invFreq, &af, attnAus, &z, n, st);
            kern_attn_split::attnSplitB(attnAus, proj, s.ein.M, &af, attnTeilB, xq, xs, &z, n, st);
        } else {
            kern_deltanet::dnConvB(proj, s.ein.M, s.convW, convAus, &df, &z, n, st);
            kern_deltanet::dnSchrittB(convAus, proj, s.ein.M, s.ssmA, s.dtBias, dnAus, &df, &z, n, st);
            kern_deltanet::dnNorm(dnAus, proj, s.ein.M, s.ssmNorm, &df, xq, xs, n, st, xroh);
        }
        stempeln(posB, w0 + 2);
        ringSumme(s.aus, s.normNach, w0 + 3);
        stempeln(posB, w0 + 4);
        batch::gemvStuecke(s.gu, xq, xs, n, proj, s.gu.M, false, st);
        stempeln(posB, w0 + 5);
        kern_norm::siluMal(proj, s.runter.K, xq, xs, n, st, xroh);
        stempeln(posB, w0 + 6);
        if (kern::messFfnAn() && !aufnahme)
            kern::messFfn(xq, xs, s.runter.K, w.von + i, st);
        ringSumme(s.runter, i + 1 < nL ? w.schichten[size_t(i + 1)].norm : w.outNorm, w0 + 7);
    }
    stempeln(posB, 1 + 8 * nL);
    if (w.letzte) {
        const int off = tpN >= 2 ? tt.v0 : 0;
        batch::gemvStuecke(w.out, xq, xs, n, logitsB, w.out.M, false, st);
        kern_sample::zufall(logitsB, w.out.M, n, off, steuerTabB, nullptr, posB, 0, 1, st);
        if (tpN >= 2)
            kern_tp::tpArgmaxB(logitsB, w.out.M, n, off, teilB, teilIdxB, ring, tpIndex, tpN, seq, steuerTabB,
                               posB, steuer, st);
        else {
            kern_sample::argmax1(logitsB, w.out.M, n, teilB, teilIdxB, st);
            kern_batch_mtp::argmaxSchreibenB(teilB, teilIdxB, steuerTabB, posB, n, st);
        }
    }
    stempeln(posB, 2 + 8 * nL);
    kern_sample::posWeiterB(posB, n, st);
}

void Abschnitt::batchGraphStarten(bool starten) {
    if (kern::messFfnAn()) {
        if (starten)
            batchSchritt();
        return;
    }
    hipGraphExec_t& g = batchGraphB[ropeTab][bA];
    if (!g) {
        stempelAnlegen();
        aufnehmen(g, "hipGraphInstantiate(&batchGraphB[ropeTab][bA], g, nullptr, nullptr, 0)",
                  [this] { batchSchritt(); });
    }
    if (starten) {
        hip(hipGraphLaunch(g, st), "hipGraphLaunch(batchGraphB[ropeTab][bA], st)", 348);
        (void)hipStreamQuery(st);
    }
}
