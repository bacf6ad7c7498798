// GET /api/v1/engine-status: six fields of the local engine's own status for signed-in accounts and
// their pages, through a PC of the caller (or one granted to it) or straight from the engine service.
#include "artefakte/artefakte.hpp"

#include <future>

#include <nlohmann/json.hpp>

#include "lib/lib.hpp"
#include "modelle/modelle.hpp"
#include "zugang/zugang.hpp"

namespace artefakte {

using json = nlohmann::json;

namespace {

constexpr auto GRENZE = std::chrono::seconds(3);
constexpr size_t KOERPER_MAX = 8 * 1024 * 1024;

lib::Fehler engine_aus() {
    return lib::Fehler(503, "engine_aus", "Engine nicht erreichbar");
}

// The status of the PC engine; nothing when no answer came within the limit.
std::optional<std::pair<uint16_t, std::string>> ueber_pc(modelle::openai::Bruecke& bruecke,
                                                         const std::string& geraet) {
    using B = modelle::openai::Bruecke;
    const auto ende = std::chrono::steady_clock::now() + GRENZE;
    std::stop_source stopp;
    std::string fehler;
    auto kopf = std::async(std::launch::async, [&] {
        return bruecke.engine_anfrage_senden(B::TunnelAnfrage{geraet, "engine", "GET", "/v1/status", {}, ""},
                                             fehler, stopp.get_token());
    });
    if (kopf.wait_until(ende) != std::future_status::ready) {
        // The bridge gives the request up at the stop; its answer is not waited for beyond that.
        stopp.request_stop();
        kopf.wait();
        return std::nullopt;
    }
    auto antwort = kopf.get();
    if (!antwort)
        return std::nullopt;
    std::string koerper;
    while (true) {
        const auto jetzt = std::chrono::steady_clock::now();
        if (jetzt >= ende)
            return std::nullopt;
        std::string stueck;
        const auto art =
            antwort->naechstes(std::chrono::duration_cast<std::chrono::milliseconds>(ende - jetzt), stueck);
        if (art == B::Lesen::ende)
            break;
        if (art != B::Lesen::stueck || koerper.size() + stueck.size() > KOERPER_MAX)
            return std::nullopt;
        koerper += stueck;
    }
    return std::pair<uint16_t, std::string>(antwort->status(), std::move(koerper));
}

json sechs_felder(const json& stand) {
    json aus = json::object();
    for (const char* k : {"karten", "modell", "modellStand", "spiel", "waechter", "zeit"}) {
        const auto it = stand.is_object() ? stand.find(k) : stand.end();
        aus[k] = stand.is_object() && it != stand.end() ? *it : json(nullptr);
    }
    return aus;
}

} // namespace

http::Antwort engine_status(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const auto umgebung = lib::umgebung_lesen("ZELTA_ENGINE_ADRESSE");
    const std::string adresse =
        umgebung && lib::utf8_gueltig(*umgebung) ? *umgebung : std::string("http://127.0.0.1:7750");
    // Only a PC of the caller, or one whose owner granted it engine use, is ever asked.
    if (auto bruecke = modelle::openai::bruecke_aktuell())
        if (auto geraet = bruecke->engine_staende(wer.konto.id);
            geraet && bruecke->geraet_erlaubt(wer.konto.id, *geraet)) {
            const auto antwort = ueber_pc(*bruecke, *geraet);
            if (!antwort || antwort->first < 200 || antwort->first > 299)
                throw engine_aus();
            const json stand = lib::json_fremd_lesen(antwort->second, 64);
            return http::Antwort::json(sechs_felder(stand.is_discarded() ? json(nullptr) : stand));
        }
    modelle::HttpAnfrage holen;
    holen.methode = "GET";
    holen.url = adresse + "/v1/status";
    const auto h = modelle::http_holen(holen, GRENZE, KOERPER_MAX);
    if (h.ausgang != modelle::HttpHolen::Ausgang::fertig || h.status < 200 || h.status > 299)
        throw engine_aus();
    const json stand = lib::json_fremd_lesen(h.koerper, 64);
    if (stand.is_discarded())
        throw engine_aus();
    return http::Antwort::json(sechs_felder(stand));
}

} // namespace artefakte
