#pragma once
// Sealing of stored credentials with the server key: "v1:" + base64(nonce || ciphertext || tag),
// AES-256-GCM with a fresh 12-byte nonce.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace geheim {

using Schluessel = std::array<unsigned char, 32>;

std::string versiegeln(const Schluessel& schluessel, std::string_view klartext);
// The clear text, or nullopt when the text is not sealed or does not open under the key.
std::optional<std::string> oeffnen(const Schluessel& schluessel, std::string_view versiegelt);

std::string base64(std::string_view bytes);
std::optional<std::string> base64_lesen(std::string_view text);

} // namespace geheim
