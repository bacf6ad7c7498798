// The byte-level BPE tokenizer of the loaded model (the gpt2 kind with the qwen2 and qwen35
// pre-tokenizers), built from the model file's tokenizer metadata.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace engine::tokenizer {

struct Tokenizer {
    std::vector<std::string> tokens;
    std::vector<std::string> sondertokens; // matched whole in prompts, longest first
    std::string vorteilung;
    std::optional<std::vector<int32_t>> token_arten;
    std::optional<int32_t> bos, eos;
    std::array<char32_t, 256> byte_zeichen{};
    std::unordered_map<std::string, int32_t> token_ids;
    std::unordered_map<std::string, int32_t> merge_raenge;
    std::unordered_map<char32_t, uint8_t> zeichen_byte;
    bool bos_anfuegen = false;
    bool eos_anfuegen = false;
    bool ist_qwen2 = false;
};

// A value or a German error text.
template <class T> struct Oder {
    T wert{};
    std::string fehler;
    bool ok() const { return fehler.empty(); }
};

Oder<Tokenizer> aus_metadaten(std::vector<std::string> tokens, const std::vector<std::string>& merges,
                              std::optional<std::vector<int32_t>> arten, const std::string& modell,
                              const std::string& vorteilung, std::optional<int32_t> bos,
                              std::optional<int32_t> eos, bool bosAnfuegen, bool eosAnfuegen);
std::vector<std::string> sondertokens_sammeln(const std::vector<std::string>& tokens,
                                              const std::vector<int32_t>& arten);
std::vector<std::string> vorteilen(const std::string& text, bool istQwen2);
Oder<std::vector<int32_t>> kodieren(const Tokenizer& t, const std::string& text);
Oder<std::vector<int32_t>> kodieren_mit_sondertokens(const Tokenizer& t, const std::string& text);
Oder<std::string> bytes_dekodieren(const Tokenizer& t, const std::vector<int32_t>& ids, bool sonderBehalten);

// Bytes of a character not yet complete, carried from one decoded batch to the next.
struct Dekodierpuffer {
    std::string bytes;
};
Oder<std::string> text_dekodieren(const Tokenizer& t, Dekodierpuffer& puffer, const std::vector<int32_t>& ids,
                                  bool sonderBehalten);

// Character classes of the pre-tokenizer.
bool istLeer(char32_t c);
bool istBuchstabe(char32_t c);
bool istMarke(char32_t c);
bool istZahl(char32_t c);

} // namespace engine::tokenizer
