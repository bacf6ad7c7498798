// The two exchanges of run records with the paired server: local coding-agent sessions sent up
// (collection) and the server's runs fetched down into the runs folder (sync), each as a background
// thread of the app and as a one-shot mode of the program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "heimnetz/heimnetz.hpp"
#include "zustand/zustand.hpp"

namespace desktop::lokal_laeufe {

inline constexpr const char* NICHT_GEKOPPELT = "nicht gekoppelt (heimnetz.json ohne Token)";

// (server without trailing "/", program token) from heimnetz.json, or none when the app is not paired.
std::optional<std::pair<std::string, std::string>> zugang_lesen();
// One line "<seconds since 1970> <text>" appended to lokal-laeufe.log / sync-laeufe.log.
void protokoll_schreiben(const std::string& text);
void sync_protokoll_schreiben(const std::string& text);
// The name sent with every fetch confirmation: COMPUTERNAME, else HOSTNAME, else "app".
std::string geraet_name();

// The rounds sent and the read steps of one collection pass.
struct Sammlung {
    uint64_t runden = 0;
    uint64_t schritte = 0;
};

// One session file found by a pass.
struct SammelEintrag {
    std::string schluessel; // path below the projects folder, "/"-separated, UTF-8
    std::string sitzung;
    std::string agent; // "agent-…" for a helper agent's file, empty for the main conversation
    std::filesystem::path pfad;
    uint64_t groesse = 0;
    uint64_t geaendert = 0; // last write in 100-ns units since 1601-01-01 UTC
};
// Appends the file's entry; a file whose entry cannot be read, or a link, is left out.
void datei_eintragen(std::vector<SammelEintrag>& liste, const std::filesystem::path& projekte,
                     const std::filesystem::path& pfad, const std::string& sitzung, const std::string& agent);
// The session files below the projects folder, oldest change first.
std::vector<SammelEintrag> dateien_finden(const std::filesystem::path& projekte);
// CLAUDE_CONFIG_DIR/projects, else <USERPROFILE or HOME>/.claude/projects.
std::filesystem::path projekte_ordner();

// What a pass has collected and not yet sent: the upload bodies, the file progress that becomes
// valid once they are accepted, and their number of rounds.
struct Stapel {
    std::vector<nlohmann::json> koerper;
    std::vector<std::pair<std::string, nlohmann::json>> eintraege;
    uint64_t ausstehend = 0;
};
// Sends the bodies (when there are any), then moves the progress into the state and writes
// lokal-laeufe.json. A refused or failed request changes nothing and gives its error text.
std::optional<std::string> senden_und_sichern(heimnetz::HttpKlient& klient, const std::string& server,
                                              const std::string& token, Stapel& stapel,
                                              nlohmann::json& stand);

// One collection pass: reads the new complete lines of every session file of the local coding-agent
// programs and sends their rounds to the server.
std::variant<Sammlung, std::string> laeufe_sammeln(heimnetz::HttpKlient& klient, const std::string& server,
                                                   const std::string& token);

// The mode --lokal-laeufe-einmal: 0 sent, 1 failure, 2 not paired.
int einmal_senden();
// The mode --sync-laeufe-einmal: 0 when no run failed, else 1.
int sync_einmal_modus();
// One sync pass. The one-shot mode and the app's thread exclude each other through a lock file, as
// both gather runs in the same ".neu" folders.
std::variant<zustand::SyncErgebnis, std::string> sync_durchlauf();

// Thread bodies for the life of the process.
void sammel_faden();
void sync_faden();
// Start the threads unless ZELTA_LOKAL_LAEUFE / ZELTA_SYNC_LAEUFE is exactly "aus".
void sammler_starten();
void sync_starten();

// The run sync's transport over HTTP to the paired server.
class HttpQuelle : public zustand::LaufQuelle {
  public:
    HttpQuelle(heimnetz::HttpKlient& klient, std::string server, std::string token)
        : klient_(klient), server_(std::move(server)), token_(std::move(token)) {}
    zustand::Fehlertext laeufe(nlohmann::json& aus) override;
    zustand::Fehlertext manifest(const std::string& lauf, nlohmann::json& aus) override;
    zustand::Fehlertext datei(const std::string& lauf, const std::string& kennung, uint64_t hoechstens,
                              std::string& aus) override;
    zustand::Fehlertext geholt(const std::string& lauf, const std::string& geraet,
                               const std::string& pruefsumme) override;

  private:
    heimnetz::HttpKlient& klient_;
    std::string server_, token_;
};

} // namespace desktop::lokal_laeufe
