// Keyboard and mouse input on the X display through the XTest extension.
#include "win32/x11.hpp"

#include "bildschirm_aktionen.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <map>
#include <thread>

namespace geraet {

namespace x11 = win32::x11;

namespace {

const std::string BLOCKIERT = "Eingabe von Windows blockiert (anderes Programm mit höheren Rechten vorne?).";

void pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool xtest_da(Display* d) {
    int e = 0, f = 0, gross = 0, klein = 0;
    return XTestQueryExtension(d, &e, &f, &gross, &klein);
}

// The keysym of a Windows virtual-key code.
KeySym keysym_von(uint16_t vk) {
    if (vk >= 'A' && vk <= 'Z')
        return XK_a + (vk - 'A');
    if (vk >= '0' && vk <= '9')
        return XK_0 + (vk - '0');
    if (vk >= 112 && vk <= 123)
        return XK_F1 + (vk - 112);
    switch (vk) {
    case 8:
        return XK_BackSpace;
    case 9:
        return XK_Tab;
    case 13:
        return XK_Return;
    case 16:
        return XK_Shift_L;
    case 17:
        return XK_Control_L;
    case 18:
        return XK_Alt_L;
    case 27:
        return XK_Escape;
    case 32:
        return XK_space;
    case 33:
        return XK_Prior;
    case 34:
        return XK_Next;
    case 35:
        return XK_End;
    case 36:
        return XK_Home;
    case 37:
        return XK_Left;
    case 38:
        return XK_Up;
    case 39:
        return XK_Right;
    case 40:
        return XK_Down;
    case 44:
        return XK_Print;
    case 45:
        return XK_Insert;
    case 46:
        return XK_Delete;
    case 91:
        return XK_Super_L;
    case 92:
        return XK_Super_R;
    case 93:
        return XK_Menu;
    default:
        return NoSymbol;
    }
}

// The keyboard map of the display, and keycodes lent to keysyms it lacks until the end of a call.
class Tastatur {
  public:
    explicit Tastatur(Display* d) : d_(d) {
        XDisplayKeycodes(d, &min_, &max_);
        karte_ = XGetKeyboardMapping(d, static_cast<KeyCode>(min_), max_ - min_ + 1, &breite_);
    }
    ~Tastatur() {
        // Lent keycodes get their empty mapping back.
        for (const auto& [ks, kc] : geliehen_) {
            KeySym leer[2] = {NoSymbol, NoSymbol};
            XChangeKeyboardMapping(d_, kc, 2, leer, 1);
        }
        if (!geliehen_.empty())
            x11::fertig(d_);
        if (karte_)
            XFree(karte_);
    }
    Tastatur(const Tastatur&) = delete;
    Tastatur& operator=(const Tastatur&) = delete;

    // The keycode and whether Shift is needed; lends a spare keycode when the map has the keysym on none.
    std::optional<std::pair<KeyCode, bool>> finden(KeySym ks) {
        for (int kc = min_; karte_ && kc <= max_; ++kc) {
            const KeySym* z = karte_ + static_cast<size_t>(kc - min_) * breite_;
            if (z[0] == ks)
                return std::pair{static_cast<KeyCode>(kc), false};
            if (breite_ > 1 && z[1] == ks)
                return std::pair{static_cast<KeyCode>(kc), true};
        }
        if (auto it = geliehen_.find(ks); it != geliehen_.end())
            return std::pair{it->second, false};
        for (int kc = max_; karte_ && kc >= min_; --kc) {
            KeySym* z = karte_ + static_cast<size_t>(kc - min_) * breite_;
            bool leer = true;
            for (int i = 0; i < breite_; ++i)
                leer = leer && z[i] == NoSymbol;
            if (!leer)
                continue;
            KeySym neu[2] = {ks, ks};
            XChangeKeyboardMapping(d_, static_cast<KeyCode>(kc), 2, neu, 1);
            z[0] = ks; // not offered twice
            geliehen_[ks] = static_cast<KeyCode>(kc);
            neu_geliehen_ = true;
            return std::pair{static_cast<KeyCode>(kc), false};
        }
        return std::nullopt;
    }
    // Lets clients take a changed map before keys of it arrive.
    void bereit() {
        if (!neu_geliehen_)
            return;
        x11::fertig(d_);
        pause(60);
        neu_geliehen_ = false;
    }

  private:
    Display* d_;
    int min_ = 8, max_ = 255, breite_ = 0;
    KeySym* karte_ = nullptr;
    std::map<KeySym, KeyCode> geliehen_;
    bool neu_geliehen_ = false;
};

bool taste(Display* d, KeyCode kc, bool unten) {
    return XTestFakeKeyEvent(d, kc, unten ? True : False, CurrentTime) != 0;
}

// A Unicode character as keysym: Latin-1 by itself, everything else in the Unicode keysym range.
KeySym keysym_zeichen(char32_t c) {
    if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF))
        return static_cast<KeySym>(c);
    return static_cast<KeySym>(0x01000000u | c);
}

std::vector<char32_t> zeichen(std::string_view t) {
    std::vector<char32_t> aus;
    for (size_t i = 0; i < t.size();) {
        const auto b = static_cast<unsigned char>(t[i]);
        const int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > t.size()) {
            aus.push_back(0xFFFD);
            ++i;
            continue;
        }
        char32_t c = n == 1 ? b : b & (0x7F >> n);
        for (int k = 1; k < n; ++k)
            c = (c << 6) | (static_cast<unsigned char>(t[i + k]) & 0x3F);
        aus.push_back(c);
        i += n;
    }
    return aus;
}

} // namespace

Fehler tasten_senden(const std::vector<uint16_t>& modifikatoren, std::optional<uint16_t> haupttaste) {
    auto anzeige = x11::oeffnen();
    if (!anzeige || !xtest_da(anzeige.get()))
        return BLOCKIERT;
    Display* d = anzeige.get();
    Tastatur karte(d);
    std::vector<KeyCode> mods;
    for (uint16_t m : modifikatoren) {
        const auto kc = karte.finden(keysym_von(m));
        if (!kc)
            return BLOCKIERT;
        mods.push_back(kc->first);
    }
    std::optional<KeyCode> haupt;
    if (haupttaste) {
        const auto kc = karte.finden(keysym_von(*haupttaste));
        if (!kc)
            return BLOCKIERT;
        haupt = kc->first;
    }
    karte.bereit();
    for (KeyCode kc : mods)
        if (!taste(d, kc, true))
            return BLOCKIERT;
    x11::fertig(d);
    pause(40);
    if (haupt) {
        if (!taste(d, *haupt, true))
            return BLOCKIERT;
        x11::fertig(d);
        pause(30);
        if (!taste(d, *haupt, false))
            return BLOCKIERT;
    }
    x11::fertig(d);
    pause(30);
    for (auto it = mods.rbegin(); it != mods.rend(); ++it)
        if (!taste(d, *it, false))
            return BLOCKIERT;
    x11::fertig(d);
    return std::nullopt;
}

Fehler text_tippen(std::string_view text) {
    const auto zz = zeichen(text);
    if (zz.empty())
        return std::nullopt;
    auto anzeige = x11::oeffnen();
    if (!anzeige || !xtest_da(anzeige.get()))
        return BLOCKIERT;
    Display* d = anzeige.get();
    Tastatur karte(d);
    std::vector<std::pair<KeyCode, bool>> tasten;
    for (char32_t c : zz) {
        const auto kc = karte.finden(keysym_zeichen(c));
        if (!kc)
            return BLOCKIERT;
        tasten.push_back(*kc);
    }
    const auto umschalt = karte.finden(XK_Shift_L);
    karte.bereit();
    for (const auto& [kc, shift] : tasten) {
        const bool mit_shift = shift && umschalt;
        if (mit_shift && !taste(d, umschalt->first, true))
            return BLOCKIERT;
        if (!taste(d, kc, true) || !taste(d, kc, false))
            return BLOCKIERT;
        if (mit_shift && !taste(d, umschalt->first, false))
            return BLOCKIERT;
        x11::fertig(d);
        pause(10);
    }
    return std::nullopt;
}

Fehler maus_klicken(int32_t x, int32_t y, bool rechts, bool doppelt) {
    auto anzeige = x11::oeffnen();
    if (!anzeige)
        return std::string("Maus: kein Desktop (DISPLAY)");
    Display* d = anzeige.get();
    if (!xtest_da(d) || !XTestFakeMotionEvent(d, -1, x, y, CurrentTime))
        return std::string("Maus: Zeiger lässt sich nicht bewegen");
    x11::fertig(d);
    pause(80);
    const unsigned knopf = rechts ? 3 : 1;
    for (int i = 0; i < (doppelt ? 2 : 1); ++i) {
        XTestFakeButtonEvent(d, knopf, True, CurrentTime);
        XTestFakeButtonEvent(d, knopf, False, CurrentTime);
        x11::fertig(d);
        pause(50);
    }
    return std::nullopt;
}

void maus_scrollen(std::optional<int32_t> x, std::optional<int32_t> y, int32_t dy) {
    auto anzeige = x11::oeffnen();
    if (!anzeige || !xtest_da(anzeige.get()))
        return;
    Display* d = anzeige.get();
    if (x && y)
        XTestFakeMotionEvent(d, -1, *x, *y, CurrentTime);
    // One wheel notch is 120; away from the user is button 4.
    const unsigned knopf = dy > 0 ? 4 : 5;
    const int64_t rasten = std::max<int64_t>(dy == 0 ? 0 : 1, std::abs(int64_t{dy}) / 120);
    for (int64_t i = 0; i < std::min<int64_t>(rasten, 100); ++i) {
        XTestFakeButtonEvent(d, knopf, True, CurrentTime);
        XTestFakeButtonEvent(d, knopf, False, CurrentTime);
    }
    x11::fertig(d);
}

bool taste_gedrueckt(uint16_t vk) {
    // A connection per question: one kept open would end the process (Xlib's fatal I/O error) once
    // the display goes away.
    auto anzeige = x11::oeffnen();
    if (!anzeige)
        return false;
    Display* d = anzeige.get();
    std::vector<KeySym> zeichen;
    switch (vk) {
    case 0x11:
        zeichen = {XK_Control_L, XK_Control_R};
        break;
    case 0x12:
        zeichen = {XK_Alt_L, XK_Alt_R};
        break;
    case 0x13:
        zeichen = {XK_Pause};
        break;
    default:
        zeichen = {keysym_von(vk)};
    }
    char tasten[32] = {};
    if (!XQueryKeymap(d, tasten))
        return false;
    for (KeySym ks : zeichen) {
        const KeyCode kc = ks == NoSymbol ? 0 : XKeysymToKeycode(d, ks);
        if (kc != 0 && (tasten[kc / 8] & (1 << (kc % 8))))
            return true;
    }
    return false;
}

std::optional<uint64_t> fenster_am_punkt(int32_t x, int32_t y) {
    auto anzeige = x11::oeffnen();
    if (!anzeige)
        return std::nullopt;
    Display* d = anzeige.get();
    const Window root = DefaultRootWindow(d);
    Window w = root;
    for (int tiefe = 0; tiefe < 64; ++tiefe) {
        int cx = 0, cy = 0;
        Window kind = None;
        if (!XTranslateCoordinates(d, root, w, x, y, &cx, &cy, &kind) || kind == None)
            break;
        w = kind;
    }
    if (w == root)
        return std::nullopt;
    return static_cast<uint64_t>(w);
}

} // namespace geraet
