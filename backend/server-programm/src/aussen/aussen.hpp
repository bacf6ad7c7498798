#pragma once
// The system's face towards outside programs and the public: the model-compatible routes
// (`kompat`), the program API of orders and reports (`aussen`) and the public demo pages (`demo`).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json_fwd.hpp>

#include "db/db.hpp"
#include "http/http.hpp"
#include "laufzeit/laufzeit.hpp"
#include "modelle/modelle.hpp"

namespace ereignisse {
class ServerZustand;
}

namespace kompat {

// Provider and model name of a model text; none when no provider is found.
using ModellWahl = std::optional<std::pair<std::string, std::string>>;
// The plain rule: a provider word before "/", or a provider by the name's beginning.
ModellWahl modell_zerlegen(std::string_view text);
// The rule of the Anthropic-side routes: trimmed, lower case, cut at "[", three short names.
ModellWahl modell_bestimmen(std::string_view text);

// Text of a content value: a text, or the `text` members of an array joined by "\n".
std::optional<std::string> inhalt_text(const nlohmann::json& wert);
// Tool definitions of a tools array in the dialect "anthropic" or another; the first error text.
std::variant<std::vector<modelle::WerkzeugDefinition>, std::string>
werkzeuge_umwandeln(const nlohmann::json& elemente, std::string_view dialekt);

struct Umgewandelt {
    std::string system;
    std::vector<modelle::ModellNachricht> nachrichten;
    std::vector<modelle::AnhangTeil> bilder;
};
// An Anthropic Messages body as conversation, or the German refusal.
std::variant<Umgewandelt, std::string> nachrichten_umwandeln(const nlohmann::json& koerper);
// An OpenAI Responses body as (system, conversation), or the German refusal.
std::variant<std::pair<std::string, std::vector<modelle::ModellNachricht>>, std::string>
eingabe_umwandeln(const nlohmann::json& koerper);

// The 422 check refusal and the other error answers, in the Anthropic form or the OpenAI form.
http::Antwort pruef_fehler(std::string_view dialekt, const std::string& text);
http::Antwort fehler_antwort(std::string_view dialekt, uint16_t status, const std::string& art,
                             const std::string& text);

// Adds a value's characters and images to the token estimate's counters.
void zeichen_zaehlen(const nlohmann::json& wert, uint64_t& zeichen, uint64_t& bilder);
// The estimate of the count route: ceil(chars / 3.5), at least 1, plus 1600 per image.
int64_t tokens_schaetzen(const nlohmann::json& koerper);

// The usage members of an Anthropic answer: input counts added, output count replaced.
void verbrauch_lesen(const nlohmann::json& usage, int64_t& ein, int64_t& aus);

struct KompatAntwort {
    std::string text;
    std::vector<modelle::WerkzeugAnfrage> aufrufe;
    int64_t tokens_ein = 0, tokens_aus = 0;
};
struct KompatFehler {
    uint16_t status = 502;
    std::string code;
    std::string text;
};

// Books one compatible request on the subscription that carried it (none: nothing). Never fails.
void pool_buchen(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                 const std::optional<std::string>& abo_id, const std::string& modell, int64_t ein,
                 int64_t aus);

// The three model-compatible routes.
http::Router router();

} // namespace kompat

namespace aussen {

// The program API under /v1/zelta/ and its web twins; the runtime services come from above.
http::Router router(laufzeit::Dienste dienste);

// The decision-book entry of an order of the supervising editor; none for any other sender.
std::optional<std::string> aufsicht_eintragen(db::Datenbank::Sperre& db, const std::string& von,
                                              const std::string& agent_id, const std::string& agent_name,
                                              const std::string& text);
// The agent's parent, or the agent itself; never fails.
std::string eltern_agent_lesen(SQLite::Database& v, const std::string& agent_id);
// The names of the account's agents, managers first, each group by name ignoring case.
std::vector<std::string> agentennamen_lesen(SQLite::Database& v, const std::string& konto_id);

// A model text as the provider's model id: a full id (with a hyphen) unchanged, an alias the first
// id of the provider's list that contains it.
std::string modell_aufloesen(SQLite::Database& v, const std::string& anbieter, const std::string& modell);
// The choice of an order (`anbieter`, `modell`, `denk`, `abo` as given); throws the refusal.
nlohmann::json wahl_pruefen(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                            const std::string& agent_id, const nlohmann::json& auftrag);
// A report in the chat as a finished message of its sender (40 characters); the message id or the
// refusal (index 1).
std::variant<std::string, std::string> meldung_schreiben(SQLite::Database& v, const std::string& chat_id,
                                                         const std::string& text, const std::string& von);
// The commit report of an outside program or the command line (no account: all accounts); the
// found agent's id or the refusal (index 1). The event goes through `sperre` when given, which the
// caller holds.
std::variant<std::string, std::string> commit_melden(SQLite::Database& v,
                                                     const std::optional<std::string>& konto_id,
                                                     const std::string& ziel, const std::string& hash,
                                                     const std::string& nachricht, const std::string& dateien,
                                                     db::Datenbank::Sperre* sperre);

// Owner questions (oldest first) and run reports (newest first); throw the database error.
nlohmann::json owner_fragen_lesen(SQLite::Database& v, bool nur_offen);
nlohmann::json lauf_meldungen_lesen(SQLite::Database& v, const std::optional<std::string>& lauf,
                                    int64_t limit);

// The owner's overview of the manager agents' reports and work; throws the database error.
nlohmann::json meldungen_uebersicht(SQLite::Database& v, const std::string& konto_id);
// The planner's pass: reports of the last minute not yet announced by this process.
void meldungen_einplanen(ereignisse::ServerZustand& zustand);

// Step ids of the overall plan named in a text, sorted, without repeats.
std::vector<std::string> schritt_kennungen(std::string_view text);
// A task starts: its open steps of the plan become "laeuft". The caller holds the lock.
void gesamtplan_schritt_setzen(SQLite::Database& v, const std::string& aufgabe_id);
// The answer of a task ended "fertig": the steps the system started become "fertig".
void gesamtplan_nach_lauf(SQLite::Database& v, const std::string& nachricht_id);

} // namespace aussen

namespace demo {

// "_demo" inside the artefacts folder ("artefakte" when none is configured).
std::filesystem::path demo_ordner(const ereignisse::ServerZustand& zustand);
// Stamps the open demo `id` as ended with `grund`, removes its copy whatever the stamp did, and
// writes the audit entry only when a row changed. Failures are dropped. The caller holds the lock.
void demo_beenden(const ereignisse::ServerZustand& zustand, SQLite::Database& v, const std::string& id,
                  const std::string& konto_id, const std::string& wer, const std::string& grund,
                  const std::string& ziel);
// Ends the page's open demo, if any, with "geloescht"; the account is both owner and actor of the
// audit entry, the demo id its target. The caller holds the lock.
void beim_loeschen_beenden(const ereignisse::ServerZustand& zustand, SQLite::Database& v,
                           const std::string& artefakt_id, const std::string& konto_id);

// RFC 3339 with whole seconds and Z.
std::string zeit_text(int64_t unix_sekunden);
// Puts version `fassung` (none: the newest) of a page online for `tage` days; the result object
// {id, nr, bis, von, erstellt} or the refusal. Takes the database lock itself.
nlohmann::json demo_anlegen(const ereignisse::ServerZustand& zustand, const std::string& name, uint64_t tage,
                            std::optional<int64_t> fassung, const std::string& wer, const std::string& von,
                            int64_t jetzt);
// Takes the page's open demo down: its id, none when not live, or the failure text (index 2).
std::variant<std::string, std::monostate, std::pair<int, std::string>>
herunternehmen(const ereignisse::ServerZustand& zustand, const std::string& name, const std::string& wer);
// Ends demos that ran out or lost their page and removes stray copies; the number ended.
size_t abgelaufene_beenden(const ereignisse::ServerZustand& zustand, SQLite::Database& v, int64_t jetzt);
size_t ablauf_pruefen(const ereignisse::ServerZustand& zustand, int64_t jetzt);
// The sweep every 30 seconds until the stop.
void ablauf_schleife(const ereignisse::ServerZustand& zustand, std::stop_token stopp);
// The public base address (without a trailing "/").
std::string oeffentliche_adresse(const std::optional<std::string>& host, const std::string& schema);

bool ist_demo_host(const http::Kopfzeilen& kopf);
std::string thema_skript_einfuegen(std::string_view bytes);
// The outermost request layer: a demo host's request is answered here, every other passes on.
http::Schicht oeffentlich_ausliefern(const ereignisse::ServerZustand& zustand);
// The demo routes of a page (status, put online, take down).
http::Router router();
// The agent tools `artefakt_live_stellen` and `artefakt_herunternehmen`: (failed, result text).
std::pair<bool, std::string> demo_werkzeug(const ereignisse::ServerZustand& zustand,
                                           const std::optional<std::string>& konto_id,
                                           const std::string& werkzeug, const nlohmann::json& argumente);

} // namespace demo
