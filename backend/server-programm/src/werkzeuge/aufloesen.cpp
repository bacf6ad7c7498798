// Combined tools resolved to their single tools, and the short line of a call.
#include <array>
#include <utility>

#include <fmt/format.h>

#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace werkzeuge {

using json = nlohmann::json;

namespace {

struct Zeile {
    std::string_view aktion;
    std::string_view werkzeug;
};

struct AgentTabelle {
    std::string_view name;
    std::vector<Zeile> zeilen;
};

const std::array<AgentTabelle, 4>& agent_tabellen() {
    static const std::array<AgentTabelle, 4> tabellen{{
        {"browser",
         {{"oeffnen", "browser_oeffnen"},
          {"lesen", "browser_lesen"},
          {"klicken", "browser_klicken"},
          {"tippen", "browser_tippen"},
          {"foto", "browser_foto"},
          {"steuern", "browser_steuern"},
          {"login_abfragen", "browser_login_abfragen"},
          {"code_abfragen", "browser_code_abfragen"}}},
        {"arbeit",
         {{"vergeben", "arbeit_vergeben"},
          {"stand", "arbeit_stand"},
          {"neustarten", "arbeit_neustarten"},
          {"stoppen", "arbeit_stoppen"}}},
        {"lauf", {{"nachricht", "lauf_nachricht"}, {"stoppen", "lauf_stoppen"}}},
        {"team", {{"beanspruchen", "team_beanspruchen"}, {"stand", "team_stand"}}},
    }};
    return tabellen;
}

struct BueroTabelle {
    std::string_view name;
    std::vector<Zeile> zeilen;
    std::string_view erlaubt;
};

const std::array<BueroTabelle, 3>& buero_tabellen() {
    static const std::array<BueroTabelle, 3> tabellen{{
        {"word",
         {{"lesen", "buero_lesen"},
          {"aendern", "buero_docx_aendern"},
          {"ersetzen", "buero_docx_aendern"},
          {"erstellen", "buero_docx_erstellen"},
          {"bild_einfuegen", "buero_docx_bild"},
          {"tabelle_einfuegen", "buero_docx_tabelle"}},
         "erstellen, aendern, ersetzen, lesen, bild_einfuegen, tabelle_einfuegen"},
        {"excel",
         {{"schreiben", "buero_xlsx_schreiben"},
          {"zelle", "buero_xlsx_zelle"},
          {"lesen", "buero_lesen"},
          {"diagramm", "buero_xlsx_diagramm"},
          {"bild_einfuegen", "buero_xlsx_bild"}},
         "schreiben, zelle, lesen, diagramm, bild_einfuegen"},
        {"praesentation_pdf",
         {{"pptx_erstellen", "buero_pptx_erstellen"},
          {"pptx_aendern", "buero_pptx_aendern"},
          {"pdf", "buero_pdf"},
          {"aufraeumen_vorschau", "buero_aufraeumen_vorschau"},
          {"aufraeumen", "buero_aufraeumen_ausfuehren"},
          {"pdf_tabellen", "buero_pdf_py"},
          {"pdf_felder", "buero_pdf_py"},
          {"pdf_ausfuellen", "buero_pdf_py"},
          {"pdf_text_setzen", "buero_pdf_py"}},
         "pptx_erstellen, pptx_aendern, pdf, aufraeumen_vorschau, aufraeumen, pdf_tabellen, pdf_felder, "
         "pdf_ausfuellen, pdf_text_setzen"},
    }};
    return tabellen;
}

// The text under `schluessel` when the arguments are an object and the value a text; else "".
std::string text_von(const json& argumente, std::string_view schluessel) {
    if (!argumente.is_object())
        return {};
    auto it = argumente.find(schluessel);
    if (it == argumente.end() || !it->is_string())
        return {};
    return it->get<std::string>();
}

AufloesungAbgelehnt unbekannt(std::string_view aktion, std::string_view name, std::string_view erlaubt) {
    return {fmt::format("Unbekannte Aktion „{}“ für {}. Erlaubt: {}.", aktion, name, erlaubt)};
}

} // namespace

Aufloesung sammel_aktion_aufloesen(std::string_view name, const json& argumente) {
    for (const auto& t : agent_tabellen()) {
        if (t.name != name)
            continue;
        const std::string aktion = text_von(argumente, "aktion");
        for (const auto& z : t.zeilen) {
            if (z.aktion != aktion)
                continue;
            json neu = argumente;
            if (neu.is_object()) {
                neu.erase("aktion");
                // browser_steuern takes its own sub-operation in "aktion"; the combined tool in "art".
                if (z.werkzeug == "browser_steuern") {
                    auto art = argumente.find("art");
                    if (art != argumente.end() && art->is_string())
                        neu["aktion"] = *art;
                }
            }
            return AufloesungZiel{std::string(z.werkzeug), std::move(neu)};
        }
        std::string erlaubt;
        for (const auto& z : t.zeilen) {
            if (!erlaubt.empty())
                erlaubt += ", ";
            erlaubt += z.aktion;
        }
        return unbekannt(aktion, name, erlaubt);
    }
    return std::monostate{};
}

Aufloesung buero_aktion_aufloesen(std::string_view name, const json& argumente) {
    const std::string aktion = text_von(argumente, "aktion");
    const BueroTabelle* tabelle = nullptr;
    for (const auto& t : buero_tabellen())
        if (t.name == name)
            tabelle = &t;
    if (!tabelle)
        return std::monostate{};
    json arbeit = argumente;
    if (arbeit.is_object() && !arbeit.contains("pfad") && arbeit.contains("datei"))
        arbeit["pfad"] = arbeit["datei"];
    if (name == "word" && aktion == "ersetzen" && arbeit.is_object() && !arbeit.contains("ersetzen") &&
        arbeit.contains("alt")) {
        json paar = {{"alt", arbeit["alt"]}, {"neu", arbeit.contains("neu") ? arbeit["neu"] : json("")}};
        arbeit["ersetzen"] = json::array({std::move(paar)});
    }
    if (name == "praesentation_pdf" && aktion == "pdf") {
        const std::string art = text_von(arbeit, "art");
        if (art.empty())
            return AufloesungAbgelehnt{
                "pdf: „art“ fehlt (zusammenfuegen, teilen, formular, aus_markdown, aus_docx)."};
        arbeit["aktion"] = art;
        return AufloesungZiel{"buero_pdf", std::move(arbeit)};
    }
    for (const auto& z : tabelle->zeilen)
        if (z.aktion == aktion)
            return AufloesungZiel{std::string(z.werkzeug), std::move(arbeit)};
    return unbekannt(aktion, name, tabelle->erlaubt);
}

std::string aufruf_kurzfassen(std::string_view name, const json& argumente) {
    auto t = [&](std::string_view schluessel) { return text_von(argumente, schluessel); };
    auto verbunden = [](std::initializer_list<std::string> teile, std::string_view trenner) {
        std::string aus;
        for (const auto& teil : teile) {
            if (teil.empty())
                continue;
            if (!aus.empty())
                aus += trenner;
            aus += teil;
        }
        return aus;
    };
    auto einer_von = [&](std::initializer_list<std::string_view> namen) {
        for (auto n : namen)
            if (n == name)
                return true;
        return false;
    };
    std::string detail;
    if (einer_von({"lesen", "liste", "schreiben", "aendern", "ordner_anlegen", "pc_lesen", "pc_liste"}))
        detail = t("pfad");
    else if (einer_von({"glob", "grep"}))
        detail = t("muster");
    else if (name == "shell") {
        detail = t("erklaerung");
        if (lib::trimmen_unicode(detail).empty())
            detail = t("befehl");
    } else if (name == "konsole")
        detail = fmt::format("sh: {}", t("befehl"));
    else if (einer_von({"websuche", "seiten_lesen"}))
        detail = t("frage");
    else if (einer_von({"seite_lesen", "browser_oeffnen"}))
        detail = t("url");
    else if (name == "browser_klicken")
        detail = t("ziel");
    else if (name == "browser_tippen")
        detail = fmt::format("{}: {}", t("ziel"), t("text"));
    else if (einer_von({"rdp", "bildschirm", "browser_steuern"}))
        detail = verbunden({t("aktion"), t("url"), t("ziel"), t("befehl"), t("text")}, " ");
    else if (name == "heimnetz") {
        std::string rest =
            lib::trimmen_unicode(fmt::format("{} {} {} {}", t("url"), t("host"), t("befehl"), t("netz")));
        detail = fmt::format("{} {}", t("aktion"), rest);
    } else if (name == "pc_suchen")
        detail = verbunden({t("ordner"), t("name"), t("inhalt")}, " · ");
    else if (name == "bild_erzeugen")
        detail = t("beschreibung");
    else if (name == "skill_laden")
        detail = t("name");
    else if (name == "plan_erweitern")
        detail = t("plan");
    else if (name == "lauf_stoppen")
        detail = fmt::format("{} {}", t("id"), t("grund"));
    else if (name == "lauf_nachricht")
        detail = fmt::format("{}: {}", t("id"), t("text"));
    else if (name == "agent_schreiben")
        detail = fmt::format("{}: {}", t("an"), t("text"));
    else if (name == "agent_beauftragen")
        detail = fmt::format("{}: {}", t("agent"), t("auftrag"));
    else if (name == "helfer_beauftragen")
        detail = fmt::format("{}: {}", t("helfer"), t("auftrag"));
    else if (argumente.is_object()) {
        // nlohmann keeps keys in byte order: the first text value in that order.
        for (const auto& [schluessel, wert] : argumente.items())
            if (wert.is_string()) {
                detail = wert.get<std::string>();
                break;
            }
    }
    return lib::trimmen_unicode(fmt::format("{} {}", name, lib::zeichen_anfang(detail, 160)));
}

} // namespace werkzeuge
