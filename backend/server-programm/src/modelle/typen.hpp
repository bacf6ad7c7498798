#pragma once
// The shared types of one model call: the request, the access, the events the call streams
// back, its failure, and the unbounded channel that carries the events to the caller.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace modelle {

// One tool call requested by the model.
struct WerkzeugAnfrage {
    std::string id;
    std::string name;
    nlohmann::json args;
};

// The three kinds of conversation message; the position in the variant is stable.
struct Nutzer {
    std::string text;
};
struct Assistent {
    std::string text;
    std::vector<WerkzeugAnfrage> aufrufe;
};
struct Ergebnis {
    std::string id; // id of the tool call it answers
    std::string name;
    std::string inhalt;
    bool fehler = false;
};
using ModellNachricht = std::variant<Nutzer, Assistent, Ergebnis>;

// A tool's parameter schema. Fixed once built and shared by every copy of its definition: the same
// tools go into every send and every round of it, and copying the schema trees each time cost more
// than the rest of the request. Its JSON text is written once, when a request first needs it.
class Schema {
  public:
    Schema() : Schema(nlohmann::json()) {}
    Schema(nlohmann::json wert) : teil_(std::make_shared<Teil>(std::move(wert))) {}
    // Braces would reach the JSON value one level down and turn {"type", "object"} into an array:
    // a schema is written as json{...}.
    Schema(std::initializer_list<nlohmann::detail::json_ref<nlohmann::json>>) = delete;
    const nlohmann::json& operator*() const { return teil_->wert; }
    const nlohmann::json* operator->() const { return &teil_->wert; }
    // The schema as compact JSON text (as dump() writes it).
    const std::string& text() const {
        std::call_once(teil_->geschrieben, [t = teil_.get()] { t->text = t->wert.dump(); });
        return teil_->text;
    }
    friend bool operator==(const Schema& a, const Schema& b) { return *a == *b; }

  private:
    struct Teil {
        explicit Teil(nlohmann::json w) : wert(std::move(w)) {}
        const nlohmann::json wert;
        std::once_flag geschrieben;
        std::string text;
    };
    std::shared_ptr<Teil> teil_;
};

// A tool the model may call, as the tool catalogue describes it.
struct WerkzeugDefinition {
    std::string name;
    std::string beschreibung;
    Schema parameter;
    bool lesend = false;
};

// A binary attachment of the last user message: MIME type and standard Base64 data.
struct AnhangTeil {
    std::string mime;
    std::string daten;
};

struct ModellAnfrage {
    std::string modell;
    std::string system;
    std::vector<ModellNachricht> nachrichten;
    std::vector<WerkzeugDefinition> werkzeuge;
    std::vector<AnhangTeil> anhang_teile;
    std::optional<std::string> mcp_adresse;
    std::optional<std::string> denkstufe;
    uint32_t max_tokens = 4096;
};

// The four ways to a provider.
enum class Weg { openai_kompatibel, anthropic, claude_befehl, codex_befehl };

struct ModellZugang {
    Weg weg = Weg::openai_kompatibel;
    std::string basis;               // openai_kompatibel, anthropic
    std::vector<std::string> befehl; // claude_befehl, codex_befehl: program and leading arguments
    std::string anbieter;
    std::optional<std::string> schluessel;
    std::optional<std::string> konfig_ordner;
    std::optional<std::string> abo_id;
    std::optional<std::vector<std::string>> erlaubte_modelle;
    // The account the call runs for; the desktop-bridge transports pick only devices it may use.
    std::string konto_id;
};

// Token usage of one round.
struct TokenVerbrauch {
    int64_t tokens_ein = 0;
    int64_t tokens_aus = 0;
    int64_t tokens_cache = 0;
    int64_t tokens_cache_neu = 0;
    bool operator==(const TokenVerbrauch&) const = default;
};

// The event variants of a call; the position in ModellEreignis is stable.
namespace ereignis {
struct Text {
    std::string text;
};
struct Denken {
    std::string text;
};
// The last `zeichen` characters (code points) of the text sent so far are taken back: the program
// retried a message whose pieces had already gone out, or its final text replaces them.
struct TextZurueck {
    int64_t zeichen = 0;
};
struct Verbrauch {
    TokenVerbrauch tokens;
};
struct Kontext {
    int64_t tokens = 0;
};
struct TokensEin {
    int64_t tokens = 0;
};
struct TokensAus {
    int64_t tokens = 0;
};
struct Vorlauf {
    int64_t fertig = 0;
    int64_t von = 0;
};
struct Auslastung {
    std::optional<std::string> reset_5h;
    std::optional<std::string> reset_7d;
    std::optional<double> auslastung_5h;
    std::optional<double> auslastung_7d;
};
struct Grenzen {
    nlohmann::json werte;
};
struct Werkzeug {
    WerkzeugAnfrage aufruf;
};
struct BefehlRunde {
    bool fehler = false;
    TokenVerbrauch tokens;
    int64_t kontext = 0;
    // Milliseconds from the program's start; `lauf_start_ms` is that start in Unix milliseconds
    // (0 when unknown).
    int64_t beginn_ms = 0;
    int64_t dauer_ms = 0;
    int64_t lauf_start_ms = 0;
};
} // namespace ereignis

using ModellEreignis =
    std::variant<ereignis::Text, ereignis::Denken, ereignis::TextZurueck, ereignis::Verbrauch,
                 ereignis::Kontext, ereignis::TokensEin, ereignis::TokensAus, ereignis::Vorlauf,
                 ereignis::Auslastung, ereignis::Grenzen, ereignis::Werkzeug, ereignis::BefehlRunde>;

// Applies a text event to a collected answer text: appends a piece or takes back the last
// characters. False for every other event.
bool text_sammeln(std::string& text, const ModellEreignis& ereignis);

// The failure of a model call: a static code and the German text users see.
struct ModellFehler {
    const char* code;
    std::string meldung;
};

// The outcome of a call: empty on success.
using ModellErgebnis = std::optional<ModellFehler>;

// Unbounded multi-producer channel of the events of one call. Sending never waits; events sent
// after the receiver is gone are dropped.
struct KanalZustand;

class EreignisEmpfaenger;

class EreignisSender {
  public:
    EreignisSender(const EreignisSender& anderer);
    EreignisSender& operator=(const EreignisSender&) = delete;
    ~EreignisSender();
    void senden(ModellEreignis ereignis) const;

  private:
    friend std::pair<EreignisSender, EreignisEmpfaenger> kanal_anlegen();
    friend class DirektKanal;
    explicit EreignisSender(std::shared_ptr<KanalZustand> zustand);
    std::shared_ptr<KanalZustand> zustand_;
};

class EreignisEmpfaenger {
  public:
    EreignisEmpfaenger(EreignisEmpfaenger&&) noexcept = default;
    ~EreignisEmpfaenger();
    // The next event; nullopt when the wait passed or every sender is gone and nothing is left.
    std::optional<ModellEreignis> empfangen(std::chrono::milliseconds warten);
    // Every event sent so far, without waiting.
    std::vector<ModellEreignis> alle_nehmen();
    // True when every sender is gone and the queue is empty.
    bool zu_ende();

  private:
    friend std::pair<EreignisSender, EreignisEmpfaenger> kanal_anlegen();
    explicit EreignisEmpfaenger(std::shared_ptr<KanalZustand> zustand);
    std::shared_ptr<KanalZustand> zustand_;
};

std::pair<EreignisSender, EreignisEmpfaenger> kanal_anlegen();

// A channel whose events are handled right on the sending thread, one at a time, by `verarbeiter`:
// a caller that runs the model call itself needs no second thread to watch its events. Once this
// object is gone, events sent through copies of its sender are dropped.
class DirektKanal {
  public:
    explicit DirektKanal(std::function<void(ModellEreignis&)> verarbeiter);
    ~DirektKanal();
    DirektKanal(const DirektKanal&) = delete;
    DirektKanal& operator=(const DirektKanal&) = delete;
    const EreignisSender& sender() const { return sender_; }

  private:
    std::shared_ptr<KanalZustand> zustand_;
    EreignisSender sender_;
};

} // namespace modelle
