// Key chords as models write them ("ctrl+c", "Strg + Umschalt + T", "win+r").
#include "bildschirm_aktionen.hpp"

#include "basis/basis.hpp"

#include <array>
#include <utility>

namespace geraet {

namespace {

struct Name {
    std::string_view name;
    uint16_t code;
};

constexpr std::array<Name, 13> MODIFIKATOREN{{{"alt", 18},
                                              {"ctrl", 17},
                                              {"strg", 17},
                                              {"control", 17},
                                              {"shift", 16},
                                              {"umschalt", 16},
                                              {"win", 91},
                                              {"lwin", 91},
                                              {"meta", 91},
                                              {"super", 91},
                                              {"cmd", 91},
                                              {"windows", 91},
                                              {"rwin", 92}}};

constexpr std::array<Name, 36> HAUPTTASTEN{
    {{"enter", 13},      {"return", 13},   {"eingabe", 13},   {"tab", 9},          {"esc", 27},
     {"escape", 27},     {"backspace", 8}, {"ruecktaste", 8}, {"space", 32},       {"leer", 32},
     {"leertaste", 32},  {"del", 46},      {"entf", 46},      {"delete", 46},      {"einfg", 45},
     {"insert", 45},     {"home", 36},     {"pos1", 36},      {"end", 35},         {"ende", 35},
     {"pageup", 33},     {"bildauf", 33},  {"pagedown", 34},  {"bildab", 34},      {"up", 38},
     {"hoch", 38},       {"down", 40},     {"runter", 40},    {"left", 37},        {"links", 37},
     {"right", 39},      {"rechts", 39},   {"menu", 93},      {"kontextmenu", 93}, {"druck", 44},
     {"printscreen", 44}}};

std::optional<uint16_t> haupttaste_code(std::string_view teil) {
    for (const auto& n : HAUPTTASTEN)
        if (n.name == teil)
            return n.code;
    if (teil.size() == 1) {
        const char c = teil[0];
        if (c >= 'a' && c <= 'z')
            return static_cast<uint16_t>(c - 'a' + 'A');
        if (c >= '0' && c <= '9')
            return static_cast<uint16_t>(c);
        return std::nullopt;
    }
    if (teil.size() <= 3 && teil[0] == 'f') {
        int n = 0;
        for (char c : teil.substr(1)) {
            if (c < '0' || c > '9')
                return std::nullopt;
            n = n * 10 + (c - '0');
        }
        if (teil.size() == 3 && teil[1] == '0')
            return std::nullopt;
        if (n >= 1 && n <= 12)
            return static_cast<uint16_t>(111 + n);
    }
    return std::nullopt;
}

} // namespace

std::optional<uint16_t> modifikator_code(std::string_view name) {
    const std::string klein = basis::ascii_klein(name);
    for (const auto& n : MODIFIKATOREN)
        if (n.name == klein)
            return n.code;
    return std::nullopt;
}

std::optional<Tastenkombination> tastenkombination_lesen(std::string_view text) {
    // Key names are ASCII: lower-casing only ASCII leaves every other letter unknown, as it must be.
    std::string t;
    for (char c : basis::ascii_klein(basis::trimmen(text)))
        if (c != ' ')
            t.push_back(c);
    if (t.empty())
        return std::nullopt;
    std::vector<std::string_view> teile;
    std::string_view rest = t;
    for (;;) {
        const auto plus = rest.find('+');
        teile.push_back(rest.substr(0, plus));
        if (plus == std::string_view::npos)
            break;
        rest.remove_prefix(plus + 1);
    }
    Tastenkombination k;
    for (size_t i = 0; i + 1 < teile.size(); ++i) {
        const auto m = modifikator_code(teile[i]);
        if (!m)
            return std::nullopt;
        k.modifikatoren.push_back(*m);
    }
    const std::string_view letzter = teile.back();
    if (const auto m = modifikator_code(letzter); m && (teile.size() == 1 || *m == 91 || *m == 92)) {
        k.haupttaste = *m;
        return k;
    }
    const auto h = haupttaste_code(letzter);
    if (!h)
        return std::nullopt;
    k.haupttaste = *h;
    return k;
}

} // namespace geraet
