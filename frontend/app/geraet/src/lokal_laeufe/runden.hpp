#pragma once
// The run records of local coding-agent sessions and their reading from session files: a round per
// model message, a status per run, the upload body of one session file, and the parse state that
// lets a growing file be read piece by piece. The desktop collector builds on it; the server's
// receipt reads the rounds' timestamps with the same zeit_ms.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace lokal_laeufe {

// One model round: one answer message of the model, identified by its message id.
struct LokalRunde {
    std::string id{};
    std::string lauf{};
    std::string start{};
    std::string ende{};
    std::string modell{};
    std::string ergebnis = "text"; // "text" or "werkzeug"
    // Project votes of the round's tool calls, names in the order of their first vote; only kept in
    // the desktop's state, never uploaded.
    std::vector<std::pair<std::string, int64_t>> stimmen{};
    std::optional<std::string> projekt{};
    int64_t dauer_ms = 0;
    int64_t spanne_ms = 0;
    int64_t ein = 0;
    int64_t cache = 0;
    int64_t cache_neu = 0;
    int64_t aus = 0;
    int64_t werkzeuge = 0;

    bool operator==(const LokalRunde&) const = default;
};

// The status of one run (the work after one user prompt).
struct LokalLauf {
    std::string lauf;
    std::string zustand; // "fertig", "abgebrochen", "fehler"
    std::string fehler;  // empty, "Vom Nutzer gestoppt (lokal)", "API-Fehler (lokal)"

    bool operator==(const LokalLauf&) const = default;
};

// What one parser pass found: at most one round per id (but for the end-of-pass snapshot) and one
// status per run, the newest report last.
struct Auswertung {
    std::vector<LokalRunde> runden;
    std::vector<LokalLauf> laeufe;
};

// The parse state of one session file between passes.
struct LokalStand {
    std::string lauf;
    std::string eingabe_ts;
    std::string vorige_ende;
    std::string titel;
    std::string titel_art; // "frage", "ki", "eigen" or empty
    std::string zustand;
    std::string fehler;
    std::vector<LokalRunde> offen; // finished rounds still without project, at most OFFEN_GRENZE
    std::optional<std::string> projekt;
    std::optional<LokalRunde> letzte; // the open round
    uint64_t pos = 0;                 // bytes of the file handed to the parser so far
    int64_t laeufe = 0;
    bool eingabe_werkzeug = false;

    bool operator==(const LokalStand&) const = default;
};

inline constexpr size_t OFFEN_GRENZE = 200;
inline constexpr int64_t DAUER_GRENZE_MS = 30 * 60 * 1000;

// Milliseconds since 1970 of a timestamp YYYY-MM-DDTHH:MM:SS[.fff…], the time zone ignored (UTC);
// none for a text it does not accept. Fields are not range-tested.
std::optional<int64_t> zeit_ms(std::string_view text);

// Upload form: 14 keys, "projekt" a string or null.
nlohmann::json runde_als_json(const LokalRunde& runde);
// State-file form: the upload form plus "stimmen" as [name, count] pairs.
nlohmann::json runde_mit_stimmen_als_json(const LokalRunde& runde);
// Reads either form leniently: wrong or missing keys give defaults.
LokalRunde runde_aus_json(const nlohmann::json& wert);
nlohmann::json laeufe_als_json(const std::vector<LokalLauf>& laeufe);
// The upload body of one session file; the title cut to its first 120 characters.
nlohmann::json sitzung_als_json(const std::string& sitzung, const std::string& agent,
                                const std::string& titel, const Auswertung& auswertung);

nlohmann::json stand_als_json(const LokalStand& stand);
LokalStand stand_aus_json(const nlohmann::json& wert);

// Finishes the open round: durations, project from its votes (or the session's), into the result.
void runde_abschliessen(LokalStand& stand, Auswertung& aus);
// Settles the session's project and reports the rounds that waited for one again with it.
void projekt_setzen(LokalStand& stand, Auswertung& aus, const std::string& name);
void stimme_zaehlen(LokalRunde& runde, const std::string& name);
// Emits the status of the current run, replacing an earlier entry of the same run.
void lauf_melden(const LokalStand& stand, Auswertung& aus);

// (fragment, project name) rows in normalised form; an empty name marks folders of no project.
using Projekttabelle = std::vector<std::pair<std::string, std::string>>;
// The built-in table: empty, this installation detects no project.
const Projekttabelle& projekttabelle();
std::string pfad_normalisieren(std::string_view text);
std::optional<std::string> projekt_erkennen(std::string_view text,
                                            const Projekttabelle& tabelle = projekttabelle());
// The text of a tool call that names what it works on (paths, command, task).
std::string werkzeug_ziel(std::string_view name, const nlohmann::json& eingabe);
// Appends every string of the value, depth first, keys in byte order, until about 20,000 bytes.
void texte_sammeln(const nlohmann::json& wert, std::string& text);

// The prompt text of a user message's content; none for a tool result or no text block.
std::optional<std::string> eingabe_text(const nlohmann::json& inhalt);
// Whether a prompt was typed by the user (not a notice of the outside program).
bool ist_echte_eingabe(std::string_view text);
std::optional<std::string> titel_aus_frage(std::string_view text);

// One pass over complete new lines of a session file ("\n"-separated, a "\r" before it dropped).
Auswertung zeilen_auswerten(LokalStand& stand, std::string_view text,
                            const Projekttabelle& tabelle = projekttabelle());

// Bytes as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string utf8_ersetzt(std::string_view bytes);
// The first n characters (Unicode scalar values) of a UTF-8 text.
std::string zeichen_anfang(std::string_view text, size_t n);

} // namespace lokal_laeufe
