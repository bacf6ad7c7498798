#include "buero/design.hpp"

#include <fmt/format.h>

#include "lib/lib.hpp"

namespace buero {

namespace {

// The office documents are always light: the page is white whatever the user's theme.
constexpr std::string_view STILBLATT = ":root {\n"
                                       "  --a-grund: #ffffff;\n"
                                       "  --a-text: #0d0d0f;\n"
                                       "  --a-akzent: #1d6fd1;\n"
                                       "}\n";

bool hexziffer(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

std::string_view token_stilblatt() {
    return STILBLATT;
}

std::optional<std::string> token_farbe(std::string_view stilblatt, std::string_view name) {
    const size_t p = stilblatt.find(fmt::format("{}:", name));
    if (p == std::string_view::npos)
        return std::nullopt;
    const size_t a = p + name.size() + 1;
    const size_t e = stilblatt.find(';', a);
    if (e == std::string_view::npos)
        return std::nullopt;
    const std::string_view wert = lib::trimmen(stilblatt.substr(a, e - a));
    if (wert.size() != 7 || wert[0] != '#')
        return std::nullopt;
    std::string aus;
    for (char c : wert.substr(1)) {
        if (!hexziffer(c))
            return std::nullopt;
        aus.push_back(c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return aus;
}

std::optional<std::string> token_farbe(std::string_view name) {
    return token_farbe(STILBLATT, name);
}

DesignFarben design_farben() {
    DesignFarben f;
    if (auto g = token_farbe("--a-grund"))
        f.grund = *g;
    if (auto t = token_farbe("--a-text"))
        f.text = *t;
    if (auto a = token_farbe("--a-akzent"))
        f.akzent = *a;
    return f;
}

} // namespace buero
