// The records shared by host and kernels: the control block of a sequence, the attention and
// DeltaNet shapes of a layer on one card, the batch description, and the KV cache row forms.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int MAXPOS = 262144;

// The control block of one sequence, in pinned host memory mapped into every card.
struct Steuer {
    int32_t n; // valid entries of tok
    int32_t nPrompt;
    int32_t fehler;     // 0, or a failure code stored by a kernel
    int32_t bestaetigt; // multi-token prediction: last confirmed index of tok
    int32_t mtp[5];     // further multi-token prediction state
    int32_t zufall;
    int32_t topK;
    int32_t seed;
    float temperatur;
    float topP;
    float minP;
    float praesenz;
    float wiederholung;
    int32_t wortschatz; // byte 68
    int32_t kartenWort; // byte 72: kernels only
    int32_t frei[5];
    int32_t tok[MAXPOS];
    int32_t wahl[MAXPOS];
    float wert[MAXPOS];
    int32_t bild[MAXPOS];
    int32_t posT[MAXPOS];
    int32_t posH[MAXPOS];
    int32_t posW[MAXPOS];
};
static_assert(offsetof(Steuer, zufall) == 36);
static_assert(offsetof(Steuer, temperatur) == 48);
static_assert(offsetof(Steuer, wortschatz) == 68);
static_assert(offsetof(Steuer, kartenWort) == 72);
static_assert(offsetof(Steuer, tok) == 0x60);
static_assert(offsetof(Steuer, wahl) == 0x100060);
static_assert(offsetof(Steuer, posT) == 0x400060);
static_assert(sizeof(Steuer) == 7340128);

// The attention shape of a layer on one card, passed by value to the rope and attention kernels.
struct AttnForm {
    int32_t nH;
    int32_t nKv;
    int32_t hd;
    int32_t ropeDim;
    float eps;
    int32_t maxPos;
    int32_t posStart;
    int32_t h0;
    int32_t kv0;
    int32_t gqa;
    int32_t kTyp;
    int32_t vTyp;
};
static_assert(sizeof(AttnForm) == 48);

// The DeltaNet shape of a layer on one card.
struct DnForm {
    int32_t nKH;
    int32_t nVH;
    int32_t dK;
    int32_t dV;
    int32_t dConv;
    float eps;
    int32_t vh0;
};
static_assert(sizeof(DnForm) == 28);

struct BatchZ {
    const int32_t* pos;
    uint16_t** kc;
    uint16_t** vc;
    float** S;
    float** conv;
    int32_t nTok;
    const int32_t* tokPos;
    const int32_t* start;
    float** sMerk;
    float** convMerk;
    Steuer** steuer;
    int32_t baum;
    uint16_t* baumK;
    uint16_t* baumV;
    const int32_t* kandidaten;
};

// Draft bookkeeping of a batch: MTP_LB ints per sequence. Entries 0 .. 3 hold the sequence's draft or
// tree candidates for the next check, entry lbOffen is 1 while they are valid; entries lbWahl ..
// lbWahl + 7 hold the choices of the rows of the sequence's last check (row 0 first).
inline constexpr int MTP_LB = 16;
inline constexpr int lbOffen = 4;
inline constexpr int lbWahl = 8;

// The single-sequence launches pass a batch description with only nTok = 1.
inline BatchZ batchEinzeln() {
    BatchZ z{};
    z.nTok = 1;
    return z;
}

// Where token row r of a batch stands: its sequence, its position, the first position its sequence's
// cache holds, and in tree mode the tree row of a candidate (-1 for row 0 and outside tree mode).
// Rows of one sequence follow each other from pos; in tree mode rows 1 .. nTok - 1 are alternatives
// for the one position after row 0, and candidate j keeps its key and value in tree row j - 1. A row
// with its own entry in tokPos takes that position.
struct ZeilenOrt {
    int folge;
    int pos;
    int start;
    int baumZeile;
};
inline ZeilenOrt zeilenOrt(const BatchZ& z, const AttnForm& f, int r) {
    const int nTok = z.nTok > 0 ? z.nTok : 1;
    ZeilenOrt o{r / nTok, 0, 0, -1};
    const int innen = r % nTok;
    if (z.baum && innen > 0) {
        o.baumZeile = innen - 1;
        o.pos = z.pos[o.folge] + 1;
    } else
        o.pos = z.tokPos ? z.tokPos[r] : z.pos[o.folge] + innen;
    o.start = z.start ? z.start[o.folge] : f.posStart;
    return o;
}

// KV cache forms: 0 f16, 1 q8, 2 q5, 3 q4. Bytes of one cache row (one head at one position). The
// cache of a layer is head-major: row p of head h at byte (h * maxPos + p) * kvZeile.
inline int kvZeile(int form, int hd) {
    switch (form) {
    case 1:
        return hd + 2 * (hd / 32);
    case 2:
        return hd / 2 + hd / 8 + 2 * (hd / 32);
    case 3:
        return hd / 2 + 2 * (hd / 32);
    }
    return 2 * hd;
}

// Parts of 256 positions of the split attention.
inline int attnSplitAnzahl(int n) {
    return (n + 255) / 256;
}

// The hand-over block between two consecutive cards of a pipeline, in pinned host memory both map:
// the counters on lines of their own (each has a different writer), then the row of one position.
struct Uebergabe {
    int32_t gesendet; // positions whose row the sending card has published
    uint8_t frei1[60];
    int32_t empfangen; // positions whose row the receiving card has taken over
    uint8_t frei2[60];
    float nutzlast[32768];
};
static_assert(offsetof(Uebergabe, empfangen) == 64);
static_assert(offsetof(Uebergabe, nutzlast) == 128);
static_assert(sizeof(Uebergabe) == 131200);

// The hand-over block of a batched pipeline: the header of Uebergabe, then the rows of all sequences of
// one hand-over. The counters count hand-overs, not positions.
struct UebB {
    int32_t gesendet;
    uint8_t frei1[60];
    int32_t empfangen;
    uint8_t frei2[60];
    float nutzlast[262144];
};
static_assert(offsetof(UebB, nutzlast) == 128);
static_assert(sizeof(UebB) == 1048704);

// The exchange area of a tensor-parallel group in pinned host memory: a control area, one clock area
// of 262,144 bytes per card from byte 3,072, then the exchange data.
struct TpRing {
    uint8_t bytes[63704064];
};
inline constexpr int64_t tpUhrBereich = 3072;
inline constexpr int64_t tpDatenBereich = 3072 + 16 * 262144;

// A card's share under tensor parallelism: DeltaNet value heads, attention heads, the KV heads they
// use, FFN rows and vocabulary rows.
struct TpAnteil {
    int32_t vKopf0;
    int32_t vKoepfe;
    int32_t kopf0;
    int32_t koepfe;
    int32_t kvKopf0;
    int32_t kvKoepfe;
    int32_t ffn0;
    int32_t ffnN;
    int32_t v0;
    int32_t nV;
};
