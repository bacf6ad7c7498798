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

namespace {
std::mutex& laeufe_stoppen_mutex() {
    static std::mutex m;
    return m;
}
LaeufeStoppen& laeufe_stoppen() {
    static LaeufeStoppen f;
    return f;
}
} // namespace

void laeufe_stoppen_setzen(LaeufeStoppen stoppen) {
    std::lock_guard l(laeufe_stoppen_mutex());
    laeufe_stoppen() = std::move(stoppen);
}

void alles_stoppen(const ereignisse::ServerZustand& zustand, const std::optional<std::string>& nur_konto) {
    // First, so that no new screen work joins while the answers are being ended.
    GESPERRT_BIS.exchange(bildschirmzeit() + 3000);
    std::vector<std::pair<std::string, std::string>> antworten;
    std::vector<std::string> konten;
    std::optional<std::string> werkzeug; // set: the caller left a session that others still use
    {
        std::lock_guard sperre(SITZUNG.mutex);
        if (SITZUNG.sitzung) {
            auto& s = *SITZUNG.sitzung;
            for (const auto& a : s.antworten)
                if (!nur_konto || a.first == *nur_konto)
                    antworten.push_back(a);
            for (const auto& k : s.konten)
                if (!nur_konto || k == *nur_konto)
                    konten.push_back(k);
            if (nur_konto) {
                std::erase_if(s.antworten, [&](const auto& a) { return a.first == *nur_konto; });
                std::erase(s.konten, *nur_konto);
                if (!s.konten.empty())
                    werkzeug = s.werkzeug;
            }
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
    LaeufeStoppen stoppen;
    {
        std::lock_guard l(laeufe_stoppen_mutex());
        stoppen = laeufe_stoppen();
    }
    if (stoppen)
        for (const auto& konto : konten)
            stoppen(z, konto);
    if (!werkzeug) {
        sitzung_schliessen(zustand, true);
        return;
    }
    for (const auto& konto : konten)
        ereignisse::senden(zustand, konto, sitzungs_ereignis(false, true, *werkzeug));
}

namespace {
// On a cloud server a caller who is no staff member sees and stops only its own screen use.
std::optional<std::string> nur_fuer(const ereignisse::ServerZustand& z, const std::string& konto) {
    if (z.konfig().art == "lokal")
        return std::nullopt;
    try {
        auto db = z.db();
        if (lauf_ort::rolle_hauptnutzer_lesen(db.verbindung(), konto).first == "staff")
            return std::nullopt;
    } catch (const std::exception&) {
    }
    return konto;
}
} // namespace

void standard_routen(http::Router& r, const Anmelden& anmelden, const BrowserZustand& browser_zustand);

http::Router router(Anmelden anmelden, BrowserZustand browser_zustand) {
    http::Router r;
    r.route(
        "GET", "/api/v1/bildschirm/status", [anmelden](http::Anfrage& anfrage, ereignisse::ServerZustand& z) {
            const auto nur = nur_fuer(z, anmelden(anfrage, z));
            json aus = {{"aktiv", false}};
            {
                std::lock_guard sperre(SITZUNG.mutex);
                const auto& s = SITZUNG.sitzung;
                if (s && (!nur || std::find(s->konten.begin(), s->konten.end(), *nur) != s->konten.end())) {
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
                alles_stoppen(z, nur_fuer(z, anmelden(anfrage, z)));
                return http::Antwort::json({{"ok", true}});
            });
    standard_routen(r, anmelden, browser_zustand);
    return r;
}

} // namespace bildschirm
