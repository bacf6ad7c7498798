#pragma once
// The subset of CBOR that WebAuthn attestation objects and COSE keys use. Standard library only, so
// that the fuzz target can build it alone.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace passkey {

struct CborWert {
    enum class Art { zahl, bytes, text, liste, karte, einfach };
    Art art = Art::zahl;
    int64_t zahl = 0;  // integer, or the value of a simple item
    std::string daten; // byte string or text
    std::vector<CborWert> liste;
    std::vector<CborWert> karte; // key, value, key, value ... in the order read
};

// Nesting of arrays and maps deeper than this is refused.
inline constexpr int CBOR_TIEFE_MAX = 16;

// One item at the position: the item and the position after it, or a failure text. Tags, indefinite
// lengths, lengths past the end, invalid UTF-8 texts and nesting beyond CBOR_TIEFE_MAX are refused.
std::variant<std::pair<CborWert, size_t>, std::string> cbor_lesen(std::string_view bytes, size_t position);

// The value of the first pair of a map whose key is this text or integer; nullptr otherwise.
const CborWert* cbor_feld(const CborWert& wert, std::string_view schluessel);
const CborWert* cbor_feld(const CborWert& wert, int64_t schluessel);

} // namespace passkey
