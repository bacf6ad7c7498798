#pragma once
// Where a long chat history is cut for compaction: the older part that gets summarised, the newest
// part that goes on word for word, and the check before an answer whether a cut is due at all.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "modelle/modelle.hpp"

namespace chats {

struct Verdichtungsplan {
    std::vector<modelle::ModellNachricht> aelter, behalten;
    std::string schnitt_zeit; // time of the last older message; now when the time list has none
    bool uebergabe = false;   // the cut is due to a change of model
    std::optional<std::string> uebergabe_modell; // set later by the caller with the hand-over access
};

// The cut for a token budget: the newest messages that fit a quarter of it are kept (at least the
// last one, starting at a user message); nothing when fewer than two messages or all of it fits.
std::optional<Verdichtungsplan>
verdichtung_schneiden(const std::vector<modelle::ModellNachricht>& nachrichten,
                      const std::vector<std::string>& zeiten, uint32_t budget, bool uebergabe);
// Before an answer: a plan only when the history's estimate exceeds window × share.
std::optional<Verdichtungsplan> verdichtung_planen(const std::vector<modelle::ModellNachricht>& nachrichten,
                                                   const std::vector<std::string>& zeiten, uint32_t fenster,
                                                   bool uebergabe, double anteil);
// The same after a change of model: the plan is a hand-over.
std::optional<Verdichtungsplan> uebergabe_planen(const std::vector<modelle::ModellNachricht>& nachrichten,
                                                 const std::vector<std::string>& zeiten, uint32_t fenster,
                                                 double anteil);

// window × share as a whole token count within 0..4294967295 (fractions dropped).
uint32_t verdichtung_budget(uint32_t fenster, double anteil);

} // namespace chats
