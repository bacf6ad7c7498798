#include "chats/lauf_nachricht.hpp"

#include "lib/lib.hpp"

#include <utility>
#include <vector>

#include <SQLiteCpp/Statement.h>

namespace lauf_nachricht {

uint64_t wartende_einreihen(db::Datenbank::Sperre& db, const std::string& chat_id,
                            const std::optional<std::string>& aufgabe_id, Nachschubschlange& schlange) {
    std::vector<std::pair<std::string, std::string>> wartend;
    try {
        auto& s = db.sql(
            "SELECT n.id, n.text FROM lauf_nachschub n WHERE n.chat_id=?1 AND n.zugestellt_at IS NULL\n"
            "           AND (n.aufgabe_id IS NULL OR n.aufgabe_id=?2 OR EXISTS(SELECT 1 FROM aufgaben f "
            "WHERE f.id=n.aufgabe_id AND f.zustand='gesammelt'))\n"
            "         ORDER BY n.erstellt_at, n.rowid");
        s.bind(1, chat_id);
        if (aufgabe_id)
            s.bind(2, *aufgabe_id);
        else
            s.bind(2);
        while (s.executeStep()) {
            // A row that cannot be read stays waiting for the next start.
            try {
                wartend.emplace_back(s.getColumn(0).getString(), s.getColumn(1).getString());
            } catch (const std::exception&) {
            }
        }
        s.reset();
    } catch (const std::exception&) {
        return 0;
    }
    if (wartend.empty())
        return 0;

    std::string jetzt = lib::jetzt_text();
    std::lock_guard<std::mutex> sperre(schlange.mutex);
    for (auto& [id, text] : wartend) {
        schlange.texte.push_back(text);
        // When the mark fails the row is delivered again at the next start; the text is queued
        // already.
        try {
            auto& u = db.sql("UPDATE lauf_nachschub SET zugestellt_at=?1 WHERE id=?2");
            u.bind(1, jetzt);
            u.bind(2, id);
            u.exec();
        } catch (const std::exception&) {
        }
    }
    return wartend.size();
}

} // namespace lauf_nachricht
