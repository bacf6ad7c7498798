// The memory tools of agents: remembering and forgetting a fact under one hold of the database lock,
// and the search through the account's earlier chats.
#include "erweiterungen/erweiterungen.hpp"
#include "gedaechtnis/gedaechtnis.hpp"
#include "lib/lib.hpp"

namespace erweiterungen {

std::pair<bool, std::string> gedaechtnis_werkzeug(const ereignisse::ServerZustand& zustand,
                                                  const std::string& konto_id, const std::string& name,
                                                  const nlohmann::json& argumente,
                                                  const std::optional<std::string>& projekt_id,
                                                  const std::optional<std::string>& chat_id) {
    gedaechtnis::Antwort a;
    if (name == "chats_suchen") {
        a = gedaechtnis::chats_durchsuchen(zustand, konto_id, text_argument(argumente, "suche"));
    } else if (name == "vergessen") {
        // The model sees entries as "[id]"; one or two pairs of brackets name the bare id.
        std::string id = lib::trimmen_unicode(text_argument(argumente, "id"));
        size_t anfang = id.find_first_not_of("[]");
        size_t ende = id.find_last_not_of("[]");
        id = anfang == std::string::npos ? std::string() : id.substr(anfang, ende - anfang + 1);
        auto db = zustand.db();
        a = gedaechtnis::loeschen(db, konto_id, id);
    } else {
        const std::optional<std::string> projekt =
            flag_argument(argumente, "projekt") ? projekt_id : std::optional<std::string>();
        auto db = zustand.db();
        a = gedaechtnis::merken(db, konto_id, projekt, text_argument(argumente, "text"), "agent",
                                std::nullopt, chat_id);
    }
    return {!a.ok, std::move(a.text)};
}

} // namespace erweiterungen
