#include "programm/auslaufen.hpp"
#include "vorschau/vorschau.hpp"

#include "ereignisse/ereignisse.hpp"
#include "laufzeit/laufzeit.hpp"

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pthread.h>

namespace auslaufen {

std::atomic<bool> stoppt{false};

namespace {
void zeile(const std::string& text) {
    std::string z = text + "\n";
    std::fwrite(z.data(), 1, z.size(), stdout);
    std::fflush(stdout);
}

sigset_t stopp_signale() {
    sigset_t menge;
    sigemptyset(&menge);
    sigaddset(&menge, SIGINT);
    sigaddset(&menge, SIGTERM);
    return menge;
}

// The lease goes back on every way out; while draining the planner kept it, so that no other
// process took up work that still ran here.
void lease_freigeben(ereignisse::ServerZustand& zustand) {
    auto db = zustand.db();
    laufzeit::leader_freigeben(db.verbindung(), "planer", laufzeit::besitzer_bilden());
}
} // namespace

void signale_vorbereiten() {
    sigset_t menge = stopp_signale();
    pthread_sigmask(SIG_BLOCK, &menge, nullptr);
}

uint64_t stopp_warten_lesen() {
    const char* wert = std::getenv("ZELTA_STOPP_WARTEN");
    if (!wert || !*wert)
        return 0;
    std::string_view text(wert);
    if (text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return 0;
    // Leading zeros and every value up to the largest 64-bit one count; only an overflow gives 0.
    uint64_t sekunden = 0;
    auto [ende, fehler] = std::from_chars(text.data(), text.data() + text.size(), sekunden);
    if (fehler != std::errc() || ende != text.data() + text.size())
        return 0;
    return sekunden;
}

uint64_t laufende_zaehlen() {
    return 0;
}

uint64_t laeufe_unterbrechen(ereignisse::ServerZustand& zustand) {
    zustand.laeuft_aus->exchange(true);
    std::vector<ereignisse::LaufEintrag> genommen;
    {
        auto laeufe = zustand.laeufe->sperren();
        for (auto& [_, eintrag] : *laeufe)
            genommen.push_back(std::move(eintrag));
        laeufe->clear();
    }
    for (auto& eintrag : genommen) {
        eintrag.stopp->store(true);
        if (eintrag.abbrechen)
            eintrag.abbrechen();
    }
    for (auto& eintrag : genommen) {
        if (eintrag.tokens_uebertragen) {
            try {
                eintrag.tokens_uebertragen();
            } catch (...) {
            }
        }
        std::string text, denken;
        {
            std::lock_guard sperre(eintrag.teil->mutex);
            text = eintrag.teil->text;
            denken = eintrag.teil->denken;
        }
        {
            auto db = zustand.db();
            try {
                laufzeit::teilantwort_speichern(db, eintrag.nachricht_id, text, denken,
                                                "Server neu gestartet – Antwort abgebrochen");
            } catch (...) {
            }
            try {
                auto& s =
                    db.sql("UPDATE aufgaben SET zustand='wartet', wartet_bis=NULL, letzter_fehler='Server "
                           "neu gestartet', fehler=NULL, ende_at=NULL WHERE nachricht_id=?1 AND "
                           "zustand='laeuft'");
                s.bind(1, eintrag.nachricht_id);
                s.exec();
            } catch (...) {
            }
            try {
                ereignisse::offene_werkzeuge_abbrechen(db.verbindung(), eintrag.nachricht_id);
            } catch (...) {
            }
        }
        if (eintrag.kanal_senden) {
            try {
                eintrag.kanal_senden(nlohmann::json{{"art", "neu_verbinden"}});
            } catch (...) {
            }
        }
        if (eintrag.kanal_schliessen)
            eintrag.kanal_schliessen();
    }
    return genommen.size();
}

void beenden_abwarten(ereignisse::ServerZustand zustand) {
    sigset_t menge = stopp_signale();
    int signal = 0;
    sigwait(&menge, &signal); // when waiting cannot be set up, go on as if the signal had come
    stoppt.store(true);

    uint64_t grenze = stopp_warten_lesen();
    if (grenze > 0) {
        auto start = std::chrono::steady_clock::now();
        for (;;) {
            uint64_t laufend;
            {
                auto laeufe = zustand.laeufe->sperren();
                laufend = laeufe->size();
            }
            laufend += laufende_zaehlen();
            if (laufend == 0) {
                zeile("Beenden: nichts laeuft mehr");
                // No development server of a preview outlives the server and keeps its port.
                vorschau::alle_beenden();
                lease_freigeben(zustand);
                std::_Exit(0);
            }
            auto vergangen = [&] {
                return static_cast<uint64_t>(
                    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
                        .count());
            };
            if (vergangen() >= grenze) {
                zeile(
                    fmt::format("Beenden: Wartezeit {} s vorbei, {} Antworten laufen noch", grenze, laufend));
                vorschau::alle_beenden();
                lease_freigeben(zustand);
                std::_Exit(0);
            }
            if (vergangen() % 30 == 0)
                zeile(fmt::format("Beenden wartet: {} Antworten laufen noch", laufend));
            std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::seconds(1));
        }
    }

    vorschau::alle_beenden();

    lease_freigeben(zustand);
    uint64_t n = laeufe_unterbrechen(zustand);
    // Chat answers end as "abgebrochen" with their text so far; only tasks are taken up again.
    zeile(fmt::format("Beenden: {} Laeufe unterbrochen – Antworten bleiben abgebrochen gespeichert, Aufgaben "
                      "laufen nach dem Start weiter",
                      n));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::fflush(nullptr);
    std::_Exit(0);
}

http::Antwort auslauf_schicht(http::Anfrage& anfrage, const http::Weiter& weiter) {
    if (stoppt.load() && anfrage.pfad != "/api/info") {
        auto antwort = http::Antwort::text(503, "Server laeuft aus – bitte gleich erneut versuchen");
        antwort.kopfzeilen.emplace_back("retry-after", "1");
        return antwort;
    }
    return weiter(anfrage);
}

} // namespace auslaufen
