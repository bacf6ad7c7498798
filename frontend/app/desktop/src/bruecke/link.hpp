#pragma once
// The device bridge's link to the paired server: one thread owns the WebSocket, other threads hand
// their messages over through the outgoing queue; the dispatcher answers the server's commands.
#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bruecke/bruecke.hpp"

namespace desktop::bruecke {

extern std::atomic<bool> neu_verbinden;
extern std::atomic<bool> monitore_geaendert;
extern std::atomic<bool> stand_nach_verbinden;

// Appends a message to the outgoing queue whether or not the link is up; false (dropped) when the
// queue already holds 64 MiB.
bool ausgang_anhaengen(const nlohmann::json& nachricht);
// Queues the message only while the link is up; false (message dropped) otherwise.
bool senden(const nlohmann::json& nachricht);

// One connection attempt; lives as long as the link.
LinkEnde verbindung_fuehren(const std::string& server, const std::string& token);
// The bridge thread's body: waits for a pairing, links, pauses, links again. Never returns.
[[noreturn]] void verbindung_halten();
// The thread of one slow command: runs the dispatcher and queues its reply.
void befehl_im_hintergrund(nlohmann::json nachricht);
// Whether a command type runs on a thread of its own.
bool ist_langsam(const std::string& typ);

// "hallo" as this PC announces itself.
nlohmann::json hallo_nachricht();
std::string geraet_id();
bool engine_verfuegbar();

// The dispatcher: the reply message, or none.
std::optional<nlohmann::json> befehl_ausfuehren(const nlohmann::json& nachricht);
using Ergebnis = std::variant<nlohmann::json, std::string>; // result object or error text
nlohmann::json antwort_bauen(const nlohmann::json& id, const Ergebnis& ergebnis);
std::optional<std::string> bedienen_pruefen(const std::string& lauf);
// Empties the screen-control run record (end of a connection).
void bedien_lauf_leeren();

// Monitor list and screen photo.
nlohmann::json monitore_liste();
Ergebnis bildschirm_foto(const nlohmann::json& nachricht);

// Relay to the browser extension through the app's local server: POSTs `objekt` to its
// "/api/v1/erweiterung/relay" with the install's app secret in "x-zelta-app", no proxy and `sekunden` as the
// request's limit; the answer's JSON for a status 200 to 299, else the German text why not.
Ergebnis erweiterung_weiterreichen(const nlohmann::json& objekt, uint64_t sekunden);

} // namespace desktop::bruecke

namespace desktop::ki_stand {
struct KiStandErgebnis {
    std::string commit;
    std::vector<std::string> fehler;
    uint64_t geschrieben = 0;
    uint64_t geloescht = 0;
    bool neu = false;
};
struct KeinCheckout {};
using Ausgang = std::variant<KeinCheckout, std::string, KiStandErgebnis>;
Ausgang aktualisieren();
bool pfad_sauber(std::string_view pfad);
} // namespace desktop::ki_stand
