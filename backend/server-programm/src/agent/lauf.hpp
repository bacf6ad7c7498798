#pragma once
// The agent turn loop: round after round to the model, the tool calls of each round, until the model
// answers without tools, the run is stopped or a limit ends it.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ereignisse/ereignisse.hpp"
#include "modelle/modelle.hpp"

namespace agent {

// What one turn hands back to the answer run.
struct LaufErgebnis {
    std::optional<int64_t> tokens_cache, tokens_cache_neu, tokens_ein, tokens_aus, kontext;
    std::optional<nlohmann::json> auslastung;
    std::vector<modelle::ereignis::BefehlRunde> runden;
    // Message and code of an early end.
    std::optional<std::pair<std::string, std::string>> fehler;
    std::optional<nlohmann::json> grenzen;
    // The run stopped at its round limit with the note to go on: an answer even without text.
    bool runden_grenze = false;
};

// One model round for the book of rounds.
struct RundenBuchung {
    int64_t runde = 0;
    std::string ergebnis; // "text", "werkzeug", "fehler", "grenze" or "abgebrochen"
    int64_t werkzeuge = 0;
    modelle::TokenVerbrauch tokens;
    std::optional<int64_t> kontext;
    std::string start_at;
    int64_t dauer_ms = 0;
    bool befehlszeile = false;
};

// The result of one tool call.
struct WerkzeugErgebnis {
    std::string text;
    bool fehler = false;
};

// What a run needs from the answer run that starts it; the answer run's own services come in as
// functions, since they live above this module.
struct LaufKontext {
    ereignisse::ServerZustand zustand;
    std::string nachricht_id;
    std::string konto_id;
    std::optional<std::string> chat_id;
    std::optional<std::string> agent_id;
    std::string sprache = "de";
    std::filesystem::path ordner; // the run's work folder
    std::shared_ptr<ereignisse::Teilausgabe> stand;
    std::shared_ptr<std::atomic<bool>> gestoppt;
    std::stop_token stopp;
    uint32_t max_runden = 80; // 0 counts as 1
    std::optional<uint64_t> zeit_limit_s;
    std::optional<int64_t> token_budget;
    std::optional<int64_t> kontext_limit;
    // Writes one event of the answer's live channel (and so the event bus).
    std::function<void(nlohmann::json)> senden;
    // Called after a piece of answer text went out, without a lock held (the answer run saves it).
    std::function<void()> text_gesendet;
    // Writes one row of the book of model rounds.
    std::function<void(const RundenBuchung&)> runde_verbuchen;
    // Takes the follow-up texts typed meanwhile; `schliessen` closes the queue when it is empty and
    // tells whether it did.
    std::function<std::vector<std::string>()> nachschub_holen;
    std::function<bool()> nachschub_schliessen;
    // Compacts the request's history in place; a failure text leaves it as it was.
    std::function<std::optional<std::string>(modelle::ModellAnfrage&, const modelle::ModellZugang&)>
        verdichten;
    // The calls of the chat's extension tools (MCP servers): their outcome, or nothing for a tool of
    // the catalogue, which then goes to the tool executor.
    std::function<std::optional<WerkzeugErgebnis>(const modelle::WerkzeugAnfrage&)> erweiterung;
    // The run's tool step; the loop runs `werkzeug_schritt` when it is not set.
    std::function<WerkzeugErgebnis(const LaufKontext&, const modelle::WerkzeugAnfrage&)> schritt;
};

// Carries out one agent turn on the caller's thread. Never throws for a failure of the run: an early
// end is `fehler` of the result, the text streamed so far stays in the run's `stand`.
LaufErgebnis runden_fuehren(modelle::ModellAnfrage& anfrage, LaufKontext& kontext,
                            const modelle::ModellZugang& zugang);

// The token budget of one round: the model's context window times the configured share.
uint32_t kontext_budget(ereignisse::ServerZustand& zustand, const std::string& anbieter,
                        const std::string& modell);

// Whether calls of the tool may run beside the other calls of their round: reading tools of the
// catalogue that really only read.
bool gleichzeitig_erlaubt(std::string_view name, const nlohmann::json& argumente);

// The calls of one round, in call order: side by side on the worker pool (at most 8 at once) when
// there are several and all may, else one after the other. `weiter` is asked before each result is
// taken; once it says no, the results gathered so far come back and the rest are dropped.
std::vector<WerkzeugErgebnis> aufrufe_ausfuehren(const std::vector<modelle::WerkzeugAnfrage>& aufrufe,
                                                 const std::function<WerkzeugErgebnis(size_t)>& ausfuehren,
                                                 const std::function<bool()>& weiter);

// The least tool step: records the call in werkzeug_aufrufe, runs it and stores its outcome.
WerkzeugErgebnis werkzeug_schritt(const LaufKontext& kontext, const modelle::WerkzeugAnfrage& aufruf);

// --- text functions of the answer check ---

// Whether the text holds something worth checking: a calculation, a percentage, an amount, a
// paragraph sign, a tax or law word, a date, a number of three or more digits or a month name.
bool hat_pruefbare_fakten(std::string_view text);
// The words of at least five letters or digits, lower-cased, in text order.
std::vector<std::string> stichwoerter(std::string_view text);
// The first n characters and " …" when the text is longer.
std::string text_kuerzen(std::string_view text, size_t n);

struct Quelle {
    std::string titel;
    std::string url;
};
// {titel, url} per source whose url (without trailing "/", lower-cased) is not yet among `gesehen`.
nlohmann::json quellen_eintraege(const std::vector<Quelle>& quellen, std::set<std::string>& gesehen);

// A web address: begins "http://" or "https://" and holds no white space.
bool ist_adresse(std::string_view text);
// The sources a call of a web tool leaves behind (page read, web search, pages read).
std::vector<Quelle> quellen_sammeln(std::string_view name, const nlohmann::json& argumente,
                                    std::string_view ergebnis);
// The registrable domain of an address ("shop.co.uk", "example.de").
std::string domain_aus_adresse(std::string_view adresse);
// Whether an answer needs a source check: not blank, and sources, an address or checkable facts.
bool pruefung_noetig(size_t quellen, std::string_view antwort);

// Whether an agent's name (trimmed, lower-cased) is the wanted, already lower-cased name.
bool name_passt(std::string_view name, std::string_view gesucht);
// The agents of that name, in list order.
template <class Agent>
std::vector<const Agent*> agenten_mit_namen(const std::vector<Agent>& agenten, std::string_view gesucht) {
    std::vector<const Agent*> treffer;
    for (const auto& a : agenten)
        if (name_passt(a.name, gesucht))
            treffer.push_back(&a);
    return treffer;
}

} // namespace agent
