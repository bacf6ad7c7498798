// Whether an account's desktop apps are connected, judged from the rows the bridge keeps, so that
// a process without a share in the server's memory (the command line) can tell as well.
#include "maschinen/maschinen.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lib/lib.hpp"

namespace geraete_status {

namespace {

using json = nlohmann::json;

json text_oder_null(const std::optional<std::string>& wert) {
    return wert ? json(*wert) : json(nullptr);
}

std::string zuletzt_text(const json& eintrag) {
    auto it = eintrag.find("zuletzt");
    return it != eintrag.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool ist_verbunden(const json& eintrag) {
    auto it = eintrag.find("verbunden");
    return it != eintrag.end() && it->is_boolean() && it->get<bool>();
}

} // namespace

json geraet_json(const Zeile& z, int64_t jetzt_ms) {
    bool verbunden = false;
    if (z.verbunden == 1 && z.zuletzt_at)
        if (auto ms = lib::rfc3339_ms(*z.zuletzt_at))
            // Whole seconds toward zero; a time in the future counts as fresh.
            verbunden = (jetzt_ms - *ms) / 1000 <= FRISCH_S;
    json grund = nullptr;
    if (!verbunden)
        grund = z.verbunden == 1 ? "Lebenszeichen zu alt (Server neu gestartet?)" : "App getrennt";
    return json{{"geraet", z.geraet},
                {"getrennt_at", text_oder_null(z.getrennt_at)},
                {"grund", grund},
                {"haupt", z.haupt == 1},
                {"name", z.name},
                {"plattform", z.plattform},
                {"seit", text_oder_null(z.seit)},
                {"verbunden", verbunden},
                {"version", z.version},
                {"zuletzt", text_oder_null(z.zuletzt_at)}};
}

json geraet_json(const Zeile& zeile) {
    return geraet_json(zeile, lib::jetzt_ms());
}

bool ordnen(const json& a, const json& b) {
    const bool va = ist_verbunden(a), vb = ist_verbunden(b);
    if (va != vb)
        return va;
    return zuletzt_text(a) > zuletzt_text(b);
}

std::vector<Zeile> zeilen(SQLite::Statement& s) {
    std::vector<Zeile> liste;
    auto text = [&](int i) -> std::optional<std::string> {
        const auto spalte = s.getColumn(i);
        if (spalte.isNull())
            return std::nullopt;
        if (!spalte.isText())
            throw std::runtime_error("kein Text");
        return spalte.getString();
    };
    auto pflicht = [&](int i) {
        auto t = text(i);
        if (!t)
            throw std::runtime_error("fehlt");
        return *t;
    };
    auto ganz = [&](int i) {
        const auto spalte = s.getColumn(i);
        if (!spalte.isInteger())
            throw std::runtime_error("keine Zahl");
        return spalte.getInt64();
    };
    try {
        while (s.executeStep()) {
            try {
                liste.push_back(Zeile{pflicht(0), ganz(1), pflicht(2), pflicht(3), pflicht(4), ganz(5),
                                      text(6), text(7), text(8)});
            } catch (const std::runtime_error&) {
                // A row that does not read as the columns say is left out.
            }
        }
    } catch (const SQLite::Exception&) {
    }
    return liste;
}

std::vector<json> liste_lesen(SQLite::Database& verbindung, const std::string& konto_id) {
    std::vector<json> liste;
    try {
        SQLite::Statement s(verbindung,
                            "SELECT geraet, verbunden, name, version, plattform, haupt, seit, "
                            "zuletzt_at, getrennt_at FROM geraete_status_geraet WHERE konto_id=?1");
        s.bind(1, konto_id);
        const int64_t jetzt = lib::jetzt_ms();
        for (const auto& z : zeilen(s))
            liste.push_back(geraet_json(z, jetzt));
    } catch (const std::exception&) {
        return {};
    }
    std::stable_sort(liste.begin(), liste.end(), ordnen);
    return liste;
}

json stand_lesen(SQLite::Database& verbindung, const std::string& konto_id) {
    std::vector<json> liste = liste_lesen(verbindung, konto_id);
    if (liste.empty())
        return json{{"anzahl_verbunden", 0},
                    {"geraete", json::array()},
                    {"grund", "noch nie verbunden"},
                    {"verbunden", false}};
    const json* fuehrend = nullptr;
    int64_t anzahl = 0;
    auto paar = [](const json& e) { return std::pair(e.value("haupt", false), zuletzt_text(e)); };
    for (const auto& e : liste) {
        if (!ist_verbunden(e))
            continue;
        ++anzahl;
        // On equal pairs the later entry of the list wins.
        if (!fuehrend || !(paar(e) < paar(*fuehrend)))
            fuehrend = &e;
    }
    json stand = fuehrend ? *fuehrend : liste.front();
    stand["geraete"] = liste;
    stand["anzahl_verbunden"] = anzahl;
    return stand;
}

std::variant<std::pair<std::string, std::string>, std::string> konto_finden(SQLite::Database& verbindung,
                                                                            std::string_view text) {
    const std::string gesucht = lib::trimmen_unicode(text);
    try {
        SQLite::Statement s(verbindung,
                            "SELECT id, email FROM konten WHERE id=?1 OR lower(email)=lower(?1) LIMIT 1");
        s.bind(1, gesucht);
        if (s.executeStep())
            return std::pair(s.getColumn(0).getString(), s.getColumn(1).getString());
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return fmt::format("Konto „{}“ gibt es nicht.", gesucht);
}

} // namespace geraete_status
