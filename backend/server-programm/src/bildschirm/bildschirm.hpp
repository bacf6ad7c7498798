#pragma once
// Screen and remote operation: the screen tool and the remote-desktop tool. This machine has
// neither a screen to photograph nor a remote-desktop program, so both check their arguments and
// answer with the refusal the user's setup would give.
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace bildschirm {

// Ok text (index 0) or error text (index 1).
using Antwort = std::variant<std::string, std::string>;

// One `aktion` on the screen of the user's PC (foto, klicken, tippen, taste, scrollen, fenster_liste,
// fenster_fokus, programm, ton, warten).
Antwort bildschirm_werkzeug(const nlohmann::json& argumente);
// A remote-desktop window: verbinden, befehl, trennen.
Antwort rdp_werkzeug(const nlohmann::json& argumente);

} // namespace bildschirm
