#include "buero/listen.hpp"

#include <fmt/format.h>

#include "lib/lib.hpp"

namespace buero {

namespace {

std::string text_member(const nlohmann::json& o, std::string_view name) {
    if (!o.is_object())
        return {};
    const auto it = o.find(name);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

std::vector<std::string> texte_lesen(const nlohmann::json& wert) {
    std::vector<std::string> aus;
    if (!wert.is_array())
        return aus;
    for (const auto& e : wert)
        if (e.is_string())
            aus.push_back(e.get<std::string>());
    return aus;
}

std::vector<std::pair<std::string, std::string>> paare_lesen(const nlohmann::json& wert, std::string_view a,
                                                             std::string_view b) {
    std::vector<std::pair<std::string, std::string>> aus;
    if (!wert.is_array())
        return aus;
    for (const auto& e : wert)
        aus.emplace_back(text_member(e, a), text_member(e, b));
    return aus;
}

std::vector<std::string> tabellenzeile_zellen(std::string_view zeile) {
    std::vector<std::string> aus;
    size_t p = 0;
    for (;;) {
        const size_t bar = zeile.find('|', p);
        aus.push_back(lib::trimmen_unicode(
            zeile.substr(p, bar == std::string_view::npos ? std::string_view::npos : bar - p)));
        if (bar == std::string_view::npos)
            break;
        p = bar + 1;
    }
    return aus;
}

std::vector<std::string> pdf_seitenverweise(int64_t a, int64_t b) {
    std::vector<std::string> aus;
    for (int64_t i = a; i < b; ++i)
        aus.push_back(fmt::format("{} 0 R", 2 * i + 5));
    return aus;
}

} // namespace buero

namespace buero::aufraeumen {

std::pair<std::string, std::string> verschiebung_lesen(const nlohmann::json& wert) {
    return {text_member(wert, "von"), text_member(wert, "nach")};
}

std::vector<std::pair<std::string, std::vector<std::string>>>
stichwort_regeln(const nlohmann::json& woerter) {
    std::vector<std::pair<std::string, std::vector<std::string>>> aus;
    if (!woerter.is_object())
        return aus;
    for (const auto& [name, wert] : woerter.items()) {
        std::vector<std::string> worte;
        for (const auto& w : texte_lesen(wert))
            worte.push_back(lib::klein_unicode(w));
        aus.emplace_back(name, std::move(worte));
    }
    return aus;
}

} // namespace buero::aufraeumen
