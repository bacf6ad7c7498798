#include "engine_api/tunnel.hpp"

#include "basis/basis.hpp"
#include "engine_api/wirt.hpp"
#include "lokale_engine/katalog.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>

namespace desktop::engine_api {

namespace {

using nlohmann::json;

constexpr size_t ABBRUCH_MAX = 200;

std::mutex abbruch_sperre;
std::deque<std::string> abbrueche;

std::string ohne_anfrage(const std::string& pfad) {
    return pfad.substr(0, pfad.find('?'));
}

// A whole answer as the server receives it: head, one piece, end.
void ganz_senden(const json& id, uint16_t status, const std::string& koerper, const NachrichtSender& senden) {
    engine_kern::AntwortZiel ziel(id, senden, nullptr);
    ziel.kopf(status, "application/json");
    ziel.teil(koerper);
    senden(json{{"typ", "engine.ende"}, {"id", id}});
}

} // namespace

void abbrechen(const std::string& id) {
    std::lock_guard sperre(abbruch_sperre);
    abbrueche.push_back(id);
    if (abbrueche.size() > ABBRUCH_MAX)
        abbrueche.pop_front();
}

bool ist_abgebrochen(const std::string& id) {
    std::lock_guard sperre(abbruch_sperre);
    return std::find(abbrueche.begin(), abbrueche.end(), id) != abbrueche.end();
}

json fehler_melden(const json& id, const std::string& text) {
    return json{{"typ", "engine.fehler"}, {"id", id}, {"text", text}};
}

bool pfad_erlaubt(const std::string& pfad) {
    const std::string vorn = ohne_anfrage(pfad);
    const bool angenommen = pfad.rfind("/v1/", 0) == 0 || vorn == "/v1" || vorn == "/models";
    return angenommen && pfad.find("..") == std::string::npos && pfad.find('\\') == std::string::npos;
}

std::optional<ModellAuswahl> modell_auswahl(const std::string& id) {
    const std::vector<lokale_engine::LokalesModell> katalog = lokale_engine::katalog_gespeichert_lesen();
    for (const lokale_engine::LokalesModell& m : katalog)
        if (m.id == id) {
            auto datei = lokale_engine::erste_gguf_datei(m.dateien);
            if (!datei)
                return std::nullopt;
            return ModellAuswahl{std::move(*datei), m.optionen};
        }
    if (katalog.empty() && id == "qwen3.8-27b-lokal-q4")
        return ModellAuswahl{"qwen3.8-27b-unzensiert-q4km-deen", {}};
    return std::nullopt;
}

std::optional<ModellAuswahl> modell_aus_anfrage(const json& koerper) {
    if (!koerper.is_object())
        return std::nullopt;
    auto modell = koerper.find("model");
    if (modell == koerper.end() || !modell->is_string())
        return std::nullopt;
    const std::string& name = modell->get_ref<const std::string&>();
    return modell_auswahl(name.substr(0, name.find('@')));
}

void anfrage_weiterleiten(const json& anfrage, const NachrichtSender& senden) {
    json id;
    if (anfrage.is_object() && anfrage.contains("id"))
        id = anfrage["id"];
    const std::string id_text = id.is_string() ? id.get<std::string>() : std::string();
    auto text_von = [&](const char* name, std::string vorgabe) {
        if (anfrage.is_object()) {
            auto w = anfrage.find(name);
            if (w != anfrage.end() && w->is_string())
                return w->get<std::string>();
        }
        return vorgabe;
    };
    std::string methode = text_von("methode", "GET");
    std::transform(methode.begin(), methode.end(), methode.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const std::string pfad = text_von("pfad", "");
    if (!pfad_erlaubt(pfad) || (methode != "GET" && methode != "POST")) {
        senden(fehler_melden(id, "Pfad oder Methode nicht erlaubt."));
        return;
    }
    std::optional<std::string> koerper = basis::base64_lesen(text_von("body", ""));
    if (!koerper) {
        senden(fehler_melden(id, "Anfrage-Koerper unlesbar."));
        return;
    }
    if (!bibliothek_gewaehlt()) {
        const json kopf = anfrage.is_object() && anfrage.contains("kopf") ? anfrage["kopf"] : json();
        dienst_weiterleiten(id, id_text, methode, pfad, kopf, *koerper, senden);
        return;
    }
    const std::string vorn = ohne_anfrage(pfad);
    if (methode != "POST" || (vorn != "/v1/chat/completions" && vorn != "/v1/completions")) {
        engine_kern::EngineAntwort a = engine_kern::anfrage_bearbeiten(methode, pfad, *koerper);
        ganz_senden(id, a.status, a.koerper.dump(), senden);
        return;
    }
    json koerper_json = json::parse(*koerper, nullptr, false);
    if (auto auswahl = koerper_json.is_discarded() ? std::nullopt : modell_aus_anfrage(koerper_json)) {
        std::optional<std::string> fehler = engine_kern::laden_sicherstellen(
            auswahl->datei, auswahl->optionen, [&id_text] { return ist_abgebrochen(id_text); });
        if (fehler) {
            if (ist_abgebrochen(id_text))
                return;
            ganz_senden(
                id, 503,
                engine::text_anfrage::antwort_schreiben(engine::text_anfrage::fehler_json("engine", *fehler)),
                senden);
            return;
        }
    }
    engine_kern::AntwortZiel ziel(id, senden, [&id_text] { return ist_abgebrochen(id_text); });
    engine_kern::chat_antworten(pfad, *koerper, ziel);
    if (ist_abgebrochen(id_text))
        return;
    senden(json{{"typ", "engine.ende"}, {"id", id}});
}

} // namespace desktop::engine_api
