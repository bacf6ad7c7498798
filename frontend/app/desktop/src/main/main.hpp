#pragma once
// The program entry of zelta-os: its modes and the normal start of the desktop app.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

struct KernSchnittstelle;

namespace desktop::main {

// Decides the mode from the arguments and the program file's name and runs it; the exit code.
int main(const std::vector<std::string>& argumente);

// "--sh" as argument 1: the built-in shell's exit code; none otherwise.
std::optional<int> shell_modus(const std::vector<std::string>& argumente);

// The engine probe: driver missing (text), interface ready (the version), interface refused (text).
struct TreiberFehlt {
    std::string text;
};
struct Bereit {
    int version;
};
struct Abgelehnt {
    std::string text;
};
using ProbeErgebnis = std::variant<TreiberFehlt, Bereit, Abgelehnt>;
ProbeErgebnis probe();
// Loads the GPU runtime and fills the engine's interface table, or gives the reason it cannot.
std::variant<KernSchnittstelle*, std::string> kern_verbinden();

// The arguments after the first n, without every "--nach-update" and the argument after it.
std::vector<std::string> weitergabe_argumente(const std::vector<std::string>& argumente, size_t n);
// ZELTA_APP_ORDNER when set and not empty, else the install folder.
std::filesystem::path app_wurzel();
// Sets ZELTA_APP_ORDNER for this process and its children.
void app_ordner_setzen(const std::filesystem::path& pfad);
// ZELTA_BASIS unchanged when set, valid UTF-8 and not only white space; else "http://" + local address.
std::string basis_adresse(const std::optional<std::string>& zelta_basis);
// One entry per sub key below the machine key, each with the named values (missing ones empty). The
// display adapter class key is answered from /sys/class/drm, every other key from registry.json.
std::vector<std::vector<std::string>> registry_unterschluessel(const std::string& schluessel,
                                                               const std::vector<std::string>& namen);

} // namespace desktop::main
