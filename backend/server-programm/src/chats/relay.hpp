#pragma once
// The subscription relay of a cloud server: signed-in callers use the pooled subscriptions like a
// chat-completions service. The routes, the relay job that chooses a subscription, runs the call
// and books it, the channel between job and handler, and the MCP back-channel through which a
// command-line program hands its tool calls to the caller.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/http.hpp"
#include "modelle/modelle.hpp"
#include "pool/pool.hpp"

namespace ereignisse {
class ServerZustand;
}

namespace api_abo {

// One channel from a relay job to its handler: any number of messages, never waiting for the
// reader. Dropping the sender closes it; once the reader is gone, messages are dropped.
struct RelayKanal;
class RelayEmpfaenger;

class RelaySender {
  public:
    RelaySender(RelaySender&&) noexcept = default;
    RelaySender& operator=(RelaySender&&) noexcept = default;
    ~RelaySender();
    void senden(RelayNachricht nachricht) const;

  private:
    friend std::pair<RelaySender, RelayEmpfaenger> relay_kanal();
    explicit RelaySender(std::shared_ptr<RelayKanal> k) : k_(std::move(k)) {}
    std::shared_ptr<RelayKanal> k_;
};

class RelayEmpfaenger {
  public:
    RelayEmpfaenger(RelayEmpfaenger&&) noexcept = default;
    RelayEmpfaenger& operator=(RelayEmpfaenger&&) noexcept = default;
    ~RelayEmpfaenger();
    enum class Stand { wert, leer, zu };
    // The next message without waiting: wert, leer (nothing yet) or zu (closed and drained).
    Stand versuchen(RelayNachricht& ziel);
    // The next message, waiting as long as it takes; false once the channel is closed and drained.
    bool warten(RelayNachricht& ziel);
    // Calls `wecker` once, as soon as versuchen may give something new (at once when it may now).
    void wecken_bei(std::function<void()> wecker);

  private:
    friend std::pair<RelaySender, RelayEmpfaenger> relay_kanal();
    explicit RelayEmpfaenger(std::shared_ptr<RelayKanal> k) : k_(std::move(k)) {}
    std::shared_ptr<RelayKanal> k_;
};

std::pair<RelaySender, RelayEmpfaenger> relay_kanal();

// GET /api/v1/abo-relay and POST /api/v1/abo-relay/{anbieter}/chat/completions.
http::Router router();
// POST /mcp-relay/{schluessel}, outside the API tree; its key is its only credential.
http::Router mcp_router();

// The offer entry of one provider: {"anbieter", "modelle"} with the provider's model list.
nlohmann::json angebot_eintrag(SQLite::Database& verbindung, const std::string& anbieter);

// The relay job of one request: chooses the access, runs the call (switching subscriptions after a
// usage limit), books it and reports through `aus`. Runs to its end whether anyone listens or not.
void relay_lauf(ereignisse::ServerZustand zustand, std::string konto_id, std::string anbieter,
                modelle::ModellAnfrage anfrage, RelaySender aus);

// Removes a key of the MCP back-channel; an unknown key changes nothing.
void relay_schluessel_freigeben(const std::string& schluessel);

// What POST /mcp-relay/{schluessel} answers to the JSON body.
http::Antwort mcp_relay(const std::string& schluessel, const nlohmann::json& koerper);

} // namespace api_abo
