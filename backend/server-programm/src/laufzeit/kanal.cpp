// What a manager hears of its helpers' tasks outside the hand-over: a failed start, a result after
// a restart, a result after the manager's own task ended.
#include "laufzeit/laufzeit.hpp"

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace laufzeit {

void helferstart_fehlschlag_melden(ereignisse::ServerZustand& zustand, const Dienste& dienste,
                                   const std::string& aufgabe_id, const std::string& fehler) {
    std::string konto_id, name, manager;
    std::optional<std::string> manager_zustand;
    try {
        auto db = zustand.db();
        auto& s =
            db.sql("SELECT f.konto_id, g.name, m.agent_id, m.zustand FROM aufgaben f JOIN agenten g ON "
                   "g.id=f.agent_id JOIN aufgaben m ON m.id=f.eltern_id WHERE f.id=?1 AND g.art='helfer'");
        s.bind(1, aufgabe_id);
        const bool da = s.executeStep();
        if (da) {
            konto_id = s.getColumn(0).getString();
            name = s.getColumn(1).getString();
            manager = s.getColumn(2).getString();
            manager_zustand = db::optional_text(s.getColumn(3));
        }
        s.reset();
        if (!da)
            return;
    } catch (const std::exception&) {
        return;
    }
    if (manager_zustand == std::optional<std::string>("gestoppt"))
        return;
    {
        auto db = zustand.db();
        if (not_aus_aktiv(db.verbindung(), konto_id))
            return;
    }
    manager_benachrichtigen(
        zustand, dienste, konto_id, manager,
        fmt::format("Helfer {} (Aufgabe {}) ist beendet: Start gescheitert – {}. Prüfe den "
                    "Stand und beauftrage ihn neu oder mach selbst weiter.",
                    name, aufgabe_id, fehler));
}

namespace {

constexpr const char* NEUSTART_MARKE = "Server neu gestartet";

std::string ergebnis_kuerzen(const std::optional<std::string>& ergebnis) {
    return lib::zeichen_anfang(ergebnis.value_or(""), 4000);
}

} // namespace

void neustart_helferergebnis_melden(ereignisse::ServerZustand& zustand, const Dienste& dienste,
                                    const std::string& nachricht_id) {
    std::string aufgabe, konto_id, name;
    std::optional<std::string> ergebnis, manager;
    try {
        auto db = zustand.db();
        auto& s = db.sql(
            "SELECT f.id, f.konto_id, g.name, f.ergebnis, (SELECT m.agent_id FROM aufgaben m WHERE "
            "m.id=f.eltern_id) FROM aufgaben f JOIN agenten g ON g.id=f.agent_id WHERE f.nachricht_id=?1 "
            "AND f.quelle='manager' AND f.zustand='fertig' AND f.letzter_fehler=?2 AND g.art='helfer' AND "
            "f.eltern_id IS NOT NULL");
        s.bind(1, nachricht_id);
        s.bind(2, NEUSTART_MARKE);
        const bool da = s.executeStep();
        if (da) {
            aufgabe = s.getColumn(0).getString();
            konto_id = s.getColumn(1).getString();
            name = s.getColumn(2).getString();
            ergebnis = db::optional_text(s.getColumn(3));
            manager = db::optional_text(s.getColumn(4));
        }
        s.reset();
        if (!da)
            return;
    } catch (const std::exception&) {
        return;
    }
    if (!manager || manager->empty())
        return;
    manager_benachrichtigen(
        zustand, dienste, konto_id, *manager,
        fmt::format("Helfer {} (Aufgabe {}) ist nach dem Neustart fertig geworden. Ergebnis:\n{}", name,
                    aufgabe, ergebnis_kuerzen(ergebnis)));
}

std::optional<HelferNachEnde> helferergebnis_nach_ende_lesen(SQLite::Database& verbindung,
                                                             const std::string& nachricht_id) {
    try {
        SQLite::Statement s(
            verbindung,
            "SELECT f.id, f.konto_id, g.name, f.ergebnis, m.agent_id, m.zustand FROM aufgaben f JOIN "
            "agenten g ON g.id=f.agent_id JOIN aufgaben m ON m.id=f.eltern_id WHERE f.nachricht_id=?1 "
            "AND f.quelle='manager' AND f.zustand='fertig' AND g.art='helfer' AND "
            "COALESCE(f.letzter_fehler,'')<>?2");
        s.bind(1, nachricht_id);
        s.bind(2, NEUSTART_MARKE);
        if (!s.executeStep())
            return std::nullopt;
        const std::string manager_zustand = s.getColumn(5).getString();
        // A manager task that still runs, waits or was stopped gets nothing from here.
        if (manager_zustand != "fertig" && manager_zustand != "fehler")
            return std::nullopt;
        return HelferNachEnde{s.getColumn(0).getString(), s.getColumn(1).getString(),
                              s.getColumn(2).getString(), db::optional_text(s.getColumn(3)),
                              s.getColumn(4).getString()};
    } catch (const SQLite::Exception&) {
        return std::nullopt;
    }
}

void helferergebnis_nach_ende_melden(ereignisse::ServerZustand& zustand, const Dienste& dienste,
                                     const std::string& nachricht_id) {
    std::optional<HelferNachEnde> fund;
    {
        auto db = zustand.db();
        fund = helferergebnis_nach_ende_lesen(db.verbindung(), nachricht_id);
        if (fund && not_aus_aktiv(db.verbindung(), fund->konto_id))
            fund.reset();
    }
    if (!fund)
        return;
    manager_benachrichtigen(
        zustand, dienste, fund->konto_id, fund->manager_id,
        fmt::format("Helfer {} (Aufgabe {}) ist nach dem Ende deines Laufs fertig geworden. "
                    "Ergebnis:\n{}\nPrüfe es (Commit, Test) und mach mit dem nächsten Schritt "
                    "weiter.",
                    fund->helfer, fund->aufgabe, ergebnis_kuerzen(fund->ergebnis)));
}

} // namespace laufzeit
