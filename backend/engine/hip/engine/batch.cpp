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
    const uint64_t brauch = (48 * uint64_t(nL) + 36 + (mtpBatch ? 40 : 0)) * B + 512;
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
    // KVT_BELEGEN_ALT: the older way, every table from its own host list with a wait after each.
    static const bool alt = std::getenv("KVT_BELEGEN_ALT") != nullptr;
    auto hoch = [&](void* ziel, const void* quelle, uint64_t by) {
        if (alt) {
            hip(hipMemcpyAsync(ziel, quelle, by, hipMemcpyHostToDevice, st),
                "hipMemcpyAsync(ziel, quelle, by, hipMemcpyHostToDevice, st)", 257);
            hip(hipStreamSynchronize(st), "hipStreamSynchronize(st)", 258);
            return;
        }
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
    if (mtpBatch) {
        // The per-row step counters go back to their slots before the rows change; the MTP-layer caches
        // and window starts follow the slots into the new rows.
        std::vector<int32_t> schritte(size_t(B), 0);
        hip(hipMemcpyAsync(schritte.data(), schrittB, uint64_t(B) * 4, hipMemcpyDeviceToHost, st),
            "hipMemcpyAsync(schritte, schrittB, B * 4, hipMemcpyDeviceToHost, st)", 270);
        hip(hipStreamSynchronize(st), "hipStreamSynchronize(st)", 271);
        for (size_t r = 0; r < belegt.size(); ++r)
            schrittH[size_t(belegt[r])] = schritte[r];
        std::vector<int32_t> start(size_t(B), 0), schritt(size_t(B), 0);
        std::vector<uint16_t*> km(size_t(B), nullptr), vm(size_t(B), nullptr);
        for (int r = 0; r < n; ++r) {
            const size_t platz = size_t(aktiv[size_t(r)]);
            start[size_t(r)] = startH[platz];
            schritt[size_t(r)] = schrittH[platz];
            if (w.mtp) {
                km[size_t(r)] = kcMB[platz];
                vm[size_t(r)] = vcMB[platz];
            }
        }
        hoch(startB, start.data(), start.size() * 4);
        hoch(schrittB, schritt.data(), schritt.size() * 4);
        if (w.mtp) {
            hoch(kcMTabB, km.data(), km.size() * sizeof(km[0]));
            hoch(vcMTabB, vm.data(), vm.size() * sizeof(vm[0]));
        }
    }
    belegt = aktiv;
    hip(hipStreamSynchronize(st), "hipStreamSynchronize(st)", 269);
    if (alt)
        hip(hipDeviceSynchronize(), "hipDeviceSynchronize()", 270);
    bA = n;
}

void Abschnitt::batchSchichten(int zeilen, int folgen, const BatchZ& z0, bool stempel, int r0, bool einzeln) {
    const kern::Modellform& m = *c;
    const AttnForm af = attnForm();
    const DnForm df = dnForm();
    const int n = zeilen;
    const int nL = w.bis - w.von;
    auto stempelN = [&](int index) {
        if (stempel)
            stempeln(posB, index);
    };
    // The product of a layer's output matrix, then the sum over the cards fused with the next norm;
    // stamps after each.
    auto ringSumme = [&](const Matrix& mat, const float* norm, int stempelNach) {
        if (tpN >= 2) {
            batch::gemvStuecke(mat, xq, xs, n, tpSumme, m.dim, false, st);
            stempelN(stempelNach);
            kern_tp::tpSummeNormZ(tpSumme, m.dim, n, ring, tpIndex, tpN, seq, x, steuer, norm, m.eps, xq, xs,
                                  st);
        } else {
            batch::gemvStuecke(mat, xq, xs, n, x, m.dim, true, st);
            stempelN(stempelNach);
            if (norm)
                kern_norm::rmsQuant(x, norm, m.dim, m.eps, xq, xs, n, st, xroh);
        }
    };
    for (int i = 0; i < nL; ++i) {
        const Schicht& s = w.schichten[size_t(i)];
        const int w0 = 1 + 8 * i;
        stempelN(w0);
        if (i == 0)
            kern_norm::rmsQuant(x, s.norm, m.dim, m.eps, xq, xs, n, st, xroh);
        batch::gemvStuecke(s.ein, xq, xs, n, proj, s.ein.M, false, st);
        stempelN(w0 + 1);
        BatchZ z = z0;
        z.kc = kcTabB + int64_t(i) * B + r0;
        z.vc = vcTabB + int64_t(i) * B + r0;
        z.S = STabB + int64_t(i) * B + r0;
        z.conv = convTabB + int64_t(i) * B + r0;
        if (z0.sMerk) {
            z.sMerk = SmerkTabB + int64_t(i) * B;
            z.convMerk = convMerkTabB + int64_t(i) * B;
        }
        if (z0.baum && size_t(i) < baumK.size()) {
            z.baumK = baumK[size_t(i)];
            z.baumV = baumV[size_t(i)];
        }
        if (einzeln)
            for (int r = 0; r < n; ++r)
                zeileMischen(s, size_t(i), r, af, df);
        else if (s.attn) {
            kern_rope::qkB(proj, s.ein.M, s.qNorm, s.kNorm, invFreq, &af, attnAus, &z, n, st);
            kern_attn_split::attnSplitB(attnAus, proj, s.ein.M, &af, attnTeilB, xq, xs, &z, n, st);
        } else {
            kern_deltanet::dnConvB(proj, s.ein.M, s.convW, convAus, &df, &z, folgen, st);
            kern_deltanet::dnSchrittB(convAus, proj, s.ein.M, s.ssmA, s.dtBias, dnAus, &df, &z, folgen, st);
            kern_deltanet::dnNorm(dnAus, proj, s.ein.M, s.ssmNorm, &df, xq, xs, n, st, xroh);
        }
        stempelN(w0 + 2);
        ringSumme(s.aus, s.normNach, w0 + 3);
        stempelN(w0 + 4);
        batch::gemvStuecke(s.gu, xq, xs, n, proj, s.gu.M, false, st);
        stempelN(w0 + 5);
        kern_norm::siluMal(proj, s.runter.K, xq, xs, n, st, xroh);
        stempelN(w0 + 6);
        if (kern::messFfnAn() && !aufnahme && r0 == 0)
            kern::messFfn(xq, xs, s.runter.K, w.von + i, st);
        ringSumme(s.runter,
                  i + 1 < nL ? w.schichten[size_t(i + 1)].norm
                  : w.letzte ? w.outNorm
                             : nullptr,
                  w0 + 7);
    }
}

namespace {

// KVT_BATCH_EINZELN (read once): the batch step runs the single-request kernels row by row.
bool zeilenweise() {
    static const bool an = std::getenv("KVT_BATCH_EINZELN") != nullptr;
    return an;
}

} // namespace

int Abschnitt::zeilenPlatz(int r) const {
    return size_t(r) < belegt.size() ? belegt[size_t(r)] : r;
}

// The mixer of layer i for row r alone, with the single-request kernels on the caches and states of
// the row's slot; the result lands in row r of xq/xs.
void Abschnitt::zeileMischen(const Schicht& s, size_t i, int r, const AttnForm& af, const DnForm& df) {
    const size_t platz = size_t(zeilenPlatz(r));
    const int64_t K = s.aus.K;
    float* pr = proj + int64_t(r) * s.ein.M;
    int8_t* q = xq + int64_t(r) * K;
    float* qs = xs + int64_t(r) * K / 32;
    float* roh = xroh ? xroh + int64_t(r) * K : nullptr;
    if (s.attn) {
        kern_rope::qk(pr, s.qNorm, s.kNorm, invFreq, posB + r, 0, &af, attnAus, kcB[platz][i], vcB[platz][i],
                      1, s.ein.M, st, ropeTab ? steuerB[platz]->posT : nullptr);
        kern_attn_split::attnSplit(attnAus, pr, kcB[platz][i], vcB[platz][i], posB + r, &af, attnTeil, q, qs,
                                   st, roh);
    } else {
        kern_deltanet::dnConv(pr, s.ein.M, s.convW, convB[platz][i], convAus, &df, 1, st);
        kern_deltanet::dnSchritt(convAus, pr, s.ein.M, s.ssmA, s.dtBias, SB[platz][i], dnAus, &df, 1, st);
        kern_deltanet::dnNorm(dnAus, pr, s.ein.M, s.ssmNorm, &df, q, qs, 1, st, roh);
    }
}

// The batch step row by row with the single-request kernels: embedding, mixers, head and choice of
// each row with its slot's control block; the matrices still take all rows at once.
void Abschnitt::batchSchrittEinzeln() {
    const kern::Modellform& m = *c;
    const int n = bA;
    for (int r = 0; r < n; ++r) {
        Steuer* sr = steuerB[size_t(zeilenPlatz(r))];
        kern_sample::einbetten(einb, m.dim, sr, posB + r, x + int64_t(r) * m.dim, st, einbTyp, einbZusatz);
    }
    BatchZ z{};
    z.pos = posB;
    z.nTok = 1;
    batchSchichten(n, n, z, false, 0, true);
    for (int r = 0; r < n; ++r) {
        Steuer* sr = steuerB[size_t(zeilenPlatz(r))];
        if (w.letzte) {
            w.out.gemv1(xq + int64_t(r) * w.out.K, xs + int64_t(r) * w.out.K / 32, logits, false, st,
                        xroh ? xroh + int64_t(r) * w.out.K : nullptr);
            if (tpN >= 2) {
                kern_sample::zufall(logits, tt.nV, 1, tt.v0, nullptr, sr, posB + r, 0, 1, st);
                kern_tp::tpArgmax(logits, tt.nV, tt.v0, teil, teilIdx, ring, tpIndex, tpN, seq, nullptr,
                                  nullptr, sr, st, posB + r, 0, 1, nullptr);
            } else {
                kern_sample::zufall(logits, m.nVok, 1, 0, nullptr, sr, posB + r, 0, 1, st);
                kern_sample::argmax(logits, m.nVok, teil, teilIdx, sr, posB + r, st);
            }
        }
        kern_sample::pos(posB + r, 1, st);
    }
}

void Abschnitt::batchSchritt() {
    const kern::Modellform& m = *c;
    const int n = bA;
    const int nL = w.bis - w.von;
    if (zeilenweise()) {
        batchSchrittEinzeln();
        return;
    }
    stempeln(posB, 0);
    kern_sample::einbettenListe(einb, m.dim, steuerTabB, posB, n, x, st, einbTyp);
    BatchZ z{};
    z.pos = posB;
    z.nTok = 1;
    z.steuer = ropeTab ? steuerTabB : nullptr;
    batchSchichten(n, n, z, true);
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
    // Row by row the step names the slots' buffers themselves, which change with every belegen: it is
    // never captured.
    if (kern::messFfnAn() || zeilenweise()) {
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

// ---------------------------------------------------------------------------------------------------
// Batch multi-token prediction

namespace {

// The tree width asked for (KVT_MTP_BAUM, read once): above 3 gives 4, below 2 gives 1.
int baumWunsch() {
    static const int b = [] {
        const char* e = std::getenv("KVT_MTP_BAUM");
        const int v = e ? std::atoi(e) : 2;
        return v > 3 ? 4 : v < 2 ? 1 : v;
    }();
    return b;
}

int zMax(int anzahl) {
    return std::max(8, 2 * anzahl);
}

} // namespace

int Abschnitt::baumBreite(int aktive) const {
    const int typ = w.schichten.empty() ? 12 : w.schichten[0].ein.typ;
    const int grenze = typ == 12 || typ == 30 ? 7 : 3;
    if (aktive != 1)
        return 1;
    // The winning candidate's keys and values are copied as f16 rows: other cache forms take no tree.
    if (kern::kvGenau() && (kForm != 0 || vForm != 0))
        return 1;
    return std::max(1, std::min(grenze, baumWunsch()));
}

int Abschnitt::mtpBatchZeilen(int anzahl) {
    // The check's rows (up to zMax) and the MTP layer's joined rows of 2 x dim values in the quantised
    // buffer (4 x B rows of dim).
    return std::max(zMax(anzahl), 4 * anzahl);
}

void Abschnitt::mtpBatchAnlegen() {
    hip(hipSetDevice(karte), "hipSetDevice(karte)", 400);
    const kern::Modellform& m = *c;
    const int nL = w.bis - w.von;
    const int vorrat = B < 1 ? 0 : std::max(baumBreite(1), B);
    const int breite = baumBreite(B);
    mtpBatch = true;
    SmerkH.assign(size_t(nL), nullptr);
    convMerkH.assign(size_t(nL), nullptr);
    std::vector<float*> sm(size_t(nL) * B, nullptr), cm(size_t(nL) * B, nullptr);
    for (int i = 0; i < nL; ++i) {
        if (w.schichten[size_t(i)].attn)
            continue;
        SmerkH[size_t(i)] = static_cast<float*>(
            geraetNeu(uint64_t(vorrat) * sGroesse() * 4,
                      "hipMalloc((void**)&SmerkH[i], (size_t)vorrat * sGroesse() * 4)", 410));
        convMerkH[size_t(i)] = static_cast<float*>(
            geraetNeu(uint64_t(vorrat) * convGroesse() * 4,
                      "hipMalloc((void**)&convMerkH[i], (size_t)vorrat * convGroesse() * 4)", 413));
        for (int b = 0; b < B; ++b) {
            sm[size_t(i) * B + b] = SmerkH[size_t(i)] + int64_t(b) * breite * sGroesse();
            cm[size_t(i) * B + b] = convMerkH[size_t(i)] + int64_t(b) * breite * convGroesse();
        }
    }
    SmerkTabB = tabelleHoch(sm);
    convMerkTabB = tabelleHoch(cm);
    auto ints = [&](int anzahl, const char* text, int zeile) {
        auto* p = static_cast<int32_t*>(geraetNeu(uint64_t(anzahl) * 4, text, zeile));
        hip(kern::fuellen(p, 0, uint64_t(anzahl) * 4), text, zeile);
        return p;
    };
    schrittB = ints(B, "hipMalloc((void**)&schrittB, B * 4)", 424);
    lokalB = ints(MTP_LB * B, "hipMemset(lokalB, 0, MTP_LB * B * 4)", 425);
    mB = ints(B, "hipMalloc((void**)&mB, B * 4)", 426);
    selB = ints(B, "hipMalloc((void**)&selB, B * 4)", 427);
    posMR = ints(2 * B, "hipMalloc((void**)&posMR, 2 * B * 4)", 428);
    startB = ints(B, "hipMalloc((void**)&startB, B * 4)", 429);
    startH.assign(size_t(B), 0);
    schrittH.assign(size_t(B), 0);
    // The tensor-parallel exchange of the check's choices counts through seq also on a group of one.
    if (!seq)
        seq = ints(1, "hipMalloc(&seq, 4)", 433);
    const int Z = zMax(B);
    if (logitsB) {
        hip(kern::freigeben(logitsB), "hipFree(logitsB)", 436);
        logitsB = static_cast<float*>(geraetNeu(
            uint64_t(Z) * w.out.M * 4, "hipMalloc((void**)&logitsB, (size_t)zMax * w.out.M * 4)", 438));
    }
    hip(kern::freigeben(teilB), "hipFree(teilB)", 440);
    hip(kern::freigeben(teilIdxB), "hipFree(teilIdxB)", 441);
    teilB = static_cast<float*>(
        geraetNeu(uint64_t(Z) * 256 * 4, "hipMalloc((void**)&teilB, (size_t)zMax * 256 * 4)", 442));
    teilIdxB = static_cast<int32_t*>(
        geraetNeu(uint64_t(Z) * 256 * 4, "hipMalloc((void**)&teilIdxB, (size_t)zMax * 256 * 4)", 444));
    // The MTP layer's attention takes all heads of the model on its card, also in a group.
    hip(kern::freigeben(attnTeilB), "hipFree(attnTeilB)", 446);
    attnTeilB = static_cast<float*>(geraetNeu(
        uint64_t(Z) * m.nH * attnSplitAnzahl(maxPos) * (m.hd + 2) * 4,
        "hipMalloc((void**)&attnTeilB, (size_t)zMax * k.nH * attnSplitAnzahl(maxPos) * (k.hd + 2) * 4)",
        448));
    if (baumWunsch() >= 2)
        for (int i = 0; i < nL; ++i) {
            const bool attn = w.schichten[size_t(i)].attn;
            const uint64_t by = uint64_t(8) * attnForm().nKv * m.hd * 2;
            baumK.push_back(
                attn ? static_cast<uint16_t*>(geraetNeu(
                           by, "hipMalloc((void**)&baumK[i], (size_t)8 * af().nKv * k.hd * 2)", 455))
                     : nullptr);
            baumV.push_back(
                attn ? static_cast<uint16_t*>(geraetNeu(
                           by, "hipMalloc((void**)&baumV[i], (size_t)8 * af().nKv * k.hd * 2)", 458))
                     : nullptr);
        }
    if (!w.mtp)
        return;
    for (int b = 0; b < B; ++b) {
        kcMB.push_back(static_cast<uint16_t*>(
            geraetNeu(kvBytesM(), "hipMalloc((void**)&hk[b], (size_t)k.nKv * maxPos * k.hd * 2)", 464)));
        vcMB.push_back(static_cast<uint16_t*>(
            geraetNeu(kvBytesM(), "hipMalloc((void**)&hv[b], (size_t)k.nKv * maxPos * k.hd * 2)", 466)));
    }
    kcMTabB = tabelleHoch(kcMB);
    vcMTabB = tabelleHoch(vcMB);
    const uint64_t zeile = uint64_t(B) * m.dim * 4;
    mbE =
        static_cast<float*>(geraetNeu(2 * zeile, "hipMalloc((void**)&mbE, (size_t)2 * B * k.dim * 4)", 471));
    mbCE =
        static_cast<float*>(geraetNeu(2 * zeile, "hipMalloc((void**)&mbCE, (size_t)2 * B * k.dim * 4)", 472));
    mbCH =
        static_cast<float*>(geraetNeu(2 * zeile, "hipMalloc((void**)&mbCH, (size_t)2 * B * k.dim * 4)", 473));
    mbCat = static_cast<float*>(
        geraetNeu(4 * zeile, "hipMalloc((void**)&mbCat, (size_t)4 * B * k.dim * 4)", 474));
    mbX =
        static_cast<float*>(geraetNeu(2 * zeile, "hipMalloc((void**)&mbX, (size_t)2 * B * k.dim * 4)", 475));
    mbH =
        static_cast<float*>(geraetNeu(2 * zeile, "hipMalloc((void**)&mbH, (size_t)2 * B * k.dim * 4)", 476));
    const Matrix& O = w.outVoll.daten ? w.outVoll : w.out;
    mbLog = static_cast<float*>(
        geraetNeu(uint64_t(B) * O.M * 4, "hipMalloc((void**)&mbLog, (size_t)B * O.M * 4)", 478));
}

void Abschnitt::mtpPlatzEinlagern(int b) {
    hip(hipSetDevice(karte), "hipSetDevice(karte)", 482);
    if (w.mtp) {
        hip(hipMemcpyAsync(kcMB[size_t(b)], kcM, kvBytesM(), hipMemcpyDeviceToDevice, st),
            "hipMemcpyAsync(kcMB[b], kcM, by, hipMemcpyDeviceToDevice, st)", 485);
        hip(hipMemcpyAsync(vcMB[size_t(b)], vcM, kvBytesM(), hipMemcpyDeviceToDevice, st),
            "hipMemcpyAsync(vcMB[b], vcM, by, hipMemcpyDeviceToDevice, st)", 487);
    }
    startH[size_t(b)] = mtpErste;
    schrittH[size_t(b)] = 0;
    // A slot that holds a row now starts that row's counter again.
    for (size_t r = 0; r < belegt.size(); ++r)
        if (belegt[r] == b)
            hip(hipMemsetAsync(schrittB + r, 0, 4, st), "hipMemsetAsync(schrittB + b, 0, 4, st)", 493);
    hip(hipStreamSynchronize(st), "hipStreamSynchronize(st)", 494);
}

void Abschnitt::mtpBatchSchritt() {
    const kern::Modellform& m = *c;
    const int n = bA;
    const int breite = baumBreite(n);
    const int z = breite + 1;
    const int v = n * z;
    const int nL = w.bis - w.von;
    const AttnForm af = attnForm();
    kern_batch_mtp::mtpStartB(steuerTabB, schrittB, posB, lokalB, n, breite, st);
    BatchZ zb{};
    zb.pos = posB;
    zb.nTok = z;
    zb.steuer = ropeTab ? steuerTabB : nullptr;
    zb.sMerk = SmerkTabB;
    zb.convMerk = convMerkTabB;
    zb.baum = breite >= 2 ? 1 : 0;
    zb.kandidaten = breite >= 2 ? lokalB : nullptr;
    kern_batch_mtp::einbettenNDevB(einb, m.dim, steuerTabB, &zb, v, x, st, einbTyp);
    batchSchichten(v, n, zb, false);
    if (w.letzte) {
        const int off = tpN >= 2 ? tt.v0 : 0;
        batch::gemvStuecke(w.out, xq, xs, v, logitsB, w.out.M, false, st);
        kern_sample::zufall(logitsB, w.out.M, v, off, steuerTabB, nullptr, posB, 0, z, st);
        kern_tp::tpArgmaxBSchreiben(logitsB, w.out.M, v, z, off, teilB, teilIdxB, ring, tpIndex, tpN, seq,
                                    steuerTabB, posB, lokalB, steuer, st);
    }
    kern_batch_mtp::mtpAnnahmeB(steuerTabB, posB, lokalB, mB, selB, int(w.tpK), n, breite, st);
    // The live states of a rejected draft or of the winning candidate come back from their keeps.
    for (int i = 0; i < nL; ++i) {
        if (!w.schichten[size_t(i)].attn) {
            kern_batch_mtp::kopWennB(STabB + int64_t(i) * B, SmerkTabB + int64_t(i) * B, uint64_t(sGroesse()),
                                     selB, breite, n, st);
            kern_batch_mtp::kopWennB(convTabB + int64_t(i) * B, convMerkTabB + int64_t(i) * B,
                                     uint64_t(convGroesse()), selB, breite, n, st);
        } else if (breite >= 2)
            kern_batch_mtp::kvBaumB(kcTabB + int64_t(i) * B, vcTabB + int64_t(i) * B, baumK[size_t(i)],
                                    baumV[size_t(i)], posB, selB, z, af.nKv, m.hd, maxPos, n, st);
    }
    if (!w.mtp)
        return;
    // The MTP layer: two rows per request (the hidden row of row 0 and of the accepted row, each with the
    // embedding of the token after it), the second row's output drafts.
    const Schicht& s = w.mtpSchicht;
    const int J = 2 * n;
    const AttnForm afM = mtpAttnForm(); // the window start of each row comes from startB
    BatchZ zm{};
    zm.pos = posB;
    zm.kc = kcMTabB;
    zm.vc = vcMTabB;
    zm.nTok = 2;
    zm.tokPos = posMR;
    zm.start = startB;
    kern_batch_mtp::mtpPosB(posMR, posB, mB, n, st);
    kern_batch_mtp::mtpEingangB(x, m.dim, selB, z, mbH, n, st);
    kern_batch_mtp::einbettenNDevB(einb, m.dim, steuerTabB, &zm, J, mbE, st, einbTyp);
    kern_norm::rmsQuant(mbE, w.eNorm, m.dim, m.eps, xq, xs, J, st, mbCE);
    kern_norm::rmsQuant(mbH, w.hNorm, m.dim, m.eps, xq, xs, J, st, mbCH);
    kern_batch_mtp::verketten(mbCE, mbCH, m.dim, J, mbCat, st);
    kern_gemv::quant(mbCat, 4 * n * m.dim, xq, xs, st);
    batch::gemvStuecke(w.ehProj, xq, xs, J, mbX, m.dim, false, st);
    kern_norm::rmsQuant(mbX, s.norm, m.dim, m.eps, xq, xs, J, st, xroh);
    batch::gemvStuecke(s.ein, xq, xs, J, proj, s.ein.M, false, st);
    kern_rope::qkB(proj, s.ein.M, s.qNorm, s.kNorm, invFreq, &afM, attnAus, &zm, J, st);
    kern_attn_split::attnSplitB(attnAus, proj, s.ein.M, &afM, attnTeilB, xq, xs, &zm, J, st);
    batch::gemvStuecke(s.aus, xq, xs, J, mbX, m.dim, true, st);
    kern_norm::rmsQuant(mbX, s.normNach, m.dim, m.eps, xq, xs, J, st, xroh);
    batch::gemvStuecke(s.gu, xq, xs, J, proj, s.gu.M, false, st);
    kern_norm::siluMal(proj, s.runter.K, xq, xs, J, st, xroh);
    batch::gemvStuecke(s.runter, xq, xs, J, mbX, m.dim, true, st);
    kern_batch_mtp::jedeZweite(mbX, m.dim, n, mbH, st);
    kern_norm::rmsQuant(mbH, w.kopfNorm, m.dim, m.eps, xq, xs, n, st, xroh);
    const Matrix& O = w.outVoll.daten ? w.outVoll : w.out;
    batch::gemvStuecke(O, xq, xs, n, mbLog, O.M, false, st);
    if (breite == 1) {
        kern_sample::argmax1(mbLog, O.M, n, teilB, teilIdxB, st);
        kern_batch_mtp::entwurfB(teilB, teilIdxB, n, lokalB, st);
    } else
        kern_batch_mtp::topkB(mbLog, O.M, n, breite, lokalB, st);
    kern_batch_mtp::mtpVeroeffB(steuerTabB, posB, lokalB, n, breite, st);
}

void Abschnitt::mtpBatchGraphStarten(bool starten) {
    hipGraphExec_t& g = batchMtpGraphB[ropeTab][bA];
    if (!g)
        aufnehmen(g, "hipGraphInstantiate(&batchMtpGraphB[ropeTab][bA], g, nullptr, nullptr, 0)",
                  [this] { mtpBatchSchritt(); });
    if (starten) {
        hip(hipGraphLaunch(g, st), "hipGraphLaunch(batchMtpGraphB[ropeTab][bA], st)", 570);
        (void)hipStreamQuery(st);
    }
}

// ---------------------------------------------------------------------------------------------------
// Pipeline batch step by groups

void Abschnitt::gruppenSchritt(int r0, int n) {
    const kern::Modellform& m = *c;
    if (erste)
        kern_sample::einbettenListe(einb, m.dim, steuerTabB + r0, posB + r0, n, x, st, einbTyp);
    else
        kern_batch_mtp::empfangenB(uebEin, n * m.dim, zaehlE, x, steuer, st);
    BatchZ z{};
    z.pos = posB + r0;
    z.nTok = 1;
    z.steuer = steuerTabB + r0;
    batchSchichten(n, n, z, false, r0);
    if (w.letzte) {
        batch::gemvStuecke(w.out, xq, xs, n, logitsB, w.out.M, false, st);
        kern_sample::zufall(logitsB, w.out.M, n, 0, steuerTabB + r0, nullptr, posB + r0, 0, 1, st);
        kern_sample::argmax1(logitsB, w.out.M, n, teilB, teilIdxB, st);
        kern_batch_mtp::argmaxSchreibenB(teilB, teilIdxB, steuerTabB + r0, posB + r0, n, st);
    } else
        kern_batch_mtp::sendenB(x, n * m.dim, uebAus, zaehlS, steuer, st);
    kern_sample::posWeiterB(posB + r0, n, st);
}

void Abschnitt::gruppenGraphStarten(int g, int r0, int n, bool starten) {
    if (kern::messFfnAn()) {
        if (starten)
            gruppenSchritt(r0, n);
        return;
    }
    hipGraphExec_t& gr = gruppenGraphB[g][bA];
    if (!gr) {
        if (!zaehlS) {
            zaehlS = static_cast<int32_t*>(geraetNeu(4, "hipMalloc((void**)&zaehlS, 4)", 600));
            zaehlE = static_cast<int32_t*>(geraetNeu(4, "hipMalloc((void**)&zaehlE, 4)", 601));
            hip(hipMemsetAsync(zaehlS, 0, 4, st), "hipMemsetAsync(zaehlS, 0, 4, st)", 602);
            hip(hipMemsetAsync(zaehlE, 0, 4, st), "hipMemsetAsync(zaehlE, 0, 4, st)", 603);
            hip(hipStreamSynchronize(st), "hipStreamSynchronize(st)", 604);
        }
        aufnehmen(gr, "hipGraphInstantiate(&gr, g, nullptr, nullptr, 0)",
                  [this, r0, n] { gruppenSchritt(r0, n); });
    }
    if (starten) {
        hip(hipGraphLaunch(gr, st), "hipGraphLaunch(gr, st)", 609);
        (void)hipStreamQuery(st);
    }
}
