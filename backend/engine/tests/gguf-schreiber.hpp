// A GGUF writer for the engine's tests: metadata of every value type, tensors of given bytes, and the
// quantisers the test models need. Deterministic: the same calls give the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testgguf {

class Schreiber {
  public:
    void u32(const std::string& schluessel, uint32_t v);
    void i32(const std::string& schluessel, int32_t v);
    void u64(const std::string& schluessel, uint64_t v);
    void f32(const std::string& schluessel, float v);
    void f64(const std::string& schluessel, double v);
    void wahr(const std::string& schluessel, bool v);
    void text(const std::string& schluessel, const std::string& v);
    void texte(const std::string& schluessel, const std::vector<std::string>& v);
    void ganzzahlen(const std::string& schluessel, const std::vector<int32_t>& v);
    void kommazahlen(const std::string& schluessel, const std::vector<float>& v);
    // A value written as given: type number and the bytes after it (for refused types).
    void roh(const std::string& schluessel, uint32_t typ, const std::vector<uint8_t>& wert);
    // dims: fastest-varying first, as GGUF stores them.
    void tensor(const std::string& name, uint32_t typ, const std::vector<uint64_t>& dims,
                std::vector<uint8_t> daten);

    // The file's bytes; `version` goes into the header as given.
    std::vector<uint8_t> bytes(uint32_t version = 3, uint64_t ausrichtung = 32) const;
    void schreiben(const std::string& pfad, uint32_t version = 3, uint64_t ausrichtung = 32) const;
    // Offset in bytes() where the tensor table begins (for truncated files).
    size_t tabellenAnfang(uint32_t version = 3) const;

  private:
    struct Tensor {
        std::string name;
        uint32_t typ;
        std::vector<uint64_t> dims;
        std::vector<uint8_t> daten;
    };
    std::vector<uint8_t> meta_;
    uint64_t nMeta_ = 0;
    std::vector<Tensor> tensoren_;
};

// Row-wise quantisation of a row-major matrix of `zeilen` rows and `spalten` columns.
std::vector<uint8_t> alsQ8_0(const std::vector<float>& w, size_t spalten);
std::vector<uint8_t> alsBf16(const std::vector<float>& w);
std::vector<uint8_t> alsF32(const std::vector<float>& w);
// The values the engine sees after loading: the dequantised form of the quantised rows.
std::vector<float> ausQ8_0(const uint8_t* d, size_t anzahl);
// Q4_K (12), Q5_K (13) and Q6_K (14) blocks of 256 weights in the published GGUF formats, and their
// published dequantisation.
std::vector<uint8_t> alsKQuant(const std::vector<float>& w, uint32_t typ);
std::vector<float> ausKQuant(const uint8_t* d, size_t anzahl, uint32_t typ);

// Deterministic pseudo-random numbers for weights.
class Zufall {
  public:
    explicit Zufall(uint64_t saat) : z_(saat) {}
    uint64_t naechste();
    // Uniform in [-1, 1).
    double gleich();

  private:
    uint64_t z_;
};

} // namespace testgguf

namespace testgguf {

// Raw-decoder types in the published GGUF block formats (Q4_0, Q4_1, Q5_0, Q5_1, Q2_K, Q3_K, IQ4_NL,
// IQ4_XS): `zeilen` rows of `spalten` weights of seeded random quants, the block scales set so that
// the weights stay within about +-skala.
std::vector<uint8_t> alsRoh(uint32_t typ, size_t zeilen, size_t spalten, double skala, Zufall& z);
// The published dequantisation of those types, weight by weight.
std::vector<float> ausRoh(const uint8_t* d, size_t anzahl, uint32_t typ);

} // namespace testgguf

namespace testgguf {

// n seeded values uniform in [-1, 1).
std::vector<float> zufallsVektor(size_t n, uint64_t saat);

} // namespace testgguf
