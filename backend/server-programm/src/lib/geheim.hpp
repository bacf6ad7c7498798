#pragma once
// Stored credentials and sensitive text: sealing with the server key ("v1:" + Base64 of
// nonce || AES-256-GCM ciphertext || tag) and masking of secrets and personal data.
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "basis/basis.hpp"
#include "lib/lib.hpp"
#include <vector>

namespace re2 {
class RE2;
}

namespace geheim {

using Schluessel = std::array<unsigned char, 32>;

// Seals the text with a fresh 12-byte nonce. Never fails with a 32-byte key.
std::string versiegeln(const Schluessel& schluessel, std::string_view klartext);
// The same, for a clear text the caller hands over: it is wiped and released once sealed.
std::string versiegeln(const Schluessel& schluessel, std::string&& klartext);
inline std::string versiegeln(const Schluessel& schluessel, const char* klartext) {
    return versiegeln(schluessel, std::string_view(klartext));
}
// The clear text, or nullopt when the value is not sealed, altered, sealed under another key or
// not UTF-8 once opened. Never says why.
std::optional<std::string> oeffnen(const Schluessel& schluessel, std::string_view versiegelt);

// Standard Base64 lives in basis; these names stay for the callers of geheim.
using basis::base64;
using basis::base64_lesen;

// The UTF-8 checks live in lib; these names stay for the callers of geheim.
using lib::utf8_folge;
using lib::utf8_gueltig;

// --- Masking ---------------------------------------------------------------------------------

struct MusterLoeschen {
    void operator()(const re2::RE2* muster) const noexcept;
};
// One compiled expression, read-only after building.
using Muster = std::unique_ptr<const re2::RE2, MusterLoeschen>;

// Compiles the pattern texts in their order (RE2 syntax, UTF-8). Throws std::invalid_argument for a
// text that does not compile.
std::vector<Muster> muster_bauen(std::span<const std::string_view> texte);

// The four personal-data expressions, compiled once per process on first use.
//
// They are written so that RE2 (linear time) can run them with Unicode semantics: a word boundary at
// the start is a consumed non-word character (or the text start) in front of the captured match, one
// at the end a consumed non-word character (or the text end) behind it, "\d" is \p{Nd}. The found
// text is therefore the span of the capturing groups, not the whole RE2 match: use treffer_suchen.
struct PersoenlicheMuster {
    Muster iban;
    Muster karte;
    Muster mail;
    Muster tel;
};
const PersoenlicheMuster& persoenliche_muster();

// Every non-overlapping find of one masking pattern, left to right (the texts as found).
std::vector<std::string> treffer_suchen(const Muster& muster, std::string_view text);

// Replaces private key blocks, provider tokens, bearer tokens and values assigned to secret-looking
// names by "[GEHEIM]". Text without a match comes back identical.
std::string geheimnisse_schwaerzen(std::string_view text);
// Replaces IBANs by "[IBAN]", Luhn-valid card numbers by "[KARTE]", e-mail addresses by "[E-MAIL]"
// and telephone numbers by "[TELEFON]".
std::string persoenliches_schwaerzen(std::string_view text);

} // namespace geheim
