#pragma once
// Computer-use runs: a model operates the user's screen step by step for one order, after the user's
// approval, with pauses for the user and a stored record of every step with its screenshot.
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "http/http.hpp"

namespace bedienen {

// What the routes and the run's task share: the approval answer, the continue signal and the abort.
struct Steuerung {
    std::mutex mutex;
    std::condition_variable signal;
    std::optional<bool> freigabe;      // the user's answer, once
    bool freigabe_geschlossen = false; // the question went away unanswered
    bool weiter = false;               // a continue not yet taken by a wait
    std::stop_source abbruch;          // set: the task ends at its next wait without writing more
};

// GET/POST /api/v1/bedienen, GET /api/v1/bedienen/{id}, POST …/{id}/freigabe, …/{id}/stopp,
// …/{id}/weiter, GET …/{id}/bild/{nr}.
http::Router router();

// The run with its steps for the account, or 404 "nicht_gefunden"; 500 on a database error.
nlohmann::json lauf_laden(SQLite::Database& verbindung, const std::string& lauf_id,
                          const std::string& konto_id);
// The event "bedienen" and the message "bedienen.lauf" to the account's desktop app.
void lauf_melden(ereignisse::ServerZustand& zustand, const std::string& konto_id, const std::string& lauf_id,
                 const std::string& zustand_text, int64_t nr);
// Ends an open run with its state and outcome, removes it from the running runs and reports it.
void lauf_beenden(ereignisse::ServerZustand& zustand, const std::string& konto_id, const std::string& lauf_id,
                  const std::string& zustand_text, const std::string& ergebnis);
// <work folder root>/.bedienen/<run>.
std::filesystem::path lauf_ordner(const ereignisse::ServerZustand& zustand, const std::string& lauf_id);
// The first "{" to the last "}" of the text as an object with a text "aktion"; none otherwise.
std::optional<nlohmann::json> aktion_lesen(const std::string& text);

} // namespace bedienen
