#pragma once
// The texts the app puts into its main web view: the start script with ZELTA_HUELLE, the error page of
// a failed local server and the approval dialog's script.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace desktop::main {

// The text with every `zeichen` replaced by `ersatz`.
std::string zeichen_ersetzen(std::string_view text, char zeichen, std::string_view ersatz);
// The error page for a local server that did not start; the text escaped ("&", then "<").
std::string fehlerseite(std::string_view fehler);
// "window.ZELTA_HUELLE = <huelle>;" followed by the bridge of window.ipc.postMessage to the page's message
// handler and the chat-move status script.
std::string startskript(const nlohmann::json& huelle);
// The approval dialog's script (run in the dialog's own script world): defines zeltaFreigabe and calls it
// with the state. The command is shown whole, scrolling inside the dialog.
std::string freigabe_skript(std::string_view id, std::string_view befehl, std::string_view art,
                            std::string_view zustand, int64_t rest);

} // namespace desktop::main
