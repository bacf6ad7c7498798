// The branch choice: which of the answers to one user message is the visible one.
#include "chats/chats.hpp"

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "zugang/zugang.hpp"

namespace chats {

// POST /api/v1/chats/{id}/zweig
http::Antwort zweig_waehlen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    auto koerper = lib::record_lesen(http::json_koerper(anfrage), {"nachricht"});
    const std::string nachricht = lib::text_feld(koerper, "nachricht");
    bool laeuft;
    {
        auto laeufe = zustand.laeufe->sperren();
        laeuft = laeufe->count(id) > 0;
    }
    auto db = zustand.db();
    chat_laden(db, wer.konto.id, id);
    if (laeuft)
        throw lib::Fehler(409, "chat_laeuft", "In diesem Chat läuft schon eine Antwort.");
    try {
        auto& s = db.sql("SELECT zweig_von FROM nachrichten WHERE id=?1 AND chat_id=?2 AND rolle='ki'");
        s.bind(1, nachricht);
        s.bind(2, id);
        if (!s.executeStep() || s.getColumn(0).isNull()) {
            s.reset();
            throw lib::fehler_nicht_gefunden();
        }
        const std::string zweig_von = s.getColumn(0).getString();
        s.reset();
        auto& u = db.sql(
            "UPDATE nachrichten SET ausgeblendet=CASE WHEN id=?1 THEN 0 ELSE 1 END WHERE chat_id=?2 AND "
            "rolle='ki' AND zweig_von=?3");
        u.bind(1, nachricht);
        u.bind(2, id);
        u.bind(3, zweig_von);
        u.exec();
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what());
    }
    return http::Antwort::json({{"ok", true}, {"nachricht", nachricht}});
}

} // namespace chats
