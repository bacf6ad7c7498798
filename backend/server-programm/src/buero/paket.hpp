#pragma once
// An Office Open XML file unpacked in memory: the ordered list of its parts. Read once from the
// file's bytes, changed as text, packed once into new ZIP bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace buero {

// A failure of a format operation: one German text (or a library's own message) for the user.
struct Fehler {
    std::string text;
};
// A value or the failure text. Bytes are held in std::string.
template <class T> using Ergebnis = std::variant<T, Fehler>;

template <class T> const Fehler* fehler_von(const Ergebnis<T>& e) {
    return std::get_if<Fehler>(&e);
}

// Bounds of every reader: more entries or more unpacked bytes are refused before they are held.
inline constexpr size_t PAKET_MAX_EINTRAEGE = 10'000;
inline constexpr uint64_t PAKET_MAX_BYTES = 256ull << 20;
inline constexpr std::string_view ZU_GROSS = "Datei ist zu groß (entpackt mehr als 256 MB).";

struct OfficePaket {
    // (part name, content) in the order of the archive's central directory; names compare byte
    // for byte, folders are never listed.
    std::vector<std::pair<std::string, std::string>> eintraege;

    // The first part of exactly this name as UTF-8 (invalid sequences as U+FFFD); nothing when
    // there is none.
    std::optional<std::string> text(std::string_view name) const;
    // The raw bytes of the first part of this name, or nullptr.
    const std::string* bytes(std::string_view name) const;
    bool hat(std::string_view name) const { return bytes(name) != nullptr; }
    // Replaces the first part of this name in its place, or appends a new one. The content is
    // taken over (move it in) or copied.
    void setzen(std::string_view name, std::string inhalt);
    // Removes every part of this name.
    void entfernen(std::string_view name);
    // The ZIP archive: "[Content_Types].xml" first, the rest in list order, each entry deflated at
    // level 6 with the DOS date 1980-01-01 00:00 and no extra fields, so the bytes do not depend
    // on the time or the time zone.
    Ergebnis<std::string> schreiben() const;
};

// Unpacks a whole ZIP file; "Datei ist kein Office-Paket (ZIP): …" for bytes that are none, the
// reader's message for a damaged entry, `ZU_GROSS` beyond the bounds.
Ergebnis<OfficePaket> paket_lesen(std::string_view datei);

} // namespace buero
