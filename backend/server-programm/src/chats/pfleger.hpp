#pragma once
// Events for the keeper of an agent's decision book: the one writer of `pfleger_ereignisse` and the
// step of the message paths that reports a user's or the owner's message.
#include <optional>
#include <string>
#include <string_view>

#include "db/db.hpp"

namespace chats {

// Records one event: white space collapsed, secrets masked, at most 600 characters; texts under
// 15 characters are not recorded; stamped with `jetzt_ms` (the state's clock). The caller holds the
// lock; failures are dropped.
void pfleger_ereignis_melden(db::Datenbank::Sperre& db, const std::string& agent_id, const std::string& art,
                             std::string_view text, int64_t jetzt_ms);

// Reports a message of the chat's user ("nutzer") or of the owner ("owner") to the chat's agent; an
// owner message also goes into the decision book of the chat's manager. Nothing without an agent.
void nutzer_ereignis_melden(db::Datenbank::Sperre& db, const std::string& chat_id, bool owner,
                            const std::string& text, int64_t jetzt_ms);
// The same step under the name the send operation uses for it.
void nutzernachricht_nachbereiten(db::Datenbank::Sperre& db, const std::string& chat_id, bool owner,
                                  const std::string& text, int64_t jetzt_ms);

// The agent whose chat this is, raised to its parent agent when it has one; nothing without an
// agent or on a database error.
std::optional<std::string> chat_agent_finden(db::Datenbank::Sperre& db, const std::string& chat_id);

// The end of an answer a task waited for, as a "lauf_ende" event of the task's top agent; nothing
// for an answer without a task. The caller holds the lock.
void lauf_ende_melden(db::Datenbank::Sperre& db, const std::string& nachricht_id, const std::string& zustand,
                      const std::string& text, int64_t jetzt_ms);

} // namespace chats
