#pragma once
// Where the app keeps its folders. Every call reads the environment and the file system anew; nothing
// is cached and nothing is created except by ordner_anlegen. A variable counts as set when it exists
// and is not empty.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ordner {

// ZELTA_INSTALL_ORDNER, else the platform's default install folder.
std::filesystem::path install_ordner();

// The app data folder: <root>/daten if it exists, else <root>/live if it exists, else <root>/daten;
// root is ZELTA_APP_ORDNER, else the install folder.
std::filesystem::path app_ordner();
// <root>/workspace, beside the data folder.
std::filesystem::path workspace_ordner();
// modelle_ordner of the app root.
std::filesystem::path app_modelle_ordner();
// ZELTA_ZWISCHEN_ORDNER, else <data>/tmp.
std::filesystem::path zwischen_ordner();
// ZELTA_LAEUFE_ORDNER, else <data>/laeufe.
std::filesystem::path laeufe_ordner();
// The secret by which the install's local server knows its desktop app: 64 hex digits in the file
// "app-geheimnis" of the data folder (mode 0600). Whichever of server and app comes first creates it,
// atomically, so both read the same value; none when it can be neither read nor created.
std::optional<std::string> app_geheimnis();
// Computes the workspace, data, models and tools folders first, then creates each with its parents;
// failures are ignored.
void ordner_anlegen();

// The first path when its metadata can be read (links followed), else the second when it can, else
// the first.
std::filesystem::path erster_vorhandener(const std::filesystem::path& erster,
                                         const std::filesystem::path& zweiter);
// <basis>/modelle, else <data of basis>/zi-vododo/modelle, else <basis>/modelle (first existing).
std::filesystem::path modelle_ordner(const std::filesystem::path& basis);
// <basis>/tools, else <data of basis>/werkzeuge, else <basis>/tools (first existing).
std::filesystem::path werkzeug_ordner_von(const std::filesystem::path& basis);
// The tools folder of the app root.
std::filesystem::path werkzeug_ordner();

// The variable's value with Unicode white space trimmed and trailing "/" removed; none when unset,
// not valid UTF-8 or nothing is left.
std::optional<std::string> pfad_aus_umgebung(const char* name);
// Account root on a worker node ("/srv/users" unless ZELTA_NODE_KONTEN), "/" and the name.
std::string node_konto_ordner(std::string_view name);
// <account root>/live, /live/chats/<chat>, /live/vm/<run>; the live runs' <root>/_laeufe/live/<run>.
// Names are joined as given: callers pass names that are safe as one path part.
std::string node_live_ordner(std::string_view name);
std::string node_chat_ordner(std::string_view name, std::string_view chat);
std::string node_vm_ordner(std::string_view name, std::string_view lauf);
std::string node_lauf_ordner(std::string_view lauf);
// Whether the node path is the account root or lies below it.
bool unter_node_konten(std::string_view pfad);
// Whether the node path is a run folder directly in <root>/_laeufe/live/ (not _cache).
bool ist_node_lauf_ordner(std::string_view pfad);

// USERPROFILE, else HOME, else the temporary folder.
std::filesystem::path heim_ordner();
// The folder of the running program file, or none.
std::optional<std::filesystem::path> programm_ordner();
// Whether the last component is "Zelta OS", "Zelta-OS" or "Programm" (ASCII case ignored).
bool ist_app_ordnername(const std::filesystem::path& pfad);
// The parent of a folder named "Programm" (ASCII case ignored), else the path itself.
std::filesystem::path app_ordner_von(const std::filesystem::path& pfad);
// Whether both name the same place: final forms when both resolve, else the paths as given, compared
// component by component ("/" and "\" separate; empty and "." components do not count).
bool gleicher_pfad(const std::filesystem::path& a, const std::filesystem::path& b);

} // namespace ordner
