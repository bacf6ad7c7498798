#pragma once
// Sign-in with e-mail and password, the device record of a sign-in, login completion and logout.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json_fwd.hpp>

#include "http/http.hpp"
#include "lib/lib.hpp"
#include "zugang/sitzung.hpp"

namespace anmeldung {

// The client's description of its device; every member optional.
struct GeraetAngabe {
    std::optional<std::string> kennung{}, name{}, plattform{}, art{};
};

// Reads an object (the four members, null = absent, others skipped) or an array of exactly four
// values. Throws lib::TextFehler 422 naming the problem.
GeraetAngabe geraet_lesen(const nlohmann::json& wert, std::string_view pfad = "geraet");
// Compact JSON text with the members in the order kennung, name, plattform, art.
std::string geraet_json(const GeraetAngabe& geraet);
nlohmann::json geraet_wert(const GeraetAngabe& geraet);

// The client address that sign-in handlers record.
std::string client_ip(const http::Anfrage& anfrage);
// The session cookie; `same_site` "Strict" unless a host needs its sessions on links from other sites.
std::string sitzungs_cookie(const std::string& token, bool secure, int64_t max_age,
                            const std::optional<std::string>& domain, std::string_view same_site = "Strict");
std::string cookie_domain(const ereignisse::ServerZustand& zustand, const std::string* host);

struct GeraetEintrag {
    std::string id;
    std::string kennung;
};
GeraetEintrag geraet_merken(SQLite::Database& verbindung, const std::string& konto_id,
                            const GeraetAngabe& geraet, const std::string& ip);

// A two-factor sign-in that still waits for its code: account, device description as JSON text,
// wrong codes so far. nullopt when unknown or expired.
struct Vorgang {
    std::string konto_id;
    std::string geraet_json;
    int64_t versuche = 0;
};
std::optional<Vorgang> vorgang_lesen(SQLite::Database& verbindung, const std::string& token_hash,
                                     const std::string& jetzt);
// Kind and platform of a device row.
std::optional<std::pair<std::string, std::optional<std::string>>>
geraet_art_lesen(SQLite::Database& verbindung, const std::string& geraet_id);

// Attempts are rows (key, time) of `fehlversuche`, kept for a day. How many the key has that are
// newer than `sekunden` ago.
int64_t versuche_zaehlen(SQLite::Database& verbindung, const std::string& schluessel, int64_t sekunden);
// Five within 15 minutes.
bool zu_viele_fehlversuche(SQLite::Database& verbindung, const std::string& schluessel);
// Records one attempt under each key and returns the rows, so that a successful attempt can take
// its count back (fehlversuche_loesen).
std::vector<int64_t> fehlversuch_merken(SQLite::Database& verbindung,
                                        const std::vector<std::string>& schluessel);
void fehlversuche_loesen(SQLite::Database& verbindung, const std::vector<int64_t>& zeilen);

// The keys a failed sign-in of the (normalised) name from the client counts under: the client
// over all names, the client with this name, and last the name over all clients. For "lokal" only
// the name's key.
std::vector<std::string> anmelde_schluessel(const std::string& ip, const std::string& name_norm);
// Throws 429 `zu_viele_versuche` when the client, or the client with this name, has five failures
// within 15 minutes. The name alone locks nobody out, so that a stranger cannot lock out the owner:
// past 20 failures within 15 minutes it slows instead, one try every 10 seconds.
void anmeldung_bremsen(SQLite::Database& verbindung, const std::string& ip, const std::string& name_norm);

// A bound on requests: throws 429 `zu_viele_versuche` with the text when one of the keys already
// has `grenze` requests within `sekunden` (at most a day); otherwise counts this one under each.
void anfrage_begrenzen(SQLite::Database& verbindung, const std::vector<std::string>& schluessel,
                       int64_t grenze, int64_t sekunden, const char* meldung);

// What a sign-in needs of the account module: the session length and the own-account view. The
// account module sits above sign-in (its routes check sessions), so the program hands both in when
// it assembles the routes.
struct Kontoansicht {
    std::function<int64_t(SQLite::Database&, const std::string& konto_id, int64_t vorgabe_tage)>
        sitzung_stunden_lesen;
    std::function<nlohmann::json(SQLite::Database&, const sitzung::Angemeldet&)> ich_antwort;
    // Called after a local install signed an account in at its cloud and stored the cloud token
    // (the move of the account's app chats starts there); may be empty.
    std::function<void(ereignisse::ServerZustand&, const std::string& konto_id)> cloud_angemeldet{};
};

// The common last step of every successful sign-in: device, session, audit row, cookie and the
// own-account view.
http::Antwort anmeldung_abschliessen(SQLite::Database& verbindung, ereignisse::ServerZustand& zustand,
                                     const Kontoansicht& ansicht, const std::string& konto_id,
                                     const GeraetAngabe& geraet, const std::string& ip);

lib::Fehler fehler_anmeldung_falsch();

http::Antwort anmelden(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand,
                       const Kontoansicht& ansicht);
// The second step of a sign-in with two-factor codes.
http::Antwort zweiter_schritt(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand,
                              const Kontoansicht& ansicht);
http::Antwort abmelden(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Router routen(Kontoansicht ansicht);

} // namespace anmeldung
