// Read helpers of the message history: where a subscription came from, the context base load and
// cache sums of a chat, the memory texts of an account.
#include "chats/chats.hpp"

#include "konten/konten.hpp"
#include "laufzeit/laufzeit.hpp"
#include "modelle/modelle.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace chats {

// ---------------------------------------------------------------- history helpers

nlohmann::json abo_herkunft(Sperre& db, const std::string& konto_id, const AboAngabe& angabe) {
    if (!angabe.abo_id)
        return {{"quelle", nullptr}};
    std::string bezeichnung, besitzer;
    std::optional<std::string> anzeigename;
    try {
        auto& s = db.sql("SELECT a.bezeichnung, a.konto_id, k.anzeigename FROM abos a JOIN konten k ON "
                         "k.id=a.konto_id WHERE a.id=?1");
        s.bind(1, *angabe.abo_id);
        if (s.executeStep()) {
            bezeichnung = s.getColumn(0).getString();
            besitzer = s.getColumn(1).getString();
            if (!s.getColumn(2).isNull())
                anzeigename = s.getColumn(2).getString();
        }
    } catch (const std::exception&) {
        bezeichnung.clear();
        besitzer.clear();
        anzeigename.reset();
    }
    bool staff = konten::staff_oder_hauptnutzer(db, konto_id);
    bool owner = false;
    if (staff && (!angabe.eigen || besitzer == konto_id)) {
        try {
            owner = laufzeit::ist_owner(db.verbindung(), konto_id);
        } catch (const std::exception&) {
            owner = false;
        }
    }
    if (owner) {
        bool selbst = besitzer == konto_id;
        nlohmann::json aus = {
            {"quelle", selbst ? "eigen" : "pool"}, {"auto", true}, {"abo_name", bezeichnung}};
        if (selbst || !anzeigename)
            aus["abo_von"] = nullptr;
        else
            aus["abo_von"] = *anzeigename;
        return aus;
    }
    return {{"quelle", angabe.eigen ? "eigen" : "pool"}};
}

std::optional<int64_t> kontext_grundlast_lesen(Sperre& db, const std::string& chat_id) {
    auto& s = db.sql(
        "SELECT tokens_ein FROM nachrichten WHERE chat_id=?1 AND rolle='ki' AND tokens_ein IS NOT NULL "
        "ORDER BY ts, rowid LIMIT 1");
    s.bind(1, chat_id);
    if (!s.executeStep())
        return std::nullopt;
    return s.getColumn(0).getInt64();
}

std::pair<int64_t, int64_t> cache_summen_lesen(Sperre& db, const std::string& chat_id) {
    auto& s =
        db.sql("SELECT COALESCE(SUM(tokens_ein),0), COALESCE(SUM(tokens_cache),0) FROM nachrichten WHERE "
               "chat_id=?1 AND tokens_cache IS NOT NULL");
    s.bind(1, chat_id);
    if (!s.executeStep())
        return {0, 0};
    return {s.getColumn(0).getInt64(), s.getColumn(1).getInt64()};
}

nlohmann::json gedaechtnis_texte(Sperre& db, const std::string& konto_id,
                                 const std::optional<std::string>& liste) {
    nlohmann::json aus = nlohmann::json::array();
    if (!liste)
        return aus;
    nlohmann::json ids = nlohmann::json::parse(*liste, nullptr, false);
    if (!ids.is_array())
        return aus;
    for (const auto& id : ids) {
        if (!id.is_string())
            continue;
        try {
            auto& s =
                db.sql("SELECT text FROM gedaechtnis WHERE id=?1 AND konto_id=?2 AND nicht_erwaehnen=0");
            s.bind(1, id.get<std::string>());
            s.bind(2, konto_id);
            if (s.executeStep())
                aus.push_back({{"id", id}, {"text", s.getColumn(0).getString()}});
        } catch (const std::exception&) {
            // An unreadable entry is left out.
        }
    }
    return aus;
}

} // namespace chats
