// The screen session, its stop and its two routes.
#include "bildschirm/sitzung.hpp"

#include <nlohmann/json.hpp>

#include "bildschirm/bildschirm.hpp"
#include "ereignisse/ereignisse.hpp"
#include "http/http.hpp"
#include "laufzeit/laufzeit.hpp"

namespace bildschirm {

using nlohmann::json;

std::atomic<uint64_t> GESPERRT_BIS{0};
std::atomic<uint64_t> EIGENE_EINGABE_MS{0};
std::atomic<uint64_t> SITZUNG_ZAEHLER{0};
SitzungPlatz& SITZUNG = *new SitzungPlatz;

uint64_t uhr_ms() {
    static const auto basis = std::chrono::steady_clock::now();
    const auto jetzt = std::chrono::steady_clock::now();
    if (jetzt < basis)
        return 0;
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(jetzt - basis).count());
}

uint64_t eigene_eingabe_merken() {
    return EIGENE_EINGABE_MS.exchange(bildschirmzeit());
}

json sitzungs_ereignis(bool aktiv, bool gestoppt, const std::string& werkzeug) {
    return {{"art", "bildschirm"}, {"aktiv", aktiv}, {"gestoppt", gestoppt}, {"werkzeug", werkzeug}};
}

void sitzung_schliessen(const ereignisse::ServerZustand& zustand, bool gestoppt) {
    std::optional<BildschirmSitzung> alt;
    {
        std::lock_guard sperre(SITZUNG.mutex);
        alt.swap(SITZUNG.sitzung);
    }
    if (!alt)
        return;
    for (const auto& konto : alt->konten)
        ereignisse::senden(zustand, konto, sitzungs_ereignis(false, gestoppt, alt->werkzeug));
    // Leaving the scope drops the window handle, which ends the notice window.
}

void alles_stoppen(const ereignisse::ServerZustand& zustand) {
    // First, so that no new screen work joins while the answers are being ended.
    GESPERRT_BIS.exchange(bildschirmzeit() + 3000);
    std::vector<std::pair<std::string, std::string>> antworten;
    std::vector<std::string> konten;
    {
        std::lock_guard sperre(SITZUNG.mutex);
        if (SITZUNG.sitzung) {
            antworten = SITZUNG.sitzung->antworten;
            konten = SITZUNG.sitzung->konten;
        }
    }
    ereignisse::ServerZustand z = zustand;
    for (const auto& [konto, chat] : antworten) {
        try {
            laufzeit::antwort_abbrechen(z, chat, std::string(STOPP_TEXT));
        } catch (const std::exception&) {
            // The stop carries on with the other answers; the stop itself has no failure.
        }
    }
    sitzung_schliessen(zustand, true);
}

void standard_routen(http::Router& r, const Anmelden& anmelden, const BrowserZustand& browser_zustand);

http::Router router(Anmelden anmelden, BrowserZustand browser_zustand) {
    http::Router r;
    r.route("GET", "/api/v1/bildschirm/status",
            [anmelden](http::Anfrage& anfrage, ereignisse::ServerZustand& z) {
                anmelden(anfrage, z);
                json aus = {{"aktiv", false}};
                {
                    std::lock_guard sperre(SITZUNG.mutex);
                    if (SITZUNG.sitzung) {
                        const auto jetzt = std::chrono::steady_clock::now();
                        const auto seit = SITZUNG.sitzung->seit;
                        aus["aktiv"] = true;
                        aus["werkzeug"] = SITZUNG.sitzung->werkzeug;
                        aus["seit_s"] =
                            jetzt < seit
                                ? uint64_t{0}
                                : static_cast<uint64_t>(
                                      std::chrono::duration_cast<std::chrono::seconds>(jetzt - seit).count());
                    }
                }
                return http::Antwort::json(aus);
            });
    r.route("POST", "/api/v1/bildschirm/stopp",
            [anmelden](http::Anfrage& anfrage, ereignisse::ServerZustand& z) {
                anmelden(anfrage, z);
                alles_stoppen(z);
                return http::Antwort::json({{"ok", true}});
            });
    standard_routen(r, anmelden, browser_zustand);
    return r;
}

} // namespace bildschirm
