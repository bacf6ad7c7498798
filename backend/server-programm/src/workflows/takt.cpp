// The workflow interval loop: every 250 ms one pass of the project change watch on the worker pool,
// and now and then the clean-up of the run branches of all accounts.
#include <future>
#include <thread>

#include "lib/lib.hpp"
#include "workflows/workflows.hpp"

namespace workflows {

werkzeuge::BeobachtungsDienste beobachtungs_dienste(const ereignisse::ServerZustand& zustand,
                                                    LaufStart starten, review::ZugangWaehlen waehlen) {
    werkzeuge::BeobachtungsDienste d;
    d.arbeitsordner_wurzel = [zustand](const std::string& konto) { return arbeitswurzel(zustand, konto); };
    d.workflows_lesen = [](const std::filesystem::path& projekt_ordner) {
        std::vector<werkzeuge::WorkflowAusloeser> aus;
        for (auto& eintrag : workflows_lesen(projekt_ordner)) {
            // A definition with a fault starts nothing until it is mended.
            auto* w = std::get_if<Workflow>(&eintrag.ergebnis);
            if (!w)
                continue;
            aus.push_back({std::move(w->name), w->ausloeser.push, std::move(w->ausloeser.dateien)});
        }
        return aus;
    };
    d.lauf_starten = std::move(starten);
    if (waehlen)
        d.review_starten = [zustand, waehlen = std::move(waehlen)](
                               const std::string& konto, const std::string& projekt,
                               const std::filesystem::path& ordner, const std::string& stand) {
            review::review_nach_commit(zustand, waehlen, konto, projekt, ordner, stand);
        };
    d.not_aus_aktiv = [](SQLite::Database& verbindung, const std::string& konto) {
        return laufzeit::not_aus_aktiv(verbindung, konto);
    };
    return d;
}

void beobachter_lauf(ereignisse::ServerZustand& zustand, const werkzeuge::BeobachtungsDienste& dienste,
                     BeobachterStand& stand) {
    ++stand.durchlaeufe;
    werkzeuge::projekte_beobachten(*zustand.datenbank, dienste, stand.beobachtung,
                                   std::chrono::steady_clock::now());
    // Passes 1, 14401, 28801, …: at 250 ms about once an hour, and at once after a start.
    if (stand.durchlaeufe % AUFRAEUMEN_ALLE == 1)
        zweige_aufraeumen(zustand, std::nullopt);
}

void takt_schleife(ereignisse::ServerZustand zustand, LaufStart starten, std::function<bool()> aufhoeren,
                   review::ZugangWaehlen waehlen) {
    const werkzeuge::BeobachtungsDienste dienste =
        beobachtungs_dienste(zustand, std::move(starten), std::move(waehlen));
    BeobachterStand stand;
    auto faellig = std::chrono::steady_clock::now();
    while (!aufhoeren()) {
        std::this_thread::sleep_until(faellig);
        if (aufhoeren())
            return;
        // The loop waits for each pass, so the state has one owner at a time and needs no lock.
        auto fertig = std::make_shared<std::promise<void>>();
        auto ende = fertig->get_future();
        lib::im_hintergrund([&zustand, &dienste, &stand, fertig] {
            try {
                beobachter_lauf(zustand, dienste, stand);
                fertig->set_value();
            } catch (...) {
                fertig->set_exception(std::current_exception());
            }
        });
        try {
            ende.get();
        } catch (const std::exception& e) {
            std::fputs(("workflow-takt: Durchlauf abgebrochen: " + std::string(e.what()) + "\n").c_str(),
                       stderr);
            stand = BeobachterStand{};
        } catch (...) {
            stand = BeobachterStand{};
        }
        // Ticks missed by a long pass fall due at once, one after the other.
        faellig += TAKT;
    }
}

} // namespace workflows
