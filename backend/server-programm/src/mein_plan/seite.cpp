// The plan page /_mein-plan/ of the pages host: the template with the start figures embedded, so
// the page shows data before its script asks for more.
#include "mein_plan/inhalt.hpp"
#include "mein_plan/intern.hpp"

#include "artefakte/artefakte.hpp"
#include "ereignisse/ereignisse.hpp"
#include "sprache/sprache.hpp"
#include "zugang/zugang.hpp"

namespace mein_plan {

namespace {

// A value of the page's own query: no decoding, only [A-Za-z0-9_-], at most 64 of them.
std::string seitenwert(std::string_view roh) {
    std::string t;
    for (char c : roh) {
        const bool erlaubt = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             c == '_' || c == '-';
        if (erlaubt && t.size() < 64)
            t += c;
    }
    return t;
}

PlanAbfrage seitenabfrage(std::string_view abfrage) {
    PlanAbfrage a;
    size_t anfang = 0;
    while (anfang <= abfrage.size()) {
        size_t ende = abfrage.find('&', anfang);
        if (ende == std::string_view::npos)
            ende = abfrage.size();
        const std::string_view stueck = abfrage.substr(anfang, ende - anfang);
        const size_t gleich = stueck.find('=');
        const std::string_view k = stueck.substr(0, gleich);
        const std::string v =
            gleich == std::string_view::npos ? std::string() : seitenwert(stueck.substr(gleich + 1));
        if (k == "zeitraum")
            a.zeitraum = v;
        else if (k == "konto")
            a.konto = v;
        else if (k == "alle")
            a.alle = v;
        anfang = ende + 1;
    }
    return a;
}

// HTML text with "{" written as an entity, so no inserted value can form a placeholder.
std::string maskieren(std::string_view text) {
    std::string t;
    for (char c : text) {
        switch (c) {
        case '&':
            t += "&amp;";
            break;
        case '<':
            t += "&lt;";
            break;
        case '>':
            t += "&gt;";
            break;
        case '"':
            t += "&quot;";
            break;
        case '{':
            t += "&#123;";
            break;
        default:
            t += c;
        }
    }
    return t;
}

nlohmann::json fehler_daten(const sitzung::Konto& konto, uint16_t status, std::string_view kennung) {
    return {{"fehler",
             {{"status", status},
              {"kennung", kennung},
              {"meldung", sprache::text(konto.sprache, "fehler." + std::string(kennung))}}},
            {"ich", {{"email", konto.email}, {"owner", ist_owner(konto)}}}};
}

} // namespace

namespace intern {

std::string skript_json(const nlohmann::json& wert) {
    const std::string roh = wert.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string t;
    t.reserve(roh.size());
    for (char c : roh) {
        if (c == '<')
            t += "\\u003c";
        else
            t += c;
    }
    return t;
}

void daten_einsetzen(std::string& seite, const nlohmann::json& daten) {
    const std::string json = skript_json(daten);
    if (const auto stelle = seite.find("{{DATEN}}"); stelle != std::string::npos)
        seite.replace(stelle, 9, json);
    else
        seite += json;
}

} // namespace intern

std::string_view plan_skript() {
    return PLAN_JS;
}

http::Antwort plan_seite(ereignisse::ServerZustand& zustand, const sitzung::Angemeldet& wer,
                         const std::string& abfrage, const std::string& haupt, const std::string& schema) {
    const sitzung::Konto& konto = wer.konto;
    const PlanAbfrage a = seitenabfrage(abfrage);
    const bool alle = a.alle && (*a.alle == "true" || *a.alle == "ja" || *a.alle == "1");
    nlohmann::json daten;
    uint16_t status = 200;
    try {
        const KontoBereich bereich = sicht_pruefen(konto, alle, intern::getrimmt(a.konto));
        StartTeil teil;
        {
            auto db = zustand.lesen();
            teil = start_sammeln(
                db.verbindung(), betrachter(wer), bereich, a,
                std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()),
                zustand.konfig().artefakte.value_or("artefakte").string());
        }
        beschreibungen_einsetzen(teil);
        daten = std::move(teil.wert);
    } catch (const lib::Fehler& f) {
        status = f.status;
        daten = fehler_daten(konto, f.status, f.kennung);
    } catch (const std::exception&) {
        // The page is still delivered, with the failure as its data.
        status = 500;
        daten = fehler_daten(konto, 500, "intern");
    }
    std::string seite = sprache::texte_einsetzen(konto.sprache, std::string(SEITE_HTML));
    artefakte::platzhalter_ersetzen(seite, "{{THEMA}}", konto.thema == "hell" ? "hell" : "dunkel");
    artefakte::platzhalter_ersetzen(seite, "{{EMAIL}}", maskieren(konto.email));
    artefakte::platzhalter_ersetzen(seite, "{{OS}}", maskieren(schema + "://" + haupt + "/"));
    artefakte::platzhalter_ersetzen(seite, "{{LOGO}}", artefakte::logo_svg());
    intern::daten_einsetzen(seite, daten);
    http::Antwort antwort = artefakte::seiten_antwort(std::move(seite));
    antwort.status = status;
    return antwort;
}

} // namespace mein_plan
