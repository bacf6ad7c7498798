// The verification pass: several consecutive tokens through a section in one pass with the decode
// step's products, the DeltaNet state kept after every row, and the model's choice after each row in
// the control block; and the roll-back of the states to one of the kept points.
#include "abschnitt.hpp"
#include "fehler.hpp"
#include "kern-attn-split.hpp"
#include "kern-deltanet.hpp"
#include "kern-norm.hpp"
#include "kern-rope.hpp"
#include "kern-sample.hpp"
#include "kern-tp.hpp"
#include "matrix.hpp"
#include "ressourcen.hpp"

#include <algorithm>

namespace {

const char* const datei = "backend/engine/hip/engine/pruefen";

float* geraetFloats(int64_t n, const char* text, int zeile) {
    void* p = nullptr;
    const uint64_t bytes = uint64_t(std::max<int64_t>(n, 1)) * 4;
    if (hipError_t f = kern::anlegen(&p, bytes); f != hipSuccess)
        kern::hipFehler(f, text, datei, zeile);
    kern::fuellen(p, 0, bytes);
    return static_cast<float*>(p);
}

} // namespace

void Abschnitt::linearZeilen(const Matrix& m, int n) {
    if (tpN < 2) {
        m.gemv(xq, xs, n, x, c->dim, true, st);
        return;
    }
    m.gemv(xq, xs, n, tpSumme, c->dim, false, st);
    kern_tp::tpRingSumme(tpSumme, n * c->dim, ring, tpIndex, tpN, seq, x, steuer, st);
}

void Abschnitt::merkAnlegen() {
    if (posR)
        return;
    void* q = nullptr;
    if (hipError_t f = kern::anlegen(&q, PRUEF_ZEILEN * 4); f != hipSuccess)
        kern::hipFehler(f, "hipMalloc((void**)&posR, 4 * 4)", datei, 50);
    posR = static_cast<int32_t*>(q);
    // One keep slot per row: the kernels write the state after every row of the pass.
    for (size_t i = 0; i < S.size(); ++i) {
        Smerk.push_back(
            S[i] ? geraetFloats(PRUEF_ZEILEN * sGroesse(), "hipMalloc((void**)&a, sGroesse() * 16)", 56)
                 : nullptr);
        convMerk.push_back(conv[i] ? geraetFloats(PRUEF_ZEILEN * convGroesse(),
                                                  "hipMalloc((void**)&a, convGroesse() * 16)", 58)
                                   : nullptr);
    }
}

void Abschnitt::pruefen(int p, int anzahl) {
    const kern::Modellform& m = *c;
    if (anzahl < 1 || anzahl > PRUEF_ZEILEN || anzahl > maxTok || p + anzahl > maxPos) {
        std::fprintf(stderr, "pruefen: %d Zeilen ab %d passen nicht (maxTok %d)\n", anzahl, p, maxTok);
        kern::beenden(1, 6);
    }
    merkAnlegen();
    for (int i = 0; i < anzahl; ++i)
        kern_sample::posSetzen(posR + i, p + i, st);
    const AttnForm af = attnForm();
    const DnForm df = dnForm();
    const int64_t qBreite = int64_t(af.nH) * m.hd;
    if (erste)
        kern_sample::einbettenN(einb, m.dim, steuer, p, anzahl, x, st, einbZusatz, einbTyp);
    for (int l = w.von; l < w.bis; ++l) {
        const size_t i = size_t(l - w.von);
        const Schicht& s = w.schichten[i];
        kern_norm::rmsQuant(x, s.norm, m.dim, m.eps, xq, xs, anzahl, st, xroh);
        s.ein.gemv(xq, xs, anzahl, proj, s.ein.M, false, st);
        if (s.attn) {
            kern_rope::qk(proj, s.qNorm, s.kNorm, invFreq, nullptr, p, &af, attnAus, kc[i], vc[i], anzahl,
                          s.ein.M, st, steuer->posT);
            for (int r = 0; r < anzahl; ++r)
                kern_attn_split::attnSplit(attnAus + r * qBreite, proj + int64_t(r) * s.ein.M, kc[i], vc[i],
                                           posR + r, &af, attnTeil, xq + r * qBreite, xs + r * qBreite / 32,
                                           st, xroh ? xroh + r * qBreite : nullptr);
        } else {
            kern_deltanet::dnConv(proj, s.ein.M, s.convW, conv[i], convAus, &df, anzahl, st, convMerk[i]);
            kern_deltanet::dnSchritt(convAus, proj, s.ein.M, s.ssmA, s.dtBias, S[i], dnAus, &df, anzahl, st,
                                     Smerk[i]);
            kern_deltanet::dnNorm(dnAus, proj, s.ein.M, s.ssmNorm, &df, xq, xs, anzahl, st, xroh);
        }
        linearZeilen(s.aus, anzahl);
        kern_norm::rmsQuant(x, s.normNach, m.dim, m.eps, xq, xs, anzahl, st, xroh);
        s.gu.gemv(xq, xs, anzahl, proj, s.gu.M, false, st);
        kern_norm::siluMal(proj, s.runter.K, xq, xs, anzahl, st, xroh);
        linearZeilen(s.runter, anzahl);
    }
    if (w.letzte) {
        kern_norm::rmsQuant(x, w.outNorm, m.dim, m.eps, xq, xs, anzahl, st, xroh);
        for (int r = 0; r < anzahl; ++r) {
            w.out.gemv1(xq + int64_t(r) * m.dim, xs + int64_t(r) * m.dim / 32, logits, false, st,
                        xroh ? xroh + int64_t(r) * m.dim : nullptr);
            int32_t* wahl = &steuer->wahl[p + r];
            float* wert = &steuer->wert[p + r];
            if (tpN >= 2)
                kern_tp::tpArgmax(logits, tt.nV, tt.v0, teil, teilIdx, ring, tpIndex, tpN, seq, wahl, wert,
                                  steuer, st, nullptr, 0, 0, nullptr);
            else
                kern_sample::argmaxNach(logits, m.nVok, teil, teilIdx, wahl, wert, st);
        }
    }
    kern_sample::posSetzen(pos, p + anzahl, st);
}

void Abschnitt::zustandZurueck(int p, int platz) {
    for (size_t i = 0; i < S.size(); ++i) {
        if (!S[i])
            continue;
        if (hipError_t f = hipMemcpyAsync(S[i], Smerk[i] + platz * sGroesse(), size_t(sGroesse()) * 4,
                                          hipMemcpyDeviceToDevice, st);
            f != hipSuccess)
            kern::hipFehler(f,
                            "hipMemcpyAsync(S[i], Smerk[i] + platz * sGroesse(), sGroesse() * 4, "
                            "hipMemcpyDeviceToDevice, st)",
                            datei, 118);
        if (hipError_t f = hipMemcpyAsync(conv[i], convMerk[i] + platz * convGroesse(),
                                          size_t(convGroesse()) * 4, hipMemcpyDeviceToDevice, st);
            f != hipSuccess)
            kern::hipFehler(f,
                            "hipMemcpyAsync(conv[i], convMerk[i] + platz * convGroesse(), convGroesse() * 4, "
                            "hipMemcpyDeviceToDevice, st)",
                            datei, 124);
    }
    kern_sample::posSetzen(pos, p, st);
}
