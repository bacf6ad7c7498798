// The prefill of a block of prompt positions through one section: every projection a tile product
// over the block's rows, the attention of the rows in one launch, the DeltaNet rows block-wise or row
// by row, and on the last section the choice of the token after the block.
#include "abschnitt.hpp"
#include "fehler.hpp"
#include "kern-attn-split.hpp"
#include "kern-deltanet.hpp"
#include "kern-imatrix.hpp"
#include "kern-norm.hpp"
#include "kern-rope.hpp"
#include "kern-sample.hpp"
#include "kern-tp.hpp"
#include "matrix.hpp"
#include "ressourcen.hpp"

#include <algorithm>
#include <cstdio>

void Abschnitt::linear(const Matrix& m, int n) {
    if (tpN < 2) {
        m.gemm(xq, xs, n, x, c->dim, true, st, xroh);
        return;
    }
    m.gemm(xq, xs, n, tpSumme, c->dim, false, st, xroh);
    kern_tp::tpRingSumme(tpSumme, n * c->dim, ring, tpIndex, tpN, seq, x, steuer, st);
}

void Abschnitt::prefill(int p0, int n, bool dnChunk) {
    if (n < 1 || n > maxTok || p0 < 0 || p0 + n > maxPos) {
        std::fprintf(stderr, "prefill: Block %d..%d passt nicht (maxTok %d, maxPos %d)\n", p0, p0 + n, maxTok,
                     maxPos);
        kern::beenden(1, 6);
    }
    const kern::Modellform& m = *c;
    const AttnForm af = attnForm();
    const DnForm df = dnForm();
    if (erste)
        kern_sample::einbettenN(einb, m.dim, steuer, p0, n, x, st, einbZusatz, einbTyp);
    for (int l = w.von; l < w.bis; ++l) {
        const size_t i = size_t(l - w.von);
        const Schicht& s = w.schichten[i];
        // With the importance accumulators every matrix input is also kept in f32.
        const bool mitImat = !imat.empty();
        float* xf = mitImat || s.ein.typ == 30 ? xroh : nullptr;
        kern_norm::rmsQuant(x, s.norm, m.dim, m.eps, xq, xs, n, st, xf);
        if (mitImat)
            kern_imatrix::imat(xf, s.ein.K, n, imat[4 * i], st);
        s.ein.gemm(xq, xs, n, proj, s.ein.M, false, st, xf);
        if (s.attn) {
            kern_rope::qk(proj, s.qNorm, s.kNorm, invFreq, nullptr, p0, &af, attnAus, kc[i], vc[i], n,
                          s.ein.M, st, steuer->posT);
            kern_attn_prefill::attnPre(attnAus, proj, s.ein.M, kc[i], vc[i], p0, n, &af, xq, xs, st, xf);
        } else {
            kern_deltanet::dnConv(proj, s.ein.M, s.convW, conv[i], convAus, &df, n, st);
            if (dnChunk)
                kern_deltanet_chunk::dnChunk(convAus, proj, s.ein.M, s.ssmA, s.dtBias, S[i], dnAus, &df, n,
                                             st);
            else
                kern_deltanet::dnSchritt(convAus, proj, s.ein.M, s.ssmA, s.dtBias, S[i], dnAus, &df, n, st);
            kern_deltanet::dnNorm(dnAus, proj, s.ein.M, s.ssmNorm, &df, xq, xs, n, st, xf);
        }
        if (mitImat)
            kern_imatrix::imat(xf, s.aus.K, n, imat[4 * i + 1], st);
        linear(s.aus, n);
        kern_norm::rmsQuant(x, s.normNach, m.dim, m.eps, xq, xs, n, st, xf);
        if (mitImat)
            kern_imatrix::imat(xf, s.gu.K, n, imat[4 * i + 2], st);
        s.gu.gemm(xq, xs, n, proj, s.gu.M, false, st, xf);
        kern_norm::siluMal(proj, s.runter.K, xq, xs, n, st, xf);
        if (mitImat)
            kern_imatrix::imat(xf, s.runter.K, n, imat[4 * i + 3], st);
        linear(s.runter, n);
    }
    if (w.letzte) {
        const int p = p0 + n - 1;
        kern_norm::rmsQuant(x + int64_t(n - 1) * m.dim, w.outNorm, m.dim, m.eps, xq, xs, 1, st, xroh);
        w.out.gemv1(xq, xs, logits, false, st, xroh);
        kern_sample::posSetzen(pos, p, st);
        if (tpN >= 2) {
            kern_sample::zufall(logits, tt.nV, 1, tt.v0, nullptr, steuer, nullptr, p, 1, st);
            kern_tp::tpArgmax(logits, tt.nV, tt.v0, teil, teilIdx, ring, tpIndex, tpN, seq, nullptr, nullptr,
                              steuer, st, pos, 0, 1, nullptr);
        } else {
            kern_sample::zufall(logits, m.nVok, 1, 0, nullptr, steuer, nullptr, p, 1, st);
            kern_sample::argmax(logits, m.nVok, teil, teilIdx, steuer, pos, st);
        }
    }
    kern_sample::posSetzen(pos, p0 + n, st);
}

void Abschnitt::imatAnlegen() {
    for (const Schicht& s : w.schichten)
        for (const Matrix* m : {&s.ein, &s.aus, &s.gu, &s.runter}) {
            void* p = nullptr;
            if (hipError_t f = kern::anlegen(&p, uint64_t(m->K) * 4); f != hipSuccess)
                kern::hipFehler(f, "hipMalloc((void**)&p, (size_t)m->K * 4)",
                                "backend/engine/hip/engine/prefill", 120);
            if (hipError_t f = kern::fuellen(p, 0, uint64_t(m->K) * 4); f != hipSuccess)
                kern::hipFehler(f, "hipMemset(p, 0, (size_t)m->K * 4)", "backend/engine/hip/engine/prefill",
                                121);
            imat.push_back(static_cast<float*>(p));
        }
    if (!xroh) {
        const kern::Modellform& m = *c;
        const int64_t breit =
            std::max({int64_t(m.dim), int64_t(m.ffn), int64_t(m.nH) * m.hd, int64_t(m.dInner)});
        void* p = nullptr;
        const uint64_t bytes = uint64_t(std::max(1, maxTok)) * uint64_t(breit) * 4;
        if (hipError_t f = kern::anlegen(&p, bytes); f != hipSuccess)
            kern::hipFehler(f, "hipMalloc((void**)&xroh, (size_t)maxTok * c->ffn * 4)",
                            "backend/engine/hip/engine/prefill", 130);
        kern::fuellen(p, 0, bytes);
        xroh = static_cast<float*>(p);
    }
}

void Abschnitt::kopfZeile(int r) {
    const kern::Modellform& m = *c;
    kern_norm::rmsQuant(x + int64_t(r) * m.dim, w.outNorm, m.dim, m.eps, xq, xs, 1, st, xroh);
    w.out.gemv1(xq, xs, logits, false, st, xroh);
}
