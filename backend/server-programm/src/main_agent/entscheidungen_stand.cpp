// The short status of a project: open, running and done items (table `projekt_stand`).
#include "main_agent/entscheidungen.hpp"

#include "lib/lib.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <SQLiteCpp/Statement.h>

namespace entscheidungen {

namespace {

constexpr size_t ITEM_ZEICHEN = 160;
constexpr size_t ITEMS_HOECHSTENS = 36;
constexpr int64_t ERLEDIGT_ZEIGEN_MS = int64_t(7) * 24 * 3600 * 1000;

nlohmann::json als_liste(const std::string& text) {
    auto w = nlohmann::json::parse(text, nullptr, false);
    return w.is_array() ? w : nlohmann::json::array();
}

std::vector<std::string> texte(const nlohmann::json& liste) {
    std::vector<std::string> aus;
    for (const auto& e : liste)
        if (e.is_string())
            aus.push_back(e.get<std::string>());
    return aus;
}

} // namespace

std::vector<std::string> liste_aus_json(const nlohmann::json& werte) {
    std::vector<std::string> items;
    if (!werte.is_array())
        return items;
    for (const auto& w : werte) {
        if (!w.is_string())
            continue;
        // The entry shortener makes one line; an item keeps only its first 160 characters.
        std::string item =
            lib::zeichen_anfang(eintragstext_kuerzen(w.get_ref<const std::string&>()), ITEM_ZEICHEN);
        if (!item.empty())
            items.push_back(std::move(item));
    }
    return items;
}

void stand_speichern(db::Datenbank::Sperre& db, const std::string& schluessel,
                     const std::vector<std::string>& offen, const std::vector<std::string>& laeuft,
                     const std::vector<std::string>& erledigt, int64_t jetzt_ms) {
    try {
        nlohmann::json alt = nlohmann::json::array();
        try {
            auto& s = db.sql("SELECT erledigt FROM projekt_stand WHERE schluessel=?1");
            s.bind(1, schluessel);
            if (s.executeStep())
                alt = als_liste(s.getColumn(0).getString());
            s.reset();
        } catch (const std::exception&) {
            alt = nlohmann::json::array();
        }
        const std::string jetzt = lib::zeit_text_aus_ms(jetzt_ms);
        // Ordered so that the members stay in the order "t", "ts".
        nlohmann::ordered_json neu = nlohmann::ordered_json::array();
        for (const auto& item : erledigt) {
            std::string ts = jetzt;
            for (const auto& o : alt)
                if (o.is_object() && o.contains("t") && o["t"].is_string() &&
                    o["t"].get_ref<const std::string&>() == item) {
                    if (o.contains("ts") && o["ts"].is_string())
                        ts = o["ts"].get<std::string>();
                    break;
                }
            neu.push_back(nlohmann::ordered_json{{"t", item}, {"ts", ts}});
        }
        auto& s =
            db.sql("INSERT INTO projekt_stand(schluessel, offen, laeuft, erledigt, geaendert_at) VALUES "
                   "(?1,?2,?3,?4,?5) ON CONFLICT(schluessel) DO UPDATE SET offen=excluded.offen, "
                   "laeuft=excluded.laeuft, erledigt=excluded.erledigt, geaendert_at=excluded.geaendert_at");
        s.bind(1, schluessel);
        s.bind(2, nlohmann::json(offen).dump());
        s.bind(3, nlohmann::json(laeuft).dump());
        s.bind(4, neu.dump());
        s.bind(5, jetzt);
        s.exec();
    } catch (const std::exception&) {
        // The old status stays; the keeper writes it anew on its next answer.
    }
}

std::string stand_abschnitt(std::string_view titel, const std::vector<std::string>& items) {
    std::string b = fmt::format("## {}\n", titel);
    for (const auto& e : items)
        b += fmt::format("- {}\n", e);
    return lib::trimmen_unicode(b);
}

std::string stand_text(db::Datenbank::Sperre& db, const std::string& schluessel, const std::string& name,
                       int64_t jetzt_ms) {
    std::vector<std::string> offen, laeuft, erledigt;
    try {
        auto& s = db.sql("SELECT offen, laeuft, erledigt FROM projekt_stand WHERE schluessel=?1");
        s.bind(1, schluessel);
        if (!s.executeStep()) {
            s.reset();
            return {};
        }
        offen = texte(als_liste(s.getColumn(0).getString()));
        laeuft = texte(als_liste(s.getColumn(1).getString()));
        const auto fertig = als_liste(s.getColumn(2).getString());
        s.reset();
        const std::string grenze = lib::zeit_text_aus_ms(jetzt_ms - ERLEDIGT_ZEIGEN_MS);
        for (const auto& e : fertig) {
            if (!e.is_object())
                continue;
            if (e.contains("ts") && e["ts"].is_string() && e["ts"].get_ref<const std::string&>() < grenze)
                continue;
            if (e.contains("t") && e["t"].is_string())
                erledigt.push_back(e["t"].get<std::string>());
        }
    } catch (const std::exception&) {
        return {};
    }
    while (offen.size() + laeuft.size() + erledigt.size() > ITEMS_HOECHSTENS) {
        if (!erledigt.empty())
            erledigt.erase(erledigt.begin());
        else if (!offen.empty())
            offen.pop_back();
        else
            laeuft.pop_back();
    }
    if (offen.empty() && laeuft.empty() && erledigt.empty())
        return {};
    return fmt::format("# Stand {}\n{}\n{}\n{}", name, stand_abschnitt("Offen", offen),
                       stand_abschnitt("Läuft", laeuft), stand_abschnitt("Erledigt", erledigt));
}

} // namespace entscheidungen
