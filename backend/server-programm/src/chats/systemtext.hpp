#pragma once
// The system text of a chat answer: its keyed parts, their order and joining, and the notes that
// go into the model history beside it.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "chats/ort_pc.hpp"
#include "modelle/modelle.hpp"

namespace chats {

struct SystemTeil {
    const char* schluessel;
    std::string text;
};

// What the role texts need of the chat's agent.
struct AgentRolle {
    std::string art; // only "manager" counts as manager
    std::string auftrag;
    std::vector<std::string> helfer; // sorted by name
};

// The full role text of the standard variant and the compact one of the on-demand variant.
std::string agent_systemtext(std::string_view sprache, const AgentRolle& agent);
std::string agent_systemtext_knapp(std::string_view sprache, const AgentRolle& agent, bool ist_main);
// The compact base text with its place piece (the NODE folder wins over the place).
std::string grundtext_knapp(std::string_view sprache, std::string_view ort,
                            const std::optional<std::string>& node_ordner);
// The environment paragraph of a run on the user's PC.
std::string pc_umgebung_text(std::string_view sprache);

struct SystemEingaben {
    std::string sprache;
    bool hat_agent = false;
    std::string agent_art;
    AgentRolle agent;
    bool ist_main = false;
    std::string ort;
    bool owner = false;
    std::string plattform;                 // of the account's most recent desktop app
    std::string geraete;                   // the joined device lines, empty without devices
    std::optional<NodeOrdner> node_ordner; // the chat's NODE work folder, for a run on the NODE
    nlohmann::json lauf;
    std::string text; // the message
    std::vector<std::string> werkzeuge;
    std::vector<std::string> erweiterungs_werkzeuge;
    std::optional<std::string> geraet_nachricht;
    std::string skills_plan;    // the prompt text of the extension tools (plans and skills), may be empty
    std::string gedaechtnis;    // the memory text of the variant (block or on-demand hint), may be empty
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

// The start state fenced as system information of the OS (never as the user's words), for the very
// end of the system text; the text is trimmed.
std::string start_stand_block(std::string_view sprache, std::string_view stand);

// Appends text to the last user message (searched from the end); false when there is none.
bool an_letzte_nutzernachricht(std::vector<modelle::ModellNachricht>& verlauf, std::string_view zusatz);

} // namespace chats
