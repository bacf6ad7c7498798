// The engine's status, load state and load routes as the chat view uses them: one engine request
// each, the answer shaped for the page, and the loaded model's level and context remembered.
#include "chats/katalog.hpp"
#include "chats/zugang.hpp"

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "zugang/zugang.hpp"

#include <fmt/format.h>

namespace chats {

namespace {

constexpr const char* TEXT_ENGINE_AUS = "Die Zelta Engine ist gerade nicht erreichbar.";
constexpr const char* TEXT_STUFE = "Nur Q6 und darunter sind wählbar.";
constexpr auto STATUS_GRENZE = std::chrono::seconds(2);
constexpr auto LADEN_GRENZE = std::chrono::seconds(5);
constexpr uint32_t KONTEXT_MIN = 512;
constexpr uint32_t KONTEXT_MAX = 200000;

lib::Fehler engine_aus() {
    return lib::Fehler(503, "engine_aus", TEXT_ENGINE_AUS);
}

// The load request's optional fields: absent and null count alike.
const nlohmann::json* feld(const nlohmann::json& koerper, const char* name) {
    auto it = koerper.find(name);
    if (it == koerper.end() || it->is_null())
        return nullptr;
    return &*it;
}

} // namespace

// GET /api/v1/engine/status
http::Antwort engine_status(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    sitzung::sitzung_pruefen(anfrage, zustand);
    auto antwort =
        direkt_modus::engine_anfrage(zustand, STATUS_GRENZE, std::nullopt, "/v1/status", false, std::nullopt);
    if (!antwort)
        throw engine_aus();
    uint16_t status = antwort->status >= 100 && antwort->status <= 999 ? antwort->status : 502;
    return http::Antwort::json(antwort->wert, status);
}

// GET /api/v1/engine/laden
http::Antwort engine_laden_stand(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    if (!wer.konto.hauptnutzer) {
        bool erlaubt;
        {
            auto db = zustand.db();
            erlaubt = !direkt_modus::engine_modelle_erlaubt(db, wer.konto.id).empty();
        }
        if (!erlaubt)
            throw lib::Fehler(403, "engine_nur_owner",
                              "Die Zelta Engine ist nur für den Hauptnutzer freigegeben.");
    }
    auto antwort =
        direkt_modus::engine_anfrage(zustand, STATUS_GRENZE, std::nullopt, "/v1/laden", false, std::nullopt);
    if (!antwort || antwort->wert.is_null() || antwort->status < 200 || antwort->status > 299)
        throw engine_aus();
    if (auto kontext = engine_kontext_lesen(antwort->wert))
        modelle::engine_kontext_setzen(*kontext);
    return http::Antwort::json(antwort->wert);
}

// POST /api/v1/engine/laden
http::Antwort engine_laden(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    auto gelesen = http::json_koerper(anfrage);
    const auto& koerper = lib::json_objekt(gelesen);
    std::string modell = lib::text_feld(koerper, "modell");
    std::optional<std::string> stufe_gesendet;
    if (const auto* s = feld(koerper, "stufe")) {
        if (!s->is_string())
            throw lib::TextFehler(422, "Ungültiger JSON-Inhalt: Feld „stufe“: Text erwartet.");
        stufe_gesendet = s->get<std::string>();
    }
    std::optional<uint32_t> kontext;
    if (const auto* k = feld(koerper, "kontext")) {
        if (!k->is_number_unsigned() || k->get<uint64_t>() > 4294967295u)
            throw lib::TextFehler(
                422, "Ungültiger JSON-Inhalt: Feld „kontext“: Zahl von 0 bis 4294967295 erwartet.");
        kontext = static_cast<uint32_t>(k->get<uint64_t>());
    }
    const nlohmann::json* karten = feld(koerper, "karten");

    if (!wer.konto.hauptnutzer)
        throw lib::Fehler(403, "engine_nur_owner", "Laden darf nur der Hauptnutzer.");
    if (!modelle::ist_quantisiert(modell) || modell.size() > 120)
        throw lib::Fehler(400, "engine_stufe_gesperrt", TEXT_STUFE);
    std::optional<std::string> stufe;
    if (stufe_gesendet) {
        std::string t(lib::trimmen(*stufe_gesendet));
        for (auto& c : t)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        stufe = std::move(t);
    } else {
        stufe = modelle::stufe_aus_modell(modell);
    }
    if (stufe && *stufe != "Q2" && *stufe != "Q3" && *stufe != "Q4" && *stufe != "Q5" && *stufe != "Q6")
        throw lib::Fehler(400, "engine_stufe_gesperrt", TEXT_STUFE);
    if (kontext && (*kontext < KONTEXT_MIN || *kontext > KONTEXT_MAX))
        throw lib::Fehler(400, "engine_kontext_ungueltig",
                          fmt::format("Kontext nur {} bis {} Token.", KONTEXT_MIN, KONTEXT_MAX));
    nlohmann::json laden = {{"modell", modell}};
    if (stufe)
        laden["stufe"] = *stufe;
    if (karten)
        laden["karten"] = modelle::karten_pruefen(*karten);
    if (kontext)
        laden["kontext"] = *kontext;

    auto antwort =
        direkt_modus::engine_anfrage(zustand, LADEN_GRENZE, std::nullopt, "/v1/laden", true, laden);
    if (!antwort)
        throw engine_aus();
    const auto& wert = antwort->wert;
    bool ist_objekt = wert.is_object();
    if (antwort->status == 405 || (antwort->status == 404 && !(ist_objekt && wert.contains("status"))))
        return http::Antwort::json({{"laden", "beim_chat"}, {"modell", modell}});
    if (antwort->status < 200 || antwort->status > 299) {
        std::string fehler = "unbekannt";
        if (ist_objekt)
            if (auto it = wert.find("fehler"); it != wert.end() && it->is_string())
                fehler = lib::zeichen_anfang(it->get_ref<const std::string&>(), 300);
        uint16_t status = antwort->status >= 400 && antwort->status <= 599 ? antwort->status : 502;
        throw lib::Fehler(
            status, "engine_laden_fehler",
            fmt::format("Die Engine konnte das Modell nicht laden ({}): {}", antwort->status, fehler));
    }
    if (stufe)
        modelle::engine_stufe_merken(*stufe);
    if (kontext)
        modelle::engine_kontext_setzen(*kontext);
    nlohmann::json ergebnis = {{"laden", "gestartet"},
                               {"modell", modell},
                               {"status", "laedt"},
                               {"stufe", stufe ? nlohmann::json(*stufe) : nlohmann::json(nullptr)},
                               {"kontext", kontext ? nlohmann::json(*kontext) : nlohmann::json(nullptr)}};
    if (ist_objekt)
        for (const auto& [k, v] : wert.items())
            ergebnis[k] = v;
    return http::Antwort::json(ergebnis, antwort->status);
}

} // namespace chats
