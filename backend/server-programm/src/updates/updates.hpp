#pragma once
// Signed update packages for the apps: the Ed25519 signing key, filing a package with its signed
// description, and reading the filed records. Tool packages: unpacking a downloaded .tgz.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace updates {

// An Ed25519 key pair held by OpenSSL; the seed does not stay in our memory.
class Signierschluessel {
  public:
    // From the 32-byte seed (RFC 8032).
    static std::optional<Signierschluessel> aus_seed(const std::array<uint8_t, 32>& seed);
    std::string oeffentlich_hex() const;
    // The 64-byte signature over the bytes, as 128 hex digits.
    std::string signieren_hex(std::string_view daten) const;

    struct Frei {
        void operator()(void* p) const;
    };

  private:
    std::unique_ptr<void, Frei> schluessel_;
};

// The bytes a description's signature covers: the record without "signatur" as compact JSON.
std::string signierter_text(const nlohmann::json& beschreibung);

// Copies the package to <ordner>/<plattform>/<version>/<file name> and writes the signed
// description (version, datei, groesse, sha256, commit, notiz, at, signatur) as the platform's
// "aktuell.json". Returns the description or a German message.
std::variant<nlohmann::json, std::string>
beschreibung_erstellen(const std::filesystem::path& ordner, const Signierschluessel& schluessel,
                       const std::string& plattform, const std::string& version,
                       const std::filesystem::path& paket, const std::optional<std::string>& notiz,
                       const std::string& commit);

// The parsed "<ordner>/<plattform>/<name>.json"; nothing when it is missing, unreadable or not JSON.
std::optional<nlohmann::json> json_lesen(const std::filesystem::path& ordner, std::string_view plattform,
                                         std::string_view name);

} // namespace updates

namespace container {

// Unpacks a gzip-compressed tar file into the folder (created with its parents when missing),
// streamed through a 32 KiB read buffer. Only files and folders are written, each strictly below
// the folder: entries with "..", absolute names, links, hard links and devices are skipped, modes
// are reduced to 0755 or 0644, recorded modification times are kept and existing files replaced.
// Nothing on success; else the error text "Entpacken: …". Entries before a failure stay on disk.
std::optional<std::string> tgz_entpacken(const std::filesystem::path& archiv,
                                         const std::filesystem::path& ziel);

} // namespace container
