#include "lokale_engine/stand.hpp"

#include "bruecke/link.hpp"
#include "engine_kern/grafikkarte.hpp"
#include "engine_kern/ki_ordner.hpp"
#include "engine_kern/wache.hpp"
#include "lokale_engine/download.hpp"
#include "lokale_engine/katalog.hpp"

#include <filesystem>
#include <optional>
#include <thread>

namespace desktop::lokale_engine {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json oder_null(const std::optional<std::string>& w) {
    return w ? json(*w) : json();
}

bool ist_datei(const fs::path& p) {
    std::error_code f;
    return fs::is_regular_file(p, f);
}

bool groesse_passt(const fs::path& p, uint64_t bytes) {
    std::error_code f;
    const uint64_t n = fs::file_size(p, f);
    return !f && n == bytes;
}

json modell_zustand_mit(const KartenUrteil& karte, const std::optional<DownloadStand>& download,
                        const std::string& id, bool vorhanden) {
    if (!karte.passt)
        return {{"fortschritt", nullptr}, {"grund", karte.text}, {"zustand", "karte_passt_nicht"}};
    if (download && download->modell == id)
        return {{"fortschritt", download->fortschritt ? json(*download->fortschritt) : json()},
                {"grund", oder_null(download->grund)},
                {"zustand", download->zustand}};
    return {
        {"fortschritt", nullptr}, {"grund", nullptr}, {"zustand", vorhanden ? "bereit" : "herunterladen"}};
}

} // namespace

json modell_zustand(const std::string& id, bool vorhanden) {
    return modell_zustand_mit(karte(), stand_lesen(), id, vorhanden);
}

json stand_melden() {
    const KartenUrteil urteil = karte();
    const std::vector<LokalesModell> katalog = katalog_gespeichert_lesen();
    const fs::path ordner = modell_ordner();
    const std::optional<DownloadStand> download = stand_lesen();

    json modelle = json::object();
    for (const LokalesModell& m : katalog) {
        bool vorhanden = !m.dateien.empty();
        for (const ModellDatei& d : m.dateien)
            if (!(vorhanden = groesse_passt(ordner / d.name, d.bytes)))
                break;
        modelle[m.id] = modell_zustand_mit(urteil, download, m.id, vorhanden);
    }
    json oben;
    auto standard =
        std::find_if(katalog.begin(), katalog.end(), [](const LokalesModell& m) { return m.standard; });
    if (katalog.empty()) {
        const std::string datei = "qwen3.8-27b-unzensiert-q4km-deen.gguf";
        const bool vorhanden = ist_datei(ordner / datei) && ist_datei(ordner / (datei + ".idmap.json"));
        oben = modell_zustand_mit(urteil, download, "qwen3.8-27b-lokal-q4", vorhanden);
    } else {
        oben = modelle[standard != katalog.end() ? standard->id : katalog.front().id];
    }

    bool bereit = oben["zustand"] == "bereit";
    for (const auto& [id, eintrag] : modelle.items())
        bereit = bereit || eintrag["zustand"] == "bereit";
    engine_api::KI_BIBLIOTHEK_VORGABE.store(bereit);

    return {{"typ", "lokale_engine.stand"},
            {"zustand", oben["zustand"]},
            {"fortschritt", oben["fortschritt"]},
            {"grund", oben["grund"]},
            {"karte", urteil.passt ? json(urteil.text) : json()},
            {"modelle", std::move(modelle)}};
}

json ohne_fortschritt(const json& nachricht) {
    json kopie = nachricht;
    if (!kopie.is_object())
        return kopie;
    kopie["fortschritt"] = nullptr;
    if (auto m = kopie.find("modelle"); m != kopie.end() && m->is_object())
        for (auto& [id, eintrag] : m->items())
            if (eintrag.is_object())
                eintrag["fortschritt"] = nullptr;
    return kopie;
}

void stand_takt(const StandTakt& t) {
    bool weg_vorher = t.weg();
    std::optional<json> zuletzt;
    auto zuletzt_zeit = t.jetzt();
    while (t.weiter()) {
        json nachricht = t.melden();
        const bool weg = t.weg();
        if (weg && !weg_vorher)
            t.weg_eingeschaltet();
        weg_vorher = weg;
        if (t.verbunden()) {
            const bool erzwungen = t.neu_senden();
            const auto vergangen = std::max<int64_t>(
                0, std::chrono::duration_cast<std::chrono::seconds>(t.jetzt() - zuletzt_zeit).count());
            const bool senden =
                erzwungen || !zuletzt || vergangen > 14 ||
                (nachricht != *zuletzt &&
                 !(ohne_fortschritt(nachricht) == ohne_fortschritt(*zuletzt) && vergangen < 2));
            if (senden && t.senden(nachricht)) {
                zuletzt = std::move(nachricht);
                zuletzt_zeit = t.jetzt();
            }
        } else {
            zuletzt.reset();
        }
        t.pause(std::chrono::milliseconds(500));
    }
}

void stand_schleife() {
    StandTakt t;
    t.weg = engine_api::bibliothek_gewaehlt;
    t.weg_eingeschaltet = [] {
        engine_kern::wache_starten();
        // The server learns the engine capability only from a new "hallo".
        bruecke::neu_verbinden.store(true);
    };
    t.verbunden = bruecke::ist_verbunden;
    t.neu_senden = [] { return bruecke::stand_nach_verbinden.exchange(false); };
    t.senden = bruecke::senden;
    t.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    stand_takt(t);
    while (true)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

void stand_faden_starten() {
    (void)stand_melden();
    std::thread(stand_schleife).detach();
}

} // namespace desktop::lokale_engine
