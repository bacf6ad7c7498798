#pragma once
// Machines and devices: the devices an account is signed in on, and the connection status of the
// account's desktop apps as the bridge records it.
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "http/http.hpp"

namespace ereignisse {
class ServerZustand;
}

namespace geraete_status {

// One row of `geraete_status_geraet` as read.
struct Zeile {
    std::string geraet{};
    int64_t verbunden = 0;
    std::string name{}, version{}, plattform{};
    int64_t haupt = 0;
    std::optional<std::string> seit{}, zuletzt_at{}, getrennt_at{};
};

// Sign of life at most this old keeps a connected row connected.
inline constexpr int64_t FRISCH_S = 90;

// The device entry of one row, judged against the clock now.
nlohmann::json geraet_json(const Zeile& zeile);
// The same against a given time (milliseconds since 1970).
nlohmann::json geraet_json(const Zeile& zeile, int64_t jetzt_ms);
// The order of the list: connected first, then the later sign of life.
bool ordnen(const nlohmann::json& a, const nlohmann::json& b);
// The rows of a statement that selected geraet, verbunden, name, version, plattform, haupt, seit,
// zuletzt_at, getrennt_at: unreadable rows are left out, a step error ends the list.
std::vector<Zeile> zeilen(SQLite::Statement& abfrage);
// The ordered entries of the account; a database failure gives an empty list.
std::vector<nlohmann::json> liste_lesen(SQLite::Database& verbindung, const std::string& konto_id);
// The leading entry with the whole list and the number of connected apps.
nlohmann::json stand_lesen(SQLite::Database& verbindung, const std::string& konto_id);
// An account by id or e-mail: (id, e-mail), or the error text.
std::variant<std::pair<std::string, std::string>, std::string> konto_finden(SQLite::Database& verbindung,
                                                                            std::string_view text);

} // namespace geraete_status

namespace geraete {

// GET /api/v1/ich/geraete, PATCH and DELETE /api/v1/ich/geraete/{id}.
http::Router routen();

} // namespace geraete

namespace maschinen {

// The Proxmox access as read from the settings: the address without trailing "/", the opened token,
// the known name prefixes in lower case, and the CA file for a host with its own certificate.
struct ProxmoxZugang {
    std::string url;
    std::string token;
    std::vector<std::string> bekannt;
    std::optional<std::string> ca_datei;
};

// None while the address is blank or the token does not open with the server key.
std::optional<ProxmoxZugang> zugang_lesen(ereignisse::ServerZustand& zustand);
bool steuern_an(ereignisse::ServerZustand& zustand);
// Whether the address may be stored: empty, https, or http to this machine only.
bool adresse_erlaubt(std::string_view url);

// One resource entry of the cluster as the machine object of the web interface.
nlohmann::json maschine_aus_ressource(const nlohmann::json& eintrag, const std::vector<std::string>& bekannt);
// GET cluster/resources?type=vm; throws lib::Fehler (400 maschinen_netz, maschinen_antwort).
std::vector<nlohmann::json> maschinen_holen(const ProxmoxZugang& zugang);
// Whether the token holds VM.PowerMgmt on any path; false on every failure.
bool schreibrecht_pruefen(const ProxmoxZugang& zugang);
// POST nodes/{ort}/{art}/{id}/status/{befehl}; whether Proxmox accepted it.
bool status_senden(const ProxmoxZugang& zugang, const std::string& ort, const std::string& art, uint64_t id,
                   const std::string& befehl);

// GET /api/v1/verwaltung/maschinen, PUT …/zugang and …/steuern, POST …/start and …/stopp.
http::Router router();

} // namespace maschinen
