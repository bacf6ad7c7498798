// The helper watch: helper tasks without a sign of life for too long are ended, and their manager
// stops waiting for them.
#include "ereignisse/ereignisse.hpp"
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"
#include "verwaltung/verwaltung.hpp"

#include <cstdio>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

namespace laufzeit {

namespace {

// The latest of the task's start and creation, the newest message of the helper's chat and the ends
// of the newest tool call and model round of its answer.
constexpr const char* LETZTE_AKTIVITAET =
    "MAX(COALESCE(julianday(f.start_at), 0), COALESCE(julianday(f.erstellt_at), 0), COALESCE((SELECT "
    "MAX(julianday(n.ts)) FROM nachrichten n WHERE n.chat_id=g.chat_id), 0), COALESCE((SELECT "
    "MAX(julianday(w.ts) "
    "+ COALESCE(w.dauer_ms, 0) / 86400000.0) FROM werkzeug_aufrufe w WHERE w.nachricht_id=f.nachricht_id), "
    "0), "
    "COALESCE((SELECT MAX(julianday(r.start_at) + COALESCE(r.dauer_ms, 0) / 86400000.0) FROM modell_runden r "
    "WHERE "
    "r.nachricht_id=f.nachricht_id), 0))";

constexpr const char* HAENGT = "f.zustand='laeuft' AND f.fehler IS NULL";

} // namespace

std::vector<HelferKandidat> helfer_leerlauf_lesen(SQLite::Database& verbindung, const std::string& bedingung,
                                                  const std::string& jetzt) {
    SQLite::Statement s(
        verbindung,
        fmt::format(
            "SELECT f.id, f.konto_id, g.name, g.chat_id, f.nachricht_id, m.agent_id, m.zustand, "
            "CAST(ROUND((julianday(?1) - {}) * 1440) AS INTEGER), COALESCE((SELECT w.zustand='laeuft' FROM "
            "werkzeug_aufrufe w WHERE w.nachricht_id=f.nachricht_id ORDER BY w.ts DESC, w.rowid DESC LIMIT "
            "1), 0) FROM aufgaben f JOIN agenten g ON g.id=f.agent_id LEFT JOIN aufgaben m ON "
            "m.id=f.eltern_id "
            "WHERE g.art='helfer' AND f.nachricht_id IS NOT NULL AND {}",
            LETZTE_AKTIVITAET, bedingung));
    s.bind(1, jetzt);
    std::vector<HelferKandidat> liste;
    while (s.executeStep()) {
        HelferKandidat k;
        k.aufgabe = s.getColumn(0).getString();
        k.konto_id = s.getColumn(1).getString();
        k.helfer = s.getColumn(2).getString();
        k.chat_id = s.getColumn(3).getString();
        k.nachricht_id = s.getColumn(4).getString();
        k.manager_id = db::optional_text(s.getColumn(5));
        k.manager_zustand = db::optional_text(s.getColumn(6));
        k.leerlauf_min = s.getColumn(7).isNull() ? 0 : s.getColumn(7).getInt64();
        k.werkzeug_laeuft = s.getColumn(8).getInt() != 0;
        liste.push_back(std::move(k));
    }
    return liste;
}

std::vector<HelferKandidat> neustart_helfer_lesen(SQLite::Database& verbindung, const std::string& jetzt) {
    return helfer_leerlauf_lesen(
        verbindung, "f.zustand='wartet' AND f.letzter_fehler='Server neu gestartet' AND f.wartet_bis IS NULL",
        jetzt);
}

int helferaufgabe_beenden(SQLite::Database& verbindung, const HelferKandidat& k, const std::string& jetzt) {
    SQLite::Statement n(verbindung,
                        "UPDATE nachrichten SET zustand='abgebrochen', fehler=COALESCE(fehler, ?1), "
                        "dauer_ms=COALESCE(dauer_ms, CAST((julianday(?3) - julianday(ts)) * 86400000 AS "
                        "INTEGER)) WHERE id=?2 AND zustand='laeuft'");
    n.bind(1, k.grund);
    n.bind(2, k.nachricht_id);
    n.bind(3, jetzt);
    n.exec();
    ereignisse::offene_werkzeuge_abbrechen(verbindung, k.nachricht_id);
    SQLite::Statement a(verbindung, "UPDATE aufgaben SET zustand='fehler', fehler=?1, wartet_bis=NULL, "
                                    "ende_at=COALESCE(ende_at, ?2) WHERE id=?3 AND zustand IN "
                                    "('laeuft','wartet','gestoppt','braucht_dich')");
    a.bind(1, k.grund);
    a.bind(2, jetzt);
    a.bind(3, k.aufgabe);
    return a.exec();
}

void beendete_helfer_pruefen(ereignisse::ServerZustand& zustand, const Dienste& dienste, int64_t jetzt_ms) {
    if (zustand.laeuft_aus && zustand.laeuft_aus->load())
        return;
    const std::string jetzt = lib::zeit_text_aus_ms(jetzt_ms);
    std::vector<HelferKandidat> kandidaten;
    {
        auto db = zustand.db();
        try {
            for (auto& k : helfer_leerlauf_lesen(db.verbindung(), HAENGT, jetzt))
                if (k.leerlauf_min >= (k.werkzeug_laeuft ? 100 : 20)) {
                    k.grund = fmt::format("hängt: keine Aktivität seit {} min", k.leerlauf_min);
                    kandidaten.push_back(std::move(k));
                }
        } catch (const std::exception&) {
        }
        try {
            for (auto& k : neustart_helfer_lesen(db.verbindung(), jetzt))
                if (k.leerlauf_min >= 30) {
                    k.grund = fmt::format(
                        "durch Neustart beendet: Wiederaufnahme nach {} min nicht gestartet", k.leerlauf_min);
                    kandidaten.push_back(std::move(k));
                }
        } catch (const std::exception&) {
        }
    }
    for (const auto& k : kandidaten) {
        // Only the task's own answer is stopped: a newer answer of the same chat belongs to other work.
        bool eigene = false;
        {
            auto laeufe = zustand.laeufe->sperren();
            const auto it = laeufe->find(k.chat_id);
            eigene = it != laeufe->end() && it->second.nachricht_id == k.nachricht_id;
        }
        if (eigene) {
            try {
                antwort_abbrechen(zustand, k.chat_id, k.grund);
            } catch (const std::exception&) {
            }
        }
        try {
            auto db = zustand.db();
            if (helferaufgabe_beenden(db.verbindung(), k, jetzt) == 0)
                continue;
            verwaltung::protokollieren(db.verbindung(), k.konto_id, k.konto_id, "helfer_beendet", k.aufgabe,
                                       k.grund);
        } catch (const std::exception&) {
            continue;
        }
        ereignisse::senden(zustand, k.konto_id, {{"art", "laufzeit"}, {"stand", true}});
        if (k.manager_id && k.manager_zustand != std::optional<std::string>("gestoppt")) {
            bool not_aus;
            {
                auto db = zustand.db();
                not_aus = not_aus_aktiv(db.verbindung(), k.konto_id);
            }
            if (!not_aus)
                manager_benachrichtigen(
                    zustand, dienste, k.konto_id, *k.manager_id,
                    fmt::format(
                        "Helfer {} (Aufgabe {}) ist beendet: {}. Prüfe seinen Stand (Dateien, git status, "
                        "Commits) und beauftrage ihn neu oder mach selbst weiter. Warte nicht weiter auf "
                        "ihn.",
                        k.helfer, k.aufgabe, k.grund));
        }
        std::fputs(
            fmt::format("helfer-wache: {} (Aufgabe {}) beendet – {}\n", k.helfer, k.aufgabe, k.grund).c_str(),
            stderr);
    }
}

} // namespace laufzeit
