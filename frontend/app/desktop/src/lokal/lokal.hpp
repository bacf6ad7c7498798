#pragma once
// The local server child: its address, the test whether a base address is the local server, reuse of a
// server that answers there, replacement of an outdated one and the start of the child.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <variant>
#include <vector>

namespace desktop::main {
// ZELTA_LOKAL_ADRESSE when set, valid UTF-8 and not empty (unchanged), else "127.0.0.1:3040".
std::string lokale_adresse();
} // namespace desktop::main

namespace desktop::lokal {

// Whether the text, with trailing "/" removed, is "http://" and the local address, byte for byte.
bool ist_lokale_adresse(std::string_view basis);
// The running program file when its metadata can be read.
std::optional<std::filesystem::path> programm_datei();

struct Laeuft {}; // a server already answers on the address; nothing was started
// A failure text, a running server, or the process id of the started child.
using StartErgebnis = std::variant<std::string, Laeuft, pid_t>;
// Starts or reuses the local server (blocks up to about 30 s).
StartErgebnis server_starten();

// The users owning listening sockets that accept connections on the numeric address "host:port"
// (also those bound to the wildcard address), read from a /proc/net/tcp or tcp6 table text.
std::vector<uint32_t> lauscher_benutzer(std::string_view tabelle, std::string_view adresse);
// Whether a listener on the address belongs to another user than this process's: such a program is
// never taken for the app's server.
bool fremder_lauscher(std::string_view adresse);

} // namespace desktop::lokal

namespace desktop::update {
// Removes zelta-kern.so and zelta-kern.so.alt in the folder (one attempt each); false when one failed.
bool alte_engine_datei_entfernen(const std::filesystem::path& ordner);
// Ends the user's zelta-server processes and removes zelta-server and zelta-server.alt (five attempts
// each); true when one of them existed.
bool alte_server_datei_entfernen(const std::filesystem::path& ordner);
} // namespace desktop::update
