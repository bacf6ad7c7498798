#pragma once
// The stored history of a chat as the conversation a model call receives.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "modelle/modelle.hpp"

namespace chats {

struct ModellVerlauf {
    std::vector<modelle::ModellNachricht> nachrichten;
    std::vector<std::string> zeiten; // ts of the stored row behind each message
};

// Visible, finished rows from the last summary on, equal roles merged, earlier tool calls with their
// (masked, budget-fitted) results. With `bis`, only the rows up to that message. Database errors
// propagate as SQLite exceptions.
// The stored rows behind a model history, read under the lock; verlauf_bauen does the rest without
// it (masking and fitting long tool results takes time that others should not wait for).
struct VerlaufRoh {
    struct Aufruf {
        std::string id, name;
        std::optional<std::string> args, ergebnis, zustand;
    };
    struct Zeile {
        std::string rolle, text, ts;
        std::vector<Aufruf> aufrufe;
    };
    std::vector<Zeile> zeilen; // from the last summary on
    bool persoenlich = true;   // personal data is masked in tool results
    uint64_t werkzeug_budget = 0;
};
VerlaufRoh verlauf_lesen(db::Datenbank::Sperre& db, const std::string& chat_id,
                         const std::optional<std::string>& bis, const std::string& anbieter);
ModellVerlauf verlauf_bauen(VerlaufRoh roh, uint32_t kontext_max);

ModellVerlauf verlauf_fuer_modell(db::Datenbank::Sperre& db, const std::string& chat_id,
                                  const std::optional<std::string>& bis, const std::string& anbieter,
                                  uint32_t kontext_max);

// Budget in characters for all tool results of one history.
uint64_t werkzeug_budget_zeichen(const std::optional<std::string>& einstellung);

} // namespace chats
