#pragma once
// Known folders of the platform. On this system they are the XDG folders.
#include <filesystem>

namespace win32 {

// Default install folder when ZELTA_INSTALL_ORDNER is not set:
// $XDG_DATA_HOME/Zelta OS, else $HOME/.local/share/Zelta OS, else ./Zelta OS.
std::filesystem::path install_ordner_vorgabe();

} // namespace win32
