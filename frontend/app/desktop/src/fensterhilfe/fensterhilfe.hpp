// What the window modes that a server tool drives share: the line channel on standard input and output,
// the ordered hand-over of work from other threads to the window's main loop, and the page's message
// channel `window.ipc.postMessage`.
#pragma once

#include <functional>
#include <string>
#include <string_view>

typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace desktop::fensterhilfe {

// Writes one whole line (the text and a line feed) to standard output and flushes it, under the
// process-wide output lock, so that lines of different handlers never interleave. Failures are ignored.
void zeile_schreiben(std::string_view text);

// Reads standard input line by line (a carriage return before the line feed is dropped) and hands each
// line to `zeile`; stops when `zeile` gives false, at the end of input, at a read failure or at text that
// is not UTF-8. Lines longer than 64 MiB are skipped whole.
void zeilen_lesen(const std::function<bool(std::string&&)>& zeile);

// Runs `aufgabe` on the window's main loop; tasks posted from any thread run in the order posted.
void im_hauptfaden(std::function<void()> aufgabe);

// Gives the page `window.ipc.postMessage(text)`, whose messages reach `nachricht` on the main loop.
void ipc_einrichten(WebKitUserContentManager* inhalte, std::function<void(const std::string&)> nachricht);

} // namespace desktop::fensterhilfe
