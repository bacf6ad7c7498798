#include "gguf-schreiber.hpp"

#include "zahlen.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace testgguf {

namespace {

template <class T> void anhaengen(std::vector<uint8_t>& b, T v) {
    uint8_t roh[sizeof(T)];
    std::memcpy(roh, &v, sizeof(T));
    b.insert(b.end(), roh, roh + sizeof(T));
}

void textAnhaengen(std::vector<uint8_t>& b, const std::string& s) {
    anhaengen<uint64_t>(b, s.size());
    b.insert(b.end(), s.begin(), s.end());
}

} // namespace

void Schreiber::roh(const std::string& schluessel, uint32_t typ, const std::vector<uint8_t>& wert) {
    textAnhaengen(meta_, schluessel);
    anhaengen<uint32_t>(meta_, typ);
    meta_.insert(meta_.end(), wert.begin(), wert.end());
    ++nMeta_;
}

void Schreiber::u32(const std::string& k, uint32_t v) {
    std::vector<uint8_t> b;
    anhaengen(b, v);
    roh(k, 4, b);
}
void Schreiber::i32(const std::string& k, int32_t v) {
    std::vector<uint8_t> b;
    anhaengen(b, v);
    roh(k, 5, b);
}
void Schreiber::u64(const std::string& k, uint64_t v) {
    std::vector<uint8_t> b;
    anhaengen(b, v);
    roh(k, 10, b);
}
void Schreiber::f32(const std::string& k, float v) {
    std::vector<uint8_t> b;
    anhaengen(b, v);
    roh(k, 6, b);
}
void Schreiber::f64(const std::string& k, double v) {
    std::vector<uint8_t> b;
    anhaengen(b, v);
    roh(k, 12, b);
}
void Schreiber::wahr(const std::string& k, bool v) {
    roh(k, 7, {static_cast<uint8_t>(v ? 1 : 0)});
}
void Schreiber::text(const std::string& k, const std::string& v) {
    std::vector<uint8_t> b;
    textAnhaengen(b, v);
    roh(k, 8, b);
}
void Schreiber::texte(const std::string& k, const std::vector<std::string>& v) {
    std::vector<uint8_t> b;
    anhaengen<uint32_t>(b, 8);
    anhaengen<uint64_t>(b, v.size());
    for (const auto& s : v)
        textAnhaengen(b, s);
    roh(k, 9, b);
}
void Schreiber::ganzzahlen(const std::string& k, const std::vector<int32_t>& v) {
    std::vector<uint8_t> b;
    anhaengen<uint32_t>(b, 5);
    anhaengen<uint64_t>(b, v.size());
    for (int32_t x : v)
        anhaengen(b, x);
    roh(k, 9, b);
}
void Schreiber::kommazahlen(const std::string& k, const std::vector<float>& v) {
    std::vector<uint8_t> b;
    anhaengen<uint32_t>(b, 6);
    anhaengen<uint64_t>(b, v.size());
    for (float x : v)
        anhaengen(b, x);
    roh(k, 9, b);
}

void Schreiber::tensor(const std::string& name, uint32_t typ, const std::vector<uint64_t>& dims,
                       std::vector<uint8_t> daten) {
    tensoren_.push_back({name, typ, dims, std::move(daten)});
}

size_t Schreiber::tabellenAnfang(uint32_t) const {
    return 24 + meta_.size();
}

std::vector<uint8_t> Schreiber::bytes(uint32_t version, uint64_t ausrichtung) const {
    std::vector<uint8_t> b = {'G', 'G', 'U', 'F'};
    anhaengen<uint32_t>(b, version);
    anhaengen<uint64_t>(b, tensoren_.size());
    anhaengen<uint64_t>(b, nMeta_);
    b.insert(b.end(), meta_.begin(), meta_.end());
    // Each tensor's data starts on the alignment, counted from the data start.
    std::vector<uint64_t> versatz;
    uint64_t v = 0;
    for (const auto& t : tensoren_) {
        versatz.push_back(v);
        v += (t.daten.size() + ausrichtung - 1) / ausrichtung * ausrichtung;
    }
    for (size_t i = 0; i < tensoren_.size(); ++i) {
        const auto& t = tensoren_[i];
        textAnhaengen(b, t.name);
        anhaengen<uint32_t>(b, static_cast<uint32_t>(t.dims.size()));
        for (uint64_t d : t.dims)
            anhaengen(b, d);
        anhaengen(b, t.typ);
        anhaengen(b, versatz[i]);
    }
    b.resize((b.size() + ausrichtung - 1) / ausrichtung * ausrichtung, 0);
    size_t start = b.size();
    for (size_t i = 0; i < tensoren_.size(); ++i) {
        b.resize(start + versatz[i], 0);
        b.insert(b.end(), tensoren_[i].daten.begin(), tensoren_[i].daten.end());
    }
    b.resize(start + v, 0);
    return b;
}

void Schreiber::schreiben(const std::string& pfad, uint32_t version, uint64_t ausrichtung) const {
    auto b = bytes(version, ausrichtung);
    std::ofstream f(pfad, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    if (!f)
        throw std::runtime_error("kann nicht schreiben: " + pfad);
}

std::vector<uint8_t> alsQ8_0(const std::vector<float>& w, size_t spalten) {
    if (spalten % 32 != 0 || w.size() % spalten != 0)
        throw std::invalid_argument("Q8_0 braucht Zeilen aus ganzen 32er-Bloecken");
    std::vector<uint8_t> b;
    b.reserve(w.size() / 32 * 34);
    for (size_t i = 0; i < w.size(); i += 32) {
        float amax = 0;
        for (size_t j = 0; j < 32; ++j)
            amax = std::max(amax, std::fabs(w[i + j]));
        float d = amax / 127.0f;
        uint16_t dh = kern::zuHalb(d);
        float id = d > 0 ? 1.0f / d : 0.0f;
        anhaengen(b, dh);
        for (size_t j = 0; j < 32; ++j)
            b.push_back(static_cast<uint8_t>(static_cast<int8_t>(std::lround(w[i + j] * id))));
    }
    return b;
}

std::vector<float> ausQ8_0(const uint8_t* d, size_t anzahl) {
    std::vector<float> w(anzahl);
    for (size_t blk = 0; blk < anzahl / 32; ++blk) {
        uint16_t dh;
        std::memcpy(&dh, d + blk * 34, 2);
        float s = kern::ausHalb(dh);
        for (size_t j = 0; j < 32; ++j)
            w[blk * 32 + j] = s * static_cast<float>(static_cast<int8_t>(d[blk * 34 + 2 + j]));
    }
    return w;
}

std::vector<uint8_t> alsBf16(const std::vector<float>& w) {
    std::vector<uint8_t> b;
    b.reserve(w.size() * 2);
    for (float x : w)
        anhaengen(b, kern::zuBf16(x));
    return b;
}

std::vector<uint8_t> alsF32(const std::vector<float>& w) {
    std::vector<uint8_t> b(w.size() * 4);
    std::memcpy(b.data(), w.data(), b.size());
    return b;
}

namespace {

void halbSchreiben(uint8_t* z, float f) {
    const uint16_t h = kern::zuHalb(f);
    std::memcpy(z, &h, 2);
}

float halbLesen(const uint8_t* z) {
    uint16_t h;
    std::memcpy(&h, z, 2);
    return kern::ausHalb(h);
}

// Q4_K and Q5_K: 8 sub-blocks of 32 with a 6-bit scale and minimum each; levels 0..15 or 0..31.
void kBlock45(const float* x, uint8_t* b, bool q5) {
    const int oben = q5 ? 31 : 15;
    float sk[8], mn[8];
    float skMax = 0, mnMax = 0;
    for (int j = 0; j < 8; ++j) {
        float lo = x[j * 32], hi = x[j * 32];
        for (int l = 0; l < 32; ++l) {
            lo = std::min(lo, x[j * 32 + l]);
            hi = std::max(hi, x[j * 32 + l]);
        }
        mn[j] = std::max(0.0f, -lo);
        sk[j] = (hi + mn[j]) / float(oben);
        skMax = std::max(skMax, sk[j]);
        mnMax = std::max(mnMax, mn[j]);
    }
    const float d = skMax / 63, dmin = mnMax / 63;
    halbSchreiben(b, d);
    halbSchreiben(b + 2, dmin);
    const float dH = halbLesen(b), dminH = halbLesen(b + 2);
    uint8_t sc[8], m[8];
    for (int j = 0; j < 8; ++j) {
        sc[j] = uint8_t(dH > 0 ? std::clamp(std::lround(sk[j] / dH), 0L, 63L) : 0);
        m[j] = uint8_t(dminH > 0 ? std::clamp(std::lround(mn[j] / dminH), 0L, 63L) : 0);
    }
    uint8_t* s = b + 4;
    for (int j = 0; j < 4; ++j) {
        s[j] = uint8_t((sc[j] & 63) | ((sc[j + 4] >> 4) << 6));
        s[j + 4] = uint8_t((m[j] & 63) | ((m[j + 4] >> 4) << 6));
        s[j + 8] = uint8_t((sc[j + 4] & 0xF) | ((m[j + 4] & 0xF) << 4));
    }
    uint8_t* qh = q5 ? b + 16 : nullptr;
    uint8_t* qs = q5 ? b + 48 : b + 16;
    if (qh)
        std::memset(qh, 0, 32);
    std::memset(qs, 0, 128);
    for (int i = 0; i < 256; ++i) {
        const int j = i / 32;
        const float st = dH * sc[j];
        const int q = st > 0 ? std::clamp(int(std::lround((x[i] + dminH * m[j]) / st)), 0, oben) : 0;
        const int c = i / 64, l = i % 32, hiTeil = (i % 64) / 32;
        qs[32 * c + l] |= uint8_t((q & 15) << (4 * hiTeil));
        if (qh && (q & 16))
            qh[l] |= uint8_t(1 << (2 * c + hiTeil));
    }
}

// Q6_K: 16 groups of 16 with signed 8-bit scales; levels -32..31.
void kBlock6(const float* x, uint8_t* b) {
    float sk[16], skMax = 0;
    for (int g = 0; g < 16; ++g) {
        float a = 0;
        for (int l = 0; l < 16; ++l)
            a = std::max(a, std::fabs(x[g * 16 + l]));
        sk[g] = a / 31;
        skMax = std::max(skMax, sk[g]);
    }
    const float d = skMax / 127;
    halbSchreiben(b + 208, d);
    const float dH = halbLesen(b + 208);
    int8_t* sc = reinterpret_cast<int8_t*>(b + 192);
    for (int g = 0; g < 16; ++g)
        sc[g] = int8_t(dH > 0 ? std::clamp(std::lround(sk[g] / dH), -127L, 127L) : 0);
    uint8_t* ql = b;
    uint8_t* qh = b + 128;
    std::memset(ql, 0, 128);
    std::memset(qh, 0, 64);
    for (int i = 0; i < 256; ++i) {
        const float st = dH * sc[i / 16];
        const int q = (st > 0 ? std::clamp(int(std::lround(x[i] / st)), -32, 31) : 0) + 32;
        const int hh = i / 128, r = i % 128, viertel = r / 32, l = r % 32;
        uint8_t* L = ql + 64 * hh;
        const int lo = q & 15, hi = (q >> 4) & 3;
        if (viertel == 0)
            L[l] |= uint8_t(lo);
        else if (viertel == 1)
            L[l + 32] |= uint8_t(lo);
        else if (viertel == 2)
            L[l] |= uint8_t(lo << 4);
        else
            L[l + 32] |= uint8_t(lo << 4);
        qh[32 * hh + l] |= uint8_t(hi << (2 * viertel));
    }
}

} // namespace

std::vector<uint8_t> alsKQuant(const std::vector<float>& w, uint32_t typ) {
    if (w.size() % 256 != 0)
        throw std::invalid_argument("K-Quants brauchen Bloecke von 256 Gewichten");
    const size_t bytes = typ == 12 ? 144 : typ == 13 ? 176 : 210;
    std::vector<uint8_t> b(w.size() / 256 * bytes, 0);
    for (size_t i = 0; i < w.size() / 256; ++i) {
        if (typ == 14)
            kBlock6(&w[i * 256], &b[i * bytes]);
        else
            kBlock45(&w[i * 256], &b[i * bytes], typ == 13);
    }
    return b;
}

std::vector<float> ausKQuant(const uint8_t* d, size_t anzahl, uint32_t typ) {
    std::vector<float> y(anzahl);
    const size_t bytes = typ == 12 ? 144 : typ == 13 ? 176 : 210;
    for (size_t blk = 0; blk < anzahl / 256; ++blk) {
        const uint8_t* b = d + blk * bytes;
        float* o = &y[blk * 256];
        if (typ == 14) {
            const float dd = halbLesen(b + 208);
            const uint8_t* ql = b;
            const uint8_t* qh = b + 128;
            const int8_t* sc = reinterpret_cast<const int8_t*>(b + 192);
            for (int n = 0; n < 256; n += 128) {
                for (int l = 0; l < 32; ++l) {
                    const int is = l / 16;
                    const int q1 = int((ql[l] & 0xF) | (((qh[l] >> 0) & 3) << 4)) - 32;
                    const int q2 = int((ql[l + 32] & 0xF) | (((qh[l] >> 2) & 3) << 4)) - 32;
                    const int q3 = int((ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4)) - 32;
                    const int q4 = int((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)) - 32;
                    o[n + l] = dd * sc[is] * q1;
                    o[n + l + 32] = dd * sc[is + 2] * q2;
                    o[n + l + 64] = dd * sc[is + 4] * q3;
                    o[n + l + 96] = dd * sc[is + 6] * q4;
                }
                ql += 64;
                qh += 32;
                sc += 8;
            }
            continue;
        }
        const float dd = halbLesen(b), dmin = halbLesen(b + 2);
        const uint8_t* s = b + 4;
        const uint8_t* qh = typ == 13 ? b + 16 : nullptr;
        const uint8_t* q = typ == 13 ? b + 48 : b + 16;
        auto skalaMin = [&](int j, int& sc, int& m) {
            if (j < 4) {
                sc = s[j] & 63;
                m = s[j + 4] & 63;
            } else {
                sc = (s[j + 4] & 0xF) | ((s[j - 4] >> 6) << 4);
                m = (s[j + 4] >> 4) | ((s[j] >> 6) << 4);
            }
        };
        int u1 = 1, u2 = 2;
        for (int j = 0, is = 0; j < 256; j += 64, is += 2) {
            int sc1, m1, sc2, m2;
            skalaMin(is, sc1, m1);
            skalaMin(is + 1, sc2, m2);
            for (int l = 0; l < 32; ++l) {
                const int h1 = qh && (qh[l] & u1) ? 16 : 0, h2 = qh && (qh[l] & u2) ? 16 : 0;
                o[j + l] = dd * sc1 * float((q[l] & 0xF) + h1) - dmin * m1;
                o[j + 32 + l] = dd * sc2 * float((q[l] >> 4) + h2) - dmin * m2;
            }
            q += 32;
            u1 <<= 2;
            u2 <<= 2;
        }
    }
    return y;
}

uint64_t Zufall::naechste() {
    uint64_t z = (z_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

double Zufall::gleich() {
    return static_cast<double>(naechste() >> 11) * 0x1.0p-52 - 1.0;
}

} // namespace testgguf

namespace testgguf {

namespace {

struct RohForm {
    uint32_t typ;
    size_t gewichte, bytes;
};

RohForm rohForm(uint32_t typ) {
    switch (typ) {
    case 2:
        return {2, 32, 18};
    case 3:
        return {3, 32, 20};
    case 6:
        return {6, 32, 22};
    case 7:
        return {7, 32, 24};
    case 10:
        return {10, 256, 84};
    case 11:
        return {11, 256, 110};
    case 20:
        return {20, 32, 18};
    case 23:
        return {23, 256, 136};
    }
    return {typ, 0, 0};
}

void halbSetzen(uint8_t* p, double v) {
    const uint16_t h = kern::zuHalb(static_cast<float>(v));
    std::memcpy(p, &h, 2);
}

const int iq4Stufen[16] = {-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113};

// The 4-bit quant of weight j of a 32-weight block whose 16 quant bytes start at q: the first 16
// weights in the low nibbles, the next 16 in the high ones.
int nibble(const uint8_t* q, size_t j) {
    return j < 16 ? q[j] & 15 : q[j - 16] >> 4;
}

// Sixteen 6-bit scales from the 12 bytes of a Q3_K block, read as four 32-bit words.
void q3Skalen(const uint8_t* s, int8_t* aus) {
    uint32_t a[4];
    std::memcpy(a, s, 12);
    const uint32_t m1 = 0x03030303, m2 = 0x0f0f0f0f, t = a[2];
    a[2] = ((a[0] >> 4) & m2) | (((t >> 4) & m1) << 4);
    a[3] = ((a[1] >> 4) & m2) | (((t >> 6) & m1) << 4);
    a[0] = (a[0] & m2) | (((t >> 0) & m1) << 4);
    a[1] = (a[1] & m2) | (((t >> 2) & m1) << 4);
    std::memcpy(aus, a, 16);
}

} // namespace

std::vector<uint8_t> alsRoh(uint32_t typ, size_t zeilen, size_t spalten, double skala, Zufall& z) {
    const RohForm f = rohForm(typ);
    const size_t bloecke = zeilen * spalten / f.gewichte;
    std::vector<uint8_t> b(bloecke * f.bytes);
    for (auto& x : b)
        x = static_cast<uint8_t>(z.naechste() >> 24);
    for (size_t i = 0; i < bloecke; ++i) {
        uint8_t* p = b.data() + i * f.bytes;
        // Scales vary a little from block to block, so that a decoder reading the wrong one is seen.
        const double v = 0.75 + 0.25 * z.gleich();
        switch (typ) {
        case 2:
            halbSetzen(p, v * skala / 8);
            break;
        case 3:
            halbSetzen(p, v * skala / 8);
            halbSetzen(p + 2, -skala * (0.9 + 0.1 * z.gleich()));
            break;
        case 6:
            halbSetzen(p, v * skala / 16);
            break;
        case 7:
            halbSetzen(p, v * skala / 16);
            halbSetzen(p + 2, -skala * (0.9 + 0.1 * z.gleich()));
            break;
        case 10:
            halbSetzen(p + 80, v * skala / 22);
            halbSetzen(p + 82, v * skala / 15);
            break;
        case 11:
            halbSetzen(p + 108, v * skala / 128);
            break;
        case 20:
            halbSetzen(p, v * skala / 127);
            break;
        case 23:
            halbSetzen(p, v * skala / (32 * 127));
            break;
        }
    }
    return b;
}

std::vector<float> ausRoh(const uint8_t* d, size_t anzahl, uint32_t typ) {
    const RohForm f = rohForm(typ);
    std::vector<float> w(anzahl);
    for (size_t i = 0; i < anzahl; ++i) {
        const uint8_t* p = d + (i / f.gewichte) * f.bytes;
        const size_t j = i % f.gewichte;
        double x = 0;
        switch (typ) {
        case 2:
            x = halbLesen(p) * (nibble(p + 2, j) - 8);
            break;
        case 3:
            x = halbLesen(p) * nibble(p + 4, j) + halbLesen(p + 2);
            break;
        case 6:
        case 7: {
            const bool mitMin = typ == 7;
            uint32_t qh;
            std::memcpy(&qh, p + (mitMin ? 4 : 2), 4);
            const int q = nibble(p + (mitMin ? 8 : 6), j) | int((qh >> j) & 1) << 4;
            x = mitMin ? halbLesen(p) * q + halbLesen(p + 2) : halbLesen(p) * (q - 16);
            break;
        }
        case 10:
        case 11: {
            const size_t haelfte = j / 128, r = j % 128, paar = r / 32, l = r % 32;
            const size_t skala = haelfte * 8 + paar * 2 + l / 16;
            if (typ == 10) {
                const int q = (p[16 + haelfte * 32 + l] >> (2 * paar)) & 3;
                x = halbLesen(p + 80) * (p[skala] & 15) * q - halbLesen(p + 82) * (p[skala] >> 4);
            } else {
                int8_t sk[16];
                q3Skalen(p + 96, sk);
                const bool hoch = (p[l] >> (haelfte * 4 + paar)) & 1;
                const int q = ((p[32 + haelfte * 32 + l] >> (2 * paar)) & 3) - (hoch ? 0 : 4);
                x = halbLesen(p + 108) * (sk[skala] - 32) * q;
            }
            break;
        }
        case 20:
            x = halbLesen(p) * iq4Stufen[nibble(p + 2, j)];
            break;
        case 23: {
            const size_t g = j / 32;
            uint16_t sh;
            std::memcpy(&sh, p + 2, 2);
            const int ls = ((p[4 + g / 2] >> (4 * (g % 2))) & 15) | ((sh >> (2 * g)) & 3) << 4;
            x = halbLesen(p) * (ls - 32) * iq4Stufen[nibble(p + 8 + 16 * g, j % 32)];
            break;
        }
        }
        w[i] = static_cast<float>(x);
    }
    return w;
}

} // namespace testgguf

namespace testgguf {

std::vector<float> zufallsVektor(size_t n, uint64_t saat) {
    Zufall z(saat);
    std::vector<float> v(n);
    for (auto& x : v)
        x = static_cast<float>(z.gleich());
    return v;
}

} // namespace testgguf
