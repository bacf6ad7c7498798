// What the run reads from its agents' free text: the planner's steps and the reviewer's verdict,
// both leniently (a bad plan becomes one step, a bad verdict a general finding); and the texts it
// writes for them: a maker's order and the closing report.
#include <algorithm>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "arbeitsstil/rollenlauf.hpp"
#include "lib/lib.hpp"

namespace arbeitsstil {

namespace {

using json = nlohmann::json;

const char* const FELDER[] = {"titel", "dateien", "pruefung", "fertig_wenn", "erst_nach", "groesse"};

bool feld_lesen(Schritt& s, size_t i, const json& wert) {
    switch (i) {
    case 0:
    case 2:
    case 3:
    case 5: {
        if (!wert.is_string())
            return false;
        std::string& ziel = i == 0 ? s.titel : i == 2 ? s.pruefung : i == 3 ? s.fertig_wenn : s.groesse;
        ziel = wert.get<std::string>();
        return true;
    }
    case 1:
        if (!wert.is_array())
            return false;
        for (const auto& d : wert) {
            if (!d.is_string())
                return false;
            s.dateien.push_back(d.get<std::string>());
        }
        return true;
    default:
        if (!wert.is_array())
            return false;
        for (const auto& n : wert) {
            if (!n.is_number_integer() || (n.is_number_unsigned() && n.get<uint64_t>() > INT64_MAX))
                return false;
            s.erst_nach.push_back(n.get<int64_t>());
        }
        return true;
    }
}

std::string verbinden(const std::vector<std::string>& teile, std::string_view trenner) {
    std::string aus;
    for (size_t i = 0; i < teile.size(); ++i) {
        if (i)
            aus += trenner;
        aus += teile[i];
    }
    return aus;
}

std::vector<std::string> zeilen(std::string_view text) {
    std::vector<std::string> aus;
    size_t anfang = 0;
    while (anfang <= text.size()) {
        size_t ende = text.find('\n', anfang);
        std::string_view z = text.substr(anfang, ende == std::string_view::npos ? text.npos : ende - anfang);
        if (!z.empty() && z.back() == '\r')
            z.remove_suffix(1);
        aus.emplace_back(z);
        if (ende == std::string_view::npos)
            break;
        anfang = ende + 1;
    }
    return aus;
}

std::string vorne_ohne(std::string_view text, std::string_view zeichen) {
    // Each of the marks may be a multi-byte letter ("•"), so strip whole sequences.
    for (bool weiter = true; weiter;) {
        weiter = false;
        for (std::string_view z : {std::string_view(" "), std::string_view("#"), std::string_view("*"),
                                   std::string_view("-"), std::string_view("•")})
            if (zeichen.find(z) != std::string_view::npos && text.starts_with(z)) {
                text.remove_prefix(z.size());
                weiter = true;
            }
    }
    return std::string(text);
}

} // namespace

std::optional<Schritt> schritt_aus_json(const json& wert) {
    Schritt s;
    if (wert.is_object()) {
        for (size_t i = 0; i < 6; ++i)
            if (auto it = wert.find(FELDER[i]); it != wert.end() && !feld_lesen(s, i, *it))
                return std::nullopt;
        return s;
    }
    if (wert.is_array()) {
        if (wert.size() > 6)
            return std::nullopt;
        for (size_t i = 0; i < wert.size(); ++i)
            if (!feld_lesen(s, i, wert[i]))
                return std::nullopt;
        return s;
    }
    return std::nullopt;
}

json schritt_json(const Schritt& s) {
    return {{"dateien", s.dateien}, {"erst_nach", s.erst_nach}, {"fertig_wenn", s.fertig_wenn},
            {"groesse", s.groesse}, {"pruefung", s.pruefung},   {"titel", s.titel}};
}

std::vector<Schritt> plan_auswerten(std::string_view antwort, std::string_view auftrag, size_t maximum) {
    std::vector<Schritt> plan;
    const size_t auf = antwort.find('{');
    const size_t zu = antwort.rfind('}');
    if (auf != std::string_view::npos && zu != std::string_view::npos && auf < zu) {
        // A key given twice makes the plan unreadable rather than silently taking one of them.
        bool doppelt = false;
        json::parser_callback_t pruefer = [&doppelt, gesehen = std::vector<std::set<std::string>>()](
                                              int, json::parse_event_t ereignis, json& wert) mutable {
            if (ereignis == json::parse_event_t::object_start)
                gesehen.emplace_back();
            else if (ereignis == json::parse_event_t::object_end)
                gesehen.pop_back();
            else if (ereignis == json::parse_event_t::key &&
                     !gesehen.back().insert(wert.get<std::string>()).second)
                doppelt = true;
            return true;
        };
        json wert = json::parse(antwort.substr(auf, zu - auf + 1), pruefer, false);
        if (!doppelt && wert.is_object())
            if (auto it = wert.find("schritte"); it != wert.end() && it->is_array())
                for (const auto& e : *it) {
                    auto s = schritt_aus_json(e);
                    if (!s) {
                        plan.clear();
                        break;
                    }
                    plan.push_back(std::move(*s));
                }
    }
    std::erase_if(plan, [](const Schritt& s) { return lib::trimmen_unicode(s.titel).empty(); });
    if (plan.empty()) {
        Schritt s;
        s.titel = lib::zeichen_anfang(auftrag, 200);
        s.fertig_wenn = s.titel;
        plan.push_back(std::move(s));
    }
    plan.resize(std::min(plan.size(), std::max<size_t>(maximum, 1)));
    const auto n = static_cast<int64_t>(plan.size());
    for (int64_t i = 1; i <= n; ++i) {
        auto& s = plan[static_cast<size_t>(i - 1)];
        std::erase_if(s.erst_nach, [&](int64_t k) { return k < 1 || k > n || k == i; });
        std::sort(s.erst_nach.begin(), s.erst_nach.end());
        s.erst_nach.erase(std::unique(s.erst_nach.begin(), s.erst_nach.end()), s.erst_nach.end());
        s.groesse = s.groesse == "schwer" ? "schwer" : "klein";
    }
    return plan;
}

Befund befund_auswerten(std::string_view antwort, size_t n) {
    Befund b;
    std::string_view urteil = antwort;
    if (size_t p = antwort.find("DETAILS:"); p != std::string_view::npos) {
        urteil = antwort.substr(0, p);
        b.details = lib::trimmen_unicode(antwort.substr(p + 8));
    }
    const auto liste = zeilen(urteil);
    for (const auto& z : liste) {
        if (lib::trimmen_unicode(z).empty())
            continue;
        std::string kopf = vorne_ohne(z, " #*");
        std::transform(kopf.begin(), kopf.end(), kopf.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        if (kopf.starts_with("OK")) {
            b.ok = true;
            return b;
        }
        break;
    }
    static const std::regex verweis(R"(\[?\s*(?:schritt|step)\s*(\d+)\s*\]?:?\s*)", std::regex::icase);
    std::vector<std::string> allgemein;
    size_t gefunden = 0;
    for (const auto& roh : liste) {
        const std::string z = lib::trimmen_unicode(roh);
        if (!z.starts_with("-") && !z.starts_with("•"))
            continue;
        if (++gefunden > 5)
            break;
        std::string rest = vorne_ohne(z, " -•");
        std::optional<uint64_t> nr;
        std::smatch m;
        if (std::regex_search(rest, m, verweis)) {
            try {
                nr = std::stoull(m[1].str());
            } catch (const std::exception&) {
                nr = 0;
            }
            rest = m.prefix().str() + m.suffix().str();
        }
        std::string text = lib::trimmen_unicode(rest);
        if (nr && *nr >= 1 && *nr <= n)
            b.maengel[*nr - 1].push_back(std::move(text));
        else
            allgemein.push_back(std::move(text));
    }
    if (gefunden == 0) {
        std::string erste;
        for (const auto& roh : liste) {
            std::string z = lib::trimmen_unicode(roh);
            std::string klein = z;
            std::transform(klein.begin(), klein.end(), klein.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (!z.empty() && klein != "fehler") {
                erste = lib::zeichen_anfang(z, 200);
                break;
            }
        }
        allgemein.push_back(erste.empty() ? "Prüfer meldet Fehler ohne Begründung." : erste);
    }
    for (size_t i = 0; i < n; ++i)
        for (const auto& a : allgemein)
            b.maengel[i].push_back(a);
    return b;
}

Befund runde_beurteilen(const ZugErgebnis& zug, size_t n,
                        const std::vector<std::pair<size_t, std::string>>& fehlgeschlagen) {
    Befund b;
    const bool gruen = !zug.shell_ergebnisse.empty() && zug.shell_ergebnisse.back() == "fertig";
    if (!zug.fertig) {
        for (size_t i = 0; i < n; ++i)
            b.maengel[i].push_back(fmt::format("Prüfer lief nicht: {}", zug.fehler.value_or("")));
    } else {
        b = befund_auswerten(zug.text, n);
        if (b.ok && !gruen) {
            // An "OK" without a passing check of the reviewer's own is only a claim.
            b.ok = false;
            for (size_t i = 0; i < n; ++i)
                b.maengel[i].push_back("Prüfer hat keine eigene, grüne Prüfung belegt.");
        }
    }
    for (const auto& [i, hinweis] : fehlgeschlagen)
        b.maengel[i].push_back(fmt::format("Macher: {}", hinweis));
    b.ok = b.ok && gruen && fehlgeschlagen.empty();
    if (b.ok)
        b.maengel.clear();
    return b;
}

std::string abschluss_text(const std::vector<Schritt>& schritte, const std::vector<std::string>& saetze,
                           const std::map<size_t, std::vector<std::string>>& maengel, size_t runde) {
    std::vector<std::string> fertig, offen, zeilen_aus;
    for (size_t i = 0; i < schritte.size(); ++i) {
        const auto& s = schritte[i];
        if (auto it = maengel.find(i); it != maengel.end()) {
            const std::string m = verbinden(it->second, "; ");
            offen.push_back(fmt::format("{} ({})", s.titel, m));
            zeilen_aus.push_back(fmt::format("- {}: offen, {}.", s.titel, m));
            continue;
        }
        fertig.push_back(s.titel);
        std::string satz = lib::trimmen_unicode(i < saetze.size() ? saetze[i] : "");
        while (!satz.empty() && satz.back() == '.')
            satz.pop_back();
        std::string pruefung = lib::trimmen_unicode(s.pruefung);
        zeilen_aus.push_back(fmt::format("- {}: {}. Beleg: Prüfer ok in Runde {}; Prüfung: {}.", s.titel,
                                         satz.empty() ? "fertig" : satz, runde + 1,
                                         pruefung.empty() ? "Prüfer-Befund" : pruefung));
    }
    std::string kopf =
        fertig.empty() ? "Fertig: nichts." : fmt::format("Fertig: {}.", verbinden(fertig, ", "));
    if (!offen.empty())
        kopf += fmt::format(" Offen: {}.", verbinden(offen, ", "));
    return fmt::format("{}\n\n{}", kopf, verbinden(zeilen_aus, "\n"));
}

std::string macher_auftrag(const std::string& gesamt, size_t i, const std::vector<Schritt>& liste,
                           const std::string& hinweis) {
    const Schritt& s = liste.at(i);
    std::vector<std::string> z = {fmt::format("Gesamtaufgabe: {}", gesamt),
                                  "",
                                  fmt::format("Dein Schritt {}: {}", i + 1, s.titel),
                                  fmt::format("Dateien: {}", verbinden(s.dateien, ", ")),
                                  fmt::format("Prüfung: {}", s.pruefung),
                                  fmt::format("Fertig wenn: {}", s.fertig_wenn),
                                  "Andere Schritte bearbeiten andere Macher gleichzeitig – fasse nur deine "
                                  "Dateien an.",
                                  "",
                                  "Team (andere Macher dieses Auftrags):"};
    for (size_t k = 0; k < liste.size(); ++k)
        if (k != i)
            z.push_back(fmt::format("- Schritt {}: {} | Dateien: {}", k + 1, liste[k].titel,
                                    verbinden(liste[k].dateien, ", ")));
    if (liste.size() == 1)
        z.emplace_back("- (keine anderen Schritte)");
    z.emplace_back(
        "Werkzeuge: team_beanspruchen (vor dem Ändern deine Dateien; belegt = nicht anfassen), team_stand "
        "(wer "
        "woran), nachricht_an (kurze Nachricht an einen Helfer: an = alle, planer, pruefer oder Macher N), "
        "haenge_fest (kommst du nicht weiter: grund in einem Satz; die Leitung gibt den Schritt weiter), "
        "neuer_schritt (entdeckst du eine Teilaufgabe, die nicht in deinen Schritt gehört: titel, optional "
        "erst_nach; sie wird ein neuer Schritt, der nach deinem kommt).");
    z.emplace_back("");
    z.emplace_back("Wenn du fertig bist: beende mit genau einem Satz. Ein weiterer bereiter Schritt kommt "
                   "danach als nächste Nachricht in diesem Chat.");
    std::string aus = verbinden(z, "\n");
    if (!hinweis.empty()) {
        if (hinweis.starts_with("Übergabe"))
            aus += fmt::format(
                "\n\n{}\nFange dort an, wo dein Vorgänger aufgehört hat. Am Ende genau ein Satz.", hinweis);
        else
            aus += fmt::format("\n\nHinweis aus dem letzten Versuch:\n{}\nBehebe genau das, sonst nichts. Am "
                               "Ende genau ein Satz.",
                               hinweis);
    }
    return aus;
}

} // namespace arbeitsstil
