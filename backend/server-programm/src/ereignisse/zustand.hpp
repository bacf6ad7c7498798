#pragma once
// The shared application state: the handles every handler and task holds, the start configuration
// and the registry of running answers.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "db/db.hpp"
#include "lib/lib.hpp"

namespace werkzeuge {
struct Werkzeugumgebung;
}
namespace agent {
struct McpLauf;
}
namespace lauf_nachricht {
// Texts a running answer takes as follow-up input, in order. Whoever hands a running answer a text
// (the user's follow-up, a message of another agent) appends it under the mutex unless the answer
// closed the queue.
struct Nachschubschlange {
    std::mutex mutex;
    std::deque<std::string> texte;
    bool geschlossen = false;
};
} // namespace lauf_nachricht

namespace ereignisse {

// Start configuration; read once at start (programm), then read by reference from the shared state.
struct ServerKonfig {
    std::string art = "cloud";                        // "lokal" or "cloud"
    std::optional<std::filesystem::path> oberflaeche; // web front end folder
    std::optional<std::filesystem::path> design;      // folder served under /design-tokens
    std::optional<std::string> eigene_adresse;        // base address for programs on this machine
    std::optional<std::filesystem::path> arbeit;
    std::optional<std::filesystem::path> workspace;
    std::optional<std::filesystem::path> updates;
    std::optional<std::filesystem::path> belege;
    std::optional<std::filesystem::path> abnahmen;
    std::optional<std::filesystem::path> artefakte;
    std::optional<std::string> cookie_domain;
    std::optional<std::string> cloud;
    uint64_t sitzung_tage = 30;
    bool https = false;
    // Quiet time after which an event stream sends a keep-alive comment.
    std::chrono::milliseconds strom_takt{15000};
    // Pause between two passes of the mail outbox sender; a failed mail waits three of them before
    // its first retry.
    std::chrono::milliseconds mailer_takt{20000};
};

// The 32-byte server key of the key file; the sealing routines of lib/geheim take the same type.
using Schluessel = std::array<unsigned char, 32>;

// Partial output of a running answer, read when the run is interrupted.
struct Teilausgabe {
    std::mutex mutex;
    std::string text;
    std::string denken;
};

template <class Wert> struct Geschuetzt {
    std::mutex mutex;
    Wert wert;
};

// The user's answer to a tool call that waits for consent.
struct FreigabeEntscheidung {
    bool erlauben = false;
    bool immer = false; // only ever true together with erlauben
    std::optional<std::string> grund;
};
// What a waiting tool step holds; the table of its answer keeps only a weak reference, so a step
// that stopped waiting (and dropped it) is found gone.
struct FreigabeWarter {
    std::promise<FreigabeEntscheidung> zusage;
    // Whose call waits: only an answer for this chat reaches it.
    std::string chat_id, konto_id;
};
using Freigabetabelle = Geschuetzt<std::unordered_map<std::string, std::weak_ptr<FreigabeWarter>>>;

// One running answer in the registry, keyed by chat id.
struct LaufEintrag {
    std::string nachricht_id;
    std::shared_ptr<std::atomic<bool>> stopp = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Teilausgabe> teil = std::make_shared<Teilausgabe>();
    // Ends the answer's task without waiting for it.
    std::function<void()> abbrechen;
    // Books the token usage so far.
    std::function<void()> tokens_uebertragen;
    // Sends an event on the answer's live channel.
    std::function<void(const nlohmann::json&)> kanal_senden;
    // Closes the live channel. Whoever takes a running answer out of the registry to stop it sends
    // its end part first and then closes; the stopped task leaves the channel open for that.
    std::function<void()> kanal_schliessen;
    // Work folder of the run: follow-up attachments are copied there.
    std::string ordner;
    // Follow-up messages typed while the answer runs; the answer takes them in queue order.
    std::shared_ptr<lauf_nachricht::Nachschubschlange> nachschub;
    // Shared with the answer task; created with both texts empty.
    std::shared_ptr<Geschuetzt<std::pair<std::string, std::string>>> steuerung;
    // Tool calls of this answer that wait for the user's consent, by call id; each is answered once.
    std::shared_ptr<Freigabetabelle> freigaben = std::make_shared<Freigabetabelle>();
    // Where the answer runs ("pc" for the user's PC) and, for a run on the PC, the account whose
    // desktop app carries it: an app that links again is told the run once more.
    std::string ort;
    std::optional<std::string> pc_konto;
};

// The running answers by chat id.
//
// Lock order: the registry first, then the database. Code that holds the registry may take the
// database lock for a short statement; code that holds the database lock never waits for the
// registry. Nothing waits for a run, a child program or the network while holding the registry.
class Laufregister {
  public:
    using Karte = std::unordered_map<std::string, LaufEintrag>;

    // The map under the registry's lock, for as long as the value lives.
    class Sperre {
      public:
        explicit Sperre(Laufregister& r) : sperre_(r.mutex_), register_(r) {}
        Karte& operator*() { return register_.karte_; }
        Karte* operator->() { return &register_.karte_; }

      private:
        friend class Laufregister;
        std::unique_lock<std::mutex> sperre_;
        Laufregister& register_;
    };
    Sperre sperren() { return Sperre(*this); }

    // A send's claim on a chat, taken before any row is written: from then on the chat counts as
    // busy for every other send, so a refused send writes nothing. Given up when the value ends,
    // unless the send's entry went into the map (einloesen).
    class Vormerkung {
      public:
        Vormerkung(Laufregister& r, std::string chat_id) : register_(&r), chat_id_(std::move(chat_id)) {}
        Vormerkung(Vormerkung&& andere) noexcept
            : register_(std::exchange(andere.register_, nullptr)), chat_id_(std::move(andere.chat_id_)) {}
        Vormerkung& operator=(Vormerkung&&) = delete;
        ~Vormerkung() {
            if (register_) {
                std::lock_guard sperre(register_->mutex_);
                register_->vorgemerkt_.erase(chat_id_);
            }
        }
        // Puts the entry into the map in place of the claim, under the lock the caller holds. Returns
        // the reason of a stop that came while the claim stood (then the caller stops the answer once
        // it has released the registry), or nothing.
        std::optional<std::string> einloesen(Sperre& sperre, LaufEintrag eintrag) {
            auto it = sperre.register_.vorgemerkt_.find(chat_id_);
            std::optional<std::string> stopp;
            if (it != sperre.register_.vorgemerkt_.end()) {
                stopp = std::move(it->second);
                sperre.register_.vorgemerkt_.erase(it);
            }
            sperre.register_.karte_.emplace(chat_id_, std::move(eintrag));
            register_ = nullptr;
            return stopp;
        }

      private:
        Laufregister* register_;
        std::string chat_id_;
    };
    // The claim, or nothing when an answer runs in the chat or another send holds it.
    std::optional<Vormerkung> vormerken(const std::string& chat_id) {
        std::lock_guard sperre(mutex_);
        if (karte_.count(chat_id) || !vorgemerkt_.try_emplace(chat_id).second)
            return std::nullopt;
        return Vormerkung(*this, chat_id);
    }
    // A stop for a chat whose send holds its claim and has not yet put its answer into the map: kept
    // with the claim, so the send stops its answer right after starting it. False without a claim.
    bool vormerkung_stoppen(const std::string& chat_id, const std::string& grund) {
        std::lock_guard sperre(mutex_);
        auto it = vorgemerkt_.find(chat_id);
        if (it == vorgemerkt_.end())
            return false;
        it->second = grund;
        return true;
    }

  private:
    std::mutex mutex_;
    Karte karte_;
    // The claimed chats, with the reason of a stop that came meanwhile.
    std::unordered_map<std::string, std::optional<std::string>> vorgemerkt_;
};

class EreignisSender;

// Shared by every handler and task; copying copies the handles, never the data.
class ServerZustand {
  public:
    std::shared_ptr<db::Datenbank> datenbank;
    std::shared_ptr<const ServerKonfig> konfig_zeiger;
    std::shared_ptr<const Schluessel> schluessel;
    std::shared_ptr<Laufregister> laeufe;
    // The turns of command-line model programs that call their tools back, by endpoint key.
    std::shared_ptr<Geschuetzt<std::unordered_map<std::string, std::shared_ptr<agent::McpLauf>>>> mcp_laeufe;
    std::shared_ptr<EreignisSender> ereignisse;
    std::shared_ptr<std::atomic<bool>> laeuft_aus;
    // The clock of the runtime's decisions (waits, budgets, the planner); none means the real one.
    std::shared_ptr<lib::Uhr> uhr_zeiger;

    db::Datenbank::Sperre db() const { return datenbank->sperren(); }
    // For reads outside a write transaction (see db::Datenbank::lesen).
    db::Datenbank::Sperre lesen() const { return datenbank->lesen(); }
    const ServerKonfig& konfig() const { return *konfig_zeiger; }
    lib::Uhr& uhr() const { return uhr_zeiger ? *uhr_zeiger : lib::echte_uhr(); }
};

} // namespace ereignisse
