// The model files of the engine host: the GGUF metadata read on the host (header and key/value
// entries only, large arrays skipped), the tokenizer built from it, the scan of the models folder and
// the extra engine options of a load.
#pragma once

#include "tokenizer.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace desktop::engine_kern {

template <class T> using Oder = engine::tokenizer::Oder<T>;

// ---- GGUF metadata ----

// An array whose content was skipped: its element count.
struct GgufListe {
    uint64_t anzahl = 0;
};
// Zahl, Wahrheit, Text, Texte (a text array under a kept key), Ganzzahlen (a numeric or bool array
// under a kept key), Liste (any other array).
using GgufWert =
    std::variant<double, bool, std::string, std::vector<std::string>, std::vector<int64_t>, GgufListe>;

// The key hash with a seed drawn per table, so that a file cannot choose colliding keys.
struct GgufSchluesselHash {
    uint64_t k0 = 0, k1 = 0;
    size_t operator()(const std::string& s) const;
};
using GgufMetadaten = std::unordered_map<std::string, GgufWert, GgufSchluesselHash>;

// The metadata entries of a GGUF file (versions 2 and 3); every length and count is checked against
// the bytes left in the file before anything is read or allocated. The file is closed on return.
Oder<GgufMetadaten> gguf_metadaten_lesen(const std::filesystem::path& pfad);
// The text of an entry; none when the key is absent or holds no text.
std::optional<std::string> metadaten_text(const GgufMetadaten& m, const std::string& schluessel);

// ---- tokenizer ----

// The model's tokenizer from the file's "tokenizer.ggml." entries.
Oder<engine::tokenizer::Tokenizer> tokenizer_laden(const std::filesystem::path& pfad);
// The ids of "<|im_end|>" and "<|endoftext|>" (end of turn, end of text) when the vocabulary has both.
std::optional<std::pair<uint32_t, uint32_t>> ende_token(const std::vector<std::string>& tokens);

// ---- models folder ----

struct ModellEintrag {
    std::filesystem::path pfad;
    std::string name; // the file name without its last extension
    uint64_t groesse = 0;
};

// Creates the folder with its parents; the error text when that fails.
std::optional<std::string> modellordner_anlegen(const std::filesystem::path& ordner);
// The GGUF files of the folder and its direct subfolders, ordered by path.
std::vector<ModellEintrag> modelldateien_suchen(const std::filesystem::path& ordner);
// One folder: its GGUF files into `liste`; its subfolders into `unterordner` when given.
void ordner_durchsuchen(std::vector<ModellEintrag>& liste, const std::filesystem::path& ordner,
                        std::vector<std::filesystem::path>* unterordner);

// ---- extra engine options ----

// The (option, value) pairs of a JSON list of texts: options the host sets itself or that touch files
// are dropped, and options and values must be plain (ASCII letters, digits, "-", "." and "_").
std::vector<std::pair<std::string, std::string>> zusatz_optionen(const nlohmann::json& wert);

} // namespace desktop::engine_kern
