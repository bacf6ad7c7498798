// The installer's notice: one text in a small window (a page built from the design tokens, a badge,
// the text and a close button), or on standard error when no window is wanted or none can be built.
#include "einrichten/einrichten.hpp"

#include "lib/text.hpp"
#include "tokens_css.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace desktop::einrichten {

namespace {

constexpr std::string_view SEITEN_STIL =
    R"(/* Installer-Hinweis (Fehler beim Installieren). Nur Werte aus frontend/design-tokens/tokens.css. */
html, body { margin: 0; height: 100%; }
body { background: var(--a-grund); color: var(--a-text); font-family: var(--a-schrift); font-size: var(--a-groesse-3); line-height: var(--a-zeile); }
[data-hinweis] { box-sizing: border-box; height: 100%; display: flex; flex-direction: column; gap: var(--a-abstand-3); padding: var(--a-abstand-5); }
[data-hinweis] .hinweis-marke { align-self: flex-start; padding: var(--a-abstand-1) var(--a-abstand-3); border-radius: var(--a-radius-rund); background: var(--a-fehler-weich); color: var(--a-fehler); font-size: var(--a-groesse-1); font-weight: var(--a-gewicht-fett); }
[data-hinweis] .hinweis-text { margin: 0; overflow-wrap: anywhere; }
[data-hinweis] .hinweis-knoepfe { margin-top: auto; display: flex; flex-direction: row; justify-content: flex-end; }
[data-hinweis] button { height: var(--a-feld-hoehe); padding: 0 var(--a-abstand-5); border-radius: var(--a-radius-rund); border: var(--a-linie-dicke) solid transparent; background: var(--a-text); color: var(--a-grund); font: inherit; font-weight: var(--a-gewicht-fett); cursor: pointer; }
[data-hinweis] button:focus-visible { outline: var(--a-fokus-dicke) solid var(--a-akzent); outline-offset: var(--a-fokus-dicke); }
)";

// The page speaks to the app as window.ipc.postMessage; in this web view that is a script message
// handler named "ipc".
constexpr const char* IPC_BRUECKE = "window.ipc = { postMessage: function (m) { "
                                    "window.webkit.messageHandlers.ipc.postMessage(String(m)); } };";

void auf_stderr(const std::string& text, std::string_view fehler) {
    std::fputs(fmt::format("{} ({})\n", text, fehler).c_str(), stderr);
}

void schliessen(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
    gtk_main_quit();
}

} // namespace

std::string hinweis_seite(std::string_view text) {
    return fmt::format(
        "<!DOCTYPE html><html lang=\"de\"><head><meta charset=\"utf-8\"><style>{}</style><style>{}"
        "</style></head><body><main data-hinweis><span class=\"hinweis-marke\">Zelta OS</span>"
        "<p class=\"hinweis-text\">{}</p><div class=\"hinweis-knoepfe\"><button type=\"button\" "
        "id=\"zu\" autofocus>Schließen</button></div></main><script>document.getElementById('zu')"
        ".addEventListener('click', function () {{ window.ipc.postMessage('zu'); }});</script>"
        "</body></html>",
        desktop::TOKENS_CSS, SEITEN_STIL, lib::html_maskieren(text));
}

void install_hinweis(const std::string& text) {
    if (std::getenv("ZELTA_KEIN_POPUP")) {
        std::fputs((text + "\n").c_str(), stderr);
        return;
    }
    GtkWidget* fenster = gtk_init_check(nullptr, nullptr) ? gtk_window_new(GTK_WINDOW_TOPLEVEL) : nullptr;
    if (!fenster) {
        auf_stderr(text, "kein Fenster möglich: keine Anzeige");
        return;
    }
    gtk_window_set_title(GTK_WINDOW(fenster), "Zelta OS");
    gtk_window_set_default_size(GTK_WINDOW(fenster), 440, 240);
    g_signal_connect(fenster, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         gtk_main_quit();
                         return TRUE;
                     }),
                     nullptr);
    WebKitUserContentManager* inhalte = webkit_user_content_manager_new();
    webkit_user_content_manager_add_script(
        inhalte, webkit_user_script_new(IPC_BRUECKE, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    g_signal_connect(inhalte, "script-message-received::ipc", G_CALLBACK(schliessen), nullptr);
    webkit_user_content_manager_register_script_message_handler(inhalte, "ipc");
    GtkWidget* ansicht = webkit_web_view_new_with_user_content_manager(inhalte);
    if (!ansicht) {
        gtk_widget_destroy(fenster);
        auf_stderr(text, "Web-Ansicht nicht verfügbar");
        return;
    }
    gtk_container_add(GTK_CONTAINER(fenster), ansicht);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(ansicht), hinweis_seite(text).c_str(), nullptr);
    gtk_widget_show_all(fenster);
    gtk_widget_queue_draw(fenster);
    gtk_main();
    gtk_widget_destroy(fenster);
}

} // namespace desktop::einrichten
