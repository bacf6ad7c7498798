#pragma once
// Provider sign-in of Claude subscriptions: where a subscription's credentials folder lies, the
// sign-in attempts (OAuth with PKCE), the code exchange and the probe chat that finishes it.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace ereignisse {
class ServerZustand;
}
namespace http {
class Router;
}
namespace abo_takt {
struct Dienste;
}

namespace abo_anmeldung {

// <database folder>/abo-zugang/<subscription id> (a database without a file: under the work folder,
// else zelta-arbeit in the system's temporary folder). The folder is not created here.
std::filesystem::path zugang_ordner(const ereignisse::ServerZustand& zustand, const std::string& abo_id);

// A new attempt (48 hex digits, also the OAuth state) for a Claude subscription of kind "abo";
// throws lib::Fehler 404 nicht_gefunden, 400 nur_claude_abo or the database error.
std::string anmeldung_starten(const ereignisse::ServerZustand& zustand, const std::string& abo_id);
// Stores state and message {"k": "anmeldung_abo.m.<schluessel>", "w": {...}}; failures are dropped.
void zustand_setzen(const ereignisse::ServerZustand& zustand, const std::string& vorgang,
                    const std::string& zustand_text, const std::string& schluessel,
                    const std::vector<std::pair<std::string, std::string>>& werte);
// "meldung" (German text), "meldung_k" and "meldung_w" of a stored message.
nlohmann::json meldung_felder(const std::optional<std::string>& meldung);
// "http://localhost:<port of the server's own address, else 3040>/callback".
std::string rueckweg_adresse(const ereignisse::ServerZustand& zustand);
// The provider's authorization address of an attempt.
std::string autorisierungs_adresse(const ereignisse::ServerZustand& zustand, const std::string& vorgang,
                                   const std::string& pruefer, const std::string& redirect);
// The label of another Claude subscription of the same account signed in with that provider
// account ("Abo eines anderen Kontos" for one of another account), or none.
std::optional<std::string> anderes_abo_mit_konto(const ereignisse::ServerZustand& zustand,
                                                 const std::string& abo_id, const std::string& konto);
// Trades the code for tokens, names the provider account, stores the access and starts the probe.
// Reports only through the attempt's state and message.
void code_einloesen(const ereignisse::ServerZustand& zustand, const abo_takt::Dienste& dienste,
                    const std::string& vorgang, const std::string& abo_id, const std::string& pruefer,
                    const std::string& code, const std::string& redirect);
// One short chat through the new access; the attempt ends "ok" or "fehler" ("Zeitueberschreitung"
// after `frist`).
void probe_chat(const ereignisse::ServerZustand& zustand, const abo_takt::Dienste& dienste,
                const std::string& abo_id, const std::string& konto, const std::string& vorgang,
                std::chrono::milliseconds frist = std::chrono::seconds(120));
// POST /api/v1/abos/{id}/anmelden, GET /api/v1/abo-anmeldung/{vorgang}, its code route and
// GET /callback. Every attempt is served only to the account owning its subscription.
void routen(http::Router& router, const abo_takt::Dienste& dienste);

} // namespace abo_anmeldung
