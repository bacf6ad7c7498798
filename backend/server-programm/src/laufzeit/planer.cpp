// The planner: a lease in table leader decides which of several server processes on one database
// runs the background work; every 15 s one pass.
#include "ereignisse/ereignisse.hpp"
#include "laufzeit/laufzeit.hpp"
#include "laufzeit/zeitplaene.hpp"
#include "lib/lib.hpp"

#include <cstdio>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

namespace laufzeit {

bool leader_sichern(SQLite::Database& verbindung, const std::string& name, const std::string& besitzer,
                    int64_t sekunden, int64_t jetzt_ms) {
    try {
        // The times come from the caller's clock, in the one text form whose order is time order.
        SQLite::Statement s(verbindung,
                            "INSERT INTO leader(name, besitzer, bis) VALUES(?1, ?2, ?3) ON CONFLICT(name) "
                            "DO UPDATE SET besitzer=excluded.besitzer, bis=excluded.bis WHERE "
                            "leader.besitzer=excluded.besitzer OR leader.bis < ?4");
        s.bind(1, name);
        s.bind(2, besitzer);
        s.bind(3, lib::zeit_text_aus_ms(jetzt_ms + sekunden * 1000));
        s.bind(4, lib::zeit_text_aus_ms(jetzt_ms));
        return s.exec() == 1;
    } catch (const SQLite::Exception&) {
        return false;
    }
}

bool waechter_ist_an(SQLite::Database& v) {
    const auto an = db::einstellung_lesen(v, "waechter.an");
    const auto pause = db::einstellung_lesen(v, "waechter.pause");
    return (!an || *an == "1") && pause != std::optional<std::string>("1");
}

std::vector<std::string> waechter_hindernisse(SQLite::Database& verbindung, const std::string& pause_pfad) {
    std::vector<std::string> gruende;
    try {
        if (!waechter_ist_an(verbindung))
            gruende.push_back("Schalter aus");
    } catch (const SQLite::Exception&) {
    }
    std::error_code fehler;
    if (!pause_pfad.empty() && std::filesystem::exists(pause_pfad, fehler))
        gruende.push_back("Pausendatei");
    try {
        if (db::einstellung_lesen(verbindung, "laufzeit.not_aus") == std::optional<std::string>("1"))
            gruende.push_back("Not-Aus");
    } catch (const SQLite::Exception&) {
    }
    return gruende;
}

namespace {

void leader_uebernehmen(ereignisse::ServerZustand& zustand, int64_t jetzt_ms) {
    bool an;
    {
        auto db = zustand.db();
        an = waechter_hindernisse(db.verbindung(), waechter_pause_pfad()).empty();
    }
    // Manager work of a process that is gone runs no more: it is closed, and given again while the
    // watchdog is on.
    const uint64_t neu = nach_neustart_fortsetzen(zustand, 20, an, jetzt_ms);
    std::fputs(fmt::format("Waechter: Leader uebernommen, {} verwaiste Manager-Aufgabe(n) neu angestossen "
                           "(Waechter {})\n",
                           neu, an ? "an" : "aus")
                   .c_str(),
               stdout);
    std::fflush(stdout);
}

} // namespace

void wartende_agenten_anstossen(ereignisse::ServerZustand& zustand, const Dienste& dienste,
                                const std::function<bool()>& weiter) {
    std::vector<std::string> agenten;
    try {
        auto db = zustand.db();
        auto& s =
            db.sql("SELECT DISTINCT agent_id FROM aufgaben WHERE zustand='wartet' AND (wartet_bis IS NULL OR "
                   "wartet_bis <= ?1)");
        s.bind(1, lib::zeit_text_aus_ms(zustand.uhr().jetzt_ms()).substr(0, 19) + "Z");
        while (s.executeStep())
            agenten.push_back(s.getColumn(0).getString());
    } catch (const SQLite::Exception&) {
        return;
    }
    for (const auto& agent : agenten) {
        if (!weiter())
            return;
        naechste_aufgabe_starten(zustand, dienste, agent);
    }
}

void planer_takt(ereignisse::ServerZustand& zustand, const Dienste& dienste, PlanerStand& stand,
                 const std::function<int64_t()>& uhr) {
    // Every process announces new chat reports after the rest of the tick, holder or not.
    struct MeldungenZuletzt {
        ereignisse::ServerZustand& zustand;
        const Dienste& dienste;
        ~MeldungenZuletzt() {
            if (dienste.meldungen_einplanen)
                dienste.meldungen_einplanen(zustand);
        }
    } zuletzt{zustand, dienste};
    const bool laeuft_aus = zustand.laeuft_aus && zustand.laeuft_aus->load();
    bool halter = false;
    {
        auto db = zustand.db();
        // A draining holder keeps its lease so that no one recovers work that still runs; it takes
        // no lease it does not hold.
        if (!laeuft_aus || stand.halter)
            halter = leader_sichern(db.verbindung(), stand.name, stand.besitzer, PLANER_LEASE_S, uhr());
    }
    stand.gesichert_ms = uhr();
    if (halter && !stand.halter && !laeuft_aus)
        leader_uebernehmen(zustand, uhr());
    stand.halter = halter;
    // Every process stops the runs of held managers in its own registry, holder or not.
    angehaltene_manager_pruefen(zustand, uhr());
    if (!halter || laeuft_aus)
        return;
    // Between jobs the holder renews after 5 s and ends the pass when it lost the lease.
    const auto weiter = [&] {
        if (uhr() - stand.gesichert_ms < 5000)
            return true;
        bool ok;
        {
            auto db = zustand.db();
            ok = leader_sichern(db.verbindung(), stand.name, stand.besitzer, PLANER_LEASE_S, uhr());
        }
        stand.gesichert_ms = uhr();
        stand.halter = ok;
        return ok;
    };
    faellige_zeitplaene_ausfuehren(zustand, dienste, uhr());
    if (!weiter())
        return;
    wartende_agenten_anstossen(zustand, dienste, weiter);
    if (dienste.themen_buendeln && weiter())
        dienste.themen_buendeln(zustand);
    if (weiter())
        beendete_helfer_pruefen(zustand, dienste, uhr());
    if (weiter())
        nachreichen_zustellen(zustand, dienste);
    if (weiter())
        wecker_pruefen(zustand, dienste, uhr());
    if (dienste.pflege_anstossen && weiter())
        dienste.pflege_anstossen(zustand);
    if (dienste.frist_anstossen && weiter())
        dienste.frist_anstossen(zustand);
    if (weiter())
        waechter::takt_ausfuehren(zustand, stand.waechter, uhr());
}

void planer_ausfuehren(ereignisse::ServerZustand zustand, Dienste dienste) {
    PlanerStand stand;
    stand.besitzer = besitzer_bilden();
    const auto uhr = [&zustand] { return zustand.uhr().jetzt_ms(); };
    auto naechster = std::chrono::steady_clock::now();
    for (;;) {
        // A pass that fails (a database busy past its wait, say) is repeated with the next tick;
        // escaping this thread would end the whole server.
        try {
            planer_takt(zustand, dienste, stand, uhr);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Planer: Durchgang abgebrochen: %s\n", e.what());
        }
        naechster += std::chrono::seconds(PLANER_TAKT_S);
        std::this_thread::sleep_until(naechster);
    }
}

} // namespace laufzeit
