// Entries of the parts of the desktop app that are not in this build yet. A mode says so on standard
// error and ends with exit code 1; nothing reports success for work it did not do.
#include "main/modi.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace pc_dateien {
void einstellung_setzen(const std::string&) {
    std::fputs("pcdateien: Einstellungen noch nicht verfügbar\n", stderr);
}
} // namespace pc_dateien

namespace lauf_pc {
nlohmann::json projekt_ordner(const std::string& text) {
    const auto anfrage = nlohmann::json::parse(text, nullptr, false);
    nlohmann::json id =
        anfrage.is_object() && anfrage.contains("id") ? anfrage["id"] : nlohmann::json(nullptr);
    return {{"id", id}, {"ok", false}, {"fehler", "Projektordner auf dem PC: noch nicht verfügbar"}};
}
} // namespace lauf_pc
