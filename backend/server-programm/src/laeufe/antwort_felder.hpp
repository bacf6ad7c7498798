#pragma once
// Members of the replies that PC and VM places send back, read leniently: a reply of another shape
// gives empty values, and the tool answers with what it got.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lauf_antwort {

// The text elements of an array member, others skipped; a missing member gives an empty list.
inline std::vector<std::string> texte(const nlohmann::json& antwort, const char* name) {
    std::vector<std::string> aus;
    if (!antwort.is_object())
        return aus;
    auto it = antwort.find(name);
    if (it == antwort.end() || !it->is_array())
        return aus;
    for (const auto& e : *it)
        if (e.is_string())
            aus.push_back(e.get<std::string>());
    return aus;
}

} // namespace lauf_antwort
