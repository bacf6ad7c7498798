#pragma once
// Desktop app bridge: the engine key of the server, the registry of connected desktop apps and
// their WebSocket link.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "engine/engine.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"
#include "modelle/modelle.hpp"

namespace ereignisse {
class ServerZustand;
}

namespace bruecke {

// The engine key: setting "engine.token", else the file named by ZELTA_ENGINE_TOKEN_DATEI, else
// "engine-api-token.txt" in the engine's state folder (ZELTA_KI_ZUSTAND, else "zi-vododo/zustand"
// in the app folder). White space around it is dropped; an empty value and "aus" mean no key. The
// setting is kept sealed with the server key: a plain value found there is sealed in place.
std::optional<std::string> engine_token_lesen(db::Datenbank::Sperre& db,
                                              const geheim::Schluessel& schluessel);
// The engine's base address for the model API's direct way: setting "api.engine_basis" as stored,
// else ZELTA_API_ENGINE_URL, else "http://127.0.0.1:8095/v1"; trailing "/" removed.
std::string engine_basis_lesen(db::Datenbank::Sperre& db);
// A secret setting in clear text: a sealed value opened, a plain one sealed in place (and returned
// as it stood). None when absent or sealed under another key.
std::optional<std::string> geheime_einstellung_lesen(db::Datenbank::Sperre& db,
                                                     const geheim::Schluessel& schluessel,
                                                     const std::string& name);

// One connected desktop app (one WebSocket link).
struct VerbundenesGeraet {
    std::string kennung;              // connection id, 12 hex digits
    std::string name = "Desktop-App"; // PC name of the last hello
    std::vector<std::string> faehigkeiten;
    std::string geraet_id;
    std::string geraet; // status key: the device id, else "name:" and the PC name
    std::shared_ptr<http::WsAusgang> sender;
    std::optional<nlohmann::json> monitore; // `liste` of the last "monitore" message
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
// The entries of the status route, in list order: {geraet, haupt, kurz, name}.
nlohmann::json geraete_eintraege(const std::vector<GeraetKurz>& geraete);
// Whether a registered device stays when the link `kennung` greets with the device key
// `schluessel`: false for another greeted link of the same PC, which the new one replaces.
bool ersetzt_pruefen(const VerbundenesGeraet& geraet, std::string_view kennung, std::string_view schluessel);
// The monitor list of the account's default device, as it last reported it.
std::optional<nlohmann::json> monitore_lesen(const std::string& konto_id);

struct MitFaehigkeit {
    std::string name;
    std::optional<nlohmann::json> engine_stand; // its last "engine.status", while younger than 60 s
};
// The newest main device with the capability, else the newest with it.
std::optional<MitFaehigkeit> geraet_mit_faehigkeit(const std::string& konto_id, std::string_view faehigkeit);
// The account whose PC engine serves direct engine mode now, chosen from every connected device's
// capabilities and fresh engine status.
std::optional<std::string> engine_staende();
// Sets `typ` in the payload and queues it on the chosen device's link; false when none took it.
bool an_geraet_senden(const std::string& konto_id, const std::optional<std::string>& wunsch,
                      std::string_view typ, nlohmann::json nutzlast);

// Whether the chosen device announced the capability ("pc_dateien", "engine" ...) in its hello.
bool geraet_kann(const std::string& konto_id, const std::optional<std::string>& wunsch,
                 std::string_view faehigkeit);

// The answer of the desktop app (index 0: its whole reply with `ok` true) or a German error text.
using BefehlErgebnis = std::variant<nlohmann::json, std::string>;
inline constexpr std::string_view APP_NICHT_VERBUNDEN =
    "Das geht nur mit verbundener Zelta-App auf dem Gerät; Desktop-App öffnen und anmelden.";
// One command to the chosen device and its reply: `typ` and a fresh `id` are set in the arguments,
// the call waits up to `frist` for the reply with that id on the same link. `gestoppt`, when given,
// is asked while waiting: a stopped caller gives the command up at once (GESTOPPT). Never throws.
inline constexpr std::string_view GESTOPPT = "Gestoppt – kein weiterer Werkzeugaufruf.";
BefehlErgebnis befehl_senden(const std::string& konto_id, const std::optional<std::string>& wunsch,
                             std::string_view typ, nlohmann::json argumente, std::chrono::milliseconds frist,
                             const std::function<bool()>& gestoppt = {});
// The same to the account's default device.
BefehlErgebnis befehl(const std::string& konto_id, std::string_view typ, nlohmann::json argumente,
                      std::chrono::milliseconds frist);

// A screen action of the screen tool: with a run on the PC (account and run id, and the run's device
// when it has one) announced to the app and relayed as "bedienen.aktion" (`frist`, 125 s unless the
// run's waits say otherwise); without one carried out by `lokal` on this machine.
struct LaufZiel {
    std::string konto_id, lauf;
    std::optional<std::string> geraet;
    std::chrono::milliseconds frist{125'000};
};
BefehlErgebnis bedienen_aktion_senden(const std::optional<LaufZiel>& ziel, nlohmann::json aktion,
                                      const std::function<BefehlErgebnis(const nlohmann::json&)>& lokal);
// A screen photo of the run's PC ([x, y, breite, hoehe] or null: the whole desktop), the run
// announced first; "bedienen.foto" waits the target's `frist` for the app's answer ({png, bereich}).
BefehlErgebnis bedienen_foto_senden(const LaufZiel& ziel, nlohmann::json bereich);
// "pc.lesen" or "pc.liste" for one path to the account's default app, with full access (90 s).
BefehlErgebnis pc_pfad_befehl(const std::string& konto_id, std::string_view typ, std::string pfad);
// Tells the account's default device again about every run still going on its PC ("lauf.start"
// with an empty order each), then sends the whole list ("lauf.liste"), so a desktop app that linked
// anew picks the runs up and forgets the others.
void laeufe_senden(ereignisse::ServerZustand& zustand, const std::string& konto_id);

// Computer-use runs of the accounts while they run: the app's emergency stop ends them.
void bedien_lauf_anmelden(const std::string& lauf, const std::string& konto_id,
                          std::function<void()> stoppen);
void bedien_lauf_abmelden(const std::string& lauf);
// "bedienen.stopp" from the app: the account's running computer-use runs are stopped.
void bedienen_stoppen(ereignisse::ServerZustand& zustand, const std::string& konto_id);

// ---- The engine tunnel: one HTTP request to the engine on a PC, its answer streamed back.

using Kopf = std::vector<std::pair<std::string, std::string>>;
struct StromKanal;
// The body of a tunnelled answer. Dropping it before its end tells the app to stop the request.
class EngineStrom {
  public:
    enum class Stand { teil, fehler, ende, warten };
    EngineStrom(std::shared_ptr<StromKanal> kanal, std::string id, std::shared_ptr<http::WsAusgang> geraet);
    ~EngineStrom();
    EngineStrom(const EngineStrom&) = delete;
    EngineStrom& operator=(const EngineStrom&) = delete;
    // The next item: a body piece or an error text into `stueck`, or the end; waits at most `warten`
    // (none: until something comes). Nothing follows an error item but the end.
    Stand naechstes(std::string& stueck, std::optional<std::chrono::milliseconds> warten = std::nullopt);
    // Calls `wecker` once, from any thread, when naechstes may give something new.
    void wecken(std::function<void()> wecker);
    // The answer is over on the app's side (end, error or broken link): nothing is cancelled.
    bool fertig() const { return fertig_; }

  private:
    std::shared_ptr<StromKanal> kanal_;
    std::string id_;
    std::shared_ptr<http::WsAusgang> geraet_;
    bool fertig_ = false;
};
struct EngineAntwort {
    uint16_t status = 502;
    Kopf kopf; // names in lower case, in byte order
    std::unique_ptr<EngineStrom> body;
};
// Sends the request as "engine.anfrage" to the newest main device of the account that announced
// `faehigkeit` (else the newest one with it) and waits up to 600 s for the head of the answer; a
// stop gives the request up (GESTOPPT).
std::variant<EngineAntwort, std::string> engine_anfrage_senden(Kopf kopf, const std::string& konto_id,
                                                               std::string_view faehigkeit,
                                                               std::string_view methode,
                                                               std::string_view pfad, std::string_view body,
                                                               std::stop_token stopp = {});
std::variant<EngineAntwort, std::string> engine_aufrufen(const std::string& konto_id,
                                                         std::string_view methode, std::string_view pfad,
                                                         Kopf kopf, std::string_view body);
// A tunnelled body as a streamed HTTP body; an error item ends it early.
std::shared_ptr<http::Strom> als_http_strom(std::unique_ptr<EngineStrom> body);
// The tunnel as the model client reaches it ("bruecke-lokal:<account>" and the provider "engine"):
// an account addresses only its own PC.
std::shared_ptr<modelle::openai::Bruecke> modell_bruecke();
// The engine request path of direct engine mode over this bridge.
direkt_modus::BrueckenWeg engine_weg();

// Registration of a link: a new device record at the end of the account's list; its connection id.
std::string verbindung_anmelden(const std::string& konto_id, std::shared_ptr<http::WsAusgang> sender);
// Removes the link's record; none when it was no longer registered (replaced).
std::optional<VerbundenesGeraet> verbindung_austragen(const std::string& konto_id,
                                                      const std::string& kennung);
// Handles one message of an app (unknown or malformed ones are ignored); never throws.
void nachricht_verarbeiten(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                           const std::string& kennung, std::string_view text);

// The link (GET /api/v1/bedienen/geraet, only with a program token), the pairing of a PC
// (POST .../koppeln) and the list of connected apps (GET .../status).
http::Router router();

} // namespace bruecke

// The agent tools pc_lesen, pc_liste and pc_suchen: one command to the account's desktop app and its
// answer as text for the model.
namespace pc_dateien {

// The readable text of a file's bytes by its name (plain text, office files, archives); the chat
// module's attachment reader, handed in from above.
using TextLeser = std::function<std::string(std::string_view name, std::string_view bytes)>;

// Only the arguments the app accepts: `pfad` (pc_lesen, pc_liste) or ordner, name, inhalt, max,
// sekunden, tiefe (pc_suchen); texts cut to 500 characters, numbers copied, everything else left out.
nlohmann::json argumente_filtern(std::string_view werkzeug, const nlohmann::json& argumente);
// The answer of "pc.lesen" as the model reads it: head line and the text window `ab`/`anzahl`.
// Error (index 1) when its data is no valid Base64.
std::variant<std::string, std::string> datei_zeigen(const nlohmann::json& antwort,
                                                    const nlohmann::json& argumente, const TextLeser& leser);
std::string liste_zeigen(const nlohmann::json& antwort);
std::string suchergebnis_zeigen(const nlohmann::json& antwort);
// The search time of pc_suchen: a non-negative whole number, else 20.
uint64_t suchsekunden(const nlohmann::json& argumente);
// How long the tool waits for the app's answer: 100 s, for pc_suchen plus its search time (1 to 60).
uint64_t frist_sekunden(std::string_view werkzeug, const nlohmann::json& argumente);

struct Ergebnis {
    std::string text;
    bool fehler = false;
};
// One call of a PC file tool for the account (none: refused), with the chat's tool mode and the
// full-access flag passed to the app. `adresse` is the app's download address for the texts that
// send the user there.
Ergebnis pc_werkzeug(std::string_view werkzeug, const nlohmann::json& argumente,
                     const std::optional<std::string>& konto_id, const std::string& modus, bool voll,
                     const TextLeser& leser, std::string_view adresse,
                     const std::function<bool()>& gestoppt = {});

// For result delivery: a PC file's bytes, or a PC folder's entry names (folders end in "/"),
// through the same checks and command as pc_lesen and pc_liste; else the text for the model.
std::variant<std::string, std::string> datei_holen(const std::string& konto_id, const std::string& pfad,
                                                   const std::string& modus, std::string_view adresse,
                                                   const std::function<bool()>& gestoppt = {});
std::variant<std::vector<std::string>, std::string>
ordner_holen(const std::string& konto_id, const std::string& ordner, const std::string& modus,
             std::string_view adresse, const std::function<bool()>& gestoppt = {});

} // namespace pc_dateien

// The home network: jobs for a PC of the owner's home network. The PC app pairs once, fetches its
// jobs by long polling and posts each result; the server never connects to the PC.
namespace heimnetz {

// Only literal private IPv4 addresses pass (10/8, 172.16/12, 192.168/16, 169.254/16); otherwise
// the German refusal naming the address.
std::optional<std::string> adresse_pruefen(std::string_view adresse);
std::optional<std::string> url_pruefen(std::string_view url);
// The network as "address/prefix" (prefix 24 when none is given), or the German refusal (index 1).
std::variant<std::string, std::string> netz_pruefen(std::string_view netz);
bool adb_befehl_erlaubt(std::string_view befehl);
// The job of one call of the `heimnetz` tool (index 0), or the German text why there is none.
std::variant<nlohmann::json, std::string> heimnetz_werkzeug(const nlohmann::json& args);

// The seconds a sender waits for a PC's result (setting "heimnetz.wartezeit", else 60).
uint64_t wartezeit_lesen(SQLite::Database& db);

// The PCs of the account that fetched within the last 45 s on the server's clock: name and age in
// whole seconds, by name in byte order.
std::vector<std::pair<std::string, int64_t>> pcs_verbunden(const ereignisse::ServerZustand& zustand,
                                                           const std::string& konto_id);
// The PC a job goes to, as listed, or the German text why none can be chosen (index 1).
std::variant<std::string, std::string> pc_waehlen(const ereignisse::ServerZustand& zustand,
                                                  const std::string& konto_id,
                                                  const std::optional<std::string>& wunsch,
                                                  const std::optional<std::string>& haupt_pc);

struct PcErgebnis {
    bool ok = false;
    std::string text;
};
struct Gesendet {
    std::string pc;
    std::optional<PcErgebnis> ergebnis; // none: the time ran out (or the sender stopped)
    bool gestoppt = false;
};
// Queues the job for the chosen PC and waits for its result at most "heimnetz.wartezeit" seconds
// on the server's clock; `gestoppt`, when given, ends the wait early. Whatever ends the wait, a job
// the PC has not fetched yet is withdrawn. Index 1: the German text why nothing was queued.
std::variant<Gesendet, std::string> auftrag_senden(const ereignisse::ServerZustand& zustand,
                                                   const std::string& konto_id, nlohmann::json auftrag,
                                                   const std::optional<std::string>& wunsch,
                                                   const std::function<bool()>& gestoppt = {});

// The tool past the account and owner checks: job, switch, PC, relay, and the text for the model
// with its failure mark.
std::pair<std::string, bool> werkzeug(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                      const nlohmann::json& args, const std::function<bool()>& gestoppt = {});

// The job "engine_laden" with exactly the options given; throws lib::Fehler 400 for an option that
// breaks its rule, and the body reader's 422 for a value of the wrong type.
nlohmann::json engine_auftrag_bauen(const nlohmann::json& koerper);
// An engine job to the wanted PC (none: the chosen one): the engine's JSON answer relayed by the PC
// app, or the API error thrown (409 no PC or switched off, 504 no answer in time, 502 a failure or
// an answer that is no JSON).
http::Antwort engine_weiterleiten(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                  nlohmann::json auftrag, const std::optional<std::string>& wunsch);

// Pairing, switch, status, the PC's long poll and its results (routes under /api/v1/heimnetz/), and
// the engine load on a PC.
http::Router router();

} // namespace heimnetz
