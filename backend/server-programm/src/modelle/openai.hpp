#pragma once
// The OpenAI-compatible chat client: request body, rate-limit headers, stream reader and the
// three transports (direct HTTP, and the two desktop-bridge tunnels).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "modelle/http.hpp"
#include "modelle/typen.hpp"

namespace modelle::openai {

// The common chat-completions body of a request.
nlohmann::json nachrichten_bauen(const ModellAnfrage& anfrage);
// The "tools" array: one {"type":"function","function":{name, description, parameters}} per tool.
nlohmann::json werkzeug_liste(const std::vector<WerkzeugDefinition>& werkzeuge);
// The "tool_calls" array of one assistant message.
nlohmann::json werkzeug_aufrufe_bauen(const std::vector<WerkzeugAnfrage>& aufrufe);

// What the engine reported of its loaded model: quantisation level and context size.
struct EngineStand {
    std::optional<std::string> stufe;
    uint32_t kontext = 0;
};
EngineStand engine_stand_lesen();
void engine_stand_setzen(std::optional<std::string> stufe, uint32_t kontext);

// The engine's "engine_aus" switch.
void denkstufe_setzen(nlohmann::json& koerper, const ModellAnfrage& anfrage);
// duvavazudi: a model name "name:level" carries the reasoning effort after its last colon.
void denkstufe_aus_modell(nlohmann::json& koerper, std::string_view anbieter);
// duvavazudi: level "aus" switches the chat template's thinking off.
void denk_vorlage_setzen(nlohmann::json& koerper, std::string_view anbieter, const ModellAnfrage& anfrage);

// The "tools" array as the JSON text werkzeug_liste(...).dump() gives, written from the schemas'
// texts instead of a copy of every schema; "[]" without tools.
std::string werkzeug_text(const std::vector<WerkzeugDefinition>& werkzeuge);

struct Koerper {
    nlohmann::json json;        // everything but the tools
    bool mit_denkstufe = false; // "reasoning_effort" came from the level: one retry without it on 400
    std::string werkzeuge;      // the "tools" array as text; empty without tools
    // The body as it is sent: the text of the whole value.
    std::string text() const;
    // The whole body as one value.
    nlohmann::json voll() const;
};
// The whole body for a provider: common body, engine fields, reasoning effort, duvavazudi steps.
Koerper koerper_bauen(const ModellAnfrage& anfrage, std::string_view anbieter);

// The rate-limit record of a response's headers, or nullopt when they carry none.
std::optional<nlohmann::json> grenzen_lesen(const Kopfzeilen& kopf);

// Reads a chat-completions event stream piece by piece and sends its events.
class StromLeser {
  public:
    explicit StromLeser(const EreignisSender& sender);
    // False once the reading has ended ("[DONE]", an error object or a bound exceeded).
    bool stueck(std::string_view daten);
    // Sends the collected tool calls and gives the outcome; `fehler` is a failure of the transport.
    ModellErgebnis ende(std::optional<ModellFehler> fehler);

  private:
    struct OffenerAufruf {
        std::string id, name, args;
    };
    bool zeile(std::string_view zeile);
    bool chunk(const nlohmann::json& chunk);
    bool werkzeug_stueck(const nlohmann::json& element);

    const EreignisSender& sender_;
    ZeilenPuffer zeilen_;
    std::vector<OffenerAufruf> aufrufe_;
    std::string finish_reason_;
    bool ausgabe_ = false;
    bool beendet_ = false;
    std::optional<ModellFehler> fehler_;
};

// The desktop-app bridge as the client needs it; the bridge module registers its implementation.
class Bruecke {
  public:
    struct TunnelAnfrage {
        std::string geraet;
        std::string dienst; // "engine-lokal" or "engine"
        std::string methode;
        std::string pfad;
        std::vector<std::pair<std::string, std::string>> kopf;
        std::string koerper;
    };
    enum class Lesen { stueck, ende, fehler, zeit };
    class Antwort {
      public:
        virtual ~Antwort() = default;
        virtual uint16_t status() = 0;
        // The next body piece into `stueck`, waiting at most `warten`; a failure text into `stueck`.
        virtual Lesen naechstes(std::chrono::milliseconds warten, std::string& stueck) = 0;
    };
    virtual ~Bruecke() = default;
    // A device of the account, or one whose owner granted it engine use, with a ready engine.
    virtual std::optional<std::string> engine_staende(const std::string& konto_id) = 0;
    // Whether the account may send to this device (its own, or granted engine use).
    virtual bool geraet_erlaubt(const std::string& konto_id, const std::string& geraet) = 0;
    // Sends the tunnel request; nullptr with `fehler` set when the tunnel fails.
    virtual std::unique_ptr<Antwort> engine_anfrage_senden(const TunnelAnfrage& anfrage, std::string& fehler,
                                                           std::stop_token stopp) = 0;
};
void bruecke_setzen(std::shared_ptr<Bruecke> bruecke);
// The registered bridge; none before the bridge module set it.
std::shared_ptr<Bruecke> bruecke_aktuell();

// The address of the product's public web site sent to openrouter.
inline constexpr const char* REFERER = "https://zelta-os.de";

// One chat completion: builds the body, sends it over the chosen transport and streams the
// answer as events. Empty result on success.
ModellErgebnis chat_streamen(const std::string& basis, const std::optional<std::string>& schluessel,
                             const std::string& anbieter, const ModellAnfrage& anfrage,
                             const EreignisSender& sender, std::stop_token stopp = {},
                             const std::string& konto_id = {});

} // namespace modelle::openai
