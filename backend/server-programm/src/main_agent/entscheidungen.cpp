#include "main_agent/entscheidungen.hpp"

#include "lib/lib.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <SQLiteCpp/Statement.h>

namespace entscheidungen {

namespace {

bool ist_owner(std::string_view von) {
    von = lib::trimmen(von);
    constexpr std::string_view owner = "owner";
    if (von.size() != owner.size())
        return false;
    for (size_t i = 0; i < von.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(von[i])) != owner[i])
            return false;
    return true;
}

} // namespace

Eingetragen eintragen(db::Datenbank::Sperre& db, const std::string& agent_id, const std::string& von,
                      const std::string& an, const std::string& text) {
    std::string geschwaerzt = geheim::geheimnisse_schwaerzen(text);
    if (lib::trimmen_unicode(geschwaerzt).empty())
        return {std::nullopt, "Eintrag ist leer."};
    std::string id = lib::zufall_kennung(10);
    try {
        auto& s =
            db.sql("INSERT INTO entscheidungen(id, agent_id, ts, von, an, schritte, text, status, owner) "
                   "VALUES (?1,?2,?3,?4,?5,'',?6,'gilt',?7)");
        s.bind(1, id);
        s.bind(2, agent_id);
        s.bind(3, lib::jetzt_text());
        s.bind(4, von);
        s.bind(5, an);
        s.bind(6, geschwaerzt);
        s.bind(7, ist_owner(von) ? 1 : 0);
        s.exec();
    } catch (const std::exception& e) {
        return {std::nullopt, e.what()};
    }
    return {std::move(id), {}};
}

std::vector<Entscheidung> buch_lesen(db::Datenbank::Sperre& db, const std::string& agent_id, size_t n) {
    std::vector<Entscheidung> liste;
    auto lesen = [&](const char* status, size_t grenze) {
        if (grenze == 0)
            return;
        try {
            auto& s =
                db.sql(fmt::format("SELECT rowid, id, ts, von, an, schritte, text, status, owner FROM "
                                   "entscheidungen WHERE agent_id=?1 AND status='{}' ORDER BY ts DESC, rowid "
                                   "DESC LIMIT ?2",
                                   status));
            s.bind(1, agent_id);
            s.bind(2, static_cast<int64_t>(grenze));
            std::vector<Entscheidung> gelesen;
            while (s.executeStep())
                gelesen.push_back(
                    {s.getColumn(0).getInt64(), s.getColumn(1).getString(), s.getColumn(2).getString(),
                     s.getColumn(3).getString(), s.getColumn(4).getString(), s.getColumn(5).getString(),
                     s.getColumn(6).getString(), s.getColumn(7).getString(), s.getColumn(8).getInt() == 1});
            liste.insert(liste.end(), gelesen.begin(), gelesen.end());
        } catch (const std::exception&) {
        }
    };
    lesen("wichtig", n);
    lesen("gilt", n - liste.size());
    std::sort(liste.begin(), liste.end(),
              [](const Entscheidung& a, const Entscheidung& b) { return a.rowid > b.rowid; });
    return liste;
}

std::string eintrag_zeile(const Entscheidung& e) {
    std::string zeit = e.ts;
    if (auto ms = lib::rfc3339_ms(e.ts)) {
        const std::time_t sekunden = static_cast<std::time_t>(*ms / 1000 - (*ms % 1000 < 0 ? 1 : 0));
        std::tm lokal{};
        if (localtime_r(&sekunden, &lokal)) {
            char puffer[32];
            if (std::strftime(puffer, sizeof puffer, "%Y-%m-%d %H:%M", &lokal) > 0)
                zeit = puffer;
        }
    }
    std::string zeile = fmt::format("- {} \u00b7 von {} \u00b7 an {}", zeit, e.von, e.an);
    if (!e.schritte.empty())
        zeile += fmt::format(" \u00b7 {}", e.schritte);
    if (e.status == "wichtig")
        zeile += " \u00b7 WICHTIG";
    zeile += fmt::format(" \u00b7 {}", e.text);
    return zeile;
}

std::string buch_zeilen(db::Datenbank::Sperre& db, const std::string& agent_id) {
    std::string aus;
    for (const auto& e : buch_lesen(db, agent_id, 40))
        aus += (aus.empty() ? "" : "\n") + eintrag_zeile(e);
    return aus;
}

std::string stand_text(db::Datenbank::Sperre& db, const std::string& schluessel,
                       const std::string& bezeichnung) {
    std::vector<std::string> offen, laeuft, erledigt;
    try {
        auto& s = db.sql("SELECT offen, laeuft, erledigt FROM projekt_stand WHERE schluessel=?1");
        s.bind(1, schluessel);
        if (!s.executeStep())
            return {};
        auto liste = [&](int spalte) {
            auto w = nlohmann::json::parse(s.getColumn(spalte).getString(), nullptr, false);
            return w.is_array() ? w : nlohmann::json::array();
        };
        for (const auto& e : liste(0))
            if (e.is_string())
                offen.push_back(e.get<std::string>());
        for (const auto& e : liste(1))
            if (e.is_string())
                laeuft.push_back(e.get<std::string>());
        // Done entries of the last seven days (an entry without a time stays).
        const std::string grenze = lib::zeit_text_aus_ms(lib::jetzt_ms() - int64_t(7) * 24 * 3600 * 1000);
        for (const auto& e : liste(2)) {
            if (!e.is_object() || !e.contains("t") || !e["t"].is_string())
                continue;
            if (e.contains("ts") && e["ts"].is_string() && e["ts"].get<std::string>() < grenze)
                continue;
            erledigt.push_back(e["t"].get<std::string>());
        }
    } catch (const std::exception&) {
        return {};
    }
    while (offen.size() + laeuft.size() + erledigt.size() > 36) {
        if (!erledigt.empty())
            erledigt.erase(erledigt.begin());
        else if (!offen.empty())
            offen.pop_back();
        else
            laeuft.pop_back();
    }
    if (offen.empty() && laeuft.empty() && erledigt.empty())
        return {};
    auto block = [](const char* titel, const std::vector<std::string>& eintraege) {
        std::string b = fmt::format("## {}\n", titel);
        for (const auto& e : eintraege)
            b += fmt::format("- {}\n", e);
        while (!b.empty() && std::isspace(static_cast<unsigned char>(b.back())))
            b.pop_back();
        return b;
    };
    return fmt::format("# Stand {}\n{}\n{}\n{}", bezeichnung, block("Offen", offen), block("Läuft", laeuft),
                       block("Erledigt", erledigt));
}

} // namespace entscheidungen
