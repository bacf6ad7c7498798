#include "chats/pfleger.hpp"

#include "lib/lib.hpp"
#include "main_agent/main_agent.hpp"

#include <SQLiteCpp/Statement.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace chats {

namespace {

constexpr size_t EREIGNIS_MINDESTENS = 15;
constexpr size_t EREIGNIS_HOECHSTENS = 600;

// The pieces between runs of Unicode white space, joined by single blanks.
std::string leerraum_zusammenziehen(std::string_view text) {
    auto laenge = static_cast<int32_t>(text.size());
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    std::string aus;
    aus.reserve(text.size());
    bool luecke = false;
    int32_t i = 0;
    while (i < laenge) {
        int32_t anfang = i;
        UChar32 c;
        U8_NEXT(s, i, laenge, c);
        if (c >= 0 && u_isUWhiteSpace(c)) {
            luecke = !aus.empty();
            continue;
        }
        if (luecke)
            aus += ' ';
        luecke = false;
        aus.append(text.substr(static_cast<size_t>(anfang), static_cast<size_t>(i - anfang)));
    }
    return aus;
}

} // namespace

void pfleger_ereignis_melden(db::Datenbank::Sperre& db, const std::string& agent_id, const std::string& art,
                             std::string_view text, int64_t jetzt_ms) {
    std::string einzeilig = leerraum_zusammenziehen(text);
    if (lib::zeichen_zaehlen(einzeilig) < EREIGNIS_MINDESTENS)
        return;
    std::string gekuerzt =
        lib::zeichen_anfang(geheim::geheimnisse_schwaerzen(einzeilig), EREIGNIS_HOECHSTENS);
    try {
        auto& s = db.sql("INSERT INTO pfleger_ereignisse(id, agent_id, art, text, ts, verarbeitet) "
                         "VALUES (?1,?2,?3,?4,?5,0)");
        s.bind(1, lib::zufall_kennung(8));
        s.bind(2, agent_id);
        s.bind(3, art);
        s.bind(4, gekuerzt);
        s.bind(5, lib::zeit_text_aus_ms(jetzt_ms));
        s.exec();
    } catch (const std::exception&) {
        // The keeper misses one event; the message path goes on.
    }
}

std::optional<std::string> chat_agent_finden(db::Datenbank::Sperre& db, const std::string& chat_id) {
    try {
        auto& s = db.sql("SELECT id FROM agenten WHERE chat_id=?1");
        s.bind(1, chat_id);
        std::optional<std::string> agent;
        if (s.executeStep())
            agent = s.getColumn(0).getString();
        s.reset();
        if (!agent)
            return std::nullopt;
        auto& e = db.sql("SELECT COALESCE(eltern_id, id) FROM agenten WHERE id=?1");
        e.bind(1, *agent);
        std::optional<std::string> oben;
        if (e.executeStep())
            oben = e.getColumn(0).getString();
        e.reset();
        return oben;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void nutzer_ereignis_melden(db::Datenbank::Sperre& db, const std::string& chat_id, bool owner,
                            const std::string& text, int64_t jetzt_ms) {
    auto agent = chat_agent_finden(db, chat_id);
    if (!agent)
        return;
    if (owner) {
        // The owner's word goes straight into the book of the manager whose chat this is, which
        // need not be the agent found above.
        try {
            auto& s = db.sql("SELECT id, name FROM agenten WHERE chat_id=?1 AND art='manager'");
            s.bind(1, chat_id);
            std::optional<std::pair<std::string, std::string>> manager;
            if (s.executeStep())
                manager.emplace(s.getColumn(0).getString(), s.getColumn(1).getString());
            s.reset();
            if (manager)
                entscheidungen::eintragen(db, manager->first, "owner", manager->second, text, jetzt_ms);
        } catch (const std::exception&) {
        }
    }
    pfleger_ereignis_melden(db, *agent, owner ? "owner" : "nutzer", text, jetzt_ms);
}

void nutzernachricht_nachbereiten(db::Datenbank::Sperre& db, const std::string& chat_id, bool owner,
                                  const std::string& text, int64_t jetzt_ms) {
    nutzer_ereignis_melden(db, chat_id, owner, text, jetzt_ms);
}

} // namespace chats

namespace chats {

void lauf_ende_melden(db::Datenbank::Sperre& db, const std::string& nachricht_id, const std::string& zustand,
                      const std::string& text, int64_t jetzt_ms) {
    std::optional<std::string> agent;
    try {
        auto& s = db.sql("SELECT agent_id FROM aufgaben WHERE nachricht_id=?1");
        s.bind(1, nachricht_id);
        if (s.executeStep() && !s.getColumn(0).isNull())
            agent = s.getColumn(0).getString();
        s.reset();
        if (!agent)
            return;
        auto& e = db.sql("SELECT COALESCE(eltern_id, id) FROM agenten WHERE id=?1");
        e.bind(1, *agent);
        if (e.executeStep() && !e.getColumn(0).isNull())
            agent = e.getColumn(0).getString();
        e.reset();
    } catch (const std::exception&) {
        if (!agent)
            return;
    }
    pfleger_ereignis_melden(db, *agent, "lauf_ende", "[" + zustand + "] " + text, jetzt_ms);
}

} // namespace chats
