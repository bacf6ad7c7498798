// Which pieces of one account's runs are due: a pure function of the runs, the app flag, the time
// and the settings.
#include <algorithm>
#include <set>
#include <tuple>

#include "frist/frist.hpp"

namespace frist {

namespace {

uint64_t nicht_negativ(int64_t w) {
    return static_cast<uint64_t>(std::max<int64_t>(w, 0));
}

bool alt(const LaufEintrag& l, int64_t jetzt, int64_t tage) {
    return jetzt - l.ende >= tage * 86400;
}

} // namespace

const char* grund_text(LoeschGrund grund) {
    switch (grund) {
    case LoeschGrund::geholt:
        return "geholt";
    case LoeschGrund::app_frist:
        return "app_frist";
    case LoeschGrund::web_grosse_datei:
        return "web_grosse_datei";
    case LoeschGrund::web_konto_zu_gross:
        return "web_konto_zu_gross";
    }
    return "";
}

std::vector<std::pair<const LaufEintrag*, const Stueck*>>
grenz_kandidaten(const std::vector<LaufEintrag>& laeufe, int64_t jetzt, const FristEinstellungen& e) {
    std::vector<std::pair<const LaufEintrag*, const Stueck*>> kandidaten;
    for (const auto& l : laeufe) {
        if (l.laeuft || !alt(l, jetzt, e.web_tage))
            continue;
        for (const auto& s : l.stuecke)
            if (s.kennung != "werkzeug")
                kandidaten.emplace_back(&l, &s);
    }
    return kandidaten;
}

std::vector<FaelligesStueck> faellige_stuecke(bool app, const std::vector<LaufEintrag>& laeufe, int64_t jetzt,
                                              const FristEinstellungen& e) {
    std::vector<FaelligesStueck> faellig;
    if (app) {
        for (const auto& l : laeufe) {
            if (l.laeuft)
                continue;
            std::optional<LoeschGrund> grund;
            if (l.geholt)
                grund = LoeschGrund::geholt;
            else if (alt(l, jetzt, e.app_tage))
                grund = LoeschGrund::app_frist;
            if (!grund)
                continue;
            for (const auto& s : l.stuecke)
                faellig.push_back({l.chat_id, s.kennung, s.groesse, *grund});
        }
        return faellig;
    }
    const uint64_t datei_grenze = nicht_negativ(e.grosse_datei_mb) * 1048576ULL;
    std::set<std::pair<std::string_view, std::string_view>> schon;
    uint64_t gross_summe = 0;
    if (datei_grenze > 0)
        for (const auto& l : laeufe) {
            if (l.laeuft || !alt(l, jetzt, e.web_tage))
                continue;
            for (const auto& s : l.stuecke)
                if (s.kennung != "werkzeug" && nicht_negativ(s.groesse) >= datei_grenze) {
                    faellig.push_back({l.chat_id, s.kennung, s.groesse, LoeschGrund::web_grosse_datei});
                    schon.emplace(l.chat_id, s.kennung);
                    gross_summe += nicht_negativ(s.groesse);
                }
        }
    uint64_t summe = 0;
    for (const auto& l : laeufe)
        for (const auto& s : l.stuecke)
            summe += nicht_negativ(s.groesse);
    summe = summe > gross_summe ? summe - gross_summe : 0;
    const uint64_t konto_grenze = nicht_negativ(e.konto_grenze_gb) * 1073741824ULL;
    if (summe <= konto_grenze)
        return faellig;
    auto kandidaten = grenz_kandidaten(laeufe, jetzt, e);
    // The oldest run first, then the biggest piece, then chat and identifier for a fixed order.
    std::sort(kandidaten.begin(), kandidaten.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first->ende, b.second->groesse, a.first->chat_id, a.second->kennung) <
               std::tie(b.first->ende, a.second->groesse, b.first->chat_id, b.second->kennung);
    });
    for (const auto& [l, s] : kandidaten) {
        if (summe <= konto_grenze)
            break;
        if (schon.count({l->chat_id, s->kennung}))
            continue;
        faellig.push_back({l->chat_id, s->kennung, s->groesse, LoeschGrund::web_konto_zu_gross});
        const uint64_t g = nicht_negativ(s->groesse);
        summe = summe > g ? summe - g : 0;
    }
    return faellig;
}

} // namespace frist
