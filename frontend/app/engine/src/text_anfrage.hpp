// The engine's text API in the form of the OpenAI chat and text completion API: reading a request into
// its prompt and settings, running it through the generation passes with the thinking budget, and
// writing the answer whole or as an event stream.
#pragma once

#include "chat_vorlage.hpp"
#include "json_js.hpp"
#include "tokenizer.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace engine::text_anfrage {

using json_js::JsWert;

struct TextFehler {
    const char* code = "ungueltig";
    uint16_t status = 400;
    std::string meldung;
};

struct Zufall {
    std::string zeile;
    JsWert werte = JsWert::neuesObjekt();
};

struct TextAnfrage {
    std::string modell;
    std::string prompt;
    std::optional<Zufall> zufall;
    bool max_gegeben = false;
    uint32_t max_tokens = 0;
    uint32_t denk_budget = 0;
    bool chat = false;
    bool strom = false;
    bool nutzung_im_strom = false;
    bool spezial = false;
    bool marken = false;
};

// A value or a request error.
template <class T> struct Oder {
    T wert{};
    std::optional<TextFehler> fehler;
    bool ok() const { return !fehler; }
};

// Whether the settings make the engine sample: a temperature above 0, a presence penalty other than 0
// or a repetition penalty other than 1. Otherwise the run chooses greedily.
bool zufall_an(const Zufall& z);

Oder<TextAnfrage> anfrage_lesen(const std::string& koerper, bool chat, const std::string& denkStandard,
                                const JsWert* zufallStandard, uint32_t uhrNs);
Oder<uint32_t> denken_lesen(const JsWert& anfrage, bool chat, const std::string& denkStandard);
Oder<std::optional<Zufall>> zufall_lesen(const JsWert& anfrage, const JsWert* zufallStandard, uint32_t uhrNs);
JsWert wahrheit_einfuegen(const JsWert& nachrichten);
extern const char* const WAHRHEITS_REGEL;

// ---- Generation passes -------------------------------------------------------------------------

struct ErzeugEreignis {
    enum class Art { Prompt, Ausgabe };
    Art art = Art::Ausgabe;
    uint32_t tokens = 0;
    std::string text;
    uint64_t anzahl = 0;
};

// The receiver of a run's events: true to continue, false to stop.
using Senke = std::function<bool(const ErzeugEreignis&)>;

// The engine host's generate operation: the prompt ids, the generation limit, the sampling line or
// null, and the callback that receives each batch of new ids in order (false ends the request).
using TokenRueckruf = std::function<bool(const std::vector<int64_t>&)>;
struct Engine {
    std::function<std::optional<TextFehler>(const std::vector<int64_t>& prompt, uint32_t limit,
                                            const std::string* zufallZeile, const TokenRueckruf& rueckruf)>
        erzeugen;
};

struct DenkStand {
    bool aktiv = false;
    uint32_t denk_tok = 0;
    uint32_t budget = 0;
    uint32_t antwort_tok = 0;
    bool abgeschnitten = false;
};

struct Durchlauf {
    uint64_t prompt_tokens = 0;
    bool abgebrochen = false;
};

struct ErzeugErgebnis {
    uint64_t prompt_tokens = 0;
    DenkStand denk_stand;
};

Oder<ErzeugErgebnis> erzeugen(const TextAnfrage& a, const tokenizer::Tokenizer& t, uint32_t kontext,
                              const Engine& engine, const Senke& senke);
Oder<Durchlauf> durchlauf(const TextAnfrage& a, const tokenizer::Tokenizer& t, uint32_t kontext,
                          const Engine& engine, const Senke& senke, const std::string& anhang,
                          bool limitGegeben, uint32_t limit);

// ---- Stream tag reader -------------------------------------------------------------------------

struct Stueck {
    enum class Art { Denken, Inhalt };
    Art art;
    std::string text;
};

class MarkenLeser {
  public:
    MarkenLeser(bool imDenken, bool werkzeuge) : im_denken(imDenken), werkzeuge(werkzeuge) {}
    void anhaengen(const std::string& text, std::vector<Stueck>& aus);
    void weiter(bool endgueltig, std::vector<Stueck>& aus);
    std::vector<chat_vorlage::WerkzeugAufruf> abschliessen(std::vector<Stueck>& aus);
    // The part not yet handed out.
    std::string offen() const { return puffer.substr(pos); }

  private:
    std::string puffer;
    size_t pos = 0;
    bool im_denken;
    bool werkzeuge;
};

// ---- Answer --------------------------------------------------------------------------------------

// The host's connection of one request.
struct Verbindung {
    virtual ~Verbindung() = default;
    virtual void kopf_senden(uint16_t status, const std::string& art) = 0;
    virtual void koerper_senden(const std::string& bytes) = 0;
    virtual bool weg() = 0;
};

struct AntwortKontext {
    std::string id;
    std::string basis36;
    uint64_t created = 0;
    std::string modell;
    bool chat = true;
};

std::string basis36(uint64_t wert);
JsWert fehler_json(const char* code, const std::string& meldung);
JsWert stueck_json(const AntwortKontext& k, JsWert delta, const char* ende);
JsWert delta_json(const Stueck& s);
JsWert zusatz_json(const AntwortKontext& k, const char* schluessel, JsWert wert);
JsWert nutzung_json(uint64_t promptTokens, uint64_t ausTokens, const DenkStand& d, const TextAnfrage& a);
JsWert werkzeugaufrufe_json(const std::vector<chat_vorlage::WerkzeugAufruf>& aufrufe,
                            const std::string& basis36, bool mitIndex);
// The compact text of an answer object: keys of every object in ascending byte order, the sampling
// values under "zufall" as floating-point numbers (42 is written 42.0).
std::string antwort_schreiben(const JsWert& w);

void antworten(const TextAnfrage& a, const tokenizer::Tokenizer& t, uint32_t kontext, const Engine& engine,
               uint64_t sekunden, uint64_t millisekunden, Verbindung& v);

} // namespace engine::text_anfrage
