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
};

void bfRegistrieren(const int8_t* xq, uint64_t laenge, float* xf);

namespace kern_roh {

// The fifteen GGUF types that the raw decoders read as stored.
inline bool rohTyp(int typ) {
    switch (typ) {
    case 2:
    case 3:
    case 6:
    case 7:
    case 10:
    case 11:
    case 16:
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
    case 22:
    case 23:
    case 29:
        return true;
    }
    return false;
}

} // namespace kern_roh

namespace kern_gemv {

float* bfSuchen(const void* p);
void bfAbmelden();
// The raw-decoder family is not part of this build: a product of such a matrix ends the run with a
// message instead of being computed as something else.
[[noreturn]] void familieFehlt(int typ);

// Splits GGUF Q8_0 blocks (34 bytes each) into quants and scales.
void umsort(const uint8_t* quelle, int8_t* quants, uint16_t* skalen, int zeilen, int K, hipStream_t st);
// Quantises n values (n a multiple of 32); writes the f32 twin when xq has one registered.
void quant(const float* x, int n, int8_t* xq, float* xs, hipStream_t st);

} // namespace kern_gemv
