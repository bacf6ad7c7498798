#pragma once
// Whole files and descriptors: read to the end, write every byte, replace a file in one move.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lib {

// Reads the descriptor to its end and appends what it gives to `daten`, again after an
// interruption; 0, or the errno of the failing read (what came before it stays in `daten`).
int alles_lesen(int fd, std::string& daten);

// The whole file as bytes; nothing when it cannot be opened or read, with errno telling why.
// A missing file and an unreadable one look the same here: callers that must tell them apart
// look at the file first.
std::optional<std::string> datei_lesen(const std::filesystem::path& pfad);

// Writes every byte to the descriptor, again after an interruption; 0, or the errno of the
// failing write (EIO when the descriptor takes nothing).
int alles_schreiben(int fd, std::string_view bytes) noexcept;

// Writes the bytes into the temporary file `neu` beside `ziel`, flushes it to disk and moves it
// onto `ziel`, so that a reader sees the old content or the whole new one, never a part, even
// after a crash. `neu` must not exist yet when `exklusiv` (a name of its own per call); without it a
// file left there is emptied first (a fixed name under the caller's lock). What failed leaves no
// temporary file behind. 0, or the errno of the failing step.
int datei_ersetzen(const std::filesystem::path& ziel, const std::filesystem::path& neu,
                   std::string_view bytes, bool exklusiv) noexcept;

} // namespace lib
