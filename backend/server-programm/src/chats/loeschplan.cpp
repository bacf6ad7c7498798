// The retention plan for fetched runs.
#include "chats/loeschplan.hpp"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

namespace frist {

std::vector<Loeschung> loeschplan_erstellen(bool hat_app, const std::vector<GeholterLauf>& laeufe,
                                            int64_t jetzt, const Regeln& regeln) {
    auto nicht_negativ = [](int64_t w) { return static_cast<uint64_t>(std::max<int64_t>(w, 0)); };
    std::vector<Loeschung> plan;
    auto alt_genug = [&](const GeholterLauf& l, int64_t tage) {
        return jetzt - l.bezug >= static_cast<int64_t>(nicht_negativ(tage)) * 86400;
    };
    if (hat_app) {
        for (const auto& l : laeufe) {
            if (l.laeuft)
                continue;
            int grund = l.geholt ? 0 : alt_genug(l, regeln.app_tage) ? 1 : -1;
            if (grund < 0)
                continue;
            for (const auto& s : l.stuecke)
                plan.push_back({l.chat_id, s.name, s.groesse, grund});
        }
        return plan;
    }
    const uint64_t gross = nicht_negativ(regeln.gross_mb) * 1048576ULL;
    std::set<std::pair<std::string, std::string>> geplant;
    uint64_t summe = 0, gross_geplant = 0;
    for (const auto& l : laeufe)
        for (const auto& s : l.stuecke)
            summe += s.groesse;
    if (gross > 0)
        for (const auto& l : laeufe) {
            if (l.laeuft || !alt_genug(l, regeln.web_tage))
                continue;
            for (const auto& s : l.stuecke)
                if (s.name != "werkzeug" && s.groesse >= gross) {
                    plan.push_back({l.chat_id, s.name, s.groesse, 2});
                    geplant.emplace(l.chat_id, s.name);
                    gross_geplant += s.groesse;
                }
        }
    summe = summe > gross_geplant ? summe - gross_geplant : 0;
    const uint64_t grenze = nicht_negativ(regeln.konto_gb) * 1073741824ULL;
    if (summe <= grenze)
        return plan;
    struct Kandidat {
        int64_t bezug;
        uint64_t groesse;
        const std::string* chat_id;
        const std::string* name;
    };
    std::vector<Kandidat> kandidaten;
    for (const auto& l : laeufe) {
        if (l.laeuft || !alt_genug(l, regeln.web_tage))
            continue;
        for (const auto& s : l.stuecke)
            if (s.name != "werkzeug")
                kandidaten.push_back({l.bezug, s.groesse, &l.chat_id, &s.name});
    }
    // Oldest first, then the largest, then by chat and name for a fixed order.
    std::sort(kandidaten.begin(), kandidaten.end(), [](const Kandidat& a, const Kandidat& b) {
        return std::tie(a.bezug, b.groesse, *a.chat_id, *a.name) <
               std::tie(b.bezug, a.groesse, *b.chat_id, *b.name);
    });
    for (const auto& k : kandidaten) {
        if (summe <= grenze)
            break;
        if (geplant.count({*k.chat_id, *k.name}))
            continue;
        plan.push_back({*k.chat_id, *k.name, k.groesse, 3});
        summe = summe > k.groesse ? summe - k.groesse : 0;
    }
    return plan;
}

} // namespace frist
