#pragma once
// Text rules that depend on the words of a sent message: the guess of its language, the note that
// asks the model to answer in that language, and the short request hints chosen by keywords.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace chats {

// "de", "en" or nothing, from the stop words (and German letters) of the text.
std::optional<std::string> sprache_erkennen(std::string_view text);

// The note for the system text when the message's language differs from the account's; else "".
std::string sprach_hinweis(std::string_view konto_sprache, std::string_view text);

// Up to three hints (deploy, agents, facts, in this order), each at most once. The manager flag
// adds the planning words to the agents keywords.
std::vector<std::string> anfrage_hinweise(std::string_view konto_sprache, std::string_view text,
                                          bool manager);

} // namespace chats
