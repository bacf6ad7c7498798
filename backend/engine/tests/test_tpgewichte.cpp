// The tensor-parallel share of a card and the split of the weights: each card's slices give exactly
// its rows of the one-card products, and the column slices sum to the one-card products.
#include "abschnitt.hpp"
#include "gewichte.hpp"
#include "ressourcen.hpp"
#include "testmodelle.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <unistd.h>

namespace {

kern::Modellform form(int nH, int nKv, int nVH, int ffn, int nVok) {
    kern::Modellform f;
    f.nH = nH;
    f.nKv = nKv;
    f.nVH = nVH;
    f.ffn = ffn;
    f.nVok = nVok;
    return f;
}

std::string fehler(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(TpTeil, KoepfeFfnUndWortschatz) {
    EXPECT_EQ(fehler([] { tpTeil(form(16, 4, 32, 256, 10), 0, 3); }),
              "tpTeil: nH=16 bzw. nVH=32 ist nicht durch N=3 teilbar (kein stilles Abrunden)");
    const int kv[3][2] = {{0, 2}, {1, 2}, {2, 2}};
    for (int k = 0; k < 3; ++k) {
        TpAnteil t = tpTeil(form(24, 4, 3, 256, 1000), k, 3);
        EXPECT_EQ(t.kvKopf0, kv[k][0]);
        EXPECT_EQ(t.kvKoepfe, kv[k][1]);
        EXPECT_EQ(t.v0, k * 334);
        EXPECT_EQ(t.nV, k < 2 ? 334 : 332);
    }
    struct Fall {
        const char* schalter;
        int ffn, N;
        std::vector<int> start, anzahl;
    };
    const Fall faelle[] = {
        {nullptr, 17408, 3, {0, 5888, 11776}, {5888, 5888, 5632}},
        {nullptr, 18000, 4, {0, 4608, 9216, 13824}, {4608, 4608, 4608, 4176}},
        {"gleich", 18000, 4, {0, 4608, 9216, 13568}, {4608, 4608, 4352, 4432}},
        {"2,1", 17408, 2, {0, 11520}, {11520, 5888}},
    };
    for (const Fall& f : faelle) {
        if (f.schalter)
            setenv("KVT_TP_FFN", f.schalter, 1);
        else
            unsetenv("KVT_TP_FFN");
        for (int k = 0; k < f.N; ++k) {
            TpAnteil t = tpTeil(form(f.N * 4, f.N, f.N * 2, f.ffn, 100), k, f.N);
            EXPECT_EQ(t.ffn0, f.start[size_t(k)]) << f.ffn << " " << k;
            EXPECT_EQ(t.ffnN, f.anzahl[size_t(k)]) << f.ffn << " " << k;
        }
    }
    unsetenv("KVT_TP_FFN");
}

// The three-card shape: 6 heads in groups of 3, 6 value heads of 128, an FFN of three 256-row
// blocks; every column slice starts on a 256 boundary, as K-quant slices need.
testgguf::Form tpForm() {
    return testgguf::breiteForm();
}

std::vector<float> produkt(const Matrix& m, const int8_t* xq, const float* xs) {
    std::vector<float> y(size_t(m.M));
    m.gemv(xq, xs, 1, y.data(), 0, false, nullptr);
    return y;
}

TEST(TpTeil, KartenGewichteErgebenDieEineKarte) {
    geraet::einrichten("1:2,2:2,3:2,4:2");
    kern::registerVergessen();
    for (auto art : {testgguf::Speicher::Q8_0, testgguf::Speicher::KQuant, testgguf::Speicher::Roh}) {
        const std::string pfad =
            (std::filesystem::temp_directory_path() / ("kern-tp-" + std::to_string(getpid()) + ".gguf"))
                .string();
        testgguf::testmodell(tpForm(), art, 11).schreiben(pfad);
        kern::GgufModell m = kern::ggufOeffnen(pfad);
        const kern::Modellform f = kern::hyperparameterLesen(m);
        KartenGewichte eine;
        eine.bis = f.nL;
        eine.letzte = true;
        ASSERT_EQ(hipSetDevice(3), hipSuccess);
        gewichte::hochladen(m, f, eine);
        std::vector<KartenGewichte> karten(3);
        for (int k = 0; k < 3; ++k) {
            ASSERT_EQ(hipSetDevice(k), hipSuccess);
            karten[size_t(k)].bis = f.nL;
            karten[size_t(k)].tpK = uint32_t(k);
            karten[size_t(k)].tpN = 3;
            gewichte::hochladen(m, f, karten[size_t(k)]);
        }
        // One activation row wide enough for every input.
        std::vector<float> x(1024);
        testgguf::Zufall z(3);
        for (float& v : x)
            v = float(z.gleich());
        std::vector<int8_t> xq(x.size());
        std::vector<float> xs(x.size() / 32);
        kern_gemv::quant(x.data(), int(x.size()), xq.data(), xs.data(), nullptr);

        for (int l = 0; l < f.nL; ++l) {
            SCOPED_TRACE(testing::Message() << "Schicht " << l);
            const Schicht& s1 = eine.schichten[size_t(l)];
            auto gu = produkt(s1.gu, xq.data(), xs.data());
            auto ein = produkt(s1.ein, xq.data(), xs.data());
            std::vector<float> runter(size_t(f.dim), 0.0f), aus(size_t(f.dim), 0.0f);
            std::vector<float> runter1 = produkt(s1.runter, xq.data(), xs.data());
            std::vector<float> aus1 = produkt(s1.aus, xq.data(), xs.data());
            for (int k = 0; k < 3; ++k) {
                const Schicht& sk = karten[size_t(k)].schichten[size_t(l)];
                const TpAnteil t = tpTeil(f, k, 3);
                auto guk = produkt(sk.gu, xq.data(), xs.data());
                ASSERT_EQ(guk.size(), size_t(2 * t.ffnN));
                for (int i = 0; i < t.ffnN; ++i) {
                    ASSERT_EQ(guk[size_t(i)], gu[size_t(t.ffn0 + i)]);
                    ASSERT_EQ(guk[size_t(t.ffnN + i)], gu[size_t(f.ffn + t.ffn0 + i)]);
                }
                std::vector<float> teil(size_t(f.dim));
                sk.runter.gemv(xq.data() + t.ffn0, xs.data() + t.ffn0 / 32, 1, teil.data(), 0, false,
                               nullptr);
                for (int i = 0; i < f.dim; ++i)
                    runter[size_t(i)] += teil[size_t(i)];
                auto eink = produkt(sk.ein, xq.data(), xs.data());
                int spalte0;
                if (s1.attn) {
                    const int hd = f.hd, q = 2 * f.nH * hd;
                    for (int i = 0; i < 2 * t.koepfe * hd; ++i)
                        ASSERT_EQ(eink[size_t(i)], ein[size_t(t.kopf0 * 2 * hd + i)]);
                    for (int i = 0; i < t.kvKoepfe * hd; ++i) {
                        ASSERT_EQ(eink[size_t(2 * t.koepfe * hd + i)], ein[size_t(q + t.kvKopf0 * hd + i)]);
                        ASSERT_EQ(eink[size_t(2 * t.koepfe * hd + t.kvKoepfe * hd + i)],
                                  ein[size_t(q + f.nKv * hd + t.kvKopf0 * hd + i)]);
                    }
                    spalte0 = t.kopf0 * hd;
                } else {
                    const int c = 2 * f.nKH * f.dK, dv = f.dV, vh = t.vKoepfe;
                    for (int i = 0; i < c; ++i)
                        ASSERT_EQ(eink[size_t(i)], ein[size_t(i)]);
                    for (int i = 0; i < vh * dv; ++i) {
                        ASSERT_EQ(eink[size_t(c + i)], ein[size_t(c + t.vKopf0 * dv + i)]);
                        ASSERT_EQ(eink[size_t(c + vh * dv + i)],
                                  ein[size_t(c + f.dInner + t.vKopf0 * dv + i)]);
                    }
                    spalte0 = t.vKopf0 * dv;
                }
                sk.aus.gemv(xq.data() + spalte0, xs.data() + spalte0 / 32, 1, teil.data(), 0, false, nullptr);
                for (int i = 0; i < f.dim; ++i)
                    aus[size_t(i)] += teil[size_t(i)];
            }
            for (int i = 0; i < f.dim; ++i) {
                ASSERT_NEAR(runter[size_t(i)], runter1[size_t(i)],
                            1e-4f * (1 + std::fabs(runter1[size_t(i)])));
                ASSERT_NEAR(aus[size_t(i)], aus1[size_t(i)], 1e-4f * (1 + std::fabs(aus1[size_t(i)])));
            }
        }
        auto out1 = produkt(eine.out, xq.data(), xs.data());
        for (int k = 0; k < 3; ++k) {
            const TpAnteil t = tpTeil(f, k, 3);
            auto outk = produkt(karten[size_t(k)].out, xq.data(), xs.data());
            ASSERT_EQ(outk.size(), size_t(t.nV));
            for (int i = 0; i < t.nV; ++i)
                ASSERT_EQ(outk[size_t(i)], out1[size_t(t.v0 + i)]);
        }
        std::filesystem::remove(pfad);
        for (int k = 0; k < 4; ++k)
            kern::karteFreigeben(k, nullptr);
        kern::hostAlleFreigeben(nullptr);
    }
    geraet::einrichten("1:24");
}

// The MTP layer is bound whole: on a single card with the output head, under tensor parallelism on
// card 0 with a whole copy of the output matrix; the other cards hold only its head norm.
TEST(TpTeil, MtpSchichtGanz) {
    geraet::einrichten("1:2,2:2");
    kern::registerVergessen();
    const std::string pfad =
        (std::filesystem::temp_directory_path() / ("kern-mtp-" + std::to_string(getpid()) + ".gguf"))
            .string();
    testgguf::testmodell(tpForm(), testgguf::Speicher::Q8_0, 4).schreiben(pfad);
    kern::GgufModell m = kern::ggufOeffnen(pfad);
    const kern::Modellform f = kern::hyperparameterLesen(m);
    KartenGewichte eine;
    eine.bis = f.nL;
    eine.letzte = true;
    eine.mtp = true;
    gewichte::hochladen(m, f, eine);
    EXPECT_TRUE(eine.mtpSchicht.attn);
    EXPECT_EQ(eine.ehProj.M, f.dim);
    EXPECT_EQ(eine.ehProj.K, 2 * f.dim);
    EXPECT_NE(eine.kopfNorm, nullptr);
    EXPECT_EQ(eine.outVoll.daten, nullptr);
    KartenGewichte k0, k1;
    for (KartenGewichte* k : {&k0, &k1}) {
        k->bis = f.nL;
        k->tpN = 2;
        k->mtpKopf = true;
    }
    k0.mtp = true;
    k1.tpK = 1;
    ASSERT_EQ(hipSetDevice(0), hipSuccess);
    gewichte::hochladen(m, f, k0);
    ASSERT_EQ(hipSetDevice(1), hipSuccess);
    gewichte::hochladen(m, f, k1);
    EXPECT_EQ(k0.outVoll.M, f.nVok);
    EXPECT_EQ(k0.ehProj.M, f.dim);
    EXPECT_EQ(k1.outVoll.daten, nullptr);
    EXPECT_EQ(k1.ehProj.daten, nullptr);
    EXPECT_NE(k1.kopfNorm, nullptr);
    EXPECT_EQ(k1.out.M, f.nVok - (f.nVok + 1) / 2);
    for (int k = 0; k < 2; ++k)
        kern::karteFreigeben(k, nullptr);
    kern::hostAlleFreigeben(nullptr);
    std::filesystem::remove(pfad);
    geraet::einrichten("1:24");
}

// Decode steps of the whole model split over two and three cards give the tokens of one card.
TEST(TpTeil, SchritteAufMehrerenKartenWieAufEiner) {
    geraet::einrichten("1:2,2:2,3:2,4:2");
    kern::registerVergessen();
    const std::string pfad =
        (std::filesystem::temp_directory_path() / ("kern-tpschritt-" + std::to_string(getpid()) + ".gguf"))
            .string();
    for (auto art : {testgguf::Speicher::Q8_0, testgguf::Speicher::Roh}) {
        testgguf::testmodell(tpForm(), art, 21).schreiben(pfad);
        kern::GgufModell m = kern::ggufOeffnen(pfad);
        const kern::Modellform f = kern::hyperparameterLesen(m);
        const std::vector<int32_t> prompt = {12, 250, 7, 99};
        const int schritte = 10;

        auto laufen = [&](int N) {
            std::vector<std::unique_ptr<Abschnitt>> ab;
            void* h = nullptr;
            EXPECT_EQ(hipHostMalloc(&h, sizeof(TpRing), hipHostMallocMapped), hipSuccess);
            std::memset(h, 0, sizeof(TpRing));
            for (int k = 0; k < N; ++k) {
                EXPECT_EQ(hipSetDevice(k), hipSuccess);
                auto a = std::make_unique<Abschnitt>();
                a->c = &f;
                a->maxPos = 64;
                a->w.bis = f.nL;
                a->w.letzte = true;
                if (N >= 2) {
                    a->tpIndex = k;
                    a->tpN = N;
                    a->tt = tpTeil(f, k, N);
                    a->w.tpK = uint32_t(k);
                    a->w.tpN = N;
                    a->ring = static_cast<TpRing*>(h);
                }
                gewichte::hochladen(m, f, a->w);
                a->kvAnlegen();
                if (k == 0)
                    EXPECT_TRUE(a->sequenzAnlegen(m));
                else {
                    a->steuer = ab[0]->steuer;
                    a->einb = ab[0]->einb;
                    a->einbTyp = ab[0]->einbTyp;
                }
                ab.push_back(std::move(a));
            }
            Steuer* st = ab[0]->steuer;
            std::copy(prompt.begin(), prompt.end(), st->tok);
            st->n = int(prompt.size());
            for (int p = 0; p < schritte; ++p)
                for (auto& a : ab)
                    a->schritt();
            for (auto& a : ab)
                EXPECT_EQ(hipStreamSynchronize(a->st), hipSuccess);
            EXPECT_EQ(st->fehler, 0);
            std::vector<int32_t> toks(st->tok, st->tok + schritte + 1);
            for (int k = 0; k < N; ++k)
                kern::karteFreigeben(k, nullptr);
            kern::hostAlleFreigeben(nullptr);
            EXPECT_EQ(hipHostFree(h), hipSuccess);
            return toks;
        };
        const auto eine = laufen(1);
        if (art == testgguf::Speicher::Roh) {
            // Two cards would cut the 256-weight blocks of the column slices: refused, not rounded.
            ASSERT_EQ(hipSetDevice(0), hipSuccess);
            KartenGewichte w;
            w.bis = f.nL;
            w.tpK = 0;
            w.tpN = 2;
            EXPECT_EQ(fehler([&] { gewichte::hochladen(m, f, w); }),
                      "IQ4_XS-Teil passt nicht: blk.0.ssm_out.weight");
            kern::karteFreigeben(0, nullptr);
        } else
            EXPECT_EQ(laufen(2), eine);
        EXPECT_EQ(laufen(3), eine);
        std::filesystem::remove(pfad);
    }
    geraet::einrichten("1:24");
}

} // namespace
