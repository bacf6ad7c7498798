#pragma once
// Slash commands in a chat message.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ereignisse/ereignisse.hpp"

namespace chats {

// The text a "/name arguments" message stands for: the first enabled plugin command of that name
// (plugins by name), with "$ARGUMENTE"/"$ARGUMENTS" filled in or the arguments after an empty
// line; none for other texts, unknown names or an unreadable plugin list.
std::optional<std::string> befehl_aufloesen(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                            const std::optional<std::string>& projekt, std::string_view text);
// Name and trimmed arguments of "/name arguments" (the name 1 to 60 of a-z, 0-9, "_", "-").
std::optional<std::pair<std::string, std::string>> befehl_zerlegen(std::string_view text);
// The text of the first command of that name in the manifests, in their order.
std::optional<std::string> plugin_befehl_text(const std::vector<std::string>& manifeste,
                                              std::string_view name, const std::string& argumente);
// Replaces the first occurrence; false when there is none.
bool erstes_vorkommen_ersetzen(std::string& text, std::string_view alt, std::string_view neu);

} // namespace chats
