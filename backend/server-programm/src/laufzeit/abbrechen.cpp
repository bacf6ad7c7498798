// The emergency stop switch and the stop of a running chat answer.
#include "laufzeit/laufzeit.hpp"

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"

#include <nlohmann/json.hpp>

namespace laufzeit {

bool not_aus_aktiv(SQLite::Database& verbindung, const std::string& konto_id) {
    if (db::einstellung_lesen(verbindung, "laufzeit.not_aus").value_or("") == "1")
        return true;
    try {
        SQLite::Statement s(verbindung, "SELECT not_aus FROM konten WHERE id=?1");
        s.bind(1, konto_id);
        return s.executeStep() && !s.getColumn(0).isNull() && s.getColumn(0).getInt() != 0;
    } catch (const std::exception&) {
        return false;
    }
}

bool teilantwort_speichern(db::Datenbank::Sperre& db, const std::string& nachricht_id,
                           const std::string& text, const std::string& denken, const std::string& grund) {
    auto& s = db.sql(
        "UPDATE nachrichten SET text=?1, denken=?2, zustand='abgebrochen', fehler=COALESCE(fehler, ?4), "
        "dauer_ms=CAST((julianday('now') - julianday(ts)) * 86400000 AS INTEGER) WHERE id=?3 AND "
        "zustand='laeuft'");
    s.bind(1, text);
    denken.empty() ? s.bind(2) : s.bind(2, denken);
    s.bind(3, nachricht_id);
    s.bind(4, grund);
    return s.exec() > 0;
}

bool antwort_abbrechen(ereignisse::ServerZustand& zustand, const std::string& chat_id,
                       const std::string& grund) {
    ereignisse::LaufEintrag eintrag;
    for (int versuch = 0;; ++versuch) {
        {
            auto laeufe = zustand.laeufe->sperren();
            auto it = laeufe->find(chat_id);
            if (it != laeufe->end()) {
                eintrag = std::move(it->second);
                laeufe->erase(it);
                break;
            }
        }
        // A send that is still writing its rows keeps the stop with its claim. Between the two
        // looks it may have put its answer into the map: then the second round finds it there.
        if (zustand.laeufe->vormerkung_stoppen(chat_id, grund))
            return true;
        if (versuch == 1)
            return false;
    }
    eintrag.stopp->store(true);
    if (eintrag.abbrechen)
        eintrag.abbrechen();
    // The round in flight and the totals so far, booked before the partial answer is stored.
    if (eintrag.tokens_uebertragen)
        eintrag.tokens_uebertragen();
    std::string text, denken;
    {
        std::lock_guard sperre(eintrag.teil->mutex);
        text = eintrag.teil->text;
        denken = eintrag.teil->denken;
    }
    bool gespeichert;
    try {
        auto db = zustand.db();
        gespeichert = teilantwort_speichern(db, eintrag.nachricht_id, text, denken, grund);
        auto& a =
            db.sql("UPDATE aufgaben SET zustand='gestoppt', ergebnis=?1, ende_at=?2 WHERE nachricht_id=?3 "
                   "AND zustand IN ('laeuft','braucht_dich','wartet')");
        a.bind(1, text);
        a.bind(2, lib::jetzt_text());
        a.bind(3, eintrag.nachricht_id);
        a.exec();
        ereignisse::offene_werkzeuge_abbrechen(db.verbindung(), eintrag.nachricht_id);
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what());
    }
    // When the answer finished on its own in the same moment, its own end part is the true one.
    if (gespeichert && eintrag.kanal_senden) {
        eintrag.kanal_senden(
            {{"art", "ende"}, {"nachricht_id", eintrag.nachricht_id}, {"zustand", "abgebrochen"}});
    }
    if (eintrag.kanal_schliessen)
        eintrag.kanal_schliessen();
    lauf_extern::ende_melden(zustand, chat_id);
    return true;
}

} // namespace laufzeit
