// The start of a runtime task's run in its agent's chat, for the task runner below this folder.
#include "chats/antwort.hpp"
#include "chats/chats.hpp"
#include "lib/lib.hpp"
#include "zugang/zugang.hpp"

#include <nlohmann/json.hpp>

namespace chats {

AufgabenStart aufgabe_senden(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                             const std::string& chat_id, const std::string& text,
                             const nlohmann::json& anhaenge, const std::string& aufgabe_id) {
    std::optional<sitzung::Konto> konto;
    {
        auto db = zustand.db();
        konto = sitzung::konto_laden(db, konto_id);
    }
    if (!konto)
        throw lib::fehler_nicht_gefunden();
    auto gesendet = nachricht_senden(zustand, *konto, chat_id, text, anhaenge, aufgabe_id, std::nullopt,
                                     std::nullopt, false, std::nullopt);
    return {std::move(gesendet.nachricht_id), std::move(gesendet.empfaenger)};
}

} // namespace chats
