// The run sync between a PC and its server, shared by the desktop app and the server: which runs to
// fetch, the manifest check, the file checks and the hand-over into the runs folder. It reaches the
// server only through a `LaufQuelle`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "eigen_git/mod.hpp"

namespace zustand {

// A failure text, or none on success.
using Fehlertext = std::optional<std::string>;

// The four operations the sync asks of the server.
class LaufQuelle {
  public:
    virtual ~LaufQuelle() = default;
    // The run list {"konto_id", "laeufe": [...]}.
    virtual Fehlertext laeufe(nlohmann::json& aus) = 0;
    // The manifest of one run.
    virtual Fehlertext manifest(const std::string& lauf, nlohmann::json& aus) = 0;
    // The bytes of one item. More than `hoechstens` bytes are not wanted: a source may stop after
    // `hoechstens` + 1 of them, which is enough to refuse the file.
    virtual Fehlertext datei(const std::string& lauf, const std::string& kennung, uint64_t hoechstens,
                             std::string& aus) = 0;
    // The confirmation that the run has been fetched with this checksum.
    virtual Fehlertext geholt(const std::string& lauf, const std::string& geraet,
                              const std::string& pruefsumme) = 0;
};

struct SyncErgebnis {
    uint64_t geholt = 0;
    uint64_t dateien = 0;
    uint64_t uebersprungen = 0;
    std::vector<std::string> fehler; // "<run id>: <reason>", one per failed run
};

// Fetches every run of the list that is neither fetched nor running; the failure of the list itself
// ends the exchange.
std::variant<SyncErgebnis, std::string>
laeufe_abgleichen(LaufQuelle& quelle, const std::filesystem::path& laeufe, const std::string& geraet);
// Fetches one run into <laeufe>/<account>/<run>, gathering it in "<run>.neu" first; the number of
// its files.
std::variant<uint64_t, std::string> lauf_holen(LaufQuelle& quelle, const std::filesystem::path& laeufe,
                                               const std::string& konto, const std::string& lauf,
                                               const std::string& geraet);
// The items of a manifest, checked against its checksum (sha256 texts in lower case).
std::variant<std::vector<eigen_git::ManifestPosten>, std::string>
manifest_lesen(const nlohmann::json& manifest);
// The place of an item in the run folder, or none when the identifier is refused.
std::optional<std::string> kennung_pfad(const std::string& kennung);
// A folder name from an identifier: its first 64 ASCII letters, digits, "_" and "-"; "lauf" when empty.
std::string ordnername(const std::string& kennung);

} // namespace zustand
