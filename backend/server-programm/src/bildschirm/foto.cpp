// A photo of a rectangle of the X display as a PNG file in memory.
#include "bildschirm/bildschirm.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace bedienen {

namespace {

// Xlib ends the process on a protocol error unless a handler is set; the photo reports it instead.
int x_fehler_still(Display*, XErrorEvent*) {
    return 0;
}

void png_anhaengen(png_structp png, png_bytep daten, png_size_t n) {
    auto* ziel = static_cast<std::string*>(png_get_io_ptr(png));
    ziel->append(reinterpret_cast<const char*>(daten), n);
}

// The lowest set bit's position and the width of a channel mask, to turn a pixel into 8 bits.
uint8_t kanal(unsigned long pixel, unsigned long maske) {
    if (maske == 0)
        return 0;
    int schub = 0;
    while (!(maske & 1ul)) {
        maske >>= 1;
        ++schub;
    }
    const unsigned long wert = (pixel >> schub) & maske;
    return static_cast<uint8_t>(wert * 255ul / maske);
}

} // namespace

std::variant<std::string, std::string> bildschirm_foto(int32_t x, int32_t y, uint32_t breite,
                                                       uint32_t hoehe) {
    using E = std::variant<std::string, std::string>;
    static std::once_flag handler;
    std::call_once(handler, [] { XSetErrorHandler(x_fehler_still); });
    std::unique_ptr<Display, decltype(&XCloseDisplay)> anzeige(XOpenDisplay(nullptr), XCloseDisplay);
    if (!anzeige)
        return E(std::in_place_index<1>, "Bildschirmfoto nicht möglich: keine Anzeige (DISPLAY).");
    const int schirm = DefaultScreen(anzeige.get());
    const int64_t sb = DisplayWidth(anzeige.get(), schirm), sh = DisplayHeight(anzeige.get(), schirm);
    // Only the part of the rectangle that lies on the screen can be read.
    const int64_t x0 = std::clamp<int64_t>(x, 0, sb), y0 = std::clamp<int64_t>(y, 0, sh);
    const int64_t x1 = std::clamp<int64_t>(int64_t{x} + breite, 0, sb);
    const int64_t y1 = std::clamp<int64_t>(int64_t{y} + hoehe, 0, sh);
    if (x1 <= x0 || y1 <= y0)
        return E(std::in_place_index<1>,
                 "Bildschirmfoto nicht möglich: Bereich liegt außerhalb des Bildschirms.");
    const auto b = static_cast<unsigned>(x1 - x0), h = static_cast<unsigned>(y1 - y0);
    // XDestroyImage and XGetPixel are macros over the image's own functions.
    auto freigeben = [](XImage* i) { XDestroyImage(i); };
    std::unique_ptr<XImage, decltype(freigeben)> bild(
        XGetImage(anzeige.get(), RootWindow(anzeige.get(), schirm), static_cast<int>(x0),
                  static_cast<int>(y0), b, h, AllPlanes, ZPixmap),
        freigeben);
    if (!bild)
        return E(std::in_place_index<1>, "Bildschirmfoto nicht möglich: Bild nicht lesbar.");

    std::string aus;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, nullptr);
        return E(std::in_place_index<1>, "Bildschirmfoto nicht möglich: PNG nicht anlegbar.");
    }
    std::vector<png_byte> zeile(static_cast<size_t>(b) * 3);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return E(std::in_place_index<1>, "Bildschirmfoto nicht möglich: PNG nicht schreibbar.");
    }
    png_set_write_fn(png, &aus, png_anhaengen, nullptr);
    png_set_IHDR(png, info, b, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (unsigned r = 0; r < h; ++r) {
        for (unsigned s = 0; s < b; ++s) {
            const unsigned long p = XGetPixel(bild.get(), static_cast<int>(s), static_cast<int>(r));
            zeile[s * 3] = kanal(p, bild->red_mask);
            zeile[s * 3 + 1] = kanal(p, bild->green_mask);
            zeile[s * 3 + 2] = kanal(p, bild->blue_mask);
        }
        png_write_row(png, zeile.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return E(std::in_place_index<0>, std::move(aus));
}

} // namespace bedienen
