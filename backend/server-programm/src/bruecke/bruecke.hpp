#pragma once
// Desktop app bridge: the engine key of the server, the registry of connected desktop apps and
// their WebSocket link.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/db.hpp"
#include "http/http.hpp"

namespace ereignisse {
class ServerZustand;
}

namespace bruecke {

// The engine key: setting "engine.token", else the file named by ZELTA_ENGINE_TOKEN_DATEI, else
// "engine-api-token.txt" in the app folder (ZELTA_APP_ORDNER). White space around it is dropped;
// an empty value and "aus" mean no key.
std::optional<std::string> engine_token_lesen(db::Datenbank::Sperre& db);

// One connected desktop app (one WebSocket link).
struct VerbundenesGeraet {
    std::string kennung;              // connection id, 12 hex digits
    std::string name = "Desktop-App"; // PC name of the last hello
    std::vector<std::string> faehigkeiten;
    std::string geraet_id;
    std::string geraet; // status key: the device id, else "name:" and the PC name
    std::shared_ptr<http::WsAusgang> sender;
    bool haupt = false;
    bool angemeldet = false; // a hello was handled
};

struct GeraetKurz {
    std::string name, geraet_id;
    bool haupt = false;
    std::vector<std::string> faehigkeiten;
};

// The short lower-case form of a device name ("Buero-PC" -> "pc", "Mein Laptop" -> "laptop").
std::string kurzname(std::string_view name);
// The device for a wanted name (exact name or id, else the single word match; "pc" the newest main
// PC), or without a name the newest main PC, else the newest link while none has greeted.
const VerbundenesGeraet* geraet_finden(const std::vector<VerbundenesGeraet>& geraete,
                                       const std::optional<std::string>& wunsch);
// The chosen device's name, or none.
std::optional<std::string> geraet_name(const std::string& konto_id, const std::optional<std::string>& wunsch);
std::vector<GeraetKurz> geraete_liste(const std::string& konto_id);
// Sets `typ` in the payload and queues it on the chosen device's link; false when none took it.
bool an_geraet_senden(const std::string& konto_id, const std::optional<std::string>& wunsch,
                      std::string_view typ, nlohmann::json nutzlast);

// Registration of a link: a new device record at the end of the account's list; its connection id.
std::string verbindung_anmelden(const std::string& konto_id, std::shared_ptr<http::WsAusgang> sender);
// Removes the link's record; none when it was no longer registered (replaced).
std::optional<VerbundenesGeraet> verbindung_austragen(const std::string& konto_id,
                                                      const std::string& kennung);
// Handles one message of an app (unknown or malformed ones are ignored); never throws.
void nachricht_verarbeiten(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                           const std::string& kennung, std::string_view text);

// GET /api/v1/bedienen/geraet: the desktop app's WebSocket link, for every accepted credential.
http::Router router();

} // namespace bruecke
