#pragma once
// The least the answer run needs of outside runs: the time until which a limit holds one.
#include <optional>
#include <string>

#include "ereignisse/ereignisse.hpp"

namespace lauf_extern {

// Writes "limit_bis" into the chat's run record: the given time when it lies ahead, else now plus
// 15 minutes. Nothing for a chat without a run record; never fails.
void limit_bis_setzen(ereignisse::ServerZustand& zustand, const std::string& chat_id,
                      const std::string& nachricht_id, const std::optional<std::string>& zeit);

} // namespace lauf_extern
