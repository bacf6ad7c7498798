// Loading a model in the direct mode: the checks of a load request against fixed limits and the
// engine's own card reports, the choice of a quantisation level the engine says fits, and the load
// routine that reads the status twice, sends the load call and records it.
#include "engine/direkt_modus.hpp"

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "modelle/modelle.hpp"
#include "verwaltung/verwaltung.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

namespace direkt_modus {

namespace {

using nlohmann::json;

constexpr size_t MODELL_MAX = 120;
constexpr uint32_t KONTEXT_MIN = 512;
constexpr uint32_t KONTEXT_MAX = 200000;
constexpr size_t KARTE_MAX = 16;
constexpr size_t KARTEN_MAX = 32;
constexpr size_t STUFE_MAX = 12;
constexpr uint32_t KONTEXT_FRAGE_VORGABE = 8192;
constexpr const char* ENGINE_AUS = "Die ZELTA Engine ist gerade nicht erreichbar.";

bool enthalten(const std::vector<std::string>& liste, std::string_view wert) {
    return std::find(liste.begin(), liste.end(), wert) != liste.end();
}

std::string verbinden(const std::vector<std::string>& teile, std::string_view zwischen) {
    std::string text;
    for (const auto& t : teile) {
        if (!text.empty())
            text += zwischen;
        text += t;
    }
    return text;
}

// The engine's "fehler" text cut to its first characters, else "unbekannt".
std::string fehler_text(const json& wert, size_t zeichen) {
    if (wert.is_object())
        if (auto it = wert.find("fehler"); it != wert.end() && it->is_string())
            return lib::zeichen_anfang(it->get_ref<const std::string&>(), zeichen);
    return "unbekannt";
}

// A requested level: at most 12 ASCII letters, digits, "-" or "_", never bf16; upper-cased.
std::optional<std::string> stufe_lesen(const std::string& roh) {
    std::string stufe = lib::trimmen_unicode(roh);
    if (stufe.size() > STUFE_MAX)
        return std::nullopt;
    for (auto& c : stufe) {
        bool erlaubt = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
        if (!erlaubt)
            return std::nullopt;
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    if (stufe.find("BF16") != std::string::npos)
        return std::nullopt;
    return stufe;
}

} // namespace

std::variant<json, Ablehnung> laden_pruefen(const LadenAnfrage& anfrage, const std::vector<json>& lesungen) {
    const std::string modell = lib::trimmen_unicode(anfrage.modell);
    if (modell.empty() || modell.size() > MODELL_MAX || !modelle::ist_quantisiert(modell))
        return Ablehnung{"engine_stufe_gesperrt", "Dieses Modell ist nicht ladbar (nur Q6 und darunter)."};
    if (anfrage.kontext && (*anfrage.kontext < KONTEXT_MIN || *anfrage.kontext > KONTEXT_MAX))
        return Ablehnung{"engine_kontext_ungueltig",
                         fmt::format("Kontext nur {} bis {} Token.", KONTEXT_MIN, KONTEXT_MAX)};

    std::vector<std::string> karten;
    for (const auto& roh : anfrage.karten) {
        std::string karte = lib::trimmen_unicode(roh);
        if (karte.empty() || karte.size() > KARTE_MAX || enthalten(karten, karte))
            continue;
        karten.push_back(std::move(karte));
    }
    if (karten.empty())
        return Ablehnung{"karten_fehlen", "Wähle mindestens eine Karte."};
    if (karten.size() > KARTEN_MAX)
        return Ablehnung{"karten_zu_viele", "Zu viele Karten gewählt."};

    for (const auto& lesung : lesungen) {
        const json zusammen = status_zusammenfassen(lesung);
        const json& gemeldet = zusammen["karten"];
        for (const auto& karte : karten) {
            bool bekannt = std::any_of(gemeldet.begin(), gemeldet.end(),
                                       [&](const json& k) { return k["id"] == karte; });
            if (!bekannt)
                return Ablehnung{"karte_unbekannt",
                                 fmt::format("Karte Bus {} meldet die Engine nicht.", karte)};
        }
        const json moe = moe_stand(lesung);
        if (moe["aktiv"].get<bool>()) {
            std::vector<std::string> belegt;
            for (const auto& karte : karten)
                if (std::find(moe["karten"].begin(), moe["karten"].end(), karte) != moe["karten"].end())
                    belegt.push_back(karte);
            if (!belegt.empty())
                return Ablehnung{"karten_moe",
                                 fmt::format("Karten belegt durch MoE ({}).", verbinden(belegt, ", "))};
        }
        for (const auto& k : gemeldet) {
            const json& id = k["id"];
            const json& belegt = k["belegt_gb"];
            if (id.is_string() && enthalten(karten, id.get_ref<const std::string&>()) && belegt.is_number() &&
                belegt.get<double>() > 1.0)
                return Ablehnung{"karte_belegt",
                                 fmt::format("Karte Bus {} ist belegt ({:.1f} GB). Erst entladen.",
                                             id.get_ref<const std::string&>(), belegt.get<double>())};
        }
    }

    json koerper = {{"modell", modell}, {"karten", karten}, {"tensor_parallel", karten.size() >= 2}};
    if (auto stufe = modelle::quant_stufe(modell))
        koerper["stufe"] = *stufe;
    if (anfrage.kontext)
        koerper["kontext"] = *anfrage.kontext;
    return koerper;
}

std::variant<std::string, std::string> stufe_waehlen(const json& antwort, uint32_t kontext,
                                                     const std::vector<std::string>& karten) {
    using Aus = std::variant<std::string, std::string>;
    auto ablehnen = [](std::string text) { return Aus(std::in_place_index<1>, std::move(text)); };
    const json* fassungen = nullptr;
    if (antwort.is_object())
        if (auto it = antwort.find("fassungen"); it != antwort.end() && it->is_array() && !it->empty())
            fassungen = &*it;
    if (!fassungen)
        return ablehnen("Die Engine meldet keine ladbare Stufe für dieses Modell.");
    for (const auto& f : *fassungen) {
        if (!f.is_object())
            continue;
        auto passt = f.find("passt");
        if (passt == f.end() || *passt != true)
            continue;
        auto stufe = f.find("stufe");
        if (stufe == f.end() || !stufe->is_string())
            return ablehnen("Die Engine meldet keine Stufe.");
        return Aus(std::in_place_index<0>, stufe->get<std::string>());
    }
    std::vector<std::string> gruende;
    for (const auto& f : *fassungen) {
        auto text = [&f](const char* name, const char* sonst) {
            if (f.is_object())
                if (auto it = f.find(name); it != f.end() && it->is_string())
                    return it->get<std::string>();
            return std::string(sonst);
        };
        gruende.push_back(text("stufe", "?") + ": " + text("grund", "passt nicht"));
    }
    return ablehnen(
        fmt::format("Kontext {} passt auf Bus {} mit keiner Stufe ({}). Kleineren Kontext oder mehr "
                    "Karten wählen.",
                    kontext, verbinden(karten, "+"), verbinden(gruende, "; ")));
}

json modell_laden(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                  const LadenAnfrage& anfrage) {
    auto erste = engine_status_holen(zustand, konto_id);
    if (!erste)
        throw lib::Fehler(503, "engine_aus", ENGINE_AUS);
    // Two readings a second apart: a card the engine is just filling shows up in the second one.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto zweite = engine_status_holen(zustand, konto_id);
    if (!zweite)
        zweite = erste;
    auto geprueft = laden_pruefen(anfrage, {*erste, *zweite});
    if (auto* ablehnung = std::get_if<Ablehnung>(&geprueft))
        throw lib::Fehler(409, ablehnung->code, std::move(ablehnung->text));
    json koerper = std::get<json>(std::move(geprueft));

    if (anfrage.stufe && !lib::trimmen_unicode(*anfrage.stufe).empty()) {
        auto stufe = stufe_lesen(*anfrage.stufe);
        if (!stufe)
            throw lib::Fehler(400, "engine_qstufe", "Stufe ungültig.");
        koerper["stufe"] = *stufe;
    }
    if (!koerper.contains("stufe")) {
        const uint32_t kontext = anfrage.kontext.value_or(KONTEXT_FRAGE_VORGABE);
        auto frage = engine_anfrage(zustand, std::chrono::seconds(5), konto_id,
                                    fmt::format("/v1/status?kontext={}", kontext), false, std::nullopt);
        auto stufe = stufe_waehlen(frage ? frage->wert : json(nullptr), kontext, anfrage.karten);
        if (stufe.index() == 1)
            throw lib::Fehler(409, "engine_laden_fehler", std::get<1>(std::move(stufe)));
        koerper["stufe"] = std::get<0>(std::move(stufe));
    }

    auto antwort = engine_anfrage(zustand, std::chrono::seconds(5), konto_id, "/v1/laden", true, koerper);
    if (!antwort)
        throw lib::Fehler(503, "engine_aus", ENGINE_AUS);
    if (antwort->status < 200 || antwort->status > 299)
        throw lib::Fehler(502, "engine_laden_fehler",
                          fmt::format("Die Engine konnte das Modell nicht laden ({}): {}", antwort->status,
                                      fehler_text(antwort->wert, 300)));
    if (anfrage.kontext)
        modelle::engine_kontext_setzen(*anfrage.kontext);
    {
        auto db = zustand.db();
        verwaltung::protokollieren(db.verbindung(), konto_id, konto_id, "engine_direkt_laden",
                                   fmt::format("{} auf {}", anfrage.modell, koerper["karten"].dump()),
                                   std::nullopt);
    }
    const json& wert = antwort->wert;
    json status = "laedt";
    if (wert.is_object())
        if (auto it = wert.find("status"); it != wert.end())
            status = *it;
    return {{"ok", true},
            {"status", std::move(status)},
            {"karten", koerper["karten"]},
            {"tensor_parallel", koerper["tensor_parallel"]},
            {"karten_bestaetigt", wert.is_object() && wert.contains("karten")}};
}

} // namespace direkt_modus
