// The multi-token prediction layer of a section: its own KV cache, and one pass that joins the
// embedding of the newest token with the main model's hidden row and, with the head, drafts the token
// after it into a draft slot of the control block.
#include "abschnitt.hpp"
#include "fehler.hpp"
#include "kern-attn-split.hpp"
#include "kern-norm.hpp"
#include "kern-rope.hpp"
#include "kern-sample.hpp"
#include "kv-zeile.hpp"
#include "matrix.hpp"
#include "ressourcen.hpp"

#include <algorithm>

namespace {

const char* const datei = "backend/engine/hip/engine/mtp";

void* neu(uint64_t bytes, const char* text, int zeile) {
    void* p = nullptr;
    if (hipError_t f = kern::anlegen(&p, std::max<uint64_t>(bytes, 4)); f != hipSuccess)
        kern::hipFehler(f, text, datei, zeile);
    if (hipError_t f = kern::fuellen(p, 0, std::max<uint64_t>(bytes, 4)); f != hipSuccess)
        kern::hipFehler(f, "hipMemset(p, 0, bytes)", datei, zeile);
    return p;
}

} // namespace

uint64_t Abschnitt::kvBytesM() const {
    return uint64_t(c->nKv) * uint64_t(maxPos) * uint64_t(kvZeile(0, c->hd));
}

void Abschnitt::mtpAnlegen() {
    const kern::Modellform& m = *c;
    kcM = static_cast<uint16_t*>(neu(kvBytesM(), "hipMalloc(&kcM, kvBytesM())", 30));
    vcM = static_cast<uint16_t*>(neu(kvBytesM(), "hipMalloc(&vcM, kvBytesM())", 31));
    mtpEH = static_cast<float*>(neu(uint64_t(2) * m.dim * 4, "hipMalloc(&mtpEH, 2 * dim * 4)", 32));
    mtpX = static_cast<float*>(neu(uint64_t(m.dim) * 4, "hipMalloc(&mtpX, dim * 4)", 33));
    mtpE = static_cast<float*>(neu(uint64_t(m.dim) * 4, "hipMalloc(&mtpE, dim * 4)", 34));
    posM = static_cast<int32_t*>(neu(4, "hipMalloc(&posM, 4)", 35));
}

void Abschnitt::mtpLeeren() {
    hipMemsetAsync(kcM, 0, kvBytesM(), st);
    hipMemsetAsync(vcM, 0, kvBytesM(), st);
}

void Abschnitt::mtpSchritt(int p, const float* h, bool kopf, int d) {
    const kern::Modellform& m = *c;
    const Schicht& s = w.mtpSchicht;
    // The MTP layer is whole on its card, also in a tensor-parallel group.
    AttnForm af{};
    af.nH = m.nH;
    af.nKv = m.nKv;
    af.hd = m.hd;
    af.ropeDim = m.nRot;
    af.eps = m.eps;
    af.maxPos = maxPos;
    af.posStart = mtpErste;
    kern_sample::einbettenN(einb, m.dim, steuer, p, 1, mtpE, st, nullptr, einbTyp);
    kern_norm::rmsQuant(mtpE, w.eNorm, m.dim, m.eps, xq, xs, 1, st, mtpEH);
    kern_norm::rmsQuant(h, w.hNorm, m.dim, m.eps, xq, xs, 1, st, mtpEH + m.dim);
    kern_gemv::quant(mtpEH, 2 * m.dim, xq, xs, st);
    w.ehProj.gemv1(xq, xs, mtpX, false, st, xroh);
    kern_sample::posSetzen(posM, p, st);
    kern_norm::rmsQuant(mtpX, s.norm, m.dim, m.eps, xq, xs, 1, st, xroh);
    s.ein.gemv1(xq, xs, proj, false, st, xroh);
    kern_rope::qk(proj, s.qNorm, s.kNorm, invFreq, posM, 0, &af, attnAus, kcM, vcM, 1, s.ein.M, st,
                  steuer->posT);
    kern_attn_split::attnSplit(attnAus, proj, kcM, vcM, posM, &af, attnTeil, xq, xs, st, xroh);
    s.aus.gemv1(xq, xs, mtpX, true, st, xroh);
    kern_norm::rmsQuant(mtpX, s.normNach, m.dim, m.eps, xq, xs, 1, st, xroh);
    s.gu.gemv1(xq, xs, proj, false, st, xroh);
    kern_norm::siluMal(proj, s.runter.K, xq, xs, 1, st, xroh);
    s.runter.gemv1(xq, xs, mtpX, true, st, xroh);
    if (!kopf)
        return;
    kern_norm::rmsQuant(mtpX, w.kopfNorm, m.dim, m.eps, xq, xs, 1, st, xroh);
    const Matrix& k = w.outVoll.daten ? w.outVoll : w.out;
    k.gemv1(xq, xs, logits, false, st, xroh);
    kern_sample::argmaxNach(logits, k.M, teil, teilIdx, &steuer->wahl[MAXPOS - 1 - d],
                            &steuer->wert[MAXPOS - 1 - d], st);
}
