#include "lib/json.hpp"

#include "lib/lib.hpp"

#include <set>
#include <vector>

#include <fmt/format.h>

namespace lib {

namespace {

struct DoppelterSchluessel {
    std::string schluessel;
};
struct ZuTief {};

// Deeper bodies are refused before they are built: copying or freeing a value walks it
// recursively, and a few hundred thousand levels would end the process on its stack.
constexpr int TIEFE_MAX = 64;

std::string voller_pfad(std::string_view praefix, std::string_view name) {
    if (praefix.empty())
        return std::string(name);
    return fmt::format("{}.{}", praefix, name);
}

[[noreturn]] void feld_fehlt(std::string_view praefix, std::string_view name) {
    throw TextFehler(422,
                     fmt::format("Ungültiger JSON-Inhalt: Feld „{}“ fehlt.", voller_pfad(praefix, name)));
}

[[noreturn]] void falscher_typ(std::string_view praefix, std::string_view name, const char* erwartet) {
    throw TextFehler(422, fmt::format("Ungültiger JSON-Inhalt: Feld „{}“: {} erwartet.",
                                      voller_pfad(praefix, name), erwartet));
}

const nlohmann::json* feld(const nlohmann::json& objekt, std::string_view name) {
    if (!objekt.is_object())
        return nullptr;
    auto it = objekt.find(name);
    if (it == objekt.end() || it->is_null())
        return nullptr;
    return &*it;
}

} // namespace

nlohmann::json json_lesen(std::string_view text) {
    // One set of keys per open object; a key seen twice in the same object is refused, since
    // which of the two values would count is not defined.
    std::vector<std::set<std::string>> offene;
    auto pruefen = [&](int tiefe, nlohmann::json::parse_event_t ereignis, nlohmann::json& wert) {
        switch (ereignis) {
        case nlohmann::json::parse_event_t::object_start:
            if (tiefe >= TIEFE_MAX)
                throw ZuTief{};
            offene.emplace_back();
            break;
        case nlohmann::json::parse_event_t::array_start:
            if (tiefe >= TIEFE_MAX)
                throw ZuTief{};
            break;
        case nlohmann::json::parse_event_t::object_end:
            if (!offene.empty())
                offene.pop_back();
            break;
        case nlohmann::json::parse_event_t::key:
            if (!offene.empty() && !offene.back().insert(wert.get<std::string>()).second)
                throw DoppelterSchluessel{wert.get<std::string>()};
            break;
        default:
            break;
        }
        return true;
    };
    try {
        return nlohmann::json::parse(text.begin(), text.end(), pruefen);
    } catch (const DoppelterSchluessel& d) {
        throw TextFehler(400,
                         fmt::format("Ungültiges JSON: der Schlüssel „{}“ kommt doppelt vor.", d.schluessel));
    } catch (const ZuTief&) {
        throw TextFehler(400, fmt::format("Ungültiges JSON: mehr als {} Ebenen verschachtelt.", TIEFE_MAX));
    } catch (const nlohmann::json::parse_error& e) {
        throw TextFehler(400, fmt::format("Ungültiges JSON: Fehler bei Zeichen {}.", e.byte));
    } catch (const nlohmann::json::out_of_range&) {
        // A number beyond the range of a double (1e999).
        throw TextFehler(400, "Ungültiges JSON: eine Zahl liegt außerhalb des darstellbaren Bereichs.");
    }
}

nlohmann::json json_fremd_lesen(std::string_view text, int tiefe_max) {
    auto pruefen = [tiefe_max](int tiefe, nlohmann::json::parse_event_t ereignis, nlohmann::json&) {
        if ((ereignis == nlohmann::json::parse_event_t::object_start ||
             ereignis == nlohmann::json::parse_event_t::array_start) &&
            tiefe >= tiefe_max)
            throw ZuTief{};
        return true;
    };
    try {
        return nlohmann::json::parse(text.begin(), text.end(), pruefen, false);
    } catch (const ZuTief&) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
}

const nlohmann::json& json_objekt(const nlohmann::json& wert, std::string_view pfad) {
    if (!wert.is_object()) {
        if (pfad.empty())
            throw TextFehler(422, "Ungültiger JSON-Inhalt: ein Objekt wird erwartet.");
        falscher_typ("", pfad, "Objekt");
    }
    return wert;
}

std::optional<std::string> text_feld_opt(const nlohmann::json& objekt, std::string_view name,
                                         std::string_view praefix) {
    const auto* w = feld(objekt, name);
    if (!w)
        return std::nullopt;
    if (!w->is_string())
        falscher_typ(praefix, name, "Text");
    return w->get<std::string>();
}

std::string text_feld(const nlohmann::json& objekt, std::string_view name, std::string_view praefix) {
    auto w = text_feld_opt(objekt, name, praefix);
    if (!w)
        feld_fehlt(praefix, name);
    return std::move(*w);
}

std::optional<int64_t> zahl_feld_opt(const nlohmann::json& objekt, std::string_view name,
                                     std::string_view praefix) {
    const auto* w = feld(objekt, name);
    if (!w)
        return std::nullopt;
    // An unsigned value also counts as an integer: it is checked first, so that one above the signed
    // range is refused instead of wrapping to a negative number.
    if (w->is_number_unsigned()) {
        if (w->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
            return static_cast<int64_t>(w->get<uint64_t>());
    } else if (w->is_number_integer()) {
        return w->get<int64_t>();
    }
    falscher_typ(praefix, name, "ganze Zahl");
}

int64_t zahl_feld(const nlohmann::json& objekt, std::string_view name, std::string_view praefix) {
    auto w = zahl_feld_opt(objekt, name, praefix);
    if (!w)
        feld_fehlt(praefix, name);
    return *w;
}

std::optional<bool> wahr_feld_opt(const nlohmann::json& objekt, std::string_view name,
                                  std::string_view praefix) {
    const auto* w = feld(objekt, name);
    if (!w)
        return std::nullopt;
    if (!w->is_boolean())
        falscher_typ(praefix, name, "true oder false");
    return w->get<bool>();
}

bool wahr_feld(const nlohmann::json& objekt, std::string_view name, std::string_view praefix) {
    auto w = wahr_feld_opt(objekt, name, praefix);
    if (!w)
        feld_fehlt(praefix, name);
    return *w;
}

nlohmann::json record_lesen(const nlohmann::json& koerper, const std::vector<const char*>& felder) {
    return record_lesen(koerper, felder, felder.size());
}

nlohmann::json record_lesen(const nlohmann::json& koerper, const std::vector<const char*>& felder,
                            size_t mindestens) {
    if (koerper.is_object())
        return koerper;
    if (!koerper.is_array())
        throw TextFehler(422, "Ungültiger JSON-Inhalt: ein Objekt wird erwartet.");
    if (koerper.size() < mindestens || koerper.size() > felder.size())
        throw TextFehler(422, fmt::format("Ungültiger JSON-Inhalt: {} Werte erwartet, {} erhalten.",
                                          felder.size(), koerper.size()));
    nlohmann::json objekt = nlohmann::json::object();
    for (size_t i = 0; i < koerper.size(); ++i)
        objekt[felder[i]] = koerper[i];
    return objekt;
}

} // namespace lib
