#pragma once
// Pictures of the design module: PNG files to 8-bit RGBA pixels and back, and the picture text a
// client sends (Base64 or a data URL) to bytes.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace design {

// One decoded picture: rows from top to bottom, 4 bytes R, G, B, A per pixel, no padding;
// pixel.size() == breite · hoehe · 4.
struct Rasterbild {
    uint32_t breite = 0;
    uint32_t hoehe = 0;
    std::string pixel;
};

// The most RGBA bytes one decoded picture may take; larger headers are refused before any pixel
// buffer exists.
inline constexpr uint64_t PNG_GRENZE = 64ull << 20;

// Decodes a complete PNG file (first frame; palette, low-bit grey, transparency and 16-bit samples
// brought to 8-bit RGBA). Failures come back as the text, "kein PNG: …" for a faulty signature,
// header or chunk before the image data, "PNG kaputt: …" for damaged image data, "PNG zu groß: …"
// beyond PNG_GRENZE.
std::variant<Rasterbild, std::string> png_lesen(std::string_view bytes);
// Width and height as the header announces them (signature and IHDR first, as every PNG starts),
// read without decoding; none for anything else. For bounds over several pictures before any of
// them is decoded.
std::optional<std::pair<uint32_t, uint32_t>> png_masse(std::string_view bytes);
// An 8-bit RGBA PNG of the pixels; a width or height of 0 or a buffer that does not match gives no
// bytes (the caller passes the result on as it is).
std::string png_schreiben(uint32_t breite, uint32_t hoehe, std::string_view pixel);
// The rows of a picture: `zeile(y, puffer)` gives row y's breite · 4 RGBA bytes, either written
// into `puffer` (room for one row) or as bytes of its own that stay unchanged until the file is
// written. Each row is asked for once; bands of rows are asked for from several threads at once.
using Zeilenquelle = std::function<const unsigned char*(uint32_t y, unsigned char* puffer)>;
// The same file with its rows taken a few at a time as it is written, for a picture put together
// row by row: it never exists whole in memory. A width or height of 0 gives no bytes.
std::string png_schreiben_zeilen(uint32_t breite, uint32_t hoehe, const Zeilenquelle& zeile);

// The bytes of a picture field: the part after the first "base64," (or the whole text), trimmed of
// Unicode white space, read as strict standard Base64. Throws lib::Fehler 400 "bild_ungueltig"
// "Bild ist kein gültiges Base64." otherwise; whether the bytes are a PNG is png_lesen's business.
std::string bild_pruefen(std::string_view text);

} // namespace design
