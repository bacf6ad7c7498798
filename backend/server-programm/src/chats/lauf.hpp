#pragma once
// Run settings of a chat answer: the chat's `lauf` object with its typed keys, the task preset,
// folder and budget, the values derived from them (output token limit, token budget, folder wish,
// time limits, program path of the command-line runner), the single-row lookups of the send
// operation, the start-state record of a manager's answer, the self-build guard, the request
// measurement file, the body readers of follow-up messages and branch choices, and the routes of
// the "max" thinking release.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The follow-up record carries its attachments as a JSON value, so the full header is needed here
// (the precompiled header holds it anyway).
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "http/http.hpp"

namespace modelle {
struct ModellAnfrage;
struct WerkzeugDefinition;
} // namespace modelle

namespace chats {

// ---------------------------------------------------------------- run settings and task

// The chat's run settings: null when the column is NULL, the chat is missing or the text is not
// JSON. Throws lib::datenbank_fehler on a database error.
nlohmann::json lauf_lesen(db::Datenbank::Sperre& db, const std::string& chat_id);

// Writes the preset's string values of "abo" and then "denk" into the run settings; run settings
// that are not an object become an empty object first, but only when the preset has such a value.
void vorgabe_einmischen(nlohmann::json& lauf, const std::optional<nlohmann::json>& vorgabe);

// The task's `vorgabe` parsed as JSON; nothing without task id, row, text or valid JSON, and on
// database errors.
std::optional<nlohmann::json> aufgabe_vorgabe_lesen(db::Datenbank::Sperre& db,
                                                    const std::optional<std::string>& aufgabe_id);

struct AufgabeOrdnerBudget {
    std::optional<std::string> ordner, budget;
};
// Folder and budget text of the task; both absent without a row. Throws lib::datenbank_fehler.
AufgabeOrdnerBudget aufgabe_ordner_budget_lesen(db::Datenbank::Sperre& db, const std::string& aufgabe_id);

// Typed keys of the run settings; any other JSON type, and run settings that are no object, read
// as absent. An integer must have no fraction and fit a signed 64-bit value.
std::optional<int64_t> lauf_ganzzahl(const nlohmann::json& lauf, const char* schluessel);
std::optional<std::string> lauf_text(const nlohmann::json& lauf, const char* schluessel);
bool lauf_wahr(const nlohmann::json& lauf, const char* schluessel);

struct TokenBudget {
    bool aktiv = false;
    int64_t tokens = 0;
};
// `token_grenze` of the run settings wins over the task budget's "tokens"; only a positive value
// makes an active budget.
TokenBudget token_budget(std::optional<int64_t> token_grenze,
                         const std::optional<std::string>& aufgabe_budget);

// `max_tokens` kept within 256..32000; 8192 when it is not a non-negative integer.
uint32_t max_tokens_bestimmen(const nlohmann::json& lauf);

// The run settings' `ordner` when it is a string, else the task's folder; empty means no wish.
std::optional<std::string> arbeitsordner_wunsch(const nlohmann::json& lauf,
                                                const std::optional<std::string>& aufgabe_ordner);

// Seconds of "lauf.extern_max_sek" and "lauf.shell_max_sek": 1..86400, else 3600.
uint64_t extern_grenze_lesen(db::Datenbank::Sperre& db);
uint64_t shell_grenze_lesen(db::Datenbank::Sperre& db);

// ---------------------------------------------------------------- lookups of the send operation

// Owner account of the subscription; nothing when there is no row or the query fails.
std::optional<std::string> abo_besitzer_lesen(db::Datenbank::Sperre& db, const std::string& abo_id);
// True for a Claude API-key subscription; false when there is no row or the query fails.
bool abo_ist_claude_api(db::Datenbank::Sperre& db, const std::string& abo_id);

struct VorigesModell {
    std::string anbieter, modell;
};
// Provider and model of the chat's newest finished answer. Throws lib::datenbank_fehler.
std::optional<VorigesModell> voriges_modell_lesen(db::Datenbank::Sperre& db, const std::string& chat_id);

// ---------------------------------------------------------------- start-state record

// Short text of the start-state tool call: "Abo {name}{hint} · Stand geladen" or
// "Stand geladen{hint}". A foreign subscription hidden from the account shows no name.
std::string start_stand_kurz(db::Datenbank::Sperre& db, const std::string& konto_id,
                             const std::optional<std::string>& abo_id,
                             const std::optional<std::string>& hinweis);
// Stores the start state as a finished "start_stand" tool call of the answer and gives its
// event object; nothing when the insert fails.
std::optional<nlohmann::json> start_stand_eintragen(db::Datenbank::Sperre& db,
                                                    const std::string& nachricht_id, const std::string& kurz,
                                                    const std::string& stand_text);

// ---------------------------------------------------------------- self-build guard

// The project's name when the chat works on the system's own source project (folder "zelta-os"),
// found through the run settings' "projekt" or else the chat agent's project.
std::optional<std::string> selbstbau_projekt(db::Datenbank::Sperre& db, const std::string& chat_id);

// ---------------------------------------------------------------- request measurement file

// Writes what an answer sends to the model into $HOME/mess/anfrage-<id>.json (mode 0600) when the
// setting "mess.anfrage" is exactly "an". Takes the database lock itself; never fails.
void anfrage_messdatei_schreiben(db::Datenbank& datenbank, const std::string& nachricht_id,
                                 const std::vector<std::pair<std::string, std::string>>& teile,
                                 const modelle::ModellAnfrage& anfrage,
                                 const std::vector<modelle::WerkzeugDefinition>& alle_werkzeuge);
// The same with the setting already read (true: "an") in a hold of the caller's; takes no lock.
bool anfrage_messdatei_an(db::Datenbank::Sperre& db);
void anfrage_messdatei_schreiben(bool an, const std::string& nachricht_id,
                                 const std::vector<std::pair<std::string, std::string>>& teile,
                                 const modelle::ModellAnfrage& anfrage,
                                 const std::vector<modelle::WerkzeugDefinition>& alle_werkzeuge);
// The named system-text parts as [[name, text], ...].
nlohmann::json teile_als_json(const std::vector<std::pair<std::string, std::string>>& teile);

// ---------------------------------------------------------------- request records

// Body of POST /api/v1/chats/{id}/nachschub.
struct Nachschub {
    std::string text;
    nlohmann::json anhaenge; // always an array
};
// Object or array form; wrong types throw lib::TextFehler 422.
Nachschub nachschub_lesen(const nlohmann::json& koerper);
// Body of POST /api/v1/chats/{id}/zweig: the answer id under "nachricht" (required).
std::string zweig_wahl_lesen(const nlohmann::json& koerper);

// ---------------------------------------------------------------- max thinking release routes

// GET /api/v1/denk/max: time left of the account's release and what the interface needs to offer it.
http::Antwort denk_max_lesen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
// POST /api/v1/denk/max-freigabe: releases "max" for ten minutes for the calling account.
http::Antwort denk_max_freigeben(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);

} // namespace chats
