#pragma once
// A local install and its cloud server: the calls to the cloud, the mirror of a cloud account into a
// local account at sign-in, and the end of the cloud session at logout.
#include <chrono>
#include <optional>
#include <string>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include "http/http.hpp"
#include "lib/lib.hpp"
#include "zugang/anmeldung.hpp"

namespace cloud_konto {

// 502 cloud_nicht_erreichbar, naming the default cloud host.
lib::Fehler nicht_erreichbar();
// An address that is no loopback must use https (certificates are checked); http only for this
// machine.
bool adresse_erlaubt(std::string_view adresse);

struct CloudAntwort {
    long status = 0;
    nlohmann::json wert; // null when the body is empty or not JSON
};
// One JSON request to the cloud; throws nicht_erreichbar when it cannot be sent or answered in time.
CloudAntwort cloud_anfrage(const std::string& adresse, const std::string& pfad, const nlohmann::json& koerper,
                           const std::optional<std::string>& token = std::nullopt,
                           std::chrono::milliseconds grenze = std::chrono::seconds(20));

bool hauptnutzer_vorhanden(SQLite::Database& verbindung);

// The request layer of a local install: registration, address confirmation and password recovery
// happen on the cloud account, so these four POST routes are handed to the cloud unchanged (body
// only, at most 1 MiB) and its status and body come back.
http::Schicht cloud_schicht(std::string adresse);

// Turns the cloud's answer to a forwarded sign-in step into the local answer: errors and the request
// for the second step pass through; a completed sign-in mirrors the account, keeps the cloud token
// sealed and signs in locally.
http::Antwort anmeldung_uebernehmen(ereignisse::ServerZustand& zustand,
                                    const anmeldung::Kontoansicht& ansicht, long status,
                                    const nlohmann::json& koerper, const anmeldung::GeraetAngabe& geraet,
                                    const std::string& ip);

// Logout on a local install: forgets the account's cloud session and tells the cloud (5 s at most;
// any outcome is dropped).
void cloud_abmelden(ereignisse::ServerZustand& zustand, const std::string& konto_id);

// The account's cloud token, opened; nothing when absent or unreadable.
std::optional<std::string> cloud_token(const ereignisse::ServerZustand& zustand, SQLite::Database& verbindung,
                                       const std::string& konto_id);

} // namespace cloud_konto
