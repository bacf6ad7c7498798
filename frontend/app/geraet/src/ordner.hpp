#pragma once
// Where the app keeps its folders. Every call reads the environment and the file system anew.
#include <filesystem>

namespace ordner {

// ZELTA_INSTALL_ORDNER, else the platform's default install folder.
std::filesystem::path install_ordner();

// The app data folder: <root>/daten if it exists, else <root>/live if it exists, else <root>/daten;
// root is ZELTA_APP_ORDNER, else the install folder.
std::filesystem::path app_ordner();

} // namespace ordner
