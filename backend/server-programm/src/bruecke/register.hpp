#pragma once
// The registry's tables behind its one mutex, for the files of this folder only.
#include "bruecke/bruecke.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <unordered_map>

namespace bruecke {

// The reply queue of one tunnelled request: the link's handler pushes the app's messages, the
// waiting call and later the body stream take them. Closed when the link ends.
struct StromKanal {
    std::mutex mutex;
    std::condition_variable_any signal;
    std::deque<nlohmann::json> nachrichten;
    bool zu = false;
    std::function<void()> wecker; // called once when something new is there

    void schieben(nlohmann::json n);
    void schliessen();
};

// A command in flight: the link it went out on and where its reply goes. Dropping the promise
// unanswered (the link ended) tells the waiting call at once.
struct WartendeAntwort {
    std::string konto;
    std::string kennung;
    std::promise<nlohmann::json> antwort;
};

struct EngineStromEintrag {
    std::string konto;
    std::string kennung;
    std::shared_ptr<StromKanal> strom;
};

struct EngineMeldung {
    nlohmann::json meldung;
    std::chrono::steady_clock::time_point empfangen;
};

struct Register {
    std::mutex mutex;
    // Account id -> its links, oldest first; an account is present only while it has one.
    std::unordered_map<std::string, std::vector<VerbundenesGeraet>> geraete;
    // Request id -> the command waiting for its reply.
    std::unordered_map<std::string, WartendeAntwort> wartende;
    // Request id -> the tunnelled engine request receiving the app's answer.
    std::unordered_map<std::string, EngineStromEintrag> engine_stroeme;
    // Connection id -> its last engine status.
    std::unordered_map<std::string, EngineMeldung> engine_meldungen;
};

Register& reg();
// The newest main device with the capability, else the newest with it; called with the lock held.
const VerbundenesGeraet* nach_faehigkeit(const std::vector<VerbundenesGeraet>& liste,
                                         std::string_view faehigkeit);
// Pairing: the account's unrevoked tokens of that name and scope are revoked and the new one is
// stored, in one transaction. Throws the database error answer.
void token_tauschen(ereignisse::ServerZustand& zustand, const std::string& konto_id, const std::string& id,
                    const std::string& name, const std::string& token, const std::string& bereich);
// The held lock, for changes of a device's fields in place.
std::unique_lock<std::mutex> register_sperren();
// Whether an engine status counts: younger than 60 whole seconds (also when the clock went back).
bool stand_frisch(const EngineMeldung& m, std::chrono::steady_clock::time_point jetzt);

} // namespace bruecke
