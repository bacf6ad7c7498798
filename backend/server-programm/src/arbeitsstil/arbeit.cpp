// The work runs a manager hands out: the state of one and its stop, with the registry of running
// role runs that the stop goes through.
#include <map>
#include <mutex>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "arbeitsstil/rollenlauf.hpp"
#include "ereignisse/ereignisse.hpp"
#include "laufzeit/laufzeit.hpp"

namespace arbeitsstil {

namespace {

using json = nlohmann::json;

constexpr const char* UNBEKANNT = "lauf_id unbekannt";
constexpr const char* LAEUFT_NICHT = "Diese Arbeit läuft nicht (mehr).";

std::mutex& rollen_mutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, LaufendeRolle, std::less<>>& laufende_rollen() {
    static std::map<std::string, LaufendeRolle, std::less<>> laeufe;
    return laeufe;
}

} // namespace

void rollenlauf_anmelden(const std::string& lauf_id, LaufendeRolle eintrag) {
    std::lock_guard sperre(rollen_mutex());
    laufende_rollen()[lauf_id] = std::move(eintrag);
}

void lauf_chat_merken(const std::string& lauf_id, const std::string& chat_id) {
    std::lock_guard sperre(rollen_mutex());
    if (auto it = laufende_rollen().find(lauf_id); it != laufende_rollen().end())
        it->second.chats.push_back(chat_id);
}

void rollenlauf_abmelden(const std::string& lauf_id) {
    std::lock_guard sperre(rollen_mutex());
    laufende_rollen().erase(lauf_id);
}

bool rollenlauf_laeuft(ereignisse::ServerZustand& zustand, const std::string& aufgabe_id) {
    std::optional<std::string> lauf_id;
    try {
        auto db = zustand.db();
        SQLite::Statement s(db.verbindung(),
                            "SELECT id FROM rollen_laeufe WHERE aufgabe_id=?1 AND zustand='laeuft'");
        s.bind(1, aufgabe_id);
        if (s.executeStep())
            lauf_id = s.getColumn(0).getString();
    } catch (const std::exception&) {
    }
    if (!lauf_id)
        return false;
    std::vector<std::string> chats;
    {
        std::lock_guard sperre(rollen_mutex());
        if (auto it = laufende_rollen().find(*lauf_id); it != laufende_rollen().end()) {
            it->second.stopp->store(true);
            chats = it->second.chats;
        }
    }
    // The answers are ended outside the registry's lock: ending one takes the answers' registry.
    for (const auto& chat : chats)
        laufzeit::antwort_abbrechen(zustand, chat, "Gestoppt (Not-Aus, Aufgaben- oder Bildschirm-Stopp)");
    return true;
}

std::variant<json, std::string> arbeit_stand(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                             const std::string& lauf_id) {
    json aus;
    try {
        auto db = zustand.db();
        // Another account's task is as unknown as one that does not exist.
        SQLite::Statement s(db.verbindung(),
                            "SELECT zustand, start_at, text FROM aufgaben WHERE id=?1 AND konto_id=?2");
        s.bind(1, lauf_id);
        s.bind(2, konto_id);
        if (!s.executeStep())
            return std::string(UNBEKANNT);
        auto text_oder_null = [&](int i) {
            return s.getColumn(i).isNull() ? json(nullptr) : json(s.getColumn(i).getString());
        };
        aus = {{"lauf_id", lauf_id},           {"zustand", text_oder_null(0)}, {"seit", text_oder_null(1)},
               {"auftrag", text_oder_null(2)}, {"letzte_aktivitaet", ""},      {"stand", nullptr}};
    } catch (const std::exception&) {
        return std::string(UNBEKANNT);
    }
    if (auto eintrag = stand_nachsehen(lauf_id)) {
        aus["letzte_aktivitaet"] = eintrag->first;
        aus["stand"] = std::move(eintrag->second);
    }
    if (aus["stand"].is_null()) {
        try {
            auto db = zustand.db();
            SQLite::Statement s(
                db.verbindung(),
                "SELECT stand FROM rollen_laeufe WHERE aufgabe_id=?1 ORDER BY start_at DESC LIMIT 1");
            s.bind(1, lauf_id);
            if (s.executeStep() && !s.getColumn(0).isNull()) {
                json stand = json::parse(s.getColumn(0).getString(), nullptr, false);
                if (!stand.is_discarded())
                    aus["stand"] = std::move(stand);
            }
        } catch (const std::exception&) {
        }
    }
    return aus;
}

std::optional<std::string> arbeit_stoppen(ereignisse::ServerZustand& zustand, const std::string& agent_id,
                                          const std::string& lauf_id) {
    bool laeuft = false;
    try {
        auto db = zustand.db();
        SQLite::Statement s(db.verbindung(),
                            "SELECT zustand='laeuft' FROM aufgaben WHERE id=?1 AND agent_id=?2");
        s.bind(1, lauf_id);
        s.bind(2, agent_id);
        if (!s.executeStep())
            return UNBEKANNT;
        laeuft = s.getColumn(0).getInt() != 0;
    } catch (const std::exception&) {
        return UNBEKANNT;
    }
    if (!laeuft || !rollenlauf_laeuft(zustand, lauf_id))
        return LAEUFT_NICHT;
    return std::nullopt;
}

} // namespace arbeitsstil
