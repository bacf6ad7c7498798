// The two exchanges of run records with the paired server: local coding-agent sessions sent up
// (collection) and the server's runs fetched down into the runs folder (sync), each as a background
// thread of the app and as a one-shot mode of the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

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
// Collects the sessions of the local coding-agent programs and sends new rounds to the server. This
// build reads no session files yet, so a pass finds nothing and sends nothing.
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
void sammeln_starten();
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
