// The compaction cut of a chat history and the check before an answer whether one is due.
#include "chats/verdichtung.hpp"

#include <cmath>
#include <limits>

#include "chats/runden.hpp"
#include "lib/lib.hpp"

namespace chats {

namespace {

// A floating-point token count as a whole number within 0..4294967295, fractions dropped.
uint32_t auf_tokens(double wert) {
    if (!(wert > 0))
        return 0;
    if (wert >= static_cast<double>(std::numeric_limits<uint32_t>::max()))
        return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(wert);
}

} // namespace

uint32_t verdichtung_budget(uint32_t fenster, double anteil) {
    return auf_tokens(static_cast<double>(fenster) * anteil);
}

std::optional<Verdichtungsplan>
verdichtung_schneiden(const std::vector<modelle::ModellNachricht>& nachrichten,
                      const std::vector<std::string>& zeiten, uint32_t budget, bool uebergabe) {
    const size_t n = nachrichten.size();
    if (n < 2)
        return std::nullopt;
    const uint32_t behalten_budget = auf_tokens(static_cast<double>(budget) * 0.25);

    // Grow the kept part from the newest message towards the front while it fits; the estimate of a
    // run of messages depends only on its character sum, so the sum is carried along.
    size_t start = n - 1;
    uint64_t zeichen = nachricht_zeichen(nachrichten[start]);
    while (start > 0) {
        uint64_t mit_vorgaenger = zeichen + nachricht_zeichen(nachrichten[start - 1]);
        if (tokens_aus_zeichen(mit_vorgaenger) > behalten_budget)
            break;
        zeichen = mit_vorgaenger;
        --start;
    }

    // The kept part begins with a user message, or is the last message alone.
    if (start < n - 1) {
        size_t nutzer = start;
        while (nutzer < n - 1 && !std::holds_alternative<modelle::Nutzer>(nachrichten[nutzer]))
            ++nutzer;
        start = nutzer;
    }
    if (start == 0)
        return std::nullopt;

    Verdichtungsplan plan;
    plan.aelter.assign(nachrichten.begin(), nachrichten.begin() + static_cast<std::ptrdiff_t>(start));
    plan.behalten.assign(nachrichten.begin() + static_cast<std::ptrdiff_t>(start), nachrichten.end());
    plan.schnitt_zeit = start - 1 < zeiten.size() ? zeiten[start - 1] : lib::jetzt_text();
    plan.uebergabe = uebergabe;
    return plan;
}

std::optional<Verdichtungsplan> verdichtung_planen(const std::vector<modelle::ModellNachricht>& nachrichten,
                                                   const std::vector<std::string>& zeiten, uint32_t fenster,
                                                   bool uebergabe, double anteil) {
    const uint32_t budget = verdichtung_budget(fenster, anteil);
    if (tokens_schaetzen(nachrichten) <= budget)
        return std::nullopt;
    return verdichtung_schneiden(nachrichten, zeiten, budget, uebergabe);
}

std::optional<Verdichtungsplan> uebergabe_planen(const std::vector<modelle::ModellNachricht>& nachrichten,
                                                 const std::vector<std::string>& zeiten, uint32_t fenster,
                                                 double anteil) {
    return verdichtung_planen(nachrichten, zeiten, fenster, true, anteil);
}

} // namespace chats
