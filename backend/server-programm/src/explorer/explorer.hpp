#pragma once
// The file explorer: the folder of an account or of one of its projects, the cleaning of relative
// paths, the locked paths, and reading and writing one resolved file. So far the files on this
// server's disk; folders on the worker node are not reached from here yet.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ereignisse/ereignisse.hpp"

namespace explorer {

// The account's work root: on a local install with a local work path that path, otherwise the root
// of the work folders joined with the account id.
std::filesystem::path konto_wurzel(const ereignisse::ServerZustand& zustand, const std::string& konto_id);

// The folder of a project of the account, or the account's work folder.
struct OrdnerEintrag {
    std::filesystem::path pfad;
    bool projekt = false;
};
// 404 "nicht_gefunden" for a project that is not the account's, 500 "intern" on a database error.
// An empty project id counts as none.
OrdnerEintrag projekt_ordner_lesen(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                   const std::optional<std::string>& projekt_id);

// Backslashes as "/", empty and "." parts dropped; a ".." part is refused with 400
// "pfad_ungueltig". The empty result is no error.
std::string pfad_bereinigen(std::string_view pfad);
// The folder joined with the cleaned path (the folder alone for an empty one).
std::filesystem::path lokal_pfad_bilden(const std::filesystem::path& ordner, std::string_view pfad);

// Whether the path below the folder lies in the folder of the file-lock tool ("tresorsperre…") or
// under a path the account locked.
bool pfad_gesperrt(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                   const std::filesystem::path& ordner, std::string_view pfad);

// Whether the account's latest chat message with a place ran on the PC or in the VM; false without
// one and on a database error.
bool ort_ist_pc(const ereignisse::ServerZustand& zustand, const std::string& konto_id);
bool ort_ist_vm(const ereignisse::ServerZustand& zustand, const std::string& konto_id);

// Whether the path is an existing regular file (links followed).
bool node_datei_existiert(const std::filesystem::path& datei);
// The whole file: 404 "nicht_gefunden" when it is missing, 400 "datei_fehler" "Lesen: {}" else.
std::string node_datei_lesen(const std::filesystem::path& datei);
// Writes the bytes whole to the target, its folders first: 400 "datei_fehler" "Ordner: {}" or
// "Schreiben: {}". A synced temporary file beside it is renamed over it, so a failure leaves the
// old file.
void node_datei_schreiben(const std::filesystem::path& ziel, std::string_view bytes);
// The path of a file of this name in the same folder as `datei`.
std::filesystem::path nachbar_pfad(const std::filesystem::path& datei, std::string_view name);

} // namespace explorer
