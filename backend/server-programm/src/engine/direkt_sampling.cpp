// The sampling fields of a request that outside programs send to the engine: German short names
// renamed, values checked against their ranges (never clamped), and the convenience fields "mtp",
// "denk" and "system" turned into what the engine reads.
#include "engine/direkt_modus.hpp"

#include "lib/lib.hpp"

#include <fmt/format.h>

namespace direkt_modus {

namespace {

using nlohmann::json;

struct Bereich {
    const char* name;
    double min;
    double max;
};
constexpr Bereich BEREICHE[] = {{"temperature", 0, 2},      {"top_p", 0, 1},    {"min_p", 0, 1},
                                {"repeat_penalty", 0.5, 2}, {"top_k", 0, 1000}, {"max_tokens", 1, 200000}};
constexpr std::pair<const char*, const char*> UMBENENNUNGEN[] = {
    {"temperatur", "temperature"}, {"wiederholung", "repeat_penalty"}, {"max_token", "max_tokens"}};

SamplingAblehnung ablehnen(std::string text) {
    return SamplingAblehnung{std::move(text)};
}

} // namespace

std::variant<bool, SamplingAblehnung> sampling_abbilden(json& koerper) {
    if (!koerper.is_object())
        return false;
    bool geaendert = false;
    for (const auto& [deutsch, engine] : UMBENENNUNGEN)
        if (auto it = koerper.find(deutsch); it != koerper.end()) {
            json wert = std::move(*it);
            koerper.erase(it);
            koerper[engine] = std::move(wert);
            geaendert = true;
        }

    for (const auto& b : BEREICHE) {
        auto it = koerper.find(b.name);
        if (it == koerper.end() || it->is_null())
            continue;
        if (!it->is_number())
            return ablehnen(fmt::format("„{}“ muss eine Zahl sein.", b.name));
        double wert = it->get<double>();
        if (!(wert >= b.min && wert <= b.max))
            return ablehnen(fmt::format("„{}“ nur {} bis {}.", b.name, b.min, b.max));
    }

    if (auto it = koerper.find("mtp"); it != koerper.end()) {
        bool an;
        if (it->is_boolean())
            an = it->get<bool>();
        else if (*it == "an")
            an = true;
        else if (*it == "aus")
            an = false;
        else
            return ablehnen("„mtp“: true/false (oder an/aus).");
        if (*it != an) {
            *it = an;
            geaendert = true;
        }
    }

    if (auto it = koerper.find("denk"); it != koerper.end()) {
        json denk = std::move(*it);
        koerper.erase(it);
        if (denk == "aus") {
            koerper["chat_template_kwargs"] = {{"enable_thinking", false}};
        } else if (denk == "low" || denk == "medium" || denk == "high") {
            koerper["chat_template_kwargs"] = {{"enable_thinking", true}};
            koerper["reasoning_effort"] = std::move(denk);
        } else {
            return ablehnen("„denk“: aus, low, medium oder high.");
        }
        geaendert = true;
    }

    auto system = koerper.find("system");
    if (system == koerper.end())
        return geaendert;
    json text = std::move(*system);
    koerper.erase(system);
    if (text.is_string() && !lib::trimmen_unicode(text.get_ref<const std::string&>()).empty()) {
        auto nachrichten = koerper.find("messages");
        if (nachrichten == koerper.end())
            nachrichten = koerper.emplace("messages", json::array()).first;
        if (!nachrichten->is_array())
            return ablehnen("„messages“ muss eine Liste sein.");
        nachrichten->insert(nachrichten->begin(), json{{"role", "system"}, {"content", std::move(text)}});
    }
    return true;
}

} // namespace direkt_modus
