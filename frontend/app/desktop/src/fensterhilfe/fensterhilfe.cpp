#include "fensterhilfe/fensterhilfe.hpp"

#include <glib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <mutex>

namespace desktop::fensterhilfe {

namespace {

std::mutex ausgabe_mutex;
std::mutex post_mutex;
std::deque<std::function<void()>> post_schlange;

constexpr size_t ZEILE_MAX = 64u << 20;

} // namespace

void zeile_schreiben(std::string_view text) {
    std::lock_guard l(ausgabe_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void zeilen_lesen(const std::function<bool(std::string&&)>& zeile) {
    std::string puffer;
    bool zu_lang = false;
    char block[65536];
    while (true) {
        ssize_t n = ::read(STDIN_FILENO, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        size_t von = 0;
        for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
            if (block[i] != '\n')
                continue;
            if (!zu_lang)
                puffer.append(block + von, i - von);
            von = i + 1;
            bool weg = zu_lang;
            zu_lang = false;
            if (weg) {
                puffer.clear();
                continue;
            }
            if (!puffer.empty() && puffer.back() == '\r')
                puffer.pop_back();
            if (!g_utf8_validate(puffer.data(), static_cast<gssize>(puffer.size()), nullptr))
                return;
            std::string fertig = std::move(puffer);
            puffer.clear();
            if (!zeile(std::move(fertig)))
                return;
        }
        if (!zu_lang)
            puffer.append(block + von, static_cast<size_t>(n) - von);
        if (puffer.size() > ZEILE_MAX) {
            zu_lang = true;
            puffer.clear();
        }
    }
}

void im_hauptfaden(std::function<void()> aufgabe) {
    {
        std::lock_guard l(post_mutex);
        post_schlange.push_back(std::move(aufgabe));
    }
    // Each source takes the oldest task, so the order holds whatever order the sources run in.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer) -> gboolean {
            std::function<void()> naechste;
            {
                std::lock_guard l(post_mutex);
                if (post_schlange.empty())
                    return G_SOURCE_REMOVE;
                naechste = std::move(post_schlange.front());
                post_schlange.pop_front();
            }
            naechste();
            return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
}

void ipc_einrichten(WebKitUserContentManager* inhalte, std::function<void(const std::string&)> nachricht) {
    auto* halter = new std::function<void(const std::string&)>(std::move(nachricht));
    g_signal_connect_data(
        inhalte, "script-message-received::ipc",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* ergebnis, gpointer daten) {
            JSCValue* wert = webkit_javascript_result_get_js_value(ergebnis);
            if (!jsc_value_is_string(wert))
                return;
            char* text = jsc_value_to_string(wert);
            (*static_cast<std::function<void(const std::string&)>*>(daten))(text ? text : "");
            g_free(text);
        }),
        halter,
        +[](gpointer daten, GClosure*) {
            delete static_cast<std::function<void(const std::string&)>*>(daten);
        },
        G_CONNECT_DEFAULT);
    webkit_user_content_manager_register_script_message_handler(inhalte, "ipc");
    WebKitUserScript* skript = webkit_user_script_new(
        "window.ipc = Object.freeze({postMessage: (m) => "
        "window.webkit.messageHandlers.ipc.postMessage(String(m))});",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(inhalte, skript);
    webkit_user_script_unref(skript);
}

} // namespace desktop::fensterhilfe
