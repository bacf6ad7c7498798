// A manager's look at the tasks it gave its helpers, and the record that keeps a helper's late
// result for delivery when the manager stopped waiting for it.
#include <fmt/format.h>

#include "agent/agent.hpp"
#include "lib/lib.hpp"

namespace agent {

namespace {

using json = nlohmann::json;

constexpr std::string_view NACHREICHEN = laufzeit::NACHREICHEN_PRAEFIX;

std::optional<std::string> spalte(SQLite::Statement& s, int i) {
    return s.getColumn(i).isNull() ? std::nullopt : std::optional<std::string>(s.getColumn(i).getString());
}

} // namespace

NachreichenVormerkung::~NachreichenVormerkung() {
    nachreichen_vormerken(*this);
}

bool nachreichen_vormerken(NachreichenVormerkung& vormerkung) {
    if (!vormerkung.scharf || !vormerkung.zustand.datenbank)
        return false;
    vormerkung.scharf = false;
    const std::string schluessel = std::string(NACHREICHEN) + vormerkung.satz.aufgabe;
    const std::string wert = vormerkung.satz.als_text();
    try {
        auto db = vormerkung.zustand.db();
        db::einstellung_setzen(db.verbindung(), schluessel, wert);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

WerkzeugErgebnis helfer_stand(ereignisse::ServerZustand& zustand, const std::string& agent_id,
                              std::string_view id_roh) {
    const std::string id = lib::trimmen_unicode(id_roh);
    if (id.empty())
        return {"Feld „id“ fehlt: Aufgaben-Id aus helfer_beauftragen oder Id des Helfers.", true};
    try {
        auto db = zustand.db();
        auto& s =
            db.sql("SELECT a.id, h.name, a.zustand, a.erstellt_at, a.start_at, a.ende_at, a.ergebnis, "
                   "a.fehler FROM aufgaben a JOIN agenten h ON h.id=a.agent_id\n"
                   "WHERE h.eltern_id=?1 AND a.quelle='manager' AND (a.id=?2 OR a.agent_id=?2) ORDER BY "
                   "a.erstellt_at DESC LIMIT 1");
        s.bind(1, agent_id);
        s.bind(2, id);
        if (!s.executeStep()) {
            s.reset();
            return {fmt::format("Kein Helfer-Auftrag „{}“ von dir gefunden.", id), true};
        }
        const std::string aufgabe = s.getColumn(0).getString();
        auto start = spalte(s, 4), ende = spalte(s, 5), ergebnis = spalte(s, 6), fehler = spalte(s, 7);
        json bericht = {{"aufgabe", aufgabe},
                        {"helfer", s.getColumn(1).getString()},
                        {"zustand", s.getColumn(2).getString()},
                        {"erstellt_at", s.getColumn(3).getString()},
                        {"start_at", start ? json(*start) : json(nullptr)},
                        {"ende_at", ende ? json(*ende) : json(nullptr)}};
        s.reset();
        if (ergebnis && !ergebnis->empty())
            bericht["ergebnis"] = lib::zeichen_anfang(*ergebnis, 20000);
        if (fehler && !fehler->empty())
            bericht["fehler"] = *fehler;
        bool vorgemerkt = false;
        try {
            auto& n = db.sql("SELECT 1 FROM einstellungen WHERE schluessel=?1");
            n.bind(1, std::string(NACHREICHEN) + aufgabe);
            vorgemerkt = n.executeStep();
            n.reset();
        } catch (const std::exception&) {
        }
        bericht["wird_nachgereicht"] = vorgemerkt;
        return {bericht.dump(), false};
    } catch (const std::exception& e) {
        return {e.what(), true};
    }
}

} // namespace agent
