// The agents' search through the account's earlier chats: the rows are copied under the lock, the
// word matching over up to 2000 messages runs after it.
#include "ereignisse/ereignisse.hpp"
#include "gedaechtnis/gedaechtnis.hpp"
#include "lib/lib.hpp"

#include <fmt/format.h>

namespace gedaechtnis {

namespace {

struct Zeile {
    std::string chat_id, titel, rolle, text, ts;
};

std::string spalte(SQLite::Statement& s, int i) {
    return s.getColumn(i).isNull() ? std::string() : s.getColumn(i).getString();
}

} // namespace

Antwort chats_durchsuchen(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                          std::string_view suche) {
    const auto woerter = anfrage_woerter(suche);
    if (woerter.empty())
        return {false, "Suchwort zu kurz (mindestens 4 Buchstaben)."};
    std::vector<Zeile> zeilen;
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT c.id, c.titel, n.rolle, n.text, n.ts FROM nachrichten n JOIN chats c ON "
                         "c.id=n.chat_id WHERE c.konto_id=?1 AND c.agent_id IS NULL AND n.ausgeblendet=0 "
                         "ORDER BY n.ts DESC LIMIT 2000");
        s.bind(1, konto_id);
        zeilen.reserve(256);
        while (s.executeStep()) {
            try {
                zeilen.push_back({spalte(s, 0), spalte(s, 1), spalte(s, 2), spalte(s, 3), spalte(s, 4)});
            } catch (const std::exception&) {
            }
        }
        s.reset();
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
    std::string aus;
    size_t treffer = 0;
    for (const auto& z : zeilen) {
        if (!eintrag_passt(lib::klein_unicode(z.text), woerter))
            continue;
        if (++treffer <= 8)
            aus += fmt::format("- [{}] {} ({}, {}): {}\n", z.chat_id, z.titel, z.rolle, z.ts,
                               lib::zeichen_anfang(z.text, 200));
    }
    if (treffer == 0)
        return {true, fmt::format("Keine alten Chats zu „{}“ gefunden.", lib::trimmen_unicode(suche))};
    if (treffer > 8)
        aus += fmt::format("({} Treffer insgesamt, die neuesten 8 gezeigt)\n", treffer);
    return {true, std::move(aus)};
}

} // namespace gedaechtnis
