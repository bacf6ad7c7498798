#pragma once
// Chats module: the chat routes and their handlers, the chat view, topics, provider checks,
// settings access, the search, the message history, forks, the model context tables and the
// posting route with its answer stream.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json_fwd.hpp>

#include "db/db.hpp"
#include "http/http.hpp"
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"

namespace sitzung {
struct Angemeldet;
struct Konto;
} // namespace sitzung
namespace ereignisse {
struct FreigabeWarter;
struct LaufEintrag;
} // namespace ereignisse
namespace werkzeuge {
class Werkzeugort;
}

namespace chats {

using Sperre = db::Datenbank::Sperre;

// ---------------------------------------------------------------- routes and handlers

http::Router router();

// New content of the account may be stored on this server.
bool cloud_speichern_erlaubt(ereignisse::ServerZustand& zustand, const std::string& konto_id);
// Place "pc", the account's Main agent, the owner, and the main PC of "harness.haupt_pc.<account>"
// connected (the file explorer reads such a PC directly).
bool haupt_pc_verbunden(db::Datenbank::Sperre& db, const std::string& konto_id,
                        const std::optional<std::string>& agent_id, std::string_view ort);
// The figure of "lauf.pc_last_test" (the main PC's load for tests of the limit), when it holds one.
std::optional<uint32_t> pc_lasttest_lesen(db::Datenbank::Sperre& db);

http::Antwort chats_auflisten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort chat_anlegen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort chats_suchen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort freigaben_auflisten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort nachrichten_lesen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort chat_aendern(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort chat_loeschen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort werkzeug_ergebnis(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort nachricht_posten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort chat_abzweigen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort chat_werkzeuge(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort zweig_waehlen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);

// ---------------------------------------------------------------- chat view and loading

// Select list of the chat view (reads table `chats` unaliased).
extern const char* const chat_spalten;
// The chat view of one row read with chat_spalten; a NULL text column other than agent_id throws.
nlohmann::json chat_ansicht(SQLite::Statement& zeile);
// The chat view of the account's chat; throws 404 nicht_gefunden when it is missing or foreign.
nlohmann::json chat_laden(Sperre& db, const std::string& konto_id, const std::string& chat_id);
// Throws 409 chat_umgezogen for a chat that moved into the desktop app.
void umzug_pruefen(Sperre& db, const std::string& chat_id);
// Follows the merge links of a chat (at most 8 lookups); never fails.
std::string zielchat_aufloesen(Sperre& db, const std::string& chat_id);
// Visibility condition of the chat list; every column gets the prefix.
std::string liste_bedingung(std::string_view praefix, bool mit_agenten);
// Scope condition of the search.
std::string suche_bedingung(std::string_view praefix);

// ---------------------------------------------------------------- topics

// Topic key of a title; nothing for short titles and placeholders.
std::optional<std::string> thema_bilden(std::string_view titel);
// Recomputes and stores the topic of a chat without agent and run; never fails.
void thema_setzen(Sperre& db, const std::string& chat_id);
// The account's oldest plain chat with the title's topic.
std::optional<std::string> chat_zum_thema(Sperre& db, const std::string& konto_id, std::string_view titel);

// ---------------------------------------------------------------- providers and models

bool anbieter_gueltig(std::string_view anbieter);
// Throws 400 anbieter_unbekannt or modell_ungueltig.
void anbieter_pruefen(std::string_view anbieter, std::string_view modell);
// Whether the account reaches the provider now by some access way (pool, own access, server, engine).
bool zugang_vorhanden(const ereignisse::ServerZustand& zustand, db::Datenbank::Sperre& db,
                      const std::string& konto_id, const std::string& anbieter);
// Whether the engine answers now (asked at most every 20 seconds).
bool engine_verbunden(const ereignisse::ServerZustand& zustand);
// Not blank and not "null"/"undefined" in any case.
bool hat_text(std::string_view text);
// Family key of a model name: claude-opus-4-5 → claude-opus.
std::string modell_familie(std::string_view modell);
// One model per family (for "claude" only haiku, sonnet and opus), in list order.
std::vector<std::string> modelle_bereinigen(std::string_view anbieter, const std::vector<std::string>& namen);
// Replaces the "- key: text" lines of a skill listing by one line of their keys.
std::string skills_plan_bilden(std::string_view text);
inline constexpr const char* MODUS_FEHLER = "Modus: aus, fragen, automatisch, plan oder bypass.";
bool modus_gueltig(std::string_view modus);

// ---------------------------------------------------------------- time, text, stream events

// "%H:%M" for today, else "%-d.%-m. %H:%M", in local time; unreadable text comes back whole.
std::string zeit_kurz(std::string_view zeit);
using lib::text_kuerzen_markiert;
using lib::zeit_anzeigen;
struct StromEreignis {
    std::string name;
    std::string daten;
    // The event as it goes on the wire.
    std::string rahmen() const;
};
StromEreignis strom_ereignis(const nlohmann::json& wert);

// ---------------------------------------------------------------- search

// LIKE pattern (escape '!') of a search text: "!" "%" "_" escaped, enclosed in percent signs.
std::string like_muster(std::string_view suche);
// Excerpt of a text around the first occurrence of the search text.
std::string auszug_bilden(std::string_view text, std::string_view suche);

// ---------------------------------------------------------------- history helpers

struct AboAngabe {
    std::optional<std::string> abo_id;
    bool eigen = false; // the reader's subscription, not booked to the pool
};
// Where an answer's model access came from; never fails.
nlohmann::json abo_herkunft(Sperre& db, const std::string& konto_id, const AboAngabe& angabe);
std::optional<int64_t> kontext_grundlast_lesen(Sperre& db, const std::string& chat_id);
std::pair<int64_t, int64_t> cache_summen_lesen(Sperre& db, const std::string& chat_id);
// {id, text} of the memory entries named by a stored JSON list.
nlohmann::json gedaechtnis_texte(Sperre& db, const std::string& konto_id,
                                 const std::optional<std::string>& liste);

// ---------------------------------------------------------------- answers and posting

struct Weiterleitung;
struct Vorhalt;

// Broadcast channel of one answer's events; keeps the newest values, a slow reader loses the
// oldest. Copies share the channel.
class AntwortKanal {
  public:
    explicit AntwortKanal(size_t kapazitaet = 4096) : ring_(kapazitaet) {}
    void senden(const nlohmann::json& wert);
    // No further values; readers end after the ones still kept.
    void schliessen();
    // Every value from now on is also published as a "chat_lauf" bus event of the account, up to
    // the first end value; a channel closed without one publishes the end "abgebrochen". The
    // sending thread publishes, so no thread waits on the channel for it.
    void weiterleiten(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                      const std::string& chat_id, const std::string& nachricht_id);
    // Values sent (and a close) from now on wait until `freigeben`, which sends its value (and then
    // `zweiter`) first. So an answer can start while the rows of its send are still being made
    // durable, and nothing of it leaves the server before them. Set before the channel is shared;
    // freigeben is idempotent.
    void zurueckhalten();
    void freigeben(const nlohmann::json& erster, const std::optional<nlohmann::json>& zweiter = std::nullopt);

    class Empfaenger {
      public:
        using Ergebnis = lib::Rundfunk<std::shared_ptr<const nlohmann::json>>::Ergebnis;
        // The next value into `ziel`; values lost by falling behind are skipped.
        Ergebnis empfangen(std::chrono::milliseconds warten, nlohmann::json& ziel);
        // Without waiting; zeit_um when nothing is there yet.
        Ergebnis versuchen(std::shared_ptr<const nlohmann::json>& ziel) { return e_.versuchen(ziel); }
        void wecken_bei(std::function<void()> wecker) { e_.wecken_bei(std::move(wecker)); }

      private:
        friend class AntwortKanal;
        explicit Empfaenger(lib::Rundfunk<std::shared_ptr<const nlohmann::json>>::Empfaenger e)
            : e_(std::move(e)) {}
        lib::Rundfunk<std::shared_ptr<const nlohmann::json>>::Empfaenger e_;
    };
    Empfaenger abonnieren() { return Empfaenger(ring_.abonnieren()); }

  private:
    void abwarten();
    void weitergeben(const nlohmann::json& wert);

    lib::Rundfunk<std::shared_ptr<const nlohmann::json>> ring_;
    std::shared_ptr<Weiterleitung> weiter_;
    std::shared_ptr<Vorhalt> vorhalt_;
};

// A task's run started in its agent's chat: the answer's message and its live channel.
struct AufgabenStart {
    std::string nachricht_id;
    AntwortKanal::Empfaenger empfaenger;
};
// Posts the run text as the account's message in the agent's chat, binds the task to the answer and
// starts it. Throws lib::Fehler (the send's refusals, e.g. "chat_laeuft").
AufgabenStart aufgabe_senden(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                             const std::string& chat_id, const std::string& text,
                             const nlohmann::json& anhaenge, const std::string& aufgabe_id);
// A started answer as the folders below see it: its message and the next part of its live channel.
laufzeit::Gestartet als_gestartet(std::string nachricht_id, AntwortKanal::Empfaenger empfaenger);
// Posts a manager's order as the account's message into a helper chat and starts its answer; the
// failure text otherwise ("Konto fehlt." when the account cannot be loaded).
std::variant<laufzeit::Gestartet, std::string> auftrag_senden(ereignisse::ServerZustand& zustand,
                                                              const std::string& konto_id,
                                                              const std::string& chat_id,
                                                              const std::string& text);

// The order or continuation of an outside run posted as the account's message into its chat, with
// every choice of the send left to the chat: the answer's message and the send's start notice.
// Throws the send's lib::Fehler.
struct LaufGesendet {
    std::string nachricht_id;
    nlohmann::json start;
};
LaufGesendet lauf_senden(ereignisse::ServerZustand& zustand, const sitzung::Konto& konto,
                         const std::string& chat_id, const std::string& text);

// The event stream of an answer for the poster (drops "start", ends after "ende"/"neu_verbinden").
http::Antwort antwort_strom(AntwortKanal::Empfaenger empfaenger);

void client_adresse_merken(const std::string& chat_id, std::string_view adresse);
std::optional<std::string> client_adresse_lesen(const std::string& chat_id);
std::optional<std::string> geraet_hinweis(Sperre& db, const std::string& geraet_id,
                                          const std::string& sprache);
void herkunft_setzen(Sperre& db, const std::string& chat_id, const std::string& konto_id,
                     const std::string& geraet_id);

// Tool calls of a running answer that wait for the user's consent. The tool step registers its
// waiter in the answer's registry entry (nothing when the chat has no running answer) and keeps it
// while it waits; the route hands the user's decision to it once.
std::shared_ptr<ereignisse::FreigabeWarter> freigabe_anmelden(ereignisse::ServerZustand& zustand,
                                                              const std::string& chat_id,
                                                              const std::string& aufruf_id);
// The call ids of the entry whose waiter still waits; the caller holds the registry.
std::vector<std::string> freigaben_offen(const ereignisse::LaufEintrag& eintrag);
// POST /api/v1/chats/{id}/freigabe
http::Antwort freigabe_beantworten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);

// The place of a run on the user's PC as the run starts it.
struct PcOrt {
    std::string konto, lauf, modus = "bypass", ordnername;
    std::optional<std::string> geraet;
    uint64_t shell_grenze_s = 3600;
    bool neu_anmelden = false;
    bool haupt_pc = false;
};
// Makes the tool place of a run on the PC from its start: the PC runs above hand it in once, before
// any answer runs. Unset, the tools of such a run keep working on the server.
using PcOrtBauen = std::function<std::shared_ptr<const werkzeuge::Werkzeugort>(const PcOrt&)>;
void pc_ort_bauer_setzen(PcOrtBauen bauer);

} // namespace chats

#include "chats/buchung.hpp"
#include "chats/pflege.hpp"
#include "chats/pfleger.hpp"
#include "chats/relay.hpp"
#include "chats/runden.hpp"
#include "chats/verlauf_datei.hpp"
#include "chats/zugang.hpp"

namespace test_chats {
// Marks older provider test chats once at start and starts the clean-up task.
void alte_markieren(ereignisse::ServerZustand& zustand);
// One pass: deletes every test chat idle for the given seconds (none with a running answer) and
// tells each affected account once; the deleted ids.
std::vector<std::string> inaktive_loeschen(ereignisse::ServerZustand& zustand, int64_t alter_s);
// The test chats idle since before the given time, as (chat id, account id).
std::vector<std::pair<std::string, std::string>> kandidaten_lesen(db::Datenbank::Sperre& db,
                                                                  const std::string& grenze);
} // namespace test_chats
