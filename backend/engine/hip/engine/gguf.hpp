// The engine's GGUF reader: maps the model file read-only, parses header, metadata and tensor table
// once, and hands out tensors with pointers straight into the mapping. Every offset, length and count
// is checked against the file size before it is used.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kern {

struct GgufWert {
    uint32_t typ = 0;
    double zahl = 0;
    std::string text;
    std::vector<double> liste;
};

struct GgufTensor {
    std::string name;
    uint32_t typ = 0;
    std::vector<uint64_t> dims;
    uint64_t offset = 0;
    const uint8_t* daten = nullptr; // into the mapping; null after ggufSchliessen
    uint64_t bytes = 0;             // size of the data, from type and dimensions
};

// The opened model. Move-only: the mapping has exactly one owner.
struct GgufModell {
    std::map<std::string, GgufWert> meta;
    std::map<std::string, GgufTensor> tensoren;
    std::string pfad;
    int64_t dateiGroesse = 0;
    int datei = -1;
    const uint8_t* basis = nullptr;
    uint64_t pos = 0;

    GgufModell() = default;
    GgufModell(GgufModell&& o) noexcept;
    GgufModell& operator=(GgufModell&& o) noexcept;
    GgufModell(const GgufModell&) = delete;
    GgufModell& operator=(const GgufModell&) = delete;
    ~GgufModell();
};

// Opens, maps and parses the file; a runtime error with the reader's text on any failure.
GgufModell ggufOeffnen(const std::string& pfad);
// Parses a model from bytes already in memory (the fuzz target and tests use it); the bytes must
// outlive the result, which owns no mapping.
GgufModell ggufLesen(const uint8_t* daten, uint64_t groesse);
const GgufTensor& tensorHolen(const GgufModell& m, const std::string& name);
const char* typName(uint32_t typ);
// Weights per block and bytes per block of a tensor type; {0, 0} for a type the engine does not know.
struct TypBlock {
    uint32_t gewichte;
    uint32_t bytes;
};
TypBlock typBlock(uint32_t typ);
// Releases the mapping early; the tables stay, every data pointer becomes null.
void ggufSchliessen(GgufModell& m);

} // namespace kern
