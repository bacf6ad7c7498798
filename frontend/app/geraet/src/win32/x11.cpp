// Windows, monitors and photos of the X display.
#include "win32/x11.hpp"

#include "bildschirm_aktionen.hpp"
#include "geraet.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace win32 {

namespace x11 {

namespace {

// Xlib ends the process on a protocol error unless a handler is set; the calls report it instead.
int fehler_still(Display*, XErrorEvent*) {
    return 0;
}

} // namespace

void faeden_vorbereiten() {
    static std::once_flag einmal;
    std::call_once(einmal, [] { XInitThreads(); });
}

Anzeige oeffnen() {
    faeden_vorbereiten();
    static std::once_flag einmal;
    std::call_once(einmal, [] { XSetErrorHandler(fehler_still); });
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name)
        return nullptr;
    return Anzeige(XOpenDisplay(name));
}

Atom atom(Display* d, const char* name) {
    return XInternAtom(d, name, False);
}

std::optional<std::vector<unsigned long>> liste(Display* d, Window w, const char* name, Atom typ) {
    Atom art = None;
    int format = 0;
    unsigned long n = 0, rest = 0;
    unsigned char* daten = nullptr;
    if (XGetWindowProperty(d, w, atom(d, name), 0, 1 << 16, False, typ, &art, &format, &n, &rest, &daten) !=
            Success ||
        art != typ || format != 32 || !daten) {
        if (daten)
            XFree(daten);
        return std::nullopt;
    }
    // Format-32 items come as longs whatever the machine's word size.
    const auto* werte = reinterpret_cast<const unsigned long*>(daten);
    std::vector<unsigned long> aus(werte, werte + n);
    XFree(daten);
    return aus;
}

std::string titel(Display* d, Window w) {
    Atom art = None;
    int format = 0;
    unsigned long n = 0, rest = 0;
    unsigned char* daten = nullptr;
    std::string aus;
    if (XGetWindowProperty(d, w, atom(d, "_NET_WM_NAME"), 0, 1 << 14, False, atom(d, "UTF8_STRING"), &art,
                           &format, &n, &rest, &daten) == Success &&
        daten && format == 8)
        aus.assign(reinterpret_cast<const char*>(daten), n);
    if (daten)
        XFree(daten);
    if (!aus.empty())
        return aus;
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        aus = name;
        XFree(name);
    }
    return aus;
}

uint32_t fenster_pid(Display* d, Window w) {
    const Atom cardinal = XA_CARDINAL;
    // The window and its parents up to the root.
    for (Window f = w; f != 0;) {
        if (auto p = liste(d, f, "_NET_WM_PID", cardinal); p && !p->empty())
            return static_cast<uint32_t>((*p)[0]);
        Window wurzel = 0, eltern = 0, *kinder = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d, f, &wurzel, &eltern, &kinder, &n))
            break;
        if (kinder)
            XFree(kinder);
        if (eltern == wurzel || eltern == 0)
            break;
        f = eltern;
    }
    // A frame of the window manager holds the client window below it.
    std::deque<std::pair<Window, int>> offen{{w, 0}};
    while (!offen.empty()) {
        auto [f, tiefe] = offen.front();
        offen.pop_front();
        if (auto p = liste(d, f, "_NET_WM_PID", cardinal); p && !p->empty())
            return static_cast<uint32_t>((*p)[0]);
        if (tiefe >= 3)
            continue;
        Window wurzel = 0, eltern = 0, *kinder = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d, f, &wurzel, &eltern, &kinder, &n))
            continue;
        for (unsigned i = 0; i < n; ++i)
            offen.emplace_back(kinder[i], tiefe + 1);
        if (kinder)
            XFree(kinder);
    }
    return 0;
}

Window oberstes(Display* d, Window w) {
    const Window root = DefaultRootWindow(d);
    for (Window f = w; f != 0 && f != root;) {
        Window wurzel = 0, eltern = 0, *kinder = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d, f, &wurzel, &eltern, &kinder, &n))
            return 0;
        if (kinder)
            XFree(kinder);
        if (eltern == wurzel)
            return f;
        f = eltern;
    }
    return 0;
}

Window vorne(Display* d) {
    if (auto a = liste(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW); a && !a->empty() && (*a)[0])
        return static_cast<Window>((*a)[0]);
    Window fokus = 0;
    int art = 0;
    XGetInputFocus(d, &fokus, &art);
    if (fokus == None || fokus == PointerRoot)
        return 0;
    return oberstes(d, fokus);
}

std::optional<Rechteck> rechteck(Display* d, Window w) {
    XWindowAttributes a{};
    if (w == 0 || !XGetWindowAttributes(d, w, &a))
        return std::nullopt;
    int x = 0, y = 0;
    Window kind = 0;
    if (!XTranslateCoordinates(d, w, a.root, 0, 0, &x, &y, &kind))
        return std::nullopt;
    return Rechteck{x, y, a.width, a.height};
}

void fertig(Display* d) {
    XSync(d, False);
}

} // namespace x11

std::string prozess_name(uint32_t pid) {
    std::error_code f;
    const auto ziel = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", f);
    if (f)
        return {};
    std::string name = ziel.filename().string();
    // A program replaced on disk while it runs reads "<path> (deleted)".
    if (name.size() > 10 && name.ends_with(" (deleted)"))
        name.resize(name.size() - 10);
    const auto punkt = name.rfind('.');
    if (punkt != std::string::npos && punkt > 0)
        name.resize(punkt);
    return name;
}

} // namespace win32

namespace geraet {

namespace x11 = win32::x11;

void anzeige_fuer_faeden_vorbereiten() {
    x11::faeden_vorbereiten();
}

namespace {

Bereich bereich_aus(const x11::Rechteck& r) {
    return Bereich{static_cast<int32_t>(r.x), static_cast<int32_t>(r.y),
                   static_cast<uint32_t>(std::max<int64_t>(1, r.breite)),
                   static_cast<uint32_t>(std::max<int64_t>(1, r.hoehe))};
}

bool sichtbar(Display* d, Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

std::string ohne_umbrueche(std::string t) {
    for (char& c : t)
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
    return t;
}

// The managed windows in stacking order from the window manager, else the mapped children of the root.
std::vector<Window> kandidaten(Display* d) {
    std::vector<Window> aus;
    if (auto l = x11::liste(d, DefaultRootWindow(d), "_NET_CLIENT_LIST", XA_WINDOW)) {
        for (auto w : *l)
            aus.push_back(static_cast<Window>(w));
        return aus;
    }
    Window wurzel = 0, eltern = 0, *kinder = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &wurzel, &eltern, &kinder, &n)) {
        for (unsigned i = n; i-- > 0;)
            aus.push_back(kinder[i]);
        if (kinder)
            XFree(kinder);
    }
    return aus;
}

} // namespace

ErgebnisOder<std::vector<FensterInfo>> fenster_auflisten() {
    auto anzeige = x11::oeffnen();
    if (!anzeige)
        return std::string("Fensterliste nicht lesbar: kein Desktop (DISPLAY).");
    Display* d = anzeige.get();
    std::vector<FensterInfo> aus;
    for (Window w : kandidaten(d)) {
        if (!sichtbar(d, w))
            continue;
        std::string t = x11::titel(d, w);
        const auto r = x11::rechteck(d, w);
        if (t.empty() || !r || r->breite <= 0 || r->hoehe <= 0)
            continue;
        FensterInfo f;
        f.titel = ohne_umbrueche(std::move(t));
        f.id = w;
        f.rechteck = bereich_aus(*r);
        if (const uint32_t pid = x11::fenster_pid(d, w))
            f.prozess = win32::prozess_name(pid);
        aus.push_back(std::move(f));
    }
    return aus;
}

uint32_t fenster_pid(uint64_t fenster) {
    auto anzeige = x11::oeffnen();
    return anzeige ? x11::fenster_pid(anzeige.get(), static_cast<Window>(fenster)) : 0;
}

uint64_t fenster_vorne() {
    auto anzeige = x11::oeffnen();
    return anzeige ? x11::vorne(anzeige.get()) : 0;
}

ErgebnisOder<Bereich> fenster_rechteck(uint64_t fenster) {
    auto anzeige = x11::oeffnen();
    if (!anzeige)
        return std::string("Fenster nicht gefunden.");
    const auto r = x11::rechteck(anzeige.get(), static_cast<Window>(fenster));
    if (!r)
        return std::string("Fenster nicht gefunden.");
    return bereich_aus(*r);
}

Fehler fenster_nach_vorn(uint64_t fenster) {
    const std::string nein = "Fenster lässt sich nicht nach vorne holen.";
    auto anzeige = x11::oeffnen();
    if (!anzeige)
        return nein;
    Display* d = anzeige.get();
    const Window w = static_cast<Window>(fenster);
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, w, &a))
        return nein;
    const Window root = DefaultRootWindow(d);
    // A minimised window is mapped again first.
    if (a.map_state != IsViewable)
        XMapRaised(d, w);
    if (x11::liste(d, root, "_NET_SUPPORTED", XA_ATOM)) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = x11::atom(d, "_NET_ACTIVE_WINDOW");
        e.xclient.format = 32;
        e.xclient.data.l[0] = 2; // from a pager: the window manager obeys without focus-stealing rules
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    } else {
        XRaiseWindow(d, w);
        XSetInputFocus(d, w, RevertToParent, CurrentTime);
    }
    x11::fertig(d);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    if (x11::vorne(d) != w)
        return nein;
    return std::nullopt;
}

ErgebnisOder<std::vector<MonitorInfo>> monitore_lesen() {
    const std::string keine = "Keine Monitore gefunden.";
    auto anzeige = x11::oeffnen();
    if (!anzeige)
        return keine;
    Display* d = anzeige.get();
    std::vector<MonitorInfo> aus;
    int ereignis = 0, fehler = 0, gross = 0, klein = 0;
    if (XRRQueryExtension(d, &ereignis, &fehler) && XRRQueryVersion(d, &gross, &klein) &&
        (gross > 1 || (gross == 1 && klein >= 5))) {
        int n = 0;
        XRRMonitorInfo* m = XRRGetMonitors(d, DefaultRootWindow(d), True, &n);
        for (int i = 0; m && i < n; ++i) {
            MonitorInfo info;
            char* name = XGetAtomName(d, m[i].name);
            info.name = name ? name : "";
            if (name)
                XFree(name);
            info.nr = static_cast<uint32_t>(aus.size());
            info.bereich = bereich_aus({m[i].x, m[i].y, m[i].width, m[i].height});
            info.dpi = m[i].mwidth > 0 ? static_cast<int32_t>(m[i].width * 254 / (m[i].mwidth * 10)) : 96;
            info.haupt = m[i].primary != 0;
            aus.push_back(std::move(info));
        }
        if (m)
            XRRFreeMonitors(m);
    }
    // A display without the extension's monitors is one monitor of the size of its screen.
    if (aus.empty()) {
        const int s = DefaultScreen(d);
        MonitorInfo info;
        info.name = "screen";
        info.bereich = bereich_aus({0, 0, DisplayWidth(d, s), DisplayHeight(d, s)});
        info.haupt = true;
        aus.push_back(std::move(info));
    }
    return aus;
}

ErgebnisOder<Foto> bildschirm_aufnehmen(const std::optional<Bereich>& gewuenscht) {
    const std::string nein = "Bildschirmfoto fehlgeschlagen (Bildschirm gesperrt oder kein Desktop).";
    auto anzeige = x11::oeffnen();
    if (!anzeige)
        return nein;
    Display* d = anzeige.get();
    const int s = DefaultScreen(d);
    const int64_t sb = DisplayWidth(d, s), sh = DisplayHeight(d, s);
    const Bereich bereich = gewuenscht.value_or(Bereich{0, 0, static_cast<uint32_t>(std::max<int64_t>(1, sb)),
                                                        static_cast<uint32_t>(std::max<int64_t>(1, sh))});
    // A region far beyond any screen would only allocate black pixels.
    if (uint64_t{bereich.breite} * bereich.hoehe > (uint64_t{1} << 28) || bereich.breite > 65535 ||
        bereich.hoehe > 65535)
        return std::string("Bildschirmfoto: Bereich zu groß.");
    const uint32_t b = bereich.breite, h = bereich.hoehe;
    std::string pixel(static_cast<size_t>(b) * h * 4, '\0');
    // Only the part of the region that lies on the screen can be read; the rest stays black.
    const int64_t x0 = std::clamp<int64_t>(bereich.x, 0, sb), y0 = std::clamp<int64_t>(bereich.y, 0, sh);
    const int64_t x1 = std::clamp<int64_t>(int64_t{bereich.x} + b, 0, sb);
    const int64_t y1 = std::clamp<int64_t>(int64_t{bereich.y} + h, 0, sh);
    if (x1 > x0 && y1 > y0) {
        const auto ib = static_cast<unsigned>(x1 - x0), ih = static_cast<unsigned>(y1 - y0);
        XImage* bild = XGetImage(d, RootWindow(d, s), static_cast<int>(x0), static_cast<int>(y0), ib, ih,
                                 AllPlanes, ZPixmap);
        if (!bild)
            return nein;
        const bool bgra = bild->bits_per_pixel == 32 && bild->red_mask == 0xFF0000 &&
                          bild->green_mask == 0xFF00 && bild->blue_mask == 0xFF &&
                          bild->byte_order == LSBFirst;
        const size_t dx = static_cast<size_t>(x0 - bereich.x), dy = static_cast<size_t>(y0 - bereich.y);
        for (unsigned r = 0; r < ih; ++r) {
            char* ziel = pixel.data() + ((dy + r) * b + dx) * 4;
            if (bgra) {
                std::memcpy(ziel, bild->data + static_cast<size_t>(r) * bild->bytes_per_line,
                            static_cast<size_t>(ib) * 4);
                continue;
            }
            for (unsigned c = 0; c < ib; ++c) {
                const unsigned long p = XGetPixel(bild, static_cast<int>(c), static_cast<int>(r));
                auto kanal = [p](unsigned long maske) -> char {
                    if (maske == 0)
                        return 0;
                    int schub = 0;
                    while (!((maske >> schub) & 1ul))
                        ++schub;
                    const unsigned long m = maske >> schub;
                    return static_cast<char>(((p >> schub) & m) * 255ul / m);
                };
                ziel[c * 4] = kanal(bild->blue_mask);
                ziel[c * 4 + 1] = kanal(bild->green_mask);
                ziel[c * 4 + 2] = kanal(bild->red_mask);
            }
        }
        XDestroyImage(bild);
    }
    return Foto{win32::png_kodieren(pixel, b, h), bereich};
}

} // namespace geraet
