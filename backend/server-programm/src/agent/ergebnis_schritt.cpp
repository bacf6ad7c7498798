// Result delivery in the tool step: the publish tool, the context tools handed in by the chat
// services, and the result versions of the files a successful call wrote.
#include <algorithm>
#include <iostream>

#include <fmt/format.h>

#include "agent/agent.hpp"
#include "agent/ergebnis_schritt.hpp"
#include "lib/lib.hpp"

namespace agent {

namespace {

using json = nlohmann::json;

std::optional<std::string> gesetzt(const std::string& wert) {
    if (wert.empty())
        return std::nullopt;
    return wert;
}

// The office tools whose "pfad" names the document they wrote.
constexpr std::string_view BUERO_DATEI_WERKZEUGE[] = {
    "buero_docx_bild",      "buero_xlsx_bild",     "buero_xlsx_zelle",    "buero_docx_aendern",
    "buero_pptx_aendern",   "buero_docx_tabelle",  "buero_xlsx_diagramm", "buero_xlsx_schreiben",
    "buero_docx_erstellen", "buero_pptx_erstellen"};

} // namespace

ergebnisse::Laufbezug laufbezug(const LaufKontext& k, const werkzeuge::Werkzeugumgebung& umgebung) {
    ergebnisse::Laufbezug bezug{k.zustand,          umgebung,     gesetzt(k.konto_id),
                                k.chat_id,          k.projekt_id, gesetzt(k.nachricht_id),
                                k.speichern_erlaubt};
    // A run on the user's PC reads its results there, through the desktop app.
    if (k.ort == "pc" && k.geraete && k.geraete->pc_datei && k.geraete->pc_ordner) {
        auto pc = std::make_shared<ergebnisse::PcZugang>();
        auto gestoppt = [&k] { return (k.gestoppt && k.gestoppt->load()) || k.stopp.stop_requested(); };
        pc->datei_lesen = [&k, gestoppt](const std::string& pfad) {
            return k.geraete->pc_datei(pfad, modus_lesen(k), gestoppt);
        };
        pc->ordner_lesen = [&k, gestoppt](const std::string& ordner) {
            return k.geraete->pc_ordner(ordner, modus_lesen(k), gestoppt);
        };
        bezug.pc = std::move(pc);
    }
    return bezug;
}

std::optional<WerkzeugErgebnis> veroeffentlichen_schritt(const LaufKontext& k,
                                                         const werkzeuge::Werkzeugumgebung& umgebung,
                                                         const modelle::WerkzeugAnfrage& aufruf) {
    if (aufruf.name != "artefakt_veroeffentlichen")
        return std::nullopt;
    auto [text, fehler] = ergebnisse::werkzeug_veroeffentlichen(laufbezug(k, umgebung), aufruf.args);
    return WerkzeugErgebnis{std::move(text), fehler};
}

std::optional<WerkzeugErgebnis> kontext_schritt(const LaufKontext& k,
                                                const modelle::WerkzeugAnfrage& aufruf) {
    if (aufruf.name != "kontext_stand" && aufruf.name != "kontext_verdichten")
        return std::nullopt;
    if (!k.chat_id || !k.kontext_werkzeug)
        return WerkzeugErgebnis{"Kein Chat für diesen Lauf.", true};
    return k.kontext_werkzeug(aufruf.name, aufruf.args);
}

void laufdateien_veroeffentlichen(const LaufKontext& k, const werkzeuge::Werkzeugumgebung& umgebung,
                                  std::string_view name, const json& args, std::string_view ergebnis,
                                  bool fehler) {
    if (fehler || k.konto_id.empty() || k.nachricht_id.empty())
        return;
    std::string werkzeug(name);
    json argumente = args;
    auto aufgeloest = werkzeuge::buero_aktion_aufloesen(name, args);
    if (auto* ziel = std::get_if<werkzeuge::AufloesungZiel>(&aufgeloest)) {
        werkzeug = std::move(ziel->name);
        argumente = std::move(ziel->argumente);
    }
    std::vector<std::string> pfade;
    std::string herkunft = "buero";
    bool nur_bekannte = false;
    if (werkzeug == "schreiben" || werkzeug == "aendern") {
        herkunft = "werkzeug";
        nur_bekannte = true;
        if (auto p = pfad_feld_holen(argumente))
            pfade.push_back(*p);
    } else if (werkzeug == "buero_pdf") {
        pfade = pdf_zieldatei(argumente, ergebnis);
    } else if (werkzeug == "bild_erzeugen") {
        herkunft = "bild";
        if (auto p = ergebnisse::bildpfad_aus_meldung(ergebnis))
            pfade.push_back(*p);
    } else if (std::find(std::begin(BUERO_DATEI_WERKZEUGE), std::end(BUERO_DATEI_WERKZEUGE), werkzeug) !=
               std::end(BUERO_DATEI_WERKZEUGE)) {
        if (auto p = pfad_feld_holen(argumente))
            pfade.push_back(*p);
    }
    if (pfade.empty())
        return;
    const auto bezug = laufbezug(k, umgebung);
    for (const auto& pfad : pfade) {
        ergebnisse::ErgebnisWunsch w;
        w.name = ergebnisse::dateiname_holen(pfad);
        std::replace(w.name.begin(), w.name.end(), '.', '-');
        w.art = "datei";
        w.herkunft = herkunft;
        w.notiz = herkunft == "bild" ? "Bild aus einem Lauf" : "Datei aus einem Lauf";
        w.notiz_wieder = "Wieder bearbeitet in einem Lauf";
        w.nur_bekannte = nur_bekannte;
        auto e = ergebnisse::artefakt_veroeffentlichen(bezug, pfad, w);
        if (auto* text = std::get_if<std::string>(&e))
            std::cerr << fmt::format("mein-plan Ergebnis nach {} ({}): {}\n", werkzeug, pfad, *text);
    }
}

} // namespace agent
