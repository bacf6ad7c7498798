#pragma once
// Zip archives read from a file (an update package, or a setup file with its package appended):
// mapped into memory, never read whole into it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace desktop::einrichten {

// A read-only mapping of a whole file.
class Abbild {
  public:
    explicit Abbild(const std::filesystem::path& pfad);
    ~Abbild();
    Abbild(const Abbild&) = delete;
    Abbild& operator=(const Abbild&) = delete;
    bool offen() const { return offen_; }
    std::string_view daten() const { return {static_cast<const char*>(adresse_), groesse_}; }
    const std::string& fehler() const { return fehler_; }

  private:
    void* adresse_ = nullptr;
    size_t groesse_ = 0;
    bool offen_ = false;
    std::string fehler_;
};

// The entry name as a relative path that stays inside the folder it is extracted to ("/" and "\"
// both separate); none for an absolute name, a drive, or one that climbs above its start.
std::optional<std::filesystem::path> eingeschlossen(std::string_view roh_name);

// Whether the raw name marks a folder entry.
bool ist_ordner_eintrag(std::string_view roh_name);

} // namespace desktop::einrichten
