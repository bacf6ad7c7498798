// The engine host's layer over the engine's flat interface: one small operation per interface function,
// each turning zero-terminated texts, caller-owned buffers and result codes into text, JSON and one
// error type; the bridge from the engine's callback to one installed event handler; the request
// interface a completion run holds; and the answer target that writes a tunnelled answer as bridge
// messages.
#pragma once

#include "schnittstelle.hpp"
#include "text_anfrage.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace desktop::engine_kern {

// The binding's error: the German text shown unchanged, and the engine's code or one of the host's
// own (12 an interface function is missing, 20 input refused before the engine was called, 21 an engine
// answer is no readable JSON).
struct KernFehler {
    std::string text;
    uint32_t code = 0;
};

// A value or the binding's error.
template <class T> struct KernOder {
    std::optional<T> wert;
    KernFehler fehler;
    bool ok() const { return wert.has_value(); }
};

// One engine callback as the host's handler receives it.
struct KernEreignis {
    enum class Art : uint8_t {
        token = 0,
        fertig = 1,
        geladen = 2,
        ende = 3,
        fehler = 4,
        beendet = 5,
        unbekannt = 6
    };
    std::string id;
    std::vector<uint32_t> token;
    std::string text;
    int32_t code = 0;
    Art art = Art::unbekannt;
};

// The engine's kind number as the host names it: 1..6 in order, anything else unbekannt.
KernEreignis::Art art_aus_nummer(uint32_t nummer);

using EreignisHandler = std::function<void(KernEreignis&)>;

// What a completion run may do with the engine: submit a request and cancel it.
struct KernAnfragen {
    virtual ~KernAnfragen() = default;
    virtual std::optional<KernFehler> senden(const std::string& id, uint32_t neu,
                                             std::span<const uint32_t> token,
                                             const std::optional<std::string>& zusatz) = 0;
    virtual std::optional<KernFehler> abbrechen(const std::string& id) = 0;
};

// The engine's function table with the slot of the installed event handler. The slots are read-only
// once filled; only a load swaps the handler, under its mutex.
struct KernSchnittstelle : KernAnfragen {
    ::KernSchnittstelle f{};
    std::mutex handler_sperre;
    // The handler the engine holds the address of as its user data; replaced by each accepted load.
    std::unique_ptr<EreignisHandler> handler;

    std::optional<KernFehler> senden(const std::string& id, uint32_t neu, std::span<const uint32_t> token,
                                     const std::optional<std::string>& zusatz) override;
    std::optional<KernFehler> abbrechen(const std::string& id) override;
};

// The engine's code text with the engine's last detailed error after a colon when there is one.
KernFehler fehler_aus_code(const KernSchnittstelle& k, int32_t code);
// The engine's last detailed error text; empty when the engine gives none or it does not fit 4096 bytes.
std::string letzter_fehler(const KernSchnittstelle& k);
// The engine's card list; the pause is the engine's wait between its two free-memory readings.
KernOder<nlohmann::json> karten_lesen(const KernSchnittstelle& k, int32_t pause_ms);
// The engine's status object.
KernOder<nlohmann::json> zustand_lesen(const KernSchnittstelle& k);

using Optionen = std::vector<std::pair<std::string, std::string>>;
// Starts a load with the options (key and value each on a line of their own) and the per-card values
// (GB used by others, by HIP index). Accepted: the handler is installed in place of the earlier one.
// Refused (by the host or the engine): the earlier handler stays and the new one is dropped.
std::optional<KernFehler> laden_aufrufen(KernSchnittstelle& k, const Optionen& optionen,
                                         const std::vector<double>& werte, EreignisHandler handler);
std::optional<KernFehler> anfrage_senden(const KernSchnittstelle& k, const std::string& id, uint32_t neu,
                                         std::span<const uint32_t> token,
                                         const std::optional<std::string>& zusatz);
std::optional<KernFehler> anfrage_abbrechen(const KernSchnittstelle& k, const std::string& id);
// Opens the engine with its option text (key=value lines); gives the engine's handle.
KernOder<uint64_t> oeffnen(const KernSchnittstelle& k, const std::string& optionen);
// Reports the memory others hold on a card (HIP index) and the guard limit, both in GB.
std::optional<KernFehler> belegung_melden(const KernSchnittstelle& k, uint32_t karte, double fremd_gb,
                                          double grenze_gb);

// The callback handed to the engine's load: builds the event and calls the handler the user data
// designates. Nothing the handler throws reaches the engine.
extern "C" void ereignis_annehmen(void* nutzer, int32_t art, const char* id, const int32_t* token,
                                  int32_t anzahl, int32_t code, const char* text);

// ---- answer target of a tunnelled request ----

// Queues one bridge message; false when it was not taken.
using NachrichtenSender = std::function<bool(const nlohmann::json&)>;

// The answer writer of a tunnelled completion: the head becomes engine.kopf, each body piece one or
// more engine.teil of at most 16384 bytes. A piece the sender does not take makes weg() true, so the
// run ends at its next check; weg() is also true once the request is cancelled.
class AntwortZiel : public engine::text_anfrage::Verbindung {
  public:
    AntwortZiel(const nlohmann::json& id, const NachrichtenSender& sender, std::function<bool()> abgebrochen);
    void kopf(uint16_t status, const std::string& art);
    bool teil(const std::string& bytes);
    bool abgebrochen() const;

    void kopf_senden(uint16_t status, const std::string& art) override { kopf(status, art); }
    void koerper_senden(const std::string& bytes) override;
    bool weg() override;

  private:
    const nlohmann::json& id_;
    const NachrichtenSender& sender_;
    std::function<bool()> abgebrochen_;
    bool verloren_ = false;
};

} // namespace desktop::engine_kern

namespace desktop::main {

// The engine table over the given functions, or the error text when their interface version is not the
// one the app expects.
using KernZelle = std::variant<std::unique_ptr<engine_kern::KernSchnittstelle>, std::string>;
KernZelle kern_binden(const ::KernSchnittstelle& funktionen);
// The process-wide cell, filled once at the first use from the engine linked into the program.
const KernZelle& kern_verbinden();
// The table, or null when the cell holds an error text.
engine_kern::KernSchnittstelle* kern_tabelle();

} // namespace desktop::main
