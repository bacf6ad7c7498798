// Regions, windows and monitors as JSON, and the choice of a monitor.
#include "bildschirm_aktionen.hpp"

#include "basis/basis.hpp"

#include <nlohmann/json.hpp>

using json = nlohmann::json;

namespace geraet {

namespace {

std::optional<int64_t> ganz(const json& w) {
    if (w.is_number_unsigned())
        return w.get<uint64_t>() <= uint64_t(INT64_MAX) ? std::optional<int64_t>(w.get<int64_t>())
                                                        : std::nullopt;
    if (w.is_number_integer())
        return w.get<int64_t>();
    return std::nullopt;
}

std::string klein_unicode(std::string_view t) {
    // Monitor names are ASCII on this system; other letters stay as they are.
    return basis::ascii_klein(t);
}

} // namespace

std::optional<Bereich> bereich_lesen(const json& wert) {
    if (!wert.is_array() || wert.size() != 4)
        return std::nullopt;
    int64_t v[4];
    for (size_t i = 0; i < 4; ++i) {
        const auto z = ganz(wert[i]);
        if (!z)
            return std::nullopt;
        v[i] = *z;
    }
    return Bereich{static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]),
                   static_cast<uint32_t>(std::max<int64_t>(1, v[2])),
                   static_cast<uint32_t>(std::max<int64_t>(1, v[3]))};
}

json bereich_json(const Bereich& b) {
    return json::array({b.x, b.y, b.breite, b.hoehe});
}

json fenster_json(const FensterInfo& f, const std::vector<MonitorInfo>& monitore) {
    const int64_t cx = int64_t{f.rechteck.x} + f.rechteck.breite / 2;
    const int64_t cy = int64_t{f.rechteck.y} + f.rechteck.hoehe / 2;
    json monitor = nullptr;
    for (const auto& m : monitore) {
        const auto& b = m.bereich;
        if (b.x <= cx && cx < int64_t{b.x} + b.breite && b.y <= cy && cy < int64_t{b.y} + b.hoehe) {
            monitor = m.nr;
            break;
        }
    }
    return json{{"id", static_cast<int64_t>(f.id)},
                {"monitor", monitor},
                {"prozess", f.prozess},
                {"rechteck", bereich_json(f.rechteck)},
                {"titel", f.titel}};
}

json monitor_json(const MonitorInfo& m) {
    return json{{"bereich", bereich_json(m.bereich)},
                {"dpi", m.dpi},
                {"haupt", m.haupt},
                {"name", m.name},
                {"nr", m.nr}};
}

std::optional<MonitorInfo> monitor_aus_json(const json& wert) {
    if (!wert.is_object())
        return std::nullopt;
    const int64_t nr = wert.contains("nr") ? ganz(wert["nr"]).value_or(-1) : -1;
    const auto bereich = wert.contains("bereich") ? bereich_lesen(wert["bereich"]) : std::nullopt;
    if (nr < 0 || nr > UINT32_MAX || !wert.contains("name") || !wert["name"].is_string() || !bereich)
        return std::nullopt;
    MonitorInfo m;
    m.nr = static_cast<uint32_t>(nr);
    m.name = wert["name"].get<std::string>();
    m.bereich = *bereich;
    const auto dpi = wert.contains("dpi") ? ganz(wert["dpi"]) : std::nullopt;
    m.dpi = dpi && *dpi >= 0 ? static_cast<int32_t>(std::min<int64_t>(*dpi, INT32_MAX)) : 96;
    m.haupt = wert.contains("haupt") && wert["haupt"].is_boolean() && wert["haupt"].get<bool>();
    return m;
}

ErgebnisOder<MonitorInfo> monitor_waehlen(const std::vector<MonitorInfo>& monitore, const json* auswahl) {
    if (monitore.empty())
        return std::string("Keine Monitore bekannt. Die Desktop-App meldet sie beim Verbinden.");
    auto nummer = [&](uint64_t n) -> ErgebnisOder<MonitorInfo> {
        if (n >= monitore.size())
            return "Monitor " + std::to_string(n) + " gibt es nicht.";
        return monitore[n];
    };
    if (!auswahl || auswahl->is_null()) {
        for (const auto& m : monitore)
            if (m.haupt)
                return m;
        return monitore.front();
    }
    if (const auto n = ganz(*auswahl); n && *n >= 0)
        return nummer(static_cast<uint64_t>(*n));
    std::string name;
    if (auswahl->is_string()) {
        name = std::string(basis::trimmen(auswahl->get_ref<const std::string&>()));
        std::string_view ziffern = name;
        if (!ziffern.empty() && ziffern[0] == '+')
            ziffern.remove_prefix(1);
        bool nur_ziffern = !ziffern.empty() && ziffern.size() <= 18;
        for (char c : ziffern)
            nur_ziffern = nur_ziffern && c >= '0' && c <= '9';
        if (nur_ziffern)
            return nummer(std::stoull(std::string(ziffern)));
    }
    const std::string gesucht = klein_unicode(name);
    for (const auto& m : monitore) {
        const std::string n = klein_unicode(m.name);
        if (n == gesucht ||
            (n.size() > gesucht.size() && n.ends_with(gesucht) && n[n.size() - gesucht.size() - 1] == '\\'))
            return m;
    }
    return "Monitor „" + name + "“ gibt es nicht.";
}

} // namespace geraet
