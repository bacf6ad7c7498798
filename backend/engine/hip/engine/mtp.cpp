// The multi-token prediction layer of a section: its own KV cache, and one pass that joins the
// embedding of the newest token with the main model's hidden row and, with the head, drafts the token
// after it into a draft slot of the control block.
#include "abschnitt.hpp"
#include "fehler.hpp"
#include "kern-attn-split.hpp"
#include "kern-deltanet.hpp"
#include "kern-mtp-karte.hpp"
#include "kern-norm.hpp"
#include "kern-rope.hpp"
#include "kern-sample.hpp"
#include "kern-tp.hpp"
#include "kv-zeile.hpp"
#include "matrix.hpp"
#include "ressourcen.hpp"

#include <algorithm>
#include <cstdlib>

namespace {

const char* const datei = "backend/engine/hip/engine/mtp";

void hip(hipError_t f, const char* text, int zeile) {
    if (f != hipSuccess)
        kern::hipFehler(f, text, datei, zeile);
}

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
    kern_sample::einbettenN(einb, c->dim, steuer, p, 1, mtpE, st, nullptr, einbTyp);
    kern_sample::posSetzen(posM, p, st);
    mtpKoerper(h, kopf ? &steuer->wahl[MAXPOS - 1 - d] : nullptr, &steuer->wert[MAXPOS - 1 - d], 0);
}

void Abschnitt::mtpKarteSchritt(const float* h, bool kopf) {
    static const int vokab = [] {
        const char* e = std::getenv("KVT_MTP_VOKAB");
        return e ? std::atoi(e) : 0;
    }();
    kern_mtp_karte::einbettenNDev(einb, c->dim, steuer, posM, 1, mtpE, st, einbTyp);
    mtpKoerper(h, kopf ? lokal + 2 : nullptr, wertM, vokab);
}

AttnForm Abschnitt::mtpAttnForm() const {
    const kern::Modellform& m = *c;
    // The MTP layer is whole on its card, also in a tensor-parallel group; its cache is f16.
    AttnForm af{};
    af.nH = m.nH;
    af.nKv = m.nKv;
    af.hd = m.hd;
    af.ropeDim = m.nRot;
    af.eps = m.eps;
    af.maxPos = maxPos;
    af.posStart = mtpErste;
    return af;
}

void Abschnitt::mtpKoerper(const float* h, int32_t* zielWahl, float* zielWert, int vokab) {
    const kern::Modellform& m = *c;
    const Schicht& s = w.mtpSchicht;
    const AttnForm af = mtpAttnForm();
    kern_norm::rmsQuant(mtpE, w.eNorm, m.dim, m.eps, xq, xs, 1, st, mtpEH);
    kern_norm::rmsQuant(h, w.hNorm, m.dim, m.eps, xq, xs, 1, st, mtpEH + m.dim);
    kern_gemv::quant(mtpEH, 2 * m.dim, xq, xs, st);
    w.ehProj.gemv1(xq, xs, mtpX, false, st, xroh);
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
    if (!zielWahl)
        return;
    kern_norm::rmsQuant(mtpX, w.kopfNorm, m.dim, m.eps, xq, xs, 1, st, xroh);
    const Matrix& k = w.outVoll.daten ? w.outVoll : w.out;
    k.gemv1(xq, xs, logits, false, st, xroh);
    kern_sample::argmaxNach(logits, vokab >= 1 && vokab <= k.M ? vokab : k.M, teil, teilIdx, zielWahl,
                            zielWert, st);
}

// The card-resident step: the current token and its draft checked in two rows on every card of the
// group, the draft accepted or the DeltaNet states restored on the card, and on the card with the
// prediction layer the next draft published; nothing waits for the host.
void Abschnitt::mtpGraphKoerper() {
    const kern::Modellform& m = *c;
    const AttnForm af = attnForm();
    const DnForm df = dnForm();
    const int64_t qBreite = int64_t(af.nH) * m.hd;
    if (!w.mtp)
        kern_mtp_karte::entwurfAbwarten(steuer, mSchrittDev, st);
    kern_mtp_karte::mtpStart(steuer, mSchrittDev, pos, posR, lokal + 3, st);
    kern_mtp_karte::einbettenNDev(einb, m.dim, steuer, pos, 2, x, st, einbTyp);
    for (size_t i = 0; i < w.schichten.size(); ++i) {
        const Schicht& s = w.schichten[i];
        kern_norm::rmsQuant(x, s.norm, m.dim, m.eps, xq, xs, 2, st, xroh);
        s.ein.gemv(xq, xs, 2, proj, s.ein.M, false, st);
        if (s.attn) {
            kern_rope::qk(proj, s.qNorm, s.kNorm, invFreq, pos, 0, &af, attnAus, kc[i], vc[i], 2, s.ein.M, st,
                          steuer->posT);
            for (int r = 0; r < 2; ++r)
                kern_attn_split::attnSplit(attnAus + r * qBreite, proj + int64_t(r) * s.ein.M, kc[i], vc[i],
                                           posR + r, &af, attnTeil, xq + r * qBreite, xs + r * qBreite / 32,
                                           st, xroh ? xroh + r * qBreite : nullptr);
        } else {
            kern_deltanet::dnConv(proj, s.ein.M, s.convW, conv[i], convAus, &df, 2, st, convMerk[i]);
            kern_deltanet::dnSchritt(convAus, proj, s.ein.M, s.ssmA, s.dtBias, S[i], dnAus, &df, 2, st,
                                     Smerk[i]);
            kern_deltanet::dnNorm(dnAus, proj, s.ein.M, s.ssmNorm, &df, xq, xs, 2, st, xroh);
        }
        linearZeilen(s.aus, 2);
        kern_norm::rmsQuant(x, s.normNach, m.dim, m.eps, xq, xs, 2, st, xroh);
        s.gu.gemv(xq, xs, 2, proj, s.gu.M, false, st);
        kern_norm::siluMal(proj, s.runter.K, xq, xs, 2, st, xroh);
        linearZeilen(s.runter, 2);
    }
    kern_norm::rmsQuant(x, w.outNorm, m.dim, m.eps, xq, xs, 2, st, xroh);
    for (int r = 0; r < 2; ++r) {
        w.out.gemv1(xq + int64_t(r) * m.dim, xs + int64_t(r) * m.dim / 32, logits, false, st,
                    xroh ? xroh + int64_t(r) * m.dim : nullptr);
        kern_tp::tpArgmax(logits, w.out.M, tt.v0, teil, teilIdx, ring, tpIndex, tpN, seq, lokal + r, wertM,
                          steuer, st, nullptr, 0, 0, nullptr);
    }
    kern_mtp_karte::mtpAnnahme(steuer, pos, lokal, mDev, tpIndex, st);
    for (size_t i = 0; i < S.size(); ++i)
        if (S[i]) {
            kern_mtp_karte::kopWenn(S[i], Smerk[i], uint64_t(sGroesse()), mDev, st);
            kern_mtp_karte::kopWenn(conv[i], convMerk[i], uint64_t(convGroesse()), mDev, st);
        }
    static const bool vokAlle = std::getenv("KVT_MTP_VOKALLE") != nullptr;
    if (!w.mtp && !(vokAlle && tpN >= 2))
        return;
    if (w.mtp) {
        kern_mtp_karte::mtpPos(posM, pos, mDev, 0, st);
        mtpKarteSchritt(x, false);
        kern_mtp_karte::mtpPos(posM, pos, mDev, 1, st);
        kern_mtp_karte::zeile(x, m.dim, mDev, hSel, st);
        mtpKarteSchritt(hSel, !vokAlle || tpN < 2);
    }
    if (vokAlle && tpN >= 2) {
        // Every card drafts over its own vocabulary slice from the layer's hidden row, which the ring
        // brings from the card that holds the layer; the choice is joined over the cards.
        hip(hipMemsetAsync(mtpH, 0, size_t(m.dim) * 4, st), "hipMemsetAsync(mtpH, 0, dim * 4, st)", 166);
        kern_tp::tpRingSumme(w.mtp ? mtpX : mtpNull, m.dim, ring, tpIndex, tpN, seq, mtpH, steuer, st);
        kern_norm::rmsQuant(mtpH, w.kopfNorm, m.dim, m.eps, xq, xs, 1, st, xroh);
        w.out.gemv1(xq, xs, logits, false, st, xroh);
        kern_tp::tpArgmax(logits, w.out.M, tt.v0, teil, teilIdx, ring, tpIndex, tpN, seq, lokal + 2, wertM,
                          steuer, st, nullptr, 0, 0, nullptr);
        if (!w.mtp)
            return;
    }
    kern_mtp_karte::mtpVeroeff(steuer, pos, lokal + 2, st);
}

void Abschnitt::mtpGraphStarten(bool starten) {
    hip(hipSetDevice(karte), "hipSetDevice(karte)", 170);
    if (!mDev) {
        merkAnlegen();
        mDev = static_cast<int32_t*>(neu(4, "hipMalloc(&mDev, 4)", 173));
        lokal = static_cast<int32_t*>(neu(16, "hipMalloc(&lokal, 16)", 174));
        mSchrittDev = static_cast<int32_t*>(neu(4, "hipMalloc(&mSchrittDev, 4)", 175));
        hSel = static_cast<float*>(neu(uint64_t(c->dim) * 4, "hipMalloc(&hSel, dim * 4)", 176));
        wertM = static_cast<float*>(neu(4, "hipMalloc(&wertM, 4)", 177));
        mtpH = static_cast<float*>(neu(uint64_t(c->dim) * 4, "hipMalloc(&mtpH, dim * 4)", 178));
        mtpNull = static_cast<float*>(neu(uint64_t(c->dim) * 4, "hipMalloc(&mtpNull, dim * 4)", 179));
    }
    static const bool ohneGraph = std::getenv("KVT_MTP_OHNE_GRAPH") != nullptr;
    // The prediction layer's window start is part of the captured step: a new window needs a new capture.
    if (!ohneGraph && (!mtpGraph || mtpGraphErste != mtpErste)) {
        aufnehmen(mtpGraph, "hipGraphInstantiate(&mtpGraph, g, nullptr, nullptr, 0)",
                  [this] { mtpGraphKoerper(); });
        mtpGraphErste = mtpErste;
    }
    if (!starten)
        return;
    if (ohneGraph)
        mtpGraphKoerper();
    else
        hip(hipGraphLaunch(mtpGraph, st), "hipGraphLaunch(mtpGraph, st)", 197);
    (void)hipStreamQuery(st);
}
