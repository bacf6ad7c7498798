// The jobs the server's home-network tool hands to this PC: the executor with its job kinds, the
// address rules that keep every job inside the owner's private network, the probes of the scan, the
// runs of adb and of the built-in shell, the hardware summary and the road to the local engine.
#pragma once

#include "engine_api/wirt.hpp"

#include <arpa/inet.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace desktop::heimnetz {

// A job's one outcome: success (true) or failure, each with its text.
using Ausgang = std::pair<bool, std::string>;

inline Ausgang erfolg(std::string text) {
    return {true, std::move(text)};
}
inline Ausgang misserfolg(std::string text) {
    return {false, std::move(text)};
}

// Runs one job on this PC and returns its one outcome; never throws.
Ausgang auftrag_ausfuehren(const nlohmann::json& auftrag);

// ---- job members ----

// Only the JSON value true.
bool wahr(const nlohmann::json& auftrag, const char* name);

// ---- addresses and probes ----

// The trimmed text without leading "[" and trailing "]" as a literal private IPv4 address (10/8,
// 172.16/12, 192.168/16, 169.254/16), else "Adresse „{text}“ ist nicht privat – abgelehnt.".
std::variant<in_addr, std::string> private_adresse(std::string_view text);
bool ist_privat(in_addr a);
std::string punktform(in_addr a);
// The host of an http(s) address when it is a private IPv4 address, else the refusal text.
std::variant<std::string, std::string> http_ziel_pruefen(std::string_view url);
// The private IPv4 address this PC's route to the outside leaves from, found without a packet.
std::optional<in_addr> eigene_adresse();
// One echo request ("ping -c 1 -W 1"): true when answered.
bool ping(in_addr a);
// The trimmed value after the first "name:" line of a head (name compared ignoring ASCII case).
std::string kopf_wert(std::string_view kopf, std::string_view name);
// The trimmed text between "<name>" and the next "</name>"; none when missing or blank.
std::optional<std::string> xml_feld(std::string_view xml, std::string_view name);

// ---- texts ----

// At most 8000 bytes, cut on a character boundary, then "\n… (gekürzt)".
std::string text_kuerzen(std::string text);
// Invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_ersetzt(std::string_view bytes);

// One request without redirects, proxy or credentials: the status, the head and at most `grenze`
// bytes of the body; the client's error text when no answer came.
struct HttpErgebnis {
    long status = 0;
    std::string kopf, koerper;
};
// A POST sends `inhaltstyp` as its content type, or none when it is null.
std::variant<HttpErgebnis, std::string> http_holen(const std::string& url, const std::string* post_koerper,
                                                   long sekunden, size_t grenze,
                                                   const char* inhaltstyp = nullptr);

// ---- runs ----

// Runs the program "adb" from PATH with these arguments (30 s at most): output then error output,
// cut; success only with exit code 0.
Ausgang adb_ausfuehren(const std::vector<std::string>& argumente);

// ---- the jobs of their own ----

Ausgang scan_ausfuehren(const nlohmann::json& auftrag);
Ausgang shell_ausfuehren(const nlohmann::json& auftrag);
// engine_laden, engine_stand, engine_modelle, engine_starten.
Ausgang engine_auftrag(const std::string& aktion, const nlohmann::json& auftrag);

// The ARP entries of a table text ("arp -a" or /proc/net/arp): address and MAC in lower case with ":".
std::vector<std::pair<in_addr, std::string>> arp_lesen(std::string_view text);

// ---- hardware summary ----

// Prozessor, Speicher, Platte, Grafikkarten in this order; a value that cannot be read is "unbekannt".
std::vector<std::pair<std::string, std::string>> pc_daten();

// ---- the engine on this PC ----

// One request to this PC's engine: inside the app on the library way, the older service on
// 127.0.0.1:7750 otherwise. A non-2xx status is an answer, not an error.
std::variant<engine_kern::EngineAntwort, std::string>
engine_anfrage(const std::string& methode, const std::string& pfad, const nlohmann::json* koerper);
// The load state: the members zustand, modell, qstufe, weg, seit, grund of GET /laden as JSON text.
std::variant<std::string, std::string> engine_stand();
// Starts or readies the engine: {"laeuft":true} or the start's failure text.
std::variant<std::string, std::string> engine_starten();
// "fehler" as text, its first element as text, "text", else "unbekannt".
std::string fehlertext_lesen(const nlohmann::json& wert);

// ---- job parameters and model lists ----

bool ist_modell_zeichen(char c);
bool ist_wort_zeichen(char c);
bool ist_klein_zeichen(char c);
// None when the member is missing or null; the text when 1 to `laenge` bytes all pass; else
// "{key} ungültig.".
struct Parameter {
    std::optional<std::string> wert;
    std::optional<std::string> fehler;
};
Parameter text_parameter(const nlohmann::json& auftrag, const char* name, size_t laenge,
                         bool (*zeichen)(char));
std::variant<std::vector<uint64_t>, std::string> karten_lesen(const nlohmann::json& liste);
std::vector<std::string> modell_ids(const nlohmann::json& liste);
std::vector<std::string> modell_ids_mit_merkmal(const nlohmann::json& liste, const char* merkmal,
                                                bool vorgabe);

} // namespace desktop::heimnetz
