// The batched kernel forms against the single-sequence forms, which the kernel tests hold against the
// double-precision reference: every row of a batch must give what its sequence gives alone, with its
// own position, cache, state, window, rope table and cache window, and the tree candidates what each
// candidate gives when it alone follows row 0.
#include "kern-attn-split.hpp"
#include "kern-batch-mtp.hpp"
#include "kern-deltanet.hpp"
#include "kern-rope.hpp"
#include "kern-sample.hpp"
#include "kern-testhilfe.hpp"
#include "matrix.hpp"
#include "testmodelle.hpp"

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

TEST(Batch, EinbettenListeWieEinzeln) {
    const int n = 64, V = 12, B = 3;
    auto tab = testgguf::alsQ8_0(werte(size_t(n) * V, 4), n);
    std::vector<std::unique_ptr<Steuer>> folgen;
    std::vector<Steuer*> liste;
    const int32_t pos[B] = {0, 7, 2};
    for (int s = 0; s < B; ++s) {
        folgen.push_back(neueSteuer());
        folgen.back()->wortschatz = V;
        for (int i = 0; i < 10; ++i)
            folgen.back()->tok[i] = (3 * i + 5 * s) % V;
        liste.push_back(folgen.back().get());
    }
    folgen[2]->tok[2] = V; // outside the vocabulary: that row alone is refused
    std::vector<float> x(size_t(B) * n, 9.0f);
    kern_sample::einbettenListe(tab.data(), n, liste.data(), pos, B, x.data(), nullptr, 8);
    for (int s = 0; s < B; ++s) {
        auto allein = neueSteuer();
        std::memcpy(allein.get(), folgen[size_t(s)].get(), sizeof(Steuer));
        allein->fehler = 0;
        std::vector<float> y(static_cast<size_t>(n), 9.0f);
        kern_sample::einbetten(tab.data(), n, allein.get(), &pos[s], y.data(), nullptr, 8);
        EXPECT_EQ(std::vector<float>(x.begin() + s * n, x.begin() + (s + 1) * n), y) << "Folge " << s;
        EXPECT_EQ(folgen[size_t(s)]->fehler, s == 2 ? 1 : 0);
    }
}

// One sequence's caches, sized for the form.
struct Cache {
    std::vector<uint16_t> k, v;
    explicit Cache(const AttnForm& f)
        : k(size_t(f.nKv) * f.maxPos * kvZeile(f.kTyp, f.hd) / 2 + 1, 0),
          v(size_t(f.nKv) * f.maxPos * kvZeile(f.vTyp, f.hd) / 2 + 1, 0) {}
};

// The activation output of rows, with its registered twin.
struct Ausgabe {
    std::vector<int8_t> xq;
    std::vector<float> xs, xf;
    Ausgabe(int rows, int breite) : xq(size_t(rows) * breite), xs(xq.size() / 32), xf(xq.size()) {
        bfRegistrieren(xq.data(), xq.size(), xf.data());
    }
};

class BatchAttention : public ::testing::Test {
  protected:
    void SetUp() override { kern_gemv::bfAbmelden(); }
    void TearDown() override { kern_gemv::bfAbmelden(); }
};

TEST_F(BatchAttention, ZeilenWieJedeFolgeAllein) {
    struct Fall {
        int kTyp, vTyp;
        bool tabellen; // control blocks with shifted rope positions
        bool fenster;  // per-row positions and per-sequence cache start, as the prediction head uses
    };
    const Fall faelle[] = {
        {0, 0, false, false}, {1, 3, true, false}, {2, 0, false, true}, {0, 0, true, true}};
    const int B = 3, nTok = 2, rows = B * nTok;
    const int vorher[B] = {5, 260, 40}; // the second crosses the boundary of a part of 256 positions
    const int starts[B] = {0, 100, 7};
    for (const Fall& fall : faelle) {
        SCOPED_TRACE(testing::Message() << "k " << fall.kTyp << " v " << fall.vTyp << " tabellen "
                                        << fall.tabellen << " fenster " << fall.fenster);
        const AttnForm f = attnForm(512, fall.kTyp, fall.vTyp);
        const int hd = f.hd, ldq = 2 * hd * (f.nH + f.nKv), breite = f.nH * hd;
        const auto inv = ropeTabelle(f.ropeDim);
        const auto qn = werte(size_t(hd), 2, 0.2, 1.0), kn = werte(size_t(hd), 3, 0.2, 1.0);
        std::vector<Cache> caches;
        std::vector<std::unique_ptr<Steuer>> steuer;
        std::vector<Steuer*> liste;
        std::vector<int32_t> pos(B), start(B), tokPos(rows);
        for (int s = 0; s < B; ++s) {
            AttnForm fs = f;
            fs.posStart = fall.fenster ? starts[s] : 0;
            start[size_t(s)] = fs.posStart;
            pos[size_t(s)] = fs.posStart + vorher[s];
            caches.emplace_back(f);
            steuer.push_back(neueSteuer());
            if (fall.tabellen)
                for (int i = 0; i < 1000; ++i)
                    steuer.back()->posT[i] = 3 * i + 11 * s;
            liste.push_back(steuer.back().get());
            // The sequence's earlier positions, written by the single form.
            const auto vor = werte(size_t(vorher[s]) * ldq, uint64_t(20 + s), 2.0);
            std::vector<float> q(size_t(vorher[s]) * breite);
            kern_rope::qk(vor.data(), qn.data(), kn.data(), inv.data(), nullptr, fs.posStart, &fs, q.data(),
                          caches.back().k.data(), caches.back().v.data(), vorher[s], ldq, nullptr,
                          fall.tabellen ? steuer.back()->posT : nullptr);
            // With own positions the second row stands three places further than the first.
            tokPos[size_t(nTok * s)] = pos[size_t(s)];
            tokPos[size_t(nTok * s + 1)] = pos[size_t(s)] + (fall.fenster ? 3 : 1);
        }
        std::vector<Cache> allein = caches;
        const auto zeilen = werte(size_t(rows) * ldq, 77, 2.0);

        std::vector<uint16_t*> kc, vc;
        for (auto& c : caches) {
            kc.push_back(c.k.data());
            vc.push_back(c.v.data());
        }
        BatchZ z{};
        z.pos = pos.data();
        z.kc = kc.data();
        z.vc = vc.data();
        z.nTok = nTok;
        z.tokPos = fall.fenster ? tokPos.data() : nullptr;
        z.start = fall.fenster ? start.data() : nullptr;
        z.steuer = fall.tabellen ? liste.data() : nullptr;
        const int P = attnSplitAnzahl(f.maxPos);
        std::vector<float> q(size_t(rows) * breite), teil(size_t(rows) * f.nH * P * (hd + 2));
        // Only live buffers may stay registered: a freed one whose address comes back would catch
        // the float twin of a new buffer and have it written into freed memory.
        kern_gemv::bfAbmelden();
        Ausgabe aus(rows, breite);
        geraet::protokollSchalten(true);
        geraet::protokollNehmen();
        kern_rope::qkB(zeilen.data(), ldq, qn.data(), kn.data(), inv.data(), &f, q.data(), &z, rows, nullptr);
        kern_attn_split::attnSplitB(q.data(), zeilen.data(), ldq, &f, teil.data(), aus.xq.data(),
                                    aus.xs.data(), &z, rows, nullptr);
        EXPECT_EQ(geraet::protokollNehmen(), (std::vector<std::string>{"qkK", "attnTeilK", "attnMischK"}));
        geraet::protokollSchalten(false);

        // Each row alone: the single forms with the row's own position.
        for (int r = 0; r < rows; ++r) {
            const int s = r / nTok;
            AttnForm fs = f;
            fs.posStart = start[size_t(s)];
            const int p = fall.fenster ? tokPos[size_t(r)] : pos[size_t(s)] + r % nTok;
            std::vector<float> qa(static_cast<size_t>(breite)), ta(size_t(f.nH) * P * (hd + 2));
            kern_gemv::bfAbmelden();
            Ausgabe a(1, breite);
            const float* row = zeilen.data() + size_t(r) * ldq;
            kern_rope::qk(row, qn.data(), kn.data(), inv.data(), nullptr, p, &fs, qa.data(),
                          allein[size_t(s)].k.data(), allein[size_t(s)].v.data(), 1, ldq, nullptr,
                          fall.tabellen ? liste[size_t(s)]->posT : nullptr);
            const int32_t pz = p;
            kern_attn_split::attnSplit(qa.data(), row, allein[size_t(s)].k.data(), allein[size_t(s)].v.data(),
                                       &pz, &fs, ta.data(), a.xq.data(), a.xs.data(), nullptr);
            EXPECT_EQ(std::vector<float>(q.begin() + r * breite, q.begin() + (r + 1) * breite), qa)
                << "Zeile " << r;
            EXPECT_EQ(std::vector<int8_t>(aus.xq.begin() + r * breite, aus.xq.begin() + (r + 1) * breite),
                      a.xq)
                << "Zeile " << r;
            EXPECT_EQ(
                std::vector<float>(aus.xs.begin() + r * breite / 32, aus.xs.begin() + (r + 1) * breite / 32),
                a.xs);
            EXPECT_EQ(std::vector<float>(aus.xf.begin() + r * breite, aus.xf.begin() + (r + 1) * breite),
                      a.xf)
                << "Zeile " << r;
        }
        for (int s = 0; s < B; ++s) {
            EXPECT_EQ(caches[size_t(s)].k, allein[size_t(s)].k) << "K-Cache der Folge " << s;
            EXPECT_EQ(caches[size_t(s)].v, allein[size_t(s)].v) << "V-Cache der Folge " << s;
        }
    }
}

TEST_F(BatchAttention, BaumKandidatenSehenCacheZeileNullUndSichSelbst) {
    const AttnForm f = attnForm(512, 0, 0);
    const int hd = f.hd, ldq = 2 * hd * (f.nH + f.nKv), breite = f.nH * hd, u = 3, rows = 1 + u;
    const int L = 255; // row 0 closes the first part, the candidates open the second
    const auto inv = ropeTabelle(f.ropeDim);
    const auto qn = werte(size_t(hd), 2, 0.2, 1.0), kn = werte(size_t(hd), 3, 0.2, 1.0);
    Cache cache(f);
    {
        const auto vor = werte(size_t(L) * ldq, 5, 2.0);
        std::vector<float> q(size_t(L) * breite);
        kern_rope::qk(vor.data(), qn.data(), kn.data(), inv.data(), nullptr, 0, &f, q.data(), cache.k.data(),
                      cache.v.data(), L, ldq, nullptr);
    }
    const Cache vorBatch = cache;
    const auto zeilen = werte(size_t(rows) * ldq, 6, 2.0);
    std::vector<uint16_t> baumK(size_t(8) * f.nKv * hd, 0), baumV(baumK.size(), 0);
    uint16_t* kc[1] = {cache.k.data()};
    uint16_t* vc[1] = {cache.v.data()};
    const int32_t pos[1] = {L};
    BatchZ z{};
    z.pos = pos;
    z.kc = kc;
    z.vc = vc;
    z.nTok = rows;
    z.baum = 1;
    z.baumK = baumK.data();
    z.baumV = baumV.data();
    const int P = attnSplitAnzahl(f.maxPos);
    std::vector<float> q(size_t(rows) * breite), teil(size_t(rows) * f.nH * P * (hd + 2));
    Ausgabe aus(rows, breite);
    kern_rope::qkB(zeilen.data(), ldq, qn.data(), kn.data(), inv.data(), &f, q.data(), &z, rows, nullptr);
    kern_attn_split::attnSplitB(q.data(), zeilen.data(), ldq, &f, teil.data(), aus.xq.data(), aus.xs.data(),
                                &z, rows, nullptr);

    // Row 0 alone at L; then each candidate alone at L + 1 on a cache that holds row 0.
    Cache nachNull = vorBatch;
    std::vector<Cache> mitKandidat;
    std::vector<float> qa(static_cast<size_t>(breite)), ta(size_t(f.nH) * P * (hd + 2));
    for (int r = 0; r < rows; ++r) {
        Cache c = nachNull;
        const int p = r == 0 ? L : L + 1;
        kern_gemv::bfAbmelden(); // the row's buffer alone: the last row's is freed
        Ausgabe a(1, breite);
        const float* row = zeilen.data() + size_t(r) * ldq;
        kern_rope::qk(row, qn.data(), kn.data(), inv.data(), nullptr, p, &f, qa.data(), c.k.data(),
                      c.v.data(), 1, ldq, nullptr);
        const int32_t pz = p;
        kern_attn_split::attnSplit(qa.data(), row, c.k.data(), c.v.data(), &pz, &f, ta.data(), a.xq.data(),
                                   a.xs.data(), nullptr);
        EXPECT_EQ(std::vector<float>(aus.xf.begin() + r * breite, aus.xf.begin() + (r + 1) * breite), a.xf)
            << "Zeile " << r;
        EXPECT_EQ(std::vector<int8_t>(aus.xq.begin() + r * breite, aus.xq.begin() + (r + 1) * breite), a.xq);
        if (r == 0) {
            nachNull = c;
            continue;
        }
        mitKandidat.push_back(c);
        // The candidate's key and value rows sit in its tree row, as the cache would hold them at L + 1.
        for (int h = 0; h < f.nKv; ++h) {
            const size_t cz = (size_t(h) * f.maxPos + size_t(L + 1)) * hd,
                         bz = (size_t(r - 1) * f.nKv + h) * hd;
            EXPECT_EQ(std::vector<uint16_t>(baumK.begin() + bz, baumK.begin() + bz + hd),
                      std::vector<uint16_t>(c.k.begin() + cz, c.k.begin() + cz + hd));
            EXPECT_EQ(std::vector<uint16_t>(baumV.begin() + bz, baumV.begin() + bz + hd),
                      std::vector<uint16_t>(c.v.begin() + cz, c.v.begin() + cz + hd));
        }
    }
    EXPECT_EQ(cache.k, nachNull.k) << "nur Zeile 0 steht im Cache";
    EXPECT_EQ(cache.v, nachNull.v);

    // After the check: no candidate held, the cache stays; candidate 2 held, its rows join the cache.
    const int32_t posNach[1] = {L + 2};
    for (int32_t sel : {0, 2}) {
        kern_batch_mtp::kvBaumB(kc, vc, baumK.data(), baumV.data(), posNach, &sel, rows, f.nKv, hd, f.maxPos,
                                1, nullptr);
        const Cache& soll = sel == 0 ? nachNull : mitKandidat[size_t(sel - 1)];
        EXPECT_EQ(cache.k, soll.k) << "gewaehlt " << sel;
        EXPECT_EQ(cache.v, soll.v) << "gewaehlt " << sel;
    }
}

// The layer parameters and per-sequence states of a DeltaNet batch.
struct DnLage {
    DnForm f = dnForm();
    int C = 2 * f.nKH * f.dK + f.nVH * f.dV;
    int proj = C + f.nVH * f.dV + 2 * f.nVH;
    int breite = f.nVH * f.dV;
    size_t sGr = size_t(f.dK) * f.dV * f.nVH, cGr = size_t(f.dConv - 1) * C;
    std::vector<float> convW = werte(size_t(C) * f.dConv, 51, 0.5), ssmA,
                       dtBias = werte(size_t(f.nVH), 53, 0.5);
    DnLage() {
        for (int h = 0; h < f.nVH; ++h)
            ssmA.push_back(-std::exp(float(h) * 0.3f - 0.5f));
    }
    // A state and window some rows into a sequence.
    void vorlauf(std::vector<float>& S, std::vector<float>& conv, int n, uint64_t saat) const {
        S.assign(sGr, 0.0f);
        conv.assign(cGr, 0.0f);
        const auto z = werte(size_t(n) * proj, saat, 1.5);
        std::vector<float> co(size_t(n) * C), y(size_t(n) * breite);
        kern_deltanet::dnConv(z.data(), proj, convW.data(), conv.data(), co.data(), &f, n, nullptr);
        kern_deltanet::dnSchritt(co.data(), z.data(), proj, ssmA.data(), dtBias.data(), S.data(), y.data(),
                                 &f, n, nullptr);
    }
};

TEST(BatchDeltaNet, FolgenWieEinzelnMitSchnappschuessen) {
    const DnLage d;
    const int B = 3, nTok = 3, rows = B * nTok;
    std::vector<std::vector<float>> S(B), conv(B), sMerk(B, std::vector<float>(d.sGr * (nTok - 1), -1.0f)),
        cMerk(B, std::vector<float>(d.cGr * (nTok - 1), -1.0f));
    for (int s = 0; s < B; ++s)
        d.vorlauf(S[size_t(s)], conv[size_t(s)], 2 + 3 * s, uint64_t(60 + s));
    const auto S0 = S, conv0 = conv;
    const auto zeilen = werte(size_t(rows) * d.proj, 70, 1.5);
    kernTest::DnZeiger zeiger(S, conv, sMerk, cMerk, nTok);
    const BatchZ& z = zeiger.z;
    std::vector<float> co(size_t(rows) * d.C), y(size_t(rows) * d.breite);
    geraet::protokollSchalten(true);
    geraet::protokollNehmen();
    kern_deltanet::dnConvB(zeilen.data(), d.proj, d.convW.data(), co.data(), &d.f, &z, B, nullptr);
    kern_deltanet::dnSchrittB(co.data(), zeilen.data(), d.proj, d.ssmA.data(), d.dtBias.data(), y.data(),
                              &d.f, &z, B, nullptr);
    EXPECT_EQ(geraet::protokollNehmen(), (std::vector<std::string>{"dnConvK", "dnSchrittK"}));
    geraet::protokollSchalten(false);
    for (int s = 0; s < B; ++s) {
        std::vector<float> Sa = S0[size_t(s)], ca = conv0[size_t(s)], coa(size_t(nTok) * d.C),
                           ya(size_t(nTok) * d.breite), sm(d.sGr * nTok), cm(d.cGr * nTok);
        const float* z0 = zeilen.data() + size_t(s) * nTok * d.proj;
        kern_deltanet::dnConv(z0, d.proj, d.convW.data(), ca.data(), coa.data(), &d.f, nTok, nullptr,
                              cm.data());
        kern_deltanet::dnSchritt(coa.data(), z0, d.proj, d.ssmA.data(), d.dtBias.data(), Sa.data(), ya.data(),
                                 &d.f, nTok, nullptr, sm.data());
        EXPECT_EQ(std::vector<float>(y.begin() + s * nTok * d.breite, y.begin() + (s + 1) * nTok * d.breite),
                  ya)
            << "Folge " << s;
        EXPECT_EQ(S[size_t(s)], Sa);
        EXPECT_EQ(conv[size_t(s)], ca);
        // The batch keeps the slots of all rows but the last: the live state is that one.
        EXPECT_EQ(sMerk[size_t(s)], std::vector<float>(sm.begin(), sm.begin() + d.sGr * (nTok - 1)));
        EXPECT_EQ(cMerk[size_t(s)], std::vector<float>(cm.begin(), cm.begin() + d.cGr * (nTok - 1)));
    }
}

TEST(BatchDeltaNet, BaumKandidatenFolgenZeileNull) {
    const DnLage d;
    const int u = 3, nTok = 1 + u;
    std::vector<float> S, conv;
    d.vorlauf(S, conv, 4, 80);
    const auto S0 = S, conv0 = conv;
    std::vector<float> sMerk(d.sGr * u), cMerk(d.cGr * u);
    const auto zeilen = werte(size_t(nTok) * d.proj, 81, 1.5);
    float* sp[1] = {S.data()};
    float* cp[1] = {conv.data()};
    float* smp[1] = {sMerk.data()};
    float* cmp[1] = {cMerk.data()};
    BatchZ z{};
    z.S = sp;
    z.conv = cp;
    z.sMerk = smp;
    z.convMerk = cmp;
    z.nTok = nTok;
    z.baum = 1;
    std::vector<float> co(size_t(nTok) * d.C), y(size_t(nTok) * d.breite);
    kern_deltanet::dnConvB(zeilen.data(), d.proj, d.convW.data(), co.data(), &d.f, &z, 1, nullptr);
    kern_deltanet::dnSchrittB(co.data(), zeilen.data(), d.proj, d.ssmA.data(), d.dtBias.data(), y.data(),
                              &d.f, &z, 1, nullptr);
    // Row 0 alone; then each candidate alone from the state after row 0.
    std::vector<float> S1 = S0, c1 = conv0, co1(static_cast<size_t>(d.C)), y1(static_cast<size_t>(d.breite));
    kern_deltanet::dnConv(zeilen.data(), d.proj, d.convW.data(), c1.data(), co1.data(), &d.f, 1, nullptr);
    kern_deltanet::dnSchritt(co1.data(), zeilen.data(), d.proj, d.ssmA.data(), d.dtBias.data(), S1.data(),
                             y1.data(), &d.f, 1, nullptr);
    EXPECT_EQ(std::vector<float>(y.begin(), y.begin() + d.breite), y1);
    EXPECT_EQ(S, S1) << "der lebende Zustand bleibt der nach Zeile 0";
    EXPECT_EQ(conv, c1);
    for (int j = 1; j <= u; ++j) {
        std::vector<float> Sj = S1, cj = c1, coj(static_cast<size_t>(d.C)), yj(static_cast<size_t>(d.breite));
        const float* zj = zeilen.data() + size_t(j) * d.proj;
        kern_deltanet::dnConv(zj, d.proj, d.convW.data(), cj.data(), coj.data(), &d.f, 1, nullptr);
        kern_deltanet::dnSchritt(coj.data(), zj, d.proj, d.ssmA.data(), d.dtBias.data(), Sj.data(), yj.data(),
                                 &d.f, 1, nullptr);
        EXPECT_EQ(std::vector<float>(y.begin() + j * d.breite, y.begin() + (j + 1) * d.breite), yj)
            << "Kandidat " << j;
        EXPECT_EQ(std::vector<float>(sMerk.begin() + (j - 1) * d.sGr, sMerk.begin() + j * d.sGr), Sj);
        EXPECT_EQ(std::vector<float>(cMerk.begin() + (j - 1) * d.cGr, cMerk.begin() + j * d.cGr), cj);
    }
}

} // namespace
