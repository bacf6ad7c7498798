#pragma once
// Where the app keeps its folders. Every call reads the environment and the file system anew.
#include <filesystem>

namespace ordner {

// ZELTA_INSTALL_ORDNER, else the platform's default install folder.
std::filesystem::path install_ordner();

// The app data folder: <root>/daten if it exists, else <root>/live if it exists, else <root>/daten;
// root is ZELTA_APP_ORDNER, else the install folder.
std::filesystem::path app_ordner();

// The tools folder below the base folder: <base>/tools when it exists, else the data folder's
// "werkzeuge" when that exists, else <base>/tools.
std::filesystem::path werkzeug_ordner_unter(const std::filesystem::path& basis);
// The tools folder of this installation (base: ZELTA_APP_ORDNER, else the install folder).
std::filesystem::path werkzeug_ordner();

} // namespace ordner
