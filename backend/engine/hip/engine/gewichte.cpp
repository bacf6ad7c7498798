#include "gewichte.hpp"

#include "fehler.hpp"
#include "kern-kquant.hpp"
#include "ressourcen.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

TpAnteil tpTeil(const kern::Modellform& f, int k, int N) {
    if (N <= 0 || f.nH % N != 0 || f.nVH % N != 0) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "tpTeil: nH=%d bzw. nVH=%d ist nicht durch N=%d teilbar (kein stilles Abrunden)", f.nH,
                      f.nVH, N);
        throw std::runtime_error(text);
    }
    TpAnteil t{};
    t.vKopf0 = k * f.nVH / N;
    t.vKoepfe = f.nVH / N;
    t.kopf0 = k * f.nH / N;
    t.koepfe = f.nH / N;
    const int g = f.nH / f.nKv;
    t.kvKopf0 = t.kopf0 / g;
    t.kvKoepfe = (t.kopf0 + t.koepfe - 1) / g - t.kopf0 / g + 1;
    const char* wahl = std::getenv("KVT_TP_FFN");
    if (!wahl) {
        const int h = (f.ffn / N + 255) / 256 * 256;
        t.ffn0 = k * h;
        t.ffnN = std::min(t.ffn0 + h, f.ffn) - t.ffn0;
    } else if (std::string(wahl) == "gleich") {
        const int b = f.ffn / 256, q = b / N, r = b % N;
        t.ffn0 = 0;
        for (int j = 0; j < k; ++j)
            t.ffn0 += (j < r ? q + 1 : q) * 256;
        t.ffnN = (k < r ? q + 1 : q) * 256 + (k == N - 1 ? f.ffn % 256 : 0);
    } else {
        std::vector<double> gewicht;
        for (const char* p = wahl; *p;) {
            const char* e = std::strchr(p, ',');
            gewicht.push_back(std::atof(std::string(p, e ? size_t(e - p) : std::strlen(p)).c_str()));
            if (!e)
                break;
            p = e + 1;
        }
        auto w = [&](int j) { return j < int(gewicht.size()) ? gewicht[size_t(j)] : 1.0; };
        double S = 0;
        for (int j = 0; j < N; ++j)
            S += w(j);
        auto grenze = [&](int j) {
            if (j == N - 1)
                return f.ffn;
            double C = 0;
            for (int i = 0; i <= j; ++i)
                C += w(i);
            return int(std::floor(C * f.ffn / S / 256 + 0.5)) * 256;
        };
        t.ffn0 = k == 0 ? 0 : grenze(k - 1);
        t.ffnN = grenze(k) - t.ffn0;
    }
    const int jeKarte = (f.nVok + N - 1) / N;
    t.v0 = k * jeKarte;
    t.nV = std::min(t.v0 + jeKarte, f.nVok) - t.v0;
    return t;
}

namespace gewichte {

namespace {

const char* const datei = "backend/engine/hip/engine/gewichte";

void pruefen(hipError_t f, const char* text, int zeile) {
    if (f != hipSuccess)
        kern::hipFehler(f, text, datei, zeile);
}

// Hands out n bytes of the block at the next 256-byte boundary; null in the dry pass.
uint8_t* nehmen(Block& b, uint64_t n) {
    const uint64_t o = (b.belegt + 255) / 256 * 256;
    b.belegt = o + n;
    return b.trocken ? nullptr : b.basis + o;
}

uint64_t zeilen(const kern::GgufTensor& t) {
    return t.dims.size() >= 2 ? t.dims[1] : 1;
}
uint64_t spalten(const kern::GgufTensor& t) {
    return t.dims.empty() ? 1 : t.dims[0];
}
uint64_t zeilenBytes(const kern::GgufTensor& t) {
    const kern::TypBlock b = kern::typBlock(t.typ);
    return b.gewichte ? spalten(t) / b.gewichte * b.bytes : 0;
}

int familie(uint32_t typ) {
    return typ == 13 || typ == 14 ? 12 : int(typ);
}

// The file's pages of a tensor: `vorlesen` starts reading them ahead before the upload, so that the
// copy does not wait for each page; `abgeben` drops them from the process once the card holds them
// (they stay in the page cache, and a later read maps them again). Only for a mapped file: on bytes in
// ordinary memory (a model parsed from a buffer) dropping pages would clear them.
void seitenRaten(const Lader& L, const kern::GgufTensor& t, int rat) {
    if (L.modell.datei < 0 || !L.modell.basis || !t.daten || t.bytes == 0)
        return;
    static const uintptr_t seite = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t a = reinterpret_cast<uintptr_t>(t.daten) / seite * seite;
    const uintptr_t e = reinterpret_cast<uintptr_t>(t.daten) + t.bytes;
    (void)madvise(reinterpret_cast<void*>(a), e - a, rat);
}
void alleVorlesen(const kern::GgufModell& m) {
    if (m.datei < 0 || !m.basis)
        return;
    const uint8_t* a = nullptr;
    for (const auto& [name, t] : m.tensoren)
        if (t.daten && t.bytes && (!a || t.daten < a))
            a = t.daten;
    if (!a)
        return;
    static const uintptr_t seite = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t anfang = reinterpret_cast<uintptr_t>(a) / seite * seite;
    const uintptr_t ende = reinterpret_cast<uintptr_t>(m.basis) + uint64_t(m.dateiGroesse);
    (void)madvise(reinterpret_cast<void*>(anfang), ende - anfang, MADV_WILLNEED);
}
void vorlesen(const Lader& L, const kern::GgufTensor& t) {
    seitenRaten(L, t, MADV_WILLNEED);
}
void abgeben(const Lader& L, const kern::GgufTensor& t) {
    seitenRaten(L, t, MADV_DONTNEED);
}

// Copies the rows of each tensor in pieces of at most the staging buffer into it; after each copy
// `umsetzen` (tensor, first row of the piece within the whole matrix, rows, source) converts the piece
// on the null stream, which the next blocking copy waits for. Where the cards read host memory
// directly, each tensor is converted from the file's bytes at once, without the pass through staging.
template <class F>
void stueckweise(Lader& L, const std::vector<const kern::GgufTensor*>& lauf, F&& umsetzen) {
    uint64_t r0 = 0;
    for (const kern::GgufTensor* x : lauf) {
        const uint64_t zb = zeilenBytes(*x), n = zeilen(*x);
        const uint64_t nR = geraet::hostDirektLesbar() ? n : L.zwBytes / zb;
        vorlesen(L, *x);
        for (uint64_t r = 0; r < n; r += nR) {
            const uint64_t stueck = std::min(nR, n - r);
            if (geraet::hostDirektLesbar()) {
                umsetzen(*x, r0 + r, stueck, x->daten + r * zb);
                continue;
            }
            pruefen(kern::kopieren(L.zw, x->daten + r * zb, stueck * zb, hipMemcpyHostToDevice),
                    "hipMemcpy(zw, t.data + r * zb, nR * zb, hipMemcpyHostToDevice)", 70);
            umsetzen(*x, r0 + r, stueck, L.zw);
        }
        abgeben(L, *x);
        r0 += n;
    }
}

// Takes the five K-quant arrays from the block, each at the next 256-byte boundary.
void kquantAnlegen(Block& b, Matrix& m, bool hoch) {
    const uint64_t M = uint64_t(m.M), K = uint64_t(m.K);
    m.typ = 12;
    m.daten = nehmen(b, M * K / 2);
    m.hoch = hoch ? nehmen(b, M * K / 4) : nullptr;
    m.teilSkalen = nehmen(b, M * K / 16);
    m.superSkalen = reinterpret_cast<uint16_t*>(nehmen(b, M * (K / 256) * 4));
    m.zeilenArt = nehmen(b, M);
}

void kquantLaden(Lader& L, Matrix& m, const std::vector<const kern::GgufTensor*>& lauf) {
    m = Matrix{};
    m.K = static_cast<int32_t>(spalten(*lauf[0]));
    uint64_t M = 0;
    bool hoch = false, nurQ6 = true;
    for (const kern::GgufTensor* x : lauf) {
        if (familie(x->typ) != 12 || spalten(*x) != uint64_t(m.K) || m.K % 256 != 0)
            throw std::runtime_error("erwarte Q4_K/Q5_K/Q6_K, gleiches K: " + x->name);
        M += zeilen(*x);
        hoch = hoch || x->typ != 12;
        nurQ6 = nurQ6 && x->typ == 14;
    }
    m.M = static_cast<int32_t>(M);
    kquantAnlegen(L.w.block, m, hoch);
    m.nurQ6K = nurQ6;
    if (L.w.block.trocken)
        return;
    stueckweise(L, lauf,
                [&](const kern::GgufTensor& x, uint64_t zeile, uint64_t stueck, const uint8_t* quelle) {
                    kern_kquant::kUmsort(quelle, int(x.typ), m, int(zeile), int(stueck), nullptr);
                });
}

// A run of raw tensors of one type: the file's blocks, unchanged, one row after another at a 256-byte
// aligned place of the weight area; the products decode them in place.
void rohLaden(Lader& L, Matrix& m, const std::vector<const kern::GgufTensor*>& lauf) {
    const kern::GgufTensor& erst = *lauf[0];
    const int typ = int(erst.typ);
    if (!kern_roh::dekodiert(typ))
        throw std::runtime_error(std::string("Typ ") + kern::typName(erst.typ) +
                                 " wird von diesem Kern nicht geladen: " + erst.name);
    m = Matrix{};
    m.typ = typ;
    m.K = static_cast<int32_t>(spalten(erst));
    uint64_t M = 0;
    for (const kern::GgufTensor* x : lauf) {
        // Products walk whole 256-weight chunks, so a row must hold only whole ones.
        if (int(x->typ) != typ || spalten(*x) != uint64_t(m.K) || m.K % 256 != 0)
            throw std::runtime_error(std::string("erwarte ") + kern::typName(erst.typ) +
                                     ", gleiches K, Vielfaches von 256: " + x->name);
        M += zeilen(*x);
    }
    m.M = static_cast<int32_t>(M);
    const uint64_t zb = uint64_t(m.K / 256) * uint64_t(kern_roh::bytesJe256(typ));
    uint8_t* p = nehmen(L.w.block, M * zb);
    m.daten = p;
    if (L.w.block.trocken)
        return;
    for (const kern::GgufTensor* x : lauf) {
        const uint64_t by = zeilen(*x) * zb;
        vorlesen(L, *x);
        pruefen(kern::kopieren(p, x->daten, by, hipMemcpyHostToDevice),
                "hipMemcpy(p, t.data, by, hipMemcpyHostToDevice)", 98);
        abgeben(L, *x);
        p += by;
    }
}

// One run of tensors of one family into a plain matrix.
void laufLaden(Lader& L, Matrix& m, const std::vector<const kern::GgufTensor*>& lauf) {
    const kern::GgufTensor& erst = *lauf[0];
    const uint32_t t = erst.typ;
    if (kern_roh::rohTyp(int(t))) {
        rohLaden(L, m, lauf);
        return;
    }
    if (familie(t) == 12) {
        kquantLaden(L, m, lauf);
        return;
    }
    m = Matrix{};
    m.K = static_cast<int32_t>(spalten(erst));
    uint64_t M = 0;
    for (const kern::GgufTensor* x : lauf) {
        if ((x->typ != 8 && x->typ != 30) || x->typ != t || spalten(*x) != uint64_t(m.K))
            throw std::runtime_error("erwarte Q8_0 oder BF16, gleicher Typ und K: " + x->name);
        M += zeilen(*x);
    }
    m.M = static_cast<int32_t>(M);
    Block& b = L.w.block;
    if (t == 30) {
        m.typ = 30;
        uint8_t* p = nehmen(b, M * uint64_t(m.K) * 2);
        m.daten = p;
        if (b.trocken)
            return;
        for (const kern::GgufTensor* x : lauf) {
            const uint64_t by = zeilen(*x) * zeilenBytes(*x);
            vorlesen(L, *x);
            pruefen(kern::kopieren(p, x->daten, by, hipMemcpyHostToDevice),
                    "hipMemcpy(p, t.data, by, hipMemcpyHostToDevice)", 98);
            abgeben(L, *x);
            p += by;
        }
        return;
    }
    m.typ = 8;
    m.daten = nehmen(b, M * uint64_t(m.K));
    m.skalen = reinterpret_cast<uint16_t*>(nehmen(b, M * uint64_t(m.K / 32) * 2));
    if (b.trocken)
        return;
    stueckweise(
        L, lauf, [&](const kern::GgufTensor&, uint64_t zeile, uint64_t stueck, const uint8_t* quelle) {
            kern_gemv::umsort(quelle, static_cast<int8_t*>(m.daten) + uint64_t(m.K) * zeile,
                              m.skalen + zeile * uint64_t(m.K / 32), static_cast<int>(stueck), m.K, nullptr);
        });
}

// One run of slices of one family into a plain matrix: each slice's rows are gathered into the pinned
// host buffer (the column range of every source row) and sent on.
void teilLaufLaden(Lader& L, Matrix& m,
                   const std::vector<std::pair<const Teil*, const kern::GgufTensor*>>& lauf) {
    const kern::GgufTensor& erst = *lauf[0].second;
    const uint32_t typ = erst.typ;
    m = Matrix{};
    m.K = lauf[0].first->s1 - lauf[0].first->s0;
    uint64_t M = 0;
    bool hoch = false, nurQ6 = true;
    const bool kq = familie(typ) == 12;
    const bool roh = kern_roh::rohTyp(int(typ));
    for (auto [t, g] : lauf) {
        const bool passt = t->s1 - t->s0 == m.K && t->s0 >= 0 && uint64_t(t->s1) <= spalten(*g) &&
                           t->z0 >= 0 && t->z1 >= t->z0 && uint64_t(t->z1) <= zeilen(*g);
        if (kq) {
            if (familie(g->typ) != 12 || !passt || t->s0 % 256 != 0 || m.K % 256 != 0)
                throw std::runtime_error("K-Teil passt nicht: " + t->name);
            hoch = hoch || g->typ != 12;
            nurQ6 = nurQ6 && g->typ == 14;
        } else if (typ == 30) {
            if (g->typ != 30 || !passt || m.K % 8 != 0 || t->s0 % 8 != 0)
                throw std::runtime_error("BF16-Teil passt nicht: " + t->name);
        } else if (roh) {
            if (!kern_roh::dekodiert(int(typ)))
                throw std::runtime_error(std::string("Typ ") + kern::typName(typ) +
                                         " wird von diesem Kern nicht geladen: " + t->name);
            // The products walk whole 256-weight chunks: a column slice starts and ends on one.
            if (g->typ != typ || !passt || m.K % 256 != 0 || t->s0 % 256 != 0)
                throw std::runtime_error(std::string(kern::typName(typ)) + "-Teil passt nicht: " + t->name);
        } else if (g->typ != 8 || !passt || m.K % 32 != 0 || t->s0 % 32 != 0) {
            // Unaligned Q8_0 slices would cut blocks: refused rather than rounded.
            throw std::runtime_error("Teil passt nicht: " + t->name);
        }
        M += uint64_t(t->z1 - t->z0);
    }
    m.M = static_cast<int32_t>(M);
    Block& b = L.w.block;
    if (kq)
        kquantAnlegen(b, m, hoch);
    else if (typ == 30) {
        m.typ = 30;
        m.daten = nehmen(b, M * uint64_t(m.K) * 2);
    } else if (roh) {
        m.typ = int32_t(typ);
        m.daten = nehmen(b, M * uint64_t(m.K / 256) * uint64_t(kern_roh::bytesJe256(int(typ))));
    } else {
        m.typ = 8;
        m.daten = nehmen(b, M * uint64_t(m.K));
        m.skalen = reinterpret_cast<uint16_t*>(nehmen(b, M * uint64_t(m.K / 32) * 2));
    }
    m.nurQ6K = kq && nurQ6;
    if (b.trocken)
        return;
    uint64_t zeile = 0;
    uint8_t* bf = static_cast<uint8_t*>(m.daten);
    for (auto [t, g] : lauf) {
        // Block size of this tensor's own type: a K-quant run may mix Q4_K, Q5_K and Q6_K.
        const kern::TypBlock tb = kern::typBlock(g->typ);
        const uint64_t kb = uint64_t(m.K) / tb.gewichte * tb.bytes,
                       c = uint64_t(t->s0) / tb.gewichte * tb.bytes;
        const uint64_t zb = zeilenBytes(*g), n = uint64_t(t->z1 - t->z0);
        const uint64_t nR = L.zwBytes / kb;
        vorlesen(L, *g);
        for (uint64_t r = 0; r < n; r += nR) {
            const uint64_t stueck = std::min(nR, n - r);
            for (uint64_t i = 0; i < stueck; ++i)
                std::memcpy(L.hz + i * kb, g->daten + (uint64_t(t->z0) + r + i) * zb + c, kb);
            // BF16 and raw rows stay as the file stores them: the gathered slice goes straight on.
            if (typ == 30 || roh) {
                pruefen(kern::kopieren(bf, L.hz, stueck * kb, hipMemcpyHostToDevice),
                        "hipMemcpy(p, hz, nR * kb, hipMemcpyHostToDevice)", 150);
                bf += stueck * kb;
            } else {
                pruefen(kern::kopieren(L.zw, L.hz, stueck * kb, hipMemcpyHostToDevice),
                        "hipMemcpy(zw, hz, nR * kb, hipMemcpyHostToDevice)", 163);
                if (kq)
                    kern_kquant::kUmsort(L.zw, int(g->typ), m, int(zeile + r), int(stueck), nullptr);
                else
                    kern_gemv::umsort(L.zw, static_cast<int8_t*>(m.daten) + uint64_t(m.K) * (zeile + r),
                                      m.skalen + (zeile + r) * uint64_t(m.K / 32), int(stueck), m.K, nullptr);
            }
        }
        abgeben(L, *g);
        zeile += n;
    }
}

// One run of one family gives a plain matrix; several runs give a mixed matrix whose parts are the
// runs in order, each at the rows of the parts before it.
template <class Lauf, class F>
void laeufeLaden(Lader& L, Matrix& m, const std::vector<Lauf>& laeufe, F&& laden) {
    if (laeufe.size() == 1) {
        laden(m, laeufe[0]);
        return;
    }
    m = Matrix{};
    m.typ = 98;
    m.teileAnzahl = static_cast<int32_t>(laeufe.size());
    L.w.teileSpeicher.emplace_back(new Matrix[laeufe.size()]);
    m.teile = L.w.teileSpeicher.back().get();
    for (size_t i = 0; i < laeufe.size(); ++i) {
        Matrix& teil = m.teile[i];
        laden(teil, laeufe[i]);
        teil.zeilenVersatz = m.M;
        m.M += teil.M;
        if (i == 0)
            m.K = teil.K;
        else if (teil.K != m.K)
            throw std::runtime_error("Misch-Matrix: K ungleich");
    }
}

void binden(Lader& L, const std::string& p, Schicht& s, bool attn);

// The MTP layer, whole, under the prefix of layer nL.
void mtpBinden(const kern::Modellform& form, KartenGewichte& w, Lader& L) {
    const std::string p = "blk." + std::to_string(form.nL) + ".";
    binden(L, p, w.mtpSchicht, true);
    matrixLaden(L, w.ehProj, {p + "nextn.eh_proj.weight"});
    w.eNorm = f32Laden(L, p + "nextn.enorm.weight");
    w.hNorm = f32Laden(L, p + "nextn.hnorm.weight");
    w.kopfNorm = f32Laden(L, p + "nextn.shared_head_norm.weight");
}

void binden(Lader& L, const std::string& p, Schicht& s, bool attn) {
    s = Schicht{};
    s.attn = attn;
    s.norm = f32Laden(L, p + "attn_norm.weight");
    s.normNach = f32Laden(L, p + "post_attention_norm.weight");
    if (attn) {
        matrixLaden(L, s.ein, {p + "attn_q.weight", p + "attn_k.weight", p + "attn_v.weight"});
        matrixLaden(L, s.aus, {p + "attn_output.weight"});
        s.qNorm = f32Laden(L, p + "attn_q_norm.weight");
        s.kNorm = f32Laden(L, p + "attn_k_norm.weight");
    } else {
        matrixLaden(
            L, s.ein,
            {p + "attn_qkv.weight", p + "attn_gate.weight", p + "ssm_beta.weight", p + "ssm_alpha.weight"});
        matrixLaden(L, s.aus, {p + "ssm_out.weight"});
        s.convW = f32Laden(L, p + "ssm_conv1d.weight");
        s.ssmA = f32Laden(L, p + "ssm_a");
        s.dtBias = f32Laden(L, p + "ssm_dt.bias");
        s.ssmNorm = f32Laden(L, p + "ssm_norm.weight");
    }
    matrixLaden(L, s.gu, {p + "ffn_gate.weight", p + "ffn_up.weight"});
    matrixLaden(L, s.runter, {p + "ffn_down.weight"});
}

} // namespace

float* f32Laden(Lader& L, const std::string& name) {
    const kern::GgufTensor& t = kern::tensorHolen(L.modell, name);
    if (t.typ != 0)
        throw std::runtime_error("erwarte F32: " + name);
    const uint64_t bytes = 4 * spalten(t) * zeilen(t);
    uint8_t* p = nehmen(L.w.block, bytes);
    if (!L.w.block.trocken)
        pruefen(kern::kopieren(p, t.daten, bytes, hipMemcpyHostToDevice),
                "hipMemcpy(p, t.data, bytes, hipMemcpyHostToDevice)", 40);
    return reinterpret_cast<float*>(p);
}

void matrixLaden(Lader& L, Matrix& m, const std::vector<std::string>& namen) {
    std::vector<std::vector<const kern::GgufTensor*>> laeufe;
    for (const std::string& n : namen) {
        const kern::GgufTensor& t = kern::tensorHolen(L.modell, n);
        if (laeufe.empty() || familie(laeufe.back()[0]->typ) != familie(t.typ))
            laeufe.emplace_back();
        laeufe.back().push_back(&t);
    }
    laeufeLaden(L, m, laeufe, [&](Matrix& ziel, const auto& lauf) { laufLaden(L, ziel, lauf); });
}

float* f32ZeilenLaden(Lader& L, const std::string& name,
                      const std::vector<std::pair<int32_t, int32_t>>& bereiche) {
    const kern::GgufTensor& t = kern::tensorHolen(L.modell, name);
    if (t.typ != 0)
        throw std::runtime_error("erwarte F32: " + name);
    const uint64_t zb = t.dims.size() >= 2 ? 4 * spalten(t) : 4;
    uint64_t bytes = 0;
    for (auto [a, e] : bereiche) {
        // The ranges come from the model form; one outside the tensor would read beyond its data.
        if (a < 0 || e < a || uint64_t(e) * zb > t.bytes)
            throw std::runtime_error("Zeilen passen nicht: " + name);
        bytes += uint64_t(e - a) * zb;
    }
    uint8_t* p = nehmen(L.w.block, bytes);
    if (L.w.block.trocken)
        return nullptr;
    uint8_t* ziel = p;
    for (auto [a, e] : bereiche) {
        pruefen(kern::kopieren(ziel, t.daten + uint64_t(a) * zb, uint64_t(e - a) * zb, hipMemcpyHostToDevice),
                "hipMemcpy(p, t.data + (size_t)r.first * zb, (size_t)(r.second - r.first) * zb, "
                "hipMemcpyHostToDevice)",
                98);
        ziel += uint64_t(e - a) * zb;
    }
    return reinterpret_cast<float*>(p);
}

void teileLaden(Lader& L, Matrix& m, const std::vector<Teil>& teile) {
    std::vector<std::vector<std::pair<const Teil*, const kern::GgufTensor*>>> laeufe;
    for (const Teil& t : teile) {
        const kern::GgufTensor& g = kern::tensorHolen(L.modell, t.name);
        if (laeufe.empty() || familie(laeufe.back()[0].second->typ) != familie(g.typ))
            laeufe.emplace_back();
        laeufe.back().push_back({&t, &g});
    }
    laeufeLaden(L, m, laeufe, [&](Matrix& ziel, const auto& lauf) { teilLaufLaden(L, ziel, lauf); });
}

void tpBinden(const kern::Modellform& form, KartenGewichte& w, Lader& L) {
    const TpAnteil a = tpTeil(form, int(w.tpK), w.tpN);
    const int nE = form.dim, hd = form.hd, dv = form.dV, c = 2 * form.nKH * form.dK;
    const int vh0 = a.vKopf0, vh1 = a.vKopf0 + a.vKoepfe;
    w.schichten.clear();
    w.teileSpeicher.clear();
    for (int n = w.von; n < w.bis; ++n) {
        kern::pruefStelle("schicht");
        const std::string p = "blk." + std::to_string(n) + ".";
        Schicht s;
        s.attn = form.istAttn[size_t(n)];
        s.norm = f32Laden(L, p + "attn_norm.weight");
        s.normNach = f32Laden(L, p + "post_attention_norm.weight");
        if (s.attn) {
            const int kv0 = a.kvKopf0 * hd, kv1 = (a.kvKopf0 + a.kvKoepfe) * hd;
            teileLaden(L, s.ein,
                       {{p + "attn_q.weight", a.kopf0 * 2 * hd, (a.kopf0 + a.koepfe) * 2 * hd, 0, nE},
                        {p + "attn_k.weight", kv0, kv1, 0, nE},
                        {p + "attn_v.weight", kv0, kv1, 0, nE}});
            teileLaden(L, s.aus,
                       {{p + "attn_output.weight", 0, nE, a.kopf0 * hd, (a.kopf0 + a.koepfe) * hd}});
            s.qNorm = f32Laden(L, p + "attn_q_norm.weight");
            s.kNorm = f32Laden(L, p + "attn_k_norm.weight");
        } else {
            teileLaden(L, s.ein,
                       {{p + "attn_qkv.weight", 0, c, 0, nE},
                        {p + "attn_qkv.weight", c + vh0 * dv, c + vh1 * dv, 0, nE},
                        {p + "attn_gate.weight", vh0 * dv, vh1 * dv, 0, nE},
                        {p + "ssm_beta.weight", vh0, vh1, 0, nE},
                        {p + "ssm_alpha.weight", vh0, vh1, 0, nE}});
            teileLaden(L, s.aus, {{p + "ssm_out.weight", 0, nE, vh0 * dv, vh1 * dv}});
            s.convW = f32ZeilenLaden(L, p + "ssm_conv1d.weight", {{0, c}, {c + vh0 * dv, c + vh1 * dv}});
            s.ssmA = f32ZeilenLaden(L, p + "ssm_a", {{vh0, vh1}});
            s.dtBias = f32ZeilenLaden(L, p + "ssm_dt.bias", {{vh0, vh1}});
            s.ssmNorm = f32Laden(L, p + "ssm_norm.weight");
        }
        teileLaden(L, s.gu,
                   {{p + "ffn_gate.weight", a.ffn0, a.ffn0 + a.ffnN, 0, nE},
                    {p + "ffn_up.weight", a.ffn0, a.ffn0 + a.ffnN, 0, nE}});
        teileLaden(L, s.runter, {{p + "ffn_down.weight", 0, nE, a.ffn0, a.ffn0 + a.ffnN}});
        w.schichten.push_back(s);
    }
    w.outNorm = f32Laden(L, "output_norm.weight");
    teileLaden(L, w.out, {{"output.weight", a.v0, a.v0 + a.nV, 0, nE}});
    if (w.mtp) {
        mtpBinden(form, w, L);
        matrixLaden(L, w.outVoll, {"output.weight"});
    } else if (w.mtpKopf) {
        w.kopfNorm = f32Laden(L, "blk." + std::to_string(form.nL) + ".nextn.shared_head_norm.weight");
    }
}

void schichtBinden(const kern::Modellform& form, KartenGewichte& w, Lader& L) {
    w.schichten.clear();
    w.teileSpeicher.clear();
    for (int n = w.von; n < w.bis; ++n) {
        kern::pruefStelle("schicht");
        Schicht s;
        binden(L, "blk." + std::to_string(n) + ".", s, form.istAttn[size_t(n)]);
        w.schichten.push_back(s);
    }
    if (w.letzte) {
        w.outNorm = f32Laden(L, "output_norm.weight");
        matrixLaden(L, w.out, {"output.weight"});
    }
    if (w.letzte && w.mtp)
        mtpBinden(form, w, L);
}

double hochladen(const kern::GgufModell& modell, const kern::Modellform& form, KartenGewichte& w) {
    const auto anfang = std::chrono::steady_clock::now();
    w.block = Block{};
    Lader L{modell, w};
    const bool tp = w.tpN >= 2;
    auto binden = [&] {
        if (tp)
            tpBinden(form, w, L);
        else
            schichtBinden(form, w, L);
    };
    binden();
    w.block.groesse = w.block.belegt + 256;
    void* basis = nullptr;
    pruefen(kern::anlegen(&basis, w.block.groesse), "hipMalloc((void**)&a.block.basis, a.block.groesse)",
            182);
    w.block.basis = static_cast<uint8_t*>(basis);
    w.block.belegt = 0;
    w.block.trocken = false;
    L.zwBytes = 268435456;
    void* zw = nullptr;
    pruefen(kern::anlegen(&zw, L.zwBytes), "hipMalloc((void**)&L.zw, L.zwBytes)", 186);
    L.zw = static_cast<uint8_t*>(zw);
    if (tp) {
        void* hz = nullptr;
        pruefen(kern::hostAnlegen(&hz, L.zwBytes, hipHostMallocPortable),
                "hipHostMalloc((void**)&L.hz, L.zwBytes, hipHostMallocPortable)", 188);
        L.hz = static_cast<uint8_t*>(hz);
    }
    // A card that holds the whole model reads every tensor: the whole tensor data is asked for at once,
    // so the file is read ahead while the first tensors are converted, not tensor by tensor after them.
    if (w.von == 0 && w.letzte && !tp)
        alleVorlesen(modell);
    binden();
    if (L.hz)
        pruefen(kern::hostFreigeben(L.hz), "hipHostFree(L.hz)", 191);
    pruefen(hipDeviceSynchronize(), "hipDeviceSynchronize()", 192);
    pruefen(kern::freigeben(L.zw), "hipFree(L.zw)", 193);
    w.ladeMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - anfang).count();
    return w.ladeMs;
}

uint64_t planen(const kern::GgufModell& modell, const kern::Modellform& form, int von, int bis, bool letzte) {
    KartenGewichte w;
    w.von = von;
    w.bis = bis;
    w.letzte = letzte;
    Lader L{modell, w};
    schichtBinden(form, w, L);
    return w.block.belegt;
}

} // namespace gewichte
