#include "konten.hpp"

#include "chats.hpp"
#include "direkt_modus.hpp"
#include "ereignisse.hpp"
#include "sitzung.hpp"

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

namespace konten {

namespace {

// A signed 64-bit decimal: optional sign, digits only, no overflow.
std::optional<int64_t> ganzzahl(const std::string& text) {
    size_t i = 0;
    bool negativ = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negativ = text[i++] == '-';
    if (i == text.size())
        return std::nullopt;
    uint64_t wert = 0;
    const uint64_t grenze = negativ ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        uint64_t ziffer = static_cast<uint64_t>(text[i] - '0');
        if (wert > (grenze - ziffer) / 10)
            return std::nullopt;
        wert = wert * 10 + ziffer;
    }
    if (negativ)
        return wert == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(wert);
    return static_cast<int64_t>(wert);
}

} // namespace

std::vector<std::pair<std::string, std::string>> rechte_lesen(SQLite::Database& verbindung,
                                                              const std::string& konto_id) {
    SQLite::Statement s(verbindung,
                        "SELECT recht, ziel FROM konto_rechte WHERE konto_id=?1 ORDER BY recht, ziel");
    s.bind(1, konto_id);
    std::vector<std::pair<std::string, std::string>> rechte;
    while (s.executeStep()) {
        if (!s.getColumn(0).isText() || !s.getColumn(1).isText())
            throw SQLite::Exception("konto_rechte: Spalte ist kein Text");
        rechte.emplace_back(s.getColumn(0).getString(), s.getColumn(1).getString());
    }
    return rechte;
}

int64_t sitzung_stunden_lesen(SQLite::Database& verbindung, const std::string& konto_id,
                              int64_t vorgabe_tage) {
    auto wert = chats::einstellung_lesen(verbindung, "konto." + konto_id + ".sitzung_stunden");
    if (wert && !wert->empty() && wert->find_first_not_of("0123456789") == std::string::npos &&
        wert->size() <= 4) {
        int64_t stunden = std::stoll(*wert);
        if (stunden == 1 || stunden == 8 || stunden == 168 || stunden == 720)
            return stunden * 3600;
    }
    return vorgabe_tage * 86400;
}

std::vector<std::string> limits_aus_lesen(SQLite::Database& verbindung, const std::string& konto_id,
                                          bool hauptnutzer) {
    try {
        SQLite::Statement s(verbindung, "SELECT limits_aus FROM konten WHERE id=?1");
        s.bind(1, konto_id);
        if (s.executeStep() && s.getColumn(0).isText()) {
            auto j = nlohmann::json::parse(s.getColumn(0).getString(), nullptr, false);
            if (j.is_array() && std::all_of(j.begin(), j.end(), [](const auto& e) { return e.is_string(); }))
                return j.get<std::vector<std::string>>();
        }
    } catch (...) {
    }
    if (hauptnutzer)
        return {"openrouter"};
    return {};
}

nlohmann::json ich_antwort(SQLite::Database& verbindung, const sitzung::Angemeldet& a) {
    const std::string& id = a.konto.id;
    auto rechte = rechte_lesen(verbindung, id);
    nlohmann::json pool_abo_offen = nullptr;
    if (auto abo = chats::einstellung_lesen(verbindung, "konto." + id + ".pool_abo")) {
        bool hat_abo = false;
        try {
            SQLite::Statement s(verbindung, "SELECT EXISTS(SELECT 1 FROM abos WHERE konto_id=?1)");
            s.bind(1, id);
            hat_abo = s.executeStep() && s.getColumn(0).getInt() != 0;
        } catch (...) {
            hat_abo = false;
        }
        if (!hat_abo)
            pool_abo_offen = *abo;
    }
    nlohmann::json rechte_json = nlohmann::json::array();
    for (const auto& [recht, ziel] : rechte)
        rechte_json.push_back({{"recht", recht}, {"ziel", ziel}});
    nlohmann::json stunden = nullptr;
    if (auto wert = chats::einstellung_lesen(verbindung, "konto." + id + ".sitzung_stunden"))
        if (auto zahl = ganzzahl(*wert))
            stunden = *zahl;
    return {{"konto", sitzung::konto_json(a.konto)},
            {"rechte", rechte_json},
            {"direkt_modus", direkt_modus::erlaubt(verbindung, id)},
            {"geraet_id", a.geraet_id},
            {"limits_aus", limits_aus_lesen(verbindung, id, a.konto.hauptnutzer)},
            {"pool_abo_offen", pool_abo_offen},
            {"sitzung_stunden", stunden}};
}

http::Antwort ich_lesen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    sitzung::Angemeldet a = sitzung::sitzung_pruefen(anfrage, zustand);
    auto db = zustand.db();
    return http::Antwort::json(ich_antwort(db.verbindung(), a));
}

http::Router router() {
    http::Router r;
    r.route("GET", "/api/v1/ich", ich_lesen);
    return r;
}

} // namespace konten
