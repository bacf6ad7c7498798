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
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

const char* const datei = "backend/engine/hip/engine/prefill";

void hip(hipError_t f, const char* text, int zeile) {
    if (f != hipSuccess)
        kern::hipFehler(f, text, datei, zeile);
}

// The prefill profile: milliseconds and count per step name and card, printed at exit.
struct PfEintrag {
    double ms = 0;
    long anzahl = 0;
};
std::map<std::string, PfEintrag>& pfProfil() {
    static std::map<std::string, PfEintrag> tabelle;
    return tabelle;
}
std::mutex pfSperre;

void profilAusgeben() {
    std::lock_guard l(pfSperre);
    double summe = 0;
    for (const auto& [name, e] : pfProfil())
        summe += e.ms;
    for (const auto& [name, e] : pfProfil())
        std::fprintf(stderr, "pfprofil %-22s %9.1f ms  %5.1f %%  (%ld)\n", name.c_str(), e.ms,
                     summe > 0 ? 100.0 * e.ms / summe : 0.0, e.anzahl);
    std::fprintf(stderr, "pfprofil Summe %.1f ms\n", summe);
    pfProfil().clear();
}

bool profilAn() {
    static const bool an = [] {
        const bool gesetzt = std::getenv("KVT_PF_PROFIL") != nullptr;
        // The table exists before the exit handler is registered, so it is destroyed only after it ran.
        pfProfil();
        if (gesetzt)
            std::atexit(profilAusgeben);
        return gesetzt;
    }();
    return an;
}

// The NaN watch: the largest finite value of the last row after every layer, and the first NaN or Inf.
std::map<int, double>& nanTabelle() {
    static std::map<int, double> t;
    return t;
}
bool nanGemeldet = false;

// The FFN dump: the file and the layer, read once; only layer splits dump.
std::FILE* ffnDatei = nullptr;
const char* ffnPfad() {
    static const char* p = [] {
        const char* e = std::getenv("KVT_FFN_DUMP");
        return e && *e ? e : nullptr;
    }();
    return p;
}
int ffnSchicht() {
    static const int l = [] {
        const char* e = std::getenv("KVT_FFN_SCHICHT");
        return e ? std::atoi(e) : 32;
    }();
    return l;
}

// f32 to bf16, to the nearest value with ties to even.
uint16_t alsBf16(float f) {
    uint32_t b = 0;
    std::memcpy(&b, &f, 4);
    b += 0x7FFF + ((b >> 16) & 1);
    return uint16_t(b >> 16);
}

} // namespace

void Abschnitt::linear(const Matrix& m, int n) {
    if (tpN < 2 || tpAllein()) {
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
    const bool profil = profilAn();
    // A profiled step runs alone between two waits; without the profile nothing waits.
    auto schritt = [&](const char* name, auto&& arbeit) {
        if (!profil) {
            arbeit();
            return;
        }
        hip(hipStreamSynchronize(st), "hipStreamSynchronize(st)", 95);
        const auto t0 = std::chrono::steady_clock::now();
        arbeit();
        hip(hipStreamSynchronize(st), "hipStreamSynchronize(st)", 98);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        std::lock_guard l(pfSperre);
        PfEintrag& e = pfProfil()[std::string(name) + std::to_string(karte)];
        e.ms += ms;
        ++e.anzahl;
    };
    static const bool nanWache = std::getenv("KVT_NAN_SCHICHT") != nullptr;
    if (erste)
        kern_sample::einbettenN(einb, m.dim, steuer, p0, n, x, st, einbZusatz, einbTyp);
    for (int l = w.von; l < w.bis; ++l) {
        const size_t i = size_t(l - w.von);
        const Schicht& s = w.schichten[i];
        // With the importance accumulators every matrix input is also kept in f32.
        const bool mitImat = !imat.empty();
        float* xf = mitImat || s.ein.typ == 30 ? xroh : nullptr;
        schritt("norm+quant k", [&] { kern_norm::rmsQuant(x, s.norm, m.dim, m.eps, xq, xs, n, st, xf); });
        if (mitImat)
            kern_imatrix::imat(xf, s.ein.K, n, imat[4 * i], st);
        schritt("gemm ein k", [&] { s.ein.gemm(xq, xs, n, proj, s.ein.M, false, st, xf); });
        if (s.attn) {
            schritt("attn qk/rope k", [&] {
                kern_rope::qk(proj, s.qNorm, s.kNorm, invFreq, nullptr, p0, &af, attnAus, kc[i], vc[i], n,
                              s.ein.M, st, steuer->posT);
            });
            schritt("attn prefill k", [&] {
                kern_attn_prefill::attnPre(attnAus, proj, s.ein.M, kc[i], vc[i], p0, n, &af, xq, xs, st, xf);
            });
        } else {
            schritt("dn conv k",
                    [&] { kern_deltanet::dnConv(proj, s.ein.M, s.convW, conv[i], convAus, &df, n, st); });
            if (dnChunk)
                schritt("dn chunk k", [&] {
                    kern_deltanet_chunk::dnChunk(convAus, proj, s.ein.M, s.ssmA, s.dtBias, S[i], dnAus, &df,
                                                 n, st);
                });
            else
                schritt("dn schritt k", [&] {
                    kern_deltanet::dnSchritt(convAus, proj, s.ein.M, s.ssmA, s.dtBias, S[i], dnAus, &df, n,
                                             st);
                });
            schritt("dn norm+quant k",
                    [&] { kern_deltanet::dnNorm(dnAus, proj, s.ein.M, s.ssmNorm, &df, xq, xs, n, st, xf); });
        }
        if (mitImat)
            kern_imatrix::imat(xf, s.aus.K, n, imat[4 * i + 1], st);
        schritt("ausgang aus k", [&] { linear(s.aus, n); });
        const bool dump = ffnPfad() && tpN < 2 && l == ffnSchicht();
        if (dump)
            ffnVorbereiten(n);
        schritt("norm+quant k",
                [&] { kern_norm::rmsQuant(x, s.normNach, m.dim, m.eps, xq, xs, n, st, dump ? ffnIn : xf); });
        if (dump) {
            if (xf)
                hip(hipMemcpyAsync(xf, ffnIn, size_t(n) * m.dim * 4, hipMemcpyDeviceToDevice, st),
                    "hipMemcpyAsync(xf, ffnIn, (size_t)n * k.dim * 4, hipMemcpyDeviceToDevice, st)", 168);
            hip(hipMemcpyAsync(ffnX0, x, size_t(n) * m.dim * 4, hipMemcpyDeviceToDevice, st),
                "hipMemcpyAsync(ffnX0, x, (size_t)n * k.dim * 4, hipMemcpyDeviceToDevice, st)", 170);
        }
        if (mitImat)
            kern_imatrix::imat(xf, s.gu.K, n, imat[4 * i + 2], st);
        schritt("gemm gate+up k", [&] { s.gu.gemm(xq, xs, n, proj, s.gu.M, false, st, xf); });
        schritt("silu*up+quant k", [&] { kern_norm::siluMal(proj, s.runter.K, xq, xs, n, st, xf); });
        if (mitImat)
            kern_imatrix::imat(xf, s.runter.K, n, imat[4 * i + 3], st);
        schritt("ausgang down k", [&] { linear(s.runter, n); });
        if (dump)
            ffnSchreiben(n);
        if (std::getenv("KVT_X_DUMP")) {
            if (!dbgX) {
                void* q = nullptr;
                hip(kern::anlegen(&q, uint64_t(m.nL) * m.dim * 4),
                    "hipMalloc((void**)&dbgX, (size_t)k.nL * k.dim * 4)", 150);
                dbgX = static_cast<float*>(q);
            }
            hip(hipMemcpyAsync(dbgX + int64_t(l) * m.dim, x, size_t(m.dim) * 4, hipMemcpyDeviceToDevice, st),
                "hipMemcpyAsync(dbgX + (size_t)l * k.dim, x, k.dim * 4, hipMemcpyDeviceToDevice, st)", 155);
        }
        if (nanWache)
            nanPruefen(l, p0, n);
        if (std::getenv("KVT_TP_PRUEF"))
            if (hipError_t f = hipStreamSynchronize(st); f != hipSuccess) {
                std::fprintf(stderr, "Fehler nach Schicht %d (%s): %s\n", l, s.attn ? "attn" : "dn",
                             hipGetErrorString(f));
                kern::beenden(1, 0);
            }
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
                kern::hipFehler(f, "hipMalloc((void**)&p, (size_t)m->K * 4)", datei, 120);
            if (hipError_t f = kern::fuellen(p, 0, uint64_t(m->K) * 4); f != hipSuccess)
                kern::hipFehler(f, "hipMemset(p, 0, (size_t)m->K * 4)", datei, 121);
            imat.push_back(static_cast<float*>(p));
        }
    if (!xroh) {
        const kern::Modellform& m = *c;
        const int64_t breit =
            std::max({int64_t(m.dim), int64_t(m.ffn), int64_t(m.nH) * m.hd, int64_t(m.dInner)});
        void* p = nullptr;
        const uint64_t bytes = uint64_t(std::max(1, maxTok)) * uint64_t(breit) * 4;
        if (hipError_t f = kern::anlegen(&p, bytes); f != hipSuccess)
            kern::hipFehler(f, "hipMalloc((void**)&xroh, (size_t)maxTok * c->ffn * 4)", datei, 130);
        kern::fuellen(p, 0, bytes);
        xroh = static_cast<float*>(p);
    }
}

void Abschnitt::kopfZeile(int r) {
    const kern::Modellform& m = *c;
    kern_norm::rmsQuant(x + int64_t(r) * m.dim, w.outNorm, m.dim, m.eps, xq, xs, 1, st, xroh);
    w.out.gemv1(xq, xs, logits, false, st, xroh);
}

void Abschnitt::nanPruefen(int l, int p0, int n) {
    const kern::Modellform& m = *c;
    hip(hipStreamSynchronize(st), "hipStreamSynchronize(st)", 240);
    std::vector<float> h(size_t(m.dim));
    hip(kern::kopieren(h.data(), x + int64_t(n - 1) * m.dim, size_t(m.dim) * 4, hipMemcpyDeviceToHost),
        "hipMemcpy(h.data(), x + (size_t)(n - 1) * k.dim, k.dim * 4, hipMemcpyDeviceToHost)", 243);
    double groesste = 0;
    bool schlecht = false;
    for (float v : h) {
        if (!std::isfinite(v))
            schlecht = true;
        else
            groesste = std::max(groesste, double(std::fabs(v)));
    }
    double& eintrag = nanTabelle()[l];
    eintrag = std::max(eintrag, groesste);
    if (schlecht && !nanGemeldet) {
        std::fprintf(stderr, "NANSCHICHT erste NaN/Inf: Stueck ab pos %d (n %d), Schicht %d (%s)\n", p0, n, l,
                     w.schichten[size_t(l - w.von)].attn ? "attn" : "dn");
        nanGemeldet = true;
    }
    if (l == w.bis - 1 && (p0 / std::max(n, 1)) % 32 == 0) {
        std::fprintf(stderr, "NANSCHICHT max pos %d:", p0);
        for (int k = w.von; k < w.bis; k += 8)
            std::fprintf(stderr, " L%d=%.3g", k, nanTabelle()[k]);
        std::fprintf(stderr, "\n");
    }
}

void Abschnitt::xDumpZeigen(int grenze) {
    if (!dbgX)
        return;
    const kern::Modellform& m = *c;
    hip(hipStreamSynchronize(st), "hipStreamSynchronize(st)", 270);
    std::vector<float> h(size_t(m.dim));
    for (int l = w.von; l < w.bis && l <= grenze; ++l) {
        hip(kern::kopieren(h.data(), dbgX + int64_t(l) * m.dim, size_t(m.dim) * 4, hipMemcpyDeviceToHost),
            "hipMemcpy(h.data(), dbgX + (size_t)l * c->dim, c->dim * 4, hipMemcpyDeviceToHost)", 274);
        double q = 0;
        for (float v : h)
            q += double(v) * v;
        std::fprintf(stderr, "karte %d schicht %d norm %.6g x0 %.6g %.6g %.6g\n", karte, l, std::sqrt(q),
                     double(h[0]), double(m.dim > 1 ? h[1] : 0), double(m.dim > 2 ? h[2] : 0));
    }
}

void Abschnitt::ffnVorbereiten(int n) {
    const kern::Modellform& m = *c;
    if (ffnKap < n) {
        if (ffnIn)
            hip(kern::freigeben(ffnIn), "hipFree(ffnIn)", 300);
        if (ffnX0)
            hip(kern::freigeben(ffnX0), "hipFree(ffnX0)", 302);
        ffnKap = std::max(maxTok, n);
        void* q = nullptr;
        hip(kern::anlegen(&q, uint64_t(ffnKap) * m.dim * 4),
            "hipMalloc((void**)&ffnIn, (size_t)ffnCap * k.dim * 4)", 306);
        ffnIn = static_cast<float*>(q);
        hip(kern::anlegen(&q, uint64_t(ffnKap) * m.dim * 4),
            "hipMalloc((void**)&ffnX0, (size_t)ffnCap * k.dim * 4)", 309);
        ffnX0 = static_cast<float*>(q);
    }
    if (!ffnDatei) {
        ffnDatei = std::fopen(ffnPfad(), "wb");
        if (!ffnDatei) {
            std::fprintf(stderr, "ffn-dump: Datei nicht schreibbar\n");
            kern::beenden(3, 0);
        }
    }
}

void Abschnitt::ffnSchreiben(int n) {
    const kern::Modellform& m = *c;
    hip(hipStreamSynchronize(st), "hipStreamSynchronize(st)", 322);
    const size_t anzahl = size_t(n) * m.dim;
    std::vector<float> hi(anzahl), h0(anzahl), h1(anzahl);
    hip(kern::kopieren(hi.data(), ffnIn, anzahl * 4, hipMemcpyDeviceToHost),
        "hipMemcpy(hi.data(), ffnIn, m * 4, hipMemcpyDeviceToHost)", 326);
    hip(kern::kopieren(h0.data(), ffnX0, anzahl * 4, hipMemcpyDeviceToHost),
        "hipMemcpy(h0.data(), ffnX0, m * 4, hipMemcpyDeviceToHost)", 328);
    hip(kern::kopieren(h1.data(), x, anzahl * 4, hipMemcpyDeviceToHost),
        "hipMemcpy(h1.data(), x, m * 4, hipMemcpyDeviceToHost)", 330);
    std::vector<uint16_t> zeile(size_t(2) * m.dim);
    for (int r = 0; r < n; ++r) {
        for (int j = 0; j < m.dim; ++j) {
            const size_t k = size_t(r) * m.dim + j;
            zeile[size_t(j)] = alsBf16(hi[k]);
            zeile[size_t(m.dim + j)] = alsBf16(h1[k] - h0[k]);
        }
        if (std::fwrite(zeile.data(), 2, zeile.size(), ffnDatei) != zeile.size()) {
            std::fprintf(stderr, "ffn-dump: Schreibfehler\n");
            kern::beenden(3, 0);
        }
    }
    std::fflush(ffnDatei);
}
