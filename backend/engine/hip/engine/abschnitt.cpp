#include "abschnitt.hpp"

#include "fehler.hpp"
#include "kern-abgleich.hpp"
#include "kern-attn-split.hpp"
#include "kern-deltanet.hpp"
#include "kern-norm.hpp"
#include "kern-rope.hpp"
#include "kern-sample.hpp"
#include "kern-tp.hpp"
#include "matrix.hpp"
#include "mess-ffn.hpp"
#include "ressourcen.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

const char* const datei = "backend/engine/hip/engine/abschnitt";

template <class T> T* neu(int64_t anzahl, const char* text, int zeile) {
    void* p = nullptr;
    const uint64_t bytes = uint64_t(std::max<int64_t>(anzahl, 1)) * sizeof(T);
    if (hipError_t f = kern::anlegen(&p, bytes); f != hipSuccess)
        kern::hipFehler(f, text, datei, zeile);
    if (hipError_t f = kern::fuellen(p, 0, bytes); f != hipSuccess)
        kern::hipFehler(f, "hipMemset(p, 0, bytes)", datei, zeile);
    return static_cast<T*>(p);
}

} // namespace

// The state and window of the section's own value heads (its share in a tensor-parallel group): the
// kernels space the keep slots by these sizes, so every copy of a state or a slot takes them too.
int64_t Abschnitt::sGroesse() const {
    const int64_t vh = tpN >= 2 ? tt.vKoepfe : c->nVH;
    return int64_t(c->dK) * c->dV * vh;
}

int64_t Abschnitt::convGroesse() const {
    const int64_t vh = tpN >= 2 ? tt.vKoepfe : c->nVH;
    return int64_t(c->convK - 1) * (2 * c->nKH * c->dK + c->dV * vh);
}

AttnForm Abschnitt::attnForm() const {
    AttnForm f{};
    f.nH = c->nH;
    f.nKv = c->nKv;
    f.hd = c->hd;
    f.ropeDim = c->nRot;
    f.eps = c->eps;
    f.maxPos = maxPos;
    f.kTyp = kForm;
    f.vTyp = vForm;
    if (tpN >= 2) {
        f.nH = tt.koepfe;
        f.nKv = tt.kvKoepfe;
        f.h0 = tt.kopf0;
        f.kv0 = tt.kvKopf0;
        f.gqa = c->nH / c->nKv;
    }
    return f;
}

DnForm Abschnitt::dnForm() const {
    DnForm f{};
    f.nKH = c->nKH;
    f.nVH = c->nVH;
    f.dK = c->dK;
    f.dV = c->dV;
    f.dConv = c->convK;
    f.eps = c->eps;
    if (tpN >= 2) {
        f.nVH = tt.vKoepfe;
        f.vh0 = tt.vKopf0;
    }
    return f;
}

std::vector<uint32_t> abschnitt::cuMaske(int n, double f, bool paar, int& gewaehlt) {
    gewaehlt = 0;
    if (!(f > 0 && f < 1) || n < 1)
        return {};
    if (paar)
        n *= 2;
    std::vector<uint32_t> maske(size_t((n + 31) / 32), 0);
    for (int i = 0; i < n; ++i) {
        const int j = paar ? i / 2 : i;
        if (int64_t((j + 1) * f) > int64_t(j * f)) {
            maske[size_t(i / 32)] |= uint32_t(1) << (i % 32);
            ++gewaehlt;
        }
    }
    return maske;
}

hipStream_t abschnitt::strom(bool hoch) {
    static const bool prio = [] {
        const char* e = std::getenv("KVT_PRIO");
        return e == nullptr || std::atoi(e) != 0;
    }();
    hipStream_t s = nullptr;
    auto pruefen = [](hipError_t f, const char* text, int zeile) {
        if (f != hipSuccess)
            kern::hipFehler(f, text, datei, zeile);
    };
    if (!prio) {
        pruefen(kern::stromAnlegen(&s, hipStreamNonBlocking),
                "hipStreamCreateWithFlags(st, hipStreamNonBlocking)", 40);
        return s;
    }
    int wenig = 0, viel = 0;
    pruefen(hipDeviceGetStreamPriorityRange(&wenig, &viel), "hipDeviceGetStreamPriorityRange(&wenig, &viel)",
            42);
    static const double anteil = [] {
        const char* e = std::getenv("KVT_PF_CU");
        return e ? std::atof(e) : 0.0;
    }();
    if (!hoch && anteil > 0 && anteil < 1) {
        static const bool paar = [] {
            const char* e = std::getenv("KVT_PF_CU_PAAR");
            return e && std::atoi(e) != 0;
        }();
        int dev = 0;
        pruefen(hipGetDevice(&dev), "hipGetDevice(&dev)", 44);
        hipDeviceProp_t pr{};
        pruefen(hipGetDeviceProperties(&pr, dev), "hipGetDeviceProperties(&pr, dev)", 45);
        int gewaehlt = 0;
        const std::vector<uint32_t> m = cuMaske(pr.multiProcessorCount, anteil, paar, gewaehlt);
        pruefen(kern::stromAnlegenMaske(&s, uint32_t(m.size()), m.data()),
                "hipExtStreamCreateWithCUMask(st, (uint32_t)m.size(), m.data())", 47);
        static std::once_flag einmal;
        std::call_once(einmal, [&] {
            std::fprintf(stderr, "Prefill-Strom: %d von %d Recheneinheiten\n", gewaehlt,
                         pr.multiProcessorCount * (paar ? 2 : 1));
        });
        return s;
    }
    pruefen(kern::stromAnlegenPrio(&s, hipStreamNonBlocking, hoch ? viel : wenig),
            "hipStreamCreateWithPriority(st, hipStreamNonBlocking, hoch ? viel : wenig)", 50);
    return s;
}

void Abschnitt::kvAnlegen() {
    // A section's own stream carries its decode steps.
    if (!st)
        st = abschnitt::strom(true);
    aktivierungAnlegen();
    cachesAnlegen();
}

void Abschnitt::aktivierungAnlegen() {
    const kern::Modellform& m = *c;
    const int64_t dnBreite = 2 * (int64_t(m.nKH) * m.dK + m.dInner + m.nVH);
    const int64_t projBreite = std::max({int64_t(2) * m.ffn, int64_t(2) * m.hd * (m.nH + m.nKv), dnBreite});
    const int64_t breit = std::max({int64_t(m.dim), int64_t(m.ffn), int64_t(m.nH) * m.hd, int64_t(m.dInner)});
    const int64_t R = std::max(1, maxTok);
    x = neu<float>(R * m.dim, "hipMalloc(&x, maxTok * dim * 4)", 70);
    proj = neu<float>(R * projBreite, "hipMalloc(&proj, maxTok * projBreite * 4)", 71);
    attnAus = neu<float>(R * m.nH * m.hd, "hipMalloc(&attnAus, maxTok * nH * hd * 4)", 72);
    convAus =
        neu<float>(R * (2 * int64_t(m.nKH) * m.dK + m.dInner), "hipMalloc(&convAus, maxTok * C * 4)", 73);
    dnAus = neu<float>(R * m.dInner, "hipMalloc(&dnAus, maxTok * dInner * 4)", 74);
    xq = neu<int8_t>(R * breit, "hipMalloc(&xq, maxTok * breit)", 75);
    xs = neu<float>(R * breit / 32, "hipMalloc(&xs, maxTok * breit / 32 * 4)", 76);
    teil = neu<float>(256, "hipMalloc(&teil, 1024)", 77);
    teilIdx = neu<int32_t>(256, "hipMalloc(&teilIdx, 1024)", 78);
    pos = neu<int32_t>(1, "hipMalloc(&pos, 4)", 79);
    if (w.schichten.size() && w.schichten[0].ein.typ == 30) {
        xroh = neu<float>(R * breit, "hipMalloc(&xroh, maxTok * breit * 4)", 81);
        bfRegistrieren(xq, uint64_t(R * breit), xroh);
    }
    attnTeil =
        neu<float>(int64_t(m.nH) * attnSplitAnzahl(maxPos) * (m.hd + 2), "hipMalloc(&attnTeil, ...)", 84);
    if (w.letzte)
        logits = neu<float>(m.nVok, "hipMalloc(&logits, nVok * 4)", 86);
    if (tpN >= 2) {
        tpSumme = neu<float>(R * m.dim, "hipMalloc(&tpSumme, maxTok * dim * 4)", 88);
        seq = neu<int32_t>(1, "hipMalloc(&seq, 4)", 89);
    }
    // Rotary inverse frequencies base^(-2i / nRot), in double precision.
    std::vector<double> inv(size_t(std::max(1, m.nRot / 2)));
    for (int i = 0; i < m.nRot / 2; ++i)
        inv[size_t(i)] = std::pow(m.ropeBasis, -2.0 * i / m.nRot);
    invFreq = neu<double>(int64_t(inv.size()), "hipMalloc(&invFreq, nRot / 2 * 8)", 91);
    if (hipError_t f =
            kern::kopieren(invFreq, inv.data(), inv.size() * sizeof(double), hipMemcpyHostToDevice);
        f != hipSuccess)
        kern::hipFehler(f, "hipMemcpy(invFreq, inv.data(), bytes, hipMemcpyHostToDevice)", datei, 93);
}

void Abschnitt::cachesAnlegen() {
    const kern::Modellform& m = *c;
    for (int l = w.von; l < w.bis; ++l) {
        if (m.istAttn[size_t(l)]) {
            const int64_t nk = int64_t(m.nKv) * maxPos * kvZeile(kern::kvGenau() ? kForm : 0, m.hd);
            const int64_t nv = int64_t(m.nKv) * maxPos * kvZeile(kern::kvGenau() ? vForm : 0, m.hd);
            kc.push_back(neu<uint16_t>((nk + 1) / 2, "hipMalloc(&kc[l], kvBytesK())", 99));
            vc.push_back(neu<uint16_t>((nv + 1) / 2, "hipMalloc(&vc[l], kvBytesV())", 100));
            S.push_back(nullptr);
            conv.push_back(nullptr);
        } else {
            kc.push_back(nullptr);
            vc.push_back(nullptr);
            S.push_back(neu<float>(sGroesse(), "hipMalloc(&S[l], sGroesse() * 4)", 105));
            conv.push_back(neu<float>(convGroesse(), "hipMalloc(&conv[l], convGroesse() * 4)", 106));
        }
    }
    if (kanarieAn()) {
        const uint64_t kb = uint64_t(kvKoepfe()) * maxPos * kvZeile(kForm, m.hd);
        const uint64_t vb = uint64_t(kvKoepfe()) * maxPos * kvZeile(vForm, m.hd);
        for (size_t i = 0; i < kc.size(); ++i) {
            if (!kc[i])
                continue;
            if (kb < kvBytesK())
                if (hipError_t f =
                        kern::fuellen(reinterpret_cast<uint8_t*>(kc[i]) + kb, 0xFF, kvBytesK() - kb);
                    f != hipSuccess)
                    kern::hipFehler(f, "hipMemset((uint8_t*)kc[i] + kb, 0xFF, voll - kb)", datei, 110);
            if (vb < kvBytesV())
                if (hipError_t f =
                        kern::fuellen(reinterpret_cast<uint8_t*>(vc[i]) + vb, 0xFF, kvBytesV() - vb);
                    f != hipSuccess)
                    kern::hipFehler(f, "hipMemset((uint8_t*)vc[i] + vb, 0xFF, voll - vb)", datei, 111);
        }
    }
}

bool Abschnitt::einzelkarteLaden(const kern::GgufModell& modell, const kern::Modellform& form, int kontext) {
    c = &form;
    maxPos = kontext;
    w.von = 0;
    w.bis = form.nL;
    w.letzte = true;
    gewichte::hochladen(modell, form, w);
    kvAnlegen();
    return sequenzAnlegen(modell);
}

bool Abschnitt::sequenzAnlegen(const kern::GgufModell& modell) {
    const kern::GgufTensor& t = kern::tensorHolen(modell, "token_embd.weight");
    if (t.typ != 8 && t.typ != 30 && (t.typ < 10 || t.typ > 14)) {
        std::fprintf(stderr, "token_embd: Typ %s nicht unterstuetzt\n", kern::typName(t.typ));
        return false;
    }
    const unsigned flags = hipHostMallocPortable | hipHostMallocMapped | hipHostMallocCoherent;
    const char* text = "hipHostMalloc((void**)&p, n * sizeof(T), hipHostMallocPortable | hipHostMallocMapped "
                       "| hipHostMallocCoherent)";
    void* h = nullptr;
    if (hipError_t f = kern::hostAnlegen(&h, sizeof(Steuer), flags); f != hipSuccess)
        kern::hipFehler(f, text, datei, 122);
    steuer = static_cast<Steuer*>(h);
    std::memset(steuer, 0, sizeof(Steuer));
    for (int i = 0; i < MAXPOS; ++i)
        steuer->posT[i] = steuer->posH[i] = steuer->posW[i] = i;
    steuer->wortschatz = c->nVok;
    if (hipError_t f = kern::hostAnlegen(&h, t.bytes, flags); f != hipSuccess)
        kern::hipFehler(f, text, datei, 130);
    std::memcpy(h, t.daten, t.bytes);
    einb = static_cast<const uint8_t*>(h);
    einbTyp = static_cast<int>(t.typ);
    return true;
}

void Abschnitt::zustandLeeren() {
    for (size_t i = 0; i < S.size(); ++i)
        if (S[i]) {
            hipMemsetAsync(S[i], 0, size_t(sGroesse()) * 4, st);
            hipMemsetAsync(conv[i], 0, size_t(convGroesse()) * 4, st);
        }
    hipMemsetAsync(pos, 0, 4, st);
}

int Abschnitt::kvKoepfe() const {
    return tpN >= 2 ? tt.kvKoepfe : c->nKv;
}

bool Abschnitt::kanarieAn() const {
    static const bool schalter = std::getenv("KVT_KV_KANARIE") != nullptr;
    return schalter && !kern::kvGenau() && (kForm != 0 || vForm != 0);
}

uint64_t abschnitt::kanariePruefen(Abschnitt& a) {
    if (!a.kanarieAn())
        return 0;
    if (hipError_t f = hipSetDevice(a.karte); f != hipSuccess)
        kern::hipFehler(f, "hipSetDevice(karte)", datei, 200);
    if (hipError_t f = hipDeviceSynchronize(); f != hipSuccess)
        kern::hipFehler(f, "hipDeviceSynchronize()", datei, 201);
    uint64_t summe = 0;
    std::vector<uint8_t> h;
    for (size_t i = 0; i < a.kc.size(); ++i) {
        if (!a.kc[i])
            continue;
        for (int seite = 0; seite < 2; ++seite) {
            const uint64_t voll = seite ? a.kvBytesV() : a.kvBytesK();
            const uint64_t genau =
                uint64_t(a.kvKoepfe()) * a.maxPos * kvZeile(seite ? a.vForm : a.kForm, a.c->hd);
            if (genau >= voll)
                continue;
            h.resize(voll - genau);
            const uint8_t* p = reinterpret_cast<const uint8_t*>(seite ? a.vc[i] : a.kc[i]);
            if (hipError_t f = kern::kopieren(h.data(), p + genau, h.size(), hipMemcpyDeviceToHost);
                f != hipSuccess)
                kern::hipFehler(f, "hipMemcpy(h.data(), (uint8_t*)p + kb, h.size(), hipMemcpyDeviceToHost)",
                                datei, 202);
            const size_t n = size_t(std::count_if(h.begin(), h.end(), [](uint8_t b) { return b != 0xFF; }));
            if (n)
                std::fprintf(stderr, "KANARIE Schicht-Puffer %zu %s: %zu Bytes ueberschrieben\n", i,
                             seite ? "V" : "K", n);
            summe += n;
        }
    }
    return summe;
}

void Abschnitt::kvNanPruefen(int n, const char* name) {
    if (hipError_t f = hipSetDevice(karte); f != hipSuccess)
        kern::hipFehler(f, "hipSetDevice(karte)", datei, 210);
    if (hipError_t f = hipDeviceSynchronize(); f != hipSuccess)
        kern::hipFehler(f, "hipDeviceSynchronize()", datei, 211);
    const int hd = c->hd;
    const int bis = std::min(n, maxPos);
    size_t schlecht = 0;
    int ersteJ = 0, ersteH = 0, ersteP = 0;
    char ersteSeite = 'K';
    std::vector<uint8_t> h;
    for (size_t j = 0; j < kc.size(); ++j) {
        if (!kc[j])
            continue;
        for (int seite = 0; seite < 2; ++seite) {
            const int form = seite ? vForm : kForm;
            const int zeile = kvZeile(form, hd);
            h.resize(size_t(kvKoepfe()) * maxPos * zeile);
            if (hipError_t f = kern::kopieren(h.data(), seite ? static_cast<const void*>(vc[j]) : kc[j],
                                              h.size(), hipMemcpyDeviceToHost);
                f != hipSuccess)
                kern::hipFehler(
                    f, "hipMemcpy(h.data(), seite ? (void*)vc[i] : (void*)kc[i], by, hipMemcpyDeviceToHost)",
                    datei, 212);
            // A value is NaN or Inf when all its exponent bits are set; quantised rows are judged by
            // their scales.
            const int versatz = form == 0 ? 0 : form == 1 ? hd : form == 2 ? hd / 2 + hd / 8 : hd / 2;
            const int werte = form == 0 ? hd : hd / 32;
            for (int kopf = 0; kopf < kvKoepfe(); ++kopf)
                for (int p = 0; p < bis; ++p) {
                    const uint8_t* z = h.data() + (int64_t(kopf) * maxPos + p) * zeile + versatz;
                    bool faul = false;
                    for (int i = 0; i < werte && !faul; ++i) {
                        uint16_t v;
                        std::memcpy(&v, z + 2 * i, 2);
                        faul = (v & 0x7C00) == 0x7C00;
                    }
                    if (faul && schlecht++ == 0) {
                        ersteJ = int(j);
                        ersteSeite = seite ? 'V' : 'K';
                        ersteH = kopf;
                        ersteP = p;
                    }
                }
        }
    }
    std::fprintf(stderr, "KVNAN %s karte %d bis %d: %zu Zeilen NaN/Inf%s", name, karte, n, schlecht,
                 schlecht ? "" : "\n");
    if (schlecht)
        std::fprintf(stderr, ", erste Schicht-Puffer %d %c kv %d pos %d\n", ersteJ, ersteSeite, ersteH,
                     ersteP);
}

void Abschnitt::schritt() {
    const kern::Modellform& m = *c;
    const AttnForm af = attnForm();
    const DnForm df = dnForm();
    if (!erste)
        kern_abgleich::empfangen(ueIn, m.dim, pos, x, steuer, st);
    else {
        // At the head of a layer pipeline the token of this position is chosen by the last card.
        if (ueAus)
            kern_abgleich::tokenWarten(steuer, pos, st);
        kern_sample::einbetten(einb, m.dim, steuer, pos, x, st, einbTyp, einbZusatz);
    }
    for (int l = w.von; l < w.bis; ++l) {
        const size_t i = size_t(l - w.von);
        const Schicht& s = w.schichten[i];
        kern_norm::rmsQuant(x, s.norm, m.dim, m.eps, xq, xs, 1, st, xroh);
        s.ein.gemv1(xq, xs, proj, false, st, xroh);
        mischer1(s, i, af, df);
        linear1(s.aus);
        kern_norm::rmsQuant(x, s.normNach, m.dim, m.eps, xq, xs, 1, st, xroh);
        s.gu.gemv1(xq, xs, proj, false, st, xroh);
        const int ffnN = tpN >= 2 ? tt.ffnN : m.ffn;
        kern_norm::siluMal(proj, ffnN, xq, xs, 1, st, xroh);
        // A measured row updates host-side counters: it is taken on direct steps only, never recorded
        // into the graph, whose replay would refill one record.
        if (kern::messFfnAn() && !aufnahme)
            kern::messFfn(xq, xs, ffnN, l, st);
        linear1(s.runter);
    }
    if (w.letzte) {
        kern_norm::rmsQuant(x, w.outNorm, m.dim, m.eps, xq, xs, 1, st, xroh);
        w.out.gemv1(xq, xs, logits, false, st, xroh);
        // The request's sampling settings rewrite the logits first; without sampling they stay as they are.
        if (tpN >= 2) {
            kern_sample::zufall(logits, tt.nV, 1, tt.v0, nullptr, steuer, pos, 0, 1, st);
            kern_tp::tpArgmax(logits, tt.nV, tt.v0, teil, teilIdx, ring, tpIndex, tpN, seq, nullptr, nullptr,
                              steuer, st, pos, 0, 1, nullptr);
        } else {
            kern_sample::zufall(logits, m.nVok, 1, 0, nullptr, steuer, pos, 0, 1, st);
            kern_sample::argmax(logits, m.nVok, teil, teilIdx, steuer, pos, st);
        }
    } else if (ueAus)
        kern_abgleich::senden(x, m.dim, ueAus, pos, steuer, st);
    kern_sample::pos(pos, 1, st);
}

void Abschnitt::mischer1(const Schicht& s, size_t i, const AttnForm& af, const DnForm& df) {
    if (s.attn) {
        kern_rope::qk(proj, s.qNorm, s.kNorm, invFreq, pos, 0, &af, attnAus, kc[i], vc[i], 1, s.ein.M, st,
                      steuer->posT);
        kern_attn_split::attnSplit(attnAus, proj, kc[i], vc[i], pos, &af, attnTeil, xq, xs, st, xroh);
    } else {
        kern_deltanet::dnConv(proj, s.ein.M, s.convW, conv[i], convAus, &df, 1, st);
        kern_deltanet::dnSchritt(convAus, proj, s.ein.M, s.ssmA, s.dtBias, S[i], dnAus, &df, 1, st);
        kern_deltanet::dnNorm(dnAus, proj, s.ein.M, s.ssmNorm, &df, xq, xs, 1, st, xroh);
    }
}

bool tpAllein() {
    static const bool an = std::getenv("KVT_TP_ALLEIN") != nullptr;
    return an;
}

void Abschnitt::linear1(const Matrix& m) {
    // Alone, the card's own part goes straight into x: the exchange ring is shared by all cards, so no
    // card may use it as if it were the only one.
    if (tpN < 2 || tpAllein()) {
        m.gemv1(xq, xs, x, true, st, xroh);
        return;
    }
    m.gemv1(xq, xs, tpSumme, false, st, xroh);
    kern_tp::tpRingSumme(tpSumme, c->dim, ring, tpIndex, tpN, seq, x, steuer, st);
}

void Abschnitt::aufnehmen(hipGraphExec_t& ziel, const char* instanziierenText,
                          const std::function<void()>& koerper) {
    hipGraph_t g = nullptr;
    if (hipError_t f = hipStreamBeginCapture(st, hipStreamCaptureModeThreadLocal); f != hipSuccess)
        kern::hipFehler(f, "hipStreamBeginCapture(st, hipStreamCaptureModeThreadLocal)", datei, 170);
    aufnahme = true;
    koerper();
    aufnahme = false;
    if (hipError_t f = hipStreamEndCapture(st, &g); f != hipSuccess)
        kern::hipFehler(f, "hipStreamEndCapture(st, &g)", datei, 173);
    if (hipError_t f = kern::graphInstanziieren(&ziel, g); f != hipSuccess)
        kern::hipFehler(f, instanziierenText, datei, 175);
    if (hipError_t f = hipGraphDestroy(g); f != hipSuccess)
        kern::hipFehler(f, "hipGraphDestroy(g)", datei, 177);
}

void Abschnitt::graphAufnehmen() {
    aufnehmen(graph, "hipGraphInstantiate(&graph, g, nullptr, nullptr, 0)", [this] { schritt(); });
}

void Abschnitt::graphStarten() {
    if (kern::messFfnAn()) {
        schritt();
        return;
    }
    if (hipError_t f = hipGraphLaunch(graph, st); f != hipSuccess)
        kern::hipFehler(f, "hipGraphLaunch(graph, st)", datei, 181);
}
