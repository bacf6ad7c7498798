#pragma once
// Office files on disk: reading through the path guard, the one writer of office results with its
// backup copy, and the path as the office tools show it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "buero/paket.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace buero {

struct GeleseneDatei {
    std::filesystem::path pfad; // as the path guard resolved it
    std::string bytes;
};
// "Kann {} nicht lesen: {}" with the path as given, or the guard's refusal unchanged.
Ergebnis<GeleseneDatei> datei_lesen(const werkzeuge::Werkzeugumgebung& u, std::string_view pfad);

// Copies an existing regular file beside itself as "{stem}.sicherung-{%Y%m%d-%H%M%S}{.ext}" (local
// time; "-2", "-3" … when taken): its path, nothing when there is no file, or "Sicherung: {}".
Ergebnis<std::optional<std::filesystem::path>> sicherung_anlegen(const std::filesystem::path& pfad);

// Writes an office result to a resolved path: space check, backup of the old file, the bytes into a
// synced temporary file in the same folder renamed over the target. Writes to one path run one
// after the other; a failure leaves the old file and no backup. The backup's file name, if any.
Ergebnis<std::optional<std::string>> ergebnis_schreiben(const werkzeuge::Werkzeugumgebung& u,
                                                        const std::filesystem::path& ziel,
                                                        std::string_view bytes);

// The path for tool messages: relative inside the work folder, "released folder/rest" inside a
// released folder, else whole; "\" always as "/".
std::string anzeige_pfad(const werkzeuge::Werkzeugumgebung& u, const std::filesystem::path& pfad);

// " Sicherung: {}." with the backup, or the empty text.
std::string sicherung_hinweis(const std::optional<std::string>& sicherung);

} // namespace buero
