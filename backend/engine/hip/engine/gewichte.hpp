// The weights of one card in one device allocation, the card's weight block: the layer binding names
// the tensors, the loaders place them (a dry pass measures, the real pass copies).
#pragma once

#include "formen.hpp"
#include "gguf.hpp"
#include "matrix.hpp"
#include "modellform.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct Schicht {
    bool attn = false;
    float* norm = nullptr;
    float* normNach = nullptr;
    Matrix ein;
    Matrix aus;
    Matrix gu;
    Matrix runter;
    float* convW = nullptr;
    float* ssmA = nullptr;
    float* dtBias = nullptr;
    float* ssmNorm = nullptr;
    float* qNorm = nullptr;
    float* kNorm = nullptr;
};

struct Block {
    uint8_t* basis = nullptr;
    uint64_t groesse = 0;
    uint64_t belegt = 0;
    bool trocken = true;
};

struct KartenGewichte {
    int32_t von = 0;
    int32_t bis = 0;
    bool letzte = false;
    std::vector<Schicht> schichten;
    Matrix out;
    float* outNorm = nullptr;
    Matrix outVoll;
    uint32_t tpK = 0;
    int32_t tpN = 1;
    bool mtp = false;
    bool mtpKopf = false;
    Schicht mtpSchicht;
    Matrix ehProj;
    float* eNorm = nullptr;
    float* hNorm = nullptr;
    float* kopfNorm = nullptr;
    Block block;
    double ladeMs = 0;
    // The parts arrays of mixed matrices, owned here so that they live as long as the weights.
    std::vector<std::unique_ptr<Matrix[]>> teileSpeicher;
};

// Card k's share of N under tensor parallelism; refuses head counts not divisible by N.
TpAnteil tpTeil(const kern::Modellform& form, int k, int N);

namespace gewichte {

// The context of one upload.
struct Lader {
    const kern::GgufModell& modell;
    KartenGewichte& w;
    uint8_t* zw = nullptr;
    uint64_t zwBytes = 0;
    uint8_t* hz = nullptr; // pinned host staging, tensor parallelism only
};

// A slice of a tensor: rows [z0, z1), columns [s0, s1).
struct Teil {
    std::string name;
    int32_t z0, z1, s0, s1;
};

float* f32Laden(Lader& L, const std::string& name);
float* f32ZeilenLaden(Lader& L, const std::string& name,
                      const std::vector<std::pair<int32_t, int32_t>>& bereiche);
void matrixLaden(Lader& L, Matrix& m, const std::vector<std::string>& namen);
void teileLaden(Lader& L, Matrix& m, const std::vector<Teil>& teile);
void tpBinden(const kern::Modellform& form, KartenGewichte& w, Lader& L);
void schichtBinden(const kern::Modellform& form, KartenGewichte& w, Lader& L);
// Uploads the card's weights (the card is current); returns the duration in ms.
double hochladen(const kern::GgufModell& modell, const kern::Modellform& form, KartenGewichte& w);
// Bytes the layers [von, bis) and, with letzte, the output head take in a block.
uint64_t planen(const kern::GgufModell& modell, const kern::Modellform& form, int von, int bis, bool letzte);

} // namespace gewichte
