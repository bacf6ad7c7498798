#include "main_agent/entscheidungen.hpp"

#include "lib/lib.hpp"

#include <cctype>

#include <SQLiteCpp/Statement.h>

namespace entscheidungen {

namespace {

bool ist_owner(std::string_view von) {
    von = lib::trimmen(von);
    constexpr std::string_view owner = "owner";
    if (von.size() != owner.size())
        return false;
    for (size_t i = 0; i < von.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(von[i])) != owner[i])
            return false;
    return true;
}

} // namespace

Eingetragen eintragen(db::Datenbank::Sperre& db, const std::string& agent_id, const std::string& von,
                      const std::string& an, const std::string& text) {
    std::string geschwaerzt = geheim::geheimnisse_schwaerzen(text);
    if (lib::trimmen_unicode(geschwaerzt).empty())
        return {std::nullopt, "Eintrag ist leer."};
    std::string id = lib::zufall_kennung(10);
    try {
        auto& s =
            db.sql("INSERT INTO entscheidungen(id, agent_id, ts, von, an, schritte, text, status, owner) "
                   "VALUES (?1,?2,?3,?4,?5,'',?6,'gilt',?7)");
        s.bind(1, id);
        s.bind(2, agent_id);
        s.bind(3, lib::jetzt_text());
        s.bind(4, von);
        s.bind(5, an);
        s.bind(6, geschwaerzt);
        s.bind(7, ist_owner(von) ? 1 : 0);
        s.exec();
    } catch (const std::exception& e) {
        return {std::nullopt, e.what()};
    }
    return {std::move(id), {}};
}

} // namespace entscheidungen
