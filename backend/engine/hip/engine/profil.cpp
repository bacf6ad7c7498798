// The decode-step profile of a section: the mean time of each kernel group of one step at a position.
#include "abschnitt.hpp"

#include "fehler.hpp"
#include "kern-attn-split.hpp"
#include "kern-deltanet.hpp"
#include "kern-norm.hpp"
#include "kern-rope.hpp"
#include "kern-sample.hpp"
#include "matrix.hpp"

#include <chrono>
#include <functional>

namespace {

const char* const datei = "backend/engine/hip/engine/profil";

void hip(hipError_t f, const char* text, int zeile) {
    if (f != hipSuccess)
        kern::hipFehler(f, text, datei, zeile);
}

int64_t uhrNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

std::vector<std::pair<std::string, double>> Abschnitt::profil(int p, int n) {
    hip(hipSetDevice(karte), "hipSetDevice(karte)", 30);
    const kern::Modellform& m = *c;
    const AttnForm af = attnForm();
    const DnForm df = dnForm();
    const int ffnN = tpN >= 2 ? tt.ffnN : m.ffn;
    kern_sample::posSetzen(pos, p, st);
    hip(hipStreamSynchronize(st), "hipStreamSynchronize(st)", 36);
    std::vector<std::pair<std::string, double>> aus;
    auto messen = [&](const char* name, const std::function<void()>& gruppe) {
        gruppe();
        hip(hipStreamSynchronize(st), "hipStreamSynchronize(st)", 40);
        const int64_t t0 = uhrNs();
        for (int i = 0; i < n; ++i) {
            gruppe();
            (void)hipStreamQuery(st);
        }
        hip(hipStreamSynchronize(st), "hipStreamSynchronize(st)", 46);
        aus.emplace_back(name, double(uhrNs() - t0) / 1e6 / n);
    };
    const size_t nL = w.schichten.size();
    messen("norm+quant (2 je Schicht)", [&] {
        for (const Schicht& s : w.schichten) {
            kern_norm::rmsQuant(x, s.norm, m.dim, m.eps, xq, xs, 1, st, xroh);
            kern_norm::rmsQuant(x, s.normNach, m.dim, m.eps, xq, xs, 1, st, xroh);
        }
    });
    messen("gemv ein (qkv/gate/beta/alpha | q/k/v)", [&] {
        for (const Schicht& s : w.schichten)
            s.ein.gemv1(xq, xs, proj, false, st, xroh);
    });
    messen("gemv aus (ssm_out | attn_output)", [&] {
        for (const Schicht& s : w.schichten)
            s.aus.gemv1(xq, xs, dnAus, false, st, xroh);
    });
    messen("gemv ffn gate+up", [&] {
        for (const Schicht& s : w.schichten)
            s.gu.gemv1(xq, xs, proj, false, st, xroh);
    });
    messen("silu*up + quant", [&] {
        for (size_t i = 0; i < nL; ++i)
            kern_norm::siluMal(proj, ffnN, xq, xs, 1, st, xroh);
    });
    messen("gemv ffn down", [&] {
        for (const Schicht& s : w.schichten)
            s.runter.gemv1(xq, xs, dnAus, false, st, xroh);
    });
    messen("deltanet conv+delta+norm", [&] {
        for (size_t i = 0; i < nL; ++i) {
            const Schicht& s = w.schichten[i];
            if (s.attn)
                continue;
            kern_deltanet::dnConv(proj, s.ein.M, s.convW, conv[i], convAus, &df, 1, st);
            kern_deltanet::dnSchritt(convAus, proj, s.ein.M, s.ssmA, s.dtBias, S[i], dnAus, &df, 1, st);
            kern_deltanet::dnNorm(dnAus, proj, s.ein.M, s.ssmNorm, &df, xq, xs, 1, st, xroh);
        }
    });
    // The decode attention and, for comparison, the older one with one block per head.
    auto attention = [&](bool alt) {
        for (size_t i = 0; i < nL; ++i) {
            const Schicht& s = w.schichten[i];
            if (!s.attn)
                continue;
            kern_rope::qk(proj, s.qNorm, s.kNorm, invFreq, pos, 0, &af, attnAus, kc[i], vc[i], 1, s.ein.M,
                          st);
            if (alt)
                kern_attn::attnDec(attnAus, proj, kc[i], vc[i], pos, &af, xq, xs, st, xroh);
            else
                kern_attn_split::attnSplit(attnAus, proj, kc[i], vc[i], pos, &af, attnTeil, xq, xs, st, xroh);
        }
    };
    messen("attention qk-norm/rope + decode", [&] { attention(false); });
    messen("(Vergleich) attention ein Block je Kopf, alt", [&] { attention(true); });
    if (w.letzte)
        messen("output + argmax", [&] {
            kern_norm::rmsQuant(x, w.outNorm, m.dim, m.eps, xq, xs, 1, st, xroh);
            w.out.gemv1(xq, xs, logits, false, st, xroh);
            kern_sample::argmax(logits, w.out.M, teil, teilIdx, steuer, pos, st);
        });
    kern_sample::posSetzen(pos, 0, st);
    hip(hipStreamSynchronize(st), "hipStreamSynchronize(st)", 108);
    return aus;
}
