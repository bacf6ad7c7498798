#include "buero/bereich.hpp"

namespace buero {

std::optional<ChatAgent> agent_des_chats(db::Datenbank::Sperre& db, const std::string& chat_id) {
    auto& s =
        db.sql("SELECT a.id, a.art, a.auftrag, p.ordner, p.id, a.konto_id FROM agenten a LEFT JOIN projekte "
               "p ON p.id = a.projekt_id WHERE a.chat_id=?1");
    s.bind(1, chat_id);
    if (!s.executeStep()) {
        s.reset();
        return std::nullopt;
    }
    ChatAgent a;
    a.id = s.getColumn(0).getString();
    a.art = s.getColumn(1).getString();
    a.auftrag = s.getColumn(2).isNull() ? "" : s.getColumn(2).getString();
    if (!s.getColumn(3).isNull())
        a.ordner = s.getColumn(3).getString();
    if (!s.getColumn(4).isNull())
        a.projekt_id = s.getColumn(4).getString();
    a.konto_id = s.getColumn(5).getString();
    s.reset();
    a.auftrag = auftrag_mit_grundregel(main_auftrag_bereinigen(db, a.konto_id, a.id, std::move(a.auftrag)));
    auto& h = db.sql("SELECT name FROM agenten WHERE eltern_id=?1 ORDER BY name");
    h.bind(1, a.id);
    while (h.executeStep())
        a.helfer.push_back(h.getColumn(0).getString());
    h.reset();
    return a;
}

} // namespace buero
