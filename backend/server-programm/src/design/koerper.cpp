// The one body reader of the design routes: content type, JSON syntax and nesting, then the record's
// fields. Every refusal is plain text and comes before the handler touches the database.
#include "design/inhalt.hpp"

#include <limits>
#include <set>

#include <fmt/format.h>

#include "lib/lib.hpp"

namespace design {

using nlohmann::json;

namespace {

constexpr int TIEFE_MAX = 128;

struct ZuTief {};
struct Doppelt {
    std::string name;
};

[[noreturn]] void unpassend(const std::string& beschreibung) {
    throw lib::TextFehler(422, "Failed to deserialize the JSON body into the target type: " + beschreibung);
}

const char* art_name(Art art) {
    switch (art) {
    case Art::text:
        return "ein Text";
    case Art::ganzzahl:
        return "eine ganze Zahl (64 Bit)";
    case Art::wahr:
        return "true oder false";
    case Art::objekt:
        return "ein Objekt";
    case Art::liste:
        return "eine Liste";
    }
    return "";
}

bool passt(const json& wert, Art art) {
    switch (art) {
    case Art::text:
        return wert.is_string();
    case Art::ganzzahl:
        if (wert.is_number_unsigned())
            return wert.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        return wert.is_number_integer();
    case Art::wahr:
        return wert.is_boolean();
    case Art::objekt:
        return wert.is_object();
    case Art::liste:
        return wert.is_array();
    }
    return false;
}

// One member of the record: null is "not given" for an optional field and refused otherwise.
void feld_setzen(json& aus, const Feld& f, json& wert) {
    if (wert.is_null()) {
        if (f.pflicht == Pflicht::optional)
            return;
        unpassend(fmt::format("{}: {} wird erwartet, nicht null", f.name, art_name(f.art)));
    }
    if (!passt(wert, f.art))
        unpassend(fmt::format("{}: {} wird erwartet", f.name, art_name(f.art)));
    aus[f.name] = std::move(wert);
}

} // namespace

json koerper_lesen(const http::Anfrage& anfrage, const std::vector<Feld>& felder) {
    if (!http::json_inhaltstyp(anfrage))
        throw lib::TextFehler(415, "Expected request with `Content-Type: application/json`");

    // Depth counted over objects and arrays, the record itself being level 1; record fields named
    // twice are a mismatch of the record, keys inside a field's object keep their last value.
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
                    if (name == f.name && !gesehen.insert(f.name).second)
                        throw Doppelt{name};
            }
            break;
        default:
            break;
        }
        return true;
    };
    json koerper;
    try {
        koerper = json::parse(anfrage.koerper, pruefen);
    } catch (const ZuTief&) {
        throw lib::TextFehler(400, fmt::format("Failed to parse the request body as JSON: mehr als {} Ebenen "
                                               "verschachtelt",
                                               TIEFE_MAX));
    } catch (const Doppelt& d) {
        unpassend(fmt::format("{}: Feld doppelt angegeben", d.name));
    } catch (const json::parse_error& e) {
        std::string_view w = e.what();
        if (auto p = w.find("] "); p != std::string_view::npos)
            w.remove_prefix(p + 2);
        throw lib::TextFehler(400, fmt::format("Failed to parse the request body as JSON: {}", w));
    } catch (const json::out_of_range&) {
        throw lib::TextFehler(400, "Failed to parse the request body as JSON: Zahl außerhalb des Bereichs");
    }

    return datensatz_lesen(std::move(koerper), felder);
}

json datensatz_lesen(json koerper, const std::vector<Feld>& felder) {
    json aus = json::object();
    if (koerper.is_array()) {
        if (koerper.size() > felder.size())
            unpassend(fmt::format("höchstens {} Werte erwartet, {} erhalten", felder.size(), koerper.size()));
        for (size_t i = 0; i < felder.size(); ++i) {
            if (i < koerper.size())
                feld_setzen(aus, felder[i], koerper[i]);
            else if (felder[i].pflicht == Pflicht::vorgabe)
                aus[felder[i].name] = felder[i].vorgabe;
            else
                unpassend(fmt::format("{} Werte erwartet, {} erhalten", felder.size(), koerper.size()));
        }
        return aus;
    }
    if (!koerper.is_object())
        unpassend("ein Objekt wird erwartet");
    for (auto&& [name, wert] : koerper.items())
        for (const auto& f : felder)
            if (name == f.name)
                feld_setzen(aus, f, wert);
    for (const auto& f : felder) {
        if (aus.contains(f.name) || (koerper.contains(f.name) && f.pflicht == Pflicht::optional))
            continue;
        if (f.pflicht == Pflicht::ja)
            unpassend(fmt::format("Feld `{}` fehlt", f.name));
        if (f.pflicht == Pflicht::vorgabe)
            aus[f.name] = f.vorgabe;
    }
    return aus;
}

} // namespace design
