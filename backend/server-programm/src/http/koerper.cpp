// Reading a JSON request body: the content type first, then the strict parse of lib/json, or the
// reading of a record with the standard plain-text refusals.
#include "http/http.hpp"

#include "lib/lib.hpp"

#include <cctype>
#include <limits>
#include <set>
#include <variant>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace http {

bool json_inhaltstyp(const http::Anfrage& anfrage) {
    const std::string* typ = anfrage.kopf("content-type");
    if (!typ)
        return false;
    std::string_view t = lib::trimmen(std::string_view(*typ).substr(0, typ->find(';')));
    std::string klein(t);
    for (auto& c : klein)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (klein == "application/json")
        return true;
    return klein.rfind("application/", 0) == 0 && klein.size() > 5 &&
           klein.compare(klein.size() - 5, 5, "+json") == 0;
}

nlohmann::json json_koerper(const http::Anfrage& anfrage) {
    if (!json_inhaltstyp(anfrage))
        throw lib::TextFehler(415, "Expected request with `Content-Type: application/json`");
    return lib::json_lesen(anfrage.koerper);
}

} // namespace http

// ---------------------------------------------------------------- records

namespace http {

namespace {

using nlohmann::json;

constexpr int TIEFE_MAX = 128;

struct ZuTief {};
struct Doppelt {
    std::string name;
};

constexpr std::string_view SYNTAX = "Failed to parse the request body as JSON: ";
constexpr std::string_view FORM = "Failed to deserialize the JSON body into the target type: ";

// Where a reader stopped, counted in lines and characters (both from 1), as the refusal ends.
std::string stelle(std::string_view text, size_t bytes) {
    bytes = std::min(bytes, text.size());
    size_t zeile = 1, spalte = 0;
    for (size_t i = 0; i < bytes; ++i) {
        if (text[i] == '\n') {
            ++zeile;
            spalte = 0;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ++spalte;
        }
    }
    return fmt::format("line {} column {}", zeile, spalte);
}

[[noreturn]] void unpassend(const std::string& grund) {
    throw lib::TextFehler(422, std::string(FORM) + grund);
}

std::string beschreibung(const json& wert) {
    switch (wert.type()) {
    case json::value_t::string:
        return fmt::format("string {}", wert.dump());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
        return fmt::format("integer `{}`", wert.dump());
    case json::value_t::number_float:
        return fmt::format("floating point `{}`", wert.dump());
    case json::value_t::boolean:
        return fmt::format("boolean `{}`", wert.dump());
    case json::value_t::null:
        return "null";
    case json::value_t::object:
        return "map";
    case json::value_t::array:
        return "sequence";
    default:
        return "value";
    }
}

const char* erwartet(Art art) {
    switch (art) {
    case Art::text:
        return "a string";
    case Art::ganzzahl:
        return "i64";
    case Art::wahr:
        return "a boolean";
    case Art::objekt:
        return "a map";
    case Art::liste:
        return "a sequence";
    case Art::beliebig:
        return "any value";
    }
    return "";
}

// One member of the record: null is "not given" for an optional field and refused otherwise.
void feld_setzen(json& aus, const Feld& f, const json& wert) {
    if (wert.is_null() && f.pflicht == Pflicht::optional)
        return;
    bool passt = false;
    switch (f.art) {
    case Art::text:
        passt = wert.is_string();
        break;
    case Art::ganzzahl:
        if (wert.is_number_unsigned() &&
            wert.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            unpassend(fmt::format("{}: invalid value: {}, expected i64", f.name, beschreibung(wert)));
        passt = wert.is_number_integer();
        break;
    case Art::wahr:
        passt = wert.is_boolean();
        break;
    case Art::objekt:
        passt = wert.is_object();
        break;
    case Art::liste:
        passt = wert.is_array();
        break;
    case Art::beliebig:
        passt = !wert.is_null();
        break;
    }
    if (!passt)
        unpassend(
            fmt::format("{}: invalid type: {}, expected {}", f.name, beschreibung(wert), erwartet(f.art)));
    aus[f.name] = wert;
}

void vorgabe_setzen(json& aus, const Feld& f) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                aus[f.name] = nullptr;
            else if constexpr (std::is_same_v<T, std::string_view>)
                aus[f.name] = std::string(v);
            else
                aus[f.name] = v;
        },
        f.vorgabe);
}

} // namespace

json satz_lesen(const Anfrage& anfrage, std::string_view satz, std::initializer_list<Feld> felder) {
    return satz_lesen(anfrage, satz, std::span<const Feld>(felder.begin(), felder.size()));
}

json satz_lesen(const Anfrage& anfrage, std::string_view satz, std::span<const Feld> felder) {
    if (!json_inhaltstyp(anfrage))
        throw lib::TextFehler(415, "Expected request with `Content-Type: application/json`");
    const std::string_view text = anfrage.koerper;

    // Depth counted over objects and arrays, the record itself being level 1; record fields named
    // twice (also under their second key) are a mismatch of the record, keys inside a field's
    // object keep their last value.
    int tiefe = 0;
    std::set<std::string_view> gesehen;
    const auto pruefen = [&](int, json::parse_event_t ereignis, json& wert) {
        switch (ereignis) {
        case json::parse_event_t::object_start:
        case json::parse_event_t::array_start:
            if (++tiefe > TIEFE_MAX)
                throw ZuTief{};
            break;
        case json::parse_event_t::object_end:
        case json::parse_event_t::array_end:
            --tiefe;
            break;
        case json::parse_event_t::key:
            if (tiefe == 1) {
                const auto& name = wert.get_ref<const std::string&>();
                for (const auto& f : felder)
                    if ((name == f.name || (f.auch && name == f.auch)) && !gesehen.insert(f.name).second)
                        throw Doppelt{f.name};
            }
            break;
        default:
            break;
        }
        return true;
    };
    json koerper;
    try {
        koerper = json::parse(text, pruefen);
    } catch (const ZuTief&) {
        throw lib::TextFehler(400, fmt::format("{}recursion limit exceeded", SYNTAX));
    } catch (const Doppelt& d) {
        unpassend(fmt::format("duplicate field `{}`", d.name));
    } catch (const json::parse_error& e) {
        std::string_view w = e.what();
        if (auto p = w.find("] "); p != std::string_view::npos)
            w.remove_prefix(p + 2);
        if (auto p = w.find(": syntax error while parsing value - "); p != std::string_view::npos)
            w.remove_prefix(p + 37);
        throw lib::TextFehler(400, fmt::format("{}{} at {}", SYNTAX, w, stelle(text, e.byte)));
    } catch (const json::out_of_range&) {
        throw lib::TextFehler(400, fmt::format("{}number out of range", SYNTAX));
    }

    json aus = json::object();
    if (koerper.is_array()) {
        if (koerper.size() > felder.size())
            throw lib::TextFehler(400, fmt::format("{}invalid length {}, expected fewer elements in array",
                                                   SYNTAX, koerper.size()));
        for (size_t i = 0; i < felder.size(); ++i) {
            if (i < koerper.size())
                feld_setzen(aus, felder[i], koerper[i]);
            else if (felder[i].pflicht == Pflicht::vorgabe)
                vorgabe_setzen(aus, felder[i]);
            else
                unpassend(fmt::format("invalid length {}, expected struct {} with {} elements",
                                      koerper.size(), satz, felder.size()));
        }
        return aus;
    }
    if (!koerper.is_object())
        unpassend(fmt::format("invalid type: {}, expected struct {}", beschreibung(koerper), satz));
    for (const auto& [name, wert] : koerper.items())
        for (const auto& f : felder)
            if (name == f.name || (f.auch && name == f.auch))
                feld_setzen(aus, f, wert);
    const size_t ende = text.find_last_not_of(" \t\r\n");
    for (const auto& f : felder) {
        if (aus.contains(f.name) || koerper.contains(f.name) || (f.auch && koerper.contains(f.auch)))
            continue;
        if (f.pflicht == Pflicht::ja)
            unpassend(fmt::format("missing field `{}` at {}", f.name,
                                  stelle(text, ende == std::string_view::npos ? 0 : ende + 1)));
        if (f.pflicht == Pflicht::vorgabe)
            vorgabe_setzen(aus, f);
    }
    return aus;
}

} // namespace http
