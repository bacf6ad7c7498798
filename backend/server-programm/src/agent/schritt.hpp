#pragma once
// The tool step's small parts: the argument readers, the admission of a call in its chat, the device
// switch, the rule pattern of an approved call, the hook input, the live tool event, the file
// activity of file tools and the shortening of results.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/lauf.hpp"
#include "db/db.hpp"
#include "kontrolle/kontrolle.hpp"
#include "modelle/modelle.hpp"

namespace agent {

// What the steps of one run keep together: the tools called, the run log and the state of the last
// test command.
struct SchrittStand {
    std::mutex mutex;
    std::vector<std::string> benutzte_werkzeuge;
    std::vector<std::string> protokoll;
    std::atomic<bool> tests_gruen{false}, tests_rot{false};
};

// --- argument readers; arguments that are no object have no keys ---

// The text unchanged; none when missing, not a text or blank.
std::optional<std::string> text_feld_holen(const nlohmann::json& args, std::string_view schluessel);
// The first of "pfad", "datei", "ziel" that `text_feld_holen` gives.
std::optional<std::string> pfad_argument(const nlohmann::json& args);
// The text trimmed; empty when missing or not a text.
std::string text_feld_oder_leer(const nlohmann::json& args, std::string_view schluessel);
// The text unchanged; empty when missing or not a text.
std::string text_feld_roh(const nlohmann::json& args, std::string_view schluessel);
// "pfad" trimmed; none when missing, not a text or blank.
std::optional<std::string> pfad_feld_holen(const nlohmann::json& args);
// "macher_max": none when missing or null, an integer as it is, the failure text for anything else.
std::variant<std::optional<int64_t>, std::string> macher_zahl_lesen(const nlohmann::json& args);
// "seite": an integer of 0 or more, or a text of decimal digits (one leading "+" allowed, trimmed).
std::optional<uint64_t> seite_zahl_lesen(const nlohmann::json& args);

// --- gates ---

// The tools that operate the user's screen: "rdp", "konsole" and "bildschirm".
bool ist_bildschirm_werkzeug(std::string_view name);
// "rdp", "konsole", "bildschirm", "browser" (for `browser_steuern`); none for every other tool.
std::optional<std::string_view> geraeteart(std::string_view name);
// False when the account switched the device kind off in its tools tab (any stored value counts).
bool werkzeug_erlaubt(db::Datenbank::Sperre& db, const std::string& konto_id, std::string_view art);

struct Zulassung {
    std::string_view modus; // "plan", "aus", anything else: no restriction
    std::string_view ort;
    bool lesend = false;
    bool erweiterung = false; // one of the chat's extension tools
    bool hat_agent = false;
    bool macherlauf = false;      // the chat belongs to a maker run
    bool heimnetz_lesend = false; // a `heimnetz` call whose "aktion" is "messen" or "scan"
};
// Whether the call is admitted in its chat: none, or the refusal text.
std::optional<std::string> zulassung_pruefen(std::string_view name, const Zulassung& z);

// The pattern a rule gets for an approved call: "shell(git *)", "schreiben(**)" or the bare name.
std::string regel_muster(std::string_view name, const nlohmann::json& args);

// --- records and events ---

// What a hook of a tool event gets: chat, eingabe, ereignis, ordner, werkzeug.
nlohmann::json hook_eingabe(std::string_view ereignis, std::string_view name,
                            const std::optional<std::string>& chat_id, const std::filesystem::path& ordner,
                            const nlohmann::json& args);
// The live event of a tool call's state; the result cut to 4000 characters, `zeichen` its full length.
nlohmann::json werkzeug_ereignis(const std::string& id, std::string_view name, std::string_view zustand,
                                 const std::optional<std::string>& ergebnis, const nlohmann::json& args,
                                 std::optional<int64_t> dauer_ms, std::optional<int64_t> text_pos);
// A result of over 20000 characters: its first 20000 and the note that the whole one is stored.
std::string ergebnis_kuerzen(std::string text);

// What a file tool does to a file and which lines, for the "datei_aktiv" event; none for other tools.
// `datei` is the resolved path (read by `aendern` to find its lines).
struct DateiAktivitaet {
    std::string taetigkeit; // "sucht", "liest", "schreibt"
    std::optional<int64_t> von, bis;
};
std::optional<DateiAktivitaet> datei_aktivitaet(std::string_view name, const nlohmann::json& args,
                                                const std::optional<std::filesystem::path>& datei);
// The same with the file's present text from `lesen` (none: no file), asked only by `aendern`.
std::optional<DateiAktivitaet> datei_aktivitaet(std::string_view name, const nlohmann::json& args,
                                                const std::function<std::optional<std::string>()>& lesen);

// The line of one file or folder entry the desktop app reports: path ("/" after a folder), size or
// "Ordner" and change time in brackets, and the matching line of a content search below it.
std::string dateieintrag_formatieren(const nlohmann::json& eintrag);
// A byte count as "{n} Bytes", "{n} KB" (below 1 MiB) or "{n.n} MB".
std::string groesse_text(uint64_t bytes);
// The output files of a successful `buero_pdf` call, as its arguments name them (relative names stay
// relative); a split is counted from the "Geteilt in {n} …" answer, at most 20 parts.
std::vector<std::string> pdf_zieldatei(const nlohmann::json& args, std::string_view ergebnis);

// --- tool search and the script directory ---

// The answer of `werkzeug_suchen`: the full definitions of at most six searchable tools whose name
// or description holds a word of the question, else all of them listed by group.
std::string werkzeug_kategorien(const std::vector<modelle::WerkzeugDefinition>& werkzeuge,
                                std::string_view frage, std::string_view sprache);
// A description up to its first "." or "(", at most 90 characters, trimmed.
std::string werkzeug_kurzfassung(std::string_view beschreibung);
// Whether the run's agent is a manager of the account and the account is the owner.
bool manager_und_owner(db::Datenbank::Sperre& db, const std::optional<std::string>& konto_id,
                       const std::optional<std::string>& agent_id);
// The installation's script directory (setting "skripte"); empty when missing or no array.
std::vector<nlohmann::json> skripte_lesen(db::Datenbank::Sperre& db);
// The scripts matching the question as a block for the search answer; empty when none matches.
std::string skripte_liste_text(const std::vector<nlohmann::json>& eintraege, std::string_view frage);
// Puts the entry of a `skript_eintragen` call at the end, in place of one of the same name; the
// failure text when name or path is missing or the name holds white space.
std::optional<std::string> skript_angaben_lesen(std::vector<nlohmann::json>& eintraege,
                                                const nlohmann::json& args);

// --- the user's devices over the desktop app bridge ---

// The desktop app's download page named in texts that send the user there (setting "app.adresse").
std::string app_adresse(SQLite::Database& db);
// The browser extension gate of `browser_steuern`: nothing when the extension can be reached,
// else the refusal text, after the account heard "erweiterung_noetig". Skipped without an account
// or without the bridge.
// The chat's tool mode: the run's own, else the chat's row, else "automatisch".
std::string modus_lesen(const LaufKontext& k);
std::optional<std::string> browser_tor(const LaufKontext& k);
// pc_lesen, pc_liste and pc_suchen through the bridge with the chat's tool mode (read only for
// them); nothing for any other name or without the bridge.
std::optional<WerkzeugErgebnis> pc_schritt(const LaufKontext& k, const modelle::WerkzeugAnfrage& aufruf,
                                           const std::function<std::string()>& modus);

// Whether a shell command runs tests, and whether its output reports failed tests.
bool ist_testbefehl(std::string_view befehl);
bool tests_fehlgeschlagen(std::string_view ausgabe);

} // namespace agent
