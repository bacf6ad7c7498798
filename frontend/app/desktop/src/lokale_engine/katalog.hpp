// The local model catalogue the server offers this account, where its last answer is kept on the PC,
// and the first GGUF file of a model.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace desktop::lokale_engine {

struct ModellDatei {
    std::string name;
    std::string sha256; // lower case
    uint64_t bytes = 0;
};

struct LokalesModell {
    std::string id;
    std::string anzeige;
    std::vector<ModellDatei> dateien;
    std::vector<std::pair<std::string, std::string>> optionen;
    bool standard = false;
};

// A value or the German text why there is none.
template <class T> using OderText = std::variant<T, std::string>;

// Reads a catalogue answer of the server.
OderText<std::vector<LokalesModell>> katalog_lesen(const nlohmann::json& antwort);
// The file list check of one model.
OderText<std::vector<ModellDatei>> dateien_lesen(const nlohmann::json& wert);

// The one folder all catalogue models live in, and the meta file with the last catalogue answer.
std::filesystem::path modell_ordner();
std::filesystem::path meta_pfad();
// The stored catalogue; every failure gives an empty list.
std::vector<LokalesModell> katalog_gespeichert_lesen();

// The first file name of the list ending in ".gguf" (ASCII case ignored), without those five bytes.
std::optional<std::string> erste_gguf_datei(const std::vector<ModellDatei>& dateien);

} // namespace desktop::lokale_engine
