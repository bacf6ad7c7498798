// The tensor-parallel decode step of one request: every card runs the same kernels on its share of
// heads, FFN columns and vocabulary, the partial products meet in ring sums fused with the next norm.
#include "abschnitt.hpp"

#include "fehler.hpp"
#include "kern-attn-split.hpp"
#include "kern-deltanet.hpp"
#include "kern-kquant.hpp"
#include "kern-norm.hpp"
#include "kern-rope.hpp"
#include "kern-sample.hpp"
#include "kern-stempel.hpp"
#include "kern-tp.hpp"
#include "matrix.hpp"
#include "mess-ffn.hpp"
#include "ressourcen.hpp"

#include <algorithm>
#include <cstdlib>

namespace {

const char* const datei = "backend/engine/hip/engine/tp-schritt";

void hip(hipError_t f, const char* text, int zeile) {
    if (f != hipSuccess)
        kern::hipFehler(f, text, datei, zeile);
}

bool getrennt() {
    static const bool an = std::getenv("KVT_TP_GETRENNT") != nullptr;
    return an;
}

} // namespace

void Abschnitt::tpSchritt() {
    const kern::Modellform& m = *c;
    const AttnForm af = attnForm();
    const DnForm df = dnForm();
    const size_t nL = w.schichten.size();
    // The fused gate/up kernel writes its result behind the input row, so it needs a second row.
    const int64_t D = std::max({int64_t(m.hd) * m.nH, int64_t(m.dInner), int64_t(m.ffn), int64_t(m.dim)});
    stempeln(pos, 0);
    kern_sample::einbetten(einb, m.dim, steuer, pos, x, st, einbTyp, einbZusatz);
    if (nL)
        kern_norm::rmsQuant(x, w.schichten[0].norm, m.dim, m.eps, xq, xs, 1, st, xroh);
    for (size_t i = 0; i < nL; ++i) {
        const Schicht& s = w.schichten[i];
        // Stamps of a layer: its start, then after each phase (ein, mixer, aus, first sum, gate/up, down,
        // second sum).
        const int w0 = 1 + 8 * int(i);
        stempeln(pos, w0);
        s.ein.gemv1(xq, xs, proj, false, st, xroh);
        stempeln(pos, w0 + 1);
        mischer1(s, i, af, df);
        stempeln(pos, w0 + 2);
        s.aus.gemv1(xq, xs, tpSumme, false, st, xroh);
        stempeln(pos, w0 + 3);
        kern_tp::tpSumme(tpSumme, m.dim, ring, tpIndex, tpN, seq, x, steuer, s.normNach, m.eps, xq, xs, st);
        stempeln(pos, w0 + 4);
        const float* naechste = i + 1 < nL ? w.schichten[i + 1].norm : w.outNorm;
        const int l = w.von + int(i);
        if (s.gu.typ == 12 && !getrennt() && (s.gu.M / 2) % 32 == 0 && maxTok >= 2) {
            int8_t* hq = xq + D;
            float* hs = xs + D / 32;
            kern_kquant::guSilu(s.gu, xq, xs, hq, hs, st);
            stempeln(pos, w0 + 5);
            if (kern::messFfnAn() && !aufnahme)
                kern::messFfn(hq, hs, s.runter.K, l, st);
            s.runter.gemv1(hq, hs, tpSumme, false, st);
            stempeln(pos, w0 + 6);
            kern_tp::tpSumme(tpSumme, m.dim, ring, tpIndex, tpN, seq, x, steuer, naechste, m.eps, xq, xs, st);
        } else {
            s.gu.gemv1(xq, xs, proj, false, st, xroh);
            kern_norm::siluMal(proj, s.runter.K, xq, xs, 1, st, xroh);
            stempeln(pos, w0 + 5);
            if (kern::messFfnAn() && !aufnahme)
                kern::messFfn(xq, xs, s.runter.K, l, st);
            s.runter.gemv1(xq, xs, tpSumme, false, st, xroh);
            stempeln(pos, w0 + 6);
            if (getrennt()) {
                kern_tp::tpRingSumme(tpSumme, m.dim, ring, tpIndex, tpN, seq, x, steuer, st);
                kern_norm::rmsQuant(x, naechste, m.dim, m.eps, xq, xs, 1, st, xroh);
            } else
                kern_tp::tpSumme(tpSumme, m.dim, ring, tpIndex, tpN, seq, x, steuer, naechste, m.eps, xq, xs,
                                 st);
        }
        stempeln(pos, w0 + 7);
    }
    w.out.gemv1(xq, xs, logits, false, st, xroh);
    kern_sample::zufall(logits, w.out.M, 1, tt.v0, nullptr, steuer, pos, 0, 1, st);
    kern_tp::tpArgmax(logits, w.out.M, tt.v0, teil, teilIdx, ring, tpIndex, tpN, seq, nullptr, nullptr,
                      steuer, st, pos, 0, 1, nullptr);
    kern_sample::pos(pos, 1, st);
}

void Abschnitt::tpGraphStarten() {
    if (kern::messFfnAn()) {
        tpSchritt();
        return;
    }
    if (!tpGraph) {
        stempelAnlegen();
        aufnehmen(tpGraph, "hipGraphInstantiate(&tpGraph, g, nullptr, nullptr, 0)", [this] { tpSchritt(); });
    }
    hip(hipGraphLaunch(tpGraph, st), "hipGraphLaunch(tpGraph, st)", 106);
    (void)hipStreamQuery(st);
}

void Abschnitt::stempelAnlegen() {
    if (stempelBuf || !std::getenv("KVT_TP_STEMPEL"))
        return;
    void* p = nullptr;
    hip(kern::anlegen(&p, uint64_t(64) * STB * 8), "hipMalloc((void**)&stempelBuf, 64 * STB * 8)", 140);
    hip(kern::fuellen(p, 0, uint64_t(64) * STB * 8), "hipMemset(stempelBuf, 0, 64 * STB * 8)", 141);
    stempelBuf = static_cast<int64_t*>(p);
}

void Abschnitt::stempeln(const int32_t* p, int index) {
    if (stempelBuf && index < STB)
        kern_stempel::stempel(stempelBuf, p, index, STB, st);
}
