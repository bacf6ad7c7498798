// The mechanical number check of an answer against the page texts a run collected, and the check
// record after a model pass.
#include <algorithm>
#include <limits>
#include <set>

#include "agent/agent.hpp"
#include "lib/lib.hpp"

namespace agent {

namespace {

using json = nlohmann::json;

bool satz_ende(char c) {
    return c == '\n' || c == '!' || c == '.' || c == '?';
}

template <class F> void saetze(std::string_view text, F&& f) {
    size_t anfang = 0;
    for (size_t i = 0; i <= text.size(); ++i)
        if (i == text.size() || satz_ende(text[i])) {
            f(text.substr(anfang, i - anfang));
            anfang = i + 1;
        }
}

bool ist_leer(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Words split at white space (the Unicode blanks the trimmer knows included).
std::vector<std::string> woerter(std::string_view text) {
    std::vector<std::string> aus;
    std::string wort;
    for (size_t i = 0; i < text.size();) {
        size_t l = lib::utf8_folge(text.substr(i));
        if (l == 0)
            l = 1;
        std::string_view z = text.substr(i, l);
        if ((l == 1 && ist_leer(static_cast<unsigned char>(z[0]))) || lib::trimmen_unicode(z).empty()) {
            if (!wort.empty())
                aus.push_back(std::move(wort));
            wort.clear();
        } else {
            wort += z;
        }
        i += l;
    }
    if (!wort.empty())
        aus.push_back(std::move(wort));
    return aus;
}

std::set<std::string> satz_menge(std::string_view text) {
    std::set<std::string> aus;
    saetze(text, [&](std::string_view s) {
        std::string verbunden;
        for (const auto& w : woerter(s))
            verbunden += (verbunden.empty() ? "" : " ") + w;
        verbunden = lib::klein_unicode(verbunden);
        if (lib::zeichen_zaehlen(verbunden) >= 15)
            aus.insert(std::move(verbunden));
    });
    return aus;
}

} // namespace

std::vector<std::string> zahlen_finden(std::string_view text) {
    std::set<std::string> zahlen;
    for (size_t i = 0; i < text.size();) {
        if (text[i] >= '0' && text[i] <= '9') {
            size_t j = i;
            while (j < text.size() && text[j] >= '0' && text[j] <= '9')
                ++j;
            zahlen.emplace(text.substr(i, j - i));
            i = j;
        } else {
            ++i;
        }
    }
    return {zahlen.begin(), zahlen.end()};
}

std::string satz_mit_zahl(std::string_view text, std::string_view zahl) {
    std::string treffer;
    bool gefunden = false;
    saetze(text, [&](std::string_view s) {
        if (gefunden)
            return;
        auto z = zahlen_finden(s);
        if (std::find(z.begin(), z.end(), zahl) != z.end()) {
            treffer = lib::trimmen_unicode(s);
            gefunden = true;
        }
    });
    return treffer;
}

std::set<std::string> woerter_menge(std::string_view text) {
    auto w = stichwoerter(text);
    return {w.begin(), w.end()};
}

uint64_t unabhaengige_quellen(const std::vector<Beleg>& belege) {
    std::vector<std::pair<const Beleg*, std::set<std::string>>> angenommen;
    for (const auto& b : belege) {
        std::set<std::string> neu = satz_menge(b.text);
        bool abgelehnt = false;
        for (const auto& [a, menge] : angenommen) {
            if (a->domain == b.domain) {
                abgelehnt = true;
                break;
            }
            if (menge.empty() || neu.empty())
                continue;
            size_t gemeinsam = 0;
            for (const auto& s : neu)
                gemeinsam += menge.count(s);
            if (5 * gemeinsam > 4 * std::min(menge.size(), neu.size())) {
                abgelehnt = true;
                break;
            }
        }
        if (!abgelehnt)
            angenommen.emplace_back(&b, std::move(neu));
    }
    return angenommen.size();
}

std::optional<std::pair<json, uint64_t>> zahlen_belegen(std::string_view antwort,
                                                        const std::vector<Beleg>& belege) {
    const auto zahlen = zahlen_finden(antwort);
    if (belege.empty() || zahlen.empty())
        return std::nullopt;
    std::vector<std::vector<std::string>> beleg_zahlen;
    for (const auto& b : belege)
        beleg_zahlen.push_back(zahlen_finden(b.text));
    auto in_antwort = [&](const std::string& z) {
        return std::binary_search(zahlen.begin(), zahlen.end(), z);
    };
    uint64_t m = std::numeric_limits<uint64_t>::max();
    json behauptungen = json::array();
    for (const auto& z : zahlen) {
        std::vector<Beleg> treffer;
        for (size_t i = 0; i < belege.size(); ++i)
            if (std::binary_search(beleg_zahlen[i].begin(), beleg_zahlen[i].end(), z))
                treffer.push_back(belege[i]);
        const uint64_t n = unabhaengige_quellen(treffer);
        if (n < 2)
            return std::nullopt;
        const std::string stelle = satz_mit_zahl(antwort, z);
        const auto w = woerter_menge(stelle);
        // A page on the same subject that shows a number the answer lacks speaks against it.
        for (size_t i = 0; i < belege.size(); ++i) {
            if (std::all_of(beleg_zahlen[i].begin(), beleg_zahlen[i].end(), in_antwort))
                continue;
            size_t gemeinsam = 0;
            for (const auto& x : woerter_menge(belege[i].text))
                gemeinsam += w.count(x);
            if (gemeinsam >= 2)
                return std::nullopt;
        }
        m = std::min(m, n);
        json quellen = json::array();
        for (const auto& t : treffer)
            quellen.push_back({{"url", t.url}, {"domain", t.domain}, {"beleg", satz_mit_zahl(t.text, z)}});
        behauptungen.push_back({{"stelle", stelle},
                                {"urteil", "belegt"},
                                {"quelle", treffer.front().url},
                                {"beleg", satz_mit_zahl(treffer.front().text, z)},
                                {"quellen", std::move(quellen)}});
    }
    return std::make_pair(std::move(behauptungen), m);
}

std::optional<json> pruefung_bauen(Quellensammlung& sammlung, std::string_view antwort) {
    std::vector<Beleg> seiten;
    {
        std::lock_guard sperre(sammlung.mutex);
        seiten = sammlung.seiten;
    }
    if (seiten.empty())
        return std::nullopt;
    auto erg = zahlen_belegen(antwort, seiten);
    if (!erg)
        return std::nullopt;
    std::set<std::string> gesehen;
    json quellen;
    {
        std::lock_guard sperre(sammlung.mutex);
        quellen = quellen_eintraege(sammlung.quellen, gesehen);
    }
    const size_t stellen = erg->first.size();
    return json{{"geprueft", true},
                {"korrigiert", false},
                {"quellen", std::move(quellen)},
                {"belege", std::move(erg->first)},
                {"stellen", stellen},
                {"belegt_durch", erg->second},
                {"ohne_lauf", true}};
}

std::pair<json, bool> pruefung_anwenden(Quellensammlung& sammlung, std::string_view antwort,
                                        std::string_view geprueft, const json& belege) {
    // Confirming markers give way to their inner text; every other marker is a change.
    std::string ohne;
    for (size_t i = 0; i < geprueft.size();) {
        size_t auf = geprueft.find("\u27e6", i);
        if (auf == std::string_view::npos) {
            ohne += geprueft.substr(i);
            break;
        }
        ohne += geprueft.substr(i, auf - i);
        std::string_view rest = geprueft.substr(auf);
        size_t innen = rest.starts_with("\u27e6belegt:")     ? std::string_view("\u27e6belegt:").size()
                       : rest.starts_with("\u27e6verified:") ? std::string_view("\u27e6verified:").size()
                                                             : 0;
        size_t zu = innen ? rest.find("\u27e7", innen) : std::string_view::npos;
        if (zu == std::string_view::npos) {
            ohne += "\u27e6";
            i = auf + std::string_view("\u27e6").size();
            continue;
        }
        ohne += lib::trimmen_unicode(rest.substr(innen, zu - innen));
        i = auf + zu + std::string_view("\u27e7").size();
    }
    const bool korrigiert = woerter(ohne) != woerter(antwort);
    std::set<std::string> gesehen;
    json quellen;
    {
        std::lock_guard sperre(sammlung.mutex);
        quellen = quellen_eintraege(sammlung.quellen, gesehen);
    }
    json record{{"geprueft", true},
                {"korrigiert", korrigiert},
                {"quellen", std::move(quellen)},
                {"belege", belege},
                {"stellen", belege.is_array() ? belege.size() : 0}};
    return {std::move(record), korrigiert};
}

} // namespace agent
