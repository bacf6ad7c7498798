#pragma once
// Known folders of the platform. On this system they are the XDG folders.
#include <filesystem>
#include <optional>

namespace win32 {

// Default install folder when ZELTA_INSTALL_ORDNER is not set:
// $XDG_DATA_HOME/Zelta OS, else $HOME/.local/share/Zelta OS, else ./Zelta OS.
std::filesystem::path install_ordner_vorgabe();

// The path of the running program file (the target of /proc/self/exe), or none.
std::optional<std::filesystem::path> programm_datei();

// The temporary folder the system names for the current user (TMPDIR, else /tmp).
std::filesystem::path temp_ordner();

} // namespace win32
