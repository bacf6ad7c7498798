// The step list of a team run as the run itself works it: the plan written in, the atomic claim of a
// ready step, the give-back, and the reads of the rows.
#include <algorithm>
#include <set>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "arbeitsstil/rollenlauf.hpp"
#include "lib/lib.hpp"

namespace team {

namespace {

using json = nlohmann::json;

std::vector<int64_t> nummern(const std::string& text) {
    std::vector<int64_t> aus;
    json wert = json::parse(text, nullptr, false);
    if (!wert.is_array())
        return aus;
    for (const auto& e : wert) {
        if (!e.is_number_integer() || (e.is_number_unsigned() && e.get<uint64_t>() > INT64_MAX))
            return {};
        aus.push_back(e.get<int64_t>());
    }
    return aus;
}

} // namespace

void schritte_anlegen(SQLite::Database& db, const std::string& lauf_id, const std::vector<PlanZeile>& plan) {
    SQLite::Statement weg(db, "DELETE FROM lauf_schritte WHERE lauf_id=?1");
    weg.bind(1, lauf_id);
    weg.exec();
    SQLite::Statement neu(db, "INSERT INTO lauf_schritte(lauf_id, nr, titel, groesse, erst_nach) VALUES "
                              "(?1,?2,?3,?4,?5)");
    for (size_t k = 0; k < plan.size(); ++k) {
        neu.bind(1, lauf_id);
        neu.bind(2, static_cast<int64_t>(k + 1));
        neu.bind(3, plan[k].titel);
        neu.bind(4, plan[k].groesse);
        neu.bind(5, json(plan[k].erst_nach).dump());
        neu.exec();
        neu.reset();
    }
}

std::optional<Belegt> schritt_belegen(SQLite::Database& db, const std::string& lauf_id, int64_t platz) {
    // Read and claim in one immediate transaction, so two makers never get the same step.
    SQLite::Transaction t(db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement kandidaten(db, "SELECT nr, titel, groesse, erst_nach, hinweis FROM lauf_schritte WHERE "
                                     "lauf_id=?1 AND zustand='wartet' ORDER BY (abgegeben_von IS ?2), nr");
    kandidaten.bind(1, lauf_id);
    kandidaten.bind(2, platz);
    std::vector<Belegt> liste;
    while (kandidaten.executeStep())
        liste.push_back({kandidaten.getColumn(0).getInt64(), kandidaten.getColumn(1).getString(),
                         kandidaten.getColumn(2).getString(), kandidaten.getColumn(3).getString(),
                         kandidaten.getColumn(4).getString()});
    SQLite::Statement fertig(db, "SELECT nr FROM lauf_schritte WHERE lauf_id=?1 AND zustand='fertig'");
    fertig.bind(1, lauf_id);
    std::set<int64_t> erledigt;
    while (fertig.executeStep())
        erledigt.insert(fertig.getColumn(0).getInt64());
    std::optional<Belegt> aus;
    for (auto& k : liste) {
        const auto vor = nummern(k.erst_nach);
        if (std::all_of(vor.begin(), vor.end(), [&](int64_t n) { return erledigt.contains(n); })) {
            SQLite::Statement belegen(db, "UPDATE lauf_schritte SET zustand='belegt', belegt_von=?3, "
                                          "aktiv_seit=?4 WHERE lauf_id=?1 AND nr=?2 AND zustand='wartet'");
            belegen.bind(1, lauf_id);
            belegen.bind(2, k.nr);
            belegen.bind(3, platz);
            belegen.bind(4, lib::jetzt_text());
            if (belegen.exec() == 1)
                aus = std::move(k);
            break;
        }
    }
    t.commit();
    return aus;
}

std::vector<LaufSchritt> schritte_lesen(SQLite::Database& db, const std::string& lauf_id) {
    SQLite::Statement s(db, "SELECT nr, titel, groesse, erst_nach, zustand, hinweis, details FROM "
                            "lauf_schritte WHERE lauf_id=?1 ORDER BY nr");
    s.bind(1, lauf_id);
    std::vector<LaufSchritt> aus;
    while (s.executeStep())
        aus.push_back({s.getColumn(0).getInt64(), s.getColumn(1).getString(), s.getColumn(2).getString(),
                       nummern(s.getColumn(3).getString()), s.getColumn(4).getString(),
                       s.getColumn(5).getString(), json::parse(s.getColumn(6).getString(), nullptr, false)});
    for (auto& z : aus)
        if (z.details.is_discarded())
            z.details = nullptr;
    return aus;
}

int schritt_zurueckgeben(SQLite::Database& db, const std::string& lauf_id, int64_t nr,
                         const std::string& hinweis) {
    SQLite::Statement s(db, "UPDATE lauf_schritte SET zustand='wartet', hinweis=?3, abgegeben_von=NULL, "
                            "belegt_von=NULL, belegt_chat=NULL WHERE lauf_id=?1 AND nr=?2");
    s.bind(1, lauf_id);
    s.bind(2, nr);
    s.bind(3, hinweis);
    return s.exec();
}

} // namespace team
