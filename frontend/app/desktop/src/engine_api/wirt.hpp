// The engine host on the library way: the process-wide load state and the engine's events, the load
// job with its card checks, the automatic load of a requested model, the request run and the
// completion on the loaded model, the status answer and report, and the routing of (method, path, body)
// requests. Nothing here listens on a socket; answers are an HTTP status with a JSON body whose keys
// stand in ascending byte order.
#pragma once

#include "engine_kern/bindung.hpp"
#include "engine_kern/karten.hpp"
#include "engine_kern/ki_ordner.hpp"
#include "engine_kern/modelle.hpp"
#include "engine_kern/wache.hpp"
#include "text_anfrage.hpp"
#include "tokenizer.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace desktop::engine_kern {

// ---- answer bodies ---------------------------------------------------------------------------------

struct EngineAntwort {
    uint16_t status = 200;
    nlohmann::json koerper;
};

// {"error": {"message": text}, "fehler": text}
EngineAntwort fehler_antwort(uint16_t status, std::string text);
inline EngineAntwort fehler_antwort(uint16_t status, const char* text) {
    return fehler_antwort(status, std::string(text));
}
nlohmann::json text_antwort(std::string text);
// Writes an OpenAI-style error answer through the text layer's answer writer.
void fehler_senden(engine::text_anfrage::Verbindung& v, uint16_t status, const char* code,
                   const std::string& meldung);

// ---- load state and events -------------------------------------------------------------------------

struct LadeZustand {
    std::optional<uint64_t> dauer;
    std::optional<std::chrono::steady_clock::time_point> start;
    std::string zustand; // "", "laedt", "geladen", "fehler"
    std::string modell;
    std::vector<std::string> karten;
    std::string fehler;
    std::vector<std::pair<int64_t, int64_t>> paare; // (HIP index, bus)
    std::optional<KartenAnspruch> belegung;
    std::shared_ptr<const engine::tokenizer::Tokenizer> tokenizer;
    uint32_t kontext = 0;
    bool tensor_parallel = false;
    bool einzeln = true;
    nlohmann::json koerper; // the load body, kept for a reload once it reached "geladen"
};

// The engine events of one running request arrive through its channel.
class EreignisKanal {
  public:
    void senden(const KernEreignis& e);
    // Waits up to the limit for the next event; none when the wait ran out.
    std::optional<KernEreignis> empfangen(std::chrono::milliseconds grenze);

  private:
    std::mutex sperre_;
    std::condition_variable cv_;
    std::deque<KernEreignis> warteschlange_;
};

struct AnfrageVerteiler {
    std::mutex sperre;
    std::map<std::string, std::shared_ptr<EreignisKanal>> kanaele;
    std::atomic<uint64_t> zaehler{0};
    std::mutex einzel_sperre;
};

AnfrageVerteiler& verteiler();

// The engine's event handler: delivers the event to the waiting requests, then books it.
void rueckruf(const KernEreignis& e);
void ereignis_verteilen(AnfrageVerteiler& v, const KernEreignis& e);
void ereignis_verbuchen(const KernEreignis& e);
// Gives the guard thread its view of the load state, the unload and the booking of its stops.
void wache_anbinden_einmal();

EngineAntwort entladen();
void beim_beenden_entladen();
// The body of the last load that reached "geladen", none before the first.
std::optional<nlohmann::json> zuletzt_geladen_koerper();
nlohmann::json laden_status();
std::vector<ModellEintrag> modelle_auflisten();
nlohmann::json modelle_antwort();

// ---- load job ---------------------------------------------------------------------------------------

EngineAntwort laden(const nlohmann::json& koerper);
Optionen argumente_bauen(const std::string& modellpfad, const std::vector<int64_t>& hip, uint32_t kontext,
                         bool tensor_parallel, const std::optional<std::pair<uint32_t, uint32_t>>& ende);

// What the card checks give the load job.
struct KartenWahl {
    std::vector<int64_t> hip;
    std::vector<int64_t> bus;
    std::vector<double> belegung; // GB in use by others, per HIP index
    KartenAnspruch anspruch;
};
std::variant<KartenWahl, EngineAntwort> karten_pruefen(KernSchnittstelle& k,
                                                       const std::vector<std::string>& eintraege,
                                                       const nlohmann::json& koerper);
std::vector<double> fremdbelegung(const nlohmann::json& karten);
// The occupancy handed to the engine on the library way: the guard's readings where it has them, plus a
// margin.
std::vector<double> belegung_berechnen(const nlohmann::json& karten, const std::vector<double>& basis,
                                       const std::vector<Kartenmessung>& messungen);

// The quiet card with the most free memory (the smaller of its two readings; the later card on a tie):
// its bus, or the reason there is none.
std::variant<int64_t, std::string> ruhigste_karte(KernSchnittstelle& k);
// Makes sure the named model is loaded; none on success, else the reason.
std::optional<std::string> laden_sicherstellen(const std::string& modell, const Optionen& optionen,
                                               const std::function<bool()>& abgebrochen);
std::vector<std::string> angebotene_modelle();

// The engine table, or the text why the engine is not there.
std::variant<KernSchnittstelle*, std::string> tabelle();

// ---- request run and completion ---------------------------------------------------------------------

struct EngineFehler {
    std::string code;
    uint16_t status = 500;
    std::string meldung;
};

struct AnfrageRechner {
    std::chrono::milliseconds zeitlimit{600000};
    KernAnfragen& kern;
    AnfrageVerteiler& verteiler;
    bool einzelbetrieb = true;
};

using TokenHandler = std::function<bool(const std::vector<uint32_t>&)>;
std::variant<std::string, EngineFehler> anfrage_rechnen(const AnfrageRechner& r,
                                                        const std::vector<uint32_t>& prompt, uint32_t budget,
                                                        const std::optional<std::string>& zusatz,
                                                        const TokenHandler& handler);
std::pair<std::string, std::shared_ptr<EreignisKanal>> anfrage_anmelden(AnfrageVerteiler& v);
void anfrage_abmelden(AnfrageVerteiler& v, const std::string& id);
EngineFehler kernfehler_einordnen(const KernFehler& f);
std::optional<std::string> fertig_grund(const nlohmann::json& wert);

// Answers an OpenAI-style completion request on the loaded model through the writer.
void chat_antworten(const std::string& pfad, const std::string& koerper, engine::text_anfrage::Verbindung& v);

// ---- status and routing -----------------------------------------------------------------------------

nlohmann::json status_json();
nlohmann::json status_melden();

EngineAntwort anfrage_bearbeiten(const std::string& methode, const std::string& pfad,
                                 const std::string& koerper);

} // namespace desktop::engine_kern
