#include "hinweis/hinweis.hpp"

#include "basis/basis.hpp"
#include "fensterhilfe/fensterhilfe.hpp"
#include "tokens_css.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <thread>

namespace desktop::hinweis {

namespace {

constexpr int BREITE = 520;
constexpr int HOEHE = 52;

constexpr const char* EIGENE_REGELN = R"CSS(
html, body {
  margin: 0; height: 100%; overflow: hidden; user-select: none; -webkit-user-select: none;
  background: var(--a-fehler); color: var(--a-text-auf-akzent);
  font-family: var(--a-schrift); font-size: var(--a-groesse-3);
}
.leiste {
  display: flex; align-items: center; justify-content: space-between; gap: var(--a-abstand-4);
  height: 100%; padding: 0 var(--a-abstand-4); box-sizing: border-box;
}
.punkt {
  width: var(--a-abstand-3); height: var(--a-abstand-3); border-radius: var(--a-radius-rund);
  background: var(--a-text-auf-akzent); animation: blink 1.2s ease-in-out infinite;
}
@keyframes blink { 50% { opacity: 0.3; } }
.titel { flex: 1; font-weight: var(--a-gewicht-fett); }
button {
  font: inherit; font-weight: var(--a-gewicht-fett); cursor: pointer;
  border: var(--a-linie-dicke) solid var(--a-text-auf-akzent); background: var(--a-grund); color: var(--a-fehler);
  border-radius: var(--a-radius-rund); padding: var(--a-abstand-2) var(--a-abstand-4);
}
button:disabled { opacity: 0.6; cursor: default; }
)CSS";

// Posted by the input reader: the bar closes.
void beenden() {
    gtk_main_quit();
}

void platzieren(GtkWindow* fenster) {
    GdkDisplay* anzeige = gdk_display_get_default();
    GdkMonitor* monitor = anzeige ? gdk_display_get_monitor_at_point(anzeige, 0, 0) : nullptr;
    int links = 0, oben = 0, breite = 0, skala = 1;
    if (monitor) {
        GdkRectangle r;
        gdk_monitor_get_geometry(monitor, &r);
        skala = gdk_monitor_get_scale_factor(monitor);
        links = r.x * skala;
        oben = r.y * skala;
        breite = r.width * skala;
    }
    // Physical pixels: centred by the bar's outer width, 8 pixels below the monitor's top.
    const int x = links + (breite - BREITE * skala) / 2;
    const int y = oben + 8;
    gtk_window_move(fenster, x / skala, y / skala);
}

} // namespace

std::string html_maskieren(std::string_view text) {
    std::string aus;
    aus.reserve(text.size());
    for (char c : text) {
        if (c == '&')
            aus += "&amp;";
        else if (c == '<')
            aus += "&lt;";
        else if (c == '>')
            aus += "&gt;";
        else
            aus += c;
    }
    return aus;
}

std::string seite_bauen(std::string_view text, std::string_view knopf) {
    std::string seite = "<!doctype html><html><head><meta charset=\"utf-8\"><style>";
    seite += TOKENS_CSS;
    seite += EIGENE_REGELN;
    seite += "</style></head><body><div class=\"leiste\" data-hinweis><span class=\"punkt\"></span>"
             "<span class=\"titel\" data-hinweis-titel>";
    seite += html_maskieren(text);
    seite += "</span><button type=\"button\" data-hinweis-stopp "
             "onclick=\"this.disabled = true; window.ipc.postMessage('stopp');\">";
    seite += html_maskieren(knopf);
    seite += "</button></div></body></html>";
    return seite;
}

int hinweis_modus(const std::string& text, const std::string& knopf) {
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fputs("Fenster\n", stderr);
        return 1;
    }
    GtkWindow* fenster = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(fenster, "Zelta steuert den Bildschirm");
    gtk_window_set_default_size(fenster, BREITE, HOEHE);
    gtk_widget_set_size_request(GTK_WIDGET(fenster), BREITE, HOEHE);
    gtk_window_set_resizable(fenster, FALSE);
    gtk_window_set_decorated(fenster, FALSE);
    gtk_window_set_keep_above(fenster, TRUE);
    // The agent sends input to other windows: the bar never takes the focus nor shows in the taskbar.
    gtk_window_set_accept_focus(fenster, FALSE);
    gtk_window_set_focus_on_map(fenster, FALSE);
    gtk_window_set_skip_taskbar_hint(fenster, TRUE);
    gtk_window_set_skip_pager_hint(fenster, TRUE);
    platzieren(fenster);
    g_signal_connect(fenster, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         gtk_main_quit();
                         return TRUE;
                     }),
                     nullptr);

    WebKitWebContext* kontext = webkit_web_context_new_ephemeral();
    WebKitUserContentManager* inhalte = webkit_user_content_manager_new();
    fensterhilfe::ipc_einrichten(inhalte, [](const std::string& nachricht) {
        if (nachricht == "stopp")
            fensterhilfe::zeile_schreiben("stopp");
    });
    auto* ansicht = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", kontext, "user-content-manager", inhalte, nullptr));
    g_object_unref(kontext);
    g_object_unref(inhalte);
    if (!ansicht) {
        std::fputs("hinweis: Web-Ansicht lässt sich nicht bauen\n", stderr);
        return 1;
    }
    gtk_container_add(GTK_CONTAINER(fenster), GTK_WIDGET(ansicht));
    webkit_web_view_load_html(ansicht, seite_bauen(text, knopf).c_str(), "about:blank");
    gtk_widget_show_all(GTK_WIDGET(fenster));

    std::thread([] {
        fensterhilfe::zeilen_lesen([](std::string&& zeile) { return basis::trimmen(zeile) != "ende"; });
        fensterhilfe::im_hauptfaden(beenden);
    }).detach();
    gtk_main();
    std::fflush(nullptr);
    return 0;
}

} // namespace desktop::hinweis
