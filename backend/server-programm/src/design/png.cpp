// PNG pictures through libpng's progressive-free reader: every layout arrives as 8-bit RGBA in the
// one pixel buffer of the result, so nothing is copied or converted afterwards.
#include "design/png.hpp"

#include <csetjmp>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <png.h>

#include "basis/basis.hpp"
#include "bildschirm_aktionen.hpp"
#include "lib/lib.hpp"

namespace design {

namespace {

// What libpng's callbacks see: the bytes still to read and the description of the last fault.
struct Lesestand {
    const unsigned char* daten;
    size_t laenge;
    size_t pos;
    char meldung[200];
};

void fehler_melden(png_structp png, png_const_charp text) {
    auto* s = static_cast<Lesestand*>(png_get_error_ptr(png));
    std::snprintf(s->meldung, sizeof s->meldung, "%s", text ? text : "unbekannter Fehler");
    png_longjmp(png, 1);
}

void warnung_schlucken(png_structp, png_const_charp) {}

void lesen(png_structp png, png_bytep ziel, size_t n) {
    auto* s = static_cast<Lesestand*>(png_get_error_ptr(png));
    if (s->laenge - s->pos < n)
        png_error(png, "Datei endet zu früh");
    std::memcpy(ziel, s->daten + s->pos, n);
    s->pos += n;
}

// The two stages that may jump back out of libpng hold no C++ objects of their own: a fault ends
// them through longjmp, which must not skip a destructor.
bool kopf_lesen(png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_info(png, info);
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    return true;
}

bool bild_lesen(png_structp png, png_bytepp zeilen) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_image(png, zeilen);
    return true;
}

struct Leser {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~Leser() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

} // namespace

std::variant<Rasterbild, std::string> png_lesen(std::string_view bytes) {
    using E = std::variant<Rasterbild, std::string>;
    Lesestand stand{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0, {}};
    if (bytes.size() < 8 || png_sig_cmp(stand.daten, 0, 8) != 0)
        return E(std::in_place_index<1>, "kein PNG: keine PNG-Signatur");
    Leser l;
    l.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &stand, fehler_melden, warnung_schlucken);
    if (!l.png)
        return E(std::in_place_index<1>, "kein PNG: Decoder nicht verfügbar");
    l.info = png_create_info_struct(l.png);
    if (!l.info)
        return E(std::in_place_index<1>, "kein PNG: Decoder nicht verfügbar");
    png_set_read_fn(l.png, nullptr, lesen);
    if (!kopf_lesen(l.png, l.info))
        return E(std::in_place_index<1>, fmt::format("kein PNG: {}", stand.meldung));

    const uint32_t breite = png_get_image_width(l.png, l.info);
    const uint32_t hoehe = png_get_image_height(l.png, l.info);
    // The header alone decides the size, before the buffer exists: a few hundred bytes may announce
    // gigabytes of pixels.
    const uint64_t groesse = uint64_t(breite) * hoehe * 4;
    if (groesse > PNG_GRENZE)
        return E(std::in_place_index<1>, fmt::format("PNG zu groß: {} × {} Pixel, höchstens {} MiB RGBA",
                                                     breite, hoehe, PNG_GRENZE >> 20));
    if (png_get_rowbytes(l.png, l.info) != size_t(breite) * 4 || png_get_channels(l.png, l.info) != 4 ||
        png_get_bit_depth(l.png, l.info) != 8)
        return E(std::in_place_index<1>, "kein PNG: unerwartetes Ausgabeformat");

    Rasterbild bild{breite, hoehe, std::string(groesse, '\0')};
    std::vector<png_bytep> zeilen(hoehe);
    for (uint32_t y = 0; y < hoehe; ++y)
        zeilen[y] = reinterpret_cast<png_bytep>(bild.pixel.data()) + size_t(y) * breite * 4;
    if (!bild_lesen(l.png, zeilen.data()))
        return E(std::in_place_index<1>, fmt::format("PNG kaputt: {}", stand.meldung));
    return E(std::in_place_index<0>, std::move(bild));
}

std::string png_schreiben(uint32_t breite, uint32_t hoehe, std::string_view pixel) {
    return win32::png_kodieren_rgba(pixel, breite, hoehe);
}

std::string bild_pruefen(std::string_view text) {
    static constexpr std::string_view MARKE = "base64,";
    if (const size_t p = text.find(MARKE); p != std::string_view::npos)
        text.remove_prefix(p + MARKE.size());
    auto bytes = basis::base64_lesen(lib::trimmen_unicode(text));
    if (!bytes)
        throw lib::Fehler(400, "bild_ungueltig", "Bild ist kein gültiges Base64.");
    return std::move(*bytes);
}

} // namespace design
