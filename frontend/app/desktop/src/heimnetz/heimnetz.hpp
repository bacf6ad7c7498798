// The home-network settings of the app (heimnetz.json in the app data folder) and the HTTP transport
// of the run sync with the paired server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace desktop::heimnetz {

// A failure text, or none on success.
using Fehlertext = std::optional<std::string>;

inline constexpr const char* NUR_HTTPS = "Nur https:// – http:// geht nur im eigenen Netz.";

// heimnetz.json as JSON; a missing or unreadable file, or text that is not JSON, gives an empty object.
nlohmann::json einstellungen_lesen();
// The computer name: the first of COMPUTERNAME, HOSTNAME, HOST that is set and valid UTF-8, unchanged;
// "PC" when none is, or when the one taken is blank.
std::string rechnername();
// A page's "heimnetz:" payload: a switch word ("an", "shell:an", "freigabe:aus" …) or the pairing
// {"server", "token"}. Gives the reason when pairing data is refused because it would send the token
// unencrypted outside the own network; other unusable payloads change nothing silently.
Fehlertext einstellung_aendern(const std::string& nutzlast);
// The status object for the page: an, gekoppelt, pc, shell, shell_schreiben.
nlohmann::json zustand_json();

// Whether a server address may be used with plain http: its host is loopback, localhost or an address
// of the own network (private, link-local, shared).
bool http_erlaubt(const std::string& server);

// A blocking HTTP client; every request may take at most the given seconds. Not shared between threads.
class HttpKlient {
  public:
    explicit HttpKlient(long frist_sekunden);
    ~HttpKlient();
    HttpKlient(const HttpKlient&) = delete;
    HttpKlient& operator=(const HttpKlient&) = delete;
    bool gueltig() const { return curl_ != nullptr; }

    struct Antwort {
        long status = 0;
        std::string grund; // the reason phrase of the status line
        std::string koerper;
    };
    // One request with "Authorization: Bearer <token>" and, when given, a JSON body. At most
    // `hoechstens` + 1 bytes of the answer are read. The connection's error text on failure.
    Fehlertext anfragen(const char* methode, const std::string& url, const std::string& token,
                        const std::string* json_koerper, uint64_t hoechstens, Antwort& aus);

  private:
    void* curl_;
    long frist_;
};

// The standard reason phrase of an HTTP status ("Not Found"), "<unknown status code>" for others.
const char* statustext(long code);

// The four transport operations of the run sync against <server>/api/v1/heimnetz/sync/…. A status
// outside 200–299 fails with "<status> <reason phrase> <body>" (the standard phrase); a run id
// that is not 1 to 80 ASCII letters, digits, "_" or "-" fails with "Chat-Kennung unbrauchbar: \"<id>\""
// before any request.
Fehlertext sync_laeufe_holen(HttpKlient& klient, const std::string& server, const std::string& token,
                             nlohmann::json& aus);
Fehlertext sync_manifest_holen(HttpKlient& klient, const std::string& server, const std::string& token,
                               const std::string& lauf, nlohmann::json& aus);
Fehlertext sync_datei_holen(HttpKlient& klient, const std::string& server, const std::string& token,
                            const std::string& lauf, const std::string& kennung, uint64_t hoechstens,
                            std::string& aus);
Fehlertext sync_geholt_melden(HttpKlient& klient, const std::string& server, const std::string& token,
                              const std::string& lauf, const std::string& geraet,
                              const std::string& pruefsumme);

// Writes a settings object compactly (members in sorted order) into the app data folder, replacing
// the file whole; failures are ignored.
void einstellungsdatei_schreiben(const std::string& name, const nlohmann::json& wert);
// Reads a settings file of the app data folder; an empty object when missing or not JSON.
nlohmann::json einstellungsdatei_lesen(const std::string& name);

} // namespace desktop::heimnetz

namespace desktop::heimnetz {
// One poll: fetch, run, answer. A failure text, or none.
Fehlertext einmal_abholen(HttpKlient& klient, const std::string& server, const std::string& token);
// The job thread's body; returns only when no HTTP client can be made.
void abholschleife();
} // namespace desktop::heimnetz
