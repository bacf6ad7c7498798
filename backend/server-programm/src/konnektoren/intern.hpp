#pragma once
// What the files of the connectors share and nobody else needs.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "konnektoren/konnektoren.hpp"
#include "modelle/modelle.hpp"

namespace konnektoren::intern {

// A setting that is neither missing nor blank (Unicode white space), unchanged; else nothing.
std::optional<std::string> einstellung(SQLite::Database& verbindung, const std::string& schluessel);

// The one client of all connector traffic: User-Agent "Zelta-OS/0.1", 30 s per request, answers
// up to 8 MiB (more ends the transfer as zu_gross).
modelle::HttpHolen senden(modelle::HttpAnfrage anfrage);

// The token endpoint and app credentials of a kind, read under one lock; `sicher`: the endpoint
// may be sent credentials (adresse_sicher).
struct TokenZiel {
    std::string adresse;
    std::optional<AppZugang> app;
    bool sicher = false;
};
TokenZiel token_ziel(const ereignisse::ServerZustand& zustand, const std::string& art);

// POST of the form pairs to a token endpoint through that client.
modelle::HttpHolen formular_senden(const std::string& adresse,
                                   const std::vector<std::pair<std::string_view, std::string_view>>& paare);

// "404 Not Found"; a number without a standard phrase is followed by "<unknown status code>".
std::string status_text(long status);

// What a provider's error body may show: secrets masked first, then its first 300 characters.
std::string fehlerkoerper(std::string_view koerper);

// An integer that fits int64, else nothing.
std::optional<int64_t> ganzzahl(const nlohmann::json& wert);

// Whole seconds since 1970, UTC.
int64_t jetzt_s();

// application/x-www-form-urlencoded pairs in the given order.
// A space becomes "+", unreserved bytes stay, every other byte is %XX.
std::string formular(const std::vector<std::pair<std::string_view, std::string_view>>& paare);

struct Gesendet {
    enum class Ausgang { ok, nicht_erreichbar, abgelehnt };
    Ausgang ausgang = Ausgang::ok;
    long status = 0;
    nlohmann::json wert; // ok: the answer
    std::string text;    // otherwise: the German failure text
    std::string roh;     // nicht_erreichbar: the client's own error text
};
// localhost, 127.0.0.0/8 or ::1 (bracketed or not, also as an IPv4-mapped address).
bool loopback_host(std::string_view host);
// Drops the pending sign-ins of the account and kind (the connection was removed).
void ausstehende_entfernen(const std::string& konto_id, const std::string& art);
// For tests and the table's bound: how many sign-ins are pending.
size_t ausstehende_zahl();
// For tests: makes every pending sign-in that much older.
void ausstehende_altern(std::chrono::seconds dauer);
// The sign-in routes.
http::Antwort verbinden(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort rueckweg(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
// The address of `pfad` under the kind's base address, or why there is none.
std::variant<std::string, Fehlertext> ziel_adresse(const ereignisse::ServerZustand& zustand,
                                                   const std::string& art, const std::string& pfad);
// One request with the given bearer token (no renewal, no retry).
Gesendet einmal_senden(const std::string& adresse, const std::string& art, const std::string& methode,
                       const std::string& token, const std::optional<Koerper>& koerper);

inline constexpr const char* ADRESSE_NICHT_HTTPS = "{} nicht erreichbar: Adresse muss https sein.";

} // namespace konnektoren::intern

namespace login_abfrage::intern {

// Overwrites the text's whole buffer with zero bytes and empties it.
void wischen(std::string& text);
// The same for every text inside a JSON value.
void json_wischen(nlohmann::json& wert);
// A JSON value holding secrets: wiped when it goes.
struct GeheimJson {
    nlohmann::json wert;
    ~GeheimJson() { json_wischen(wert); }
};

} // namespace login_abfrage::intern
