#pragma once
// The per-turn model call and what its transports share: the provider gate, the HTTP status
// mapping, the Anthropic Messages transport, the Codex command-line run and the prompt folding.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/lib.hpp"
#include "modelle/http.hpp"
#include "modelle/typen.hpp"

namespace modelle {

// The used share in percent of an Anthropic usage window ("5h" or "7d"), from the
// "anthropic-ratelimit-unified-{fenster}-utilization" header (a fraction of 1).
std::optional<double> auslastung_kopf_lesen(const Kopfzeilen& kopf, std::string_view fenster);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_ersetzen(std::string_view text);

// Opens a sealed stored key; nullopt when it cannot be opened, so that the access carries no key
// and the call fails as "no key" instead of sending an empty one.
std::optional<std::string> schluessel_oeffnen(const geheim::Schluessel& schluessel,
                                              std::string_view versiegelt);

// The bounds against a broken or hostile provider.
inline constexpr size_t ZEILE_MAX = 8u << 20;         // one stream line
inline constexpr size_t ARGUMENTE_MAX = 8u << 20;     // one tool call's argument text
inline constexpr size_t FEHLERKOERPER_MAX = 1u << 20; // an error body
inline constexpr int64_t WERKZEUG_INDEX_MAX = 256;

// The body of a failed provider answer, kept up to FEHLERKOERPER_MAX.
struct Fehlerkoerper {
    std::string roh;
    // Appends a piece; false once the cap is reached, which ends the transfer.
    bool anhaengen(std::string_view teil) {
        size_t platz = FEHLERKOERPER_MAX - roh.size();
        roh.append(teil.substr(0, platz));
        return teil.size() < platz;
    }
    // The body as valid UTF-8 when the transfer ended normally; a cut-off body reads as empty, so a
    // half message never reaches the failure classification.
    std::string text(HttpAusgang ausgang) const {
        return ausgang == HttpAusgang::fertig ? utf8_ersetzen(roh) : std::string();
    }
};

inline constexpr const char* TEXT_KEIN_SCHLUESSEL = "Für diesen Anbieter ist kein Schlüssel hinterlegt.";
inline constexpr const char* TEXT_STILL = "Der Anbieter hat seit {} Minuten nichts mehr geschickt.";

namespace befehl {

// A counting semaphore with five permits whose waiters are served in arrival order and leave the
// queue when their stop token fires.
class Tor {
  public:
    explicit Tor(int erlaubnisse) : frei_(erlaubnisse) {}
    // Waits for a permit; false when stopped before one was free.
    bool nehmen(std::stop_token stopp);
    void geben();
    int frei();

  private:
    std::mutex mutex_;
    std::condition_variable_any signal_;
    std::list<uint64_t> schlange_;
    uint64_t naechste_ = 0;
    int frei_;
};

// The process-wide gate of a key, created with 5 permits on first use and never removed.
std::shared_ptr<Tor> anbieter_tor_holen(const std::string& schluessel);

// The failure for an HTTP status and the response body (masked, cut to 300 characters).
ModellFehler http_fehler_einordnen(long status, std::string_view koerper);

// {"_roh": text} for an argument text that is not JSON.
nlohmann::json roh_feld_setzen(std::string_view text);

// The reset time of an Anthropic unified usage window ("5h" or "7d") as RFC 3339 UTC text.
std::optional<std::string> ratelimit_kopf_lesen(const Kopfzeilen& kopf, std::string_view fenster);

// The path of a command-line model program: for claude and codex the user's ~/.local/bin copy
// when it exists, else the name itself for the search path.
std::string cli_programm_finden(std::string_view name);

// The conversation folded into one prompt text for a command-line model program.
std::string verlauf_als_text(const std::vector<ModellNachricht>& nachrichten);

// The claude command-line program as the model of one call. `zugang` is a bare access token or the
// subscription's stored access record (then `konfig_ordner` is the folder of its credentials file).
ModellErgebnis claude_cli_ausfuehren(const std::vector<std::string>& befehl,
                                     const std::optional<std::string>& zugang,
                                     const std::optional<std::string>& konfig_ordner,
                                     const ModellAnfrage& anfrage, const EreignisSender& sender,
                                     std::stop_token stopp);

// The value of --model: opus and sonnet names get the one-million window "[1m]" unless they name
// a window already.
std::string cli_modellname(const std::string& modell);
// CLAUDE_AUTOCOMPACT_PCT_OVERRIDE: 90 % of the agent loop's window as a share of the model's
// maximum, "10" to "90".
std::string autokompakt_prozent(const std::string& modell);
// MAX_THINKING_TOKENS of a thinking level.
std::string denk_budget(std::string_view denk);
// Whether a provider's error text says the sign-in expired or was refused.
bool anmeldung_abgelaufen(std::string_view text);
// Epoch seconds as "YYYY-MM-DDTHH:MM:SS.000Z"; none outside the years -262143 to 262142.
std::optional<std::string> zeitpunkt_aus_sekunden(int64_t sekunden);
// The image parts of the one-line JSON prompt, for the attachments whose type begins "image/".
std::vector<nlohmann::json> bild_bloecke(const std::vector<AnhangTeil>& anhaenge);
// Writes ".credentials.json" of the access record into the folder (0700, no symbolic links, the
// file 0600) unless it holds the same refresh token, or a different one that expires no earlier.
// The error text when the folder or file cannot be written.
std::optional<std::string> anmeldedatei_schreiben(const std::filesystem::path& ordner,
                                                  const nlohmann::json& zugang);

// The Anthropic Messages transport: one streamed request with an API key.
ModellErgebnis anthropic_ausfuehren(const std::optional<std::string>& schluessel, const std::string& basis,
                                    const ModellAnfrage& anfrage, const EreignisSender& sender,
                                    std::stop_token stopp);

// The codex command-line program as the model of one call.
ModellErgebnis codex_ausfuehren(const std::vector<std::string>& befehl,
                                const std::optional<std::string>& schluessel, const ModellAnfrage& anfrage,
                                const EreignisSender& sender, std::stop_token stopp);

// The one way the server asks a model: gate (duvavazudi), release check, then the transport of
// the access's way. Events go into `sender` while the answer streams; empty result on success.
// A stop ends the call at its current wait and gives back a held permit.
ModellErgebnis modell_aufrufen(const ModellZugang& zugang, const ModellAnfrage& anfrage,
                               const EreignisSender& sender, std::stop_token stopp = {});

// The collected form of a call: the joined text of its Text events, or its failure.
struct TextErgebnis {
    std::string text;
    ModellErgebnis fehler;
};
TextErgebnis modell_text(const ModellZugang& zugang, const ModellAnfrage& anfrage,
                         std::stop_token stopp = {});

// The result of a call that was stopped; callers that stop a call do not show it.
inline ModellFehler abgebrochen() {
    return {"abgebrochen", "Abgebrochen."};
}

} // namespace befehl
} // namespace modelle
