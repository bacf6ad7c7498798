#pragma once
// The desktop log: update-protokoll.log in the app data folder, one line per entry.
#include <string_view>

namespace desktop::update {

// Appends "<seconds since 1970> 0.3.50 <text>\n"; creates the folder when missing. Never fails: a
// folder, file or write that does not work ends the call quietly. Safe from any thread.
void protokoll_schreiben(std::string_view text);

} // namespace desktop::update
