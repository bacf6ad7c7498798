// Chats made for tests go once they have been idle for five minutes.
#include "chats/chats.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"

#include <chrono>
#include <iostream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace test_chats {

std::vector<std::pair<std::string, std::string>> kandidaten_lesen(db::Datenbank::Sperre& db,
                                                                  const std::string& grenze) {
    std::vector<std::pair<std::string, std::string>> liste;
    try {
        auto& s = db.sql(
            "SELECT c.id, c.konto_id FROM chats c\n"
            "WHERE CASE WHEN json_valid(c.lauf) THEN json_extract(c.lauf, '$.test') END = 1 AND "
            "c.geaendert_at < ?1 AND COALESCE((SELECT MAX(n.ts) FROM nachrichten n WHERE n.chat_id = "
            "c.id), c.geaendert_at) < ?1 AND NOT EXISTS (SELECT 1 FROM nachrichten n WHERE n.chat_id = "
            "c.id AND n.zustand = 'laeuft')");
        s.bind(1, grenze);
        while (s.executeStep())
            liste.emplace_back(s.getColumn(0).getString(), s.getColumn(1).getString());
        s.reset();
    } catch (const std::exception&) {
        return {};
    }
    return liste;
}

std::vector<std::string> inaktive_loeschen(ereignisse::ServerZustand& zustand, int64_t alter_s) {
    const std::string grenze = lib::zeitpunkt_in_sekunden(-alter_s);
    std::vector<std::pair<std::string, std::string>> kandidaten;
    {
        auto db = zustand.db();
        kandidaten = kandidaten_lesen(db, grenze);
    }
    std::vector<std::string> geloescht, konten;
    for (const auto& [chat_id, konto_id] : kandidaten) {
        if (zustand.laeufe->sperren()->count(chat_id))
            continue;
        try {
            auto db = zustand.db();
            auto& d = db.sql("DELETE FROM chats WHERE id=?1 AND konto_id=?2");
            d.bind(1, chat_id);
            d.bind(2, konto_id);
            if (d.exec() == 0)
                continue;
        } catch (const std::exception&) {
            continue;
        }
        geloescht.push_back(chat_id);
        if (std::find(konten.begin(), konten.end(), konto_id) == konten.end())
            konten.push_back(konto_id);
    }
    for (const auto& konto_id : konten)
        ereignisse::senden(zustand, konto_id, {{"art", "chats"}});
    return geloescht;
}

void aufraeumen(ereignisse::ServerZustand zustand) {
    while (true) {
        auto geloescht = inaktive_loeschen(zustand, 300);
        if (!geloescht.empty())
            std::cerr << fmt::format("Test-Chats: {} nach {} min ohne Aktivitaet geloescht\n",
                                     geloescht.size(), 5);
        std::this_thread::sleep_for(std::chrono::seconds(60));
    }
}

void alte_markieren(ereignisse::ServerZustand& zustand) {
    try {
        auto db = zustand.db();
        const int geaendert = db->exec(
            "UPDATE chats SET lauf = json_set(lauf, '$.test', json('true'))\n"
            "         WHERE anbieter = 'duvavazudi' AND erstellt_at < '2026-11-07'\n"
            "           AND CASE WHEN json_valid(lauf) THEN json_extract(lauf, '$.extern') END = 1\n"
            "           AND CASE WHEN json_valid(lauf) THEN json_extract(lauf, '$.test') END IS NOT 1\n"
            "           AND (titel LIKE 'Kontext-Test%' OR titel LIKE 'Duvavazudi-Probe%' OR titel LIKE "
            "'WC-Bench%')");
        if (geaendert > 0)
            std::cerr << fmt::format("Test-Chats: {} alte Chats als Test markiert\n", geaendert);
    } catch (const std::exception& e) {
        std::cerr << "test_chats::alte_markieren: " << e.what() << "\n";
    }
    lib::im_hintergrund([kopie = zustand] { aufraeumen(kopie); });
}

} // namespace test_chats
