#pragma once
// The model catalogue of chats and its neighbours: the search for a local model server, the live
// model lists of the providers, the local model entries, the model settings routes and the engine
// status and load routes as chats see them.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "engine/engine.hpp"
#include "http/http.hpp"
#include "modelle/modelle.hpp"

namespace ereignisse {
class ServerZustand;
}

namespace chats {

// ---------------------------------------------------------------- local model server

// (address, display name): the setting "modell.basis.lokal" first when present, then LM Studio and
// Ollama on this machine.
std::vector<std::pair<std::string, std::string>> lokal_kandidaten(db::Datenbank::Sperre& db);
// Ids of the objects of `data` without embedding models.
std::vector<std::string> lokal_modell_ids(const nlohmann::json& daten);
// The usable model ids of the server at the address; none when it does not answer usefully.
std::optional<std::vector<std::string>> lokal_modelle_holen(const std::string& adresse);
// The first candidate listing a usable model; a search result stands for 20 s.
std::optional<modelle::LokalerServer> lokal_server_suchen(const ereignisse::ServerZustand& zustand);

// ---------------------------------------------------------------- live model lists

// The provider's live list as its endpoint (or the engine) gives it now; throws lib::Fehler.
std::vector<std::string> live_modelle_holen(const ereignisse::ServerZustand& zustand,
                                            const std::string& konto_id, const std::string& anbieter);
// The same as a background renewal that only stores a non-empty result; never fails.
void live_modelle_auffrischen(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                              const std::string& anbieter);

// ---------------------------------------------------------------- local model entries

// "PPL 6,1234 · pp 812 · tg 41,5 tok/s" from the measured figures of a row; none without any.
std::optional<std::string> modell_zeile(const lokale_engine::LokalesModell& zeile);
// One entry per released local model for an account that may run them on its own PC.
std::vector<nlohmann::json> lokale_modell_eintraege(db::Datenbank::Sperre& db, const std::string& konto_id);

// ---------------------------------------------------------------- routes

http::Antwort modell_katalog(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort live_modelle_abfragen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort modelle_einstellungen_lesen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort modelle_einstellung_speichern(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort engine_status(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort engine_laden_stand(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort engine_laden(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);

} // namespace chats
