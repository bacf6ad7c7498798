// Token choice, rope, split attention and DeltaNet kernels against double-precision references
// written here from the model's published mathematics.
#include "kern-attn-split.hpp"
#include "kern-deltanet.hpp"
#include "kern-rope.hpp"
#include "kern-sample.hpp"
#include "kern-testhilfe.hpp"
#include "matrix.hpp"
#include "testmodelle.hpp"
#include "zahlen.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using kernTest::attnForm;
using kernTest::dnForm;
using kernTest::neueSteuer;
using kernTest::ropeTabelle;
using kernTest::werte;

TEST(Auswahl, GleicheMaximaWaehlenDenKleinstenIndex) {
    struct Fall {
        int V;
        std::vector<std::pair<int, float>> setzen;
        int erwartet;
    };
    const Fall faelle[] = {
        {1000, {{5, 3.0f}, {700, 3.0f}}, 5},
        {1000, {{999, 2.0f}}, 999},
        {100000, {{391, 7.0f}, {390, 7.0f}, {50000, 7.0f}}, 390}, // across the share boundary
        {300, {{0, -1.0f}}, 1},                                   // every other logit is 0
        {77, {}, 0},
    };
    float teil[256];
    int32_t teilIdx[256];
    for (const Fall& f : faelle) {
        std::vector<float> l(size_t(f.V), f.V == 300 ? 0.0f : -5.0f);
        if (f.V == 77)
            std::fill(l.begin(), l.end(), -INFINITY);
        for (auto [i, w] : f.setzen)
            l[size_t(i)] = w;
        if (f.V == 1000)
            l[3] = NAN;
        auto st = neueSteuer();
        st->n = 4;
        int32_t pos = 3;
        kern_sample::argmax(l.data(), f.V, teil, teilIdx, st.get(), &pos, nullptr);
        EXPECT_EQ(st->tok[4], f.erwartet) << f.V;
        EXPECT_EQ(st->wahl[3], f.erwartet);
        EXPECT_EQ(st->n, 5);
        // The NaN of the V = 1000 rows is reported through the error word; -inf alone is no error.
        EXPECT_EQ(st->fehler, f.V == 1000 ? kern_sample::fehlerRechenwert : 0) << f.V;
        int32_t wahl = -1;
        float wert = 0;
        kern_sample::argmaxNach(l.data(), f.V, teil, teilIdx, &wahl, &wert, nullptr);
        EXPECT_EQ(wahl, f.erwartet);
    }
}

TEST(Auswahl, PromptBleibtUndEinbettenLiestDieZeile) {
    const int n = 64, V = 10;
    auto tab = werte(size_t(n) * V, 4);
    auto q8 = testgguf::alsQ8_0(tab, n);
    auto bf = testgguf::alsBf16(tab);
    auto st = neueSteuer();
    const int prompt[] = {3, 7, 1, 9};
    for (int i = 0; i < 4; ++i)
        st->tok[i] = prompt[i];
    st->n = 4;
    int32_t pos = 0;
    std::vector<float> logits(V, 0.0f), x(n);
    float teil[256];
    int32_t teilIdx[256];
    for (int p = 0; p < 4; ++p) {
        kern_sample::einbetten(q8.data(), n, st.get(), &pos, x.data(), nullptr, 8);
        auto zeile = testgguf::ausQ8_0(q8.data() + size_t(prompt[p]) * (n / 32) * 34, n);
        EXPECT_EQ(x, zeile);
        kern_sample::einbetten(bf.data(), n, st.get(), &pos, x.data(), nullptr, 30);
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(x[size_t(i)], kern::ausBf16(kern::zuBf16(tab[size_t(prompt[p] * n + i)])));
        logits.assign(V, 0.0f);
        logits[size_t(p + 2)] = 1.0f;
        kern_sample::argmax(logits.data(), V, teil, teilIdx, st.get(), &pos, nullptr);
        kern_sample::pos(&pos, 1, nullptr);
    }
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(st->tok[i], prompt[i]);
    EXPECT_EQ(st->tok[4], 5);
    EXPECT_EQ(st->n, 5);
    EXPECT_EQ(pos, 4);
    kern_sample::einbetten(q8.data(), n, st.get(), &pos, x.data(), nullptr, 9);
    EXPECT_EQ(st->fehler, 2) << "ein nicht gebauter Tabellentyp meldet sich im Fehlerwort";
    st->fehler = 0;
    kern_sample::einbetten(q8.data(), n, st.get(), &pos, x.data(), nullptr, 12);
    EXPECT_EQ(st->fehler, 2) << "K-Quant-Zeilen brauchen ganze Bloecke von 256";
    int32_t b[4] = {1, 2, 3, 4};
    kern_sample::posWeiterB(b, 3, nullptr);
    EXPECT_EQ(std::vector<int32_t>(b, b + 4), (std::vector<int32_t>{2, 3, 4, 4}));
}

TEST(Auswahl, KQuantTabellenWieDieVeroeffentlichteEntquantisierung) {
    const int n = 512, V = 6;
    const auto tab = werte(size_t(n) * V, 8, 0.05);
    for (uint32_t typ : {10u, 11u, 12u, 13u, 14u}) {
        testgguf::Zufall z(typ);
        const auto bloecke = typ <= 11 ? testgguf::alsRoh(typ, V, n, 0.05, z) : testgguf::alsKQuant(tab, typ);
        const auto soll = typ <= 11 ? testgguf::ausRoh(bloecke.data(), size_t(n) * V, typ)
                                    : testgguf::ausKQuant(bloecke.data(), size_t(n) * V, typ);
        auto st = neueSteuer();
        st->wortschatz = V;
        for (int t = 0; t < V; ++t)
            st->tok[t] = V - 1 - t;
        std::vector<float> x(size_t(V) * n);
        kern_sample::einbettenN(bloecke.data(), n, st.get(), 0, V, x.data(), nullptr, nullptr, int(typ));
        EXPECT_EQ(st->fehler, 0);
        for (int r = 0; r < V; ++r)
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(x[size_t(r) * n + i], soll[size_t(V - 1 - r) * n + i])
                    << "Typ " << typ << " Zeile " << r;
    }
}

// ---------------------------------------------------------------------------------------------
// Attention: reference in double over the full history of normalised, rotated keys and values.

struct AttnRef {
    AttnForm f;
    std::vector<double> invFreq;
    std::vector<float> qNorm, kNorm;
    std::vector<std::vector<double>> K, V; // per position: nKv * hd

    void normDrehen(const float* x, const std::vector<float>& w, int p, double* aus) const {
        double s = 0;
        for (int i = 0; i < f.hd; ++i)
            s += double(x[i]) * x[i];
        const double r = 1.0 / std::sqrt(s / f.hd + f.eps);
        for (int i = 0; i < f.hd; ++i)
            aus[i] = x[i] * r * w[size_t(i)];
        for (int i = 0; i < f.ropeDim / 2; ++i) {
            double a = p * invFreq[size_t(i)], x0 = aus[i], x1 = aus[i + f.ropeDim / 2];
            aus[i] = x0 * std::cos(a) - x1 * std::sin(a);
            aus[i + f.ropeDim / 2] = x1 * std::cos(a) + x0 * std::sin(a);
        }
    }
    // Stores the row's key and value at position p and returns the gated attention output.
    std::vector<double> schritt(const float* row, int p) {
        const int hd = f.hd;
        std::vector<double> k(size_t(f.nKv) * hd), v(size_t(f.nKv) * hd);
        for (int h = 0; h < f.nKv; ++h) {
            normDrehen(row + 2 * f.nH * hd + h * hd, kNorm, p, &k[size_t(h) * hd]);
            for (int i = 0; i < hd; ++i)
                v[size_t(h * hd + i)] = row[2 * f.nH * hd + (f.nKv + h) * hd + i];
        }
        K.push_back(k);
        V.push_back(v);
        std::vector<double> aus(size_t(f.nH) * hd), q(static_cast<size_t>(hd));
        for (int h = 0; h < f.nH; ++h) {
            normDrehen(row + 2 * h * hd, qNorm, p, q.data());
            const int kv = h / (f.nH / f.nKv);
            std::vector<double> s(static_cast<size_t>(p + 1));
            double m = -1e300;
            for (int j = 0; j <= p; ++j) {
                double d = 0;
                for (int i = 0; i < hd; ++i)
                    d += q[size_t(i)] * K[size_t(j)][size_t(kv * hd + i)];
                s[size_t(j)] = d / std::sqrt(double(hd));
                m = std::max(m, s[size_t(j)]);
            }
            double l = 0;
            for (auto& x : s)
                l += (x = std::exp(x - m));
            for (int i = 0; i < hd; ++i) {
                double o = 0;
                for (int j = 0; j <= p; ++j)
                    o += s[size_t(j)] * V[size_t(j)][size_t(kv * hd + i)];
                const double g = row[2 * h * hd + hd + i];
                aus[size_t(h * hd + i)] = o / l / (1 + std::exp(-g));
            }
        }
        return aus;
    }
};

struct AttnLauf {
    AttnForm f;
    std::vector<uint16_t> kc, vc;
    std::vector<float> q, teil, xf;
    std::vector<int8_t> xq;
    std::vector<float> xs;
    std::vector<double> invFreq;

    AttnLauf(AttnForm form, const std::vector<double>& inv) : f(form), invFreq(inv) {
        kc.assign(size_t(f.nKv) * f.maxPos * kvZeile(f.kTyp, f.hd) / 2 + 1, 0);
        vc.assign(size_t(f.nKv) * f.maxPos * kvZeile(f.vTyp, f.hd) / 2 + 1, 0);
        q.resize(size_t(f.nH) * f.hd);
        teil.resize(size_t(f.nH) * attnSplitAnzahl(f.maxPos) * (f.hd + 2));
        xq.resize(size_t(f.nH) * f.hd);
        xs.resize(xq.size() / 32);
        xf.resize(xq.size());
        bfRegistrieren(xq.data(), xq.size(), xf.data());
    }
    void schritt(const float* row, int32_t* pos, const std::vector<float>& qn, const std::vector<float>& kn,
                 int ldq) {
        kern_rope::qk(row, qn.data(), kn.data(), invFreq.data(), pos, 0, &f, q.data(), kc.data(), vc.data(),
                      1, ldq, nullptr);
        kern_attn_split::attnSplit(q.data(), row, kc.data(), vc.data(), pos, &f, teil.data(), xq.data(),
                                   xs.data(), nullptr);
    }
};

class Attention : public ::testing::Test {
  protected:
    void SetUp() override { kern_gemv::bfAbmelden(); }
    void TearDown() override { kern_gemv::bfAbmelden(); }
};

// Over 600 positions (three parts of 256) the split attention with an f16 cache follows the reference;
// the quantised caches stay within their stated distance of the f16 result.
TEST_F(Attention, GeteilteAttentionGegenDieReferenz) {
    const int L = 600;
    AttnForm f = attnForm(700);
    const int ldq = 2 * f.hd * (f.nH + f.nKv);
    auto zeilen = werte(size_t(L) * ldq, 31, 2.0);
    AttnRef ref{
        f, ropeTabelle(f.ropeDim), werte(size_t(f.hd), 32, 0.2, 1.0), werte(size_t(f.hd), 33, 0.2, 1.0), {},
        {}};
    struct Form {
        int typ;
        double abstand; // largest distance to the f16 result, relative to its largest magnitude
    };
    const Form formen[] = {{1, 0.03}, {2, 0.12}, {3, 0.25}};
    AttnLauf f16(f, ref.invFreq);
    std::vector<std::unique_ptr<AttnLauf>> quant;
    for (const Form& fo : formen)
        quant.push_back(std::make_unique<AttnLauf>(attnForm(700, fo.typ, fo.typ), ref.invFreq));
    int32_t pos = 0;
    std::vector<int32_t> qpos(quant.size(), 0);
    for (int p = 0; p < L; ++p) {
        const float* row = zeilen.data() + size_t(p) * ldq;
        f16.schritt(row, &pos, ref.qNorm, ref.kNorm, ldq);
        auto soll = ref.schritt(row, p);
        double groesste = 0, abw = 0;
        for (size_t i = 0; i < soll.size(); ++i) {
            groesste = std::max(groesste, std::fabs(soll[i]));
            abw = std::max(abw, std::fabs(f16.xf[i] - soll[i]));
            ASSERT_LE(std::fabs(f16.xq[i] * double(f16.xs[i / 32]) - soll[i]), f16.xs[i / 32] * 0.5 + 2e-3);
        }
        ASSERT_LE(abw, 2e-3 * groesste + 1e-5) << "Position " << p;
        for (size_t k = 0; k < quant.size(); ++k) {
            quant[k]->schritt(row, &qpos[k], ref.qNorm, ref.kNorm, ldq);
            double d = 0;
            for (size_t i = 0; i < soll.size(); ++i)
                d = std::max(d, std::fabs(double(quant[k]->xf[i]) - f16.xf[i]));
            ASSERT_LE(d, formen[k].abstand * groesste) << "Form " << formen[k].typ << " Position " << p;
            ++qpos[k];
        }
        ++pos;
    }
}

// A card holding query heads 1..2 of 4 (group size 2: KV heads 0 and 1) gives those heads' rows of the
// one-card result; more than 32 parts are all covered.
TEST_F(Attention, KopfbereichEinerKarteGleichEinerKarte) {
    const int L = 40;
    AttnForm voll = attnForm(8448); // 33 parts
    const int hd = voll.hd, ldq = 2 * hd * (voll.nH + voll.nKv);
    AttnForm teilF = voll;
    teilF.nH = 2;
    teilF.nKv = 2;
    teilF.h0 = 1;
    teilF.kv0 = 0;
    teilF.gqa = 2;
    const int ldqT = 2 * hd * (teilF.nH + teilF.nKv);
    auto zeilen = werte(size_t(L) * ldq, 41, 2.0);
    auto qn = werte(size_t(hd), 42, 0.2, 1.0), kn = werte(size_t(hd), 43, 0.2, 1.0);
    auto inv = ropeTabelle(voll.ropeDim);
    AttnLauf a(voll, inv);
    AttnLauf b(teilF, inv);
    int32_t pa = 0, pb = 0;
    std::vector<float> zeileT(static_cast<size_t>(ldqT));
    for (int p = 0; p < L; ++p, ++pa, ++pb) {
        const float* row = zeilen.data() + size_t(p) * ldq;
        // The card's projection row: its query heads with their gates, then its KV heads.
        std::copy(row + 2 * hd, row + 6 * hd, zeileT.begin());
        std::copy(row + 8 * hd, row + 12 * hd, zeileT.begin() + 4 * hd);
        a.schritt(row, &pa, qn, kn, ldq);
        b.schritt(zeileT.data(), &pb, qn, kn, ldqT);
        for (int i = 0; i < 2 * hd; ++i)
            ASSERT_FLOAT_EQ(b.xf[size_t(i)], a.xf[size_t(hd + i)]) << "Position " << p << " Wert " << i;
    }
}

// The split, the one-block decode and the prefill attention give the same rows for the same cache.
TEST_F(Attention, GeteiltEinBlockUndPrefillGleich) {
    const int n = 300;
    AttnForm f = attnForm(512);
    const int hd = f.hd, ldq = 2 * hd * (f.nH + f.nKv), breite = f.nH * hd;
    auto zeilen = werte(size_t(n) * ldq, 61, 2.0);
    auto qn = werte(size_t(hd), 62, 0.2, 1.0), kn = werte(size_t(hd), 63, 0.2, 1.0);
    auto inv = ropeTabelle(f.ropeDim);
    AttnLauf a(f, inv);
    std::vector<float> q(size_t(n) * breite), xfPre(size_t(n) * breite), xs(size_t(n) * breite / 32);
    std::vector<int8_t> xq(size_t(n) * breite);
    // The whole chunk's queries and cache rows in one launch, then the causal prefill attention.
    kern_rope::qk(zeilen.data(), qn.data(), kn.data(), inv.data(), nullptr, 0, &f, q.data(), a.kc.data(),
                  a.vc.data(), n, ldq, nullptr);
    geraet::protokollSchalten(true);
    kern_attn_prefill::attnPre(q.data(), zeilen.data(), ldq, a.kc.data(), a.vc.data(), 0, n, &f, xq.data(),
                               xs.data(), nullptr, xfPre.data());
    EXPECT_EQ(geraet::protokollNehmen(), std::vector<std::string>{"attnPreK"});
    geraet::protokollSchalten(false);
    std::vector<float> xfDec(static_cast<size_t>(breite));
    std::vector<int8_t> xqDec(static_cast<size_t>(breite));
    std::vector<float> xsDec(size_t(breite) / 32);
    for (int32_t p = 0; p < n; p += 13) {
        const float* qp = q.data() + size_t(p) * breite;
        const float* row = zeilen.data() + size_t(p) * ldq;
        kern_attn_split::attnSplit(qp, row, a.kc.data(), a.vc.data(), &p, &f, a.teil.data(), a.xq.data(),
                                   a.xs.data(), nullptr);
        kern_attn::attnDec(qp, row, a.kc.data(), a.vc.data(), &p, &f, xqDec.data(), xsDec.data(), nullptr,
                           xfDec.data());
        for (int i = 0; i < breite; ++i) {
            const float pre = xfPre[size_t(p) * breite + size_t(i)];
            ASSERT_NEAR(a.xf[size_t(i)], pre, 1e-5f * (1 + std::fabs(pre))) << "Position " << p;
            ASSERT_NEAR(xfDec[size_t(i)], pre, 1e-5f * (1 + std::fabs(pre))) << "Position " << p;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// DeltaNet: reference in double of convolution, delta rule and gated norm.

struct DnRef {
    DnForm f;
    std::vector<float> convW, ssmA, dtBias, normW;
    std::vector<double> fenster, S;

    int C() const { return 2 * f.nKH * f.dK + f.nVH * f.dV; }
    // One token row; returns the gated, normalised output of all value heads.
    std::vector<double> schritt(const float* row) {
        const int c = C(), k = f.dConv;
        std::vector<double> co(static_cast<size_t>(c));
        for (int ch = 0; ch < c; ++ch) {
            double a = convW[size_t(ch * k + k - 1)] * double(row[ch]);
            for (int j = 0; j < k - 1; ++j)
                a += convW[size_t(ch * k + j)] * fenster[size_t(j * c + ch)];
            co[size_t(ch)] = a / (1 + std::exp(-a));
            for (int j = 0; j + 1 < k - 1; ++j)
                fenster[size_t(j * c + ch)] = fenster[size_t((j + 1) * c + ch)];
            fenster[size_t((k - 2) * c + ch)] = row[ch];
        }
        const int dK = f.dK, dV = f.dV;
        std::vector<double> aus(size_t(f.nVH) * dV);
        for (int h = 0; h < f.nVH; ++h) {
            const int kh = h % f.nKH;
            auto norm = [&](const double* x) {
                double s = 0;
                for (int i = 0; i < dK; ++i)
                    s += x[i] * x[i];
                std::vector<double> r(static_cast<size_t>(dK));
                for (int i = 0; i < dK; ++i)
                    r[size_t(i)] = x[i] / std::sqrt(s + 1e-6);
                return r;
            };
            auto q = norm(&co[size_t(kh * dK)]);
            auto kk = norm(&co[size_t(f.nKH * dK + kh * dK)]);
            const double* v = &co[size_t(2 * f.nKH * dK + h * dV)];
            const double beta = 1 / (1 + std::exp(-double(row[c + f.nVH * dV + h])));
            const double x = row[c + f.nVH * dV + f.nVH + h] + double(dtBias[size_t(h)]);
            const double g = std::exp(ssmA[size_t(h)] * (x > 20 ? x : std::log1p(std::exp(x))));
            double* Sh = &S[size_t(h) * dK * dV];
            std::vector<double> mem(size_t(dV), 0.0), o(size_t(dV), 0.0);
            for (int i = 0; i < dK * dV; ++i)
                Sh[i] *= g;
            for (int i = 0; i < dK; ++i)
                for (int j = 0; j < dV; ++j)
                    mem[size_t(j)] += Sh[i * dV + j] * kk[size_t(i)];
            for (int i = 0; i < dK; ++i)
                for (int j = 0; j < dV; ++j) {
                    Sh[i * dV + j] += kk[size_t(i)] * (v[j] - mem[size_t(j)]) * beta;
                    o[size_t(j)] += Sh[i * dV + j] * q[size_t(i)] / std::sqrt(double(dK));
                }
            double s = 0;
            for (double y : o)
                s += y * y;
            for (int j = 0; j < dV; ++j) {
                const double z = row[c + h * dV + j];
                aus[size_t(h * dV + j)] =
                    o[size_t(j)] / std::sqrt(s / dV + f.eps) * normW[size_t(j)] * z / (1 + std::exp(-z));
            }
        }
        return aus;
    }
};

TEST(DeltaNet, SchrittGegenDieReferenzUndZeilenWieEinzelschritte) {
    DnForm f = dnForm();
    DnRef ref{f,
              werte(size_t(2 * f.nKH * f.dK + f.nVH * f.dV) * f.dConv, 51, 0.5),
              std::vector<float>(),
              werte(size_t(f.nVH), 53, 0.5),
              werte(size_t(f.dV), 54, 0.1, 1.0),
              {},
              {}};
    for (int h = 0; h < f.nVH; ++h)
        ref.ssmA.push_back(-std::exp(float(h) * 0.3f - 0.5f));
    const int C = ref.C(), proj = C + f.nVH * f.dV + 2 * f.nVH, n = 5, breite = f.nVH * f.dV;
    const size_t sGr = size_t(f.dK) * f.dV * f.nVH, cGr = size_t(f.dConv - 1) * C;
    ref.fenster.assign(cGr, 0.0);
    ref.S.assign(sGr, 0.0);
    auto zeilen = werte(size_t(n) * proj, 55, 1.5);

    // Row by row: state, window and output against the reference.
    std::vector<float> conv(cGr, 0.0f), S(sGr, 0.0f), co(static_cast<size_t>(C)),
        y(static_cast<size_t>(breite)), xf(static_cast<size_t>(breite));
    std::vector<int8_t> xq(static_cast<size_t>(breite));
    std::vector<float> xs(size_t(breite) / 32);
    kern_gemv::bfAbmelden();
    bfRegistrieren(xq.data(), xq.size(), xf.data());
    std::vector<float> einzelnAus;
    for (int t = 0; t < n; ++t) {
        const float* row = zeilen.data() + size_t(t) * proj;
        kern_deltanet::dnConv(row, proj, ref.convW.data(), conv.data(), co.data(), &f, 1, nullptr);
        kern_deltanet::dnSchritt(co.data(), row, proj, ref.ssmA.data(), ref.dtBias.data(), S.data(), y.data(),
                                 &f, 1, nullptr);
        einzelnAus.insert(einzelnAus.end(), y.begin(), y.end());
        kern_deltanet::dnNorm(y.data(), row, proj, ref.normW.data(), &f, xq.data(), xs.data(), 1, nullptr);
        auto soll = ref.schritt(row);
        double groesste = 0;
        for (double v : soll)
            groesste = std::max(groesste, std::fabs(v));
        for (size_t i = 0; i < soll.size(); ++i) {
            ASSERT_NEAR(xf[i], soll[i], 1e-4 * groesste + 1e-6) << "Zeile " << t << " Wert " << i;
            ASSERT_LE(std::fabs(xq[i] * double(xs[i / 32]) - soll[i]), xs[i / 32] * 0.5 + 1e-4 * groesste);
        }
        for (size_t i = 0; i < sGr; ++i)
            ASSERT_NEAR(S[i], ref.S[i], 1e-4 * (1 + std::fabs(ref.S[i])));
    }
    kern_gemv::bfAbmelden();

    // All n rows in one launch with snapshot slots: same state, window and outputs; slot t is the
    // state after row t, and restoring slot 2 then stepping rows 3.. reproduces the direct result.
    std::vector<float> conv2(cGr, 0.0f), S2(sGr, 0.0f), co2(size_t(n) * C), y2(size_t(n) * breite);
    std::vector<float> sMerk(sGr * n), cMerk(cGr * n);
    kern_deltanet::dnConv(zeilen.data(), proj, ref.convW.data(), conv2.data(), co2.data(), &f, n, nullptr,
                          cMerk.data());
    kern_deltanet::dnSchritt(co2.data(), zeilen.data(), proj, ref.ssmA.data(), ref.dtBias.data(), S2.data(),
                             y2.data(), &f, n, nullptr, sMerk.data());
    EXPECT_EQ(conv2, conv);
    EXPECT_EQ(S2, S);
    EXPECT_EQ(y2, einzelnAus);
    EXPECT_TRUE(std::equal(S2.begin(), S2.end(), sMerk.begin() + long(sGr) * (n - 1)));
    std::vector<float> S3(sMerk.begin() + long(sGr) * 2, sMerk.begin() + long(sGr) * 3);
    std::vector<float> conv3(cMerk.begin() + long(cGr) * 2, cMerk.begin() + long(cGr) * 3),
        y3(size_t(2) * breite);
    std::vector<float> co3(size_t(2) * C);
    const float* rest = zeilen.data() + size_t(3) * proj;
    kern_deltanet::dnConv(rest, proj, ref.convW.data(), conv3.data(), co3.data(), &f, 2, nullptr);
    kern_deltanet::dnSchritt(co3.data(), rest, proj, ref.ssmA.data(), ref.dtBias.data(), S3.data(), y3.data(),
                             &f, 2, nullptr);
    EXPECT_EQ(S3, S);
    EXPECT_TRUE(std::equal(y3.begin(), y3.end(), einzelnAus.begin() + long(3) * breite));
}

// The block-wise pass over n rows gives the state and outputs of n single steps, across block
// boundaries and in both variants.
TEST(DeltaNet, BlockweiseGleichEinzelschritten) {
    DnForm f = dnForm();
    const int C = 2 * f.nKH * f.dK + f.nVH * f.dV, proj = C + f.nVH * f.dV + 2 * f.nVH, n = 150,
              breite = f.nVH * f.dV;
    const size_t sGr = size_t(f.dK) * f.dV * f.nVH;
    auto co = werte(size_t(n) * C, 71, 1.0);
    auto zeilen = werte(size_t(n) * proj, 72, 1.5);
    auto ssmA = werte(size_t(f.nVH), 73, 0.3, -0.5), dt = werte(size_t(f.nVH), 74, 0.5);
    auto start = werte(sGr, 75, 0.1);
    std::vector<float> S1(start), y1(size_t(n) * breite);
    kern_deltanet::dnSchritt(co.data(), zeilen.data(), proj, ssmA.data(), dt.data(), S1.data(), y1.data(), &f,
                             n, nullptr);
    for (const char* variante : {"1", "25"}) {
        setenv("KVT_PF_DN", variante, 1);
        std::vector<float> S2(start), y2(size_t(n) * breite);
        kern_deltanet_chunk::dnChunk(co.data(), zeilen.data(), proj, ssmA.data(), dt.data(), S2.data(),
                                     y2.data(), &f, n, nullptr);
        for (size_t i = 0; i < sGr; ++i)
            ASSERT_NEAR(S2[i], S1[i], 1e-4 * (1 + std::fabs(S1[i]))) << variante << " Zustand " << i;
        for (size_t i = 0; i < y1.size(); ++i)
            ASSERT_NEAR(y2[i], y1[i], 1e-4 * (1 + std::fabs(y1[i]))) << variante << " Ausgabe " << i;
    }
    unsetenv("KVT_PF_DN");
}

} // namespace
