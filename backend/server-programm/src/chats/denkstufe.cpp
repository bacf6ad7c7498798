#include "chats/denkstufe.hpp"

#include "lib/lib.hpp"
#include "pool/pool.hpp"

#include <mutex>
#include <unordered_map>

#include <SQLiteCpp/Statement.h>

namespace chats {

namespace {

constexpr int64_t MAX_FREIGABE_MS = 600000;

// Process-wide: a restart forgets all releases. Entries are only added or replaced; a passed one
// reads as zero milliseconds left.
struct FreigabeTabelle {
    std::mutex mutex;
    std::unordered_map<std::string, int64_t> ende_ms;
};

FreigabeTabelle& freigaben() {
    static FreigabeTabelle tabelle;
    return tabelle;
}

} // namespace

std::optional<std::string> denkstufe_pruefen(bool ohne_agent, bool mitglied_auf_fremdem_abo, bool freigabe_da,
                                             int64_t freigabe_ms_uebrig,
                                             const std::optional<std::string>& angefragt) {
    if (!angefragt)
        return std::nullopt;
    std::string stufe = lib::trimmen_unicode(*angefragt);
    if (stufe.empty() || stufe == "auto")
        return std::nullopt;
    if (stufe == "low" || stufe == "medium" || stufe == "high" || stufe == "xhigh")
        return stufe;
    if (stufe == "max") {
        if (ohne_agent || (!mitglied_auf_fremdem_abo && !freigabe_da))
            throw lib::Fehler(400, "denk_max_freigabe",
                              "Die Stufe max ist teuer und braucht eine Freigabe. Bitte high wählen.");
        if (mitglied_auf_fremdem_abo)
            throw lib::Fehler(403, "denk_max_gesperrt", "Die Stufe max ist auf diesem Abo gesperrt.");
        return freigabe_ms_uebrig > 0 ? "max" : "high";
    }
    throw lib::Fehler(400, "denk_unbekannt",
                      "Diese Denk-Stufe gibt es nicht. Erlaubt: Automatisch, low, medium, high.");
}

void max_freigabe_setzen(const std::string& konto_id, int64_t jetzt_ms) {
    auto& t = freigaben();
    std::lock_guard sperre(t.mutex);
    t.ende_ms[konto_id] = jetzt_ms + MAX_FREIGABE_MS;
}

MaxFreigabe max_freigabe_lesen(const std::string& konto_id, int64_t jetzt_ms) {
    int64_t ende;
    {
        auto& t = freigaben();
        std::lock_guard sperre(t.mutex);
        auto it = t.ende_ms.find(konto_id);
        if (it == t.ende_ms.end())
            return {};
        ende = it->second;
    }
    return {true, ende > jetzt_ms ? ende - jetzt_ms : 0};
}

std::optional<std::string> manager_denkstufe_lesen(db::Datenbank::Sperre& db, const std::string& agent_id) {
    try {
        auto& s = db.sql("SELECT denk FROM agenten WHERE id=?1 AND art='manager'");
        s.bind(1, agent_id);
        std::optional<std::string> stufe;
        if (s.executeStep() && s.getColumn(0).isText()) {
            std::string wert = s.getColumn(0).getString();
            if (wert == "low" || wert == "medium" || wert == "high" || wert == "xhigh")
                stufe = std::move(wert);
        }
        s.reset();
        return stufe;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool denkstufe_genannt(const std::optional<std::string>& stufe) {
    return stufe && (*stufe == "low" || *stufe == "medium" || *stufe == "high" || *stufe == "max");
}

std::string denkstufe_automatisch(db::Datenbank::Sperre& db, const std::string& chat_id,
                                  const std::optional<std::string>& explizit) {
    if (denkstufe_genannt(explizit))
        return *explizit;

    bool manager_chat = false;
    try {
        auto& s = db.sql("SELECT 1 FROM chats c JOIN agenten a ON a.id=c.agent_id WHERE c.id=?1 AND "
                         "a.art='manager'");
        s.bind(1, chat_id);
        manager_chat = s.executeStep();
        s.reset();
    } catch (const std::exception&) {
        manager_chat = false;
    }
    if (manager_chat)
        return "low";

    int fehlschlaege = 0;
    try {
        auto& s =
            db.sql("SELECT zustand FROM nachrichten WHERE chat_id=?1 AND rolle='ki' AND zustand<>'laeuft' "
                   "ORDER BY rowid DESC LIMIT 2");
        s.bind(1, chat_id);
        while (s.executeStep()) {
            std::string zustand = s.getColumn(0).getString();
            if (zustand != "abgebrochen" && zustand != "fehler")
                break;
            ++fehlschlaege;
        }
        s.reset();
    } catch (const std::exception&) {
        return "low";
    }
    static const char* const STUFEN[] = {"low", "medium", "high"};
    return STUFEN[fehlschlaege];
}

bool abo_hoechste_stufe(db::Datenbank::Sperre& db, const std::string& abo_id) {
    std::optional<std::string> plan;
    try {
        auto& s = db.sql("SELECT CASE WHEN art='api' THEN 'x5' ELSE plan END FROM abos WHERE id=?1");
        s.bind(1, abo_id);
        if (s.executeStep() && !s.getColumn(0).isNull())
            plan = s.getColumn(0).getString();
        s.reset();
    } catch (const std::exception&) {
        plan.reset();
    }
    return abo_stufe::plan_stufe_bestimmen(plan) == 0;
}

} // namespace chats
