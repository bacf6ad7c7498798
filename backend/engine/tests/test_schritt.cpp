// The whole model on one emulated card: weight upload, decode steps against a double-precision
// forward pass written here from the dequantised weights, and graph replay of the step.
#include "abschnitt.hpp"
#include "fehler.hpp"
#include "matrix.hpp"
#include "mess-ffn.hpp"
#include "ressourcen.hpp"
#include "testmodelle.hpp"
#include "zahlen.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

namespace {

using Vek = std::vector<double>;

// The dequantised weights of the file, by tensor name, rows of ne0 values.
struct Gewichte {
    std::map<std::string, Vek> t;
    const Vek& operator[](const std::string& n) const { return t.at(n); }
};

Gewichte entpacken(const kern::GgufModell& m) {
    Gewichte g;
    for (const auto& [name, t] : m.tensoren) {
        uint64_t n = 1;
        for (auto d : t.dims)
            n *= d;
        Vek v(n);
        if (t.typ == 0)
            for (uint64_t i = 0; i < n; ++i) {
                float f;
                std::memcpy(&f, t.daten + 4 * i, 4);
                v[i] = f;
            }
        else if (t.typ == 30)
            for (uint64_t i = 0; i < n; ++i) {
                uint16_t b;
                std::memcpy(&b, t.daten + 2 * i, 2);
                v[i] = kern::ausBf16(b);
            }
        else if (kern_roh::rohTyp(int(t.typ))) {
            auto f = testgguf::ausRoh(t.daten, n, t.typ);
            v.assign(f.begin(), f.end());
        } else if (t.typ >= 12 && t.typ <= 14) {
            auto f = testgguf::ausKQuant(t.daten, n, t.typ);
            v.assign(f.begin(), f.end());
        } else {
            auto f = testgguf::ausQ8_0(t.daten, n);
            v.assign(f.begin(), f.end());
        }
        g.t[name] = std::move(v);
    }
    return g;
}

Vek matVek(const Vek& w, const Vek& x) {
    const size_t K = x.size(), M = w.size() / K;
    Vek y(M);
    for (size_t r = 0; r < M; ++r) {
        double s = 0;
        for (size_t k = 0; k < K; ++k)
            s += w[r * K + k] * x[k];
        y[r] = s;
    }
    return y;
}

Vek rms(const Vek& x, const Vek& w, double eps, size_t von = 0, size_t n = 0) {
    if (n == 0)
        n = x.size();
    double s = 0;
    for (size_t i = 0; i < n; ++i)
        s += x[von + i] * x[von + i];
    Vek y(n);
    for (size_t i = 0; i < n; ++i)
        y[i] = x[von + i] / std::sqrt(s / double(n) + eps) * w[i];
    return y;
}

double sig(double x) {
    return 1 / (1 + std::exp(-x));
}

// The model's forward pass, one token at a time, in double precision. With `quantisiert` every matrix
// input passes through the activation form of the int8 products (32 values share the scale
// max|x| / 127, values round to the nearest integer), as a Q8_0 model's products see it.
struct Referenz {
    const Gewichte& g;
    const kern::Modellform& f;
    bool quantisiert = false;
    std::vector<Vek> fenster, S;
    std::vector<std::vector<Vek>> K, V;

    Vek ein(Vek x) const {
        if (!quantisiert)
            return x;
        for (size_t b = 0; b < x.size(); b += 32) {
            double amax = 0;
            for (size_t j = 0; j < 32; ++j)
                amax = std::max(amax, std::fabs(double(float(x[b + j]))));
            const float d = float(amax) / 127.0f;
            for (size_t j = 0; j < 32; ++j)
                x[b + j] = d > 0 ? std::nearbyint(float(x[b + j]) * (1.0f / d)) * double(d) : 0.0;
        }
        return x;
    }
    Vek mal(const std::string& name, const Vek& x) const { return matVek(g[name], ein(x)); }

    Referenz(const Gewichte& gw, const kern::Modellform& form, bool q) : g(gw), f(form), quantisiert(q) {
        const size_t C = size_t(2 * f.nKH * f.dK + f.dInner);
        for (int l = 0; l < f.nL; ++l) {
            fenster.emplace_back(size_t(f.convK - 1) * C, 0.0);
            S.emplace_back(size_t(f.nVH) * f.dK * f.dV, 0.0);
        }
        K.resize(size_t(f.nL));
        V.resize(size_t(f.nL));
    }

    Vek rope(Vek v, int p) const {
        const int h = f.nRot / 2;
        for (int i = 0; i < h; ++i) {
            const double a = p * std::pow(f.ropeBasis, -2.0 * i / f.nRot), x0 = v[size_t(i)],
                         x1 = v[size_t(i + h)];
            v[size_t(i)] = x0 * std::cos(a) - x1 * std::sin(a);
            v[size_t(i + h)] = x1 * std::cos(a) + x0 * std::sin(a);
        }
        return v;
    }

    Vek attention(const std::string& p, const Vek& h, int l, int pos) {
        const int hd = f.hd;
        const Vek q = mal(p + "attn_q.weight", h), k = mal(p + "attn_k.weight", h),
                  v = mal(p + "attn_v.weight", h);
        Vek kRot(k.size());
        for (int j = 0; j < f.nKv; ++j) {
            Vek r = rope(rms(k, g[p + "attn_k_norm.weight"], f.eps, size_t(j * hd), size_t(hd)), pos);
            std::copy(r.begin(), r.end(), kRot.begin() + j * hd);
        }
        K[size_t(l)].push_back(kRot);
        V[size_t(l)].push_back(v);
        Vek aus(size_t(f.nH) * hd);
        for (int j = 0; j < f.nH; ++j) {
            const Vek qh =
                rope(rms(q, g[p + "attn_q_norm.weight"], f.eps, size_t(2 * j * hd), size_t(hd)), pos);
            const int kv = j / (f.nH / f.nKv);
            Vek s(static_cast<size_t>(pos + 1));
            double m = -1e300, sum = 0;
            for (int t = 0; t <= pos; ++t) {
                double d = 0;
                for (int i = 0; i < hd; ++i)
                    d += qh[size_t(i)] * K[size_t(l)][size_t(t)][size_t(kv * hd + i)];
                s[size_t(t)] = d / std::sqrt(double(hd));
                m = std::max(m, s[size_t(t)]);
            }
            for (auto& e : s)
                sum += (e = std::exp(e - m));
            for (int i = 0; i < hd; ++i) {
                double o = 0;
                for (int t = 0; t <= pos; ++t)
                    o += s[size_t(t)] * V[size_t(l)][size_t(t)][size_t(kv * hd + i)];
                aus[size_t(j * hd + i)] = o / sum * sig(q[size_t(2 * j * hd + hd + i)]);
            }
        }
        return mal(p + "attn_output.weight", aus);
    }

    Vek deltanet(const std::string& p, const Vek& h, int l) {
        const int C = 2 * f.nKH * f.dK + f.dInner, k = f.convK, dK = f.dK, dV = f.dV;
        const Vek ein = mal(p + "attn_qkv.weight", h), z = mal(p + "attn_gate.weight", h),
                  b = mal(p + "ssm_beta.weight", h), a = mal(p + "ssm_alpha.weight", h);
        const Vek& w = g[p + "ssm_conv1d.weight"];
        Vek& fe = fenster[size_t(l)];
        Vek co(static_cast<size_t>(C));
        for (int c = 0; c < C; ++c) {
            double s = w[size_t(c * k + k - 1)] * ein[size_t(c)];
            for (int j = 0; j < k - 1; ++j)
                s += w[size_t(c * k + j)] * fe[size_t(j * C + c)];
            co[size_t(c)] = s * sig(s);
            for (int j = 0; j + 1 < k - 1; ++j)
                fe[size_t(j * C + c)] = fe[size_t((j + 1) * C + c)];
            fe[size_t((k - 2) * C + c)] = ein[size_t(c)];
        }
        Vek aus(static_cast<size_t>(f.dInner));
        for (int v = 0; v < f.nVH; ++v) {
            const int kh = v % f.nKH;
            auto l2 = [&](int von) {
                double s = 0;
                for (int i = 0; i < dK; ++i)
                    s += co[size_t(von + i)] * co[size_t(von + i)];
                Vek r(static_cast<size_t>(dK));
                for (int i = 0; i < dK; ++i)
                    r[size_t(i)] = co[size_t(von + i)] / std::sqrt(s + 1e-6);
                return r;
            };
            const Vek q = l2(kh * dK), kk = l2(f.nKH * dK + kh * dK);
            const double beta = sig(b[size_t(v)]);
            const double x = a[size_t(v)] + g[p + "ssm_dt.bias"][size_t(v)];
            const double decay = std::exp(g[p + "ssm_a"][size_t(v)] * (x > 20 ? x : std::log1p(std::exp(x))));
            double* Sv = &S[size_t(l)][size_t(v) * dK * dV];
            Vek mem(size_t(dV), 0.0), o(size_t(dV), 0.0);
            for (int i = 0; i < dK * dV; ++i)
                Sv[i] *= decay;
            for (int i = 0; i < dK; ++i)
                for (int j = 0; j < dV; ++j)
                    mem[size_t(j)] += Sv[i * dV + j] * kk[size_t(i)];
            for (int i = 0; i < dK; ++i)
                for (int j = 0; j < dV; ++j) {
                    Sv[i * dV + j] +=
                        kk[size_t(i)] * (co[size_t(2 * f.nKH * dK + v * dV + j)] - mem[size_t(j)]) * beta;
                    o[size_t(j)] += Sv[i * dV + j] * q[size_t(i)] / std::sqrt(double(dK));
                }
            const Vek n = rms(o, g[p + "ssm_norm.weight"], f.eps);
            for (int j = 0; j < dV; ++j) {
                const double zz = z[size_t(v * dV + j)];
                aus[size_t(v * dV + j)] = n[size_t(j)] * zz * sig(zz);
            }
        }
        return mal(p + "ssm_out.weight", aus);
    }

    Vek schritt(int token, int pos) {
        const Vek& e = g["token_embd.weight"];
        Vek x(e.begin() + long(token) * f.dim, e.begin() + long(token + 1) * f.dim);
        for (int l = 0; l < f.nL; ++l) {
            const std::string p = "blk." + std::to_string(l) + ".";
            const Vek h = rms(x, g[p + "attn_norm.weight"], f.eps);
            const Vek o = f.istAttn[size_t(l)] ? attention(p, h, l, pos) : deltanet(p, h, l);
            for (size_t i = 0; i < x.size(); ++i)
                x[i] += o[i];
            const Vek h2 = rms(x, g[p + "post_attention_norm.weight"], f.eps);
            const Vek gg = mal(p + "ffn_gate.weight", h2), u = mal(p + "ffn_up.weight", h2);
            Vek a(gg.size());
            for (size_t i = 0; i < a.size(); ++i)
                a[i] = gg[i] * sig(gg[i]) * u[i];
            const Vek d = mal(p + "ffn_down.weight", a);
            for (size_t i = 0; i < x.size(); ++i)
                x[i] += d[i];
        }
        return mal("output.weight", rms(x, g["output_norm.weight"], f.eps));
    }
};

std::string modellDatei(testgguf::Speicher art) {
    static int n = 0;
    const std::string pfad =
        (std::filesystem::temp_directory_path() /
         ("kern-schritt-" + std::to_string(getpid()) + "-" + std::to_string(n++) + ".gguf"))
            .string();
    testgguf::testmodell(testgguf::Form{}, art, 3).schreiben(pfad);
    return pfad;
}

// One card with the model loaded, its section and a control block.
struct Lauf {
    std::string pfad;
    kern::GgufModell modell;
    kern::Modellform form;
    Abschnitt ab;
    Steuer* st = nullptr;

    explicit Lauf(testgguf::Speicher art, int kForm = 0, int vForm = 0)
        : pfad(modellDatei(art)), modell(kern::ggufOeffnen(pfad)) {
        form = kern::hyperparameterLesen(modell);
        EXPECT_EQ(hipSetDevice(0), hipSuccess);
        ab.kForm = kForm;
        ab.vForm = vForm;
        EXPECT_TRUE(ab.einzelkarteLaden(modell, form, 64));
        st = ab.steuer;
    }
    ~Lauf() { std::filesystem::remove(pfad); }
    void prompt(const std::vector<int>& toks) {
        for (size_t i = 0; i < toks.size(); ++i)
            st->tok[i] = toks[i];
        st->n = int(toks.size());
        st->fehler = 0;
    }
};

class Schritt : public ::testing::TestWithParam<testgguf::Speicher> {
  protected:
    void SetUp() override {
        geraet::einrichten("2:4");
        kern::registerVergessen();
        kern::hostAlleFreigeben(nullptr);
        kern_gemv::bfAbmelden();
    }
    void TearDown() override {
        kern::karteFreigeben(0, nullptr);
        kern::hostAlleFreigeben(nullptr);
        kern_gemv::bfAbmelden();
        geraet::einrichten("1:24");
    }
};

// Every decode step over a prompt and the generated tokens gives the logits of the double-precision
// forward pass within the stated share of their largest magnitude, and the same token where the
// choice is clear.
TEST_P(Schritt, GanzesModellGegenDieReferenz) {
    Lauf lauf(GetParam());
    EXPECT_EQ(lauf.ab.w.block.groesse, gewichte::planen(lauf.modell, lauf.form, 0, lauf.form.nL, true) + 256);
    lauf.prompt({17, 300, 5, 122});
    const int schritte = 10;
    std::vector<std::vector<float>> logits;
    for (int p = 0; p < schritte; ++p) {
        lauf.ab.schritt();
        ASSERT_EQ(hipStreamSynchronize(lauf.ab.st), hipSuccess);
        logits.emplace_back(lauf.ab.logits, lauf.ab.logits + lauf.form.nVok);
    }
    EXPECT_EQ(lauf.st->fehler, 0);
    EXPECT_EQ(lauf.st->n, schritte + 1);
    const Gewichte g = entpacken(lauf.modell);
    const bool q8 = GetParam() != testgguf::Speicher::Bf16;
    Referenz ref(g, lauf.form, q8);
    // BF16 products take the f32 twins: only rounding differs. The int8 activations of a Q8_0 model
    // are reproduced by the reference, but a value whose rounding falls the other way moves a whole
    // quantisation step, and such flips propagate through the layers.
    const double toleranz = q8 ? 0.025 : 1e-3;
    int klar = 0;
    for (int p = 0; p < schritte; ++p) {
        const Vek soll = ref.schritt(lauf.st->tok[p], p);
        double groesste = 0, d = 0;
        size_t best = 0, zweit = 1;
        for (size_t i = 0; i < soll.size(); ++i) {
            groesste = std::max(groesste, std::fabs(soll[i]));
            d = std::max(d, std::fabs(soll[i] - logits[size_t(p)][i]));
            if (soll[i] > soll[best]) {
                zweit = best;
                best = i;
            } else if (i != best && soll[i] > soll[zweit])
                zweit = i;
        }
        EXPECT_LE(d, toleranz * groesste) << "Position " << p;
        if (p >= 3 && soll[best] - soll[zweit] > 2 * d) {
            EXPECT_EQ(lauf.st->tok[p + 1], int(best)) << "Position " << p;
            ++klar;
        }
    }
    EXPECT_GT(klar, 0) << "keine eindeutige Wahl zum Vergleichen";
}

// One captured step replayed 32 times gives the tokens of 32 direct steps.
TEST_P(Schritt, GraphWiederholtDenSchritt) {
    Lauf lauf(GetParam());
    const std::vector<int> prompt = {40, 41, 260};
    lauf.prompt(prompt);
    for (int p = 0; p < 32; ++p)
        lauf.ab.schritt();
    ASSERT_EQ(hipStreamSynchronize(lauf.ab.st), hipSuccess);
    std::vector<int32_t> direkt(lauf.st->tok, lauf.st->tok + 33);

    lauf.ab.zustandLeeren();
    ASSERT_EQ(hipStreamSynchronize(lauf.ab.st), hipSuccess);
    std::memset(lauf.st->tok, 0, 64 * sizeof(int32_t));
    lauf.prompt(prompt);
    lauf.ab.graphAufnehmen();
    for (int p = 0; p < 32; ++p)
        lauf.ab.graphStarten();
    ASSERT_EQ(hipStreamSynchronize(lauf.ab.st), hipSuccess);
    std::vector<int32_t> graph(lauf.st->tok, lauf.st->tok + 33);
    EXPECT_EQ(graph, direkt);
    EXPECT_EQ(lauf.st->n, 33);
}

// With the FFN measurement on, every layer of every step leaves one record of the feed-forward width,
// also when the step is asked for through its graph (which then runs directly).
TEST_F(Schritt, FfnMessungJeSchichtUndToken) {
    const std::string pfad =
        (std::filesystem::temp_directory_path() / ("kern-schritt-mess-" + std::to_string(getpid()) + ".bin"))
            .string();
    const auto kind = [&] {
        Lauf lauf(testgguf::Speicher::Q8_0);
        kern::messFfnStarten(pfad.c_str());
        lauf.prompt({40, 41});
        lauf.ab.schritt();
        lauf.ab.schritt();
        lauf.ab.graphAufnehmen();
        lauf.ab.graphStarten();
        lauf.ab.graphStarten();
        hipStreamSynchronize(lauf.ab.st);
        std::exit(lauf.st->n == 5 ? 0 : 1);
    };
    EXPECT_EXIT(kind(), testing::ExitedWithCode(0), "mess-ffn zu: .* \\(verworfen 0\\)");
    std::ifstream f(pfad, std::ios::binary);
    std::vector<uint32_t> w(16 * 24 + 1);
    f.read(reinterpret_cast<char*>(w.data()), std::streamsize(w.size() * 4));
    ASSERT_EQ(f.gcount(), 16 * 24 * 4); // 4 tokens x 4 layers, 16 mask words of 512 activations
    for (uint32_t r = 0; r < 16; ++r) {
        EXPECT_EQ(w[r * 24 + 0], r / 4) << r;
        EXPECT_EQ(w[r * 24 + 1], r % 4) << r;
        EXPECT_EQ(w[r * 24 + 2], 0u);
        EXPECT_EQ(w[r * 24 + 3], 512u);
        EXPECT_GT(w[r * 24 + 4], 0u) << "keine Aktivierung gezaehlt";
    }
    std::filesystem::remove(pfad);
    std::filesystem::remove(pfad + ".json");
}

// The attention layer's index within the single-card section.
size_t attnSchicht(const kern::Modellform& form) {
    return size_t(std::find(form.istAttn.begin(), form.istAttn.end(), true) - form.istAttn.begin());
}

void halbSchreiben(void* cache, int64_t byte, uint16_t wert) {
    ASSERT_EQ(hipMemcpy(static_cast<uint8_t*>(cache) + byte, &wert, 2, hipMemcpyHostToDevice), hipSuccess);
}

// The NaN watch of the caches: a q8 key cache is judged by its scales, an f16 value cache by every
// value; only positions below the limit count, and the first bad row is named.
TEST_F(Schritt, KvNanPruefungNenntDieErsteFauleZeile) {
    Lauf lauf(testgguf::Speicher::Q8_0, 1, 0);
    const size_t j = attnSchicht(lauf.form);
    ASSERT_LT(j, lauf.ab.kc.size());
    const int hd = lauf.form.hd, maxPos = lauf.ab.maxPos;
    const int64_t zk = kvZeile(1, hd), zv = kvZeile(0, hd);
    testing::internal::CaptureStderr();
    lauf.ab.kvNanPruefen(10, "leer");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "KVNAN leer karte 0 bis 10: 0 Zeilen NaN/Inf\n");

    // Value bytes of a q8 row are no halves: an all-ones pair there is not a fault.
    halbSchreiben(lauf.ab.kc[j], (0 * maxPos + 2) * zk + 4, 0x7C00);
    // Inf as the second scale of key head 1, position 7; NaN in value head 0, position 3; NaN in a
    // value row beyond the limit.
    halbSchreiben(lauf.ab.kc[j], (1 * maxPos + 7) * zk + hd + 2, 0x7C00);
    halbSchreiben(lauf.ab.vc[j], (0 * maxPos + 3) * zv + 2 * 5, 0x7E01);
    halbSchreiben(lauf.ab.vc[j], (1 * maxPos + 10) * zv, 0xFE00);
    testing::internal::CaptureStderr();
    lauf.ab.kvNanPruefen(10, "nach-prefill");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "KVNAN nach-prefill karte 0 bis 10: 2 Zeilen NaN/Inf, erste Schicht-Puffer " +
                  std::to_string(j) + " K kv 1 pos 7\n");
    testing::internal::CaptureStderr();
    lauf.ab.kvNanPruefen(11, "nach-decode");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("bis 11: 3 Zeilen NaN/Inf"), std::string::npos);
}

// The canary area behind a quantised cache sized as f16 is filled at allocation, untouched by decode
// steps, and every byte written into it is counted per buffer. The switches are read once per
// process, so the check runs in a process of its own.
TEST_F(Schritt, KanarieZaehltUeberschriebeneBytes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto kind = [] {
        setenv("KVT_KV_GENAU", "0", 1);
        setenv("KVT_KV_KANARIE", "1", 1);
        Lauf lauf(testgguf::Speicher::Q8_0, 1, 3);
        lauf.prompt({40, 41, 260});
        for (int p = 0; p < 20; ++p)
            lauf.ab.schritt();
        hipStreamSynchronize(lauf.ab.st);
        if (!lauf.ab.kanarieAn() || abschnitt::kanariePruefen(lauf.ab) != 0)
            std::exit(1);
        const size_t j = attnSchicht(lauf.form);
        const int64_t ende = int64_t(lauf.form.nKv) * lauf.ab.maxPos * kvZeile(1, lauf.form.hd);
        const uint8_t drei[3] = {0, 1, 2};
        hipMemcpy(reinterpret_cast<uint8_t*>(lauf.ab.kc[j]) + ende, drei, 3, hipMemcpyHostToDevice);
        hipMemcpy(reinterpret_cast<uint8_t*>(lauf.ab.vc[j]) + lauf.ab.kvBytesV() - 1, drei, 1,
                  hipMemcpyHostToDevice);
        std::exit(abschnitt::kanariePruefen(lauf.ab) == 4 ? 0 : 1);
    };
    EXPECT_EXIT(kind(), testing::ExitedWithCode(0),
                "KANARIE Schicht-Puffer [0-9]+ K: 3 Bytes ueberschrieben\nKANARIE Schicht-Puffer [0-9]+ V: 1 "
                "Bytes ueberschrieben\n");
    GTEST_FLAG_SET(death_test_style, "fast");
}

// The compute-unit mask spreads the chosen share evenly over the card: every second of 48 units for one
// half, pairs of units in pair mode; a share outside (0, 1) gives no mask.
TEST(Strom, RecheneinheitenMaske) {
    struct Fall {
        int n;
        double f;
        bool paar;
        std::vector<uint32_t> maske;
        int gewaehlt;
    };
    const std::vector<Fall> faelle = {
        {48, 0.5, false, {0xAAAAAAAAu, 0x0000AAAAu}, 24},
        {48, 0.5, true, {0xCCCCCCCCu, 0xCCCCCCCCu, 0xCCCCCCCCu}, 48},
        {10, 0.3, false, {(1u << 3) | (1u << 6) | (1u << 9)}, 3},
        {48, 1.0, false, {}, 0},
        {48, 0.0, false, {}, 0},
        {48, -0.5, false, {}, 0},
    };
    for (const Fall& f : faelle) {
        SCOPED_TRACE(std::to_string(f.n) + " " + std::to_string(f.f) + (f.paar ? " paarweise" : ""));
        int gewaehlt = -1;
        EXPECT_EQ(abschnitt::cuMaske(f.n, f.f, f.paar, gewaehlt), f.maske);
        EXPECT_EQ(gewaehlt, f.gewaehlt);
    }
}

// A section's decode stream runs at the greatest priority and a prefill stream at the least; with
// KVT_PF_CU the prefill stream takes a share of the units and says so once per process; KVT_PRIO=0
// makes plain streams without priority or mask. The switches are read once per process, so each
// setting runs in a process of its own.
TEST(Strom, PrioritaetJeZweck) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Fall {
        const char* prio;
        const char* anteil;
        const char* stderrText;
    };
    const std::vector<Fall> faelle = {
        {nullptr, nullptr, "^prio -1 0\n$"},
        {nullptr, "0.5", "^Prefill-Strom: [0-9]+ von [0-9]+ Recheneinheiten\nprio -1 0\n$"},
        {nullptr, "1", "^prio -1 0\n$"},
        {"0", "0.5", "^prio 0 0\n$"},
    };
    for (const Fall& f : faelle) {
        SCOPED_TRACE(std::string(f.prio ? f.prio : "-") + " " + (f.anteil ? f.anteil : "-"));
        const auto kind = [&f] {
            if (f.prio)
                setenv("KVT_PRIO", f.prio, 1);
            if (f.anteil)
                setenv("KVT_PF_CU", f.anteil, 1);
            geraet::einrichten("2:4");
            if (hipSetDevice(0) != hipSuccess)
                std::exit(2);
            int hoch = 9, tief = 9;
            if (hipStreamGetPriority(abschnitt::strom(true), &hoch) != hipSuccess ||
                hipStreamGetPriority(abschnitt::strom(false), &tief) != hipSuccess)
                std::exit(3);
            // A second prefill stream is made alike, without a second line.
            (void)abschnitt::strom(false);
            std::fprintf(stderr, "prio %d %d\n", hoch, tief);
            std::exit(0);
        };
        EXPECT_EXIT(kind(), testing::ExitedWithCode(0), f.stderrText);
    }
    GTEST_FLAG_SET(death_test_style, "fast");
}

INSTANTIATE_TEST_SUITE_P(Speicherformen, Schritt,
                         ::testing::Values(testgguf::Speicher::Q8_0, testgguf::Speicher::Bf16,
                                           testgguf::Speicher::KQuant, testgguf::Speicher::Roh),
                         [](const auto& info) {
                             return info.param == testgguf::Speicher::Q8_0     ? "Q8_0"
                                    : info.param == testgguf::Speicher::Bf16   ? "BF16"
                                    : info.param == testgguf::Speicher::KQuant ? "KQuant"
                                                                               : "Roh";
                         });

} // namespace
