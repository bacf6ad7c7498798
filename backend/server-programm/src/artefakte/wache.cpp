// The change watch: every 3 seconds a stamp per artefact (version, change time, newest data
// change); whoever may see a changed one hears of it, the main user of a vanished one.
#include "artefakte/artefakte.hpp"

#include <thread>

#include <nlohmann/json.hpp>

#include "ereignisse/ereignisse.hpp"

namespace artefakte {

using json = nlohmann::json;

void aenderungen_pruefen(ereignisse::ServerZustand& zustand,
                         std::unordered_map<std::string, std::string>& gesehen, bool erster) {
    struct Zeile {
        std::string id, name, konto, stempel;
    };
    std::vector<Zeile> zeilen;
    {
        auto db = zustand.db();
        try {
            auto& s = db.sql(
                "SELECT a.id, a.name, a.konto_id, a.fassung || '|' || a.geaendert_at || '|' || "
                "COALESCE((SELECT MAX(geaendert_at) FROM artefakt_daten d WHERE d.artefakt_id=a.id),'') "
                "FROM artefakte a");
            while (s.executeStep()) {
                try {
                    zeilen.push_back({s.getColumn(0).getString(), s.getColumn(1).getString(),
                                      s.getColumn(2).getString(), s.getColumn(3).getString()});
                } catch (const std::exception&) {
                    // An unreadable row is skipped.
                }
            }
            s.reset();
        } catch (const std::exception&) {
            zeilen.clear();
        }
    }
    std::unordered_map<std::string, std::string> neu;
    for (auto& z : zeilen) {
        const auto alt = gesehen.find(z.id);
        if (!erster && (alt == gesehen.end() || alt->second != z.stempel)) {
            std::vector<std::string> empfaenger{z.konto};
            {
                auto db = zustand.db();
                try {
                    auto& s = db.sql("SELECT konto_id FROM artefakt_freigaben WHERE artefakt_id=?1");
                    s.bind(1, z.id);
                    while (s.executeStep())
                        empfaenger.push_back(s.getColumn(0).getString());
                    s.reset();
                } catch (const std::exception&) {
                    empfaenger.resize(1);
                }
            }
            for (const auto& k : empfaenger)
                ereignisse::senden(zustand, k, json{{"art", "artefakte"}, {"name", z.name}});
        }
        neu.emplace(std::move(z.id), std::move(z.stempel));
    }
    if (!erster) {
        bool weg = false;
        for (const auto& [id, _] : gesehen)
            if (!neu.contains(id)) {
                weg = true;
                break;
            }
        if (weg) {
            auto db = zustand.db();
            try {
                auto& s = db.sql("SELECT id FROM konten WHERE hauptnutzer=1");
                if (s.executeStep())
                    ereignisse::senden(zustand, s.getColumn(0).getString(),
                                       json{{"art", "artefakte"}, {"name", ""}});
                s.reset();
            } catch (const std::exception&) {
                // Nobody to tell.
            }
        }
    }
    gesehen = std::move(neu);
}

void daten_schleife(ereignisse::ServerZustand zustand) {
    std::unordered_map<std::string, std::string> gesehen;
    bool erster = true;
    for (;;) {
        aenderungen_pruefen(zustand, gesehen, erster);
        erster = false;
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }
}

} // namespace artefakte
