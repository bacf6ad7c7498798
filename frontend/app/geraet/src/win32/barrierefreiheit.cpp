// Whether the keyboard focus is in a password field, asked over the accessibility bus (AT-SPI).
#include "win32/x11.hpp"

#include "bildschirm_aktionen.hpp"

#include <atspi/atspi.h>

#include <mutex>
#include <thread>

namespace win32 {

namespace {

std::mutex bus_mutex;

void frei(void* p) {
    if (p)
        g_object_unref(p);
}

// 0 no password field, 1 password field, 2 undecided; searches the showing part of the tree.
int fokus_suchen(AtspiAccessible* knoten, int& rest) {
    if (--rest < 0)
        return 2;
    GError* fehler = nullptr;
    AtspiStateSet* zustand = atspi_accessible_get_state_set(knoten);
    const bool fokus = zustand && atspi_state_set_contains(zustand, ATSPI_STATE_FOCUSED);
    const bool zeigt = !zustand || atspi_state_set_contains(zustand, ATSPI_STATE_SHOWING) ||
                       atspi_accessible_get_role(knoten, nullptr) == ATSPI_ROLE_APPLICATION;
    frei(zustand);
    if (fokus) {
        const AtspiRole rolle = atspi_accessible_get_role(knoten, &fehler);
        if (fehler) {
            g_error_free(fehler);
            return 2;
        }
        return rolle == ATSPI_ROLE_PASSWORD_TEXT ? 1 : 0;
    }
    if (!zeigt)
        return -1;
    const gint n = atspi_accessible_get_child_count(knoten, &fehler);
    if (fehler) {
        g_error_free(fehler);
        return -1;
    }
    for (gint i = 0; i < n && i < 500; ++i) {
        AtspiAccessible* kind = atspi_accessible_get_child_at_index(knoten, i, nullptr);
        if (!kind)
            continue;
        const int r = fokus_suchen(kind, rest);
        frei(kind);
        if (r >= 0)
            return r;
    }
    return -1;
}

int passwort_zustand(uint32_t pid) {
    std::lock_guard l(bus_mutex);
    static const bool bereit = [] {
        const int r = atspi_init();
        return r == 0 || r == 1;
    }();
    if (!bereit || pid == 0)
        return 2;
    // A program that is gone from the bus must not hold the check.
    atspi_set_timeout(1500, 3000);
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop)
        return 2;
    GError* fehler = nullptr;
    const gint n = atspi_accessible_get_child_count(desktop, &fehler);
    int ergebnis = 2;
    if (fehler)
        g_error_free(fehler);
    for (gint i = 0; !fehler && i < n && ergebnis == 2; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!app)
            continue;
        GError* f = nullptr;
        const guint app_pid = atspi_accessible_get_process_id(app, &f);
        if (f)
            g_error_free(f);
        else if (app_pid == pid) {
            int rest = 20000;
            const int r = fokus_suchen(app, rest);
            ergebnis = r < 0 ? 2 : r;
        }
        frei(app);
    }
    frei(desktop);
    return ergebnis;
}

} // namespace

// 0, 1 or 2 for the program of the window in front.
int passwortfeld_barrierefrei() {
    uint32_t pid = 0;
    if (auto anzeige = x11::oeffnen())
        if (const Window w = x11::vorne(anzeige.get()))
            pid = x11::fenster_pid(anzeige.get(), w);
    int ergebnis = 2;
    try {
        // On a thread of its own, so that the bus connection never meets the caller's main loop.
        std::thread t([&] { ergebnis = passwort_zustand(pid); });
        t.join();
    } catch (const std::system_error&) {
        ergebnis = 2;
    }
    return ergebnis;
}

} // namespace win32
