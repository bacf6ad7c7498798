#pragma once
// The system text of a chat answer: its keyed parts, their order and joining, and the notes that
// go into the model history beside it.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "modelle/modelle.hpp"

namespace chats {

struct SystemTeil {
    const char* schluessel;
    std::string text;
};

struct SystemEingaben {
    std::string sprache;
    bool hat_agent = false;
    std::string agent_art;
    nlohmann::json lauf;
    std::string text; // the message
    std::vector<std::string> werkzeuge;
    std::vector<std::string> erweiterungs_werkzeuge;
    std::optional<std::string> geraet_nachricht;
    bool nachladen_aus = false; // setting "agent.nachladen" is "aus"
    bool schlank_aus = false;   // setting "lauf.schlank" is "aus"
};

// Lean mode: a chat without agent whose run settings name an outside source, no role and no tools.
bool schlank_modus(const SystemEingaben& e);

// The parts in order; notes for this request go onto the last user message of `verlauf`.
std::vector<SystemTeil> systemteile_bauen(const SystemEingaben& e,
                                          std::vector<modelle::ModellNachricht>& verlauf);

// The parts joined: "\n\n" before a "rolle" part, before "grund" in the on-demand variant, and after
// an "agent" or "rolle" part; other parts follow directly.
std::string systemteile_verbinden(const std::vector<SystemTeil>& teile, bool nachlade_variante);

// The on-demand tools variant applies to agent chats without a tool list unless switched off.
bool nachlade_variante(const SystemEingaben& e);

// The note for runs through the claude command-line access: the message above is the task, and only
// tool results carrying the run's marker speak for the user.
std::string lauf_hinweis(std::string_view sprache, std::string_view kennung);

// Appends text to the last user message (searched from the end); false when there is none.
bool an_letzte_nutzernachricht(std::vector<modelle::ModellNachricht>& verlauf, std::string_view zusatz);

} // namespace chats
