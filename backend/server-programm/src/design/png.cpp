// PNG pictures through libpng's progressive-free reader: every layout arrives as 8-bit RGBA in the
// one pixel buffer of the result, so nothing is copied or converted afterwards. Written files go
// through zlib a few rows at a time.
#include "design/png.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <future>
#include <new>
#include <vector>

#include <fmt/format.h>
#include <png.h>
#include <zlib.h>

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
    // Every chunk's CRC is still checked, and it covers the compressed image data; zlib's own sum
    // over the unpacked bytes would be a second pass over megabytes that catches nothing more.
    png_set_option(l.png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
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

std::optional<std::pair<uint32_t, uint32_t>> png_masse(std::string_view bytes) {
    if (bytes.size() < 24 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0 ||
        bytes.substr(12, 4) != "IHDR")
        return std::nullopt;
    const auto be32 = [&](size_t p) {
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data()) + p;
        return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
    };
    return std::pair{be32(16), be32(20)};
}

namespace {

// Filtered rows handed to zlib per call: small enough to stay in the cache between filtering and
// packing.
constexpr size_t STUECK = 256u << 10;
// A large picture is packed in up to TEILE bands of rows at once, each of at least TEIL bytes; the
// split depends on the size alone, so the same pixels always give the same file.
constexpr size_t TEIL = 4u << 20;
constexpr size_t TEILE = 4;
// The filter subtracts 16 bytes at once: a byte loop costs as much as zlib's whole checksum.
using Block = unsigned char __attribute__((vector_size(16)));

void be32(std::string& aus, uint32_t wert) {
    const char b[4] = {static_cast<char>(wert >> 24), static_cast<char>(wert >> 16),
                       static_cast<char>(wert >> 8), static_cast<char>(wert)};
    aus.append(b, 4);
}

struct Packer {
    z_stream z{};
    ~Packer() { deflateEnd(&z); }
};

// One band of rows as raw deflate data that a following band continues (a sync flush ends it on a
// byte boundary, without the final-block mark) or that ends the stream; beside it the Adler-32 sum
// and length of its filtered bytes, which the zlib trailer combines.
struct Band {
    std::string gepackt;
    uLong adler = adler32(0, nullptr, 0);
    size_t laenge = 0;
};

Band band_packen(const Zeilenquelle& zeile, size_t n, uint32_t von, uint32_t bis, bool letztes) {
    Packer pk;
    if (deflateInit2(&pk.z, 2, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::bad_alloc();
    z_stream& z = pk.z;
    Band band;
    std::vector<unsigned char> aus(64u << 10);
    const size_t je_stueck = std::max<size_t>(1, STUECK / (n + 1));
    std::vector<unsigned char> gefiltert(std::min<size_t>(je_stueck, bis - von) * (n + 1));
    const auto packen = [&](size_t laenge, int flush) {
        band.adler = adler32_z(band.adler, gefiltert.data(), laenge);
        band.laenge += laenge;
        z.next_in = gefiltert.data();
        z.avail_in = static_cast<uInt>(laenge);
        // zlib may hold more while it fills the whole output buffer; otherwise it took all input.
        for (;;) {
            z.next_out = aus.data();
            z.avail_out = static_cast<uInt>(aus.size());
            const bool fertig = deflate(&z, flush) == Z_STREAM_END;
            band.gepackt.append(reinterpret_cast<const char*>(aus.data()), aus.size() - z.avail_out);
            if (flush == Z_FINISH ? fertig : z.avail_out != 0)
                return;
        }
    };

    // Two row buffers, so that the row above stays readable while the next is written. The band's
    // first row has none above it here and is stored unfiltered.
    std::vector<unsigned char> puffer(2 * n);
    const unsigned char* oben = nullptr;
    size_t im_stueck = 0;
    for (uint32_t y = von; y < bis; ++y) {
        const unsigned char* jetzt = zeile(y, puffer.data() + (y & 1) * n);
        unsigned char* d = gefiltert.data() + im_stueck * (n + 1);
        if (!oben) {
            *d++ = 0; // None
            std::memcpy(d, jetzt, n);
        } else {
            *d++ = 2; // Up
            size_t i = 0;
            for (; i + sizeof(Block) <= n; i += sizeof(Block)) {
                Block a, b;
                std::memcpy(&a, jetzt + i, sizeof a);
                std::memcpy(&b, oben + i, sizeof b);
                a -= b;
                std::memcpy(d + i, &a, sizeof a);
            }
            for (; i < n; ++i)
                d[i] = static_cast<unsigned char>(jetzt[i] - oben[i]);
        }
        oben = jetzt;
        if (++im_stueck == je_stueck || y + 1 == bis) {
            packen(im_stueck * (n + 1), y + 1 < bis ? Z_NO_FLUSH : letztes ? Z_FINISH : Z_SYNC_FLUSH);
            im_stueck = 0;
        }
    }
    return band;
}

} // namespace

std::string png_schreiben(uint32_t breite, uint32_t hoehe, std::string_view pixel) {
    const size_t zeile = size_t{breite} * 4;
    if (breite == 0 || hoehe == 0 || pixel.size() != zeile * hoehe)
        return {};
    const auto* p = reinterpret_cast<const unsigned char*>(pixel.data());
    return png_schreiben_zeilen(breite, hoehe,
                                [&](uint32_t y, unsigned char*) { return p + size_t{y} * zeile; });
}

// Every row gets the Up filter: on screen pictures it packs to a half to four fifths of what Sub
// gives (a row mostly repeats the one above), and it costs one subtraction per byte. zlib level 2 as for
// screen photos: level 1 is no faster on such rows, Z_RLE slower and larger. Deflating is still most of the
// time, hence the bands.
std::string png_schreiben_zeilen(uint32_t breite, uint32_t hoehe, const Zeilenquelle& zeile) {
    if (breite == 0 || hoehe == 0)
        return {};
    const size_t n = size_t{breite} * 4;
    const size_t teile = std::clamp<size_t>(n * hoehe / TEIL, 1, std::min<size_t>(TEILE, hoehe));
    const auto grenze = [&](size_t i) { return static_cast<uint32_t>(hoehe * i / teile); };
    std::vector<std::future<Band>> weitere;
    for (size_t i = 1; i < teile; ++i)
        weitere.push_back(std::async(std::launch::async, band_packen, std::cref(zeile), n, grenze(i),
                                     grenze(i + 1), i + 1 == teile));
    std::vector<Band> baender;
    baender.push_back(band_packen(zeile, n, 0, grenze(1), teile == 1));
    for (auto& f : weitere)
        baender.push_back(f.get());

    std::string aus("\x89PNG\r\n\x1a\n", 8);
    std::string kopf;
    be32(kopf, breite);
    be32(kopf, hoehe);
    kopf.append({8, 6, 0, 0, 0}); // 8-bit RGBA, not interlaced
    win32::png_abschnitt_schreiben(aus, "IHDR", kopf);
    // The zlib stream: its header (deflate, 32 KiB window, level 2) in front of the bands, the
    // Adler-32 sum of all filtered bytes behind them.
    baender.front().gepackt.insert(0, "\x78\x5e", 2);
    uLong adler = baender.front().adler;
    for (size_t i = 1; i < baender.size(); ++i)
        adler = adler32_combine(adler, baender[i].adler, static_cast<z_off_t>(baender[i].laenge));
    be32(baender.back().gepackt, static_cast<uint32_t>(adler));
    for (const Band& b : baender)
        win32::png_abschnitt_schreiben(aus, "IDAT", b.gepackt);
    win32::png_abschnitt_schreiben(aus, "IEND", {});
    return aus;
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
