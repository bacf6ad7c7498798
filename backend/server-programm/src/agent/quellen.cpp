// Sources of an answer: the addresses that web tools found, their registrable domains, and whether
// an answer needs a source check at all.
#include <algorithm>
#include <cctype>

#include "agent/agent.hpp"
#include "lib/lib.hpp"

namespace agent {

namespace {

std::vector<std::string_view> zeilen(std::string_view text) {
    std::vector<std::string_view> aus;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1)
        aus.push_back(text.substr(start, nl - start));
    aus.push_back(text.substr(start));
    return aus;
}

// A leading "12. " goes: everything up to the first ". " when only ASCII digits stand before it.
std::string_view ohne_nummer(std::string_view titel) {
    size_t punkt = titel.find(". ");
    if (punkt == std::string_view::npos || punkt == 0)
        return titel;
    for (size_t i = 0; i < punkt; ++i)
        if (titel[i] < '0' || titel[i] > '9')
            return titel;
    return titel.substr(punkt + 2);
}

} // namespace

bool ist_adresse(std::string_view text) {
    if (!text.starts_with("http://") && !text.starts_with("https://"))
        return false;
    return lib::trimmen_unicode(text).size() == text.size() &&
           std::none_of(text.begin(), text.end(),
                        [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

std::vector<Quelle> quellen_sammeln(std::string_view name, const nlohmann::json& argumente,
                                    std::string_view ergebnis) {
    std::vector<Quelle> quellen;
    if (name == "seite_lesen") {
        auto it = argumente.is_object() ? argumente.find("url") : argumente.end();
        std::string url = argumente.is_object() && it != argumente.end() && it->is_string()
                              ? lib::trimmen_unicode(it->get<std::string>())
                              : "";
        if (!ist_adresse(url))
            return quellen;
        std::string titel;
        for (auto z : zeilen(ergebnis))
            if (z.starts_with("# ")) {
                titel = lib::trimmen_unicode(z.substr(2));
                break;
            }
        quellen.push_back({titel.empty() ? url : titel, url});
    } else if (name == "websuche" || name == "seiten_lesen") {
        auto alle = zeilen(ergebnis);
        for (size_t i = 0; i < alle.size(); ++i) {
            std::string adresse = lib::trimmen_unicode(alle[i]);
            if (!ist_adresse(adresse))
                continue;
            std::string titel;
            if (i > 0)
                titel = std::string(ohne_nummer(lib::trimmen_unicode(alle[i - 1])));
            if (titel.empty() || ist_adresse(titel))
                titel = adresse;
            quellen.push_back({std::move(titel), std::move(adresse)});
        }
    }
    return quellen;
}

std::string domain_aus_adresse(std::string_view adresse) {
    std::string_view rest = adresse;
    if (size_t p = rest.find("://"); p != std::string_view::npos) {
        rest = rest.substr(p + 3);
        if (size_t q = rest.find("://"); q != std::string_view::npos)
            rest = rest.substr(0, q);
    }
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (size_t at = rest.rfind('@'); at != std::string_view::npos)
        rest = rest.substr(at + 1);
    rest = rest.substr(0, rest.find(':'));
    std::string host = lib::klein_unicode(rest);
    std::vector<std::string> teile;
    size_t start = 0;
    for (size_t p; (p = host.find('.', start)) != std::string::npos; start = p + 1)
        teile.push_back(host.substr(start, p - start));
    teile.push_back(host.substr(start));
    size_t behalten = teile.size();
    if (teile.size() > 2) {
        const std::string& vorletzt = teile[teile.size() - 2];
        bool zweistufig = teile.back().size() == 2 &&
                          (vorletzt == "co" || vorletzt == "ac" || vorletzt == "com" || vorletzt == "org" ||
                           vorletzt == "net" || vorletzt == "gov" || vorletzt == "edu");
        behalten = zweistufig ? 3 : 2;
    }
    std::string domain;
    for (size_t i = teile.size() - behalten; i < teile.size(); ++i) {
        if (!domain.empty())
            domain += '.';
        domain += teile[i];
    }
    return domain;
}

bool pruefung_noetig(size_t quellen, std::string_view antwort) {
    if (lib::trimmen_unicode(antwort).empty())
        return false;
    if (quellen > 0)
        return true;
    if (antwort.find("http://") != std::string_view::npos ||
        antwort.find("https://") != std::string_view::npos)
        return true;
    return hat_pruefbare_fakten(antwort);
}

} // namespace agent
