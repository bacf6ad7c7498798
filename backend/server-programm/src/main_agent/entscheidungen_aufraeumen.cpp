// The clean-up of a decision book: expiry of done and replaced entries, and folding of old entries
// into summaries while the book is too long.
#include "main_agent/entscheidungen.hpp"

#include "lib/lib.hpp"

#include <iostream>

#include <fmt/format.h>

#include <SQLiteCpp/Statement.h>

namespace entscheidungen {

namespace {

constexpr int64_t BEHALTEN_MS = int64_t(7) * 24 * 3600 * 1000;
constexpr int64_t FALTEN_AB = 201;
constexpr int FALTEN_HOECHSTENS = 20;
constexpr size_t FALTEN_MINDESTENS = 2;
constexpr size_t FALTTEXT_ZEICHEN = 80;
constexpr size_t ZUSAMMENFASSUNG_ZEICHEN = 2000;

struct Gruppe {
    const char* bedingung;
    const char* status;
    const char* wort;
};
// Done entries go first, then valid ones, then summaries of summaries.
constexpr Gruppe GRUPPEN[] = {
    {"status IN ('ueberholt','erledigt') AND von<>'zusammenfassung'", "erledigt", "erledigte"},
    {"status='gilt' AND von<>'zusammenfassung'", "gilt", "geltende"},
    {"von='zusammenfassung'", "erledigt", "erledigte"},
};

struct Faltzeile {
    std::string id, an, text;
    std::optional<std::string> grund;
    std::string von;
};

// Deletes one entry; the stderr line only when a row went.
bool loeschen(db::Datenbank::Sperre& db, const std::string& id, std::string_view warum) {
    try {
        auto& d = db.sql("DELETE FROM entscheidungen WHERE id=?1");
        d.bind(1, id);
        if (d.exec() > 0) {
            std::cerr << fmt::format("entscheidungen: gelöscht {} ({})\n", id, warum);
            return true;
        }
    } catch (const std::exception&) {
    }
    return false;
}

std::vector<Faltzeile> faltzeilen_lesen(db::Datenbank::Sperre& db, const std::string& agent_id,
                                        const Gruppe& g) {
    std::vector<Faltzeile> zeilen;
    try {
        auto& s =
            db.sql(fmt::format("SELECT id, an, text, grund, von FROM entscheidungen WHERE agent_id=?1 AND "
                               "{} AND status<>'wichtig' AND owner=0 AND lower(trim(von))<>'owner' "
                               "ORDER BY COALESCE(status_at, ts), rowid LIMIT {}",
                               g.bedingung, FALTEN_HOECHSTENS));
        s.bind(1, agent_id);
        while (s.executeStep()) {
            Faltzeile z{s.getColumn(0).getString(), s.getColumn(1).getString(), s.getColumn(2).getString(),
                        std::nullopt, s.getColumn(4).getString()};
            if (!s.getColumn(3).isNull())
                z.grund = s.getColumn(3).getString();
            zeilen.push_back(std::move(z));
        }
        s.reset();
    } catch (const std::exception&) {
        return {};
    }
    return zeilen;
}

// Writes the summary of the rows; false when the insert failed.
bool zusammenfassen(db::Datenbank::Sperre& db, const std::string& agent_id, int64_t jetzt_ms, const Gruppe& g,
                    const std::vector<Faltzeile>& zeilen) {
    std::string texte, ids;
    for (const auto& z : zeilen) {
        texte += (texte.empty() ? "" : "; ") + lib::zeichen_anfang(z.text, FALTTEXT_ZEICHEN);
        // A summary being folded again hands on the ids it covers, not its own.
        if (z.von == "zusammenfassung" && z.grund && z.grund->starts_with("IDs: ")) {
            std::string_view rest(*z.grund);
            rest.remove_prefix(5);
            for (;;) {
                const auto komma = rest.find(", ");
                ids += (ids.empty() ? "" : ", ") + std::string(rest.substr(0, komma));
                if (komma == std::string_view::npos)
                    break;
                rest.remove_prefix(komma + 2);
            }
        } else {
            ids += (ids.empty() ? "" : ", ") + z.id;
        }
    }
    const std::string text =
        lib::zeichen_anfang(fmt::format("Zusammengefasst ({} {} Einträge): {}", zeilen.size(), g.wort, texte),
                            ZUSAMMENFASSUNG_ZEICHEN);
    try {
        auto& s =
            db.sql("INSERT INTO entscheidungen(id, agent_id, ts, von, an, schritte, text, status, owner, "
                   "status_at, grund) VALUES (?1,?2,?3,'zusammenfassung',?4,'',?5,?6,0,?3,?7)");
        s.bind(1, lib::zufall_kennung(10));
        s.bind(2, agent_id);
        s.bind(3, lib::zeit_text_aus_ms(jetzt_ms));
        s.bind(4, zeilen.front().an);
        s.bind(5, text);
        s.bind(6, g.status);
        s.bind(7, "IDs: " + ids);
        s.exec();
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

} // namespace

size_t aufraeumen(db::Datenbank::Sperre& db, const std::string& agent_id, int64_t jetzt_ms) {
    size_t zahl = 0;
    std::vector<std::string> abgelaufen;
    try {
        auto& s =
            db.sql("SELECT id FROM entscheidungen WHERE agent_id=?1 AND status IN ('ueberholt','erledigt') "
                   "AND COALESCE(status_at, ts) < ?2");
        s.bind(1, agent_id);
        s.bind(2, lib::zeit_text_aus_ms(jetzt_ms - BEHALTEN_MS));
        while (s.executeStep())
            abgelaufen.push_back(s.getColumn(0).getString());
        s.reset();
    } catch (const std::exception&) {
        abgelaufen.clear();
    }
    for (const auto& id : abgelaufen)
        loeschen(db, id, "7 Tage nach überholt/erledigt");
    zahl += abgelaufen.size();

    for (;;) {
        int64_t anzahl = 0;
        try {
            auto& c = db.sql("SELECT COUNT(*) FROM entscheidungen WHERE agent_id=?1");
            c.bind(1, agent_id);
            if (!c.executeStep()) {
                c.reset();
                return zahl;
            }
            anzahl = c.getColumn(0).getInt64();
            c.reset();
        } catch (const std::exception&) {
            return zahl;
        }
        if (anzahl < FALTEN_AB)
            return zahl;
        bool gefaltet = false, geloescht = false;
        for (const auto& g : GRUPPEN) {
            const auto zeilen = faltzeilen_lesen(db, agent_id, g);
            if (zeilen.size() < FALTEN_MINDESTENS || !zusammenfassen(db, agent_id, jetzt_ms, g, zeilen))
                continue;
            for (const auto& z : zeilen)
                geloescht = loeschen(db, z.id, "zusammengefasst") || geloescht;
            zahl += zeilen.size() - 1;
            gefaltet = true;
            break;
        }
        // A pass whose deletes all failed would fold the same rows again and again.
        if (!gefaltet || !geloescht)
            return zahl;
    }
}

} // namespace entscheidungen
