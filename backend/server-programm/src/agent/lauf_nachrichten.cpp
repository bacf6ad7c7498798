// Short messages between the members of a team run: storing one, matching its recipient against a
// member's label, and handing the waiting ones to a member with its next tool result.
#include <fmt/format.h>

#include "agent/agent.hpp"
#include "lib/lib.hpp"

namespace team {

namespace {

constexpr std::string_view TRENNER = " \u00b7";

} // namespace

std::string name_normalisieren(std::string_view text) {
    std::string t = lib::klein_unicode(lib::trimmen_unicode(text));
    std::string aus;
    aus.reserve(t.size());
    for (size_t i = 0; i < t.size(); ++i) {
        if (t.compare(i, 2, "\u00fc") == 0) {
            aus += "ue";
            ++i;
        } else {
            aus += t[i];
        }
    }
    return aus;
}

std::string name_teil(std::string_view wer) {
    size_t p = wer.find(TRENNER);
    return lib::trimmen_unicode(wer.substr(0, p));
}

std::string empfaenger(std::string_view wer) {
    return name_normalisieren(wer.substr(0, wer.find(TRENNER)));
}

bool empfaenger_passt(std::string_view an, std::string_view wer) {
    const std::string x = name_normalisieren(an);
    if (x.empty())
        return false;
    if (x == "alle")
        return true;
    const std::string y = name_normalisieren(wer);
    if (x == y)
        return true;
    return y.starts_with(x) && std::string_view(y).substr(x.size()).starts_with(TRENNER);
}

} // namespace team

namespace agent {

namespace {

constexpr size_t NACHRICHT_MAX = 2000;

} // namespace

std::optional<std::pair<std::string, std::string>> absender_bezeichnen(db::Datenbank::Sperre& db,
                                                                       const std::string& chat_id) {
    try {
        auto& s = db.sql("SELECT agent_id, titel FROM chats WHERE id=?1");
        s.bind(1, chat_id);
        std::optional<std::pair<std::string, std::string>> aus;
        if (s.executeStep() && !s.getColumn(0).isNull() && !s.getColumn(1).isNull()) {
            std::string agent_id = s.getColumn(0).getString();
            if (agent_id.starts_with("rollen:"))
                aus.emplace(agent_id.substr(7), s.getColumn(1).getString());
        }
        s.reset();
        return aus;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::variant<int64_t, std::string> nachricht_an(db::Datenbank::Sperre& db, const std::string& lauf_id,
                                                const std::optional<std::string>& von_chat,
                                                const std::string& von_wer, std::string_view an_roh,
                                                std::string_view text_roh) {
    const std::string an = lib::trimmen_unicode(an_roh);
    const std::string text = lib::trimmen_unicode(text_roh);
    if (an.empty())
        return std::string("Wem soll die Nachricht gehen?");
    if (text.empty())
        return std::string("Die Nachricht ist leer.");
    if (lib::zeichen_zaehlen(text) > NACHRICHT_MAX)
        return fmt::format("Die Nachricht ist zu lang (höchstens {} Zeichen).", NACHRICHT_MAX);
    try {
        bool gefunden = false;
        {
            auto& s = db.sql("SELECT id, titel FROM chats WHERE agent_id=?1");
            s.bind(1, "rollen:" + lauf_id);
            while (!gefunden && s.executeStep()) {
                if (von_chat && s.getColumn(0).getString() == *von_chat)
                    continue;
                gefunden = team::empfaenger_passt(an, s.getColumn(1).getString());
            }
            s.reset();
        }
        if (!gefunden)
            return fmt::format("Kein Empfänger „{}“ in diesem Lauf.", an);
        auto& i = db.sql("INSERT INTO lauf_nachrichten(lauf_id, von_chat, von_wer, an, text, seit) VALUES "
                         "(?1,?2,?3,?4,?5,?6)");
        i.bind(1, lauf_id);
        db::binden(i, 2, von_chat);
        i.bind(3, von_wer);
        i.bind(4, an);
        i.bind(5, text);
        i.bind(6, lib::jetzt_text());
        i.exec();
        return db.verbindung().getLastInsertRowid();
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

std::vector<std::pair<std::string, std::string>> lauf_nachrichten_abholen(db::Datenbank::Sperre& db,
                                                                          const std::string& lauf_id,
                                                                          const std::string& chat_id,
                                                                          const std::string& wer) {
    const std::string name = team::empfaenger(wer);
    struct Zeile {
        int64_t id;
        std::string von_wer, an, text;
    };
    std::vector<Zeile> zeilen;
    {
        auto& s = db.sql(
            "SELECT n.id, n.von_wer, n.an, n.text FROM lauf_nachrichten n WHERE n.lauf_id=?1 AND "
            "(n.von_chat IS NULL OR n.von_chat<>?2) AND NOT EXISTS (SELECT 1 FROM "
            "lauf_nachricht_zustellung z WHERE z.nachricht_id=n.id AND z.empfaenger=?3) ORDER BY n.id");
        s.bind(1, lauf_id);
        s.bind(2, chat_id);
        s.bind(3, name);
        while (s.executeStep())
            zeilen.push_back({s.getColumn(0).getInt64(), s.getColumn(1).getString(),
                              s.getColumn(2).getString(), s.getColumn(3).getString()});
        s.reset();
    }
    std::vector<std::pair<std::string, std::string>> aus;
    for (auto& z : zeilen) {
        if (!team::empfaenger_passt(z.an, wer) || team::empfaenger(z.von_wer) == name)
            continue;
        auto& i = db.sql("INSERT OR IGNORE INTO lauf_nachricht_zustellung(nachricht_id, empfaenger, anzeige, "
                         "chat_id, seit) VALUES (?1,?2,?3,?4,?5)");
        i.bind(1, z.id);
        i.bind(2, name);
        i.bind(3, team::name_teil(wer));
        i.bind(4, chat_id);
        i.bind(5, lib::jetzt_text());
        i.exec();
        aus.emplace_back(std::move(z.von_wer), std::move(z.text));
    }
    return aus;
}

std::string lauf_nachrichten_zustellen(const LaufKontext& k, std::string text) {
    if (!k.chat_id)
        return text;
    try {
        auto db = k.zustand.db();
        auto lauf = absender_bezeichnen(db, *k.chat_id);
        if (!lauf)
            return text;
        for (const auto& [von, nachricht] :
             lauf_nachrichten_abholen(db, lauf->first, *k.chat_id, lauf->second))
            text += fmt::format("\n\nNachricht von {}: {}", von, nachricht);
    } catch (const std::exception&) {
    }
    return text;
}

} // namespace agent
