// What the answer run tells an outside run: until when a limit holds it.
#include "chats/lauf_extern.hpp"

#include "lib/lib.hpp"

#include <nlohmann/json.hpp>

namespace lauf_extern {

void limit_bis_setzen(ereignisse::ServerZustand& zustand, const std::string& chat_id,
                      const std::string& /*nachricht_id*/, const std::optional<std::string>& zeit) {
    try {
        auto db = zustand.db();
        auto& l = db.sql("SELECT lauf FROM chats WHERE id=?1");
        l.bind(1, chat_id);
        nlohmann::json lauf;
        if (l.executeStep() && !l.getColumn(0).isNull())
            lauf = nlohmann::json::parse(l.getColumn(0).getString(), nullptr, false);
        l.reset();
        if (!lauf.is_object())
            return;
        const std::string jetzt = lib::jetzt_text();
        // A time already past gives the run a quarter of an hour before it tries again.
        lauf["limit_bis"] = zeit && *zeit > jetzt ? *zeit : lib::zeitpunkt_in_sekunden(15 * 60);
        auto& u = db.sql("UPDATE chats SET lauf=?1 WHERE id=?2");
        u.bind(1, lauf.dump());
        u.bind(2, chat_id);
        u.exec();
    } catch (const std::exception&) {
    }
}

} // namespace lauf_extern
