#pragma once
// Comparison of two file maps and unified hunks from a Myers line diff.
#include "eigen_git/objekte.hpp"

#include <functional>

namespace eigen_git::diff {

struct Aenderung {
    char buchstabe = 'M';
    std::string pfad;
};

enum class Schritt : uint8_t { behalten, loeschen, einfuegen };
struct Bearbeitung {
    Schritt art;
    size_t index; // old line for keep and delete, new line for insert
};

// Content of a new-side path (for instance from the work folder), or nothing.
using InhaltLeser = std::function<std::optional<std::string>(const std::string& pfad)>;

std::vector<std::string_view> zeilen_teilen(std::string_view text);
std::vector<Bearbeitung> myers_diff(const std::vector<std::string_view>& alt,
                                    const std::vector<std::string_view>& neu);
void hunk_zeile(std::string& out, char marke, std::string_view zeile);
std::string hunks_bilden(std::string_view alt, std::string_view neu);
Erg<std::string> dateien_vergleichen(objekte::Objektspeicher& sp, const objekte::DateiKarte& alt,
                                     const objekte::DateiKarte& neu, const InhaltLeser& leser, bool nur_namen,
                                     std::vector<Aenderung>* aenderungen);

} // namespace eigen_git::diff
