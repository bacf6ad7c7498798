#pragma once
// The Anthropic Messages request body of one model round.
#include <string_view>

#include "modelle/typen.hpp"

namespace modelle::anthropic {

// The streamed Messages request for the round: conversation in block form, attachments in the
// latest plain user message, thinking budget or adaptive effort, cached stable system part.
nlohmann::json anfrage_bauen(const ModellAnfrage& anfrage);

// The "tools" array: one {name, description, input_schema} per tool.
nlohmann::json werkzeug_liste(const std::vector<WerkzeugDefinition>& werkzeuge);

// Models that think adaptively: the name contains "-5-" or ends in "-5".
bool ist_adaptiv_modell(std::string_view modell);

} // namespace modelle::anthropic
