// The weight matrix of a card and the dispatch of every matrix product to its kernel family, with
// the registry of f32 twins of activation buffers that the BF16 products read.
#pragma once

#include "hip-geraet.hpp"

#include <cstdint>

struct Matrix {
    void* daten = nullptr;
    uint16_t* skalen = nullptr; // Q8_0: fp16, one per 32 weights
    int32_t M = 0;
    int32_t K = 0;
    int32_t typ = 8;
    uint8_t* hoch = nullptr;
    uint8_t* teilSkalen = nullptr;
    uint16_t* superSkalen = nullptr;
    uint8_t* zeilenArt = nullptr;
    bool nurQ6K = false;
    int32_t teileAnzahl = 0;
    Matrix* teile = nullptr; // typ 98: the parts, owned by the whole
    int32_t zeilenVersatz = 0;

    // y (+)= W x for N tokens of int8 activations with one f32 scale per 32 values.
    void gemv(const int8_t* xq, const float* xs, int N, float* y, int ldy, bool add, hipStream_t st) const;
    void gemv1(const int8_t* xq, const float* xs, float* y, bool add, hipStream_t st,
               const float* xf = nullptr) const;
    void gemm(const int8_t* xq, const float* xs, int N, float* y, int ldy, bool add, hipStream_t st,
              const float* xf = nullptr) const;
    void gemvBf(const int8_t* xq, int N, float* y, int ldy, bool add, hipStream_t st) const;
    void gemmBf(const float* xf, int N, float* y, int ldy, bool add, hipStream_t st) const;
    // Raw-decoder products: chunks of at most eight tokens for the decoding side, one tiled launch
    // for the prefill.
    void gemvRN(const int8_t* xq, const float* xs, int N, float* y, int ldy, bool add, hipStream_t st) const;
    void gemmR(const int8_t* xq, const float* xs, int N, float* y, int ldy, bool add, hipStream_t st) const;
};

void bfRegistrieren(const int8_t* xq, uint64_t laenge, float* xf);

namespace kern_roh {

// The fifteen GGUF types that the raw decoders read as stored: Q4_0, Q4_1, Q5_0, Q5_1, Q2_K, Q3_K,
// IQ2_XXS, IQ2_XS, IQ3_XXS, IQ1_S, IQ4_NL, IQ3_S, IQ2_S, IQ4_XS and IQ1_M. Asked on every product of
// a decode step, so one range test and one bit test.
inline bool rohTyp(int typ) {
    return typ >= 0 && typ <= 29 && ((0x20FF0CCCu >> typ) & 1u) != 0;
}

// Bytes of a raw row per 256 weights; 0 for every other type.
inline int bytesJe256(int typ) {
    static constexpr int16_t tabelle[28] = {144, 160, 0,  0,  176, 192, 0,  0,   84, 110, 0, 0, 0, 0,
                                            66,  74,  98, 50, 144, 110, 82, 136, 0,  0,   0, 0, 0, 56};
    return typ >= 2 && typ <= 29 ? tabelle[typ - 2] : 0;
}

// Whether this build has the decoder of a raw type. The grid-coded types (IQ2_XXS, IQ2_XS, IQ2_S,
// IQ3_XXS, IQ3_S, IQ1_S, IQ1_M) decode through lattice tables that this build does not carry: their
// matrices are refused at upload and their products end the run instead of computing something else.
inline bool dekodiert(int typ) {
    switch (typ) {
    case 2:
    case 3:
    case 6:
    case 7:
    case 10:
    case 11:
    case 20:
    case 23:
        return true;
    }
    return false;
}

// Decodes one GGUF block of 256 weights of the K-quant types Q2_K, Q3_K, Q4_K, Q5_K and Q6_K (10 to
// 14) into w in the published dequantisation; false for any other type.
bool kBlockDekodieren(int typ, const uint8_t* block, float* w);

// Unpacks a raw matrix into M x K f32 values, row after row. Only enqueues.
void rohEntpack(const uint8_t* daten, int typ, int M, int K, float* aus, hipStream_t st);

} // namespace kern_roh

namespace kern_gemv {

float* bfSuchen(const void* p);
void bfAbmelden();
// A raw type whose decoder this build lacks: its product ends the run with a message instead of being
// computed as something else.
[[noreturn]] void familieFehlt(int typ);

// Splits GGUF Q8_0 blocks (34 bytes each) into quants and scales.
void umsort(const uint8_t* quelle, int8_t* quants, uint16_t* skalen, int zeilen, int K, hipStream_t st);
// Quantises n values (n a multiple of 32); writes the f32 twin when xq has one registered.
void quant(const float* x, int n, int8_t* xq, float* xs, hipStream_t st);

} // namespace kern_gemv
