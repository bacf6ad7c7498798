// The server start's hook for the workflow interval loop: the loop on a thread of its own that ends
// once the orderly stop has begun, so that a draining server starts no further runs.
#include "chats/chats.hpp"
#include "programm/auslaufen.hpp"
#include "programm/programm.hpp"
#include "programm/review_zugang.hpp"
#include "workflows/workflows.hpp"

#include <thread>

namespace programm {

review::ZugangWaehlen review_zugang(const ereignisse::ServerZustand& zustand) {
    return [zustand](db::Datenbank::Sperre& db, const std::string& konto, const std::string& anbieter) {
        return chats::modell_zugang_waehlen(zustand, db, konto, anbieter, std::nullopt).zugang;
    };
}

std::thread workflow_takt_starten(const ereignisse::ServerZustand& zustand, WorkflowStart starten,
                                  const std::atomic<bool>* stopp) {
    const std::atomic<bool>& halt = stopp ? *stopp : auslaufen::stoppt;
    return std::thread(
        workflows::takt_schleife, zustand, std::move(starten), [&halt] { return halt.load(); },
        review_zugang(zustand));
}

} // namespace programm
