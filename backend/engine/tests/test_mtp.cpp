// Multi-token prediction on the card and batched decoding with drafts. The strong property: whatever
// the drafts (right, wrong, missing, several tree candidates), the tokens a checked step accepts are
// exactly the tokens of plain greedy decoding, and the recurrent state after the step is the state of
// plain decoding after the same tokens. A small model of one DeltaNet layer between an embedding
// table and an output matrix drives the kernels; its plain decoding is the reference. The prediction
// head is a stand-in that proposes the true next token or a wrong one, so that both outcomes occur.
#include "kern-attn-split.hpp"
#include "kern-batch-mtp.hpp"
#include "kern-deltanet.hpp"
#include "kern-mtp-karte.hpp"
#include "kern-rope.hpp"
#include "kern-sample.hpp"
#include "kern-testhilfe.hpp"
#include "kern-tp.hpp"
#include "testmodelle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using kernTest::neueSteuer;
using kernTest::werte;

struct Spielmodell {
    static constexpr int n = 64, V = 40, H = 64; // width, vocabulary, hidden row (value heads x dV)
    DnForm f{1, 2, 32, 32, 4, 1e-6f, 0};
    int C = 2 * f.nKH * f.dK + f.nVH * f.dV;
    int P = C + f.nVH * f.dV + 2 * f.nVH;
    size_t sGr = size_t(f.dK) * f.dV * f.nVH, cGr = size_t(f.dConv - 1) * C;
    std::vector<uint8_t> tab = testgguf::alsQ8_0(werte(size_t(V) * n, 1), n);
    std::vector<float> Wp = werte(size_t(P) * n, 2, 0.4), Wo = werte(size_t(V) * H, 3, 2.0);
    std::vector<float> convW = werte(size_t(C) * f.dConv, 4, 0.5), dtBias = werte(size_t(f.nVH), 5, 0.5);
    std::vector<float> ssmA = {-0.6f, -1.3f};

    std::vector<float> proj(const std::vector<float>& x, int rows) const {
        std::vector<float> o(size_t(rows) * P);
        for (int r = 0; r < rows; ++r)
            for (int i = 0; i < P; ++i) {
                float s = 0;
                for (int k = 0; k < n; ++k)
                    s += Wp[size_t(i) * n + k] * x[size_t(r) * n + k];
                o[size_t(r) * P + i] = s;
            }
        return o;
    }
    std::vector<float> logits(const std::vector<float>& y, int rows) const {
        std::vector<float> o(size_t(rows) * V);
        for (int r = 0; r < rows; ++r)
            for (int i = 0; i < V; ++i) {
                float s = 0;
                for (int k = 0; k < H; ++k)
                    s += Wo[size_t(i) * H + k] * y[size_t(r) * H + k];
                o[size_t(r) * V + i] = s;
            }
        return o;
    }

    // Plain greedy decoding one position at a time: the tokens, and per position the hidden row and
    // the state after it.
    struct Referenz {
        std::vector<int32_t> tok;
        std::vector<std::vector<float>> y, S, conv;
    };
    Referenz referenz(const std::vector<int32_t>& prompt, int schritte) const {
        auto st = neueSteuer(V);
        for (size_t i = 0; i < prompt.size(); ++i)
            st->tok[i] = prompt[i];
        st->n = int(prompt.size());
        Referenz r;
        std::vector<float> S(sGr, 0.0f), conv(cGr, 0.0f), x(n), co(static_cast<size_t>(C)), y(H), teil(256);
        std::vector<int32_t> teilIdx(256);
        for (int32_t p = 0; p + 1 < int(prompt.size()) + schritte; ++p) {
            kern_sample::einbetten(tab.data(), n, st.get(), &p, x.data(), nullptr);
            const auto pr = proj(x, 1);
            kern_deltanet::dnConv(pr.data(), P, convW.data(), conv.data(), co.data(), &f, 1, nullptr);
            kern_deltanet::dnSchritt(co.data(), pr.data(), P, ssmA.data(), dtBias.data(), S.data(), y.data(),
                                     &f, 1, nullptr);
            const auto l = logits(y, 1);
            kern_sample::argmax(l.data(), V, teil.data(), teilIdx.data(), st.get(), &p, nullptr);
            r.y.push_back(y);
            r.S.push_back(S);
            r.conv.push_back(conv);
        }
        r.tok.assign(st->tok, st->tok + st->n);
        return r;
    }

    // State and window after the prompt's positions but the last, as a prefill leaves them.
    void vorlauf(const Referenz& r, int m, std::vector<float>& S, std::vector<float>& conv) const {
        S = m >= 2 ? r.S[size_t(m - 2)] : std::vector<float>(sGr, 0.0f);
        conv = m >= 2 ? r.conv[size_t(m - 2)] : std::vector<float>(cGr, 0.0f);
    }
};

TEST(MtpKarte, GepruefteSchritteGebenDieGreedyFolge) {
    const Spielmodell M;
    const std::vector<int32_t> prompt = {3, 17, 8};
    const int m = int(prompt.size()), K = 30;
    const auto ref = M.referenz(prompt, K + 8);
    auto st = neueSteuer(M.V);
    std::copy(prompt.begin(), prompt.end(), st->tok);
    st->n = m;
    std::vector<float> S, conv;
    M.vorlauf(ref, m, S, conv);
    std::vector<float> sMerk(M.sGr * 3), cMerk(M.cGr * 3), x(size_t(2) * M.n), co(size_t(2) * M.C),
        y(size_t(2) * M.H), hSel(M.H), teil(256), wert(2);
    std::vector<int32_t> teilIdx(256);
    int32_t pos = m - 1, posR[4] = {}, lokal[4] = {}, mDev = 0, mSchritt = 0, mtpPos0 = 0, mtpPos1 = 0;
    // A wrong seeded draft: the first check must reject it.
    st->mtp[0] = 1;
    st->mtp[1] = (ref.tok[size_t(m)] + 1) % M.V;
    int angenommen = 0, abgelehnt = 0, schritt = 0;
    while (st->n < m + K) {
        const int32_t p = pos;
        kern_mtp_karte::mtpStart(st.get(), &mSchritt, &pos, posR, &lokal[3], nullptr);
        ASSERT_EQ(posR[0], p);
        ASSERT_EQ(posR[1], p + 1);
        kern_mtp_karte::einbettenNDev(M.tab.data(), M.n, st.get(), &pos, 2, x.data(), nullptr);
        const auto pr = M.proj(x, 2);
        kern_deltanet::dnConv(pr.data(), M.P, M.convW.data(), conv.data(), co.data(), &M.f, 2, nullptr,
                              cMerk.data());
        kern_deltanet::dnSchritt(co.data(), pr.data(), M.P, M.ssmA.data(), M.dtBias.data(), S.data(),
                                 y.data(), &M.f, 2, nullptr, sMerk.data());
        const auto l = M.logits(y, 2);
        kern_sample::argmaxNach(l.data(), M.V, teil.data(), teilIdx.data(), &lokal[0], &wert[0], nullptr);
        kern_sample::argmaxNach(l.data() + M.V, M.V, teil.data(), teilIdx.data(), &lokal[1], &wert[1],
                                nullptr);
        kern_mtp_karte::mtpAnnahme(st.get(), &pos, lokal, &mDev, 0, nullptr);
        kern_mtp_karte::kopWenn(S.data(), sMerk.data(), M.sGr, &mDev, nullptr);
        kern_mtp_karte::kopWenn(conv.data(), cMerk.data(), M.cGr, &mDev, nullptr);
        kern_mtp_karte::mtpPos(&mtpPos0, &pos, &mDev, 0, nullptr);
        kern_mtp_karte::mtpPos(&mtpPos1, &pos, &mDev, 1, nullptr);
        kern_mtp_karte::zeile(y.data(), M.H, &mDev, hSel.data(), nullptr);

        ASSERT_EQ(pos, p + mDev);
        (mDev == 2 ? angenommen : abgelehnt)++;
        EXPECT_EQ(mtpPos0, p + 1);
        EXPECT_EQ(mtpPos1, pos);
        EXPECT_EQ(st->n, pos + 1);
        EXPECT_EQ(st->bestaetigt, pos);
        // The head's input: the hidden row of the last accepted token, and after the step the state of
        // plain decoding up to it.
        ASSERT_EQ(hSel, ref.y[size_t(pos - 1)]) << "Schritt " << schritt;
        ASSERT_EQ(S, ref.S[size_t(pos - 1)]) << "Schritt " << schritt;
        ASSERT_EQ(conv, ref.conv[size_t(pos - 1)]);

        // The stand-in head: the true next token in two steps of three, else a wrong one.
        const int32_t wahr = ref.tok[size_t(pos + 1)];
        lokal[2] = schritt % 3 == 2 ? (wahr + 7) % M.V : wahr;
        kern_mtp_karte::mtpVeroeff(st.get(), &pos, &lokal[2], nullptr);
        EXPECT_EQ(st->wahl[MAXPOS - 1], lokal[2]);
        ++schritt;
    }
    EXPECT_EQ(mSchritt, schritt);
    EXPECT_GT(angenommen, 5);
    EXPECT_GT(abgelehnt, 5);
    for (int i = 0; i < st->n; ++i)
        ASSERT_EQ(st->tok[i], ref.tok[size_t(i)]) << "Token " << i;
}

// The cards without the prediction layer check a draft only after it was published: each publication
// counts, a card that began more steps waits, and a wait without publication gives up with fehler 3.
TEST(MtpKarte, AndereKartenWartenAufDenVeroeffentlichtenEntwurf) {
    auto st = neueSteuer(40);
    int32_t pos = 4, entwurf = 17, schritte = 0;
    kern_mtp_karte::entwurfAbwarten(st.get(), &schritte, nullptr);
    EXPECT_EQ(st->fehler, 0) << "vor dem ersten Schritt ist nichts abzuwarten";
    kern_mtp_karte::mtpVeroeff(st.get(), &pos, &entwurf, nullptr);
    EXPECT_EQ(st->mtp[0], 1);
    EXPECT_EQ(st->mtp[1], 17);
    EXPECT_EQ(st->mtp[2], 1);
    schritte = 1;
    kern_mtp_karte::entwurfAbwarten(st.get(), &schritte, nullptr);
    EXPECT_EQ(st->fehler, 0);
    schritte = 2;
    kern_mtp_karte::entwurfAbwarten(st.get(), &schritte, nullptr);
    EXPECT_EQ(st->fehler, kern_tp::fehlerWarten);
}

TEST(MtpKarte, OhneEntwurfWirdNurEineZeileAngenommen) {
    auto st = neueSteuer(40);
    st->tok[0] = 5;
    st->n = 1;
    int32_t pos = 0, posR[4], lokal[4] = {5, 6, 0, 0}, mDev = 0, mSchritt = 0;
    kern_mtp_karte::mtpStart(st.get(), &mSchritt, &pos, posR, &lokal[3], nullptr);
    EXPECT_EQ(lokal[3], -1);
    EXPECT_EQ(st->tok[1], 5) << "die zweite Zeile wiederholt das Token";
    EXPECT_EQ(st->n, 1) << "ein Entwurf zaehlt nicht als Token";
    // The model chooses 5 after row 0, which equals the repeated token but is no draft.
    kern_mtp_karte::mtpAnnahme(st.get(), &pos, lokal, &mDev, 0, nullptr);
    EXPECT_EQ(mDev, 1);
    EXPECT_EQ(pos, 1);
    EXPECT_EQ(st->n, 2);
    // Another card of the group advances its own counters but leaves the control block alone.
    auto andere = neueSteuer(40);
    int32_t pos2 = 0, mDev2 = 0;
    const int32_t lokal2[4] = {9, 9, 0, 9};
    kern_mtp_karte::mtpAnnahme(andere.get(), &pos2, lokal2, &mDev2, 1, nullptr);
    EXPECT_EQ(mDev2, 2);
    EXPECT_EQ(pos2, 2);
    EXPECT_EQ(andere->n, 0);
    EXPECT_EQ(andere->tok[1], 0);
}

// One batch run with drafts over the small model: B sequences, u drafts each. wahlRang(schritt, folge)
// says where the true next token stands among the head's proposals (-1: absent).
template <class Rang> void batchLauf(int B, int u, int K, Rang wahlRang, std::vector<int>& selZaehler) {
    const Spielmodell M;
    const int nTok = u + 1, rows = B * nTok;
    std::vector<Spielmodell::Referenz> refs;
    std::vector<std::unique_ptr<Steuer>> folgen;
    std::vector<Steuer*> liste;
    std::vector<std::vector<float>> S(static_cast<size_t>(B)), conv(static_cast<size_t>(B)),
        sMerk(size_t(B), std::vector<float>(M.sGr * u)), cMerk(size_t(B), std::vector<float>(M.cGr * u));
    std::vector<int32_t> posB(static_cast<size_t>(B)), schrittB(size_t(B), 0), lokalB(size_t(MTP_LB) * B, 0),
        mB(static_cast<size_t>(B)), selB(static_cast<size_t>(B)), posMR(size_t(2) * B);
    for (int f = 0; f < B; ++f) {
        const std::vector<int32_t> prompt = {int32_t(3 + 5 * f), int32_t(11 + f), int32_t(2 * f + 1), 6};
        refs.push_back(M.referenz(prompt, 2 * K + 8));
        folgen.push_back(neueSteuer(M.V));
        std::copy(prompt.begin(), prompt.end(), folgen.back()->tok);
        folgen.back()->n = int(prompt.size());
        liste.push_back(folgen.back().get());
        M.vorlauf(refs.back(), int(prompt.size()), S[size_t(f)], conv[size_t(f)]);
        posB[size_t(f)] = int(prompt.size()) - 1;
    }
    // Sequence 0 starts with a right seeded draft, the others without one.
    folgen[0]->mtp[0] = 1;
    for (int c = 0; c < u; ++c)
        folgen[0]->mtp[1 + c] = c == 0 ? refs[0].tok[4] : (refs[0].tok[4] + 1 + c) % M.V;
    kernTest::DnZeiger zeiger(S, conv, sMerk, cMerk, nTok);
    BatchZ& z = zeiger.z;
    z.pos = posB.data();
    z.baum = u >= 2;
    z.kandidaten = u >= 2 ? lokalB.data() : nullptr;
    BatchZ zKopf{};
    zKopf.pos = posB.data();
    zKopf.nTok = 2;
    zKopf.tokPos = posMR.data();

    void* h = nullptr;
    ASSERT_EQ(hipHostMalloc(&h, sizeof(TpRing), hipHostMallocPortable | hipHostMallocMapped), hipSuccess);
    std::memset(h, 0, sizeof(TpRing));
    TpRing* ring = static_cast<TpRing*>(h);
    int32_t seq = 0;
    std::vector<float> x(size_t(rows) * M.n), co(size_t(rows) * M.C), y(size_t(rows) * M.H),
        teil(size_t(256) * rows), mbH(size_t(2) * B * M.H), mbE(size_t(2) * B * M.n),
        mbCat(size_t(2) * B * (M.n + M.H)), kopf(size_t(B) * (M.n + M.H));
    std::vector<int32_t> teilIdx(size_t(256) * rows);
    for (int schritt = 0; schritt < K; ++schritt) {
        SCOPED_TRACE(testing::Message() << "Schritt " << schritt);
        const std::vector<int32_t> vorher = posB;
        kern_batch_mtp::mtpStartB(liste.data(), schrittB.data(), posB.data(), lokalB.data(), B, u, nullptr);
        kern_batch_mtp::einbettenNDevB(M.tab.data(), M.n, liste.data(), &z, rows, x.data(), nullptr);
        const auto pr = M.proj(x, rows);
        kern_deltanet::dnConvB(pr.data(), M.P, M.convW.data(), co.data(), &M.f, &z, B, nullptr);
        kern_deltanet::dnSchrittB(co.data(), pr.data(), M.P, M.ssmA.data(), M.dtBias.data(), y.data(), &M.f,
                                  &z, B, nullptr);
        auto l = M.logits(y, rows);
        kern_tp::tpArgmaxBSchreiben(l.data(), M.V, rows, nTok, 0, teil.data(), teilIdx.data(), ring, 0, 1,
                                    &seq, liste.data(), posB.data(), lokalB.data(), nullptr, nullptr);
        kern_batch_mtp::mtpAnnahmeB(liste.data(), posB.data(), lokalB.data(), mB.data(), selB.data(), 0, B, u,
                                    nullptr);
        const uint64_t sGr = M.sGr, cGr = M.cGr;
        kern_batch_mtp::kopWennB(zeiger.S.data(), zeiger.sMerk.data(), sGr, selB.data(), u, B, nullptr);
        kern_batch_mtp::kopWennB(zeiger.conv.data(), zeiger.convMerk.data(), cGr, selB.data(), u, B, nullptr);
        // The head's rows: positions, hidden rows, embeddings, joined, the second of each pair kept.
        kern_batch_mtp::mtpPosB(posMR.data(), posB.data(), mB.data(), B, nullptr);
        kern_batch_mtp::mtpEingangB(y.data(), M.H, selB.data(), nTok, mbH.data(), B, nullptr);
        kern_batch_mtp::einbettenNDevB(M.tab.data(), M.n, liste.data(), &zKopf, 2 * B, mbE.data(), nullptr);
        kern_batch_mtp::verketten(mbE.data(), mbH.data(), M.n, 2 * B, mbCat.data(), nullptr);
        kern_batch_mtp::jedeZweite(mbCat.data(), M.n + M.H, B, kopf.data(), nullptr);
        std::vector<float> mbLog(size_t(B) * M.V, 0.0f);
        for (int f = 0; f < B; ++f) {
            const auto& ref = refs[size_t(f)];
            const int32_t p = posB[size_t(f)];
            ++selZaehler[size_t(selB[size_t(f)])];
            ASSERT_EQ(p, vorher[size_t(f)] + mB[size_t(f)]);
            ASSERT_EQ(folgen[size_t(f)]->n, p + 1);
            ASSERT_EQ(S[size_t(f)], ref.S[size_t(p - 1)]) << "Folge " << f;
            ASSERT_EQ(conv[size_t(f)], ref.conv[size_t(p - 1)]) << "Folge " << f;
            EXPECT_EQ(posMR[size_t(2 * f)], vorher[size_t(f)] + 1);
            EXPECT_EQ(posMR[size_t(2 * f + 1)], p);
            // The kept head row joins the newest token's embedding with the last accepted hidden row.
            const float* k = kopf.data() + size_t(f) * (M.n + M.H);
            std::vector<float> emb(M.n);
            kern_sample::tokenEinbetten(M.tab.data(), M.n, folgen[size_t(f)].get(), ref.tok[size_t(p)],
                                        emb.data(), 8);
            ASSERT_EQ(std::vector<float>(k, k + M.n), emb);
            ASSERT_EQ(std::vector<float>(k + M.n, k + M.n + M.H), ref.y[size_t(p - 1)]);
            // The stand-in head's logits: its proposals in falling order, the true token at its rank.
            const int32_t wahr = ref.tok[size_t(p + 1)];
            const int rang = wahlRang(schritt, f);
            for (int c = 0; c < u; ++c) {
                const int32_t t = c == rang ? wahr : (wahr + 1 + c) % M.V;
                mbLog[size_t(f) * M.V + size_t(t)] = float(10 - c);
            }
        }
        if (u == 1) {
            kern_sample::argmax1(mbLog.data(), M.V, B, teil.data(), teilIdx.data(), nullptr);
            kern_batch_mtp::entwurfB(teil.data(), teilIdx.data(), B, lokalB.data(), nullptr);
        } else
            kern_batch_mtp::topkB(mbLog.data(), M.V, B, u, lokalB.data(), nullptr);
        kern_batch_mtp::mtpVeroeffB(liste.data(), posB.data(), lokalB.data(), B, u, nullptr);
        for (int f = 0; f < B; ++f) {
            EXPECT_EQ(folgen[size_t(f)]->mtp[0], 1);
            for (int c = 0; c < u; ++c)
                EXPECT_EQ(folgen[size_t(f)]->wahl[MAXPOS - 1 - c], folgen[size_t(f)]->mtp[1 + c]);
        }
    }
    ASSERT_EQ(hipHostFree(h), hipSuccess);
    for (int f = 0; f < B; ++f) {
        EXPECT_EQ(schrittB[size_t(f)], K);
        for (int i = 0; i < folgen[size_t(f)]->n; ++i)
            ASSERT_EQ(folgen[size_t(f)]->tok[i], refs[size_t(f)].tok[size_t(i)])
                << "Folge " << f << " Token " << i;
    }
}

TEST(MtpBatch, EinEntwurfJeFolgeGibtDieGreedyFolgen) {
    std::vector<int> sel(5, 0);
    batchLauf(
        4, 1, 24, [](int schritt, int f) { return (schritt + f) % 3 == 0 ? -1 : 0; }, sel);
    EXPECT_GT(sel[0], 10) << "abgelehnte Entwuerfe";
    EXPECT_GT(sel[1], 10) << "angenommene Entwuerfe";
}

TEST(MtpBatch, BaumKandidatenGebenDieGreedyFolge) {
    std::vector<int> sel(5, 0);
    // The true token as first, second or third candidate, or not among them.
    batchLauf(
        1, 3, 32, [](int schritt, int) { return schritt % 4 == 3 ? -1 : schritt % 4; }, sel);
    EXPECT_GT(sel[0], 3);
    EXPECT_GT(sel[1], 3);
    EXPECT_GT(sel[2], 3);
    EXPECT_GT(sel[3], 3);
}

TEST(MtpBatch, TopKUndEntwurfBeiGleichstand) {
    const int V = 10, B = 2;
    std::vector<float> l(size_t(B) * V, 0.0f);
    l[3] = l[7] = 5.0f;
    l[1] = NAN;
    l[5] = 4.0f;
    l[V + 9] = 1.0f;
    std::vector<int32_t> lokal(size_t(MTP_LB) * B, 99);
    kern_batch_mtp::topkB(l.data(), V, B, 3, lokal.data(), nullptr);
    EXPECT_EQ(std::vector<int32_t>(lokal.begin(), lokal.begin() + 5), (std::vector<int32_t>{3, 7, 5, -1, 1}));
    EXPECT_EQ(std::vector<int32_t>(lokal.begin() + MTP_LB, lokal.begin() + MTP_LB + 4),
              (std::vector<int32_t>{9, 0, 1, -1}));
    std::vector<float> teil(size_t(256) * B);
    std::vector<int32_t> teilIdx(size_t(256) * B);
    kern_sample::argmax1(l.data(), V, B, teil.data(), teilIdx.data(), nullptr);
    kern_batch_mtp::entwurfB(teil.data(), teilIdx.data(), B, lokal.data(), nullptr);
    EXPECT_EQ(lokal[0], 3);
    EXPECT_EQ(lokal[size_t(MTP_LB)], 9);
    EXPECT_EQ(lokal[1], -1);
}

TEST(MtpBatch, ArgmaxSchreibenJeZeileWieEinzeln) {
    const int V = 700, rows = 3;
    auto l = testgguf::zufallsVektor(size_t(V) * rows, 21);
    l[V + 100] = l[V + 600] = 9.0f;
    std::vector<std::unique_ptr<Steuer>> b, e;
    std::vector<Steuer*> liste;
    const int32_t pos[rows] = {0, 4, 2};
    std::vector<float> teil(size_t(256) * rows);
    std::vector<int32_t> teilIdx(size_t(256) * rows);
    for (int r = 0; r < rows; ++r) {
        b.push_back(neueSteuer(V));
        e.push_back(neueSteuer(V));
        b.back()->n = e.back()->n = r == 2 ? 9 : pos[r] + 1;
        liste.push_back(b.back().get());
        kern_sample::argmax(l.data() + r * V, V, teil.data(), teilIdx.data(), e.back().get(), &pos[r],
                            nullptr);
    }
    kern_sample::argmax1(l.data(), V, rows, teil.data(), teilIdx.data(), nullptr);
    kern_batch_mtp::argmaxSchreibenB(teil.data(), teilIdx.data(), liste.data(), pos, rows, nullptr);
    for (int r = 0; r < rows; ++r) {
        EXPECT_EQ(b[size_t(r)]->n, e[size_t(r)]->n);
        EXPECT_EQ(b[size_t(r)]->wahl[pos[r]], e[size_t(r)]->wahl[pos[r]]);
        EXPECT_EQ(b[size_t(r)]->tok[pos[r] + 1], e[size_t(r)]->tok[pos[r] + 1]);
    }
    EXPECT_EQ(b[1]->tok[5], 100) << "Gleichstand: die kleinere Id";
}

TEST(MtpBatch, UebergabeZaehltUndWartetNichtEwig) {
    geraet::einrichten("1:1,2:1");
    void* h = nullptr;
    ASSERT_EQ(hipHostMalloc(&h, sizeof(UebB), hipHostMallocPortable | hipHostMallocMapped), hipSuccess);
    std::memset(h, 0, sizeof(UebB));
    UebB* ueb = static_cast<UebB*>(h);
    hipStream_t s0 = nullptr, s1 = nullptr;
    ASSERT_EQ(hipSetDevice(0), hipSuccess);
    ASSERT_EQ(hipStreamCreateWithFlags(&s0, hipStreamNonBlocking), hipSuccess);
    ASSERT_EQ(hipSetDevice(1), hipSuccess);
    ASSERT_EQ(hipStreamCreateWithFlags(&s1, hipStreamNonBlocking), hipSuccess);
    auto st = neueSteuer(10);
    int32_t zS = 0, zE = 0;
    // Three sequences of width 2048 per hand-over, four hand-overs in a row.
    const int anzahl = 3 * 2048;
    std::vector<std::vector<float>> ein, aus(4, std::vector<float>(static_cast<size_t>(anzahl)));
    for (int k = 0; k < 4; ++k)
        ein.push_back(testgguf::zufallsVektor(size_t(anzahl), uint64_t(k + 1)));
    for (int k = 0; k < 4; ++k) {
        kern_batch_mtp::sendenB(ein[size_t(k)].data(), anzahl, ueb, &zS, st.get(), s0);
        kern_batch_mtp::empfangenB(ueb, anzahl, &zE, aus[size_t(k)].data(), st.get(), s1);
    }
    ASSERT_EQ(hipStreamSynchronize(s0), hipSuccess);
    ASSERT_EQ(hipStreamSynchronize(s1), hipSuccess);
    EXPECT_EQ(st->fehler, 0);
    EXPECT_EQ(aus, ein);
    EXPECT_EQ(zS, 4);
    EXPECT_EQ(zE, 4);
    // A receiver without a sender gives up within the limit.
    const auto anfang = std::chrono::steady_clock::now();
    kern_batch_mtp::empfangenB(ueb, anzahl, &zE, aus[0].data(), st.get(), s1);
    ASSERT_EQ(hipStreamSynchronize(s1), hipSuccess);
    const double sek = std::chrono::duration<double>(std::chrono::steady_clock::now() - anfang).count();
    EXPECT_EQ(st->fehler, 3);
    EXPECT_EQ(zE, 4);
    EXPECT_LT(sek, 5.0);
    ASSERT_EQ(hipHostFree(h), hipSuccess);
    geraet::einrichten("1:24");
}

} // namespace
